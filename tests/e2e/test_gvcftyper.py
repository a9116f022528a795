"""End-to-end checks of GVCFtyper on small hand-made gVCF files: allele merging (REF extension, spanning deletions, the alternate-allele limit), genotype remapping from reference blocks, AD/DP and INFO values, dbSNP IDs, duplicate samples, malformed sample columns, inputs from standard input, sharded runs and their merge, thread independence and option errors."""
import gzip
import os
import random
import subprocess
import unittest

import common

DRIVER = common.binary("driver")

HEADER = """##fileformat=VCFv4.2
##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">
##FILTER=<ID=LowQual,Description="Low quality">
##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">
##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Read depth">
##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description="Minimum DP observed within the GVCF block">
##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Phred-scaled genotype likelihoods">
##FORMAT=<ID=SB,Number=4,Type=Integer,Description="Per-sample strand counts">
{blocks}##INFO=<ID=DP,Number=1,Type=Integer,Description="Combined depth">
##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">
##INFO=<ID=MQRankSum,Number=1,Type=Float,Description="Mapping quality rank sum">
##INFO=<ID=NM,Number=1,Type=Integer,Description="An integer test key">
##INFO=<ID=RAW_MQ,Number=1,Type=Float,Description="Raw mapping quality">
##contig=<ID=chr1,length={length}>
"""
BLOCK_LINES = ("##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n"
               "##GVCFBlock20-99=minGQ=20(inclusive),maxGQ=99(exclusive)\n")
LENGTH = 2000


def make_reference(path):
    rng = random.Random(28)
    seq = "".join(rng.choice("ACGT") for _ in range(LENGTH))
    with open(path, "w") as f:
        f.write(">chr1\n")
        for i in range(0, LENGTH, 60):
            f.write(seq[i:i + 60] + "\n")
    subprocess.run(["samtools", "faidx", path], check=True)
    return seq


def other_bases(seq, pos):
    """The three bases other than the reference base at 1-based pos."""
    return [b for b in "ACGT" if b != seq[pos - 1]]


def write_gvcf(path, samples, seq, variants, block=("0/0", 30, 30, "0,60,900"), blocks=True):
    """variants: (pos, ref, alts, info, format, [sample values]); reference blocks fill the gaps,
    block = (GT, DP, MIN_DP, PL) of every block sample column."""
    text = HEADER.format(blocks=BLOCK_LINES if blocks else "", length=LENGTH)
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(samples) + "\n"
    gt, dp, min_dp, pl = block
    block_value = "%s:%d:60:%d:%s" % (gt, dp, min_dp, pl)

    def add_block(a, b):
        nonlocal text
        if a <= b:
            text += "chr1\t%d\t.\t%s\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t%s\n" % (
                a, seq[a - 1], b, "\t".join([block_value] * len(samples)))

    nxt = 1
    for pos, ref, alts, info, fmt, values in sorted(variants, key=lambda v: v[0]):
        add_block(nxt, pos - 1)
        text += "chr1\t%d\t.\t%s\t%s\t50\t.\t%s\t%s\t%s\n" % (pos, ref, ",".join(alts), info, fmt, "\t".join(values))
        nxt = pos + len(ref)
    add_block(nxt, LENGTH)
    plain = path[:-3]
    with open(plain, "w") as f:
        f.write(text)
    subprocess.run(["bgzip", "-f", plain], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", path], check=True)


def records(path):
    """POS -> (REF, ALT, INFO dict, {sample: {key: value}})."""
    out, samples = {}, []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("##"):
                continue
            cols = line.rstrip("\n").split("\t")
            if line.startswith("#"):
                samples = cols[9:]
                continue
            info = dict(kv.split("=", 1) if "=" in kv else (kv, True) for kv in cols[7].split(";") if kv != ".")
            keys = cols[8].split(":")
            per = {s: dict(zip(keys, v.split(":"))) for s, v in zip(samples, cols[9:])}
            out[int(cols[1])] = (cols[3], cols[4], info, per)
    return out


def body(path):
    with gzip.open(path, "rt") as f:
        return [l for l in f if not l.startswith("##KorvamidCommandLine.")]


class GVCFtyperTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("gvcftyper")
        cls.ref = os.path.join(cls.work, "ref.fa")
        seq = cls.seq = make_reference(cls.ref)
        fmt = "GT:AD:DP:GQ:PL:SB"
        het = "300,0,400,330,420,750"  # over REF, one ALT and <NON_REF>: best 0/1
        # s1: a SNP at 100 (next to s2's block), a SNP at 300 (s2 deletes two bases there), a 4-base
        # deletion at 500 (it spans s2's SNP at 502), two SNPs at 700, a SNP at 900 and at 1200/1300.
        a100, g300, x700, b900, c1200, c1300 = (other_bases(seq, 100)[0], other_bases(seq, 300)[0],
                                                other_bases(seq, 700), other_bases(seq, 900)[1],
                                                other_bases(seq, 1200)[0], other_bases(seq, 1300)[0])
        cls.a100, cls.g300, cls.x700, cls.b900 = a100, g300, x700, b900
        cls.c502 = other_bases(seq, 502)[2]
        s1 = [
            (100, seq[99], [a100, "<NON_REF>"], "DP=25;MQRankSum=1.5;NM=3;RAW_MQ=90000", fmt,
             ["0/1:12,13,0:25:99:%s:6,6,7,6" % het]),
            (300, seq[299], [g300, "<NON_REF>"], "DP=20;RAW_MQ=32000", fmt, ["0/1:10,10,0:20:99:%s:5,5,5,5" % het]),
            (500, seq[499:504], [seq[499], "<NON_REF>"], "DP=18", fmt, ["1/1:0,18,0:18:99:600,300,0,620,310,640:0,0,9,9"]),
            (700, seq[699], [x700[0], x700[1], "<NON_REF>"], "DP=22", "GT:AD:DP:PL",
             ["1/2:0,11,11,0:22:500,200,400,200,0,400,510,210,210,520"]),
            (900, seq[899], [b900, "<NON_REF>"], "MQRankSum=1.5;NM=3", "GT:AD:DP:PL", ["0/1:10,10,0:20:%s" % het]),
            (1200, seq[1199], [c1200, "<NON_REF>"], "DP=20", "GT:AD:DP:PL", ["0/1:10,10,0:20:%s" % het]),
            (1300, seq[1299], [c1300, "<NON_REF>"], "DP=20", "GT:AD:DP:PL", ["0/1:10,10,0:20:%s" % het]),
        ]
        s2 = [
            (300, seq[299:302], [seq[299], "<NON_REF>"], "DP=21;RAW_MQ=52500", "GT:AD:DP:PL",
             ["0/1:11,10,0:21:%s" % het]),
            (502, seq[501], [cls.c502, "<NON_REF>"], "DP=24", "GT:AD:DP:PL", ["0/1:12,12,0:24:%s" % het]),
            (700, seq[699], [x700[2], seq[699] + "AC", "<NON_REF>"], "DP=20", "GT:AD:DP:PL",
             ["0/2:10,0,10,0:20:600,800,900,0,300,400,610,810,310,900"]),
            (900, seq[899], [b900, "<NON_REF>"], "MQRankSum=-0.3;NM=8", "GT:AD:DP:PL", ["0/1:11,11,0:22:%s" % het]),
        ]
        s3 = [
            (900, seq[899], [b900, "<NON_REF>"], "MQRankSum=2.0", "GT:AD:DP:PL", ["0/1:12,12,0:24:%s" % het]),
            # PL lists that do not fit two alleles and a diploid GT: the sample is skipped there.
            (1200, seq[1199], [c1200, "<NON_REF>"], "DP=20", "GT:AD:DP:PL", ["0/1:10,10,0:20:30,0,40,50"]),
            (1300, seq[1299], [c1300, "<NON_REF>"], "DP=20", "GT:AD:DP:PL", ["0/1:10,10:20:%s" % het]),
        ]
        p = lambda n: os.path.join(cls.work, n)
        write_gvcf(p("s1.g.vcf.gz"), ["S1"], seq, s1)
        write_gvcf(p("s2.g.vcf.gz"), ["S2"], seq, s2)
        write_gvcf(p("s3.g.vcf.gz"), ["S3"], seq, s3, block=("0/0", 20, 20, "0,60,900"))
        write_gvcf(p("s4.g.vcf.gz"), ["S4"], seq, [], block=("0/0", 9, 7, "0,21,315"))
        # The same sample name as s1, with another genotype at 100.
        write_gvcf(p("dup.g.vcf.gz"), ["S1"], seq, [(100, seq[99], [a100, "<NON_REF>"], "DP=25", "GT:AD:DP:PL",
                                                     ["1/1:0,25,0:25:900,90,0,910,95,920"])])
        # One file with two samples: the joint output has its columns in file order.
        write_gvcf(p("pair.g.vcf.gz"), ["P1", "P2"], seq,
                   [(100, seq[99], [a100, "<NON_REF>"], "DP=40", "GT:AD:DP:PL",
                     ["0/1:10,10,0:20:%s" % het, "0/0:20,0,0:20:0,60,900,60,900,900"])])
        write_gvcf(p("noblocks.g.vcf.gz"), ["S5"], seq, [], blocks=False)
        cls.inputs = [p("s%d.g.vcf.gz" % i) for i in (1, 2, 3, 4)]
        cls.joint = p("joint.vcf.gz")
        cls.run_joint = common.run([DRIVER, "-r", cls.ref, "--algo", "GVCFtyper", cls.joint] + cls.inputs)
        cls.calls = records(cls.joint) if cls.run_joint.returncode == 0 else {}

    def typer(self, out, inputs, options=(), **kw):
        cmd = [DRIVER, "-r", self.ref, "--algo", "GVCFtyper"] + list(options) + [os.path.join(self.work, out)]
        return common.run(cmd + list(inputs), **kw)

    def test_output_opens_in_bcftools_and_header(self):
        self.assertEqual(self.run_joint.returncode, 0, self.run_joint.err)
        v = common.run(["bcftools", "view", self.joint])
        self.assertEqual(v.returncode, 0)
        self.assertEqual(v.err, "")
        header = [l for l in v.out.splitlines() if l.startswith("#")]
        self.assertEqual(header[-1].split("\t")[9:], ["S1", "S2", "S3", "S4"])
        text = "\n".join(header)
        for gone in ("GVCFBlock", "ID=NON_REF", "ID=END,", "ID=MIN_DP", "ID=SB,", "ID=RAW_MQ"):
            self.assertNotIn(gone, text)
        for kept in ("INFO=<ID=MQRankSum", "INFO=<ID=NM", "INFO=<ID=QD", "INFO=<ID=MLEAC", "FORMAT=<ID=PL"):
            self.assertIn(kept, text)
        t = common.run(["tabix", "-p", "vcf", "-f", self.joint])
        self.assertEqual(t.returncode, 0, t.err)

    def test_snp_next_to_a_reference_block(self):
        ref, alt, info, per = self.calls[100]
        self.assertEqual((ref, alt), (self.seq[99], self.a100))
        self.assertEqual(per["S1"]["GT"], "0/1")
        self.assertEqual(per["S1"]["PL"], "300,0,400")
        self.assertEqual(per["S1"]["AD"], "12,13")
        # The block sample's likelihoods come from its <NON_REF> PLs, its AD from the block depth.
        self.assertEqual(per["S2"]["GT"], "0/0")
        self.assertEqual(per["S2"]["PL"], "0,60,900")
        self.assertEqual((per["S2"]["AD"], per["S2"]["DP"]), ("30,0", "30"))
        self.assertEqual((per["S4"]["AD"], per["S4"]["DP"]), ("7,0", "7"))  # MIN_DP replaces DP
        for s in per.values():
            self.assertNotIn("MIN_DP", s)
            self.assertNotIn("SB", s)
        self.assertEqual(info["DP"], "25")
        self.assertEqual(info["MQRankSum"], "1.50")
        # Site annotations from the merged record: allele counts, and FS/SOR from S1's SB counts.
        self.assertEqual((info["AC"], info["AN"], info["MLEAC"]), ("1", "8", "1"))
        self.assertIn("FS", info)
        self.assertIn("SOR", info)
        self.assertNotIn("RAW_MQ", info)
        self.assertNotIn("END", info)

    def test_shorter_ref_is_extended(self):
        ref, alt, _, per = self.calls[300]
        self.assertEqual(ref, self.seq[299:302])
        self.assertEqual(alt.split(","), [self.g300 + self.seq[300:302], self.seq[299]])
        self.assertEqual(per["S1"]["GT"], "0/1")
        self.assertEqual(per["S2"]["GT"], "0/2")
        # S1 has no deletion allele: its <NON_REF> likelihoods stand for it.
        self.assertEqual(per["S1"]["PL"], "300,0,400,330,420,750")

    def test_spanning_deletion(self):
        ref, alt, _, per = self.calls[500]
        self.assertEqual((ref, alt), (self.seq[499:504], self.seq[499]))
        self.assertEqual(per["S1"]["GT"], "1/1")
        ref, alt, _, per = self.calls[502]
        self.assertEqual((ref, alt), (self.seq[501], self.c502 + ",*"))
        self.assertEqual(per["S2"]["GT"], "0/1")
        self.assertEqual(per["S1"]["GT"], "2/2")
        self.assertEqual(per["S1"]["PL"], "600,620,640,300,310,0")
        # Only these variant positions give records; positions where only blocks start give none.
        self.assertEqual(sorted(self.calls), [100, 300, 500, 502, 700, 900, 1200, 1300])

    def test_info_medians_and_depth_sum(self):
        ref, alt, info, per = self.calls[900]
        self.assertEqual(alt, self.b900)
        self.assertEqual(info["MQRankSum"], "1.50")  # upper median of 1.5, -0.3, 2.0: a float
        self.assertEqual(info["NM"], "8")  # of 3 and 8: integers stay integers
        # No input has INFO DP here: the sum of the samples' DP (the block's MIN_DP for S4).
        self.assertEqual(info["DP"], str(20 + 22 + 24 + 7))

    def test_joint_mapping_quality(self):
        # The root mean square of the MAPQs each RAW_MQ summed, over the reads they came from (the
        # record's DP): at 100, 90000 over S1's 25 reads, while the block samples S2 to S4
        # (genotyped 0/0) bring no MAPQs and take none away; at 300, S1's 32000 over 20 reads and
        # S2's 52500 over 21. Without RAW_MQ in any input (900) there is no MQ.
        self.assertEqual(self.calls[100][2]["MQ"], "60.00")
        self.assertEqual(self.calls[100][3]["S2"]["GT"], "0/0")
        self.assertEqual(self.calls[300][2]["MQ"], "%.2f" % ((32000 + 52500) / 41) ** 0.5)
        self.assertNotIn("MQ", self.calls[900][2])
        for pos, (_, _, info, _) in self.calls.items():
            self.assertNotIn("RAW_MQ", info, pos)

    def test_unusable_sample_columns_warn_once(self):
        for pos in (1200, 1300):
            per = self.calls[pos][3]
            self.assertEqual(per["S1"]["GT"], "0/1")
            self.assertEqual(per["S3"]["GT"], "./.")
            self.assertEqual((per["S3"].get("AD", "."), per["S3"].get("PL", ".")), (".", "."))
        warnings = [l for l in self.run_joint.err.splitlines() if l.startswith("Warning: ")]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn("s3.g.vcf.gz", warnings[0])
        self.assertIn("chr1:1200", warnings[0])

    def test_alternate_allele_limit(self):
        x = self.x700
        ins = self.seq[699] + "AC"
        # Summed best-genotype PL differences: x0 and x1 -500 each (S1 is x0/x1), the insertion -600
        # (S2 is 0/ins), x2 0. A tie at the threshold keeps the earlier allele.
        cases = [("0", [x[0], x[1], ins]), ("3", [x[0], x[1], ins]), ("2", [x[0], ins]), ("1", [ins])]
        for limit, want in cases:
            with self.subTest(limit=limit):
                out = "limit%s.vcf.gz" % limit
                p = self.typer(out, self.inputs[:2], ["--max_alt_alleles", limit])
                self.assertEqual(p.returncode, 0, p.err)
                self.assertEqual(records(os.path.join(self.work, out))[700][1].split(","), want)

    def test_dbsnp_ids(self):
        db = os.path.join(self.work, "db.vcf")
        with open(db, "w") as f:
            f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n" % LENGTH)
            f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
            f.write("chr1\t100\trs100\t%s\t%s\t.\t.\t.\n" % (self.seq[99], self.a100))
            f.write("chr1\t900\trs900\t%s\t%s\t.\t.\t.\n" % (self.seq[899], other_bases(self.seq, 900)[0]))
        subprocess.run(["bgzip", "-f", db], check=True)
        subprocess.run(["tabix", "-f", "-p", "vcf", db + ".gz"], check=True)
        out = os.path.join(self.work, "db.out.vcf.gz")
        p = common.run([DRIVER, "-r", self.ref, "--algo", "GVCFtyper", "--dbsnp", db + ".gz", out] + self.inputs[:2])
        self.assertEqual(p.returncode, 0, p.err)
        with gzip.open(out, "rt") as f:
            ids = {int(c[1]): (c[2], "DB" in c[7].split(";")) for c in (l.split("\t") for l in f if not l.startswith("#"))}
        self.assertEqual(ids[100], ("rs100", True))
        self.assertEqual(ids[900], (".", False))  # another ALT at that position

    def test_multi_sample_input(self):
        p = self.typer("multi.vcf.gz", [self.inputs[0], os.path.join(self.work, "pair.g.vcf.gz")])
        self.assertEqual(p.returncode, 0, p.err)
        calls = records(os.path.join(self.work, "multi.vcf.gz"))
        per = calls[100][3]
        self.assertEqual(sorted(per), ["P1", "P2", "S1"])
        self.assertEqual(per["S1"]["GT"], "0/1")
        self.assertEqual((per["P1"]["GT"], per["P2"]["GT"]), ("0/1", "0/0"))
        with gzip.open(os.path.join(self.work, "multi.vcf.gz"), "rt") as f:
            columns = [l for l in f if l.startswith("#CHROM")][0].rstrip("\n").split("\t")[9:]
        self.assertEqual(columns, ["S1", "P1", "P2"])

    def test_malformed_and_mismatched_inputs(self):
        """Each input fault ends the run with one line naming the file, the record and what is wrong."""
        seq, a100 = self.seq, self.a100
        variant = [(100, seq[99], [a100, "<NON_REF>"], "DP=25", "GT:AD:DP:PL", ["0/1:12,13,0:25:300,0,400,330,420,750"])]

        def edited(name, samples, edit, variants=variant):
            path = os.path.join(self.work, name)
            write_gvcf(path, samples, seq, variants)
            with gzip.open(path, "rt") as f:
                lines = f.readlines()
            with open(path[:-3], "w") as f:
                f.writelines(edit(lines))
            subprocess.run(["bgzip", "-f", path[:-3]], check=True)
            subprocess.run(["tabix", "-f", "-p", "vcf", path], check=True)
            return name

        def at100(change):
            return lambda lines: [change(l) if l.startswith("chr1\t100\t") else l for l in lines]

        wrong = other_bases(seq, 100)[1]
        edited("good.g.vcf.gz", ["G1"], lambda lines: lines)
        edited("twice.g.vcf.gz", ["T1", "T1"], lambda lines: lines,
               [(100, seq[99], [a100, "<NON_REF>"], "DP=25", "GT:DP:PL", ["0/1:25:300,0,400,330,420,750"] * 2)])
        edited("nochrom.g.vcf.gz", ["N1"], lambda lines: [l for l in lines if not l.startswith("#CHROM")])
        edited("nosample.g.vcf.gz", ["N2"],
               lambda lines: ["\t".join(l.split("\t")[:8]).rstrip("\n") + "\n" if not l.startswith("##") else l
                              for l in lines])
        edited("lostcolumn.g.vcf.gz", ["L1"], at100(lambda l: "\t".join(l.split("\t")[:9]) + "\n"))
        edited("lostformat.g.vcf.gz", ["L2"], at100(lambda l: "\t".join(l.split("\t")[:8]) + "\n"))
        edited("extracolumn.g.vcf.gz", ["L3"], at100(lambda l: l.rstrip("\n") + "\t0/1:25:0,0,0\n"))
        edited("badref.g.vcf.gz", ["R1"], at100(lambda l: l.replace("\t%s\t%s," % (seq[99], a100),
                                                                     "\t%s\t%s," % (wrong, a100))))
        edited("badblockref.g.vcf.gz", ["R2"],
               lambda lines: [l.replace("chr1\t1\t.\t%s\t" % seq[0], "chr1\t1\t.\t%s\t" % other_bases(seq, 1)[0])
                              for l in lines])
        s1 = "s1.g.vcf.gz"
        cases = [
            ([s1, "good.g.vcf.gz"], None),
            ([s1, "dup.g.vcf.gz"], "GVCFtyper: sample S1 is in both input files s1.g.vcf.gz and dup.g.vcf.gz; "
                                   "each sample may come from one input only"),
            (["twice.g.vcf.gz"], "GVCFtyper: sample T1 is named twice in input file twice.g.vcf.gz"),
            ([s1, "nochrom.g.vcf.gz"], "GVCFtyper: input file nochrom.g.vcf.gz has no #CHROM line, so its samples "
                                       "are unknown"),
            ([s1, "nosample.g.vcf.gz"], "GVCFtyper: input file nosample.g.vcf.gz has no sample column"),
            ([s1, "lostcolumn.g.vcf.gz"], "GVCFtyper: input file lostcolumn.g.vcf.gz, record chr1:100: 0 sample "
                                          "columns where the header names 1"),
            ([s1, "lostformat.g.vcf.gz"], "GVCFtyper: input file lostformat.g.vcf.gz, record chr1:100: no FORMAT "
                                          "column"),
            ([s1, "extracolumn.g.vcf.gz"], "GVCFtyper: input file extracolumn.g.vcf.gz, record chr1:100: 2 sample "
                                           "columns where the header names 1"),
            ([s1, "badref.g.vcf.gz"], "GVCFtyper: input file badref.g.vcf.gz, record chr1:100: REF %s does not "
                                      "match the reference (%s); was the file made with another reference?"
             % (wrong, seq[99])),
            (["badblockref.g.vcf.gz", s1], "GVCFtyper: input file badblockref.g.vcf.gz, record chr1:1: REF %s does "
                                           "not match the reference (%s); was the file made with another reference?"
             % (other_bases(seq, 1)[0], seq[0])),
        ]
        for inputs, message in cases:
            with self.subTest(inputs=inputs):
                out = os.path.join(self.work, "bad.vcf.gz")
                if os.path.exists(out):
                    os.remove(out)
                p = common.run([DRIVER, "-r", "ref.fa", "-t", "4", "--algo", "GVCFtyper", "bad.vcf.gz"] + inputs,
                               cwd=self.work)
                if message is None:
                    self.assertEqual(p.returncode, 0, p.err)
                    self.assertEqual(records(out)[100][3]["G1"]["GT"], "0/1")
                    continue
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn(message + "\n", p.err)
                self.assertEqual(p.err.count("GVCFtyper: "), 1, p.err)

    def test_inputs_from_standard_input_and_long_paths(self):
        # A folder chain deeper than 1,023 characters.
        deep = os.path.join(self.work, *(["d" * 60] * 20))
        os.makedirs(deep, exist_ok=True)
        linked = []
        for i, src in enumerate(self.inputs):
            dst = os.path.join(deep, "in%d.g.vcf.gz" % i)
            for ext in ("", ".tbi"):
                if not os.path.exists(dst + ext):
                    os.symlink(src + ext, dst + ext)
            linked.append(dst)
        self.assertGreater(len(linked[0]), 1023)
        listing = "".join(l + "\n" for l in linked[1:]).encode()
        p = self.typer("stdin.vcf.gz", ["-"], ["-v", linked[0]], input=listing)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(body(os.path.join(self.work, "stdin.vcf.gz")), body(self.joint))

    def test_threads_and_steps_do_not_change_the_output(self):
        base = None
        for threads, extra in ((1, []), (8, []), (8, ["--shard_param", "500/100"]), (3, ["--shard_param", "501/7"])):
            with self.subTest(threads=threads, extra=extra):
                out = os.path.join(self.work, "t%d%s.vcf.gz" % (threads, "".join(extra).replace("/", "_")))
                cmd = [DRIVER, "-r", self.ref, "-t", str(threads)] + extra + ["--algo", "GVCFtyper", out] + self.inputs
                p = common.run(cmd)
                self.assertEqual(p.returncode, 0, p.err)
                if base is None:
                    base = body(out)
                self.assertEqual(body(out), base)
        self.assertEqual(base, body(self.joint))

    def test_sharded_parts_merge_into_the_whole(self):
        parts = []
        for i, region in enumerate(("chr1:1-501", "chr1:502-2000")):
            out = os.path.join(self.work, "part%d.vcf.gz" % i)
            p = common.run([DRIVER, "-r", self.ref, "--shard", region, "--algo", "GVCFtyper", out] + self.inputs)
            self.assertEqual(p.returncode, 0, p.err)
            parts.append(out)
        merged = os.path.join(self.work, "merged.vcf.gz")
        p = common.run([DRIVER, "--algo", "GVCFtyper", "--merge", merged] + parts)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual([l for l in body(merged) if not l.startswith("#")],
                         [l for l in body(self.joint) if not l.startswith("#")])

    def test_errors(self):
        variant_only = os.path.join(self.work, "hc.vcf.gz")
        with open(variant_only[:-3], "w") as f:
            f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n" % LENGTH)
            f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n")
            f.write("chr1\t100\t.\t%s\t%s\t50\t.\t.\tGT\t0/1\n" % (self.seq[99], self.a100))
        subprocess.run(["bgzip", "-f", variant_only[:-3]], check=True)
        subprocess.run(["tabix", "-f", "-p", "vcf", variant_only], check=True)
        s1 = "s1.g.vcf.gz"
        cases = [
            (["out.vcf.gz", "hc.vcf.gz"], "GVCFtyper: Input file hc.vcf.gz is not a gvcf file"),
            (["out.vcf.gz", "noblocks.g.vcf.gz"], "GVCFtyper: Input file noblocks.g.vcf.gz is not a gvcf file"),
            (["--emit_mode", "variant", "out.vcf.gz", s1], "GVCFtyper: unknown option"),
            (["--max_alt_alleles", "-1", "out.vcf.gz", s1], "GVCFtyper: invalid max_alt_alleles -1"),
            (["out.vcf.gz"], "GVCFtyper: missing input vcf files"),
            ([], "GVCFtyper: missing output file"),
            (["--merge", "out.vcf.gz", s1], "GVCFtyper: --merge must not have input reference or bam files"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = common.run([DRIVER, "-r", "ref.fa", "--algo", "GVCFtyper"] + args, cwd=self.work)
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn(message + "\n", p.err)
                self.assertFalse(os.path.exists(os.path.join(self.work, "out.vcf.gz")))
        p = common.run([DRIVER, "--algo", "GVCFtyper", "--merge", "out.vcf.gz"], cwd=self.work)
        self.assertEqual(p.returncode, 1)
        self.assertIn("GVCFtyper: no partial files for merge\n", p.err)
        p = common.run([DRIVER, "-r", "ref.fa", "--algo", "GVCFtyper", "twice.vcf.gz", s1, s1], cwd=self.work)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("Warning: GVCFtyper: input file s1.g.vcf.gz specified more than once\n", p.err)
        h = common.run([DRIVER, "-h", "--algo", "GVCFtyper"])
        self.assertEqual(h.returncode, 0)
        self.assertIn("Usage for GVCFtyper:", h.err)
        self.assertNotIn("merge", h.err)


if __name__ == "__main__":
    common.main()

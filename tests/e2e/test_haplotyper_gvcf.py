"""End-to-end checks of the Haplotyper's gVCF output: header, tiling of every contig by records and reference blocks, the variant-mode calls inside it, phasing against the phased truth, sharded partial files and their merge, option errors and thread independence."""
import gzip
import os
import sys
import unittest
from collections import defaultdict

import common

DRIVER = common.binary("driver")
SIM = common.fixture("sim")
REF = os.path.join(SIM, "ref.fa")
BAM = os.path.join(SIM, "sim.bam")
BAM10 = os.path.join(SIM, "sim10.bam")
TRUTH = os.path.join(SIM, "truth.vcf.gz")
ONCO = common.fixture("onco")
PHASE = common.fixture("phase")


def read_text(path):
    with gzip.open(path, "rt") as f:
        return f.read()


def data_lines(text):
    return [l for l in text.splitlines() if not l.startswith("#")]


def without_command_line(text):
    return "\n".join(l for l in text.splitlines() if not l.startswith("##KorvamidCommandLine."))


def contig_lengths():
    with open(REF + ".fai") as f:
        return {l.split("\t")[0]: int(l.split("\t")[1]) for l in f}


def spans(path, region=None):
    """(contig, start, end, is_block) per record, 1-based inclusive, from bcftools query."""
    cmd = ["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%INFO/END\n", path]
    if region:
        cmd[2:2] = ["-r", region]
    out = []
    for line in common.run(cmd, check=True).out.splitlines():
        chrom, pos, ref, end = line.split("\t")
        pos = int(pos)
        block = end != "."
        out.append((chrom, pos, int(end) if block else pos + len(ref) - 1, block))
    return out


def tiling_faults(records, lengths, contigs):
    """Positions of each contig skipped or covered twice, as text lines (empty when the tiling holds)."""
    faults = []
    by_contig = defaultdict(list)
    for r in records:
        by_contig[r[0]].append(r)
    for c in contigs:
        recs = by_contig.get(c, [])
        if not recs:
            faults.append("%s: no records" % c)
            continue
        covered = 0  # last position covered so far
        for chrom, start, end, block in recs:
            if start > covered + 1:
                faults.append("%s: %d-%d skipped" % (c, covered + 1, start - 1))
            elif start <= covered:
                faults.append("%s: %d-%d covered twice" % (c, start, min(end, covered)))
            covered = max(covered, end)
        if covered != lengths[c]:
            faults.append("%s: ends at %d of %d" % (c, covered, lengths[c]))
    return faults


def genotypes(path):
    """{(chrom, pos): (ref, alts, sample fields)} of the records with ALT bases."""
    out = {}
    for line in data_lines(read_text(path)):
        f = line.split("\t")
        keys = f[8].split(":")
        vals = dict(zip(keys, f[9].split(":")))
        out[(f[0], int(f[1]))] = (f[3], f[4].split(","), vals, f[6])
    return out


class HaplotyperGvcfTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("haplotyper_gvcf")
        cls.gvcf = os.path.join(cls.work, "s.g.vcf.gz")
        cls.run_gvcf = common.run([DRIVER, "-t", "8", "-r", REF, "-i", BAM, "--algo", "Haplotyper", "--emit_mode",
                                   "gvcf", cls.gvcf], timeout=900)

    def path(self, name):
        return os.path.join(self.work, name)

    def test_header_and_bcftools(self):
        self.assertEqual(self.run_gvcf.returncode, 0, self.run_gvcf.err)
        v = common.run(["bcftools", "view", self.gvcf])
        self.assertEqual(v.returncode, 0, v.err)
        self.assertEqual(v.err.strip(), "")
        lines = read_text(self.gvcf).splitlines()
        for prefix in ("##ALT=<ID=NON_REF,", "##INFO=<ID=END,", "##FORMAT=<ID=MIN_DP,", "##FORMAT=<ID=SB,",
                       "##FORMAT=<ID=PGT,", "##FORMAT=<ID=PID,"):
            self.assertTrue(any(l.startswith(prefix) for l in lines), prefix)
        bands = [l for l in lines if l.startswith("##GVCFBlock")]
        self.assertEqual(bands[0], "##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)")
        self.assertEqual(bands[-1], "##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)")
        self.assertEqual(len(bands), 65)
        q = common.run(["tabix", self.gvcf, "chr2:1000-60000"], check=True)
        self.assertTrue(q.out)

    def test_every_contig_is_tiled(self):
        lengths = contig_lengths()
        faults = tiling_faults(spans(self.gvcf), lengths, list(lengths))
        self.assertEqual(faults, [])

    def test_variant_mode_sites_are_in_the_gvcf(self):
        out = self.path("v.vcf.gz")
        common.run([DRIVER, "-t", "8", "-r", REF, "-i", BAM, "--algo", "Haplotyper", out], check=True, timeout=900)
        calls = genotypes(out)
        ours = genotypes(self.gvcf)
        passing = [(k, v) for k, v in calls.items() if v[3] in (".", "PASS")]
        self.assertGreater(len(passing), 400)
        found = sum(1 for k, v in passing if k in ours and ours[k][0] == v[0] and ours[k][1][0] == v[1][0])
        self.assertGreaterEqual(found / len(passing), 0.99, (found, len(passing)))
        for k, v in ours.items():
            self.assertEqual(v[1][-1], "<NON_REF>", k)

    def test_phasing_agrees_with_the_truth(self):
        # Clusters of heterozygous SNPs a few bases apart: sites of one assembled region link.
        ref, bam, truth_path = (os.path.join(PHASE, n) for n in ("ref.fa", "ph.bam", "truth.vcf.gz"))
        out = self.path("ph.g.vcf.gz")
        common.run([DRIVER, "-t", "4", "-r", ref, "-i", bam, "--algo", "Haplotyper", "--emit_mode", "gvcf", out],
                   check=True, timeout=600)
        truth = {}
        for line in data_lines(read_text(truth_path)):
            f = line.split("\t")
            truth[(f[0], int(f[1]))] = (f[3], f[4].split(","), f[9].split(":")[0])
        groups = defaultdict(list)
        for key, (ref_bases, alts, vals, _) in genotypes(out).items():
            if "PID" not in vals or vals.get("GT") != "0/1" or len(ref_bases) != 1 or len(alts[0]) != 1:
                continue
            t = truth.get(key)
            if not t or t[0] != ref_bases or t[1][0] != alts[0] or t[2] not in ("0|1", "1|0"):
                continue
            groups[vals["PID"]].append((vals["PGT"], t[2]))
        agree = total = 0
        for sites in groups.values():
            for i in range(len(sites)):
                for k in range(i + 1, len(sites)):
                    total += 1
                    agree += (sites[i][0] == sites[k][0]) == (sites[i][1] == sites[k][1])
        self.assertGreaterEqual(total, 10)
        self.assertGreaterEqual(agree / total, 0.9, (agree, total))
        # Phased records carry both values.
        for key, (_, _, vals, _) in genotypes(out).items():
            self.assertEqual("PID" in vals, "PGT" in vals, key)

    def test_no_phasing_lines_without_phasing(self):
        out = self.path("nophase.g.vcf.gz")
        common.run([DRIVER, "-r", REF, "-i", BAM10, "--interval", "chr3:1-20000", "--algo", "Haplotyper",
                    "--emit_mode", "gvcf", "--phasing", "0", out], check=True, timeout=600)
        text = read_text(out)
        self.assertNotIn("##FORMAT=<ID=PGT", text)
        self.assertNotIn("##FORMAT=<ID=PID", text)
        self.assertNotIn("PGT", "".join(l.split("\t")[8] for l in data_lines(text)))

    def test_sharded_partial_files_merge(self):
        lengths = contig_lengths()
        shards = ["chr3:1-23000", "chr3:23001-46000", "chr3:46001-%d" % lengths["chr3"]]
        parts = []
        for i, shard in enumerate(shards):
            part = self.path("p%d.g.vcf.gz" % (i + 1))
            common.run([DRIVER, "-t", "4", "-r", REF, "-i", BAM, "--shard", shard, "--algo", "Haplotyper",
                        "--emit_mode", "gvcf", part], check=True, timeout=600)
            parts.append(part)
        merged = self.path("m.g.vcf.gz")
        p = common.run([DRIVER, "--algo", "Haplotyper", "--merge", merged, *parts])
        self.assertEqual(p.returncode, 0, p.err)
        text = read_text(merged)
        self.assertFalse([l for l in text.splitlines() if l.startswith("#FGQB")])
        self.assertEqual(tiling_faults(spans(merged), lengths, ["chr3"]), [])
        seams = (23000, 46000)

        def far(line):
            pos = int(line.split("\t")[1])
            return all(abs(pos - s) > 1000 for s in seams)

        whole = [l for l in data_lines(read_text(self.gvcf)) if l.startswith("chr3\t") and far(l)]
        self.assertEqual([l for l in data_lines(text) if far(l)], whole)

    def test_errors(self):
        out = self.path("err.g.vcf.gz")
        cases = [
            ([DRIVER, "-r", os.path.join(ONCO, "ref.fa"), "-i", os.path.join(ONCO, "tumor.bam"), "-i",
              os.path.join(ONCO, "normal.bam"), "--algo", "Haplotyper", "--emit_mode", "gvcf", out],
             "Haplotyper: Only a single sample is allowed in GVCF emit mode"),
            ([DRIVER, "-r", REF, "--algo", "Haplotyper", "--merge", out, self.gvcf],
             "Haplotyper: --merge must not have input reference or bam files"),
            ([DRIVER, "--algo", "Haplotyper", "--merge", out], "Haplotyper: no partial files for merge"),
            ([DRIVER, "-r", REF, "-i", BAM10, "--algo", "Haplotyper", "--ploidy", "1", "--phasing", "1",
              "--emit_mode", "gvcf", out], "Haplotyper: phasing is only support for diploid samples"),
        ]
        for cmd, message in cases:
            p = common.run(cmd)
            self.assertEqual(p.returncode, 1, (cmd, p.err))
            self.assertIn(message, p.err.splitlines(), p.err)
            self.assertFalse(os.path.exists(out), cmd)

    def test_threads_do_not_change_the_output(self):
        outs = []
        for t in ("1", "8"):
            out = self.path("t%s.g.vcf.gz" % t)
            common.run([DRIVER, "-t", t, "-r", REF, "-i", BAM10, "--interval", "chr2:1-40000", "--algo",
                        "Haplotyper", "--emit_mode", "gvcf", out], check=True, timeout=600)
            outs.append(without_command_line(read_text(out)))
        self.assertEqual(outs[0], outs[1])


if __name__ == "__main__":
    common.main()

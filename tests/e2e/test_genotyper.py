"""End-to-end checks of the Genotyper: output format and index, accuracy on the simulated sample against its truth and bcftools, thread independence, dbSNP IDs, option errors and reference read errors."""
import gzip
import os
import subprocess
import sys
import unittest

import common

sys.path.insert(0, os.path.dirname(__file__))
import vcf_compare  # noqa: E402

DRIVER = common.binary("driver")
SIM = common.fixture("sim")
REF = os.path.join(SIM, "ref.fa")
BAM30 = os.path.join(SIM, "sim.bam")
BAM10 = os.path.join(SIM, "sim10.bam")
TRUTH = os.path.join(SIM, "truth.vcf.gz")


def read_text(path):
    with gzip.open(path, "rt") as f:
        return f.read()


def without_command_line(text):
    return "\n".join(l for l in text.splitlines() if not l.startswith("##KorvamidCommandLine."))


class GenotyperTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("genotyper")
        cls.out30 = os.path.join(cls.work, "g30.vcf.gz")
        p = common.run([DRIVER, "-t", "8", "-r", REF, "-i", BAM30, "--algo", "Genotyper", cls.out30], timeout=600)
        cls.run30 = p

    def path(self, name):
        return os.path.join(self.work, name)

    def snp_scores(self, calls, sub):
        work = self.path(sub)
        os.makedirs(work, exist_ok=True)
        return vcf_compare.compare(TRUTH, calls, REF, "snps", work)

    def bcftools_calls(self, bam, name):
        out = self.path(name)
        mp = subprocess.Popen(["bcftools", "mpileup", "-f", REF, "-a", "AD,DP", bam], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
        subprocess.run(["bcftools", "call", "-mv", "-Oz", "-o", out], stdin=mp.stdout, check=True,
                       stderr=subprocess.DEVNULL)
        mp.stdout.close()
        mp.wait()
        return out

    def test_output_format_and_index(self):
        self.assertEqual(self.run30.returncode, 0, self.run30.err)
        v = common.run(["bcftools", "view", self.out30])
        self.assertEqual(v.returncode, 0)
        self.assertEqual(v.err.strip(), "")
        text = read_text(self.out30)
        lines = text.splitlines()
        self.assertEqual(lines[0], "##fileformat=VCFv4.2")
        for name, length in (("chr1", 200000), ("chr2", 130000), ("chr3", 70000)):
            self.assertIn("##contig=<ID=%s,length=%d,assembly=unknown>" % (name, length), lines)
        self.assertIn("##reference=file://" + REF, lines)
        cl = [l for l in lines if l.startswith("##KorvamidCommandLine.Genotyper=")]
        self.assertEqual(len(cl), 1)
        self.assertTrue(cl[0].startswith('##KorvamidCommandLine.Genotyper=<ID=Genotyper,'
                                         'Version="korvamid-genomics-201606",Date="'), cl[0])
        for key in ("AD", "DP", "GQ", "GT", "PL"):
            self.assertTrue(any(l.startswith("##FORMAT=<ID=%s," % key) for l in lines), key)
        self.assertFalse(any("LowQual" in l for l in lines))  # call_conf == emit_conf
        data = [l.split("\t") for l in lines if not l.startswith("#")]
        self.assertGreater(len(data), 400)
        for f in data:
            self.assertEqual(f[8], "GT:AD:DP:GQ:PL")
        # Genome order.
        order = {"chr1": 0, "chr2": 1, "chr3": 2}
        keys = [(order[f[0]], int(f[1])) for f in data]
        self.assertEqual(keys, sorted(keys))
        q = common.run(["tabix", self.out30, "chr2:1000-60000"], check=True)
        expect = [l for l in lines if l.startswith("chr2\t") and 1000 <= int(l.split("\t")[1]) <= 60000]
        self.assertEqual(q.out.splitlines(), expect)

    def test_accuracy_30x_against_truth_and_bcftools(self):
        ours = self.snp_scores(self.out30, "cmp30")
        peer = self.snp_scores(self.bcftools_calls(BAM30, "bcf30.vcf.gz"), "cmpbcf30")
        self.assertGreaterEqual(ours["f1"], peer["f1"] - 0.01, (ours, peer))
        self.assertGreaterEqual(ours["gt_concordance"], 0.97, ours)

    def test_accuracy_10x_and_thread_independence(self):
        # At 10x many true heterozygous sites have QUAL between 10 and 30; bcftools call -v applies
        # no QUAL threshold, so the comparison runs with thresholds of 10.
        outs = []
        for t in ("1", "8"):
            out = self.path("g10_t%s.vcf.gz" % t)
            common.run([DRIVER, "-t", t, "-r", REF, "-i", BAM10, "--algo", "Genotyper", "--call_conf", "10",
                        "--emit_conf", "10", out], check=True, timeout=600)
            outs.append(out)
        self.assertEqual(without_command_line(read_text(outs[0])), without_command_line(read_text(outs[1])))
        ours = self.snp_scores(outs[1], "cmp10")
        peer = self.snp_scores(self.bcftools_calls(BAM10, "bcf10.vcf.gz"), "cmpbcf10")
        self.assertGreaterEqual(ours["f1"], peer["f1"] - 0.01, (ours, peer))
        self.assertGreaterEqual(ours["gt_concordance"], 0.96, ours)

    def test_default_annotations(self):
        keys = ("AC", "AF", "AN", "DP", "MQ", "QD", "FS", "SOR", "MLEAC", "MLEAF")
        q = common.run(["bcftools", "query", "-i", 'TYPE="snp" && (FILTER="PASS" || FILTER=".")', "-f",
                        "\t".join("%" + k for k in keys) + "\n", self.out30], check=True)
        rows = [l.split("\t") for l in q.out.splitlines()]
        self.assertGreater(len(rows), 400)
        for r in rows:
            self.assertNotIn(".", r, r)
        # Values against the record's own columns: AN and AC from GT, DP at least the sample's AD sum.
        for line in read_text(self.out30).splitlines():
            if line.startswith("#"):
                continue
            f = line.split("\t")
            info = dict(kv.split("=") for kv in f[7].split(";"))
            sample = dict(zip(f[8].split(":"), f[9].split(":")))
            gt = sample["GT"].split("/")
            self.assertEqual(int(info["AN"]), len(gt))
            for k, ac in enumerate(info["AC"].split(","), 1):
                self.assertEqual(int(ac), gt.count(str(k)), line)
            self.assertGreaterEqual(int(info["DP"]), sum(int(x) for x in sample["AD"].split(",")), line)
            self.assertLessEqual(float(info["QD"]), 35.0)
            self.assertGreaterEqual(float(info["FS"]), 0.0)

    def test_annotation_option(self):
        for arg, present, absent in (("none,DP", ["DP"], ["AC", "AF", "QD", "FS"]),
                                     ("!QD", ["AC", "AF", "DP", "FS", "SOR", "MQ"], ["QD"])):
            out = self.path("annot_%s.vcf.gz" % arg.replace(",", "_").replace("!", "no"))
            common.run([DRIVER, "-t", "2", "-r", REF, "-i", BAM30, "--interval", "chr3:1-30000", "--algo", "Genotyper",
                        "--annotation", arg, out], check=True)
            text = read_text(out)
            data = [l.split("\t") for l in text.splitlines() if not l.startswith("#")]
            self.assertTrue(data)
            for k in present:
                self.assertIn("##INFO=<ID=%s," % k, text)
            for k in absent:
                self.assertNotIn("##INFO=<ID=%s," % k, text)
            for f in data:
                keys = [kv.split("=")[0] for kv in f[7].split(";")]
                for k in present:
                    self.assertIn(k, keys, f)
                for k in absent:
                    self.assertNotIn(k, keys, f)

    def test_low_quality_filter(self):
        out = self.path("lowqual.vcf.gz")
        common.run([DRIVER, "-t", "4", "-r", REF, "-i", BAM10, "--interval", "chr1:1-60000", "--algo", "Genotyper",
                    "--call_conf", "30", "--emit_conf", "10", out], check=True)
        text = read_text(out)
        self.assertIn('##FILTER=<ID=LowQual,Description="Low quality">', text)
        data = [l.split("\t") for l in text.splitlines() if not l.startswith("#")]
        low = [f for f in data if float(f[5]) < 30]
        self.assertTrue(low)
        for f in data:
            self.assertEqual(f[6], "LowQual" if float(f[5]) < 30 else ".", f)

    def test_dbsnp_ids(self):
        out = self.path("db.vcf.gz")
        common.run([DRIVER, "-t", "4", "-r", REF, "-i", BAM30, "--interval", "chr3", "--algo", "Genotyper",
                    "--dbsnp", TRUTH, out], check=True)
        text = read_text(out)
        self.assertIn('##INFO=<ID=DB,Number=0,Type=Flag,Description="dbSNP membership">', text)
        truth = {(l.split("\t")[0], l.split("\t")[1], l.split("\t")[3]): l.split("\t")[4]
                 for l in read_text(TRUTH).splitlines() if l.startswith("chr3\t")}
        data = [l.split("\t") for l in text.splitlines() if not l.startswith("#")]
        hits = 0
        for f in data:
            t = truth.get((f[0], f[1], f[3]))
            shared = t is not None and set(t.split(",")) & set(f[4].split(","))
            self.assertEqual("DB" in f[7].split(";"), bool(shared), f)
            hits += bool(shared)
        self.assertGreater(hits, 60)

        # A small dbSNP file: two matching records at one site (the first wins, the second is
        # never examined), a record whose ALT differs, and one whose REF differs.
        site = next(f for f in data if "," not in f[4] and len(f[3]) == 1)
        other = next(f for f in data if f[1] != site[1] and "," not in f[4])
        third = next(f for f in data if f[1] not in (site[1], other[1]) and "," not in f[4])
        wrong_alt = next(b for b in "ACGT" if b not in (other[3], other[4]))
        wrong_ref = next(b for b in "ACGT" if b not in (third[3], third[4]))
        rows = [(site[1], "rs1", site[3], site[4]), (site[1], "rs2", site[3], site[4]),
                (other[1], "rs3", other[3], wrong_alt), (third[1], "rs4", wrong_ref, third[4])]
        rows.sort(key=lambda r: int(r[0]))
        plain = self.path("small_db.vcf")
        with open(plain, "w") as f:
            f.write("##fileformat=VCFv4.2\n##contig=<ID=chr3,length=70000>\n")
            f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
            for pos, rs, ref, alt in rows:
                f.write("chr3\t%s\t%s\t%s\t%s\t.\t.\t.\n" % (pos, rs, ref, alt))
        db = plain + ".gz"
        common.run(["bgzip", "-f", plain], check=True)
        common.run(["tabix", "-p", "vcf", db], check=True)
        out2 = self.path("db_small.vcf.gz")
        common.run([DRIVER, "-t", "2", "-r", REF, "-i", BAM30, "--interval", "chr3", "--algo", "Genotyper",
                    "-d", db, out2], check=True)
        recs = {l.split("\t")[1]: l.split("\t") for l in read_text(out2).splitlines() if not l.startswith("#")}
        self.assertEqual(recs[site[1]][2], "rs1")
        self.assertIn("DB", recs[site[1]][7].split(";"))
        for pos in (other[1], third[1]):
            self.assertEqual(recs[pos][2], ".")
            self.assertNotIn("DB", recs[pos][7].split(";"))

    def test_option_errors(self):
        out = self.path("err.vcf.gz")
        base = [DRIVER, "-r", REF, "-i", BAM10, "--algo", "Genotyper"]
        cases = [
            (["--var_type", "foo", out], "Genotyper: invalid variant type"),
            (["--var_type", "0", out], "Genotyper: invalid variant type"),
            (["--var_type", "4", out], "Genotyper: invalid variant type"),
            ([], "Genotyper: missing output file"),
            ([out, out + "2"], "Genotyper: extra argument after output"),
            (["--emit_mode", "gvcf", out], "Genotyper: unknown emit mode gvcf"),
            (["--ploidy", "0", out], "Genotyper: invalid ploidy 0"),
            (["--min_base_qual", "256", out], "Genotyper: invalid min_base_qual 256"),
            (["--min_base_qual", "-1", out], "Genotyper: invalid min_base_qual -1"),
        ]
        for args, msg in cases:
            p = common.run(base + args)
            self.assertEqual(p.returncode, 1, (args, p.err))
            self.assertIn(msg, p.err, args)
            self.assertFalse(os.path.exists(out), args)
        p = common.run([DRIVER, "-i", BAM10, "--algo", "Genotyper", out])
        self.assertEqual(p.returncode, 1)
        self.assertIn("Genotyper: missing reference", p.err)
        p = common.run([DRIVER, "-h", "--algo", "Genotyper"])
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("Usage for Genotyper:", p.err + p.out)
        self.assertIn("--var_type", p.err + p.out)

    def test_ploidy_and_case_insensitive_words(self):
        for extra, gt_len in ((["--ploidy", "1"], 1), (["--ploidy", "3"], 3)):
            out = self.path("ploidy%d.vcf.gz" % gt_len)
            common.run([DRIVER, "-t", "2", "-r", REF, "-i", BAM30, "--interval", "chr3:1-20000", "--algo",
                        "Genotyper", "--var_type", "sNp", "--emit_mode", "VARIANT"] + extra + [out], check=True)
            data = [l.split("\t") for l in read_text(out).splitlines() if not l.startswith("#")]
            self.assertTrue(data)
            for f in data:
                gt = f[9].split(":")[0]
                self.assertEqual(len(gt.split("/")), gt_len, f)

    def test_truncated_reference_fails(self):
        # chr3 (last) loses 1,200 bases; the index keeps its length.
        ref = common.truncated_reference_copy(REF, self.path("trunc.fa"))
        out = self.path("trunc.vcf.gz")
        p = common.run([DRIVER, "-t", "2", "-r", ref, "-i", BAM30, "--algo", "Genotyper", out])
        # A walker's failure ends the run with the driver's failure status.
        self.assertNotEqual(p.returncode, 0, p.err)
        self.assertIn("Truncated contig chr3", p.err)
        self.assertIn("Genotyper: cannot read reference bases of chr3:", p.err)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    common.main()

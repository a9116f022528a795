"""End-to-end tests of TNhaplotyperNovo on the simulated tumour/normal pair: header and records read back by bcftools, accuracy against the somatic truth, the two read classes' values, option errors, tumour-only runs and thread-count identity."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402
import unittest  # noqa: E402

ONCO = common.fixture("onco")
REF = os.path.join(ONCO, "ref.fa")
TUMOR = os.path.join(ONCO, "tumor.bam")
NORMAL = os.path.join(ONCO, "normal.bam")
GERMLINE = os.path.join(ONCO, "germline.vcf.gz")
SOMATIC = os.path.join(ONCO, "somatic.vcf.gz")

NEW_FORMATS = ["AFDP", "DPHC", "ALTHC", "AFLOWMQ", "AFDPLOWMQ", "DPHCLOWMQ", "ALTHCLOWMQ"]
NEW_INFOS = ["NLODF", "NLODLOWMQ", "NLODFLOWMQ", "TLODLOWMQ", "PV", "PV2", "PVLOWMQ", "PVLOWMQ2"]
PAIR = ["-i", TUMOR, "-i", NORMAL, "--algo", "TNhaplotyperNovo", "--tumor_sample", "TUMOR", "--normal_sample",
        "NORMAL"]

RUNS = {}


def pair_run(t):
    """The whole fixture called at t threads (once per module)."""
    if t not in RUNS:
        out = os.path.join(common.workdir("tnhaplotypernovo_t%d" % t), "novo.vcf.gz")
        common.run([common.binary("driver"), "-t", str(t), "-r", REF] + PAIR + [out], check=True)
        RUNS[t] = out
    return RUNS[t]


def normalised(vcf):
    """(CHROM, POS, REF, ALT) -> record fields of a VCF split and left-aligned by bcftools norm."""
    view = subprocess.run(["bcftools", "norm", "-m", "-any", "-f", REF, vcf], capture_output=True, text=True,
                          check=True).stdout
    out = {}
    for line in view.splitlines():
        if not line.startswith("#"):
            c = line.split("\t")
            out[(c[0], c[1], c[3], c[4])] = c
    return out


def sample(c, column):
    return dict(zip(c[8].split(":"), c[column].split(":")))


class TNhaplotyperNovoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("tnhaplotypernovo")
        cls.vcf = pair_run(8)
        cls.calls = normalised(cls.vcf)
        cls.passed = {k for k, c in cls.calls.items() if c[6] == "PASS"}
        cls.truth = {k: (float(dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv)["AF"]),
                         len(k[2]) == 1 and len(k[3]) == 1) for k, c in normalised(SOMATIC).items()}

    def test_read_back(self):
        view = subprocess.run(["bcftools", "view", self.vcf], capture_output=True, text=True)
        self.assertEqual(view.returncode, 0, view.stderr)
        self.assertEqual(view.stderr, "")
        norm = subprocess.run(["bcftools", "norm", "--check-ref", "e", "-f", REF, "-o", os.devnull, self.vcf],
                              capture_output=True, text=True)
        self.assertEqual(norm.returncode, 0, norm.stderr)
        header = subprocess.run(["bcftools", "view", "-h", self.vcf], capture_output=True, text=True,
                                check=True).stdout
        formats = re.findall(r"^##FORMAT=<ID=([^,]+),", header, re.M)
        infos = re.findall(r"^##INFO=<ID=([^,]+),", header, re.M)
        for key in NEW_FORMATS:
            self.assertIn(key, formats)
        for key in NEW_INFOS:
            self.assertIn(key, infos)
        self.assertIn('##INFO=<ID=PVLOWMQ2,Number=1,Type=Float,Description="Fisher\'s exact test p-value for '
                      'high-confidence reads with lowmq">', header)

    def test_accuracy(self):
        recall, called = {}, {}
        for af in (0.4, 0.2):
            sites = [k for k, v in self.truth.items() if v[1] and abs(v[0] - af) < 1e-6]
            self.assertTrue(sites)
            recall[af] = sum(1 for k in sites if k in self.passed) / len(sites)
            called[af] = sum(1 for k in sites if k in self.calls) / len(sites)
            self.assertGreaterEqual(called[af], 0.85, called)
            if af == 0.2:
                # At AF 0.2 the normal's LOD at the tumour fraction grows by about 0.1 per normal read:
                # with this fixture's ~40x normal it stays under the 4.2 that call mode 3 asks, so
                # about half of these sites are held back as germline_risk.
                for k in sites:
                    if k in self.calls and k not in self.passed:
                        self.assertEqual(self.calls[k][6], "germline_risk", self.calls[k])
        self.assertGreaterEqual(recall[0.4], 0.85, recall)
        self.assertGreaterEqual(recall[0.2], 0.40, recall)
        precision = sum(1 for k in self.passed if k in self.truth) / len(self.passed)
        self.assertGreaterEqual(precision, 0.90)
        het = [k for k, c in normalised(GERMLINE).items() if c[9].split(":")[0] in ("0|1", "1|0", "0/1")]
        self.assertGreater(len(het), 20)
        leaked = [k for k in het if k in self.passed]
        self.assertLessEqual(len(leaked), 0.01 * len(het), leaked)

    def test_tumour_counts_ignore_the_class(self):
        self.assertGreater(len(self.calls), 50)
        for c in self.calls.values():
            t = sample(c, 9)
            self.assertEqual(t["ALTHC"], t["ALTHCLOWMQ"], c)
            self.assertEqual(t["DPHC"], t["DPHCLOWMQ"], c)
            info = dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv)
            for key in ("PV", "PV2", "PVLOWMQ", "PVLOWMQ2", "TLODLOWMQ", "NLODF", "NLODFLOWMQ", "ECNT"):
                self.assertIn(key, info, c)

    def test_thread_counts_identical(self):
        views = [subprocess.run(["bcftools", "view", "-H", pair_run(t)], capture_output=True, text=True,
                                check=True).stdout for t in (1, 8)]
        self.assertEqual(views[0], views[1])

    def test_option_errors(self):
        out = os.path.join(self.work, "err.vcf.gz")
        other = os.path.join(self.work, "other.bam")
        header = subprocess.run(["samtools", "view", "-H", NORMAL], capture_output=True, text=True, check=True).stdout
        with open(os.path.join(self.work, "other.sam"), "w") as f:
            f.write(header.replace("SM:NORMAL", "SM:OTHER").replace("ID:normal", "ID:other"))
        with open(other, "wb") as f:
            subprocess.run(["samtools", "reheader", os.path.join(self.work, "other.sam"), NORMAL], stdout=f, check=True)
        subprocess.run(["samtools", "index", other], check=True)
        cases = [
            (PAIR + ["--call_mode", "1", out], "TNhaplotyperNovo: unknown option \n"),
            (PAIR, "TNhaplotyperNovo: missing output file\n"),
            (["-i", other] + PAIR + [out], "TNhaplotyperNovo: unmatched sample name\n"),
        ]
        for args, message in cases:
            r = common.run([common.binary("driver"), "-r", REF] + args)
            self.assertEqual(r.returncode, 1, (args, r.err))
            self.assertIn(message, r.err, args)
            self.assertFalse(os.path.exists(out), args)
        # Run by name but left out of the usage list.
        r = common.run([common.binary("driver"), "-h"])
        self.assertNotIn("TNhaplotyperNovo", r.out + r.err)

    def test_debug_listings(self):
        # A somatic SNV at chr1:1623 with bits 16 (scored reads) and 256 (per-locus traces).
        out = os.path.join(self.work, "dbg.vcf.gz")
        r = common.run([common.binary("driver"), "-r", REF, "--interval", "chr1:1-5000"] + PAIR + [out], check=True,
                       env=dict(os.environ, dbgloc="chr1:1600-1650#272"))
        lines = r.err.splitlines()
        scored = [line for line in lines if re.match(r"R\d+ ", line)]
        self.assertGreater(len(scored), 50)
        marks = [line.split("\t")[4] for line in scored]
        self.assertEqual(marks, sorted(marks))  # normal reads first
        self.assertEqual(set(marks), {"N", "T"})
        for line in scored:
            values = line.split("\t")[5:]
            self.assertEqual(len(values), 2, line)  # reference and one haplotype
            [float(v) for v in values]
        left = [line for line in lines if re.match(r"(poormodeled|filted) R\d+ ", line)]
        self.assertTrue(left)
        for line in left:
            self.assertEqual(len(line.split("\t")), 5, line)
        indices = [int(line.split(" ")[0][1:]) for line in scored] + [int(line.split(" ")[1][1:]) for line in left]
        self.assertEqual(sorted(indices), list(range(len(indices))))  # every clip once
        text = r.err
        for title in ("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\nbesti=0 bestj=0",
                      "Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", "tumor read filtered by overlapping reads\n",
                      "normal read filtered by overlapping reads\n", "numPass 1 call_alt_idx 0\nrecover filtered reads\n",
                      "call_alt_idx = 0 sig_thresh = ", "annotation read likelihoods per allele\n"):
            self.assertIn(title, text)
        alt = re.search(r"high confidence tumor alt cnt = (\d+), depth = (\d+)", text)
        self.assertEqual(len(re.findall(r"^tumorAlt ", text, re.M)), 2 * int(alt.group(1)))  # both classes

    def test_tumor_only(self):
        out = os.path.join(self.work, "tonly.vcf.gz")
        common.run([common.binary("driver"), "-t", "8", "-r", REF, "-i", TUMOR, "--algo", "TNhaplotyperNovo",
                    "--tumor_sample", "TUMOR", out], check=True)
        view = subprocess.run(["bcftools", "view", out], capture_output=True, text=True)
        self.assertEqual(view.returncode, 0, view.stderr)
        self.assertEqual(view.stderr, "")
        samples = subprocess.run(["bcftools", "query", "-l", out], capture_output=True, text=True, check=True).stdout
        self.assertEqual(samples.split(), ["TUMOR"])
        calls = normalised(out)
        sites = [k for k, v in self.truth.items() if v[1] and v[0] >= 0.2 - 1e-9]
        found = sum(1 for k in sites if k in calls)
        self.assertGreaterEqual(found, 0.85 * len(sites), (found, len(sites)))
        for c in calls.values():
            self.assertEqual(len(c), 10)
            self.assertNotIn("germline_risk", c[6])


if __name__ == "__main__":
    common.main()

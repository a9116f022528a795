"""End-to-end tests of the TNsv evidence scan on the simulated tumour/normal pair: recall against the SV truth, normal veto, thread-count identity and option errors."""
import gzip
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402
import unittest  # noqa: E402

ONCO = common.fixture("onco")
REF = os.path.join(ONCO, "ref.fa")
TUMOR = os.path.join(ONCO, "tumor.bam")
NORMAL = os.path.join(ONCO, "normal.bam")


def truth_svs():
    """(contig, type, pos, end, flags) of the SV truth file."""
    out = []
    with gzip.open(os.path.join(ONCO, "sv.vcf.gz"), "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) if "=" in kv else (kv, True) for kv in c[7].split(";"))
            out.append((c[0], info["SVTYPE"], int(c[1]), int(info["END"]), info))
    return out


def read_lines(path):
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f]


class TNsvTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("tnsv")
        cls.out = {}
        for t in (1, 8):
            path = os.path.join(cls.work, "ev%d.txt" % t)
            common.run([common.binary("driver"), "-t", str(t), "-r", REF, "-i", TUMOR, "-i", NORMAL, "--algo", "TNsv",
                        "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", path], check=True)
            cls.out[t] = path

    def test_lines_and_recall(self):
        lines = read_lines(self.out[8])
        self.assertTrue(lines)
        for f in lines:
            self.assertEqual(len(f), 8, f)
            self.assertIn(f[4], ("L", "R"))
            self.assertEqual(int(f[2]), int(f[1]) + 1)
        by_contig = {}
        for f in lines:
            by_contig.setdefault(f[0], []).append(int(f[1]))
        # breakpoints: the base after POS and the base after END (1-based) of every somatic SV
        # outside the duplicated segments
        points = []
        for c, t, pos, end, info in truth_svs():
            if "GERMLINE" in info or "DUPSEG" in info:
                continue
            points += [(c, pos + 1), (c, end + 1)]
        found = [p for p in points if any(abs(x - p[1]) <= 2 for x in by_contig.get(p[0], []))]
        self.assertGreaterEqual(len(found), 0.9 * len(points), "missed %s" % sorted(set(points) - set(found)))

    def test_normal_veto_of_germline_deletion(self):
        lines = read_lines(self.out[8])
        for c, t, pos, end, info in truth_svs():
            if "GERMLINE" not in info:
                continue
            for f in lines:
                if f[0] == c:
                    for bp in (pos + 1, end + 1):
                        self.assertGreater(abs(int(f[1]) - bp), 10, f[:5])

    def test_thread_counts_identical(self):
        with open(self.out[1], "rb") as a, open(self.out[8], "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_option_errors(self):
        out = os.path.join(self.work, "err.txt")
        base = [common.binary("driver"), "-r", REF]
        cases = [
            (["-i", TUMOR, "-i", NORMAL, "--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
              "--foo", "1", out], "TNsv: unknown option \nTNsv: no option --foo\n"),
            (["-i", TUMOR, "-i", NORMAL, "--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
              "--min_read_support", "-5", out],
             "TNsv: invalid value '-5' for --min_read_support\nTNsv: --min_read_support must be from 0 to 2147483647\n"),
            (["-i", TUMOR, "--algo", "TNsv", "--tumor_sample", "TUMOR", out], None),
            (["-i", TUMOR, "-i", NORMAL, "--algo", "TNsv", "--tumor_sample", "TUMOR", out],
             "TNsv: unmatched sample name\nsample NORMAL is chosen by neither --tumor_sample TUMOR nor --normal_sample "
             "(not given); the inputs hold samples TUMOR, NORMAL\n"),
            (["-i", TUMOR, "-i", NORMAL, "--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"],
             "TNsv: missing output file\n"),
            (["-i", TUMOR, "--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample", "X", out],
             "TNsv: normal sample id not initialized\n--normal_sample X names no sample of the inputs; the inputs "
             "hold sample TUMOR\n"),
            (["--algo", "TNsv", "--tumor_sample", "TUMOR", out], "TNsv: missing bam input\n"),
            (["-i", TUMOR, "--algo", "TNsv", "--tumor_sample", "T2", out],
             "TNsv: unmatched sample name\n--tumor_sample T2 names no sample of the inputs; the inputs hold sample "
             "TUMOR\n"),
        ]
        for args, text in cases:
            p = common.run(base + args)
            if text is None:  # tumour only: allowed
                self.assertEqual(p.returncode, 0, p.err)
                continue
            self.assertEqual(p.returncode, 1, (args, p.err))
            self.assertTrue(p.err.endswith(text), (args, p.err))

    def test_hidden_and_help(self):
        p = common.run([common.binary("driver")])
        for name in ("TNsv", "TNhaplotyperNovo", "TNnovo"):
            self.assertNotIn("  %s\n" % name, p.err)
        p = common.run([common.binary("driver"), "-h", "--algo", "TNsv"])
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("Usage for TNsv:", p.err)


if __name__ == "__main__":
    common.main()

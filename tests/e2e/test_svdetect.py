"""End-to-end tests of structural-variant detection (probe sv-detect) on TNsv evidence of the simulated tumour/normal pair: accuracy against the SV truth, REF bases, depth files, error messages."""
import gzip
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402
import unittest  # noqa: E402

ONCO = common.fixture("onco")
REF = os.path.join(ONCO, "ref.fa")


def truth_svs():
    out = []
    with gzip.open(os.path.join(ONCO, "sv.vcf.gz"), "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) if "=" in kv else (kv, True) for kv in c[7].split(";"))
            out.append((c[0], info["SVTYPE"], int(c[1]), int(info["END"]), info))
    return out


def calls(path):
    out = []
    with open(path) as f:
        for line in f:
            c = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) if "=" in kv else (kv, True) for kv in c[7].split(";"))
            out.append((c[0], info["SVTYPE"], int(c[1]), int(info["END"]), int(info["SVLEN"]), c[3], c))
    return out


class SvDetectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("svdetect")
        cls.ev = os.path.join(cls.work, "ev.txt")
        common.run([common.binary("driver"), "-t", "4", "-r", REF, "-i", os.path.join(ONCO, "tumor.bam"), "-i",
                    os.path.join(ONCO, "normal.bam"), "--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample",
                    "NORMAL", cls.ev], check=True)
        cls.out = os.path.join(cls.work, "sv.txt")
        common.run([common.binary("probe"), "sv-detect", cls.ev, cls.out, REF], check=True)

    def test_accuracy_against_truth(self):
        got = calls(self.out)
        truth = [t for t in truth_svs() if "GERMLINE" not in t[4]]
        wanted = [t for t in truth if "DUPSEG" not in t[4] and int(t[4]["SVLEN"]) >= 150]
        hit = [t for t in wanted
               if any(g[0] == t[0] and g[1] == t[1] and abs(g[2] - t[2]) <= 10 and abs(g[3] - t[3]) <= 10 for g in got)]
        self.assertGreaterEqual(len(hit), 0.8 * len(wanted), "missed %s" % [t[:4] for t in wanted if t not in hit])
        near = [g for g in got
                if any(g[0] == t[0] and g[1] == t[1] and abs(g[2] - t[2]) <= 100 and abs(g[3] - t[3]) <= 100
                       for t in truth)]
        self.assertGreaterEqual(len(near), 0.9 * len(got), "false calls %s" % [g[:5] for g in got if g not in near])
        for c, t, pos, end, info in truth_svs():
            if "GERMLINE" in info:
                for g in got:
                    self.assertFalse(g[0] == c and abs(g[2] - pos) <= 100 and abs(g[3] - end) <= 100, g[:5])
        for g in got:
            self.assertTrue(150 <= g[4] <= 1000000, g[:5])
            self.assertEqual(len(g[6]), 10)
            base = subprocess.run(["samtools", "faidx", REF, "%s:%d-%d" % (g[0], g[2], g[2])], stdout=subprocess.PIPE,
                                  check=True).stdout.decode().split("\n")[1]
            self.assertEqual(g[5], base.upper(), g[:5])

    def test_repeatable_and_depths_change_no_direct_call(self):
        again = os.path.join(self.work, "again.txt")
        common.run([common.binary("probe"), "sv-detect", self.ev, again, REF], check=True)
        with open(self.out, "rb") as a, open(again, "rb") as b:
            self.assertEqual(a.read(), b.read())
        piles = os.path.join(self.work, "piles.txt")
        names = ",".join(os.path.join(ONCO, n) for n in ("sv_normal_pileup", "sv_tumor_pileup"))
        common.run([common.binary("probe"), "sv-detect", self.ev, piles, REF, "--pileup", names], check=True)
        with open(self.out, "rb") as a, open(piles, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_inputs_and_errors(self):
        empty = os.path.join(self.work, "empty.txt")
        open(empty, "w").close()
        out = os.path.join(self.work, "empty.vcf")
        p = common.run([common.binary("probe"), "sv-detect", empty, out, REF, "--debug"])
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(os.path.getsize(out), 0)
        self.assertIn("Identified 0 SVs", p.err)

        with open(self.ev) as f:
            lines = f.readlines()
        short = os.path.join(self.work, "short.txt")
        with open(short, "w") as f:
            f.writelines(lines[:2])
            f.write("\t".join(lines[2].split("\t")[:7]) + "\n")
        p = common.run([common.binary("probe"), "sv-detect", short, out, REF])
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(p.err, "%s: line 3 has 7 fields, 8 expected\n" % short)

        # the whole file without its last line end gives the same calls
        cut = os.path.join(self.work, "cut.txt")
        with open(cut, "w") as f:
            f.write("".join(lines).rstrip("\n"))
        out2 = os.path.join(self.work, "cut.vcf")
        common.run([common.binary("probe"), "sv-detect", cut, out2, REF], check=True)
        with open(self.out, "rb") as a, open(out2, "rb") as b:
            self.assertEqual(a.read(), b.read())

        missing = os.path.join(self.work, "missing.txt")
        p = common.run([common.binary("probe"), "sv-detect", missing, out, REF])
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(p.err, "Failed to open %s: No such file or directory\n" % missing)


if __name__ == "__main__":
    common.main()

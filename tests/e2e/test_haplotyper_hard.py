"""Haplotyper accuracy per variant class on the hard-class simulated sample: floors at 30x, and at 15x against bcftools mpileup + call and freebayes on the same reads."""
import os
import subprocess
import sys
import unittest

import common

sys.path.insert(0, os.path.dirname(__file__))
import hard_compare  # noqa: E402

DRIVER = common.binary("driver")
HARD = common.fixture("sim_hard")
REF = os.path.join(HARD, "ref.fa")
TRUTH = os.path.join(HARD, "truth.vcf.gz")

# F1 floors at 30x on the small copy (a few dozen sites per class, so one site moves F1 by 0.01-0.04).
FLOORS_30X = {"SNP": 0.99, "CLUSTER": 0.99, "MNP": 0.95, "INDEL": 0.98, "HPSTR": 0.90, "LONGINDEL": 0.90,
              "COMPLEX": 0.90, "MULTI": 0.95, "ALL": 0.98}
# At 15x a class may trail the better peer by this many sites' worth of F1 (sampling noise of the small copy);
# the whole set and the long indels must beat both outright.
SLACK_SITES = 3
MUST_WIN = ("LONGINDEL", "ALL")


class HaplotyperHardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("haplotyper_hard")
        cls.runs = {}
        for depth, bam in (("30", "sim.bam"), ("15", "sim15.bam")):
            out = os.path.join(cls.work, "hap%s.vcf.gz" % depth)
            p = common.run([DRIVER, "-t", "8", "-r", REF, "-i", os.path.join(HARD, bam), "--algo", "Haplotyper", out],
                           timeout=600)
            if p.returncode != 0 and "Unknown algo Haplotyper" in p.out + p.err:
                raise unittest.SkipTest("driver built without the Haplotyper")
            cls.runs[depth] = (p, out)

    def scores(self, calls, sub, min_qual=None):
        work = os.path.join(self.work, sub)
        os.makedirs(work, exist_ok=True)
        return hard_compare.compare(TRUTH, calls, REF, work, min_qual)[0]

    def haplotyper(self, depth):
        p, out = self.runs[depth]
        self.assertEqual(p.returncode, 0, p.err)
        return self.scores(out, "hap" + depth)

    def test_30x_floors(self):
        s = self.haplotyper("30")
        low = {k: round(s[k]["f1"], 4) for k, f in FLOORS_30X.items() if s[k]["f1"] < f}
        self.assertEqual(low, {}, "\n" + hard_compare.table(s))

    def test_15x_against_peers(self):
        bam = os.path.join(HARD, "sim15.bam")
        bcf = os.path.join(self.work, "bcf15.vcf.gz")
        mp = subprocess.Popen(["bcftools", "mpileup", "-f", REF, "-a", "AD,DP", bam], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
        subprocess.run(["bcftools", "call", "-mv", "-Oz", "-o", bcf], stdin=mp.stdout, check=True,
                       stderr=subprocess.DEVNULL)
        mp.stdout.close()
        mp.wait()
        fb = os.path.join(self.work, "fb15.vcf")
        with open(fb, "wb") as f:
            subprocess.run(["freebayes", "-f", REF, bam], stdout=f, check=True, stderr=subprocess.DEVNULL)
        hap = self.haplotyper("15")
        peers = [self.scores(bcf, "bcf15"), self.scores(fb, "fb15", 20)]
        short = {}
        for k in hard_compare.CLASSES + ("ALL",):
            best = max(p[k]["f1"] for p in peers)
            slack = 0.0 if k in MUST_WIN else SLACK_SITES / max(1, hap[k]["truth"])
            if hap[k]["f1"] < best - slack or (k in MUST_WIN and hap[k]["f1"] <= best):
                short[k] = (round(hap[k]["f1"], 4), round(best, 4))
        self.assertEqual(short, {}, "\n" + hard_compare.table(hap, "hap ") + "\n" +
                         hard_compare.table(peers[0], "bcf ") + "\n" + hard_compare.table(peers[1], "fb  "))


if __name__ == "__main__":
    common.main()

"""Checks of the hard-class simulated sample (truth valid against its reference, every class present, about half soft-masked) and of the per-class comparison script (equivalent representations count, wrong genotypes and filtered calls do not); the sample is the same on every run."""
import filecmp
import gzip
import importlib.util
import os
import sys
import unittest

import common

sys.path.insert(0, os.path.dirname(__file__))
import hard_compare  # noqa: E402

HARD = common.fixture("sim_hard")
REF = os.path.join(HARD, "ref.fa")
TRUTH = os.path.join(HARD, "truth.vcf.gz")
HEADER = ("##fileformat=VCFv4.2\n"
          '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
          '##FILTER=<ID=LowQual,Description="Low quality">\n'
          "%s#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSIM\n")


def truth_records():
    with gzip.open(TRUTH, "rt") as f:
        return [l.rstrip("\n").split("\t") for l in f if not l.startswith("#")]


class HardSampleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("hard_compare")
        cls.recs = truth_records()
        cls.ref = hard_compare.read_fasta(REF)
        cls.contigs = "".join("##contig=<ID=%s,length=%d>\n" % (c, len(s)) for c, s in cls.ref.items())

    def write(self, name, lines):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(HEADER % self.contigs)
            order = list(self.ref)
            for l in sorted(lines, key=lambda l: (order.index(l[0]), int(l[1]))):
                f.write("\t".join(l[:5]) + "\t50\t" + l[5] + "\t.\tGT\t" + l[6] + "\n")
        return path

    def test_truth_matches_reference_and_covers_every_class(self):
        p = common.run(["bcftools", "norm", "-c", "e", "-f", REF, "-Ou", "-o", os.devnull, TRUTH])
        self.assertEqual(p.returncode, 0, p.err)
        classes = {}
        masked = 0
        for r in self.recs:
            info = dict(x.split("=", 1) if "=" in x else (x, True) for x in r[7].split(";"))
            classes[info["CLASS"]] = classes.get(info["CLASS"], 0) + 1
            masked += "MASKED" in info
            self.assertIn(r[9], ("0|1", "1|0", "1|1", "1|2", "2|1"))
            if info["CLASS"] == "MULTI":
                self.assertEqual(len(r[4].split(",")), 2)
                self.assertIn(r[9], ("1|2", "2|1"))
            elif info["CLASS"] == "COMPLEX":
                self.assertTrue(len(r[3]) > 1 and len(r[4]) > 1 and len(r[3]) != len(r[4]), r)
            elif info["CLASS"] == "LONGINDEL":
                self.assertTrue(31 <= abs(len(r[3]) - len(r[4])) <= 150, r)
            elif info["CLASS"] == "MNP":
                self.assertTrue(len(r[3]) == len(r[4]) > 1, r)
        self.assertEqual(set(classes), set(hard_compare.CLASSES))
        for k, n in classes.items():
            self.assertGreaterEqual(n, 15, k)
        self.assertTrue(0.35 * len(self.recs) <= masked <= 0.65 * len(self.recs), masked)
        # Soft-masked sites are lower case in the reference.
        with open(REF) as f:
            self.assertTrue(any(c.islower() for c in f.read()))

    def test_truth_against_itself(self):
        stats, missed, false = hard_compare.compare(TRUTH, TRUTH, REF, self.work)
        self.assertEqual((missed, false), ([], []))
        for k in hard_compare.CLASSES:
            self.assertEqual(stats[k]["f1"], 1.0, k)

    def first(self, cls, gt=None):
        for r in self.recs:
            if "CLASS=" + cls in r[7] and (gt is None or r[9] == gt):
                return r
        self.skipTest("no %s record" % cls)

    def test_equivalent_representations(self):
        """An MNP written as SNPs, a complex site as SNPs + an indel: matched; the wrong genotype, a
        filtered call or one below the QUAL floor: not."""
        mnp = self.first("MNP", "1|1")
        cpx = self.first("COMPLEX", "1|1")
        pos, ref, alt = int(mnp[1]), mnp[3], mnp[4]
        snps = [[mnp[0], str(pos + i), ".", ref[i], alt[i], "PASS", "1/1"] for i in range(len(ref))]
        # Complex REF r0..rn -> ALT a0..am with m < n: a SNP at r0 and a deletion of the rest, or
        # with m > n a SNP at r0 and an insertion.
        cpos, cref, calt = int(cpx[1]), cpx[3], cpx[4]
        if len(calt) < len(cref):
            k = len(calt)
            tail = [cpx[0], str(cpos + k - 1), ".", cref[k - 1:], calt[k - 1], "PASS", "1/1"]
            head = [[cpx[0], str(cpos + i), ".", cref[i], calt[i], "PASS", "1/1"] for i in range(k - 1) if cref[i] != calt[i]]
        else:
            k = len(cref)
            tail = [cpx[0], str(cpos + k - 1), ".", cref[k - 1], calt[k - 1:], "PASS", "1/1"]
            head = [[cpx[0], str(cpos + i), ".", cref[i], calt[i], "PASS", "1/1"] for i in range(k - 1) if cref[i] != calt[i]]
        good = self.write("equiv.vcf", snps + head + [tail])
        stats, missed, false = hard_compare.compare(TRUTH, good, REF, self.work)
        self.assertEqual(stats["MNP"]["tp"], 1)
        self.assertEqual(stats["MNP"]["fp"], 0)
        self.assertEqual(stats["COMPLEX"]["tp"], 1)
        self.assertEqual(stats["COMPLEX"]["fp"], 0)
        self.assertEqual(false, [])
        # Heterozygous instead of homozygous: no match, every call false.
        wrong = self.write("wrong_gt.vcf", [s[:6] + ["0/1"] for s in snps])
        stats, _, false = hard_compare.compare(TRUTH, wrong, REF, self.work)
        self.assertEqual(stats["MNP"]["tp"], 0)
        self.assertEqual(len(false), len(snps))
        # A filtered call is not a call; a QUAL floor drops calls below it.
        filt = self.write("filtered.vcf", [mnp[:5] + ["LowQual", "1/1"]])
        self.assertEqual(hard_compare.compare(TRUTH, filt, REF, self.work)[0]["MNP"]["tp"], 0)
        exact = self.write("exact.vcf", [mnp[:5] + ["PASS", "1/1"]])
        self.assertEqual(hard_compare.compare(TRUTH, exact, REF, self.work)[0]["MNP"]["tp"], 1)
        self.assertEqual(hard_compare.compare(TRUTH, exact, REF, self.work, min_qual=60)[0]["MNP"]["tp"], 0)

    def test_phasing_of_heterozygous_calls(self):
        """Unphased heterozygous SNPs of a cluster match whichever phase the truth has; a homozygous
        call for a heterozygous member does not."""
        recs = [r for r in self.recs if "CLASS=CLUSTER" in r[7]]
        calls = [[r[0], r[1], ".", r[3], r[4], "PASS", "0/1" if r[9] in ("0|1", "1|0") else "1/1"] for r in recs]
        ok = self.write("cluster.vcf", calls)
        stats = hard_compare.compare(TRUTH, ok, REF, self.work)[0]
        self.assertEqual(stats["CLUSTER"]["f1"], 1.0)
        het = [i for i, c in enumerate(calls) if c[6] == "0/1"]
        calls[het[0]][6] = "1/1"
        bad = self.write("cluster_bad.vcf", calls)
        stats = hard_compare.compare(TRUTH, bad, REF, self.work)[0]
        self.assertEqual(stats["CLUSTER"]["fp"], 1)
        self.assertLess(stats["CLUSTER"]["tp"], len(recs))


    def test_generator_is_deterministic(self):
        here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../scripts/fixtures")
        spec = importlib.util.spec_from_file_location("d50_sim_hard", os.path.join(here, "d50_sim_hard.py"))
        mod = importlib.util.module_from_spec(spec)
        sys.path.insert(0, here)
        spec.loader.exec_module(mod)
        again = os.path.join(self.work, "again")
        mod.make(again)
        for name in ("ref.fa", "truth.vcf.gz", "sim.bam", "sim15.bam"):
            self.assertTrue(filecmp.cmp(os.path.join(HARD, name), os.path.join(again, "sim_hard", name), shallow=False),
                            name)


if __name__ == "__main__":
    common.main()

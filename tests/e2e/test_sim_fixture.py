"""Checks the simulated sample fixture (sim/): reference, phased truth VCF, 30x and 10x BAMs, the three-sample cohort, fixed bytes."""
import filecmp
import importlib.util
import os
import sys

from common import fixture, main, run, workdir
import unittest

SIM = fixture("sim")
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "../../scripts/fixtures")


def sim(name):
    return os.path.join(SIM, name)


def load_module():
    sys.path.insert(0, FIXTURES)
    spec = importlib.util.spec_from_file_location("d10_sim", os.path.join(FIXTURES, "d10_sim.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


class SimFixture(unittest.TestCase):
    def test_reference(self):
        fai = [l.split("\t") for l in open(sim("ref.fa.fai")).read().splitlines()]
        self.assertEqual([f[0] for f in fai], ["chr1", "chr2", "chr3"])
        total = sum(int(f[1]) for f in fai)
        self.assertTrue(380_000 <= total <= 420_000, total)
        sq = [l for l in open(sim("ref.dict")).read().splitlines() if l.startswith("@SQ")]
        self.assertEqual([l.split("\t")[1] for l in sq], ["SN:chr1", "SN:chr2", "SN:chr3"])
        seq = run(["samtools", "faidx", sim("ref.fa"), "chr1"], check=True).out
        seq = "".join(seq.splitlines()[1:])
        self.assertIn("N" * 1000, seq)
        self.assertTrue(any(c.islower() for c in seq), "no soft-masked repeat")
        self.assertIn("A" * 10, seq.upper())

    def test_truth_vcf(self):
        p = run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t[%GT]\n", sim("truth.vcf.gz")], check=True)
        rows = [l.split("\t") for l in p.out.splitlines()]
        self.assertGreater(len(rows), 400)
        self.assertTrue(all("|" in r[4] for r in rows), "unphased genotype")
        self.assertEqual({r[0] for r in rows}, {"chr1", "chr2", "chr3"})
        lens = [len(a) - len(r[2]) for r in rows for a in r[3].split(",")]
        snps = sum(1 for n in lens if n == 0)
        indels = [abs(n) for n in lens if n != 0]
        self.assertGreater(snps, 300)
        self.assertGreater(len(indels), 100)
        self.assertTrue(11 <= max(indels) <= 30, max(indels))
        self.assertEqual({r[4] for r in rows} - {"0|1", "1|0", "1|1", "1|2"}, set())
        # REF bases match the reference and every indel is already left-aligned.
        p = run(["bcftools", "norm", "-c", "e", "-f", sim("ref.fa"), "-Ov", "-o", os.devnull,
                 sim("truth.vcf.gz")], check=True)
        self.assertRegex(p.err, r"total/split/realigned/skipped:\s+%d/0/0/0" % len(rows))
        run(["tabix", "-l", sim("truth.vcf.gz")], check=True)
        # indels.vcf.gz holds exactly the indel records.
        ind = run(["bcftools", "query", "-f", "%POS\n", sim("indels.vcf.gz")], check=True).out.split()
        self.assertEqual(len(ind), sum(1 for r in rows if any(len(a) != len(r[2]) for a in r[3].split(","))))
        run(["tabix", "-l", sim("indels.vcf.gz")], check=True)

    def test_interval_lists(self):
        good = [l for l in open(sim("targets.interval_list")) if l.startswith("@SQ")]
        bad = [l for l in open(sim("badlen.interval_list")) if l.startswith("@SQ")]
        fai = {l.split("\t")[0]: l.split("\t")[1] for l in open(sim("ref.fa.fai"))}
        self.assertEqual(["@SQ\tSN:%s\tLN:%s\n" % (c, fai[c]) for c in ("chr1", "chr2", "chr3")], good)
        self.assertEqual([g == b for g, b in zip(good, bad)], [True, False, True])

    def test_bams(self):
        counts = {}
        for name in ("sim.bam", "sim10.bam"):
            run(["samtools", "quickcheck", sim(name)], check=True)
            self.assertTrue(os.path.exists(sim(name + ".bai")))
            hdr = run(["samtools", "view", "-H", sim(name)], check=True).out.splitlines()
            self.assertIn("SO:coordinate", hdr[0])
            rg = [l.split("\t") for l in hdr if l.startswith("@RG")]
            self.assertEqual(len(rg), 1)
            self.assertIn("SM:SIM", rg[0])
            self.assertIn("PL:ILLUMINA", rg[0])
            self.assertTrue(any(f.startswith("LB:") for f in rg[0]))
            counts[name] = int(run(["samtools", "view", "-c", "-F", "0x900", sim(name)], check=True).out)
            with_rg = run(["samtools", "view", "-c", "-d", "RG:sim", "-F", "0x900", sim(name)], check=True).out
            self.assertEqual(int(with_rg), counts[name])
            lens = run(["samtools", "view", "-F", "0x900", sim(name), "chr3:10000-12000"], check=True).out
            self.assertTrue(all(len(l.split("\t")[9]) == 150 for l in lens.splitlines()))
        depth = counts["sim.bam"] * 150 / 400_000
        self.assertTrue(27 <= depth <= 31, depth)
        self.assertTrue(0.30 <= counts["sim10.bam"] / counts["sim.bam"] <= 0.36)
        # Mates stay together in the subsample.
        flag = run(["samtools", "flagstat", sim("sim10.bam")], check=True).out
        self.assertIn("0 + 0 singletons", flag)

    def test_cohort(self):
        p = run(["bcftools", "query", "-H", "-f", "%REF\t%ALT\t[%GT\t]\n", sim("cohort_truth.vcf.gz")], check=True)
        lines = p.out.splitlines()
        self.assertEqual([c.split("]")[-1].split(":")[0] for c in lines[0].split("\t")[2:5]], ["SIM", "COH2", "COH3"])
        rows = [l.split("\t") for l in lines[1:]]
        carriers = lambda i: [r for r in rows if r[i] != "0|0"]
        sim_sites = len(carriers(2))
        self.assertEqual(sim_sites, int(run(["bcftools", "index", "-n", sim("truth.vcf.gz")], check=True).out))
        for i in (3, 4):
            shared = sum(1 for r in carriers(i) if r[2] != "0|0")
            private = len(carriers(i)) - shared
            self.assertTrue(0.35 * sim_sites <= shared <= 0.65 * sim_sites, shared)
            self.assertGreater(private, 100)
        p = run(["bcftools", "norm", "-c", "e", "-f", sim("ref.fa"), "-Ov", "-o", os.devnull,
                 sim("cohort_truth.vcf.gz")], check=True)
        self.assertRegex(p.err, r"total/split/realigned/skipped:\s+%d/0/0/0" % len(rows))
        for sample, name in (("COH2", "coh2.bam"), ("COH3", "coh3.bam")):
            run(["samtools", "quickcheck", sim(name)], check=True)
            hdr = run(["samtools", "view", "-H", sim(name)], check=True).out
            self.assertIn("SM:%s" % sample, hdr)
            n = int(run(["samtools", "view", "-c", "-F", "0x900", sim(name)], check=True).out)
            self.assertTrue(18 <= n * 150 / 400_000 <= 21, (name, n))

    def test_indel_fixture(self):
        ind = os.path.join(SIM, "indel")
        rows = run(["bcftools", "query", "-f", "%REF\t%ALT\t[%GT]\n", os.path.join(ind, "indels.vcf.gz")],
                   check=True).out.splitlines()
        self.assertEqual(len(rows), 12)
        for r in rows:
            ref, alt, gt = r.split("\t")
            self.assertTrue(1 <= abs(len(ref) - len(alt)) <= 15, r)
            self.assertEqual(ref[0], alt[0])
            self.assertEqual(gt, "1|1")
        p = run(["bcftools", "norm", "-c", "e", "-f", sim("ref.fa"), "-Ov", "-o", os.devnull,
                 os.path.join(ind, "indels.vcf.gz")], check=True)
        self.assertRegex(p.err, r"total/split/realigned/skipped:\s+12/0/0/0")
        for name, low, high in (("ind.bam", 3000, 5000), ("deep.bam", 20000, 30000)):
            bam = os.path.join(ind, name)
            run(["samtools", "quickcheck", bam], check=True)
            n = int(run(["samtools", "view", "-c", bam], check=True).out)
            self.assertTrue(low <= n <= high, (name, n))
            hdr = run(["samtools", "view", "-H", bam], check=True).out
            self.assertIn("SM:SIM", hdr)
            # Part of the reads were aligned with a high gap-open penalty: some clip at the indels.
            cigars = run(["samtools", "view", bam], check=True).out
            self.assertRegex(cigars, r"\t\d+S\d+M\t")
            self.assertRegex(cigars, r"\t\d+M\d+[ID]\d+M\t")

    def test_same_bytes_every_run(self):
        mod = load_module()
        wd = workdir("test_sim_fixture")
        for d in ("a", "b"):
            mod.build(os.path.join(wd, d), 60_000, 2)
        names = sorted(os.listdir(os.path.join(wd, "a")))
        self.assertIn("sim.bam", names)
        self.assertEqual(names, sorted(os.listdir(os.path.join(wd, "b"))))
        match, mismatch, errors = filecmp.cmpfiles(os.path.join(wd, "a"), os.path.join(wd, "b"), names, shallow=False)
        self.assertEqual(mismatch + errors, [])


if __name__ == "__main__":
    main()

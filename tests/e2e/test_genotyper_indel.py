"""End-to-end checks of the Genotyper's indel calling: candidate thresholds and left-anchored alleles on small written BAMs, long indels, accuracy on the simulated sample against its truth and bcftools, SNP calls unchanged, thread independence and the annotations of a both-types run."""
import gzip
import os
import random
import re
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
LONG = common.fixture("longindel")


def read_text(path):
    with gzip.open(path, "rt") as f:
        return f.read()


def records(path):
    return [l.split("\t") for l in read_text(path).splitlines() if not l.startswith("#")]


def without_command_line(text):
    return "\n".join(l for l in text.splitlines() if not l.startswith("##KorvamidCommandLine."))


class SmallSites(unittest.TestCase):
    """Hand-made reads around a few anchors of a random contig."""

    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("genotyper_indel_small")
        rng = random.Random(2525)
        cls.ref = "".join(rng.choice("ACGT") for _ in range(2400))
        fa = os.path.join(cls.work, "ref.fa")
        with open(fa, "w") as f:
            f.write(">ctg\n" + "\n".join(cls.ref[i:i + 60] for i in range(0, len(cls.ref), 60)) + "\n")
        common.run(["samtools", "faidx", fa], check=True)
        cls.fa = fa
        reads = []

        def plain(anchor, n):
            for i in range(n):
                p = anchor - 50 + (i % 7) - 3  # 0-based start
                reads.append((p, "100M", cls.ref[p:p + 100]))

        def deletion(anchor, size, n):
            # anchor: 0-based position of the base before the deleted ones
            for i in range(n):
                left = 45 + (i % 5)
                p = anchor + 1 - left
                reads.append((p, "%dM%dD%dM" % (left, size, 100 - left),
                              cls.ref[p:anchor + 1] + cls.ref[anchor + 1 + size:anchor + 1 + size + 100 - left]))

        def insertion(anchor, bases, n):
            for i in range(n):
                left = 45 + (i % 5)
                p = anchor + 1 - left
                right = 100 - left - len(bases)
                reads.append((p, "%dM%dI%dM" % (left, len(bases), right),
                              cls.ref[p:anchor + 1] + bases + cls.ref[anchor + 1:anchor + 1 + right]))

        # Four deletion reads of twelve: too few. Five of thirty: under a quarter. Five of twelve: a call.
        cls.a4, cls.a5of30, cls.a5of12, cls.mixed = 400, 900, 1400, 1900
        deletion(cls.a4, 2, 4)
        plain(cls.a4, 8)
        deletion(cls.a5of30, 2, 5)
        plain(cls.a5of30, 25)
        deletion(cls.a5of12, 2, 5)
        plain(cls.a5of12, 7)
        # +2 (AT) and -3 at one anchor.
        insertion(cls.mixed, "AT", 6)
        deletion(cls.mixed, 3, 6)
        plain(cls.mixed, 2)
        reads.sort()
        sam = os.path.join(cls.work, "small.sam")
        with open(sam, "w") as f:
            f.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:ctg\tLN:%d\n@RG\tID:g\tSM:SMALL\n" % len(cls.ref))
            for i, (p, cigar, seq) in enumerate(reads):
                f.write("q%03d\t%d\tctg\t%d\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:g\n"
                        % (i, 16 if i % 2 else 0, p + 1, cigar, seq, "H" * len(seq)))
        cls.bam = os.path.join(cls.work, "small.bam")
        common.run(["samtools", "sort", "-o", cls.bam, sam], check=True)
        common.run(["samtools", "index", cls.bam], check=True)
        cls.out = os.path.join(cls.work, "small.vcf.gz")
        common.run([DRIVER, "-r", fa, "-i", cls.bam, "--algo", "Genotyper", "--var_type", "indel", cls.out],
                   check=True)
        cls.recs = {int(f[1]) - 1: f for f in records(cls.out)}

    def test_candidate_support(self):
        self.assertNotIn(self.a4, self.recs)
        self.assertNotIn(self.a5of30, self.recs)
        f = self.recs[self.a5of12]
        a = self.a5of12
        self.assertEqual((f[3], f[4]), (self.ref[a:a + 3], self.ref[a]))
        self.assertEqual(f[9].split(":")[0], "0/1")

    def test_left_anchored_alleles_in_haplotype_order(self):
        a = self.mixed
        f = self.recs[a]
        ref = self.ref
        self.assertEqual(f[3], ref[a:a + 4])
        ins = ref[a] + "AT" + ref[a + 1:a + 4]
        dele = ref[a]
        # Alternates follow their haplotypes' sequences after the anchor.
        order = sorted([("AT" + ref[a + 1:], ins), (ref[a + 4:], dele)])
        self.assertEqual(f[4].split(","), [o[1] for o in order])
        self.assertEqual(f[9].split(":")[0], "1/2")
        info = dict(kv.split("=") for kv in f[7].split(";"))
        for key in ("AC", "AF", "AN", "DP", "MQ", "QD", "FS", "SOR", "MLEAC", "MLEAF"):
            self.assertIn(key, info)
        # The bcftools view of the file accepts it.
        self.assertEqual(common.run(["bcftools", "view", self.out]).returncode, 0)


class LongIndels(unittest.TestCase):
    def test_long_events_run_cleanly(self):
        work = common.workdir("genotyper_indel_long")
        ref = os.path.join(LONG, "ref.fa")
        for bam in ("del300.bam", "ins250.bam"):
            # Default windows, and windows of 100 bases whose reference reaches only 200 beyond them.
            for extra in ([], ["--shard_param", "100000/100"]):
                out = os.path.join(work, bam + "%d.vcf.gz" % len(extra))
                p = common.run([DRIVER, "-t", "2"] + extra + ["-r", ref, "-i", os.path.join(LONG, bam), "--algo",
                                                              "Genotyper", "--var_type", "both", out])
                self.assertEqual(p.returncode, 0, (bam, extra, p.err))
                self.assertEqual(common.run(["bcftools", "view", out]).returncode, 0)


class SimulatedSample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("genotyper_indel")

    def path(self, name):
        return os.path.join(self.work, name)

    def scores(self, calls, kind, sub):
        work = self.path(sub)
        os.makedirs(work, exist_ok=True)
        return vcf_compare.compare(TRUTH, calls, REF, kind, work)

    def bcftools_calls(self, bam, name):
        out = self.path(name)
        mp = subprocess.Popen(["bcftools", "mpileup", "-f", REF, "-a", "AD,DP", bam], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
        subprocess.run(["bcftools", "call", "-mv", "-Oz", "-o", out], stdin=mp.stdout, check=True,
                       stderr=subprocess.DEVNULL)
        mp.stdout.close()
        mp.wait()
        return out

    def call(self, bam, name, extra, threads="8"):
        out = self.path(name)
        common.run([DRIVER, "-t", threads, "-r", REF, "-i", bam, "--algo", "Genotyper"] + extra + [out], check=True,
                   timeout=600)
        return out

    def test_30x(self):
        both = self.call(BAM30, "both30.vcf.gz", ["--var_type", "both"])
        snp = self.call(BAM30, "snp30.vcf.gz", [])
        ours = self.scores(both, "indels", "i30")
        peer = self.scores(self.bcftools_calls(BAM30, "bcf30.vcf.gz"), "indels", "bi30")
        self.assertGreaterEqual(ours["f1"], 0.95 * peer["f1"], (ours, peer))

        # SNP records are those of the SNP-only run.
        def snps(path):
            return [f for f in records(path) if len(f[3]) == 1 and all(len(a) == 1 for a in f[4].split(","))]
        self.assertEqual(snps(both), snps(snp))

        # Every passing SNP carries the default annotations.
        keys = ("AC", "AF", "AN", "DP", "MQ", "QD", "FS", "SOR", "MLEAC", "MLEAF")
        q = common.run(["bcftools", "query", "-i", 'TYPE="snp" && (FILTER="PASS" || FILTER=".")', "-f",
                        "\t".join("%" + k for k in keys) + "\n", both], check=True)
        rows = [l.split("\t") for l in q.out.splitlines()]
        self.assertGreater(len(rows), 400)
        for r in rows:
            self.assertNotIn(".", r, r)

    def test_10x_and_thread_independence(self):
        outs = [self.call(BAM10, "both10_t%s.vcf.gz" % t, ["--var_type", "both"], t) for t in ("1", "8")]
        self.assertEqual(without_command_line(read_text(outs[0])), without_command_line(read_text(outs[1])))
        ours = self.scores(outs[1], "indels", "i10")
        peer = self.scores(self.bcftools_calls(BAM10, "bcf10.vcf.gz"), "indels", "bi10")
        # At 10x a heterozygous indel is seen in about five reads, and a candidate needs more than
        # four reads showing it at its anchor: recall stays far below bcftools' (F1 about 0.65
        # against 0.93). What must hold: no false calls, and no truth indel missed that had the
        # support a candidate needs.
        self.assertGreaterEqual(ours["precision"], 0.98, (ours, peer))
        self.assertGreater(ours["recall"], 0.4, (ours, peer))
        missed = [l.split("\t") for l in open(os.path.join(self.path("i10"), "isec.indels", "0000.vcf"))
                  if not l.startswith("#")]
        self.assertTrue(missed)
        for f in missed:
            anchor = int(f[1])  # 1-based anchor = 0-based position of the first changed base
            self.assertLessEqual(self.support(BAM10, f[0], anchor), 4, f)

    def support(self, bam, contig, anchor):
        """Reads (MAPQ >= 17) with an insertion or deletion right after the 1-based anchor."""
        out = common.run(["samtools", "view", bam, "%s:%d-%d" % (contig, anchor, anchor)], check=True).out
        n = 0
        for line in out.splitlines():
            x = line.split("\t")
            if int(x[4]) < 17:
                continue
            p = int(x[3])  # 1-based position of the next reference base
            for length, op in re.findall(r"(\d+)([MIDNSHP=X])", x[5]):
                length = int(length)
                if op in "ID" and p - 1 == anchor:
                    n += 1
                if op in "MDN=X":
                    p += length
        return n


if __name__ == "__main__":
    common.main()

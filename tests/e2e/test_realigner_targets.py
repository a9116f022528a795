"""Realigner target marking through its traces on known sites of every kind and reads with their own indels, an event that waits for the next window, and the 20,000-read cap of an event."""
import os
import random
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
RA = common.fixture("realign")
REF = os.path.join(RA, "ref.fa")
BAM = os.path.join(RA, "reads.bam")
KNOWN = os.path.join(RA, "known.vcf.gz")


class Targets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = common.workdir("test_realigner_targets")
        out = os.path.join(cls.wd, "traced.bam")
        # Traces: 0x4 the span of each event cleaned, 0x8 the events made, 0x10 the locus marks, 0x40 windows.
        env = dict(os.environ, dbglevel=str(0x4 | 0x8 | 0x10 | 0x40))
        p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", BAM, "--algo", "Realigner", "-k", KNOWN, out], env=env)
        assert p.returncode == 0, p.err
        cls.lines = [l for l in p.err.splitlines() if " update farestPos " not in l]
        cls.spans = [l for l in cls.lines if l.startswith("ra:")]

    def test_known_sites(self):
        # A deletion marks its whole REF span (anchor included) indel and known, reaching to its end; reads
        # over it make one event of the span.
        for locus in range(2001, 2005):
            self.assertIn("locus:%d set indel by event del3 farestPos=2004" % locus, self.lines)
        self.assertIn("ra:2001-2004", self.spans)
        # A single insertion marks its anchor indel, insertion and known: the event spans two positions.
        self.assertIn("locus:4001 set insert by event ins1 farestPos=4001", self.lines)
        self.assertIn("locus:ra:4001-4002 indel:t point:f insertion:t farestPos:4100", self.lines)
        self.assertIn("ra:4001-4002", self.spans)
        # Two inserted alleles: indel and known, no insertion bit, a one-position span.
        self.assertIn("locus:6001 set indel by event multi farestPos=6001", self.lines)
        self.assertIn("locus:ra:6001-6001 indel:t point:f insertion:f farestPos:6100", self.lines)
        self.assertIn("ra:6001", self.spans)
        # Substitutions make point events: 9 bases apart they join into a span and are cleaned, 10 apart or
        # alone they keep no span.
        for ident, locus in (("snv9a", 8001), ("snv9b", 8010), ("snv10a", 10001), ("snv10b", 10011), ("lone", 12001)):
            self.assertIn("locus:%d set point event by event %s" % (locus, ident), self.lines)
        self.assertIn("ra:8001-8010", self.spans)
        self.assertFalse([s for s in self.spans if s.startswith(("ra:1000", "ra:1001", "ra:1200"))], self.spans)

    def test_read_indels(self):
        # 50M2I48M from 14,001: the last base before the insertion.
        self.assertIn("locus:14050 set insertion by read ins farestPos=14098", self.lines)
        self.assertIn("ra:14050-14051", self.spans)
        # 90M1D10M from 17,001 marks its deletion; the same read of a pair with insert size 80 from 16,001
        # does not: its blocks end with its fragment.
        self.assertIn("locus:17091 set del by read lonedel farestPos=17101", self.lines)
        self.assertFalse([l for l in self.lines if l.startswith("locus:16091") or "16091" in l])
        self.assertEqual(self.spans, ["ra:2001-2004", "ra:2991-2993", "ra:4001-4002", "ra:6001", "ra:8001-8010",
                                      "ra:14050-14051", "ra:17091"])

    def test_event_waits_for_the_next_window(self):
        # The deletion at 2,991 is marked in the window 2000-3000, but reads over it reach 3,090: it is
        # cleaned in the next window, while the one at 2,001 (reads up to 2,100) is cleaned in its own.
        at = {l: i for i, l in enumerate(self.lines)}
        w2, w3, w4 = (at["s = %d e = %d s_ = %d " % w] for w in ((2000, 3000, 1900), (3000, 4000, 2890),
                                                                   (4000, 5000, 2990)))
        self.assertTrue(w2 < at["ra:2001-2004"] < w3)
        self.assertTrue(w3 < at["ra:2991-2993"] < w4)
        self.assertTrue(at["locus:ra:2991-2991 indel:t point:f insertion:f farestPos:3090"] < w2)


class ReadCap(unittest.TestCase):
    def test_twenty_thousand_reads(self):
        # One known deletion and n identical 60-base reads written without it (their last 15 bases
        # mismatch): 19,999 reads are realigned over the deletion, 20,000 are written unchanged.
        wd = common.workdir("test_realigner_targets_cap")
        rng = random.Random(61)
        ref = "".join(rng.choice("ACGT") for _ in range(3000))
        fa = os.path.join(wd, "cap.fa")
        with open(fa, "w") as f:
            f.write(">cap\n" + "".join(ref[i:i + 60] + "\n" for i in range(0, 3000, 60)))
        common.run(["samtools", "faidx", fa], check=True)
        p = 1500  # first deleted base, 0-based
        vcf = os.path.join(wd, "cap.vcf")
        with open(vcf, "w") as f:
            f.write("##fileformat=VCFv4.2\n##contig=<ID=cap,length=3000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                    "cap\t%d\tcapdel\t%s\t%s\t.\tPASS\t.\n" % (p, ref[p - 1:p + 2], ref[p - 1]))
        common.run(["bgzip", "-f", vcf], check=True)
        common.run(["tabix", "-f", "-p", "vcf", vcf + ".gz"], check=True)
        seq = ref[p - 45:p] + ref[p + 2:p + 17]
        for n, cigar in ((19999, "45M2D15M"), (20000, "60M")):
            bam = os.path.join(wd, "cap%d.bam" % n)
            sam = ["@HD\tVN:1.6\tSO:coordinate", "@SQ\tSN:cap\tLN:3000", "@RG\tID:c\tSM:C\tPL:ILLUMINA"]
            sam += ["c%05d\t0\tcap\t%d\t60\t60M\t*\t0\t0\t%s\t%s\tRG:Z:c" % (i, p - 44, seq, "?" * 60) for i in range(n)]
            subprocess.run(["samtools", "view", "--no-PG", "-b", "-o", bam, "-"], input="\n".join(sam) + "\n", text=True,
                           check=True)
            common.run(["samtools", "index", bam], check=True)
            out = os.path.join(wd, "out%d.bam" % n)
            common.run([DRIVER, "-t", "2", "-r", fa, "-i", bam, "--algo", "Realigner", "-k", vcf + ".gz", out], check=True)
            got = subprocess.run(["samtools", "view", out], capture_output=True, text=True, check=True).stdout.splitlines()
            self.assertEqual(len(got), n)
            self.assertEqual({(l.split("\t")[3], l.split("\t")[5]) for l in got}, {(str(p - 44), cigar)}, n)


if __name__ == "__main__":
    common.main()

"""End-to-end tests of the reference reader and interval loading through the probe, compared with samtools."""
import os
import unittest

import common
from common import binary, fixture, run

REF = fixture("ref.fa")

# (contig, 0-based start, exclusive end): line seams, the N run, the soft-masked stretch, contig ends.
REGIONS = [
    ("chr1", 999, 2000),
    ("chr1", 0, 1),
    ("chr1", 59, 61),
    ("chr1", 4990, 5210),
    ("chr2", 1_199_000, 1_200_000),
    ("chr3", 123_456, 190_001),
]


def samtools_seq(ref, contig, beg, end):
    p = run(["samtools", "faidx", ref, "%s:%d-%d" % (contig, beg + 1, end)], check=True)
    return "".join(p.out.splitlines()[1:]).upper()


class FastaFetch(unittest.TestCase):
    def test_matches_samtools(self):
        for contig, beg, end in REGIONS:
            with self.subTest(region=(contig, beg, end)):
                p = run([binary("probe"), "fa-fetch", REF, contig, str(beg), str(end)], check=True)
                self.assertEqual(p.out.strip(), samtools_seq(REF, contig, beg, end))

    def test_clamped_and_empty(self):
        p = run([binary("probe"), "fa-fetch", REF, "chr3", "299990", "400000"], check=True)
        self.assertEqual(p.out.strip(), samtools_seq(REF, "chr3", 299_990, 300_000))
        p = run([binary("probe"), "fa-fetch", REF, "chr3", "300000", "300010"], check=True)
        self.assertEqual(p.out, "\n")

    def test_missing_reference(self):
        missing = os.path.join(common.workdir("fasta_missing"), "nope.fa")
        p = run([binary("probe"), "fa-fetch", missing, "chr1", "0", "10"])
        self.assertEqual(p.returncode, 1)
        self.assertIn("Failed to open FASTA file %s: No such file or directory\n" % missing, p.err)

    def test_fai_fallback_and_bad_index(self):
        d = common.workdir("fasta_index")
        fa = os.path.join(d, "small.fa")
        with open(fa, "w") as f:
            f.write(">s\nacgtACGTNN\nTTTT\n")
        with open(os.path.join(d, "small.fai"), "w") as f:
            f.write("s\t14\t3\t10\t11\n")
        p = run([binary("probe"), "fa-fetch", fa, "s", "2", "14"], check=True)
        self.assertEqual(p.out.strip(), "GTACGTNNTTTT")
        with open(os.path.join(d, "small.fai"), "w") as f:
            f.write("s\t14\t3\t0\t0\n")
        p = run([binary("probe"), "fa-fetch", fa, "s", "2", "14"])
        self.assertEqual(p.returncode, 1)
        self.assertIn("Invalid line length in FASTA index file %s" % os.path.join(d, "small.fai"), p.err)


class IntervalFiles(unittest.TestCase):
    # The three fixture files hold the same targets; merged, they give the same map.
    MERGED = ("chr1\t1000\t2500\nchr1\t1500000\t1500300\nchr2\t500000\t500600\n"
              "chr3\t299900\t300000\n")

    def test_formats_agree(self):
        for name in ("targets.bed", "targets.interval_list", "targets.regions"):
            with self.subTest(file=name):
                p = run([binary("probe"), "intervals", fixture(name)], check=True)
                self.assertEqual(p.out, self.MERGED)

    def test_padding_and_region_strings(self):
        p = run([binary("probe"), "intervals", "--pad", "100", "chr1,chr2:101-200,chr2:301-400"], check=True)
        self.assertEqual(p.out, "chr1\t0\t4294967295\nchr2\t0\t500\n")

    def test_bad_region(self):
        p = run([binary("probe"), "intervals", "chr1:10x5"])
        self.assertEqual(p.returncode, 1)
        self.assertIn("Failed to parse interval string chr1:10x5\n", p.err)


if __name__ == "__main__":
    common.main()

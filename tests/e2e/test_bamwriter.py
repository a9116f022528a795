"""End-to-end checks of the BAM shard writers, the merged output and its .bai against samtools."""
import os
import random
import subprocess
import unittest

import common

PROBE = common.binary("probe")


def sam_lines(*args):
    return subprocess.run(["samtools", "view"] + list(args), capture_output=True, check=True).stdout


def make_long_read_bam(path, seed=3):
    """A sorted, indexed BAM whose reads are 70-120 kb long (each spans several BGZF blocks)."""
    rnd = random.Random(seed)
    length = 1_500_000
    sam = path + ".sam"
    with open(sam, "w") as f:
        f.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrL\tLN:%d\n@SQ\tSN:chrM\tLN:%d\n" % (length, length))
        recs = []
        for i in range(60):
            tid = "chrL" if i < 40 else "chrM"
            n = rnd.randint(70_000, 120_000)
            pos = rnd.randint(1, length - n - 1)
            seq = "".join(rnd.choice("ACGT") for _ in range(n))
            cigar = "%dM" % n if i % 3 else "%dM%dD%dM" % (n // 2, 500, n - n // 2)
            recs.append((tid, pos, "long%03d\t0\t%s\t%d\t60\t%s\t*\t0\t0\t%s\t*\n" % (i, tid, pos, cigar, seq)))
        for tid, pos, line in sorted(recs):
            f.write(line)
        # Reads without coordinates: enough for several BGZF blocks (compressed on the pool).
        for i in range(40):
            seq = "".join(rnd.choice("ACGT") for _ in range(20_000))
            f.write("unplaced%02d\t4\t*\t0\t0\t*\t*\t0\t0\t%s\t*\n" % (i, seq))
    subprocess.run(["samtools", "view", "-b", "-o", path, sam], check=True)
    subprocess.run(["samtools", "index", path], check=True)
    os.unlink(sam)


def random_regions(bam, count, seed):
    rnd = random.Random(seed)
    stats = [l.split("\t") for l in subprocess.run(["samtools", "idxstats", bam], capture_output=True,
                                                  check=True, text=True).stdout.splitlines()]
    contigs = [(s[0], int(s[1])) for s in stats if s[0] != "*"]
    out = []
    for _ in range(count):
        name, length = rnd.choice(contigs)
        beg = rnd.randint(1, length)
        end = min(length, beg + rnd.choice([1, 100, 5000, 50000, 400000]))
        out.append("%s:%d-%d" % (name, beg, end))
    return out


class BamWriterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = common.workdir("bamwriter")

    def path(self, name):
        return os.path.join(self.dir, name)

    def check_same(self, src, out, regions):
        self.assertEqual(subprocess.run(["samtools", "quickcheck", out]).returncode, 0)
        self.assertEqual(sam_lines(out), sam_lines(src))
        self.assertEqual(subprocess.run(["samtools", "idxstats", out], capture_output=True).stdout,
                         subprocess.run(["samtools", "idxstats", src], capture_output=True).stdout)
        for r in regions:
            self.assertEqual(sam_lines(out, r), sam_lines(src, r), r)

    def rewrite(self, src, out, *opts):
        common.run([PROBE, "bam-rewrite", src, out] + list(opts), check=True)

    def test_shards_merged_with_index(self):
        src = common.fixture("a.bam")
        regions = random_regions(src, 50, 1)
        for opts in ([], ["--step", "50000"], ["--step", "7000", "--threads", "4"], ["--level", "1"]):
            with self.subTest(opts=opts):
                out = self.path("a.bam")
                self.rewrite(src, out, *opts)
                self.check_same(src, out, regions)
                self.assertEqual([f for f in os.listdir(self.dir) if f.startswith("a.bam_")], [])

    def test_standalone_file(self):
        src = common.fixture("a.bam")
        out = self.path("alone")
        self.rewrite(src, out, "--standalone")
        self.check_same(src, out + ".bam", random_regions(src, 50, 2))

    def test_long_reads_spanning_blocks(self):
        src = self.path("long.bam")
        make_long_read_bam(src)
        regions = random_regions(src, 50, 3)
        for opts in (["--step", "200000"], ["--standalone"], ["--step", "200000", "--threads", "4"]):
            with self.subTest(opts=opts):
                # The standalone file is named apart: longout.bam beside the BAM longout and its longout.bai, which
                # Picard takes for longout.bam first, is refused.
                out = self.path("longalone" if "--standalone" in opts else "longout")
                self.rewrite(src, out, *opts)
                self.check_same(src, out + (".bam" if "--standalone" in opts else ""), regions)
        # The pool that compresses the blocks of the reads without coordinates changes no byte.
        self.rewrite(src, self.path("l1.bam"), "--step", "200000")
        self.rewrite(src, self.path("l4.bam"), "--step", "200000", "--threads", "4")
        for suffix in ("", ".bai"):
            with open(self.path("l1.bam") + suffix, "rb") as fa, open(self.path("l4.bam") + suffix, "rb") as fb:
                self.assertEqual(fa.read(), fb.read(), suffix)

    def test_thread_count_does_not_change_output(self):
        src = common.fixture("a.bam")
        a, b = self.path("t0.bam"), self.path("t4.bam")
        self.rewrite(src, a, "--step", "30000")
        self.rewrite(src, b, "--step", "30000", "--threads", "4")
        for suffix in ("", ".bai"):
            with open(a + suffix, "rb") as fa, open(b + suffix, "rb") as fb:
                self.assertEqual(fa.read(), fb.read(), suffix)

    def test_bad_compression_level(self):
        r = common.run([PROBE, "bam-rewrite", common.fixture("a.bam"), self.path("x.bam"), "--level", "12"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Invalid BAM compression level 12", r.err)


if __name__ == "__main__":
    common.main()

"""LocusCollector and Dedup run sharded as a pair: the marks of the unsharded pair, the score info a run lacks named, the settings a score info was written with, and score infos Dedup refuses or warns about."""
import os
import random
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
LENGTHS = {"chrA": 300000, "chrB": 60000}
# Shard edges off LocusCollector's window grid, with pairs whose mates lie across them.
SHARDS = [["chrA:1-150500"], ["chrA:150501-300000", "chrB", "NO_COOR"]]


def sam_text():
    """Pairs with far mates (20 kb on chrA, or on chrB), each fragment three times over (duplicates of lower
    quality), and pairs of near mates."""
    rnd = random.Random(79)
    seq = lambda: "".join(rnd.choice("ACGT") for _ in range(100))
    lines = ["@HD\tVN:1.6\tSO:coordinate"] + ["@SQ\tSN:%s\tLN:%d" % kv for kv in LENGTHS.items()]
    lines.append("@RG\tID:rg\tSM:S\tLB:lib\tPL:ILLUMINA")

    def pair(name, c1, p1, c2, p2, qual, cigar1="100M", length1=100):
        same = c1 == c2
        tlen = (p2 + 100 - p1) if same else 0
        f1, f2 = (99, 147) if same else (97, 145)
        first = (name, f1, c1, p1, 60, cigar1, "=" if same else c2, p2, tlen, seq()[:length1].ljust(length1, "A"),
                 qual * length1, "RG:Z:rg")
        second = (name, f2, c2, p2, 60, "100M", "=" if same else c1, p1, -tlen, seq(), qual * 100, "RG:Z:rg")
        return ["\t".join(map(str, first)), "\t".join(map(str, second))]

    reads = []
    for i in range(140):
        p = 1001 + i * 2000 + rnd.randrange(500)
        far = ("chrA", p + 20000) if p + 20100 < LENGTHS["chrA"] else ("chrB", 1000 + rnd.randrange(50000))
        for d, qual in enumerate("I?5"):
            reads += pair("f%d_%d" % (i, d), "chrA", p, far[0], far[1], qual)
        reads += pair("n%d" % i, "chrA", p + 700, "chrA", p + 900, "I")
    # Two reads of one 5' key 150 bases apart (one soft-clipped): LocusCollector with --readahead 100
    # --readbehind 150 selects the later one in a window whose reads do not reach back to the other,
    # and so writes no record of it; a replay with other margins would expect one.
    a = pair("sa", "chrA", 291801, "chrB", 30001, "I", "50M", 50)
    b = pair("sb", "chrA", 291951, "chrB", 40001, "I", "150S100M", 250)
    reads += a + b
    order = lambda l: (list(LENGTHS).index(l.split("\t")[2]), int(l.split("\t")[3]))
    return "\n".join(lines + sorted(reads, key=order)) + "\n"


def flags(bam):
    """(name, FLAG) of every record, in file order."""
    out = subprocess.run(["samtools", "view", bam], capture_output=True, text=True, check=True).stdout
    return [tuple(l.split("\t")[:2]) for l in out.splitlines()]


class ShardedPair(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = common.workdir("dedup_sharded")
        sam = cls.path("in.sam")
        with open(sam, "w") as f:
            f.write(sam_text())
        cls.bam = cls.path("in.bam")
        common.run(["samtools", "view", "-b", "-o", cls.bam, sam], check=True)
        common.run(["samtools", "index", cls.bam], check=True)
        cls.whole = cls.path("whole.vcf.gz")
        cls.lc(cls.whole, [])
        cls.parts = [cls.path("part%d.vcf.gz" % k) for k in range(2)]
        cls.tables = [cls.path("part%d.table" % k) for k in range(2)]
        for k, shard in enumerate(SHARDS):
            args = sum((["--shard", s] for s in shard if s != "NO_COOR"), [])
            cls.lc(cls.parts[k], args)
            cls.lc(cls.tables[k], args, ["--score_info_format", "table"])
        cls.expected = flags(cls.dedup(cls.path("whole.bam"), [cls.whole]))

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    @classmethod
    def lc(cls, out, args, opts=()):
        common.run([DRIVER, "-t", "2", "-i", cls.bam] + args + ["--algo", "LocusCollector"] + list(opts) + [out],
                   check=True)

    @classmethod
    def dedup(cls, out, scores, args=(), opts=(), check=True):
        p = common.run([DRIVER, "-t", "3", "-i", cls.bam] + list(args) + ["--algo", "Dedup"] + list(opts) +
                       sum((["--score_info", s] for s in scores), []) + [out])
        if check:
            assert p.returncode == 0, p.err[-3000:]
            return out
        return p

    def sharded(self, name, scores_of):
        """Runs Dedup in the two shards, shard k given scores_of(k); the joined flags, or the first refusal."""
        got = []
        for k, shard in enumerate(SHARDS):
            out = self.path("%s%d.bam" % (name, k))
            p = self.dedup(out, scores_of(k), sum((["--shard", s] for s in shard), []), check=False)
            if p.returncode != 0:
                return p
            got += flags(out)
        return got

    def test_sharded_pairs(self):
        duplicates = sum(1 for _, f in self.expected if int(f) & 0x400)
        self.assertEqual(duplicates, 2 * 2 * 140)
        P, T = self.parts, self.tables
        cases = [
            # name, the score infos of Dedup shard k, what it must give
            ("every shard's score info", lambda k: P, None),
            ("every shard's table", lambda k: T, None),
            ("the whole-genome score info", lambda k: [self.whole], None),
            ("its own shard's score info", lambda k: [P[k]],
             ["Dedup: score info file %s of a LocusCollector run restricted by --shard covers chrA:1-150500 only, "
              "not chrA:" % P[0], "where LocusCollector writes the record this run needs of the mate of read f",
              "give Dedup the score info file of every LocusCollector shard (--score_info once per file) or that "
              "of a LocusCollector run over the whole genome"]),
            ("its own shard's table", lambda k: [T[k]],
             ["Dedup: score info file %s of a LocusCollector run restricted by --shard covers chrA:1-150500 only" %
              T[0]]),
            ("the other shard's score info", lambda k: [P[1 - k]],
             ["Dedup: score info file %s of a LocusCollector run restricted by --shard covers "
              "chrA:150501-300000, chrB:1-60000 only, not chrA:" % P[1]]),
        ]
        for name, scores_of, refusal in cases:
            with self.subTest(case=name):
                got = self.sharded(name.replace(" ", "_").replace("'", ""), scores_of)
                if refusal is None:
                    self.assertEqual(got, self.expected)
                else:
                    self.assertNotIsInstance(got, list, "the run lost marks without a word")
                    self.assertEqual(got.returncode, 1, got.err[-2000:])
                    for text in refusal:
                        self.assertIn(text, got.err)
        # An unsharded Dedup given one shard's score info stops too.
        p = self.dedup(self.path("one.bam"), [P[0]], check=False)
        self.assertEqual(p.returncode, 1, p.err[-2000:])
        self.assertIn("covers chrA:1-150500 only, not chrA:", p.err)

    def test_settings_the_files_were_written_with(self):
        # Other margins: written into the header, and the replay uses them whatever Dedup's own are.
        narrow = self.path("narrow.vcf.gz")
        self.lc(narrow, [], ["--readahead", "100", "--readbehind", "150"])
        header = common.run(["bcftools", "view", "-h", narrow], check=True).out
        self.assertIn("##LocusCollector.readahead=100\n##LocusCollector.readbehind=150\n", header)
        self.assertNotIn("##LocusCollector.", common.run(["bcftools", "view", "-h", self.whole], check=True).out)
        for opts in ([], ["--readahead", "300"]):
            p = self.dedup(self.path("narrow.bam"), [narrow], opts=opts, check=False)
            self.assertEqual(p.returncode, 0, p.err[-2000:])
        # Shards written with other settings are refused, naming both.
        other = self.path("other1.vcf.gz")
        self.lc(other, ["--shard", SHARDS[1][0], "--shard", "chrB"], ["--readahead", "100"])
        p = self.dedup(self.path("mixed.bam"), [self.parts[0], other], check=False)
        self.assertEqual(p.returncode, 1, p.err[-2000:])
        self.assertIn("Dedup: score info files %s and %s were written with other LocusCollector settings "
                      "(--readahead 600 --readbehind 1200 --pair_start_dist_thr 600 and --readahead 100 --readbehind "
                      "200 --pair_start_dist_thr 600)" % (self.parts[0], other), p.err)

    def test_warnings_and_empty_files(self):
        far = self.path("far.vcf.gz")
        self.lc(far, [], ["--pair_start_dist_thr", "1000"])
        unreduced = self.path("unreduced.vcf.gz")
        self.lc(unreduced, [], ["--score_info_reduce", "0"])
        table = self.path("far.table")
        self.lc(table, [], ["--pair_start_dist_thr", "1000", "--score_info_format", "table"])
        empty = self.path("empty.vcf.gz")
        open(empty, "w").close()
        cases = [
            # score infos, Dedup options, exit status, text on standard error (None: no warning)
            ([far], ["--pair_start_dist_thr", "1000"], 0, None),
            ([table], ["--pair_start_dist_thr", "1000"], 0, None),
            ([unreduced], ["--clip", "0"], 0, None),
            ([self.whole], [], 0, None),
            ([far], [], 0, "Warning: --pair_start_dist_thr must be the value the score-info file was written with: "
                            "score info file %s was written with 1000, Dedup was given 600\n" % far),
            ([self.whole], ["--clip", "0"], 0,
             "Warning: --clip 0 needs a score-info file written by LocusCollector with --score_info_reduce 0; score "
             "info file %s was written with the reduction\n" % self.whole),
            ([empty], [], 1, "Dedup: score info file %s is empty (0 bytes): LocusCollector writes a header even when "
                             "no read needs a record" % empty),
            ([self.whole, empty], [], 1, "Dedup: score info file %s is empty (0 bytes)" % empty),
            ([empty], ["--score_info_format", "vcf"], 1, "Dedup: score info file %s is empty (0 bytes)" % empty),
            # Read as a table without records: refused only for the records these inputs need.
            ([empty], ["--score_info_format", "table"], 1, "Dedup: score info file %s holds no record of read" % empty),
        ]
        for k, (scores, opts, status, text) in enumerate(cases):
            with self.subTest(scores=scores, opts=opts):
                p = self.dedup(self.path("w%d.bam" % k), scores, opts=opts, check=False)
                self.assertEqual(p.returncode, status, p.err[-2000:])
                if text is None:
                    self.assertNotIn("Warning", p.err)
                else:
                    self.assertIn(text, p.err)


if __name__ == "__main__":
    common.main()

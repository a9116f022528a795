"""End-to-end checks of Dedup on the duplicate sample against Picard MarkDuplicates: marked reads, metrics, both score-info forms, thread counts, removal, mate fixing, sharded metrics and errors."""
import gzip
import os
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
DUP = common.fixture("dedup/dup.bam")
BROKEN = common.fixture("dedup/broken_mates.bam")
BROKEN_COUNTS = common.fixture("dedup/broken_mates.txt")
COLUMNS = ["LIBRARY", "UNPAIRED_READS_EXAMINED", "READ_PAIRS_EXAMINED", "UNMAPPED_READS", "UNPAIRED_READ_DUPLICATES",
           "READ_PAIR_DUPLICATES", "READ_PAIR_OPTICAL_DUPLICATES", "PERCENT_DUPLICATION", "ESTIMATED_LIBRARY_SIZE"]


def sam(*args):
    return subprocess.run(["samtools", "view"] + list(args), capture_output=True, text=True, check=True).stdout


def marked(bam):
    """Primary mapped reads flagged 0x400, as (name, FLAG) lines."""
    return sorted("\t".join(l.split("\t")[:2]) for l in sam("-F", "0x904", "-f", "0x400", bam).splitlines())


def metrics_rows(path):
    with open(path) as f:
        lines = f.read().splitlines()
    i = next(k for k, l in enumerate(lines) if l.startswith("LIBRARY\t"))
    head = lines[i].split("\t")
    rows = {}
    for l in lines[i + 1:]:
        if not l.strip():
            break
        r = dict(zip(head, l.split("\t")))
        rows[r["LIBRARY"]] = r
    return rows


def summary(err):
    """Per-library counters of the summary on standard error."""
    out, lib = {}, None
    for l in err.splitlines():
        if l.startswith("library ") and l.endswith(":"):
            lib = l[8:-1]
            out[lib] = {}
        elif lib is not None and len(l.split(" ")) == 2 and l.split(" ")[1].lstrip("-").isdigit():
            out[lib][l.split(" ")[0]] = int(l.split(" ")[1])
    return out


class DedupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = common.workdir("dedup")
        cls.sc = cls.path("sc.vcf.gz")
        cls.table = cls.path("sc.table")
        common.run([DRIVER, "-t", "4", "-i", DUP, "--algo", "LocusCollector", "--fun", "score_info", cls.sc], check=True)
        common.run([DRIVER, "-t", "4", "-i", DUP, "--algo", "LocusCollector", "--score_info_format", "table", cls.table],
                   check=True)
        cls.pic = cls.path("pic.bam")
        cls.pic_metrics = cls.path("pic.txt")
        common.run(["PicardCommandLine", "MarkDuplicates", "I=" + DUP, "O=" + cls.pic, "M=" + cls.pic_metrics,
                    "OPTICAL_DUPLICATE_PIXEL_DISTANCE=100"], check=True)
        common.run(["samtools", "index", cls.pic], check=True)
        cls.out = cls.path("dd.bam")
        cls.metrics = cls.path("dm.txt")
        cls.run_ = common.run([DRIVER, "-t", "4", "-i", DUP, "--algo", "Dedup", "--score_info", cls.sc, "--metrics",
                               cls.metrics, cls.out], check=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def dedup(self, out, *opts, threads=4, bam=DUP, check=True):
        return common.run([DRIVER, "-t", str(threads), "-i", bam, "--algo", "Dedup"] + list(opts) + [out], check=check)

    def test_marked_reads_equal_picard(self):
        ours = marked(self.out)
        self.assertGreater(len(ours), 100)
        self.assertEqual(ours, marked(self.pic))
        # Every read is written once.
        self.assertEqual(sam("-c", self.out).strip(), sam("-c", DUP).strip())
        self.assertTrue(os.path.exists(self.out + ".bai"))

    def test_metrics_equal_picard(self):
        ours, theirs = metrics_rows(self.metrics), metrics_rows(self.pic_metrics)
        self.assertEqual(sorted(ours), sorted(theirs))
        for lib in ours:
            for col in COLUMNS[:-2]:
                self.assertEqual(ours[lib][col], theirs[lib][col], (lib, col))
            self.assertAlmostEqual(float(ours[lib]["PERCENT_DUPLICATION"]), float(theirs[lib]["PERCENT_DUPLICATION"]),
                                   places=6)
            self.assertLessEqual(abs(int(ours[lib]["ESTIMATED_LIBRARY_SIZE"]) -
                                     int(theirs[lib]["ESTIMATED_LIBRARY_SIZE"])), 1)
            self.assertGreater(int(ours[lib]["READ_PAIR_OPTICAL_DUPLICATES"]), 0)

    def test_forms_threads_and_removal(self):
        table_out = self.path("table.bam")
        self.dedup(table_out, "--score_info", self.table, "--metrics", self.path("table.txt"))
        self.assertEqual(sam(table_out), sam(self.out))
        with open(self.path("table.txt")) as a, open(self.metrics) as b:
            self.assertEqual(a.read(), b.read())
        for form, sc in (("vcf", self.sc), ("table", self.table)):
            bodies, texts = [], []
            for t in (1, 8):
                o = self.path("t%d_%s.bam" % (t, form))
                self.dedup(o, "--score_info", sc, "--metrics", o + ".txt", threads=t)
                raw = subprocess.run(["samtools", "view", "-h", "--no-PG", o], capture_output=True, check=True).stdout
                bodies.append(b"\n".join(l for l in raw.split(b"\n") if not l.startswith(b"@PG")))
                with open(o + ".txt", "rb") as f:
                    texts.append(f.read())
            self.assertEqual(bodies[0], bodies[1], form)
            self.assertEqual(texts[0], texts[1], form)
        rm = self.path("rm.bam")
        p = self.dedup(rm, "--score_info", self.sc, "--rmdup")
        duped = sum(lib.get("duped", 0) for lib in summary(p.err).values())
        self.assertGreater(duped, 0)
        self.assertEqual(int(sam("-c", rm)), int(sam("-c", DUP)) - duped)
        self.assertEqual(sam("-c", "-f", "0x400", rm).strip(), "0")

    def test_remarking_a_marked_file(self):
        # Every read of the input already carries 0x400: the kept copies lose it, so the result
        # equals Picard's marks on the unmarked input.
        text = subprocess.run(["samtools", "view", "-h", DUP], capture_output=True, text=True, check=True).stdout
        lines = []
        for l in text.splitlines():
            if not l.startswith("@"):
                f = l.split("\t")
                f[1] = str(int(f[1]) | 0x400)
                l = "\t".join(f)
            lines.append(l)
        all_marked = self.path("all_marked.bam")
        with open(all_marked + ".sam", "w") as f:
            f.write("\n".join(lines) + "\n")
        common.run(["samtools", "view", "-b", "-o", all_marked, all_marked + ".sam"], check=True)
        common.run(["samtools", "index", all_marked], check=True)
        out = self.path("remarked.bam")
        sc = self.path("marked_sc.vcf")
        common.run([DRIVER, "-i", all_marked, "--algo", "LocusCollector", sc], check=True)
        self.dedup(out, "--score_info", sc, bam=all_marked)
        self.assertEqual(marked(out), marked(self.pic))

    def test_fixmate_repairs_broken_mates(self):
        with open(BROKEN_COUNTS) as f:
            counts = dict(l.split() for l in f.read().splitlines())
        sc = self.path("fm.vcf.gz")
        common.run([DRIVER, "-i", BROKEN, "--algo", "LocusCollector", "--fun", "fixmate", sc], check=True)
        out = self.path("fixed.bam")
        p = self.dedup(out, "--score_info", sc, "--fun", "fixmate", "--fixisize", bam=BROKEN)
        s = summary(p.err)
        self.assertEqual(sum(lib.get("R_errors", 0) for lib in s.values()), int(counts["R_errors"]))
        self.assertEqual(sum(lib.get("U_errors", 0) for lib in s.values()), int(counts["U_errors"]))
        v = common.run(["PicardCommandLine", "ValidateSamFile", "I=" + out, "MODE=SUMMARY"])
        self.assertNotIn("MISMATCH_FLAG_MATE", v.out + v.err)
        before = common.run(["PicardCommandLine", "ValidateSamFile", "I=" + BROKEN, "MODE=SUMMARY"])
        self.assertIn("MISMATCH_FLAG_MATE_NEG_STRAND", before.out + before.err)

        def dup_marks(bam):
            return sorted(l.split("\t")[0] + "\t" + l.split("\t")[3] for l in sam("-f", "0x400", bam).splitlines())
        self.assertEqual(dup_marks(out), dup_marks(BROKEN))
        self.assertEqual(len(dup_marks(out)), int(counts["marked"]))

    def test_marking_with_mate_fixing_in_the_same_pass(self):
        # --fixmate with the default function marks as before and finds nothing to repair in a
        # consistent input.
        sc = self.path("fix_sc.vcf.gz")
        common.run([DRIVER, "-i", DUP, "--algo", "LocusCollector", "--fixmate", sc], check=True)
        out = self.path("fixdedup.bam")
        p = self.dedup(out, "--score_info", sc, "--fixmate")
        self.assertEqual(marked(out), marked(self.pic))
        for lib in summary(p.err).values():
            self.assertEqual(lib.get("R_errors", 0) + lib.get("U_errors", 0), 0)

    def test_unknown_option_ends_the_run(self):
        # A typo of --rmdup: the duplicates the user meant to remove would be kept.
        out = self.path("unknown.bam")
        p = self.dedup(out, "--score_info", self.sc, "--rmdupp", check=False)
        self.assertEqual(p.returncode, 1, p.err)
        self.assertIn("Dedup: unknown option\nDedup: no option --rmdupp; the nearest is --rmdup\n", p.err)
        self.assertFalse(os.path.exists(out))

    def test_sharded_metrics_merge_to_the_whole(self):
        parts = []
        for c in ("chr1", "chr2", "chr3", "NO_COOR"):
            part = self.path("p_%s.txt" % c)
            common.run([DRIVER, "-t", "2", "-i", DUP, "--shard", c, "--algo", "Dedup", "--score_info", self.sc,
                        "--metrics", part, self.path("s_%s.bam" % c)], check=True)
            with open(part) as f:
                self.assertTrue(f.read().startswith("#LIBRARY "))
            parts.append(part)
        final = self.path("final.txt")
        common.run([DRIVER, "--algo", "Dedup", "--merge", final] + parts, check=True)
        with open(final) as a, open(self.metrics) as b:
            self.assertEqual(a.read(), b.read())

    def test_failed_collection_keeps_an_earlier_table(self):
        # A BAM whose middle is overwritten fails the run after its first reads; its index still fits.
        bad = common.corrupted_bam_copy(DUP, self.path("corrupt.bam"))
        folder = self.path("failed")
        os.makedirs(folder, exist_ok=True)
        table = os.path.join(folder, "sc.table")
        with open(table, "w") as f:
            f.write("an earlier table\n")
        p = common.run([DRIVER, "-t", "2", "-i", bad, "--algo", "LocusCollector", "--score_info_format", "table", table])
        self.assertNotEqual(p.returncode, 0, p.err)
        with open(table) as f:
            self.assertEqual(f.read(), "an earlier table\n")

    def test_errors(self):
        other = self.path("other.table")
        common.run([DRIVER, "-i", DUP, "--algo", "LocusCollector", "--score_info_format", "table", other], check=True)
        cases = [
            ([DRIVER, "-i", DUP, "--algo", "Dedup", self.path("e.bam")], "Dedup: missing score_info file"),
            ([DRIVER, "-i", DUP, "--algo", "Dedup", "--score_info", self.sc, "--fun", "bogus", self.path("e.bam")],
             "Dedup: unknown function bogus"),
            ([DRIVER, "-i", DUP, "--algo", "Dedup", "--score_info", self.sc, "--score_info", other, self.path("e.bam")],
             "Dedup: score info files %s and %s are in different format" % (self.sc, other)),
            ([DRIVER, "--algo", "Dedup", "--merge", self.path("out.txt")], "Dedup: no partial files for merge"),
            ([DRIVER, "-i", DUP, "--algo", "Dedup", "--score_info", self.sc, "--score_info_format", "bin",
              self.path("e.bam")], "Dedup: unknown score info format. 'table' or 'vcf' only"),
        ]
        for cmd, msg in cases:
            p = common.run(cmd)
            self.assertEqual(p.returncode, 1, p.err)
            self.assertIn(msg + "\n", p.err)
        # A metrics file that cannot be written fails the run after the output is complete.
        p = self.dedup(self.path("m.bam"), "--score_info", self.sc, "--metrics", self.path("no/dir/m.txt"), check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("Failed to open file", p.err)


if __name__ == "__main__":
    common.main()

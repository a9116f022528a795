"""GCBias, InsertSizeMetricAlgo and HsMetricAlgo on the simulated sample, against Picard."""
import os
import stat
import unittest
from concurrent.futures import ThreadPoolExecutor

from common import binary, fixture, main, run, workdir
from metrics_compare import as_dicts, compare, our_sections, picard_table

SIM = fixture("sim")
REF = os.path.join(SIM, "ref.fa")
PE = os.path.join(SIM, "pe.bam")
TARGETS = os.path.join(SIM, "hs_targets.interval_list")
BAITS = os.path.join(SIM, "hs_baits.interval_list")
WORK = workdir("gc_insert_hs_metrics")
# Both sides print six decimals; their roundings may differ in the last place.
SIX = 1e-6 + 1e-12
HS_PICARD_ARGS = ["MINIMUM_MAPPING_QUALITY=1", "MINIMUM_BASE_QUALITY=0", "CLIP_OVERLAPPING_READS=false",
                  "COVERAGE_CAP=100000", "NEAR_DISTANCE=250"]


def driver(*args, threads=4):
    return run([binary("driver"), "-t", str(threads), "-r", REF] + list(args), cwd=WORK)


def path(name):
    return os.path.join(WORK, name)


def four_outputs(bam, tag, threads=4):
    out = [path("%s_%s.txt" % (tag, n)) for n in ("gcs", "gc", "is", "hs")]
    p = driver("-i", bam, "--algo", "GCBias", "--summary", out[0], out[1], "--algo", "InsertSizeMetricAlgo", out[2],
               "--algo", "HsMetricAlgo", "--targets_list", TARGETS, "--baits_list", BAITS, out[3], threads=threads)
    if p.returncode != 0:
        raise AssertionError("driver exited %d:\n%s" % (p.returncode, p.err))
    return out


def picard(tool, *args):
    # Picard insists on R for its charts; a stand-in Rscript lets it write the tables.
    fake = path("fakebin")
    script = os.path.join(fake, "Rscript")
    if not os.path.exists(script):
        os.makedirs(fake, exist_ok=True)
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(script, stat.S_IRWXU)
    env = dict(os.environ, PATH=fake + os.pathsep + os.environ.get("PATH", ""))
    p = run(["PicardCommandLine", tool] + list(args), cwd=WORK, env=env, timeout=600)
    if p.returncode != 0:
        raise AssertionError("Picard %s exited %d:\n%s" % (tool, p.returncode, p.err[-3000:]))


# Picard's runs are started together when the tests begin; each test waits for the ones it reads.
POOL = ThreadPoolExecutor(max_workers=5)
JOBS = {}


def picard_async(key, tool, *args):
    JOBS[key] = POOL.submit(picard, tool, *args)


def wait(key):
    JOBS[key].result()


def hs_picard_args(bam):
    return ("CollectHsMetrics", "I=" + bam, "O=" + bam + ".picard_hs.txt", "R=" + REF, "TARGET_INTERVALS=" + TARGETS,
            "BAIT_INTERVALS=" + BAITS, *HS_PICARD_ARGS)


def q1_copies():
    """pe.bam without reads of mapping quality 0, and the same with every third pair flagged duplicate."""
    lines = run(["samtools", "view", "--no-PG", "-h", "-q", "1", PE], check=True).out.splitlines(True)
    q1 = path("q1.bam")
    sam_to_bam(lines, q1)
    names = sorted({l.split("\t", 1)[0] for l in lines if not l.startswith("@")})
    dups = set(names[::3])
    out = []
    for l in lines:
        f = l.split("\t", 2)
        if not l.startswith("@") and f[0] in dups:
            f[1] = str(int(f[1]) | 0x400)
        out.append("\t".join(f))
    q1dup = path("q1dup.bam")
    sam_to_bam(out, q1dup)
    return q1, q1dup


def hs_row(hs_path):
    header, rows = our_sections(hs_path)[0]
    return as_dicts(header, rows)[0]


def sam_to_bam(lines, out):
    sam = out + ".sam"
    with open(sam, "w") as f:
        f.writelines(lines)
    run(["samtools", "view", "--no-PG", "-b", "-o", out, sam], check=True)
    run(["samtools", "index", out], check=True)
    os.remove(sam)


class MetricsAgainstPicard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.q1, cls.q1dup = q1_copies()
        picard_async("gc", "CollectGcBiasMetrics", "R=" + REF, "I=" + PE, "O=" + path("p_gc.txt"),
                     "CHART=" + path("p_gc.pdf"), "S=" + path("p_gcs.txt"), "WINDOW_SIZE=100",
                     "MINIMUM_GENOME_FRACTION=0")
        picard_async("is", "CollectInsertSizeMetrics", "I=" + PE, "O=" + path("p_is.txt"), "H=" + path("p_is.pdf"))
        for bam in (cls.q1, cls.q1dup, PE):
            picard_async(bam, *hs_picard_args(bam))
        cls.gcs, cls.gc, cls.isz, cls.hs = four_outputs(PE, "t4")

    def test_layout(self):
        with open(self.gcs) as f:
            lines = f.read().split("\n")
        self.assertEqual(len(lines), 4)  # title, data, empty line, and the end of the last line
        self.assertEqual(lines[0], "WINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t")
        self.assertTrue(lines[1].startswith("100\t"))
        self.assertEqual(lines[2:], ["", ""])
        with open(self.hs) as f:
            title, data, empty, end = f.read().split("\n")
        self.assertEqual((len(title.split("\t")), len(data.split("\t"))), (43, 43))
        self.assertFalse(title.endswith("\t") or data.endswith("\t"))
        self.assertEqual((empty, end), ("", ""))
        with open(self.isz) as f:
            text = f.read()
        self.assertNotIn("\t\n", text)
        self.assertIn("\n\ninsert_size\tAll_Reads.fr_count\n", text)

    def test_gc_bias(self):
        detail, summary = path("p_gc.txt"), path("p_gcs.txt")
        wait("gc")
        ph, pr = picard_table(detail)
        theirs_all = [r for r in as_dicts(ph, pr) if r["ACCUMULATION_LEVEL"] == "All Reads"]
        theirs = [r for r in theirs_all if int(r["WINDOWS"]) > 0]
        ours = as_dicts(*our_sections(self.gc)[0])
        cols = {"WINDOWS": 0, "READ_STARTS": 0, "MEAN_BASE_QUALITY": 0, "NORMALIZED_COVERAGE": SIX,
                "ERROR_BAR_WIDTH": SIX}
        self.assertEqual(compare(ours, theirs, "GC", cols), [])
        ours_s = as_dicts(*our_sections(self.gcs)[0])[0]
        theirs_s = [r for r in as_dicts(*picard_table(summary)) if r["ACCUMULATION_LEVEL"] == "All Reads"][0]
        self.assertEqual(compare([ours_s], [theirs_s], None, {"TOTAL_CLUSTERS": 0, "ALIGNED_READS": 0,
                                                              "AT_DROPOUT": SIX}), [])
        # GC class 50 counts in both dropouts here; Picard adds it to the AT dropout only.
        windows = sum(int(r["WINDOWS"]) for r in theirs_all)
        starts = sum(int(r["READ_STARTS"]) for r in theirs_all)
        r50 = [r for r in theirs_all if r["GC"] == "50"][0]
        x50 = max(0.0, (int(r50["WINDOWS"]) / windows - int(r50["READ_STARTS"]) / starts) * 100)
        self.assertAlmostEqual(float(ours_s["GC_DROPOUT"]), float(theirs_s["GC_DROPOUT"]) + x50, delta=2e-6)

    def test_insert_size(self):
        out = path("p_is.txt")
        wait("is")
        cols = {c: 0 for c in ("MEDIAN_INSERT_SIZE", "MIN_INSERT_SIZE", "MAX_INSERT_SIZE", "READ_PAIRS")}
        cols.update({"WIDTH_OF_%d_PERCENT" % p: 0 for p in (10, 20, 30, 40, 50, 60, 70, 80, 90, 99)})
        cols.update({"MEAN_INSERT_SIZE": SIX, "STANDARD_DEVIATION": SIX, "MEDIAN_ABSOLUTE_DEVIATION": 0.5})
        sections = our_sections(self.isz)
        self.assertEqual(compare(as_dicts(*sections[0]), as_dicts(*picard_table(out)), "PAIR_ORIENTATION", cols), [])
        hh, hr = picard_table(out, "HISTOGRAM")
        self.assertEqual(sections[1][0], hh)
        self.assertEqual(sections[1][1], hr)

    def hs_against_picard(self, bam, columns):
        ours_path = bam + ".hs.txt"
        p = driver("-i", bam, "--algo", "HsMetricAlgo", "--targets_list", TARGETS, "--baits_list", BAITS, ours_path)
        self.assertEqual(p.returncode, 0, p.err)
        theirs_path = bam + ".picard_hs.txt"
        wait(bam)
        ours = hs_row(ours_path)
        self.assertEqual(compare([ours], as_dicts(*picard_table(theirs_path)), None, columns), [])
        return ours

    def test_hybrid_selection(self):
        # Picard 2.27 counts reads of mapping quality 0, and duplicates, as aligned and in the
        # bait columns, which this algo leaves out: those columns are compared on a copy without
        # reads of mapping quality 0, and the library size and penalties on that copy with every
        # third pair flagged duplicate.
        q1, q1dup = self.q1, self.q1dup
        exact = ["GENOME_SIZE", "BAIT_TERRITORY", "TARGET_TERRITORY", "TOTAL_READS", "PF_READS", "PF_UNIQUE_READS",
                 "PF_UQ_READS_ALIGNED", "PF_UQ_BASES_ALIGNED", "ON_BAIT_BASES", "NEAR_BAIT_BASES", "OFF_BAIT_BASES",
                 "ON_TARGET_BASES", "HS_LIBRARY_SIZE"]
        ratios = ["BAIT_DESIGN_EFFICIENCY", "PCT_SELECTED_BASES", "PCT_OFF_BAIT", "ON_BAIT_VS_SELECTED",
                  "MEAN_BAIT_COVERAGE", "PCT_USABLE_BASES_ON_BAIT", "PCT_USABLE_BASES_ON_TARGET", "FOLD_ENRICHMENT",
                  "MEAN_TARGET_COVERAGE", "FOLD_80_BASE_PENALTY", "PCT_TARGET_BASES_20X", "AT_DROPOUT",
                  "GC_DROPOUT"]
        cols = {"BAIT_SET": None}
        cols.update({c: 0 for c in exact})
        cols.update({c: ("rel", 1e-5) for c in ratios})
        self.hs_against_picard(q1, cols)
        cols = {c: 0 for c in ("TOTAL_READS", "PF_READS", "PF_UNIQUE_READS", "PF_UQ_READS_ALIGNED",
                               "PF_UQ_BASES_ALIGNED", "ON_TARGET_BASES", "HS_LIBRARY_SIZE")}
        cols.update({c: ("rel", 1e-5) for c in ("MEAN_TARGET_COVERAGE", "FOLD_80_BASE_PENALTY", "HS_PENALTY_10X",
                                                "HS_PENALTY_20X", "HS_PENALTY_30X", "PCT_USABLE_BASES_ON_TARGET")})
        ours = self.hs_against_picard(q1dup, cols)
        self.assertGreater(int(ours["HS_LIBRARY_SIZE"]), 0)
        self.assertGreater(float(ours["HS_PENALTY_10X"]), 0)

        # On pe.bam itself, the columns that reads of mapping quality 0 do not touch.
        cols = {c: 0 for c in ("GENOME_SIZE", "BAIT_TERRITORY", "TARGET_TERRITORY", "TOTAL_READS", "PF_READS",
                               "PF_UNIQUE_READS", "ON_TARGET_BASES")}
        cols.update({"MEAN_TARGET_COVERAGE": ("rel", 1e-5), "BAIT_SET": None})
        self.hs_against_picard(PE, cols)

    def test_input_without_first_contig(self):
        rows = []
        for bam in (PE, os.path.join(SIM, "pe_nochr.bam")):
            out = path(os.path.basename(bam) + "_nochr1_hs.txt")
            p = driver("-i", bam, "--algo", "HsMetricAlgo", "--targets_list",
                       os.path.join(SIM, "hs_targets_nochr1.interval_list"), "--baits_list",
                       os.path.join(SIM, "hs_baits_nochr1.interval_list"), out)
            self.assertEqual(p.returncode, 0, p.err)
            rows.append(hs_row(out))
        for col in ("ON_TARGET_BASES", "ON_BAIT_BASES"):
            self.assertEqual(rows[0][col], rows[1][col], col)
        self.assertGreater(int(rows[0]["ON_TARGET_BASES"]), 0)


class MetricsRuns(unittest.TestCase):
    def test_thread_counts_give_identical_files(self):
        one = four_outputs(PE, "t1", threads=1)
        eight = four_outputs(PE, "t8", threads=8)
        for a, b in zip(one, eight):
            with open(a, "rb") as fa, open(b, "rb") as fb:
                self.assertEqual(fa.read(), fb.read(), a)

    def test_errors(self):
        out = path("err.txt")
        bed = os.path.join(SIM, "hs_targets.bed")
        bad = os.path.join(SIM, "hs_bad_header.interval_list")
        cases = [
            (["--algo", "GCBias", out], "GCBias: missing option --summary"),
            (["--algo", "GCBias", "--summary", path("s.txt")], "GCBias: missing output file"),
            (["--algo", "GCBias", "--bogus", out], "GCBias: invalid option ?"),
            (["--algo", "InsertSizeMetricAlgo", out, "x"], "InsertSizeMetricAlgo: extra argument after output"),
            (["--algo", "InsertSizeMetricAlgo"], "InsertSizeMetricAlgo: missing output file"),
            (["--algo", "HsMetricAlgo", out], "HsMetricAlgo: missing options --targets_list and --baits_list"),
            (["--algo", "HsMetricAlgo", "--targets_list", bed, out], "HsMetricAlgo: invalid interval list file " + bed),
            (["--algo", "HsMetricAlgo", "--targets_list", path("none.interval_list"), out],
             "HsMetricAlgo: cannot open interval list file " + path("none.interval_list")),
            (["--algo", "HsMetricAlgo", "--targets_list", bad, "--baits_list", BAITS, out],
             "HsMetricAlgo: the contig lists in target list and reference file are not matched"),
            (["--algo", "HsMetricAlgo", "--targets_list", TARGETS, "--baits_list", bad, out],
             "HsMetricAlgo: the contig lists in baits list and reference file are not matched"),
            (["--algo", "HsMetricAlgo", "--targets_list", TARGETS, path("no/dir/hs.txt")],
             "HsMetricAlgo: cannot open file " + path("no/dir/hs.txt") + ", No such file or directory"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = driver("-i", PE, *args)
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn(message + "\n", p.err)
                self.assertFalse(os.path.exists(out))
        # The summary a failed run opened is removed with the output.
        p = driver("-i", PE, "--shard", "chr1", "--algo", "GCBias", "--summary", path("s.txt"), out)
        self.assertEqual(p.returncode, 1)
        self.assertIn("Algo GCBias does not support sharded traversal mode\n", p.err)
        self.assertFalse(os.path.exists(out) or os.path.exists(path("s.txt")))

    def test_one_list_serves_as_both(self):
        out = path("one_list.txt")
        p = driver("-i", PE, "--algo", "HsMetricAlgo", "--targets_list", TARGETS, out)
        self.assertEqual(p.returncode, 0, p.err)
        row = hs_row(out)
        self.assertEqual(row["BAIT_SET"], "hs_targets")
        self.assertEqual(row["BAIT_TERRITORY"], row["TARGET_TERRITORY"])


if __name__ == "__main__":
    main()

"""AlignmentStat, MeanQualityByCycle and QualDistribution on the simulated sample, against Picard and samtools; one pair
written without NaN."""
import os
import stat
import unittest
from concurrent.futures import ThreadPoolExecutor

from common import binary, corrupted_bam_copy, fixture, main, run, workdir
from metrics_compare import as_dicts, compare, our_sections, picard_table

SIM = fixture("sim")
REF = os.path.join(SIM, "ref.fa")
PE = os.path.join(SIM, "pe.bam")
PE_FULL = os.path.join(SIM, "pe_full.bam")
WORK = workdir("read_metrics")

ASM_EXACT = ["TOTAL_READS", "PF_READS", "PF_NOISE_READS", "PF_READS_ALIGNED", "PF_ALIGNED_BASES",
             "PF_HQ_ALIGNED_READS", "PF_HQ_ALIGNED_BASES", "PF_HQ_ALIGNED_Q20_BASES", "READS_ALIGNED_IN_PAIRS",
             "BAD_CYCLES"]
# Picard rounds to six places as we do; the two roundings may differ in the last place.
ASM_RATES = ["PCT_PF_READS", "PCT_PF_READS_ALIGNED", "PF_MISMATCH_RATE", "PF_HQ_ERROR_RATE", "PF_INDEL_RATE",
             "MEAN_READ_LENGTH", "PCT_READS_ALIGNED_IN_PAIRS", "STRAND_BALANCE"]
RATE_TOL = 1e-6 + 1e-12


def driver(*args, out=None, threads=4):
    cmd = [binary("driver"), "-t", str(threads), "-r", REF] + list(args)
    return run(cmd, cwd=WORK)


def three_algos(bam, tag, threads=4, extra=()):
    paths = [os.path.join(WORK, "%s_%s.txt" % (tag, n)) for n in ("aln", "mq", "qd")]
    p = driver("-i", bam, *extra, "--algo", "AlignmentStat", paths[0], "--algo", "MeanQualityByCycle", paths[1],
               "--algo", "QualDistribution", paths[2], threads=threads)
    if p.returncode != 0:
        raise AssertionError("driver exited %d:\n%s" % (p.returncode, p.err))
    return paths


def picard(tool, *args):
    # Picard insists on R for its charts even when only the tables are wanted: a stand-in
    # Rscript that does nothing lets it write the tables.
    fake = os.path.join(WORK, "fakebin")
    if not os.path.exists(os.path.join(fake, "Rscript")):
        os.makedirs(fake, exist_ok=True)
        path = os.path.join(fake, "Rscript")
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(path, stat.S_IRWXU)
    env = dict(os.environ, PATH=fake + os.pathsep + os.environ.get("PATH", ""))
    p = run(["PicardCommandLine", tool] + list(args), cwd=WORK, env=env, timeout=600)
    if p.returncode != 0:
        raise AssertionError("Picard %s exited %d:\n%s" % (tool, p.returncode, p.err[-3000:]))


# Picard's runs are started together when the tests begin; each test waits for the ones it reads.
POOL = ThreadPoolExecutor(max_workers=3)
JOBS = {}


def picard_async(key, tool, *args):
    JOBS[key] = POOL.submit(picard, tool, *args)


def samtools_raw_total(bam):
    p = run(["samtools", "stats", bam], check=True)
    for line in p.out.splitlines():
        if line.startswith("SN\traw total sequences:"):
            return int(line.split("\t")[2])
    raise AssertionError("no raw total sequences line")


def total_reads(aln_path):
    header, rows = our_sections(aln_path)[0]
    d = {r["CATEGORY"]: int(r["TOTAL_READS"]) for r in as_dicts(header, rows)}
    return d.get("PAIR", 0) + d.get("UNPAIRED", 0)


class ReadMetricsAgainstPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        picard_async("asm", "CollectAlignmentSummaryMetrics", "R=" + REF, "I=" + PE,
                     "O=" + os.path.join(WORK, "picard_asm.txt"))
        pmq, pqd = os.path.join(WORK, "picard_mq.txt"), os.path.join(WORK, "picard_qd.txt")
        picard_async("mq", "MeanQualityByCycle", "I=" + PE, "O=" + pmq, "CHART=" + pmq + ".pdf", "PF_READS_ONLY=true")
        picard_async("qd", "QualityScoreDistribution", "I=" + PE, "O=" + pqd, "CHART=" + pqd + ".pdf",
                     "PF_READS_ONLY=true", "INCLUDE_NO_CALLS=false")
        cls.aln, cls.mq, cls.qd = three_algos(PE, "t4")

    def test_report_layout(self):
        with open(self.aln) as f:
            lines = f.read().split("\n")
        self.assertTrue(lines[0].startswith("CATEGORY\tTOTAL_READS\tPF_READS\tPCT_PF_READS"))
        self.assertTrue(lines[0].endswith("\t"))
        self.assertEqual([l.split("\t")[0] for l in lines[1:4]], ["FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"])
        self.assertEqual(lines[4:], ["", ""])  # no UNPAIRED line: every read is paired
        with open(self.mq) as f:
            mq = f.read()
        self.assertTrue(mq.startswith("CYCLE\tMEAN_QUALITY\t\n1\t"))
        self.assertTrue(mq.endswith("\t\n\n\n\n"))  # the quality section, then the empty OQ section
        with open(self.qd) as f:
            qd = f.read()
        self.assertTrue(qd.startswith("QUALITY\tCOUNT_OF_Q\t\n"))
        self.assertTrue(qd.endswith("\t\n\n\n\n"))

    def test_alignment_summary_against_picard(self):
        out = os.path.join(WORK, "picard_asm.txt")
        JOBS["asm"].result()
        header, rows = our_sections(self.aln)[0]
        ph, pr = picard_table(out)
        cols = dict((c, 0) for c in ASM_EXACT)
        cols.update((c, RATE_TOL) for c in ASM_RATES)
        diffs = compare(as_dicts(header, rows), as_dicts(ph, pr), "CATEGORY", cols)
        self.assertEqual(diffs, [])
        self.assertEqual(total_reads(self.aln), samtools_raw_total(PE))

    def test_quality_metrics_against_picard(self):
        pmq = os.path.join(WORK, "picard_mq.txt")
        pqd = os.path.join(WORK, "picard_qd.txt")
        JOBS["mq"].result()
        JOBS["qd"].result()
        header, rows = our_sections(self.mq)[0]
        ours = as_dicts(header, rows)
        ph, pr = picard_table(pmq, "HISTOGRAM")
        self.assertGreater(len(pr), 250)
        self.assertEqual(compare(ours, as_dicts(ph, pr), "CYCLE", {"MEAN_QUALITY": RATE_TOL}), [])
        header, rows = our_sections(self.qd)[0]
        ph, pr = picard_table(pqd, "HISTOGRAM")
        theirs = [r for r in as_dicts(ph, pr) if int(r["COUNT_OF_Q"]) > 0]
        self.assertEqual(compare(as_dicts(header, rows), theirs, "QUALITY", {"COUNT_OF_Q": 0}), [])


class ReadMetricsRuns(unittest.TestCase):
    def test_full_input_counts_each_primary_read_once(self):
        aln, _, _ = three_algos(PE_FULL, "full")
        self.assertEqual(total_reads(aln), samtools_raw_total(PE_FULL))
        d = {r["CATEGORY"]: r for r in as_dicts(*our_sections(aln)[0])}
        self.assertLess(int(d["PAIR"]["PF_READS"]), int(d["PAIR"]["TOTAL_READS"]))  # QC-failed pairs

    def test_small_steps_and_intervals_count_each_read_once(self):
        # Steps of 7 kb in windows of 300 bases, then pieces from a BED file: every read that
        # overlaps a piece is counted exactly once (two pieces 100 bases apart share reads; a run
        # restricted to intervals has no step of unplaced reads).
        aln, _, _ = three_algos(PE, "steps", extra=("--shard_param", "7000/300"))
        self.assertEqual(total_reads(aln), samtools_raw_total(PE))
        bed = os.path.join(WORK, "pieces.bed")
        with open(bed, "w") as f:
            f.write("chr1\t5000\t9000\nchr1\t9100\t30000\nchr1\t60000\t61000\nchr3\t0\t500\nchr3\t69000\t70000\n")
        aln, _, _ = three_algos(PE, "pieces", extra=("--interval", bed, "--shard_param", "7000/300"))
        overlapping = int(run(["samtools", "view", "-c", "-M", "-F", "0x900", "-L", bed, PE], check=True).out)
        self.assertEqual(total_reads(aln), overlapping)

    def test_thread_counts_give_identical_files(self):
        one = three_algos(PE, "t1", threads=1)
        eight = three_algos(PE, "t8", threads=8)
        for a, b in zip(one, eight):
            with open(a, "rb") as fa, open(b, "rb") as fb:
                self.assertEqual(fa.read(), fb.read(), a)

    def test_errors(self):
        out = os.path.join(WORK, "err.txt")
        cases = [
            (["-i", PE, "--shard", "chr1", "--algo", "AlignmentStat", out],
             "Algo AlignmentStat does not support sharded traversal mode"),
            (["-i", PE, "--algo", "AlignmentStat"], "AlignmentStat: missing output file"),
            (["-i", PE, "--algo", "AlignmentStat", out, "more"], "AlignmentStat: extra argument after output"),
            (["-i", PE, "--algo", "AlignmentStat", "--nope", out], "AlignmentStat: invalid option ?"),
            (["-i", PE, "--algo", "MeanQualityByCycle"], "MeanQualityByCycle: missing output file"),
            (["-i", PE, "--algo", "QualDistribution", out, "x"], "QualDistribution: extra argument after output"),
            (["-i", PE, "--algo", "QualDistribution", os.path.join(WORK, "no/such/dir.txt")],
             "cannot open file " + os.path.join(WORK, "no/such/dir.txt") + ", No such file or directory"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = driver(*args)
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn(message + "\n", p.err)
                self.assertFalse(os.path.exists(out))
        p = run([binary("driver"), "-i", PE, "--algo", "AlignmentStat", out], cwd=WORK)
        self.assertEqual(p.returncode, 1)
        self.assertIn("AlignmentStat: missing reference\n", p.err)

    def test_failed_run_keeps_earlier_reports(self):
        # A BAM whose middle is overwritten fails the run after its first reads; its index still fits.
        bad = corrupted_bam_copy(PE_FULL, os.path.join(WORK, "corrupt.bam"))
        folder = os.path.join(WORK, "failed")
        os.makedirs(folder, exist_ok=True)
        earlier = os.path.join(folder, "asm.txt")
        with open(earlier, "w") as f:
            f.write("an earlier report\n")
        p = driver("-i", bad, "--algo", "AlignmentStat", earlier, "--algo", "MeanQualityByCycle",
                   os.path.join(folder, "mq.txt"))
        self.assertNotEqual(p.returncode, 0, p.err)
        with open(earlier) as f:
            self.assertEqual(f.read(), "an earlier report\n")
        self.assertEqual(os.listdir(folder), ["asm.txt"])

    def test_one_pair_writes_numbers_only(self):
        # One FR pair, the second read longer than the first: the insert size has no spread and the
        # first-read cycles 4 and 5 no base. Picard writes "?" for the one and no line for the other.
        with open(REF + ".fai") as f:
            contigs = [l.split("\t")[:2] for l in f]
        sam = os.path.join(WORK, "onepair.sam")
        with open(sam, "w") as f:
            f.write("@HD\tVN:1.6\tSO:coordinate\n")
            f.writelines("@SQ\tSN:%s\tLN:%s\n" % (c, n) for c, n in contigs)
            f.write("@RG\tID:one\tSM:ONE\n")
            c = contigs[0][0]
            f.write("p\t99\t%s\t101\t60\t3M\t=\t396\t300\tACG\t+5?\tRG:Z:one\n" % c)
            f.write("p\t147\t%s\t396\t60\t5M\t=\t101\t-300\tACGTA\t%%'+&)\tRG:Z:one\n" % c)
        bam = os.path.join(WORK, "onepair.bam")
        run(["samtools", "view", "-b", "-o", bam, sam], check=True)
        run(["samtools", "index", bam], check=True)
        mq, isz = os.path.join(WORK, "onepair_mq.txt"), os.path.join(WORK, "onepair_is.txt")
        p = driver("-i", bam, "--algo", "MeanQualityByCycle", mq, "--algo", "InsertSizeMetricAlgo", isz)
        self.assertEqual(p.returncode, 0, p.err)
        for path in (mq, isz):
            with open(path) as f:
                self.assertNotIn("nan", f.read().lower(), path)
        header, rows = our_sections(mq)[0]
        self.assertEqual([(r["CYCLE"], r["MEAN_QUALITY"]) for r in as_dicts(header, rows)],
                         [("1", "10.000000"), ("2", "20.000000"), ("3", "30.000000"), ("6", "8.000000"),
                          ("7", "5.000000"), ("8", "10.000000"), ("9", "6.000000"), ("10", "4.000000")])
        header, rows = our_sections(isz)[0]
        (r,) = as_dicts(header, rows)
        self.assertEqual((r["READ_PAIRS"], r["MEAN_INSERT_SIZE"], r["STANDARD_DEVIATION"]), ("1", "300.000000", "0.000000"))

    def test_help_writes_nothing(self):
        out = os.path.join(WORK, "help.txt")
        p = run([binary("driver"), "--help", "--algo", "AlignmentStat", out], cwd=WORK)
        self.assertIn("Usage for AlignmentStat:", p.err)
        self.assertIn("--adapter_seq", p.err)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    main()

"""End-to-end tests of how a run ends on a file fault met by its merge: exit 1 with a line naming the file, whatever
thread meets it, and nothing left that passes for an output.

Every algo that writes step files has a step file removed just before it merges it (the hidden test algo
_RemoveStepFile, given first, removes it while the merge runs); CoverageMetrics' report files, a gVCF and a CRAM output
are written to a full device (/dev/full). The outputs of every algo on /dev/full are in test_output_guard.py.
"""
import concurrent.futures
import os
import re
import resource
import signal
import subprocess
import unittest

import common

DRIVER = common.binary("driver-testalgos")
GUARD = common.fixture("guard")
WORK = common.workdir("run_faults")
MADE = os.path.join(WORK, "made")

SAMPLES = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]
TRUTH_PARAM = "truth,known=false,training=true,truth=true,prior=15.0"


def g(name):
    return os.path.join(GUARD, name)


def m(name):
    return os.path.join(MADE, name)


TUMOR = ["-t", "2", "-r", g("ref.fa"), "-i", g("tumor.bam")]
PAIR = TUMOR + ["-i", g("normal.bam")]

# Each row: name, driver arguments, the algo group (its last word is its output), the output whose step file goes
# and the options of _RemoveStepFile.
STEP_ROWS = [
    ("ReadWriter_bam", TUMOR, ["ReadWriter", "o.bam"], "o.bam", []),
    ("ReadWriter_cram", TUMOR, ["ReadWriter", "o.cram"], "o.cram", []),
    ("Realigner", TUMOR, ["Realigner", "o.bam"], "o.bam", []),
    ("RNASplitReadsAtJunction", TUMOR, ["RNASplitReadsAtJunction", "o.bam"], "o.bam", []),
    ("Dedup", TUMOR, ["Dedup", "--score_info", m("score.txt"), "o.bam"], "o.bam", []),
    ("LocusCollector", TUMOR, ["LocusCollector", "s.txt"], "s.txt", []),
    ("LocusCollector_vcf", TUMOR, ["LocusCollector", "--score_info_format", "vcf", "s.vcf.gz"], "s.vcf.gz", []),
    # The reads of this one fill the block files the VCF form sorts when the merge ends: they go instead.
    ("LocusCollector_vcf_blocks",
     ["-t", "2", "-r", common.fixture("dedup/ref.fa"), "-i", common.fixture("dedup/broken_mates.bam")],
     ["LocusCollector", "--score_info_format", "vcf", "s.vcf.gz"], "s.vcf.gz", ["--at_finish"]),
    ("Haplotyper", TUMOR, ["Haplotyper", "o.vcf.gz"], "o.vcf.gz", []),
    ("Haplotyper_gvcf", TUMOR, ["Haplotyper", "--emit_mode", "gvcf", "o.g.vcf.gz"], "o.g.vcf.gz", []),
    ("Genotyper", TUMOR, ["Genotyper", "o.vcf"], "o.vcf", []),
    ("GVCFtyper", ["-t", "2", "-r", g("ref.fa")], ["GVCFtyper", "-v", m("g.vcf.gz"), "o.vcf.gz"], "o.vcf.gz", []),
    ("ApplyVarCal", ["-t", "2", "-r", common.fixture("ref.fa")],
     ["ApplyVarCal", "--vcf", common.fixture("calls.vcf.gz"), "--recal", m("recal.vcf.gz"), "--tranches_file",
      m("recal.tranches"), "--sensitivity", "99", "o.vcf.gz"], "o.vcf.gz", []),
    ("CoverageMetrics", TUMOR, ["CoverageMetrics", "cov"], "cov", []),
    ("TNsnv", PAIR, ["TNsnv"] + SAMPLES + ["o.vcf.gz"], "o.vcf.gz", []),
    ("TNsnv_call_stats", PAIR, ["TNsnv"] + SAMPLES + ["--call_stats_out", "cs.txt", "o.vcf.gz"], "cs.txt", []),
    ("TNsnv_stdcov", PAIR, ["TNsnv"] + SAMPLES + ["--stdcov_out", "std.wig", "o.vcf.gz"], "std.wig", []),
    ("TNhaplotyper", PAIR, ["TNhaplotyper"] + SAMPLES + ["o.vcf.gz"], "o.vcf.gz", []),
    ("TNhaplotyperNovo", PAIR, ["TNhaplotyperNovo"] + SAMPLES + ["o.vcf.gz"], "o.vcf.gz", []),
    ("TNsv", PAIR, ["TNsv"] + SAMPLES + ["ev.txt"], "ev.txt", []),
]


def run_in(folder, argv, timeout=600):
    os.makedirs(folder, exist_ok=True)
    return common.run(argv, timeout=timeout, cwd=folder)


def make_inputs():
    """What some rows read: a score-info table, a gVCF and a recalibration file with its tranches."""
    os.makedirs(MADE)
    runs = [
        [DRIVER] + TUMOR + ["--algo", "LocusCollector", m("score.txt"), "--algo", "Haplotyper", "--emit_mode", "gvcf",
                            m("g.vcf.gz")],
        [DRIVER, "-t", "2", "-r", common.fixture("ref.fa"), "--algo", "VarCal", "--vcf", common.fixture("calls.vcf.gz"),
         "--resource", common.fixture("truth.vcf.gz"), "--resource_param", TRUTH_PARAM, "--annotation", "QD",
         "--annotation", "MQ", "--annotation", "FS", "--srand", "7", "--max_gaussians", "2", "--tranches_file",
         m("recal.tranches"), m("recal.vcf.gz")],
    ]
    for argv in runs:
        common.run(argv, timeout=600, check=True)


class StepFileRemoved(unittest.TestCase):
    """A step file gone before its merge: exit 1, a line naming it, no output and no file of the run left."""
    results = {}

    @classmethod
    def setUpClass(cls):
        make_inputs()

        def one(row):
            name, driver, group, victim, thief = row
            folder = os.path.join(WORK, name)
            argv = [DRIVER] + driver + ["--algo", "_RemoveStepFile"] + thief + [victim, "--algo"] + group
            return name, run_in(folder, argv), folder
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            for name, p, folder in pool.map(one, STEP_ROWS):
                cls.results[name] = (p, folder)

    def check(self, name):
        p, folder = self.results[name]
        removed = re.findall(r"^_RemoveStepFile: removed (.*)$", p.err, re.M)
        self.assertTrue(removed, "no step file was removed:\n" + p.err[-3000:])
        self.assertEqual(p.returncode, 1, p.err[-3000:])
        # The file it met first is named (the merge of the others never starts).
        named = [l for l in p.err.splitlines() if not l.startswith("_RemoveStepFile") and any(f in l for f in removed)]
        self.assertTrue(named, "no line names a removed file:\n" + p.err[-3000:])
        self.assertEqual(os.listdir(folder), [], "a failed run leaves nothing")


for _row in STEP_ROWS:
    setattr(StepFileRemoved, "test_" + _row[0], lambda self, n=_row[0]: self.check(n))


class FullDevice(unittest.TestCase):
    """Outputs on /dev/full beyond the output table of test_output_guard.py: exit 1 naming the file."""

    def cannot_write(self, folder, argv, name):
        p = run_in(folder, argv)
        self.assertEqual(p.returncode, 1, p.err[-3000:])
        self.assertTrue([l for l in p.err.splitlines() if name in l], p.err[-3000:])
        return p

    def test_coverage_reports(self):
        # The reports are named after the output: each in turn is a link to the full device.
        kinds = ["sample_summary", "sample_statistics", "sample_cumulative_coverage_counts",
                 "sample_cumulative_coverage_proportions", "sample_interval_summary", "sample_interval_statistics",
                 "sample_gene_summary"]
        for kind in kinds:
            with self.subTest(report=kind):
                folder = os.path.join(WORK, "coverage_" + kind)
                os.makedirs(folder)
                report = "cov." + kind
                os.symlink("/dev/full", os.path.join(folder, report))
                self.cannot_write(folder, [DRIVER] + TUMOR + ["--algo", "CoverageMetrics", "--gene_list",
                                                              g("genes.txt"), "cov"], report)
                self.assertEqual(os.listdir(folder), [report])
                self.assertEqual(os.readlink(os.path.join(folder, report)), "/dev/full")

    def test_gvcf(self):
        self.cannot_write(os.path.join(WORK, "gvcf_full"),
                          [DRIVER] + TUMOR + ["--algo", "Haplotyper", "--emit_mode", "gvcf", "/dev/full"], "/dev/full")

    # The CRAM writer met ENOSPC again in its end-of-file block as it closed and recursed until the stack
    # overflowed (SIGSEGV).
    def test_cram(self):
        self.cannot_write(os.path.join(WORK, "cram_full"),
                          [DRIVER] + TUMOR + ["--algo", "ReadWriter", "--output_format", "CRAM", "/dev/full"],
                          "/dev/full")


class FullFolder(unittest.TestCase):
    """A folder that takes no more bytes, met by a step file or by the merge into the output: exit 1, nothing left,
    and a line names the output (not only its step file) with the reason. A file size limit gives "File too large";
    a small tmpfs, where one can be mounted, "No space left on device". Which write fails first depends on the
    threads; each row's limit makes the named kind the likely one."""

    SIM = ["-t", "4", "-r", os.path.join(common.fixture("sim"), "ref.fa"), "-i",
           os.path.join(common.fixture("sim"), "sim.bam")]
    A = ["-t", "2", "-r", common.fixture("ref.fa"), "-i", common.fixture("a.bam")]
    ROWS = [
        # name, driver arguments, algo group (its last word the output), ("limit", bytes) or ("tmpfs", size), reason
        ("Haplotyper step file", SIM, ["Haplotyper", "--emit_mode", "gvcf", "o.g.vcf.gz"], ("limit", 30000),
         "File too large"),
        ("CRAM merge", A, ["ReadWriter", "o.cram"], ("limit", 600000), "File too large"),
        ("CRAM step file", A, ["ReadWriter", "o.cram"], ("limit", 100000), "File too large"),
        ("Haplotyper step file, full tmpfs", SIM, ["Haplotyper", "--emit_mode", "gvcf", "o.g.vcf.gz"],
         ("tmpfs", "40k"), "No space left on device"),
        ("CRAM, full tmpfs", A, ["ReadWriter", "o.cram"], ("tmpfs", "1100k"), "No space left on device"),
    ]

    def test_table(self):
        for name, driver, group, (how, size), reason in self.ROWS:
            with self.subTest(name):
                folder = os.path.join(WORK, "full_" + name.replace(" ", "_").replace(",", ""))
                os.makedirs(folder)
                kw = {}
                if how == "limit":
                    def limit(size=size):
                        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
                    kw["preexec_fn"] = limit
                else:
                    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder],
                                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    if mounted.returncode != 0:
                        self.skipTest("a tmpfs cannot be mounted here: " + mounted.stdout.decode().strip())
                try:
                    p = common.run([DRIVER] + driver + ["--algo"] + group, timeout=600, cwd=folder, **kw)
                    left = os.listdir(folder)
                finally:
                    if how == "tmpfs":
                        subprocess.run(["umount", folder], check=True)
                self.assertEqual(p.returncode, 1, p.err[-3000:])
                # The output by its own name, not as a part of a step file's path.
                named = r"(^|[ (])%s[):,].*%s$" % (re.escape(group[-1]), reason)
                self.assertRegex(p.err, re.compile(named, re.M))
                self.assertEqual(left, [], "a failed run leaves nothing")
                if name == "Haplotyper step file":
                    # The step file with its reason, then the line naming the output as well (another thread's step
                    # file may fail too, its line in between).
                    step = r"\./\.steps-\d+-[^/]+-o\.g\.vcf\.gz/o\.g\.vcf\.gz_\d+"
                    line = re.search(r"^Haplotyper: failed to write to temp file (%s) \(the step file of "
                                     r"o\.g\.vcf\.gz\): File too large$" % step, p.err, re.M)
                    self.assertIsNotNone(line, p.err)
                    self.assertIn("\n%s: File too large\n" % line.group(1), "\n" + p.err[:line.start()])

class FileSystemAway(unittest.TestCase):
    """A file system that stops answering while a run writes, before its commit (a GlusterFS brick restarting: its
    writes, closes and reads fail with "Transport endpoint is not connected"): the run fails at once, exit 1, with a
    line "Failed to ..." (or "<algo>: failed to ...") that names the file and the reason, and leaves nothing. No line
    is a bare error text: every line that tells of a failure names a file of the run.

    The failure comes from the preloaded library of the tests (tests/support/flock_rules.c, rule
    "io:ENOTCONN:OPS:PATTERN@N-"): the Nth call of OPS on a file whose path holds PATTERN, and every later one, fails
    so. Each row is a kind of file and a call on it; the file the line names is a regular expression."""

    REASON = "Transport endpoint is not connected"
    STEP = r"\./\.steps-\d+-\w{6}-%s/%s_\d+"
    PENDING = r"(\./\.tmp-\d+-\w{6}-)?%s"  # the output under its pending name, or by its own
    ROWS = [
        # name, driver arguments, algo group (its last word the output), io rule, the file named
        ("BAM step file written", TUMOR, ["ReadWriter", "o.bam"], "write:/o.bam_@1-", STEP % ("o.bam", "o.bam")),
        ("BAM step file read at the merge", TUMOR, ["ReadWriter", "o.bam"], "read:/o.bam_@1-",
         STEP % ("o.bam", "o.bam")),
        ("BAM output written at the merge", TUMOR, ["ReadWriter", "o.bam"], "write:-o.bam$@2-", PENDING % "o.bam"),
        ("BAM output read back after its header", TUMOR, ["ReadWriter", "o.bam"], "read:-o.bam$@1-",
         PENDING % "o.bam"),
        ("BAM index", TUMOR, ["ReadWriter", "o.bam"], "write:-o.bam.bai$@1-", PENDING % r"o\.bam\.bai"),
        ("CRAM step file written", TUMOR, ["ReadWriter", "o.cram"], "write:/o.cram_@1-", STEP % ("o.cram", "o.cram")),
        ("CRAM output closed", TUMOR, ["ReadWriter", "o.cram"], "close:-o.cram$@1-", PENDING % r"o\.cram"),
        ("CRAM index read back to be compressed", TUMOR, ["ReadWriter", "o.cram"], "read:-o.cram.crai$@1-",
         PENDING % r"o\.cram\.crai"),
        # Its third read is the compressed index's, read for the .bai.
        ("CRAM index read back for the .bai", TUMOR, ["ReadWriter", "o.cram"], "read:-o.cram.crai$@3-",
         PENDING % r"o\.cram\.crai"),
        ("VCF step file written", TUMOR, ["Haplotyper", "o.vcf.gz"], "write:/o.vcf.gz_@1-",
         STEP % (r"o\.vcf\.gz", r"o\.vcf\.gz")),
        ("VCF step file read at the merge", TUMOR, ["Haplotyper", "o.vcf.gz"], "read:/o.vcf.gz_@1-",
         STEP % (r"o\.vcf\.gz", r"o\.vcf\.gz")),
        ("gVCF step file read at the merge", TUMOR, ["Haplotyper", "--emit_mode", "gvcf", "o.g.vcf.gz"],
         "read:/o.g.vcf.gz_@1-", STEP % (r"o\.g\.vcf\.gz", r"o\.g\.vcf\.gz")),
        ("plain VCF step file read at the merge", TUMOR, ["Genotyper", "o.vcf"], "read:/o.vcf_@1-",
         STEP % (r"o\.vcf", r"o\.vcf")),
        ("VCF output", TUMOR, ["Haplotyper", "o.vcf.gz"], "write:-o.vcf.gz$@1-", PENDING % r"o\.vcf\.gz"),
        ("tabix index", TUMOR, ["Haplotyper", "o.vcf.gz"], "write:-o.vcf.gz.tbi$@1-", PENDING % r"o\.vcf\.gz\.tbi"),
        ("text report", TUMOR, ["GCBias", "--summary", "s.txt", "m.txt"], "write:-m.txt$@1-", PENDING % r"m\.txt"),
        ("score info step file closed", TUMOR, ["LocusCollector", "s.txt"], "close:/s.txt_@1-",
         STEP % (r"s\.txt", r"s\.txt")),
        ("CoverageMetrics step file written", TUMOR, ["CoverageMetrics", "cov"], "write:/cov_@2-", STEP % ("cov", "cov")),
        ("CoverageMetrics step file read at the merge", TUMOR, ["CoverageMetrics", "cov"], "read:/cov_@1-",
         STEP % ("cov", "cov")),
        ("CoverageMetrics output", TUMOR, ["CoverageMetrics", "cov"], "write:-cov$@1-", PENDING % "cov"),
        ("CoverageMetrics report", TUMOR, ["CoverageMetrics", "cov"], "write:-cov.sample_summary$@1-",
         PENDING % r"cov\.sample_summary"),
        ("RNASplitReadsAtJunction histogram", TUMOR,
         ["RNASplitReadsAtJunction", "--reads_hist", "r.txt", "o.bam"], "write:-r.txt$@1-", PENDING % r"r\.txt"),
        ("TNsnv step file", PAIR, ["TNsnv"] + SAMPLES + ["--call_stats_out", "cs.txt", "o.vcf.gz"],
         "write:/cs.txt_@1-", STEP % (r"cs\.txt", r"cs\.txt")),
        ("TNsnv call stats closed", PAIR, ["TNsnv"] + SAMPLES + ["--call_stats_out", "cs.txt", "o.vcf.gz"],
         "close:-cs.txt$@1-", PENDING % r"cs\.txt"),
        ("TNsv step file", PAIR, ["TNsv"] + SAMPLES + ["ev.txt"], "write:/ev.txt_@1-", STEP % (r"ev\.txt", r"ev\.txt")),
        ("TNsv output closed", PAIR, ["TNsv"] + SAMPLES + ["ev.txt"], "close:-ev.txt$@1-", PENDING % r"ev\.txt"),
        ("VarCal tranches", ["-t", "2", "-r", common.fixture("ref.fa")],
         ["VarCal", "--vcf", common.fixture("calls.vcf.gz"), "--resource", common.fixture("truth.vcf.gz"),
          "--resource_param", TRUTH_PARAM, "--annotation", "QD", "--annotation", "MQ", "--annotation", "FS", "--srand",
          "7", "--max_gaussians", "2", "--tranches_file", "recal.tranches", "recal.vcf.gz"],
         "write:-recal.tranches$@1-", PENDING % r"recal\.tranches"),
    ]

    def test_table(self):
        def one(row):
            name, driver, group, rule, _ = row
            folder = os.path.join(WORK, "away_" + re.sub(r"\W+", "_", name))
            env = dict(os.environ, LD_PRELOAD=common.binary("libkorva_flock_rules.so"),
                       KORVA_TEST_FLOCK="io:ENOTCONN:" + rule)
            p = common.run([DRIVER] + driver + ["--algo"] + group, timeout=600, cwd=_made(folder), env=env)
            return p, os.listdir(folder)
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            ended = list(pool.map(one, self.ROWS))
        for (name, _, group, _, named), (p, left) in zip(self.ROWS, ended):
            with self.subTest(name):
                err = p.err[-3000:]
                self.assertEqual(p.returncode, 1, err)
                lines = p.err.split("\nsw version:")[0].splitlines()
                # The file with the reason, in a line that says what failed.
                line = re.compile(r"(^|: )[Ff]ailed to .*(^|[ /(])%s\b.*%s" % (named, self.REASON))
                self.assertTrue([l for l in lines if line.search(l)], err)
                # Every line that tells of a failure names a file of the run: none is only an error's text.
                names = [re.escape(w) for w in group if "." in w or w == group[-1]] + [r"\.steps-", r"\.tmp-"]
                told = [l for l in lines if re.search(r"[Ff]ail|[Ee]rror|cannot|corrupt|" + self.REASON, l)]
                self.assertFalse([l for l in told if not re.search("|".join(names), l)], err)
                self.assertEqual(left, [], "a failed run leaves nothing")


    def test_temporary_files_it_cannot_remove(self):
        # The file system stops answering as the run writes an output and still does not as the run, failing, removes
        # its temporary files. Each it could not remove is named on one line, and stays with the run's lock file, which
        # shows the next run writing the output on this machine that this run ended: that run removes them, naming
        # them, and leaves only its outputs. A BAM (the run ends at once) and a text report (it ends as it unwinds).
        for label, group, written, outputs in (
                ("BAM", ["--algo", "ReadWriter", "o.bam"], "-o.bam$@2-", ["o.bam", "o.bam.bai"]),
                ("text report", ["--algo", "GCBias", "--summary", "s.txt", "m.txt"], "-m.txt$@1-", ["m.txt", "s.txt"])):
            with self.subTest(label):
                folder = _made(os.path.join(WORK, "away_left_behind_" + label.replace(" ", "_")))
                env = dict(os.environ, LD_PRELOAD=common.binary("libkorva_flock_rules.so"),
                           KORVA_TEST_FLOCK="io:ENOTCONN:write:%s,io:ENOTCONN:unlink:/.tmp-@1-,"
                                            "io:ENOTCONN:unlink:/.steps-@1-" % written)
                p = common.run([DRIVER] + TUMOR + group, cwd=folder, env=env)
                self.assertEqual(p.returncode, 1, p.err)
                left = sorted(os.listdir(folder))
                lines = [l for l in p.err.splitlines()
                         if l.startswith("Warning: this run could not remove its temporary files")]
                self.assertEqual(len(lines), 1, p.err)
                self.assertIn("(%s): " % self.REASON, lines[0])
                named = lines[0].split("): ", 1)[1].split("; ")[0].split(", ")
                lock = [f for f in left if re.fullmatch(r"\.tmp-\d+-\w{6}-", f)]
                self.assertEqual(len(lock), 1, left)
                self.assertEqual(sorted(os.path.basename(n) for n in named), [f for f in left if f not in lock], p.err)
                self.assertIn(lock[0], lines[0].split("; ", 1)[1])
                again = common.run([DRIVER] + TUMOR + group, cwd=folder)
                self.assertEqual(again.returncode, 0, again.err)
                self.assertTrue([l for l in again.err.splitlines() if l.startswith("Warning: removed what earlier runs")],
                                again.err)
                self.assertEqual(sorted(os.listdir(folder)), outputs)


def _made(folder):
    os.makedirs(folder)
    return folder


if __name__ == "__main__":
    common.main()

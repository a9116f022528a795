"""End-to-end tests of the driver command line: usage, help, version, option errors, the driver's own arguments (stray
words, inputs given twice, ambiguous abbreviations, -q tables of other read groups), interval items, run modes, run
report."""
import os
import re
import shutil
import subprocess
import unittest

import common
import test_qualcal_apply

DRIVER = common.binary("driver")
TEST_DRIVER = common.binary("driver-testalgos")
VERSION = "korvamid-genomics-201606"
# The algos the usage lists, in byte order: the README's table without the three that run by name only. A link
# that loses the registrations of an algo library fails here.
LISTED_ALGOS = [
    "AlignmentStat", "ApplyVarCal", "CoverageMetrics", "Dedup", "GCBias", "GVCFtyper", "Genotyper", "Haplotyper",
    "HsMetricAlgo", "InsertSizeMetricAlgo", "LocusCollector", "MeanQualityByCycle", "QualCal", "QualDistribution",
    "RNASplitReadsAtJunction", "ReadWriter", "Realigner", "TNhaplotyper", "TNsnv", "VarCal", "VariantEvaluator",
]
BY_NAME_ALGOS = ["TNsv", "TNhaplotyperNovo", "TNnovo"]
TIMER_LINE = re.compile(r"^[^:]+: \d+ calls \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real$")


class Usage(unittest.TestCase):
    def test_no_argument_prints_usage(self):
        p = common.run([DRIVER])
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.out, "")
        lines = p.err.split("\n")
        self.assertEqual(lines[0], "Usage: %s [options] --algo <algo_name> [algo_options]" % DRIVER)
        self.assertIn("  -r, --reference       Reference file (FASTA)", lines)
        self.assertEqual(lines.index("  -r, --reference       Reference file (FASTA)"), lines.index("Options:") + 1)
        i = lines.index("      --interval_padding")
        self.assertEqual(lines[i + 1], " " * 24 + "Amount to pad all intervals")
        for hidden in ("passthru", "shard", "debug", "progress", "scheduler", "cram_read_options"):
            self.assertNotIn("--" + hidden, p.err)
        self.assertIn("    %s --help --algo <algo_name>" % DRIVER, lines)
        # The usage ends with the listed algos, one per line, in byte order; hidden ones are absent.
        self.assertTrue(p.err.endswith("\n"))
        tail = lines[lines.index("Available algos:") + 1:-1]
        self.assertTrue(all(re.fullmatch(r"  [A-Za-z]\w*", l) for l in tail), tail)
        self.assertEqual(tail, sorted(tail))
        for hidden in ("TNsv", "TNhaplotyperNovo", "TNnovo"):
            self.assertNotIn("  " + hidden + "\n", p.err)
        self.assertNotIn("\n  _", p.err)

    def test_every_algo_is_registered(self):
        p = common.run([DRIVER, "--help"])
        lines = p.err.split("\n")
        self.assertEqual(lines[lines.index("Available algos:") + 1:-1], ["  " + a for a in LISTED_ALGOS])
        for name in LISTED_ALGOS + BY_NAME_ALGOS:
            with self.subTest(algo=name):
                p = common.run([DRIVER, "--help", "--algo", name])
                self.assertEqual(p.returncode, 0, p.err)
                self.assertRegex(p.err, r"^Usage for %s[: ]" % name)

    def test_help_alone_and_hidden_test_algos(self):
        for args in (["-h"], ["--help"]):
            p = common.run([TEST_DRIVER] + args)
            self.assertEqual(p.returncode, 0)
            self.assertTrue(p.err.startswith("Usage: "))
            self.assertNotIn("_TraverseOnly", p.err)

    def test_version(self):
        # --version first prints the version and exits 0 whatever follows it.
        for after in (["--no_such_option"], ["--s", "1"], ["-t", "0"], ["stray", "--algo", "NoSuch"]):
            with self.subTest(after=after):
                p = common.run([DRIVER, "--version"] + after)
                self.assertEqual((p.returncode, p.out, p.err), (0, VERSION + "\n", ""))
        p = common.run([DRIVER, "--no_such_option", "--version"])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.out, "")
        self.assertIn("Unknown option\nUsage: ", p.err)


class OptionErrors(unittest.TestCase):
    # Values that must be taken, each with what it means.
    ACCEPTED = [
        (["-t", "+2"], "numbers are read as strtol reads them: +2 is 2 threads"),
        (["--interval", "chr1", "--interval_padding", "+10"], "a padding written with its sign"),
        (["--scheduler_capacity", "+5"], "a capacity written with its sign"),
        (["--shard_group_ref_len", "+7"], "a group length written with its sign"),
        (["--shard_group_chr_num", "+3"], "a contig count written with its sign"),
        (["--debug", "+1"], "a debug level written with its sign"),
        (["--progress", "+0"], "a progress switch written with its sign"),
        (["--scheduler_memory_capacity", "+4G"], "a memory size written with its sign"),
        (["--shard_param", "+500000/+2000"], "step and window lengths written with their signs"),
        (["--scheduler_memory_capacity", "4G"], "a memory size with its suffix"),
        (["--scheduler_memory_capacity", "4g"], "the suffix in either case"),
        (["--shard_param", "500000"], "a step length alone"),
        (["--shard_param", "500000/2000"], "step and window lengths"),
        (["-t", "3"], "a thread count"),
        (["--intra_shard_group_steal_policy", "FIRST"], "a policy in any case"),
        (["--interval", "chr1"], "a contig alone"),
        (["--interval_padding", "10"], "a padding"),
        (["--cram_read_options", "decode_md=0"], "a CRAM read option"),
        (["--debug", "1"], "a debug level"),
        (["--progress", "0"], "progress lines off"),
        (["--skip_no_coor"], "unmapped reads left out"),
    ]
    CASES = [
        (["-t", "0"], "Invalid thread count 0\n"),
        (["-t", "-3"], "Invalid thread count -3\n"),
        (["-t", "5000"], "Invalid thread count 5000\n"),
        (["--scheduler_memory_capacity", "4X"], "Invalid scheduler_memory_capacity 4X\n"),
        (["--intra_shard_group_steal_policy", "mid"],
         "Invalid --intra_shard_group_steal_policy mid, least/most/random expected\n".replace(
             "least/most/random", "first/last/random")),
        (["--inter_shard_group_steal_policy", "last"],
         "Invalid --inter_shard_group_steal_policy last, least/most/random expected\n"),
        (["--shard_param", "0/1000"], "Invalid --shard_param 0/1000, step and window lengths must be positive\n"),
        (["--shard_param", "1000/0"], "Invalid --shard_param 1000/0, step and window lengths must be positive\n"),
        (["--algo"], "Missing algo name\n"),
        (["--algo", "NoSuch", "out"], "Unknown algo NoSuch\n"),
        (["--algo", "_Noop"], "_Noop: missing output file\n"),
        (["--algo", "_Noop", "a", "b"], "_Noop: extra argument after output\n"),
        (["--passthru", "--algo", "_TraverseOnly", "o"], "Algo _TraverseOnly does not support non-traversal mode\n"),
        (["-h", "--shard", "chr1:1-100", "--algo", "_Noop"], "Non-sharded mode with --shard options\n"),
        (["--passthru", "--shard", "chr1:1-100", "--algo", "_Noop", "o"], "Non-sharded mode with --shard options\n"),
    ]

    def test_errors_exit_1_with_exact_text(self):
        for args, text in self.CASES:
            with self.subTest(args=args):
                p = common.run([TEST_DRIVER] + args)
                self.assertEqual(p.returncode, 1, p.err)
                self.assertEqual(p.err, text)

    def test_missing_algo(self):
        p = common.run([DRIVER, "-r", common.fixture("ref.fa")])
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.err.startswith("Please specify at least one algo.\nUsage: "), p.err)

    def test_unknown_algo_option(self):
        p = common.run([TEST_DRIVER, "--algo", "_Noop", "--zzz", "o"])
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.err.endswith("_Noop: unknown option\n"), p.err)

    def test_accepted_values(self):
        for args, meaning in self.ACCEPTED:
            with self.subTest(args=args, meaning=meaning):
                p = common.run([TEST_DRIVER, "--passthru"] + args + ["--algo", "_Noop", "o"])
                self.assertEqual(p.returncode, 0, p.err)
        # The signed count is the count: the run report says so.
        p = common.run([TEST_DRIVER, "-t", "+2", "-r", common.fixture("ref.fa"), "--algo", "_Noop", "o"],
                       cwd=common.workdir("driver_cli_signed"))
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("\nthreads: 2 max ", p.err)


class Help(unittest.TestCase):
    def test_help_with_algos(self):
        # An unknown name lists the algos and fails the help run; the other groups still print.
        algo_list = "Available algos:\n" + "".join("  %s\n" % a for a in LISTED_ALGOS)
        p = common.run([DRIVER, "-h", "--algo", "NoSuch"])
        self.assertEqual((p.returncode, p.err), (1, "Unknown algo NoSuch\n" + algo_list))
        p = common.run([DRIVER, "--help", "--algo", "haplotyper"])
        self.assertEqual((p.returncode, p.err), (1, "Unknown algo haplotyper\n" + algo_list))
        p = common.run([TEST_DRIVER, "-h", "--algo", "_Noop", "--algo", "--algo", "NoSuch", "--algo", "_TraverseOnly"])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.err.count("Usage: --algo _Noop [options] output\n"), 1)
        self.assertIn("\nMissing algo name\n\nUnknown algo NoSuch\nAvailable algos:\n", p.err)
        self.assertIn("\n\nUsage: --algo _TraverseOnly", p.err)


WORK = common.workdir("driver_cli")
REF = common.fixture("ref.fa")
A_BAM, B_BAM = common.fixture("a.bam"), common.fixture("b.bam")
STRAY = ("Unexpected argument %s before the first --algo: every driver option names its own flag (-i before each "
         "input file), and algo options follow --algo NAME\n")
TWICE = "Input file %s is the same file as input %s: every read of it would be used twice\n"
FOREIGN = ("-q table %s holds none of the inputs' read groups: the table's read groups are %s; the inputs' are "
           "rg1, rg2\n")


def write_table(name, read_group):
    path = os.path.join(WORK, name)
    with open(path, "w") as f:
        f.write(test_qualcal_apply.table_text(["%s\tM\t25.0000\t25.0000\t0\t0.00" % read_group,
                                               "%s\tI\t40.0000\t40.0000\t0\t0.00" % read_group]))
    return path


class DriverArguments(unittest.TestCase):
    """Slips in the driver's own arguments end the run with one line naming them, before any output is made."""

    @classmethod
    def setUpClass(cls):
        # One file under four names: itself, a relative path, a symbolic link and a hard link.
        cls.own = os.path.join(WORK, "own.bam")
        shutil.copy(A_BAM, cls.own)
        shutil.copy(A_BAM + ".bai", cls.own + ".bai")
        os.symlink("own.bam", os.path.join(WORK, "link.bam"))
        os.link(cls.own, os.path.join(WORK, "hard.bam"))
        cls.rg1 = write_table("rg1.table", "rg1")
        cls.other = write_table("other.table", "elsewhere")
        # b.bam with a platform no table knows.
        header = subprocess.run(["samtools", "view", "-H", B_BAM], capture_output=True, text=True, check=True).stdout
        cls.weird = os.path.join(WORK, "weird.bam")
        with open(cls.weird, "wb") as f:
            subprocess.run(["samtools", "reheader", "-", B_BAM], input=header.replace("PL:ILLUMINA", "PL:weird").encode(),
                           stdout=f, check=True)
        subprocess.run(["samtools", "index", cls.weird], check=True)

    def run_reads(self, args, out="o.bam"):
        return common.run([DRIVER, "-t", "4"] + args + ["--algo", "ReadWriter", out], cwd=WORK)

    def test_refused(self):
        own, rel = self.own, "./own.bam"
        cases = [
            ("second -i forgotten", ["-r", REF, "-i", A_BAM, B_BAM], STRAY % B_BAM),
            ("word before the options", ["stray", "-r", REF, "-i", A_BAM], STRAY % "stray"),
            ("word after a flag's value", ["-r", REF, "-i", A_BAM, "-t", "2", "4"], STRAY % "4"),
            ("same path twice", ["-r", REF, "-i", A_BAM, "-i", A_BAM], TWICE % (A_BAM, A_BAM)),
            ("relative path", ["-r", REF, "-i", own, "-i", rel], TWICE % (rel, own)),
            ("symbolic link", ["-r", REF, "-i", "link.bam", "-i", own], TWICE % (own, "link.bam")),
            ("hard link", ["-r", REF, "-i", own, "-i", B_BAM, "-i", "hard.bam"], TWICE % ("hard.bam", own)),
            ("abbreviation of four", ["-r", REF, "-i", A_BAM, "--sha", "chr1"],
             "Ambiguous option --sha: it could mean --shard_group_ref_len, --shard_group_chr_num, --shard or "
             "--shard_param\n"),
            ("abbreviation with its value", ["-r", REF, "-i", A_BAM, "--inter=chr1"],
             "Ambiguous option --inter: it could mean --interval, --interval_padding or "
             "--inter_shard_group_steal_policy\n"),
            ("abbreviation of two", ["-r", REF, "-i", A_BAM, "--shard_group", "3"],
             "Ambiguous option --shard_group: it could mean --shard_group_ref_len or --shard_group_chr_num\n"),
            ("another sample's table", ["-r", REF, "-i", A_BAM, "-q", self.other], FOREIGN % (self.other, "elsewhere")),
            ("one table of two for nobody", ["-r", REF, "-i", A_BAM, "-q", self.rg1, "-q", self.other],
             FOREIGN % (self.other, "elsewhere")),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                before = sorted(os.listdir(WORK))
                p = self.run_reads(args)
                self.assertEqual((p.returncode, p.err), (1, message))
                self.assertEqual(sorted(os.listdir(WORK)), before)

    def test_accepted(self):
        region = ["--interval", "chr1:1-200000"]
        cases = [
            ("two files", ["-r", REF, "-i", A_BAM, "-i", B_BAM] + region),
            ("unique abbreviations", ["--ref", REF, "--inp", A_BAM, "--interval_p", "10", "--intr", "first"] + region),
            ("a value after '='", ["--reference=" + REF, "-i", A_BAM, "--interval=chr1:1-200000"]),
            ("a table for some read groups", ["-r", REF, "-i", A_BAM, "-q", self.rg1] + region),
        ]
        for what, args in cases:
            with self.subTest(what):
                p = self.run_reads(args)
                self.assertEqual(p.returncode, 0, p.err)
                self.assertNotIn("Warning", p.err)
                self.assertTrue(os.path.exists(os.path.join(WORK, "o.bam")))
                os.remove(os.path.join(WORK, "o.bam"))
                os.remove(os.path.join(WORK, "o.bam.bai"))

    def test_binding_warnings_print_once(self):
        # A table that knows the read group, which carries a platform it cannot correct: the warnings of the
        # binding once each, whatever the number of walkers.
        p = self.run_reads(["-r", REF, "-i", self.weird, "-q", self.rg1, "--interval", "chr1:1-200000"], "w.bam")
        self.assertEqual(p.returncode, 0, p.err)
        warnings = [l for l in p.err.splitlines() if l.startswith("Warning")]
        self.assertEqual(warnings, [
            "Warning: read group rg1 has an unknown platform weird, quality correction will not be applied",
            "Warning: none of the QualCal tables is applicable to the input BAM files"])


class IntervalItems(unittest.TestCase):
    """An --interval or --shard list item of digits and dashes that names no contig is what a locus written with
    separators leaves: refused. A contig name unknown otherwise keeps its warning."""

    @classmethod
    def setUpClass(cls):
        cls.num = os.path.join(WORK, "num.fa")
        with open(cls.num, "w") as f:
            for name in ("1", "chrX"):
                f.write(">%s\n%s\n" % (name, "ACGT" * 1250))
        subprocess.run(["samtools", "faidx", cls.num], check=True)
        cls.bed = os.path.join(WORK, "numbered.bed")
        with open(cls.bed, "w") as f:
            f.write("22\t100\t200\nchr1\t100\t200\n")

    def test_items(self):
        bad = "Invalid %s: %s is not a contig of the %s; write positions without separators (1000000, not 1,000,000)\n"
        ref, num = ["-r", REF], ["-r", self.num]
        cases = [
            ("locus with separators", ref + ["--interval", "chr1:1,000,000-1,100,000"], 1,
             bad % ("--interval chr1:1,000,000-1,100,000", "000", "reference")),
            ("second --interval", ref + ["--interval", "chr1:100-200", "--interval", "chr2:2,000-3,000"], 1,
             bad % ("--interval chr2:2,000-3,000", "000-3", "reference")),
            ("shard with separators", ref + ["--shard", "chr1:1,000-2,000"], 1,
             bad % ("--shard chr1:1,000-2,000", "000-2", "reference")),
            ("against the inputs", ["-i", A_BAM, "--interval", "chr1:1,500"], 1,
             bad % ("--interval chr1:1,500", "500", "inputs")),
            ("numbered reference", num + ["--interval", "1:1,000-2,000"], 1,
             bad % ("--interval 1:1,000-2,000", "000-2", "reference")),
            ("without separators", ref + ["--interval", "chr1:1000000-1100000"], 0, ""),
            ("contigs named by numbers", num + ["--interval", "1:100-200,chrX"], 0, ""),
            ("a whole numbered contig", num + ["--interval", "1,chrX:1-10"], 0, ""),
            ("unknown contig name", ref + ["--interval", "chrQ:1-100,chr1:1-100"], 0, "Unknown contig chrQ, ignored\n"),
            ("nothing else", ref + ["--interval", "chrQ:1-100"], 1,
             "Unknown contig chrQ, ignored\nEmpty input intervals\n"),
            ("a file's contig is no list item", ref + ["--interval", self.bed], 0, "Unknown contig 22, ignored\n"),
        ]
        for what, args, status, text in cases:
            with self.subTest(what):
                p = common.run([TEST_DRIVER, "-t", "2"] + args + ["--algo", "_TraverseOnly", "o"], cwd=WORK)
                self.assertEqual(p.returncode, status, p.err)
                if status:
                    self.assertEqual(p.err, text)
                else:
                    lines = p.err.splitlines(True)
                    self.assertEqual("".join(l for l in lines if l.startswith(("Unknown", "Invalid"))), text)


class NonTraversalRun(unittest.TestCase):
    def check_report(self, err, algos, threads):
        lines = err.rstrip("\n").split("\n")
        self.assertEqual(lines[0], "sw version: " + VERSION)
        self.assertTrue(lines[1].startswith("os version: "), lines[1])
        self.assertTrue(lines[2].startswith("cpu vendor: "), lines[2])
        t = [l for l in lines if l.startswith("threads: ")]
        self.assertEqual(t, ["threads: %d max %d" % (threads, os.cpu_count())])
        i = lines.index(t[0])
        self.assertTrue(lines[i + 1].startswith("input file size:"))
        self.assertEqual(lines[i + 2], "algo: " + " ".join(algos))
        self.assertEqual(lines[i + 3], "reads: 0")
        timers = lines[i + 4:]
        self.assertIn("idle", [l.split(":")[0] for l in timers])
        for l in timers:
            self.assertRegex(l, TIMER_LINE)
        self.assertEqual(timers, sorted(timers))

    def test_passthru_report(self):
        p = common.run([TEST_DRIVER, "--passthru", "--algo", "_Noop", "a", "--algo", "_Noop", "b"])
        self.assertEqual(p.returncode, 0, p.err)
        self.check_report(p.err, ["_Noop", "_Noop"], os.cpu_count())

    def test_no_data_means_non_traversal(self):
        p = common.run([TEST_DRIVER, "-t", "2", "--algo", "_Noop", "a"])
        self.assertEqual(p.returncode, 0, p.err)
        self.check_report(p.err, ["_Noop"], 2)
        p = common.run([TEST_DRIVER, "--algo", "_TraverseOnly", "a"])
        self.assertEqual(p.returncode, 1)
        self.assertIn("does not support non-traversal mode", p.err)

    def test_input_sizes(self):
        a, b = common.fixture("a.bam"), common.fixture("b.bam")
        p = common.run([TEST_DRIVER, "--passthru", "-i", a, "-i", b, "--algo", "_Noop", "a"])
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("\ninput file size: %d %d\nalgo: _Noop\nreads: " % (os.path.getsize(a), os.path.getsize(b)),
                      p.err)

    def test_close_failure_fails_run_after_report(self):
        p = common.run([TEST_DRIVER, "--passthru", "--algo", "_Noop", "--fail_close", "out.txt"])
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.err.startswith("_Noop: failed to close output file out.txt\nsw version: "), p.err)
        self.assertRegex(p.err.rstrip("\n").split("\n")[-1], TIMER_LINE)


if __name__ == "__main__":
    common.main()

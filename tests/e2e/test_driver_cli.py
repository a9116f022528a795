"""End-to-end tests of the driver command line: usage, help, version, option errors, run modes, run report."""
import os
import re
import unittest

import common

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
        p = common.run([DRIVER, "--version", "--no_such_option"])
        self.assertEqual((p.returncode, p.out, p.err), (0, VERSION + "\n", ""))
        p = common.run([DRIVER, "--no_such_option", "--version"])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.out, "")
        self.assertIn("Unknown option\nUsage: ", p.err)


class OptionErrors(unittest.TestCase):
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
        for args in (["--scheduler_memory_capacity", "4G"], ["--scheduler_memory_capacity", "4g"],
                     ["--shard_param", "500000"], ["--shard_param", "500000/2000"], ["-t", "3"],
                     ["--intra_shard_group_steal_policy", "FIRST"], ["--interval", "chr1"],
                     ["--interval_padding", "10"], ["--cram_read_options", "decode_md=0"], ["--debug", "1"],
                     ["--progress", "0"], ["--skip_no_coor"]):
            with self.subTest(args=args):
                p = common.run([TEST_DRIVER, "--passthru"] + args + ["--algo", "_Noop", "o"])
                self.assertEqual(p.returncode, 0, p.err)


class Help(unittest.TestCase):
    def test_help_with_algos(self):
        p = common.run([DRIVER, "-h", "--algo", "NoSuch"])
        self.assertEqual((p.returncode, p.err), (0, "Unknown algo NoSuch\n"))
        p = common.run([TEST_DRIVER, "-h", "--algo", "_Noop", "--algo", "--algo", "NoSuch", "--algo", "_TraverseOnly"])
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.err.count("Usage: --algo _Noop [options] output\n"), 1)
        self.assertIn("\nMissing algo name\n\nUnknown algo NoSuch\n\nUsage: --algo _TraverseOnly", p.err)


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

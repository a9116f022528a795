"""End-to-end tests of the threaded pass over a reference: steps, intervals, shards, back-pressure, thread failures."""
import os
import re
import socket
import subprocess
import unittest

import common

DRIVER = common.binary("driver-testalgos")
REF = common.fixture("ref.fa")
WORK = common.workdir("driver_steps")
TIMER_LINE = re.compile(r"^[^:]+: \d+ calls \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real$")
TIMEOUT = 60

# Whole-reference trace at the default step and window lengths: contig, start, end, piece, step, windows.
WHOLE = [
    ("chr1", 0, 1000000, 0, 0, 1000), ("chr1", 1000000, 2000000, 0, 1, 1000), ("chr1", 2000000, 2300000, 0, 2, 300),
    ("chr2", 0, 1000000, 1, 3, 1000), ("chr2", 1000000, 1200000, 1, 4, 200), ("chr3", 0, 300000, 2, 5, 300),
]


def trace_run(name, driver_args, algo_args=(), expect_rc=0):
    """Runs _StepTrace and returns (process, trace rows)."""
    out = os.path.join(WORK, name + ".txt")
    if os.path.exists(out):
        os.remove(out)
    p = common.run([DRIVER] + list(driver_args) + ["--algo", "_StepTrace"] + list(algo_args) + [out],
                   timeout=TIMEOUT)
    if p.returncode != expect_rc:
        raise AssertionError("exit %d, expected %d:\n%s" % (p.returncode, expect_rc, p.err))
    rows = []
    if os.path.exists(out):
        with open(out) as f:
            for line in f:
                c, s, e, piece, step, win = line.rstrip("\n").split("\t")
                rows.append((c, int(s), int(e), int(piece), int(step), int(win)))
    return p, rows


def report_lines(err):
    return [l for l in err.split("\n") if l and not l.startswith("progress ")]


class WholeReference(unittest.TestCase):
    def test_trace_and_report(self):
        p, rows = trace_run("whole4", ["-t", "4", "-r", REF])
        self.assertEqual(rows, WHOLE)
        lines = report_lines(p.err)
        self.assertEqual(lines[0], "sw version: korvamid-genomics-201606")
        self.assertIn("threads: 4 max %d" % os.cpu_count(), lines)
        i = lines.index("algo: _StepTrace")
        self.assertEqual(lines[i - 1], "input file size:")
        self.assertEqual(lines[i + 1:i + 3], ["reads: 0", "contig: 3 intervals 3800000 bases"])
        timers = lines[i + 3:]
        self.assertEqual([t.split(":")[0] for t in timers], ["advance", "exec_no_coor", "execute", "idle"])
        for t in timers:
            self.assertRegex(t, TIMER_LINE)
        self.assertTrue(timers[0].startswith("advance: 0 calls "), timers[0])  # no reads to load
        self.assertTrue(timers[2].startswith("execute: 1 calls "), timers[2])

    def test_thread_counts_give_identical_traces(self):
        files = []
        for t in ("1", "8"):
            trace_run("t" + t, ["-t", t, "-r", REF, "--progress", "0"], ["--no_coor"])
            with open(os.path.join(WORK, "t%s.txt" % t), "rb") as f:
                files.append(f.read())
        self.assertEqual(files[0], files[1])
        self.assertTrue(files[0].endswith(b"NO_COOR\t0\t0\t3\t0\t0\n"), files[0][-100:])

    def test_unmapped_step_is_merged_last(self):
        _, rows = trace_run("nocoor", ["-t", "3", "-r", REF], ["--no_coor"])
        self.assertEqual(rows[-1], ("NO_COOR", 0, 0, 3, 0, 0))
        self.assertEqual([r[:4] + (r[4] - 1,) + r[5:] for r in rows[:-1]], WHOLE)
        _, rows = trace_run("skipped", ["-t", "3", "-r", REF, "--skip_no_coor"], ["--no_coor"])
        self.assertEqual(rows, WHOLE)

    def test_step_and_window_lengths(self):
        _, rows = trace_run("param", ["-t", "2", "-r", REF, "--shard_param", "500000/2000"])
        self.assertEqual(len(rows), 5 + 3 + 1)
        self.assertEqual(rows[4], ("chr1", 2000000, 2300000, 0, 4, 150))
        self.assertEqual(rows[-1], ("chr3", 0, 300000, 2, 8, 150))

    def test_progress_and_debug_lines(self):
        p, _ = trace_run("debug", ["-t", "2", "-r", REF, "--debug", "1"])
        debug = [l for l in p.err.split("\n") if re.match(r"^\d+: ", l)]
        self.assertEqual(len(debug), 6)
        for l in debug:
            self.assertRegex(l, r"^\d+: chr\d:\d+-\d+ finished in \d+\.\d{3} s, 0 reads, mem = \d+M$")
        self.assertIn("0: chr1:0-1000000 finished", p.err)
        progress = [l for l in p.err.split("\n") if l.startswith("progress ")]
        self.assertTrue(progress)
        self.assertRegex(progress[-1], r"^progress 100% @chr\d:\d+, elapsed \d+\.\d+s, est remaining 0\.0s, "
                                       r"peak mem \d+MB, user \d+\.\ds, sys \d+\.\ds, output queue size \d+$")
        p, _ = trace_run("quiet", ["-t", "2", "-r", REF, "--progress", "0"])
        self.assertNotIn("progress ", p.err)

    def test_progress_also_goes_to_a_socket_on_stdin(self):
        a, b = socket.socketpair()
        try:
            out = os.path.join(WORK, "sock.txt")
            p = subprocess.run([DRIVER, "-t", "1", "-r", REF, "--algo", "_StepTrace", out], stdin=a,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
            self.assertEqual(p.returncode, 0)
            b.settimeout(5)
            got = b""
            b.setblocking(False)
            try:
                while True:
                    chunk = b.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except BlockingIOError:
                pass
            on_err = [l for l in p.stderr.decode().split("\n") if l.startswith("progress ")]
            self.assertTrue(on_err)
            self.assertEqual(got.decode().rstrip("\n").split("\n"), on_err)
        finally:
            a.close()
            b.close()


class Intervals(unittest.TestCase):
    # The interval fixtures hold chr1 [1000,2500) after merging touching targets, chr1 [1500000,1500300)
    # after merging overlapping ones, chr2 [500000,500600) and chr3 [299900,300000).
    TARGETS = [("chr1", 1000, 2500, 0, 0, 2), ("chr1", 1500000, 1500300, 1, 1, 1),
               ("chr2", 500000, 500600, 2, 2, 1), ("chr3", 299900, 300000, 3, 3, 1)]

    def test_interval_files(self):
        for name in ("targets.bed", "targets.interval_list", "targets.regions"):
            with self.subTest(name=name):
                p, rows = trace_run("iv_" + name, ["-t", "3", "-r", REF, "--interval", common.fixture(name)])
                self.assertIn("\ncontig: 4 intervals 2500 bases\n", p.err)
                self.assertEqual(rows, self.TARGETS)

    def test_padded_region_strings(self):
        p, rows = trace_run("padded", ["-r", REF, "--interval", "chr2:1001-2000,chr1:5-5", "--interval_padding", "100"])
        self.assertIn("\ncontig: 2 intervals 1305 bases\n", p.err)
        self.assertEqual(rows, [("chr1", 0, 105, 0, 0, 1), ("chr2", 900, 2100, 1, 1, 2)])
        # An open end stays open when padded: the whole contig.
        p, rows = trace_run("open", ["-r", REF, "--interval", "chr3", "--interval_padding", "100"])
        self.assertIn("\ncontig: 1 intervals 300000 bases\n", p.err)
        self.assertEqual(rows, [("chr3", 0, 300000, 0, 0, 300)])
        # Repeated --interval options add up like one comma list.
        p, rows = trace_run("both", ["-r", REF, "--interval", "chr1:1-2000", "--interval", "chr2:1-10"])
        _, same = trace_run("list", ["-r", REF, "--interval", "chr1:1-2000,chr2:1-10"])
        self.assertEqual(rows, same)
        self.assertEqual([r[0] for r in rows], ["chr1", "chr2"])

    def test_unknown_contigs(self):
        p, rows = trace_run("unknown", ["-r", REF, "--interval", "chrZ:1-100,chr3:1-10"])
        self.assertIn("Unknown contig chrZ, ignored\n", p.err)
        self.assertEqual(rows, [("chr3", 0, 10, 0, 0, 1)])
        p, rows = trace_run("empty", ["-r", REF, "--interval", "chrZ:1-100"], expect_rc=1)
        self.assertEqual(p.err, "Unknown contig chrZ, ignored\nEmpty input intervals\n")
        # A list made for another build: one line for the run, with the count of the others.
        many = ",".join("chrU%d:1-10" % i for i in range(2000))
        p, rows = trace_run("many", ["-r", REF, "--interval", many + ",chr3:1-10", "-t", "4"])
        self.assertIn("\nUnknown contig chrU0, ignored, as are 1999 more contigs of the intervals\n", "\n" + p.err)
        self.assertEqual(p.err.count("Unknown contig"), 1)
        self.assertEqual(rows, [("chr3", 0, 10, 0, 0, 1)])

    def test_interval_list_that_comes_out_empty_is_no_whole_genome_run(self):
        # An inverted region and padding that shrinks the only target away leave nothing.
        for name, extra in [("inverted", ["--interval", "chr1:10-9"]),
                            ("shrunk", ["--interval", "chr1:1-10", "--interval_padding", "-20"])]:
            p, rows = trace_run(name, ["-r", REF] + extra, expect_rc=1)
            self.assertIn("Empty input intervals\n", p.err)
            self.assertEqual(rows, [])

    def test_only_unmapped_piece_runs(self):
        p, rows = trace_run("onlynocoor", ["-r", REF, "--interval", "NO_COOR"], ["--no_coor"])
        self.assertEqual(rows, [("NO_COOR", 0, 0, 0, 0, 0)])
        self.assertNotIn("contig: ", p.err)

    def test_interval_errors(self):
        bad = os.path.join(WORK, "bad.interval_list")
        with open(bad, "w") as f:
            f.write("@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:2300000\n@SQ\tSN:chr2\tLN:1200000\nchr1\t1\t10\t+\tx\n")
        p = common.run([DRIVER, "-r", REF, "--interval", bad, "--algo", "_StepTrace", os.path.join(WORK, "x")])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.err, "interval list header and ref contigs have different number of contigs, 2 vs 3\n"
                                "Interval list %s does not fit the reference %s: its @SQ header lines must name the same "
                                "contigs, in the same order, with the same lengths\n" % (bad, REF))
        p = common.run([DRIVER, "-r", REF, "--interval", "chr1:0-5", "--algo", "_StepTrace", "x"])
        self.assertEqual((p.returncode, p.err), (1, "Failed to parse interval string chr1:0-5\n"))
        p = common.run([DRIVER, "-r", os.path.join(WORK, "none.fa"), "--algo", "_StepTrace", "x"])
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.err.endswith("Invalid input file\n"), p.err)


class Sharded(unittest.TestCase):
    SHARDS = ["--shard", "chr1:1-50", "--shard", "chr2:1-100,chr2:201-300"]

    def test_several_shards_in_a_later_piece_finish(self):
        for t in ("1", "4"):
            p, rows = trace_run("shard" + t, ["-t", t, "-r", REF] + self.SHARDS)
            self.assertEqual(rows, [("chr1", 0, 50, 0, 0, 1), ("chr2", 0, 100, 1, 1, 1), ("chr2", 200, 300, 1, 2, 1)])
            self.assertIn("\ncontig: 3 intervals 250 bases\n", p.err)

    def test_unmapped_shard_is_last(self):
        _, rows = trace_run("shardnc", ["-t", "4", "-r", REF, "--shard", "NO_COOR"] + self.SHARDS, ["--no_coor"])
        self.assertEqual(rows[-1], ("NO_COOR", 0, 0, 3, 0, 0))
        self.assertEqual([r[:3] for r in rows[:-1]], [("chr1", 0, 50), ("chr2", 0, 100), ("chr2", 200, 300)])

    def test_shards_meet_pieces(self):
        # A shard region spanning two interval pieces gives one record per piece; overlapping shards merge.
        _, rows = trace_run("meet", ["-r", REF, "--interval", "chr1:1-100,chr1:201-300,chr2:1-10",
                                     "--shard", "chr1:51-250", "--shard", "chr1:60-70"])
        self.assertEqual(rows, [("chr1", 50, 100, 0, 0, 1), ("chr1", 200, 250, 1, 1, 1)])
        p, rows = trace_run("nomeet", ["-r", REF, "--shard", "chrZ:1-10"])
        self.assertEqual(rows, [])
        self.assertNotIn("contig: ", p.err)

    def test_shard_with_help(self):
        p = common.run([DRIVER, "--shard", "chr1:1-50", "-h"])
        self.assertEqual((p.returncode, p.err), (1, "Non-sharded mode with --shard options\n"))


class BackPressureAndFailures(unittest.TestCase):
    def test_tiny_capacities_give_the_same_trace(self):
        for extra in (["--scheduler_capacity", "1"], ["--scheduler_memory_capacity", "1"],
                      ["--scheduler_capacity", "1", "--scheduler_memory_capacity", "1", "--shard_param", "20000"]):
            with self.subTest(extra=extra):
                _, rows = trace_run("bp", ["-t", "4", "-r", REF] + extra)
                if "--shard_param" in extra:
                    self.assertEqual(len(rows), 115 + 60 + 15)
                    self.assertEqual([r[4] for r in rows], list(range(len(rows))))
                else:
                    self.assertEqual(rows, WHOLE)

    def test_steal_policies_keep_the_trace(self):
        for inter in ("least", "most", "random"):
            for intra in ("first", "last", "random"):
                _, rows = trace_run("steal", ["-t", "4", "-r", REF, "--inter_shard_group_steal_policy", inter,
                                              "--intra_shard_group_steal_policy", intra, "--shard_group_ref_len",
                                              "3000000", "--shard_param", "100000"])
                self.assertEqual(len(rows), 23 + 12 + 3)
                self.assertEqual([r[4] for r in rows], list(range(38)))

    def test_thread_exceptions_end_the_run(self):
        # An input or output error exits 1; any other exception out of an algo's code is the
        # algo's own failure and exits 255. Either way its text is printed and no report follows.
        for kind, rc in (("", 255), ("input_", 1)):
            for where in ("process", "merge"):
                with self.subTest(where=kind + where):
                    p, _ = trace_run("throw", ["-t", "4", "-r", REF, "--progress", "0"], ["--throw_in", kind + where],
                                     expect_rc=rc)
                    self.assertIn("_StepTrace: failure in %s\n" % where, p.err)
                    self.assertNotIn("sw version", p.err)
        # A step result of another type than the algo's own is its own fault, never passed over.
        p, rows = trace_run("throw", ["-t", "4", "-r", REF, "--progress", "0"], ["--throw_in", "result"], expect_rc=255)
        self.assertIn("_StepTrace: unexpected step result\n", p.err)
        self.assertEqual(rows, [])


if __name__ == "__main__":
    common.main()

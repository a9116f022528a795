"""End-to-end tests of interval, target and bait files given as pipes, FIFOs or with a byte-order mark: --interval, Realigner --interval_list and HsMetricAlgo's lists read as the same regular file is."""
import os
import subprocess
import threading
import unittest

import common

TRACE_DRIVER = common.binary("driver-testalgos")
DRIVER = common.binary("driver")
REF = common.fixture("ref.fa")
SIM = common.fixture("sim")
SIM_REF = os.path.join(SIM, "ref.fa")
SIM_BAM = os.path.join(SIM, "sim.bam")
PE = os.path.join(SIM, "pe.bam")
TARGETS = os.path.join(SIM, "hs_targets.interval_list")
BAITS = os.path.join(SIM, "hs_baits.interval_list")
WORK = common.workdir("interval_streams")
BOM = b"\xef\xbb\xbf"
LONG_BED = b"".join(b"chr3\t%d\t%d\n" % (i * 10, i * 10 + 5) for i in range(5000))
LONG_ROWS = [("chr3", str(i * 10), str(i * 10 + 5)) for i in range(5000)]


def contigs(ref):
    with open(ref + ".fai") as f:
        return [(c[0], int(c[1])) for c in (line.split("\t") for line in f)]


def picard_list(ref, lines):
    head = "@HD\tVN:1.6\tSO:coordinate\n" + "".join("@SQ\tSN:%s\tLN:%d\n" % c for c in contigs(ref))
    return (head + "".join(lines)).encode()


class Stream:
    """A path the run reads its text from once: "file" (a regular file), "pipe" (a pipe's /dev/fd/N, as
    bash's <(...) gives), or "fifo" (a named FIFO), the writer a thread of the test."""

    def __init__(self, kind, data, name):
        self.kind, self.data, self.fds, self.threads = kind, data, [], []
        self.path = os.path.join(WORK, name)
        if os.path.lexists(self.path):
            os.remove(self.path)
        if kind == "file":
            with open(self.path, "wb") as f:
                f.write(data)
        elif kind == "fifo":
            os.mkfifo(self.path)
            self.threads.append(threading.Thread(target=self._fill_fifo, daemon=True))
        else:
            r, w = os.pipe()
            self.fds.append(r)
            self.path = "/dev/fd/%d" % r
            self.threads.append(threading.Thread(target=self._fill_pipe, args=(w,), daemon=True))
        for t in self.threads:
            t.start()

    def _fill_fifo(self):
        try:
            with open(self.path, "wb") as f:  # waits for the run to open it
                f.write(self.data)
        except BrokenPipeError:
            pass

    def _fill_pipe(self, w):
        try:
            os.write(w, self.data)
        except BrokenPipeError:
            pass
        finally:
            os.close(w)

    def done(self):
        for fd in self.fds:
            os.close(fd)
        if self.kind == "fifo" and any(t.is_alive() for t in self.threads):
            # the run never opened it: open it ourselves so that the writer ends
            with open(self.path, "rb") as f:
                f.read()
        for t in self.threads:
            t.join(10)


def run_with(streams, cmd):
    """Runs cmd with the streams' read ends open in it, then ends the writers."""
    try:
        return common.run(cmd, pass_fds=[fd for s in streams for fd in s.fds], cwd=WORK)
    finally:
        for s in streams:
            s.done()


def trace(args, streams=()):
    out = os.path.join(WORK, "trace.txt")
    if os.path.exists(out):
        os.remove(out)
    p = run_with(streams, [TRACE_DRIVER, "-r", REF] + args + ["--algo", "_StepTrace", out])
    rows = []
    if os.path.exists(out):
        with open(out) as f:
            rows = [tuple(line.split("\t")[:3]) for line in f]
    return p, rows


def metric_lines(path):
    with open(path) as f:
        return [line for line in f if not line.startswith("#")]


class IntervalFilesRead(unittest.TestCase):
    def test_interval_option(self):
        picard = picard_list(REF, ["chr1\t101\t200\t+\tt1\n", "chr2\t1001\t1500\t-\tt2\n"])
        bed = b"chr1\t100\t200\nchr2\t1000\t1500\n"
        regions = b"chr1:101-200\nchr2:1001-1500\n"
        want = [("chr1", "100", "200"), ("chr2", "1000", "1500")]
        cases = [
            # (what, kind, bytes)
            ("Picard list", "file", picard),
            ("Picard list with a byte-order mark", "file", BOM + picard),
            ("BED with a byte-order mark", "file", BOM + bed),
            ("regions with a byte-order mark", "file", BOM + regions),
            ("Picard list through a pipe", "pipe", picard),
            ("Picard list with a byte-order mark through a FIFO", "fifo", BOM + picard),
            ("BED through a pipe", "pipe", bed),
            ("BED through a FIFO", "fifo", bed),
            ("regions through a pipe", "pipe", regions),
            ("regions through a FIFO, CRLF ends, the last without its LF", "fifo", b"chr1:101-200\r\nchr2:1001-1500\r"),
            # longer than one read of the file: the type is found in its first part, the rest follows
            ("long BED through a pipe", "pipe", bed + LONG_BED),
        ]
        for what, kind, data in cases:
            with self.subTest(what):
                s = Stream(kind, data, "intervals")
                p, rows = trace(["--interval", s.path], [s])
                self.assertEqual(p.returncode, 0, p.err)
                self.assertNotIn("Warning", p.err)
                self.assertEqual(rows, want + (LONG_ROWS if what.startswith("long") else []))
        # An empty pipe is empty, and said to be.
        s = Stream("pipe", b"", "intervals")
        p, rows = trace(["--interval", s.path], [s])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.err, "Warning: interval file %s holds no interval (the file is empty)\n"
                                "Empty input intervals\n" % s.path)

    def test_lists_longer_than_kept_in_memory(self):
        # A list of region strings has no line that tells its kind: it is read to its end before it loads. Past
        # 4 MiB a pipe's bytes are kept in a temporary file, so it loads whatever its length, as the same file does.
        regions = b"chr1:101-200\nchr2:1001-1500\n"
        repeated = b"chr1:101-200\n" * 400000  # 5.2 MB, merged into the first interval
        want = [("chr1", "100", "200"), ("chr2", "1000", "1500")]
        cases = [
            # (what, bytes, the rows, the warning)
            ("regions", regions + repeated, want, None),
            ("regions with a byte-order mark", BOM + repeated + regions, want, None),
            # a tab after the long stretch makes it a BED file: the region lines are passed over
            ("region lines, then a BED line", repeated + b"chr2\t1000\t1500\n", want[1:],
             "Warning: 400000 lines of %s are not an interval and were passed over, the first at line 1: "
             "chr1:101-200\n"),
        ]
        for what, data, rows_wanted, warning in cases:
            for kind in ("file", "pipe", "fifo"):
                with self.subTest(what, kind=kind):
                    s = Stream(kind, data, "long_intervals")
                    p, rows = trace(["--interval", s.path], [s])
                    self.assertEqual(p.returncode, 0, p.err[-2000:])
                    said = [l + "\n" for l in p.err.splitlines() if l.startswith("Warning")]
                    self.assertEqual(said, [warning % s.path] if warning else [])
                    self.assertEqual(rows, rows_wanted)
        # No room for the temporary file: exit 1, naming the list, the folder and the reason.
        missing = os.path.join(WORK, "no_such_folder")
        s = Stream("pipe", regions + repeated, "long_intervals")
        try:
            p = common.run([TRACE_DRIVER, "-r", REF, "--interval", s.path, "--algo", "_StepTrace",
                            os.path.join(WORK, "trace.txt")], pass_fds=s.fds, cwd=WORK,
                           env=dict(os.environ, TMPDIR=missing))
        finally:
            s.done()
        self.assertEqual(p.returncode, 1, p.err)
        self.assertIn("Failed to load intervals from %s: it is a pipe whose lines run past 4194304 bytes before its "
                      "kind is told, and the temporary file that keeps them in %s (TMPDIR) cannot be made: No such "
                      "file or directory\n" % (s.path, missing), p.err)

    def test_hs_metric_lists(self):
        with open(TARGETS, "rb") as f:
            targets = f.read()
        with open(BAITS, "rb") as f:
            baits = f.read()

        def hs(name, streams, args):
            out = os.path.join(WORK, name + ".txt")
            p = run_with(streams, [DRIVER, "-t", "4", "-r", SIM_REF, "-i", PE, "--algo", "HsMetricAlgo"] + args + [out])
            self.assertEqual(p.returncode, 0, "%s: %s" % (name, p.err))
            # BAIT_SET, the first column, is the baits' file name
            return [line.split("\t", 1)[-1] for line in metric_lines(out)]

        both = hs("both", [], ["--targets_list", TARGETS, "--baits_list", BAITS])
        alone = hs("alone", [], ["--targets_list", TARGETS])
        self.assertNotEqual(both, alone)
        cases = [
            # (what, streams of the targets and the baits, None: the option left out, "same": the targets' path)
            ("targets through a pipe, baits through a FIFO", ("pipe", targets), ("fifo", baits), both),
            ("targets with a byte-order mark", ("file", BOM + targets), ("file", baits), both),
            ("one list through a FIFO for both", ("fifo", targets), None, alone),
            ("one list through a pipe named twice", ("pipe", BOM + targets), "same", alone),
        ]
        for what, t, b, want in cases:
            with self.subTest(what):
                ts = Stream(t[0], t[1], "targets")
                streams, args = [ts], ["--targets_list", ts.path]
                if b == "same":
                    args += ["--baits_list", ts.path]
                elif b:
                    bs = Stream(b[0], b[1], "baits")
                    streams.append(bs)
                    args += ["--baits_list", bs.path]
                self.assertEqual(hs("case", streams, args), want)

    def test_realigner_interval_list(self):
        with open(os.path.join(SIM, "targets.interval_list"), "rb") as f:
            targets = f.read()

        def realign(name, path, streams=()):
            out = os.path.join(WORK, name + ".bam")
            p = run_with(streams, [DRIVER, "-t", "4", "-r", SIM_REF, "-i", SIM_BAM, "--algo", "Realigner",
                                   "--interval_list", path, out])
            self.assertEqual(p.returncode, 0, "%s: %s" % (name, p.err))
            return subprocess.run(["samtools", "view", out], capture_output=True, check=True).stdout

        want = realign("file", os.path.join(SIM, "targets.interval_list"))
        for kind, data in (("pipe", targets), ("fifo", BOM + targets)):
            with self.subTest(kind):
                s = Stream(kind, data, "targets")
                self.assertEqual(realign(kind, s.path, [s]), want)


if __name__ == "__main__":
    common.main()

"""End-to-end tests of how a run puts its outputs in place: all of them or none, in one stretch that signals wait for,
indexes beside the data with no earlier index left, streams written as they are, loops of links refused; CRAM output
on a full device.

Signals come from the test hook of driver-testalgos (KORVA_TEST_COMMIT_SIGNAL=SIGNAL@STEP raises SIGNAL at step STEP
of the final commit: 0 just before it, then before each rename or removal and after the last), never from timing.
"""
import os
import resource
import shutil
import signal
import stat
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
TESTALGOS = common.binary("driver-testalgos")
GUARD = common.fixture("guard")
WORK = common.workdir("output_commit")
REF = os.path.join(GUARD, "ref.fa")
READS = ["-t", "2", "-r", REF, "-i", os.path.join(GUARD, "tumor.bam")]
EARLIER = ["--interval", "chr1:1-40000"]
LATER = ["--interval", "chr1:40001-160000"]
TRUTH_PARAM = "truth,known=false,training=true,truth=true,prior=15.0"
VARCAL = ["-t", "2", "-r", common.fixture("ref.fa"), "--algo", "VarCal", "--vcf", common.fixture("calls.vcf.gz"),
          "--resource", common.fixture("truth.vcf.gz"), "--resource_param", TRUTH_PARAM, "--annotation", "QD",
          "--annotation", "MQ", "--annotation", "FS", "--max_gaussians", "2"]
NOBODY = 65534


def folder(name):
    d = os.path.join(WORK, name)
    os.makedirs(d)
    return d


def listing(d):
    return sorted(os.listdir(d))


def snapshot(d):
    """Every entry of d: a link's target, a file's bytes."""
    out = {}
    for name in os.listdir(d):
        p = os.path.join(d, name)
        if os.path.islink(p):
            out[name] = ("link", os.readlink(p))
        else:
            with open(p, "rb") as f:
                out[name] = ("file", f.read())
    return out


def reads(path):
    return subprocess.run(["samtools", "view", path], capture_output=True, check=True).stdout


def idxstats(path):
    """What the index beside path says of it (samtools idxstats reads the index only)."""
    return subprocess.run(["samtools", "idxstats", path], capture_output=True, check=True).stdout


def text(path):
    """A text output without its comment lines (they name the command)."""
    with open(path) as f:
        return [l for l in f.read().splitlines() if not l.startswith("#")]


def unprivileged():
    """Keyword arguments that run a command as an unprivileged user when the tests run as root (permissions are
    not checked for root)."""
    return {"user": NOBODY, "group": NOBODY, "extra_groups": []} if os.geteuid() == 0 else {}


def writable(d):
    """Lets the unprivileged user write the folder d."""
    if os.geteuid() == 0:
        os.chown(d, NOBODY, NOBODY)


class CommitSignals(unittest.TestCase):
    """A run with several outputs (a BAM with its index and an earlier .csi of the same name, two text reports) gets
    a signal at each step of its commit: before it, nothing is in place and every earlier file is as it was; within
    it, the signal waits until every output is in place with its own index and no earlier one."""

    CMD = READS + LATER + ["--algo", "ReadWriter", "o.bam", "--algo", "GCBias", "--summary", "s.txt", "m.txt"]

    @classmethod
    def setUpClass(cls):
        cls.earlier = folder("signals_earlier")
        common.run([TESTALGOS] + READS + EARLIER + ["--algo", "ReadWriter", "o.bam", "--algo", "GCBias", "--summary",
                                                     "s.txt", "m.txt"], cwd=cls.earlier, check=True)
        subprocess.run(["samtools", "index", "-c", "o.bam"], cwd=cls.earlier, check=True)
        cls.before = snapshot(cls.earlier)
        cls.want = folder("signals_want")
        common.run([TESTALGOS] + cls.CMD, cwd=cls.want, check=True)

    def new_outputs(self, d):
        w = self.want
        self.assertEqual(listing(d), listing(w))
        self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(w, "o.bam")))
        self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(w, "o.bam")))
        for name in ("m.txt", "s.txt"):
            self.assertEqual(text(os.path.join(d, name)), text(os.path.join(w, name)), name)

    def test_signal_at_each_step(self):
        self.assertNotEqual(idxstats(os.path.join(self.earlier, "o.bam")),
                            idxstats(os.path.join(self.want, "o.bam")))
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            step = 0
            while True:
                with self.subTest(signal=sig.name, step=step):
                    d = os.path.join(WORK, "signal_%s_%d" % (sig.name, step))
                    shutil.copytree(self.earlier, d)
                    env = dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="%s@%d" % (sig.name, step))
                    p = common.run([TESTALGOS] + self.CMD, cwd=d, env=env)
                    if p.returncode == 0:
                        break
                    self.assertEqual(p.returncode, -sig, p.err)
                    if step == 0:
                        self.assertEqual(snapshot(d), self.before)
                    else:
                        self.new_outputs(d)
                step += 1
                self.assertLess(step, 50)
            # Three renames (o.bam, its .bai, m.txt and s.txt are four), the earlier .csi's removal, and the end.
            with self.subTest(signal=sig.name):
                self.assertEqual(step, 7)
                self.new_outputs(d)

    def test_the_hook_is_only_a_test_algos_switch(self):
        d = os.path.join(WORK, "signal_driver")
        shutil.copytree(self.earlier, d)
        env = dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="TERM@0")
        p = common.run([DRIVER] + self.CMD, cwd=d, env=env)
        self.assertEqual(p.returncode, 0, p.err)
        self.new_outputs(d)


class Links(unittest.TestCase):
    """Outputs named through links: the data goes to the file the link names, the index beside it, and no earlier
    index of the name is left; a loop of links is refused."""

    def bam(self, d, name, interval, **kw):
        return common.run([TESTALGOS] + READS + interval + ["--algo", "ReadWriter", name], cwd=d, **kw)

    def test_link_in_a_read_only_folder(self):
        # Rows: what else the link's folder holds, the exit status, the line expected.
        for stale, status in ((False, 0), (True, 1)):
            with self.subTest(stale_index_beside_link=stale):
                base = folder("readonly_%d" % stale)
                data, ro = os.path.join(base, "data"), os.path.join(base, "ro")
                os.makedirs(data)
                os.makedirs(ro)
                self.bam(data, "o.bam", EARLIER, check=True)
                os.symlink("../data/o.bam", os.path.join(ro, "o.bam"))
                if stale:
                    shutil.copy(os.path.join(data, "o.bam.bai"), os.path.join(ro, "o.bam.bai"))
                writable(data)
                os.chmod(ro, 0o555)
                before = snapshot(data)
                p = self.bam(base, "ro/o.bam", LATER, **unprivileged())
                self.assertEqual(p.returncode, status, p.err)
                self.assertTrue(os.path.islink(os.path.join(ro, "o.bam")))
                if stale:
                    self.assertIn("Failed to remove the earlier index file ro/o.bam.bai: Permission denied\n", p.err)
                    self.assertEqual(snapshot(data), before)
                    self.assertEqual(listing(ro), ["o.bam", "o.bam.bai"])
                else:
                    want = folder("readonly_want")
                    self.bam(want, "o.bam", LATER, check=True)
                    self.assertEqual(listing(data), ["o.bam", "o.bam.bai"])
                    self.assertEqual(reads(os.path.join(data, "o.bam")), reads(os.path.join(want, "o.bam")))
                    self.assertEqual(idxstats(os.path.join(data, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                    self.assertEqual(listing(ro), ["o.bam"])
                os.chmod(ro, 0o755)

    def test_earlier_indexes_of_a_linked_name_go(self):
        # The file the link names has an earlier .bai and .csi, and the link an earlier .bai beside it.
        base = folder("stale")
        sub = os.path.join(base, "sub")
        os.makedirs(sub)
        self.bam(sub, "o.bam", EARLIER, check=True)
        subprocess.run(["samtools", "index", "-c", "o.bam"], cwd=sub, check=True)
        os.symlink("sub/o.bam", os.path.join(base, "link.bam"))
        shutil.copy(os.path.join(sub, "o.bam.bai"), os.path.join(base, "link.bam.bai"))
        want = folder("stale_want")
        self.bam(want, "o.bam", LATER, check=True)
        self.bam(base, "link.bam", LATER, check=True)
        self.assertEqual(listing(base), ["link.bam", "sub"])
        self.assertEqual(listing(sub), ["o.bam", "o.bam.bai"])
        self.assertEqual(idxstats(os.path.join(sub, "o.bam")), idxstats(os.path.join(want, "o.bam")))
        self.assertEqual(reads(os.path.join(base, "link.bam")), reads(os.path.join(want, "o.bam")))

    def test_streams_are_written_as_they_are(self):
        # Each name leads to the run's standard output, here a regular file (the shell's "> file"): it is written
        # there, never renamed over, and gets no index and no file beside it.
        want = folder("stream_want")
        self.bam(want, "o.bam", LATER, check=True)
        for i, name in enumerate(("/dev/stdout", "/proc/self/fd/1", "/dev/fd/1", "tostdout.bam", "/dev/stderr")):
            with self.subTest(output=name):
                d = folder("stream_%d" % i)
                os.symlink("/dev/stdout", os.path.join(d, "tostdout.bam"))
                out = os.path.join(d, "out.bam")
                with open(out, "wb") as f:
                    inode = os.fstat(f.fileno()).st_ino
                    kw = {"stderr": f, "stdout": subprocess.DEVNULL} if name == "/dev/stderr" else {"stdout": f}
                    p = subprocess.run([TESTALGOS] + READS + LATER + ["--algo", "ReadWriter", name], cwd=d,
                                       timeout=300, **kw)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(os.stat(out).st_ino, inode)
                self.assertEqual(listing(d), ["out.bam", "tostdout.bam"])
                self.assertTrue(os.path.islink(os.path.join(d, "tostdout.bam")))
                if name != "/dev/stderr":  # the run report follows the data there
                    self.assertEqual(reads(out), reads(os.path.join(want, "o.bam")))

    def test_a_loop_of_links_is_refused(self):
        rows = [("main", ["--algo", "ReadWriter", "a"]),
                ("side", ["--algo", "GCBias", "--summary", "a", "m.txt"])]
        for label, cmd in rows:
            with self.subTest(output=label):
                d = folder("loop_" + label)
                os.symlink("b", os.path.join(d, "a"))
                os.symlink("a", os.path.join(d, "b"))
                p = common.run([TESTALGOS] + READS + cmd, cwd=d)
                self.assertEqual(p.returncode, 1, p.err)
                self.assertRegex(p.err, r"(^|\n)[^\n]*\ba\b[^\n]*Too many levels of symbolic links\n")
                self.assertEqual(snapshot(d), {"a": ("link", "b"), "b": ("link", "a")})


@unittest.skipUnless(os.path.exists("/dev/full") and stat.S_ISCHR(os.stat("/dev/full").st_mode),
                     "no full device (/dev/full) on this machine")
class OneFailsAmongSeveral(unittest.TestCase):
    """One output on a full device fails the run: none of the others is put in place, every earlier file stays."""

    ROWS = [
        ("GCBias main", READS + ["--algo", "GCBias", "--summary", "s.txt", "/dev/full"], ["s.txt"]),
        ("VarCal tranches", VARCAL + ["--tranches_file", "/dev/full", "r.vcf.gz"], ["r.vcf.gz", "r.vcf.gz.tbi"]),
        ("another algo", READS + ["--algo", "ReadWriter", "o.bam", "--algo", "MeanQualityByCycle", "/dev/full"],
         ["o.bam", "o.bam.bai"]),
    ]

    def test_table(self):
        for label, cmd, kept in self.ROWS:
            with self.subTest(label):
                d = folder("full_" + label.replace(" ", "_"))
                for name in kept:
                    with open(os.path.join(d, name), "w") as f:
                        f.write("an earlier file\n")
                p = common.run([DRIVER] + cmd, cwd=d)
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn("/dev/full", p.err)
                self.assertEqual(snapshot(d), {name: ("file", b"an earlier file\n") for name in kept})
        # The same runs without the full device write every output.
        for label, cmd, kept in self.ROWS:
            with self.subTest(label, full=False):
                d = folder("notfull_" + label.replace(" ", "_"))
                common.run([DRIVER] + [a if a != "/dev/full" else "other.txt" for a in cmd], cwd=d, check=True)
                self.assertTrue(set(kept) <= set(listing(d)), listing(d))


class CramOnAFullDevice(unittest.TestCase):
    """A CRAM output that cannot be written ends the run with exit 1 and a line naming the file: the end-of-file
    container is not written again and again until the stack overflows. On /dev/full the codec's stream has failed
    before the end-of-file container is written; a file size limit fails the pending file the same way."""

    CRAM = ["--output_format", "CRAM"]
    ROWS = [
        ("2.1 on /dev/full", ["--algo", "ReadWriter"] + CRAM + ["/dev/full"], None, "Failed to write to /dev/full\n"),
        ("3.0 on /dev/full", ["--algo", "ReadWriter"] + CRAM + ["--cram_options", "version=3.0", "/dev/full"], None,
         "Failed to write to /dev/full\n"),
        ("Dedup on /dev/full", ["--algo", "Dedup", "--score_info", "/dev/null"] + CRAM + ["/dev/full"], None,
         "Failed to write to /dev/full\n"),
        ("no room at all", ["--algo", "ReadWriter", "o.cram"], 0, "-o.cram\n"),
        ("room for part of the header", ["--algo", "ReadWriter", "o.cram"], 1000, "-o.cram\n"),
    ]

    def test_table(self):
        full = os.path.exists("/dev/full")
        for label, cmd, size, line_end in self.ROWS:
            with self.subTest(label):
                if size is None and not full:
                    self.skipTest("no full device (/dev/full) on this machine")
                d = folder("cram_" + label.replace(" ", "_").replace("/", ""))
                kw = {}
                if size is not None:
                    def limit(size=size):
                        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
                    kw["preexec_fn"] = limit
                p = common.run([DRIVER] + READS + cmd, cwd=d, **kw)
                self.assertEqual(p.returncode, 1, p.err)
                self.assertTrue([l for l in p.err.splitlines(True) if l.startswith("Failed to write to ")
                                 and l.endswith(line_end)], p.err)
                self.assertEqual(listing(d), [])


if __name__ == "__main__":
    common.main()

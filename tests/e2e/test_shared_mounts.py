"""End-to-end tests of runs putting their outputs in place in one folder of a real shared file system (GlusterFS,
sshfs) through two mounts of it, as two machines of a cluster do: runs at once, runs waiting in turn through both
mounts for one stopped in its commit, reruns after a kill at each commit step, a machine whose locks do not meet
this one's (imitated on GlusterFS by a preloaded library; real on sshfs, whose two mounts keep their flock locks
apart), and the locks a GlusterFS brick restart leaves.

The volume, its glusterd and both mounts are the tests' own (glusterfs.Volume), and so are the SFTP share and its
two sshfs mounts (sshfs.Share): each made for its test class and taken back at its end. Signals and stops
come from the test hooks of driver-testalgos (KORVA_TEST_COMMIT_SIGNAL=SIGNAL@STEP at a step of the final commit,
KORVA_TEST_LOCK_SIGNAL=SIGNAL@STEP before a system call that puts a lock file in place), never from timing.

What a killed run left in a root is taken down before a volume or share is made; LeftoversTakenDown checks that it
ends the harness's programs only, on a root of its own that imitates one left, and needs neither root nor FUSE.
"""
import contextlib
import errno
import fcntl
import gzip
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import common
import glusterfs
import sshfs
from common import LinesOf, idxstats, reads, text

DRIVER = common.binary("driver")
TESTALGOS = common.binary("driver-testalgos")
FLOCK_RULES = common.binary("libkorva_flock_rules.so")
GUARD = common.fixture("guard")
READS = ["-t", "2", "-r", os.path.join(GUARD, "ref.fa"), "-i", os.path.join(GUARD, "tumor.bam")]
OUTPUTS = ["--algo", "ReadWriter", "o.bam", "--algo", "GCBias", "--summary", "s.txt", "m.txt"]
# Intervals whose outputs differ (their reads lie in chr1:1-10000): one for each run of a folder.
INTERVALS = ["chr1:1-10000", "chr1:1-5000", "chr1:5001-15000", "chr1:10001-20000"]
EARLIER = "chr1:1-7000"
COMMIT_LOCK = ".tmp-commit-lock"
NAMES = ["m.txt", "o.bam", "o.bam.bai", "s.txt"]


def cmd(binary, interval, outputs=OUTPUTS):
    return [binary] + READS + ["--interval", interval] + outputs


def local_folder(root):
    """A folder for a class's own files on the local disk, in the root of its volume or share: removed with it, or
    with what a killed run left, and apart from another run's at once in the same WORK_ROOT."""
    d = os.path.join(root, "local")
    os.makedirs(d)
    return d


def listing(d):
    return sorted(os.listdir(d))


def hidden(d):
    """The hidden names of d, once no file removed while open is left there under sshfs's name for it
    (".fuse_hidden..."): sshfs removes it when the kernel releases the file, a moment after the process that had it
    open closed it or ended. One that stays for five seconds stays in the list."""
    for _ in range(50):
        names = sorted(f for f in os.listdir(d) if f.startswith("."))
        if not [f for f in names if f.startswith(".fuse_hidden")]:
            break
        time.sleep(0.1)
    return names


def warnings(lines):
    return [l for l in lines if l.startswith("Warning:")]


def said(lines, beginning):
    """The names (base names) that the warning lines beginning so list: the kept-aside files a line on them names,
    else after "rm -r -- " or "rm -- " when the line gives a command, else after its last ": " (", " between
    names)."""
    names = []
    for line in lines:
        if not line.startswith(beginning):
            continue
        if "kept aside" in line:
            names += common.kept_named(line)
            continue
        for rm in ("rm -r -- ", "rm -- "):
            if rm in line:
                names += line.split(rm, 1)[1].split()
                break
        else:
            names += line.rstrip("\n").rsplit(": ", 1)[1].split(", ")
    return sorted(os.path.basename(n) for n in names)


class Run:
    """A run of the program started by the test, its standard error collected."""

    def __init__(self, argv, cwd, env=None):
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.err = LinesOf(self.proc.stderr)

    def wait_stopped(self, there=None, timeout=120):
        """Waits until the run has stopped itself (its hook raised SIGSTOP), with there() true when given: the
        mark of the stop waited for, when the run stopped at an earlier one before."""
        for _ in range(timeout * 10):
            try:
                with open("/proc/%d/stat" % self.proc.pid) as f:
                    line = f.read()
                if line[line.rindex(")") + 2] == "T" and (there is None or there()):
                    return
            except OSError:
                pass
            if self.proc.poll() is not None:
                raise AssertionError("the run ended (%d) instead of stopping: %s" % (self.proc.returncode,
                                                                                   "".join(self.err.lines)))
            time.sleep(0.1)
        raise AssertionError("the run did not stop")

    def wait_for_line(self, beginning, timeout=120):
        """Waits for a line of the run's beginning so, while the run goes on."""
        for _ in range(timeout * 10):
            if any(l.startswith(beginning) for l in self.err.lines):
                if self.proc.poll() is not None:
                    raise AssertionError("the run ended (%d) after %r" % (self.proc.returncode, beginning))
                return
            if self.proc.poll() is not None:
                self.err.join(10)
                raise AssertionError("the run ended (%d) without a line beginning %r: %s" % (
                    self.proc.returncode, beginning, "".join(self.err.lines)))
            time.sleep(0.1)
        raise AssertionError("no line beginning %r: %s" % (beginning, "".join(self.err.lines)))

    def finish(self, timeout=300):
        """Waits for the run's end: its exit status and its standard error's lines."""
        status = self.proc.wait(timeout)
        self.err.join(10)
        return status, self.err.lines

    def end(self):
        """Ends the run if it still goes (a test that failed half-way)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.kill()
        self.proc.wait()
        self.err.join(10)


def beside_a_run_making_its_lock_files(test, env=None):
    """For each system call that puts a lock file in place, a run through mount A stopped before it, and meanwhile a
    run through B on another machine (under env) writing another output in the same folder: it exits 0, names the
    stopped run's files at most as another kernel's and removes none of them; the stopped run then goes on, and both
    end whole. test is a SharedMounts or SshfsMounts. Returns the steps at which the stopped run's lock file was in
    place and empty (made, not yet written)."""
    a, _, _ = test.folder("lockwindow_count")
    counted = common.run(cmd(TESTALGOS, INTERVALS[0]), cwd=a,
                         env=dict(os.environ, KORVA_TEST_LOCK_SIGNAL="COUNT"), check=True)
    calls = len([l for l in counted.err.splitlines() if l.startswith("lock step ")])
    test.assertGreater(calls, 0)
    empty = []  # the steps at which the stopped run's lock file was empty
    for step in range(1, calls + 1):
        with test.subTest(step=step):
            a, b, d = test.folder("lockwindow_%d" % step)
            first = test.start(TESTALGOS, INTERVALS[0], a, {"KORVA_TEST_LOCK_SIGNAL": "STOP@%d" % step})
            other = None
            try:
                first.wait_stopped()
                own = ".tmp-%d-" % first.proc.pid
                theirs = [f for f in hidden(d) if f.startswith(own)]
                if [f for f in theirs if len(f.split("-")) == 4 and not os.path.getsize(os.path.join(d, f))]:
                    empty.append(step)
                other = test.start(DRIVER, INTERVALS[3], b, env, machine=True,
                                   outputs=["--algo", "ReadWriter", "x.bam"])
                status, lines = other.finish()
                test.assertEqual(status, 0, "".join(lines))
                test.assertFalse([n for n in said(lines, "Warning: removed") if n.startswith(own)],
                                 "".join(lines))
                test.assertFalse([l for l in warnings(lines)
                                  if not (l.startswith("Warning: left in place beside")
                                          and "made by a run under another kernel" in l)], "".join(lines))
                for name in theirs:
                    test.assertTrue(os.path.lexists(os.path.join(d, name)), name)
                first.proc.send_signal(signal.SIGCONT)
                status, first_lines = first.finish()
                test.assertEqual(status, 0, "".join(first_lines))
                test.assertFalse(warnings(first_lines), "".join(first_lines))
            finally:
                first.end()
                if other:
                    other.end()
            test.whole(d, INTERVALS[0])
            test.whole(d, INTERVALS[3], names=("x.bam",), texts=False)
            test.assertTrue(set(hidden(d)) <= {COMMIT_LOCK}, hidden(d))
    return empty


def runs_each_their_own_output(test, name, count, stopped=False, at=1, rerun=False):
    """count runs at once in a new folder name, each writing an output of its own (x<k>.bam), through mounts A and B in
    turn (those through B on another machine), with stopped each stopped in its commit at step at (1: before its first
    change; 0: before it takes the commit lock), then let go together: each exits 0 and its output is whole. With
    rerun, an earlier run has written each output there first, so that a claim of its names is in the folder's commit
    lock, and no run says a warning. test is a SharedMounts or SshfsMounts."""
    w = test.want[INTERVALS[3]]
    a, b, d = test.folder(name)
    for k in range(count if rerun else 0):
        common.run(cmd(DRIVER, INTERVALS[1], ["--algo", "ReadWriter", "x%d.bam" % k]), cwd=a if k % 2 == 0 else b,
                   check=True)
    runs = []
    try:
        for k in range(count):
            runs.append(test.start(TESTALGOS, INTERVALS[3], a if k % 2 == 0 else b, machine=k % 2 == 1,
                                   outputs=["--algo", "ReadWriter", "x%d.bam" % k],
                                   env={"KORVA_TEST_COMMIT_SIGNAL": "STOP@%d" % at} if stopped else {}))
        if stopped:
            for r in runs:
                r.wait_stopped()
            for r in runs:
                r.proc.send_signal(signal.SIGCONT)
        ended = [r.finish() for r in runs]
    finally:
        for r in runs:
            r.end()
    for status, lines in ended:
        test.assertEqual(status, 0, "".join(lines))
        if rerun:
            test.assertFalse(warnings(lines), "".join(lines))
    for k in range(count):
        out = os.path.join(d, "x%d.bam" % k)
        test.assertEqual(reads(out), reads(os.path.join(w, "x.bam")), out)
        test.assertEqual(idxstats(out), idxstats(os.path.join(w, "x.bam")), out)


class SharedMounts(unittest.TestCase):
    """Runs through mounts A and B of one GlusterFS volume, some on another machine (another boot id)."""

    @classmethod
    def setUpClass(cls):
        cls.volume = glusterfs.Volume(common.WORK_ROOT)
        cls.addClassCleanup(cls.volume.remove)
        cls.volume.start()
        print("GlusterFS volume and both mounts ready in %.1f s" % cls.volume.setup_seconds, flush=True)
        cls.other_machine = glusterfs.new_boot_id()
        cls.local = local_folder(cls.volume.root)
        # What each interval's run puts in place, made in a local folder.
        cls.want = {}
        for interval in INTERVALS + [EARLIER]:
            d = cls.want[interval] = os.path.join(cls.local, "want_" + interval.replace(":", "_"))
            os.makedirs(d)
            common.run(cmd(DRIVER, interval), cwd=d, check=True)
            common.run(cmd(DRIVER, interval, ["--algo", "ReadWriter", "x.bam"]), cwd=d, check=True)
        outputs = [(reads(os.path.join(d, "o.bam")), idxstats(os.path.join(d, "o.bam"))) for d in cls.want.values()]
        if len(set(outputs)) != len(outputs):
            raise AssertionError("two intervals give one o.bam: the fixture changed")

    def folder(self, name):
        """A new folder on the volume (made through mount A): its paths through mounts A and B, and in the brick,
        where the outputs are checked (a mount's kernel keeps the names it has looked up for a moment, and would
        show a file that another mount has replaced)."""
        os.makedirs(self.volume.path("A", name))
        return self.volume.path("A", name), self.volume.path("B", name), self.volume.on_brick(name)

    def start(self, binary, interval, cwd, env=None, machine=False, outputs=OUTPUTS):
        argv = cmd(binary, interval, outputs)
        if machine:
            argv = self.volume.as_machine(argv, self.other_machine)
        return Run(argv, cwd, dict(os.environ, **(env or {})))

    def whole(self, d, interval, names=("o.bam",), texts=True):
        """The outputs in d are those of interval's run: its data with its own index."""
        w = self.want[interval]
        for name in names:
            self.assertEqual(reads(os.path.join(d, name)), reads(os.path.join(w, name)), name)
            self.assertEqual(idxstats(os.path.join(d, name)), idxstats(os.path.join(w, name)), name)
        if texts:
            for name in ("m.txt", "s.txt"):
                self.assertEqual(text(os.path.join(d, name)), text(os.path.join(w, name)), name)

    def ended_whole(self, ended, d, interval):
        """The runs ended (exit status, lines) all exit 0 and say no warning (none found its lock file unusable,
        none named another's files); d holds interval's outputs, its data with its own index, and beside them at
        most the folder's commit lock."""
        for status, lines in ended:
            self.assertEqual(status, 0, "".join(lines))
            self.assertFalse(warnings(lines), "".join(lines))
        self.assertEqual([f for f in listing(d) if not f.startswith(".")], NAMES)
        self.whole(d, interval)
        self.assertTrue(set(hidden(d)) <= {COMMIT_LOCK}, hidden(d))

    def which(self, d):
        """The interval whose run's o.bam is in d (None for none)."""
        data = reads(os.path.join(d, "o.bam"))
        found = [i for i in INTERVALS if reads(os.path.join(self.want[i], "o.bam")) == data]
        return found[0] if found else None

    def test_four_runs_at_once(self):
        # Two runs through each mount (those through B on another machine) write the same outputs at once: each
        # waits while another puts its outputs in place, so that what stays is one run's, its data with its own
        # index; no run takes another's names for an ended run's; only the folder's commit lock stays beside.
        for attempt in range(20):
            with self.subTest(attempt=attempt):
                a, b, d = self.folder("together_%d" % attempt)
                runs = []
                try:
                    for k, interval in enumerate(INTERVALS):
                        runs.append(self.start(DRIVER, interval, a if k % 2 == 0 else b, machine=k % 2 == 1))
                    ended = [r.finish() for r in runs]
                finally:
                    for r in runs:
                        r.end()
                winner = self.which(d)
                self.assertIsNotNone(winner, "o.bam is no run's")
                self.ended_whole(ended, d, winner)

    def test_sixteen_runs_each_its_own_output(self):
        # Sixteen runs at once in one folder, each writing an output of its own, through both mounts (those through B
        # on another machine): their locks meet, so each waits while another puts its outputs in place; none stops.
        runs_each_their_own_output(self, "own_outputs", 16)

    def first_ask_for_the_commit_lock(self):
        """The lock step before which a run through B, alone in its folder, first has the folder's commit lock file
        open and has not asked for its lock: found by stopping a run before each step in turn, once per volume (two
        tests ask, and the folders it makes are named by step)."""
        if "asking" in vars(type(self)):
            return type(self).asking
        for step in range(1, 40):
            _, b, _ = self.folder("asking_%d" % step)
            run = self.start(TESTALGOS, INTERVALS[1], b, {"KORVA_TEST_LOCK_SIGNAL": "STOP@%d" % step})
            try:
                run.wait_stopped()
                fds = "/proc/%d/fd" % run.proc.pid
                if any(os.readlink(os.path.join(fds, fd)).endswith("/" + COMMIT_LOCK) for fd in os.listdir(fds)):
                    type(self).asking = step
                    return step
            finally:
                run.end()
        self.fail("no lock step with the commit lock file open")

    def test_runs_wait_in_turn_through_both_mounts(self):
        # A run through A stopped in its commit with o.bam in place, and a run through B, here or on another
        # machine, that waits for it in flock, or that opened the folder's lock file and is stopped just before it
        # asks for the lock, until the first has ended. The second then takes the commit in turn and stops there
        # too, its o.bam in place; a third run through A waits for it: the lock it holds is on the folder's lock
        # file in place, not on one gone from the folder. Each ends whole and says nothing of another's names; the
        # last run's outputs are in place with their own index.
        asking = self.first_ask_for_the_commit_lock()
        stop = {"KORVA_TEST_COMMIT_SIGNAL": "STOP@4"}  # o.bam renamed, its index not yet
        for label, second_env in (("waits in flock", stop),
                                  ("opened the lock file", dict(stop, KORVA_TEST_LOCK_SIGNAL="STOP@%d" % asking))):
            for machine in (False, True):
                with self.subTest(label, other_machine=machine):
                    a, b, d = self.folder("waits_%s_%s" % (label.split()[0], machine))
                    common.run(cmd(DRIVER, EARLIER), cwd=a, check=True)
                    subprocess.run(["samtools", "index", "-c", "o.bam"], cwd=a, check=True)
                    second_data = reads(os.path.join(self.want[INTERVALS[1]], "o.bam"))
                    runs = [self.start(TESTALGOS, INTERVALS[0], a, stop)]
                    try:
                        runs[0].wait_stopped()
                        runs.append(self.start(TESTALGOS, INTERVALS[1], b, second_env, machine=machine))
                        if "KORVA_TEST_LOCK_SIGNAL" in second_env:
                            runs[1].wait_stopped()
                        else:
                            runs[1].wait_for_line("Waiting for another run")
                        runs[0].proc.send_signal(signal.SIGCONT)
                        self.assertEqual(runs[0].finish()[0], 0, "".join(runs[0].err.lines))
                        if "KORVA_TEST_LOCK_SIGNAL" in second_env:
                            runs[1].proc.send_signal(signal.SIGCONT)
                        runs[1].wait_stopped(lambda: reads(os.path.join(d, "o.bam")) == second_data)
                        runs.append(self.start(DRIVER, INTERVALS[2], a))
                        runs[2].wait_for_line("Waiting for another run")
                        runs[1].proc.send_signal(signal.SIGCONT)
                        ended = [r.finish() for r in runs]
                    finally:
                        for r in runs:
                            r.end()
                    self.ended_whole(ended, d, INTERVALS[2])

    def test_a_run_that_opened_the_lock_file_as_it_was_made(self):
        # A run through B makes the folder's commit lock and is stopped just before it asks for its lock: mount B has
        # the file as it was made, empty. Two runs through A then put the same outputs in place in turn, the first
        # making the file whole with its claim, the second adding its own. The stopped run, let go, takes the lock
        # and reads the claims as the file server holds them, not cut at the size mount B had of the file: it adds
        # its claim after theirs, never takes theirs for later ones, and ends whole. Mount B's client answers the
        # file's size from its own cache for a second after it opened it: where the two runs end within that second,
        # even a forced stat through B says the file is empty. How long they take varies, so the case is run a few
        # times.
        asking = self.first_ask_for_the_commit_lock()
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                a, b, d = self.folder("opened_as_made_%d" % attempt)
                run = self.start(TESTALGOS, INTERVALS[1], b, {"KORVA_TEST_LOCK_SIGNAL": "STOP@%d" % asking},
                                 machine=True)
                try:
                    run.wait_stopped()
                    self.assertEqual(os.path.getsize(os.path.join(d, COMMIT_LOCK)), 0)
                    for interval in (INTERVALS[0], INTERVALS[2]):
                        common.run(cmd(DRIVER, interval), cwd=a, check=True)
                    run.proc.send_signal(signal.SIGCONT)
                    ended = [run.finish()]
                finally:
                    run.end()
                self.ended_whole(ended, d, INTERVALS[1])

    def test_a_kill_at_each_commit_step_then_a_run_through_the_other_mount(self):
        # A run through A killed at each step of its commit over earlier outputs (an earlier o.bam with its .bai
        # and a .csi), then two runs of the same names at once, through B and through A on the same machine: one
        # puts its outputs in place while the other waits, and they remove what the killed run left, naming it,
        # but for the earlier files the killed run kept aside once their names held its new ones, which stay
        # named with the command that puts them back.
        earlier = os.path.join(self.local, "kill_earlier")
        os.makedirs(earlier)
        common.run(cmd(DRIVER, EARLIER), cwd=earlier, check=True)
        subprocess.run(["samtools", "index", "-c", "o.bam"], cwd=earlier, check=True)
        new = INTERVALS[2]
        for step in range(9):
            with self.subTest(step=step):
                a, b, d = self.folder("kill_%d" % step)
                for name in os.listdir(earlier):  # with their times: each index no older than its data
                    shutil.copy2(os.path.join(earlier, name), a)
                killed = common.run(cmd(TESTALGOS, new), cwd=a, env=dict(os.environ,
                                                                         KORVA_TEST_COMMIT_SIGNAL="KILL@%d" % step))
                if step == 8:  # past the commit's end
                    self.assertEqual(killed.returncode, 0, killed.err)
                    self.whole(d, new)
                    continue
                self.assertEqual(killed.returncode, -signal.SIGKILL, killed.err)
                left = hidden(d)
                kept = [f for f in left if f.startswith(".old-") and f.split("-", 3)[3] in ("o.bam", "m.txt",
                                                                                          "s.txt")]
                self.assertEqual(len(kept), {4: 1, 5: 1, 6: 2}.get(step, 0), left)
                if any(k.endswith("-o.bam") for k in kept):
                    kept += [f for f in left if f.startswith(".old-") and f.split("-", 3)[3] in ("o.bam.bai",
                                                                                              "o.bam.csi")]
                locks = sorted({".tmp-%s-%s-" % tuple(f.split("-")[1:3]) for f in kept})
                back = [f for f in left if f.startswith(".old-") and f not in kept]
                reruns = [self.start(DRIVER, new, where) for where in (b, a)]
                try:
                    ended = [r.finish() for r in reruns]
                finally:
                    for r in reruns:
                        r.end()
                lines = [l for _, run_lines in ended for l in run_lines]
                for status, run_lines in ended:
                    self.assertEqual(status, 0, "".join(run_lines))
                self.assertFalse([l for l in lines if "not kept apart" in l], "".join(lines))
                # What goes is the killed run's; each rerun passes over its names while the other holds its lock
                # file, so that both may pass over some, which the next run removes.
                gone = set(left) - set(kept + back + locks) - {COMMIT_LOCK}
                removed = set(said(lines, "Warning: removed"))
                self.assertLessEqual(removed, gone, "".join(lines))
                self.assertLessEqual(set(said(lines, "Warning: a run that was putting")), set(kept + back),
                                     "".join(lines))
                self.assertLessEqual(set(said(lines, "Warning: left")), set(left), "".join(lines))
                self.assertEqual(set(hidden(d)) & gone, gone - removed, hidden(d))
                last = common.run(cmd(DRIVER, new), cwd=b)
                self.assertEqual(last.returncode, 0, last.err)
                self.assertEqual(set(said(last.err.splitlines(), "Warning: removed")), gone - removed, last.err)
                self.assertEqual([f for f in listing(d) if not f.startswith(".")], NAMES)
                self.assertEqual(sorted(set(hidden(d)) - {COMMIT_LOCK}), sorted(kept + locks), hidden(d))
                self.whole(d, new)

    def test_a_machine_whose_locks_do_not_meet(self):
        # A run through A stopped before each system call that puts a lock file in place (made at its name here:
        # FUSE makes no file without a name), and meanwhile a run through B on a machine whose locks no other
        # machine sees, writing another output in the same folder. That run may name the stopped run's files as
        # another kernel's, never remove them; the stopped run's lock file is still there; both end whole.
        beside_a_run_making_its_lock_files(self, {"LD_PRELOAD": FLOCK_RULES, "KORVA_TEST_FLOCK": "nolock"})

    def test_a_brick_restart_drops_the_locks_held(self):
        # What a run stands on when the brick restarts under it (killed, then started again by glusterd): an flock
        # lock held through A keeps none through B waiting afterwards, though A's descriptor still reaches the brick
        # (its LOCK_NB fails while B holds the lock). A client opens its descriptors again on the restarted brick a
        # moment after its mount answers (on a busy machine, seconds): until then they answer "File descriptor in bad
        # state", and are asked again.
        def ask(fd):
            """None when an exclusive lock on fd is granted at once, the BlockingIOError when it is refused."""
            for _ in range(300):
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    return None
                except BlockingIOError as e:
                    return e
                except OSError as e:
                    if e.errno != errno.EBADFD:
                        raise
                time.sleep(0.1)
            raise AssertionError("a descriptor still in a bad state 30 s after the brick's restart")

        a, b, _ = self.folder("brick_restart")
        held = os.open(os.path.join(a, "lock"), os.O_RDWR | os.O_CREAT, 0o644)
        other = None
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            other = os.open(os.path.join(b, "lock"), os.O_RDWR)
            self.assertIsInstance(ask(other), BlockingIOError)
            self.volume.restart_brick()
            self.assertIsNone(ask(other))
            self.assertIsInstance(ask(held), BlockingIOError)
        finally:
            for fd in (held, other):
                if fd is not None:
                    try:
                        os.close(fd)  # closed whatever it answers
                    except OSError:
                        pass

    def test_a_brick_restart_during_a_commit(self):
        # A run through A stopped in its commit with its o.bam in place, its index not yet (STOP@4), and a run through
        # B on another machine waiting for it; then the brick restarts, which drops every lock. The waiting run is
        # told that the file system is away, waits for it, and is granted the lock; a third run, started after the
        # restart through A (beside the stopped run) or through B, takes it in turn; in some rows one or thirty-two more
        # runs through B then write another output in the same folder (in the last, over earlier outputs copied in, so
        # that no claim of their names came before the first run's). The first run then goes on.
        # No output holds one run's data beside another's index, and every run exits 0, or fails naming the lock it
        # lost, the run that took it meanwhile, or the files it lost: the restart frees the live runs' own lock files
        # too, so that a run on the same machine as another may take it for an ended run and remove its files.
        earlier = os.path.join(self.local, "brick_commit_earlier")
        os.makedirs(earlier)
        common.run(cmd(DRIVER, EARLIER), cwd=earlier, check=True)
        subprocess.run(["samtools", "index", "-c", "o.bam"], cwd=earlier, check=True)
        for third_through, other_runs in (("A", 0), ("B", 0), ("B", 1), ("B", 32)):
            with self.subTest(third_through=third_through, other_runs=other_runs):
                a, b, d = self.folder("brick_commit_%s_%d" % (third_through, other_runs))
                if other_runs < 32:
                    common.run(cmd(DRIVER, EARLIER), cwd=a, check=True)
                    subprocess.run(["samtools", "index", "-c", "o.bam"], cwd=a, check=True)
                else:
                    for name in os.listdir(earlier):  # with their times: each index no older than its data
                        shutil.copy2(os.path.join(earlier, name), a)
                runs = [self.start(TESTALGOS, INTERVALS[0], a, {"KORVA_TEST_COMMIT_SIGNAL": "STOP@4"})]
                try:
                    runs[0].wait_stopped()
                    runs.append(self.start(DRIVER, INTERVALS[1], b, machine=True))
                    runs[1].wait_for_line("Waiting for another run")
                    self.volume.restart_brick()
                    runs.append(self.start(DRIVER, INTERVALS[2], a if third_through == "A" else b,
                                           machine=third_through == "B"))
                    ended = {k: runs[k].finish() for k in (1, 2)}
                    for k in range(other_runs):  # their claims come after the runs of o.bam
                        runs.append(self.start(DRIVER, INTERVALS[3], b, machine=True,
                                               outputs=["--algo", "ReadWriter", "x.bam"]))
                        ended[3 + k] = runs[3 + k].finish()
                        self.assertEqual(ended[3 + k][0], 0, "".join(ended[3 + k][1]))
                    runs[0].proc.send_signal(signal.SIGCONT)
                    ended[0] = runs[0].finish()
                finally:
                    for r in runs:
                        r.end()
                for k, (status, lines) in sorted(ended.items()):
                    err = "".join(lines)
                    self.assertIn(status, (0, 1), err)
                    self.assertNotIn("not kept apart", err)
                    if status:
                        self.assertTrue([l for l in lines if "lost the lock" in l or "is gone" in l or
                                         " at the same time, and may have written them" in l], err)
                self.assertTrue([l for l in ended[1][1] if l.startswith("Waiting for the file system of ")],
                                "".join(ended[1][1]))
                winner = self.which(d)
                self.assertIsNotNone(winner, "o.bam is no run's")
                self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(self.want[winner], "o.bam")))
                self.assertNotIn("o.bam.csi", listing(d))


    def test_a_brick_away_as_a_run_ends(self):
        # A run through A stopped just before it puts its outputs in place; the brick is killed, and once mount A
        # answers that it is not connected for the run's finished file too, the run goes on: it waits for the file
        # system ("Waiting for the file system of ..."), never takes its finished file for gone, and once the brick
        # is back it puts its outputs in place whole.
        a, _, d = self.folder("brick_away_at_the_end")
        run = self.start(TESTALGOS, INTERVALS[0], a, {"KORVA_TEST_COMMIT_SIGNAL": "STOP@0"})
        started = False
        try:
            run.wait_stopped()
            pending = [f for f in hidden(d) if f.startswith(".tmp-%d-" % run.proc.pid) and f.endswith("-o.bam")]
            self.assertEqual(len(pending), 1, hidden(d))
            self.volume.kill_brick()
            for _ in range(100):  # until mount A's cached attributes of the file have gone
                try:
                    os.lstat(os.path.join(a, pending[0]))
                except OSError:
                    break
                time.sleep(0.1)
            else:
                self.fail("mount A answers for the finished file with its brick killed: no premise")
            run.proc.send_signal(signal.SIGCONT)
            run.wait_for_line("Waiting for the file system of ")
            self.volume.start_brick()
            started = True
            status, lines = run.finish()
        finally:
            if not started:
                self.volume.start_brick()
            run.end()
        self.assertEqual(status, 0, "".join(lines))
        self.assertFalse([l for l in lines if "is gone" in l], "".join(lines))
        self.assertEqual([f for f in listing(d) if not f.startswith(".")], NAMES)
        self.whole(d, INTERVALS[0])
        self.assertTrue(set(hidden(d)) <= {COMMIT_LOCK}, hidden(d))

    def test_a_brick_away_while_a_run_writes(self):
        # A run through A writing a BAM, a VCF with its index and text reports stops itself as it merges its first
        # step (the hidden algo _StopAtMerge, given first); the brick is killed and the run goes on. Its next read or
        # write of a step file or output fails at once: it exits 1 with a line "Failed to ..." (or "<algo>: failed
        # to ...") naming the file and the reason, and no line of a failure without a file. Nothing is in place;
        # what it could not remove while the brick was away, a run through A after the restart clears, and its
        # outputs are whole.
        a, _, d = self.folder("brick_away_while_writing")
        outputs = ["--algo", "_StopAtMerge"] + OUTPUTS + ["--algo", "Haplotyper", "o.vcf.gz"]
        run = self.start(TESTALGOS, INTERVALS[0], a, outputs=outputs)
        started = False
        try:
            run.wait_stopped()
            self.volume.kill_brick()
            run.proc.send_signal(signal.SIGCONT)
            status, lines = run.finish()
            self.volume.start_brick()
            started = True
        finally:
            if not started:
                self.volume.start_brick()
            run.end()
        err = "".join(lines)
        self.assertEqual(status, 1, err)
        lines = err.split("\nsw version:")[0].splitlines()
        files = r"(\.steps-|\.tmp-|o\.bam|o\.vcf\.gz|m\.txt|s\.txt)"
        away = ("Transport endpoint is not connected", "File descriptor in bad state", "Input/output error",
                "Software caused connection abort")
        self.assertTrue([l for l in lines if re.search(r"(^|: )[Ff]ailed to .*%s.*(%s)$" % (files, "|".join(away)), l)],
                        err)
        told = [l for l in lines if re.search(r"[Ff]ail|[Ee]rror|cannot|corrupt|" + "|".join(away), l)]
        self.assertFalse([l for l in told if not re.search(files, l)], err)
        self.assertEqual([f for f in listing(d) if not f.startswith(".")], [])
        status, lines = self.start(DRIVER, INTERVALS[0], a, outputs=OUTPUTS + ["--algo", "Haplotyper", "o.vcf.gz"]).finish()
        self.assertEqual(status, 0, "".join(lines))
        self.assertEqual([f for f in listing(d) if not f.startswith(".")], sorted(NAMES + ["o.vcf.gz", "o.vcf.gz.tbi"]))
        self.whole(d, INTERVALS[0])
        self.assertTrue(set(hidden(d)) <= {COMMIT_LOCK}, hidden(d))

class SshfsMounts(unittest.TestCase):
    """Runs through mounts A and B of one SFTP share (sshfs), whose flock locks do not meet: a lock taken through
    one mount keeps none through the other waiting, as between two machines that mount an NFS share "nolock". Runs
    through B are on another machine (another boot id)."""

    @classmethod
    def setUpClass(cls):
        cls.share = sshfs.Share(common.WORK_ROOT)
        cls.addClassCleanup(cls.share.remove)
        cls.share.start()
        print("sshfs share and both mounts ready in %.1f s" % cls.share.setup_seconds, flush=True)
        cls.other_machine = glusterfs.new_boot_id()
        cls.local = local_folder(cls.share.root)
        # What the runs put in place, made in a local folder.
        cls.want = {}
        for interval, outputs in ((INTERVALS[0], OUTPUTS), (INTERVALS[1], OUTPUTS),
                                  (INTERVALS[3], ["--algo", "ReadWriter", "x.bam"])):
            d = cls.want[interval] = os.path.join(cls.local, "want_" + interval.replace(":", "_"))
            os.makedirs(d)
            common.run(cmd(DRIVER, interval, outputs), cwd=d, check=True)

    # The same comparison as on the GlusterFS volume.
    whole = SharedMounts.whole

    def folder(self, name):
        """A new folder in the share (made through mount A): its paths through mounts A and B, and in the folder
        served, where the outputs are checked (each mount keeps the names and attributes it has seen for a while,
        and would show a file that the other mount has replaced)."""
        os.makedirs(self.share.path("A", name))
        return self.share.path("A", name), self.share.path("B", name), self.share.on_server(name)

    def start(self, binary, interval, cwd, env=None, machine=False, outputs=OUTPUTS):
        argv = cmd(binary, interval, outputs)
        if machine:
            argv = self.share.as_machine(argv, self.other_machine)
        return Run(argv, cwd, dict(os.environ, **(env or {})))

    def test_the_mounts_locks_do_not_meet(self):
        # What the test below stands on: an flock lock taken through A keeps another through A waiting, and none
        # through B.
        self.assertEqual(self.share.locks_meet(), {"A": True, "B": False})

    def test_runs_at_once_each_its_own_output(self):
        # Runs in one folder, each writing an output of its own, through both mounts: a run through each mount, both
        # stopped in their commits before their first change, then let go; then sixteen runs at once, three times.
        # The locks of the two mounts do not meet, so a run through each holds the folder's commit lock and has added
        # its claim there, but none changes a name of another's: none stops.
        runs_each_their_own_output(self, "own_outputs_stopped", 2, stopped=True)
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                runs_each_their_own_output(self, "own_outputs_%d" % attempt, 16)

    def test_first_commits_in_a_new_folder_at_once(self):
        # Two runs, one through each mount, each writing an output of its own into a folder that has no commit lock
        # yet, both stopped just before they take it and let go together: both create the lock file exclusively at
        # once, and sshfs answers the one that loses EPERM (not EEXIST). Neither fails: the lock file is there, and
        # it is taken. Ten rounds, as the moment varies.
        for attempt in range(10):
            with self.subTest(attempt=attempt):
                runs_each_their_own_output(self, "first_commit_%d" % attempt, 2, stopped=True, at=0)

    def test_reruns_of_their_own_outputs_at_once(self):
        # Two runs, one through each mount (the one through B on another machine), each rewrite an output of their own
        # that an earlier run made in the folder, so that a claim of its names is in the folder's commit lock. Both are
        # stopped just before their commits and let go together: they take the lock at the same moment and, in some
        # rounds, both write their claims in one place. Neither stops: a run of other outputs never stops a run, and
        # the one written over makes its claim anew. Many rounds, as the moment varies.
        for attempt in range(40):
            with self.subTest(attempt=attempt):
                runs_each_their_own_output(self, "reruns_%d" % attempt, 2, stopped=True, at=0, rerun=True)

    def test_a_snapshot_of_the_folder(self):
        # A results folder, and a snapshot of it made on the server with cp -al, whose commit lock is the same file by a
        # hard link (sshfs shows each name as a file of its own, with one link). A run through A writing results/o.bam
        # is stopped in its commit before its first change; meanwhile a run through B on another machine writes the
        # same names in the snapshot: its claim names the snapshot's files, not those of results, and stops nothing.
        # Both end whole.
        a, b, d = self.folder("snapshot")
        os.makedirs(os.path.join(a, "results"))
        common.run(cmd(DRIVER, INTERVALS[1]), cwd=os.path.join(a, "results"), check=True)
        subprocess.run(["cp", "-al", os.path.join(d, "results"), os.path.join(d, "snap")], check=True)
        runs = [self.start(TESTALGOS, INTERVALS[0], os.path.join(a, "results"), {"KORVA_TEST_COMMIT_SIGNAL": "STOP@1"})]
        try:
            runs[0].wait_stopped()
            runs.append(self.start(DRIVER, INTERVALS[1], os.path.join(b, "snap"), machine=True))
            ended = [runs[1].finish()]
            runs[0].proc.send_signal(signal.SIGCONT)
            ended.append(runs[0].finish())
        finally:
            for r in runs:
                r.end()
        for status, lines in ended:
            self.assertEqual(status, 0, "".join(lines))
        self.whole(os.path.join(d, "results"), INTERVALS[0])
        self.whole(os.path.join(d, "snap"), INTERVALS[1])

    def test_two_runs_of_one_output_through_both_mounts(self):
        # A run through A and a run through B on another machine write the same outputs, each stopped in its commit
        # before its first change; the run through B goes on first and ends whole. The run through A then finds the
        # other's text in the folder's commit lock: it stops, saying what it saw, and the other's outputs stay whole.
        a, b, d = self.folder("one_output")
        runs = [self.start(TESTALGOS, INTERVALS[0], a, {"KORVA_TEST_COMMIT_SIGNAL": "STOP@1"})]
        try:
            runs[0].wait_stopped()
            runs.append(self.start(TESTALGOS, INTERVALS[1], b, {"KORVA_TEST_COMMIT_SIGNAL": "STOP@1"}, machine=True))
            runs[1].wait_stopped()
            runs[1].proc.send_signal(signal.SIGCONT)
            status, lines = runs[1].finish()
            self.assertEqual(status, 0, "".join(lines))
            runs[0].proc.send_signal(signal.SIGCONT)
            status, lines = runs[0].finish()
        finally:
            for r in runs:
                r.end()
        self.assertEqual(status, 1, "".join(lines))
        self.assertTrue([l for l in lines if l.startswith("Failed to put o.bam, s.txt, m.txt in place: another run "
                                                          "(process %d on " % runs[1].proc.pid)], "".join(lines))
        self.whole(d, INTERVALS[1])
        self.assertTrue(set(hidden(d)) <= {COMMIT_LOCK}, hidden(d))

    def test_a_run_paused_in_its_commit_then_runs_through_the_other_mount(self):
        # A run through A writing over earlier outputs, stopped before each change of its commit but the first (steps 2
        # to 5: o.bam, its index, s.txt, m.txt), and
        # meanwhile a run through B writing the same outputs, which ends whole; in some rows a third run through B then
        # writes another output in the same folder, and its claim comes last. The runs through B are on another
        # machine, or in one row on this one (two mounts of one share on one machine).
        # In one more row the run through B is itself stopped before its first change while the first goes on. The
        # locks of the two mounts do not meet: the first run stops when it finds the later run's claim of its names,
        # whatever claims came after, naming that run; the later run ends whole, and so do its outputs. What the first
        # run kept aside of them is named with the command that puts it back.
        second = INTERVALS[1]
        earlier = os.path.join(self.local, "paused_earlier")
        os.makedirs(earlier)
        common.run(cmd(DRIVER, EARLIER), cwd=earlier, check=True)
        # (the step, a third run, the run through B stopped first, the runs through B on another machine)
        rows = [(step, third, False, True) for step in (2, 3, 4, 5) for third in (False, True)]
        rows += [(4, True, False, False), (4, False, True, True)]
        for step, third, second_stopped, machine in rows:
            with self.subTest(step=step, third=third, second_stopped=second_stopped, other_machine=machine):
                a, b, d = self.folder("paused_%d_%s_%s_%s" % (step, third, second_stopped, machine))
                for name in os.listdir(earlier):
                    shutil.copy2(os.path.join(earlier, name), a)
                runs = [self.start(TESTALGOS, INTERVALS[0], a, {"KORVA_TEST_COMMIT_SIGNAL": "STOP@%d" % step})]
                try:
                    runs[0].wait_stopped()
                    runs.append(self.start(TESTALGOS, second, b, machine=machine,
                                           env={"KORVA_TEST_COMMIT_SIGNAL": "STOP@1"} if second_stopped else None))
                    if second_stopped:
                        runs[1].wait_stopped()
                        runs[0].proc.send_signal(signal.SIGCONT)
                        first = runs[0].finish()
                        runs[1].proc.send_signal(signal.SIGCONT)
                        status, lines = runs[1].finish()
                    else:
                        status, lines = runs[1].finish()
                    self.assertEqual(status, 0, "".join(lines))
                    if third:
                        runs.append(self.start(DRIVER, INTERVALS[3], b, machine=machine,
                                               outputs=["--algo", "ReadWriter", "x.bam"]))
                        status, lines = runs[2].finish()
                        self.assertEqual(status, 0, "".join(lines))
                    if not second_stopped:
                        runs[0].proc.send_signal(signal.SIGCONT)
                        first = runs[0].finish()
                finally:
                    for r in runs:
                        r.end()
                self.assertEqual(first[0], 1, "".join(first[1]))
                self.assertTrue([l for l in first[1] if l.startswith(
                    "Failed to put o.bam, s.txt, m.txt in place: another run (process %d on " % runs[1].proc.pid)],
                    "".join(first[1]))
                self.whole(d, second)
                # The earlier o.bam the first run had replaced stays aside, named with the command that puts it back
                # with its index, over the later run's: run from another folder it does so; run again, it fails and
                # changes nothing.
                named = [l for l in first[1] if l.startswith("Warning: the earlier o.bam was not put back, as another "
                                                             "run may have written it since: ")]
                if step >= 3 and machine:
                    self.assertEqual(len(named), 1, "".join(first[1]))
                for line in named:
                    subprocess.run(["sh", "-c", common.command_of(line)], cwd=self.local, check=True)
                    for name in ("o.bam", "o.bam.bai"):
                        with open(os.path.join(d, name), "rb") as f, open(os.path.join(earlier, name), "rb") as g:
                            self.assertEqual(f.read(), g.read(), name)
                    before = {n: os.path.getsize(os.path.join(d, n)) for n in listing(d)}
                    again = subprocess.run(["sh", "-c", common.command_of(line)], cwd=self.local, capture_output=True)
                    self.assertNotEqual(again.returncode, 0, again.stderr)
                    self.assertEqual({n: os.path.getsize(os.path.join(d, n)) for n in listing(d)}, before)

    def test_a_stopped_run_puts_no_index_beside_another_runs_data(self):
        # A run through A writing over earlier outputs is stopped with its new data in place, its index not yet; a run
        # through B on another machine writes the same names and is killed with its data in place, before its index.
        # The first run, let go, stops for that run's claim. Through sshfs it cannot show that the data in place is its
        # own (names show no identities of files), so its new index stays aside, named, and the other run's data is
        # left without an index, never beside this run's. A BAM, and a compressed VCF; and a BAM of a run whose hard
        # links fail, which keeps its earlier files aside by renaming them (a renamed file keeps its number, which
        # proves nothing of the names).
        def records(path):
            with gzip.open(path, "rt") as f:
                return [l for l in f if not l.startswith("#")]

        for label, outputs, env in (("bam", OUTPUTS, {}), ("vcf.gz", ["--algo", "Genotyper", "o.vcf.gz"], {}),
                                    ("bam without hard links", OUTPUTS, {"KORVA_TEST_COMMIT_LINK": "EPERM"})):
            with self.subTest(label):
                data = "o." + label.split()[0]
                want = os.path.join(self.local, "index_beside_want_" + label.replace(" ", "_"))
                os.makedirs(want)
                common.run(cmd(DRIVER, INTERVALS[1], outputs), cwd=want, check=True)
                a, b, d = self.folder("index_beside_" + label.replace(" ", "_"))
                common.run(cmd(DRIVER, EARLIER, outputs), cwd=a, check=True)
                runs = [self.start(TESTALGOS, INTERVALS[0], a, dict(env, KORVA_TEST_COMMIT_SIGNAL="STOP@3"),
                                   outputs=outputs)]
                try:
                    runs[0].wait_stopped()
                    runs.append(self.start(TESTALGOS, INTERVALS[1], b, {"KORVA_TEST_COMMIT_SIGNAL": "KILL@2"},
                                           machine=True, outputs=outputs))
                    self.assertEqual(runs[1].finish()[0], -signal.SIGKILL, "".join(runs[1].err.lines))
                    runs[0].proc.send_signal(signal.SIGCONT)
                    status, lines = runs[0].finish()
                finally:
                    for r in runs:
                        r.end()
                self.assertEqual(status, 1, "".join(lines))
                if data == "o.bam":
                    self.assertEqual(reads(os.path.join(d, data)), reads(os.path.join(want, data)))
                else:
                    self.assertEqual(records(os.path.join(d, data)), records(os.path.join(want, data)))
                self.assertFalse([f for f in listing(d) if f.startswith(data + ".")], listing(d))
                named = [l for l in lines if l.startswith("Warning: the new index of %s was not put in place" % data)]
                self.assertEqual(len(named), 1, "".join(lines))
                # The next run through the same mount, on this machine, shows that the stopped run ended, and removes
                # the index it left.
                kept = named[0].rsplit(": ", 1)[1].split(" holds it")[0]
                again = common.run(cmd(DRIVER, INTERVALS[1], outputs), cwd=a)
                self.assertEqual(again.returncode, 0, again.err)
                self.assertIn(kept, again.err)
                self.assertNotIn(os.path.basename(kept), listing(d))

    def test_outputs_of_one_stem(self):
        # A run through A rewriting s.bam, with an earlier index s.bai under its stem, is stopped in its commit before
        # its first change; meanwhile a run through B on another machine writes another output of the stem "s": a text
        # report s, a VCF s, s.cram. They change no file of each other's: neither stops, and s.bam ends with its data
        # and index and no s.bai, which the report and the VCF leave to it (and s.bam removes).
        bam = ["--algo", "ReadWriter", "s.bam"]
        want = os.path.join(self.local, "stem_want")
        os.makedirs(want)
        common.run(cmd(DRIVER, INTERVALS[0], bam), cwd=want, check=True)
        for label, theirs in (("a report s", ["--algo", "AlignmentStat", "s"]), ("a VCF s", ["--algo", "Genotyper", "s"]),
                              ("s.cram", ["--algo", "ReadWriter", "s.cram"])):
            with self.subTest(label):
                a, b, d = self.folder("stem_" + label.replace(" ", "_"))
                common.run(cmd(DRIVER, EARLIER, bam), cwd=a, check=True)
                shutil.copy(os.path.join(d, "s.bam.bai"), os.path.join(d, "s.bai"))
                runs = [self.start(TESTALGOS, INTERVALS[0], a, {"KORVA_TEST_COMMIT_SIGNAL": "STOP@1"}, outputs=bam)]
                try:
                    runs[0].wait_stopped()
                    runs.append(self.start(DRIVER, INTERVALS[1], b, machine=True, outputs=theirs))
                    status, lines = runs[1].finish()
                    self.assertEqual(status, 0, "".join(lines))
                    runs[0].proc.send_signal(signal.SIGCONT)
                    status, lines = runs[0].finish()
                finally:
                    for r in runs:
                        r.end()
                self.assertEqual(status, 0, "".join(lines))
                self.assertEqual(reads(os.path.join(d, "s.bam")), reads(os.path.join(want, "s.bam")))
                self.assertEqual(idxstats(os.path.join(d, "s.bam")), idxstats(os.path.join(want, "s.bam")))
                self.assertNotIn("s.bai", listing(d))

    def test_an_earlier_index_removed_through_the_server(self):
        # Earlier outputs in place with a .bai and a .csi; a run through A stopped just before its commit, and both
        # indexes looked at through A, then removed on the server (another machine's run, or the server itself):
        # mount A still shows them for a while. The run's commit is told by the server that they are gone, which is
        # what it meant to do: it ends whole.
        a, _, d = self.folder("index_gone")
        common.run(cmd(DRIVER, EARLIER), cwd=a, check=True)
        subprocess.run(["samtools", "index", "-c", "o.bam"], cwd=a, check=True)
        run = self.start(TESTALGOS, INTERVALS[0], a, {"KORVA_TEST_COMMIT_SIGNAL": "STOP@0"})
        try:
            run.wait_stopped()
            for index in ("o.bam.bai", "o.bam.csi"):
                os.stat(os.path.join(a, index))
                os.remove(os.path.join(d, index))
                self.assertTrue(os.path.exists(os.path.join(a, index)), "mount A shows no removed name: no premise")
            run.proc.send_signal(signal.SIGCONT)
            status, lines = run.finish()
        finally:
            run.end()
        self.assertEqual(status, 0, "".join(lines))
        self.whole(d, INTERVALS[0])
        self.assertTrue(set(hidden(d)) <= {COMMIT_LOCK}, hidden(d))

    def test_a_swept_lock_file_is_let_go(self):
        # A run through A killed before its commit leaves its names; the next run through A removes them, its
        # lock file last, and lets that go at once: while it is stopped before its own commit, the folder holds no
        # hidden name of a removed file still open (sshfs shows one as ".fuse_hidden...").
        a, _, d = self.folder("swept")
        killed = common.run(cmd(TESTALGOS, INTERVALS[0]), cwd=a, env=dict(os.environ,
                                                                          KORVA_TEST_COMMIT_SIGNAL="KILL@0"))
        self.assertEqual(killed.returncode, -signal.SIGKILL, killed.err)
        left = hidden(d)
        self.assertTrue(left)
        run = self.start(TESTALGOS, INTERVALS[0], a, {"KORVA_TEST_COMMIT_SIGNAL": "STOP@0"})
        try:
            run.wait_stopped()
            self.assertFalse(set(left) & set(hidden(d)), hidden(d))
            self.assertFalse([f for f in listing(d) if f.startswith(".fuse_hidden")], listing(d))
            run.proc.send_signal(signal.SIGCONT)
            status, lines = run.finish()
        finally:
            run.end()
        self.assertEqual(status, 0, "".join(lines))
        self.assertEqual(set(said(lines, "Warning: removed")), set(left), "".join(lines))
        self.whole(d, INTERVALS[0])

    def test_a_failing_commit_puts_the_earlier_output_back_whole(self):
        # sshfs numbers inodes by name, so that a hard link shows another inode than its file. A run through A whose
        # commit fails at each change once its o.bam is in place puts every earlier file back: the earlier o.bam
        # with both its indexes.
        earlier = os.path.join(self.local, "failing_earlier")
        os.makedirs(earlier)
        common.run(cmd(DRIVER, EARLIER), cwd=earlier, check=True)
        subprocess.run(["samtools", "index", "-c", "o.bam"], cwd=earlier, check=True)
        for step in (4, 5, 6):  # the o.bam.bai, m.txt and s.txt renames
            with self.subTest(step=step):
                a, _, d = self.folder("failing_%d" % step)
                for name in os.listdir(earlier):
                    shutil.copy2(os.path.join(earlier, name), a)
                p = common.run(cmd(TESTALGOS, INTERVALS[0]), cwd=a,
                               env=dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="FAIL@%d" % step))
                self.assertEqual(p.returncode, 1, p.err)
                self.assertNotIn("could not be put back", p.err)
                self.assertEqual([f for f in listing(d) if not f.startswith(".")], listing(earlier))
                self.assertTrue(set(hidden(d)) <= {COMMIT_LOCK}, hidden(d))
                for name in listing(earlier):
                    with open(os.path.join(d, name), "rb") as f, open(os.path.join(earlier, name), "rb") as g:
                        self.assertEqual(f.read(), g.read(), name)

    def test_an_index_written_meanwhile_by_another_program(self):
        # A run through A stopped with its new o.bam in place over an earlier one, its index not yet; another program
        # indexes the new o.bam through A, then the run's next change fails. The earlier o.bam stays kept aside, named
        # with the command that puts it back, rather than going back beside that index; the command does so.
        earlier = os.path.join(self.local, "foreign_earlier")
        os.makedirs(earlier)
        common.run(cmd(DRIVER, EARLIER), cwd=earlier, check=True)
        subprocess.run(["samtools", "index", "-c", "o.bam"], cwd=earlier, check=True)
        a, _, d = self.folder("foreign_index")
        for name in os.listdir(earlier):
            shutil.copy2(os.path.join(earlier, name), a)
        run = self.start(TESTALGOS, INTERVALS[0], a, {"KORVA_TEST_COMMIT_SIGNAL": "STOP@4,FAIL@4"})
        try:
            run.wait_stopped()
            subprocess.run(["samtools", "index", "o.bam"], cwd=a, check=True)
            run.proc.send_signal(signal.SIGCONT)
            status, lines = run.finish()
        finally:
            run.end()
        self.assertEqual(status, 1, "".join(lines))
        self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(self.want[INTERVALS[0]], "o.bam")))
        self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(self.want[INTERVALS[0]], "o.bam")))
        named = [l for l in lines if l.startswith("Warning: the earlier o.bam was not put back, as o.bam.bai holds")]
        self.assertEqual(len(named), 1, "".join(lines))
        subprocess.run(["sh", "-c", common.command_of(named[0])], cwd=self.local, check=True)
        for name in listing(earlier):
            with open(os.path.join(d, name), "rb") as f, open(os.path.join(earlier, name), "rb") as g:
                self.assertEqual(f.read(), g.read(), name)

    def test_a_kept_output_put_back_through_each_mount(self):
        # A run through A killed in its commit with its o.bam in place (KILL@3: the earlier o.bam and its index kept
        # aside); then a run through A and one through B on another machine, each failing in its commit, name the kept
        # output with the command that puts it back, each through the folder's path as its mount shows it. The
        # command printed through A is run, then the one printed through B while mount B still shows the kept names:
        # that one fails without changing anything, and the folder holds the earlier data with its own index.
        earlier = os.path.join(self.local, "put_back_earlier")
        os.makedirs(earlier)
        common.run(cmd(DRIVER, INTERVALS[1]), cwd=earlier, check=True)
        a, b, d = self.folder("put_back")
        for name in os.listdir(earlier):
            shutil.copy2(os.path.join(earlier, name), a)
        killed = common.run(cmd(TESTALGOS, INTERVALS[0]), cwd=a, env=dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="KILL@3"))
        self.assertEqual(killed.returncode, -signal.SIGKILL, killed.err)
        kept = sorted(f for f in os.listdir(d) if f.startswith(".old-"))
        self.assertEqual([k.split("-", 3)[3] for k in kept], ["o.bam", "o.bam.bai"], kept)
        commands = {}
        for m, cwd in (("A", a), ("B", b)):
            argv = cmd(TESTALGOS, INTERVALS[0])
            p = common.run(self.share.as_machine(argv, self.other_machine) if m == "B" else argv, cwd=cwd,
                           env=dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="FAIL@1"))
            self.assertEqual(p.returncode, 1, p.err)
            named = [common.command_of(l) for l in p.err.splitlines() if "to put it back" in l]
            self.assertEqual(len(named), 1, p.err)
            self.assertTrue(named[0].startswith("cd -- " + self.share.path(m, "put_back") + " "), named[0])
            commands[m] = named[0]
        subprocess.run(["sh", "-c", commands["A"]], cwd=self.local, check=True)
        self.assertTrue(os.path.lexists(os.path.join(b, kept[0])), "mount B shows no removed name: no premise")
        again = subprocess.run(["sh", "-c", commands["B"]], cwd=self.local, capture_output=True)
        self.assertNotEqual(again.returncode, 0, commands["B"])
        self.assertEqual(sorted(f for f in os.listdir(d) if f.startswith((".old-", "o."))), ["o.bam", "o.bam.bai"])
        for name in ("o.bam", "o.bam.bai"):
            with open(os.path.join(d, name), "rb") as f, open(os.path.join(earlier, name), "rb") as g:
                self.assertEqual(f.read(), g.read(), name)

    def test_a_machine_whose_locks_do_not_meet(self):
        # A run through A stopped before each system call that puts a lock file in place (made at its name: FUSE
        # makes no file without a name), and meanwhile a run through B on another machine, writing another output
        # in the same folder: its flock on the stopped run's lock file is granted as if no lock were held. It may name
        # the stopped run's files as another kernel's, never remove them; they are still there when it ends; the
        # stopped run then goes on, and both end whole. Some step stops the run with its lock file in place and
        # still empty (made, not yet written).
        empty = beside_a_run_making_its_lock_files(self)
        self.assertTrue(empty, "no lock step found the stopped run's lock file empty")


# A python program that sleeps; what follows it on its command line is only a mark.
SLEEPER = "import time; time.sleep(600)"
# A stand-in for the driver: it starts a command of its own outside the root (as a run starts a mapping command),
# prints that command's process id, and sleeps. Its first argument is the mark of the command's command line.
FAKE_DRIVER = """#!%s
import subprocess, sys, time
child = subprocess.Popen([sys.executable, "-c", %r, sys.argv[1]], cwd="/", stdout=subprocess.DEVNULL)
print(child.pid, flush=True)
time.sleep(600)
""" % (sys.executable, SLEEPER)


def holds(pid, mark):
    """Whether process pid runs with mark on its command line (an ended process, a zombie, holds none)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return mark.encode() in f.read()
    except OSError:
        return False


def wait_holding(pid, mark):
    """Waits until process pid shows mark on its command line: the kernel lets the process's parent go on as its
    exec closes its files, a moment before it shows the new command line."""
    for _ in range(200):
        if holds(pid, mark):
            return
        time.sleep(0.05)
    raise AssertionError("process %d shows no %s on its command line" % (pid, mark))


def comm(pid):
    with open("/proc/%d/comm" % pid) as f:
        return f.read().strip()


class LeftoversTakenDown(unittest.TestCase):
    """What a killed run left in its root: the programs the harness started there are ended, a person's shell or
    pager there keeps running, and the root goes. On a root of the test's own named as a run that ended would have
    named it; no mount, network namespace, root or FUSE needed."""

    def setUp(self):
        os.makedirs(common.WORK_ROOT, exist_ok=True)
        self.parent = os.path.realpath(tempfile.mkdtemp(prefix="leftovers-", dir=common.WORK_ROOT))
        self.addCleanup(shutil.rmtree, self.parent, ignore_errors=True)

    def start(self, argv, cwd, stdout=subprocess.DEVNULL):
        proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout)
        self.addCleanup(self.end, proc)
        return proc

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        if proc.stdout:
            proc.stdout.close()

    @staticmethod
    def end_command(pid, mark):
        """Ends process pid, a command that a process of the test started, if it still runs (its mark tells it
        from another that took its id since)."""
        if holds(pid, mark):
            os.kill(pid, signal.SIGKILL)

    def test_only_the_harness_programs_end(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        root = tempfile.mkdtemp(prefix="korva-sshfs-%d-" % ended.pid, dir=self.parent)
        os.makedirs(os.path.join(root, "log"))

        def program(name):
            """A copy of sleep in root named as one of the harness's programs."""
            path = os.path.join(root, name)
            shutil.copy(shutil.which("sleep"), path)
            return path

        # A person's pager with its working folder in the root, and a viewer of a log there started elsewhere.
        log = os.path.join(root, "log", "glusterd.log")
        people = [self.start(["sleep", "600"], root), self.start([sys.executable, "-c", SLEEPER, log], self.parent)]
        wait_holding(people[1].pid, log)
        # The harness's: an SFTP server and a run of driver-testalgos (a name the kernel cuts to 15 characters).
        harness = [self.start([program(name), "600"], root) for name in ("sftp-server", "driver-testalgos")]
        # A run of the driver, and the command it started outside the root: found only as the run's descendant.
        driver = os.path.join(root, "driver")
        with open(driver, "w") as f:
            f.write(FAKE_DRIVER)
        os.chmod(driver, 0o755)
        harness.append(self.start([driver, self.parent], root, stdout=subprocess.PIPE))
        command = int(harness[-1].stdout.readline())
        self.addCleanup(self.end_command, command, self.parent)
        wait_holding(command, self.parent)
        taken = {p.pid: comm(p.pid) for p in harness}
        taken[command] = comm(command)

        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            glusterfs.take_down_leftovers(self.parent)

        # take_down_leftovers waits until each process it ends is gone or a zombie: poll() finds the end at once.
        for p in harness:
            self.assertEqual(p.poll(), -signal.SIGKILL, p.args)
        self.assertFalse(holds(command, self.parent), "the driver's command still runs")
        for p in people:
            self.assertIsNone(p.poll(), "a person's process was ended: %s" % p.args)
        self.assertFalse(os.path.exists(root), root)
        # The processes named are those ended, and no other.
        self.assertIn("Took down what process %d left in %s: processes %s; mounts none\n" % (
            ended.pid, root, ", ".join("%d (%s)" % p for p in sorted(taken.items()))), out.getvalue())


if __name__ == "__main__":
    common.main()

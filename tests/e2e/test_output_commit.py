"""End-to-end tests of how a run puts its outputs in place: all of them or none, in one stretch that signals wait for,
cut by SIGKILL at any step without an index beside other data, put back when a step fails; indexes beside the data
with no earlier index left; streams written as they are, where they stand (appended to); loops of links refused;
CRAM output on a full device and a failed CRAM open that removes nothing; what killed runs leave removed by the next
run of the same names, and nothing else; output names up to the longest file name.

Signals and failures come from the test hook of driver-testalgos (KORVA_TEST_COMMIT_SIGNAL=SIGNAL@STEP raises SIGNAL
at step STEP of the final commit: 0 just before it, then before each removal or rename and after the end;
FAIL@STEP makes the change after step STEP fail), never from timing.
"""
import contextlib
import errno
import fcntl
import gzip
import os
import re
import resource
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import claims
import common
import exfat
from common import LinesOf, idxstats, reads, text

LEFTOVER = (".tmp-", ".steps-", ".old-")
COMMIT_LOCK = ".tmp-commit-lock"  # held by a run putting its outputs in place in the folder

DRIVER = common.binary("driver")
TESTALGOS = common.binary("driver-testalgos")
GUARD = common.fixture("guard")
WORK = common.workdir("output_commit")
REF = os.path.join(GUARD, "ref.fa")
TUMOR = os.path.join(GUARD, "tumor.bam")
READS = ["-t", "2", "-r", REF, "-i", TUMOR]
EARLIER = ["--interval", "chr1:1-40000"]
LATER = ["--interval", "chr1:40001-160000"]
TRUTH_PARAM = "truth,known=false,training=true,truth=true,prior=15.0"
VARCAL = ["-t", "2", "-r", common.fixture("ref.fa"), "--algo", "VarCal", "--vcf", common.fixture("calls.vcf.gz"),
          "--resource", common.fixture("truth.vcf.gz"), "--resource_param", TRUTH_PARAM, "--annotation", "QD",
          "--annotation", "MQ", "--annotation", "FS", "--max_gaussians", "2"]
NOBODY = 65534
CALLS = common.fixture("calls.vcf.gz")  # a BGZF VCF with its .tbi


def folder(name):
    d = os.path.join(WORK, name)
    os.makedirs(d)
    return d


def listing(d):
    return sorted(os.listdir(d))


def snapshot(d):
    """Every entry of d: a link's target, a file's bytes, a folder's entries, another entry's type."""
    out = {}
    for name in os.listdir(d):
        p = os.path.join(d, name)
        if os.path.islink(p):
            out[name] = ("link", os.readlink(p))
        elif os.path.isdir(p):
            out[name] = ("folder", sorted(os.listdir(p)))
        elif not os.path.isfile(p):  # a FIFO, which would not be read without a writer
            out[name] = ("other", stat.S_IFMT(os.lstat(p).st_mode))
        else:
            with open(p, "rb") as f:
                out[name] = ("file", f.read())
    return out


def said(err, beginning):
    """The names the warning lines of err that begin so list: the kept-aside files a line on them names, else after
    "rm -r -- " or "rm -- " when the line gives a command, else after its last ": " (", " between names)."""
    names = []
    for line in err.splitlines():
        if not line.startswith(beginning):
            continue
        if "kept aside" in line:
            names += common.kept_named(line)
            continue
        for rm in ("rm -r -- ", "rm -- "):
            if rm in line:
                names += line.split(rm, 1)[1].split(" ")
                break
        else:
            names += line.rsplit(": ", 1)[1].split(", ")
    return names


def kernel():
    with open("/proc/sys/kernel/random/boot_id") as f:
        return f.read().strip()


def hidden(d):
    return sorted(f for f in os.listdir(d) if f.startswith("."))


def run_twice_elsewhere(test, command, d):
    """Runs a command a run printed, in a shell, from a folder of its own beside d: it succeeds; run again, it fails and
    changes nothing in d or there."""
    elsewhere = tempfile.mkdtemp(prefix="elsewhere-", dir=os.path.dirname(d))
    subprocess.run(["sh", "-c", command], cwd=elsewhere, check=True)
    after = snapshot(d)
    again = subprocess.run(["sh", "-c", command], cwd=elsewhere, capture_output=True)
    test.assertNotEqual(again.returncode, 0, command)
    test.assertEqual(snapshot(d), after, command)
    test.assertEqual(os.listdir(elsewhere), [], command)


def dead_pid():
    """The process id of a process that has ended."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def unprivileged():
    """Keyword arguments that run a command as an unprivileged user when the tests run as root (permissions are
    not checked for root)."""
    return {"user": NOBODY, "group": NOBODY, "extra_groups": []} if os.geteuid() == 0 else {}


def writable(d):
    """Lets the unprivileged user write the folder d."""
    if os.geteuid() == 0:
        os.chown(d, NOBODY, NOBODY)


FLOCK_RULES = common.binary("libkorva_flock_rules.so")


def rules(rule, env=None):
    """The environment of a run given flock's rules of another file system by a preloaded library of the tests'
    (tests/support/flock_rules.c): "nfs" (a write lock only through a descriptor open for writing, and no file
    without a name, NFS's file system type, a verifier in the times of a file made exclusively), "ENOSYS" or "ENOLCK"
    (no flock at all); None: this machine's own."""
    env = dict(os.environ if env is None else env)
    if rule:
        env.update(LD_PRELOAD=FLOCK_RULES, KORVA_TEST_FLOCK=rule)
    return env


def kept_lock(rule):
    """What a run leaves beside its outputs under flock's rule: on NFS, the folder's commit lock, which stays."""
    return [COMMIT_LOCK] if rule == "nfs" else []


COLLEAGUE = {"user": NOBODY - 1, "group": NOBODY, "extra_groups": []}  # another user of nobody's group


class ForAnotherUser:
    """A place where the unprivileged user reaches what its runs need: the build folder (binaries, fixtures, WORK)
    may lie where only its owner can enter, as root's home in a container. A folder of the test's own under the
    system temporary folder (mode 0755, removed when the test ends) holds copies of the binaries given and of the
    inputs of READS, and the test's folders. The test is skipped when that user cannot reach the copies either."""

    def __init__(self, test, *binaries):
        self.root = tempfile.mkdtemp(prefix="korva-output-commit-")
        test.addCleanup(self.remove)
        os.chmod(self.root, 0o755)
        self.copies = {}
        for path, mode in [(b, 0o755) for b in binaries] + [(f, 0o644) for f in (REF, REF + ".fai", TUMOR,
                                                                                  TUMOR + ".bai")]:
            copy = self.copies[path] = os.path.join(self.root, os.path.basename(path))
            shutil.copyfile(path, copy)
            os.chmod(copy, mode)
            if common.run(["test", "-x" if mode & 0o111 else "-r", copy], **unprivileged()).returncode != 0:
                test.skipTest("the unprivileged user cannot reach %s" % copy)

    def folder(self, name):
        d = os.path.join(self.root, name)
        os.makedirs(d)
        os.chmod(d, 0o755)
        return d

    def run(self, cmd, **kw):
        """common.run with the copies in place of the binaries and inputs cmd names."""
        return common.run([self.copies.get(a, a) for a in cmd], **kw)

    def remove(self):
        for d, _, _ in os.walk(self.root):  # the folders a test left read-only
            os.chmod(d, 0o755)
        shutil.rmtree(self.root)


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

    def new_outputs(self, d, beside=()):
        """d holds the new outputs, and beside them only the names beside."""
        w = self.want
        self.assertEqual(listing(d), sorted(listing(w) + list(beside)))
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
            # The earlier .csi and .bai go, four renames (o.bam, its .bai, m.txt, s.txt), and the end.
            with self.subTest(signal=sig.name):
                self.assertEqual(step, 8)
                self.new_outputs(d)

    def test_signal_at_each_lock_step(self):
        # A signal before each system call that puts a lock file in place (the run's own at set-up, then the
        # folder's commit lock, taken and claimed before the commit holds signals): the run ends by it, the earlier
        # outputs as they were, and no lock file of the run stays beside them.
        counted = common.run([TESTALGOS] + self.CMD, cwd=folder("signal_lock_count"),
                             env=dict(os.environ, KORVA_TEST_LOCK_SIGNAL="COUNT"), check=True)
        calls = len([l for l in counted.err.splitlines() if l.startswith("lock step ")])
        self.assertGreater(calls, 0)
        for sig in (signal.SIGTERM, signal.SIGINT):
            for step in range(1, calls + 1):
                with self.subTest(signal=sig.name, step=step):
                    d = os.path.join(WORK, "signal_lock_%s_%d" % (sig.name, step))
                    shutil.copytree(self.earlier, d)
                    env = dict(os.environ, KORVA_TEST_LOCK_SIGNAL="%s@%d" % (sig.name[3:], step))
                    p = common.run([TESTALGOS] + self.CMD, cwd=d, env=env)
                    self.assertEqual(p.returncode, -sig, p.err)
                    self.assertEqual(snapshot(d), self.before)

    def no_wrong_index(self, d):
        """Each output is the earlier or the new one, and o.bam has its own index or none."""
        e, w = self.earlier, self.want
        bam = reads(os.path.join(d, "o.bam"))
        new = bam == reads(os.path.join(w, "o.bam"))
        self.assertTrue(new or bam == reads(os.path.join(e, "o.bam")))
        names = os.listdir(d)
        if new:
            self.assertNotIn("o.bam.csi", names)
            if "o.bam.bai" in names:
                self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(w, "o.bam")))
        else:
            for s in ("o.bam.bai", "o.bam.csi"):
                if s in names:
                    self.assertEqual(self.before[s], snapshot(d)[s])
        for name in ("m.txt", "s.txt"):
            self.assertIn(text(os.path.join(d, name)), (text(os.path.join(e, name)), text(os.path.join(w, name))))
        return new

    def killed(self, label, link, step):
        """A copy of the earlier outputs where the run was sent SIGKILL at step, with hard links or without: the
        folder and the run."""
        d = os.path.join(WORK, "%s_%s_%d" % (label, link or "linked", step))
        shutil.copytree(self.earlier, d)
        env = dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="KILL@%d" % step)
        if link:
            env["KORVA_TEST_COMMIT_LINK"] = link
        return d, common.run([TESTALGOS] + self.CMD, cwd=d, env=env)

    def test_sigkill_at_each_step(self):
        # Nothing waits for SIGKILL: at each step the outputs are the earlier or the new ones, o.bam never beside an
        # index of other data, with hard links or without. The next run of the same names removes what the killed
        # run left, naming it, but for each earlier output it kept aside once the name was replaced: that stays, run
        # after run, named with the command that removes it. An earlier index kept aside while the earlier o.bam is
        # still in place goes back beside it.
        for link in (None, "EPERM"):
            for step in range(9):
                with self.subTest(link=link, step=step):
                    d, p = self.killed("kill", link, step)
                    if step == 8:
                        self.assertEqual(p.returncode, 0, p.err)
                        self.new_outputs(d)
                        continue
                    self.assertEqual(p.returncode, -signal.SIGKILL, p.err)
                    new = self.no_wrong_index(d)
                    self.assertEqual(new, step >= 4)  # o.bam is renamed at step 3's end
                    if step == 0:
                        self.assertEqual({k: v for k, v in snapshot(d).items() if not k.startswith(".")},
                                         self.before)
                    left = hidden(d)
                    self.assertTrue(left and all(f.startswith(LEFTOVER) for f in left), left)
                    # The earlier outputs whose names hold the new ones: o.bam from step 4 (step 4 renames its
                    # index), then m.txt and s.txt; at step 7 the commit has ended and dropped them. The earlier
                    # indexes of o.bam that the commit kept aside stay with it.
                    kept = [f for f in left if f.startswith(".old-") and f.split("-", 3)[3] in ("o.bam", "m.txt",
                                                                                              "s.txt")]
                    self.assertEqual(len(kept), {4: 1, 5: 1, 6: 2}.get(step, 0), left)
                    if any(k.endswith("-o.bam") for k in kept):
                        indexes = [f for f in left if f.startswith(".old-") and f.split("-", 3)[3] in
                                   ("o.bam.bai", "o.bam.csi")]
                        self.assertEqual(len(indexes), 2, left)
                        kept += indexes
                    locks = sorted({".tmp-%s-%s-" % tuple(f.split("-")[1:3]) for f in kept})
                    back = [f for f in left if f.startswith(".old-") and f not in kept]
                    self.assertEqual(len(back), {2: 1, 3: 2}.get(step, 0), left)
                    for rerun in (1, 2):
                        again = common.run([DRIVER] + self.CMD, cwd=d)
                        self.assertEqual(again.returncode, 0, again.err)
                        removed = sorted(os.path.basename(n) for n in said(again.err, "Warning: removed"))
                        gone = sorted(set(left) - set(kept + back + locks) - {COMMIT_LOCK}) if rerun == 1 else []
                        self.assertEqual(removed, gone, again.err)
                        earlier = said(again.err, "Warning: a run that was putting")
                        self.assertEqual(sorted(os.path.basename(n) for n in earlier),
                                         sorted(kept + (back if rerun == 1 else [])), again.err)
                        self.assertFalse(said(again.err, "Warning: left"), again.err)
                        self.new_outputs(d, kept + locks)
                        for k in kept:
                            with open(os.path.join(d, k), "rb") as f:
                                self.assertEqual(("file", f.read()), self.before[k.split("-", 3)[3]], k)

    def test_a_failed_rerun_after_a_kill_loses_no_index(self):
        # A run killed at each step of its commit, then a rerun that fails in its own commit (a full disk, an option
        # found wrong late): each output is the earlier or the new one, o.bam never beside an index of other data, and
        # while o.bam is the earlier one, every index it had is back beside it (the killed run had kept them aside).
        for link in (None, "EPERM"):
            for step in range(1, 8):
                with self.subTest(link=link, step=step):
                    d, p = self.killed("killfail", link, step)
                    self.assertEqual(p.returncode, -signal.SIGKILL, p.err)
                    again = common.run([TESTALGOS] + self.CMD, cwd=d,
                                       env=dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="FAIL@1"))
                    self.assertEqual(again.returncode, 1, again.err)
                    if not self.no_wrong_index(d):
                        after = snapshot(d)
                        for index in ("o.bam.bai", "o.bam.csi"):
                            self.assertEqual(after.get(index), self.before[index], index)
                        self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(self.earlier,
                                                                                                   "o.bam")))

    def test_an_index_kept_aside_goes_back_only_beside_its_data(self):
        # A run killed once it had kept the earlier o.bam.csi aside, before it kept the earlier data (KILL@2); then
        # another program writes o.bam, and a rerun whose commit fails (FAIL@1). The kept index is not put back
        # beside data written after it: it stays, named with what it holds, with no command that puts it back
        # beside other data or removes it. Where the earlier data is still in place it goes back beside it.
        for replaced in (False, True):
            with self.subTest(replaced=replaced):
                d, p = self.killed("keptindex_%s" % replaced, None, 2)
                self.assertEqual(p.returncode, -signal.SIGKILL, p.err)
                kept = [f for f in hidden(d) if f.startswith(".old-")]
                self.assertEqual([f.split("-", 3)[3] for f in kept], ["o.bam.csi"])
                if replaced:
                    time.sleep(0.01)  # the data written after the index was
                    shutil.copyfile(os.path.join(self.want, "o.bam"), os.path.join(d, "o.bam"))
                again = common.run([TESTALGOS] + self.CMD, cwd=d,
                                   env=dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="FAIL@1"))
                self.assertEqual(again.returncode, 1, again.err)
                if replaced:
                    self.assertNotIn("o.bam.csi", os.listdir(d))
                    self.assertEqual(hidden(d), kept + [".tmp-%s-%s-" % tuple(kept[0].split("-")[1:3])])
                    line = [l for l in again.err.splitlines() if kept[0] in l]
                    self.assertEqual(line, ["Warning: a run that was putting o.bam in place did not finish: ./%s holds "
                                            "the earlier ./o.bam.csi, an index it kept aside without its data; no "
                                            "command puts it back, as the data in place may not be what it indexes"
                                            % kept[0]], again.err)
                else:
                    self.assertEqual(snapshot(d), self.before)

    def test_kept_files_are_never_in_a_removal_command(self):
        # The earlier files a killed run kept aside (KILL@5: o.bam replaced, the earlier one and its indexes kept) may
        # be the only copy of an earlier output. Where the run cannot be shown to have ended (seen from another
        # machine or after a restart, where its lock file names another kernel; on a mount without flock) the next
        # run names its temporary files with the command that removes them, and the kept output on a line of its own,
        # its data with its indexes, and the command that puts them back together.
        machine = AnotherMachine(folder("kept_named_machine"))
        for label, killed_rule, where in (("another machine", None, machine.command), ("no flock", "ENOSYS", list)):
            with self.subTest(label):
                if where is not list and machine.refused:
                    self.skipTest(machine.refused)
                d = os.path.join(WORK, "kept_named_%s" % label.replace(" ", "_"))
                shutil.copytree(self.earlier, d)
                p = common.run([TESTALGOS] + self.CMD, cwd=d, preexec_fn=no_core,
                               env=rules(killed_rule, dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="KILL@5")))
                self.assertEqual(p.returncode, -signal.SIGKILL, p.err)
                kept = sorted(f for f in hidden(d) if f.startswith(".old-"))
                self.assertEqual(len(kept), 3, hidden(d))
                again = common.run(where([DRIVER] + self.CMD), cwd=d)
                self.assertEqual(again.returncode, 0, again.err)
                self.new_outputs(d, [f for f in hidden(d)])
                self.assertEqual(sorted(f for f in hidden(d) if f.startswith(".old-")), kept)
                self.assertFalse([n for l in again.err.splitlines() for n in common.removed_by(l) if ".old-" in n],
                                 again.err)
                lines = [l for l in again.err.splitlines() if "to put it back" in l]
                self.assertEqual(len(lines), 1, again.err)
                moves = common.moves_of(common.command_of(lines[0]))
                self.assertEqual(sorted(moves), [["./" + k, "./" + k.split("-", 3)[3]] for k in kept], again.err)
                for k in kept:
                    with open(os.path.join(d, k), "rb") as f:
                        self.assertEqual(("file", f.read()), self.before[k.split("-", 3)[3]], k)

    def test_a_put_back_cut_short(self):
        # The command that puts back an output a killed run kept aside (KILL@5: o.bam replaced, the earlier one and
        # its indexes kept) is cut short after each of its steps. The next run names every kept file left, under
        # whatever name of the run's own the command had given it, never in a removal command, and o.bam is beside no
        # index of other data; the commands it prints then put the earlier o.bam back under its name.
        d, p = self.killed("cut_short", None, 5)
        self.assertEqual(p.returncode, -signal.SIGKILL, p.err)
        named = common.run([TESTALGOS] + self.CMD, cwd=d, env=dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="FAIL@1"))
        commands = [common.command_of(l) for l in named.err.splitlines() if "to put it back" in l]
        self.assertEqual(len(commands), 1, named.err)
        steps = common.steps_of(commands[0])
        for cut in range(2, len(steps)):
            with self.subTest(after=" ".join(steps[cut - 1])):
                e = "%s_%d" % (d, cut)
                shutil.copytree(d, e)
                subprocess.run(["sh", "-c", " && ".join(shlex.join(s) for s in [["cd", "--", e]] + steps[1:cut])],
                               check=True)
                again = common.run([TESTALGOS] + self.CMD, cwd=e,
                                   env=dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="FAIL@1"))
                self.assertEqual(again.returncode, 1, again.err)
                self.assertFalse([n for l in again.err.splitlines() for n in common.removed_by(l) if ".old-" in n],
                                 again.err)
                kept = sorted(f for f in hidden(e) if f.startswith(".old-"))
                self.assertEqual(sorted(os.path.basename(n) for n in said(again.err, "Warning: a run that was putting")),
                                 kept, again.err)
                self.no_wrong_index(e)
                for line in again.err.splitlines():
                    if "to put it back" in line:
                        subprocess.run(["sh", "-c", common.command_of(line)], cwd=WORK, check=True)
                self.no_wrong_index(e)
                self.assertEqual(reads(os.path.join(e, "o.bam")), reads(os.path.join(self.earlier, "o.bam")))

    def test_a_run_that_ended_keeps_its_output(self):
        # Without flock runs are not kept apart. One run stops in its commit with its o.bam in place (STOP@4); a
        # second run writing the same names puts its outputs in place and exits 0; then the first run's next change
        # fails. It puts back only what still holds its own files: the second run's outputs stay, each with its own
        # index, and the first run's earlier files stay, named in its message. The same where no rename refuses a
        # taken name (NFS without its lock daemon: RENAME_NOREPLACE gives EINVAL): the first run's change of o.bam
        # fails (FAIL@3) once it has removed the earlier .csi and .bai, and it stops as it is about to put the earlier
        # .bai back; the second run commits meanwhile, and the put-back then finds the name taken and leaves it.
        second_cmd = READS + ["--interval", "chr1:1-20000"] + self.CMD[len(READS) + len(LATER):]
        want = os.path.join(WORK, "ended_keeps_want")
        os.makedirs(want)
        common.run([DRIVER] + second_cmd, cwd=want, check=True)
        rows = [("ENOSYS", {"KORVA_TEST_COMMIT_SIGNAL": "STOP@4,FAIL@4"}, "Failed to create index file o.bam.bai"),
                ("ENOLCK", {"KORVA_TEST_COMMIT_SIGNAL": "STOP@4,FAIL@4"}, "Failed to create index file o.bam.bai"),
                ("nfs,ENOLCK", {"KORVA_TEST_COMMIT_SIGNAL": "FAIL@3", "KORVA_TEST_STOP_AT_PUTBACK": "1"},
                 "Failed to write output file o.bam")]
        for rule, faults, failed in rows:
            with self.subTest(flock=rule):
                d = os.path.join(WORK, "ended_keeps_%s" % rule.replace(",", "_"))
                shutil.copytree(self.earlier, d)
                def second():
                    p = common.run([DRIVER] + second_cmd, cwd=d, env=rules(rule))
                    self.assertEqual(p.returncode, 0, p.err)

                status, err = around_a_stopped_run([TESTALGOS] + self.CMD, second, cwd=d,
                                                   env=rules(rule, dict(os.environ, **faults)))
                self.assertEqual(status, 1, err)
                self.assertIn(failed + ": Input/output error; the earlier files could not be put back: ", err)
                self.assertIn("o.bam.bai (its earlier content is in ", err)
                self.assertEqual([f for f in listing(d) if not f.startswith(".")], ["m.txt", "o.bam", "o.bam.bai",
                                                                                     "s.txt"])
                self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
                self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                for name in ("m.txt", "s.txt"):
                    self.assertEqual(text(os.path.join(d, name)), text(os.path.join(want, name)))
                # Each earlier file the first run could not put back is where its message says.
                for kept in re.findall(r"its earlier content is in ([^)]+)\)", err):
                    self.assertTrue(os.path.exists(os.path.join(d, kept)), kept)

    def test_a_failed_step_puts_back_what_was_replaced(self):
        # Every change of the stretch fails in turn (an I/O error): the run exits 1 naming the file, and every earlier
        # file is back as it was, with nothing else left.
        seen = []
        for step in range(1, 8):
            with self.subTest(step=step):
                d = os.path.join(WORK, "fail_%d" % step)
                shutil.copytree(self.earlier, d)
                env = dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="FAIL@%d" % step)
                p = common.run([TESTALGOS] + self.CMD, cwd=d, env=env)
                if step == 7:  # after the end: nothing fails
                    self.assertEqual(p.returncode, 0, p.err)
                    self.new_outputs(d)
                    continue
                self.assertEqual(p.returncode, 1, p.err)
                line = [l for l in p.err.splitlines() if l.startswith("Failed to ")]
                self.assertEqual(len(line), 1, p.err)
                self.assertTrue(line[0].endswith(": Input/output error"), line)
                seen.append(line[0].rsplit(": ", 1)[0])
                self.assertEqual(snapshot(d), self.before)
        self.assertEqual(seen[:4], ["Failed to remove the earlier index file o.bam.csi",
                                    "Failed to remove the earlier index file o.bam.bai",
                                    "Failed to write output file o.bam", "Failed to create index file o.bam.bai"])
        self.assertEqual(sorted(seen[4:]), ["Failed to write output file m.txt", "Failed to write output file s.txt"])

    def test_an_index_written_meanwhile_by_another_program(self):
        # The commit stopped with the new o.bam in place, its index not yet, and meanwhile another program indexes it
        # (a .bai, or a .csi); then the change that follows fails. The earlier o.bam does not go back beside that
        # index: what stays in place is one version with its own index, and the earlier o.bam stays kept aside with
        # its indexes, named on a line of its own with the command that puts them back together, which does so.
        for label, index in (("bai", []), ("csi", ["-c"])):
            with self.subTest(label):
                d = os.path.join(WORK, "foreign_index_" + label)
                shutil.copytree(self.earlier, d)

                def meanwhile():
                    subprocess.run(["samtools", "index"] + index + ["o.bam"], cwd=d, check=True)

                status, err = around_a_stopped_run([TESTALGOS] + self.CMD, meanwhile, cwd=d, env=dict(
                    os.environ, KORVA_TEST_COMMIT_SIGNAL="STOP@4,FAIL@4"))
                self.assertEqual(status, 1, err)
                self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(self.want, "o.bam")))
                self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(self.want, "o.bam")))
                lines = [l for l in err.splitlines() if l.startswith("Warning: the earlier o.bam was not put back, "
                                                                     "as o.bam.%s holds a file this run did not write"
                                                                     % label)]
                self.assertEqual(len(lines), 1, err)
                run_twice_elsewhere(self, common.command_of(lines[0]), d)
                self.assertEqual({n: v for n, v in snapshot(d).items() if not n.startswith(".")}, self.before)

    def test_without_hard_links(self):
        # Where link() fails (vfat, exFAT, network mounts, a file at its link limit, protected_hardlinks), each
        # earlier file is kept aside by a rename to the run's own name: a change that fails puts every earlier file
        # back, and a commit that ends puts every new file in place with nothing left beside it.
        for err in ("EPERM", "EMLINK", "ENOTSUP"):
            for step in range(0, 7):
                with self.subTest(link=err, fail=step):
                    d = os.path.join(WORK, "nolink_%s_%d" % (err, step))
                    shutil.copytree(self.earlier, d)
                    env = dict(os.environ, KORVA_TEST_COMMIT_LINK=err)
                    if step:
                        env["KORVA_TEST_COMMIT_SIGNAL"] = "FAIL@%d" % step
                    p = common.run([TESTALGOS] + self.CMD, cwd=d, env=env)
                    if not step:
                        self.assertEqual(p.returncode, 0, p.err)
                        self.new_outputs(d)
                        continue
                    self.assertEqual(p.returncode, 1, p.err)
                    self.assertTrue(p.err.rstrip().splitlines()[-1].endswith(": Input/output error")
                                    or "Input/output error" in p.err, p.err)
                    self.assertEqual(snapshot(d), self.before)

    def test_the_hook_is_only_a_test_algos_switch(self):
        d = os.path.join(WORK, "signal_driver")
        shutil.copytree(self.earlier, d)
        env = dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="TERM@0")
        p = common.run([DRIVER] + self.CMD, cwd=d, env=env)
        self.assertEqual(p.returncode, 0, p.err)
        self.new_outputs(d)


class PrintedPutBacks(unittest.TestCase):
    """The commands a run prints to put back the earlier outputs that a killed run kept aside, run as printed, in the
    order printed, in a shell: each output is then one whole version of itself, its data with that version's own
    indexes or none, and each command puts the kept data back under its name. A BAM whose name holds a space and
    begins with a dash, with an earlier .csi beside its .bai, and a VCF.gz with an earlier .csi beside its .tbi; the
    run killed at each step of its commit, then a rerun that fails in its commit, or one that ends whole; and an
    index kept aside without its data, whose data another program then wrote with its index: named with no
    command. Each command is run from another folder, which holds files of the outputs' names that it leaves as they
    are, and then once more, when it fails before it changes anything. The VCF's name holds a '^', which zsh takes
    for a pattern unless it is quoted."""

    BAM = "-x y.bam"
    VCF = "x^y.vcf.gz"
    OUTPUTS = ["--algo", "ReadWriter", "./" + BAM, "--algo", "Genotyper", VCF]
    # Each output's data, the index names a reader looks for beside it, and how its content is compared.
    NAMES = ((BAM, [BAM + ".bai", BAM + ".csi", "-x y.bai", "-x y.csi"], "bam"),
             (VCF, [VCF + ".tbi", VCF + ".csi", "x^y.vcf.tbi", "x^y.vcf.csi"], "vcf"))

    @classmethod
    def setUpClass(cls):
        # Every run is driver-testalgos' with the same command line (but the earlier one's interval), so that the
        # headers, and so each index's bytes, of a version are the same whichever run wrote it.
        cls.earlier = folder("putback_earlier")
        common.run([TESTALGOS] + READS + EARLIER + cls.OUTPUTS, cwd=cls.earlier, check=True)
        subprocess.run(["samtools", "index", "-c", "--", cls.BAM], cwd=cls.earlier, check=True)
        subprocess.run(["bcftools", "index", "-c", cls.VCF], cwd=cls.earlier, check=True)
        cls.want = folder("putback_want")
        common.run([TESTALGOS] + cls.CMD, cwd=cls.want, check=True)
        cls.versions = {"earlier": snapshot(cls.earlier), "new": snapshot(cls.want)}

    CMD = READS + LATER + OUTPUTS

    @staticmethod
    def content(path, kind):
        if kind == "bam":
            return reads(path)
        with open(path, "rb") as f:
            return [l for l in gzip.decompress(f.read()).splitlines() if not l.startswith(b"#")]

    def version(self, d, name, kind):
        """The version ("earlier", "new") whose data the output name in d holds."""
        found = [v for v, files in self.versions.items() if name in files and self.content(os.path.join(d, name), kind)
                 == self.content(os.path.join(self.earlier if v == "earlier" else self.want, name), kind)]
        self.assertEqual(len(found), 1, name)
        return found[0]

    def whole(self, d):
        """Each output in d is one version, with that version's own indexes or none; no index is there without its
        data."""
        here = snapshot(d)
        for name, indexes, kind in self.NAMES:
            present = [i for i in indexes if i in here]
            if name not in here:
                self.assertEqual(present, [], name)
                continue
            files = self.versions[self.version(d, name, kind)]
            for i in present:
                self.assertEqual(here[i], files.get(i), "%s beside %s" % (i, name))

    def put_back(self, d, lines):
        """Runs each put-back command of lines as printed, in order, from another folder that holds files of every
        name of the outputs: each puts the kept data back under its name in d, and leaves the other folder as it was;
        run a second time, it fails and changes nothing."""
        commands = [l for l in lines if "to put it back" in l]
        elsewhere = d + "_elsewhere"
        os.makedirs(elsewhere)
        for name, indexes, _ in self.NAMES:
            for n in [name] + indexes:
                with open(os.path.join(elsewhere, n), "w") as f:
                    f.write("another folder's %s\n" % n)
        others = snapshot(elsewhere)
        for line in commands:
            command = common.command_of(line)
            self.assertNotIn("^", re.sub(r"'[^']*'", "", command), command)  # quoted for zsh
            moves = common.moves_of(command)
            data = snapshot(d)[os.path.basename(moves[0][0])]
            subprocess.run(["sh", "-c", command], cwd=elsewhere, check=True)
            self.assertEqual(snapshot(d).get(os.path.basename(moves[0][1])), data, command)
            self.whole(d)
            after = snapshot(d)
            self.assertNotEqual(subprocess.run(["sh", "-c", command], cwd=elsewhere, capture_output=True).returncode,
                                0, command)
            self.assertEqual(snapshot(d), after, command)
            self.assertEqual(snapshot(elsewhere), others, command)
        return commands

    def test_table(self):
        offered = set()
        for step in range(20):
            d = os.path.join(WORK, "putback_%d" % step)
            shutil.copytree(self.earlier, d)
            killed = common.run([TESTALGOS] + self.CMD, cwd=d, env=dict(os.environ,
                                                                         KORVA_TEST_COMMIT_SIGNAL="KILL@%d" % step))
            if killed.returncode == 0:
                break
            self.assertEqual(killed.returncode, -signal.SIGKILL, killed.err)
            kept = [f for f in hidden(d) if f.startswith(".old-")]
            index_alone = [f for f in kept if f.split("-", 3)[3] in (self.BAM + ".bai", self.BAM + ".csi")
                           and not [k for k in kept if k.split("-", 3)[3] == self.BAM]]
            rows = [("failing rerun", "FAIL@1", 1), ("rerun", "", 0)]
            if index_alone:
                rows.append(("data rewritten", "FAIL@1", 1))
            for label, fault, status in rows:
                with self.subTest(step=step, rerun=label):
                    e = d + "_" + label.replace(" ", "_")
                    shutil.copytree(d, e, symlinks=True)
                    if label == "data rewritten":  # another program writes the data and its index
                        time.sleep(0.01)
                        for n in (self.BAM, self.BAM + ".bai"):
                            shutil.copyfile(os.path.join(self.want, n), os.path.join(e, n))
                        for n in (self.BAM + ".csi", "-x y.bai", "-x y.csi"):
                            if os.path.exists(os.path.join(e, n)):
                                os.remove(os.path.join(e, n))
                    again = common.run([TESTALGOS] + self.CMD, cwd=e,
                                       env=dict(os.environ, KORVA_TEST_COMMIT_SIGNAL=fault))
                    self.assertEqual(again.returncode, status, again.err)
                    self.whole(e)
                    lines = again.err.splitlines()
                    self.assertFalse([n for l in lines for n in common.removed_by(l) if ".old-" in n], again.err)
                    alone = [l for l in lines if "an index it kept aside without its data" in l]
                    self.assertFalse([l for l in alone if common.command_of(l)], again.err)
                    if label == "data rewritten":
                        self.assertEqual(sorted(l.split("did not finish: ", 1)[1].split(" holds the earlier ")[0]
                                                for l in alone),
                                         sorted("./" + f for f in index_alone), again.err)
                    for line in self.put_back(e, lines):
                        offered.add((label, line.split(" holds the earlier ", 1)[1].split(",", 1)[0]))
        # Some step left each output's earlier data kept aside while its name held other data.
        self.assertIn(("failing rerun", "./" + self.BAM), offered)
        self.assertIn(("failing rerun", "./" + self.VCF), offered)
        self.assertIn(("rerun", "./" + self.BAM), offered)


def children_of():
    """Process id -> the ids of its children, over every process this test can see."""
    kids = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                stat_line = f.read()
        except OSError:
            continue
        fields = stat_line[stat_line.rindex(")") + 2:].split()
        kids.setdefault(int(fields[1]), []).append((int(pid), fields[0]))
    return kids


def stopped_descendants(root):
    """Host process ids of the stopped processes among root (a process this test started) and its descendants."""
    kids, out, todo = children_of(), [], [root]
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat_line = f.read()
        except OSError:
            continue
        if stat_line[stat_line.rindex(")") + 2] == "T":
            out.append(pid)
        todo += [kid for kid, _ in kids.get(pid, [])]
    return out


def end(*procs):
    """Ends the processes this test started (None passed over), stopped ones and their stopped descendants too."""
    for p in procs:
        if p:
            for pid in stopped_descendants(p.pid):
                os.kill(pid, signal.SIGCONT)
            p.kill()
            p.wait()


def run_beside_a_stopped_one(test, first, second, meanwhile, before=None):
    """Starts the run first (argv, Popen keyword arguments), which stops itself; once it is stopped, calls before()
    when given, then starts the run second; calls meanwhile(the second process, its LinesOf), lets the first go on and
    checks that both exit 0. Returns the lines each wrote on standard error."""
    one = subprocess.Popen(first[0], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **first[1])
    one_err, two = LinesOf(one.stderr), None
    try:
        stopped = wait_stopped(one.pid)
        if before:
            before()
        two = subprocess.Popen(second[0], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **second[1])
        two_err = LinesOf(two.stderr)
        meanwhile(two, two_err)
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
        test.assertEqual(one.wait(300), 0, "".join(one_err.lines))
        test.assertEqual(two.wait(300), 0, "".join(two_err.lines))
    finally:
        end(one, two)
    one_err.join(10)
    two_err.join(10)
    return one_err.lines, two_err.lines


def around_a_stopped_run(argv, meanwhile, **kw):
    """Starts the run argv (with Popen's keyword arguments kw), which stops itself; once it is stopped, calls
    meanwhile(), then lets it go on. Returns its exit status and what it wrote on standard error."""
    one = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)
    one_err = LinesOf(one.stderr)
    try:
        stopped = wait_stopped(one.pid)
        meanwhile()
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
        status = one.wait(300)
    finally:
        end(one)
    one_err.join(10)
    return status, "".join(one_err.lines)


def wait_stopped(root, timeout=120):
    for _ in range(timeout * 10):
        pids = stopped_descendants(root)
        if pids:
            return pids
        time.sleep(0.1)
    raise AssertionError("no stopped process under %d" % root)


def waits_for_a_lock(pid):
    """Whether a thread of the process pid sleeps in flock (its kernel wait channel says so)."""
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/wchan" % (pid, task)) as f:
                if f.read().endswith(("lock_inode_wait", "lock_file_wait")):
                    return True
    except OSError:
        pass
    return False


def wait_ended_or_locked(p, timeout=120):
    """Waits until p, a process this test started, has ended or waits for a lock."""
    for _ in range(timeout * 10):
        if p.poll() is not None or waits_for_a_lock(p.pid):
            return
        time.sleep(0.1)
    raise AssertionError("process %d neither ended nor waits for a lock" % p.pid)


def lock_waits_refusal(d):
    """Why a wait in flock cannot be seen here (None when it can): a flock(1) of the test's own waits for a lock the
    test holds."""
    path = os.path.join(d, "probe.lock")
    with open(path, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        waiter = subprocess.Popen(["flock", path, "true"])
        try:
            for _ in range(100):
                if waits_for_a_lock(waiter.pid):
                    return None
                time.sleep(0.05)
            return "no wait channel of a flock wait in /proc/PID/task/TID/wchan"
        finally:
            waiter.kill()
            waiter.wait()


class AnotherMachine:
    """Runs commands as on another machine sharing this one's folders: in a private mount namespace where the
    kernel's boot id reads another id (the folders stay as they are). refused says why that cannot be done here."""

    def __init__(self, d):
        self.id_file = os.path.join(d, "boot_id")
        with open(self.id_file, "w") as f:
            f.write("00000000-0000-4000-8000-%012d\n" % os.getpid())
        probe = subprocess.run(self.command(["cat", "/proc/sys/kernel/random/boot_id"]), capture_output=True)
        self.refused = None if probe.stdout.decode().strip() == "00000000-0000-4000-8000-%012d" % os.getpid() \
            else "no mount namespace with another boot id here: " + probe.stderr.decode().strip()

    def command(self, cmd):
        return ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /proc/sys/kernel/random/boot_id && exec "$@"',
                self.id_file] + cmd


def namespace_refusal():
    """Why this machine gives no pid namespace whose next process id can be set (None when it does)."""
    probe = subprocess.run(["unshare", "-p", "-f", "--mount-proc", "sh", "-c",
                            "echo 500 > /proc/sys/kernel/ns_last_pid"], capture_output=True)
    return None if probe.returncode == 0 else "unshare -p: " + probe.stderr.decode().strip()


def in_namespace(cmd, pid):
    """cmd run in a new pid namespace as its process pid (sh is its pid 1)."""
    return ["unshare", "-p", "-f", "--mount-proc", "sh", "-c",
            'echo %d > /proc/sys/kernel/ns_last_pid && "$0" "$@"; exit $?' % (pid - 1)] + cmd


class OneRunPerCommit(unittest.TestCase):
    """Two runs writing one output at once (a job resubmitted while the first is finishing): the second waits while
    the first puts its outputs in place, naming it, so that the data and its index come from one run; it says nothing
    of the first run's names and removes none, also from another pid namespace, where process ids tell nothing. Only
    runs of this program are waited for: a caller holding the output folder with flock(1) is not."""

    CMD = ["--algo", "ReadWriter", "o.bam", "--algo", "GCBias", "--summary", "s.txt", "m.txt"]

    def second_run_waits(self, d, first_cmd, want, rule=None, there=None, first_kw={}, second_kw={}, before=None):
        """The first run stopped in its commit, the second started meanwhile (after before(), when given), each under
        flock's rule (their binaries and inputs taken from there, a ForAnotherUser, with the keyword arguments
        given)."""
        # Earlier outputs of the names, with an earlier .csi: the first run keeps them aside as it replaces them.
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=d, check=True)
        subprocess.run(["samtools", "index", "-c", "o.bam"], cwd=d, check=True)
        place = (lambda cmd: [there.copies.get(a, a) for a in cmd]) if there else list
        envs = [rules(rule, dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="STOP@4")), rules(rule)]  # o.bam renamed
        for e in envs:
            if "LD_PRELOAD" in e:
                e["LD_PRELOAD"] = place([e["LD_PRELOAD"]])[0]
        def waits(second, second_err):
            second_err.wait_for("Waiting for another run")
            self.assertIsNone(second.poll())

        second_cmd = place([DRIVER] + READS + ["--interval", "chr1:1-20000"] + self.CMD)
        _, second_err = run_beside_a_stopped_one(self, (place(first_cmd), dict(cwd=d, env=envs[0], **first_kw)),
                                                 (second_cmd, dict(cwd=d, env=envs[1], **second_kw)), waits, before)
        # The second run committed last: its data with its own index, nothing left beside them.
        self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
        self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
        self.assertEqual(listing(d), kept_lock(rule) + ["m.txt", "o.bam", "o.bam.bai", "s.txt"])
        # Nothing of the first run's names (a live run's) is said or removed.
        self.assertFalse([l for l in second_err if l.startswith("Warning:")], second_err)
        return [l for l in second_err if l.startswith("Waiting for another run")]

    def want(self):
        w = folder("onerun_want_%d" % len(os.listdir(WORK)))
        common.run([DRIVER] + READS + LATER[:1] + ["chr1:1-20000"] + self.CMD, cwd=w, check=True)
        return w

    def test_the_second_run_waits(self):
        # Here, and under NFS's rule for flock (a write lock through a descriptor open for writing only). Under NFS's
        # rule the last claim in the folder's commit lock is then another machine's (whose locks do not meet this
        # one's, and which wrote other outputs), not the holder's: the waiting line names no run, as the run holding
        # the lock cannot be known from the claims.
        want = self.want()
        other = folder("onerun_other_machine")
        common.run([DRIVER] + READS + ["--algo", "ReadWriter", "x.bam"], cwd=other, env=rules("nfs"), check=True)
        theirs = claims.claims(os.path.join(other, COMMIT_LOCK))[1]
        for rule in (None, "nfs"):
            with self.subTest(flock=rule or "local"):
                d = folder("onerun_same_namespace_%s" % rule)

                def another_machines_claim():
                    path = os.path.join(d, COMMIT_LOCK)
                    last = max(claims.claims(path))
                    claims.write(path, last + 1, claims.forged(theirs, last + 1, pid=77))

                waited = self.second_run_waits(d, [TESTALGOS] + READS + LATER + self.CMD, want, rule,
                                               before=another_machines_claim if rule else None)
                self.assertEqual(waited, ["Waiting for another run that is putting its outputs in place in %s (o.bam)\n"
                                          % os.path.realpath(d)])

    @unittest.skipUnless(os.geteuid() == 0, "needs two more users")
    def test_a_colleagues_run_is_waited_for(self):
        # A folder of a group on NFS, with the setgid bit (mode 2775: its files take the folder's group) and without
        # it (0775: a file takes its maker's primary group, which a colleague's may not be): a colleague's run waits
        # for the one putting its outputs in place, through the lock file that run made, which the folder's group
        # may write.
        project = NOBODY - 2  # the folder's group, of which both users are members beside their own
        for mode, first, second in ((0o2775, unprivileged(), COLLEAGUE),
                                    (0o775, dict(unprivileged(), extra_groups=[project]),
                                     dict(COLLEAGUE, group=NOBODY - 1, extra_groups=[project]))):
            with self.subTest(mode=oct(mode)):
                there = ForAnotherUser(self, TESTALGOS, DRIVER, FLOCK_RULES)
                d = there.folder("onerun_colleague")
                os.chown(d, NOBODY, NOBODY if mode & 0o2000 else project)
                os.chmod(d, mode)
                waited = self.second_run_waits(d, [TESTALGOS] + READS + LATER + self.CMD, self.want(), "nfs", there,
                                               first, second)
                self.assertEqual(len(waited), 1, waited)

    @unittest.skipUnless(os.geteuid() == 0, "needs two more users")
    def test_a_colleague_outside_the_lock_files_group(self):
        # A folder of a group (0775, no setgid bit) whose owner is no member of it: the commit lock the owner's run
        # makes cannot take the folder's group and keeps the owner's, which a colleague of the folder's group is not
        # in, so that the colleague can open it only for reading. Under NFS's rules a lock needs it open for writing:
        # the owner's run says once what a colleague needs, and the colleague's run, started while the owner's is in
        # its commit, fails before it changes anything, naming the lock file, instead of going on beside it. On a
        # FUSE mount (GlusterFS, sshfs) a descriptor open for reading locks: nothing is said, and the colleague's
        # run waits for the owner's, then puts its outputs in place.
        project = NOBODY - 2
        for rule in ("nfs", "fuse"):
            with self.subTest(rule):
                there = ForAnotherUser(self, TESTALGOS, DRIVER, FLOCK_RULES)
                d = there.folder("onerun_colleague_outside")
                os.chown(d, NOBODY, project)
                os.chmod(d, 0o775)
                env = dict(os.environ, LD_PRELOAD=there.copies[FLOCK_RULES], KORVA_TEST_FLOCK=rule)
                first_cmd = [there.copies[TESTALGOS]] + [there.copies.get(a, a) for a in READS + LATER + self.CMD]
                second_cmd = [there.copies[DRIVER]] + [there.copies.get(a, a) for a in READS + ["--interval",
                                                                                               "chr1:1-5000"]
                                                       + self.CMD]
                colleague = dict(COLLEAGUE, group=NOBODY - 1, extra_groups=[project])
                second = []

                def meanwhile():
                    p = subprocess.Popen(second_cmd, cwd=d, env=env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, **colleague)
                    second.append((p, LinesOf(p.stderr)))
                    wait_ended_or_locked(p)

                try:
                    status, err = around_a_stopped_run(first_cmd, meanwhile, cwd=d, env=dict(
                        env, KORVA_TEST_COMMIT_SIGNAL="STOP@4"), **unprivileged())
                    p, lines = second[0]
                    p.wait(300)
                finally:
                    end(*[p for p, _ in second])
                lines.join(10)
                self.assertEqual(status, 0, err)
                warned = [l + "\n" for l in err.splitlines() if l.startswith("Warning")]
                want = folder("onerun_colleague_outside_want_" + rule)
                if rule == "nfs":
                    self.assertEqual(p.returncode, 1, "".join(lines.lines))
                    self.assertIn("Failed to put o.bam, s.txt, m.txt in place: cannot lock %s/%s, which keeps the runs putting "
                                  "their outputs in place there apart: Permission denied" % (os.path.realpath(d),
                                                                                            COMMIT_LOCK),
                                  "".join(lines.lines))
                    self.assertEqual(warned, [
                        "Warning: %s/%s cannot take the group of its folder, of which this user is not a member: on "
                        "NFS a lock needs the file open for writing, so the runs of other members of that group there "
                        "cannot lock it, and fail; the folder's setgid bit (chmod g+s) gives the files made there its "
                        "group\n" % (os.path.realpath(d), COMMIT_LOCK)])
                    common.run([DRIVER] + READS + LATER + self.CMD, cwd=want, check=True)
                else:
                    self.assertEqual(p.returncode, 0, "".join(lines.lines))
                    self.assertTrue([l for l in lines.lines if l.startswith("Waiting for another run")], lines.lines)
                    self.assertEqual(warned, [])
                    common.run([DRIVER] + READS + ["--interval", "chr1:1-5000"] + self.CMD, cwd=want, check=True)
                self.assertEqual(listing(d), [COMMIT_LOCK, "m.txt", "o.bam", "o.bam.bai", "s.txt"])
                for name in ("m.txt", "s.txt"):
                    self.assertEqual(text(os.path.join(d, name)), text(os.path.join(want, name)), name)
                self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
                self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))

    def test_a_run_in_another_pid_namespace(self):
        refused = namespace_refusal()
        if refused:
            self.skipTest("no pid namespace whose next process id can be set here (%s)" % refused)
        d = folder("onerun_other_namespace")
        # The first run's process id in its namespace is one that no process has here, so that only its lock
        # shows it live.
        gone = dead_pid()
        waited = self.second_run_waits(d, in_namespace([TESTALGOS] + READS + LATER + self.CMD, gone), self.want())
        self.assertEqual(len(waited), 1, waited)

    def test_runs_whose_locks_do_not_meet(self):
        # A run under NFS's rules stopped in its commit, before its first change or with its o.bam in place, and
        # meanwhile a run on another machine whose locks do not meet this one's (NFS mounted nolock) puts its outputs
        # in place in the same folder, adding its claim to the folder's commit lock. When that run wrote other
        # outputs (one, or forty indexed ones), the first goes on and ends whole; when it wrote the same ones, the
        # first stops, saying what it saw, and what stays is the other run's, its data with its own index. In the last
        # rows both runs write twenty-five indexed outputs of their own: neither stops.
        machine = AnotherMachine(folder("unmet_machine"))
        if machine.refused:
            self.skipTest(machine.refused)
        bams = lambda form, count: [a for k in range(count) for a in ("--algo", "ReadWriter", form % k)]
        want, other, forty = self.want(), ["--algo", "ReadWriter", "x.bam"], bams("x%d.bam", 40)
        for outputs in (other, forty, bams("y%d.bam", 25)):
            common.run([DRIVER] + READS + ["--interval", "chr1:1-20000"] + outputs, cwd=want, check=True)
        mine = folder("unmet_mine")
        for outputs in (self.CMD, bams("x%d.bam", 25)):
            common.run([DRIVER] + READS + LATER + outputs, cwd=mine, check=True)
        # (what the other run writes, the step the first is stopped at, what the first writes)
        rows = [(other, 1, self.CMD), (other, 4, self.CMD), (forty, 1, self.CMD), (forty, 4, self.CMD),
                (self.CMD, 1, self.CMD), (self.CMD, 4, self.CMD),
                (bams("y%d.bam", 25), 1, bams("x%d.bam", 25)), (bams("y%d.bam", 25), 4, bams("x%d.bam", 25))]
        for row, (outputs, step, first) in enumerate(rows):
            theirs = outputs[2::3]
            with self.subTest(theirs=theirs[0], count=len(theirs), step=step, mine=first[2]):
                d = folder("unmet_%d" % row)
                common.run([DRIVER] + READS + EARLIER + first, cwd=d, check=True)
                second = []

                def meanwhile():
                    p = common.run(machine.command([DRIVER] + READS + ["--interval", "chr1:1-20000"] + outputs), cwd=d,
                                   env=rules("nolock,nfs"))
                    self.assertEqual(p.returncode, 0, p.err)
                    second.append(p)

                status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + first, meanwhile, cwd=d,
                                                   env=rules("nfs", dict(os.environ,
                                                                         KORVA_TEST_COMMIT_SIGNAL="STOP@%d" % step)))
                self.assertNotIn("lost the lock", err)
                if outputs is self.CMD:
                    self.assertEqual(status, 1, err)
                    self.assertRegex(err, r"Failed to put o\.bam, s\.txt, m\.txt in place: another run \(process \d+ "
                                          r"on %s\) was putting outputs in place in %s at the same time, and may have "
                                          r"written them" % (re.escape(socket.gethostname()), os.path.realpath(d)))
                    self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
                    self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                    continue
                self.assertEqual(status, 0, err)
                for name, where in [(n, mine) for n in first[2::3]] + [(n, want) for n in theirs]:
                    if name.endswith(".bam"):
                        self.assertEqual(reads(os.path.join(d, name)), reads(os.path.join(where, name)), name)
                        self.assertEqual(idxstats(os.path.join(d, name)), idxstats(os.path.join(where, name)), name)

    def test_outputs_that_share_a_stem(self):
        # A run under NFS's rules writing s.bam beside an earlier s.bai is stopped in its commit before its first change,
        # and meanwhile a run on another machine whose locks do not meet this one's writes another output of the stem
        # "s" in the same folder.
        # Outputs that change no common file never stop each other: s.cram (its index s.cram.crai), a text report named
        # s, a VCF named s (s.bai and s.csi, were they there, would be s.bam's) and a BGZF file s.gz (s.gz.tbi). One
        # that does stops it: a report named s.bam.bai, the name of s.bam's index.
        machine = AnotherMachine(folder("stem_machine"))
        if machine.refused:
            self.skipTest(machine.refused)
        bam = ["--algo", "ReadWriter", "s.bam"]
        mine = folder("stem_mine")
        common.run([DRIVER] + READS + LATER + bam, cwd=mine, check=True)
        interval = ["--interval", "chr1:1-20000"]
        for label, theirs, stops in (
                ("s.cram", interval + ["--algo", "ReadWriter", "s.cram"], False),
                ("a text report s", interval + ["--algo", "GCBias", "--summary", "s", "m.txt"], False),
                ("a metrics report s", interval + ["--algo", "AlignmentStat", "s"], False),
                ("a VCF s", interval + ["--algo", "Genotyper", "s"], False),
                ("s.gz", ["--algo", "LocusCollector", "--fun", "score_info", "s.gz"], False),
                ("a report s.bam.bai", interval + ["--algo", "GCBias", "--summary", "s.bam.bai", "m.txt"], True)):
            with self.subTest(label):
                d = folder("stem_%s" % label.replace(" ", "_"))
                common.run([DRIVER] + READS + EARLIER + bam, cwd=d, env=rules("nfs"), check=True)
                shutil.copy(os.path.join(d, "s.bam.bai"), os.path.join(d, "s.bai"))

                def meanwhile():
                    p = common.run(machine.command([DRIVER] + READS + theirs), cwd=d, env=rules("nolock,nfs"))
                    self.assertEqual(p.returncode, 0, p.err)

                status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + bam, meanwhile, cwd=d,
                                                   env=rules("nfs", dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="STOP@1")))
                if stops:
                    self.assertEqual(status, 1, err)
                    self.assertIn("Failed to put s.bam in place: another run (process ", err)
                    continue
                self.assertEqual(status, 0, err)
                self.assertEqual(reads(os.path.join(d, "s.bam")), reads(os.path.join(mine, "s.bam")))
                self.assertEqual(idxstats(os.path.join(d, "s.bam")), idxstats(os.path.join(mine, "s.bam")))

    def test_claims_of_the_form_before(self):
        # A run under NFS's rules is stopped in its commit before its first change, and meanwhile a run of the build
        # before this one, on a machine whose locks do not meet this one's, adds its claim, of the form before: of the
        # same outputs, it stops the run; of others, it does not.
        mine = folder("former_mine")
        common.run([DRIVER] + READS + LATER + self.CMD, cwd=mine, check=True)
        for label, names, stops in (("its names", ["o.bam", "o.bam.bai", "o.bai", "o.csi", "s.txt", "m.txt"], True),
                                    ("other names", ["x.bam", "x.bam.bai", "x.bai", "x.csi"], False)):
            with self.subTest(label):
                d = folder("former_%s" % label.split()[0])
                common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=d, env=rules("nfs"), check=True)
                path = os.path.join(d, COMMIT_LOCK)

                def meanwhile():
                    own = max(claims.claims(path))
                    claims.write(path, own + 1, claims.former(own + 1, 77, "elsewhere", names))

                status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + self.CMD, meanwhile, cwd=d,
                                                   env=rules("nfs", dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="STOP@1")))
                if stops:
                    self.assertEqual(status, 1, err)
                    self.assertIn("Failed to put o.bam, s.txt, m.txt in place: another run (process 77 on elsewhere) "
                                  "was putting outputs in place in %s at the same time" % os.path.realpath(d), err)
                    continue
                self.assertEqual(status, 0, err)
                self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(mine, "o.bam")))

    def test_two_machines_take_the_lock_at_once(self):
        # A rerun under NFS's rules (a claim of its names is in the folder's commit lock) is stopped in its commit, and
        # meanwhile its claim is written over by another run's of the same number, as where a machine whose locks do
        # not meet this one's took the lock at the very same moment. A run whose claim that run wrote over, of other
        # names, makes its claim anew past the claims there, before its first change or after it, so that a run of its
        # names sees it, and ends whole: a run of other outputs never stops it. A claim of its own names stops it.
        other = folder("at_once_other")
        common.run([DRIVER] + READS + ["--algo", "ReadWriter", "x.bam"], cwd=other, env=rules("nfs"), check=True)
        theirs = claims.claims(os.path.join(other, COMMIT_LOCK))[1]
        mine = folder("at_once_mine")
        common.run([DRIVER] + READS + LATER + self.CMD, cwd=mine, check=True)
        for label, step, names, why in (
                ("other names, before its first change", 1, "other", None),
                ("other names, after its first change", 2, "other", None),
                ("its names", 1, "its", "stops")):
            with self.subTest(label):
                d = folder("at_once_%d_%s" % (step, names))
                common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=d, env=rules("nfs"), check=True)
                path = os.path.join(d, COMMIT_LOCK)
                found = []

                def meanwhile():
                    own = max(claims.claims(path).values(), key=lambda c: c["number"])
                    found.append(own)
                    claims.write(path, own["number"], claims.forged(theirs if names == "other" else own,
                                                                    own["number"], pid=77))

                status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + self.CMD, meanwhile, cwd=d,
                                                   env=rules("nfs", dict(os.environ,
                                                                         KORVA_TEST_COMMIT_SIGNAL="STOP@%d" % step)))
                if why is None:
                    self.assertEqual(status, 0, err)
                    self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(mine, "o.bam")))
                    self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(mine, "o.bam")))
                    anew = claims.claims(path)[found[0]["number"] + 1]
                    self.assertEqual((anew["pid"], anew["filter"]), (found[0]["pid"], found[0]["filter"]))
                    continue
                self.assertEqual(status, 1, err)
                self.assertIn("Failed to put o.bam, s.txt, m.txt in place: another run (process 77 on %s) was putting "
                              "outputs in place in %s at the same time" % (socket.gethostname(), os.path.realpath(d)),
                              err)

    def test_a_stop_puts_no_index_beside_another_runs_data(self):
        # A run under NFS's rules writing over earlier outputs is stopped with its new o.bam in place, its index not yet.
        # Meanwhile a run on another machine whose locks do not meet this one's renames its own o.bam over it, and is
        # killed before its index; or, in the second row, writes its outputs whole. The first run, going on, stops for
        # that run's claim: it cannot show that o.bam holds its data, so its new index goes into no name there; it stays
        # under its own name, named, and the other run's o.bam is left with no index or its own. In the last row the
        # first run's mount makes no hard links and numbers files by name (sshfs without its hardlink extension): it
        # keeps the earlier o.bam aside by renaming it, and the number the kept name keeps proves nothing.
        machine = AnotherMachine(folder("foreign_data_machine"))
        if machine.refused:
            self.skipTest(machine.refused)
        want = self.want()
        for label, other, mount in (("killed before its index", "KILL@2", "nfs"), ("whole", None, "nfs"),
                                    ("numbered by name", "KILL@2", "nfs,names-numbered:o.bam")):
            with self.subTest(label):
                d = folder("foreign_data_%s" % label.split()[0])
                common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=d, env=rules("nfs"), check=True)

                def meanwhile():
                    env = rules("nolock,nfs", dict(os.environ, KORVA_TEST_COMMIT_SIGNAL=other) if other else None)
                    p = common.run(machine.command([TESTALGOS] + READS + ["--interval", "chr1:1-20000"] + self.CMD),
                                   cwd=d, env=env)
                    self.assertEqual(p.returncode, -signal.SIGKILL if other else 0, p.err)

                status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + self.CMD, meanwhile, cwd=d,
                                                   env=rules(mount, dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="STOP@3")))
                self.assertEqual(status, 1, err)
                self.assertIn("Failed to put o.bam, s.txt, m.txt in place: another run (process ", err)
                self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
                if other:
                    self.assertNotIn("o.bam.bai", listing(d), err)
                else:
                    self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                named = [l for l in err.splitlines() if l.startswith("Warning: the new index of o.bam was not put in "
                                                                      "place, as another run may have written o.bam "
                                                                      "since: ")]
                self.assertEqual(len(named), 1, err)
                kept = os.path.join(d, named[0].rsplit(": ", 1)[1].split(" holds it")[0])
                with open(kept, "rb") as f:
                    self.assertTrue(f.read(), kept)
                if label != "killed before its index":
                    continue
                # That index is a file the stopped run left: a run on another machine names it for removal, and a run
                # on this machine, where the stopped run's end is shown, removes it, naming it.
                elsewhere = common.run(machine.command([DRIVER] + READS + self.CMD), cwd=d, env=rules("nolock,nfs"))
                self.assertEqual(elsewhere.returncode, 0, elsewhere.err)
                self.assertIn(os.path.realpath(kept),
                              said(elsewhere.err, "Warning: left in place beside o.bam, made by a run under another "
                                                  "kernel"), elsewhere.err)
                self.assertTrue(os.path.exists(kept))
                here = common.run([DRIVER] + READS + self.CMD, cwd=d, env=rules("nfs"))
                self.assertEqual(here.returncode, 0, here.err)
                self.assertIn(os.path.basename(kept), [os.path.basename(n) for n in said(
                    here.err, "Warning: removed what earlier runs writing o.bam left behind")], here.err)
                self.assertFalse(os.path.exists(kept))

    def test_a_change_that_lands_after_its_check(self):
        # A run under NFS's rules is held between its check of the folder's commit lock and a change (as a rename held
        # at its server, or a client cut off for a while): before the rename of its index, or of its last output. Meanwhile
        # a run on another machine whose locks do not meet this one's puts the same outputs in place whole; then the
        # held change lands over them. The first run fails, at its next check or at its look at the claims after its
        # last change, and names each output that may hold files of both runs, instead of exiting 0 or saying nothing
        # of it.
        machine = AnotherMachine(folder("landed_machine"))
        if machine.refused:
            self.skipTest(machine.refused)
        for held, mixed in (("o.bam.bai", "o.bam may hold"), ("m.txt", "o.bam, s.txt, m.txt may each hold")):
            with self.subTest(held=held):
                d = folder("landed_%s" % held)
                common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=d, env=rules("nfs"), check=True)
                pids = []

                def meanwhile():
                    p = subprocess.Popen(machine.command([DRIVER] + READS + ["--interval", "chr1:1-20000"] + self.CMD),
                                         cwd=d, env=rules("nolock,nfs"), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
                    pids.append(p.pid)
                    self.assertEqual(p.wait(300), 0, p.stderr.read().decode())
                    p.stderr.close()

                status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + self.CMD, meanwhile, cwd=d,
                                                   env=rules("nfs", dict(os.environ, KORVA_TEST_STOP_AT_RENAME=held)))
                self.assertEqual(status, 1, err)
                self.assertRegex(err, r"Failed to put o\.bam, s\.txt, m\.txt in place: another run \(process \d+ on "
                                      r"%s\) was putting outputs in place in %s at the same time, and may have written "
                                      r"them; %s files of both runs, as a change of this run may have reached the file "
                                      r"system after that run's" % (re.escape(socket.gethostname()),
                                                                    re.escape(os.path.realpath(d)), mixed))

    def test_a_failed_last_look_keeps_the_earlier_outputs(self):
        # A run under NFS's rules writing o.bam and p.bam over earlier ones is held just before its last change (the
        # rename of p.bam's index, after its check); meanwhile a run on another machine whose locks do not meet this
        # one's puts p.bam in place. The first run's last look at the claims finds that run's claim: it fails, and its
        # line says what is in place, its new o.bam and q.bam, and p.bam with files of both runs. Each earlier output
        # stays kept aside, named with the command that puts it back, which does so; so does the earlier q.bai, an index
        # of no earlier q.bam there, named with no command.
        machine = AnotherMachine(folder("last_look_machine"))
        if machine.refused:
            self.skipTest(machine.refused)
        outputs = ["--algo", "ReadWriter", "o.bam", "--algo", "ReadWriter", "p.bam"]
        d = folder("last_look")
        common.run([DRIVER] + READS + EARLIER + outputs, cwd=d, env=rules("nfs"), check=True)
        shutil.copy(os.path.join(d, "o.bam.bai"), os.path.join(d, "q.bai"))
        earlier = snapshot(d)
        outputs[3:3] = ["--algo", "ReadWriter", "q.bam"]  # changed before p.bam
        mine = folder("last_look_mine")
        common.run([DRIVER] + READS + LATER + outputs, cwd=mine, check=True)

        def meanwhile():
            p = common.run(machine.command([DRIVER] + READS + ["--interval", "chr1:1-20000", "--algo", "ReadWriter",
                                                               "p.bam"]), cwd=d, env=rules("nolock,nfs"))
            self.assertEqual(p.returncode, 0, p.err)

        status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + outputs, meanwhile, cwd=d,
                                           env=rules("nfs", dict(os.environ, KORVA_TEST_STOP_AT_RENAME="p.bam.bai")))
        self.assertEqual(status, 1, err)
        self.assertRegex(err, r"\nFailed to put o\.bam, q\.bam, p\.bam in place: another run \(process \d+ on %s\) was "
                              r"putting outputs in place in %s at the same time, and may have written them; p\.bam may "
                              r"hold files of both runs, as a change of this run may have reached the file system "
                              r"after that run's; o\.bam, q\.bam hold this run's new data\n" % (
                                  re.escape(socket.gethostname()), re.escape(os.path.realpath(d))))
        index = [l for l in err.splitlines() if l.startswith("Warning: the earlier q.bai was not put back, as this run "
                                                             "failed once its outputs were in place: ")]
        self.assertEqual(len(index), 1, err)
        with open(os.path.join(d, index[0].split(": ")[2].split(" holds it")[0]), "rb") as f:
            self.assertEqual(("file", f.read()), earlier["q.bai"])
        self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(mine, "o.bam")))
        self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(mine, "o.bam")))
        for name in ("o.bam", "p.bam"):
            named = [l for l in err.splitlines() if l.startswith("Warning: the earlier %s was not put back" % name)]
            self.assertEqual(len(named), 1, err)
            run_twice_elsewhere(self, common.command_of(named[0]), d)
            for f in (name, name + ".bai"):
                self.assertEqual(snapshot(d)[f], earlier[f], f)

    def test_outputs_of_one_folder_named_two_ways(self):
        # A run under NFS's rules writes o.bam by a relative name and x.bam by the folder's absolute name, over earlier
        # outputs, and is stopped with both new data in place, x.bam's index not yet; meanwhile a run on another machine
        # whose locks do not meet this one's puts the same outputs in place. The first run, going on, stops, and takes
        # the other run's claim to name x.bam too, whichever name of the folder it was given: it names both outputs as
        # ones that may hold files of both runs, and puts back neither over the other run's.
        machine = AnotherMachine(folder("two_ways_machine"))
        if machine.refused:
            self.skipTest(machine.refused)
        d = folder("two_ways")
        outputs = lambda x: ["--algo", "ReadWriter", "o.bam", "--algo", "ReadWriter", x]
        common.run([DRIVER] + READS + EARLIER + outputs("x.bam"), cwd=d, env=rules("nfs"), check=True)
        want = folder("two_ways_want")
        common.run([DRIVER] + READS + ["--interval", "chr1:1-20000"] + outputs("x.bam"), cwd=want, check=True)

        def meanwhile():
            p = common.run(machine.command([DRIVER] + READS + ["--interval", "chr1:1-20000"] + outputs("x.bam")),
                           cwd=d, env=rules("nolock,nfs"))
            self.assertEqual(p.returncode, 0, p.err)

        status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + outputs(os.path.join(d, "x.bam")), meanwhile,
                                           cwd=d, env=rules("nfs", dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="STOP@6")))
        self.assertEqual(status, 1, err)
        self.assertIn("at the same time, and may have written them; o.bam, %s may each hold files of both runs"
                      % os.path.join(d, "x.bam"), err)
        for name in ("o.bam", "x.bam"):
            self.assertEqual(reads(os.path.join(d, name)), reads(os.path.join(want, name)), name)
            self.assertEqual(idxstats(os.path.join(d, name)), idxstats(os.path.join(want, name)), name)

    def test_a_lock_file_with_another_name(self):
        # The folder's commit lock has a second name (a hard-link snapshot of the folder) and holds nothing but claims.
        # A run under NFS's rules is stopped in its commit, and meanwhile a run on another machine whose locks do not
        # meet this one's writes the same outputs. The second name changes nothing: the first run adds its claim and
        # asks the claims as always, stops, naming the other run, and the other run's outputs stay whole.
        machine = AnotherMachine(folder("another_name_machine"))
        if machine.refused:
            self.skipTest(machine.refused)
        want = self.want()
        d = folder("another_name")
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=d, env=rules("nfs"), check=True)
        os.link(os.path.join(d, COMMIT_LOCK), os.path.join(folder("another_name_snapshot"), COMMIT_LOCK))

        def meanwhile():
            p = common.run(machine.command([DRIVER] + READS + ["--interval", "chr1:1-20000"] + self.CMD), cwd=d,
                           env=rules("nolock,nfs"))
            self.assertEqual(p.returncode, 0, p.err)

        status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + self.CMD, meanwhile, cwd=d,
                                           env=rules("nfs", dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="STOP@4")))
        self.assertEqual(status, 1, err)
        self.assertIn(" was putting outputs in place in %s at the same time" % os.path.realpath(d), err)
        self.assertFalse([l for l in err.splitlines() if l.startswith("Warning: this run could not add")], err)
        self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
        self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))

    def test_a_snapshot_of_the_folder(self):
        # A results folder under NFS's rules, and a snapshot of it made with cp -al, whose commit lock is the same file
        # by a hard link. A run writing results/o.bam is stopped in its commit, and meanwhile a run on another machine
        # whose locks do not meet this one's writes the same names in the snapshot: its claim names the snapshot's
        # files, not those of results, and stops nothing. Both end whole.
        machine = AnotherMachine(folder("snapshot_machine"))
        if machine.refused:
            self.skipTest(machine.refused)
        want, mine = self.want(), folder("snapshot_mine")
        common.run([DRIVER] + READS + LATER + self.CMD, cwd=mine, check=True)
        top = folder("snapshot_top")
        results, snap = os.path.join(top, "results"), os.path.join(top, "snap")
        os.makedirs(results)
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=results, env=rules("nfs"), check=True)
        subprocess.run(["cp", "-al", results, snap], check=True)
        self.assertEqual(os.stat(os.path.join(snap, COMMIT_LOCK)).st_ino, os.stat(os.path.join(results, COMMIT_LOCK)).st_ino)

        def meanwhile():
            p = common.run(machine.command([DRIVER] + READS + ["--interval", "chr1:1-20000"] + self.CMD), cwd=snap,
                           env=rules("nolock,nfs"))
            self.assertEqual(p.returncode, 0, p.err)

        status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + self.CMD, meanwhile, cwd=results,
                                           env=rules("nfs", dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="STOP@4")))
        self.assertEqual(status, 0, err)
        for d, w in ((results, mine), (snap, want)):
            self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(w, "o.bam")), d)
            self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(w, "o.bam")), d)

    @unittest.skipUnless(os.geteuid() == 0, "needs another user")
    def test_a_claim_that_cannot_be_added(self):
        # A run that cannot add its claim to the folder's commit lock says so once, naming the file, why, and what is
        # then not kept apart, and ends whole: on a FUSE mount (flock through a descriptor open for reading), a lock
        # file made by another user that this one may only read; under NFS's rules, one with a second name (a
        # hard-link snapshot) that holds what is no claim, which a claim must not write over: a person's notes among
        # claims, or the lock text of an older build, which stays as it was.
        there = ForAnotherUser(self, DRIVER, FLOCK_RULES)
        for label, rule, why in (("read only", "fuse", "this user may only read it"),
                                 ("another name", "nfs", "it has another name, and holds what is no claim"),
                                 ("an older build's text", "nfs", "it has another name, and holds what is no claim")):
            with self.subTest(label):
                d = there.folder("claim_not_added_%s" % label.split()[0])
                env = rules(rule, dict(os.environ, LD_PRELOAD=there.copies[FLOCK_RULES]))
                there.run([DRIVER] + READS + EARLIER + self.CMD, cwd=d, env=env, check=True)
                lock = os.path.join(d, COMMIT_LOCK)
                as_user = {}
                if label == "read only":
                    writable(d)
                    as_user = unprivileged()
                else:
                    if label == "another name":
                        claims.write(lock, 511, b"notes of a person\n")
                    else:
                        with open(lock, "wb") as f:
                            f.write(b"korvamid commit 999999\n")
                    os.link(lock, os.path.join(there.folder("snapshot_" + label.split()[1]), COMMIT_LOCK))
                with open(lock, "rb") as f:
                    held = f.read()
                p = there.run([DRIVER] + READS + LATER + self.CMD, cwd=d, env=env, **as_user)
                self.assertEqual(p.returncode, 0, p.err)
                if label == "an older build's text":
                    with open(lock, "rb") as f:
                        self.assertEqual(f.read(), held)
                self.assertEqual([l for l in p.err.splitlines() if l.startswith("Warning:")], [
                    "Warning: this run could not add its claim to %s/%s (%s): where the locks of runs writing there do "
                    "not meet (two machines, sshfs, NFS mounted nolock), or after a restart of its file server, a run "
                    "writing the same outputs at once is not kept apart from this one" % (d, COMMIT_LOCK, why)])

    def test_a_lock_lost_mid_commit_then_taken_by_other_runs(self):
        # A run under NFS's rules (its commit lock stays in place) writing over earlier outputs loses its lock with its
        # o.bam in place, its index not yet, as a brick restart drops every lock (FREE@4), and is stopped there. A
        # second run writing the same outputs takes the free lock and puts its outputs in place; then, in some rows,
        # one or thirty-two runs writing another output in the same folder, whose claims come after the second's. The
        # first, going on, is granted the lock again but finds the second's claim after its own: it stops, naming that
        # run, and the second run's outputs stay whole, its data with its own index. The earlier outputs were copied in,
        # so that no claim of their names was there before the first run's.
        want = self.want()
        earlier = folder("onerun_freed_earlier")
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=earlier, check=True)
        for others in (0, 1, 32):
            with self.subTest(other_runs=others):
                d = folder("onerun_freed_%d" % others)
                for name in os.listdir(earlier):
                    shutil.copy2(os.path.join(earlier, name), d)
                pids = []

                def meanwhile():
                    p = subprocess.Popen([DRIVER] + READS + ["--interval", "chr1:1-20000"] + self.CMD, cwd=d,
                                         env=rules("nfs"), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    pids.append(p.pid)
                    self.assertEqual(p.wait(300), 0, p.stderr.read().decode())
                    p.stderr.close()
                    for _ in range(others):
                        other = common.run([DRIVER] + READS + ["--interval", "chr1:1-20000", "--algo", "ReadWriter",
                                                               "x.bam"], cwd=d, env=rules("nfs"))
                        self.assertEqual(other.returncode, 0, other.err)

                status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + self.CMD, meanwhile, cwd=d,
                                                   env=rules("nfs,FREE@4", dict(os.environ,
                                                                                KORVA_TEST_COMMIT_SIGNAL="STOP@4")))
                self.assertEqual(status, 1, err)
                self.assertIn("Failed to put o.bam, s.txt, m.txt in place: another run (process %d on %s) was putting "
                              "outputs in place in %s at the same time, and may have written them"
                              % (pids[0], socket.gethostname(), os.path.realpath(d)), err)
                self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
                self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                for name in ("m.txt", "s.txt"):
                    self.assertEqual(text(os.path.join(d, name)), text(os.path.join(want, name)), name)

    def test_claims_it_cannot_account_for(self):
        # A run under NFS's rules stopped in its commit with its earlier index kept aside (STOP@2), and meanwhile what
        # other machines' runs, whose locks do not meet this one's, leave in the folder's commit lock after its claim:
        # the claims of 511 runs of other outputs, which the file keeps, and the run goes on and ends whole; of 512,
        # the last written over its own claim; the claim after its own lost, the next one there; or what is no claim
        # in the slot after its own. In the last three rows the run cannot tell whether one of those runs wrote its
        # names: it stops, saying what it saw.
        earlier = folder("unaccounted_earlier")
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=earlier, check=True)
        mine = folder("unaccounted_mine")
        common.run([DRIVER] + READS + LATER + self.CMD, cwd=mine, check=True)
        lock = "%s/%s" % ("%s", COMMIT_LOCK)
        rows = (("511 later claims", range(1, 512), None, None),
                ("512 later claims", range(1, 513), "its claim in the lock %s was written over by a later one "
                 "(process 512 on %s): more runs took the lock after it than the file keeps the claims of (512), and one "
                 "of them may have written them" % (lock, socket.gethostname()), None),
                ("a claim lost", [2], "the claims in the lock %s go from number {own} to {next2}, and those between "
                 "cannot be read, so another run may have written them" % lock, None),
                ("no claim", [], "the lock %s holds a claim of another run that cannot be read, so another run may "
                 "have written them" % lock, b"korvamid claim cut short"))
        for label, later, why, junk in rows:
            with self.subTest(label):
                d = folder("unaccounted_%s" % label.replace(" ", "_"))
                for name in os.listdir(earlier):
                    shutil.copy2(os.path.join(earlier, name), d)
                common.run([DRIVER] + READS + ["--interval", "chr1:1-20000", "--algo", "ReadWriter", "x.bam"], cwd=d,
                           env=rules("nfs"), check=True)
                path = os.path.join(d, COMMIT_LOCK)
                other = max(claims.claims(path).values(), key=lambda c: c["number"])
                own = []

                def meanwhile():
                    own.append(max(claims.claims(path)))
                    for k in later:
                        claims.write(path, own[0] + k, claims.forged(other, own[0] + k, pid=k))
                    if junk:
                        claims.write(path, own[0] + 1, junk.ljust(claims.SLOT, b" "))

                status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + self.CMD, meanwhile, cwd=d,
                                                   env=rules("nfs", dict(os.environ,
                                                                         KORVA_TEST_COMMIT_SIGNAL="STOP@2")))
                if why is None:
                    self.assertEqual(status, 0, err)
                    self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(mine, "o.bam")))
                    self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(mine, "o.bam")))
                    continue
                self.assertEqual(status, 1, err)
                self.assertIn("Failed to put o.bam, s.txt, m.txt in place: " + why.replace(
                    "%s", os.path.realpath(d), 1).format(own=own[0], next2=own[0] + 2), err)

    def test_its_own_claim_gone(self):
        # A run under NFS's rules stopped in its commit with its o.bam in place; its folder's commit lock is cut short
        # by hand, to nothing or to part of the claims before its own (as a run of an older build cuts it), its own
        # claim's place is cleared, or written over with what is no claim. The run, going on, stops and says what it
        # saw; never that another run is its own, nor that another took the lock at once.
        for label, change, seen in (
                ("cut to nothing", lambda path, own: os.truncate(path, 0),
                 "is gone (the file holds 0 bytes: cut short, by hand or by a run of an older build)"),
                ("cut to 1500 bytes", lambda path, own: os.truncate(path, 1500),
                 "is gone (the file holds 1500 bytes: cut short, by hand or by a run of an older build)"),
                ("cleared", lambda path, own: claims.write(path, own, bytes(claims.SLOT)),
                 "is gone (its place in the file holds nothing: cleared, by hand or by a run of an older build that "
                 "cut the file short)"),
                ("no claim", lambda path, own: claims.write(path, own, b"korvamid claim 7 1 AAAAAA h 1\n"),
                 "was written over with what is no claim (by hand, or by a run of an older build)")):
            with self.subTest(label):
                d = folder("onerun_cut_%s" % label.replace(" ", "_"))
                common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=d, check=True)
                env = rules("nfs", dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="STOP@4"))
                path = os.path.join(d, COMMIT_LOCK)
                status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + self.CMD,
                                                   lambda: change(path, max(claims.claims(path))), cwd=d, env=env)
                self.assertEqual(status, 1, err)
                self.assertIn("Failed to put o.bam, s.txt, m.txt in place: its claim in the lock %s/%s %s, so another "
                              "run may have written them" % (os.path.realpath(d), COMMIT_LOCK, seen), err)
                self.assertNotIn("another run (", err)
                self.assertNotIn("at once", err)

    def test_a_stop_leaves_each_output_whole(self):
        # A run under NFS's rules writing over earlier outputs (o.bam with a .bai and a .csi, two texts) stopped before
        # each change of its commit but the first, and meanwhile its claim is cut away (its lock file cut to nothing, as
        # a run of an older build or a hand may do), or 512 claims of other runs come after it, the last over its own:
        # it cannot tell whether a run of its names wrote them, and stops. Whatever it had changed, each output is left
        # whole: the earlier data with its own indexes, or the new data with its own index, the earlier output kept
        # aside and named with the command that puts it back, which does so.
        earlier = folder("whole_earlier")
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=earlier, check=True)
        subprocess.run(["samtools", "index", "-c", "o.bam"], cwd=earlier, check=True)
        new = folder("whole_new")
        common.run([DRIVER] + READS + LATER + self.CMD, cwd=new, check=True)
        folders = {"earlier": earlier, "new": new}

        def whole(d):
            """Which outputs d holds, each whole: the earlier data with its own indexes, or the new with its own."""
            found = {}
            for name in ("m.txt", "s.txt"):
                found[name] = [k for k, w in folders.items() if text(os.path.join(d, name)) ==
                               text(os.path.join(w, name))]
            found["o.bam"] = [k for k, w in folders.items() if reads(os.path.join(d, "o.bam")) ==
                              reads(os.path.join(w, "o.bam"))]
            if found["o.bam"] == ["earlier"]:
                for index in ("o.bam.bai", "o.bam.csi"):
                    self.assertEqual(snapshot(d).get(index), snapshot(earlier)[index], index)
            elif found["o.bam"] == ["new"]:
                self.assertEqual([n for n in listing(d) if n.startswith("o.b")], ["o.bam", "o.bam.bai"])
                self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(new, "o.bam")))
            return {name: which[0] if len(which) == 1 else None for name, which in found.items()}
        other = folder("whole_other")
        common.run([DRIVER] + READS + ["--algo", "ReadWriter", "x.bam"], cwd=other, env=rules("nfs"), check=True)
        others = claims.claims(os.path.join(other, COMMIT_LOCK))

        def cut(path):
            os.truncate(path, 0)

        def later(path):
            own = max(claims.claims(path))
            for k in range(1, 513):
                claims.write(path, own + k, claims.forged(others[1], own + k, pid=k))

        for label, change in (("its claim cut away", cut), ("512 later claims", later)):
            for step in (2, 3, 4, 5, 6):
                with self.subTest(label, step=step):
                    d = folder("whole_%s_%d" % (label.split()[0], step))
                    for name in os.listdir(earlier):
                        shutil.copy2(os.path.join(earlier, name), d)
                    status, err = around_a_stopped_run(
                        [TESTALGOS] + READS + LATER + self.CMD, lambda: change(os.path.join(d, COMMIT_LOCK)), cwd=d,
                        env=rules("nfs", dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="STOP@%d" % step)))
                    self.assertEqual(status, 1, err)
                    # The line says which outputs hold its new data, as far as it can tell.
                    said_new = re.findall(r"\n(?:Failed to put .*); ([^;]*) holds? this run's new data unless another run "
                                          r"wrote (?:it|them) since", err)
                    self.assertEqual(sorted(said_new[0].split(", ") if said_new else []),
                                     sorted(n for n, w in whole(d).items() if w == "new"), err)
                    for name, which in whole(d).items():
                        self.assertIsNotNone(which, (name, err))
                        if which == "new":
                            named = [l for l in err.splitlines()
                                     if l.startswith("Warning: the earlier %s was not put back" % name)]
                            self.assertEqual(len(named), 1, err)
                            run_twice_elsewhere(self, common.command_of(named[0]), d)
                            self.assertEqual(whole(d)[name], "earlier", (name, err))

    def test_a_lock_removed_by_hand_during_a_commit(self):
        # A run stopped in its commit with its o.bam in place, its index not yet (STOP@4); somebody removes the
        # folder's .tmp-commit-lock (a clean-up of hidden files), and a second run writing the same outputs makes a
        # new one and puts its outputs in place. The first run, going on, finds that it no longer holds the lock:
        # it changes nothing more, puts back nothing over the second run's outputs, and fails naming the lost lock.
        # The second run's outputs stay, its data with its own index. The earlier o.bam the first run kept aside is
        # named with its index and the command that puts them back, which does so.
        want = self.want()
        d = folder("onerun_lock_removed")
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=d, check=True)
        earlier = snapshot(d)
        def second():
            os.remove(os.path.join(d, COMMIT_LOCK))
            p = common.run([DRIVER] + READS + ["--interval", "chr1:1-20000"] + self.CMD, cwd=d)
            self.assertEqual(p.returncode, 0, p.err)

        status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + self.CMD, second, cwd=d,
                                           env=dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="STOP@4"))
        self.assertEqual(status, 1, err)
        self.assertIn("Failed to put o.bam, s.txt, m.txt in place: lost the lock %s/%s (removed, or freed by a restart "
                      "of its file server), so another run may have written them" % (os.path.realpath(d), COMMIT_LOCK),
                      err)
        self.assertEqual([f for f in listing(d) if not f.startswith(".")], ["m.txt", "o.bam", "o.bam.bai", "s.txt"])
        self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
        self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
        for name in ("m.txt", "s.txt"):
            self.assertEqual(text(os.path.join(d, name)), text(os.path.join(want, name)), name)
        named = [l for l in err.splitlines() if l.startswith("Warning: the earlier o.bam was not put back, as another "
                                                            "run may have written it since: ")]
        self.assertEqual(len(named), 1, err)
        self.assertIn("; to put it back, replacing o.bam, o.bam.bai: ", named[0])
        run_twice_elsewhere(self, common.command_of(named[0]), d)
        for name in ("o.bam", "o.bam.bai"):
            self.assertEqual(snapshot(d)[name], earlier[name], name)

    def test_a_run_that_lost_the_lock_puts_back_only_under_it(self):
        # A run stopped in its commit with its o.bam in place (STOP@4); the folder's .tmp-commit-lock is removed by
        # hand, and the run, going on, finds its lock lost: before it puts back its earlier files it takes the lock
        # again (here stopped once more just before its first put-back). A second run writing the same outputs,
        # started meanwhile, waits for it, then puts its own outputs in place: they stay, its data with its own
        # index, never the first run's earlier data beside the second run's index.
        second_cmd = [DRIVER] + READS + ["--interval", "chr1:1-5000"] + self.CMD  # other reads than the earlier run's
        want = folder("onerun_lost_then_back_want")
        common.run(second_cmd, cwd=want, check=True)
        d = folder("onerun_lost_then_back")
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=d, check=True)
        first = subprocess.Popen([TESTALGOS] + READS + LATER + self.CMD, cwd=d, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, env=dict(os.environ, LD_PRELOAD=FLOCK_RULES,
                                                                  KORVA_TEST_STOP_AT_PUTBACK="1",
                                                                  KORVA_TEST_COMMIT_SIGNAL="STOP@4"))
        first_err, second = LinesOf(first.stderr), None
        try:
            wait_stopped(first.pid)
            os.remove(os.path.join(d, COMMIT_LOCK))
            os.kill(first.pid, signal.SIGCONT)
            wait_stopped(first.pid)  # before its first put-back
            second = subprocess.Popen(second_cmd, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            second_err = LinesOf(second.stderr)
            wait_ended_or_locked(second)
            os.kill(first.pid, signal.SIGCONT)
            self.assertEqual(first.wait(300), 1, "".join(first_err.lines))
            self.assertEqual(second.wait(300), 0, "".join(second_err.lines))
        finally:
            end(first, second)
        first_err.join(10)
        second_err.join(10)
        self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
        self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
        for name in ("m.txt", "s.txt"):
            self.assertEqual(text(os.path.join(d, name)), text(os.path.join(want, name)), name)
        self.assertTrue([l for l in first_err.lines if "lost the lock" in l], first_err.lines)
        self.assertTrue([l for l in second_err.lines if l.startswith("Waiting for another run")], second_err.lines)

    def test_a_lost_lock_is_taken_again_within_bounds(self):
        # A run under NFS's rules stopped in its commit with its o.bam in place (STOP@4); its folder's commit lock is
        # removed by hand, so that the run, going on, finds it lost and takes it again before it puts back its earlier
        # files: waiting for a holder (the test's own flock on the lock file made anew) that lets go within the wait
        # for the file system, or not; through a descriptor refused for three seconds (EBADF); through a lock service
        # gone (ENOLCK) for longer than the wait, which is no file system without flock. Last, a change that fails
        # (FAIL@4) with the lock refused as the run asks again before its put-back (EWOULDBLOCK) and no answer after:
        # the run asks whatever failed, and puts nothing back without the lock. Where it takes the lock again, the
        # earlier outputs are back whole; where it cannot, nothing is put back, and each earlier output is named with
        # the command that puts it back, which does so from another folder, and run again changes nothing.
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=folder("onerun_retake_earlier"), check=True)
        earlier = snapshot(os.path.join(WORK, "onerun_retake_earlier"))
        # (label, flock's rules after "nfs", the commit hook, the test's hold of the lock in s, the wait, back). The
        # flock of the removed file is not counted: the rules know a commit lock by its name.
        for row, (label, faults, hook, hold, wait, back) in enumerate((
                ("a holder that lets go", "", "STOP@4", 1.5, 5, True),
                ("a holder for longer than the wait", "", "STOP@4", 5, 2, False),
                ("EBADF for three seconds", ",EBADF@5-12", "STOP@4", 0, 10, True),
                ("ENOLCK for longer than the wait", ",ENOLCK@5-", "STOP@4", 0, 2, False),
                ("a failed change", ",EWOULDBLOCK@6,ENOTCONN@7-", "FAIL@4", 0, 2, False))):
            with self.subTest(label):
                d = os.path.join(WORK, "onerun_retake_%d" % row)
                shutil.copytree(os.path.join(WORK, "onerun_retake_earlier"), d)
                env = rules("nfs" + faults, dict(os.environ, KORVA_TEST_COMMIT_SIGNAL=hook,
                                                 KORVA_TEST_FS_WAIT=str(wait)))
                holder = []

                def meanwhile():
                    os.remove(os.path.join(d, COMMIT_LOCK))
                    if hold:
                        fd = os.open(os.path.join(d, COMMIT_LOCK), os.O_RDWR | os.O_CREAT, 0o644)
                        fcntl.flock(fd, fcntl.LOCK_EX)
                        holder.append(threading.Timer(hold, os.close, (fd,)))
                        holder[0].start()

                argv = [TESTALGOS] + READS + LATER + self.CMD
                if hook.startswith("STOP"):
                    status, err = around_a_stopped_run(argv, meanwhile, cwd=d, env=env)
                else:
                    p = common.run(argv, cwd=d, env=env)
                    status, err = p.returncode, p.err
                for t in holder:
                    t.join()
                self.assertEqual(status, 1, err)
                self.assertNotIn("not support flock", err)
                if back:
                    self.assertNotIn("not put back", err)
                    self.assertEqual({n: v for n, v in snapshot(d).items() if n != COMMIT_LOCK}, earlier)
                    continue
                self.assertIn("; the earlier files were not put back, as the lock could not be taken again (", err)
                named = [l for l in err.splitlines()
                         if l.startswith("Warning: the earlier o.bam was not put back, as the lock could not be taken "
                                         "again: ")]
                self.assertEqual(len(named), 1, err)
                subprocess.run(["sh", "-c", common.command_of(named[0])], cwd=WORK, check=True)
                for name in ("o.bam", "o.bam.bai"):
                    self.assertEqual(snapshot(d)[name], earlier[name], name)
                back = snapshot(d)
                again = subprocess.run(["sh", "-c", common.command_of(named[0])], cwd=WORK, capture_output=True)
                self.assertNotEqual(again.returncode, 0, again.stderr)
                self.assertEqual(snapshot(d), back)

    def test_a_file_system_gone_for_good_during_a_commit(self):
        # The file system stops answering flock (ENOTCONN) from the confirmation before the commit's fourth change on,
        # for longer than the run waits (here two seconds): the run fails, and does not wait that long again to take
        # the lock again: it changes nothing more; the earlier files it kept aside are named with where they are.
        d = folder("onerun_gone_mid_commit")
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=d, check=True)
        earlier = snapshot(d)
        p = common.run([TESTALGOS] + READS + LATER + self.CMD, cwd=d,
                       env=rules("ENOTCONN@5-", dict(os.environ, KORVA_TEST_FS_WAIT="2")))
        self.assertEqual(p.returncode, 1, p.err)
        self.assertIn("Failed to put o.bam, s.txt, m.txt in place: could not ask whether it still holds the lock "
                      "%s/%s, as its file system did not answer (Transport endpoint is not connected); o.bam holds "
                      "this run's new data unless another run wrote it since; the earlier files were not put back, as "
                      "the lock could not be taken again (its file system did not answer): " % (os.path.realpath(d),
                                                                                               COMMIT_LOCK), p.err)
        named = re.findall(r"(\S+) \(its earlier content is in (\S+)\)", p.err)
        self.assertEqual(sorted(n for n, _ in named), ["o.bam", "o.bam.bai"], p.err)
        for name, kept in named:
            self.assertEqual(snapshot(d)[os.path.basename(kept)], earlier[name], name)

    def test_a_signal_while_the_commit_waits(self):
        # Ctrl-C or SIGTERM reaches a run whose commit waits, once it says so: for its file system (flock of the commit
        # lock answers ENOTCONN for longer than the run waits, here two seconds) after it has kept aside the earlier
        # index of o.bam (from the confirmation before its second change on: the earlier o.bam stays without it) or
        # the earlier o.bam with its index too (before its fourth); or to take again its lock, lost (removed by hand as
        # the run stopped before its fourth change, under NFS's rules), which the test holds meanwhile for longer than
        # that. The signal waits for the commit's end: the run puts nothing back without the lock, and before it ends
        # by that signal (as today) it prints the lines of the same run without a signal, the failure naming every
        # earlier file it kept aside, and the command that puts back a whole output, which does so. Where the file
        # system answers within the wait, the commit ends whole before the signal ends the run.
        earlier_d = folder("onerun_signal_wait_earlier")
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=earlier_d, check=True)
        earlier = snapshot(earlier_d)
        want = folder("onerun_signal_wait_want")
        common.run([DRIVER] + READS + LATER + self.CMD, cwd=want, check=True)
        waiting_fs, waiting_run = "Waiting for the file system of ", "Waiting for another run"
        # (label, flock's rules, the commit hook, the wait for the file system, the line the signal follows, the
        # earlier files kept aside; None: the commit ends whole)
        rows = [("the earlier index kept", "ENOTCONN@3-", None, 2, waiting_fs, ["o.bam.bai"]),
                ("the earlier output kept", "ENOTCONN@5-", None, 2, waiting_fs, ["o.bam", "o.bam.bai"]),
                ("a lost lock held by another", "nfs", "STOP@4", 2, waiting_run, ["o.bam", "o.bam.bai"]),
                ("an answer within the wait", "ENOTCONN@3-11", None, 30, waiting_fs, None)]
        kept_form = re.compile(r"\.old-\d+-[A-Za-z0-9]{6}-")
        for row, (label, rule, hook, wait, line, kept) in enumerate(rows):
            unsignalled = None
            for sig in (None, signal.SIGINT, signal.SIGTERM):
                if kept is None and sig is None:
                    continue
                with self.subTest(label, signal=sig.name if sig else None):
                    d = os.path.join(WORK, "onerun_signal_wait_%d_%s" % (row, sig.name if sig else "none"))
                    shutil.copytree(earlier_d, d)
                    env = rules(rule, dict(os.environ, KORVA_TEST_FS_WAIT=str(wait)))
                    if hook:
                        env["KORVA_TEST_COMMIT_SIGNAL"] = hook
                    p = subprocess.Popen([TESTALGOS] + READS + LATER + self.CMD, cwd=d, env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    lines, holder = LinesOf(p.stderr), None
                    try:
                        if hook:
                            stopped = wait_stopped(p.pid)
                            os.remove(os.path.join(d, COMMIT_LOCK))
                            holder = os.open(os.path.join(d, COMMIT_LOCK), os.O_RDWR | os.O_CREAT, 0o644)
                            fcntl.flock(holder, fcntl.LOCK_EX)
                            for pid in stopped:
                                os.kill(pid, signal.SIGCONT)
                        if sig:
                            lines.wait_for(line)
                            p.send_signal(sig)
                        status = p.wait(300)
                    finally:
                        end(p)
                        if holder is not None:
                            os.close(holder)
                    lines.join(10)
                    err = "".join(lines.lines)
                    self.assertEqual(status, -sig if sig else 1, err)
                    if kept is None:
                        self.assertFalse([l for l in lines.lines if l.startswith("Failed")], err)
                        self.assertEqual(listing(d), ["m.txt", "o.bam", "o.bam.bai", "s.txt"])
                        self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
                        self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                        continue
                    failed = [l for l in lines.lines if l.startswith("Failed to put o.bam, s.txt, m.txt in place: ")]
                    self.assertEqual(len(failed), 1, err)
                    said_lines = [kept_form.sub(".old-PID-LETTERS-", l).replace(os.path.realpath(d), "D")
                                  .replace(d, "D") for l in lines.lines
                                  if l.startswith(("Failed to ", "Warning: the earlier "))]
                    if sig is None:
                        unsignalled = said_lines
                    else:
                        self.assertEqual(said_lines, unsignalled, err)
                    self.assertIn("; the earlier files were not put back, as the lock could not be taken again (",
                                  failed[0])
                    named = re.findall(r"(\S+) \(its earlier content is in (\S+)\)", failed[0])
                    self.assertEqual(sorted(n for n, _ in named), kept, err)
                    for name, aside in named:
                        self.assertEqual(snapshot(d)[os.path.basename(aside)], earlier[name], name)
                    commands = [common.command_of(l) for l in lines.lines
                                if l.startswith("Warning: the earlier o.bam was not put back, as the lock could not "
                                                "be taken again: ")]
                    self.assertEqual(len(commands), 1 if "o.bam" in kept else 0, err)
                    for command in commands:
                        subprocess.run(["sh", "-c", command], cwd=WORK, check=True)
                        for name in ("o.bam", "o.bam.bai"):
                            self.assertEqual(snapshot(d)[name], earlier[name], name)

    def test_a_client_evicted_during_a_commit(self):
        # A client that its file system evicts in the commit, once o.bam is in place (STOP@4): from then on every call
        # through the mount fails for good (ENOTCONN), flock, lstat, removals and renames alike. The run cannot look at what the names
        # hold: it names the earlier o.bam with the command that puts it back, saying that the command replaces
        # whatever the names hold by then, and naming the folder by its absolute name, which it cannot resolve: as
        # made from its working folder. A run on another node then puts the same outputs in place, and the command,
        # run as printed from another folder, puts the earlier o.bam back over them, as it said.
        d = folder("onerun_evicted")
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=d, check=True)
        earlier = snapshot(d)
        status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + self.CMD, lambda: None, cwd=d,
                                           env=rules("ENOTCONN@5-,evicted", dict(
                                               os.environ, KORVA_TEST_COMMIT_SIGNAL="STOP@4", KORVA_TEST_FS_WAIT="2")))
        self.assertEqual(status, 1, err)
        # Nor can it remove its temporary files: it names those there are, its step folder too, but no index name its
        # writers never made, on one line before its report, with the lock file that shows the next run on this
        # machine that it ended.
        lines = err.splitlines()
        left = [k for k, l in enumerate(lines) if l.startswith("Warning: this run could not remove its temporary files")]
        self.assertEqual(len(left), 1, err)
        self.assertLess(left[0], [k for k, l in enumerate(lines) if l.startswith("sw version:")][0], err)
        named, lock = lines[left[0]].split("): ", 1)[1].split("; they stay with ")
        there = [f for f in hidden(d) if f.startswith((".tmp-", ".steps-")) and f != COMMIT_LOCK]
        self.assertEqual(sorted(os.path.basename(n) for n in named.split(", ")), [f for f in there if f[-1] != "-"])
        self.assertTrue([f for f in there if f.startswith(".steps-")], there)
        self.assertEqual([os.path.basename(lock.split(",")[0])], [f for f in there if f[-1] == "-"])
        named = [l for l in err.splitlines()
                 if l.startswith("Warning: the earlier o.bam was not put back, as the lock could not be taken again: ")]
        self.assertEqual(len(named), 1, err)
        self.assertIn("; to put it back, replacing whatever o.bam, o.bam.bai, o.bam.crai, o.bam.csi, o.bam.tbi, "
                      "o.bam.idx, o.bai, o.csi hold by then, which this run could not look at: cd -- %s && "
                      % os.path.realpath(d), named[0])
        later = folder("onerun_evicted_later")
        common.run([DRIVER] + READS + ["--interval", "chr1:1-20000"] + self.CMD, cwd=later, check=True)
        p = common.run([DRIVER] + READS + ["--interval", "chr1:1-20000"] + self.CMD, cwd=d)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(later, "o.bam")))
        subprocess.run(["sh", "-c", common.command_of(named[0])], cwd=WORK, check=True)
        for name in ("o.bam", "o.bam.bai"):
            self.assertEqual(snapshot(d)[name], earlier[name], name)

    def test_a_caller_holding_the_folder(self):
        # A caller that serialises its jobs with flock(1) on the output folder: the run is its child, and waits for
        # nobody.
        for label, how in (("flock FOLDER command", "command"), ("exec 9<FOLDER; flock 9", "descriptor")):
            with self.subTest(label):
                d = folder("onerun_flock_" + how)
                if how == "command":
                    cmd = ["flock", d, DRIVER] + READS + LATER + self.CMD
                else:
                    cmd = ["sh", "-c", 'exec 9<"$0"; flock 9; exec "$@"', d, DRIVER] + READS + LATER + self.CMD
                p = common.run(cmd, cwd=d, timeout=300)
                self.assertEqual(p.returncode, 0, p.err)
                self.assertNotIn("Waiting", p.err)
                self.assertEqual(listing(d), ["m.txt", "o.bam", "o.bam.bai", "s.txt"])

    def test_a_stale_lock_file_is_taken_over(self):
        # A free lock file under the name, which a run putting its outputs in place never leaves behind (it removes
        # its own before letting it go): left by a run killed there, or made by somebody. The run takes it over
        # without waiting or a word, and nothing is left beside the outputs.
        for rule in (None, "nfs"):
            for label, content in (("a killed run's", b"korvamid commit %d\n" % dead_pid()),
                                   ("text", b"my notes\n"), ("empty", b"")):
                with self.subTest(label, flock=rule or "local"):
                    d = folder("onerun_stale_lock_%s_%s" % (label.split()[0].replace("'", ""), rule))
                    with open(os.path.join(d, COMMIT_LOCK), "wb") as f:
                        f.write(content)
                    p = common.run([DRIVER] + READS + LATER + self.CMD, cwd=d, env=rules(rule))
                    self.assertEqual(p.returncode, 0, p.err)
                    self.assertFalse([l for l in p.err.splitlines() if l.startswith(("Warning", "Waiting"))], p.err)
                    self.assertEqual(listing(d), kept_lock(rule) + ["m.txt", "o.bam", "o.bam.bai", "s.txt"])

    def test_a_lock_file_another_client_made_at_once(self):
        # Two runs on different outputs reach their first commit in a folder that has no commit lock yet at the same
        # moment, through two sshfs mounts: the client whose exclusive create of the lock file loses is told EPERM,
        # not EEXIST. The run finds the file there, takes its lock and puts its outputs in place.
        d = folder("onerun_create_race")
        p = common.run([DRIVER] + READS + LATER + self.CMD, cwd=d, env=rules("fuse,create-race:" + COMMIT_LOCK))
        self.assertEqual(p.returncode, 0, p.err)
        self.assertFalse([l for l in p.err.splitlines() if l.startswith(("Warning", "Waiting"))], p.err)
        self.assertEqual(listing(d), [COMMIT_LOCK, "m.txt", "o.bam", "o.bam.bai", "s.txt"])

    def test_a_file_system_that_does_not_answer(self):
        # flock of the folder's commit lock fails as on a mount whose server is away (ENOTCONN): the first three times
        # it is asked (the server back then), or for good. The run says once that it waits for the file system, and
        # never goes on without the lock: it puts its outputs in place once it has it, or, its time up (here three
        # seconds), fails before it changes anything, naming the lock file.
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=folder("onerun_away_earlier"), check=True)
        want = self.want()
        for rule, status in (("ENOTCONN@1-3", 0), ("ENOTCONN@1-", 1)):
            with self.subTest(rule):
                d = os.path.join(WORK, "onerun_" + rule.replace("@", "_"))
                shutil.copytree(os.path.join(WORK, "onerun_away_earlier"), d)
                before = snapshot(d)
                p = common.run([TESTALGOS] + READS + ["--interval", "chr1:1-20000"] + self.CMD, cwd=d,
                               env=rules(rule, dict(os.environ, KORVA_TEST_FS_WAIT="3")))
                self.assertEqual(p.returncode, status, p.err)
                waits = [l for l in p.err.splitlines() if l.startswith("Waiting for the file system of ")]
                self.assertEqual(waits, ["Waiting for the file system of %s to answer (%s: Transport endpoint is not "
                                         "connected)" % (os.path.realpath(d), COMMIT_LOCK)], p.err)
                self.assertNotIn("not kept apart", p.err)
                if status == 0:
                    self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
                    self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                else:
                    self.assertIn("Failed to put o.bam, s.txt, m.txt in place: cannot lock %s/%s, which keeps the runs putting "
                                  "their outputs in place there apart: Transport endpoint is not connected"
                                  % (os.path.realpath(d), COMMIT_LOCK), p.err)
                    self.assertEqual({n: v for n, v in snapshot(d).items() if n != COMMIT_LOCK}, before)

    def test_claims_unreadable_as_the_lock_is_taken(self):
        # Under NFS's rules, the reads of the claims in the folder's commit lock fail (ENOTCONN) as the run takes the
        # lock, for a while (the server back then) or for good (here two seconds). The run waits for its file system as
        # it does for the lock: once it reads them, it adds its claim and checks the claims before each change, so that
        # a later claim of its own names, written while it is stopped before its second change, stops it, as it stops
        # a run whose reads never failed. Unreadable for good, the claims fail the run before its first change, which
        # changes nothing.
        earlier = folder("take_unread_earlier")
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=earlier, env=rules("nfs"), check=True)
        for rule in (None, "ENOTCONN@1-4", "ENOTCONN@1-"):
            with self.subTest(rule or "never"):
                d = os.path.join(WORK, "take_unread_" + (rule or "never").replace("@", "_"))
                shutil.copytree(earlier, d)
                before = snapshot(d)
                path = os.path.join(d, COMMIT_LOCK)
                env = dict(os.environ, KORVA_TEST_FS_WAIT="2")
                if rule:
                    env["KORVA_TEST_CLAIM_READS"] = rule
                waited = [] if rule is None else ["Waiting for the file system of %s to answer (%s: Transport endpoint "
                                                  "is not connected)" % (os.path.realpath(d), COMMIT_LOCK)]
                if rule == "ENOTCONN@1-":
                    p = common.run([TESTALGOS] + READS + LATER + self.CMD, cwd=d, env=rules("nfs", env))
                    self.assertEqual(p.returncode, 1, p.err)
                    self.assertIn("Failed to put o.bam, s.txt, m.txt in place: cannot read the claims in %s/%s, which keep the "
                                  "runs putting their outputs in place there apart: its file system did not answer "
                                  "(Transport endpoint is not connected)" % (os.path.realpath(d), COMMIT_LOCK), p.err)
                    self.assertEqual([l for l in p.err.splitlines() if l.startswith("Waiting for")], waited, p.err)
                    self.assertEqual({n: v for n, v in snapshot(d).items() if n != COMMIT_LOCK},
                                     {n: v for n, v in before.items() if n != COMMIT_LOCK})
                    continue

                def later_claim():
                    own = max(claims.claims(path).values(), key=lambda c: c["number"])
                    claims.write(path, own["number"] + 1, claims.forged(own, own["number"] + 1, pid=77))

                status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + self.CMD, later_claim, cwd=d,
                                                   env=rules("nfs", dict(env, KORVA_TEST_COMMIT_SIGNAL="STOP@2")))
                self.assertEqual(status, 1, err)
                self.assertIn("Failed to put o.bam, s.txt, m.txt in place: another run (process 77 on %s) was putting "
                              "outputs in place in %s at the same time" % (socket.gethostname(), os.path.realpath(d)),
                              err)
                self.assertEqual([l for l in err.splitlines() if l.startswith("Waiting for")], waited, err)
                self.assertNotIn("Warning", err)

    def test_claims_unreadable_at_the_last_look(self):
        # Under NFS's rules a run over earlier outputs is held just before its last change (after its check); from then
        # on the reads of the claims fail (ENOTCONN), for a while or for good (here two seconds), as its server went
        # away: the look after its last change waits for the file system as every read of the claims does. Answered,
        # the run ends whole; not, it fails saying that its outputs hold its new data, as far as it could tell, and
        # each earlier output stays kept aside, named with the command that puts it back.
        earlier = folder("last_look_unread_earlier")
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=earlier, env=rules("nfs"), check=True)
        want = folder("last_look_unread_want")
        common.run([DRIVER] + READS + LATER + self.CMD, cwd=want, check=True)
        for rule in ("ENOTCONN@s1-4", "ENOTCONN@s1-"):
            with self.subTest(rule):
                d = os.path.join(WORK, "last_look_unread_" + rule.replace("@", "_"))
                shutil.copytree(earlier, d)
                before = snapshot(d)
                status, err = around_a_stopped_run(
                    [TESTALGOS] + READS + LATER + self.CMD, lambda: None, cwd=d,
                    env=rules("nfs", dict(os.environ, KORVA_TEST_FS_WAIT="2", KORVA_TEST_STOP_AT_RENAME="m.txt",
                                          KORVA_TEST_CLAIM_READS=rule)))
                self.assertEqual([l for l in err.splitlines() if l.startswith("Waiting for")],
                                 ["Waiting for the file system of %s to answer (%s: Transport endpoint is not connected)"
                                  % (os.path.realpath(d), COMMIT_LOCK)], err)
                self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
                self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                for name in ("s.txt", "m.txt"):
                    self.assertEqual(text(os.path.join(d, name)), text(os.path.join(want, name)), name)
                if rule.endswith("-4"):
                    self.assertEqual(status, 0, err)
                    self.assertEqual(hidden(d), [COMMIT_LOCK])
                    continue
                self.assertEqual(status, 1, err)
                self.assertIn("\nFailed to put o.bam, s.txt, m.txt in place: could not look at the claims in the lock "
                              "%s/%s once more after its last change, as its file system did not answer (Transport "
                              "endpoint is not connected); o.bam, s.txt, m.txt hold this run's new data unless another "
                              "run wrote them since\n" % (os.path.realpath(d), COMMIT_LOCK), err)
                for name in ("o.bam", "s.txt", "m.txt"):
                    named = [l for l in err.splitlines() if l.startswith("Warning: the earlier %s was not put back, as "
                                                                          "this run failed once its outputs were in "
                                                                          "place: " % name)]
                    self.assertEqual(len(named), 1, err)
                    run_twice_elsewhere(self, common.command_of(named[0]), d)
                    self.assertEqual(snapshot(d)[name], before[name], name)

    def test_claims_that_do_not_answer(self):
        # Under NFS's rules, reads of the claims in the folder's commit lock fail as on a mount whose server went away
        # after the lock was granted (ENOTCONN): from the second check of the commit on, for a while (the server back
        # then), or for good. The run says once that it waits for the file system, never takes the failed read for a
        # claim gone: it puts its outputs in place once it reads them again, or, its time up (here two seconds), stops,
        # saying that its file system did not answer, and changes nothing more. Once it answers again the claims are read
        # directly again, past the client's caches. A file system that opens the lock file for direct reads but refuses
        # them (EINVAL) is read as any file for good, and the run ends whole, waiting for nothing.
        earlier = folder("claims_away_earlier")
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=earlier, check=True)
        want = self.want()
        for rule, status in (("ENOTCONN@3-8", 0), ("ENOTCONN@3-", 1), ("EINVAL@1-", 0)):
            with self.subTest(rule):
                d = os.path.join(WORK, "claims_" + rule.replace("@", "_"))
                shutil.copytree(earlier, d)
                log = os.path.join(WORK, "claims_" + rule.replace("@", "_") + ".log")
                p = common.run([TESTALGOS] + READS + ["--interval", "chr1:1-20000"] + self.CMD, cwd=d,
                               env=rules("nfs", dict(os.environ, KORVA_TEST_CLAIM_READS=rule, KORVA_TEST_FS_WAIT="2",
                                                     KORVA_TEST_CLAIM_READ_LOG=log)))
                self.assertEqual(p.returncode, status, p.err)
                with open(log) as f:
                    read = f.read().split()
                self.assertEqual(read[-1], "cached" if rule.startswith("EINVAL") else "direct", read)
                if rule.startswith("EINVAL"):
                    self.assertEqual(set(read), {"cached"}, read)
                self.assertEqual([l for l in p.err.splitlines() if l.startswith("Waiting for the file system of ")],
                                 [] if rule.startswith("EINVAL") else
                                 ["Waiting for the file system of %s to answer (%s: Transport endpoint is not connected)"
                                  % (os.path.realpath(d), COMMIT_LOCK)], p.err)
                self.assertFalse([l for l in p.err.splitlines() if l.startswith("Warning")], p.err)
                self.assertNotIn("is gone", p.err)
                if status == 0:
                    self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
                    self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                else:
                    self.assertIn("Failed to put o.bam, s.txt, m.txt in place: could not ask whether it still holds "
                                  "the lock %s/%s, as its file system did not answer (Transport endpoint is not "
                                  "connected)" % (os.path.realpath(d), COMMIT_LOCK), p.err)

    def test_two_outages_apart_are_waited_for_in_full(self):
        # A run waiting for another run's commit meets two outages of its file system (ENOTCONN) longer apart than
        # the wait for the file system (here two seconds): one as it first asks for the commit lock, one as the lock
        # comes, after the other run, stopped in its commit, went on three seconds later. The file system answered
        # in between, so the second outage is waited for in full: the run takes the lock and ends whole.
        d = folder("onerun_two_outages")
        want = self.want()
        second = []

        def meanwhile():
            p = subprocess.Popen([TESTALGOS] + READS + ["--interval", "chr1:1-20000"] + self.CMD, cwd=d,
                                 env=rules("ENOTCONN@1,ENOTCONN@3", dict(os.environ, KORVA_TEST_FS_WAIT="2")),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            second.append((p, LinesOf(p.stderr)))
            second[0][1].wait_for("Waiting for another run")
            time.sleep(3)

        try:
            status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + self.CMD, meanwhile, cwd=d,
                                               env=dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="STOP@1"))
            self.assertEqual(status, 0, err)
            p, lines = second[0]
            self.assertEqual(p.wait(300), 0, "".join(lines.lines))
        finally:
            end(*[p for p, _ in second])
        lines.join(10)
        self.assertEqual(len([l for l in lines.lines if l.startswith("Waiting for the file system")]), 1, lines.lines)
        self.assertEqual(listing(d), ["m.txt", "o.bam", "o.bam.bai", "s.txt"])
        self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
        self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))

    def test_a_stale_name_of_the_lock_file_is_asked_again_with_pauses(self):
        # An NFS client may keep for a while that a name did not exist: the folder's commit lock file, made by another
        # run meanwhile, can neither be made (EEXIST) nor opened (ENOENT), here for three seconds from the run's first
        # look at it.
        # The run asks again with pauses, and spends little of that time on the processor; it ends whole.
        d = folder("onerun_stale_lookup")
        open(os.path.join(d, COMMIT_LOCK), "w").close()
        p = subprocess.Popen([DRIVER] + READS + LATER + self.CMD, cwd=d, env=rules("nfs,stale-lookup"),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = p.stderr.read().decode()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(listing(d), [COMMIT_LOCK, "m.txt", "o.bam", "o.bam.bai", "s.txt"])
        self.assertLess(usage.ru_utime + usage.ru_stime, 1.5, err)

    def test_one_error_of_the_held_lock(self):
        # Before each change of its commit a run asks again whether it holds the folder's commit lock. One answer of a
        # file system that does not answer (EIO, ENOTCONN, ETIMEDOUT), of a descriptor whose connection went (EBADF,
        # EBADFD), or of a lock service that hiccups (ENOLCK, ENOSYS, EOPNOTSUPP on a lock it granted) is asked
        # again after a pause, here before the first, third and fourth change, on a local disk and under NFS's rules:
        # the run says once that it waits for the file system, never that it lost the lock or that the file system
        # has no flock, and puts its outputs in place whole.
        common.run([DRIVER] + READS + EARLIER + self.CMD, cwd=folder("onerun_hiccup_earlier"), check=True)
        subprocess.run(["samtools", "index", "-c", "o.bam"], cwd=os.path.join(WORK, "onerun_hiccup_earlier"),
                       check=True)
        want = self.want()
        for rule in (None, "nfs"):
            for error in ("EIO", "ENOTCONN", "ETIMEDOUT", "EBADF", "EBADFD", "ENOLCK", "ENOSYS", "EOPNOTSUPP"):
                for step in (1, 3, 4):
                    with self.subTest(flock=rule or "local", error=error, step=step):
                        d = os.path.join(WORK, "onerun_hiccup_%s_%s_%d" % (rule, error, step))
                        shutil.copytree(os.path.join(WORK, "onerun_hiccup_earlier"), d)
                        # The first flock takes the lock; the one before change N is the N+1th.
                        faults = "%s@%d" % (error, step + 1) + ("," + rule if rule else "")
                        p = common.run([DRIVER] + READS + LATER[:1] + ["chr1:1-20000"] + self.CMD, cwd=d,
                                       env=rules(faults))
                        self.assertEqual(p.returncode, 0, p.err)
                        self.assertEqual([l for l in p.err.splitlines() if l.startswith(("Waiting", "Warning"))],
                                         ["Waiting for the file system of %s to answer (%s: %s)" % (
                                             os.path.realpath(d), COMMIT_LOCK, os.strerror(getattr(errno, error)))],
                                         p.err)
                        self.assertEqual(listing(d), kept_lock(rule) + ["m.txt", "o.bam", "o.bam.bai", "s.txt"])
                        self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
                        self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))

    def test_a_lock_call_cut_short_for_good(self):
        # flock of the folder's commit lock answers EINTR every time it is asked: the run asks again with pauses, as
        # for every other retry, and spends little of its time on the processor meanwhile (two seconds, once it has
        # the lock file open).
        d = folder("onerun_eintr")
        p = subprocess.Popen([DRIVER] + READS + LATER + self.CMD, cwd=d, env=rules("EINTR@1-"),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        def cpu():
            with open("/proc/%d/stat" % p.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        def holds_lock_file():
            # The run opens and closes descriptors while this looks: one listed may be gone when its link is read.
            fds = "/proc/%d/fd" % p.pid
            for f in os.listdir(fds):
                try:
                    if os.readlink(os.path.join(fds, f)).endswith("/" + COMMIT_LOCK):
                        return True
                except FileNotFoundError:
                    continue
            return False
        try:
            for _ in range(1200):
                if p.poll() is not None or holds_lock_file():
                    break
                time.sleep(0.1)
            self.assertIsNone(p.poll())
            before = cpu()
            time.sleep(2)
            self.assertIsNone(p.poll())
            self.assertLess(cpu() - before, 0.3)
        finally:
            p.kill()
            p.wait()

    @unittest.skipUnless(os.geteuid() == 0, "needs a second user to make a folder only writable")
    def test_a_folder_without_read_right(self):
        # A drop folder that can be written but not read: the runs there are kept apart all the same, and nothing
        # is left beside the outputs.
        there = ForAnotherUser(self, DRIVER)
        d = there.folder("onerun_dropbox")
        writable(d)
        os.chmod(d, 0o300)
        cmd = [DRIVER] + READS + LATER + [a if a not in ("o.bam", "s.txt", "m.txt") else os.path.join(d, a)
                                          for a in self.CMD]
        p = there.run(cmd, cwd=there.root, **unprivileged())
        self.assertEqual(p.returncode, 0, p.err)
        self.assertNotIn("not kept apart", p.err)
        self.assertEqual(listing(d), ["m.txt", "o.bam", "o.bam.bai", "s.txt"])


class DescriptorOutputs(unittest.TestCase):
    """Outputs that name descriptors are refused when two are one open file (whatever their names), when one is the
    file of another output, and when the descriptor is not one the run was given; ordinary uses run."""

    A, B = ["--algo", "AlignmentStat"], ["--algo", "MeanQualityByCycle"]
    ROWS = [
        # label, algo groups, where standard output and error go ("file": a file x.out, "null", "m.txt": the file
        # m.txt), exit status, the line expected
        ("/dev/stdout and /proc/self/fd/1", A + ["/dev/stdout"] + B + ["/proc/self/fd/1"], "file", "file", 1,
         "MeanQualityByCycle: output file is also an output of AlignmentStat: /proc/self/fd/1 (one open file with "
         "/dev/stdout)"),
        ("/dev/stdout and /dev/fd/1", A + ["/dev/stdout"] + B + ["/dev/fd/1"], "file", "file", 1,
         "MeanQualityByCycle: output file is also an output of AlignmentStat: /dev/fd/1 (one open file with "
         "/dev/stdout)"),
        ("/dev/stderr and /proc/self/fd/2", A + ["/dev/stderr"] + B + ["/proc/self/fd/2"], "null", "file", 1,
         "MeanQualityByCycle: output file is also an output of AlignmentStat: /proc/self/fd/2 (one open file with "
         "/dev/stderr)"),
        ("/dev/stdout > m.txt beside m.txt", A + ["/dev/stdout"] + ["--algo", "InsertSizeMetricAlgo", "m.txt"],
         "m.txt", "file", 1,
         "InsertSizeMetricAlgo: output file is also an output of AlignmentStat: m.txt (one open file with "
         "/dev/stdout)"),
        ("m.txt beside /dev/stdout > m.txt", ["--algo", "InsertSizeMetricAlgo", "m.txt"] + A + ["/dev/stdout"],
         "m.txt", "file", 1,
         "AlignmentStat: output file is also an output of InsertSizeMetricAlgo: /dev/stdout (one open file with "
         "m.txt)"),
        ("/dev/fd/6 not open", ["--algo", "ReadWriter", "a.bam", "--algo", "ReadWriter", "/dev/fd/6"], "file", "file",
         1, "ReadWriter: output file /dev/fd/6 names descriptor 6, which is not open"),
        # Another process's descriptor would be opened at the file's start, over what it holds.
        ("/proc/PID/fd/N of another process", A + ["/proc/{pid}/fd/{fd}"], "file", "file", 1,
         "AlignmentStat: output file /proc/{pid}/fd/{fd} is a descriptor of another process: pass the descriptor "
         "itself (/dev/fd/N) or name the file"),
        # Accepted.
        ("/dev/stdout and /dev/stderr on the null device", A + ["/dev/stdout"] + B + ["/dev/stderr"], "null", "null",
         0, None),
        ("/dev/stdout alone", A + ["/dev/stdout"], "file", "null", 0, None),
        ("/dev/fd/N the shell opened", A + ["/dev/fd/{fd}"], "null", "file", 0, None),
        # The null device takes any number of outputs, those written through step files too.
        ("two BAMs on /dev/null", ["--algo", "ReadWriter", "/dev/null", "--algo", "ReadWriter", "/dev/null"], "file",
         "file", 0, None),
        ("Dedup's metrics and BAM on /dev/null", ["--algo", "Dedup", "--score_info", "/dev/null", "--metrics",
                                                  "/dev/null", "/dev/null"], "file", "file", 0, None),
        ("TNsnv's call statistics and VCF on /dev/null", ["--algo", "TNsnv", "--tumor_sample", "TUMOR",
                                                          "--call_stats_out", "/dev/null", "/dev/null"], "file",
         "file", 0, None),
    ]

    def test_table(self):
        for label, groups, out_to, err_to, status, line in self.ROWS:
            with self.subTest(label):
                d = folder("descriptors_" + "".join(c if c.isalnum() else "_" for c in label))
                files = {}

                def sink(where):
                    if where == "null":
                        return open(os.devnull, "wb")
                    f = open(os.path.join(d, {"file": "x.out", "errors": "err.out"}.get(where, where)), "ab")
                    files[where] = f.name
                    return f

                extra = open(os.path.join(d, "extra.out"), "wb")
                fd = extra.fileno()
                with sink(out_to) as out, sink("errors" if err_to == "file" else err_to) as err:
                    cmd = [DRIVER] + READS + [a.format(fd=fd, pid=os.getpid()) for a in groups]
                    p = subprocess.run(cmd, cwd=d, stdout=out, stderr=err, timeout=300, pass_fds=(fd,))
                extra.close()
                msgs = ""
                for name in files.values():
                    with open(name, "rb") as f:
                        msgs += f.read().decode("utf-8", "replace")
                self.assertEqual(p.returncode, status, msgs)
                if line:
                    self.assertIn(line.format(fd=fd, pid=os.getpid()) + "\n", msgs)
                    self.assertFalse([f for f in os.listdir(d) if f.endswith(".bam") or f.startswith(".")],
                                     os.listdir(d))
                elif "{fd}" in " ".join(groups):
                    with open(os.path.join(d, "extra.out")) as f:
                        self.assertIn("CATEGORY", f.read())
                if "{pid}" in " ".join(groups):
                    self.assertEqual(os.path.getsize(os.path.join(d, "extra.out")), 0)
                self.assertFalse([f for f in os.listdir(d) if f.startswith(".")], os.listdir(d))

    def test_a_folder_mounted_twice(self):
        # b is a bind mount of a (a share mounted twice): a/m.txt and b/m.txt are one file, refused as two outputs,
        # and the run says nothing of its own names seen through the other folder.
        d = folder("descriptors_bind")
        a, b = os.path.join(d, "a"), os.path.join(d, "b")
        os.makedirs(a)
        os.makedirs(b)
        mount = ["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", a, b]
        probe = subprocess.run(mount + ["true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no bind mount in a mount namespace here (%s)" % probe.stderr.decode().strip())
        for first, second, status in (("a/m.txt", "b/m.txt", 1), ("a/m.txt", "b/n.txt", 0)):
            with self.subTest(second):
                p = common.run(mount + [DRIVER] + READS + self.A + [first] + self.B + [second], cwd=d)
                self.assertEqual(p.returncode, status, p.err)
                self.assertFalse([l for l in p.err.splitlines() if l.startswith("Warning")], p.err)
                if status:
                    self.assertIn("MeanQualityByCycle: output file is also an output of AlignmentStat: b/m.txt\n",
                                  p.err)
                    self.assertEqual(os.listdir(a), [])
                else:
                    self.assertEqual(sorted(os.listdir(a)), ["m.txt", "n.txt"])


class EarlierIndexNames(unittest.TestCase):
    """An index of the earlier file under any name a reader looks for ("o.bai", "o.csi" beside "o.bam", "o.crai"
    beside "o.cram", beside the file and beside a link to it) goes with the commit that replaces the file, and the
    run names it; but not one that another file there may own (data of the kind it indexes under a name readers look
    for it by): that stays, or, where readers of the output would take it before the new index, stops the run."""

    ROWS = [
        # label, output name, copies of the earlier index made first, links, folders of other names made first, the
        # names that go
        ("o.bai and o.csi beside o.bam", "o.bam", ["o.bai", "o.csi"], {}, [], ["o.bai", "o.csi"]),
        ("o.bai beside a link's file and the link", "l.bam", ["data/o.bai", "l.bai"], {"l.bam": "data/o.bam"}, [],
         ["data/o.bai", "l.bai"]),
        ("o.crai beside o.cram", "o.cram", ["o.crai"], {}, [], ["o.crai"]),
        ("o.bai beside o.bam and a folder o", "o.bam", ["o.bai"], {}, ["o"], ["o.bai"]),
    ]

    def test_table(self):
        for label, name, earlier, links, others, gone in self.ROWS:
            with self.subTest(label):
                d = folder("earlierindex_" + "".join(c if c.isalnum() else "_" for c in label))
                os.makedirs(os.path.join(d, "data"))
                target = os.path.join(d, links.get(name, name))
                common.run([DRIVER] + READS + EARLIER + ["--algo", "ReadWriter", target], cwd=d, check=True)
                index = target + (".crai" if name.endswith(".cram") else ".bai")
                for e in earlier:
                    shutil.copy(index, os.path.join(d, e))
                for link, to in links.items():
                    os.symlink(to, os.path.join(d, link))
                for other in others:
                    os.makedirs(os.path.join(d, other))
                before = snapshot(d)
                want = folder("earlierindex_want_" + "".join(c if c.isalnum() else "_" for c in label))
                common.run([DRIVER] + READS + LATER + ["--algo", "ReadWriter", os.path.basename(target)], cwd=want,
                           check=True)
                p = common.run([DRIVER] + READS + LATER + ["--algo", "ReadWriter", name], cwd=d)
                self.assertEqual(p.returncode, 0, p.err)
                for g in gone:
                    self.assertFalse(os.path.exists(os.path.join(d, g)), g)
                # Every other file stays as it was: the other outputs and their indexes.
                after = snapshot(d)
                for n, what in before.items():
                    if n not in gone and not n.startswith(name) and n != "data":
                        self.assertEqual(after.get(n), what, n)
                lines = [l for l in p.err.splitlines() if l.startswith("Removed the earlier index files of " + name)]
                self.assertEqual(len(lines), 1 if gone else 0, p.err)
                if gone:
                    self.assertEqual(sorted(os.path.normpath(n) for n in lines[0].split(": ", 1)[1].split(", ")),
                                     sorted(gone), lines)
                if not name.endswith(".cram"):
                    self.assertEqual(idxstats(target), idxstats(os.path.join(want, os.path.basename(target))))
                self.assertEqual(reads(target), reads(os.path.join(want, os.path.basename(target))))

    @contextlib.contextmanager
    def without_case(self, mount):
        """Yields a function that makes a new folder on a mount that looks names up without regard to case, and the
        environment of runs there: a preloaded rule on a local disk, or a real exFAT drive through FUSE; or, for a
        disk that minds case, a folder of this machine's."""
        if mount == "exFAT through FUSE":
            with exfat.Drive(os.path.join(WORK, "exfat")) as drive:
                yield (lambda name: os.makedirs(os.path.join(drive.mount, name)) or os.path.join(drive.mount, name),
                       None)
        elif mount == "a disk that minds case":
            yield (lambda name: folder("case_" + name), None)
        else:
            yield (lambda name: folder("nocase_" + name), rules("nocase"))

    def test_a_mount_that_looks_names_up_without_case(self):
        # On a mount that looks names up without regard to case (exFAT, FAT, SMB), a lookup of "o.BAM" answers for
        # o.bam itself: it is no other file that o.bai or o.csi may index. A rerun of o.bam removes the indexes of its
        # earlier data that Picard (o.bai) and samtools (o.csi) take before o.bam.bai, naming them, as on a disk that
        # minds case.
        for label in ("a preloaded rule", "exFAT through FUSE"):
            with self.subTest(label), self.without_case(label) as (new_folder, env):
                d = new_folder("results")
                common.run([DRIVER] + READS + EARLIER + ["--algo", "ReadWriter", "o.bam"], cwd=d, check=True)
                subprocess.run(["samtools", "index", "o.bam", "o.bai"], cwd=d, check=True)
                subprocess.run(["samtools", "index", "-c", "o.bam", "o.csi"], cwd=d, check=True)
                want = folder("nocase_want_" + label.split()[0])
                common.run([DRIVER] + READS + LATER + ["--algo", "ReadWriter", "o.bam"], cwd=want, check=True)
                p = common.run([DRIVER] + READS + LATER + ["--algo", "ReadWriter", "o.bam"], cwd=d, env=env)
                self.assertEqual(p.returncode, 0, p.err)
                self.assertIn("Removed the earlier index files of o.bam that no new index replaces: o.bai, o.csi",
                              p.err)
                # The commit lock stays on a mount the program does not take for a local disk.
                self.assertEqual([f for f in listing(d) if f != COMMIT_LOCK], ["o.bam", "o.bam.bai"])
                self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                self.assertEqual(common.picard_index_stats(os.path.join(d, "o.bam")),
                                 common.picard_index_stats(os.path.join(want, "o.bam")))

    # On such a mount another file's index may answer for an index name of the output's: O.bai, the index of a BAM O,
    # is o.bai there, which Picard takes for o.bam. It is that file's (the entry a lookup finds, as the listing spells
    # it), never an earlier index of the output's: the run stops where readers of the output would take it first or
    # its new index would replace it, and leaves it where they take it after their own. Each row: the steps that make
    # the folder (see make), the algo group of the run, and the beginning of its line (None: the run ends whole, every
    # file there but its outputs as it was).
    CASES = [
        ("O.bai of a BAM O, beside o.bam", [("run", "ReadWriter", "O")], ["ReadWriter", "o.bam"],
         "ReadWriter: output file o.bam: O.bai may be the index of O, and readers of o.bam take it before its new "
         "index"),
        ("O.csi of a BGZF VCF O.gz, beside o.bam",
         [("cmd", "cp", CALLS, "O.gz"), ("cmd", "bcftools", "index", "O.gz"), ("mv", "O.gz.csi", "O.csi")],
         ["ReadWriter", "o.bam"],
         "ReadWriter: output file o.bam: O.csi may be the index of O.gz, and readers of o.bam take it before its new "
         "index"),
        ("O.VCF.tbi of a BGZF O.VCF, beside o.vcf.gz", [("cmd", "cp", CALLS, "O.VCF"), ("cmd", "tabix", "O.VCF")],
         ["Haplotyper", "o.vcf.gz"], None),
        ("S.bai of S.bam, beside a BAM s", [("run", "ReadWriter", "S.bam"), ("mv", "S.bam.bai", "S.bai")],
         ["ReadWriter", "s"],
         "ReadWriter: output file s: S.bai may be the index of S.bam, and the new index of s would replace it"),
    ]

    def test_another_files_index_in_another_case(self):
        for mount in ("a preloaded rule", "exFAT through FUSE"):
            with self.subTest(mount), self.without_case(mount) as (new_folder, env):
                for label, steps, group, line in self.CASES:
                    with self.subTest(label):
                        d = new_folder("cases_" + "".join(c if c.isalnum() else "_" for c in label))
                        self.make(d, steps)
                        before = snapshot(d)
                        p = common.run([DRIVER] + READS + self.NEXT + ["--algo"] + group, cwd=d, env=env)
                        out = group[-1]
                        if line:
                            self.assertEqual(p.returncode, 1, p.err)
                            self.assertIn(line + ": remove or rename one of them", p.err.splitlines())
                            self.assertEqual(snapshot(d), before)
                            continue
                        self.assertEqual(p.returncode, 0, p.err)
                        self.assertNotIn("Removed the earlier index files", p.err)
                        after = snapshot(d)
                        self.assertEqual({n: w for n, w in after.items() if not n.startswith(out) and n != COMMIT_LOCK},
                                         before)
                        subprocess.run(["tabix", "-l", "O.VCF"], cwd=d, check=True, capture_output=True)

    # Two outputs of one run whose names differ only in case are one file in a folder that looks names up without
    # regard to case: the run is refused before it writes anything, as for any two outputs that are one file. On a
    # disk that minds case both are written. Each row: the algo groups of the run and its line there.
    ONE_FILE = [
        ("a VCF and a gVCF", ["Haplotyper", "calls.vcf.gz", "--algo", "Haplotyper", "--emit_mode", "gvcf",
                              "CALLS.vcf.gz"],
         "Haplotyper: output file is also an output of Haplotyper: CALLS.vcf.gz"),
        ("two reports", ["AlignmentStat", "NA1.bam.txt", "--algo", "MeanQualityByCycle", "na1.BAM.TXT"],
         "MeanQualityByCycle: output file is also an output of AlignmentStat: na1.BAM.TXT"),
    ]

    def test_two_outputs_whose_names_differ_only_in_case(self):
        for mount in ("a preloaded rule", "exFAT through FUSE", "a disk that minds case"):
            with self.subTest(mount), self.without_case(mount) as (new_folder, env):
                for label, group, line in self.ONE_FILE:
                    with self.subTest(label):
                        d = new_folder("onefile_" + "".join(c if c.isalnum() else "_" for c in mount + label))
                        p = common.run([DRIVER] + READS + self.NEXT + ["--algo"] + group, cwd=d, env=env)
                        outputs = [group[k] for k in range(len(group)) if k + 1 == len(group) or
                                   group[k + 1] == "--algo"]
                        if mount == "a disk that minds case":
                            self.assertEqual(p.returncode, 0, p.err)
                            self.assertTrue(set(outputs) <= set(listing(d)), listing(d))
                            continue
                        self.assertEqual(p.returncode, 1, p.err)
                        self.assertIn(line, p.err.splitlines())
                        self.assertEqual(listing(d), [])

    # A file beside an output may own one of its index names only where its first bytes show data that index indexes
    # (BGZF for .bai, .csi and .tbi): a text report, or a "gzip -k" copy, owns none. An index of the output's earlier
    # data under such a name goes with a rerun, named, so that readers take the new index. Each row: the steps that
    # make the folder (a run over the first reads; a command; a gzip copy; a text file written; a rename), the algo
    # group of the rerun over the next reads, and the names that go.
    FIRST, NEXT = ["--interval", "chr1:1-3000"], ["--interval", "chr1:3001-10000"]

    def make(self, d, steps):
        """Makes the folder d by steps: ("run", ALGO..., OUTPUT) a run over the first reads; ("cmd", ARGV...) a
        command; ("mv", A, B) a rename; ("gzip", NAME) a copy NAME.gz as "gzip -k" makes it; ("fifo", NAME); ("write",
        NAME) a text report; ("ln", TARGET, NAME) a symbolic link; ("mkdir", NAME) a folder."""
        for how, *args in steps:
            if how == "run":
                common.run([DRIVER] + READS + self.FIRST + ["--algo"] + args, cwd=d, check=True)
            elif how == "cmd":
                subprocess.run(args, cwd=d, check=True, capture_output=True)
            elif how == "mv":
                os.rename(os.path.join(d, args[0]), os.path.join(d, args[1]))
            elif how == "gzip":
                with open(os.path.join(d, args[0]), "rb") as f, gzip.open(os.path.join(d, args[0] + ".gz"), "wb") as g:
                    g.write(f.read())
            elif how == "fifo":
                os.mkfifo(os.path.join(d, args[0]))
            elif how == "ln":
                os.symlink(args[0], os.path.join(d, args[1]))
            elif how == "mkdir":
                os.makedirs(os.path.join(d, args[0]))
            else:
                with open(os.path.join(d, args[0]), "w") as f:
                    f.write("a report\n")
    KINDS = [
        ("o.csi beside a text report o",
         [("run", "ReadWriter", "o.bam"), ("cmd", "samtools", "index", "-c", "o.bam", "o.csi"), ("write", "o")],
         ["ReadWriter", "o.bam"], ["o.csi"]),
        ("o.bai beside a text report o",
         [("run", "ReadWriter", "o.bam"), ("cmd", "samtools", "index", "o.bam", "o.bai"), ("write", "o")],
         ["ReadWriter", "o.bam"], ["o.bai"]),
        ("o.bam.csi beside a gzip copy o.bam.gz",
         [("run", "ReadWriter", "o.bam"), ("cmd", "samtools", "index", "-c", "o.bam"), ("gzip", "o.bam")],
         ["ReadWriter", "o.bam"], ["o.bam.csi"]),
        ("x.vcf.csi beside a plain VCF x.vcf",
         [("run", "Haplotyper", "x.vcf.gz"), ("cmd", "bcftools", "index", "x.vcf.gz"),
          ("mv", "x.vcf.gz.csi", "x.vcf.csi"), ("cmd", "gunzip", "-k", "x.vcf.gz")],
         ["Haplotyper", "x.vcf.gz"], ["x.vcf.csi"]),
        ("calls.vcf.gz.csi beside a gzip copy calls.vcf.gz.gz",
         [("run", "Haplotyper", "calls.vcf.gz"), ("cmd", "bcftools", "index", "calls.vcf.gz"),
          ("gzip", "calls.vcf.gz")],
         ["Haplotyper", "calls.vcf.gz"], ["calls.vcf.gz.csi"]),
        # samtools takes o.csi for o.cram before o.cram.crai, and fails to read it.
        ("o.csi beside a CRAM o.cram",
         [("run", "ReadWriter", "o.cram"), ("run", "ReadWriter", "b.bam"),
          ("cmd", "samtools", "index", "-c", "b.bam", "o.csi")],
         ["ReadWriter", "o.cram"], ["o.csi"]),
        # samtools takes the stem's .csi for a file of any one ending.
        ("out.csi of a BAM out.txt", [("run", "ReadWriter", "out.txt"), ("cmd", "samtools", "index", "-c", "out.txt",
                                                                          "out.csi")],
         ["ReadWriter", "out.txt"], ["out.csi"]),
    ]

    def test_a_file_owns_only_index_names_of_its_kind(self):
        self.rerun_removes(self.KINDS)

    # A link counts as what it leads to: one named after the sample ("s -> samples/s"), to a text file or to nothing,
    # owns no index name, so the index Picard wrote of the sample's earlier BAM (s.bai, as SortSam and MarkDuplicates
    # name it) or CRAM (s.crai) goes with a rerun, named, and readers take the new one. A link to a BAM or a FIFO still
    # may own one (FIRST_TAKEN). Rows as for KINDS.
    LINKED = [
        ("s.bai beside a link s to the sample's folder",
         [("run", "ReadWriter", "s.bam"), ("mv", "s.bam.bai", "s.bai"), ("mkdir", "samples/s"),
          ("ln", "samples/s", "s")], ["ReadWriter", "s.bam"], ["s.bai"]),
        ("s.bai beside a link s to a text file",
         [("run", "ReadWriter", "s.bam"), ("mv", "s.bam.bai", "s.bai"), ("write", "notes.txt"),
          ("ln", "notes.txt", "s")], ["ReadWriter", "s.bam"], ["s.bai"]),
        ("s.bai beside a link s to nothing",
         [("run", "ReadWriter", "s.bam"), ("mv", "s.bam.bai", "s.bai"), ("ln", "samples/gone", "s")],
         ["ReadWriter", "s.bam"], ["s.bai"]),
        ("s.crai beside a link s to the sample's folder",
         [("run", "ReadWriter", "s.cram"), ("mv", "s.cram.crai", "s.crai"), ("mkdir", "samples/s"),
          ("ln", "samples/s", "s")], ["ReadWriter", "s.cram"], ["s.crai"]),
    ]

    def test_a_link_named_after_the_sample(self):
        self.rerun_removes(self.LINKED)

    def rerun_removes(self, rows):
        """Each row's rerun over the next reads ends whole, removing the names that go (and naming them) and changing
        no other file; samtools and Picard (a BAM), samtools (a CRAM) or bcftools (a VCF) read it as a fresh run's."""
        for label, steps, group, gone in rows:
            with self.subTest(label):
                d = folder("kinds_" + "".join(c if c.isalnum() else "_" for c in label))
                self.make(d, steps)
                before = snapshot(d)
                out = group[-1]
                want = folder("kinds_want_" + "".join(c if c.isalnum() else "_" for c in label))
                common.run([DRIVER] + READS + self.NEXT + ["--algo"] + group, cwd=want, check=True)
                p = common.run([DRIVER] + READS + self.NEXT + ["--algo"] + group, cwd=d)
                self.assertEqual(p.returncode, 0, p.err)
                self.assertIn("Removed the earlier index files of %s that no new index replaces: %s" %
                              (out, ", ".join(gone)), p.err)
                after = snapshot(d)
                self.assertEqual(sorted(set(before) - set(after)), gone)
                self.assertEqual([n for n in after if n in before and after[n] != before[n]
                                  and not n.startswith(out)], [])
                # Readers take the new index: samtools and Picard for a BAM, samtools for a CRAM, bcftools for a VCF.
                got, new = os.path.join(d, out), os.path.join(want, out)
                if group[0] == "ReadWriter" and not out.endswith(".cram"):  # Picard looks for indexes of ".bam" only
                    self.assertEqual(idxstats(got), idxstats(new))
                    if out.endswith(".bam"):
                        self.assertEqual(common.picard_index_stats(got), common.picard_index_stats(new))
                else:
                    def region(path):
                        return (["samtools", "view", "-T", REF, path, "chr1:3001-10000"] if out.endswith(".cram") else
                                ["bcftools", "view", "-H", "-r", "chr1:3001-10000", path])
                    records = subprocess.run(region(new), capture_output=True, check=True).stdout
                    self.assertTrue(records)
                    self.assertEqual(subprocess.run(region(got), capture_output=True).stdout, records)

    def test_an_ordinary_sample_folder_rerun(self):
        # One sample's BAM, CRAM, VCF, gVCF and report, written in one run, beside the index Picard builds (s.bai),
        # samtools' and bcftools' CSI indexes and a link named after the sample to its folder: a rerun of the same run
        # over the next reads ends whole, removes the earlier indexes that readers would take first, naming them, and
        # every reader takes the new ones.
        algos = ["--algo", "ReadWriter", "s.bam", "--algo", "ReadWriter", "s.cram", "--algo", "Haplotyper", "s.vcf.gz",
                 "--algo", "Haplotyper", "--emit_mode", "gvcf", "s.g.vcf.gz", "--algo", "AlignmentStat", "s.aln.txt"]
        d = folder("ordinary_sample")
        common.run([DRIVER] + READS + self.FIRST + algos, cwd=d, check=True)
        for cmd in (["PicardCommandLine", "BuildBamIndex", "I=s.bam"], ["samtools", "index", "-c", "s.bam"],
                    ["bcftools", "index", "s.vcf.gz"]):
            subprocess.run(cmd, cwd=d, check=True, capture_output=True)
        os.makedirs(os.path.join(d, "samples", "s"))
        os.symlink("samples/s", os.path.join(d, "s"))
        self.assertIn("s.bai", listing(d))
        want = folder("ordinary_sample_want")
        common.run([DRIVER] + READS + self.NEXT + algos, cwd=want, check=True)
        p = common.run([DRIVER] + READS + self.NEXT + algos, cwd=d)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(sorted(l for l in p.err.splitlines() if l.startswith("Removed the earlier index files")),
                         ["Removed the earlier index files of s.bam that no new index replaces: s.bam.csi, s.bai",
                          "Removed the earlier index files of s.vcf.gz that no new index replaces: s.vcf.gz.csi"])
        self.assertEqual(os.readlink(os.path.join(d, "s")), "samples/s")
        self.assertEqual(sorted(set(listing(d)) - {"s", "samples"}), listing(want))
        got, new = (lambda n: os.path.join(d, n)), (lambda n: os.path.join(want, n))
        self.assertEqual(idxstats(got("s.bam")), idxstats(new("s.bam")))
        self.assertEqual(common.picard_index_stats(got("s.bam")), common.picard_index_stats(new("s.bam")))
        def region(path):
            return (["samtools", "view", "-T", REF, path, "chr1:3001-10000"] if path.endswith(".cram") else
                    ["bcftools", "view", "-H", "-r", "chr1:3001-10000", path])
        for name in ("s.cram", "s.vcf.gz", "s.g.vcf.gz"):
            records = subprocess.run(region(new(name)), capture_output=True, check=True).stdout
            self.assertTrue(records, name)
            self.assertEqual(subprocess.run(region(got(name)), capture_output=True).stdout, records, name)
        self.assertEqual(text(got("s.aln.txt")), text(new("s.aln.txt")))

    # A name that readers of the output take before its new index, holding a file that another file beside it may
    # own, stops the run before it writes anything, naming both and the remedy: the name would stay (it may be that
    # file's index) and readers would read the new output through it. samtools takes o.bam.csi and o.csi before
    # o.bam.bai, and o.csi before o.cram.crai; Picard takes o.bai and o.crai first. Each row: the steps that make the
    # folder (see make), the algo group of the rerun, the name readers take first and the file that may own it.
    FIRST_TAKEN = [
        ("s.csi of a BGZF VCF s.gz, beside s.bam",
         [("run", "ReadWriter", "s.bam"), ("run", "Haplotyper", "s.gz"), ("cmd", "bcftools", "index", "s.gz"),
          ("mv", "s.gz.csi", "s.csi")],
         ["ReadWriter", "s.bam"], "s.csi", "s.gz"),
        ("o.bai of a BAM o, beside o.bam", [("run", "ReadWriter", "o")], ["ReadWriter", "o.bam"], "o.bai", "o"),
        ("o.csi of a BAM o, beside o.bam", [("run", "ReadWriter", "o"), ("cmd", "samtools", "index", "-c", "o")],
         ["ReadWriter", "o.bam"], "o.csi", "o"),
        # This program writes o.bai beside a CRAM o as beside a BAM o.
        ("o.bai of a CRAM o, beside o.bam", [("run", "ReadWriter", "--output_format", "CRAM", "o")],
         ["ReadWriter", "o.bam"], "o.bai", "o"),
        ("o.crai of a CRAM o, beside o.cram", [("run", "ReadWriter", "--output_format", "CRAM", "o")],
         ["ReadWriter", "o.cram"], "o.crai", "o"),
        ("x.csi of x.bam, beside x.cram",
         [("run", "ReadWriter", "x.bam"), ("cmd", "samtools", "index", "-c", "x.bam", "x.csi")],
         ["ReadWriter", "x.cram"], "x.csi", "x.bam"),
        ("p.bam.csi of p.bam, beside a BAM p.bam.gz", [("run", "ReadWriter", "p.bam"), ("cmd", "samtools", "index",
                                                                                       "-c", "p.bam")],
         ["ReadWriter", "p.bam.gz"], "p.bam.csi", "p.bam"),
        # htslib takes the stem's .csi for a file of any one ending: s.csi for a BCF s.bcf or a BGZF VCF s.vcf, out.csi
        # for a BAM out.txt; a CRAM may own it too.
        ("s.csi of a BCF s.bcf, beside s.bam",
         [("cmd", "bcftools", "view", "-Ob", "-o", "s.bcf", CALLS), ("cmd", "bcftools", "index", "-o", "s.csi",
                                                                     "s.bcf")],
         ["ReadWriter", "s.bam"], "s.csi", "s.bcf"),
        ("s.csi of a BGZF VCF s.vcf, beside s.bam",
         [("cmd", "cp", CALLS, "s.vcf"), ("cmd", "bcftools", "index", "-o", "s.csi", "s.vcf")],
         ["ReadWriter", "s.bam"], "s.csi", "s.vcf"),
        ("out.csi of a BGZF VCF out.gz, beside a BAM out.txt",
         [("cmd", "cp", CALLS, "out.gz"), ("cmd", "bcftools", "index", "-o", "out.csi", "out.gz")],
         ["ReadWriter", "out.txt"], "out.csi", "out.gz"),
        ("x.csi beside a CRAM x.cram, beside x.bam",
         [("run", "ReadWriter", "x.cram"), ("run", "ReadWriter", "b.bam"),
          ("cmd", "samtools", "index", "-c", "b.bam", "x.csi")], ["ReadWriter", "x.bam"], "x.csi", "x.cram"),
        ("o.csi beside a FIFO o, looked at without waiting",
         [("run", "ReadWriter", "b.bam"), ("cmd", "samtools", "index", "-c", "b.bam", "o.csi"), ("fifo", "o")],
         ["ReadWriter", "o.bam"], "o.csi", "o"),
        ("o.bai of a BAM behind a link o, beside o.bam",
         [("run", "ReadWriter", "b.bam"), ("mv", "b.bam.bai", "o.bai"), ("ln", "b.bam", "o")],
         ["ReadWriter", "o.bam"], "o.bai", "o"),
        ("o.csi beside a link o to a FIFO, looked at without waiting",
         [("run", "ReadWriter", "b.bam"), ("cmd", "samtools", "index", "-c", "b.bam", "o.csi"), ("fifo", "f"),
          ("ln", "f", "o")], ["ReadWriter", "o.bam"], "o.csi", "o"),
    ]

    def stops(self, label, steps, group, line):
        """The run of the algo group over the next reads, in a folder made by steps (see make), stops before it changes
        anything, with line."""
        d = folder("stops_" + "".join(c if c.isalnum() else "_" for c in label))
        self.make(d, steps)
        before = snapshot(d)
        p = common.run([DRIVER] + READS + self.NEXT + ["--algo"] + group, cwd=d, timeout=60)
        self.assertEqual(p.returncode, 1, p.err)
        self.assertIn(line, p.err.splitlines())
        self.assertEqual(snapshot(d), before)

    def refused(self, rows, why):
        """Each row's rerun stops before it changes anything, naming the index, the file it may belong to and the
        remedy; why says what the run would do with the index ("%s": the output)."""
        for label, steps, group, index, owner in rows:
            with self.subTest(label):
                self.stops(label, steps, group, "%s: output file %s: %s may be the index of %s, and %s: remove or "
                           "rename one of them" % (group[0], group[-1], index, owner, why % group[-1]))

    def test_a_name_readers_take_first_that_may_be_anothers(self):
        self.refused(self.FIRST_TAKEN, "readers of %s take it before its new index")

    # The new index of an output is written over no file that another file beside it may own: s.bai is the index a BAM
    # or CRAM named s writes, and the one Picard takes for s.bam first. The run stops before it writes anything.
    REPLACED = [
        ("s.bai of s.bam, beside a BAM s", [("run", "ReadWriter", "s.bam"), ("mv", "s.bam.bai", "s.bai")],
         ["ReadWriter", "s"], "s.bai", "s.bam"),
        ("s.bai of s.bam, beside a CRAM s", [("run", "ReadWriter", "s.bam"), ("mv", "s.bam.bai", "s.bai")],
         ["ReadWriter", "--output_format", "CRAM", "s"], "s.bai", "s.bam"),
    ]

    def test_an_index_of_another_file_the_new_index_would_replace(self):
        self.refused(self.REPLACED, "the new index of %s would replace it")

    # A new index is written under no name that readers of a file beside it take before that file's own index: Picard
    # takes s.bai for s.bam before s.bam.bai, and s.crai for s.cram before s.cram.crai, so a BAM or CRAM named s, its
    # ending forgotten, beside s.bam or s.cram would have them read through its index. The run stops before it writes
    # anything, naming both, also where it writes both itself. Each row: the steps that make the folder (see make),
    # the algo groups of the run, and its line.
    TAKEN_BY_ANOTHER = [
        ("a BAM s beside s.bam", [("run", "ReadWriter", "s.bam")], ["ReadWriter", "s"],
         "ReadWriter: output file s: s.bai, the new index of s, is a name readers of s.bam take before its own index"),
        ("a CRAM s beside s.cram", [("run", "ReadWriter", "s.cram")], ["ReadWriter", "--output_format", "CRAM", "s"],
         "ReadWriter: output file s: s.crai, the new index of s, is a name readers of s.cram take before its own "
         "index"),
        ("a CRAM s beside s.bam", [("run", "ReadWriter", "s.bam")], ["ReadWriter", "--output_format", "CRAM", "s"],
         "ReadWriter: output file s: s.bai, the new index of s, is a name readers of s.bam take before its own index"),
        ("one run writing s, then s.bam", [], ["ReadWriter", "s", "--algo", "ReadWriter", "s.bam"],
         "ReadWriter: output file s: s.bai, the new index of s, is a name readers of s.bam take before its own index"),
        ("one run writing s.bam, then s", [], ["ReadWriter", "s.bam", "--algo", "ReadWriter", "s"],
         "ReadWriter: output file s.bam: s.bai, the new index of s, is a name readers of s.bam take before its own "
         "index"),
    ]

    def test_a_new_index_that_readers_of_another_file_take_first(self):
        for label, steps, group, line in self.TAKEN_BY_ANOTHER:
            with self.subTest(label):
                self.stops(label, steps, group, line + ": name one of them otherwise")

    # An output takes only index names of its own kind: a text report none, a BAM, CRAM or VCF none that is the
    # index of another data file beside it. Each row: what is made first (("bam" | "cram", name): a ReadWriter output;
    # ("vcf.gz", name): a copy of a BGZF VCF with its .tbi; ("csi", name): its CSI index), the files then renamed (an index under the stem's name;
    # data moved away), the algo group of the run, and the names that go with it.
    BESIDE = [
        ("a report s beside s.bam and its s.bai", [("bam", "s.bam")], [("s.bam.bai", "s.bai")],
         ["AlignmentStat", "s"], []),
        ("a report s beside s.cram and its s.crai", [("cram", "s.cram")], [("s.cram.crai", "s.crai")],
         ["MeanQualityByCycle", "s"], []),
        ("a report x.vcf beside x.vcf.gz and its x.vcf.tbi", [("vcf.gz", "x.vcf.gz")], [("x.vcf.gz.tbi", "x.vcf.tbi")],
         ["InsertSizeMetricAlgo", "x.vcf"], []),
        ("a plain VCF calls beside calls.bam and its calls.bai", [("bam", "calls.bam")], [("calls.bam.bai", "calls.bai")],
         ["Genotyper", "calls"], []),
        ("a plain VCF x.vcf beside x.vcf.gz and its x.vcf.tbi", [("vcf.gz", "x.vcf.gz")], [("x.vcf.gz.tbi", "x.vcf.tbi")],
         ["Genotyper", "x.vcf"], []),
        ("a plain VCF calls beside a calls.bai of no data", [("bam", "calls.bam")],
         [("calls.bam.bai", "calls.bai"), ("calls.bam", "moved.bam")], ["Genotyper", "calls"], ["calls.bai"]),
    ]

    def test_an_output_beside_the_index_of_another(self):
        for label, made, renamed, group, gone in self.BESIDE:
            with self.subTest(label):
                d = folder("beside_" + "".join(c if c.isalnum() else "_" for c in label))
                for how, name in made:
                    if how == "vcf.gz":
                        for s in ("", ".tbi"):
                            shutil.copy(common.fixture("calls.vcf.gz" + s), os.path.join(d, name + s))
                    elif how == "csi":
                        subprocess.run(["tabix", "-C", "-p", "vcf", name], cwd=d, check=True)
                    else:
                        fmt = ["--output_format", "CRAM"] if how == "cram" else []
                        common.run([DRIVER] + READS + ["--algo", "ReadWriter"] + fmt + [name], cwd=d, check=True)
                for a, b in renamed:
                    os.rename(os.path.join(d, a), os.path.join(d, b))
                before = snapshot(d)
                p = common.run([DRIVER] + READS + ["--algo"] + group, cwd=d)
                self.assertEqual(p.returncode, 0, p.err)
                after = snapshot(d)
                out = group[-1]
                changed = [n for n in set(before) | set(after)
                           if n not in gone and n not in (out, out + ".idx") and before.get(n) != after.get(n)]
                self.assertEqual(changed, [], p.err)
                lines = [l for l in p.err.splitlines() if l.startswith("Removed the earlier index files")]
                self.assertEqual(lines, ["Removed the earlier index files of %s that no new index replaces: %s" %
                                         (out, ", ".join(gone))] if gone else [], p.err)
                # The other data is still found through its index.
                for how, name in made:
                    if how != "csi" and name != out and os.path.exists(os.path.join(d, name)):
                        peer = ["tabix", "-l"] if how == "vcf.gz" else ["samtools", "view", "-c", "-T", REF]
                        subprocess.run(peer + [name] + ([] if how == "vcf.gz" else ["chr1:1-1000"]), cwd=d,
                                       check=True, capture_output=True)


class RunsOwnFiles(unittest.TestCase):
    """No removal, by the commit or by the clean-up of what ended runs left, reaches a file the run reads or writes
    to as a stream, whatever its name: a table written to standard output under an earlier-index name of another
    output, or an earlier output kept aside that the user reads back with -i."""

    ROWS = [
        # label, algo groups (the table on standard output), the file standard output is
        ("o.bai beside o.bam", ["--algo", "ReadWriter", "o.bam"], "o.bai"),
        ("h.vcf.tbi beside h.vcf.gz", ["--algo", "Haplotyper", "h.vcf.gz"], "h.vcf.tbi"),
        ("s.txt.tbi beside s.txt.gz", ["--algo", "LocusCollector", "--fun", "score_info", "s.txt.gz"], "s.txt.tbi"),
    ]

    def test_streams(self):
        for label, groups, stream in self.ROWS:
            with self.subTest(label):
                d = folder("ownfiles_" + "".join(c if c.isalnum() else "_" for c in label))
                with open(os.path.join(d, stream), "wb") as out:
                    p = subprocess.run([DRIVER] + READS + groups + ["--algo", "AlignmentStat", "/dev/stdout"],
                                       cwd=d, stdout=out, stderr=subprocess.PIPE, timeout=300)
                self.assertEqual(p.returncode, 0, p.stderr.decode())
                self.assertNotIn(b"Removed the earlier index files", p.stderr)
                with open(os.path.join(d, stream), "rb") as f:
                    self.assertIn(b"CATEGORY", f.read())

    def test_an_earlier_output_read_back(self):
        # The earlier o.bam, kept aside by a run that ended in its commit, is read back with its own index while
        # o.bam is written: with o.bam there (the kept file stays) and without (it is not put back, being read).
        for taken in (True, False):
            with self.subTest(o_bam_there=taken):
                d = folder("ownfiles_readback_%d" % taken)
                common.run([DRIVER] + READS + EARLIER + ["--algo", "ReadWriter", "o.bam"], cwd=d, check=True)
                dead = dead_pid()
                kept = ".old-%d-KePtDa-o.bam" % dead
                os.rename(os.path.join(d, "o.bam"), os.path.join(d, kept))
                os.rename(os.path.join(d, "o.bam.bai"), os.path.join(d, kept + ".bai"))
                with open(os.path.join(d, ".tmp-%d-KePtDa-" % dead), "w") as f:
                    f.write("korvamid run %d-KePtDa kernel %s\n" % (dead, kernel()))
                if taken:
                    with open(os.path.join(d, "o.bam"), "w") as f:
                        f.write("the file that replaced it\n")
                before = {n: v for n, v in snapshot(d).items() if n.startswith(kept)}
                p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", kept, "--algo", "ReadWriter", "o.bam"], cwd=d)
                self.assertEqual(p.returncode, 0, p.err)
                self.assertEqual({n: v for n, v in snapshot(d).items() if n.startswith(kept)}, before)
                self.assertNotIn(kept, "".join(said(p.err, "Warning: removed")))
                self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(d, kept)))


class Links(unittest.TestCase):
    """Outputs named through links: the data goes to the file the link names, the index beside it, and no earlier
    index of the name is left; a loop of links is refused."""

    def bam(self, d, name, interval, run=common.run, **kw):
        return run([TESTALGOS] + READS + interval + ["--algo", "ReadWriter", name], cwd=d, **kw)

    def test_link_in_a_read_only_folder(self):
        # Rows: what else the link's folder holds, the exit status, the line expected.
        there = ForAnotherUser(self, TESTALGOS)
        for stale, status in ((False, 0), (True, 1)):
            with self.subTest(stale_index_beside_link=stale):
                base = there.folder("readonly_%d" % stale)
                data, ro = there.folder("readonly_%d/data" % stale), there.folder("readonly_%d/ro" % stale)
                self.bam(data, "o.bam", EARLIER, run=there.run, check=True)
                os.symlink("../data/o.bam", os.path.join(ro, "o.bam"))
                if stale:
                    shutil.copy(os.path.join(data, "o.bam.bai"), os.path.join(ro, "o.bam.bai"))
                writable(data)
                os.chmod(ro, 0o555)
                before = snapshot(data)
                p = self.bam(base, "ro/o.bam", LATER, run=there.run, **unprivileged())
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

    def test_an_earlier_index_kept_beside_a_link(self):
        # L/o.bam is a link to R/o.bam in another folder (or L/link.bam one to L/o.bam), with an earlier index beside
        # the link, which the commit removes: it keeps it aside beside the link. A run killed at each step of its
        # commit, then a rerun that ends whole or one whose commit fails (FAIL@1): what the killed run kept beside the
        # link is named, or goes back there beside the earlier data that the killed run had not replaced, as beside the
        # file. A failed rerun leaves the earlier data with every index it had, beside the link too, or the new data
        # with no earlier index beside the link.
        for row, (label, link, to, data) in enumerate((("another folder", "L/o.bam", "../R/o.bam", "R/o.bam"),
                                                       ("the same folder", "L/link.bam", "o.bam", "L/o.bam"))):
            base = folder("kept_beside_link_%d" % row)
            for f in ("L", "R"):
                os.makedirs(os.path.join(base, f))
            self.bam(os.path.join(base, os.path.dirname(data)), "o.bam", EARLIER, check=True)
            os.symlink(to, os.path.join(base, link))
            shutil.copy(os.path.join(base, data + ".bai"), os.path.join(base, link + ".bai"))
            earlier = {f: snapshot(os.path.join(base, f)) for f in ("L", "R")}
            named_at = set()
            for step in range(20):
                d = "%s_%d" % (base, step)
                shutil.copytree(base, d, symlinks=True)
                killed = self.bam(d, link, LATER, env=dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="KILL@%d" % step))
                if killed.returncode == 0:
                    break
                self.assertEqual(killed.returncode, -signal.SIGKILL, killed.err)
                kept = [f for f in hidden(os.path.join(d, "L"))
                        if f.startswith(".old-") and f.split("-", 3)[3] == os.path.basename(link) + ".bai"]
                for rerun, hook, status in (("rerun", "", 0), ("failing rerun", "FAIL@1", 1)):
                    with self.subTest(label, step=step, rerun=rerun):
                        e = "%s_%s" % (d, rerun.replace(" ", "_"))
                        shutil.copytree(d, e, symlinks=True)
                        again = self.bam(e, link, LATER, env=dict(os.environ, KORVA_TEST_COMMIT_SIGNAL=hook))
                        self.assertEqual(again.returncode, status, again.err)
                        did = "Warning: a run that was putting %s in place did not finish: " % link
                        back = [l for l in again.err.splitlines()
                                if l.startswith(did + "the earlier files it kept aside are back under their names: ")]
                        for k in kept:
                            if os.path.exists(os.path.join(e, "L", k)):
                                self.assertIn("%sL/%s holds the earlier %s.bai, an index it kept aside without its "
                                              "data; no command puts it back, as the data in place may not be what "
                                              "it indexes\n" % (did, k, link), again.err)
                                named_at.add(step)
                            else:
                                self.assertEqual(len(back), 1, again.err)
                                self.assertIn("L/" + k, back[0].rsplit(": ", 1)[1].split(", "))
                        if status == 0:
                            continue
                        if reads(os.path.join(e, data)) == reads(os.path.join(base, data)):
                            for f in ("L", "R"):
                                self.assertEqual({n: v for n, v in snapshot(os.path.join(e, f)).items()
                                                  if not n.startswith(".")}, earlier[f], f)
                        else:
                            self.assertFalse(os.path.exists(os.path.join(e, link + ".bai")))
            self.assertTrue(named_at, "%s: no step left a kept index beside the link" % label)

    def test_a_put_back_command_beside_a_link(self):
        # L/o.bam is a link to R/o.bam in another folder, with an earlier index beside the link and one beside the data.
        # A run writing L/o.bam is stopped with its new data in place, its index not yet; another program indexes the
        # new data through the link (L/o.bam.bai), and the run's next change fails. The earlier output stays kept aside,
        # its index beside the link kept there: the command printed puts each file back in its own folder, from any
        # folder, and fails when run again.
        base = folder("put_back_beside_link")
        for f in ("L", "R"):
            os.makedirs(os.path.join(base, f))
        self.bam(os.path.join(base, "R"), "o.bam", EARLIER, check=True)
        os.symlink("../R/o.bam", os.path.join(base, "L", "o.bam"))
        shutil.copy(os.path.join(base, "R", "o.bam.bai"), os.path.join(base, "L", "o.bam.bai"))
        earlier = {f: snapshot(os.path.join(base, f)) for f in ("L", "R")}

        def index():
            subprocess.run(["samtools", "index", "o.bam"], cwd=os.path.join(base, "L"), check=True)

        status, err = around_a_stopped_run([TESTALGOS] + READS + LATER + ["--algo", "ReadWriter", "L/o.bam"], index,
                                           cwd=base, env=dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="STOP@4,FAIL@4"))
        self.assertEqual(status, 1, err)
        named = [l for l in err.splitlines() if l.startswith("Warning: the earlier ") and " was not put back, as " in l]
        self.assertEqual(len(named), 1, err)
        command = common.command_of(named[0])
        self.assertTrue(command.startswith("cd -- /"), command)
        run_twice_elsewhere(self, command, base)
        for f in ("L", "R"):
            self.assertEqual({n: v for n, v in snapshot(os.path.join(base, f)).items() if not n.startswith(".")},
                             earlier[f], f)

    def test_an_index_name_linked_to_another_file(self):
        # o.bam.bai is a link to another BAM's index, or to nothing: the run's index replaces the link, and what it
        # led to stays as it was (the other BAM is still read through its own index).
        want = folder("indexlink_want")
        self.bam(want, "o.bam", LATER, check=True)
        for to in ("other/x.bam.bai", "other/none.bai"):
            with self.subTest(link_to=to):
                d = folder("indexlink_" + os.path.basename(to))
                other = os.path.join(d, "other")
                os.makedirs(other)
                self.bam(other, "x.bam", EARLIER, check=True)
                before, counts = snapshot(other), idxstats(os.path.join(other, "x.bam"))
                os.symlink(to, os.path.join(d, "o.bam.bai"))
                self.bam(d, "o.bam", LATER, check=True)
                self.assertFalse(os.path.islink(os.path.join(d, "o.bam.bai")))
                self.assertEqual(listing(d), ["o.bam", "o.bam.bai", "other"])
                self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                self.assertEqual(snapshot(other), before)
                self.assertEqual(idxstats(os.path.join(other, "x.bam")), counts)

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


class OwnNames(unittest.TestCase):
    """An output named like a file this program makes for itself (the folder's commit lock, or a kind, a process
    id, six letters and "-"), as given or where a link leads, is refused before anything is written; the file of
    that name stays as it was."""

    ROWS = [
        # label, the output's name, the name it refuses
        ("the commit lock", ".tmp-commit-lock", ".tmp-commit-lock"),
        ("a lock file's", ".tmp-9-AbCdEf-", ".tmp-9-AbCdEf-"),
        ("a pending file's", ".tmp-123-AbCdEf-m.txt", ".tmp-123-AbCdEf-m.txt"),
        ("a kept file's", ".old-123-AbCdEf-m.txt", ".old-123-AbCdEf-m.txt"),
        ("a step folder's", ".steps-1-AbCdEf-m.txt", ".steps-1-AbCdEf-m.txt"),
        ("a link to the commit lock", "l.txt", ".tmp-commit-lock"),
    ]

    def test_table(self):
        for label, name, refused in self.ROWS:
            with self.subTest(label):
                d = folder("ownname_" + label.replace(" ", "_").replace("'", ""))
                with open(os.path.join(d, refused), "w") as f:
                    f.write("somebody's\n")
                if name != refused:
                    os.symlink(refused, os.path.join(d, name))
                before = snapshot(d)
                p = common.run([DRIVER] + READS + ["--algo", "GCBias", "--summary", "s.txt", name], cwd=d)
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn("GCBias: output file %s has the name of a file this program makes for itself (%s)\n"
                              % (name, refused), p.err)
                self.assertEqual(snapshot(d), before)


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
    """A CRAM output that cannot be written ends the run with exit 1 and one line naming the file and the reason: the
    end-of-file container is not written again and again until the stack overflows. On /dev/full the codec's stream has failed
    before the end-of-file container is written; a file size limit fails the pending file the same way."""

    CRAM = ["--output_format", "CRAM"]
    FULL = "Failed to write to /dev/full: No space left on device\n"
    ROWS = [
        ("2.1 on /dev/full", ["--algo", "ReadWriter"] + CRAM + ["/dev/full"], None, FULL),
        ("3.0 on /dev/full", ["--algo", "ReadWriter"] + CRAM + ["--cram_options", "version=3.0", "/dev/full"], None,
         FULL),
        ("Dedup on /dev/full", ["--algo", "Dedup", "--score_info", "/dev/null"] + CRAM + ["/dev/full"], None,
         FULL),
        # Not even the lock file of the run's names can be written.
        ("no room at all", ["--algo", "ReadWriter", "o.cram"], 0, "Failed to create output file o.cram: File too large\n"),
        ("room for part of the header", ["--algo", "ReadWriter", "o.cram"], 1000, "-o.cram: File too large\n"),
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
                named = [l for l in p.err.splitlines(True) if l == line_end
                         or l.startswith("Failed to write to ") and l.endswith(line_end)]
                self.assertEqual(len(named), 1, p.err)
                self.assertEqual(listing(d), [])


class CramOpenFails(unittest.TestCase):
    """A CRAM output whose opening fails (a version the codec does not write, a header that does not fit) ends the run
    with exit 1 and removes nothing it did not make: a link to the run's standard output, the file behind it, a link
    to a file and an earlier file stay as they were."""

    V31 = ["--algo", "ReadWriter", "--output_format", "CRAM", "--cram_options", "version=3.1"]
    ROWS = [
        # name, what the folder holds ("link" -> target, "file" -> bytes), the file size limit, the output name
        ("link to standard output", {"s": ("link", "/proc/self/fd/1")}, None, "s"),
        ("link to standard output, header too big", {"s": ("link", "/proc/self/fd/1")}, 1000, "s"),
        ("link to a file", {"l.cram": ("link", "data.cram"), "data.cram": ("file", b"earlier data\n")}, None,
         "l.cram"),
        ("an earlier file", {"o.cram": ("file", b"earlier data\n")}, None, "o.cram"),
        ("an earlier file, header too big", {"o.cram": ("file", b"earlier data\n")}, 1000, "o.cram"),
    ]

    def test_table(self):
        for label, files, size, name in self.ROWS:
            with self.subTest(label):
                d = folder("cramopen_" + label.replace(" ", "_").replace(",", ""))
                for f, (kind, what) in files.items():
                    if kind == "link":
                        os.symlink(what, os.path.join(d, f))
                    else:
                        with open(os.path.join(d, f), "wb") as out:
                            out.write(what)
                before = snapshot(d)
                collected = os.path.join(WORK, "cramopen_stdout_" + label.replace(" ", "_").replace(",", ""))
                with open(collected, "wb") as out:
                    out.write(b"earlier content\n")
                cmd = [DRIVER] + READS + (["--algo", "ReadWriter", "--output_format", "CRAM", name] if size
                                          else self.V31 + [name])

                def limit(size=size):
                    if size:
                        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

                with open(collected, "ab") as out:
                    inode = os.fstat(out.fileno()).st_ino
                    p = subprocess.run(cmd, cwd=d, stdout=out, stderr=subprocess.PIPE, timeout=300, preexec_fn=limit)
                err = p.stderr.decode()
                self.assertEqual(p.returncode, 1, err)
                self.assertTrue([l for l in err.splitlines() if "version" in l or "Failed to write to" in l], err)
                self.assertEqual(snapshot(d), before)
                self.assertEqual(os.stat(collected).st_ino, inode)
                with open(collected, "rb") as f:
                    self.assertTrue(f.read().startswith(b"earlier content\n"))


class AppendedStreams(unittest.TestCase):
    """Outputs on a stream the shell opened (">> file", "2>> file", or "> file" after an earlier command wrote to it)
    are written where the stream stands: what the file held stays, the output follows it (the same bytes as an output
    of the same name written to a FIFO)."""

    ROWS = [
        # label, algo group with the output named {}, what it writes, the stream, how the shell opened it
        ("AlignmentStat >>", ["--algo", "AlignmentStat", "{}"], "text", "/dev/stdout", "append"),
        ("AlignmentStat > after an echo", ["--algo", "AlignmentStat", "{}"], "text", "/dev/stdout", "after"),
        ("GCBias 2>>", ["--algo", "GCBias", "--summary", "s.txt", "{}"], "text", "/dev/stderr", "append"),
        ("CoverageMetrics >>", ["--algo", "CoverageMetrics", "{}"], "text", "/proc/self/fd/1", "append"),
        ("ReadWriter >>", ["--algo", "ReadWriter", "{}"], "bam", "/dev/fd/1", "append"),
        ("ReadWriter CRAM > after an echo", ["--algo", "ReadWriter", "--output_format", "CRAM", "{}"], "cram",
         "/dev/stdout", "after"),
        ("Haplotyper >>", ["--algo", "Haplotyper", "{}"], "vcf", "/dev/stdout", "append"),
    ]

    @staticmethod
    def body(d, data, kind):
        """What an output holds without the lines that name the command or the output."""
        if kind in ("bam", "cram"):
            path = os.path.join(d, "body")
            with open(path, "wb") as f:
                f.write(data)
            out = subprocess.run(["samtools", "view", "-T", REF, path], capture_output=True, check=True).stdout
            os.remove(path)
            return out.splitlines()
        return [l for l in data.splitlines() if not l.startswith(b"#")]

    def through_fifo(self, d, group):
        fifo = os.path.join(d, "fifo")
        os.mkfifo(fifo)
        got = []

        def read():
            with open(fifo, "rb") as f:
                got.append(f.read())
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            p = common.run([DRIVER] + READS + [a.replace("{}", "fifo") for a in group], cwd=d)
        finally:
            if reader.is_alive() and not got:
                try:  # the run never opened it: an opening for writing lets the reader end
                    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass
            reader.join(60)
        self.assertEqual(p.returncode, 0, p.err)
        os.remove(fifo)
        return got[0]

    def test_table(self):
        for label, group, kind, stream, how in self.ROWS:
            with self.subTest(label):
                d = folder("appended_" + "".join(c if c.isalnum() else "_" for c in label))
                want = self.through_fifo(d, group)
                collected = os.path.join(d, "collected")
                with open(collected, "wb") as f:
                    f.write(b"earlier content\n")
                err_to = stream == "/dev/stderr"
                with open(collected, "ab" if how == "append" else "r+b") as f:
                    if how == "after":
                        f.seek(0, os.SEEK_END)  # where the earlier command left the descriptor
                    kw = {"stderr": f, "stdout": subprocess.DEVNULL} if err_to else {"stdout": f,
                                                                                         "stderr": subprocess.PIPE}
                    p = subprocess.run([DRIVER] + READS + [a.replace("{}", stream) for a in group], cwd=d,
                                       timeout=300, **kw)
                self.assertEqual(p.returncode, 0)
                with open(collected, "rb") as f:
                    data = f.read()
                self.assertTrue(data.startswith(b"earlier content\n"), data[:100])
                rest = data[len(b"earlier content\n"):]
                if err_to:
                    # The run's messages and report share the stream: each line of the output is there.
                    lines = set(rest.splitlines())
                    self.assertEqual([l for l in self.body(d, want, kind) if l not in lines], [])
                else:
                    self.assertEqual(self.body(d, rest, kind), self.body(d, want, kind))
                self.assertEqual(hidden(d), [])


class Leftovers(unittest.TestCase):
    """What a run killed outright (SIGKILL, a crash) leaves beside its outputs goes with the next run writing those
    names, in one warning per output; nothing else does: not a live run's files, not a locked one, not a name of any
    other form."""

    CMD = READS + LATER + ["--algo", "ReadWriter", "o.bam", "--algo", "GCBias", "--summary", "s.txt", "m.txt"]

    def test_crashed_runs(self):
        want = folder("leftovers_want")
        common.run([DRIVER] + self.CMD, cwd=want, check=True)
        # Before the commit, and (under NFS's rule for flock: a write lock through a descriptor open for writing
        # only) within it, holding the folder's commit lock, which the next run takes over.
        for sig, step, rule in (("KILL", 0, None), ("SEGV", 0, None), ("ABRT", 0, None), ("KILL", 0, "nfs"),
                                ("KILL", 3, "nfs")):
            with self.subTest(signal=sig, step=step, flock=rule or "local"):
                d = folder("leftovers_%s_%d_%s" % (sig, step, rule))
                env = rules(rule, dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="%s@%d" % (sig, step)))
                p = common.run([TESTALGOS] + self.CMD, cwd=d, env=env, preexec_fn=no_core)
                self.assertEqual(p.returncode, -getattr(signal, "SIG" + sig), p.err)
                left = hidden(d)
                self.assertTrue(left and all(f.startswith(LEFTOVER) for f in left), left)
                self.assertTrue([f for f in left if f.startswith(".steps-")], left)
                again = common.run([DRIVER] + self.CMD, cwd=d, env=rules(rule))
                self.assertEqual(again.returncode, 0, again.err)
                warned = [l for l in again.err.splitlines() if l.startswith("Warning: removed")]
                self.assertEqual([l.split(" left behind")[0] for l in warned],
                                 ["Warning: removed what earlier runs writing " + n for n in ("o.bam", "m.txt", "s.txt")])
                self.assertEqual(sorted(os.path.basename(n) for l in warned for n in l.split(": ", 2)[2].split(", ")),
                                 [f for f in left if f != COMMIT_LOCK])
                self.assertEqual(COMMIT_LOCK in left, step > 0)
                self.assertEqual(hidden(d), kept_lock(rule))
                self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
                self.assertEqual(text(os.path.join(d, "m.txt")), text(os.path.join(want, "m.txt")))

    def test_kept_files_of_a_whole_commit(self):
        # A rerun whose commit ends whole keeps each earlier file aside while it replaces it, then removes what it
        # kept. Where the hard link that keeps o.bam aside is made but its answer is lost (the call sent again finds
        # the name taken), the run takes the name as its own: it keeps no second copy that nothing names. Where the
        # file server answers that a kept name went while it keeps it a moment longer (the earlier file has another
        # hard link, in a "cp -al" snapshot), the run finds it in the folder's listing and removes it once more. Where
        # the kept files cannot be removed (the file system refuses, or keeps them), each becomes a temporary file of
        # the run's, named on a line: a run on another machine names it for removal and never offers to put it back
        # over the outputs, and the next run on this machine, which can show that the run ended, removes it.
        machine = AnotherMachine(folder("kept_whole_machine"))
        if machine.refused:
            self.skipTest(machine.refused)
        for label, rule, named in (
                ("a link whose answer was lost", "nfs,lost-link:.old-", False),
                ("a kept name its server keeps a moment", "nfs,io:ENOENT:unlink:/.old-@1", False),
                ("kept files that cannot be removed", "nfs,io:EIO:unlink:/.old-@1-,io:EIO:unlink:/.tmp-@1-", True),
                ("kept names their server keeps", "nfs,io:ENOENT:unlink:/.old-@1-,io:EIO:unlink:/.tmp-@1-", True)):
            with self.subTest(label):
                d = folder("kept_whole_" + "_".join(label.split()[1:3]))
                common.run([DRIVER] + READS + EARLIER + self.CMD[len(READS) + len(LATER):], cwd=d, check=True)
                p = common.run([DRIVER] + self.CMD, cwd=d, env=rules(rule))
                self.assertEqual(p.returncode, 0, p.err)
                self.assertFalse([f for f in hidden(d) if f.startswith(".old-")], hidden(d))
                warned = [l for l in p.err.splitlines() if l.startswith("Warning")]
                if not named:
                    self.assertEqual(warned, [], p.err)
                    self.assertEqual(hidden(d), [COMMIT_LOCK])
                    continue
                self.assertEqual(len(warned), 1, p.err)
                self.assertTrue(warned[0].startswith("Warning: this run could not remove its temporary files (Input/"
                                                     "output error): "), p.err)
                left = [f for f in hidden(d) if f != COMMIT_LOCK]
                self.assertTrue(left and all(f.startswith(".tmp-") for f in left), left)
                elsewhere = common.run(machine.command([DRIVER] + self.CMD), cwd=d, env=rules("nolock,nfs"))
                self.assertEqual(elsewhere.returncode, 0, elsewhere.err)
                self.assertNotIn("to put it back", elsewhere.err)
                self.assertEqual(sorted(os.path.basename(n) for n in said(elsewhere.err, "Warning: left in place")),
                                 left, elsewhere.err)
                here = common.run([DRIVER] + self.CMD, cwd=d, env=rules("nfs"))
                self.assertEqual(here.returncode, 0, here.err)
                self.assertNotIn("to put it back", here.err)
                self.assertEqual(hidden(d), [COMMIT_LOCK])

    def test_a_folder_is_read_once_for_all_outputs(self):
        # Twenty outputs in a folder of a few hundred files, beside the lone lock file of a run under another kernel (a
        # machine that crashed as its run began): the run names the lock file once and reads the folder once to find
        # other runs' names and once more, for all outputs, to see what the file server holds there.
        d = folder("leftovers_read_once")
        for k in range(300):
            open(os.path.join(d, "f%d" % k), "w").close()
        with open(os.path.join(d, ".tmp-%d-OtHeRk-" % dead_pid()), "w") as f:
            f.write("korvamid run %s kernel 00000000-0000-4000-8000-000000000001\n" % f.name.split(".tmp-")[1][:-1])
        time.sleep(1.1)  # older by the file system's clock than runs take to write their lock files (here 0 s)
        log = os.path.join(WORK, "leftovers_read_once.log")
        outputs = [a for k in range(10) for a in ("--algo", "GCBias", "--summary", "s%d.txt" % k, "m%d.txt" % k)]
        p = common.run([TESTALGOS] + READS + outputs, cwd=d,
                       env=rules(None, dict(os.environ, LD_PRELOAD=FLOCK_RULES, KORVA_TEST_LOCK_AGE="0",
                                            KORVA_TEST_DIR_LOG=log)))
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(len([l for l in p.err.splitlines() if l.startswith("Warning: left in place")]), 1, p.err)
        with open(log) as f:
            self.assertEqual([l for l in f.read().splitlines() if l != "/proc/self/fd"], [".", "."])

    def test_a_report_beside_a_killed_runs_kept_index(self):
        # A run writing s.bam beside s.bai (an earlier index under the stem's name) is killed in its commit once it has
        # kept s.bai aside. A run writing a text report named s takes no index name: it says nothing of the kept s.bai,
        # which is s.bam's, and leaves it; the next run writing s.bam puts it back (then removes it, as an earlier index
        # of s.bam that no new one replaces).
        d = folder("leftovers_report_beside_kept_index")
        common.run([DRIVER] + READS + EARLIER + ["--algo", "ReadWriter", "s.bam"], cwd=d, check=True)
        os.rename(os.path.join(d, "s.bam.bai"), os.path.join(d, "s.bai"))
        env = dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="KILL@2")  # s.bai kept aside, s.bam not yet renamed
        p = common.run([TESTALGOS] + READS + LATER + ["--algo", "ReadWriter", "s.bam"], cwd=d, env=env,
                       preexec_fn=no_core)
        self.assertEqual(p.returncode, -signal.SIGKILL, p.err)
        kept = [f for f in hidden(d) if f.startswith(".old-")]
        self.assertEqual([f.split("-", 3)[3] for f in kept], ["s.bai"])
        report = common.run([DRIVER] + READS + ["--algo", "AlignmentStat", "s"], cwd=d)
        self.assertEqual(report.returncode, 0, report.err)
        self.assertEqual([l for l in report.err.splitlines() if l.startswith("Warning")], [], report.err)
        self.assertIn(kept[0], hidden(d))
        again = common.run([DRIVER] + READS + EARLIER + ["--algo", "ReadWriter", "s.bam"], cwd=d)
        self.assertEqual(again.returncode, 0, again.err)
        self.assertIn("the earlier files it kept aside are back under their names: ./" + kept[0], again.err)

    def test_only_what_a_gone_run_made_goes(self):
        """A name goes only when a run of this program made it and has ended: the lock file of its letters
        (".tmp-<pid>-<letters>-") is there, a regular file of the same owner, nobody holds it (not even with a shared
        lock), and it names that run and this kernel, or holds no run's text (empty, or the text of no run of its
        letters) and is older than any run takes to write it; process ids are never asked. A live run's names, and names that are
        not this user's, are passed over in silence. Names of a run under another kernel (all of them, its lock
        file too), and anything else of the form, stay, named in a warning line with the command that removes them;
        nothing that is not a regular file or folder is opened, and a folder goes only with what a run puts in it,
        else is named with what keeps it and no command. An earlier output kept aside goes back under its empty
        name with the indexes kept beside it, but for one whose name is taken, which stays; earlier indexes kept
        aside without their data stay, named (none is removed); a lock file that names no kernel is named with its
        run's names."""
        d = folder("leftovers_planted")
        dead, live = dead_pid(), os.getpid()
        # Rows: the name, what it is, what the run does with it ("gone", "left": named in the warning,
        # "kernel": named as another kernel's, "silent": a live run's, untouched and unnamed, "stays": not of an
        # output's form, untouched and unnamed, "back": put back under the output's name, "kept": an earlier file
        # kept aside that stays, named with the command that removes it).
        rows = [
            (".tmp-%d-AbCdEf-o.bam" % dead, "file", "gone"),
            (".tmp-%d-AbCdEf-o.bam.bai" % dead, "file", "gone"),
            (".tmp-%d-GhIjKl-o.bam.csi" % dead, "file", "gone"),  # an index whose data file is gone
            (".old-%d-GhIjKl-o.bam.bai" % dead, "file", "kept"),  # an earlier index a commit kept aside
            (".old-%d-GhIjKl-o.bai" % dead, "file", "kept"),
            (".tmp-%d-XyZ123-m.txt" % dead, "file", "gone"),
            (".steps-%d-QwErTy-o.bam" % dead, "folder", "gone"),
            (".tmp-%d-AbCdEf-o.bam" % live, "file", "gone"),  # a pid that runs: only the lock tells
            (".steps-%d-QwErTy-o.bam-gone" % dead, "folder", "gone"),  # set aside to be removed, and left
            (".old-%d-KePtDa-o.bam" % dead, "file", "back"),  # o.bam is not there: its earlier content
            (".old-%d-KePtDa-o.bam.bai" % dead, "file", "back"),  # its index, kept beside it
            (".old-%d-KePtDa-o.bam.csi" % dead, "file", "kept"),  # another, whose name o.bam.csi is taken
            (".tmp-%d-EmPtYy-o.bam" % dead, "file", "gone"),  # an empty lock file, free and old: never written
            (".steps-%d-EmPtYy-o.bam" % dead, "folder", "gone"),
            (".tmp-%d-YoUnGe-o.bam" % dead, "file", "silent"),  # an empty lock file, young: maybe being written
            (".tmp-%d-YoUnGt-o.bam" % dead, "file", "silent"),  # text of another run, young
            (".tmp-%d-ShArEd-o.bam" % dead, "file", "silent"),  # a shared lock on the lock file: a holder
            (".tmp-%d-LoCkEd-o.bam" % dead, "file", "silent"),  # a process holds the lock: a live run
            (".tmp-%d-LoCkEd-o.bam.bai" % dead, "file", "silent"),
            (".steps-%d-LoCkEd-m.txt" % dead, "folder", "silent"),
            (".tmp-%d-OtHeRk-o.bam" % dead, "file", "kernel"),  # a run under another kernel
            (".steps-%d-OtHeRk-other.bam" % dead, "folder", "kernel"),  # another output's name of that run
            (".tmp-%d-before-o.bam" % dead, "file", "left"),  # only the form: no lock file
            (".steps-%d-QwErTy-m.txt" % live, "folder", "left"),
            (".tmp-%d-OlDfMt-o.bam" % dead, "file", "left"),  # a lock file that names no kernel
            (".tmp-%d-WrOnGt-o.bam" % dead, "file", "gone"),  # a lock file that names another run: stale
            (".tmp-%d-FiFoLk-o.bam" % dead, "file", "left"),  # a FIFO where the lock file would be
            (".tmp-%d-FiFoOo-o.bam" % dead, "fifo", "left"),  # a FIFO where a pending file would be
            (".tmp-%d-FoLdEr-o.bam" % dead, "folder", "left"),  # a folder where a file is made
            (".steps-%d-FiLeSs-o.bam" % dead, "file", "left"),  # a file where a folder is made
            (".tmp-%d-LiNkEd-o.bam" % dead, "link", "left"),  # a link, to somebody's file
            (".steps-%d-FoReIg-o.bam" % dead, "foreign", "foreign"),  # a step folder holding somebody's file
            (".tmp-AbCdEf-o.bam", "file", "stays"),  # no process id
            (".tmp-%d-AbCdEf-other.bam" % dead, "file", "stays"),  # another output's
            (".tmp-%d-AbCdE-o.bam" % dead, "file", "stays"),  # five letters
            (".tmp-%d-AbCdEf-o.bam.txt" % dead, "file", "stays"),  # no index ending
            ("x.tmp-%d-AbCdEf-o.bam" % dead, "file", "stays"),
        ]
        if os.geteuid() == 0:
            rows.append((".tmp-%d-OtHeRu-o.bam" % dead, "nobody's", "stays"))  # another user's file
            rows.append((".tmp-%d-NoBoDy-o.bam" % dead, "nobody's", "stays"))  # another user's run
        ended = [(dead, l) for l in ("AbCdEf", "GhIjKl", "XyZ123", "QwErTy", "KePtDa", "LoCkEd", "FoLdEr", "FiLeSs",
                                     "LiNkEd", "FoReIg", "OtHeRu", "ShArEd", "NoBoDy")] + [(live, "AbCdEf")]
        with open(os.path.join(d, "precious"), "w") as f:
            f.write("somebody's file\n")
        with open(os.path.join(d, "o.bam.csi"), "w") as f:
            f.write("somebody's index\n")
        for pid, letters in ended:  # the lock files the ended runs left
            with open(os.path.join(d, ".tmp-%d-%s-" % (pid, letters)), "w") as f:
                f.write("korvamid run %d-%s kernel %s\n" % (pid, letters, kernel()))
        with open(os.path.join(d, ".tmp-%d-OtHeRk-" % dead), "w") as f:
            f.write("korvamid run %d-OtHeRk kernel 00000000-0000-4000-8000-000000000000\n" % dead)
        with open(os.path.join(d, ".tmp-%d-OlDfMt-" % dead), "w") as f:
            f.write("korvamid run %d-OlDfMt\n" % dead)
        with open(os.path.join(d, ".tmp-%d-WrOnGt-" % dead), "w") as f:
            f.write("korvamid run %d-AbCdEf kernel %s\n" % (dead, kernel()))
        open(os.path.join(d, ".tmp-%d-EmPtYy-" % dead), "w").close()
        if os.geteuid() == 0:
            os.chown(os.path.join(d, ".tmp-%d-NoBoDy-" % dead), NOBODY, NOBODY)
        os.mkfifo(os.path.join(d, ".tmp-%d-FiFoLk-" % dead))
        held = open(os.path.join(d, ".tmp-%d-LoCkEd-" % dead))
        fcntl.flock(held, fcntl.LOCK_EX)
        # flock(1) runs sleep in its own process (--no-fork): killing it lets the lock go, and no process of the test
        # outlives it.
        shared = subprocess.Popen(["flock", "--no-fork", "-s", os.path.join(d, ".tmp-%d-ShArEd-" % dead), "sleep", "600"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name, kind, _ in rows:
            path = os.path.join(d, name)
            if kind in ("folder", "foreign"):
                os.makedirs(path)
                with open(os.path.join(path, "o.bam_1.bam"), "w") as f:
                    f.write("a step file\n")
                if kind == "foreign":
                    with open(os.path.join(path, "notes.txt"), "w") as f:
                        f.write("somebody's notes\n")
            elif kind == "link":
                os.symlink("precious", path)
            elif kind == "fifo":
                os.mkfifo(path)
            else:
                with open(path, "w") as f:
                    f.write("left\n")
                if kind == "nobody's":
                    os.chown(path, NOBODY, NOBODY)
        try:
            for _ in range(600):  # flock(1) holds the lock before it runs sleep
                with open("/proc/%d/cmdline" % shared.pid, "rb") as f:
                    if f.read().startswith(b"sleep"):
                        break
                time.sleep(0.01)
            else:
                self.fail("flock -s did not take its lock")
            # A lock file that holds no run's text is an ended run's only once it is older than any run takes to
            # write it (here the test's three seconds), by the file system's clock: the change times of the lock
            # files there, the run's own among them. EmPtYy and WrOnGt are old by then; YoUnGe and YoUnGt, made
            # while the run is stopped before it makes its own lock file, and given a modification time in the past
            # (as an NFSv3 exclusive create does), are young however long the run took to get there.
            time.sleep(4)

            def young():
                with open(os.path.join(d, ".tmp-%d-YoUnGt-" % dead), "w") as f:
                    f.write("korvamid run %d-AbCdEf kernel %s\n" % (dead, kernel()))
                open(os.path.join(d, ".tmp-%d-YoUnGe-" % dead), "w").close()
                for letters in ("YoUnGe", "YoUnGt"):
                    os.utime(os.path.join(d, ".tmp-%d-%s-" % (dead, letters)), (1e9, 1e9))

            status, err = around_a_stopped_run([TESTALGOS] + self.CMD, young, cwd=d, env=dict(
                os.environ, KORVA_TEST_LOCK_AGE="3", KORVA_TEST_LOCK_SIGNAL="STOP@1"))
            p = subprocess.CompletedProcess([], status, b"", err.encode())
            p.err = err
        finally:
            held.close()
            shared.kill()
            shared.wait()
        self.assertEqual(p.returncode, 0, p.err)
        names = {what: sorted(n for n, _, w in rows if w == what) for _, _, what in rows}
        locks = sorted(f for f in hidden(d) if f.endswith("-") and f.startswith(".tmp-"))
        self.assertEqual(sorted(f for f in hidden(d) if f not in locks),
                         sorted(n for n, _, what in rows if what not in ("gone", "back") and n.startswith(".")))
        # A lock file goes with the last name of its letters (AbCdEf still has other.bam's).
        self.assertIn(".tmp-%d-AbCdEf-" % dead, locks)
        for gone in ("XyZ123", "WrOnGt", "EmPtYy", "QwErTy"):
            self.assertNotIn(".tmp-%d-%s-" % (dead, gone), locks)
        for kept in ("GhIjKl", "KePtDa", "YoUnGe", "YoUnGt"):
            self.assertIn(".tmp-%d-%s-" % (dead, kept), locks)
        for name, kind, _ in rows:
            if kind in ("folder", "foreign") and os.path.isdir(os.path.join(d, name)):
                self.assertIn("o.bam_1.bam" if kind == "folder" else "notes.txt", os.listdir(os.path.join(d, name)))
        self.assertTrue(os.path.exists(os.path.join(d, "x.tmp-%d-AbCdEf-o.bam" % dead)))
        base = lambda found: sorted(os.path.basename(n) for n in found)  # noqa: E731
        self.assertEqual(len([l for l in p.err.splitlines() if l.startswith("Warning: removed")]), 2, p.err)
        self.assertEqual(base(said(p.err, "Warning: removed")),
                         sorted(names["gone"] + [".tmp-%d-%s-" % (pid, l) for pid, l in
                                                 ((dead, "XyZ123"), (dead, "WrOnGt"), (dead, "EmPtYy"),
                                                  (dead, "QwErTy"), (live, "AbCdEf"))]))
        self.assertEqual(len([l for l in p.err.splitlines() if l.startswith("Warning: left in place beside")]), 4,
                         p.err)
        self.assertEqual(base(said(p.err, "Warning: left in place beside o.bam, as nothing")
                              + said(p.err, "Warning: left in place beside m.txt, as nothing")),
                         sorted(names["left"] + [".tmp-%d-OlDfMt-" % dead]))
        # Earlier indexes kept aside without their data are named, never removed, each on a line of its own with what
        # it holds, and never in a command: not one that puts it beside data it may not index, nor one that removes it.
        kept = [l for l in p.err.splitlines() if "an index it kept aside without its data" in l]
        self.assertEqual(base(said("\n".join(kept), "Warning: a run that was putting o.bam in place did not finish: ")),
                         names["kept"], p.err)
        for line in kept:
            moved, held = line.split("did not finish: ", 1)[1].split(", ", 1)[0].split(" holds the earlier ")
            self.assertEqual(os.path.basename(held), os.path.basename(moved).split("-", 3)[3])
            self.assertIsNone(common.command_of(line), line)
        self.assertFalse([n for l in p.err.splitlines() for n in common.removed_by(l) if ".old-" in n], p.err)
        # Another kernel's run is named whole: every name of it, its lock file included.
        self.assertEqual(base(said(p.err, "Warning: left in place beside o.bam, made by a run under another kernel")),
                         sorted(names["kernel"] + [".tmp-%d-OtHeRk-" % dead]))
        # A step folder kept by somebody's file is named with it, and with no command.
        foreign = [l for l in p.err.splitlines() if l.startswith("Warning: left in place beside o.bam: ")]
        self.assertEqual(foreign, ["Warning: left in place beside o.bam: ./%s, the step folder of a run that ended, "
                                   "holds what no run of this program made there: ./%s/notes.txt" % (n, n)
                                   for n in names["foreign"]], p.err)
        back = [l for l in p.err.splitlines() if "are back under their names" in l]
        self.assertEqual(back, ["Warning: a run that was putting o.bam in place did not finish: the earlier files it "
                                "kept aside are back under their names: ./.old-%d-KePtDa-o.bam, ./.old-%d-KePtDa-o.bam.bai"
                                % (dead, dead)], p.err)
        for name in names["silent"]:
            self.assertNotIn(name, p.err)
        # The commands that remove what stays, run as printed from another folder and then once more, remove just
        # what they name (a link, not the file it leads to).
        before = set(os.listdir(d))
        commands = [common.command_of(l) for l in p.err.splitlines() if l.startswith("Warning: left in place beside")
                    and common.command_of(l)]
        self.assertEqual(len(commands), 3, p.err)
        for command in commands:
            run_twice_elsewhere(self, command, d)
        named = {os.path.basename(n) for c in commands for step in common.steps_of(c) for n in step[2:]}
        self.assertEqual(set(os.listdir(d)), before - named)
        with open(os.path.join(d, "precious")) as f:
            self.assertEqual(f.read(), "somebody's file\n")

    def test_a_run_killed_while_it_makes_a_lock_file(self):
        """SIGKILL before each system call that puts a lock file in place: the run's lock file at set-up, then the
        folder's commit lock (each made without a name, locked, written and linked to its name; where no link can
        be made, as on file systems without hard links, made at its name, locked, written and synced). The next run, and three started at once, put whole outputs in place,
        take the stale lock over and leave nothing beside them, once an empty lock file is old (by then no run can
        still be writing it); before, they pass it over in silence."""
        want = folder("lockkill_want")
        common.run([DRIVER] + self.CMD, cwd=want, check=True)
        aged = []  # (link, step, runs together, a copy of what the killed run left, what it left)
        for link in (None, "ENOTSUP"):
            env = dict(os.environ, KORVA_TEST_LOCK_SIGNAL="COUNT")
            if link:
                env["KORVA_TEST_COMMIT_LINK"] = link
            counted = common.run([TESTALGOS] + self.CMD, cwd=folder("lockkill_count_%s" % link), env=env, check=True)
            calls = len([l for l in counted.err.splitlines() if l.startswith("lock step ")])
            self.assertGreater(calls, 0)
            step = 1
            while True:
                d = os.path.join(WORK, "lockkill_%s_%d" % (link, step))
                os.makedirs(d)
                env = dict(os.environ, KORVA_TEST_LOCK_SIGNAL="KILL@%d" % step)
                if link:
                    env["KORVA_TEST_COMMIT_LINK"] = link
                p = common.run([TESTALGOS] + self.CMD, cwd=d, env=env)
                if p.returncode == 0:
                    break
                self.assertEqual(p.returncode, -signal.SIGKILL, p.err)
                killed = snapshot(d)
                # A lock file killed before it was written is empty: while it is young, a run may still be writing
                # it, and the next run passes it over in silence.
                unwritten = [n for n, v in killed.items() if n.startswith(".tmp-") and n.endswith("-") and
                             n != COMMIT_LOCK and v == ("file", b"")]
                with self.subTest(link=link, step=step, runs="young"):
                    e = "%s_young" % d
                    shutil.copytree(d, e, symlinks=True)
                    p = common.run([DRIVER] + self.CMD, cwd=e)
                    self.assertEqual(p.returncode, 0, p.err)
                    self.assertFalse([l for l in p.err.splitlines() if l.startswith("Warning") and
                                      not l.startswith("Warning: removed")], p.err)
                    self.assertEqual(hidden(e), unwritten)
                    self.assertEqual(idxstats(os.path.join(e, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                for together in (1, 3):
                    e = "%s_%d" % (d, together)
                    shutil.copytree(d, e, symlinks=True)
                    aged.append((link, step, together, e, killed))
                step += 1
                self.assertLess(step, 40)
            self.assertEqual(step, calls + 1, link)
        # Once the copies are older than a run takes to write its lock file (the test's two seconds, by the file
        # system's change times), their empty lock files are ended runs'.
        time.sleep(2.5)
        for link, step, together, e, killed in aged:
            with self.subTest(link=link, step=step, runs=together):
                runs = [subprocess.Popen([TESTALGOS] + self.CMD, cwd=e, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, env=dict(os.environ, KORVA_TEST_LOCK_AGE="2"))
                        for _ in range(together)]
                errs = [r.communicate(timeout=300)[1].decode() for r in runs]
                for r, err in zip(runs, errs):
                    self.assertEqual(r.returncode, 0, err)
                    self.assertFalse([l for l in err.splitlines() if l.startswith("Warning") and
                                      not l.startswith("Warning: removed")], err)
                self.assertEqual(hidden(e), [])
                self.assertEqual(listing(e), listing(want))
                self.assertEqual(reads(os.path.join(e, "o.bam")), reads(os.path.join(want, "o.bam")))
                self.assertEqual(idxstats(os.path.join(e, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                # What the killed run left is named as it goes (a lock file's name, and the commit lock,
                # are taken over); no run takes another's lock file for a leftover.
                removed = {os.path.basename(n) for err in errs for n in said(err, "Warning: removed")}
                self.assertEqual(removed, {n for n in killed if n.startswith(LEFTOVER)} - {COMMIT_LOCK})

    def test_a_file_system_without_flock(self):
        """Where flock fails (ENOSYS: Lustre mounted without it; ENOLCK: NFSv3 without its lock daemon) runs go on
        and end whole, saying once for the folder what follows. Their lock files say that they are not locked: what
        a run killed there left, and a live run's names, are named with the command that removes them and never
        removed, also by a run through a mount that has flock."""
        want = folder("noflock_want")
        common.run([DRIVER] + self.CMD, cwd=want, check=True)
        for rule in ("ENOSYS", "ENOLCK"):
            with self.subTest(flock=rule):
                d = folder("noflock_" + rule)
                warning = ("Warning: the file system of %s does not support flock (%s): runs writing there are not "
                           "kept apart, and what a run killed there leaves is named with the command that removes "
                           "it, not removed" % (os.path.realpath(d), os.strerror(getattr(errno, rule))))
                p = common.run([DRIVER] + self.CMD, cwd=d, env=rules(rule))
                self.assertEqual(p.returncode, 0, p.err)
                self.assertEqual([l for l in p.err.splitlines() if l.startswith("Warning")], [warning])
                self.assertEqual(hidden(d), [])
                self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
                self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                # A killed run's names, then the next runs', without flock and with it.
                env = rules(rule, dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="KILL@0"))
                p = common.run([TESTALGOS] + self.CMD, cwd=d, env=env, preexec_fn=no_core)
                self.assertEqual(p.returncode, -signal.SIGKILL, p.err)
                left = hidden(d)
                locks = [f for f in left if f.startswith(".tmp-") and f.endswith("-")]
                self.assertEqual(len(locks), 1, left)
                with open(os.path.join(d, locks[0])) as f:
                    self.assertTrue(f.read().endswith(" kernel unlocked\n"))
                for again in (rule, None):
                    p = common.run([DRIVER] + self.CMD, cwd=d, env=rules(again))
                    self.assertEqual(p.returncode, 0, p.err)
                    self.assertNotIn("Warning: removed", p.err)
                    self.assertEqual(sorted(os.path.basename(n) for n in said(p.err, "Warning: left in place beside")),
                                     left, p.err)
                    self.assertEqual(hidden(d), left)
                    self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                # The command that removes them does so from any folder (one that holds files of their names is left
                # as it was), and run again removes nothing more.
                commands = [common.command_of(l) for l in p.err.splitlines() if l.startswith("Warning: left")]
                elsewhere = folder("noflock_elsewhere_" + rule)
                for name in left:
                    open(os.path.join(elsewhere, name), "w").close()
                for _ in range(2):
                    for command in commands:
                        subprocess.run(["sh", "-c", command], cwd=elsewhere, capture_output=True)
                    self.assertEqual(hidden(d), [])
                    self.assertEqual(listing(elsewhere), left)
                    self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))
                # A live run without flock, stopped before its commit, and a run with flock meanwhile: the first
                # run's names are named, not removed, and both end whole.
                d = folder("noflock_live_" + rule)
                env = rules(rule, dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="STOP@0"))
                def second():
                    theirs = hidden(d)
                    p = common.run([DRIVER] + self.CMD, cwd=d)
                    self.assertEqual(p.returncode, 0, p.err)
                    self.assertEqual(hidden(d), theirs)
                    self.assertNotIn("Warning: removed", p.err)

                status, err = around_a_stopped_run([TESTALGOS] + self.CMD, second, cwd=d, env=env)
                self.assertEqual(status, 0, err)
                self.assertEqual(hidden(d), [])
                self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
                self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))

    def test_runs_at_once_without_flock(self):
        """Without flock, runs writing one output at once are not kept apart: each ends whole all the same (exit 0),
        an earlier file another run removed first being no failure."""
        cmds = [READS + ["--interval", "chr1:%d-%d" % (1 + k * 20000, (k + 1) * 20000), "--algo", "ReadWriter",
                         "o.bam"] for k in range(4)]
        for attempt in range(10):
            with self.subTest(attempt=attempt):
                d = folder("noflock_at_once_%d" % attempt)
                common.run([DRIVER] + READS + EARLIER + ["--algo", "ReadWriter", "o.bam"], cwd=d, check=True)
                subprocess.run(["samtools", "index", "-c", "o.bam"], cwd=d, check=True)
                runs = [subprocess.Popen([DRIVER] + cmd, cwd=d, env=rules("ENOSYS"), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE) for cmd in cmds]
                errs = [r.communicate(timeout=300)[1].decode() for r in runs]
                for r, err in zip(runs, errs):
                    self.assertEqual(r.returncode, 0, err)

    def test_array_jobs_without_flock(self):
        """Without flock, sixteen runs started together in one folder, each writing an output of its own (an array
        job): each makes its lock file before its other names, and none names another's lock file, alone or not. A
        lock file left alone there, older than any run takes to write its names, is named as what it is, with no
        word tying it to an output, and with a command that removes it from any folder."""
        d = folder("noflock_array")
        runs = [subprocess.Popen([DRIVER] + READS + LATER + ["--algo", "ReadWriter", "o%d.bam" % k], cwd=d,
                                 env=rules("ENOSYS"), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                for k in range(16)]
        errs = [r.communicate(timeout=300)[1].decode() for r in runs]
        for r, err in zip(runs, errs):
            self.assertEqual(r.returncode, 0, err)
            self.assertFalse([l for l in err.splitlines() if l.startswith("Warning: left")], err)
        self.assertEqual(hidden(d), [])
        dead = dead_pid()
        lone = os.path.join(d, ".tmp-%d-AlOnEe-" % dead)
        with open(lone, "w") as f:
            f.write("korvamid run %d-AlOnEe kernel unlocked\n" % dead)
        time.sleep(2)  # older than the runs below take to write their lock files (one second)
        p = common.run([TESTALGOS] + READS + LATER + ["--algo", "ReadWriter", "o0.bam"], cwd=d,
                       env=rules("ENOSYS", dict(os.environ, KORVA_TEST_LOCK_AGE="1")))
        self.assertEqual(p.returncode, 0, p.err)
        named = [l for l in p.err.splitlines() if l.startswith("Warning: left")]
        self.assertEqual(named, ["Warning: left in place in %s: %s, the lock file of a run of this program that has "
                                 "no other file there and whose end cannot be shown; if no run of this program is "
                                 "writing in %s, remove it: rm -- %s" % (os.path.realpath(d), "./" + os.path.basename(
                                     lone), os.path.realpath(d), os.path.realpath(lone))], p.err)
        run_twice_elsewhere(self, common.command_of(named[0]), d)
        self.assertEqual(hidden(d), [])

    def test_a_run_starting_while_another_makes_a_lock_file(self):
        """Where the file system makes no file without a name, or no link, a run makes its lock files at their names.
        Stopped before each system call of that, it is never taken for an ended run by a run starting in the same
        folder meanwhile, which passes its lock file over while it is young and empty: no line names its files, and
        both end whole, here with links failing and under NFS's rules (no unnamed file; a write lock through a
        descriptor open for writing). A run on another machine whose locks do not meet this one's (NFS mounted
        nolock: no lock held, NFS's file system type) never removes it either: it names the run's files once the
        lock file names another kernel."""
        refused = lock_waits_refusal(folder("lockwindow_probe"))
        if refused:
            self.skipTest(refused)
        other = READS + LATER + ["--algo", "ReadWriter", "x.bam"]
        want = folder("lockwindow_want")
        common.run([DRIVER] + self.CMD, cwd=want, check=True)
        common.run([DRIVER] + other, cwd=want, check=True)
        links_failing = dict(os.environ, KORVA_TEST_COMMIT_LINK="ENOTSUP")
        rows = [("links failing", links_failing, list, links_failing), ("nfs", rules("nfs"), list, rules("nfs"))]
        machine = AnotherMachine(folder("lockwindow_machine"))
        if machine.refused:
            with self.subTest("another machine"):
                self.skipTest(machine.refused)
        else:
            rows.append(("another machine", links_failing, machine.command, rules("nolock,nfs")))
        for label, env, where, second_env in rows:
            counted = common.run([TESTALGOS] + self.CMD, cwd=folder("lockwindow_count_" + label[:3]),
                                 env=dict(env, KORVA_TEST_LOCK_SIGNAL="COUNT"), check=True)
            calls = len([l for l in counted.err.splitlines() if l.startswith("lock step ")])
            self.assertGreater(calls, 0)
            for step in range(1, calls + 1):
                with self.subTest(label, step=step):
                    d = folder("lockwindow_%s_%d" % (label[:3], step))
                    stopping = dict(env, KORVA_TEST_LOCK_SIGNAL="STOP@%d" % step)
                    theirs = []

                    def meanwhile(second, _):
                        theirs.extend(hidden(d))
                        wait_ended_or_locked(second)

                    lines = run_beside_a_stopped_one(
                        self, ([TESTALGOS] + self.CMD, dict(cwd=d, env=stopping)),
                        (where([DRIVER] + other), dict(cwd=d, env=second_env)), meanwhile)
                    if where is list:
                        for err in lines:
                            self.assertFalse([l for l in err if l.startswith("Warning")], err)
                    else:
                        self.assertFalse([l for l in lines[1] if l.startswith("Warning: removed")], lines[1])
                        named = said("".join(lines[1]), "Warning: left in place beside x.bam, made by a run under")
                        self.assertLessEqual({os.path.basename(n) for n in named}, set(theirs), lines[1])
                    self.assertEqual(hidden(d), kept_lock("nfs" if label == "nfs" else None))
                    for name in ("o.bam", "x.bam"):
                        self.assertEqual(reads(os.path.join(d, name)), reads(os.path.join(want, name)))
                        self.assertEqual(idxstats(os.path.join(d, name)), idxstats(os.path.join(want, name)))

    def test_an_output_folder_removed_while_its_lock_file_is_made(self):
        """The output folder removed while a run is about to take its commit lock, to make its own lock file
        there: the run fails at once naming the output, never spinning on the missing folder."""
        for label, env in (("links failing", dict(os.environ, KORVA_TEST_COMMIT_LINK="ENOTSUP")),
                           ("nfs", rules("nfs"))):
            with self.subTest(label):
                d = folder("lockgone_" + label[:3])
                os.mkdir(os.path.join(d, "out"))
                cmd = [TESTALGOS] + READS + LATER + ["--algo", "ReadWriter", "out/o.bam"]
                run = subprocess.Popen(cmd, cwd=d, env=dict(env, KORVA_TEST_LOCK_SIGNAL="STOP@1"),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    stopped = wait_stopped(run.pid)
                    os.rmdir(os.path.join(d, "out"))
                    for pid in stopped:
                        os.kill(pid, signal.SIGCONT)
                    err = run.communicate(timeout=60)[1].decode()
                    self.assertEqual(run.returncode, 1, err)
                    self.assertIn("Failed to create output file out/o.bam: No such file or directory", err)
                finally:
                    end(run)
                self.assertEqual(os.listdir(d), [])

    def test_a_run_under_another_kernel_that_ends_meanwhile(self):
        # The names of a run under another kernel (another machine sharing the folder) beside o.bam and m.txt. Where it
        # was killed, they stay, named with the command that removes them. Where it ends just as the sweep opens its
        # lock file, through a client that keeps the names it has seen for a while (it removes every name of its own,
        # its lock file last), the sweep looks at what the folder holds before it says anything: it names nothing.
        dead = dead_pid()
        run = "%d-OtHeRk-" % dead
        names = [".tmp-" + run, ".tmp-" + run + "m.txt", ".steps-" + run + "o.bam"]
        for label, rule in (("killed", None), ("ending", "ends-at-open")):
            with self.subTest(label):
                d = folder("other_kernel_" + label)
                with open(os.path.join(d, names[0]), "w") as f:
                    f.write("korvamid run %d-OtHeRk kernel 00000000-0000-4000-8000-000000000001\n" % dead)
                open(os.path.join(d, names[1]), "w").close()
                os.makedirs(os.path.join(d, names[2]))
                p = common.run([DRIVER] + self.CMD, cwd=d, env=rules(rule))
                self.assertEqual(p.returncode, 0, p.err)
                warned = [l for l in p.err.splitlines() if l.startswith("Warning")]
                if rule:
                    self.assertEqual(warned, [], p.err)
                    self.assertEqual(hidden(d), [])
                    continue
                self.assertEqual(sorted(os.path.basename(n) for n in said(p.err, "Warning: left in place beside")),
                                 sorted(names), p.err)
                self.assertEqual(hidden(d), sorted(names))

    @unittest.skipUnless(os.geteuid() == 0, "needs a second user")
    def test_a_colleagues_killed_run(self):
        """A group-shared project folder (mode 2777, no sticky bit) where a colleague's run was killed: this user's
        runs writing the same names say nothing of it and leave it; the colleague's next run removes it all."""
        there = ForAnotherUser(self, TESTALGOS, DRIVER)
        d = there.folder("leftovers_colleague")
        os.chmod(d, 0o2777)
        env = dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="KILL@0")
        p = there.run([TESTALGOS] + self.CMD, cwd=d, env=env, preexec_fn=no_core, **unprivileged())
        self.assertEqual(p.returncode, -signal.SIGKILL, p.err)
        theirs = snapshot(d)
        self.assertTrue(hidden(d))
        for _ in range(2):
            mine = there.run([DRIVER] + self.CMD, cwd=d)
            self.assertEqual(mine.returncode, 0, mine.err)
            self.assertFalse([l for l in mine.err.splitlines() if l.startswith("Warning")], mine.err)
            self.assertEqual({n: v for n, v in snapshot(d).items() if n.startswith(".")}, theirs)
        again = there.run([DRIVER] + self.CMD, cwd=d, **unprivileged())
        self.assertEqual(again.returncode, 0, again.err)
        self.assertEqual(sorted(os.path.basename(n) for n in said(again.err, "Warning: removed")), sorted(theirs))
        self.assertEqual(hidden(d), [])

    def test_a_killed_container_run(self):
        """A run killed while it is a fixed small process id of a container (here 2, its shell being 1), the usual
        end of a job out of memory: the next run, in the same kind of container (the same process id again) or on
        the host (where that id is another process's), removes what it left, naming it."""
        refused = namespace_refusal()
        if refused:
            self.skipTest("no pid namespace whose next process id can be set here (%s)" % refused)
        want = folder("leftovers_container_want")
        common.run([DRIVER] + self.CMD, cwd=want, check=True)
        for where in ("container", "host"):
            with self.subTest(rerun=where):
                d = folder("leftovers_container_" + where)
                common.run([DRIVER] + READS + EARLIER + self.CMD[len(READS) + len(LATER):], cwd=d, check=True)
                env = dict(os.environ, KORVA_TEST_COMMIT_SIGNAL="KILL@2")  # the earlier index kept aside
                p = common.run(in_namespace([TESTALGOS] + self.CMD, 2), cwd=d, env=env)
                self.assertEqual(p.returncode, 128 + signal.SIGKILL, p.err)
                left = hidden(d)
                self.assertTrue([f for f in left if f.startswith(".tmp-2-")], left)
                cmd = [DRIVER] + self.CMD
                again = common.run(in_namespace(cmd, 2) if where == "container" else cmd, cwd=d)
                self.assertEqual(again.returncode, 0, again.err)
                # The earlier index goes back beside the earlier o.bam, still in place; the rest goes.
                back = [f for f in left if f.startswith(".old-")]
                self.assertEqual(len(back), 1, left)
                self.assertEqual(sorted(os.path.basename(n) for n in said(again.err, "Warning: removed")),
                                 sorted(set(left) - set(back) - {COMMIT_LOCK}), again.err)
                self.assertEqual([os.path.basename(n) for n in said(again.err, "Warning: a run that was")], back)
                self.assertFalse(said(again.err, "Warning: left"), again.err)
                self.assertEqual(hidden(d), [])
                self.assertEqual(reads(os.path.join(d, "o.bam")), reads(os.path.join(want, "o.bam")))
                self.assertEqual(idxstats(os.path.join(d, "o.bam")), idxstats(os.path.join(want, "o.bam")))

    @unittest.skipUnless(os.geteuid() == 0, "needs a second user")
    def test_a_shared_temporary_folder(self):
        """Step folders of stream outputs in a shared $TMPDIR (sticky, as /tmp): another user's names, which this
        user cannot remove, and a live run's are passed over without a word; this user's ended run's go."""
        there = ForAnotherUser(self, DRIVER)
        tmp = there.folder("leftovers_shared_tmp")
        os.chmod(tmp, 0o1777)
        dead = dead_pid()
        planted = {  # letters: (owner, lock held, what the run does)
            "RoOtAa": (0, False, "silent"),
            "RoOtBb": (0, True, "silent"),
            "LiVeAa": (NOBODY, True, "silent"),
            "GoNeAa": (NOBODY, False, "gone"),
        }
        held = []
        for letters, (owner, live, _) in planted.items():
            folder_path = os.path.join(tmp, ".steps-%d-%s-stdout" % (dead, letters))
            os.makedirs(folder_path)
            with open(os.path.join(folder_path, "stdout_1"), "w") as f:
                f.write("a step file\n")
            lock = os.path.join(tmp, ".tmp-%d-%s-" % (dead, letters))
            with open(lock, "w") as f:
                f.write("korvamid run %d-%s kernel %s\n" % (dead, letters, kernel()))
            for p in (folder_path, os.path.join(folder_path, "stdout_1"), lock):
                os.chown(p, owner, owner)
            if live:
                held.append(open(lock))
                fcntl.flock(held[-1], fcntl.LOCK_EX)
        try:
            p = there.run([DRIVER] + READS + ["--algo", "ReadWriter", "/dev/stdout"], cwd=tmp,
                          env=dict(os.environ, TMPDIR=tmp), **unprivileged())
        finally:
            for h in held:
                h.close()
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(sorted(os.path.basename(n) for n in said(p.err, "Warning: removed")),
                         [".steps-%d-GoNeAa-stdout" % dead, ".tmp-%d-GoNeAa-" % dead], p.err)
        self.assertFalse([l for l in p.err.splitlines() if l.startswith("Warning:") and "removed" not in l], p.err)
        for letters, (_, _, what) in planted.items():
            self.assertEqual(os.path.exists(os.path.join(tmp, ".steps-%d-%s-stdout" % (dead, letters))),
                             what != "gone", letters)
        # Root's stream run removes its own ended runs' names (the locks are free now), and says nothing of
        # nobody's, which stay for nobody's next run.
        p = there.run([DRIVER] + READS + ["--algo", "ReadWriter", "/dev/stdout"], cwd=tmp,
                      env=dict(os.environ, TMPDIR=tmp))
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(sorted(os.path.basename(n) for n in said(p.err, "Warning: removed")),
                         sorted(".%s-%d-%s-%s" % (kind, dead, letters, rest) for letters in ("RoOtAa", "RoOtBb")
                                for kind, rest in (("steps", "stdout"), ("tmp", ""))), p.err)
        self.assertFalse([l for l in p.err.splitlines() if l.startswith("Warning:") and "removed" not in l], p.err)
        self.assertTrue(os.path.exists(os.path.join(tmp, ".steps-%d-LiVeAa-stdout" % dead)))


class LongNames(unittest.TestCase):
    """Output names up to the longest file name (255 bytes) are written: the pending names fit whatever the output's
    length. An index name that would pass it stops the run before any output is put in place."""

    ROWS = [
        # label, length of the output's file name, the algo group with {} for it, its ending, exit status
        ("text 240", 240, ["--algo", "GCBias", "--summary", "s.txt", "{}"], ".txt", 0),
        ("text 255", 255, ["--algo", "GCBias", "--summary", "s.txt", "{}"], ".txt", 0),
        ("side text 255", 255, ["--algo", "GCBias", "--summary", "{}", "m.txt"], ".txt", 0),
        ("BAM 251, index 255", 251, ["--algo", "ReadWriter", "{}"], ".bam", 0),
        ("CRAM 250, indexes 254 and 255", 250, ["--algo", "ReadWriter", "{}"], ".cram", 0),
        ("VCF 251, step files", 251, ["--algo", "Haplotyper", "{}"], ".vcf.gz", 0),
        ("BAM 252, index 256", 252, ["--algo", "ReadWriter", "{}", "--algo", "GCBias", "--summary", "s.txt", "m.txt"],
         ".bam", 1),
    ]

    def test_table(self):
        for label, length, group, ending, status in self.ROWS:
            with self.subTest(label):
                d = folder("long_" + "".join(c if c.isalnum() else "_" for c in label))
                name = "n" * (length - len(ending)) + ending
                with open(os.path.join(d, "m.txt"), "w") as f:
                    f.write("an earlier file\n")
                p = common.run([DRIVER] + READS + [a.replace("{}", name) for a in group], cwd=d)
                self.assertEqual(p.returncode, status, p.err)
                self.assertEqual(hidden(d), [])
                if status:
                    self.assertIn("Failed to create index file %s.bai: File name too long\n" % name, p.err)
                    self.assertEqual(snapshot(d), {"m.txt": ("file", b"an earlier file\n")})
                    continue
                self.assertIn(name, os.listdir(d))
                if ending == ".bam":
                    self.assertTrue(idxstats(os.path.join(d, name)))
                elif ending == ".cram":
                    self.assertEqual(sorted(os.listdir(d)), sorted(["m.txt", name, name + ".bai", name + ".crai"]))
                elif ending == ".vcf.gz":
                    subprocess.run(["bcftools", "view", "-H", name, "chr1"], cwd=d, capture_output=True, check=True)


    def test_a_long_name_put_back(self):
        # A BAM of 251 bytes, whose index names but one are as long as a file name can be: a run killed once its data
        # is in place leaves the earlier data and index kept aside, and a failing rerun names them with a command that
        # puts them back, leaving out the index name that cannot exist (".crai", 256 bytes).
        name = "n" * 247 + ".bam"
        d = folder("long_put_back")
        common.run([DRIVER] + READS + EARLIER + ["--algo", "ReadWriter", name], cwd=d, check=True)
        earlier = snapshot(d)
        for fault, status in (("KILL@3", -signal.SIGKILL), ("FAIL@1", 1)):
            p = common.run([TESTALGOS] + READS + LATER + ["--algo", "ReadWriter", name], cwd=d,
                           env=dict(os.environ, KORVA_TEST_COMMIT_SIGNAL=fault))
            self.assertEqual(p.returncode, status, p.err)
        commands = [common.command_of(l) for l in p.err.splitlines() if "to put it back" in l]
        self.assertEqual(len(commands), 1, p.err)
        run_twice_elsewhere(self, commands[0], d)
        self.assertEqual({n: v for n, v in snapshot(d).items() if not n.startswith(".")}, earlier)

if __name__ == "__main__":
    common.main()

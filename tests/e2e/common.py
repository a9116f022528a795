"""Shared helpers of the end-to-end tests: binaries, fixtures, a scratch folder and command runners."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import threading
import time
import unittest

BIN_DIR = os.environ.get("BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
FIXTURE_DIR = os.environ.get("FIXTURE_DIR", os.path.join(os.path.dirname(__file__), "../../build/fixtures"))
WORK_ROOT = os.environ.get("WORK_ROOT", os.path.join(os.path.dirname(__file__), "../../build/e2e-work"))
# The sanitizers the binaries under test were built with ("address,undefined", "thread"; empty for none).
SANITIZE = os.environ.get("KORVA_SANITIZE", "")
# Sanitized binaries run several times slower: run() stretches every time limit by this factor.
TIMEOUT_SCALE = 5 if SANITIZE else 1


def binary(name):
    return os.path.join(BIN_DIR, name)


def fixture(name):
    return os.path.join(FIXTURE_DIR, name)


def workdir(test_name):
    """A fresh scratch folder for one test script."""
    d = os.path.join(WORK_ROOT, test_name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def run(cmd, timeout=300, check=False, **kw):
    """Runs a command, returns CompletedProcess with text stdout/stderr."""
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout * TIMEOUT_SCALE, **kw)
    p.out = p.stdout.decode("utf-8", "replace")
    p.err = p.stderr.decode("utf-8", "replace")
    if check and p.returncode != 0:
        raise AssertionError("%s exited %d:\n%s" % (" ".join(cmd), p.returncode, p.err))
    return p


def reads(path):
    """The records of a BAM or CRAM file, as samtools view prints them."""
    return subprocess.run(["samtools", "view", path], capture_output=True, check=True).stdout


def idxstats(path):
    """What the index beside path says of it (samtools idxstats reads the index only)."""
    return subprocess.run(["samtools", "idxstats", path], capture_output=True, check=True).stdout


def picard_index_stats(path):
    """What Picard's BamIndexStats says of a BAM from the index it takes beside it (htsjdk looks for "o.bai" before
    "o.bam.bai"): its lines per contig, or its error."""
    p = subprocess.run(["PicardCommandLine", "BamIndexStats", "I=" + path], capture_output=True, text=True)
    lines = [l for l in p.stdout.splitlines() if "length=" in l]
    return lines if p.returncode == 0 else ["exit %d: %s" % (p.returncode, p.stderr.strip()[-300:])]


def text(path):
    """A text output without its comment lines (they name the command)."""
    with open(path) as f:
        return [l for l in f.read().splitlines() if not l.startswith("#")]


class LinesOf(threading.Thread):
    """Collects a stream's lines while a process runs."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream, self.lines = stream, []
        self.start()

    def run(self):
        for line in self.stream:
            self.lines.append(line.decode("utf-8", "replace"))
        self.stream.close()

    def wait_for(self, text, timeout=120):
        for _ in range(timeout * 10):
            if any(text in l for l in self.lines):
                return
            time.sleep(0.1)
        raise AssertionError("no line with %r in %s" % (text, self.lines))


def corrupted_bam_copy(bam, out):
    """A copy of bam whose middle 64 bytes are overwritten, with bam's index: a run reading it fails after its
    first reads."""
    with open(bam, "rb") as f:
        data = bytearray(f.read())
    data[len(data) // 2:len(data) // 2 + 64] = b"\xde\xad\xbe\xef" * 16
    with open(out, "wb") as f:
        f.write(data)
    shutil.copy(bam + ".bai", out + ".bai")
    return out


def truncated_reference_copy(ref, out, lines=20):
    """A copy of the FASTA ref without its last lines, with ref's .fai: the last contig's tail cannot be read."""
    with open(ref) as f:
        kept = f.read().splitlines(True)
    with open(out, "w") as f:
        f.writelines(kept[:-lines])
    shutil.copy(ref + ".fai", out + ".fai")
    return out


# A name a commit keeps an earlier file under: ".old-<process id>-<six letters>-<the name it held>".
KEPT_NAME = re.compile(r"[^\s,;']*\.old-\d+-[A-Za-z0-9]{6}-[^\s,;']*")


def kept_named(line):
    """The kept-aside files a warning line names (plain names), in order, each once: before the command it offers,
    whose steps name other names of the same form."""
    return list(dict.fromkeys(KEPT_NAME.findall(line.split("to put it back", 1)[0])))


def command_of(line):
    """The shell command a warning line offers (after "to put it back...: ", "remove them: " or "remove it: "), or
    None."""
    for marker in ("to put it back", "remove them", "remove it"):
        if marker in line:
            return line.split(marker, 1)[1].split(": ", 1)[1].rstrip("\n")
    return None


def steps_of(command):
    """The simple commands of a command line joined by "&&", each as its words."""
    steps = [[]]
    for word in shlex.split(command):
        if word == "&&":
            steps.append([])
        else:
            steps[-1].append(word)
    return steps


def moves_of(command):
    """The renames of a put-back command, each as [kept file, the name it ends under]: a kept file renamed first to
    another name of the run's own, then on to its name, is one move."""
    moves = []
    for step in steps_of(command):
        if not step or step[0] != "mv":
            continue
        source, target = step[-2:]
        chained = [m for m in moves if m[1] == source]
        if chained:
            chained[0][1] = target
        else:
            moves.append([source, target])
    return moves


def removed_by(line):
    """The names the rm steps of a line's command name."""
    command = command_of(line)
    return [w for step in (steps_of(command) if command else []) if step and step[0] == "rm"
            for w in step[step.index("--") + 1:]]


# The exit status of a script that ran none of its tests, every one skipped (no root, no FUSE, no namespaces...):
# tests/CMakeLists.txt names it as each script's SKIP_RETURN_CODE, so that ctest shows the script skipped, not passed.
SKIPPED = 77


def main():
    """Runs the script's tests (unittest's command line) and exits: 1 when one failed or none was selected (a -k
    that matches nothing), SKIPPED when every one was skipped, else 0."""
    result = unittest.main(verbosity=2, exit=False).result
    # A class or module whose set-up skipped is listed in skipped without counting in testsRun; a test skipped whole
    # is listed and counted; a skipped subtest (it names its test in test_case) leaves its test run.
    whole = [t for t, _ in result.skipped if isinstance(t, unittest.TestCase) and not hasattr(t, "test_case")]
    if not result.wasSuccessful() or not (result.testsRun or result.skipped):
        sys.exit(1)
    sys.exit(SKIPPED if result.testsRun == len(whole) else 0)


def bgzip_indexed(out, text):
    """Writes text as a BGZF VCF at out with its tabix index; returns out."""
    with open(out, "wb") as f:
        subprocess.run(["bgzip", "-c"], input=text.encode(), stdout=f, check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", out], check=True)
    return out

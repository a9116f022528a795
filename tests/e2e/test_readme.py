#!/usr/bin/env python3
"""Runs the README's command blocks as written, so that the README cannot drift from the program.

Every fenced block marked "sh" is a recipe block. The blocks run in README order, command by
command, in one scratch folder (later sections use what earlier ones wrote), with the driver
on PATH and EX naming the example data set, as the README's set-up lines arrange; the folder
holds a link "build" to the build folder, so the first run's "build/bin/driver" and
"build/example" paths work as they do from the repository's top folder. Commands are split
like shell words and run without a shell: a recipe line may use backslash continuations,
comments and $EX, but no pipes, redirections or other variables.

Besides the exit status of every command, what the README promises of each driver run is
checked: nothing on standard output, each algo's output in place with the index the output
conventions name, and the sharded gVCF equal to the whole-run one. The time of each section
is printed.
"""
import gzip
import os
import re
import shlex
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(ROOT, "README.md")
BUILD = os.path.abspath(os.path.join(common.BIN_DIR, ".."))
EXAMPLE = os.path.join(BUILD, "example")
SHELL_SYNTAX = re.compile(r"^(\||\|\||&|&&|;)$|^\d*[<>]|`|\$\(")


def recipe_blocks(text):
    """(section heading, block text) of every ```sh block, in order."""
    out, heading, block = [], None, None
    for line in text.splitlines():
        if block is not None:
            if line.strip() == "```":
                out.append((heading, "\n".join(block)))
                block = None
            else:
                block.append(line)
        elif line.startswith("```sh"):
            block = []
        elif line.startswith("#"):
            heading = line.lstrip("#").strip()
    return out


def commands(block, env):
    """The argument lists of a block: continued lines joined, comments dropped, $EX expanded."""
    joined = block.replace("\\\n", " ")
    cmds = []
    for line in joined.splitlines():
        words = shlex.split(line, comments=True)
        if not words:
            continue
        argv = []
        for w in words:
            if SHELL_SYNTAX.search(w):
                raise AssertionError("shell syntax the recipes may not use: %r in %r" % (w, line))
            w = re.sub(r"\$(\w+)|\$\{(\w+)\}", lambda m: env[m.group(1) or m.group(2)], w)
            argv.append(w)
        cmds.append(argv)
    return cmds


def algo_outputs(argv):
    """The output file of each --algo group of a driver command: its last word, or the word after --merge."""
    starts = [i for i, w in enumerate(argv) if w == "--algo"] + [len(argv)]
    outs = []
    for a, b in zip(starts, starts[1:]):
        group = argv[a:b]
        outs.append(group[group.index("--merge") + 1] if "--merge" in group else group[-1])
    return outs


def expected_indexes(path):
    if path.endswith(".bam"):
        return [path + ".bai"]
    if path.endswith(".cram"):
        return [path + ".crai", path + ".bai"]
    if path.endswith(".vcf.gz") or path.endswith(".txt.gz"):
        return [path + ".tbi"]
    if path.endswith(".vcf"):
        return [path + ".idx"]
    return []


def records(path):
    with gzip.open(path, "rt") as f:
        return [l for l in f if not l.startswith("#")]


class Readme(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The example set of scripts/setup.sh; rewritten only when older than its script.
        common.run([sys.executable, os.path.join(ROOT, "scripts", "make-example.py"), EXAMPLE], check=True,
                   timeout=600)
        cls.work = common.workdir("readme")
        os.symlink(BUILD, os.path.join(cls.work, "build"))
        cls.env = dict(os.environ, PATH=common.BIN_DIR + os.pathsep + os.environ.get("PATH", ""), EX=EXAMPLE)
        with open(README) as f:
            cls.blocks = recipe_blocks(f.read())

    def run_command(self, argv):
        p = subprocess.run(argv, cwd=self.work, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=600)
        err = p.stderr.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 0, "%s\n%s" % (" ".join(argv), err[-3000:]))
        if os.path.basename(argv[0]) != "driver":
            return
        self.assertEqual(p.stdout, b"", " ".join(argv))
        for out in algo_outputs(argv):
            for f in [out] + expected_indexes(out):
                self.assertTrue(os.path.isfile(os.path.join(self.work, f)), "%s missing after %s" % (f, " ".join(argv)))
        leftovers = [f for f in os.listdir(self.work) if f.startswith(".tmp-")]
        self.assertEqual(leftovers, [], " ".join(argv))

    def test_recipes_run_as_written(self):
        sections = [h for h, _ in self.blocks]
        for needed in ("First run", "Germline recipe", "Somatic recipe", "Sharding a run across machines"):
            self.assertIn(needed, sections)
        times = {}
        for heading, block in self.blocks:
            with self.subTest(section=heading):
                start = time.monotonic()
                for argv in commands(block, {"EX": EXAMPLE}):
                    self.run_command(argv)
                times[heading] = times.get(heading, 0.0) + time.monotonic() - start
        for heading, seconds in times.items():
            print("%-32s %6.1f s" % (heading, seconds), file=sys.stderr)
        # The sharding section says the joined pieces hold the whole run's records.
        self.assertEqual(records(os.path.join(self.work, "na1.sharded.g.vcf.gz")),
                         records(os.path.join(self.work, "na1.g.vcf.gz")))
        # ... and that the sharded LocusCollector and Dedup pair marks as the unsharded pair.
        def reads(name):
            return subprocess.run(["samtools", "view", os.path.join(self.work, name)], capture_output=True,
                                  check=True).stdout
        self.assertEqual(reads("na1.sharded.dedup.bam"), reads("na1.dedup.bam"))
        with open(os.path.join(self.work, "na1.sharded.dedup_metrics.txt")) as a, \
                open(os.path.join(self.work, "na1.dedup_metrics.txt")) as b:
            self.assertEqual(a.read(), b.read())


class RecipeParsing(unittest.TestCase):
    def test_words_continuations_and_refusals(self):
        block = "driver -r $EX/ref.fa \\\n  --algo X out.vcf.gz  # a comment\n\n# only a comment\nsamtools view -H ${EX}/a.bam"
        self.assertEqual(commands(block, {"EX": "/e"}),
                         [["driver", "-r", "/e/ref.fa", "--algo", "X", "out.vcf.gz"],
                          ["samtools", "view", "-H", "/e/a.bam"]])
        for bad in ("samtools view x.bam | head", "driver > log", "driver -r $REF", "echo $(pwd)"):
            with self.assertRaises((AssertionError, KeyError), msg=bad):
                commands(bad, {"EX": "/e"})
        self.assertEqual(algo_outputs(["driver", "--algo", "A", "-k", "k", "a.txt", "--algo", "B", "b.bam"]),
                         ["a.txt", "b.bam"])
        self.assertEqual(algo_outputs(["driver", "--algo", "H", "--merge", "m.g.vcf.gz", "p1", "p2"]), ["m.g.vcf.gz"])


if __name__ == "__main__":
    common.main()

#!/usr/bin/env python3
"""Checks that the CTest entries an end-to-end script is split into select each of its tests exactly once.

Usage: check-e2e-parts.py SCRIPT PART=ARGUMENTS...

Each PART=ARGUMENTS is one entry of tests/CMakeLists.txt: its name and the unittest arguments it runs SCRIPT with
(class or test names, "-k PATTERN"; words split as a shell would, nothing run). The selection is made by unittest's
own command line, as the script's common.main() makes it, but no test is run. Prints which part runs which test,
then, for a test no part selects, one that two parts select, or a part that selects none or names no test of the
script, one line each, and exits 1; exits 0 when there is none.
"""
import importlib.util
import os
import shlex
import sys
import unittest


class Collector:
    """A test runner that runs nothing: it keeps the ids of the tests it is given."""

    def __init__(self):
        self.ids = []

    def run(self, test):
        self.ids = ids_of(test)
        return unittest.TestResult()


def ids_of(suite):
    if isinstance(suite, unittest.TestSuite):
        return [i for t in suite for i in ids_of(t)]
    return [suite.id()]


def load(script):
    """The script as a module, its test classes named as they are when it runs as a program (its -k patterns match
    "__main__.Class.test_name")."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(script)))
    name = os.path.splitext(os.path.basename(script))[0]
    spec = importlib.util.spec_from_file_location(name, script)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    for value in vars(module).values():
        if isinstance(value, type) and issubclass(value, unittest.TestCase) and value.__module__ == name:
            value.__module__ = "__main__"
    return module


def main(argv):
    if len(argv) < 3 or not all("=" in a for a in argv[2:]):
        sys.exit(__doc__)
    script = argv[1]
    module = load(script)
    every = ids_of(unittest.defaultTestLoader.loadTestsFromModule(module))
    chosen = {}
    for part in argv[2:]:
        name, words = part.split("=", 1)
        collector = Collector()
        # A loader of its own: unittest's command line leaves its -k patterns on the loader it is given.
        unittest.main(module=module, argv=[script] + shlex.split(words), testRunner=collector,
                      testLoader=unittest.TestLoader(), exit=False)
        chosen[name] = collector.ids
    faults = []
    for name, ids in chosen.items():
        if not ids:
            faults.append("part %s selects no test" % name)
        for i in ids:
            print("%s: %s" % (name, i))
            if i not in every:
                faults.append("part %s selects %s, no test of %s" % (name, i, script))
    for i in every:
        parts = [name for name, ids in chosen.items() if i in ids]
        if not parts:
            faults.append("%s is in no part: add it to one of %s (tests/CMakeLists.txt)" % (i, ", ".join(chosen)))
        elif len(parts) > 1 or len(chosen[parts[0]]) != len(set(chosen[parts[0]])):
            faults.append("%s is run more than once, by %s" % (i, ", ".join(parts)))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Writes the deterministic test fixtures into the folder given as the only argument.

Each module under scripts/fixtures/ (taken in name order) has a make(outdir) function;
modules may use the files earlier ones wrote.  Every module seeds its own random
generator, so the fixtures are the same on every machine.
"""
import importlib.util
import os
import sys


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make-fixtures.py OUTDIR\n")
        return 2
    outdir = os.path.abspath(sys.argv[1])
    os.makedirs(outdir, exist_ok=True)
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
    sys.path.insert(0, here)
    for name in sorted(os.listdir(here)):
        if not name.endswith(".py") or name.startswith("_"):
            continue
        spec = importlib.util.spec_from_file_location(name[:-3], os.path.join(here, name))
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        mod.make(outdir)
    return 0


if __name__ == "__main__":
    sys.exit(main())

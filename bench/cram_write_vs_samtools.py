#!/usr/bin/env python3
"""Times whole-process CRAM writes of a real BAM: driver ReadWriter builds (with and without use_igzip) against samtools view -C plus samtools index, per CRAM version, runs interleaved, medians reported.

Usage: bench/cram_write_vs_samtools.py BAM REF [--driver LABEL=PATH ...] [--versions 2.1,3.0] [--runs 3]
                                        [--threads 4] [--igzip LABEL ...] [--tmp DIR]
  --driver  a driver binary to time, under a label (default: after=build/bin/driver); give two to compare
            builds, e.g. --driver before=/tmp/old/driver --driver after=build/bin/driver
  --igzip   labels of drivers also timed with use_igzip set in the environment (default: every driver)
Each output is checked against samtools' output of the same version (samtools view of both, records
identical: CRAM keeps neither = and X operations nor every tag of a BAM) and removed before the next run, so
the folder never holds more than one output. Prints median wall and CPU seconds and the output size.
"""
import argparse
import hashlib
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def records_digest(path, ref):
    """md5 of the records (no header) as samtools prints them, tags sorted (CRAM stores RG apart), no MD
    computed from the reference."""
    opts = ["--input-fmt-option", "decode_md=0"] if path.endswith(".cram") else []
    p = subprocess.Popen(["samtools", "view", "-T", ref] + opts + [path], stdout=subprocess.PIPE)
    h = hashlib.md5()
    for line in p.stdout:
        fields = line.rstrip(b"\n").split(b"\t")
        h.update(b"\t".join(fields[:11] + sorted(fields[11:])) + b"\n")
    if p.wait() != 0:
        raise SystemExit("samtools view failed on %s" % path)
    return h.hexdigest()


def timed(cmds, env):
    """Runs the commands one after the other; (wall seconds, CPU seconds of the children)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    for cmd in cmds:
        p = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if p.returncode != 0:
            raise SystemExit("%s exited %d: %s" % (" ".join(cmd), p.returncode, p.stderr.decode()[-2000:]))
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("bam")
    ap.add_argument("ref")
    ap.add_argument("--driver", action="append", default=[])
    ap.add_argument("--igzip", action="append")
    ap.add_argument("--versions", default="2.1,3.0")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--tmp", default=None)
    a = ap.parse_args()
    drivers = [d.split("=", 1) for d in (a.driver or ["after=build/bin/driver"])]
    igzip = set(a.igzip) if a.igzip is not None else {label for label, _ in drivers}
    tmp = tempfile.mkdtemp(prefix="cram-write-vs-samtools.", dir=a.tmp)
    base_env = {k: v for k, v in os.environ.items() if k != "use_igzip"}
    try:
        print("input %s (%d bytes), %d threads, median of %d runs, load %s" %
              (a.bam, os.path.getsize(a.bam), a.threads, a.runs, open("/proc/loadavg").read().split()[:3]))
        for version in a.versions.split(","):
            out = os.path.join(tmp, "out.cram")
            cases = []
            for label, path in drivers:
                cmd = [path, "-t", str(a.threads), "-r", a.ref, "-i", a.bam, "--algo", "ReadWriter", "--cram_options",
                       "version=" + version, out]
                cases.append(("driver %s" % label, [cmd], base_env))
                if label in igzip:
                    cases.append(("driver %s, use_igzip" % label, [cmd], dict(base_env, use_igzip="")))
            cases.append(("samtools view -C + index", [
                ["samtools", "view", "-C", "--output-fmt-option", "version=" + version, "-@%d" % a.threads, "-T",
                 a.ref, "-o", out, a.bam], ["samtools", "index", out]], base_env))
            walls = {name: [] for name, _, _ in cases}
            cpus = {name: [] for name, _, _ in cases}
            sizes, digests = {}, {}
            for _ in range(a.runs):
                for name, cmds, env in cases:
                    wall, cpu = timed(cmds, env)
                    walls[name].append(wall)
                    cpus[name].append(cpu)
                    if name not in sizes:
                        sizes[name] = os.path.getsize(out)
                        digests[name] = records_digest(out, a.ref)
                    for f in os.listdir(tmp):
                        os.remove(os.path.join(tmp, f))
            peer = digests[cases[-1][0]]
            for name, digest in digests.items():
                if digest != peer:
                    raise SystemExit("CRAM %s, %s: the records differ from samtools'" % (version, name))
            print("CRAM %s" % version)
            print("  %-32s %8s %8s %12s   %s" % ("", "wall s", "cpu s", "bytes", "wall s of each run"))
            for name, _, _ in cases:
                print("  %-32s %8.1f %8.1f %12d   %s" % (name, statistics.median(walls[name]),
                                                      statistics.median(cpus[name]), sizes[name],
                                                      " ".join("%.1f" % w for w in walls[name])))
            sys.stdout.flush()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Reads per second through the read cache: the counting test algo at -t 1 and -t 8 against samtools view -@8 -c.

Generates (once) a random reference and a coordinate-sorted, indexed BAM with two read groups in a scratch
folder under /tmp, then times each command a few times and prints the best wall time and reads/s.
Usage: bench/read_cache_throughput.py [--build build] [--reads 5000000] [--repeat 3] [--workdir DIR]
"""
import argparse
import os
import random
import resource
import subprocess
import sys
import time

CONTIGS = 20
CONTIG_LEN = 5_000_000
READ_LEN = 101


def make_reference(path):
    rng = random.Random(7)
    with open(path, "w") as f:
        for c in range(CONTIGS):
            f.write(">bench%d\n" % (c + 1))
            # Tile a random block: cheap to generate, and the read cache never looks at reference bases.
            block = "".join(rng.choice("ACGT") for _ in range(100_000))
            seq = (block * (CONTIG_LEN // len(block) + 1))[:CONTIG_LEN]
            for i in range(0, CONTIG_LEN, 60):
                f.write(seq[i:i + 60] + "\n")
    subprocess.run(["samtools", "faidx", path], check=True)


def make_bam(path, reads):
    rng = random.Random(11)
    per_contig = reads // CONTIGS
    pool = "".join(rng.choice("ACGT") for _ in range(10_000))
    quals = "".join(chr(33 + rng.randint(2, 40)) for _ in range(10_000))
    header = ["@HD\tVN:1.6\tSO:coordinate"]
    header += ["@SQ\tSN:bench%d\tLN:%d" % (c + 1, CONTIG_LEN) for c in range(CONTIGS)]
    header += ["@RG\tID:g1\tSM:S1\tPL:ILLUMINA", "@RG\tID:g2\tSM:S1\tPL:ILLUMINA"]
    view = subprocess.Popen(["samtools", "view", "-@8", "--no-PG", "-b", "-o", path, "-"], stdin=subprocess.PIPE)
    out = view.stdin
    out.write(("\n".join(header) + "\n").encode())
    n = 0
    for c in range(CONTIGS):
        name = "bench%d" % (c + 1)
        positions = sorted(rng.randrange(1, CONTIG_LEN - READ_LEN) for _ in range(per_contig))
        lines = []
        for p in positions:
            o = rng.randrange(0, 10_000 - READ_LEN)
            lines.append("r%d\t0\t%s\t%d\t60\t%dM\t*\t0\t0\t%s\t%s\tRG:Z:g%d\n"
                         % (n, name, p, READ_LEN, pool[o:o + READ_LEN], quals[o:o + READ_LEN], 1 + (n & 1)))
            n += 1
            if len(lines) == 10000:
                out.write("".join(lines).encode())
                lines = []
        out.write("".join(lines).encode())
    out.close()
    if view.wait() != 0:
        sys.exit("samtools view failed")
    subprocess.run(["samtools", "index", "-@8", path], check=True)
    return n


def best_time(cmd, repeat):
    """Best wall time of repeat runs, with the CPU seconds (user + system) of that run."""
    best = None
    for _ in range(repeat):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = time.monotonic()
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        dt = time.monotonic() - t
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
        if p.returncode != 0:
            sys.exit("%s failed:\n%s" % (" ".join(cmd), p.stderr.decode()))
        if best is None or dt < best[0]:
            best = (dt, cpu)
    return best, p.stdout.decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--reads", type=int, default=5_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--workdir", default="/tmp/korva-bench-readcache")
    a = ap.parse_args()
    os.makedirs(a.workdir, exist_ok=True)
    ref = os.path.join(a.workdir, "ref.fa")
    bam = os.path.join(a.workdir, "reads_%d.bam" % a.reads)
    if not os.path.exists(ref + ".fai"):
        make_reference(ref)
    if not os.path.exists(bam + ".bai"):
        make_bam(bam, a.reads)
    driver = os.path.join(a.build, "bin", "driver-testalgos")
    count_file = os.path.join(a.workdir, "count.txt")
    rows = []
    for t in (1, 8):
        (secs, cpu), _ = best_time([driver, "-t", str(t), "-r", ref, "-i", bam, "--algo", "_ReadCount", count_file], a.repeat)
        with open(count_file) as f:
            n = int(f.read())
        rows.append(("read cache -t %d" % t, secs, cpu, n))
    (secs, cpu), out = best_time(["samtools", "view", "-@8", "-c", bam], a.repeat)
    rows.append(("samtools view -@8 -c", secs, cpu, int(out)))
    print("load average (1 min) after the runs: %.1f on %d processors" % (os.getloadavg()[0], os.cpu_count()))
    print("%-24s %10s %10s %10s %14s" % ("command", "reads", "wall s", "cpu s", "reads/s"))
    for name, secs, cpu, n in rows:
        print("%-24s %10d %10.3f %10.3f %14.0f" % (name, n, secs, cpu, n / secs))
    print("speed-up -t 8 over -t 1: %.2fx" % (rows[0][1] / rows[1][1]))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Times BGZF compression and decompression of real BAM content against bgzip, single core, and pool scaling.

Usage: bench/bgzf_vs_bgzip.py <build-dir> [reads]
Makes a BAM of simulated reads with samtools in a scratch folder, takes its uncompressed
content (64 KiB blocks of BAM records) as input, and prints MB/s per operation, best of 3.
"""
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time


def simulate_bam(work, reads):
    rnd = random.Random(17)
    ref_len = 2_000_000
    ref = "".join(rnd.choice("ACGT") for _ in range(ref_len))
    sam = os.path.join(work, "sim.sam")
    with open(sam, "w") as f:
        f.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:%d\n@RG\tID:rg1\tSM:s1\n" % ref_len)
        pos = 1
        quals = "".join(chr(33 + q) for q in range(2, 41))
        for i in range(reads):
            pos += rnd.randint(0, 30)
            if pos + 151 >= ref_len:
                pos = 1
            seq = list(ref[pos - 1:pos + 150])
            for _ in range(rnd.randint(0, 3)):
                seq[rnd.randrange(151)] = rnd.choice("ACGT")
            qual = "".join(rnd.choice(quals[-12:]) if rnd.random() < 0.8 else rnd.choice(quals) for _ in range(151))
            f.write("r%07d\t%d\tchr1\t%d\t60\t151M\t=\t%d\t%d\t%s\t%s\tRG:Z:rg1\tNM:i:%d\n"
                    % (i, 99 if i % 2 == 0 else 147, pos, pos + 200, 351, "".join(seq), qual, rnd.randint(0, 3)))
    bam = os.path.join(work, "sim.bam")
    subprocess.run(["samtools", "view", "-b", "-o", bam, sam], check=True)
    os.unlink(sam)
    return bam


def cpu_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def best_of(cmd, n=3, stdout=subprocess.DEVNULL, env=None, cpu=None):
    """Best wall time of n runs; cpu (a list) receives the CPU seconds of that run."""
    best = None
    for _ in range(n):
        c = cpu_children()
        t = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=stdout, env=env)
        dt = time.perf_counter() - t
        if best is None or dt < best:
            best = dt
            if cpu is not None:
                cpu[:] = [cpu_children() - c]
    return best


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    reads = int(sys.argv[2]) if len(sys.argv) > 2 else 400_000
    probe = os.path.join(build, "bin", "probe")
    work = tempfile.mkdtemp(prefix="bgzf_bench.")
    try:
        bam = simulate_bam(work, reads)
        raw = os.path.join(work, "sim.raw")
        with open(raw, "wb") as f:
            subprocess.run(["bgzip", "-dc", bam], stdout=f, check=True)
        mb = os.path.getsize(raw) / 1e6
        out = os.path.join(work, "out.gz")
        l6 = os.path.join(work, "l6.gz")
        subprocess.run(["bgzip", "-l", "6", "-@1", "-c", raw], stdout=open(l6, "wb"), check=True)
        print("input: %.1f MB of uncompressed BAM content (%d reads)" % (mb, reads))
        rows = []

        def row(name, ours_cmd, theirs_cmd):
            # Interleaved runs, best of each: both sides see the same machine load.
            ours = theirs = None
            for _ in range(5):
                a = best_of(ours_cmd, n=1, env=env)
                b = best_of(theirs_cmd, n=1)
                ours = a if ours is None else min(ours, a)
                theirs = b if theirs is None else min(theirs, b)
            rows.append((name, mb / ours, mb / theirs))

        env = dict(os.environ)
        env.pop("use_igzip", None)
        row("compress level 6 (libdeflate)", [probe, "bgzf-compress", raw, out, "--level", "6"],
            ["bgzip", "-l", "6", "-@1", "-c", raw])
        row("compress level 1 (fast path)", [probe, "bgzf-compress", raw, out, "--level", "1"],
            ["bgzip", "-l", "1", "-@1", "-c", raw])
        row("decompress", [probe, "bgzf-decompress", l6, os.devnull], ["bgzip", "-d", "-@1", "-c", l6])
        print("%-30s %12s %12s %8s" % ("operation", "ours MB/s", "bgzip MB/s", "ratio"))
        for name, ours, theirs in rows:
            print("%-30s %12.1f %12.1f %8.2f" % (name, ours, theirs, ours / theirs))
        c1, c4 = [], []
        t1 = best_of([probe, "bgzf-compress", raw, out, "--level", "6", "--threads", "1"], env=env, cpu=c1)
        t4 = best_of([probe, "bgzf-compress", raw, out, "--level", "6", "--threads", "4"], env=env, cpu=c4)
        print("pool compression level 6: 1 thread %.1f MB/s (%.2f s CPU), 4 threads %.1f MB/s (%.2f s CPU, "
              "%.2f CPUs busy), scaling %.2fx" % (mb / t1, c1[0], mb / t4, c4[0], c4[0] / t4, t1 / t4))
        print("machine load average: %.1f %.1f %.1f on %d processors" % (os.getloadavg() + (os.cpu_count(),)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

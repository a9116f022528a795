#!/usr/bin/env python3
"""Records per second decoding a CRAM of 5 million reads: the program's codec glue (probe cram-count,
cram-slices) side by side with `samtools view -c -@N` at N = 1 and 8.

Usage: bench/cram_decode.py <build dir> [reads]
The CRAM (simulated pairs over the fixture reference) is made once under <build dir>/bench-cram.
"""
import os
import random
import subprocess
import sys
import time


def make_cram(ref, path, reads):
    if os.path.exists(path + ".crai"):
        return
    rng = random.Random(5000000)
    seqs, name = {}, None
    with open(ref) as f:
        for line in f:
            if line.startswith(">"):
                name = line[1:].split()[0]
                seqs[name] = []
            else:
                seqs[name].append(line.strip().upper())
    seqs = {k: "".join(v) for k, v in seqs.items()}
    total = sum(len(s) for s in seqs.values())
    quals = ["".join(chr(33 + rng.randrange(2, 41)) for _ in range(100)) for _ in range(64)]
    p = subprocess.Popen(["samtools", "view", "-C", "-@4", "-T", ref, "-o", path, "-"],
                         stdin=subprocess.PIPE, text=True, bufsize=1 << 20)
    out = p.stdin
    out.write("@HD\tVN:1.6\tSO:coordinate\n")
    for n, s in seqs.items():
        out.write("@SQ\tSN:%s\tLN:%d\n" % (n, len(s)))
    out.write("@RG\tID:rg1\tSM:s1\tPL:ILLUMINA\n")
    k = 0
    for n, s in seqs.items():
        count = reads * len(s) // total
        step = (len(s) - 400) / count
        for i in range(count):
            pos = int(i * step)
            seq = s[pos:pos + 100]
            if i % 7 == 0:  # a mismatch now and then
                j = rng.randrange(100)
                seq = seq[:j] + "ACGT"[(("ACGTN".find(seq[j]) + 1) % 4)] + seq[j + 1:]
            flag = 16 if i & 1 else 0
            out.write("r%d\t%d\t%s\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n"
                      % (k, flag, n, pos + 1, seq, quals[k & 63]))
            k += 1
    out.close()
    if p.wait() != 0:
        sys.exit("samtools failed to write %s" % path)
    subprocess.run(["samtools", "index", path], check=True)


def best_of(cmd, runs=3):
    best, out = None, None
    for _ in range(runs):
        t = time.monotonic()
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
        dt = time.monotonic() - t
        if best is None or dt < best:
            best, out = dt, p.stdout
    return best, out


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    reads = int(sys.argv[2]) if len(sys.argv) > 2 else 5_000_000
    ref = os.path.join(build, "fixtures", "ref.fa")
    work = os.path.join(build, "bench-cram")
    os.makedirs(work, exist_ok=True)
    cram = os.path.join(work, "reads%d.cram" % reads)
    make_cram(ref, cram, reads)
    probe = os.path.join(build, "bin", "probe")
    rows = [
        ("probe cram-count (1 thread)", [probe, "cram-count", cram, ref]),
        ("probe cram-slices (positioned, SAM text)", [probe, "cram-slices", cram, ref]),
        ("samtools view -c -@1", ["samtools", "view", "-c", "-@1", "-T", ref, cram]),
        ("samtools view -c -@8", ["samtools", "view", "-c", "-@8", "-T", ref, cram]),
    ]
    print("%-44s %10s %14s" % ("decoder", "seconds", "records/s"))
    for label, cmd in rows:
        dt, out = best_of(cmd)
        n = out.count(b"\n") if b"\t" in out[:1000] else int(out.strip() or 0)
        print("%-44s %10.2f %14.0f" % (label, dt, n / dt))


if __name__ == "__main__":
    main()

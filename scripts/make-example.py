#!/usr/bin/env python3
"""Writes the small example data set of the first run: ref.fa (+ .fai) and reads.bam (+ .bai) into the given folder.

Usage: make-example.py OUTDIR

Two contigs (250,000 and 100,000 bases) and 3,000 simulated read pairs of 100 bases in one read
group, a few of them unmapped; deterministic (fixed seed). Needs samtools. Nothing is rewritten
when the files are newer than this script.
"""
import os
import random
import subprocess
import sys

CONTIGS = [("chrA", 250_000), ("chrB", 100_000)]
PAIRS = 3000
READ = 100
COMP = bytes.maketrans(b"ACGT", b"TGCA")


def up_to_date(outdir):
    last = os.path.join(outdir, "reads.bam.bai")
    return os.path.exists(last) and os.path.getmtime(last) > os.path.getmtime(os.path.abspath(__file__))


def make(outdir):
    os.makedirs(outdir, exist_ok=True)
    if up_to_date(outdir):
        return
    rng = random.Random(20261212)
    ref = os.path.join(outdir, "ref.fa")
    seqs = {}
    with open(ref, "w") as f:
        for name, length in CONTIGS:
            seq = "".join(rng.choice("ACGT") for _ in range(length))
            seqs[name] = seq
            f.write(">%s\n" % name)
            for i in range(0, length, 60):
                f.write(seq[i:i + 60] + "\n")
    subprocess.run(["samtools", "faidx", ref], check=True)

    sam = os.path.join(outdir, "reads.sam")
    with open(sam, "w") as f:
        f.write("@HD\tVN:1.6\tSO:unsorted\n")
        for name, length in CONTIGS:
            f.write("@SQ\tSN:%s\tLN:%d\n" % (name, length))
        f.write("@RG\tID:example\tSM:sample1\tPL:ILLUMINA\tLB:lib1\n")
        for i in range(PAIRS):
            name = "pair%05d" % i
            qual = "".join(chr(33 + rng.randint(20, 40)) for _ in range(2 * READ))
            if rng.random() < 0.01:
                b1 = "".join(rng.choice("ACGT") for _ in range(READ))
                b2 = "".join(rng.choice("ACGT") for _ in range(READ))
                f.write("%s\t77\t*\t0\t0\t*\t*\t0\t0\t%s\t%s\tRG:Z:example\n" % (name, b1, qual[:READ]))
                f.write("%s\t141\t*\t0\t0\t*\t*\t0\t0\t%s\t%s\tRG:Z:example\n" % (name, b2, qual[READ:]))
                continue
            ctg = rng.choices([c for c, _ in CONTIGS], weights=[n for _, n in CONTIGS])[0]
            seq = seqs[ctg]
            frag = rng.randint(250, 500)
            p1 = rng.randint(0, len(seq) - frag)
            p2 = p1 + frag - READ
            r1 = seq[p1:p1 + READ]
            r2 = seq[p2:p2 + READ]
            f.write("%s\t99\t%s\t%d\t60\t%dM\t=\t%d\t%d\t%s\t%s\tRG:Z:example\n" %
                    (name, ctg, p1 + 1, READ, p2 + 1, frag, r1, qual[:READ]))
            f.write("%s\t147\t%s\t%d\t60\t%dM\t=\t%d\t%d\t%s\t%s\tRG:Z:example\n" %
                    (name, ctg, p2 + 1, READ, p1 + 1, -frag, r2, qual[READ:]))
    bam = os.path.join(outdir, "reads.bam")
    subprocess.run(["samtools", "sort", "--no-PG", "-o", bam, sam], check=True)
    subprocess.run(["samtools", "index", bam], check=True)
    os.remove(sam)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[2])
    make(sys.argv[1])

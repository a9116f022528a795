#!/usr/bin/env python3
"""Times GVCFtyper against bcftools merge -g + bcftools call -mv on the simulated cohort's gVCFs and on
30 and 300 copies of them under new sample names (bcftools reheader -s): wall, user+sys CPU and peak
RSS of each whole process chain.  Outside CI:
    python3 bench/gvcftyper_vs_bcftools.py BUILD_DIR [WORK_DIR] [--sizes 3,30,300] [--threads 8]
BUILD_DIR holds bin/driver and fixtures/sim (scripts/make-fixtures.py)."""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../tests/e2e"))
from test_gvcftyper_cohort import to_nonref_gvcf  # noqa: E402

SAMPLES = (("SIM", "sim.bam"), ("COH2", "coh2.bam"), ("COH3", "coh3.bam"))


def sh(cmd, **kw):
    subprocess.run(cmd, check=True, stderr=subprocess.DEVNULL, **kw)


def timed(stages, stdin=None, tag="t"):
    """Runs a pipeline (a list of argument lists) with each stage under /usr/bin/time; returns
    (wall s, user+sys CPU s summed over the stages, largest peak RSS in MB)."""
    procs, prev, logs = [], stdin, []
    start = time.time()
    for i, argv in enumerate(stages):
        log = "/tmp/%s.%d.time" % (tag, i)
        logs.append(log)
        last = i == len(stages) - 1
        p = subprocess.Popen(["/usr/bin/time", "-f", "%U %S %M", "-o", log] + argv, stdin=prev,
                             stdout=None if last else subprocess.PIPE, stderr=subprocess.DEVNULL)
        if prev is not None and prev is not stdin:
            prev.close()
        prev = p.stdout
        procs.append(p)
    for p, argv in zip(procs, stages):
        if p.wait() != 0:
            raise SystemExit("failed: " + " ".join(argv[:6]))
    wall = time.time() - start
    cpu, rss = 0.0, 0
    for log in logs:
        u, s_, m = open(log).read().split()[-3:]
        cpu += float(u) + float(s_)
        rss = max(rss, int(m))
    return wall, cpu, rss / 1024.0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("work", nargs="?", default="/tmp/gvcftyper-bench")
    ap.add_argument("--sizes", default="3,30,300")
    ap.add_argument("--threads", type=int, default=8)
    a = ap.parse_args()
    driver = os.path.join(a.build, "bin/driver")
    sim = os.path.join(a.build, "fixtures/sim")
    ref = os.path.join(sim, "ref.fa")
    os.makedirs(a.work, exist_ok=True)
    w = lambda n: os.path.join(a.work, n)
    base = []
    for sample, bam in SAMPLES:
        raw, ours = w(sample + ".mp.g.vcf.gz"), w(sample + ".g.vcf.gz")
        if not os.path.exists(ours + ".tbi"):
            sh(["bcftools", "mpileup", "-g", "10", "-a", "AD,DP", "-f", ref, "-Oz", "-o", raw, os.path.join(sim, bam)])
            sh(["bcftools", "index", "-t", "-f", raw])
            to_nonref_gvcf(raw, ours)
        base.append((sample, raw, ours))
    print("samples\ttool\twall_s\tcpu_s\tpeak_rss_MB")
    for n in (int(x) for x in a.sizes.split(",")):
        raws, ourss = [], []
        for i in range(n):
            sample, raw, ours = base[i % 3]
            if i < 3:
                raws.append(raw)
                ourss.append(ours)
                continue
            name = "%s_%d" % (sample, i // 3)
            names = w(name + ".txt")
            with open(names, "w") as f:
                f.write(name + "\n")
            for src, dst, lst in ((raw, w(name + ".mp.g.vcf.gz"), raws), (ours, w(name + ".g.vcf.gz"), ourss)):
                if not os.path.exists(dst + ".tbi"):
                    sh(["bcftools", "reheader", "-s", names, "-o", dst, src])
                    sh(["tabix", "-f", "-p", "vcf", dst])
                lst.append(dst)
        listing = w("inputs%d.txt" % n)
        with open(listing, "w") as f:
            f.write("".join(p + "\n" for p in ourss))
        with open(listing) as stdin:
            ours_t = timed([[driver, "-t", str(a.threads), "-r", ref, "--algo", "GVCFtyper", w("ours%d.vcf.gz" % n),
                             "-"]], stdin=stdin, tag="gvcftyper")
        peer_t = timed([["bcftools", "merge", "-g", ref, "-Ou"] + raws,
                        ["bcftools", "call", "-mv", "-Oz", "-o", w("peer%d.vcf.gz" % n)]])
        for tool, (wall, cpu, rss) in (("GVCFtyper", ours_t), ("bcftools", peer_t)):
            print("%d\t%s\t%.2f\t%.2f\t%.0f" % (n, tool, wall, cpu, rss))
        sys.stdout.flush()


if __name__ == "__main__":
    main()

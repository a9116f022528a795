"""Dedup's optical-duplicate histogram on duplicate sets built with known numbers of optical copies."""
import os
import random
import re
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
DEDUP = common.fixture("dedup")
REF = os.path.join(DEDUP, "ref.fa")
COMP = str.maketrans("ACGT", "TGCA")

# Duplicate sets: (position, [(tile, x, y) of each copy]), the first copy the best (highest qualities).
# Copies within 100 pixels of another copy on the same tile are optical duplicates: a set counts its copies
# minus the clusters they form (a chain a-b-c within 100 each is one cluster even when a-c is not).
SETS = [
    (10000, [(1101, 5000, 5000), (1101, 5030, 5020), (1101, 4980, 5040), (1101, 5010, 4960)]),  # 3
    (20000, [(1101, 1000, 1000), (1101, 1080, 1000), (1101, 1160, 1000)]),                     # chain: 2
    (30000, [(1102, 700, 700), (1102, 760, 790)]),                                             # 1
    (40000, [(1101, 2000, 2000), (1102, 2000, 2000)]),                                         # other tiles: 0
    (50000, [(1101, 9000, 9000), (1101, 9050, 9050), (1103, 9000, 9000)]),                     # 1
    (60000, [(1104, 300, 300), (1104, 399, 301)]),                                             # 1
    (70000, [(1101, 3000, 3000), (1101, 3101, 3000)]),                                         # 101 apart: 0
]
HISTOGRAM = {1: 3, 2: 1, 3: 1}


class OpticalHistogram(unittest.TestCase):
    def test_histogram(self):
        wd = common.workdir("test_dedup_optical")
        with open(REF) as f:
            seq = "".join(l.strip() for l in f.read().split(">")[1].splitlines()[1:])
        rng = random.Random(7)
        lines = ["@HD\tVN:1.6\tSO:coordinate", "@SQ\tSN:chr1\tLN:%d" % len(seq),
                 "@RG\tID:rg\tSM:S\tLB:lib\tPL:ILLUMINA"]
        recs, serial = [], 0
        for pos, copies in SETS:
            for k, (tile, x, y) in enumerate(copies):
                serial += 1
                name = "SIM:%d:FCX:1:%d:%d:%d" % (serial, tile, x, y)
                q1 = "".join(chr(33 + (38 if k == 0 else rng.randint(20, 30))) for _ in range(100))
                q2 = "".join(chr(33 + (38 if k == 0 else rng.randint(20, 30))) for _ in range(100))
                s1, s2 = seq[pos:pos + 100], seq[pos + 200:pos + 300]
                recs.append((pos, "%s\t99\tchr1\t%d\t60\t100M\t=\t%d\t300\t%s\t%s\tRG:Z:rg" % (
                    name, pos + 1, pos + 201, s1, q1)))
                recs.append((pos + 200, "%s\t147\tchr1\t%d\t60\t100M\t=\t%d\t-300\t%s\t%s\tRG:Z:rg" % (
                    name, pos + 201, pos + 1, s2, q2)))
        lines += [r for _, r in sorted(recs)]
        bam = os.path.join(wd, "opt.bam")
        subprocess.run(["samtools", "view", "--no-PG", "-b", "-o", bam, "-"], input="\n".join(lines) + "\n", text=True,
                       check=True)
        common.run(["samtools", "index", bam], check=True)
        sc = os.path.join(wd, "sc.vcf.gz")
        common.run([DRIVER, "-t", "2", "-i", bam, "--algo", "LocusCollector", "--fun", "score_info", sc], check=True)
        metrics = os.path.join(wd, "m.txt")
        p = common.run([DRIVER, "-t", "2", "-i", bam, "--algo", "Dedup", "--score_info", sc, "--metrics", metrics,
                        "--optical_dup_histogram", os.path.join(wd, "dd.bam")], check=True)
        total = sum(k * n for k, n in HISTOGRAM.items())
        self.assertIn("optical dup clusters %d, maxdup %d, total optical dup pairs %d" %
                      (sum(HISTOGRAM.values()), max(HISTOGRAM), total), p.err)
        at = p.err.index("optical duplicates histogram:\n")
        rows = re.findall(r"^(\d+\.\d+) (\d+)$", p.err[at:], re.M)
        self.assertEqual(rows, [("%f" % k, str(HISTOGRAM.get(k, 0))) for k in range(1, max(HISTOGRAM) + 1)])
        with open(metrics) as f:
            ours = dict(zip(*[l.split("\t") for l in f.read().splitlines()[:2]]))
        self.assertEqual(int(ours["READ_PAIR_OPTICAL_DUPLICATES"]), total)
        self.assertEqual(int(ours["READ_PAIR_DUPLICATES"]), sum(len(c) - 1 for _, c in SETS))
        # Without the flag the summary line stays and the histogram does not.
        p = common.run([DRIVER, "-t", "2", "-i", bam, "--algo", "Dedup", "--score_info", sc, "--metrics", metrics,
                        os.path.join(wd, "dd2.bam")], check=True)
        self.assertIn("total optical dup pairs %d" % total, p.err)
        self.assertNotIn("optical duplicates histogram:", p.err)


if __name__ == "__main__":
    common.main()

"""CoverageMetrics through the driver: per-locus base and deletion counts against samtools mpileup, cumulative coverage from the per-locus depths, --include_ref_N and --ignore_del_sites."""
import os
import re
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
SIM = common.fixture("sim")
REF = os.path.join(SIM, "ref.fa")
BAM = os.path.join(SIM, "cov.bam")
LETTERS = "ACGTN"


def mpileup(region):
    """{1-based position: {letter: count, "D": deletions}} from samtools mpileup, every read counted (no
    overlap detection, no BAQ, no quality or mapping-quality floor, orphans kept), every position listed."""
    text = subprocess.run(["samtools", "mpileup", "-a", "-A", "-x", "-B", "-Q", "0", "-q", "0", "-d", "0", "-r", region,
                           "-f", REF, BAM], capture_output=True, text=True, check=True).stdout
    out = {}
    for line in text.splitlines():
        _, pos, ref, depth, bases, _ = line.split("\t")[:6]
        counts = dict.fromkeys(LETTERS + "D", 0)
        out[int(pos)] = counts
        if depth == "0":  # no read: the bases column is a lone "*"
            continue
        i = 0
        while i < len(bases):
            c = bases[i]
            if c == "^":
                i += 2
                continue
            if c in "+-":
                m = re.match(r"\d+", bases[i + 1:])
                i += 1 + len(m.group(0)) + int(m.group(0))
                continue
            if c in ".,":
                counts[ref.upper()] += 1
            elif c in "*#":
                counts["D"] += 1
            elif c.upper() in LETTERS:
                counts[c.upper()] += 1
            i += 1
    return out


def loci(path):
    """{1-based position: (total depth, {letter: count} or None)} of a per-locus report."""
    with open(path) as f:
        lines = f.read().splitlines()
    out = {}
    for l in lines[1:]:
        c = l.split("\t")
        counts = None
        if len(c) > 4:
            counts = {kv.split(":")[0]: int(kv.split(":")[1]) for kv in c[4].split()}
        out[int(c[0].split(":")[1])] = (int(c[1]), counts)
    return lines[0], out


def reference(contig):
    seq, on = [], False
    with open(REF) as f:
        for l in f:
            if l.startswith(">"):
                on = l[1:].split()[0] == contig
            elif on:
                seq.append(l.strip())
    return "".join(seq)


class CoverageCounts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = common.workdir("test_coverage_counts")

    def coverage(self, name, interval, *opts):
        out = os.path.join(self.wd, name)
        common.run([DRIVER, "-t", "3", "-r", REF, "-i", BAM, "--interval", interval, "--algo", "CoverageMetrics"] +
                   list(opts) + [out], check=True)
        return out

    def test_base_and_deletion_counts(self):
        out = self.coverage("counts", "chr3", "--print_base_counts", "--include_del")
        head, got = loci(out)
        self.assertEqual(head, "Locus\tTotal_Depth\tsample_Average_Depth\tSIM_Depth\tSIM_base_counts")
        want = mpileup("chr3")
        self.assertEqual(sorted(got), sorted(want))
        deletions = 0
        for p, (depth, counts) in got.items():
            self.assertEqual(counts, want[p], p)
            self.assertEqual(depth, sum(want[p].values()), p)
            deletions += counts["D"] > 0
        self.assertGreater(deletions, 50)
        # Without --include_del deletions leave the depth, and the counts have no D column.
        _, plain = loci(self.coverage("plain", "chr3", "--print_base_counts"))
        for p, (depth, counts) in plain.items():
            self.assertEqual(depth, sum(v for k, v in want[p].items() if k != "D"), p)
            self.assertNotIn("D", counts)
        # --ignore_del_sites: deletions count nowhere, even with --include_del.
        _, ignored = loci(self.coverage("ignored", "chr3", "--print_base_counts", "--include_del", "--ignore_del_sites"))
        for p, (depth, counts) in ignored.items():
            self.assertEqual((depth, counts["D"]), (plain[p][0], 0), p)

    def test_cumulative_coverage(self):
        out = self.coverage("counts", "chr3", "--print_base_counts", "--include_del")
        depths = [d for d, _ in loci(out)[1].values()]
        with open(out + ".sample_cumulative_coverage_counts") as f:
            head, row = [l.split("\t") for l in f.read().splitlines()]
        with open(out + ".sample_cumulative_coverage_proportions") as f:
            phead, prow = [l.split("\t") for l in f.read().splitlines()]
        self.assertEqual(head, [""] + ["gte_%d" % i for i in range(501)])
        self.assertEqual(phead, head)
        self.assertEqual(row[0], "SIM")
        want = [sum(1 for d in depths if d >= i) for i in range(501)]
        self.assertEqual([int(x) for x in row[1:]], want)
        self.assertEqual(prow[1:], ["%.2f" % (c / want[0]) for c in want])
        self.assertGreater(max(depths), 30)

    def test_include_ref_n(self):
        # chr1:99001-103000 holds the N block 100,001-102,000: its loci are skipped unless --include_ref_N.
        seq = reference("chr1")
        interval = "chr1:99001-103000"
        _, without = loci(self.coverage("noN", interval, "--print_base_counts"))
        _, with_n = loci(self.coverage("withN", interval, "--print_base_counts", "--include_ref_N"))
        self.assertEqual(sorted(with_n), list(range(99001, 103001)))
        self.assertEqual(sorted(without), [p for p in range(99001, 103001) if seq[p - 1] != "N"])
        self.assertEqual(len(without), 2000)
        for p, v in with_n.items():
            if seq[p - 1] == "N":
                self.assertEqual(v[0], sum(v[1].values()), p)
            else:
                self.assertEqual(v, without[p], p)
        for name, n in (("noN", 2000), ("withN", 4000)):
            with open(os.path.join(self.wd, name + ".sample_cumulative_coverage_counts")) as f:
                self.assertEqual(int(f.read().splitlines()[1].split("\t")[1]), n)


if __name__ == "__main__":
    common.main()

"""End-to-end checks of Realigner cleaning on the indel fixture: reads moved onto the true indels, MAPQ, NM/MD against samtools calmd, mate CIGARs, Picard, serial against pooled search, and the deep copy with a small flush size."""
import collections
import os
import re
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
TEST_DRIVER = common.binary("driver-testalgos")
SIM = common.fixture("sim")
REF = os.path.join(SIM, "ref.fa")
IND = os.path.join(SIM, "indel", "ind.bam")
DEEP = os.path.join(SIM, "indel", "deep.bam")
INDELS = os.path.join(SIM, "indel", "indels.vcf.gz")


def records(bam, *args):
    out = subprocess.run(["samtools", "view"] + list(args) + [bam], capture_output=True, check=True,
                         text=True).stdout.splitlines()
    return [l.split("\t") for l in out]


def body(bam):
    out = subprocess.run(["samtools", "view", "-h", "--no-PG", bam], capture_output=True, check=True,
                         text=True).stdout.splitlines()
    return [l for l in out if not l.startswith("@PG")]


def tag(rec, name):
    for f in rec[11:]:
        if f.startswith(name + ":"):
            return f[5:]
    return None


def truth():
    out = subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\n", INDELS], capture_output=True,
                         check=True, text=True).stdout.splitlines()
    return [(c, int(p), r, a) for c, p, r, a in (l.split("\t") for l in out)]


def carries(rec, site):
    """The record's CIGAR has the site's indel at its left-aligned place."""
    contig, pos, ref, alt = site
    if rec[2] != contig:
        return False
    want = ("D" if len(ref) > len(alt) else "I", abs(len(ref) - len(alt)))
    x = int(rec[3]) - 1
    for n, op in re.findall(r"(\d+)([MIDNSHP=X])", rec[5]):
        if (op, int(n)) == want and x == pos:
            return True
        if op in "MDN=X":
            x += int(n)
    return False


class RealignerCleaning(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = common.workdir("test_realigner_clean")
        cls.out = os.path.join(cls.wd, "re.bam")
        common.run([DRIVER, "-r", REF, "-i", IND, "--algo", "Realigner", "-k", INDELS, cls.out], check=True)
        cls.input = records(IND)
        cls.output = records(cls.out)

    def test_reads_move_onto_true_indels(self):
        before = [sum(carries(r, s) for r in self.input) for s in truth()]
        after = [sum(carries(r, s) for r in self.output) for s in truth()]
        self.assertGreater(sum(after), sum(before) + 20)
        self.assertTrue(all(a >= b for a, b in zip(after, before)), (before, after))

    def test_changed_reads(self):
        old = {(r[0], r[1]): r for r in self.input}
        changed = 0
        for r in self.output:
            o = old[(r[0], r[1])]
            self.assertEqual(r[9:11], o[9:11])
            if (r[3], r[5]) == (o[3], o[5]):
                self.assertEqual(r[4], o[4])
                continue
            changed += 1
            q = int(o[4])
            self.assertEqual(int(r[4]), 255 if q == 255 else min(q + 10, 254), r[0])
            self.assertLessEqual(abs(int(r[3]) - int(o[3])), 200)
        self.assertGreater(changed, 20)
        # NM and MD as samtools calmd computes them; mate CIGARs follow the mates.
        calmd = subprocess.run(["samtools", "calmd", self.out, REF], capture_output=True, check=True,
                               text=True).stdout.splitlines()
        calmd = [l.split("\t") for l in calmd if not l.startswith("@")]
        self.assertEqual(len(calmd), len(self.output))
        for ours, theirs in zip(self.output, calmd):
            self.assertEqual(tag(ours, "NM"), tag(theirs, "NM"), ours[0])
            self.assertEqual(tag(ours, "MD"), tag(theirs, "MD"), ours[0])
        mates = collections.defaultdict(dict)
        for r in self.output:
            if not int(r[1]) & 0x900:
                mates[r[0]][int(r[1]) & 0xC0] = r
        for name, pair in mates.items():
            if len(pair) == 2 and tag(pair[0x40], "MC"):
                self.assertEqual(tag(pair[0x40], "MC"), pair[0x80][5], name)
                self.assertEqual(tag(pair[0x80], "MC"), pair[0x40][5], name)

    def test_valid_output(self):
        p = common.run(["PicardCommandLine", "ValidateSamFile", "I=" + self.out, "R=" + REF, "MODE=SUMMARY"],
                       timeout=300)
        self.assertIn("No errors found", p.out + p.err)
        flag = [subprocess.run(["samtools", "flagstat", b], capture_output=True, check=True, text=True).stdout
                for b in (IND, self.out)]
        self.assertEqual(flag[0], flag[1])

    def test_threads_and_search_modes(self):
        runs = {}
        for name, args in (("t1", ["-t", "1"]), ("t8", ["-t", "8"])):
            o = os.path.join(self.wd, name + ".bam")
            common.run([DRIVER] + args + ["-r", REF, "-i", IND, "--algo", "Realigner", "-k", INDELS, o], check=True)
            runs[name] = body(o)
        self.assertEqual(runs["t1"], runs["t8"])
        self.assertEqual(runs["t1"], body(self.out))
        deep = {}
        for name, extra in (("serial", ["--chunk_size", "0"]), ("pooled", []), ("small", ["--chunk_size", "50"])):
            o = os.path.join(self.wd, "deep_%s.bam" % name)
            common.run([DRIVER, "-t", "4", "-r", REF, "-i", DEEP, "--algo", "Realigner", "-k", INDELS] + extra + [o],
                       check=True)
            deep[name] = body(o)
        self.assertEqual(deep["serial"], deep["pooled"])
        self.assertEqual(deep["serial"], deep["small"])
        moved = sum(1 for a, b in zip(body(DEEP), deep["serial"]) if a != b)
        self.assertGreater(moved, 0)

    def test_deep_copy_small_flush(self):
        expect = collections.Counter((r[0], r[1]) for r in records(DEEP))
        for size in ("150000", "2000", "300"):
            o = os.path.join(self.wd, "flush%s.bam" % size)
            env = dict(os.environ, realigner_flush_size=size)
            common.run([TEST_DRIVER, "-t", "8", "--shard_param", "2000", "-r", REF, "-i", DEEP, "--algo",
                        "_RealignerFlush", "-k", INDELS, o], env=env, check=True)
            got = collections.Counter((r[0], r[1]) for r in records(o))
            self.assertEqual(got, expect, size)
            pos = [int(r[3]) for r in records(o)]
            self.assertEqual(pos, sorted(pos))


if __name__ == "__main__":
    common.main()

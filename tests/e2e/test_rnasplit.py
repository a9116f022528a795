"""End-to-end checks of RNASplitReadsAtJunction on the spliced fixture: pieces and MAPQ, record counts, histograms, Picard validation, NM against samtools calmd, option errors, inputs with other contig ids and thread counts."""
import os
import re
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
SIM = common.fixture("sim")
REF = os.path.join(SIM, "ref.fa")
RNA = os.path.join(SIM, "rna", "rna.bam")
OTHER = os.path.join(SIM, "rna", "rna_nochr1.bam")
ALGO = "RNASplitReadsAtJunction"


def sam_lines(bam, *args):
    return subprocess.run(["samtools", "view"] + list(args) + [bam], capture_output=True, check=True,
                          text=True).stdout.splitlines()


def n_ops(cigar):
    return cigar.count("N")


class RnaSplit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = common.workdir("test_rnasplit")
        cls.inputs = sam_lines(RNA)
        cls.out = os.path.join(cls.wd, "split.bam")
        cls.p = common.run([DRIVER, "-t", "1", "-r", REF, "-i", RNA, "--algo", ALGO, "--reassign_mapq", "255:60",
                            cls.out])

    def split(self, name, *extra, inputs=(RNA,), threads="1", extra_driver=()):
        out = os.path.join(self.wd, name)
        cmd = [DRIVER, "-t", threads, "-r", REF] + list(extra_driver)
        for i in inputs:
            cmd += ["-i", i]
        p = common.run(cmd + ["--algo", ALGO] + list(extra) + [out])
        return p, out

    def test_pieces_and_mapq(self):
        self.assertEqual(self.p.returncode, 0, self.p.err)
        lines = sam_lines(self.out)
        self.assertTrue(lines)
        self.assertEqual([l for l in lines if "N" in l.split("\t")[5] or l.split("\t")[4] == "255"], [])
        anchor = [l.split("\t") for l in lines if l.startswith("anchor\t")]
        self.assertEqual([(a[3], a[5]) for a in anchor], [("101", "10S40M1050H"), ("1141", "1050H50M")])
        whole = [l.split("\t") for l in self.inputs if l.startswith("anchor\t")][0][9]
        self.assertEqual(anchor[0][9], whole[:50])
        self.assertEqual(anchor[1][9], whole[50:])
        # Sorted: samtools agrees with the order of the records.
        keys = [(l.split("\t")[2], int(l.split("\t")[3])) for l in lines]
        order = {c: i for i, c in enumerate(["chr1", "chr2", "chr3"])}
        self.assertEqual(keys, sorted(keys, key=lambda k: (order[k[0]], k[1])))
        self.assertIn("max reads per step ", self.p.err)

    def test_ignore_overhang_counts_and_histograms(self):
        hist_r = os.path.join(self.wd, "h.txt")
        hist_s = os.path.join(self.wd, "s.txt")
        p, out = self.split("ign.bam", "--ignore_overhang", "--reads_hist", hist_r, "--splices_hist", hist_s)
        self.assertEqual(p.returncode, 0, p.err)
        expected = sum(n_ops(l.split("\t")[5]) + 1 for l in self.inputs)
        self.assertEqual(len(sam_lines(out)), expected)
        self.assertIn("max reads per step 0\n", p.err)
        self.assertIn("max splices per step 0\n", p.err)
        for h in (hist_r, hist_s):
            with open(h) as f:
                rows = f.read().splitlines()
            self.assertEqual(len(rows), 1)
            self.assertRegex(rows[0], r"^0 [1-9][0-9]*$")

    def test_overhangs_clipped_at_known_junctions(self):
        # Without ignore_overhang some unsplit reads lose their mismatching intron ends.
        clipped = [l for l in sam_lines(self.out) if re.fullmatch(r"\d+H\d+M|\d+M\d+H", l.split("\t")[5])
                   and not any(x.split("\t")[0] == l.split("\t")[0] and "N" in x.split("\t")[5]
                               for x in self.inputs)]
        self.assertTrue(clipped)

    def test_picard_and_calmd(self):
        p = common.run(["PicardCommandLine", "ValidateSamFile", "I=" + self.out, "MODE=SUMMARY",
                        "IGNORE=MISMATCH_MATE_ALIGNMENT_START", "IGNORE=MISMATCH_MATE_CIGAR_STRING"], timeout=600)
        self.assertEqual(p.returncode, 0, p.out + p.err)
        self.assertIn("No errors found", p.out + p.err)
        calmd = subprocess.run(["samtools", "calmd", self.out, REF], capture_output=True, check=True,
                               text=True).stdout.splitlines()
        ours = [l for l in sam_lines(self.out) if "H" in l.split("\t")[5]]
        theirs = [l for l in calmd if not l.startswith("@") and "H" in l.split("\t")[5]]
        self.assertEqual(len(ours), len(theirs))

        def nm(l):
            return [f for f in l.split("\t")[11:] if f.startswith("NM:i:")]
        self.assertTrue(ours)
        for a, b in zip(ours, theirs):
            self.assertEqual(nm(a), nm(b), a)

    def test_option_errors(self):
        cases = [
            ("255", 'RNASplitReadsAtJunction: invalid reassign_mapq value, "from:to" expected'),
            ("a:b", 'RNASplitReadsAtJunction: invalid reassign_mapq value, "from:to" expected'),
            ("255:256", "RNASplitReadsAtJunction: invalid mapq values, [0,255] expected"),
            ("-1:60", "RNASplitReadsAtJunction: invalid mapq values, [0,255] expected"),
        ]
        for value, text in cases:
            with self.subTest(value=value):
                p, _ = self.split("bad.bam", "--reassign_mapq", value)
                self.assertEqual(p.returncode, 1)
                self.assertIn(text, p.err)
        # An option outside the table (a typo of --ignore_overhang) ends the run: clipping the overhangs
        # the user meant to keep is no result.
        p, out = self.split("unknown.bam", "--ignore-overhang")
        self.assertEqual(p.returncode, 1, p.err)
        self.assertIn("RNASplitReadsAtJunction: unknown option\n"
                      "RNASplitReadsAtJunction: no option --ignore-overhang; the nearest is --ignore_overhang", p.err)
        self.assertFalse(os.path.exists(out))

    def test_input_with_other_contig_ids(self):
        p, out = self.split("two.bam", "--ignore_overhang", inputs=(RNA, OTHER))
        self.assertEqual(p.returncode, 0, p.err)
        lines = sam_lines(out)
        others = sam_lines(OTHER)
        self.assertEqual(len([l for l in lines if l.startswith("b")]),
                         sum(n_ops(l.split("\t")[5]) + 1 for l in others))
        # Every piece of the second input stays on its own contig, and mates on the same one.
        contig_of = {l.split("\t")[0]: l.split("\t")[2] for l in others}
        for l in lines:
            f = l.split("\t")
            if f[0].startswith("b"):
                self.assertEqual(f[2], contig_of[f[0]], l)
                self.assertIn(f[6], ("=", "*"), l)

    def test_step_seams(self):
        # Steps of 5 kb: every piece near a seam is written by exactly one step, as in one pass.
        p, out = self.split("steps.bam", "--reassign_mapq", "255:60", threads="8", extra_driver=("--shard_param", "5000"))
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(sam_lines(out), sam_lines(self.out))

    def test_thread_counts_agree(self):
        outs = []
        for t in ("1", "8"):
            hr = os.path.join(self.wd, "h%s.txt" % t)
            hs = os.path.join(self.wd, "s%s.txt" % t)
            p, out = self.split("t%s.bam" % t, "--reads_hist", hr, "--splices_hist", hs, threads=t)
            self.assertEqual(p.returncode, 0, p.err)
            body = subprocess.run(["samtools", "view", "-h", "--no-PG", out], capture_output=True, check=True,
                                  text=True).stdout.splitlines()
            with open(hr, "rb") as f1, open(hs, "rb") as f2:
                outs.append(([l for l in body if not l.startswith("@PG")], f1.read(), f2.read()))
        self.assertEqual(outs[0], outs[1])
        self.assertTrue(outs[0][1])


if __name__ == "__main__":
    common.main()

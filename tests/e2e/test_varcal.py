#!/usr/bin/env python3
"""VarCal end to end: option errors with their exact texts, collection counts of the small call set, and
thread-count independence of the progress lines on the labelled call set."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402

DRIVER = common.binary("driver")
REF = common.fixture("ref.fa")
SMALL = common.fixture("varcal_small.vcf.gz")
SMALL_TRUTH = common.fixture("varcal_small_truth.vcf.gz")
TRUTH_PARAM = "truth,known=false,training=true,truth=true,prior=15.0"
ANNOTATIONS = ["--annotation", "QD", "--annotation", "MQ", "--annotation", "FS", "--annotation", "SOR",
               "--annotation", "ReadPosRankSum"]


def varcal_lines(err):
    """The lines VarCal prints: everything before the run report except progress lines."""
    out = []
    for line in err.splitlines():
        if line.startswith("sw version:"):
            break
        if not line.startswith("progress "):
            out.append(line)
    return out


class VarCalFrontEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("varcal")

    def small(self, *extra, driver=(), output=True):
        cmd = [DRIVER, "-r", REF] + list(driver) + ["--algo", "VarCal", "--vcf", SMALL, "--resource", SMALL_TRUTH,
                                                    "--resource_param", TRUTH_PARAM]
        cmd += list(extra)
        if output:
            cmd.append(os.path.join(self.work, "small.recal.vcf.gz"))
        return common.run(cmd)

    def test_option_errors(self):
        t = ["--tranches_file", os.path.join(self.work, "e.tranches")]
        bad = os.path.join(self.work, "x.vcf")
        with open(bad, "w") as f:
            f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=5>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        cases = [
            (["--annotation", "QD"], "VarCal: missing option --tranches_file"),
            (t + ["--annotation", "QD", "--resource", SMALL_TRUTH], "VarCal: --resource_param need follow --resource"),
            (t + ["--annotation", "QD", "--annotation", "QD"], "VarCal: --annotation QD duplicated"),
            (t + ["--annotation", "QD", "--partsize", "0"], "VarCal: invalid partsize 0"),
            (t + ["--annotation", "QD", "--tranche", "101"], "VarCal: invalid tranche 101"),
            (t + ["--annotation", "QD", "--max_iter", "abc"], "VarCal: invalid max_iter abc"),
            (t + ["--annotation", "QD", "--max_gaussians", "0"], "VarCal: invalid max_gaussians 0"),
            (t + ["--annotation", "QD", "--iter_for_marginal", "0"], "VarCal: invalid iter_for_marginal 0"),
            (t + ["--annotation", "QD", "--resource", SMALL_TRUTH, "--resource_param", "truthset"],
             "cannot parse training data source truthset"),
            (t + ["--annotation", "QD", "--vcf", bad],
             "Contig chr1 has different size in the vcf file %s than in the reference\n"
             "VarCal: Contigs in vcf %s are not compatible with reference" % (bad, bad)),
        ]
        for extra, message in cases:
            p = self.small(*extra)
            self.assertEqual(p.returncode, 1, extra)
            self.assertTrue(p.err.rstrip("\n").endswith(message), "%s\n%s" % (extra, p.err))
        p = self.small(*(t + ["--annotation", "QD"]), output=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("VarCal: missing output file", p.err)
        p = self.small(*(t + ["--annotation", "QD"]), driver=["--shard", "chr1"])
        self.assertEqual(p.returncode, 1)
        self.assertIn("Algo VarCal does not support sharded traversal mode", p.err)

    def test_small_counts(self):
        t = ["--tranches_file", os.path.join(self.work, "s.tranches"), "--annotation", "QD"]
        cases = [
            ([], "data size = 11", "an[0] QD: mean = 14.000000 sigma = 2.828427", "maxGaussians = 8"),
            (["--ignore_input_filters", "LowQual"], "data size = 14", "an[0] QD: mean = 15.000000 sigma = 3.415650",
             "maxGaussians = 8"),
            (["--var_type", "indel"], "data size = 2", None, "maxGaussians = 4"),
        ]
        for extra, size, qd, gaussians in cases:
            p = self.small(*(t + extra))
            lines = varcal_lines(p.err)
            self.assertIn(gaussians, lines, p.err)
            self.assertIn(size, lines, p.err)
            if qd:
                self.assertIn(qd, lines, p.err)

    def test_thread_independent_lines(self):
        base = [DRIVER, "-r", REF]
        algo = ["--algo", "VarCal", "--vcf", common.fixture("calls.vcf.gz"), "--resource", common.fixture("truth.vcf.gz"),
                "--resource_param", TRUTH_PARAM, "--resource", common.fixture("dbsnp.vcf.gz"), "--resource_param",
                "dbsnp,known=true,training=false,truth=false,prior=2.0"] + ANNOTATIONS
        seen = []
        for threads in ("1", "8"):
            out = os.path.join(self.work, "t%s" % threads)
            p = common.run(base + ["-t", threads] + algo + ["--tranches_file", out + ".tranches", out + ".recal.vcf.gz"])
            seen.append(varcal_lines(p.err))
        self.assertEqual(seen[0], seen[1])
        self.assertTrue(any(l.startswith("data size = ") for l in seen[0]), seen[0])


if __name__ == "__main__":
    common.main()

"""VarCal's --aggregate_data (trains both models, gets no record, does not count in the tranches) and the size of its negative model."""
import gzip
import os
import re
import unittest

import common

DRIVER = common.binary("driver")
REF = common.fixture("ref.fa")
CALLS = common.fixture("calls.vcf.gz")
TRUTH = common.fixture("truth.vcf.gz")
TRAINING = ["--resource", TRUTH, "--resource_param", "truth,known=false,training=true,truth=true,prior=15.0",
            "--annotation", "QD", "--annotation", "MQ", "--annotation", "FS"]


def body(path):
    with gzip.open(path, "rt") as f:
        return [l for l in f if not l.startswith("#")]


def tranches(path):
    with open(path) as f:
        rows = [l.rstrip("\n").split(",") for l in f if not l.startswith("#")]
    return [dict(zip(rows[0], r)) for r in rows[1:]]


class VarCalModels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = common.workdir("test_varcal_models")

    def varcal(self, name, vcf, *extra):
        out = os.path.join(self.wd, name + ".recal.vcf.gz")
        p = common.run([DRIVER, "-t", "4", "-r", REF, "--algo", "VarCal", "--vcf", vcf] + TRAINING + list(extra) +
                       ["--tranches_file", os.path.join(self.wd, name + ".tranches"), out], timeout=600)
        self.assertEqual(p.returncode, 0, p.err[-3000:])
        return out, p.err

    def split(self, name, regions):
        out = os.path.join(self.wd, name + ".vcf.gz")
        common.run(["bcftools", "view", "--no-version", "-r", regions, "-Oz", "-o", out, CALLS], check=True)
        common.run(["tabix", "-f", "-p", "vcf", out], check=True)
        return out

    def test_aggregate_data(self):
        # The call set's chr2 and chr3 records given as aggregate data: the same data in the same order train
        # the same models, so the chr1 records come out exactly as in a run over the whole call set; the
        # aggregate sites get no record and are not counted in the tranches.
        whole, whole_err = self.varcal("whole", CALLS)
        agg, agg_err = self.varcal("aggregate", self.split("chr1", "chr1"), "--aggregate_data",
                                   self.split("rest", "chr2,chr3"))
        for line in ("data size", "positive training data size", "negative training data size"):
            a = re.search(r"^%s (= )?\d+$" % line, whole_err, re.M)
            self.assertIsNotNone(a, line)
            self.assertIn(a.group(0), agg_err.splitlines())
        chr1 = [l for l in body(whole) if l.startswith("chr1\t")]
        self.assertGreater(len(chr1), 10000)
        self.assertLess(len(chr1), len(body(whole)))
        self.assertEqual(body(agg), chr1)
        for name, records in (("whole", body(whole)), ("aggregate", chr1)):
            last = tranches(os.path.join(self.wd, name + ".tranches"))[-1]
            self.assertEqual(last["targetTruthSensitivity"], "100.00")
            self.assertEqual(int(last["numKnown"]) + int(last["numNovel"]), len(records), name)
        self.assertLess(int(tranches(os.path.join(self.wd, "aggregate.tranches"))[-1]["accessibleTruthSites"]),
                        int(tranches(os.path.join(self.wd, "whole.tranches"))[-1]["accessibleTruthSites"]))

    def test_negative_model_size(self):
        # The negative model has min(max_gaussians, max_neg_gaussians) components: 4 asked with 2 for the
        # positive model gives 2, the same run as 2 asked; 1 asked gives another model.
        runs = {n: self.varcal("neg%s" % n, CALLS, "--max_gaussians", "2", "--max_neg_gaussians", n)
                for n in ("4", "2", "1")}
        self.assertEqual(body(runs["4"][0]), body(runs["2"][0]))
        self.assertNotEqual(body(runs["1"][0]), body(runs["2"][0]))
        for n, size in (("4", 2), ("1", 1)):
            err = runs[n][1]
            negative = err[err.index("negative training data size"):]
            model = negative[negative.index("Model after random init"):negative.index("Model after EM")]
            self.assertEqual(sorted(re.findall(r"Gaussians\[(\d+)\]", model)), [str(i) for i in range(size)], n)


if __name__ == "__main__":
    common.main()

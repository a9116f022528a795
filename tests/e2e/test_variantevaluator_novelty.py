"""VariantEvaluator with a dbSNP track that --known does not name: every evaluated site is novel, and the run says so in one line."""
import os
import unittest

import common
from test_variantevaluator import parse_report, row

DRIVER = common.binary("driver")
REF = common.fixture("sim/ref.fa")
EVAL = common.fixture("sim/calls/eval.vcf.gz")
DBSNP = common.fixture("sim/calls/dbsnp.vcf.gz")
NOTE = "every evaluated site counts as novel"


class Novelty(unittest.TestCase):
    def test_dbsnp_without_known(self):
        wd = common.workdir("test_variantevaluator_novelty")
        runs = {}
        for name, known in (("unknown", []), ("known", ["--known", "dbsnp"])):
            out = os.path.join(wd, name + ".txt")
            p = common.run([DRIVER, "-r", REF, "-t", "4", "--algo", "VariantEvaluator", "--dbsnp", DBSNP] + known +
                           ["--eval", EVAL, out], check=True)
            with open(out) as f:
                runs[name] = (p.err, parse_report(f.read())[1])
        err, tables = runs["unknown"]
        self.assertEqual(len([l for l in err.splitlines() if NOTE in l]), 1, err)
        self.assertNotIn(NOTE, runs["known"][0])
        co = {n: int(row(tables, "CompOverlap", "dbsnp", "eval", "none", n)["nEvalVariants"]) for n in ("all", "novel")}
        with_known = {n: int(row(runs["known"][1], "CompOverlap", "dbsnp", "eval", "none", n)["nEvalVariants"])
                      for n in ("all", "known", "novel")}
        # The same eval records, all of them novel; with --known dbsnp some of them are known.
        self.assertEqual(co["all"], with_known["all"])
        self.assertEqual(co["novel"], co["all"])
        self.assertGreater(with_known["known"], 0)
        self.assertEqual(with_known["known"] + with_known["novel"], with_known["all"])
        known_rows = [r for r in tables["CompOverlap"][2] if r[4] == "known"]
        self.assertTrue(all(int(r[5]) == 0 for r in known_rows), known_rows)


if __name__ == "__main__":
    common.main()

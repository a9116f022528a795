"""Checks the tumour/normal fixture generator: the default plan is the one written to onco/, and a minimum somatic gap holds."""
import importlib.util
import os
import sys
import unittest

from common import fixture, main, run

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "../../scripts/fixtures")


def load_module():
    sys.path.insert(0, FIXTURES)
    spec = importlib.util.spec_from_file_location("h10_onco", os.path.join(FIXTURES, "h10_onco.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def closest_gaps(somatic):
    """Per contig, the distances from the end of each somatic site to the start of the next one."""
    gaps = []
    last = {}
    for c, p, refs, _, _ in sorted(somatic, key=lambda s: (s[0], s[1])):
        if c in last:
            gaps.append(p - last[c])
        last[c] = p + len(refs)
    return gaps


class OncoFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mod = load_module()

    def test_default_plan_is_the_written_truth(self):
        contigs, seqs, _, _, (dc, ds, de), _, germline, somatic = self.mod.plan_genome()
        order = {c: i for i, (c, _) in enumerate(contigs)}
        # the germline truth also holds the large deletion, written with its padding base
        big = [(dc, ds, seqs[dc][ds - 1:de].decode(), chr(seqs[dc][ds - 1]))]
        for name, rows, extra in (("somatic.vcf.gz", somatic, []), ("germline.vcf.gz", germline, big)):
            got = sorted([(c, p + 1, r.decode(), a.decode()) for c, p, r, a, _ in rows] + extra,
                         key=lambda x: (order[x[0]], x[1]))
            out = run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\n", fixture("onco/" + name)],
                      check=True).out
            want = [(f[0], int(f[1]), f[2], f[3]) for f in (l.split("\t") for l in out.splitlines())]
            self.assertEqual(got, want, name)
        # the default copy does hold close somatic neighbours, so the gap below changes something
        self.assertLess(min(closest_gaps(somatic)), 500)

    def test_min_somatic_gap(self):
        for gap in (500, 3000):
            somatic = self.mod.plan_genome(None, gap)[7]
            self.assertGreater(len(somatic), 20, gap)
            self.assertGreaterEqual(min(closest_gaps(somatic)), gap)


if __name__ == "__main__":
    main()

"""TNhaplotyper on hand-placed tumour/normal cases: filters and their absence in panel-of-normals mode, contamination fractions, overlapping mates and the assemblers, with LODs and fractions worked out from the read counts."""
import gzip
import math
import os
import unittest

import common

DRIVER = common.binary("driver")
CASES = common.fixture("tncases")
REF = os.path.join(CASES, "ref.fa")
TUMOR = os.path.join(CASES, "tumor.bam")
NORMAL = os.path.join(CASES, "normal.bam")
PON = os.path.join(CASES, "pon.vcf.gz")

# Every base has quality 30 and every read aligns without any other difference, so a read's log10 likelihood
# under the allele it does not carry is lower by log10(1 - e) - log10(e / 3).
E = 10 ** -3
MISS = math.log10(E / 3) - math.log10(1 - E)


def tlod(n_ref, n_alt):
    """Tumour LOD of n_ref reference and n_alt alternative reads at the allele fraction they show."""
    f = n_alt / (n_ref + n_alt)
    r = 10 ** MISS
    return n_ref * math.log10(1 - f + f * r) + n_alt * (math.log10(f + (1 - f) * r) - MISS)


def nlod(n_ref, n_alt):
    """Normal LOD: each read's likelihood under a diploid heterozygote against the reference."""
    r = 10 ** MISS
    return n_ref * -math.log10((1 + r) / 2) + n_alt * (MISS - math.log10((1 + r) / 2))


def calls(path):
    """{POS: (REF, ALT, FILTER, INFO dict, tumour FORMAT dict, normal FORMAT dict)} from the raw text."""
    out = {}
    with gzip.open(path, "rt") as f:
        for l in f:
            if l.startswith("#"):
                continue
            c = l.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) if "=" in kv else (kv, True) for kv in c[7].split(";"))
            keys = c[8].split(":")
            out[int(c[1])] = (c[3], c[4], c[6], info, dict(zip(keys, c[9].split(":"))), dict(zip(keys, c[10].split(":"))))
    return out


class TNhaplotyperCases(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = common.workdir("test_tnhaplotyper_cases")
        cls.runs = {}

    def run_tn(self, name, *opts):
        if name not in self.runs:
            out = os.path.join(self.wd, name + ".vcf.gz")
            common.run([DRIVER, "-t", "3", "-r", REF, "-i", TUMOR, "-i", NORMAL, "--algo", "TNhaplotyper",
                        "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"] + list(opts) + [out], check=True)
            self.runs[name] = calls(out)
        return self.runs[name]

    def test_cases_and_their_filters(self):
        c = self.run_tn("plain")
        self.assertEqual(sorted(c), [1501, 3501, 6000, 9001])
        ref, alt, filt, info, t, n = c[1501]
        self.assertEqual((filt, t["AD"], t["AF"], n["AD"], n["AF"]), ("PASS", "60,20", "0.250", "40,0", "0.000"))
        self.assertAlmostEqual(float(info["TLOD"]), tlod(60, 20), delta=0.011)
        self.assertAlmostEqual(float(info["NLOD"]), nlod(40, 0), delta=0.011)
        # Two alternative reads in the normal, of paired reads with base quality 30 (sum 60 > 20).
        ref, alt, filt, info, t, n = c[3501]
        self.assertEqual((filt, n["AD"], n["AF"], n["QSS"]), ("alt_allele_in_normal", "78,2", "0.025", "0,60"))
        self.assertAlmostEqual(float(info["NLOD"]), nlod(78, 2), delta=0.011)
        # One CA unit fewer in (CA)x6.
        ref, alt, filt, info, t, n = c[6000]
        self.assertEqual((ref, alt, filt, info["RU"], info["RPA"], info.get("STR")),
                         ("GCA", "G", "str_contraction", "CA", "6,5", True))

    def test_overlapping_mates(self):
        # 9,001: 40 reference and 12 alternative single reads, 4 pairs whose mates disagree confidently (both
        # leave the tumour counts), 4 pairs that agree on the alternative (one read of each stays). The
        # depth (AD) counts every read, the fraction only those left: 16 of 56.
        ref, alt, filt, info, t, n = self.run_tn("plain")[9001]
        self.assertEqual((filt, t["AD"], t["AF"]), ("PASS", "44,24", "%0.3f" % (16 / 56)))
        self.assertAlmostEqual(float(info["TLOD"]), tlod(40, 16), delta=0.011)
        # The quality sums count the paired reads only: 4 reference and 12 alternative reads of quality 30.
        self.assertEqual(t["QSS"], "120,360")

    def test_panel_of_normals_mode(self):
        plain = self.run_tn("plain")
        pon = self.run_tn("pon", "--pon", PON)
        self.assertEqual(pon[1501][2], "panel_of_normals")
        self.assertEqual({p: v[2] for p, v in pon.items() if p != 1501}, {p: v[2] for p, v in plain.items() if p != 1501})
        # With --detect_pon none of these filters is set; the calls and their values stay.
        for name, opts in (("detect", ["--detect_pon"]), ("detect_pon", ["--detect_pon", "--pon", PON])):
            got = self.run_tn(name, *opts)
            self.assertEqual({p: v[2] for p, v in got.items()}, {1501: "PASS", 3501: "PASS", 6000: "PASS", 9001: "PASS"})
            self.assertEqual({p: v[3] for p, v in got.items()}, {p: v[3] for p, v in plain.items()})

    def test_contamination_fractions(self):
        # Tumour 0.1 at 1,501: 80 confident reads, 8 to remove; removing 8 alternative reads leaves counts that
        # look least like a mixture, so the fraction is 12 of 72. The depth (AD) still counts them all.
        ref, alt, filt, info, t, n = self.run_tn("tumour_contamination", "--tumor_contamination_frac", "0.1")[1501]
        self.assertEqual((t["AD"], t["AF"]), ("60,20", "0.167"))
        self.assertAlmostEqual(float(info["TLOD"]), tlod(60, 12), delta=0.011)
        # Normal 0.1 at 3,501: 80 confident normal reads, 8 to remove, as 4 reference and both alternative
        # reads: the normal fraction drops to 0 and its LOD is that of 74 reference reads. The filter
        # counts the reads before removal and stays.
        ref, alt, filt, info, t, n = self.run_tn("normal_contamination", "--normal_contamination_frac", "0.1")[3501]
        self.assertEqual((filt, n["AD"], n["AF"]), ("alt_allele_in_normal", "78,2", "0.000"))
        self.assertAlmostEqual(float(info["NLOD"]), nlod(74, 0), delta=0.011)

    def test_assemble_modes(self):
        plain = self.run_tn("plain")
        self.assertEqual(self.run_tn("mode0", "--assemble_mode", "0"), plain)
        for mode in ("2", "3"):
            got = self.run_tn("mode" + mode, "--assemble_mode", mode)
            self.assertEqual({p: v[:3] for p, v in got.items()}, {p: v[:3] for p, v in plain.items()}, mode)
        # 4: by depth, and the feature-graph assembler after a read-threading assembly that left one
        # haplotype; a mode that names no assembler builds no haplotype, so nothing is called.
        got = self.run_tn("mode4", "--assemble_mode", "4")
        self.assertEqual({p: v[:3] for p, v in got.items()}, {p: v[:3] for p, v in plain.items()})
        self.assertEqual(self.run_tn("mode5", "--assemble_mode", "5"), {})


if __name__ == "__main__":
    common.main()

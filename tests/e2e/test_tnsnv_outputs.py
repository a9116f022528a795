"""TNsnv's outputs on hand-placed tumour/normal cases: the five tracks against samtools depth, verbose tracks, --out_all_allele, --out_all_locus, the panel count column, the contamination filter and tracks no read reaches."""
import gzip
import os
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
CASES = common.fixture("tncases")
REF = os.path.join(CASES, "ref.fa")
TUMOR = os.path.join(CASES, "tumor.bam")
NORMAL = os.path.join(CASES, "normal.bam")
TRACK_LINE = "track type=wiggle_0 name=SomaticCoverage"
TRACKS = ("stdcov_out", "q20cov_out", "power_out", "tumor_depth_out", "normal_depth_out")


def read_track(path):
    """(block header positions, {1-based position: value text}) of a wiggle track."""
    with open(path) as f:
        lines = f.read().splitlines()
    assert lines[0] == TRACK_LINE, lines[:1]
    heads, values, at = [], {}, None
    for l in lines[1:]:
        if l.startswith("fixedStep"):
            fields = dict(kv.split("=") for kv in l.split()[1:])
            assert fields["chrom"] == "tn" and fields["step"] == "1", l
            at = int(fields["start"])
            heads.append(at)
        else:
            values[at] = l
            at += 1
    return heads, values


def call_stats(path):
    with open(path) as f:
        lines = f.read().splitlines()
    names = lines[1].split("\t")
    return [dict(zip(names, l.split("\t"))) for l in lines[2:]]


def vcf_records(path):
    with gzip.open(path, "rt") as f:
        return [l.split("\t") for l in f if not l.startswith("#")]


def samtools_depth(bam):
    out = subprocess.run(["samtools", "depth", bam], capture_output=True, text=True, check=True).stdout
    return {int(l.split("\t")[1]): int(l.split("\t")[2]) for l in out.splitlines()}


class TNsnvOutputs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = common.workdir("test_tnsnv_outputs")
        cls.runs = {}

    def run_snv(self, name, *opts, inputs=(TUMOR, NORMAL), driver=(), samples=("TUMOR", "NORMAL")):
        if name in self.runs:
            return self.runs[name]
        base = os.path.join(self.wd, name)
        cmd = [DRIVER, "-t", "3", "-r", REF]
        for i in inputs:
            cmd += ["-i", i]
        cmd += list(driver) + ["--algo", "TNsnv"]
        if samples:
            cmd += ["--tumor_sample", samples[0]] + (["--normal_sample", samples[1]] if len(samples) > 1 else [])
        cmd += list(opts) + ["--call_stats_out", base + ".stats"]
        for t in TRACKS:
            cmd += ["--" + t, base + "." + t]
        cmd.append(base + ".vcf.gz")
        common.run(cmd, check=True)
        self.runs[name] = base
        return base

    def test_tracks_against_depths(self):
        base = self.run_snv("plain")
        tracks = {t: read_track(base + "." + t) for t in TRACKS}
        heads = tracks["stdcov_out"][0]
        for t in TRACKS:
            self.assertEqual(tracks[t][0], heads, t)
            self.assertEqual(sorted(tracks[t][1]), sorted(tracks["stdcov_out"][1]), t)
        td = {p: int(v) for p, v in tracks["tumor_depth_out"][1].items()}
        nd = {p: int(v) for p, v in tracks["normal_depth_out"][1].items()}
        # One block per stretch of positions some read touches; depths as samtools counts them, except where
        # tumour mates overlap (9,001): there each pair counts once, and not at all where its mates disagree:
        # 40 + 12 single reads and the 4 agreeing pairs.
        st, sn = samtools_depth(TUMOR), samtools_depth(NORMAL)
        touched = sorted(set(st) | set(sn))
        self.assertEqual(sorted(td), touched)
        starts = [p for i, p in enumerate(touched) if i == 0 or touched[i - 1] != p - 1]
        self.assertEqual(heads, starts)
        self.assertEqual(nd, {p: sn.get(p, 0) for p in touched})
        self.assertEqual(td[9001], 56)
        for p in touched:
            if abs(p - 9001) > 150:
                self.assertEqual(td[p], st.get(p, 0), p)
        # Covered: tumour depth >= 14 and normal depth >= 8; Q20: both Q20 counts >= 20, and the twenty
        # quality-13 bases at 10,501 do not count.
        for p in touched:
            self.assertEqual(tracks["stdcov_out"][1][p], "1" if td[p] >= 14 and nd[p] >= 8 else "0", p)
            tq20 = td[p] - (20 if p == 10501 else 0)
            self.assertEqual(tracks["q20cov_out"][1][p], "1" if tq20 >= 20 and nd[p] >= 20 else "0", p)
        # The power track holds the call_stats power at the calls.
        for row in call_stats(base + ".stats"):
            self.assertEqual(tracks["power_out"][1][int(row["position"])], row["power"], row["position"])

    def test_verbose_tracks(self):
        plain, verbose = self.run_snv("plain"), self.run_snv("verbose", "--verbose_wiggle_file")
        for t in TRACKS:
            heads, values = read_track(verbose + "." + t)
            self.assertEqual(heads, sorted(values))
            self.assertEqual(values, read_track(plain + "." + t)[1], t)

    def test_all_alleles_go_to_call_stats_only(self):
        plain, every = self.run_snv("plain"), self.run_snv("all_allele", "--out_all_allele")
        self.assertEqual(len(vcf_records(plain + ".vcf.gz")), 3)
        self.assertEqual(vcf_records(every + ".vcf.gz"), [])
        a, b = call_stats(plain + ".stats"), call_stats(every + ".stats")
        self.assertEqual([(r["position"], r["alt_allele"]) for r in b], [("1501", "G"), ("3501", "T"), ("9001", "A")])
        for x, y in zip(a, b):
            x.pop("covered"), y.pop("covered")
            self.assertEqual(x, y)

    def test_all_loci_keep_low_quality_support(self):
        # At 10,501 the alternative is seen only in bases of quality 13: no tumour support, so it is never
        # reported, unless --out_all_locus lifts that test.
        plain, every = self.run_snv("plain"), self.run_snv("all_locus", "--out_all_locus")
        self.assertNotIn("10501", [r["position"] for r in call_stats(plain + ".stats")])
        row = [r for r in call_stats(every + ".stats") if r["position"] == "10501"]
        self.assertEqual(len(row), 1)
        self.assertEqual((row[0]["t_ref_count"], row[0]["t_alt_count"], row[0]["tumor_f"]), ("60", "20", "0.250000"))
        self.assertIn("10501", [r[1] for r in vcf_records(every + ".vcf.gz")])

    def test_panel_count(self):
        pon = os.path.join(self.wd, "panel_sites.vcf")
        with open(pon, "w") as f:
            f.write("##fileformat=VCFv4.2\n##contig=<ID=tn,length=12000>\n"
                    "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                    "tn\t9001\t.\tG\tA,C\t.\t.\tAC=3,4;AN=10\n")
        common.run(["bgzip", "-f", pon], check=True)
        common.run(["tabix", "-f", "-p", "vcf", pon + ".gz"], check=True)
        rows = {r["position"]: r for r in call_stats(self.run_snv("pon", "--pon", pon + ".gz") + ".stats")}
        self.assertEqual(rows["9001"]["observed_in_normals_count"], "7")
        self.assertEqual(rows["9001"]["failure_reasons"], "seen_in_panel_of_normals")
        self.assertEqual(rows["1501"]["observed_in_normals_count"], "0")
        # Panel mode on the tumour alone: the count stays, the panel filter is off.
        rows = {r["position"]: r for r in call_stats(self.run_snv("detect", "--pon", pon + ".gz", "--detect_pon",
                                                                 inputs=(TUMOR,), samples=()) + ".stats")}
        self.assertEqual((rows["9001"]["observed_in_normals_count"], rows["9001"]["failure_reasons"],
                          rows["9001"]["normal_name"]), ("7", "", "none"))

    def test_contamination_filter(self):
        # Allele fractions 0.25 and 0.29 lie below a contamination of 0.3: the contaminant explains them.
        rows = call_stats(self.run_snv("contaminated", "--contamination_frac", "0.3") + ".stats")
        self.assertEqual(len(rows), 3)
        for r in rows:
            self.assertEqual(r["contaminant_fraction"], "0.300000")
            self.assertIn("possible_contamination", r["failure_reasons"].split(","), r["position"])
        for r in call_stats(self.run_snv("clean", "--contamination_frac", "0") + ".stats"):
            self.assertNotIn("possible_contamination", r["failure_reasons"])
        default = {r["position"]: r["failure_reasons"] for r in call_stats(self.run_snv("plain") + ".stats")}
        self.assertEqual(default, {"1501": "", "3501": "alt_allele_in_normal", "9001": ""})

    def test_tracks_no_read_reaches(self):
        base = self.run_snv("empty", driver=["--interval", "tn:11501-11900"])
        for t in TRACKS:
            with open(base + "." + t) as f:
                self.assertEqual(f.read(), TRACK_LINE + "\n", t)
        self.assertEqual(call_stats(base + ".stats"), [])
        self.assertEqual(vcf_records(base + ".vcf.gz"), [])


if __name__ == "__main__":
    common.main()

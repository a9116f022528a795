"""End-to-end tests of the TNsnv pileup caller on the simulated tumour/normal pair: outputs read back by bcftools, accuracy against the somatic truth, depth tracks against samtools depth, thread-count identity and option errors."""
import gzip
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402
import unittest  # noqa: E402

ONCO = common.fixture("onco")
REF = os.path.join(ONCO, "ref.fa")
TUMOR = os.path.join(ONCO, "tumor.bam")
NORMAL = os.path.join(ONCO, "normal.bam")
GERMLINE = os.path.join(ONCO, "germline.vcf.gz")
TRACKS = ("stdcov_out", "q20cov_out", "power_out", "tumor_depth_out", "normal_depth_out")


def vcf_records(path):
    out = []
    with gzip.open(path, "rt") as f:
        for line in f:
            if not line.startswith("#"):
                out.append(line.rstrip("\n").split("\t"))
    return out


def read_track(path):
    """{(contig, 1-based position): value text} of a fixedStep wiggle file, and its first line."""
    values = {}
    with open(path) as f:
        first = f.readline()
        contig, pos = None, None
        for line in f:
            if line.startswith("fixedStep"):
                items = dict(kv.split("=") for kv in line.split()[1:])
                contig, pos = items["chrom"], int(items["start"])
                continue
            values[(contig, pos)] = line.strip()
            pos += 1
    return first, values


def samtools_depth(bam, min_mapq, min_bq, extra=()):
    out = subprocess.run(["samtools", "depth", "-a", "-Q", str(min_mapq), "-q", str(min_bq)] + list(extra) + [bam], check=True,
                         capture_output=True, text=True).stdout
    d = {}
    for line in out.splitlines():
        c, p, n = line.split("\t")
        d[(c, int(p))] = int(n)
    return d


def short_template_positions(bam):
    """Positions covered by mapped pairs on opposite strands with a template length of at most 100
    (adapter read-through: the caller only counts the bases inside the template)."""
    out = subprocess.run(["samtools", "view", "-q", "1", "-f", "1", "-F", "0xF0C", bam], check=True,
                         capture_output=True, text=True).stdout
    cover = set()
    for line in out.splitlines():
        f = line.split("\t", 9)
        flag, tlen = int(f[1]), int(f[8])
        if tlen > 100 or tlen == 0 or bool(flag & 0x10) == bool(flag & 0x20):
            continue
        length = sum(int(n) for n, op in re.findall(r"(\d+)([MIDNSHP=X])", f[5]) if op in "MDN=X")
        start = int(f[3])
        cover.update((f[2], p) for p in range(start, start + length))
    return cover


class TNsnvTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("tnsnv")
        cls.out = {}
        # "8s": 20 kb steps, so that windows of many steps are shared among threads, and seams abound.
        for t, threads, extra in ((1, 1, []), (8, 8, []), ("8s", 8, ["--shard_param", "20000"])):
            d = os.path.join(cls.work, "t%s" % t)
            os.makedirs(d, exist_ok=True)
            cmd = [common.binary("driver"), "-t", str(threads)] + extra + ["-r", REF, "-i", TUMOR, "-i", NORMAL, "--algo", "TNsnv",
                   "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--dbsnp", GERMLINE,
                   "--call_stats_out", os.path.join(d, "cs.txt")]
            for name in TRACKS:
                cmd += ["--" + name, os.path.join(d, name + ".wig")]
            cmd.append(os.path.join(d, "out.vcf.gz"))
            common.run(cmd, check=True)
            cls.out[t] = d

    def path(self, t, name):
        return os.path.join(self.out[t], name)

    def call_stats(self, t=8):
        with open(self.path(t, "cs.txt")) as f:
            return [line.rstrip("\n").split("\t") for line in f]

    def test_outputs_read_back(self):
        vcf = self.path(8, "out.vcf.gz")
        view = subprocess.run(["bcftools", "view", vcf], capture_output=True, text=True)
        self.assertEqual(view.returncode, 0, view.stderr)
        self.assertEqual(view.stderr, "")
        norm = subprocess.run(["bcftools", "norm", "--check-ref", "e", "-f", REF, "-o", os.devnull, vcf],
                              capture_output=True, text=True)
        self.assertEqual(norm.returncode, 0, norm.stderr)
        samples = subprocess.run(["bcftools", "query", "-l", vcf], capture_output=True, text=True, check=True).stdout
        self.assertEqual(samples.split(), ["TUMOR", "NORMAL"])
        cs = self.call_stats()
        self.assertEqual(cs[0], ["##korvamd onco1Algo"])
        self.assertEqual(len(cs[1]), 51)
        self.assertEqual(cs[1][0], "contig")
        self.assertEqual(cs[1][50], "judgement")
        for f in cs[2:]:
            self.assertEqual(len(f), 51, f)
        keep = {(f[0], int(f[1]), f[4]) for f in cs[2:] if f[50] == "KEEP"}
        passed = {(r[0], int(r[1]), r[4]) for r in vcf_records(vcf) if r[6] == "PASS"}
        self.assertTrue(keep)
        self.assertEqual(keep, passed)
        for r in vcf_records(vcf):
            if r[6] == "REJECT":
                self.assertNotIn("SOMATIC", r[7])
                self.assertNotIn("SS", r[8])
        for name in TRACKS:
            with open(self.path(8, name + ".wig")) as f:
                self.assertEqual(f.readline(), "track type=wiggle_0 name=SomaticCoverage\n")

    def test_accuracy(self):
        truth = {}
        with gzip.open(os.path.join(ONCO, "somatic.vcf.gz"), "rt") as f:
            for line in f:
                if line.startswith("#"):
                    continue
                c = line.rstrip("\n").split("\t")
                if len(c[3]) == 1 and len(c[4]) == 1:
                    info = dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv)
                    truth[(c[0], int(c[1]), c[4])] = float(info["AF"])
        calls = vcf_records(self.path(8, "out.vcf.gz"))
        passed = {(r[0], int(r[1]), r[4]) for r in calls if r[6] == "PASS"}
        recall = {}
        for af in (0.4, 0.2, 0.1):
            sites = [k for k, v in truth.items() if abs(v - af) < 1e-6]
            self.assertTrue(sites)
            recall[af] = sum(1 for k in sites if k in passed) / len(sites)
        self.assertGreaterEqual(recall[0.4], 0.90, recall)
        self.assertGreaterEqual(recall[0.2], 0.90, recall)
        self.assertGreaterEqual(recall[0.1], 0.50, recall)
        self.assertGreaterEqual(recall[0.4], recall[0.2])
        self.assertGreaterEqual(recall[0.2], recall[0.1])
        true_pass = sum(1 for k in passed if k in truth)
        self.assertGreaterEqual(true_pass / len(passed), 0.95, sorted(passed - set(truth))[:20])
        # Germline heterozygous SNPs of the normal hardly ever pass.
        germ = []
        with gzip.open(GERMLINE, "rt") as f:
            for line in f:
                if not line.startswith("#"):
                    c = line.split("\t")
                    if len(c[3]) == 1 and len(c[4]) == 1:
                        germ.append((c[0], int(c[1]), c[4]))
        self.assertTrue(germ)
        leaked = [g for g in germ if g in passed]
        self.assertLessEqual(len(leaked), 0.01 * len(germ), leaked)
        reasons = {(f[0], int(f[1]), f[4]): f[49] for f in self.call_stats()[2:]}
        for g in germ:
            if g in reasons and g not in passed:
                self.assertTrue(any(r in reasons[g] for r in ("germline_risk", "normal_lod", "alt_allele_in_normal")),
                                (g, reasons[g]))

    def test_depth_tracks_match_samtools(self):
        # A few simulated fragments are shorter than two reads: where mates overlap, one base of
        # the pair counts (samtools depth -s), and none where the tumour's two mates disagree. Reads
        # of templates of at most 100 bases (at the tumour's SV breakpoints) count only inside the template.
        _, td = read_track(self.path(8, "tumor_depth_out.wig"))
        _, nd = read_track(self.path(8, "normal_depth_out.wig"))
        self.assertGreater(len(td), 100000)
        self.assertEqual(set(td), set(nd))
        for bam, track, exact in ((NORMAL, nd, True), (TUMOR, td, False)):
            both = samtools_depth(bam, 1, 5)
            once = samtools_depth(bam, 1, 5, ["-s"])
            short = short_template_positions(bam)
            bad = []
            for k, v in track.items():
                got, want, overlaps = int(v), once.get(k, 0), both.get(k, 0) - once.get(k, 0)
                if got != want and (exact or not (0 < want - got <= overlaps or (k in short and got < want))):
                    bad.append((k, got, want, overlaps))
            self.assertFalse(bad, (bam, bad[:10]))
        t20 = samtools_depth(TUMOR, 1, 20, ["-s"])
        n20 = samtools_depth(NORMAL, 1, 20, ["-s"])
        _, q20 = read_track(self.path(8, "q20cov_out.wig"))
        for k, v in q20.items():
            want = "1" if t20.get(k, 0) >= 20 and n20.get(k, 0) >= 20 else "0"
            self.assertEqual(v, want, k)

    def test_thread_counts_identical(self):
        for t in (8, "8s"):
            for name in ["cs.txt"] + [n + ".wig" for n in TRACKS]:
                with open(self.path(1, name), "rb") as a, open(self.path(t, name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), (t, name))
            with gzip.open(self.path(1, "out.vcf.gz"), "rb") as a, gzip.open(self.path(t, "out.vcf.gz"), "rb") as b:
                self.assertEqual(a.read(), b.read(), t)
        # A covered run across step seams is one block: one header per contig where coverage never breaks.
        with open(self.path(8, "stdcov_out.wig")) as f:
            headers = [line for line in f if line.startswith("fixedStep")]
        self.assertLess(len(headers), 200)

    def test_option_errors(self):
        out = os.path.join(self.work, "err.vcf")
        base = [common.binary("driver"), "-r", REF]
        # A third sample: the normal's header under another sample, without reads.
        other = os.path.join(self.work, "other.bam")
        header = subprocess.run(["samtools", "view", "-H", NORMAL], capture_output=True, text=True, check=True).stdout
        with open(os.path.join(self.work, "other.sam"), "w") as f:
            f.write(header.replace("SM:NORMAL", "SM:OTHER").replace("ID:normal", "ID:other"))
        subprocess.run(["samtools", "view", "-b", "-o", other, os.path.join(self.work, "other.sam")], check=True)
        subprocess.run(["samtools", "index", other], check=True)
        pair = ["-i", TUMOR, "-i", NORMAL, "--algo", "TNsnv"]
        cases = [
            # Each refusal of the sample choice is followed by a line naming what is wrong and the inputs' samples.
            (pair + ["--normal_sample", "NORMAL", out],
             "TNsnv: unmatched sample name\n--tumor_sample is not given (it chooses the tumour sample, "
             "--normal_sample the normal); the inputs hold samples TUMOR, NORMAL\n"),
            (pair + ["--tumor_sample", "TUMOUR", "--normal_sample", "NORMAL", out],
             "TNsnv: unmatched sample name\n--tumor_sample TUMOUR names no sample of the inputs; the inputs hold "
             "samples TUMOR, NORMAL\n"),
            (pair + ["--tumor_sample", "TUMOR", "--normal_sample", "TUMOR", out],
             "TNsnv: unmatched sample name\n--tumor_sample and --normal_sample both name TUMOR; the inputs hold "
             "samples TUMOR, NORMAL\n"),
            (["-i", other] + pair + ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", out],
             "TNsnv: unmatched sample name\nsample OTHER is chosen by neither --tumor_sample TUMOR nor "
             "--normal_sample NORMAL; the inputs hold samples OTHER, TUMOR, NORMAL\n"),
            (["-i", TUMOR, "--algo", "TNsnv", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", out],
             "TNsnv: normal sample id not initialized\n--normal_sample NORMAL names no sample of the inputs; the "
             "inputs hold sample TUMOR\n"),
            (["-i", TUMOR, "-i", NORMAL, "--algo", "TNsnv", "--detect_pon", out], "TNsnv: multiple tumor sample id"),
            (["-i", TUMOR, "--algo", "TNsnv", "--tumor_sample", "TUMOR"], "TNsnv: missing output file"),
            (["--algo", "TNsnv", "--tumor_sample", "TUMOR", out], "TNsnv: missing bam input"),
            (["-i", TUMOR, "--algo", "TNsnv", "--foo", out], "TNsnv: unknown option "),
            (["-i", TUMOR, "--algo", "TNsnv", "--tumor_sample", "TUMOR", "--max_alt_mapq", "300", out],
             "TNsnv: invalid max_alt_mapq 300"),
            (["-i", TUMOR, "--algo", "TNsnv", "--tumor_sample", "TUMOR", "--stdcov_out",
              os.path.join(self.work, "no/dir/std.wig"), out], "TNsnv: failed to open output file"),
        ]
        for args, message in cases:
            r = common.run(base + args)
            self.assertEqual(r.returncode, 1, (args, r.err))
            self.assertIn(message, r.err, args)
            if message.endswith(" "):
                self.assertIn(message + "\n", r.err, args)

    def test_failed_run_leaves_no_output(self):
        # The last 1,200 bases of the last contig are missing while the index keeps its length.
        d = os.path.join(self.work, "failed")
        os.makedirs(d, exist_ok=True)
        ref = common.truncated_reference_copy(REF, os.path.join(d, "trunc.fa"))
        cs = os.path.join(d, "cs.txt")
        with open(cs, "w") as f:
            f.write("an earlier run's table\n")
        wig, vcf = os.path.join(d, "std.wig"), os.path.join(d, "out.vcf.gz")
        r = common.run([common.binary("driver"), "-t", "4", "-r", ref, "-i", TUMOR, "-i", NORMAL, "--algo", "TNsnv",
                        "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--call_stats_out", cs, "--stdcov_out",
                        wig, vcf])
        self.assertNotEqual(r.returncode, 0, r.err)
        self.assertIn("TNsnv: cannot read reference bases of chrUn_t1:", r.err)
        with open(cs) as f:
            self.assertEqual(f.read(), "an earlier run's table\n")
        self.assertEqual(sorted(os.listdir(d)), ["cs.txt", "trunc.fa", "trunc.fa.fai"])

    def test_tumor_only(self):
        d = os.path.join(self.work, "tonly")
        os.makedirs(d, exist_ok=True)
        out = os.path.join(d, "out.vcf.gz")
        common.run([common.binary("driver"), "-t", "4", "-r", REF, "--interval", "chr1:1-40000", "-i", TUMOR, "--algo",
                    "TNsnv", "--tumor_sample", "TUMOR", "--call_stats_out", os.path.join(d, "cs.txt"),
                    "--q20cov_out", os.path.join(d, "q20.wig"), out], check=True)
        samples = subprocess.run(["bcftools", "query", "-l", out], capture_output=True, text=True, check=True).stdout
        self.assertEqual(samples.split(), ["TUMOR"])
        with open(os.path.join(d, "cs.txt")) as f:
            rows = [line.rstrip("\n").split("\t") for line in f][2:]
        self.assertTrue(rows)
        for f in rows:
            self.assertEqual(f[6], "none")
            self.assertEqual(f[10], f[11])  # power is the tumour power
            self.assertNotIn("germline_risk", f[49])
            self.assertNotIn("normal_lod", f[49])
        _, q20 = read_track(os.path.join(d, "q20.wig"))
        self.assertTrue(q20)
        self.assertEqual(set(q20.values()), {"0"})

    def run_small(self, name, args):
        d = os.path.join(self.work, name)
        os.makedirs(d, exist_ok=True)
        out = os.path.join(d, "out.vcf.gz")
        cs = os.path.join(d, "cs.txt")
        common.run([common.binary("driver"), "-t", "4", "-r", REF, "--interval", "chr1:1-80000"] + args +
                   ["--call_stats_out", cs, out], check=True)
        with open(cs) as f:
            rows = [line.rstrip("\n").split("\t") for line in f][2:]
        return rows, vcf_records(out)

    def test_out_only_pass(self):
        rows, records = self.run_small("onlypass", ["-i", TUMOR, "-i", NORMAL, "--algo", "TNsnv", "--tumor_sample",
                                                    "TUMOR", "--normal_sample", "NORMAL", "--out_only_pass"])
        self.assertTrue(rows)
        self.assertEqual({f[50] for f in rows}, {"KEEP"})
        self.assertEqual({r[6] for r in records}, {"PASS"})
        self.assertEqual(len(rows), len(records))

    def test_detect_pon(self):
        rows, records = self.run_small("pon", ["-i", TUMOR, "--algo", "TNsnv", "--detect_pon"])
        self.assertTrue(rows)
        for f in rows:
            self.assertEqual(f[5], "TUMOR")
            for reason in filter(None, f[49].split(",")):
                self.assertIn(reason, ("fstar_tumor_lod", "triallelic_site"))


if __name__ == "__main__":
    common.main()

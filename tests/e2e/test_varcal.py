#!/usr/bin/env python3
"""VarCal and ApplyVarCal end to end: option errors with their exact texts, collection counts of the small call set,
the training run on the labelled call set (outputs read back by bcftools and tabix, separation of good and bad
sites, identical outputs at -t 1 and -t 8), the failure paths, and ApplyVarCal's filtered copy."""
import gzip
import itertools
import math
import os
import random
import re
import subprocess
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
            (t + ["--annotation", "QD", "--partsize", "0"], "VarCal: invalid partsize 0\nVarCal: --partsize must be from 1 to 2147483647"),
            (t + ["--annotation", "QD", "--tranche", "101"], "VarCal: invalid tranche 101\nVarCal: --tranche must be from 0 to 100"),
            (t + ["--annotation", "QD", "--max_iter", "abc"], "VarCal: invalid max_iter abc"),
            (t + ["--annotation", "QD", "--max_gaussians", "0"], "VarCal: invalid max_gaussians 0\nVarCal: --max_gaussians must be from 1 to 2147483647"),
            (t + ["--annotation", "QD", "--iter_for_marginal", "0"], "VarCal: invalid iter_for_marginal 0\nVarCal: --iter_for_marginal must be from 1 to 2147483647"),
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


CALLS = common.fixture("calls.vcf.gz")
RESOURCES = ["--resource", common.fixture("truth.vcf.gz"), "--resource_param", TRUTH_PARAM,
             "--resource", common.fixture("dbsnp.vcf.gz"), "--resource_param",
             "dbsnp,known=true,training=false,truth=false,prior=2.0"]


def read_text(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        return f.read()


def data_lines(path):
    return [l for l in read_text(path).splitlines() if not l.startswith("#")]


def info_value(info, key):
    for item in info.split(";"):
        if item.startswith(key + "="):
            return item[len(key) + 1:]
    return None


def tranche_rows(path):
    rows = {}
    for line in read_text(path).splitlines():
        if line.startswith("#") or line.startswith("targetTruthSensitivity"):
            continue
        f = line.split(",")
        rows[float(f[0])] = {"minVQSLod": float(f[5]), "name": f[6], "truthSensitivity": float(f[10])}
    return rows


def scored_snps(path):
    """The number of SNP-type records of a call set that pass the FILTER test: the records VarCal scores."""
    expected = 0
    for line in data_lines(path):
        f = line.split("\t")
        alts = [a for a in f[4].split(",") if a and a != f[3] and a not in (".", "<NON_REF>", "<*>")]
        if not alts or any(len(a) != len(f[3]) for a in alts):
            continue
        if f[6] in ("PASS", ".", ""):
            expected += 1
    return expected


_TRAINED = {}


def trained(threads):
    """The training run on the labelled call set at a thread count (run once): (output prefix, process)."""
    if threads not in _TRAINED:
        work = os.path.join(common.WORK_ROOT, "varcal_training")
        if not _TRAINED:
            work = common.workdir("varcal_training")
        out = os.path.join(work, "snp%s" % threads)
        cmd = [DRIVER, "-r", REF, "-t", threads, "--algo", "VarCal", "--vcf", CALLS] + RESOURCES + ANNOTATIONS + [
            "--tranches_file", out + ".tranches", "--plot_file", out + ".plot", out + ".recal.vcf.gz"]
        _TRAINED[threads] = (out, common.run(cmd, timeout=600))
    return _TRAINED[threads]


class VarCalTraining(unittest.TestCase):
    """One training run per thread count on the labelled call set, shared by the tests."""

    @classmethod
    def setUpClass(cls):
        cls.runs = {t: trained(t) for t in ("1", "8")}

    def test_outputs_read_back(self):
        out, p = self.runs["8"]
        self.assertEqual(p.returncode, 0, p.err[-3000:])
        recal = out + ".recal.vcf.gz"
        v = common.run(["bcftools", "view", "-H", recal])
        self.assertEqual(v.returncode, 0)
        self.assertEqual(v.err, "")
        # One record per SNP-type call passing the FILTER test, each with VQSLOD and culprit.
        records = data_lines(recal)
        self.assertEqual(len(records), scored_snps(CALLS))
        for r in records[:2000]:
            f = r.split("\t")
            self.assertEqual(f[3:7], ["N", "<VQSR>", ".", "."])
            self.assertIsNotNone(info_value(f[7], "VQSLOD"))
            self.assertIsNotNone(info_value(f[7], "culprit"))
        self.assertEqual(common.run(["tabix", "-l", recal]).out.split(), ["chr1", "chr2", "chr3"])
        tranches = read_text(out + ".tranches").splitlines()
        self.assertEqual(len(tranches), 7)
        for level, row in tranche_rows(out + ".tranches").items():
            self.assertAlmostEqual(row["truthSensitivity"], level / 100, delta=0.005)

    def test_good_and_bad_sites_separate(self):
        out, _ = self.runs["8"]
        cut = tranche_rows(out + ".tranches")[99.0]["minVQSLod"]
        labels = {}
        for line in read_text(common.fixture("calls.labels.tsv")).splitlines()[1:]:
            c, p, ref, alt, kind, label = line.split("\t")
            labels[(c, int(p))] = (kind, label)
        truth = {(l.split("\t")[0], int(l.split("\t")[1])) for l in data_lines(common.fixture("truth.vcf.gz"))}
        bad = bad_below = good = good_below = 0
        for r in data_lines(out + ".recal.vcf.gz"):
            f = r.split("\t")
            key = (f[0], int(f[1]))
            kind, label = labels[key]
            if kind != "snp":
                continue
            below = float(info_value(f[7], "VQSLOD")) < cut
            if label == "bad":
                bad, bad_below = bad + 1, bad_below + below
            elif key in truth:
                good, good_below = good + 1, good_below + below
        self.assertGreater(bad, 1000)
        self.assertGreaterEqual(bad_below / bad, 0.8)
        self.assertLessEqual(good_below / good, 0.02)

    def test_thread_count_independent(self):
        one, p1 = self.runs["1"]
        eight, p8 = self.runs["8"]
        self.assertEqual(p1.returncode, 0, p1.err[-3000:])
        for ext in (".recal.vcf.gz", ".tranches", ".plot"):
            self.assertEqual(read_text(one + ext), read_text(eight + ext), ext)
        self.assertEqual(varcal_lines(p1.err), varcal_lines(p8.err))

    def test_plot_file(self):
        out, _ = self.runs["8"]
        lines = read_text(out + ".plot").splitlines()
        heads = [i for i, l in enumerate(lines) if l.startswith("#")]
        self.assertEqual(len(heads), 20)  # five annotations: ten pairs, two blocks each
        order = ["MQ", "QD", "FS", "SOR", "ReadPosRankSum"]
        for line in varcal_lines(self.runs["8"][1].err):
            if line.startswith("reorder annotations by order of "):
                order = [w.split("(")[0] for w in line[len("reorder annotations by order of "):].split()]
        self.assertEqual(lines[0], "#SNP_vqsr_data_0_1")
        self.assertEqual(lines[1], "%s,%s,outcome,traning,known" % (order[0], order[1]))
        for k in range(10):
            data_head, simu_head = heads[2 * k], heads[2 * k + 1]
            end = heads[2 * k + 2] if 2 * k + 2 < len(heads) else len(lines)
            grid = [list(map(float, l.split(","))) for l in lines[simu_head + 2:end]]
            self.assertEqual(len(grid), 3721)
            sample = [list(map(float, l.split(",")[:2])) for l in lines[data_head + 2:simu_head]]
            self.assertGreater(len(sample), 100)
            for g in grid:
                self.assertTrue(-4 <= g[2] <= 4)
            # The grid spans the sample's range (the sample holds plain sites that the data block omits).
            self.assertLessEqual(grid[0][0], min(s[0] for s in sample) + 1e-3)
            self.assertGreaterEqual(grid[-1][0], max(s[0] for s in sample) - 1e-3)
            self.assertLess(grid[0][0], grid[-1][0])
            self.assertLess(grid[0][1], grid[-1][1])


class VarCalFailures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("varcal_failures")

    def test_header_only_call_set(self):
        empty = os.path.join(self.work, "empty.vcf.gz")
        common.run(["bcftools", "view", "-h", "-Oz", "-o", empty, CALLS], check=True)
        common.run(["tabix", "-f", "-p", "vcf", empty], check=True)
        out = os.path.join(self.work, "empty")
        p = common.run([DRIVER, "-r", REF, "--algo", "VarCal", "--vcf", empty] + RESOURCES + ANNOTATIONS +
                       ["--tranches_file", out + ".tranches", "--plot_file", out + ".plot", out + ".recal.vcf.gz"])
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("could not find training data. Skip the recalibration.", varcal_lines(p.err))
        self.assertEqual(data_lines(out + ".recal.vcf.gz"), [])
        self.assertTrue(read_text(out + ".recal.vcf.gz").startswith("##fileformat=VCFv4.2\n"))
        self.assertEqual(len(read_text(out + ".tranches").splitlines()), 3)
        self.assertFalse(os.path.exists(out + ".plot"))
        # Filtering by a level that no tranche of that file reaches is refused.
        a = common.run([DRIVER, "-r", REF, "--algo", "ApplyVarCal", "--vcf", CALLS, "--recal", out + ".recal.vcf.gz",
                        "--tranches_file", out + ".tranches", "--sensitivity", "99", out + ".applied.vcf.gz"])
        self.assertEqual(a.returncode, 1)
        self.assertIn("ApplyVarCal: no tranche at or above sensitivity 99 in %s" % (out + ".tranches"), a.err)

    def test_no_negative_training_data(self):
        out = os.path.join(self.work, "noneg")
        p = common.run([DRIVER, "-r", REF, "--algo", "VarCal", "--vcf", CALLS] + RESOURCES + ANNOTATIONS +
                       ["--bad_lod_thresh", "-1000", "--tranches_file", out + ".tranches", "--plot_file",
                        out + ".plot", out + ".recal.vcf.gz"], timeout=600)
        self.assertEqual(p.returncode, 1)
        lines = varcal_lines(p.err)
        self.assertIn("VarCal: no negative training data below bad_lod_thresh -1000.000000", lines)
        self.assertIn("VarCal failed", lines)
        for ext in (".recal.vcf.gz", ".recal.vcf.gz.tbi", ".tranches", ".plot"):
            self.assertFalse(os.path.exists(out + ext), ext)


def rewrite_vcf(src, dst, edit):
    """dst (bgzipped, indexed): the lines of src through edit(line) -> line or None."""
    with open(dst[:-3], "w") as f:
        for line in read_text(src).splitlines(True):
            line = edit(line)
            if line is not None:
                f.write(line)
    common.run(["bgzip", "-f", dst[:-3]], check=True)
    common.run(["tabix", "-f", "-p", "vcf", dst], check=True)
    return dst


def training_sites(err, recal, calls, annotations, model):
    """The training sites of a model of a VarCal run, as {annotation: [value or None, ...]}: the sites its recalibration
    VCF flags (NEGATIVE_TRAIN_SITE, or POSITIVE_TRAIN_SITE less the outliers: sites whose value of some annotation
    lies more than 10 standard deviations of the training sites from their mean, as the run printed them)."""
    stats = {m.group(1): (float(m.group(2)), float(m.group(3)))
             for m in re.finditer(r"^an\[\d+\] (\w+): mean = (\S+) sigma = (\S+)$", err, re.M)}
    values = {}
    for line in data_lines(calls):
        f = line.split("\t")
        values[(f[0], f[1])] = [info_value(f[7], a) for a in annotations]
    flag = "NEGATIVE_TRAIN_SITE" if model == "negative" else "POSITIVE_TRAIN_SITE"
    sites = []
    for line in data_lines(recal):
        f = line.split("\t")
        if flag not in f[7].split(";"):
            continue
        v = [None if x is None else float(x) for x in values[(f[0], f[1])]]
        if model == "positive" and any(x is not None and abs(x - stats[a][0]) > 10 * stats[a][1]
                                       for a, x in zip(annotations, v)):
            continue
        sites.append(v)
    return {a: [v[i] for v in sites] for i, a in enumerate(annotations)}


def share_text(values):
    """"X.Y% of the model's N training sites": the share of the most common of the values that are there, rounded
    down to a tenth of a percent, as VarCal words it."""
    present = sorted(v for v in values if v is not None)
    longest = max(sum(1 for _ in g) for _, g in itertools.groupby(present))
    return "%.1f%% of the model's %d training sites" % (math.floor(1000 * longest / len(present)) / 10, len(values))


def shifted(line):
    """A data line moved one base on: the same contigs, none of the same sites."""
    if line.startswith("#"):
        return line
    f = line.split("\t")
    f[1] = str(int(f[1]) + 1)
    return "\t".join(f)


class VarCalValuesNotFinite(unittest.TestCase):
    """Annotation values that are no finite number ("inf", "-inf", "Infinity", "nan", "1e999") or have no leading
    number (the VCF's missing value ".", "NA", "abc") are missing values: a call set with such values gives, byte for
    byte, what the same call set gives with those items left out of INFO (they drew "digamma: overflow at nan", exit
    255, or advice about --max_gaussians naming no annotation; "." and "NA" were read as 0, a real value of FS)."""

    # (name, annotations, {annotation: (every how many records, values taken by turns)}, thread counts)
    CASES = [
        ("sor_inf", ["FS", "SOR"], {"SOR": (50, ["inf"])}, [4]),
        ("fs_infinity_sor_minus_inf", ["FS", "SOR"], {"FS": (70, ["Infinity"]), "SOR": (50, ["-inf"])}, [4]),
        ("fs_nan_and_inf", ["FS", "SOR"], {"FS": (70, ["nan", "-inf"]), "SOR": (50, ["inf", "INF"])}, [4]),
        ("five_annotations", ["QD", "MQ", "FS", "SOR", "ReadPosRankSum"],
         {"FS": (70, ["nan", "1e999"]), "SOR": (50, ["Infinity", "-Infinity"])}, [4]),
        ("dot_and_na", ["QD", "FS", "SOR"], {"FS": (10, [".", "NA"]), "SOR": (10, ["NA", ".", "abc"])}, [1, 8]),
    ]

    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("varcal_not_finite")

    @staticmethod
    def edit(placements, drop, turns):
        """An edit for rewrite_vcf: the placed annotations of every n-th record get their next value, or go; turns
        counts the items changed per annotation."""
        seen = [0]
        turns.update({a: 0 for a in placements})

        def apply(line):
            if line.startswith("#"):
                return line
            seen[0] += 1
            f = line.rstrip("\n").split("\t")
            items = []
            for item in f[7].split(";"):
                key = item.split("=", 1)[0]
                if key in placements and seen[0] % placements[key][0] == 0:
                    values = placements[key][1]
                    item = "%s=%s" % (key, values[turns[key] % len(values)])
                    turns[key] += 1
                    if drop:
                        continue
                items.append(item)
            f[7] = ";".join(items) or "."
            return "\t".join(f) + "\n"
        return apply

    def run_varcal(self, vcf, out, annotations, threads):
        cmd = [DRIVER, "-r", REF, "-t", str(threads), "--algo", "VarCal", "--vcf", vcf] + RESOURCES
        for a in annotations:
            cmd += ["--annotation", a]
        cmd += ["--tranches_file", out + ".tranches", "--plot_file", out + ".plot", out + ".recal.vcf.gz"]
        return common.run(cmd, timeout=600)

    def test_taken_as_missing(self):
        for name, annotations, placements, thread_counts in self.CASES:
            w = lambda n: os.path.join(self.work, n)
            placed, dropped = {}, {}
            odd = rewrite_vcf(CALLS, w(name + ".vcf.gz"), self.edit(placements, False, placed))
            plain = rewrite_vcf(CALLS, w(name + ".dropped.vcf.gz"), self.edit(placements, True, dropped))
            self.assertEqual(placed, dropped)
            for annotation, count in placed.items():
                self.assertGreater(count, 500, annotation)
            for t in thread_counts:
                with self.subTest(case=name, threads=t):
                    out = "%s.t%d" % (name, t)
                    p = self.run_varcal(odd, w(out), annotations, t)
                    self.assertEqual(p.returncode, 0, p.err[-3000:])
                    self.assertNotIn("digamma", p.err)
                    q = self.run_varcal(plain, w(out + ".dropped"), annotations, t)
                    self.assertEqual(q.returncode, 0, q.err[-3000:])
                    for ext in (".recal.vcf.gz", ".tranches", ".plot"):
                        self.assertEqual(read_text(w(out + ext)), read_text(w(out + ".dropped" + ext)), ext)
                    self.assertEqual(varcal_lines(p.err), varcal_lines(q.err))
                    v = common.run(["bcftools", "view", "-H", w(out + ".recal.vcf.gz")])
                    self.assertEqual((v.returncode, v.err), (0, ""))
                    self.assertEqual(len(v.out.splitlines()), scored_snps(CALLS))


class VarCalSideInputs(unittest.TestCase):
    """Resources read strictly: each fault ends the run with one line naming it (after the fixed text where
    there is one)."""

    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("varcal_side_inputs")
        p = lambda n: os.path.join(cls.work, n)
        # The usual "1" against "chr1": the resource names no contig of the reference.
        cls.nochr = rewrite_vcf(SMALL_TRUTH, p("nochr.vcf.gz"),
                                lambda l: l.replace("ID=chr", "ID=") if l.startswith("#") else l[3:])
        cls.elsewhere = rewrite_vcf(SMALL_TRUTH, p("elsewhere.vcf.gz"), shifted)

    def run_small(self, resource, param):
        out = os.path.join(self.work, "small")
        return common.run([DRIVER, "-r", REF, "--algo", "VarCal", "--vcf", SMALL, "--resource", resource,
                           "--resource_param", param, "--annotation", "QD", "--tranches_file", out + ".tranches",
                           out + ".recal.vcf.gz"])

    def test_resources(self):
        no_training = ("There is no training data for annotation QD for var_type SNP. Please remove QD from "
                       "annotations\n")
        cases = [
            (SMALL_TRUTH, "truth,trueth=true",
             "VarCal: --resource_param truth,trueth=true: unknown key trueth (the keys are known, training, bad, "
             "truth, consensus and prior)"),
            (SMALL_TRUTH, "truth,training=yes", "VarCal: --resource_param truth,training=yes: training=yes is "
                                                "neither true nor false"),
            (SMALL_TRUTH, "truth,training=true,prior=nan",
             "VarCal: --resource_param truth,training=true,prior=nan: prior nan is not a number"),
            (SMALL_TRUTH, "truth,training=true,prior=15x",
             "VarCal: --resource_param truth,training=true,prior=15x: prior 15x is not a number"),
            (SMALL_TRUTH, "truth,training=true,prior=-3",
             "VarCal: --resource_param truth,training=true,prior=-3: prior -3 is outside 0 to 3000 (phred scale)"),
            (self.nochr, TRUTH_PARAM,
             "The vcf file %s names no contig of the reference: it has 1, 2, 3, the reference has chr1, chr2, chr3\n"
             "VarCal: Contigs in vcf %s are not compatible with reference" % (self.nochr, self.nochr)),
            (SMALL_TRUTH, "truth,known=true,truth=true",
             no_training + "VarCal: no resource is a training resource: give one --resource_param with training=true"),
            (self.elsewhere, TRUTH_PARAM,
             no_training + "VarCal: none of the 11 collected sites of %s is at a site of the training resources "
             "(truth): do they hold sites of this call set, of its variant type (SNP), that PASS?" % SMALL),
        ]
        for resource, param, message in cases:
            with self.subTest(param=param, resource=os.path.basename(resource)):
                p = self.run_small(resource, param)
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn(message + "\n", p.err)
                self.assertFalse(os.path.exists(os.path.join(self.work, "small.recal.vcf.gz")))
        # The good case: the training run of the labelled call set with the same resource forms.
        _, good = trained("8")
        self.assertEqual(good.returncode, 0, good.err[-3000:])

    def test_gaussians_bounded_by_the_data(self):
        # Five training sites of one annotation fit one Gaussian (3 numbers each): said, and used.
        out = os.path.join(self.work, "bound")
        p = common.run([DRIVER, "-r", REF, "--algo", "VarCal", "--vcf", SMALL, "--resource", SMALL_TRUTH,
                        "--resource_param", TRUTH_PARAM, "--annotation", "QD", "--max_gaussians", "100000",
                        "--tranches_file", out + ".tranches", out + ".recal.vcf.gz"])
        lines = varcal_lines(p.err)
        self.assertIn("maxGaussians = 100000", lines)
        self.assertIn("VarCal: the positive model gets 1 Gaussian instead of 100000: its 5 training sites fit at "
                      "most 1 of 1 annotation (3 sites each)", lines)


class VarCalModelFaults(unittest.TestCase):
    """A model whose Gaussian collapses onto a nearly constant annotation is scored, with one warning line per model
    naming the Gaussian and the remedy (unless its VQSLODs go beyond the larger of 4000 and twice --min_accept_lod:
    "VarCal failed", then the reason and the remedy, as the unit tests show). A model left with a Gaussian on too few
    sites is trained again with fewer."""

    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("varcal_model_faults")
        # NC: one value at 99% of the sites, spread at the rest. A Gaussian collapses onto that value.
        rng = random.Random(5)

        def near_constant(line):
            if line.startswith("##INFO=<ID=QD"):
                return line + '##INFO=<ID=NC,Number=1,Type=Float,Description="Nearly constant">\n'
            if line.startswith("#"):
                return line
            value = 5.0 if rng.random() < 0.99 else rng.gauss(5, 3)
            return line.rstrip("\n") + ";NC=%.3f\n" % value

        cls.calls = rewrite_vcf(CALLS, os.path.join(cls.work, "nc.vcf.gz"), near_constant)

    def run_nc(self, name, *extra):
        out = os.path.join(self.work, name)
        p = common.run([DRIVER, "-r", REF, "-t", "4", "--algo", "VarCal", "--vcf", self.calls] + RESOURCES[:4] +
                       ["--annotation", "QD", "--annotation", "NC", "--annotation", "FS", "--annotation", "SOR"] +
                       list(extra) + ["--tranches_file", out + ".tranches", out + ".recal.vcf.gz"], timeout=600)
        return out, p

    def test_near_constant_annotation(self):
        # Each model warns once, naming the option that sizes it (the negative model's own when the two are equal)
        # and the share of its training sites on NC's common value, counted here from the sites the recalibration
        # VCF flags. Its scores, near -1000 to -2000, lie within the bound of VQSLODs (the larger of 4000 and twice
        # --min_accept_lod), whatever a small --min_accept_lod such as -500 says: the run goes on.
        warning = (r"^Warning: VarCal: Gaussian \d of %d of the %s model is ill-conditioned \(condition number about "
                   r"[0-9.]+e\+\d+\), with almost no spread in NC( \(\d more of its Gaussians (is|are) like it\))?: it "
                   r"is scored as it is, so VQSLODs near it can be extreme; use fewer %s \(this model had %d\)%s or "
                   r"leave out the annotation NC \(%s share one value of it\)$")
        below = r", a higher --bad_lod_thresh \(%d sites scored below -5\)"
        cases = [
            # options, (model, Gaussians, option) of each warning
            (["--max_gaussians", "4"], [("positive", 4, "--max_gaussians"), ("negative", 2, "--max_neg_gaussians")]),
            (["--max_gaussians", "2"], [("positive", 2, "--max_gaussians"), ("negative", 2, "--max_neg_gaussians")]),
            (["--max_gaussians", "2", "--min_accept_lod", "-500"], [("positive", 2, "--max_gaussians"),
                                                                     ("negative", 2, "--max_neg_gaussians")]),
            (["--max_gaussians", "1"], []),
        ]
        for extra, warnings in cases:
            with self.subTest(extra=extra):
                out, p = self.run_nc("nc" + "_".join(extra[1::2]), *extra)
                lines = varcal_lines(p.err)
                said = [l for l in lines if l.startswith("Warning") or l.startswith("VarCal: ")]
                self.assertEqual(len(said), len(warnings), said)
                self.assertEqual(p.returncode, 0, p.err[-3000:])
                negatives = int(re.search(r"^negative training data size (\d+)$", p.err, re.M).group(1))
                for line, (model, gaussians, option) in zip(said, warnings):
                    sites = training_sites(p.err, out + ".recal.vcf.gz", self.calls, ["QD", "NC", "FS", "SOR"], model)
                    self.assertRegex(line, warning % (gaussians, model, option, gaussians,
                                                      below % negatives if model == "negative" else "",
                                                      re.escape(share_text(sites["NC"]))))
                # Every number written is finite.
                for ext in (".recal.vcf.gz", ".tranches"):
                    text = read_text(out + ext).lower()
                    self.assertNotIn("nan", text, ext)
                    self.assertNotIn("inf", text.replace("info", ""), ext)
                self.assertEqual(len(data_lines(out + ".recal.vcf.gz")), scored_snps(self.calls))

    def test_gaussians_on_too_few_sites_are_trained_away(self):
        # At the default 8 Gaussians training leaves three of the positive model's on too few sites for a
        # covariance of 4 annotations, then one of the 5 left: trained again each time, said each time, and scored.
        out, p = self.run_nc("nc8")
        self.assertEqual(p.returncode, 0, p.err[-3000:])
        said = [l for l in varcal_lines(p.err) if l.startswith("VarCal: ")]
        self.assertEqual(said, [
            "VarCal: the positive model gets 5 Gaussians instead of 8: training left 3 of its 8 Gaussians on fewer "
            "sites than a covariance of 4 annotations needs (5; Gaussian 1 on 0.0); it is trained again",
            "VarCal: the positive model gets 4 Gaussians instead of 5: training left Gaussian 1 of 5 on 1.0 sites, "
            "fewer than a covariance of 4 annotations needs (5); it is trained again"])
        self.assertEqual(len(data_lines(out + ".recal.vcf.gz")), scored_snps(self.calls))


class ApplyVarCalSideInputs(unittest.TestCase):
    """The recalibration and tranches files must belong to the call set and to the model applied."""

    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("applyvarcal_side_inputs")
        cls.trained, p = trained("8")
        assert p.returncode == 0, p.err[-3000:]
        w = lambda n: os.path.join(cls.work, n)
        recal = cls.trained + ".recal.vcf.gz"
        cls.other = rewrite_vcf(recal, w("other.recal.vcf.gz"), shifted)
        first = []

        def drop_item(item):
            def edit(line):
                if line.startswith("#") or first:
                    return line
                first.append(line)
                return ";".join(i for i in line.rstrip("\n").split(";") if not i.startswith(item)) + "\n"
            return edit

        cls.novqslod = rewrite_vcf(recal, w("novqslod.recal.vcf.gz"), drop_item("VQSLOD="))
        cls.first = first[0].split("\t")[:2]
        first.clear()

        def bad_end(line):
            if line.startswith("#") or first:
                return line
            first.append(line)
            return line.replace("END=", "END=x", 1)

        cls.badend = rewrite_vcf(recal, w("badend.recal.vcf.gz"), bad_end)
        tranches = read_text(cls.trained + ".tranches")
        with open(w("indel.tranches"), "w") as f:
            f.write(tranches.replace("SNP", "INDEL"))
        lines = tranches.splitlines(True)
        cols = lines[3].split(",")
        cols[5] = "nan"
        with open(w("nan.tranches"), "w") as f:
            f.writelines(lines[:3] + [",".join(cols)] + lines[4:])

    def apply(self, recal=None, tranches=None, extra=()):
        cmd = [DRIVER, "-r", REF, "-t", "4", "--algo", "ApplyVarCal", "--vcf", CALLS, "--recal",
               recal or self.trained + ".recal.vcf.gz", "--tranches_file", tranches or self.trained + ".tranches",
               "--sensitivity", "99"] + list(extra) + [os.path.join(self.work, "out.vcf.gz")]
        return common.run(cmd, timeout=600)

    def test_files_that_do_not_belong(self):
        w = lambda n: os.path.join(self.work, n)
        chrom, pos = self.first
        cases = [
            ({}, None),
            ({"recal": CALLS}, "ApplyVarCal: %s is not a recalibration file from VarCal: its header defines no INFO "
                               "VQSLOD" % CALLS),
            ({"recal": self.other}, "ApplyVarCal: none of the "),
            ({"recal": self.novqslod}, "ApplyVarCal: recalibration file %s, record %s:%s: no INFO VQSLOD"
             % (self.novqslod, chrom, pos)),
            ({"recal": self.badend}, "ApplyVarCal: recalibration file %s, record %s:%s: END x"
             % (self.badend, chrom, pos)),
            ({"tranches": w("indel.tranches")}, "ApplyVarCal: tranches file %s holds tranches of the INDEL model "
                                                "(VQSRTrancheINDEL99.90to100.00), but --var_type is SNP"
             % w("indel.tranches")),
            ({"tranches": w("nan.tranches")}, "Unsupported tranche file %s\nline 4: targetTruthSensitivity and "
                                              "minVQSLod must be finite numbers" % w("nan.tranches")),
        ]
        for kw, message in cases:
            with self.subTest(**kw):
                out = os.path.join(self.work, "out.vcf.gz")
                if os.path.exists(out):
                    os.remove(out)
                p = self.apply(**kw)
                if message is None:
                    self.assertEqual(p.returncode, 0, p.err[-3000:])
                    self.assertNotIn("Warning", p.err)
                    continue
                self.assertEqual(p.returncode, 1, p.err[-3000:])
                self.assertIn(message, p.err)
                self.assertEqual(p.err.count("ApplyVarCal: "), 1 if "ApplyVarCal" in message else 0, p.err)
        # A NUL byte in a record or a header line of the recalibration file is refused, naming it.
        recal = self.trained + ".recal.vcf.gz"
        first = []

        def nul_info(line):
            if line.startswith("#") or first:
                return line
            first.append(line.split("\t")[:2])
            return line.replace("VQSLOD=", "VQSLOD=\0", 1)

        nul = rewrite_vcf(recal, w("nul.recal.vcf.gz"), nul_info)
        p = self.apply(recal=nul)
        self.assertEqual(p.returncode, 1, p.err[-3000:])
        self.assertIn("Corrupted vcf file %s, record at %s:%s: the line holds a NUL byte\n" % (nul, *first[0]), p.err)
        nulhead = rewrite_vcf(recal, w("nulhead.recal.vcf.gz"),
                              lambda l: l.replace("##INFO=<ID=VQSLOD", "##INFO=<ID=VQS\0LOD", 1))
        p = self.apply(recal=nulhead)
        self.assertEqual(p.returncode, 1, p.err[-3000:])
        self.assertRegex(p.err, r"VCF file %s is not a text file: line \d+ holds a NUL byte\n" % re.escape(nulhead))
        # A recalibration file of other sites: every scored site is named as missing, none is filtered.
        p = self.apply(recal=self.other)
        self.assertRegex(p.err, r"ApplyVarCal: none of the \d+ sites of %s that VarCal scores has a record in %s "
                                r"\(the first is chr1:\d+ [ACGT]>[ACGT.,]+\): the recalibration file comes from another "
                                r"call set, or from another --var_type or --ignore_input_filters"
                         % (re.escape(CALLS), re.escape(self.other)))


class ApplyVarCalLineEnds(unittest.TestCase):
    """Recalibration and call-set files written with "\r\n" ends give the output of the same files with "\n"."""

    def test_crlf_files(self):
        work = common.workdir("applyvarcal_line_ends")
        trained_, p = trained("8")
        assert p.returncode == 0, p.err[-3000:]
        recal = trained_ + ".recal.vcf.gz"
        crlf = lambda l: l.replace("\n", "\r\n")
        files = {"recal": rewrite_vcf(recal, os.path.join(work, "crlf.recal.vcf.gz"), crlf),
                 "vcf": rewrite_vcf(CALLS, os.path.join(work, "crlf.calls.vcf.gz"), crlf)}

        def apply(name, vcf, recal_):
            out = os.path.join(work, name + ".vcf.gz")
            common.run([DRIVER, "-r", REF, "-t", "4", "--algo", "ApplyVarCal", "--vcf", vcf, "--recal", recal_,
                        "--tranches_file", trained_ + ".tranches", "--sensitivity", "99", out], check=True,
                       timeout=600)
            with gzip.open(out, "rt") as f:
                text = f.read()
            # Every line but the one naming the command, whose file names differ.
            return [l for l in text.splitlines(True) if not l.startswith("##ApplyVarCal")]

        lf = apply("lf", CALLS, recal)
        for label, vcf, recal_ in (("recal", CALLS, files["recal"]), ("vcf", files["vcf"], recal),
                                   ("both", files["vcf"], files["recal"])):
            with self.subTest(crlf=label):
                got = apply(label, vcf, recal_)
                self.assertFalse(any("\r" in l for l in got))
                self.assertEqual(got, lf)


class ApplyVarCalRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("applyvarcal")
        cls.trained, p = trained("8")
        assert p.returncode == 0, p.err[-3000:]

    def apply(self, *extra, threads="2", vcf=CALLS, recal=None, tranches=None, out=None):
        cmd = [DRIVER, "-r", REF, "-t", threads, "--algo", "ApplyVarCal", "--vcf", vcf]
        if recal is not False:
            cmd += ["--recal", recal or self.trained + ".recal.vcf.gz"]
        cmd += ["--tranches_file", tranches or self.trained + ".tranches"] + list(extra)
        cmd.append(out or os.path.join(self.work, "out.vcf.gz"))
        return common.run(cmd, timeout=600)

    def test_tranche_filtering(self):
        outs = {}
        for threads in ("1", "8"):
            outs[threads] = os.path.join(self.work, "applied%s.vcf.gz" % threads)
            p = self.apply("--sensitivity", "99", threads=threads, out=outs[threads])
            self.assertEqual(p.returncode, 0, p.err[-3000:])
        self.assertEqual(read_text(outs["1"]), read_text(outs["8"]))
        v = common.run(["bcftools", "view", "-H", outs["8"]])
        self.assertEqual(v.returncode, 0)
        self.assertEqual(v.err, "")
        records = data_lines(outs["8"])
        self.assertEqual(len(records), len(data_lines(CALLS)))
        text = read_text(outs["8"])
        rows = tranche_rows(self.trained + ".tranches")
        self.assertIn("##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for SNP model at VQS Lod < " %
                      rows[100.0]["name"], text)
        self.assertNotIn(rows[90.0]["name"] + ",", text)
        cut = rows[99.0]["minVQSLod"]
        recal = sum(1 for r in data_lines(self.trained + ".recal.vcf.gz")
                    if float(info_value(r.split("\t")[7], "VQSLOD")) >= cut)
        passing = 0
        for r in records:
            f = r.split("\t")
            if f[6] == "PASS" and info_value(f[7], "VQSLOD") is not None:
                passing += 1
                self.assertIsNone(info_value(f[7], "END"), "END of the recalibration record is not copied")
        self.assertEqual(passing, recal)
        self.assertEqual(common.run(["tabix", "-l", outs["8"]]).out.split(), ["chr1", "chr2", "chr3"])

    def test_level_between_tranches(self):
        # A level that is not a tranche's takes the next higher tranche, and says which: one line, the filter the same
        # as at that tranche's level.
        tranches = self.trained + ".tranches"
        text = read_text(tranches)
        cut = {float(l.split(",")[0]): l.split(",")[5] for l in text.splitlines()[3:]}
        cases = [("95", 99.0), ("99", None), ("99.5", 99.9), ("99.95", 100.0), ("90", None)]
        outputs = {}
        for level, used in cases:
            with self.subTest(level=level):
                out = os.path.join(self.work, "level%s.vcf.gz" % level)
                p = self.apply("--sensitivity", level, out=out)
                self.assertEqual(p.returncode, 0, p.err[-3000:])
                said = [l for l in p.err.splitlines() if l.startswith("ApplyVarCal: ")]
                if used is None:
                    self.assertEqual(said, [])
                else:
                    self.assertEqual(said, ["ApplyVarCal: --sensitivity %s uses the tranche at %.2f in %s (the lowest "
                                            "at or above it): records with a VQSLOD below %s are filtered"
                                            % (level, used, tranches, cut[used])])
                outputs[level] = [l.split("\t")[6] for l in data_lines(out)]
        self.assertEqual(outputs["95"], outputs["99"])
        self.assertNotEqual(outputs["99.5"], outputs["99"])

    def test_errors(self):
        cases = [
            (["--sensitivity", "99", "--vqslod_cutoff", "0"], {}, "ApplyVarCal: cannot set both --sensitivity and --vqslod_cutoff"),
            ([], {"recal": False}, "ApplyVarCal: missing option --recal"),
            (["--sensitivity", "abc"], {}, "ApplyVarCal: invalid sensitivity abc"),
        ]
        for extra, kw, message in cases:
            p = self.apply(*extra, **kw)
            self.assertEqual(p.returncode, 1, extra)
            self.assertEqual(p.err.strip().splitlines()[-1], message)
        p = common.run([DRIVER, "-r", REF, "--shard", "chr1", "--algo", "ApplyVarCal", "--vcf", CALLS, "--recal",
                        self.trained + ".recal.vcf.gz", "--tranches_file", self.trained + ".tranches",
                        os.path.join(self.work, "shard.vcf.gz")])
        self.assertEqual(p.returncode, 1)
        self.assertIn("Algo ApplyVarCal does not support sharded traversal mode", p.err)

    def test_cutoff_cases(self):
        head = ("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2300000>\n##contig=<ID=chr2,length=1200000>\n"
                "##contig=<ID=chr3,length=300000>\n##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
                "##FILTER=<ID=LOW_VQSLOD,Description=\"old\">\n"
                "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        calls = [
            "chr1\t100\t.\tA\tG\t50\tPASS\tQD=3\n",         # -0.5: below the cut-off
            "chr1\t200\t.\tA\tG\t50\tLowQual\tQD=3\n",      # 3: LowQual stays alone
            "chr1\t300\t.\tA\t.\t50\tPASS\tQD=3\n",         # monomorphic: copied
            "chr1\t400\t.\tA\t<DEL>\t50\tPASS\tEND=600\n",  # its own END kept, VQSLOD -2
            "chr1\t500\t.\tA\tG\t50\tLowQual\tQD=3\n",      # -1: both codes
            "chr1\t700\t.\tA\tG\t50\t.\tQD=3\n",            # 0: PASS
            "chr1\t800\t.\tA\tG\t50\t.\tQD=3\n",            # recal record of another END: unchanged
        ]
        recal = [("chr1", 100, 100, "-0.5"), ("chr1", 200, 200, "3"), ("chr1", 400, 400, "-2"),
                 ("chr1", 500, 500, "-1"), ("chr1", 700, 700, "0"), ("chr1", 800, 805, "4")]
        vcf = os.path.join(self.work, "cases.vcf")
        with open(vcf, "w") as f:
            f.write(head + "".join(calls))
        rv = os.path.join(self.work, "cases.recal.vcf")
        with open(rv, "w") as f:
            f.write("##fileformat=VCFv4.2\n##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"x\">\n"
                    "##contig=<ID=chr1,length=2300000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
            for c, pos, end, lod in recal:
                f.write("%s\t%d\t.\tN\t<VQSR>\t.\t.\tEND=%d;VQSLOD=%s;culprit=QD\n" % (c, pos, end, lod))
        for path in (vcf, rv):
            common.run(["bgzip", "-f", path], check=True)
            common.run(["tabix", "-f", "-p", "vcf", path + ".gz"], check=True)
        out = os.path.join(self.work, "cases.out.vcf.gz")
        p = self.apply("--var_type", "BOTH", vcf=vcf + ".gz", recal=rv + ".gz", out=out)
        self.assertEqual(p.returncode, 0, p.err)
        # 800 is the one site VarCal scores (FILTER "." or PASS) that the recalibration file leaves out;
        # the LowQual sites were not scored, so theirs are not missed.
        self.assertEqual([l for l in p.err.splitlines() if l.startswith("Warning")],
                         ["Warning: ApplyVarCal: 1 of the 4 sites of %s that VarCal scores have no record in %s "
                          "(the first is chr1:800 A>G); their FILTER is left as it was" % (vcf + ".gz", rv + ".gz")])
        text = read_text(out)
        self.assertIn('##FILTER=<ID=LOW_VQSLOD,Description="VQSLOD < 0.000000">\n', text)
        self.assertNotIn("old", text)
        got = [l.split("\t") for l in data_lines(out)]
        self.assertEqual([(g[1], g[4], g[6]) for g in got],
                         [("100", "G", "LOW_VQSLOD"), ("200", "G", "LowQual"), ("300", ".", "PASS"),
                          ("400", "<DEL>", "LOW_VQSLOD"), ("500", "G", "LowQual;LOW_VQSLOD"), ("700", "G", "PASS"),
                          ("800", "G", ".")])
        self.assertEqual(got[3][7], "END=600;VQSLOD=-2;culprit=QD")
        self.assertEqual(got[0][7], "QD=3;VQSLOD=-0.5;culprit=QD")
        self.assertEqual(got[6][7], "QD=3")
        # With the list VarCal was given, LowQual sites were scored: their score's verdict replaces LowQual.
        p = self.apply("--var_type", "BOTH", "--ignore_input_filters", "LowQual", vcf=vcf + ".gz", recal=rv + ".gz",
                       out=out)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("1 of the 6 sites", p.err)
        self.assertEqual([(g[1], g[6]) for g in (l.split("\t") for l in data_lines(out))],
                         [("100", "LOW_VQSLOD"), ("200", "PASS"), ("300", "PASS"), ("400", "LOW_VQSLOD"),
                          ("500", "LOW_VQSLOD"), ("700", "PASS"), ("800", ".")])


if __name__ == "__main__":
    common.main()

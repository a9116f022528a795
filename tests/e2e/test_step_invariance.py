"""Every algo that writes a file writes the same whatever the step and window lengths, the thread count, the
other algos of its pass and the shards the run is cut into: one table row per algo output, run on the step-edge
sample, whose variants, indels, duplicate pairs and spliced pairs sit on the edges these runs cut."""
import concurrent.futures
import gzip
import os
import shutil
import unittest

import common

DRIVER = common.binary("driver")
FX = common.fixture("steps")
REF = os.path.join(FX, "ref.fa")
NORMAL = os.path.join(FX, "normal.bam")
TUMOR = os.path.join(FX, "tumor.bam")
TRUTH = os.path.join(FX, "truth.vcf.gz")
TARGETS = os.path.join(FX, "targets.interval_list")
CALLS = os.path.join(FX, "calls.vcf.gz")
RESOURCE = os.path.join(FX, "resource.vcf.gz")
CONTIGS = ["chr1", "chr2", "chr3"]

# The layout every other run is compared with, and the layouts compared: a short step, an odd step with an
# odd window, and one thread.
BASE = ["-t", "8"]
LAYOUTS = [
    ("steps 5000", ["-t", "8", "--shard_param", "5000"]),
    ("steps 7001/333", ["-t", "8", "--shard_param", "7001/333"]),
    ("one thread", ["-t", "1", "--shard_param", "5000"]),
]
# Three shards; the first edge lies inside the cluster of variants and duplicate pairs around chr1:20,500.
SHARDS = ["chr1:1-20500", "chr1:20501-40000,chr2:1-14000", "chr2:14001-30000,chr3,NO_COOR"]
WORKERS = 6

# Inputs made by a first run (see setUpClass), by name.
PREP = {}

TNPAIR = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]
TNSNV_TRACKS = ["stdcov", "q20cov", "power", "tumor_depth", "normal_depth"]
VARCAL = ["--resource", RESOURCE, "--resource_param", "truth,known=false,training=true,truth=true,prior=15.0",
          "--annotation", "QD", "--annotation", "MQ", "--annotation", "FS", "--annotation", "SOR",
          "--max_gaussians", "2"]


class Row:
    """One algo: its inputs ("normal", "pair", "recalibrated" or "none"), the group of algos it shares a pass
    with, its arguments for an output stem, its outputs (suffix, kind), and how a user joins its shards
    ("bam", "merge", "concat", "lines", "score"), or the message refusing --shard. interval_refusal:
    the message refusing --interval, when the algo refuses it."""

    def __init__(self, name, inputs, args, outputs, shards, interval_refusal=None, plain_parts=True):
        self.name = name
        self.inputs = inputs
        self.args = args
        self.outputs = outputs
        self.shards = shards
        self.interval_refusal = interval_refusal
        self.plain_parts = plain_parts  # the shard pieces are files of the output's kind (not partial files)

    def algo(self):
        return self.args("x")[1]


def metric(name, suffix=".txt", extra=()):
    return Row(name, "normal", lambda o: ["--algo", name] + list(extra) + [o + suffix], [(suffix, "text")],
               "Algo %s does not support sharded traversal mode" % name)


def hc(mode):
    return Row("Haplotyper " + mode, "normal",
               lambda o: ["--algo", "Haplotyper", "--emit_mode", mode, o + ".vcf.gz"], [(".vcf.gz", "vcf")], "merge",
               plain_parts=mode != "gvcf")


ROWS = [
    Row("ReadWriter", "normal", lambda o: ["--algo", "ReadWriter", o + ".bam"], [(".bam", "bam")], "bam"),
    Row("LocusCollector", "normal", lambda o: ["--algo", "LocusCollector", "--fun", "score_info", o + ".score.gz"],
        [(".score.gz", "text")], "score", "LocusCollector: interval not supported."),
    Row("LocusCollector (table form)", "normal",
        lambda o: ["--algo", "LocusCollector", "--fun", "score_info", "--score_info_format", "table", o + ".score"],
        [(".score", "bytes")], "score", "LocusCollector: interval not supported."),
    Row("Dedup", "normal",
        lambda o: ["--algo", "Dedup", "--score_info", PREP["score"], "--metrics", o + ".metrics", o + ".bam"],
        [(".bam", "bam"), (".metrics", "text")], "bam"),
    Row("Realigner", "normal", lambda o: ["--algo", "Realigner", "-k", TRUTH, o + ".bam"], [(".bam", "bam")], "bam",
        "Realigner: interval is not supported"),
    Row("QualCal", "normal", lambda o: ["--algo", "QualCal", "-k", TRUTH, o + ".table"], [(".table", "text")],
        "merge", plain_parts=False),
    Row("-q (QualCal table applied)", "recalibrated", lambda o: ["--algo", "ReadWriter", o + ".bam"],
        [(".bam", "bam")], "bam"),
    Row("RNASplitReadsAtJunction", "normal",
        lambda o: ["--algo", "RNASplitReadsAtJunction", "--reassign_mapq", "255:60", o + ".bam"], [(".bam", "bam")],
        "bam"),
    Row("Genotyper", "normal", lambda o: ["--algo", "Genotyper", "--var_type", "both", o + ".vcf.gz"],
        [(".vcf.gz", "vcf")], "concat"),
    hc("variant"),
    hc("confident"),
    hc("all"),
    hc("gvcf"),
    # Callers of one kind with other options in the same pass as the rows above: neither's options (ploidy,
    # annotations, base quality, indel model, GQ bands) may reach the other's records or header.
    Row("Haplotyper (other options)", "normal",
        lambda o: ["--algo", "Haplotyper", "--ploidy", "1", "--annotation", "!QD", "--annotation", "ClippingRankSum",
                   "--pcr_indel_model", "none", "--min_base_qual", "20", "--call_conf", "10", "--emit_conf", "10",
                   o + ".vcf.gz"], [(".vcf.gz", "vcf")], "merge"),
    Row("Haplotyper gvcf (other options)", "normal",
        lambda o: ["--algo", "Haplotyper", "--emit_mode", "gvcf", "--gq_bands", "1-99/7", "--phasing", "0",
                   "--trim_soft_clip", o + ".vcf.gz"], [(".vcf.gz", "vcf")], "merge", plain_parts=False),
    Row("Genotyper (other options)", "normal",
        lambda o: ["--algo", "Genotyper", "--ploidy", "1", "--var_type", "both", "--min_base_qual", "25",
                   "--annotation", "ClippingRankSum", "--annotation", "!FS", o + ".vcf.gz"], [(".vcf.gz", "vcf")],
        "concat"),
    Row("GVCFtyper", "none",
        lambda o: ["--algo", "GVCFtyper", "-v", PREP["normal.g"], "-v", PREP["tumor.g"], o + ".vcf.gz"],
        [(".vcf.gz", "vcf")], "merge"),
    Row("VarCal", "none",
        lambda o: ["--algo", "VarCal", "--vcf", CALLS] + VARCAL + ["--tranches_file", o + ".tranches", "--plot_file",
                                                                   o + ".plot", o + ".recal.vcf.gz"],
        [(".recal.vcf.gz", "vcf"), (".tranches", "text"), (".plot", "text")],
        "Algo VarCal does not support sharded traversal mode"),
    Row("ApplyVarCal", "none",
        lambda o: ["--algo", "ApplyVarCal", "--vcf", CALLS, "--recal", PREP["recal"], "--tranches_file",
                   PREP["tranches"], "--sensitivity", "99", o + ".vcf.gz"],
        [(".vcf.gz", "vcf")], "Algo ApplyVarCal does not support sharded traversal mode"),
    Row("VariantEvaluator", "none",
        lambda o: ["--algo", "VariantEvaluator", "--eval", PREP["normal"], "--comp", TRUTH, o + ".txt"],
        [(".txt", "text")], "Algo VariantEvaluator does not support sharded traversal mode"),
    metric("AlignmentStat"),
    metric("MeanQualityByCycle"),
    metric("QualDistribution"),
    Row("GCBias", "normal", lambda o: ["--algo", "GCBias", "--summary", o + ".summary", o + ".txt"],
        [(".txt", "text"), (".summary", "text")], "Algo GCBias does not support sharded traversal mode"),
    metric("InsertSizeMetricAlgo"),
    metric("HsMetricAlgo", extra=("--targets_list", TARGETS, "--baits_list", TARGETS)),
    Row("CoverageMetrics", "normal", lambda o: ["--algo", "CoverageMetrics", o + ".cov"],
        [(".cov" + s, "text") for s in ("", ".sample_summary", ".sample_statistics", ".sample_interval_summary",
                                        ".sample_interval_statistics", ".sample_cumulative_coverage_counts",
                                        ".sample_cumulative_coverage_proportions")],
        "Algo CoverageMetrics does not support sharded traversal mode"),
    Row("TNsnv", "pair",
        lambda o: ["--algo", "TNsnv"] + TNPAIR + ["--call_stats_out", o + ".stats"] +
        [x for t in TNSNV_TRACKS for x in ("--%s_out" % t, "%s.%s" % (o, t))] + [o + ".vcf.gz"],
        [(".vcf.gz", "vcf"), (".stats", "text")] + [("." + t, "wiggle") for t in TNSNV_TRACKS], "concat"),
    Row("TNhaplotyper", "pair", lambda o: ["--algo", "TNhaplotyper"] + TNPAIR + [o + ".vcf.gz"],
        [(".vcf.gz", "vcf")], "concat"),
    Row("TNhaplotyper (other options)", "pair",
        lambda o: ["--algo", "TNhaplotyper"] + TNPAIR + ["--min_base_qual", "15", "--pcr_indel_model", "none",
                                                         "--min_tumor_lod", "4", o + ".vcf.gz"],
        [(".vcf.gz", "vcf")], "concat"),
    Row("TNhaplotyperNovo", "pair", lambda o: ["--algo", "TNhaplotyperNovo"] + TNPAIR + [o + ".vcf.gz"],
        [(".vcf.gz", "vcf")], "concat"),
    Row("TNsv", "pair", lambda o: ["--algo", "TNsv"] + TNPAIR + [o + ".txt"], [(".txt", "text")], "lines"),
    Row("TNnovo", "pair", lambda o: ["--algo", "TNnovo"] + TNPAIR + [o + ".vcf.gz"], [(".vcf.gz", "vcf")],
        "Algo TNnovo does not support sharded traversal mode"),
]

# Algos that share a pass with a group's rows without being compared themselves.
COMPANY_EXTRA = {
    "recalibrated": lambda o: ["--algo", "Haplotyper", o + "_hc.vcf.gz", "--algo", "QualDistribution", o + "_qd.txt"],
}


def inputs_of(kind):
    if kind == "normal":
        return ["-i", NORMAL]
    if kind == "recalibrated":
        return ["-i", NORMAL, "-q", PREP["table"]]
    if kind == "pair":
        return ["-i", TUMOR, "-i", NORMAL]
    return []


def driver(args, timeout=300):
    return common.run([DRIVER] + args, timeout=timeout)


def read_text(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        return f.read()


def faults_of_vcf(path):
    """What is wrong with a VCF file: bcftools and tabix complaints, records repeated or out of order."""
    faults = []
    p = common.run(["bcftools", "view", "--no-version", "-H", path])
    if p.returncode != 0 or p.err:
        faults.append("bcftools view: %s" % p.err.strip()[:300])
    if path.endswith(".gz"):
        t = common.run(["tabix", "-l", path])
        if t.returncode != 0 or t.err:
            faults.append("tabix: %s" % t.err.strip()[:300])
    order = {c: i for i, c in enumerate(CONTIGS)}
    last, seen = None, set()
    for line in p.out.splitlines():
        f = line.split("\t")
        key = (order.get(f[0], len(order)), int(f[1]))
        record = (f[0], f[1], f[3], f[4])
        if last is not None and key < last:
            faults.append("out of order: %s:%s" % (f[0], f[1]))
        if record in seen:
            faults.append("repeated: %s:%s %s>%s" % record)
        seen.add(record)
        last = key
    return faults


def content(path, kind):
    """(faults, comparable text) of one output: header lines that hold the command line or a date left out."""
    if not os.path.exists(path):
        return ["missing"], ""
    if kind == "bytes":
        with open(path, "rb") as f:
            return [], f.read().hex()
    if kind == "bam":
        q = common.run(["samtools", "quickcheck", path])
        faults = ["samtools quickcheck failed"] if q.returncode != 0 else []
        return faults, common.run(["samtools", "view", path]).out
    text = read_text(path)
    if kind == "wiggle":
        return [], expand_wiggle(text)
    faults = faults_of_vcf(path) if kind == "vcf" else []
    kept = [l for l in text.splitlines() if not (l.startswith("##") and ("CommandLine" in l or "Date=" in l))]
    return faults, "\n".join(kept)


def expand_wiggle(text):
    """A coverage track as its track lines and one "contig position value" line per position: the fixedStep
    lines that start each block are where a file is cut, not what it says."""
    out, contig, pos = [], None, 0
    for line in text.splitlines():
        if line.startswith("track"):
            out.append(line)
        elif line.startswith("fixedStep"):
            f = dict(item.split("=", 1) for item in line.split()[1:])
            contig, pos = f["chrom"], int(f["start"])
        else:
            out.append("%s %d %s" % (contig, pos, line))
            pos += 1
    return "\n".join(out)


def first_difference(a, b):
    al, bl = a.splitlines(), b.splitlines()
    for i in range(max(len(al), len(bl))):
        x = al[i] if i < len(al) else "<end>"
        y = bl[i] if i < len(bl) else "<end>"
        if x != y:
            return "line %d:\n  %s\n  %s" % (i + 1, x[:300], y[:300])
    return ""


class StepInvariance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("step_invariance")
        w = cls.work
        # Inputs of the rows that read an earlier run's output.
        prep = [
            ["-t", "8", "-r", REF, "-i", NORMAL, "--algo", "LocusCollector", "--fun", "score_info",
             os.path.join(w, "score.gz"), "--algo", "QualCal", "-k", TRUTH, os.path.join(w, "recal.table"),
             "--algo", "Haplotyper", "--emit_mode", "gvcf", os.path.join(w, "normal.g.vcf.gz"), "--algo", "Haplotyper",
             os.path.join(w, "normal.vcf.gz")],
            ["-t", "8", "-r", REF, "-i", TUMOR, "--algo", "Haplotyper", "--emit_mode", "gvcf",
             os.path.join(w, "tumor.g.vcf.gz")],
            ["-t", "8", "-r", REF, "--algo", "VarCal", "--vcf", CALLS] + VARCAL +
            ["--tranches_file", os.path.join(w, "vc.tranches"), os.path.join(w, "vc.recal.vcf.gz")],
        ]
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            for p in pool.map(driver, prep):
                assert p.returncode == 0, p.err[-3000:]
        PREP.update(score=os.path.join(w, "score.gz"), table=os.path.join(w, "recal.table"),
                    **{"normal.g": os.path.join(w, "normal.g.vcf.gz"), "tumor.g": os.path.join(w, "tumor.g.vcf.gz")},
                    normal=os.path.join(w, "normal.vcf.gz"), recal=os.path.join(w, "vc.recal.vcf.gz"),
                    tranches=os.path.join(w, "vc.tranches"))

        # Every run of every row, and one pass per group with all its rows, at once.
        cls.runs = {}
        jobs = {}
        for i, row in enumerate(ROWS):
            d = os.path.join(w, "r%02d" % i)
            os.makedirs(d)
            base = ["-r", REF] + inputs_of(row.inputs)
            jobs[(i, "alone")] = BASE + base + row.args(os.path.join(d, "alone"))
            for name, layout in LAYOUTS:
                jobs[(i, name)] = layout + base + row.args(os.path.join(d, name.replace(" ", "_").replace("/", "_")))
            if row.shards in ("bam", "merge", "concat", "lines", "score"):
                for k, shard in enumerate(SHARDS):
                    jobs[(i, "shard%d" % k)] = BASE + ["--shard", shard] + base + row.args(os.path.join(d, "part%d" % k))
            else:
                jobs[(i, "shard refused")] = BASE + ["--shard", SHARDS[0]] + base + row.args(os.path.join(d, "refused"))
            if row.interval_refusal:
                jobs[(i, "interval refused")] = BASE + ["--interval", "chr1:1-5000"] + base + row.args(
                    os.path.join(d, "interval"))
        for group in sorted({r.inputs for r in ROWS}):
            args = BASE + ["-r", REF] + inputs_of(group)
            for i, row in enumerate(ROWS):
                if row.inputs == group:
                    args += row.args(os.path.join(w, "r%02d" % i, "company"))
            if group in COMPANY_EXTRA:
                args += COMPANY_EXTRA[group](os.path.join(w, "extra_" + group))
            jobs[(group, "company")] = args
        keys = list(jobs)
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            for key, p in zip(keys, pool.map(driver, [jobs[k] for k in keys])):
                cls.runs[key] = p

        # Shards joined as a user joins them.
        joins = {}
        for i, row in enumerate(ROWS):
            d = os.path.join(w, "r%02d" % i)
            parts = lambda suffix: [os.path.join(d, "part%d%s" % (k, suffix)) for k in range(len(SHARDS))]
            joined = os.path.join(d, "joined")
            if row.shards == "bam":
                suffix = row.outputs[0][0]
                inputs = []
                for p in parts(suffix):
                    inputs += ["-i", p]
                joins[(i, suffix)] = [DRIVER, "-t", "8", "-r", REF] + inputs + ["--algo", "ReadWriter",
                                                                                joined + suffix]
                if row.algo() == "Dedup":
                    joins[(i, ".metrics")] = [DRIVER, "--algo", "Dedup", "--merge", joined + ".metrics"] + parts(
                        ".metrics")
            elif row.shards == "merge":
                suffix = row.outputs[0][0]
                joins[(i, suffix)] = [DRIVER, "--algo", row.algo(), "--merge", joined + suffix] + parts(suffix)
            elif row.shards == "score":
                # Score-info pieces go to Dedup together, in place of the whole file.
                suffix = row.outputs[0][0]
                args = [DRIVER, "-t", "8", "-r", REF, "-i", NORMAL, "--algo", "Dedup"]
                for p in parts(suffix):
                    args += ["--score_info", p]
                joins[(i, "dedup")] = args + [joined + ".dedup.bam"]
                joins[(i, "dedup whole")] = [DRIVER, "-t", "8", "-r", REF, "-i", NORMAL, "--algo", "Dedup",
                                             "--score_info", os.path.join(d, "alone" + suffix),
                                             os.path.join(d, "alone.dedup.bam")]
            elif row.shards == "concat":
                joins[(i, ".vcf.gz")] = ["bcftools", "concat", "--no-version", "-Oz", "-o", joined + ".vcf.gz"] + parts(
                    ".vcf.gz")
        cls.joins = {}
        for i, row in enumerate(ROWS):
            if not all(cls.runs[(i, "shard%d" % k)].returncode == 0 for k in range(len(SHARDS))
                       if (i, "shard%d" % k) in cls.runs):
                continue
            d = os.path.join(w, "r%02d" % i)
            if row.shards == "lines":
                with open(os.path.join(d, "joined.txt"), "w") as out:
                    for k in range(len(SHARDS)):
                        out.write(read_text(os.path.join(d, "part%d.txt" % k)))
            if row.algo() == "TNsnv":
                # The call statistics and the tracks: the first part whole, the head lines of the others
                # (two column lines, one track line) left out.
                for suffix, head in [(".stats", 2)] + [("." + t, 1) for t in TNSNV_TRACKS]:
                    with open(os.path.join(d, "joined" + suffix), "w") as out:
                        for k in range(len(SHARDS)):
                            lines = read_text(os.path.join(d, "part%d%s" % (k, suffix))).splitlines(True)
                            out.writelines(lines if k == 0 else lines[head:])
        keys = [k for k in joins if all(cls.runs.get((k[0], "shard%d" % s)) is None or
                                        cls.runs[(k[0], "shard%d" % s)].returncode == 0 for s in range(len(SHARDS)))]
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            for key, p in zip(keys, pool.map(lambda k: common.run(joins[k], timeout=300), keys)):
                cls.joins[key] = p
        for key, p in cls.joins.items():
            if p.returncode == 0 and ROWS[key[0]].shards == "concat":
                cls.joins[key] = common.run(["tabix", "-p", "vcf", os.path.join(w, "r%02d" % key[0], "joined.vcf.gz")])

    def check_same(self, row, label, stem, reference, records_only=False):
        """Each output of row at stem: sound, and the same as the reference outputs (only the data lines of a
        VCF that bcftools wrote, with a header of its own)."""
        for suffix, kind in row.outputs:
            with self.subTest(row=row.name, run=label, output=suffix):
                faults, text = content(stem + suffix, kind)
                self.assertEqual(faults, [], stem + suffix)
                want = reference[suffix]
                if records_only and kind == "vcf":
                    want, text = (
                        "\n".join(l for l in t.splitlines() if not l.startswith("#")) for t in (want, text))
                self.assertTrue(text == want, first_difference(want, text))

    def test_rows(self):
        for i, row in enumerate(ROWS):
            d = os.path.join(self.work, "r%02d" % i)
            alone = self.runs[(i, "alone")]
            with self.subTest(row=row.name, run="alone"):
                self.assertEqual(alone.returncode, 0, alone.err[-2000:])
            if alone.returncode != 0:
                continue
            reference = {}
            for suffix, kind in row.outputs:
                faults, reference[suffix] = content(os.path.join(d, "alone" + suffix), kind)
                with self.subTest(row=row.name, run="alone", output=suffix):
                    self.assertEqual(faults, [])
                    self.assertTrue(reference[suffix])
            for name, _ in LAYOUTS:
                p = self.runs[(i, name)]
                with self.subTest(row=row.name, run=name):
                    self.assertEqual(p.returncode, 0, p.err[-2000:])
                self.check_same(row, name, os.path.join(d, name.replace(" ", "_").replace("/", "_")), reference)
            company = self.runs[(row.inputs, "company")]
            with self.subTest(row=row.name, run="company"):
                self.assertEqual(company.returncode, 0, company.err[-2000:])
            self.check_same(row, "company", os.path.join(d, "company"), reference)
            self.check_shards(i, row, d, reference)
            if row.interval_refusal:
                p = self.runs[(i, "interval refused")]
                with self.subTest(row=row.name, run="interval"):
                    self.assertNotEqual(p.returncode, 0)
                    self.assertIn(row.interval_refusal, p.err)

    def check_shards(self, i, row, d, reference):
        if row.shards not in ("bam", "merge", "concat", "lines", "score"):
            p = self.runs[(i, "shard refused")]
            with self.subTest(row=row.name, run="shards"):
                self.assertNotEqual(p.returncode, 0)
                self.assertIn(row.shards, p.err)
            return
        for k in range(len(SHARDS)):
            p = self.runs[(i, "shard%d" % k)]
            with self.subTest(row=row.name, run="shard %s" % SHARDS[k]):
                self.assertEqual(p.returncode, 0, p.err[-2000:])
                for suffix, kind in row.outputs:
                    if row.plain_parts:
                        self.assertEqual(content(os.path.join(d, "part%d%s" % (k, suffix)), kind)[0], [])
        for key, p in self.joins.items():
            if key[0] == i:
                with self.subTest(row=row.name, run="join %s" % key[1]):
                    self.assertEqual(p.returncode, 0, p.err[-2000:])
        if row.shards == "score":
            faults, whole = content(os.path.join(d, "alone.dedup.bam"), "bam")
            self.assertEqual(faults, [])
            self.check_same(Row(row.name, "", None, [(".dedup.bam", "bam")], ""), "shards joined",
                            os.path.join(d, "joined"), {".dedup.bam": whole})
            return
        self.check_same(row, "shards joined", os.path.join(d, "joined"), reference, records_only=row.shards == "concat")


if __name__ == "__main__":
    common.main()

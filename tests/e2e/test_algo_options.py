"""Option tables of every registered algo: each help text equals its stored copy (algo_help/NAME.txt); values that
look odd but have a meaning are taken, run and do what they mean (ACCEPTED); a number that
does not read whole, or lies outside the bounds of its row, given to any numeric option, ends the run with status 1 and
a message naming the option (and the bounds); the bounds themselves are taken; an unknown word, an option outside the
table and an abbreviation that fits several options end the run naming them. The rows come from the code
(probe algo-options), checked against the hand-kept list below; so do the driver's own rows, whose numbers are read and
bounded the same way. Each "(default: X)" of a help text, the driver's usage included, is the value its row starts at
but for the deliberate exceptions listed."""
import gzip
import math
import os
import re
import unittest

import common

DRIVER = common.binary("driver")
TEST_DRIVER = common.binary("driver-testalgos")
PROBE = common.binary("probe")
REF = common.fixture("ref.fa")
BAM = common.fixture("a.bam")
HELP_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "algo_help")

# Every registered algo: those the driver's usage lists and those that run by name only.
LISTED = [
    "AlignmentStat", "ApplyVarCal", "CoverageMetrics", "Dedup", "GCBias", "GVCFtyper", "Genotyper", "Haplotyper",
    "HsMetricAlgo", "InsertSizeMetricAlgo", "LocusCollector", "MeanQualityByCycle", "QualCal", "QualDistribution",
    "RNASplitReadsAtJunction", "ReadWriter", "Realigner", "TNhaplotyper", "TNsnv", "VarCal", "VariantEvaluator",
]
BY_NAME = ["TNsv", "TNhaplotyperNovo", "TNnovo"]

WRITER = ["bam_compression"]
# The assembly rows shared by the haplotype callers, the somatic caller's numbers and the evidence collector's.
ASSEMBLY = ["min_base_qual", "phmm_chunk_size", "prune_factor", "assemble_mode", "resample_depth", "resample_read_len",
            "fg_min_base_qual", "fg_min_depth", "fg_min_indel_support", "fg_min_indel_ratio", "fg_min_snp_support",
            "fg_min_snp_ratio", "fg_min_scaffold_support", "fg_max_haplotype", "fg_extend_softclip",
            "fg_extend_softclip_thresh"]
SOMATIC = ["min_init_tumor_lod", "min_init_normal_lod", "min_tumor_lod", "min_normal_lod", "min_dbsnp_normal_lod",
           "max_normal_alt_cnt", "max_normal_alt_qsum", "max_normal_alt_frac", "min_tumor_allele_frac",
           "tumor_contamination_frac", "normal_contamination_frac", "contamination_downsample_mode", "min_mapq",
           "no_mapq_cap", "ignore_normal_lod_loc"]
SV = ["max_locus_gap", "min_read_support", "max_seq_padding", "min_mut_len", "init_min_read_support"]
# The options of each algo that take a number (integer or real).
NUMERIC = {
    "ReadWriter": WRITER,
    "Dedup": WRITER + ["clip", "optical_dup_pix_dist", "pair_start_dist_thr", "readahead", "readbehind"],
    "LocusCollector": ["readahead", "readbehind", "pair_start_dist_thr", "score_info_reduce", "block_size"],
    "Realigner": ["chunk_size"] + WRITER,
    "RNASplitReadsAtJunction": WRITER + ["readahead", "readbehind", "overhang_max_bases", "overhang_max_mismatches"],
    "CoverageMetrics": ["min_map_qual", "max_map_qual", "min_base_qual", "max_base_qual", "count_type", "cov_thresh",
                        "histogram_low", "histogram_high", "histogram_bin_count"],
    "Genotyper": ["call_conf", "emit_conf", "min_base_qual", "ploidy"],
    "GVCFtyper": ["call_conf", "emit_conf", "max_alt_alleles"],
    "Haplotyper": ["call_conf", "emit_conf", "max_alt_alleles", "min_map_qual", "ploidy"] + ASSEMBLY,
    "TNhaplotyper": ASSEMBLY + SOMATIC,
    "TNhaplotyperNovo": ASSEMBLY + SOMATIC,
    "TNnovo": ASSEMBLY + SOMATIC + ["call_mode", "sv_mask_ext"] + SV,
    "TNsv": SV,
    "TNsnv": ["min_init_tumor_lod", "min_tumor_lod", "contamination_frac", "min_cell_mutation_frac", "min_normal_lod",
              "min_strand_bias_lod", "min_strand_bias_power", "min_dbsnp_normal_lod", "min_normal_allele_frac",
              "min_tumor_allele_frac", "min_base_qual", "max_indel", "max_read_clip_frac", "max_mapq0_frac",
              "min_pir_median", "min_pir_mad", "max_alt_mapq", "max_normal_alt_cnt", "max_normal_alt_qsum",
              "max_normal_alt_frac", "power_allele_frac"],
    "VarCal": ["max_gaussians", "max_neg_gaussians", "srand", "consistent", "partsize", "shrinkage", "dirichlet",
               "prior_counts", "max_mq", "kmeans_iter", "max_iter", "min_iter", "min_training_variants", "std_thresh",
               "prob_tol", "min_accept_lod", "bad_lod_thresh", "plot_sample_size", "plot_simu_steps", "target_titv",
               "iter_for_marginal", "iter_for_marginal_mode", "nthr", "tranche"],
    "ApplyVarCal": ["sensitivity", "vqslod_cutoff"],
}

# Values that used to slip through: a number with a tail (read as 12) and a word (read as 0).
BAD_VALUES = ["12x", "abc"]

# Algos whose refusal of an option outside the table begins with another first line (": invalid option ?").
INVALID_OPTION = {"AlignmentStat", "GCBias", "HsMetricAlgo"}
# Algos without options: their one argument is the output, whatever it looks like; a second is refused.
NO_OPTIONS = {"InsertSizeMetricAlgo", "MeanQualityByCycle", "QualDistribution"}
# TNnovo hands these rows on to its inner algos, which read and bound them.
HANDED_ON = ("TNhaplotyperNovo", "TNsv")


class Row:
    """One row of an algo's option table, as probe algo-options lists it."""

    def __init__(self, fields):
        (self.name, self.kind, self.value, ranged, low, high, low_open, self.bounds, words, arg_kind, letter,
         shown) = fields
        self.ranged = ranged == "1"
        self.low, self.high = float(low), float(high)
        self.low_open = low_open == "1"
        self.words = [] if words == "-" else words.split(",")
        self.takes_value = arg_kind != "0"
        self.shown = shown == "1"
        self.start = "-"  # the value its variable starts at ("-": a reader of its own keeps it)

    def number(self, v):
        """v as a command-line value of this row."""
        return str(int(v)) if self.value == "whole" else repr(float(v))

    def outside(self):
        """Values just outside the bounds."""
        step = 1 if self.value == "whole" else None
        out = []
        if self.low > -1e308:
            out.append(self.number(self.low if self.low_open else self.low - (step or max(1e-6, abs(self.low) * 1e-6))))
        if self.high < 1e308:
            out.append(self.number(self.high + (step or max(1e-6, abs(self.high) * 1e-6))))
        return out

    def inside(self):
        """The bounds themselves (just above an open one)."""
        out = []
        if self.low > -1e308:
            out.append(self.number(self.low + max(1e-6, abs(self.low) * 1e-6) if self.low_open else self.low))
        if self.high < 1e308:
            out.append(self.number(self.high))
        return out


_ROWS = {}


def rows(algo):
    """The rows of an algo's option table, from the code; for TNnovo the rows it hands on take the bounds of the
    inner algo's row of that name."""
    if algo not in _ROWS:
        p = common.run([PROBE, "algo-options", algo], check=True)
        table = [Row(l.split("\t")[1:]) for l in p.out.splitlines() if l.startswith("row\t")]
        starts = dict(l.split("\t")[1:3] for l in p.out.splitlines() if l.startswith("start\t"))
        for r in table:
            r.start = starts[r.name]
        if algo == "TNnovo":
            inner = {r.name: r for a in HANDED_ON for r in rows(a)}
            table = [inner[r.name] if r.value == "-" and r.kind == "custom" and r.name in inner else r for r in table]
        _ROWS[algo] = table
    return _ROWS[algo]


def tried(algo, pairs):
    """probe algo-options ALGO name=value...: (name, value) -> "accepted" or the refusal."""
    p = common.run([PROBE, "algo-options", algo] + ["%s=%s" % nv for nv in pairs], check=True)
    got = {}
    for line in p.out.splitlines():
        f = line.split("\t")
        if f[0] == "value":
            got[(f[1], f[2])] = f[3] if f[3] != "refused" else "refused: " + f[4]
    return got


def ambiguous_prefix(table):
    """The longest prefix that two rows share and no row is named, with the rows it fits; None when there is none."""
    names = [r.name for r in table]
    best = ""
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            n = 0
            while n < min(len(a), len(b)) and a[n] == b[n]:
                n += 1
            if n > len(best) and a[:n] not in names:
                best = a[:n]
    if not best:
        return None
    return best, [n for n in names if n.startswith(best)]


class HelpTexts(unittest.TestCase):
    def test_usage_lists_the_registered_algos(self):
        p = common.run([DRIVER])
        tail = p.err.split("Available algos:\n")[1].split("\n")
        self.assertEqual([l.strip() for l in tail if l], LISTED)
        self.assertEqual(sorted(f[:-4] for f in os.listdir(HELP_DIR)), sorted(LISTED + BY_NAME))

    def test_help_equals_stored_copy(self):
        for algo in LISTED + BY_NAME:
            with self.subTest(algo=algo):
                p = common.run([DRIVER, "--help", "--algo", algo])
                self.assertEqual(p.returncode, 0, p.err)
                self.assertEqual(p.out, "")
                with open(os.path.join(HELP_DIR, algo + ".txt")) as f:
                    self.assertEqual(p.err, f.read())


ONCO = common.fixture("onco")
DUP = common.fixture("dedup/dup.bam")
CALLS = common.fixture("calls.vcf.gz")
VARCAL_INPUTS = ["--vcf", CALLS, "--resource", common.fixture("truth.vcf.gz"), "--resource_param",
                 "truth,known=false,training=true,truth=true,prior=15.0", "--resource", common.fixture("dbsnp.vcf.gz"),
                 "--resource_param", "dbsnp,known=true,training=false,truth=false,prior=2.0"]
VARCAL_ANNOTATIONS = ["--annotation", "QD", "--annotation", "MQ", "--annotation", "FS", "--annotation", "SOR",
                      "--annotation", "ReadPosRankSum"]
PAIR = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]

# Values a range once refused whose meaning is kept, each taken and run on the small fixtures: (algo, options, the
# meaning, the warning line it prints or None, options whose run must give the same outputs or None, a check of the
# outputs or None). Every row exits 0.
ACCEPTED = [
    ("Dedup", ["--optical_dup_pix_dist", "-1"], "-1 turns optical detection off", None,
     ["--optical_dup_pix_dist", "0"], None),
    ("Dedup", ["--readahead", "-5"], "a read-ahead of 0 or less counts as not given (600)", None, [], None),
    ("Dedup", ["--readbehind", "-1"], "a read-behind of 0 or less counts as not given (twice the read-ahead)", None,
     [], None),
    ("LocusCollector", ["--readahead", "-5", "--readbehind", "-3"], "margins of 0 or less count as not given", None,
     [], None),
    ("LocusCollector", ["--score_info_format", "TABLE"], "any word but vcf writes the table form, TABLE included",
     None, ["--score_info_format", "table"], None),
    ("LocusCollector", ["--score_info_format", "json"], "any word but vcf writes the table form", None,
     ["--score_info_format", "table"], None),
    ("VarCal", ["--nthr", "-3"], "nthr below 1 takes the run's threads", None, [], None),
    ("VarCal", ["--var_type", "5"], "a number is a mask of variant types: 5 collects SNP data and writes SNP tranches",
     "Warning: --var_type 5 is read as a mask of variant types (1 SNP, 2 INDEL): SNP sites are collected",
     ["--var_type", "SNP"], None),
    ("VarCal", ["--tranche", "0", "--tranche", "99"], "a tranche at 0% is a level like any other", None, None,
     "tranche_levels"),
    ("VarCal", ["--kmeans_iter", "1500"], "as many k-means rounds as asked for: no upper bound", None, None, None),
    ("VarCal", ["--max_iter", "20000"], "a VBEM round limit without an upper bound (the rounds stop when the weights "
     "settle)", None, None, None),
    ("VarCal", ["--min_iter", "20000"], "a least VBEM round count without an upper bound (the limit stops them)",
     None, None, None),
    ("VarCal", ["--iter_for_marginal", "1500"], "as many draws per missing annotation as asked for", None, None,
     None),
    ("VarCal", ["--annotation", "QD", "--annotation", "FS", "--plot_simu_steps", "1001", "--plot_file",
                "{work}/steps.plot"], "a plot grid beyond 1000 steps is written whole", None, None, "plot_grid"),
    ("VarCal", ["--target_titv", "-1"], "any target Ti/Tv is taken; nothing reads it",
     "Warning: --target_titv is accepted and read by nothing: no output changes", [], None),
    ("VarCal", ["--min_accept_lod", "0"], "the score of a site outside every Gaussian; ordinary scores still pass",
     None, None, "scores_written"),
    ("VarCal", ["--min_accept_lod", "1"], "the score of a site outside every Gaussian; ordinary scores still pass",
     None, None, "scores_written"),
    ("VarCal", ["--min_accept_lod", "-1"], "the score of a site outside every Gaussian; ordinary scores still pass",
     None, None, "scores_written"),
    ("VarCal", ["--min_accept_lod", "5"], "the score of a site outside every Gaussian; ordinary scores still pass",
     None, None, "scores_written"),
    ("ApplyVarCal", ["--var_type", "4"], "a mask of no type copies every record unchanged, whatever the tranches' model",
     "Warning: --var_type 4 is read as a mask of variant types (1 SNP, 2 INDEL): no records are recalibrated, all "
     "copied unchanged\n", None, "copied_unchanged"),
    ("ApplyVarCal", ["--var_type", "5"], "a number is a mask of variant types: 5 recalibrates SNP records",
     "Warning: --var_type 5 is read as a mask of variant types (1 SNP, 2 INDEL): SNP records are recalibrated, the "
     "others copied unchanged", ["--var_type", "SNP"], None),
    ("Haplotyper", ["--phmm_chunk_size", "0"], "a pair-HMM chunk size below 1 scores a region in one call", None, [],
     None),
    ("Haplotyper", ["--phmm_chunk_size", "-5"], "a pair-HMM chunk size below 1 scores a region in one call", None, [],
     None),
    ("Haplotyper", ["--emit_mode", "gvcf", "--phasing", "2"], "any phasing but 0 turns phasing on", None,
     ["--emit_mode", "gvcf", "--phasing", "1"], None),
    ("Haplotyper", ["--assemble_mode", "7"], "an assemble mode outside 0-3 builds no haplotypes: no calls",
     "Warning: --assemble_mode 7 runs no assembler (0 to 3 choose them): no haplotype is built, so no variant is "
     "called\n", None, "no_records"),
    ("Haplotyper", ["--emit_mode", "gvcf", "--assemble_mode", "-1"],
     "an assemble mode outside 0-3 writes every region as reference in gVCF mode",
     "Warning: --assemble_mode -1 runs no assembler (0 to 3 choose them): no haplotype is built, so no variant is "
     "called and every active region is written as reference", None, "reference_only"),
    ("Haplotyper", ["--kmer_sizes", "10,25,2"], "a k-mer size the assembler cannot build yields nothing, the others go on",
     "Warning: --kmer_sizes: the read-threading assembler builds no graph of k-mer size 2 (it builds 4 to 500): such a "
     "size yields nothing, the others go on", [], None),
    ("Haplotyper", ["--kmer_sizes", "0,10,25,600"], "k-mer sizes the assembler cannot build yield nothing",
     "Warning: --kmer_sizes: the read-threading assembler builds no graph of k-mer size 0, 600", None, None),
    ("TNhaplotyper", PAIR + ["--assemble_mode", "5"], "an assemble mode outside 0-4 builds no haplotypes: no calls",
     "Warning: --assemble_mode 5 runs no assembler (0 to 4 choose them)", None, "no_records"),
    ("TNhaplotyper", PAIR + ["--kmer_sizes", "10,25,3"],
     "a k-mer size the assembler cannot build yields nothing, the others go on",
     "Warning: --kmer_sizes: the read-threading assembler builds no graph of k-mer size 3", None, None),
    ("TNhaplotyper", PAIR + ["--phmm_chunk_size", "-1"], "a pair-HMM chunk size below 1 scores a region in one call",
     None, PAIR, None),
    ("TNhaplotyper", PAIR + ["--tumor_contamination_frac", "0.1", "--contamination_downsample_mode", "2"],
     "a downsample mode other than 0 downsamples as mode 1 does", None,
     PAIR + ["--tumor_contamination_frac", "0.1", "--contamination_downsample_mode", "1"], None),
    ("TNnovo", PAIR + ["--call_mode", "5"], "a call mode outside 0-3 selects calls as any nonzero mode does", None,
     None, None),
    ("TNnovo", PAIR + ["--call_mode", "-1", "--assemble_mode", "9"], "a negative call mode and a mode of no assembler",
     "Warning: --assemble_mode 9 runs no assembler (0 to 4 choose them)", None, None),
    ("TNnovo", PAIR + ["--max_seq_padding", "-5"], "any padding is taken; nothing reads it",
     "Warning: --max_seq_padding is accepted and read by nothing: no output changes", None, None),
    ("TNsv", PAIR + ["--max_seq_padding", "-5"], "any padding is taken; nothing reads it",
     "Warning: --max_seq_padding is accepted and read by nothing: no output changes", PAIR, None),
]


def output_lines(path):
    """The lines of an output that a run's options may change: a BAM's records and header without @PG lines, a text
    or VCF file without the lines naming the command line or the date."""
    if path.endswith(".bam"):
        text = common.run(["samtools", "view", "-h", path], check=True).out
        return [l for l in text.splitlines() if not l.startswith("@PG")]
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return [data]  # the table form of a score-info file: its bytes
    return [l for l in text.splitlines()
            if not (l.startswith("#") and ("CommandLine" in l or "Date" in l or l.startswith("# ")))]


class AcceptedValues(unittest.TestCase):
    """Each value of ACCEPTED taken, run, exiting 0 with its warning, and doing what it means."""

    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("algo_options_accepted")
        cls.score = os.path.join(cls.work, "score.vcf.gz")
        common.run([DRIVER, "-t", "2", "-i", DUP, "--algo", "LocusCollector", cls.score], check=True)
        cls.recal = os.path.join(cls.work, "recal.vcf.gz")
        cls.tranches = os.path.join(cls.work, "recal.tranches")
        common.run([DRIVER, "-t", "2", "-r", REF, "--algo", "VarCal"] + VARCAL_INPUTS + VARCAL_ANNOTATIONS +
                   ["--tranches_file", cls.tranches, cls.recal], check=True, timeout=600)
        cls.runs = {}

    def command(self, algo, options, tag):
        """The run of algo with options on its fixture: (command, outputs)."""
        out = os.path.join(self.work, tag)
        options = [o.replace("{work}", self.work) for o in options]
        if algo == "Dedup":
            return ([DRIVER, "-t", "2", "-i", DUP, "--algo", "Dedup", "--score_info", self.score, "--metrics",
                     out + ".metrics"] + options + [out + ".bam"], [out + ".bam", out + ".metrics"])
        if algo == "LocusCollector":
            form = options[options.index("--score_info_format") + 1] if "--score_info_format" in options else "vcf"
            name = out + (".vcf.gz" if form == "vcf" else ".txt")
            return [DRIVER, "-t", "2", "-i", DUP, "--algo", "LocusCollector"] + options + [name], [name]
        if algo == "VarCal":
            outs = [out + ".recal.vcf.gz", out + ".tranches"]
            if "--plot_file" in options:
                outs.append(options[options.index("--plot_file") + 1])
            annotations = [] if "--annotation" in options else VARCAL_ANNOTATIONS
            return ([DRIVER, "-t", "2", "-r", REF, "--algo", "VarCal"] + VARCAL_INPUTS + annotations +
                    ["--tranches_file", outs[1]] + options + [outs[0]], outs)
        if algo == "ApplyVarCal":
            return ([DRIVER, "-t", "2", "-r", REF, "--algo", "ApplyVarCal", "--vcf", CALLS, "--recal", self.recal,
                     "--tranches_file", self.tranches, "--sensitivity", "99"] + options + [out + ".vcf.gz"],
                    [out + ".vcf.gz"])
        if algo == "Haplotyper":
            sim = common.fixture("sim")
            return ([DRIVER, "-t", "2", "-r", os.path.join(sim, "ref.fa"), "-i", os.path.join(sim, "sim10.bam"),
                     "--interval", "chr1:1-100000", "--algo", "Haplotyper"] + options + [out + ".vcf.gz"],
                    [out + ".vcf.gz"])
        # The tumour/normal callers on the pair, one contig.
        name = out + (".txt" if algo == "TNsv" else ".vcf.gz")
        return ([DRIVER, "-t", "2", "-r", os.path.join(ONCO, "ref.fa"), "-i", os.path.join(ONCO, "tumor.bam"), "-i",
                 os.path.join(ONCO, "normal.bam"), "--interval", "chr1", "--algo", algo] + options + [name], [name])

    def run_once(self, algo, options):
        key = (algo, tuple(options))
        if key not in self.runs:
            cmd, outs = self.command(algo, options, "r%d" % len(self.runs))
            self.runs[key] = (common.run(cmd, timeout=900), outs)
        return self.runs[key]

    def check(self, name, outs, p):
        if name == "tranche_levels":
            with open(outs[1]) as f:
                levels = [l.split(",")[0] for l in f if l[0].isdigit()]
            self.assertIn("99.00", levels)
            self.assertTrue(set(levels) <= {"0.00", "99.00"}, levels)
        elif name == "plot_grid":
            with open(outs[2]) as f:
                blocks = f.read().split("#SNP_vqsr_simu_")[1:]
            self.assertEqual(len(blocks), 1)  # one pair of annotations
            for b in blocks:
                self.assertEqual(len(b.split("#SNP_vqsr_data_")[0].splitlines()), 2 + 1002 * 1002)
        elif name == "no_records":
            self.assertEqual([l for l in output_lines(outs[0]) if not l.startswith("#")], [])
        elif name == "scores_written":
            # Every call of the set scored, each VQSLOD a finite number.
            lods = [float(re.search(r"VQSLOD=([^;\t]+)", l).group(1)) for l in output_lines(outs[0])
                    if not l.startswith("#")]
            self.assertGreater(len(lods), 1000)
            self.assertTrue(all(math.isfinite(v) for v in lods), (min(lods), max(lods)))
        elif name == "copied_unchanged":
            # Said once; no record gets a VQSLOD or a tranche's filter.
            self.assertEqual(p.err.count("copied unchanged"), 1, p.err)
            self.assertNotIn("NON_VARIANT", p.err)
            given = [l.split("\t")[:7] for l in output_lines(CALLS) if not l.startswith("#")]
            written = [l.split("\t") for l in output_lines(outs[0]) if not l.startswith("#")]
            self.assertEqual([w[:7] for w in written], given)
            self.assertEqual([w for w in written if "VQSLOD=" in w[7]], [])
        elif name == "reference_only":
            records = [l.split("\t") for l in output_lines(outs[0]) if not l.startswith("#")]
            self.assertTrue(records)
            self.assertEqual({r[4] for r in records}, {"<NON_REF>"})

    def test_values_with_a_meaning_are_taken(self):
        for algo, options, meaning, warning, same_as, check in ACCEPTED:
            with self.subTest(algo=algo, options=options, meaning=meaning):
                p, outs = self.run_once(algo, options)
                self.assertEqual(p.returncode, 0, p.err)
                warnings = [l for l in p.err.splitlines() if l.startswith("Warning: ")]
                if warning:
                    self.assertIn(warning, p.err)
                if same_as is not None:
                    q, ref_outs = self.run_once(algo, same_as)
                    self.assertEqual(q.returncode, 0, q.err)
                    if not warning:
                        self.assertEqual(warnings, [l for l in q.err.splitlines() if l.startswith("Warning: ")])
                    for a, b in zip(outs, ref_outs):
                        self.assertEqual(output_lines(a), output_lines(b), a)
                if check:
                    self.check(check, outs, p)


class NumericValues(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("algo_options")

    def refused(self, algo, args, *texts):
        """Runs algo with args on the fixture: exit 1, each text in the message, no output."""
        out = os.path.join(self.work, "%s.out" % algo)
        p = common.run([DRIVER, "-t", "1", "-r", REF, "-i", BAM, "--algo", algo] + list(args) + [out])
        self.assertEqual(p.returncode, 1, p.err)
        for t in texts:
            self.assertIn(t, p.err)
        self.assertFalse(os.path.exists(out))
        return p.err

    def test_numeric_table_names_registered_algos(self):
        self.assertTrue(set(NUMERIC) <= set(LISTED + BY_NAME), set(NUMERIC) - set(LISTED + BY_NAME))

    def test_hand_kept_list_is_in_the_code(self):
        # Every option the list above names is a numeric row of its algo's table.
        for algo, options in NUMERIC.items():
            numeric = {r.name for r in rows(algo) if r.value != "-"}
            self.assertEqual(set(options) - numeric, set(), algo)

    def test_bad_number_is_refused_naming_the_option(self):
        for algo in LISTED + BY_NAME:
            for row in rows(algo):
                if row.value == "-":
                    continue
                for value in BAD_VALUES:
                    with self.subTest(algo=algo, option=row.name, value=value):
                        self.refused(algo, ["--" + row.name, value], row.name)

    def test_number_outside_its_bounds_is_refused_naming_them(self):
        checked = 0
        for algo in LISTED + BY_NAME:
            for row in rows(algo):
                if row.value == "-" or not row.ranged:
                    continue
                for value in row.outside():
                    checked += 1
                    with self.subTest(algo=algo, option=row.name, value=value):
                        self.refused(algo, ["--" + row.name, value], row.name, row.bounds)
        self.assertGreater(checked, 250)

    def test_bounds_themselves_are_taken(self):
        for algo in LISTED + BY_NAME:
            pairs = [(r.name, v) for r in rows(algo) if r.value != "-" and r.ranged for v in r.inside()]
            if not pairs:
                continue
            got = tried(algo, pairs)
            for pair in pairs:
                with self.subTest(algo=algo, option=pair[0], value=pair[1]):
                    self.assertEqual(got[pair], "accepted")

    def test_defaults_lie_within_the_bounds(self):
        # The defaults the help texts state, read by the rows that state them.
        for algo in LISTED + BY_NAME:
            pairs = []
            for r in rows(algo):
                if r.value == "-" or not r.ranged or not r.shown:
                    continue
                with open(os.path.join(HELP_DIR, algo + ".txt")) as f:
                    usage = f.read()
                at = usage.find("--%s " % r.name)
                if at < 0:
                    at = usage.find("--%s\n" % r.name)
                if at < 0:
                    continue
                # The row's own help: up to the next option's line.
                own = usage[at:]
                ends = [i for i in (own.find("\n      --"), own.find("\n  -")) if i > 0]
                own = own[:min(ends)] if ends else own
                tail = own.split("(default: ", 1)
                if len(tail) < 2:
                    continue
                value = tail[1].split(")", 1)[0].rstrip(".")
                if value.replace(".", "", 1).lstrip("-").isdigit():
                    pairs.append((r.name, value))
            if pairs:
                got = tried(algo, pairs)
                for pair in pairs:
                    with self.subTest(algo=algo, option=pair[0], value=pair[1]):
                        self.assertEqual(got[pair], "accepted")

    def test_unknown_word_of_a_choice_is_refused(self):
        for algo in LISTED + BY_NAME:
            for row in rows(algo):
                if not row.words:
                    continue
                with self.subTest(algo=algo, option=row.name):
                    self.refused(algo, ["--" + row.name, "nosuchword"])

    def test_cases_of_the_report(self):
        # The values found passing without a word, each with what it now says.
        cases = [
            ("Dedup", ["--pair_start_dist_thr", "-5"], "Dedup: --pair_start_dist_thr must be from 0 to 2147483647"),
            ("LocusCollector", ["--pair_start_dist_thr", "-5"],
             "LocusCollector: --pair_start_dist_thr must be from 0 to 2147483647"),
            ("CoverageMetrics", ["--cov_thresh", "-5"], "CoverageMetrics: --cov_thresh must be from 0 to 2147483647"),
            ("TNsnv", ["--min_base_qual", "-5"], "TNsnv: --min_base_qual must be from 0 to 255"),
            ("CoverageMetrics", ["--min_base_qual", "-5"], "CoverageMetrics: --min_base_qual must be from -1 to 255"),
            ("TNsnv", ["--contamination_frac", "2"], "TNsnv: --contamination_frac must be from 0 to 1"),
            ("TNhaplotyper", ["--tumor_contamination_frac", "2"],
             "TNhaplotyper: --tumor_contamination_frac must be from 0 to 1"),
            ("TNsnv", ["--power_allele_frac", "0"], "TNsnv: --power_allele_frac must be more than 0 and at most 1"),
            ("TNsnv", ["--power_allele_frac", "-1"], "TNsnv: --power_allele_frac must be more than 0 and at most 1"),
            ("TNsv", ["--min_read_support", "-5"], "TNsv: --min_read_support must be from 0 to 2147483647"),
            ("TNnovo", ["--min_read_support", "-5"], "TNnovo: --min_read_support must be from 0 to 2147483647"),
            ("TNnovo", ["--sv_mask_ext", "-5"], "TNnovo: --sv_mask_ext must be from -1 to 2147483647"),
            ("RNASplitReadsAtJunction", ["--overhang_max_bases", "-1"],
             "RNASplitReadsAtJunction: --overhang_max_bases must be from 0 to 2147483647"),
            ("Haplotyper", ["--kmer_sizes", "10,x"], "Haplotyper: kmer size list 10,x\n"
             "Haplotyper: --kmer_sizes must be whole numbers separated by commas, at least one"),
            ("TNhaplotyper", ["--kmer_sizes", ""], "TNhaplotyper: kmer size list \n"
             "TNhaplotyper: --kmer_sizes must be whole numbers separated by commas, at least one"),
            ("Haplotyper", ["--prune_factor", "-1"], "Haplotyper: --prune_factor must be from 0 to 2147483647"),
            ("Haplotyper", ["--gq_bands", "1-60x,70"],
             "Haplotyper: invalid GQ bands 1-60x,70\n\"1-60x\" is not lo, lo-hi or lo-hi/step"),
            ("ApplyVarCal", ["--sensitivity", "-5"],
             "ApplyVarCal: invalid sensitivity -5\nApplyVarCal: --sensitivity must be from 0 to 100"),
            ("VarCal", ["--kmeans_iter", "-1"], "VarCal: invalid kmeans_iter -1\nVarCal: --kmeans_iter must be from 0 to 2147483647"),
            ("VarCal", ["--tranche", "-1"], "VarCal: invalid tranche -1\nVarCal: --tranche must be from 0 to 100"),
            ("VarCal", ["--var_type", "5x"], "VarCal: invalid var_type 5x"),
            ("VarCal", ["--dirichlet", "1e308"],
             "VarCal: invalid dirichlet 1e308\nVarCal: --dirichlet must be more than 0 and at most 1e+300"),
        ]
        for algo, args, text in cases:
            with self.subTest(algo=algo, args=args):
                self.refused(algo, args, text)


def own_help(usage, name):
    """The help of option name in a usage text (from its line up to the next option's), or None."""
    for pattern in ("--%s " % name, "--%s\n" % name):
        at = usage.find(pattern)
        if at >= 0:
            own = usage[at:]
            ends = [i for i in (own.find("\n      --"), own.find("\n  -")) if i > 0]
            return own[:min(ends)] if ends else own
    return None


def usage_options(algo):
    """The option part of a usage text: an algo's stored help, or the driver's usage."""
    if algo == "driver":
        usage = common.run([DRIVER]).err
        return usage[usage.index("\nOptions:\n"):usage.index("\nFor algo specific")]
    with open(os.path.join(HELP_DIR, algo + ".txt")) as f:
        usage = f.read()
    at = usage.find("Options for ")
    return usage[at:] if at >= 0 else ""  # an algo without options has no such part


# The defaults a help text states that are not the value its row starts at, each on purpose.
NOT_THE_START = {
    # The writer's own choices stand behind an option left out: level -1 is zlib's default level (6) and no format
    # lets the output name decide (".cram" or BAM).
    ("Dedup", "bam_compression"): ("6", "-1"), ("Dedup", "output_format"): ("BAM", ""),
    ("ReadWriter", "bam_compression"): ("6", "-1"), ("ReadWriter", "output_format"): ("BAM", ""),
    ("Realigner", "bam_compression"): ("6", "-1"), ("Realigner", "output_format"): ("BAM", ""),
    ("RNASplitReadsAtJunction", "bam_compression"): ("6", "-1"),
    ("RNASplitReadsAtJunction", "output_format"): ("BAM", ""),
    # The somatic callers' help keeps the germline caller's text; their model starts at HOSTILE.
    ("TNhaplotyper", "pcr_indel_model"): ("conservative", "HOSTILE"),
    ("TNhaplotyperNovo", "pcr_indel_model"): ("conservative", "HOSTILE"),
    ("TNnovo", "pcr_indel_model"): ("conservative", "HOSTILE"),
    # Stored from the single-precision 2.2, widened.
    ("TNhaplotyper", "min_normal_lod"): ("2.2", "2.200000047683716"),
    ("TNhaplotyperNovo", "min_normal_lod"): ("2.2", "2.200000047683716"),
    ("TNnovo", "min_normal_lod"): ("2.2", "2.200000047683716"),
    ("TNsnv", "min_normal_lod"): ("2.2", "2.200000047683716"),
    # Filled in after the options when none was given: the tranche levels, the Gaussians by variant type, the
    # partition.
    ("VarCal", "tranche"): ("[90,99,99.9,100]", ""),
    ("VarCal", "max_gaussians"): ("8/SNP, 4/INDEL", "-1"),
    ("CoverageMetrics", "partition"): ("sample", "-"),
    # Words, not a value: the adapters, phasing by output mode, the bands built from their text.
    ("AlignmentStat", "adapter_seq"): ("6 illumina adapters", "-"),
    ("Haplotyper", "phasing"): ("1 in gvcf mode, 0 otherwise", "-"),
    ("Haplotyper", "gq_bands"): ("1-60,60-99/10,99", "-"),
}


def same_value(stated, start):
    """A stated default against a row's starting value: as numbers when both are ("0." is 0), else as words in any
    letter case."""
    try:
        return float(stated) == float(start)
    except ValueError:
        return stated.lower() == start.lower()


class HelpDefaults(unittest.TestCase):
    def test_each_stated_default_is_the_rows_start(self):
        seen = set()
        for algo in ["driver"] + LISTED + BY_NAME:
            usage = usage_options(algo)
            found = 0
            for row in rows(algo):
                own = own_help(usage, row.name)
                if own is None or "(default: " not in own:
                    continue
                found += 1
                stated = own.split("(default: ", 1)[1].split(")", 1)[0]
                with self.subTest(algo=algo, option=row.name, stated=stated, start=row.start):
                    if (algo, row.name) in NOT_THE_START:
                        seen.add((algo, row.name))
                        self.assertEqual((stated, row.start), NOT_THE_START[(algo, row.name)])
                    else:
                        self.assertTrue(same_value(stated, row.start))
            # Every default the text states belongs to a row.
            self.assertEqual(found, usage.count("(default: "), algo)
        self.assertEqual(seen, set(NOT_THE_START))


class DriverRows(unittest.TestCase):
    """The driver's numbers are read as strtol reads them, a '+' before the digits taken: a tail, a word, a blank
    before the digits, a second sign and a number outside the bounds end the run with the option's own line."""

    @staticmethod
    def message(row, value):
        if row.name == "thread_count":
            return "Invalid thread count %s\n" % value
        return "Invalid --%s %s\n" % (row.name, value)

    def run_driver(self, args):
        return common.run([TEST_DRIVER, "--passthru"] + args + ["--algo", "_Noop", "o"])

    def test_numeric_rows_refuse_what_does_not_read_whole(self):
        numeric = [r for r in rows("driver") if r.value != "-"]
        self.assertEqual({r.name for r in numeric} - {r.name for r in rows("driver") if r.ranged},
                         {"interval_padding", "shard_group_ref_len", "debug", "progress"})
        for row in numeric:
            for value in BAD_VALUES + ["+-5", "++5", "+ 5", " 5", "5 ", ""] + (row.outside() if row.ranged else []):
                with self.subTest(option=row.name, value=value):
                    p = self.run_driver(["--" + row.name, value])
                    self.assertEqual((p.returncode, p.err), (1, self.message(row, value)))
            inside = row.inside() if row.ranged else ["0", "-7", "2147483647"]
            pairs = [(row.name, v) for v in inside + ["+" + v for v in inside if not v.startswith("-")]]
            got = tried("driver", pairs)
            for pair in pairs:
                with self.subTest(option=row.name, value=pair[1]):
                    self.assertEqual(got[pair], "accepted")

    def test_other_readers_refuse_a_blank_or_a_second_sign(self):
        cases = [
            (["--scheduler_memory_capacity", "+-4G"], "Invalid scheduler_memory_capacity +-4G\n"),
            (["--scheduler_memory_capacity", " 4G"], "Invalid scheduler_memory_capacity  4G\n"),
            (["--scheduler_memory_capacity", "0"], "Invalid scheduler_memory_capacity 0\n"),
            (["--scheduler_memory_capacity", "99999999999999999999"],
             "Invalid scheduler_memory_capacity 99999999999999999999\n"),
            (["--shard_param", "+-500000"], "Invalid --shard_param +-500000, step and window lengths must be positive\n"),
            (["--shard_param", "500000/ 2000"],
             "Invalid --shard_param 500000/ 2000, step and window lengths must be positive\n"),
            (["--shard_param", "500000/"], "Invalid --shard_param 500000/, step and window lengths must be positive\n"),
            (["--inter_shard_group_steal_policy", "+most"],
             "Invalid --inter_shard_group_steal_policy +most, least/most/random expected\n"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                p = self.run_driver(args)
                self.assertEqual((p.returncode, p.err), (1, text))

    def test_rows_start_where_a_run_without_options_does(self):
        starts = {r.name: r.start for r in rows("driver")}
        self.assertEqual({k: starts[k] for k in ("interval_padding", "scheduler_capacity", "shard_group_ref_len",
                                                "shard_group_chr_num", "inter_shard_group_steal_policy",
                                                "intra_shard_group_steal_policy", "scheduler_memory_capacity",
                                                "shard_param", "debug", "progress", "skip_no_coor", "passthru")},
                         {"interval_padding": "0", "scheduler_capacity": "1000000", "shard_group_ref_len": "-1",
                          "shard_group_chr_num": "10", "inter_shard_group_steal_policy": "random",
                          "intra_shard_group_steal_policy": "last", "scheduler_memory_capacity": "6442450944",
                          "shard_param": "1000000/1000", "debug": "0", "progress": "1", "skip_no_coor": "0",
                          "passthru": "0"})
        self.assertGreaterEqual(int(starts["thread_count"]), 1)


class OptionNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("algo_option_names")

    def run_algo(self, algo, args, inputs=True, refused=True):
        """Runs algo with args; a refused run leaves no output."""
        out = os.path.join(self.work, "%s_%s.out" % (algo, "_".join(a.strip("-") for a in args)))
        p = common.run([DRIVER, "-t", "1"] + (["-r", REF, "-i", BAM] if inputs else []) + ["--algo", algo] +
                       list(args) + [out])
        if refused:
            self.assertEqual(p.returncode, 1, p.err)
            self.assertFalse(os.path.exists(out))
        return p

    def test_unknown_option_ends_the_run_in_every_algo(self):
        for algo in LISTED + BY_NAME:
            with self.subTest(algo=algo):
                p = self.run_algo(algo, ["--no_such_option", "1"])
                self.assertEqual(p.returncode, 1, p.err)
                if algo in NO_OPTIONS:
                    self.assertIn(algo + ": extra argument after output", p.err)
                    continue
                first = ": invalid option ?" if algo in INVALID_OPTION else ": unknown option"
                self.assertIn(algo + first, p.err)
                self.assertIn(algo + ": no option --no_such_option", p.err)

    def test_typo_names_the_nearest_option(self):
        cases = [
            ("Dedup", "--rmdupp", "Dedup: unknown option\nDedup: no option --rmdupp; the nearest is --rmdup"),
            ("Dedup", "--fixmatee", "Dedup: unknown option\nDedup: no option --fixmatee; the nearest is --fixmate"),
            ("RNASplitReadsAtJunction", "--ignore-overhang", "RNASplitReadsAtJunction: unknown option\n"
             "RNASplitReadsAtJunction: no option --ignore-overhang; the nearest is --ignore_overhang"),
            ("LocusCollector", "--fixmat", None),  # a unique abbreviation: taken
        ]
        for algo, option, text in cases:
            with self.subTest(algo=algo, option=option):
                p = self.run_algo(algo, [option], refused=text is not None)
                if text is None:
                    self.assertEqual(p.returncode, 0, p.err)
                    continue
                self.assertIn(text, p.err)

    def test_ambiguous_abbreviation_is_refused_in_every_algo(self):
        unshared = set()
        for algo in LISTED + BY_NAME:
            found = ambiguous_prefix(rows(algo))
            if found is None:
                unshared.add(algo)  # no two options share a beginning
                continue
            prefix, fits = found
            with self.subTest(algo=algo, prefix=prefix):
                p = self.run_algo(algo, ["--" + prefix, "1"])
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn("%s: --%s is ambiguous: it could be " % (algo, prefix), p.err)
                for name in fits:
                    self.assertIn("--" + name, p.err)
        self.assertEqual(unshared, NO_OPTIONS | {"AlignmentStat", "GCBias", "HsMetricAlgo", "QualCal", "ReadWriter",
                                                 "VariantEvaluator"})

    def test_issue_abbreviations(self):
        for prefix, fits in (("min", ["--min_map_qual", "--min_base_qual"]), ("emit", ["--emit_conf", "--emit_mode"])):
            with self.subTest(prefix=prefix):
                p = self.run_algo("Haplotyper", ["--" + prefix, "40"])
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn("Haplotyper: --%s is ambiguous: it could be " % prefix, p.err)
                for name in fits:
                    self.assertIn(name, p.err)

    def test_unique_abbreviation_is_taken(self):
        # Without inputs the run stops after its options are read, at the first missing input.
        for algo, args, text in (("Haplotyper", ["--min_map", "20", "--ploid", "2"], "missing reference and bam input"),
                                 ("Dedup", ["--rmd", "--optical_dup_p", "5"], "Dedup: missing bam input"),
                                 ("VarCal", ["--kmeans", "10"], "VarCal: missing reference")):
            with self.subTest(algo=algo):
                p = self.run_algo(algo, args, inputs=False)
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn(text, p.err)
                self.assertNotIn("unknown option", p.err)


if __name__ == "__main__":
    common.main()

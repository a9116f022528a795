"""Option tables of every registered algo: each help text equals its stored copy (algo_help/NAME.txt), and a number
that does not read whole, given to any numeric option, ends the run with status 1 and a message naming the option."""
import os
import unittest

import common

DRIVER = common.binary("driver")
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


class NumericValues(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("algo_options")

    def test_numeric_table_names_registered_algos(self):
        self.assertTrue(set(NUMERIC) <= set(LISTED + BY_NAME), set(NUMERIC) - set(LISTED + BY_NAME))

    def test_bad_number_is_refused_naming_the_option(self):
        for algo, options in NUMERIC.items():
            for option in options:
                for value in BAD_VALUES:
                    with self.subTest(algo=algo, option=option, value=value):
                        out = os.path.join(self.work, "%s_%s.out" % (algo, option))
                        p = common.run([DRIVER, "-t", "1", "-r", REF, "-i", BAM, "--algo", algo, "--" + option, value,
                                        out])
                        self.assertEqual(p.returncode, 1, p.err)
                        self.assertIn(option, p.err)
                        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()

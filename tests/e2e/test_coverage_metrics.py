"""CoverageMetrics on the simulated sample: per-locus depth against samtools depth, the summary reports, errors and thread counts."""
import glob
import os
import unittest

from common import binary, fixture, main, run, workdir

SIM = fixture("sim")
REF = os.path.join(SIM, "ref.fa")
COV = os.path.join(SIM, "cov.bam")
COV2 = os.path.join(SIM, "cov2.bam")
TARGETS = os.path.join(SIM, "targets.bed")
GENES = os.path.join(SIM, "refseq.txt")
BAD_GENES = os.path.join(SIM, "refseq_bad.txt")
WORK = workdir("coverage_metrics")
NO_STATS = ["--omit_locus_stat", "--omit_interval_stat", "--omit_sample_stat"]
SUFFIXES = ["summary", "statistics", "cumulative_coverage_counts", "cumulative_coverage_proportions",
            "interval_summary", "interval_statistics", "gene_summary"]


def path(name):
    return os.path.join(WORK, name)


def driver(*args, threads=4, cwd=WORK):
    return run([binary("driver"), "-t", str(threads), "-r", REF] + list(args), cwd=cwd)


def coverage(out, *algo_args, inputs=(COV,), driver_args=(), threads=4):
    args = list(driver_args)
    for i in inputs:
        args += ["-i", i]
    p = driver(*(args + ["--algo", "CoverageMetrics"] + list(algo_args) + [path(out)]), threads=threads)
    if p.returncode != 0:
        raise AssertionError("driver exited %d:\n%s" % (p.returncode, p.err))
    return path(out)


def depths(out, column=1):
    d = {}
    with open(out) as f:
        next(f)
        for line in f:
            cells = line.rstrip("\n").split("\t")
            d[cells[0]] = int(cells[column])
    return d


def samtools_depth(*args):
    p = run(["samtools", "depth", "-a"] + list(args) + [COV], check=True)
    d = {}
    for line in p.out.splitlines():
        c, pos, v = line.split("\t")
        d["%s:%s" % (c, pos)] = int(v)
    return d


def n_positions():
    """Loci whose reference base is N (ours skips them)."""
    seqs, name = {}, None
    with open(REF) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0]
                seqs[name] = []
            else:
                seqs[name].append(line)
    out = set()
    for c, parts in seqs.items():
        s = "".join(parts)
        out.update("%s:%d" % (c, i + 1) for i, b in enumerate(s) if b in "Nn")
    return out


class CoverageMetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.n_loci = n_positions()

    def against_samtools(self, ours, theirs):
        self.assertEqual(set(ours), set(theirs) - self.n_loci)
        diff = [(k, v, theirs[k]) for k, v in ours.items() if v != theirs[k]]
        self.assertEqual(diff[:5], [])

    def test_per_locus_depth_matches_samtools(self):
        out = coverage("depth.txt", *NO_STATS)
        with open(out) as f:
            self.assertEqual(f.readline(), "Locus\tTotal_Depth\tsample_Average_Depth\tSIM_Depth\n")
        self.against_samtools(depths(out), samtools_depth())
        q = coverage("depth_q20.txt", "--min_map_qual", "20", "--min_base_qual", "20", *NO_STATS)
        self.against_samtools(depths(q), samtools_depth("-Q", "20", "-q", "20"))
        self.assertEqual(glob.glob(path("depth*_*")) + glob.glob(path(".tmp-*")), [path("depth_q20.txt")])

    def test_reports_over_intervals_with_genes(self):
        out = coverage("out", "--gene_list", GENES, "--cov_thresh", "10", "--cov_thresh", "20",
                       driver_args=["--interval", TARGETS])
        for s in SUFFIXES:
            self.assertTrue(os.path.exists(out + ".sample_" + s), s)
        with open(out + ".sample_summary") as f:
            rows = [l.rstrip("\n").split("\t") for l in f]
        self.assertEqual(rows[0], ["sample_id", "total", "mean", "granular_Q1", "granular_median", "granular_Q3",
                                   "%_bases_above_10", "%_bases_above_20"])
        self.assertEqual(rows[1][0], "SIM")
        self.assertEqual(rows[2][0], "Total")
        self.assertEqual(rows[2][3:], ["N/A"] * 3)
        loci = depths(out)
        self.assertEqual(int(rows[2][1]), sum(loci.values()))
        self.assertEqual(rows[2][2], "%.2f" % (sum(loci.values()) / len(loci)))
        with open(out + ".sample_interval_summary") as f:
            targets = [l.split("\t", 1)[0] for l in f][1:]
        # chr1:8101-8300 and 8301-8400 touch and merge; the region inside the N block has no row.
        self.assertEqual(targets, ["chr1:101-200", "chr1:301-400", "chr1:5101-5500", "chr1:8101-8400",
                                   "chr1:60001-60500", "chr1:150001-150800", "chr2:21001-21600",
                                   "chr2:90001-90400", "chr3:1001-1300"])
        with open(out + ".sample_interval_summary") as f:
            first = f.readline().rstrip("\n").split("\t")
            row = f.readline().rstrip("\n").split("\t")
        self.assertEqual(first[3:], ["SIM_total_cvg", "SIM_mean_cvg", "SIM_granular_Q1", "SIM_granular_median",
                                     "SIM_granular_Q3", "SIM_%_above_10", "SIM_%_above_20"])
        region = [v for k, v in loci.items() if k.startswith("chr1:") and 101 <= int(k[5:]) <= 200]
        self.assertEqual(int(row[1]), sum(region))
        self.assertEqual(row[2], "%.2f" % (sum(region) / 100))
        with open(out + ".sample_interval_statistics") as f:
            stats = f.read().splitlines()
        self.assertTrue(stats[0].startswith("\tdepth>=0\tdepth>=1\t"))
        self.assertEqual(stats[1].split("\t")[:2], ["At_least_1_samples", "9"])
        with open(out + ".sample_gene_summary") as f:
            genes = [l.split("\t")[0] for l in f]
        # chr2:90001-90400 and chr3:1001-1300 meet no gene; the non-coding transcript is not kept.
        self.assertEqual(genes, ["Gene", "UNKNOWN", "GENEA", "GENEB", "GENEC"])
        with open(out + ".sample_statistics") as f:
            head = f.readline().rstrip("\n").split("\t")
        self.assertEqual(head[:3], ["Sources_of_reads", "from_0_to_1)", "from_1_to_2)"])
        self.assertEqual(head[-1], "from_500_to_inf")

    def test_two_samples_and_partitions(self):
        out = coverage("two", "--partition", "sample", "--partition", "library,platform", *NO_STATS[:2],
                       inputs=(COV, COV2), driver_args=["--interval", "chr2:1001-3000"])
        with open(out) as f:
            head = f.readline().rstrip("\n").split("\t")
            line = f.readline().rstrip("\n").split("\t")
        self.assertEqual(head, ["Locus", "Total_Depth", "sample_Average_Depth", "library_platform_Average_Depth",
                                "SIM_Depth", "SIM2_Depth", "SIM_lb_simlib_pl_ILLUMINA_Depth",
                                "SIM2_lb_lib2_pl_ILLUMINA_Depth"])
        total, a, b = int(line[1]), int(line[4]), int(line[5])
        self.assertEqual(total, a + b)
        self.assertEqual(line[2], "%.2f" % (total / 2))
        self.assertEqual(line[4:6], line[6:8])
        for name in ("sample_summary", "library_platform_summary"):
            with open(out + "." + name) as f:
                self.assertEqual(len(f.read().splitlines()), 4, name)

    def test_one_read_group_over_two_inputs_counts_once(self):
        parts = []
        for i, region in enumerate(("chr1", "chr2 chr3")):
            part = path("part%d.bam" % i)
            run(["samtools", "view", "--no-PG", "-b", "-o", part, COV] + region.split(), check=True)
            run(["samtools", "index", part], check=True)
            parts.append(part)
        whole = coverage("whole.txt", "--omit_locus_stat", "--omit_interval_stat")
        split = coverage("split.txt", "--omit_locus_stat", "--omit_interval_stat", inputs=parts)
        for suffix in ("", ".sample_summary", ".sample_statistics"):
            with open(whole + suffix) as f, open(split + suffix) as g:
                self.assertEqual(f.read(), g.read(), suffix)

    def test_sample_of_two_read_groups_uses_its_summed_depth(self):
        # The second sample's reads over 60 kb of chr1, once under a read group of its own in sample SIM
        # (SIM then has two read groups) and once under SIM's read group itself. Every sample report is
        # the same either way; the read-group reports keep each group's own depth.
        sam = run(["samtools", "view", "-h", COV2, "chr1:1-60000"], check=True).out
        cov_rg = [l for l in run(["samtools", "view", "-H", COV], check=True).out.splitlines() if l.startswith("@RG")]
        variants = {
            "rg2.bam": sam.replace("SM:SIM2", "SM:SIM"),
            "rg1.bam": "".join((cov_rg[0] + "\n") if l.startswith("@RG") else l.replace("\tRG:Z:sim2", "\tRG:Z:sim")
                               for l in sam.splitlines(True)),
        }
        for name, text in variants.items():
            with open(path(name + ".sam"), "w") as f:
                f.write(text)
            run(["samtools", "view", "--no-PG", "-b", "-o", path(name), path(name + ".sam")], check=True)
            run(["samtools", "index", path(name)], check=True)
        region = ["--interval", "chr1:1-60000"]
        two = coverage("rg2.txt", "--partition", "sample", "--partition", "readgroup", "--cov_thresh", "15",
                       "--cov_thresh", "30", "--gene_list", GENES, inputs=(COV, path("rg2.bam")), driver_args=region)
        one = coverage("rg1.txt", "--cov_thresh", "15", "--cov_thresh", "30", "--gene_list", GENES,
                       inputs=(COV, path("rg1.bam")), driver_args=region)
        for suffix in SUFFIXES:
            with open(two + ".sample_" + suffix) as f, open(one + ".sample_" + suffix) as g:
                self.assertEqual(f.read(), g.read(), suffix)
        # One observation per position: the histogram counts each locus once.
        loci = len(depths(two))
        with open(two + ".sample_statistics") as f:
            rows = [l.rstrip("\n").split("\t") for l in f][1:]
        self.assertEqual([r[0] for r in rows], ["SIM"])
        self.assertEqual(sum(int(c) for c in rows[0][1:]), loci)
        # The summary's threshold share is that of the per-locus sample column.
        summed = depths(two, column=4)  # Locus, Total, two averages, SIM
        with open(two + ".sample_summary") as f:
            row = f.read().splitlines()[1].split("\t")
        self.assertEqual(row[0], "SIM")
        self.assertAlmostEqual(float(row[6]), 100.0 * sum(d >= 15 for d in summed.values()) / loci, delta=0.051)
        self.assertAlmostEqual(float(row[7]), 100.0 * sum(d >= 30 for d in summed.values()) / loci, delta=0.051)
        # Each read group alone: its row is that of a run over its input alone.
        for label, bam in (("SIM_rg_sim", COV), ("SIM_rg_sim2", path("rg2.bam"))):
            alone = coverage(label + ".txt", "--cov_thresh", "15", "--cov_thresh", "30", inputs=(bam,),
                             driver_args=region)
            with open(two + ".readgroup_summary") as f:
                mine = [l.split("\t")[1:] for l in f if l.startswith(label + "\t")]
            with open(alone + ".sample_summary") as f:
                theirs = [l.split("\t")[1:] for l in f if l.startswith("SIM\t")]
            self.assertEqual(mine, theirs, label)

    def test_thread_counts_give_identical_files(self):
        outs = {}
        for t in (1, 8):
            out = coverage("t%d" % t, "--gene_list", GENES, "--partition", "readgroup", "--print_base_counts",
                           "--include_del", inputs=(COV, COV2), driver_args=["--interval", TARGETS], threads=t)
            outs[t] = out
        for s in [""] + [".readgroup_" + x for x in SUFFIXES]:
            with open(outs[1] + s, "rb") as f, open(outs[8] + s, "rb") as g:
                self.assertEqual(f.read(), g.read(), s)
        with open(outs[1]) as f:
            head = f.readline().rstrip("\n").split("\t")
            line = f.readline().rstrip("\n").split("\t")
        self.assertEqual(head[3:], ["SIM_rg_sim_Depth", "SIM_rg_sim_base_counts", "SIM2_rg_sim2_Depth",
                                    "SIM2_rg_sim2_base_counts"])
        counts = line[4].split(" ")
        self.assertEqual([c[:2] for c in counts], ["A:", "C:", "G:", "T:", "N:", "D:"])

    def test_omit_base_output(self):
        out = coverage("empty.txt", "--omit_base_output", *NO_STATS)
        self.assertEqual(os.path.getsize(out), 0)
        self.assertEqual(glob.glob(path("empty.txt_*")), [])
        self.assertEqual(glob.glob(path(".tmp-*")), [])

    def test_errors(self):
        cases = [
            (["--partition", "readgroup,sample"],
             "CoverageMetrics: unsupported partition readgroup,sample, readdgroup cannot combine with the others"),
            (["--partition", "foo"], "CoverageMetrics: unknown partition foo"),
            (["--histogram_scale", "foo"], "CoverageMetrics: unknown histogram_scale foo"),
            (["--histogram_low", "50", "--histogram_high", "10"], "CoverageMetrics: invalid histogram options"),
            (["--histogram_bin_count", "0"], "CoverageMetrics: invalid value '0' for --histogram_bin_count\n"
             "CoverageMetrics: --histogram_bin_count must be from 1 to 32765"),
            (["--gene_list", BAD_GENES],
             "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n"
             "CoverageMetrics: failed to load %s" % (BAD_GENES, BAD_GENES)),
        ]
        for args, message in cases:
            p = driver("-i", COV, "--algo", "CoverageMetrics", *(args + [path("err.txt")]))
            self.assertEqual(p.returncode, 1, args)
            self.assertIn(message, p.err, args)
        p = driver("-i", COV, "--shard", "chr1", "--algo", "CoverageMetrics", path("err.txt"))
        self.assertEqual(p.returncode, 1)
        self.assertIn("Algo CoverageMetrics does not support sharded traversal mode", p.err)
        self.assertFalse(os.path.exists(path("err.txt")))
        self.assertEqual(glob.glob(path(".tmp-*")), [])


if __name__ == "__main__":
    main()

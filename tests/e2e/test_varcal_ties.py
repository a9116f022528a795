#!/usr/bin/env python3
"""VarCal on call sets whose annotations tie as real callers' do: a model that training leaves with a Gaussian on too
few sites is trained again with fewer, every number written is finite, and ApplyVarCal keeps the true sites."""
import gzip
import math
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402

DRIVER = common.binary("driver")
REF = common.fixture("ref.fa")
CONTIGS = (("chr1", 2300000), ("chr2", 1200000), ("chr3", 300000))
TRUTH_PARAM = "truth,known=false,training=true,truth=true,prior=15.0"
SET_A = ["QD", "FS", "SOR", "ReadPosRankSum"]
SET_B = ["QD", "MQRankSum", "ReadPosRankSum", "FS"]
# Strand odds ratios as a caller writes them: a few values from small read counts, most sites on one of them.
SOR_VALUES = (0.693, 1.609, 1.179, 1.022, 0.941, 0.826, 0.784, 0.65, 0.527, 0.446)


def rank_sum(rng, spread):
    """A rank-sum z-score of a site with few reads: a coarse value, 0 at one site in five."""
    if rng.random() < 0.2:
        return "0"
    return "%.3f" % (round(rng.gauss(0, spread) * 8) / 8)


def tied_call_set(work, seed, sites=3000, bad_share=0.15):
    """A bgzipped, indexed SNP call set and its truth set: the true sites have QD capped at 30 at a third of them,
    FS 0 at three in four, SOR from ten values, and at the homozygous ones (two in five) no rank sums at all;
    MQRankSum is 0 at most heterozygous sites. The false sites score worse in every annotation."""
    rng = random.Random(seed)
    # Sorted sites of chr1 and chr2 (contig order, then position).
    sites_of = sorted(rng.sample(range(1000, 2290000), sites * 2 // 3))
    sites_of = [("chr1", p) for p in sites_of] + [("chr2", p) for p in sorted(rng.sample(range(1000, 1190000),
                                                                                        sites - len(sites_of)))]
    calls, truth = [], []
    for contig, offset in sites_of:
        ref, alt = rng.sample("ACGT", 2)
        bad = rng.random() < bad_share
        if bad:
            qd = "%.2f" % max(0.5, rng.gauss(4, 2))
            fs = "%.3f" % rng.expovariate(1 / 20.0)
            sor = "%.3f" % (2 + rng.expovariate(1.0))
            info = "QD=%s;FS=%s;SOR=%s;ReadPosRankSum=%s;MQRankSum=%s" % (
                qd, fs, sor, "%.3f" % rng.gauss(-2, 1), "%.3f" % rng.gauss(-3, 1))
        else:
            qd = "30.00" if rng.random() < 1 / 3 else "%.2f" % min(29.9, max(2.0, rng.gauss(18, 6)))
            fs = "0" if rng.random() < 0.75 else "%.3f" % rng.expovariate(1 / 3.0)
            sor = "%.3f" % rng.choice(SOR_VALUES)
            info = "QD=%s;FS=%s;SOR=%s" % (qd, fs, sor)
            if rng.random() >= 0.4:
                mq = "0" if rng.random() < 0.6 else rank_sum(rng, 0.5)
                info += ";ReadPosRankSum=%s;MQRankSum=%s" % (rank_sum(rng, 1.0), mq)
            truth.append("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (contig, offset, ref, alt))
        calls.append("%s\t%d\t.\t%s\t%s\t%.2f\tPASS\t%s\n" % (contig, offset, ref, alt, 40 + 10 * float(qd), info))
    head = "##fileformat=VCFv4.2\n" + "".join("##contig=<ID=%s,length=%d>\n" % c for c in CONTIGS)
    infos = "".join('##INFO=<ID=%s,Number=1,Type=Float,Description="%s">\n' % (k, k)
                    for k in ("QD", "FS", "SOR", "ReadPosRankSum", "MQRankSum"))
    column = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
    out = []
    for name, body, extra in (("calls", calls, infos), ("truth", truth, "")):
        path = os.path.join(work, "%s%d.vcf" % (name, seed))
        with open(path, "w") as f:
            f.write(head + extra + column + "".join(body))
        common.run(["bgzip", "-f", path], check=True)
        common.run(["tabix", "-f", "-p", "vcf", path + ".gz"], check=True)
        out.append(path + ".gz")
    return out


def records(path):
    with gzip.open(path, "rt") as f:
        return [l.rstrip("\n").split("\t") for l in f if not l.startswith("#")]


def vqslod(fields):
    for item in fields[7].split(";"):
        if item.startswith("VQSLOD="):
            return float(item[7:])
    return None


def lines_of(err):
    return [l for l in err.splitlines() if not l.startswith("progress ")]


def tranche_rows(path):
    with open(path) as f:
        rows = [l.rstrip("\n").split(",") for l in f if not l.startswith("#")]
    return [dict(zip(rows[0], r)) for r in rows[1:]]


class TiedAnnotations(unittest.TestCase):
    """Call sets of 3,000 SNPs drawn by seed; each case is one VarCal run at the default Gaussians."""

    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("varcal_ties")
        cls.sets = {seed: tied_call_set(cls.work, seed) for seed in (1, 7, 8)}

    def varcal(self, name, seed, annotations, *extra):
        calls, truth = self.sets[seed]
        out = os.path.join(self.work, name)
        cmd = [DRIVER, "-r", REF, "-t", "4", "--algo", "VarCal", "--vcf", calls, "--resource", truth,
               "--resource_param", TRUTH_PARAM]
        for a in annotations:
            cmd += ["--annotation", a]
        cmd += list(extra) + ["--tranches_file", out + ".tranches", out + ".recal.vcf.gz"]
        return out, common.run(cmd, timeout=600)

    def assert_scored(self, out, p, seed):
        """Exit 0, every number written finite, the tranches at their levels, the false sites below the 90% cut-off
        and ApplyVarCal at 99 keeping the true sites."""
        self.assertEqual(p.returncode, 0, p.err[-3000:])
        calls, truth = self.sets[seed]
        recal = records(out + ".recal.vcf.gz")
        self.assertEqual(len(recal), len(records(calls)))
        self.assertTrue(all(math.isfinite(vqslod(r)) for r in recal))
        rows = tranche_rows(out + ".tranches")
        self.assertEqual([r["targetTruthSensitivity"] for r in rows], ["90.00", "99.00", "99.90", "100.00"])
        for r in rows:
            for k in ("minVQSLod", "knownTiTv", "novelTiTv", "truthSensitivity"):
                self.assertTrue(math.isfinite(float(r[k])), (k, r))
            self.assertAlmostEqual(float(r["truthSensitivity"]), float(r["targetTruthSensitivity"]) / 100, delta=0.01)
        true_sites = {(r[0], r[1]) for r in records(truth)}
        false_lods = [vqslod(r) for r in recal if (r[0], r[1]) not in true_sites]
        cut90 = float(rows[0]["minVQSLod"])
        self.assertGreaterEqual(sum(v < cut90 for v in false_lods) / len(false_lods), 0.9)
        applied = out + ".applied.vcf.gz"
        a = common.run([DRIVER, "-r", REF, "--algo", "ApplyVarCal", "--vcf", calls, "--recal", out + ".recal.vcf.gz",
                        "--tranches_file", out + ".tranches", "--sensitivity", "99", applied], timeout=600)
        self.assertEqual(a.returncode, 0, a.err[-3000:])
        kept = {(r[0], r[1]) for r in records(applied) if r[6] == "PASS"}
        self.assertGreaterEqual(len(kept & true_sites) / len(true_sites), 0.98)

    def test_gaussians_on_too_few_sites_are_trained_away(self):
        # A Gaussian that training leaves on fewer sites than its covariance needs (one more than the annotations),
        # or on none, has a singular covariance: the model is trained again with the Gaussians that kept enough sites,
        # one line each time, and scored. Seed 1 with QD FS SOR ReadPosRankSum leaves Gaussian 5 of the positive
        # model on two sites; training leaves Gaussian 6 of 8 (seed 8) and the negative model's Gaussian 2 of 2 (seed
        # 7) empty. The fewer Gaussians the line names, given as options, train once and say nothing.
        def cut(model, gaussians, before, left):
            return ("VarCal: the %s model gets %s instead of %d: training left %s a covariance of 4 annotations needs "
                    "(5%s); it is trained again" % (model, gaussians, before, left[0], left[1]))

        one = lambda g, k, sites: ("Gaussian %d of %d on %s sites, fewer than" % (g, k, sites), "")
        several = lambda n, k, g, sites: ("%d of its %d Gaussians on fewer sites than" % (n, k),
                                          "; Gaussian %d on %s" % (g, sites))
        cases = [
            ("1a", 1, SET_A, [], [cut("positive", "7 Gaussians", 8, one(5, 8, "1.9")),
                                  cut("positive", "5 Gaussians", 7, several(2, 7, 2, "0.0"))]),
            ("1b", 1, SET_B, [], []),
            ("8b", 8, SET_B, [], [cut("positive", "6 Gaussians", 8, several(2, 8, 1, "0.9"))]),
            ("7a", 7, SET_A, [], [cut("negative", "1 Gaussian", 2, one(2, 2, "0.0"))]),
            ("7a_fewer", 7, SET_A, ["--max_neg_gaussians", "1"], []),
        ]
        for name, seed, annotations, extra, said in cases:
            with self.subTest(name=name):
                out, p = self.varcal(name, seed, annotations, *extra)
                self.assert_scored(out, p, seed)
                lines = [l for l in lines_of(p.err) if l.startswith("Warning") or l.startswith("VarCal:")]
                self.assertEqual(lines, said)

    def test_one_gaussian_on_too_few_sites_fails(self):
        # Four training sites of four annotations: one Gaussian, whose covariance needs five. It cannot be trained
        # away, so the run fails, saying what to change, and writes nothing.
        calls, truth = self.sets[1]
        few = os.path.join(self.work, "truth_few.vcf")
        with gzip.open(truth, "rt") as f:
            lines = f.readlines()
        with open(few, "w") as out:
            out.writelines([l for l in lines if l.startswith("#")] + [l for l in lines if not l.startswith("#")][:4])
        common.run(["bgzip", "-f", few], check=True)
        common.run(["tabix", "-f", "-p", "vcf", few + ".gz"], check=True)
        out = os.path.join(self.work, "few")
        p = common.run([DRIVER, "-r", REF, "--algo", "VarCal", "--vcf", calls, "--resource", few + ".gz",
                        "--resource_param", TRUTH_PARAM] + sum((["--annotation", a] for a in SET_A), []) +
                       ["--tranches_file", out + ".tranches", out + ".recal.vcf.gz"], timeout=600)
        self.assertEqual(p.returncode, 1, p.err[-3000:])
        lines = lines_of(p.err)
        at = lines.index("VarCal failed")
        self.assertEqual(lines[at + 1], "VarCal: the positive model cannot be scored: its 4 training sites are too "
                                        "few for a covariance of 4 annotations (5 needed); use more training sites "
                                        "or fewer annotations")
        for ext in (".recal.vcf.gz", ".recal.vcf.gz.tbi", ".tranches"):
            self.assertFalse(os.path.exists(out + ext), ext)


if __name__ == "__main__":
    common.main()

"""End-to-end checks of GVCFtyper on the simulated three-sample cohort: per-sample gVCFs from bcftools mpileup likelihoods written in the <NON_REF> convention, joint calls against the cohort truth and against bcftools merge + call on the same likelihoods, the output header, and thread independence."""
import gzip
import os
import subprocess
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

import common

sys.path.insert(0, os.path.dirname(__file__))
import vcf_compare  # noqa: E402

DRIVER = common.binary("driver")
SIM = common.fixture("sim")
REF = os.path.join(SIM, "ref.fa")
TRUTH = os.path.join(SIM, "cohort_truth.vcf.gz")
SAMPLES = (("SIM", "sim.bam"), ("COH2", "coh2.bam"), ("COH3", "coh3.bam"))

GVCF_HEADER = [
    '##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">\n',
    '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n',
    '##GVCFBlock0-10=minGQ=0(inclusive),maxGQ=10(exclusive)\n',
    '##GVCFBlock10-99=minGQ=10(inclusive),maxGQ=99(exclusive)\n',
    '##INFO=<ID=DP,Number=1,Type=Integer,Description="Raw read depth">\n',
    '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">\n',
]


def best_diploid_genotype(pl, alts):
    best, gt, idx = None, "0/0", 0
    for k in range(alts + 1):
        for j in range(k + 1):
            if best is None or pl[idx] < best:
                best, gt = pl[idx], "%d/%d" % (j, k)
            idx += 1
    return gt


def is_indel_record(cols):
    return len(cols[3]) > 1 or any(len(a) != len(cols[3]) for a in cols[4].split(",") if not a.startswith("<"))


def to_nonref_gvcf(src, dst):
    """An mpileup gVCF (ALT <*>, FORMAT PL/AD/DP) in the <NON_REF> convention: GT from the best PL,
    block header lines, upper-case alleles, INFO END and DP only. mpileup writes an indel beside a
    SNP at one position as two records; the indel record is kept."""
    out = ["##fileformat=VCFv4.2\n"]
    with gzip.open(src, "rt") as f:
        for line in f:
            if line.startswith("##"):
                if line.startswith(("##contig", "##FORMAT=<ID=PL", "##FORMAT=<ID=DP", "##FORMAT=<ID=AD")):
                    out.append(line)
                continue
            if line.startswith("#"):
                out += GVCF_HEADER + [line]
                continue
            c = line.rstrip("\n").split("\t")
            c[3], c[4] = c[3].upper(), c[4].upper()
            alts = c[4].split(",")
            values = dict(zip(c[8].split(":"), c[9].split(":")))
            pl = [int(x) for x in values["PL"].split(",")]
            fields = [("GT", best_diploid_genotype(pl, len(alts)))]
            fields += [(k, values[k]) for k in ("AD", "DP", "PL") if k in values]
            c[4] = ",".join("<NON_REF>" if a == "<*>" else a for a in alts)
            c[7] = ";".join(kv for kv in c[7].split(";") if kv.startswith(("END=", "DP="))) or "."
            c[8] = ":".join(k for k, _ in fields)
            c[9] = ":".join(v for _, v in fields)
            if len(out) > 1 and out[-1].split("\t", 2)[:2] == c[:2]:
                if is_indel_record(c):
                    out[-1] = "\t".join(c) + "\n"
                continue
            out.append("\t".join(c) + "\n")
    with open(dst[:-3], "w") as f:
        f.writelines(out)
    subprocess.run(["bgzip", "-f", dst[:-3]], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", dst], check=True)


def one_sample(vcf, sample, out):
    """The sample's column alone, sites where it carries an alternate allele, unused alleles removed."""
    subprocess.run(["bcftools", "view", "-s", sample, "-c", "1", "-a", "-Oz", "-o", out, vcf], check=True)
    subprocess.run(["bcftools", "index", "-t", "-f", out], check=True)
    return out


def cohort_scores(calls, work):
    """Per variant kind: counts pooled over the three samples, each compared with its own truth."""
    scores = {}
    for kind in ("snps", "indels"):
        tp = fp = fn = 0
        same = 0.0
        for sample, _ in SAMPLES:
            w = os.path.join(work, "%s.%s" % (sample, kind))
            os.makedirs(w, exist_ok=True)
            t = one_sample(TRUTH, sample, os.path.join(w, "truth1.vcf.gz"))
            c = one_sample(calls, sample, os.path.join(w, "calls1.vcf.gz"))
            r = vcf_compare.compare(t, c, REF, kind, w)
            tp, fp, fn = tp + r["tp"], fp + r["fp"], fn + r["fn"]
            same += r["gt_concordance"] * r["tp"]
        recall, precision = tp / (tp + fn), tp / (tp + fp)
        scores[kind] = {"tp": tp, "fp": fp, "fn": fn, "f1": 2 * recall * precision / (recall + precision),
                        "gt_concordance": same / tp}
    return scores


def read_body(path):
    with gzip.open(path, "rt") as f:
        return "".join(l for l in f if not l.startswith("#"))


def without_command_line(path):
    with gzip.open(path, "rt") as f:
        return [l for l in f if not l.startswith("##KorvamidCommandLine.")]


class CohortTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("gvcftyper_cohort")
        p = lambda n: os.path.join(cls.work, n)

        def pileup(bam):
            raw = p(bam.replace(".bam", ".mp.g.vcf.gz"))
            subprocess.run(["bcftools", "mpileup", "-g", "10", "-a", "AD,DP", "-f", REF, "-Oz", "-o", raw,
                            os.path.join(SIM, bam)], check=True, stderr=subprocess.DEVNULL)
            subprocess.run(["bcftools", "index", "-t", "-f", raw], check=True)
            ours = p(bam.replace(".bam", ".g.vcf.gz"))
            to_nonref_gvcf(raw, ours)
            return raw, ours

        with ThreadPoolExecutor(3) as pool:
            made = list(pool.map(pileup, [b for _, b in SAMPLES]))
        cls.raw = [m[0] for m in made]
        cls.gvcfs = [m[1] for m in made]
        cls.peer = p("peer.vcf.gz")
        merge = subprocess.Popen(["bcftools", "merge", "-g", REF, "-Ou"] + cls.raw, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        subprocess.run(["bcftools", "call", "-mv", "-Oz", "-o", cls.peer], stdin=merge.stdout, check=True,
                       stderr=subprocess.DEVNULL)
        merge.stdout.close()
        merge.wait()
        cls.joint = p("joint.vcf.gz")
        args = []
        for g in cls.gvcfs:
            args += ["-v", g]
        cls.run8 = common.run([DRIVER, "-t", "8", "-r", REF, "--algo", "GVCFtyper"] + args + [cls.joint], timeout=600)

    def test_output_header(self):
        self.assertEqual(self.run8.returncode, 0, self.run8.err)
        v = common.run(["bcftools", "view", self.joint])
        self.assertEqual((v.returncode, v.err), (0, ""))
        header = [l for l in v.out.splitlines() if l.startswith("#")]
        self.assertEqual(header[-1].split("\t")[9:], [s for s, _ in SAMPLES])
        text = "\n".join(header)
        for gone in ("GVCFBlock", "<ID=NON_REF", "INFO=<ID=END,", "FORMAT=<ID=MIN_DP", "FORMAT=<ID=SB,"):
            self.assertNotIn(gone, text)
        self.assertNotIn("<NON_REF>", v.out)

    def test_accuracy_against_truth_and_bcftools(self):
        self.assertEqual(self.run8.returncode, 0, self.run8.err)
        ours = cohort_scores(self.joint, os.path.join(self.work, "ours"))
        peer = cohort_scores(self.peer, os.path.join(self.work, "peer"))
        print("\nours %s\nbcftools %s" % (ours, peer), file=sys.stderr)
        self.assertGreaterEqual(ours["snps"]["f1"], peer["snps"]["f1"])
        # The indel likelihoods are bcftools' own here; the one site apart on this cohort is a
        # lone heterozygous insertion (PL 58) whose QUAL stays below the default threshold of 30
        # under the indel prior, while bcftools call applies no QUAL threshold.
        self.assertGreaterEqual(ours["indels"]["f1"], peer["indels"]["f1"] - 0.01)
        for kind in ("snps", "indels"):
            self.assertGreaterEqual(ours[kind]["gt_concordance"], 0.97, kind)

    def test_same_output_at_one_and_eight_threads(self):
        out = os.path.join(self.work, "joint1.vcf.gz")
        p = common.run([DRIVER, "-t", "1", "-r", REF, "--algo", "GVCFtyper", out] + self.gvcfs, timeout=600)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(without_command_line(out), without_command_line(self.joint))



class HaplotyperGvcfTest(unittest.TestCase):
    """Joint calls from the Haplotyper's own gVCFs of the three samples."""

    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("gvcftyper_haplotyper")
        p = lambda n: os.path.join(cls.work, n)

        def haplotyper(args):
            bam, out, mode = args
            common.run([DRIVER, "-t", "4", "-r", REF, "-i", os.path.join(SIM, bam), "--algo", "Haplotyper"] + mode +
                       [p(out)], check=True, timeout=600)
            return p(out)

        jobs = [(b, b.replace(".bam", ".g.vcf.gz"), ["--emit_mode", "gvcf"]) for _, b in SAMPLES]
        jobs.append(("sim.bam", "hc.vcf.gz", []))
        with ThreadPoolExecutor(4) as pool:
            made = list(pool.map(haplotyper, jobs))
        cls.gvcfs, cls.variants = made[:3], made[3]
        cls.joint = p("joint.vcf.gz")
        common.run([DRIVER, "-t", "8", "-r", REF, "--algo", "GVCFtyper", "-v", cls.gvcfs[0], "-v", cls.gvcfs[1], "-v",
                    cls.gvcfs[2], cls.joint], check=True, timeout=600)

    def test_joint_calls_header_and_accuracy(self):
        v = common.run(["bcftools", "view", self.joint])
        self.assertEqual((v.returncode, v.err), (0, ""))
        header = [l for l in v.out.splitlines() if l.startswith("#")]
        self.assertEqual(header[-1].split("\t")[9:], [s for s, _ in SAMPLES])
        for gone in ("GVCFBlock", "<ID=NON_REF", "INFO=<ID=END,", "FORMAT=<ID=MIN_DP", "FORMAT=<ID=SB,"):
            self.assertNotIn(gone, "\n".join(header))
        ours = cohort_scores(self.joint, os.path.join(self.work, "ours"))
        print("\njoint calls from Haplotyper gVCFs %s" % ours, file=sys.stderr)
        # bcftools merge + call on the same cohort scores SNP F1 0.9926 and indel F1 0.9763.
        self.assertGreaterEqual(ours["snps"]["f1"], 0.9926)
        self.assertGreaterEqual(ours["indels"]["f1"], 0.9763 - 0.005)
        for kind in ("snps", "indels"):
            self.assertGreaterEqual(ours[kind]["gt_concordance"], 0.97, kind)

    def test_joint_mapping_quality(self):
        # Every site starts with some sample's variant record, which carries RAW_MQ: every site has
        # an MQ, none above the largest MAPQ of the reads (60 from bwa mem).
        q = common.run(["bcftools", "query", "-f", "%POS %INFO/MQ\n", self.joint], check=True)
        rows = [l.split() for l in q.out.splitlines()]
        self.assertGreater(len(rows), 500)
        self.assertEqual([r for r in rows if r[1] == "."], [])
        self.assertNotIn("RAW_MQ=", read_body(self.joint))
        self.assertLessEqual(max(float(r[1]) for r in rows), 60.0)
        self.assertGreater(sum(float(r[1]) for r in rows) / len(rows), 50.0)

    def test_one_sample_matches_variant_mode(self):
        out = os.path.join(self.work, "s1.vcf.gz")
        common.run([DRIVER, "-t", "8", "-r", REF, "--algo", "GVCFtyper", "-v", self.gvcfs[0], out], check=True)
        sites = lambda path: set(subprocess.run(["bcftools", "query", "-i", 'FILTER="PASS" || FILTER="."', "-f",
                                                 "%CHROM %POS %REF %ALT\n", path], check=True, capture_output=True,
                                                text=True).stdout.splitlines())
        joint, variant = sites(out), sites(self.variants)
        self.assertTrue(variant)
        self.assertGreaterEqual(len(joint & variant), 0.98 * len(variant))

    def test_variant_mode_output_is_refused(self):
        r = common.run([DRIVER, "-r", REF, "--algo", "GVCFtyper", "-v", self.variants,
                        os.path.join(self.work, "x.vcf.gz")])
        self.assertEqual(r.returncode, 1)
        self.assertIn("GVCFtyper: Input file %s is not a gvcf file" % self.variants, r.err)


if __name__ == "__main__":
    common.main()

#!/usr/bin/env python3
"""Compares a call set with a truth VCF: both split and normalised with bcftools norm, PASS calls only, SNPs and indels apart, exact CHROM/POS/REF/ALT matches with bcftools isec; prints recall, precision, F1 and genotype concordance at true positives."""
import argparse
import os
import subprocess
import sys
import tempfile


def sh(args):
    subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def normalise(vcf, ref, out, kind, pass_only):
    """Split multi-allelic records, left-align, keep one variant kind (snps or indels)."""
    tmp = out + ".all.vcf.gz"
    view = ["bcftools", "view", "-O", "z", "-o", tmp]
    if pass_only:
        view += ["-f", ".,PASS"]
    sh(view + [vcf])
    norm = out + ".norm.vcf.gz"
    sh(["bcftools", "norm", "-m", "-any", "-f", ref, "-O", "z", "-o", norm, tmp])
    sh(["bcftools", "view", "-v", kind, "-O", "z", "-o", out, norm])
    sh(["bcftools", "index", "-t", "-f", out])
    return out


def genotypes(vcf):
    """(chrom, pos, ref, alt) -> sorted allele tuple of the first sample (phase dropped)."""
    p = subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT[\t%GT]\n", vcf],
                       check=True, stdout=subprocess.PIPE)
    gts = {}
    for line in p.stdout.decode().splitlines():
        c, pos, r, a, gt = line.split("\t")[:5]
        alleles = gt.replace("|", "/").split("/")
        gts[(c, pos, r, a)] = tuple(sorted(alleles))
    return gts


def compare(truth, calls, ref, kind, work):
    t = normalise(truth, ref, os.path.join(work, "truth.%s.vcf.gz" % kind), kind, False)
    c = normalise(calls, ref, os.path.join(work, "calls.%s.vcf.gz" % kind), kind, True)
    isec = os.path.join(work, "isec." + kind)
    sh(["bcftools", "isec", "-c", "none", "-p", isec, t, c])

    def count(name):
        with open(os.path.join(isec, name)) as f:
            return sum(1 for line in f if not line.startswith("#"))

    fn, fp, tp = count("0000.vcf"), count("0001.vcf"), count("0002.vcf")
    # Genotype concordance at true positives: truth records (0002) against call records (0003).
    tg = genotypes(os.path.join(isec, "0002.vcf"))
    cg = genotypes(os.path.join(isec, "0003.vcf"))
    # After splitting, a 1|2 truth site gives two records whose GT refer to the split allele.
    same = sum(1 for k, g in tg.items() if k in cg and normal_gt(g) == normal_gt(cg[k]))
    recall = tp / (tp + fn) if tp + fn else 0.0
    precision = tp / (tp + fp) if tp + fp else 0.0
    f1 = 2 * recall * precision / (recall + precision) if recall + precision else 0.0
    conc = same / tp if tp else 0.0
    return {"tp": tp, "fp": fp, "fn": fn, "recall": recall, "precision": precision, "f1": f1, "gt_concordance": conc}


def normal_gt(g):
    """Split records of a multi-allelic site may carry other allele numbers: compare carrier shape."""
    alt = sum(1 for a in g if a not in ("0", "."))
    return (len(g), alt)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--ref", required=True)
    ap.add_argument("truth")
    ap.add_argument("calls")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        for kind in ("snps", "indels"):
            r = compare(args.truth, args.calls, args.ref, kind, work)
            print("%s\ttp=%d\tfp=%d\tfn=%d\trecall=%.4f\tprecision=%.4f\tF1=%.4f\tgt_concordance=%.4f" %
                  (kind, r["tp"], r["fp"], r["fn"], r["recall"], r["precision"], r["f1"], r["gt_concordance"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs the README's germline and somatic recipes at default options on the simulated sample and records each
run's exit status, time, output digests and caller accuracy; compares two such records (a change against main).

The sample is scripts/fixtures/d10_sim.py's (SIM 30x as sim.bam, its 10x subsample sim10.bam, the cohort
samples COH2 and COH3); outside CI a 20 Mb copy is made once with
    python3 scripts/fixtures/d10_sim.py --size 20000000 SIMROOT
Then, for each build to compare:
    python3 bench/sim_recipes.py run  --bin BUILD/bin --sim SIMROOT/sim --out DIR [--threads 8] [--only NAME,...]
    python3 bench/sim_recipes.py compare DIR_MAIN DIR_CHANGE
Every run works in DIR with relative output names and calls the program as "driver" from --bin, so two builds
write the same command lines; the VCF header's Date is blanked before digests are taken, and BAM/CRAM files are
digested as written. "compare" lists every run whose exit status differs, every output whose digest differs and
the accuracy figures side by side, and exits 1 when anything differs."""
import argparse
import gzip
import hashlib
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../tests/e2e"))
import vcf_compare  # noqa: E402


def recipes(sim, threads):
    """(name, argv after 'driver', outputs, accuracy) in run order; each later run may read earlier outputs.
    accuracy: (output, truth) pairs scored with vcf_compare (PASS calls, SNPs and indels apart)."""
    ref = os.path.join(sim, "ref.fa")
    bam = os.path.join(sim, "sim.bam")
    coh2 = os.path.join(sim, "coh2.bam")
    coh3 = os.path.join(sim, "coh3.bam")
    truth = os.path.join(sim, "truth.vcf.gz")
    cohort_truth = os.path.join(sim, "cohort_truth.vcf.gz")
    indels = os.path.join(sim, "indels.vcf.gz")
    targets = os.path.join(sim, "targets.interval_list")
    t = ["-t", str(threads), "-r", ref]
    snp_annotations = []
    for a in ("QD", "FS", "SOR", "MQRankSum", "ReadPosRankSum"):
        snp_annotations += ["--annotation", a]
    resources = ["--resource", cohort_truth, "--resource_param", "truth,known=false,training=true,truth=true,prior=15"]
    return [
        ("locuscollector", t + ["-i", bam, "--algo", "LocusCollector", "--fun", "score_info", "sim.score.txt.gz"],
         ["sim.score.txt.gz"], []),
        ("dedup", t + ["-i", bam, "--algo", "Dedup", "--score_info", "sim.score.txt.gz", "--metrics",
                       "sim.dedup_metrics.txt", "sim.dedup.bam"],
         ["sim.dedup.bam", "sim.dedup.bam.bai", "sim.dedup_metrics.txt"], []),
        ("qualcal_metrics", t + ["-i", "sim.dedup.bam", "--algo", "QualCal", "-k", truth, "sim.recal.table",
                                 "--algo", "AlignmentStat", "sim.aln_metrics.txt",
                                 "--algo", "MeanQualityByCycle", "sim.mq_metrics.txt",
                                 "--algo", "QualDistribution", "sim.qd_metrics.txt",
                                 "--algo", "GCBias", "--summary", "sim.gc_summary.txt", "sim.gc_metrics.txt",
                                 "--algo", "InsertSizeMetricAlgo", "sim.is_metrics.txt",
                                 "--algo", "HsMetricAlgo", "--targets_list", targets, "--baits_list", targets,
                                 "sim.hs_metrics.txt"],
         ["sim.recal.table", "sim.aln_metrics.txt", "sim.mq_metrics.txt", "sim.qd_metrics.txt", "sim.gc_summary.txt",
          "sim.gc_metrics.txt", "sim.is_metrics.txt", "sim.hs_metrics.txt"], []),
        ("realigner", t + ["-i", "sim.dedup.bam", "--algo", "Realigner", "-k", indels, "sim.realigned.bam"],
         ["sim.realigned.bam", "sim.realigned.bam.bai"], []),
        ("readwriter_cram", t + ["-i", "sim.dedup.bam", "-q", "sim.recal.table", "--algo", "ReadWriter",
                                 "sim.recal.cram"],
         ["sim.recal.cram", "sim.recal.cram.crai", "sim.recal.cram.bai"], []),
        ("haplotyper", t + ["-i", "sim.dedup.bam", "-q", "sim.recal.table", "--algo", "Haplotyper", "-d", truth,
                            "sim.hc.vcf.gz"],
         ["sim.hc.vcf.gz", "sim.hc.vcf.gz.tbi"], [("sim.hc.vcf.gz", truth)]),
        ("genotyper", t + ["-i", "sim.dedup.bam", "-q", "sim.recal.table", "--algo", "Genotyper", "-d", truth,
                           "sim.gt.vcf.gz"],
         ["sim.gt.vcf.gz", "sim.gt.vcf.gz.tbi"], [("sim.gt.vcf.gz", truth)]),
        ("haplotyper_gvcf", t + ["-i", "sim.dedup.bam", "-q", "sim.recal.table", "--algo", "Haplotyper", "-d", truth,
                                 "--emit_mode", "gvcf", "sim.g.vcf.gz"],
         ["sim.g.vcf.gz", "sim.g.vcf.gz.tbi"], []),
        ("haplotyper_gvcf_coh2", t + ["-i", coh2, "--algo", "Haplotyper", "--emit_mode", "gvcf", "coh2.g.vcf.gz"],
         ["coh2.g.vcf.gz"], []),
        ("haplotyper_gvcf_coh3", t + ["-i", coh3, "--algo", "Haplotyper", "--emit_mode", "gvcf", "coh3.g.vcf.gz"],
         ["coh3.g.vcf.gz"], []),
        ("gvcftyper", t + ["--algo", "GVCFtyper", "-d", truth, "cohort.vcf.gz", "sim.g.vcf.gz", "coh2.g.vcf.gz",
                           "coh3.g.vcf.gz"],
         ["cohort.vcf.gz", "cohort.vcf.gz.tbi"], [("cohort.vcf.gz", cohort_truth)]),
        ("varcal_snp", t + ["--algo", "VarCal", "-v", "cohort.vcf.gz", "--var_type", "SNP"] + resources +
         snp_annotations + ["--tranches_file", "cohort.snp.tranches", "cohort.snp.recal.vcf.gz"],
         ["cohort.snp.recal.vcf.gz", "cohort.snp.tranches"], []),
        ("applyvarcal_snp", t + ["--algo", "ApplyVarCal", "-v", "cohort.vcf.gz", "--var_type", "SNP", "--recal",
                                 "cohort.snp.recal.vcf.gz", "--tranches_file", "cohort.snp.tranches",
                                 "--sensitivity", "99.0", "cohort.snp.filtered.vcf.gz"],
         ["cohort.snp.filtered.vcf.gz"], [("cohort.snp.filtered.vcf.gz", cohort_truth)]),
        ("varcal_indel", t + ["--algo", "VarCal", "-v", "cohort.vcf.gz", "--var_type", "INDEL"] + resources +
         ["--annotation", "QD", "--annotation", "FS", "--annotation", "SOR", "--annotation", "ReadPosRankSum",
          "--tranches_file", "cohort.indel.tranches", "cohort.indel.recal.vcf.gz"],
         ["cohort.indel.recal.vcf.gz", "cohort.indel.tranches"], []),
        ("variantevaluator", t + ["--algo", "VariantEvaluator", "--dbsnp", truth, "--known", "dbsnp", "--name",
                                  "truth", "--comp", cohort_truth, "--name", "calls", "--eval", "cohort.vcf.gz",
                                  "cohort.eval.txt"],
         ["cohort.eval.txt"], []),
        ("coverage", t + ["-i", "sim.dedup.bam", "--interval", targets, "--algo", "CoverageMetrics", "sim.coverage"],
         ["sim.coverage", "sim.coverage.sample_summary", "sim.coverage.sample_statistics"], []),
        ("rnasplit", t + ["-i", bam, "--algo", "RNASplitReadsAtJunction", "sim.split.bam"],
         ["sim.split.bam"], []),
        ("somatic", t + ["-i", bam, "-i", coh2,
                         "--algo", "TNhaplotyper", "--tumor_sample", "SIM", "--normal_sample", "COH2", "--dbsnp",
                         truth, "tn.tnhaplotyper.vcf.gz",
                         "--algo", "TNsnv", "--tumor_sample", "SIM", "--normal_sample", "COH2", "--dbsnp", truth,
                         "--call_stats_out", "tn.call_stats.txt", "tn.tnsnv.vcf.gz"],
         ["tn.tnhaplotyper.vcf.gz", "tn.tnsnv.vcf.gz", "tn.call_stats.txt"], []),
        ("tnsv", t + ["-i", bam, "-i", coh2, "--algo", "TNsv", "--tumor_sample", "SIM", "--normal_sample", "COH2",
                      "tn.sv.txt"],
         ["tn.sv.txt"], []),
    ]


def digest(path):
    """sha1 of a file; a VCF (plain or compressed) with its header's Date blanked, decompressed."""
    if not os.path.exists(path):
        return None
    h = hashlib.sha1()
    if path.endswith(".vcf") or path.endswith(".vcf.gz"):
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rb") as f:
            for line in f:
                if line.startswith(b"##"):
                    line = re.sub(rb'Date="[^"]*"', b'Date=""', line)
                h.update(line)
    else:
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
    return h.hexdigest()


def cmd_run(args):
    os.makedirs(args.out, exist_ok=True)
    env = dict(os.environ)
    env["PATH"] = os.path.abspath(args.bin) + os.pathsep + env["PATH"]
    ref = os.path.join(args.sim, "ref.fa")
    only = set(args.only.split(",")) if args.only else None
    record_path = os.path.join(args.out, "record.json")
    record = {}
    if os.path.exists(record_path):
        with open(record_path) as f:
            record = json.load(f)
    for name, argv, outputs, accuracy in recipes(os.path.abspath(args.sim), args.threads):
        if only and name not in only:
            continue
        start = time.time()
        with open(os.path.join(args.out, name + ".log"), "wb") as log:
            rc = subprocess.run(["driver"] + argv, cwd=args.out, env=env, stdout=log, stderr=log).returncode
        entry = {"exit": rc, "seconds": round(time.time() - start, 1),
                 "outputs": {o: digest(os.path.join(args.out, o)) for o in outputs}, "accuracy": {}}
        for out, truth in accuracy:
            path = os.path.join(args.out, out)
            if rc != 0 or not os.path.exists(path):
                continue
            work = os.path.join(args.out, "acc." + name)
            os.makedirs(work, exist_ok=True)
            for kind in ("snps", "indels"):
                r = vcf_compare.compare(truth, path, ref, kind, work)
                entry["accuracy"][out + ":" + kind] = {k: (round(v, 4) if isinstance(v, float) else v)
                                                       for k, v in r.items()}
        record[name] = entry
        print("%-22s exit %d  %7.1f s" % (name, rc, entry["seconds"]), flush=True)
        with open(record_path, "w") as f:
            json.dump(record, f, indent=1, sort_keys=True)
    return 0


def cmd_compare(args):
    with open(os.path.join(args.a, "record.json")) as f:
        a = json.load(f)
    with open(os.path.join(args.b, "record.json")) as f:
        b = json.load(f)
    differ = 0
    same_outputs = 0
    for name in a:
        if name not in b:
            print("%s: only in %s" % (name, args.a))
            differ += 1
            continue
        ra, rb = a[name], b[name]
        if ra["exit"] != rb["exit"]:
            print("%s: exit %d -> %d" % (name, ra["exit"], rb["exit"]))
            differ += 1
        for o, d in ra["outputs"].items():
            if rb["outputs"].get(o) != d:
                print("%s: %s differs" % (name, o))
                differ += 1
            else:
                same_outputs += 1
        for k, m in ra["accuracy"].items():
            n = rb["accuracy"].get(k, {})
            print("%s %-40s F1 %.4f -> %.4f  (P %.4f -> %.4f, R %.4f -> %.4f)" % (
                name, k, m["f1"], n.get("f1", 0), m["precision"], n.get("precision", 0), m["recall"],
                n.get("recall", 0)))
    print("%d outputs identical, %d differences" % (same_outputs, differ))
    return 1 if differ else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run")
    r.add_argument("--bin", required=True)
    r.add_argument("--sim", required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--threads", type=int, default=8)
    r.add_argument("--only", default="")
    c = sub.add_parser("compare")
    c.add_argument("a")
    c.add_argument("b")
    args = ap.parse_args()
    return cmd_run(args) if args.cmd == "run" else cmd_compare(args)


if __name__ == "__main__":
    sys.exit(main())

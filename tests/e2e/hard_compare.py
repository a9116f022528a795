#!/usr/bin/env python3
"""Per-class comparison of a call set with a class-labelled truth (INFO CLASS): both sides split and normalised with bcftools norm -m -any -f REF, PASS calls (optionally QUAL >= a floor), exact allele and genotype matches; clustered SNPs, MNPs and complex sites are also compared haplotype by haplotype so that an equivalent representation counts."""
import argparse
import itertools
import os
import subprocess
import sys
import tempfile

CLASSES = ("SNP", "CLUSTER", "MNP", "INDEL", "HPSTR", "LONGINDEL", "COMPLEX", "MULTI")
# Classes whose sites may be written in several equivalent ways (one MNP or several SNPs, ...).
BY_HAPLOTYPE = ("CLUSTER", "MNP", "COMPLEX")
# Truth records closer than this belong to one locus; loci of the generator are at least 24 bp apart.
LOCUS_GAP = 11
# Most unphased heterozygous calls tried in both phases at one locus.
MAX_HETS = 12


def read_fasta(path):
    seqs, name, parts = {}, None, []
    with open(path) as f:
        for line in f:
            if line.startswith(">"):
                if name is not None:
                    seqs[name] = "".join(parts).upper()
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.strip())
    if name is not None:
        seqs[name] = "".join(parts).upper()
    return seqs


def normalised(vcf, ref, work, tag, calls, min_qual):
    """Records (chrom, pos0, ref, alt, dosage, class) after splitting and left-aligning; calls keep
    PASS records whose genotype carries the allele."""
    view = ["bcftools", "view", "-Ou"]
    if calls:
        view += ["-f", ".,PASS"]
        if min_qual is not None:
            view += ["-i", "QUAL>=%g" % min_qual]
    v = subprocess.Popen(view + [vcf], stdout=subprocess.PIPE)
    out = os.path.join(work, tag + ".norm.bcf")
    subprocess.run(["bcftools", "norm", "-m", "-any", "-f", ref, "-Ob", "-o", out, "-"], stdin=v.stdout, check=True,
                   stderr=subprocess.DEVNULL)
    v.stdout.close()
    if v.wait() != 0:
        raise RuntimeError("bcftools view failed on " + vcf)
    fmt = "%CHROM\t%POS\t%REF\t%ALT\t[%GT]\t" + ("." if calls else "%INFO/CLASS") + "\n"
    q = subprocess.run(["bcftools", "query", "-f", fmt, out], check=True, stdout=subprocess.PIPE)
    recs = []
    for line in q.stdout.decode().splitlines():
        c, pos, r, a, gt, cls = line.split("\t")
        if a in ("*", ".", "<*>", "<NON_REF>"):
            continue
        dosage = sum(1 for x in gt.replace("|", "/").split("/") if x not in ("0", "."))
        if dosage == 0:
            continue
        recs.append((c, int(pos) - 1, r.upper(), a.upper(), dosage, cls))
    return recs


def shape_class(r, a):
    if len(r) == len(a):
        return "SNP" if len(r) == 1 else "MNP"
    if r[0] == a[0] and (len(r) == 1 or len(a) == 1):
        return "LONGINDEL" if abs(len(r) - len(a)) > 30 else "INDEL"
    return "COMPLEX"


def apply(seq, start, end, edits):
    """The window seq[start:end] with non-overlapping (pos0, ref, alt) edits applied, or None."""
    out, last = [], start
    for p, r, a in sorted(edits):
        if p < last or p + len(r) > end:
            return None
        out.append(seq[last:p])
        out.append(a)
        last = p + len(r)
    out.append(seq[last:end])
    return "".join(out)


def haplotypes_match(seq, start, end, truth, calls):
    """True when some phasing of the calls gives the truth's pair of haplotypes over the window."""
    t = [[], []]
    for c, p, r, a, d, cls, h in truth:
        for k in h:
            t[k].append((p, r, a))
    want = [apply(seq, start, end, x) for x in t]
    if None in want:
        return False
    want.sort()
    hom = [(p, r, a) for c, p, r, a, d, _ in calls if d >= 2]
    het = [(p, r, a) for c, p, r, a, d, _ in calls if d == 1]
    if len(het) > MAX_HETS:
        return False
    for phase in itertools.product((0, 1), repeat=len(het)):
        if het and phase[0] == 1:
            continue  # the pair is unordered
        h = [list(hom), list(hom)]
        for x, k in zip(het, phase):
            h[k].append(x)
        got = [apply(seq, start, end, x) for x in h]
        if None not in got and sorted(got) == want:
            return True
    return False


def compare(truth_vcf, calls_vcf, ref, work, min_qual=None):
    """{class: {truth, tp, fn, fp, recall, precision, f1}} plus "ALL"."""
    seqs = read_fasta(ref)
    truth = phased_truth(truth_vcf, ref, work)
    calls = normalised(calls_vcf, ref, work, "calls", True, min_qual)
    ckey = {}
    for i, x in enumerate(calls):
        ckey[x[:4]] = i
    t_ok = [False] * len(truth)
    c_ok = [False] * len(calls)
    for i, x in enumerate(truth):
        j = ckey.get(x[:4])
        if j is not None and calls[j][4] == x[4]:
            t_ok[i] = c_ok[j] = True
    # Loci of truth records (sorted by contig and position).
    loci, cur = [], []
    for i, x in enumerate(truth):
        if cur and (truth[cur[-1]][0] != x[0] or x[1] > max(truth[k][1] + len(truth[k][2]) for k in cur) + LOCUS_GAP):
            loci.append(cur)
            cur = []
        cur.append(i)
    if cur:
        loci.append(cur)
    by_contig = {}
    for j, x in enumerate(calls):
        by_contig.setdefault(x[0], []).append(j)
    spans = {}  # (start, end, class) of each locus, to class false calls near it
    for locus in loci:
        c = truth[locus[0]][0]
        a = min(truth[i][1] for i in locus)
        b = max(truth[i][1] + len(truth[i][2]) for i in locus)
        spans.setdefault(c, []).append((a - 10, b + 10, truth[locus[0]][5]))
        if all(t_ok[i] for i in locus) or not any(truth[i][5] in BY_HAPLOTYPE for i in locus):
            continue
        near = [j for j in by_contig.get(c, []) if calls[j][1] < b + 5 and calls[j][1] + len(calls[j][2]) > a - 5]
        lo = min([a] + [calls[j][1] for j in near]) - 1
        hi = max([b] + [calls[j][1] + len(calls[j][2]) for j in near]) + 1
        inside = [i for i in range(len(truth)) if truth[i][0] == c and truth[i][1] >= lo and truth[i][1] + len(truth[i][2]) <= hi]
        if any(truth[i][1] < lo or truth[i][1] + len(truth[i][2]) > hi for i in locus):
            continue
        if haplotypes_match(seqs[c], lo, hi, [truth[i] for i in inside], [calls[j] for j in near]):
            for i in inside:
                t_ok[i] = True
            for j in near:
                c_ok[j] = True
    stats = {k: {"truth": 0, "tp": 0, "fn": 0, "fp": 0, "tp_calls": 0} for k in CLASSES + ("ALL",)}
    for i, x in enumerate(truth):
        for k in (x[5], "ALL"):
            s = stats.setdefault(k, {"truth": 0, "tp": 0, "fn": 0, "fp": 0, "tp_calls": 0})
            s["truth"] += 1
            s["tp" if t_ok[i] else "fn"] += 1
    for j, x in enumerate(calls):
        cls = None
        for a, b, k in spans.get(x[0], []):
            if x[1] < b and x[1] + len(x[2]) > a:
                cls = k
                break
        cls = cls or shape_class(x[2], x[3])
        for k in (cls, "ALL"):
            stats[k]["tp_calls" if c_ok[j] else "fp"] += 1
    for s in stats.values():
        s["recall"] = s["tp"] / s["truth"] if s["truth"] else 0.0
        n = s["tp_calls"] + s["fp"]
        s["precision"] = s["tp_calls"] / n if n else 0.0
        pr = s["recall"] + s["precision"]
        s["f1"] = 2 * s["recall"] * s["precision"] / pr if pr else 0.0
    return stats, [truth[i] for i in range(len(truth)) if not t_ok[i]], [calls[j] for j in range(len(calls)) if not c_ok[j]]


def phased_truth(truth_vcf, ref, work):
    """Normalised truth records (chrom, pos0, ref, alt, dosage, class, haplotypes)."""
    out = os.path.join(work, "truth.norm.bcf")
    subprocess.run(["bcftools", "norm", "-m", "-any", "-f", ref, "-Ob", "-o", out, truth_vcf], check=True,
                   stderr=subprocess.DEVNULL)
    q = subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t[%GT]\t%INFO/CLASS\n", out],
                       check=True, stdout=subprocess.PIPE)
    recs = []
    for line in q.stdout.decode().splitlines():
        c, pos, r, a, gt, cls = line.split("\t")
        alleles = gt.replace("/", "|").split("|")
        h = tuple(k for k, x in enumerate(alleles) if x not in ("0", "."))
        if h:
            recs.append((c, int(pos) - 1, r.upper(), a.upper(), len(h), cls, h))
    return recs


def table(stats, label=""):
    lines = []
    for k in CLASSES + ("ALL",):
        s = stats.get(k)
        if not s or (s["truth"] == 0 and s["fp"] == 0):
            continue
        lines.append("%s%-9s truth=%-5d tp=%-5d fn=%-4d fp=%-4d recall=%.4f precision=%.4f F1=%.4f" %
                     (label, k, s["truth"], s["tp"], s["fn"], s["fp"], s["recall"], s["precision"], s["f1"]))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--ref", required=True)
    ap.add_argument("--min-qual", type=float, default=None, help="keep calls with QUAL at least this")
    ap.add_argument("--label", default="", help="text put before each line")
    ap.add_argument("--misses", type=int, default=0, help="list up to this many missed sites and false calls per class")
    ap.add_argument("truth")
    ap.add_argument("calls")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        stats, missed, false = compare(a.truth, a.calls, a.ref, work, a.min_qual)
    print(table(stats, a.label))
    if a.misses:
        for k in CLASSES:
            for x in [m for m in missed if m[5] == k][:a.misses]:
                print("missed\t%s\t%s:%d\t%s>%s\tdosage %d" % (k, x[0], x[1] + 1, x[2], x[3], x[4]))
        for x in false[:a.misses * 4]:
            print("false\t%s:%d\t%s>%s\tdosage %d" % (x[0], x[1] + 1, x[2], x[3], x[4]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the small example data set of the README (its first run and its recipes) into the given folder.

Usage: make-example.py OUTDIR

  ref.fa (+ .fai)              two random contigs, chrA 250,000 and chrB 100,000 bases
  reads.bam (+ .bai)           the first run: 3,000 read pairs (2x100) in one read group, SM sample1,
                               a few of them unmapped, no variants
  na1.bam, na2.bam (+ .bai)    the germline recipe: two samples, NA1 and NA2 (read groups na1, na2),
                               about 15x of 2x100 pairs each over both contigs, with their own
                               genotypes at about 1,200 population sites (SNPs and 1-6 base indels),
                               3 % duplicate pairs, base errors that the qualities understate, some
                               unmapped pairs, a tenth of the reads with a mapping quality below 60,
                               and 60 sites where mis-mapped reads of mapping quality 25 to 35, mostly
                               on one strand, show a false allele
  dbsnp.vcf.gz (+ .tbi)        known sites: about 70 % of the population sites, sites only
  truth.vcf.gz (+ .tbi)        the true genotypes of NA1 and NA2 (sites where either carries an allele)
  targets.interval_list,       Picard-style interval lists of 40 capture targets and their baits
  baits.interval_list
  tumor.bam, normal.bam        the somatic recipe: one individual (NA1's chrB genotypes) as a normal,
  (+ .bai)                     NORMAL (read group normal, 25x), and a tumour, TUMOR (read group tumor,
                               40x), both on chrB only; the tumour carries 36 somatic variants
  somatic_truth.vcf.gz (+.tbi) the somatic variants with their expected allele fractions (INFO/VAF)

Alignments are written as simulated (no aligner runs); indels are left-aligned. Deterministic
(fixed seeds). Needs samtools, bgzip and tabix. Nothing is rewritten when the files are newer
than this script.
"""
import bisect
import os
import random
import subprocess
import sys

CONTIGS = [("chrA", 250_000), ("chrB", 100_000)]
PAIRS = 3000
READ = 100
COMP = str.maketrans("ACGT", "TGCA")

GERMLINE = [("na1", "NA1", 15), ("na2", "NA2", 15)]
NORMAL_COV, TUMOR_COV = 25, 40
SOMATIC_CONTIG = "chrB"
DUP_RATE = 0.03
UNMAPPED_RATE = 0.003
ARTEFACTS = 60
LAST = "somatic_truth.vcf.gz.tbi"


def rc(s):
    return s.translate(COMP)[::-1]


def up_to_date(outdir):
    last = os.path.join(outdir, LAST)
    return os.path.exists(last) and os.path.getmtime(last) > os.path.getmtime(os.path.abspath(__file__))


def sam_header(rgs):
    lines = ["@HD\tVN:1.6\tSO:unsorted"]
    lines += ["@SQ\tSN:%s\tLN:%d" % c for c in CONTIGS]
    lines += ["@RG\tID:%s\tSM:%s\tPL:ILLUMINA\tLB:%s" % rg for rg in rgs]
    return "".join(l + "\n" for l in lines)


def sort_and_index(sam, bam):
    subprocess.run(["samtools", "sort", "--no-PG", "-o", bam, sam], check=True)
    subprocess.run(["samtools", "index", bam], check=True)
    os.remove(sam)


def first_run(outdir, rng):
    """ref.fa and reads.bam, exactly as the first run has always had them."""
    ref = os.path.join(outdir, "ref.fa")
    seqs = {}
    with open(ref, "w") as f:
        for name, length in CONTIGS:
            seq = "".join(rng.choice("ACGT") for _ in range(length))
            seqs[name] = seq
            f.write(">%s\n" % name)
            for i in range(0, length, 60):
                f.write(seq[i:i + 60] + "\n")
    subprocess.run(["samtools", "faidx", ref], check=True)

    sam = os.path.join(outdir, "reads.sam")
    with open(sam, "w") as f:
        f.write("@HD\tVN:1.6\tSO:unsorted\n")
        for name, length in CONTIGS:
            f.write("@SQ\tSN:%s\tLN:%d\n" % (name, length))
        f.write("@RG\tID:example\tSM:sample1\tPL:ILLUMINA\tLB:lib1\n")
        for i in range(PAIRS):
            name = "pair%05d" % i
            qual = "".join(chr(33 + rng.randint(20, 40)) for _ in range(2 * READ))
            if rng.random() < 0.01:
                b1 = "".join(rng.choice("ACGT") for _ in range(READ))
                b2 = "".join(rng.choice("ACGT") for _ in range(READ))
                f.write("%s\t77\t*\t0\t0\t*\t*\t0\t0\t%s\t%s\tRG:Z:example\n" % (name, b1, qual[:READ]))
                f.write("%s\t141\t*\t0\t0\t*\t*\t0\t0\t%s\t%s\tRG:Z:example\n" % (name, b2, qual[READ:]))
                continue
            ctg = rng.choices([c for c, _ in CONTIGS], weights=[n for _, n in CONTIGS])[0]
            seq = seqs[ctg]
            frag = rng.randint(250, 500)
            p1 = rng.randint(0, len(seq) - frag)
            p2 = p1 + frag - READ
            r1 = seq[p1:p1 + READ]
            r2 = seq[p2:p2 + READ]
            f.write("%s\t99\t%s\t%d\t60\t%dM\t=\t%d\t%d\t%s\t%s\tRG:Z:example\n" %
                    (name, ctg, p1 + 1, READ, p2 + 1, frag, r1, qual[:READ]))
            f.write("%s\t147\t%s\t%d\t60\t%dM\t=\t%d\t%d\t%s\t%s\tRG:Z:example\n" %
                    (name, ctg, p2 + 1, READ, p1 + 1, -frag, r2, qual[READ:]))
    sort_and_index(sam, os.path.join(outdir, "reads.bam"))
    return seqs


# ---- variants ----

class Variant:
    """One variant: 0-based position of its first REF base, REF and ALT as VCF writes them."""

    def __init__(self, ctg, pos, ref, alt):
        self.ctg, self.pos, self.ref, self.alt = ctg, pos, ref, alt
        self.gts = {}
        self.known = False

    def end(self):
        return self.pos + len(self.ref)


def random_variant(rng, ctg, seq, p, indel_rate):
    """A SNP at p, or a left-aligned deletion or insertion anchored at p - 1."""
    r = rng.random()
    if r >= indel_rate:
        return Variant(ctg, p, seq[p], rng.choice([b for b in "ACGT" if b != seq[p]]))
    n = rng.randint(1, 6)
    if r < indel_rate / 2:
        # Deleting seq[p:p+n] could move left when the anchor equals the last deleted base.
        while seq[p - 1] == seq[p + n - 1] and n > 1:
            n -= 1
        if seq[p - 1] == seq[p + n - 1]:
            return Variant(ctg, p, seq[p], rng.choice([b for b in "ACGT" if b != seq[p]]))
        return Variant(ctg, p - 1, seq[p - 1:p + n], seq[p - 1])
    ins = "".join(rng.choice("ACGT") for _ in range(n - 1))
    ins += rng.choice([b for b in "ACGT" if b != seq[p - 1]])  # else it could move left
    return Variant(ctg, p - 1, seq[p - 1], seq[p - 1] + ins)


def population_sites(rng, seqs):
    sites = []
    for ctg, seq in seqs.items():
        p = 600
        while True:
            p += 60 + int(rng.expovariate(1 / 220.0))
            if p > len(seq) - 600:
                break
            v = random_variant(rng, ctg, seq, p, 0.16)
            af = rng.uniform(0.05, 0.95)
            for _, sm, _ in GERMLINE:
                v.gts[sm] = (int(rng.random() < af), int(rng.random() < af))
            v.known = rng.random() < 0.7
            sites.append(v)
    return sites


class Haplotype:
    """A contig with variants applied: its bases and, per base, the reference position (-1 inside an insertion)."""

    def __init__(self, seq, variants):
        parts, refpos, self.events = [], [], []
        last = 0
        for v in sorted(variants, key=lambda v: v.pos):
            if v.pos < last:
                continue
            parts.append(seq[last:v.pos])
            refpos.extend(range(last, v.pos))
            here = len(refpos)
            parts.append(v.alt)
            if len(v.ref) == len(v.alt):
                refpos.extend(range(v.pos, v.end()))
            else:
                # Anchor base aligned, then the inserted bases or the gap of the deletion.
                refpos.append(v.pos)
                refpos.extend([-1] * (len(v.alt) - 1))
                self.events.append(here)
            last = v.end()
        parts.append(seq[last:])
        refpos.extend(range(last, len(seq)))
        self.seq = "".join(parts)
        self.refpos = refpos

    def align(self, s, e):
        """(reference start, CIGAR) of the haplotype bases [s, e); leading or trailing inserted bases are soft-clipped."""
        rp = self.refpos
        i = bisect.bisect_left(self.events, s - 8)
        if i == len(self.events) or self.events[i] >= e:
            return rp[s], "%dM" % (e - s)
        ops = []

        def add(op, n):
            if ops and ops[-1][0] == op:
                ops[-1][1] += n
            else:
                ops.append([op, n])

        prev = None
        for k in range(s, e):
            r = rp[k]
            if r < 0:
                add("S" if prev is None else "I", 1)
                continue
            if prev is not None and r > prev + 1:
                add("D", r - prev - 1)
            add("M", 1)
            prev = r
        if ops[-1][0] == "I":
            ops[-1][0] = "S"
        start = next(r for r in rp[s:e] if r >= 0)
        return start, "".join("%d%s" % (n, op) for op, n in ops)


def cigar_ref_length(cigar):
    n, total = "", 0
    for ch in cigar:
        if ch.isdigit():
            n += ch
        else:
            if ch in "MD":
                total += int(n)
            n = ""
    return total


# ---- reads ----

# Reported qualities run 20 to 40, lower towards the read end; the true error rate is that of a
# quality 4 lower (the qualities overstate accuracy), so recalibration has something to correct.
def quality_profiles(rng):
    profiles = []
    for _ in range(64):
        q = [max(20, min(40, int(rng.gauss(36 - 8 * i / READ, 3)))) for i in range(READ)]
        profiles.append(q)
    return profiles


class ReadMaker:
    def __init__(self, rng, rg):
        self.rng, self.rg = rng, rg
        self.profiles = quality_profiles(rng)
        self.lines = []
        self.count = 0

    def bases(self, seq, quals):
        """seq with substitution errors drawn from quals; skips ahead by the largest error rate."""
        rng = self.rng
        top = 10 ** (-(20 - 4) / 10)
        out = None
        i = int(rng.expovariate(top))
        while i < len(seq):
            if rng.random() < 10 ** (-(quals[i] - 4) / 10) / top:
                if out is None:
                    out = list(seq)
                out[i] = rng.choice([b for b in "ACGT" if b != seq[i]])
            i += 1 + int(rng.expovariate(top))
        return seq if out is None else "".join(out)

    def mapq(self):
        """Most reads map uniquely (60); one in ten gets a lower mapping quality, 20 to 59."""
        return 60 if self.rng.random() < 0.9 else self.rng.randint(20, 59)

    def pair(self, ctg, hap, s, frag, mapq=None, r2_mapq=None):
        """A pair from haplotype bases [s, s + frag): the first read forward or reverse at random."""
        rng = self.rng
        mapq = self.mapq() if mapq is None else mapq
        r2_mapq = self.mapq() if r2_mapq is None else r2_mapq
        a0, c0 = hap.align(s, s + READ)
        a1, c1 = hap.align(s + frag - READ, s + frag)
        q0 = self.profiles[rng.randrange(64)]
        q1 = self.profiles[rng.randrange(64)]
        b0 = self.bases(hap.seq[s:s + READ], q0)
        # The reverse read is sequenced from its own 5' end: its qualities fall towards its left end.
        b1 = rc(self.bases(rc(hap.seq[s + frag - READ:s + frag]), q1))
        q1 = q1[::-1]
        self.count += 1
        name = "%s%06d" % (self.rg, self.count)
        e1 = a1 + cigar_ref_length(c1)
        tlen = e1 - a0
        r1_forward = rng.random() < 0.5
        f_left = 99 if r1_forward else 163
        f_right = 147 if r1_forward else 83
        qs = lambda q: "".join(chr(33 + x) for x in q)  # noqa: E731
        self.lines.append("%s\t%d\t%s\t%d\t%d\t%s\t=\t%d\t%d\t%s\t%s\tRG:Z:%s\n" %
                          (name, f_left, ctg, a0 + 1, mapq, c0, a1 + 1, tlen, b0, qs(q0), self.rg))
        self.lines.append("%s\t%d\t%s\t%d\t%d\t%s\t=\t%d\t%d\t%s\t%s\tRG:Z:%s\n" %
                          (name, f_right, ctg, a1 + 1, r2_mapq, c1, a0 + 1, -tlen, b1, qs(q1), self.rg))
        return name

    def unmapped(self):
        rng = self.rng
        self.count += 1
        name = "%s%06d" % (self.rg, self.count)
        q = "".join(chr(33 + x) for x in self.profiles[rng.randrange(64)])
        for flag in (77, 141):
            b = "".join(rng.choice("ACGT") for _ in range(READ))
            self.lines.append("%s\t%d\t*\t0\t0\t*\t*\t0\t0\t%s\t%s\tRG:Z:%s\n" % (name, flag, b, q, self.rg))

    def cover(self, ctg, haps, coverage):
        """Pairs at the given depth over the whole contig, drawn evenly from the haplotypes (a list of (hap, weight))."""
        rng = self.rng
        length = len(haps[0][0].seq)
        n = int(coverage * length / (2 * READ))
        weights = [w for _, w in haps]
        for _ in range(n):
            hap = rng.choices(haps, weights=weights)[0][0]
            frag = max(2 * READ, min(500, int(rng.gauss(330, 45))))
            s = rng.randrange(0, len(hap.seq) - frag)
            self.pair(ctg, hap, s, frag)
            if rng.random() < DUP_RATE:
                self.pair(ctg, hap, s, frag)
            if rng.random() < UNMAPPED_RATE:
                self.unmapped()

    def write(self, outdir, base, rgs):
        sam = os.path.join(outdir, base + ".sam")
        with open(sam, "w") as f:
            f.write(sam_header(rgs))
            f.writelines(self.lines)
        sort_and_index(sam, os.path.join(outdir, base + ".bam"))


def artefact_sites(rng, seqs, sites):
    """Positions away from every true site where mis-mapped reads will show a false base."""
    taken = {}
    for v in sites:
        taken.setdefault(v.ctg, []).append(v.pos)
    out = []
    while len(out) < ARTEFACTS:
        ctg = rng.choice([c for c, _ in CONTIGS])
        p = rng.randrange(1000, len(seqs[ctg]) - 1000)
        near = taken.setdefault(ctg, [])
        if any(abs(p - q) < 150 for q in near):
            continue
        near.append(p)
        out.append((ctg, p, rng.choice([b for b in "ACGT" if b != seqs[ctg][p]])))
    return out


def add_artefacts(maker, seqs, artefacts):
    """At each site, 5 to 8 pairs of mapping quality 25 to 35 with the false base near a read end, on the
    forward read three times in four."""
    rng = maker.rng
    for ctg, p, base in artefacts:
        for _ in range(rng.randint(5, 8)):
            frag = rng.randint(260, 400)
            if rng.random() < 0.75:
                s = p - READ + 1 + rng.randint(0, 15)  # the site in the last bases of the left read
            else:
                s = p - rng.randint(0, 15) - (frag - READ)  # in the first bases of the right read
            seq = seqs[ctg][s:s + frag]
            hap = Haplotype(seq[:p - s] + base + seq[p - s + 1:], [])
            hap.refpos = list(range(s, s + frag))
            mapq = rng.randint(25, 35)
            maker.pair(ctg, hap, 0, frag, mapq=mapq, r2_mapq=mapq)
            # The left read is the forward first of pair.
            for k, flag in ((-2, "99"), (-1, "147")):
                line = maker.lines[k].split("\t")
                line[1] = flag
                maker.lines[k] = "\t".join(line)


# ---- files ----

VCF_HEAD = "##fileformat=VCFv4.2\n"


def write_vcf(outdir, name, records, samples=(), info_lines=(), fmt=False):
    path = os.path.join(outdir, name)
    with open(path, "w") as f:
        f.write(VCF_HEAD)
        for line in info_lines:
            f.write(line + "\n")
        if fmt:
            f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        for c in CONTIGS:
            f.write("##contig=<ID=%s,length=%d>\n" % c)
        cols = ["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO"]
        if samples:
            cols += ["FORMAT"] + list(samples)
        f.write("\t".join(cols) + "\n")
        order = {c: i for i, (c, _) in enumerate(CONTIGS)}
        for rec in sorted(records, key=lambda r: (order[r[0]], r[1])):
            f.write("\t".join(str(x) for x in rec) + "\n")
    subprocess.run(["bgzip", "-f", path], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", path + ".gz"], check=True)


def write_interval_lists(outdir, rng, seqs):
    header = "@HD\tVN:1.6\tSO:coordinate\n" + "".join("@SQ\tSN:%s\tLN:%d\n" % c for c in CONTIGS)
    targets = []
    for ctg, length in CONTIGS:
        for k in range(20):
            start = 2000 + k * (length - 4000) // 20 + rng.randint(0, 2000)
            targets.append((ctg, start, start + rng.randint(150, 300), "t%s%02d" % (ctg[-1], k + 1)))
    for name, pad in (("targets.interval_list", 0), ("baits.interval_list", 30)):
        with open(os.path.join(outdir, name), "w") as f:
            f.write(header)
            for ctg, s, e, tname in targets:
                f.write("%s\t%d\t%d\t+\t%s\n" % (ctg, s - pad, e + pad, tname))


def germline(outdir, seqs):
    rng = random.Random(7301)
    sites = population_sites(rng, seqs)
    artefacts = artefact_sites(rng, seqs, sites)
    for k, (rg, sm, cov) in enumerate(GERMLINE):
        maker = ReadMaker(random.Random(7401 + k), rg)
        for ctg, _ in CONTIGS:
            mine = [v for v in sites if v.ctg == ctg]
            haps = [(Haplotype(seqs[ctg], [v for v in mine if v.gts[sm][h]]), 1) for h in (0, 1)]
            maker.cover(ctg, haps, cov)
        add_artefacts(maker, seqs, artefacts)
        maker.write(outdir, rg, [(rg, sm, rg + "-lib")])

    known = [(v.ctg, v.pos + 1, ".", v.ref, v.alt, ".", ".", ".") for v in sites if v.known]
    write_vcf(outdir, "dbsnp.vcf", known)
    samples = [sm for _, sm, _ in GERMLINE]
    truth = []
    for v in sites:
        gts = ["%d|%d" % v.gts[sm] for sm in samples]
        if any(g != "0|0" for g in gts):
            truth.append((v.ctg, v.pos + 1, ".", v.ref, v.alt, ".", "PASS", ".", "GT") + tuple(gts))
    write_vcf(outdir, "truth.vcf", truth, samples, fmt=True)
    return sites


def somatic(outdir, seqs, sites):
    rng = random.Random(7501)
    ctg = SOMATIC_CONTIG
    seq = seqs[ctg]
    germ = [v for v in sites if v.ctg == ctg]
    taken = [v.pos for v in germ]
    clone_a, clone_b = [], []
    while len(clone_a) + len(clone_b) < 36:
        p = rng.randrange(800, len(seq) - 800)
        if any(abs(p - q) < 200 for q in taken):
            continue
        taken.append(p)
        v = random_variant(rng, ctg, seq, p, 0.17)
        (clone_a if len(clone_a) <= len(clone_b) else clone_b).append(v)
    own = lambda h: [v for v in germ if v.gts["NA1"][h]]  # noqa: E731
    hap0, hap1 = own(0), own(1)
    normal = ReadMaker(random.Random(7502), "normal")
    normal.cover(ctg, [(Haplotype(seq, hap0), 1), (Haplotype(seq, hap1), 1)], NORMAL_COV)
    normal.write(outdir, "normal", [("normal", "NORMAL", "normal-lib")])
    # Tumour: the second haplotype as inherited; of the first, a fifth as inherited, two fifths with
    # the founding clone's variants (allele fraction 0.4) and two fifths with the subclone's too (0.2).
    tumor = ReadMaker(random.Random(7503), "tumor")
    tumor.cover(ctg, [(Haplotype(seq, hap1), 5), (Haplotype(seq, hap0), 1), (Haplotype(seq, hap0 + clone_a), 2),
                      (Haplotype(seq, hap0 + clone_a + clone_b), 2)], TUMOR_COV)
    tumor.write(outdir, "tumor", [("tumor", "TUMOR", "tumor-lib")])
    records = [(v.ctg, v.pos + 1, ".", v.ref, v.alt, ".", "PASS", "VAF=%s" % vaf)
               for group, vaf in ((clone_a, "0.4"), (clone_b, "0.2")) for v in group]
    write_vcf(outdir, "somatic_truth.vcf", records,
              info_lines=['##INFO=<ID=VAF,Number=1,Type=Float,Description="Expected allele fraction in the tumour">'])


def make(outdir):
    os.makedirs(outdir, exist_ok=True)
    if up_to_date(outdir):
        return
    seqs = first_run(outdir, random.Random(20261212))
    sites = germline(outdir, seqs)
    write_interval_lists(outdir, random.Random(7601), seqs)
    somatic(outdir, seqs, sites)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[2])
    make(sys.argv[1])

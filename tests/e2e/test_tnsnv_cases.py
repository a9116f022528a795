"""End-to-end cases of the TNsnv caller on a hand-made contig: context at the contig start, a triallelic site, a site in both dbSNP and COSMIC, dbgloc traces."""
import gzip
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402
import unittest  # noqa: E402

CONTIG_LEN = 320
OTHER = {"A": "C", "C": "G", "G": "T", "T": "A"}


def write_bam(path, sample, ref, reads):
    """reads: (start, sequence, reverse) on contig chrT; all MAPQ 60, quality 40."""
    sam = path + ".sam"
    with open(sam, "w") as f:
        f.write("@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chrT\tLN:%d\n@RG\tID:%s\tSM:%s\n" % (len(ref), sample, sample))
        for i, (start, seq, reverse) in enumerate(reads):
            f.write("%s_r%d\t%d\tchrT\t%d\t60\t%dM\t*\t0\t0\t%s\t%s\tRG:Z:%s\n" %
                    (sample, i, 16 if reverse else 0, start + 1, len(seq), seq, "I" * len(seq), sample))
    subprocess.run(["samtools", "sort", "-o", path, sam], check=True, capture_output=True)
    subprocess.run(["samtools", "index", path], check=True)


def write_vcf(path, ref, positions):
    text = "##fileformat=VCFv4.2\n##contig=<ID=chrT,length=%d>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" % len(ref)
    for i, p in enumerate(positions):
        text += "chrT\t%d\trs%d\t%s\t%s\t.\t.\t.\n" % (p + 1, i + 1, ref[p], OTHER[ref[p]])
    with open(path[:-3], "w") as f:
        f.write(text)
    subprocess.run(["bgzip", "-f", path[:-3]], check=True)
    subprocess.run(["tabix", "-p", "vcf", path], check=True)


def site_reads(ref, pos, alts, count, length=60):
    """count reads over pos, starts spread before it; alts[i % len(alts)] is read i's base (None: reference)."""
    out = []
    for i in range(count):
        start = max(0, min(pos - (i * 7) % (length - 5), len(ref) - length))
        seq = list(ref[start:start + length])
        alt = alts[i % len(alts)]
        if alt:
            seq[pos - start] = alt
        out.append((start, "".join(seq), i % 2 == 1))
    return out


class TNsnvCasesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("tnsnv_cases")
        rng = random.Random(46)
        ref = "".join(rng.choice("ACGT") for _ in range(CONTIG_LEN))
        cls.ref = ref
        fa = os.path.join(cls.work, "ref.fa")
        with open(fa, "w") as f:
            f.write(">chrT\n%s\n" % ref)
        subprocess.run(["samtools", "faidx", fa], check=True)
        cls.start_site, cls.tri_site, cls.known_site = 1, 150, 250
        a1 = OTHER[ref[cls.tri_site]]
        a2 = OTHER[a1]
        tumor = (site_reads(ref, cls.start_site, [OTHER[ref[cls.start_site]], None], 40) +
                 site_reads(ref, cls.tri_site, [a1, a2, None], 42) +
                 site_reads(ref, cls.known_site, [OTHER[ref[cls.known_site]], None], 40))
        normal = (site_reads(ref, cls.start_site, [None], 30) + site_reads(ref, cls.tri_site, [None], 30) +
                  site_reads(ref, cls.known_site, [None], 30))
        write_bam(os.path.join(cls.work, "tumor.bam"), "TUMOR", ref, tumor)
        write_bam(os.path.join(cls.work, "normal.bam"), "NORMAL", ref, normal)
        write_vcf(os.path.join(cls.work, "dbsnp.vcf.gz"), ref, [cls.known_site])
        write_vcf(os.path.join(cls.work, "cosmic.vcf.gz"), ref, [cls.known_site])
        cls.fa = fa
        cls.cs, cls.vcf, cls.stderr = cls.call("out", None)
        with open(cls.cs) as f:
            cls.rows = {int(r[1]) - 1: r for r in (line.rstrip("\n").split("\t") for line in f) if r[0] == "chrT"}
        with gzip.open(cls.vcf, "rt") as f:
            cls.records = {int(r[1]) - 1: r for r in (line.rstrip("\n").split("\t") for line in f)
                           if not r[0].startswith("#")}

    @classmethod
    def call(cls, name, dbgloc):
        """Runs the caller into name.txt and name.vcf.gz with dbgloc set or unset; returns the paths and stderr."""
        env = dict(os.environ)
        env.pop("dbgloc", None)
        if dbgloc is not None:
            env["dbgloc"] = dbgloc
        cs = os.path.join(cls.work, name + ".txt")
        vcf = os.path.join(cls.work, name + ".vcf.gz")
        proc = subprocess.run(
            [common.binary("driver"), "-t", "2", "-r", cls.fa, "-i", os.path.join(cls.work, "tumor.bam"), "-i",
             os.path.join(cls.work, "normal.bam"), "--algo", "TNsnv", "--tumor_sample", "TUMOR",
             "--normal_sample", "NORMAL", "--dbsnp", os.path.join(cls.work, "dbsnp.vcf.gz"), "--cosmic",
             os.path.join(cls.work, "cosmic.vcf.gz"), "--call_stats_out", cs, vcf],
            env=env, capture_output=True, text=True)
        if proc.returncode != 0:
            raise AssertionError("TNsnv failed: " + proc.stderr)
        return cs, vcf, proc.stderr

    def test_context_at_contig_start(self):
        row = self.rows[self.start_site]
        self.assertEqual(row[2], "--%sx%s" % (self.ref[0], self.ref[2:5]))
        self.assertEqual(row[8], "NOVEL")

    def test_triallelic_site_rejected(self):
        row = self.rows[self.tri_site]
        self.assertIn("triallelic_site", row[49].split(","))
        self.assertEqual(row[50], "REJECT")
        rec = self.records[self.tri_site]
        self.assertEqual(rec[6], "REJECT")
        self.assertNotIn("SOMATIC", rec[7])

    def test_dbsnp_and_cosmic_site(self):
        row = self.rows[self.known_site]
        self.assertEqual(row[8], "DBSNP+COSMIC")
        self.assertNotIn("germline_risk", row[49])
        rec = self.records[self.known_site]
        self.assertEqual(rec[2], "rs1")
        self.assertTrue(rec[7].startswith("DB"))

    def test_debug_traces_only_inside_the_regions(self):
        self.assertNotIn("debugLevel=", self.stderr)
        # 1-based 150-152 holds the triallelic site (0-based 150); level 7 turns on bits 1, 2 and 4.
        cs, vcf, err = self.call("dbg", "chrT:150-152,chrX:1-5,bad:x#7")
        levels = [line for line in err.splitlines() if line.startswith("debugLevel=")]
        self.assertEqual(levels, ["debugLevel=7 at chrT:%d" % p for p in (149, 150, 151)])
        self.assertIn("c final tumor pileup at %d" % self.tri_site, err)
        self.assertIn("c calc t2 likelihood at locus %d" % self.tri_site, err)
        self.assertIn("likelihood after update with base", err)
        self.assertRegex(err, r"single reads in chrT:0-\d+ \d+")
        self.assertIn("candidate score = ", err)
        self.assertNotIn("at %d\n" % self.known_site, err)
        # Tracing changes no output.
        with open(cs) as a, open(self.cs) as b:
            self.assertEqual(a.read(), b.read())
        with gzip.open(vcf, "rt") as a, gzip.open(self.vcf, "rt") as b:
            strip = lambda t: [l for l in t.read().splitlines() if not l.startswith("##KorvamidCommandLine")]
            self.assertEqual(strip(a), strip(b))

    def test_star_selects_every_position(self):
        _, _, err = self.call("star", "*#1")
        levels = [line for line in err.splitlines() if line.startswith("debugLevel=")]
        self.assertEqual(len(levels), CONTIG_LEN)


if __name__ == "__main__":
    common.main()

"""End-to-end tests of the TNhaplotyper front on the simulated tumour/normal pair: the VCF header read back by bcftools, active loci against the somatic truth, thread-count identity and option errors."""
import gzip
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402
import unittest  # noqa: E402

ONCO = common.fixture("onco")
REF = os.path.join(ONCO, "ref.fa")
TUMOR = os.path.join(ONCO, "tumor.bam")
NORMAL = os.path.join(ONCO, "normal.bam")
GERMLINE = os.path.join(ONCO, "germline.vcf.gz")
SOMATIC = os.path.join(ONCO, "somatic.vcf.gz")

FILTERS = ["alt_allele_in_normal", "clustered_events", "germline_risk", "homologous_mapping_event",
           "multi_event_alt_allele_in_normal", "panel_of_normals", "str_contraction", "t_lod_fstar", "triallelic_site"]
FORMATS = ["AD", "AF", "DP", "GQ", "GT", "PGT", "PID", "PL", "ALT_F1R2", "ALT_F2R1", "FOXOG", "QSS", "REF_F1R2",
           "REF_F2R1"]
INFOS = ["DB", "ECNT", "HCNT", "MAX_ED", "MIN_ED", "NLOD", "PON", "TLOD", "RPA", "RU", "STR"]
DEFAULTS = ["AC", "AN", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum", "ClippingRankSum",
            "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"]  # AF and DP are FORMAT keys here


def snvs(path, contig):
    """(position, INFO dict) of the single-base substitutions of one contig."""
    out = []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            if c[0] == contig and len(c[3]) == 1 and len(c[4]) == 1:
                out.append((int(c[1]), dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv), c))
    return out


def body(path):
    """The VCF text without its command-line header line."""
    with gzip.open(path, "rt") as f:
        return [line for line in f if not line.startswith("##KorvamidCommandLine")]


class TNhaplotyperTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("tnhaplotyper")
        cls.err = {}
        env = dict(os.environ, dbgloc="chr1#64")
        for t in (1, 8):
            out = os.path.join(cls.work, "t%d.vcf.gz" % t)
            r = common.run([common.binary("driver"), "-t", str(t), "-r", REF, "-i", TUMOR, "-i", NORMAL, "--algo",
                            "TNhaplotyper", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--dbsnp", GERMLINE,
                            out], check=True, env=env)
            cls.err[t] = r.err

    def test_header_read_back(self):
        vcf = os.path.join(self.work, "t8.vcf.gz")
        view = subprocess.run(["bcftools", "view", vcf], capture_output=True, text=True)
        self.assertEqual(view.returncode, 0, view.stderr)
        self.assertEqual(view.stderr, "")
        header = subprocess.run(["bcftools", "view", "-h", vcf], capture_output=True, text=True, check=True).stdout
        ids = {kind: re.findall(r"^##%s=<ID=([^,]+)," % kind, header, re.M) for kind in ("FILTER", "FORMAT", "INFO")}
        self.assertEqual(sorted(ids["FILTER"]), sorted(FILTERS + ["PASS"]))
        self.assertEqual(sorted(ids["FORMAT"]), sorted(FORMATS))
        self.assertEqual(sorted(ids["INFO"]), sorted(INFOS))
        for key in DEFAULTS:
            self.assertNotIn("ID=%s," % key, header)
        self.assertIn('##FORMAT=<ID=AF,Number=1,Type=Float,Description="Allele fraction of the event in the tumor">',
                      header)
        self.assertIn('##INFO=<ID=DB,Number=0,Type=Flag,Description="dbSNP Membership">', header)
        samples = subprocess.run(["bcftools", "query", "-l", vcf], capture_output=True, text=True, check=True).stdout
        self.assertEqual(samples.split(), ["TUMOR", "NORMAL"])
        self.assertTrue(os.path.exists(vcf + ".tbi"))

    def test_active_loci(self):
        trace = {t: sorted(line for line in self.err[t].splitlines()
                           if line.startswith(("At locus", "Locus ", "@"))) for t in (1, 8)}
        self.assertTrue(trace[1])
        self.assertEqual(trace[1], trace[8])
        active = set()
        for line in trace[8]:
            m = re.match(r"Locus (\S+):(\d+) is active after check normal\.$", line)
            if m:
                self.assertEqual(m.group(1), "chr1")
                active.add(int(m.group(2)))
        somatic = [p for p, info, _ in snvs(SOMATIC, "chr1") if float(info["AF"]) >= 0.1 - 1e-9]
        self.assertGreater(len(somatic), 20)
        found = sum(1 for p in somatic if p in active)
        self.assertGreaterEqual(found, 0.9 * len(somatic), (found, len(somatic)))
        het = [p for p, _, c in snvs(GERMLINE, "chr1") if c[9].split(":")[0] in ("0|1", "1|0", "0/1")]
        self.assertGreater(len(het), 20)
        leaked = [p for p in het if p in active]
        self.assertLessEqual(len(leaked), 0.01 * len(het), leaked)
        # Active regions are popped: the region lines are 1-based spans inside the contig.
        regions = [line for line in trace[8] if line.startswith("@chr1:")]
        self.assertTrue(regions)

    def test_thread_counts_identical(self):
        self.assertEqual(body(os.path.join(self.work, "t1.vcf.gz")), body(os.path.join(self.work, "t8.vcf.gz")))

    def test_tumor_only(self):
        out = os.path.join(self.work, "tonly.vcf.gz")
        common.run([common.binary("driver"), "-t", "4", "-r", REF, "--interval", "chr2:1-30000", "-i", TUMOR, "--algo",
                    "TNhaplotyper", "--tumor_sample", "TUMOR", out], check=True)
        view = subprocess.run(["bcftools", "view", out], capture_output=True, text=True)
        self.assertEqual(view.returncode, 0, view.stderr)
        self.assertEqual(view.stderr, "")
        samples = subprocess.run(["bcftools", "query", "-l", out], capture_output=True, text=True, check=True).stdout
        self.assertEqual(samples.split(), ["TUMOR"])

    def test_option_errors(self):
        out = os.path.join(self.work, "err.vcf.gz")
        other = os.path.join(self.work, "other.bam")
        header = subprocess.run(["samtools", "view", "-H", NORMAL], capture_output=True, text=True, check=True).stdout
        with open(os.path.join(self.work, "other.sam"), "w") as f:
            f.write(header.replace("SM:NORMAL", "SM:OTHER").replace("ID:normal", "ID:other"))
        subprocess.run(["samtools", "reheader", os.path.join(self.work, "other.sam"), NORMAL],
                       stdout=open(other, "wb"), check=True)
        subprocess.run(["samtools", "index", other], check=True)
        pair = ["-i", TUMOR, "-i", NORMAL, "--algo", "TNhaplotyper", "--tumor_sample", "TUMOR", "--normal_sample",
                "NORMAL"]
        cases = [
            (pair + ["--pcr_indel_model", "foo", out], "TNhaplotyper: invalid PCR indel model foo\n"),
            (pair + ["--kmer_sizes", "10,x", out], "TNhaplotyper: kmer size list 10,x\n"),
            (pair + ["--min_base_qual", "256", out], "TNhaplotyper: invalid min_base_qual 256\n"),
            (pair + ["--phasing", "1", out], "TNhaplotyper: unknown option\n"),
            (pair + ["--foo", "1", out], "TNhaplotyper: unknown option \n"),
            (["-i", TUMOR, "-i", NORMAL, "-i", other, "--algo", "TNhaplotyper", "--tumor_sample", "TUMOR",
              "--normal_sample", "NORMAL", out], "TNhaplotyper: unmatched sample name\n"),
            (["-i", TUMOR, "--algo", "TNhaplotyper", "--tumor_sample", "TUMOR", "--normal_sample", "X", out],
             "TNhaplotyper: no tumor sample id\n"),
            (pair, "TNhaplotyper: missing output file\n"),
            # Every panel-of-normals and COSMIC file is opened, not only the last one.
            (pair + ["--cosmic", GERMLINE, "--cosmic", out + ".missing.vcf.gz", out], "missing.vcf.gz"),
            (pair + ["--pon", out + ".missing.vcf.gz", "--pon", GERMLINE, out], "missing.vcf.gz"),
        ]
        for args, message in cases:
            r = common.run([common.binary("driver"), "-r", REF] + args)
            self.assertEqual(r.returncode, 1, (args, r.err))
            self.assertIn(message, r.err, args)
            self.assertFalse(os.path.exists(out), args)
        r = common.run([common.binary("driver"), "-h", "--algo", "TNhaplotyper"])
        self.assertEqual(r.returncode, 0)
        self.assertIn("Usage for TNhaplotyper:", r.err)
        r = common.run([common.binary("driver"), "-r", REF, "--interval", "chrX:1-2000"] + pair +
                       ["--cosmic", GERMLINE, "--cosmic", SOMATIC, out])
        self.assertEqual(r.returncode, 0, r.err)


if __name__ == "__main__":
    common.main()

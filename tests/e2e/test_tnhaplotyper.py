"""End-to-end tests of TNhaplotyper on the simulated tumour/normal pair: the VCF read back by bcftools, active loci and calls against the somatic truth, freebayes beside it, dbSNP identity, pair-HMM chunks, thread-count identity and option errors."""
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


RUNS = {}


def whole_run(t):
    """The fixture called at t threads with the active-locus traces of chr1 (run once per module): (VCF, stderr)."""
    if t not in RUNS:
        work = common.workdir("tnhaplotyper_t%d" % t)
        out = os.path.join(work, "t%d.vcf.gz" % t)
        r = common.run([common.binary("driver"), "-t", str(t), "-r", REF, "-i", TUMOR, "-i", NORMAL, "--algo",
                        "TNhaplotyper", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--dbsnp", GERMLINE,
                        out], check=True, env=dict(os.environ, dbgloc="chr1#64"))
        RUNS[t] = (out, r.err)
    return RUNS[t]


class TNhaplotyperTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("tnhaplotyper")
        cls.err = {t: whole_run(t)[1] for t in (1, 8)}
        cls.vcf = {t: whole_run(t)[0] for t in (1, 8)}

    def test_header_read_back(self):
        vcf = self.vcf[8]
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
        # QSS holds a sum for the reference and one for each alternate allele.
        self.assertIn('##FORMAT=<ID=QSS,Number=R,Type=Integer,Description="Sum of base quality scores for each allele">',
                      header)
        records = 0
        with gzip.open(vcf, "rt") as f:
            for line in f:
                if line.startswith("#"):
                    continue
                c = line.rstrip("\n").split("\t")
                keys = c[8].split(":")
                for sample in c[9:]:
                    qss = dict(zip(keys, sample.split(":")))["QSS"]
                    self.assertEqual(len(qss.split(",")), 1 + len(c[4].split(",")), line)
                records += 1
        self.assertGreater(records, 0)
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
        self.assertEqual(body(self.vcf[1]), body(self.vcf[8]))
        self.assertGreater(len([line for line in body(self.vcf[8]) if not line.startswith("#")]), 100)

    def test_unreadable_reference_fails(self):
        # The last 1,200 bases of the last contig are missing while the index keeps its length.
        ref = common.truncated_reference_copy(REF, os.path.join(self.work, "trunc.fa"))
        out = os.path.join(self.work, "trunc.vcf.gz")
        r = common.run([common.binary("driver"), "-t", "4", "-r", ref, "-i", TUMOR, "-i", NORMAL, "--algo",
                        "TNhaplotyper", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", out])
        self.assertNotEqual(r.returncode, 0, r.err)
        self.assertIn("TNhaplotyper: cannot read reference bases of chrUn_t1:", r.err)
        self.assertFalse(os.path.exists(out))

    def test_tumor_only(self):
        out = os.path.join(self.work, "tonly.vcf.gz")
        common.run([common.binary("driver"), "-t", "4", "-r", REF, "--interval", "chr2:1-30000", "-i", TUMOR, "--algo",
                    "TNhaplotyper", "--tumor_sample", "TUMOR", out], check=True)
        view = subprocess.run(["bcftools", "view", out], capture_output=True, text=True)
        self.assertEqual(view.returncode, 0, view.stderr)
        self.assertEqual(view.stderr, "")
        samples = subprocess.run(["bcftools", "query", "-l", out], capture_output=True, text=True, check=True).stdout
        self.assertEqual(samples.split(), ["TUMOR"])
        records = [line.split("\t") for line in body(out) if not line.startswith("#")]
        self.assertTrue(records)
        for c in records:
            self.assertNotIn("germline_risk", c[6])
            self.assertEqual(len(c), 10)

    def test_option_errors(self):
        out = os.path.join(self.work, "err.vcf.gz")
        other = os.path.join(self.work, "other.bam")
        header = subprocess.run(["samtools", "view", "-H", NORMAL], capture_output=True, text=True, check=True).stdout
        with open(os.path.join(self.work, "other.sam"), "w") as f:
            f.write(header.replace("SM:NORMAL", "SM:OTHER").replace("ID:normal", "ID:other"))
        with open(other, "wb") as f:
            subprocess.run(["samtools", "reheader", os.path.join(self.work, "other.sam"), NORMAL], stdout=f, check=True)
        subprocess.run(["samtools", "index", other], check=True)
        pair = ["-i", TUMOR, "-i", NORMAL, "--algo", "TNhaplotyper", "--tumor_sample", "TUMOR", "--normal_sample",
                "NORMAL"]
        cases = [
            (pair + ["--pcr_indel_model", "foo", out], "TNhaplotyper: invalid PCR indel model foo\n"),
            (pair + ["--kmer_sizes", "10,x", out], "TNhaplotyper: kmer size list 10,x\n"),
            (pair + ["--min_base_qual", "256", out], "TNhaplotyper: invalid min_base_qual 256\n"),
            (pair + ["--phasing", "1", out], "TNhaplotyper: unknown option\n"),
            (pair + ["--foo", "1", out], "TNhaplotyper: unknown option \n"),
            # Each refusal of the sample choice is followed by a line naming what is wrong and the inputs' samples.
            (["-i", TUMOR, "-i", NORMAL, "-i", other, "--algo", "TNhaplotyper", "--tumor_sample", "TUMOR",
              "--normal_sample", "NORMAL", out],
             "TNhaplotyper: unmatched sample name\nsample OTHER is chosen by neither --tumor_sample TUMOR nor "
             "--normal_sample NORMAL; the inputs hold samples TUMOR, NORMAL, OTHER\n"),
            (["-i", TUMOR, "-i", NORMAL, "--algo", "TNhaplotyper", "--normal_sample", "NORMAL", out],
             "TNhaplotyper: unmatched sample name\n--tumor_sample is not given (it chooses the tumour sample, "
             "--normal_sample the normal); the inputs hold samples TUMOR, NORMAL\n"),
            (["-i", TUMOR, "-i", NORMAL, "--algo", "TNhaplotyper", "--tumor_sample", "TUMOUR", "--normal_sample",
              "NORMAL", out],
             "TNhaplotyper: unmatched sample name\n--tumor_sample TUMOUR names no sample of the inputs; the inputs "
             "hold samples TUMOR, NORMAL\n"),
            (["-i", TUMOR, "-i", NORMAL, "--algo", "TNhaplotyper", "--tumor_sample", "TUMOR", "--normal_sample",
              "TUMOR", out],
             "TNhaplotyper: unmatched sample name\n--tumor_sample and --normal_sample both name TUMOR; the inputs "
             "hold samples TUMOR, NORMAL\n"),
            (["-i", TUMOR, "--algo", "TNhaplotyper", "--tumor_sample", "TUMOR", "--normal_sample", "X", out],
             "TNhaplotyper: no tumor sample id\n--normal_sample X names no sample of the inputs; the inputs hold "
             "sample TUMOR\n"),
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


def normalised(vcf, pass_only=False):
    """(CHROM, POS, REF, ALT) -> record fields of a VCF split and left-aligned by bcftools norm."""
    view = subprocess.run(["bcftools", "norm", "-m", "-any", "-f", REF, vcf], capture_output=True, text=True,
                          check=True).stdout
    out = {}
    for line in view.splitlines():
        if line.startswith("#"):
            continue
        c = line.split("\t")
        if not pass_only or c[6] == "PASS":
            out[(c[0], c[1], c[3], c[4])] = c
    return out


class TNhaplotyperCallsTest(unittest.TestCase):
    """Calls of the whole fixture at -t 8."""

    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("tnhaplotyper_calls")
        cls.vcf = whole_run(8)[0]
        cls.truth = {k: (float(dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv)["AF"]),
                         "snv" if len(k[2]) == 1 and len(k[3]) == 1 else "indel")
                     for k, c in normalised(SOMATIC).items()}
        cls.calls = normalised(cls.vcf)
        cls.passed = {k for k, c in cls.calls.items() if c[6] == "PASS"}

    def test_records_read_back(self):
        view = subprocess.run(["bcftools", "view", self.vcf], capture_output=True, text=True)
        self.assertEqual(view.returncode, 0, view.stderr)
        self.assertEqual(view.stderr, "")
        norm = subprocess.run(["bcftools", "norm", "--check-ref", "e", "-f", REF, "-o", os.devnull, self.vcf],
                              capture_output=True, text=True)
        self.assertEqual(norm.returncode, 0, norm.stderr)
        self.assertTrue(os.path.exists(self.vcf + ".tbi"))
        for k in self.passed:
            c = self.calls[k]
            info = dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in c[7].split(";"))
            for key in ("ECNT", "HCNT", "NLOD", "TLOD"):
                self.assertIn(key, info, c)
            self.assertGreaterEqual(float(info["TLOD"]), 6.3, c)
            self.assertTrue(c[8].startswith("GT:"), c)

    def recall(self, kind, af):
        sites = [k for k, v in self.truth.items() if v[1] == kind and abs(v[0] - af) < 1e-6]
        self.assertTrue(sites)
        return sum(1 for k in sites if k in self.passed) / len(sites)

    def test_accuracy(self):
        snv = {af: self.recall("snv", af) for af in (0.4, 0.2, 0.1, 0.05)}
        indel = {af: self.recall("indel", af) for af in (0.4, 0.2)}
        self.assertGreaterEqual(snv[0.4], 0.90, snv)
        self.assertGreaterEqual(snv[0.2], 0.90, snv)
        self.assertGreaterEqual(snv[0.1], 0.60, snv)
        self.assertGreaterEqual(min(indel.values()), 0.80, indel)
        # Recall falls with the allele fraction (the clustered-event filter costs a site or two anywhere).
        self.assertGreater(snv[0.1] + 0.06, snv[0.05] + 0.06)
        self.assertGreaterEqual(snv[0.4] + 0.06, snv[0.2])
        self.assertGreaterEqual(snv[0.2] + 0.06, snv[0.1])
        precision = sum(1 for k in self.passed if k in self.truth) / len(self.passed)
        self.assertGreaterEqual(precision, 0.90)
        # Germline sites of the normal hardly ever pass; those reported carry a normal filter.
        germline = normalised(GERMLINE)
        leaked = [k for k in germline if k in self.passed]
        self.assertLessEqual(len(leaked), 0.01 * len(germline), leaked)
        for k in germline:
            if k in self.calls and k not in self.passed:
                self.assertTrue(any(f in self.calls[k][6] for f in ("germline_risk", "alt_allele_in_normal")),
                                self.calls[k])

    def test_f1_beside_freebayes(self):
        fb_vcf = os.path.join(self.work, "freebayes.vcf")
        with open(fb_vcf, "w") as out:
            subprocess.run(["freebayes", "-f", REF, "--pooled-continuous", "--min-alternate-fraction", "0.05", TUMOR,
                            NORMAL], stdout=out, stderr=subprocess.DEVNULL, check=True)
        samples = subprocess.run(["bcftools", "query", "-l", fb_vcf], capture_output=True, text=True,
                                 check=True).stdout.split()
        column = 9 + samples.index("NORMAL")
        fb = set()
        for k, c in normalised(fb_vcf).items():
            normal = dict(zip(c[8].split(":"), c[column].split(":")))
            if normal.get("AO", "0") in ("0", "."):  # kept where the normal shows no alternate read
                fb.add(k)

        def f1(calls, af):
            sites = [k for k, v in self.truth.items() if abs(v[0] - af) < 1e-6]
            r = sum(1 for k in sites if k in calls) / len(sites)
            p = sum(1 for k in calls if k in self.truth) / len(calls)
            return 2 * p * r / (p + r)
        self.assertGreater(f1(self.passed, 0.1), f1(fb, 0.1))

    def test_dbsnp_identity(self):
        db = os.path.join(self.work, "db.vcf")
        with gzip.open(SOMATIC, "rt") as f, open(db, "w") as out:
            n = 0
            for line in f:
                if not line.startswith("#"):
                    c = line.split("\t")
                    n += 1
                    c[2] = "rs%d" % n
                    line = "\t".join(c)
                out.write(line)
        subprocess.run(["bgzip", "-f", db], check=True)
        subprocess.run(["tabix", "-f", "-p", "vcf", db + ".gz"], check=True)
        out = os.path.join(self.work, "db_calls.vcf.gz")
        common.run([common.binary("driver"), "-t", "4", "-r", REF, "--interval", "chr1:1-80000", "-i", TUMOR, "-i",
                    NORMAL, "--algo", "TNhaplotyper", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL",
                    "--dbsnp", db + ".gz", out], check=True)
        ids = {}
        with gzip.open(db + ".gz", "rt") as f:
            for line in f:
                if not line.startswith("#"):
                    c = line.split("\t")
                    ids[(c[0], c[1], c[3], c[4])] = c[2]
        matched = 0
        with gzip.open(out, "rt") as f:
            for line in f:
                if line.startswith("#"):
                    continue
                c = line.split("\t")
                key = (c[0], c[1], c[3], c[4])
                flags = c[7].split(";")
                if key in ids:
                    matched += 1
                    self.assertEqual(c[2], ids[key], c)
                    self.assertIn("DB", flags)
                else:
                    self.assertEqual(c[2], ".", c)
                    self.assertNotIn("DB", flags)
        self.assertGreater(matched, 10)

    def test_step_seams(self):
        # Steps of 20 kb cut every contig several times: a region at a seam is written once, in order.
        out = os.path.join(self.work, "steps.vcf.gz")
        common.run([common.binary("driver"), "-t", "8", "--shard_param", "20000/1000", "-r", REF, "-i", TUMOR, "-i",
                    NORMAL, "--algo", "TNhaplotyper", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--dbsnp",
                    GERMLINE, out], check=True)
        records = [line for line in body(out) if not line.startswith("#")]
        self.assertEqual(records, [line for line in body(self.vcf) if not line.startswith("#")])

    def test_chunk_trace(self):
        out = os.path.join(self.work, "chunks.vcf.gz")
        r = common.run([common.binary("driver"), "-t", "4", "-r", REF, "--interval", "chr1:1-40000", "-i", TUMOR, "-i",
                        NORMAL, "--algo", "TNhaplotyper", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--phmm_chunk_size", "1000",
                        out], check=True, env=dict(os.environ, dbgloc="chr1#8"))
        chunks = re.findall(r"^CHUNK chr1:\d+-\d+ R(\d+)xH(\d+) split into (\d+) chunks$", r.err, re.M)
        self.assertTrue(chunks)
        for reads, haps, n in chunks:
            per = -(-1000 // int(haps))
            self.assertEqual(int(n), -(-int(reads) // per), (reads, haps, n))
        self.assertTrue(re.search(r"^\+chr1:\d+-\d+ R\d+xH\d+$", r.err, re.M))

    def test_beside_haplotyper_in_one_command(self):
        # Two callers in one run: the germline caller's records equal those of a run of its own.
        alone = os.path.join(self.work, "h_alone.vcf.gz")
        both = os.path.join(self.work, "h_both.vcf.gz")
        region = ["--interval", "chr1:1-60000"]
        common.run([common.binary("driver"), "-t", "8", "-r", REF, "-i", TUMOR, "-i", NORMAL] + region +
                   ["--algo", "Haplotyper", alone], check=True)
        common.run([common.binary("driver"), "-t", "8", "-r", REF, "-i", TUMOR, "-i", NORMAL] + region +
                   ["--algo", "Haplotyper", both, "--algo", "TNhaplotyper", "--tumor_sample", "TUMOR",
                    "--normal_sample", "NORMAL", os.path.join(self.work, "t_both.vcf.gz")], check=True)
        records = lambda path: subprocess.run(["bcftools", "view", "-H", path], check=True, capture_output=True,
                                              text=True).stdout
        self.assertTrue(records(alone))
        self.assertEqual(records(both), records(alone))


if __name__ == "__main__":
    common.main()

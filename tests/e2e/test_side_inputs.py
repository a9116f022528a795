"""Side inputs read as strictly as the reads: known sites of another contig naming, score-info files of other inputs or damaged, gene lists, target and interval lists, recalibration tables, and GCBias over no reads (endless and binary side files: test_side_text.py)."""
import gzip
import os
import re
import shutil
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
SIM = common.fixture("sim")
REF = os.path.join(SIM, "ref.fa")
BAM = os.path.join(SIM, "sim10.bam")
INDELS = os.path.join(SIM, "indels.vcf.gz")
TRUTH = os.path.join(SIM, "truth.vcf.gz")
GENES = os.path.join(SIM, "refseq.txt")
TARGETS = os.path.join(SIM, "hs_targets.interval_list")
ONCO = common.fixture("onco")
ONCO_REF = os.path.join(ONCO, "ref.fa")
TUMOR = os.path.join(ONCO, "tumor.bam")
NORMAL = os.path.join(ONCO, "normal.bam")
GERMLINE = os.path.join(ONCO, "germline.vcf.gz")
DUP = common.fixture("dedup/dup.bam")
WORK = common.workdir("side_inputs")


def path(name):
    return os.path.join(WORK, name)


def driver(*args, timeout=300):
    return common.run([DRIVER, "-t", "4"] + list(args), timeout=timeout)


def write(name, text):
    with open(path(name), "w") as f:
        f.write(text)
    return path(name)


def bgzip_indexed(name, text):
    """text as a BGZF VCF with its tabix index."""
    return common.bgzip_indexed(path(name), text)


def renamed_vcf(src, name, keep_contig_lines=True, rename_contig_lines=True):
    """A copy of src whose contigs lose their "chr" ("chr1" becomes "1"), with or without ##contig lines, or with
    them as they were (only the records renamed)."""
    lines = []
    with gzip.open(src, "rt") as f:
        for l in f:
            if l.startswith("##contig=<ID=chr"):
                if keep_contig_lines:
                    lines.append(l.replace("ID=chr", "ID=", 1) if rename_contig_lines else l)
            elif l.startswith("chr"):
                lines.append(l[3:])
            else:
                lines.append(l)
    return bgzip_indexed(name, "".join(lines))


def with_contig(src, name, contig_line):
    """A copy of the BGZF VCF src with one ##contig line more after its last one (a decoy, a contig the reference
    lacks)."""
    with gzip.open(src, "rt") as f:
        lines = f.read().splitlines(True)
    at = max(i for i, l in enumerate(lines) if l.startswith("##contig="))
    return bgzip_indexed(name, "".join(lines[:at + 1] + [contig_line + "\n"] + lines[at + 1:]))


def misfit_vcf(src, name, longer, after):
    """A copy of the BGZF VCF src whose ##contig line of the contig longer gives one base more than the reference has,
    with a line for chrZ, which the reference lacks, after that of the contig after."""
    lines = []
    with gzip.open(src, "rt") as f:
        for l in f:
            if l.startswith("##contig=<ID=%s," % longer):
                length = int(re.search(r"length=(\d+)", l).group(1))
                l = l.replace("length=%d" % length, "length=%d" % (length + 1), 1)
            lines.append(l)
            if l.startswith("##contig=<ID=%s," % after):
                lines.append("##contig=<ID=chrZ,length=5000>\n")
    return bgzip_indexed(name, "".join(lines))


def records_of(vcf):
    return common.run(["bcftools", "view", "-H", vcf], check=True).out


BASE_REF = common.fixture("ref.fa")
CALLS = common.fixture("calls.vcf.gz")
BASE_TRUTH = common.fixture("truth.vcf.gz")


class AcceptedSideFiles(unittest.TestCase):
    """Must be accepted: side files whose contigs are not all the reference's, each run as with a file without the
    difference (same records), or with a warning saying where the file's records lie."""

    @classmethod
    def setUpClass(cls):
        # A whole-genome dbSNP names chrM, which the tumour/normal reference lacks.
        cls.germline_chrm = with_contig(GERMLINE, "germline_chrM.vcf.gz", "##contig=<ID=chrM,length=16569>")
        # VarCal's inputs: the chr1 calls, the others as aggregate data; its recalibration file for ApplyVarCal.
        for name, regions in (("chr1", "chr1"), ("rest", "chr2,chr3")):
            out = path("calls_%s.vcf.gz" % name)
            common.run(["bcftools", "view", "--no-version", "-r", regions, "-Oz", "-o", out, CALLS], check=True)
            common.run(["tabix", "-f", "-p", "vcf", out], check=True)
        cls.rest_decoy = with_contig(path("calls_rest.vcf.gz"), "calls_rest_chrZ.vcf.gz",
                                     "##contig=<ID=chrZ,length=5000>")
        cls.recal, cls.tranches = path("whole.recal.vcf.gz"), path("whole.tranches")
        p = driver("-r", BASE_REF, "--algo", "VarCal", "--vcf", CALLS, *AcceptedSideFiles.TRAINING, "--tranches_file",
                   cls.tranches, cls.recal, timeout=600)
        assert p.returncode == 0, p.err[-3000:]
        cls.recal_decoy = with_contig(cls.recal, "whole_chrZ.recal.vcf.gz", "##contig=<ID=chrZ,length=5000>")
        # A reference of one contig (chr3), the reads on it, and the whole-genome file whose records lie on the others.
        cls.ref3 = path("ref_chr3.fa")
        with open(cls.ref3, "w") as f:
            subprocess.run(["samtools", "faidx", REF, "chr3"], stdout=f, check=True)
        common.run(["samtools", "faidx", cls.ref3], check=True)
        sam = subprocess.run(["samtools", "view", "-h", BAM, "chr3"], capture_output=True, text=True, check=True).stdout
        kept = [l for l in sam.splitlines(True) if (l.startswith("@") and not l.startswith("@SQ\tSN:chr1\t") and
                                                    not l.startswith("@SQ\tSN:chr2\t")) or
                (not l.startswith("@") and l.split("\t")[6] in ("=", "*", "chr3"))]
        cls.bam3 = path("chr3.bam")
        subprocess.run(["samtools", "view", "-b", "-o", cls.bam3, "-"], input="".join(kept), text=True, check=True)
        common.run(["samtools", "index", cls.bam3], check=True)
        with gzip.open(INDELS, "rt") as f:
            cls.elsewhere = bgzip_indexed("indels_not_chr3.vcf.gz", "".join(
                l for l in f if not l.startswith("chr3\t")))

    TRAINING = ["--resource", BASE_TRUTH, "--resource_param", "truth,known=false,training=true,truth=true,prior=15.0",
                "--annotation", "QD", "--annotation", "MQ", "--annotation", "FS"]
    ONCO_PAIR = ["-r", ONCO_REF, "-i", TUMOR, "-i", NORMAL, "--interval", "chr1:1-20000"]
    TN = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]

    def rows(self):
        """(what the row is, the command with FILE for the file and OUT for the output, the file, the file without the
        difference or None, the warning the run prints or None)."""
        varcal = ["-r", BASE_REF, "--algo", "VarCal", "--vcf", path("calls_chr1.vcf.gz")] + self.TRAINING + [
            "--aggregate_data", "FILE", "--tranches_file", "OUT.tranches", "OUT.recal.vcf.gz"]
        elsewhere = ("Warning: the vcf file %s has no record on a contig of the reference: its records lie on chr1, "
                     "chr2, the reference has chr3; none of its sites is used\n" % self.elsewhere)
        return [
            ("a whole-genome dbSNP naming chrM, which the reference lacks, given to TNhaplotyper --dbsnp",
             self.ONCO_PAIR + ["--algo", "TNhaplotyper"] + self.TN + ["--dbsnp", "FILE", "OUT.vcf.gz"],
             self.germline_chrm, GERMLINE, None),
            ("the same dbSNP given to TNhaplotyperNovo --dbsnp",
             self.ONCO_PAIR + ["--algo", "TNhaplotyperNovo"] + self.TN + ["--dbsnp", "FILE", "OUT.vcf.gz"],
             self.germline_chrm, GERMLINE, None),
            ("the same dbSNP given to TNnovo --dbsnp",
             self.ONCO_PAIR + ["--algo", "TNnovo"] + self.TN + ["--dbsnp", "FILE", "OUT.vcf.gz"],
             self.germline_chrm, GERMLINE, None),
            ("a recalibration file whose header adds a decoy contig chrZ, given to ApplyVarCal --recal",
             ["-r", BASE_REF, "--algo", "ApplyVarCal", "--vcf", CALLS, "--recal", "FILE", "--tranches_file",
              self.tranches, "OUT.vcf.gz"], self.recal_decoy, self.recal, None),
            ("aggregate data whose header adds a decoy contig chrZ, given to VarCal --aggregate_data", varcal,
             self.rest_decoy, path("calls_rest.vcf.gz"), None),
            ("a whole-genome dbSNP against a reference of chr3 alone, its records all on chr1 and chr2, given to "
             "Haplotyper --dbsnp", ["-r", self.ref3, "-i", self.bam3, "--algo", "Haplotyper", "--dbsnp", "FILE",
                                    "OUT.vcf.gz"], self.elsewhere, None, elsewhere),
            ("the same file as known sites of QualCal -k",
             ["-r", self.ref3, "-i", self.bam3, "--algo", "QualCal", "-k", "FILE", "OUT.table"], self.elsewhere, None,
             elsewhere),
            ("the same file as known sites of Realigner -k",
             ["-r", self.ref3, "-i", self.bam3, "--algo", "Realigner", "-k", "FILE", "OUT.bam"], self.elsewhere, None,
             elsewhere),
        ]

    def run_row(self, n, cmd, file, stem):
        out = path("acc%d_%s" % (n, stem))
        return driver(*[a.replace("FILE", file).replace("OUT", out) for a in cmd], timeout=600), out

    def test_side_files_that_must_be_accepted(self):
        for n, (label, cmd, file, plain, warning) in enumerate(self.rows()):
            with self.subTest(row=label):
                p, out = self.run_row(n, cmd, file, "given")
                self.assertEqual(p.returncode, 0, p.err[-3000:])
                self.assertNotIn("not present in the reference", p.err)
                if warning:
                    self.assertIn(warning, p.err)
                else:
                    self.assertNotIn("Warning: the vcf file", p.err)
                if plain:
                    q, without = self.run_row(n, cmd, plain, "plain")
                    self.assertEqual(q.returncode, 0, q.err[-3000:])
                    made = [a.replace("OUT", "") for a in cmd if "OUT" in a and a.endswith(".vcf.gz")][-1]
                    self.assertEqual(records_of(out + made), records_of(without + made))
                    self.assertTrue(records_of(out + made))


class SideFileMessages(unittest.TestCase):
    """Refusals that say what to do: an output name whose ending is upper case, an interval list made for another
    reference, a side VCF whose index or name this driver does not read."""

    def test_messages(self):
        with open(TARGETS) as f:
            lines = f.read().splitlines(True)
        other = write("other_ref.interval_list", "".join(l.replace("SN:chr1", "SN:1") for l in lines
                                                         if not l.startswith("chr1\t")))
        # What bcftools index writes by default: a .csi only.
        csi = path("indexed_by_csi.vcf.gz")
        shutil.copy(INDELS, csi)
        common.run(["bcftools", "index", "-f", csi], check=True)
        bgz = path("named.vcf.bgz")
        shutil.copy(INDELS, bgz)
        common.run(["tabix", "-f", "-p", "vcf", bgz], check=True)
        upper = path("OUT.VCF.GZ")
        haplotyper = ["-r", REF, "-i", BAM, "--interval", "chr1:1-20000", "--algo", "Haplotyper"]
        advice = "VCF files are read as BGZF-compressed .vcf.gz with a .tbi index, or as plain .vcf with a .idx index; "
        cases = [
            ("an output named OUT.VCF.GZ", haplotyper + [upper],
             "Haplotyper: output file %s is named as gzip-compressed (.GZ), but Haplotyper writes VCF (.vcf, or "
             "BGZF-compressed .vcf.gz); write the ending in lower case (%s.gz) for BGZF-compressed VCF\n"
             % (upper, upper[:-3])),
            ("an interval list made for another reference", ["-r", REF, "-i", BAM, "--interval", other, "--algo",
                                                             "ReadWriter", path("msg.bam")],
             "interval list header and ref contigs have different contig name for contig 0, 1 vs chr1\nInterval list %s "
             "does not fit the reference %s: its @SQ header lines must name the same contigs, in the same order, with "
             "the same lengths\n" % (other, REF)),
            ("known sites indexed by a .csi alone", haplotyper + ["--dbsnp", csi, path("msg_csi.vcf.gz")],
             "Failed to load index for %s: %s%s has only a .csi index (what bcftools index writes unless given -t), "
             "which is not read; make one with: tabix -p vcf %s\n" % (csi, advice, csi, csi)),
            ("known sites named .vcf.bgz", haplotyper + ["--dbsnp", bgz, path("msg_bgz.vcf.gz")],
             "%s%s is compressed but not named .gz: rename it %s, then make its index with: tabix -p vcf %s\n"
             % (advice, bgz, bgz[:-4] + ".gz", bgz[:-4] + ".gz")),
        ]
        for label, cmd, msg in cases:
            with self.subTest(case=label):
                p = driver(*cmd)
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn(msg, p.err)


class KnownSites(unittest.TestCase):
    """Every option of every algo that takes a VCF refuses a file naming no reference contig once the reference is
    open; one whose header names the reference's contigs but whose records lie on none is refused as an input the run
    is about and taken with a warning as a side file."""

    @classmethod
    def setUpClass(cls):
        cls.sim_bad = {"renamed": renamed_vcf(INDELS, "indels_renamed.vcf.gz"),
                       "bare": renamed_vcf(INDELS, "indels_bare.vcf.gz", keep_contig_lines=False),
                       "records": renamed_vcf(INDELS, "indels_records.vcf.gz", rename_contig_lines=False)}
        cls.onco_bad = {"renamed": renamed_vcf(GERMLINE, "germline_renamed.vcf.gz"),
                        "bare": renamed_vcf(GERMLINE, "germline_bare.vcf.gz", keep_contig_lines=False),
                        "records": renamed_vcf(GERMLINE, "germline_records.vcf.gz", rename_contig_lines=False)}
        common.run([DRIVER, "-t", "4", "-r", REF, "-i", BAM, "--interval", "chr1:1-20000", "--algo", "Haplotyper",
                    "--emit_mode", "gvcf", KnownSites.GVCF], check=True)
        with open(KnownSites.TRANCHES, "w") as f:
            f.write("")

    # (algo, reference, arguments before the file, arguments after it, whether a good file makes a whole run);
    # OUT is the output.
    SIM_REGION = ["-r", REF, "-i", BAM, "--interval", "chr1:1-20000"]
    ONCO_PAIR = ["-r", ONCO_REF, "-i", TUMOR, "-i", NORMAL, "--interval", "chr1:1-20000"]
    TN = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]
    GVCF = path("ks.g.vcf.gz")
    TRANCHES = path("ks.tranches")
    VARCAL = ["--resource_param", "truth,known=false,training=true,truth=true,prior=15", "--annotation", "QD",
              "--tranches_file", "OUT.tranches", "OUT.recal.vcf.gz"]
    CASES = [
        ("Genotyper", "sim", SIM_REGION + ["--algo", "Genotyper", "--dbsnp"], ["OUT.vcf.gz"], True),
        ("Haplotyper", "sim", SIM_REGION + ["--algo", "Haplotyper", "--dbsnp"], ["OUT.vcf.gz"], True),
        ("Haplotyper", "sim", SIM_REGION + ["--algo", "Haplotyper", "--emit_mode", "gvcf", "--dbsnp"], ["OUT.g.vcf.gz"],
         True),
        ("VariantEvaluator", "sim", ["-r", REF, "--algo", "VariantEvaluator", "--eval", TRUTH, "--dbsnp"], ["OUT.txt"],
         True),
        ("VariantEvaluator", "sim", ["-r", REF, "--algo", "VariantEvaluator", "--eval", TRUTH, "--comp"], ["OUT.txt"],
         True),
        ("VariantEvaluator", "sim", ["-r", REF, "--algo", "VariantEvaluator", "--eval"], ["OUT.txt"], True),
        ("QualCal", "sim", ["-r", REF, "-i", BAM, "--algo", "QualCal", "-k"], ["OUT.table"], True),
        ("Realigner", "sim", ["-r", REF, "-i", BAM, "--algo", "Realigner", "-k"], ["OUT.bam"], True),
        ("GVCFtyper", "sim", ["-r", REF, "--algo", "GVCFtyper", "-d"], ["OUT.vcf.gz", GVCF], True),
        ("GVCFtyper", "sim", ["-r", REF, "--algo", "GVCFtyper", "-v"], ["OUT.vcf.gz"], False),
        ("VarCal", "sim", ["-r", REF, "--algo", "VarCal", "--resource", TRUTH] + VARCAL[:2] + ["-v"], VARCAL[2:], False),
        ("VarCal", "sim", ["-r", REF, "--algo", "VarCal", "-v", TRUTH, "--resource"], VARCAL, False),
        ("VarCal", "sim", ["-r", REF, "--algo", "VarCal", "-v", TRUTH, "--aggregate_data"],
         ["--resource", TRUTH] + VARCAL, False),
        ("ApplyVarCal", "sim", ["-r", REF, "--algo", "ApplyVarCal", "--recal", TRUTH, "-v"],
         ["--tranches_file", TRANCHES, "OUT.vcf.gz"], False),
        ("ApplyVarCal", "sim", ["-r", REF, "--algo", "ApplyVarCal", "-v", TRUTH, "--recal"],
         ["--tranches_file", TRANCHES, "OUT.vcf.gz"], False),
        ("TNsnv", "onco", ONCO_PAIR + ["--algo", "TNsnv"] + TN + ["--dbsnp"], ["OUT.vcf.gz"], True),
        ("TNsnv", "onco", ONCO_PAIR + ["--algo", "TNsnv"] + TN + ["--cosmic"], ["OUT.vcf.gz"], True),
        ("TNsnv", "onco", ONCO_PAIR + ["--algo", "TNsnv"] + TN + ["--pon"], ["OUT.vcf.gz"], True),
        ("TNhaplotyper", "onco", ONCO_PAIR + ["--algo", "TNhaplotyper"] + TN + ["--dbsnp"], ["OUT.vcf.gz"], True),
        ("TNhaplotyper", "onco", ONCO_PAIR + ["--algo", "TNhaplotyper"] + TN + ["--cosmic"], ["OUT.vcf.gz"], True),
        ("TNhaplotyper", "onco", ONCO_PAIR + ["--algo", "TNhaplotyper"] + TN + ["--pon"], ["OUT.vcf.gz"], True),
        ("TNhaplotyperNovo", "onco", ONCO_PAIR + ["--algo", "TNhaplotyperNovo"] + TN + ["--dbsnp"], ["OUT.vcf.gz"],
         True),
    ]

    def command(self, n, before, sites, after):
        out = path("ks%d" % n)
        return [a.replace("OUT", out) for a in before + [sites] + after], out

    # The inputs a run is about; every other file is a side file (known sites, dbSNP, resources, panels).
    MAIN_INPUTS = {("VariantEvaluator", "--comp"), ("VariantEvaluator", "--eval"), ("GVCFtyper", "-v"), ("VarCal", "-v"),
                   ("ApplyVarCal", "-v")}

    def test_foreign_contig_naming_is_refused(self):
        for n, (algo, kind, before, after, whole) in enumerate(self.CASES):
            for label, bad in (self.sim_bad if kind == "sim" else self.onco_bad).items():
                with self.subTest(algo=algo, option=before[-1], file=label):
                    cmd, out = self.command(n, before, bad, after)
                    p = driver(*cmd)
                    if label == "records" and (algo, before[-1]) not in self.MAIN_INPUTS:
                        # A side file made for this reference whose records lie elsewhere: an empty set of sites.
                        self.assertIn("Warning: the vcf file %s has no record on a contig of the reference: its records "
                                      "lie on 1, 2" % bad, p.err)
                        self.assertNotIn("not compatible with", p.err)
                        if whole:
                            self.assertEqual(p.returncode, 0, p.err)
                        continue
                    self.assertEqual(p.returncode, 1, p.err)
                    if label == "records":
                        self.assertIn("The vcf file %s has no record on a contig of the reference: its records lie on "
                                      "1, 2" % bad, p.err)
                    else:
                        self.assertIn("The vcf file %s names no contig of the reference: it has 1, 2" % bad, p.err)
                    # GVCFtyper says it in words of its own.
                    self.assertRegex(p.err, "%s: [Cc]ontigs in vcf %s are not compatible with (the )?reference\n"
                                     % (algo, re.escape(bad)))
                    self.assertFalse(any(f.startswith(os.path.basename(out)) for f in os.listdir(WORK)))

    def test_good_files_are_used(self):
        for n, (algo, kind, before, after, whole) in enumerate(self.CASES):
            with self.subTest(algo=algo, option=before[-1]):
                cmd, _ = self.command(100 + n, before, INDELS if kind == "sim" else GERMLINE, after)
                p = driver(*cmd, timeout=600)
                if whole:
                    self.assertEqual(p.returncode, 0, p.err)
                self.assertNotIn("names no contig", p.err)
                self.assertNotIn("no record on a contig", p.err)
                self.assertNotIn("not compatible with", p.err)


class ContigMessages(unittest.TestCase):
    """What every algo says of a VCF whose header contigs do not fit the reference, line for line: the contig whose
    length differs, the contig the reference lacks (said only of the inputs a run is about: a side file may name
    contigs the reference does not have), then the algo's refusal, and the run ends with status 1."""

    @classmethod
    def setUpClass(cls):
        cls.misfit = {"sim": misfit_vcf(INDELS, "indels_misfit.vcf.gz", "chr2", "chr3"),
                      "onco": misfit_vcf(GERMLINE, "germline_misfit.vcf.gz", "chr2", "chrUn_t1")}
        common.run([DRIVER, "-t", "4", "-r", REF, "-i", BAM, "--interval", "chr1:1-20000", "--algo", "Haplotyper",
                    "--emit_mode", "gvcf", ContigMessages.GVCF], check=True)
        with open(ContigMessages.TRANCHES, "w") as f:
            f.write("")

    KS = KnownSites
    GVCF = path("cm.g.vcf.gz")
    TRANCHES = path("cm.tranches")
    REFUSAL = "%s: Contigs in vcf %s are not compatible with reference\n"
    TYPER_REFUSAL = "%s: contigs in vcf %s are not compatible with the reference\n"
    # (who refuses, fixture, command with FILE for the file and OUT for the output, whether the file is an input the
    # run is about, the refusal's wording)
    ROWS = [
        ("Genotyper", "sim", KS.SIM_REGION + ["--algo", "Genotyper", "--dbsnp", "FILE", "OUT.vcf.gz"], False, REFUSAL),
        ("Haplotyper", "sim", KS.SIM_REGION + ["--algo", "Haplotyper", "--dbsnp", "FILE", "OUT.vcf.gz"], False,
         REFUSAL),
        ("VariantEvaluator", "sim", ["-r", REF, "--algo", "VariantEvaluator", "--eval", TRUTH, "--dbsnp", "FILE",
                                     "OUT.txt"], False, REFUSAL),
        ("VariantEvaluator", "sim", ["-r", REF, "--algo", "VariantEvaluator", "--eval", TRUTH, "--comp", "FILE",
                                     "OUT.txt"], True, REFUSAL),
        ("VariantEvaluator", "sim", ["-r", REF, "--algo", "VariantEvaluator", "--eval", "FILE", "OUT.txt"], True,
         REFUSAL),
        ("QualCal", "sim", ["-r", REF, "-i", BAM, "--algo", "QualCal", "-k", "FILE", "OUT.table"], False, REFUSAL),
        ("Realigner", "sim", ["-r", REF, "-i", BAM, "--algo", "Realigner", "-k", "FILE", "OUT.bam"], False, REFUSAL),
        ("GVCFtyper", "sim", ["-r", REF, "--algo", "GVCFtyper", "-d", "FILE", "OUT.vcf.gz", GVCF], False,
         TYPER_REFUSAL),
        ("GVCFtyper", "sim", ["-r", REF, "--algo", "GVCFtyper", "-v", "FILE", "OUT.vcf.gz"], True, TYPER_REFUSAL),
        ("VarCal", "sim", ["-r", REF, "--algo", "VarCal", "-v", "FILE", "--resource", TRUTH] + KS.VARCAL, True,
         REFUSAL),
        ("VarCal", "sim", ["-r", REF, "--algo", "VarCal", "-v", TRUTH, "--resource", "FILE"] + KS.VARCAL, False,
         REFUSAL),
        ("VarCal", "sim", ["-r", REF, "--algo", "VarCal", "-v", TRUTH, "--aggregate_data", "FILE", "--resource",
                           TRUTH] + KS.VARCAL, False, REFUSAL),
        ("ApplyVarCal", "sim", ["-r", REF, "--algo", "ApplyVarCal", "-v", "FILE", "--recal", TRUTH, "--tranches_file",
                                TRANCHES, "OUT.vcf.gz"], True, REFUSAL),
        ("ApplyVarCal", "sim", ["-r", REF, "--algo", "ApplyVarCal", "-v", TRUTH, "--recal", "FILE", "--tranches_file",
                                TRANCHES, "OUT.vcf.gz"], False, REFUSAL),
        ("TNsnv", "onco", KS.ONCO_PAIR + ["--algo", "TNsnv"] + KS.TN + ["--dbsnp", "FILE", "OUT.vcf.gz"], False,
         REFUSAL),
        ("TNsnv", "onco", KS.ONCO_PAIR + ["--algo", "TNsnv"] + KS.TN + ["--cosmic", "FILE", "OUT.vcf.gz"], False,
         REFUSAL),
        ("TNsnv", "onco", KS.ONCO_PAIR + ["--algo", "TNsnv"] + KS.TN + ["--pon", "FILE", "OUT.vcf.gz"], False, REFUSAL),
        ("TNhaplotyper", "onco", KS.ONCO_PAIR + ["--algo", "TNhaplotyper"] + KS.TN + ["--dbsnp", "FILE", "OUT.vcf.gz"],
         False, REFUSAL),
        ("TNhaplotyper", "onco", KS.ONCO_PAIR + ["--algo", "TNhaplotyper"] + KS.TN + ["--cosmic", "FILE",
                                                                                     "OUT.vcf.gz"], False, REFUSAL),
        ("TNhaplotyper", "onco", KS.ONCO_PAIR + ["--algo", "TNhaplotyper"] + KS.TN + ["--pon", "FILE", "OUT.vcf.gz"],
         False, REFUSAL),
        ("TNhaplotyperNovo", "onco", KS.ONCO_PAIR + ["--algo", "TNhaplotyperNovo"] + KS.TN + ["--dbsnp", "FILE",
                                                                                             "OUT.vcf.gz"], False,
         REFUSAL),
        # TNnovo hands --dbsnp to the haplotype caller it runs, under that caller's name.
        ("TNhaplotyer", "onco", KS.ONCO_PAIR + ["--algo", "TNnovo"] + KS.TN + ["--dbsnp", "FILE", "OUT.vcf.gz"], False,
         REFUSAL),
    ]

    def test_exact_lines_and_status(self):
        for n, (who, kind, cmd, main_input, refusal) in enumerate(self.ROWS):
            option = cmd[cmd.index("FILE") - 1]
            with self.subTest(who=who, option=option):
                bad = self.misfit[kind]
                out = path("cm%d" % n)
                p = driver(*[a.replace("FILE", bad).replace("OUT", out) for a in cmd])
                said = "Contig chr2 has different size in the vcf file %s than in the reference\n" % bad
                if main_input:
                    said += "Contig chrZ from the vcf file %s is not present in the reference\n" % bad
                self.assertEqual(p.err, said + refusal % (who, bad))
                self.assertEqual(p.returncode, 1)


class ScoreInfo(unittest.TestCase):
    """Dedup refuses score-info files of other inputs, of another reference, damaged or endless."""

    @classmethod
    def setUpClass(cls):
        cls.vcf = path("sc.vcf.gz")
        cls.table = path("sc.table")
        common.run([DRIVER, "-t", "4", "-i", DUP, "--algo", "LocusCollector", cls.vcf], check=True)
        common.run([DRIVER, "-t", "4", "-i", DUP, "--algo", "LocusCollector", "--score_info_format", "table", cls.table],
                   check=True)
        # Other inputs on the same reference: a third of the templates of the sample, and the
        # sample under other read names (the reads of another run).
        cls.sub = path("sub.bam")
        common.run(["samtools", "view", "-b", "-s", "11.3", "-o", cls.sub, DUP], check=True)
        common.run(["samtools", "index", cls.sub], check=True)
        cls.other = path("other.bam")
        sam = subprocess.run(["samtools", "view", "-h", DUP], capture_output=True, text=True, check=True).stdout
        renamed = "".join(l if l.startswith("@") else "RUN2" + l for l in sam.splitlines(True))
        subprocess.run(["samtools", "view", "-b", "-o", cls.other, "-"], input=renamed, text=True, check=True)
        common.run(["samtools", "index", cls.other], check=True)
        with gzip.open(cls.vcf, "rt") as f:
            cls.vcf_lines = f.read().splitlines(True)
        with open(cls.table, "rb") as f:
            cls.table_bytes = f.read()

    def dedup(self, bam, *args):
        out = path("dd.bam")
        if os.path.exists(out):
            os.remove(out)
        p = driver("-i", bam, "--algo", "Dedup", *args, out)
        return p, os.path.exists(out)

    def test_good_files(self):
        for form, sc in (("vcf", self.vcf), ("table", self.table)):
            with self.subTest(form=form):
                p, written = self.dedup(DUP, "--score_info", sc)
                self.assertEqual(p.returncode, 0, p.err)
                self.assertTrue(written)

    def test_refused_files(self):
        corrupt = "Dedup: score info fie is in incorrect format or corrupted\n"
        body = [l for l in self.vcf_lines if not l.startswith("#")]
        head = [l for l in self.vcf_lines if l.startswith("#")]
        first = body[0].split("\t")
        where = "%s:%s" % (first[0], first[1])
        # A record whose alignment end is not a number, one of no paired read, one with a lost INFO field.
        info = first[7].rstrip("\n").split(";")
        not_number = bgzip_indexed("sc_word.vcf.gz", "".join(
            head + ["\t".join(first[:7] + [";".join(info[:1] + ["end"] + info[2:])]) + "\n"] + body[1:]))
        unpaired = bgzip_indexed("sc_unpaired.vcf.gz", "".join(
            head + ["\t".join(first[:7] + [";".join(info[:3] + ["64"] + info[4:])]) + "\n"] + body[1:]))
        renamed = bgzip_indexed("sc_renamed.vcf.gz", "".join(
            [l.replace("ID=chr", "ID=") for l in head] + [l[3:] for l in body]))
        truncated = write("sc_truncated.table", "")
        with open(truncated, "wb") as f:
            f.write(self.table_bytes[:-3])
        table_count = self.table_bytes.count(b"SIM:")  # every name starts so
        # The file beside the .tbi of the score info of a part of the inputs: its offsets are no places in the file.
        foreign = path("sc_foreign.vcf.gz")
        shutil.copyfile(self.vcf, foreign)
        common.run([DRIVER, "-t", "4", "-i", self.sub, "--algo", "LocusCollector", path("sc_sub.vcf.gz")], check=True)
        shutil.copyfile(path("sc_sub.vcf.gz.tbi"), foreign + ".tbi")
        cases = [
            ("text form of other inputs", self.other, [self.vcf],
             "Dedup: score info file %s: " % self.vcf,
             "records checked name no read the inputs hold at the position of the record's mate (the first: read SIM:"),
            ("table form of other inputs", self.other, [self.table],
             "Dedup: score info file %s holds a record of read SIM:" % self.table,
             "that the inputs do not hold there as recorded"),
            ("table form of a part of the inputs", self.sub, [self.table],
             "Dedup: score info file %s holds a record of read SIM:" % self.table,
             "that the inputs do not hold there as recorded"),
            ("text form of another reference", DUP, [renamed],
             "Dedup: score info file %s was not written from these inputs: its contig 1 is 1 of length 160000 where "
             "the inputs have chr1 of length 160000" % renamed, ""),
            ("word in a number field", DUP, [not_number],
             corrupt + "Dedup: score info file %s, record at %s: the alignment end is not a 32-bit integer: end"
             % (not_number, where), ""),
            ("record of no paired read", DUP, [unpaired],
             corrupt + "Dedup: score info file %s, record at %s: the flag word 0x40 is not of a paired primary read"
             % (unpaired, where), ""),
            ("table cut short", DUP, [truncated, "--score_info_format", "table"],
             corrupt + "Dedup: score info file %s, record %d at byte " % (truncated, table_count),
             ": the file ends inside the record"),
            ("endless device", DUP, ["/dev/zero", "--score_info_format", "table"],
             corrupt + "Dedup: score info file /dev/zero, record 1 at byte 0: the read name is empty", ""),
            ("index of another file", DUP, [foreign], "Error reading vcf file %s, " % foreign,
             ": its index %s.tbi does not belong to it (an offset it gives is no place in the file); make the index "
             "again with: tabix -f -p vcf %s\n" % (foreign, foreign)),
        ]
        for label, bam, args, msg, more in cases:
            with self.subTest(case=label):
                p, written = self.dedup(bam, "--score_info", *args)
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn(msg, p.err)
                self.assertIn(more, p.err)
                self.assertFalse(written, "a refused run left its output")
        # The index made again as the message says: the file is taken.
        common.run(["tabix", "-f", "-p", "vcf", foreign], check=True)
        p, written = self.dedup(DUP, "--score_info", foreign)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertTrue(written)

    def test_files_that_do_not_cover_the_inputs(self):
        # Dedup looks up the records of reads whose mate lies far away and whose 5' end another read shares;
        # LocusCollector writes one for each, so a file without them would mark none of those duplicates.
        head = [l for l in self.vcf_lines if l.startswith("#")]
        body = [l for l in self.vcf_lines if not l.startswith("#")]
        header_only = bgzip_indexed("sc_header_only.vcf.gz", "".join(head))
        half = bgzip_indexed("sc_half.vcf.gz", "".join(head + body[1::2]))
        empty = write("sc_empty.txt", "")
        # The table form: records of 28 bytes and a name; every other one kept.
        records, at = [], 0
        while at < len(self.table_bytes):
            n = int.from_bytes(self.table_bytes[at + 28:at + 32], "little")
            records.append(self.table_bytes[at:at + 32 + n])
            at += 32 + n
        half_table = path("sc_half.table")
        with open(half_table, "wb") as f:
            f.write(b"".join(records[1::2]))
        sub_vcf = path("sc_sub.vcf.gz")
        common.run([DRIVER, "-t", "4", "-i", self.sub, "--algo", "LocusCollector", sub_vcf], check=True)
        missing = "holds no record of read SIM:"
        cases = [
            ("header-only text", [header_only], missing),
            # LocusCollector writes a header even when no read needs a record: an empty file is none of its files.
            ("empty file", [empty], "empty"),
            ("/dev/null", ["/dev/null"], missing),
            ("half the text records", [half], missing),
            ("half the table records", [half_table, "--score_info_format", "table"], missing),
            ("text form of a third of the inputs", [sub_vcf], missing),
            ("the whole text form", [self.vcf], None),
            ("the whole table form", [self.table, "--score_info_format", "table"], None),
        ]
        for label, args, message in cases:
            with self.subTest(case=label):
                p, written = self.dedup(DUP, "--score_info", *args)
                if message is None:
                    self.assertEqual(p.returncode, 0, p.err)
                    self.assertTrue(written)
                    continue
                self.assertEqual(p.returncode, 1, p.err)
                self.assertFalse(written, "a refused run left its output")
                if message == "empty":
                    self.assertIn("Dedup: score info file %s is empty (0 bytes): LocusCollector writes a header even "
                                  "when no read needs a record" % args[0], p.err)
                    continue
                self.assertRegex(p.err, r"Dedup: score info file %s holds no record of read SIM:\S+ at chr\d:\d+ \(its "
                                        r"mate at chr\d:\d+\), which LocusCollector writes from these inputs \(the "
                                        r"first of \d+ such reads in chr\d:\d+-\d+\); it must come from a "
                                        r"LocusCollector run over the same inputs\n" % re.escape(args[0]))
                self.assertFalse(written, "a refused run left its output")
        # A header-only file is right for inputs none of whose reads needs a record.
        near = path("near.bam")
        sam = subprocess.run(["samtools", "view", "-h", DUP], capture_output=True, text=True, check=True).stdout
        kept = [l for l in sam.splitlines(True)
                if l.startswith("@") or (l.split("\t")[6] == "=" and abs(int(l.split("\t")[8])) < 500)]
        subprocess.run(["samtools", "view", "-b", "-o", near, "-"], input="".join(kept), text=True, check=True)
        common.run(["samtools", "index", near], check=True)
        near_vcf = path("near.vcf.gz")
        common.run([DRIVER, "-t", "4", "-i", near, "--algo", "LocusCollector", near_vcf], check=True)
        with gzip.open(near_vcf, "rt") as f:
            self.assertFalse([l for l in f if not l.startswith("#")])
        p, written = self.dedup(near, "--score_info", near_vcf)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertTrue(written)

    def test_mates_filtered_away_are_no_other_inputs(self):
        # Reads of low mapping quality removed without their mates: many text records point at mates
        # that are gone, and the file is still the inputs' own.
        filtered, sc = path("q40.bam"), path("q40.vcf.gz")
        common.run(["samtools", "view", "-b", "-q", "40", "-o", filtered, DUP], check=True)
        common.run(["samtools", "index", filtered], check=True)
        common.run([DRIVER, "-i", filtered, "--algo", "LocusCollector", sc], check=True)
        p, written = self.dedup(filtered, "--score_info", sc)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertTrue(written)

    def test_mate_fixing_takes_stale_mates(self):
        # Mate fixing exists for mate fields that point nowhere: its score info is not checked by the mates.
        broken = common.fixture("dedup/broken_mates.bam")
        sc = path("broken.vcf.gz")
        common.run([DRIVER, "-i", broken, "--algo", "LocusCollector", "--fun", "fixmate", sc], check=True)
        p, written = self.dedup(broken, "--score_info", sc, "--fun", "fixmate")
        self.assertEqual(p.returncode, 0, p.err)
        self.assertTrue(written)


class GeneList(unittest.TestCase):
    """CoverageMetrics --gene_list refuses transcripts no gene can have, naming the file and line."""

    def test_gene_lists(self):
        with open(GENES) as f:
            text = f.read().splitlines(True)
        head, rows = text[:1], text[1:]

        def variant(name, row, change):
            f = rows[row].rstrip("\n").split("\t")
            change(f)
            return write(name, "".join(head + rows[:row] + ["\t".join(f) + "\n"] + rows[row + 1:]))

        def more_exons(f):
            f[9] = f[9] + "9000,"
            f[10] = f[10] + "9100,"

        def inverted_exon(f):
            ends = f[10].split(",")
            starts = f[9].split(",")
            ends[0] = str(int(starts[0]) - 1)
            f[10] = ",".join(ends)

        def huge_end(f):
            f[5] = "2147483647"

        def start_with_text(f):
            f[4] = f[4] + "x"

        def bad_frame(f):
            f[15] = "0,7,"

        line = len(head) + 2  # the changed row's line number
        cases = [
            ("exon count below the lists", variant("g_count.txt", 1, more_exons),
             "line %d: the exon starts hold 3 entries but the exon count is 2" % line),
            ("exon ending before its start", variant("g_inverted.txt", 1, inverted_exon), "line %d: exon 1 ends at" % line),
            ("end of 2147483647", variant("g_huge.txt", 1, huge_end),
             "line %d: the end 2147483647 lies past the end of chr1 (length 200000)" % line),
            ("another contig naming", write("g_renamed.txt", "".join(head + [r.replace("\tchr", "\t") for r in rows])),
             "names no contig of the reference: it has 1"),
            ("coordinate with trailing text", variant("g_start.txt", 1, start_with_text),
             "line %d: the transcript start %sx is not a whole number from 0 to 2147483647" % (line, rows[1].split("\t")[4])),
            ("frame that is no codon phase", variant("g_frame.txt", 1, bad_frame),
             "line %d: the exon frames entry 7 is not a whole number from -1 to 2" % line),
        ]
        for label, genes, msg in cases:
            with self.subTest(case=label):
                p = driver("-r", REF, "-i", BAM, "--interval", "chr1:1-20000", "--algo", "CoverageMetrics",
                           "--gene_list", genes, path("cov_bad"))
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn("RefSeq file %s " % genes + msg, p.err)
                self.assertIn("CoverageMetrics: failed to load %s\n" % genes, p.err)
        p = driver("-r", REF, "-i", BAM, "--interval", "chr1:1-20000", "--algo", "CoverageMetrics", "--gene_list", GENES,
                   path("cov_good"))
        self.assertEqual(p.returncode, 0, p.err)
        self.assertTrue(os.path.exists(path("cov_good.sample_gene_summary")))


def hs_metrics(text):
    """The single HsMetricAlgo row as a dict."""
    lines = [l for l in text.splitlines() if l and not l.startswith("#")]
    return dict(zip(lines[0].split("\t"), lines[1].split("\t")))


class TargetLists(unittest.TestCase):
    """HsMetricAlgo names what is wrong with a list; a target past its contig is clipped."""

    def test_lists(self):
        with open(TARGETS) as f:
            lines = f.read().splitlines(True)
        head = [l for l in lines if l.startswith("@")]
        body = [l for l in lines if not l.startswith("@")]
        n = len(head) + 1  # the first target's line
        cases = [
            ("a line of four columns", write("t_cols.interval_list", "".join(head + ["chr1\t10\t20\t+\n"] + body)),
             "HsMetricAlgo: cannot open interval list file %s\nHsMetricAlgo: %s: 5 tab separated columns expected, got "
             "4 at line %d\n", n),
            ("an unknown contig", write("t_contig.interval_list", "".join(head + ["chr9\t10\t20\t+\tt\n"] + body)),
             "HsMetricAlgo: cannot open interval list file %s\nHsMetricAlgo: %s: Cannot find contig chr9 at line %d\n", n),
            ("another reference's header",
             write("t_header.interval_list", "".join([l.replace("SN:chr1", "SN:1") for l in head] + body[:0] +
                                                     [l for l in body if not l.startswith("chr1\t")])),
             "HsMetricAlgo: the contig lists in target list and reference file are not matched\nHsMetricAlgo: %s: "
             "interval list header and ref contigs have different contig name for contig 0, 1 vs chr1\n", None),
        ]
        for label, lst, msg, line in cases:
            with self.subTest(case=label):
                p = driver("-r", REF, "-i", BAM, "--algo", "HsMetricAlgo", "--targets_list", lst, "--baits_list",
                           TARGETS, path("hs_bad.txt"))
                self.assertEqual(p.returncode, 1, p.err)
                want = msg % ((lst, lst, line) if line else (lst,))
                self.assertIn(want, p.err)
        # One target running far past chr3's end: clipped, so the territory counts only chr3's bases.
        beyond = write("t_beyond.interval_list", "".join(head + body + ["chr3\t69901\t99999999\t+\tbeyond\n"]))
        good, clipped = path("hs_good.txt"), path("hs_clipped.txt")
        end = write("t_end.interval_list", "".join(head + body + ["chr3\t69901\t70000\t+\tbeyond\n"]))
        for lst, out in ((end, good), (beyond, clipped)):
            p = driver("-r", REF, "-i", BAM, "--algo", "HsMetricAlgo", "--targets_list", lst, "--baits_list", TARGETS,
                       out)
            self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("Warning: target out of bound at line %d\n" % (len(head) + len(body) + 1), p.err)
        self.assertIn("Warning: 1 target of interval list %s ends past the contig length: clipped to it\n" % beyond,
                      p.err)
        with open(good) as a, open(clipped) as b:
            self.assertEqual(hs_metrics(a.read()), hs_metrics(b.read()))


class RealignerIntervals(unittest.TestCase):
    """Realigner --interval_list refuses a line that is no interval and a list that leaves no target."""

    def test_lists(self):
        cases = [
            ("a malformed line", write("r_bad.bed", "chr1\t100\t200\nchr1 300 400\nchr2\t5\t50\n"),
             "Realigner: interval list %s line 2: chr1 300 400 is not an interval (contig, start, end)"),
            ("every line malformed", write("r_all.bed", "chr1\tx\t200\nchr2\ty\t50\n"),
             "Realigner: interval list %s line 1: chr1\tx\t200 is not an interval (contig, start, end)"),
            ("an end before its start", write("r_inverted.bed", "chr1\t100\t200\nchr1\t500\t400\n"),
             "End 400 is before start 500 at line 2\nFailed to load BED file %s\nRealigner: Failed to load interval list"),
            ("another contig naming", write("r_renamed.bed", "1\t100\t200\n2\t5\t50\n"),
             "Realigner: interval list %s names no contig of the reference (the first: 1)"),
            ("no interval", write("r_empty.bed", "# nothing\n"), "Realigner: interval list %s holds no interval"),
        ]
        for label, lst, msg in cases:
            with self.subTest(case=label):
                p = driver("-r", REF, "-i", BAM, "--algo", "Realigner", "--interval_list", lst, path("ra_bad.bam"))
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn(msg % lst, p.err)
        good = write("r_good.bed", "chr1\t100\t20000\nchrZ\t5\t50\n")
        p = driver("-r", REF, "-i", BAM, "--algo", "Realigner", "--interval_list", good, path("ra_good.bam"))
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("Warning: Realigner: 1 intervals of %s lie on contigs the reference does not have (the first on "
                      "chrZ)\n" % good, p.err)


class DriverIntervals(unittest.TestCase):
    """--interval names the BED line that ends before its start, and clips an interval past its contig with a warning."""

    def test_intervals(self):
        inverted = write("d_inverted.bed", "chr1\t100\t200\nchr2\t900\t800\n")
        p = driver("-r", REF, "-i", BAM, "--interval", inverted, "--algo", "ReadWriter", path("d_bad.bam"))
        self.assertEqual(p.returncode, 1, p.err)
        self.assertIn("End 800 is before start 900 at line 2\nFailed to load BED file %s\n" % inverted, p.err)
        self.assertNotIn("Empty input intervals", p.err)
        for region, total in (("chr3:69001-80000,chr2:129501-200000", 1500), ("chr3:69001-70000,chr2:129501-130000", 1500)):
            with self.subTest(region=region):
                p = driver("-r", REF, "-i", BAM, "--interval", region, "--algo", "ReadWriter", path("d_clip.bam"))
                self.assertEqual(p.returncode, 0, p.err)
                self.assertIn("contig: 2 intervals %d bases\n" % total, p.err)
                past = "Warning: interval chr2:129501-200000 runs past the end of chr2 (length 130000); clipped to the " \
                       "contig end, as are 1 more intervals\n"
                if region.endswith("200000"):
                    self.assertIn(past, p.err)
                else:
                    self.assertNotIn("runs past the end", p.err)
        skipped = write("d_skipped.bed", "chr1\t100\t200\nchr1 300 400\n")
        p = driver("-r", REF, "-i", BAM, "--interval", skipped, "--algo", "ReadWriter", path("d_skip.bam"))
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("Warning: 1 line of %s is not an interval and was passed over, the first at line 2: chr1 300 400\n"
                      % skipped, p.err)


class RecalibrationTables(unittest.TestCase):
    """-q refuses a table whose counts cannot be."""

    def test_tables(self):
        import test_qualcal_apply as qa
        cases = [
            ("errors above observations", ["sim\tM\t25.0000\t25.0000\t10\t11.00", "sim\tI\t40.0000\t40.0000\t0\t0.00"],
             (), "Error: the errors 11.00 exceed the observations 10 in this line: sim\tM\t25.0000\t25.0000\t10\t11.00"),
            ("errors above observations at a quality",
             ["sim\tM\t25.0000\t25.0000\t10\t1.00", "sim\tI\t40.0000\t40.0000\t0\t0.00"],
             ["sim\t30\tM\t25.0000\t5\t6.00"], "Error: the errors 6.00 exceed the observations 5 in this line: "),
            ("negative reported quality", ["sim\tM\t25.0000\t-3.0000\t10\t1.00", "sim\tI\t40.0000\t40.0000\t0\t0.00"],
             (), "Error: invalid number -3.0000 in this line: "),
            ("good", ["sim\tM\t25.0000\t25.0000\t10\t1.00", "sim\tI\t40.0000\t40.0000\t0\t0.00"],
             ["sim\t30\tM\t25.0000\t5\t5.00"], None),
        ]
        for label, rt0, rt1, msg in cases:
            with self.subTest(case=label):
                table = write("q.table", qa.table_text(rt0, rt1))
                p = driver("-r", REF, "-i", BAM, "--interval", "chr1:1-5000", "-q", table, "--algo", "ReadWriter",
                           path("q.bam"))
                if msg is None:
                    self.assertEqual(p.returncode, 0, p.err)
                    continue
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn(msg, p.err)
                self.assertIn("Error: QualCal failed to load table file %s\n" % table, p.err)


class GcBiasWithoutReads(unittest.TestCase):
    """GCBias over a region without reads writes numbers, never NaN or infinity."""

    def test_no_reads(self):
        empty = path("empty.bam")
        with open(empty, "wb") as f:
            subprocess.run(["samtools", "view", "-b", BAM, "chr1:1-1"], stdout=f, check=True)
        subprocess.run(["samtools", "index", empty], check=True)
        out, summary = path("gc.txt"), path("gc_summary.txt")
        p = driver("-r", REF, "-i", empty, "--interval", "chr3", "--algo", "GCBias", "--summary", summary, out)
        self.assertEqual(p.returncode, 0, p.err)
        for f in (out, summary):
            with open(f) as h:
                text = h.read().lower()
            self.assertNotIn("nan", text, f)
            self.assertNotIn("inf", text, f)
        with open(out) as h:
            rows = [l.split("\t") for l in h.read().splitlines() if l and l[0].isdigit()]
        self.assertTrue(rows)
        self.assertTrue(all(float(r[4]) == 0 and float(r[5]) == 0 for r in rows))


if __name__ == "__main__":
    common.main()

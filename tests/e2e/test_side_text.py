"""Text side files read with a bound: every reader of one, given /dev/zero, a file of NUL bytes or a 100 MB line, refuses it naming the file and the line, in bounded memory."""
import gzip
import os
import re
import resource
import shutil
import subprocess
import threading
import unittest

import common

DRIVER = common.binary("driver")
PROBE = common.binary("probe")
REF = common.fixture("ref.fa")
BAM = common.fixture("a.bam")
CALLS = common.fixture("calls.vcf.gz")
DBSNP = common.fixture("dbsnp.vcf.gz")
SIM = common.fixture("sim")
SIM_REF = os.path.join(SIM, "ref.fa")
SIM_BAM = os.path.join(SIM, "sim10.bam")
ONCO = common.fixture("onco")
ONCO_REF = os.path.join(ONCO, "ref.fa")
WORK = common.workdir("side_text")

BIG = 100 << 20  # the long line: far past every bound, and past what a bounded reader may hold
RSS_LIMIT = 90 << 20  # peak resident memory a refused run may reach (a reader holding the line needs more)
TEXT_BOUND = 1 << 20  # tables, lists, interval and gene files
RECORD_BOUND = 16 << 20  # SAM lines, SV evidence, VCF lines


def path(name):
    return os.path.join(WORK, name)


def address_limit():
    """Holds a run to 1 GiB of address space; sanitized builds reserve far more shadow memory up front."""
    with open(DRIVER, "rb") as f:
        image = f.read()
    if b"__asan_init" in image or b"__tsan_init" in image:
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


def measured(cmd, stdin=None, timeout=120):
    """Runs cmd; (exit status, standard error, peak resident bytes)."""
    err_path = path("stderr.txt")
    with open(err_path, "wb") as err, open(stdin or os.devnull, "rb") as inp:
        p = subprocess.Popen(cmd, stdin=inp, stdout=subprocess.DEVNULL, stderr=err, preexec_fn=address_limit())
        timer = threading.Timer(timeout * common.TIMEOUT_SCALE, p.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(p.pid, 0)
        finally:
            timer.cancel()
        p.returncode = os.waitstatus_to_exitcode(status)
    with open(err_path, encoding="utf-8", errors="replace") as f:
        return p.returncode, f.read(), usage.ru_maxrss * 1024


class EndlessAndBinarySideFiles(unittest.TestCase):
    """One table: every reader of a text side file x {/dev/zero, a file of NUL bytes, a 100 MB line}."""

    @classmethod
    def setUpClass(cls):
        # The bad files, made here and removed at the end: never committed.
        cls.zero = "/dev/zero"
        cls.nul = path("nul.bin")
        with open(cls.nul, "wb") as f:
            f.write(b"\0" * 65536)
        cls.long = path("long.txt")
        with open(cls.long, "wb") as f:
            f.write(b"x" * BIG + b"\n")
        # A VCF whose first line is right and whose second never ends within a record's bound.
        cls.vlong = path("long.vcf")
        with open(cls.vlong, "wb") as f:
            f.write(b"##fileformat=VCFv4.2\n##x=" + b"x" * BIG + b"\n")
        # A reference beside which each bad file stands as the .fai.
        cls.refs = {}
        for kind, bad in (("zero", cls.zero), ("nul", cls.nul), ("long", cls.long)):
            d = path("ref_" + kind)
            os.makedirs(d, exist_ok=True)
            ref = os.path.join(d, "ref.fa")
            shutil.copy(REF, ref)
            if kind == "zero":
                os.symlink(bad, ref + ".fai")
            else:
                shutil.copy(bad, ref + ".fai")
            cls.refs[kind] = ref
        # A plain VCF whose .idx is the bad file.
        cls.idxvcf = {}
        with gzip.open(DBSNP, "rt") as f:
            dbsnp = f.read()
        for kind, bad in (("zero", cls.zero), ("nul", cls.nul), ("long", cls.long)):
            v = path("plain_%s.vcf" % kind)
            with open(v, "w") as f:
                f.write(dbsnp)
            if kind == "zero":
                os.symlink(bad, v + ".idx")
            else:
                shutil.copy(bad, v + ".idx")
            cls.idxvcf[kind] = v
        # SV evidence of the tumour, for the realignment whose mapper writes the bad text.
        cls.evidence = path("ev.txt")
        common.run([DRIVER, "-t", "4", "-r", ONCO_REF, "-i", os.path.join(ONCO, "tumor.bam"), "-i",
                    os.path.join(ONCO, "normal.bam"), "--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample",
                    "NORMAL", cls.evidence], check=True)

    @classmethod
    def tearDownClass(cls):
        for name in ("long.txt", "long.vcf", "ref_long/ref.fa.fai", "plain_long.vcf.idx", "sam_long.txt", "svmap.sam"):
            if os.path.exists(path(name)):
                os.remove(path(name))

    def bad(self, kind):
        return {"zero": self.zero, "nul": self.nul, "long": self.long}[kind]

    def test_every_reader(self):
        out = path("out")
        with open(path("none.tranches"), "w") as f:
            f.write("")

        def text(what, bound=TEXT_BOUND):
            """The reader's line for a bad text file of each kind, {F} standing for the file."""
            return {"zero": "%s {F} is not a text file: line 1 holds a NUL byte" % what,
                    "nul": "%s {F} is not a text file: line 1 holds a NUL byte" % what,
                    "long": "%s {F}: line 1 is longer than %d bytes" % (what, bound)}

        vcf = {"zero": "Unrecognized format for vcf file {F}", "nul": "Unrecognized format for vcf file {F}",
               "long": "VCF file {F}: line 2 is longer than %d bytes" % RECORD_BOUND}
        index = {"zero": "File {F} is not an index file", "nul": "File {F} is not an index file",
                 "long": "Failed to load header from index file {F}: file corrupted"}
        plain = lambda command: lambda kind, f: (command(f), None, f)
        as_vcf = lambda command: lambda kind, f: (command(self.vlong if kind == "long" else f), None,
                                                  self.vlong if kind == "long" else f)
        # The mapper's output is bounded by the FASTQ it maps (some 64 MB here): its long line is 20 MB.
        sam_long = path("sam_long.txt")
        with open(sam_long, "wb") as f:
            f.write(b"x" * (20 << 20) + b"\n")
        mapper = {"zero": "sh -c 'head -c 1048576 /dev/zero' sh", "nul": "sh -c 'cat %s' sh" % self.nul,
                  "long": "sh -c 'cat %s' sh" % sam_long}
        # (reader, make(kind, bad file) -> (command, standard input, the file the message names), messages)
        rows = [
            ("recalibration table -q", plain(lambda f: [DRIVER, "-r", REF, "-i", BAM, "-q", f, "--algo", "ReadWriter",
                                                        out + ".bam"]), text("Table file")),
            ("QualCal --plot table", plain(lambda f: [DRIVER, "--algo", "QualCal", "--plot", "--before", f,
                                                      out + ".plot"]), text("Table file")),
            ("--interval file", plain(lambda f: [DRIVER, "-r", REF, "-i", BAM, "--interval", f, "--algo",
                                                 "ReadWriter", out + ".bam"]), text("File")),
            ("Realigner --interval_list", plain(lambda f: [DRIVER, "-r", REF, "-i", BAM, "--algo", "Realigner",
                                                           "--interval_list", f, out + ".bam"]), text("File")),
            ("HsMetricAlgo --targets_list", plain(lambda f: [DRIVER, "-r", REF, "-i", BAM, "--algo", "HsMetricAlgo",
                                                             "--targets_list", f, "--baits_list", f, out + ".hs"]),
             text("File")),
            ("CoverageMetrics --gene_list", plain(lambda f: [DRIVER, "-r", SIM_REF, "-i", SIM_BAM, "--algo",
                                                             "CoverageMetrics", "--gene_list", f, out + ".cov"]),
             text("RefSeq file")),
            ("ApplyVarCal --tranches_file", plain(lambda f: [DRIVER, "-r", REF, "--algo", "ApplyVarCal", "-v", CALLS,
                                                             "--recal", CALLS, "--tranches_file", f, out + ".vcf.gz"]),
             text("Tranches file")),
            ("Dedup --merge part", plain(lambda f: [DRIVER, "--algo", "Dedup", "--merge", out + ".metrics", f]),
             text("Metrics file")),
            ("GVCFtyper list of inputs", lambda kind, f: ([DRIVER, "-r", REF, "--algo", "GVCFtyper", out + ".vcf.gz",
                                                           "-"], f, "(standard input)"), text("List of input files")),
            ("reference .fai", lambda kind, f: ([DRIVER, "-r", self.refs[kind], "-i", BAM, "--algo", "ReadWriter",
                                                 out + ".bam"], None, self.refs[kind] + ".fai"),
             text("FASTA index file")),
            ("SV evidence file", plain(lambda f: [PROBE, "sv-detect", f, out + ".sv", ONCO_REF]),
             text("Evidence file", RECORD_BOUND)),
            ("SV realignment SAM", lambda kind, f: ([PROBE, "sv-detect", self.evidence, out + ".sv", ONCO_REF,
                                                     "--map-cmd", mapper[kind], "--tmp", path("svmap")], None,
                                                    path("svmap.sam")), text("Alignment file", RECORD_BOUND)),
            ("Genotyper --dbsnp", as_vcf(lambda f: [DRIVER, "-r", REF, "-i", BAM, "--algo", "Genotyper", "--dbsnp",
                                                    f, out + ".vcf.gz"]), vcf),
            ("QualCal -k", as_vcf(lambda f: [DRIVER, "-r", REF, "-i", BAM, "--algo", "QualCal", "-k", f,
                                             out + ".table"]), vcf),
            ("ApplyVarCal --recal", as_vcf(lambda f: [DRIVER, "-r", REF, "--algo", "ApplyVarCal", "-v", CALLS,
                                                      "--recal", f, "--tranches_file", path("none.tranches"),
                                                      out + ".vcf.gz"]), vcf),
            ("VariantEvaluator --comp", as_vcf(lambda f: [DRIVER, "-r", REF, "--algo", "VariantEvaluator", "--eval",
                                                          CALLS, "--comp", f, out + ".txt"]), vcf),
            ("plain VCF's .idx", lambda kind, f: ([DRIVER, "-r", REF, "-i", BAM, "--algo", "QualCal", "-k",
                                                   self.idxvcf[kind], out + ".table"], None,
                                                  self.idxvcf[kind] + ".idx"), index),
        ]
        for reader, make, messages in rows:
            for kind in ("zero", "nul", "long"):
                with self.subTest(reader=reader, file=kind):
                    cmd, stdin, shown = make(kind, self.bad(kind))
                    status, err, rss = measured(cmd, stdin=stdin)
                    self.assertNotEqual(status, 0, err[-2000:])
                    self.assertIn(messages[kind].replace("{F}", shown), err, err[-2000:])
                    self.assertNotIn("Out of memory", err)
                    self.assertLess(rss, RSS_LIMIT, "%s held %d MB" % (reader, rss >> 20))


if __name__ == "__main__":
    common.main()

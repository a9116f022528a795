"""Text side files read with a bound: every reader of one, given /dev/zero, a file of NUL bytes or a 100 MB line, refuses it naming the file and the line, in bounded memory; side text that reaches the outputs is checked (line ends, NUL bytes, a header cut short, an interval file without intervals)."""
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


def bgzip_indexed(name, text):
    """text as a BGZF VCF with its tabix index."""
    return common.bgzip_indexed(path(name), text)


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


class AcceptedLongLines(unittest.TestCase):
    """Must be accepted: a VCF header line past the record bound is skipped, a VCF record exactly at the bound is read,
    and an interval-file line past its bound keeps its head; each run gives the records of the file without the long
    line, with a warning where a line was skipped or cut."""

    BOUND = 64 << 10  # MAX_VCF_RECORD_SIZE=64K: a reader's largest block, whose lines hold 65511 bytes at most
    ROOM = BOUND - 25

    @classmethod
    def setUpClass(cls):
        with gzip.open(DBSNP, "rt") as f:
            cls.dbsnp = f.read().splitlines(True)

    def record_of_length(self, n):
        """The dbSNP with its first record's INFO padded so that the line holds n bytes (its end not counted)."""
        lines = list(self.dbsnp)
        k = next(i for i, l in enumerate(lines) if not l.startswith("#"))
        f = lines[k].rstrip("\n").split("\t")
        base = "\t".join(f[:7] + ["PAD="])
        f[7] = "PAD=" + "x" * (n - len(base))
        lines[k] = "\t".join(f[:8]) + "\n"
        assert len(lines[k]) == n + 1
        return bgzip_indexed("record_%d.vcf.gz" % n, "".join(lines))

    def calls(self, name, args, env=None):
        out = path("long_%s" % name)
        p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", BAM] + args + [out], env=env)
        return p, out

    def test_long_lines_that_must_be_accepted(self):
        env = dict(os.environ, MAX_VCF_RECORD_SIZE="64K")
        head = list(self.dbsnp)
        head.insert(1, "##note=" + "x" * (2 * self.BOUND) + "\n")
        long_header = bgzip_indexed("long_header.vcf.gz", "".join(head))
        at_bound = self.record_of_length(self.ROOM)
        wide = path("wide_name.bed")
        with open(wide, "w") as f:
            f.write("chr1\t1000\t200000\t" + "n" * (2 * TEXT_BOUND) + "\nchr2\t5000\t90000\n")
        narrow = path("narrow_name.bed")
        with open(narrow, "w") as f:
            f.write("chr1\t1000\t200000\nchr2\t5000\t90000\n")
        genotyper = ["--interval", "chr1:1-300000", "--algo", "Genotyper", "--dbsnp"]
        cut = "Warning: interval file %s: 1 line longer than %d bytes, read up to that length (the first at line 1)\n" \
            % (wide, TEXT_BOUND)
        # (what the row is, arguments with FILE, the file, the file without the long line, environment, warning)
        rows = [
            ("a known-sites header line twice MAX_VCF_RECORD_SIZE long, given to Genotyper --dbsnp",
             genotyper + ["FILE"], long_header, DBSNP, env,
             "Warning: VCF file %s: 1 header line longer than %d bytes skipped (the first at line 2)\n"
             % (long_header, self.BOUND)),
            ("a known-sites record exactly as long as a reader holds (%d bytes at MAX_VCF_RECORD_SIZE=64K), given to "
             "Genotyper --dbsnp" % self.ROOM, genotyper + ["FILE"], at_bound, DBSNP, env, None),
            ("a BED line whose name column is 2 MiB long, given to --interval",
             ["--interval", "FILE", "--algo", "Genotyper"], wide, narrow, None, cut),
            ("the same BED file given to Realigner --interval_list",
             ["--algo", "Realigner", "--interval_list", "FILE"], wide, narrow, None, cut),
        ]
        for n, (label, args, file, plain, run_env, warning) in enumerate(rows):
            with self.subTest(row=label):
                bam = args[-1] == "FILE" and "Realigner" in args
                suffix = ".bam" if bam else ".vcf"
                p, out = self.calls("%d%s" % (n, suffix), [a.replace("FILE", file) for a in args], run_env)
                self.assertEqual(p.returncode, 0, p.err[-2000:])
                if warning:
                    self.assertIn(warning, p.err)
                else:
                    self.assertNotIn("Warning", p.err)
                q, without = self.calls("%d_plain%s" % (n, suffix), [a.replace("FILE", plain) for a in args], run_env)
                self.assertEqual(q.returncode, 0, q.err[-2000:])
                view = ["samtools", "view"] if bam else ["bcftools", "view", "-H"]
                mine = common.run(view + [out], check=True).out
                self.assertEqual(mine, common.run(view + [without], check=True).out)
                self.assertTrue(mine)
        # One byte more than a reader holds is refused, naming the bound.
        p, _ = self.calls("past.vcf", genotyper + [self.record_of_length(self.ROOM + 1)], env)
        self.assertEqual(p.returncode, 1, p.err[-2000:])
        self.assertIn("Cannot handle vcf lines longer than %d" % self.ROOM, p.err)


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
            os.symlink(bad, ref + ".fai")  # the reader follows the link, and no 100 MB copy is made
            cls.refs[kind] = ref
        # A plain VCF whose .idx is the bad file.
        cls.idxvcf = {}
        with gzip.open(DBSNP, "rt") as f:
            dbsnp = f.read()
        for kind, bad in (("zero", cls.zero), ("nul", cls.nul), ("long", cls.long)):
            v = path("plain_%s.vcf" % kind)
            with open(v, "w") as f:
                f.write(dbsnp)
            os.symlink(bad, v + ".idx")
            cls.idxvcf[kind] = v
        # SV evidence of the tumour, for the realignment whose mapper writes the bad text.
        cls.evidence = path("ev.txt")
        common.run([DRIVER, "-t", "4", "-r", ONCO_REF, "-i", os.path.join(ONCO, "tumor.bam"), "-i",
                    os.path.join(ONCO, "normal.bam"), "--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample",
                    "NORMAL", cls.evidence], check=True)

    @classmethod
    def tearDownClass(cls):
        for name in ("long.txt", "long.vcf", "sam_long.txt", "svmap.sam"):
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

        # An interval line past its bound keeps its head (here 1 MiB of "x", no interval): said, and the run stops.
        interval = dict(text("File"), long="Warning: interval file {F}: 1 line longer than %d bytes, read up to that "
                                           "length (the first at line 1)" % TEXT_BOUND)
        # A VCF header line past the bound is skipped, which leaves this one a header without its #CHROM line.
        vcf = {"zero": "Unrecognized format for vcf file {F}", "nul": "Unrecognized format for vcf file {F}",
               "long": "Warning: VCF file {F}: 1 header line longer than %d bytes skipped (the first at line 2)"
                       % RECORD_BOUND}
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
                                                 "ReadWriter", out + ".bam"]), interval),
            ("Realigner --interval_list", plain(lambda f: [DRIVER, "-r", REF, "-i", BAM, "--algo", "Realigner",
                                                           "--interval_list", f, out + ".bam"]), interval),
            ("HsMetricAlgo --targets_list", plain(lambda f: [DRIVER, "-r", REF, "-i", BAM, "--algo", "HsMetricAlgo",
                                                             "--targets_list", f, "--baits_list", f, out + ".hs"]),
             interval),
            ("CoverageMetrics --gene_list", plain(lambda f: [DRIVER, "-r", SIM_REF, "-i", SIM_BAM, "--algo",
                                                             "CoverageMetrics", "--gene_list", f, out + ".cov"]),
             text("RefSeq file")),
            ("ApplyVarCal --tranches_file", plain(lambda f: [DRIVER, "-r", REF, "--algo", "ApplyVarCal", "-v", CALLS,
                                                             "--recal", CALLS, "--tranches_file", f, out + ".vcf.gz"]),
             text("Tranches file")),
            # A device is refused as a part before it is read.
            ("Dedup --merge part", plain(lambda f: [DRIVER, "--algo", "Dedup", "--merge", out + ".metrics", f]),
             dict(text("Metrics file"), zero="Dedup: partial file {F} is a device, not a file of a sharded run")),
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


class SideTextReachingOutputs(unittest.TestCase):
    """Known sites cut inside their header or written with CRLF ends, and interval files without intervals."""

    @classmethod
    def setUpClass(cls):
        with gzip.open(DBSNP, "rt") as f:
            cls.dbsnp = f.read().splitlines(True)

    def test_known_sites_cut_inside_the_header(self):
        head = [l for l in self.dbsnp if l.startswith("##")]
        cases = [("plain", "cut.vcf", False), ("bgzipped and indexed", "cut.vcf.gz", True)]
        for label, name, packed in cases:
            text = "".join(head[:6])
            if packed:
                cut = bgzip_indexed(name, text)
            else:
                cut = path(name)
                with open(cut, "w") as f:
                    f.write(text)
            msg = "Truncated vcf file %s: it ends at line 6, inside its header (no #CHROM line)\n" % cut
            for algo in (["--algo", "Genotyper", "--dbsnp", cut, path("calls_cut.vcf.gz")],
                         ["--algo", "QualCal", "-k", cut, path("recal_cut.table")],
                         ["--algo", "Realigner", "-k", cut, path("realigned_cut.bam")]):
                with self.subTest(file=label, algo=algo[1]):
                    p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", BAM] + algo)
                    self.assertEqual(p.returncode, 1, p.err)
                    self.assertIn(msg, p.err)
                    self.assertFalse(os.path.exists(algo[-1]))
        # A header-only file (its #CHROM line there) is an empty set of sites, and taken as one.
        empty = bgzip_indexed("no_sites.vcf.gz", "".join(l for l in self.dbsnp if l.startswith("#")))
        p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", BAM, "--interval", "chr1:1-100000", "--algo", "Genotyper",
                        "--dbsnp", empty, path("calls_no_sites.vcf.gz")])
        self.assertEqual(p.returncode, 0, p.err)

    def test_known_sites_with_crlf_ends_and_nul_bytes(self):
        crlf = bgzip_indexed("crlf.vcf.gz", "".join(l.replace("\n", "\r\n") for l in self.dbsnp))
        outs = {}
        for name, sites in (("lf", DBSNP), ("crlf", crlf)):
            outs[name] = path("ks_%s.vcf" % name)
            common.run([DRIVER, "-t", "2", "-r", REF, "-i", BAM, "--interval", "chr1:1-300000", "--algo", "Genotyper",
                        "--dbsnp", sites, outs[name]], check=True)

        def records(p):
            with open(p) as f:
                return [l for l in f if not l.startswith("#")]

        self.assertEqual(records(outs["lf"]), records(outs["crlf"]))
        self.assertTrue(any(";DB" in l or "\tDB;" in l or "\tDB\t" in l for l in records(outs["crlf"])))
        # A NUL byte in a record is refused naming the file and the record.
        body = [i for i, l in enumerate(self.dbsnp) if not l.startswith("#")]
        lines = list(self.dbsnp)
        f = lines[body[0]].split("\t")
        lines[body[0]] = "\t".join(f[:2] + ["rs\0x"] + f[3:])
        nul = bgzip_indexed("nul_record.vcf.gz", "".join(lines))
        p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", BAM, "--algo", "QualCal", "-k", nul, path("n.table")])
        self.assertEqual(p.returncode, 1, p.err)
        self.assertIn("Corrupted vcf file %s, record at %s:%s: the line holds a NUL byte\n" % (nul, f[0], f[1]), p.err)
        # And one in a header line, naming the line.
        lines = list(self.dbsnp)
        lines[1] = "##source=a\0b\n"
        nulhead = bgzip_indexed("nul_header.vcf.gz", "".join(lines))
        p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", BAM, "--algo", "QualCal", "-k", nulhead, path("h.table")])
        self.assertEqual(p.returncode, 1, p.err)
        self.assertIn("VCF file %s is not a text file: line 2 holds a NUL byte\n" % nulhead, p.err)

    def test_interval_files_without_intervals(self):
        files = {
            "empty": ("", "the file is empty"),
            "comments": ("# only a comment\n\n", "2 lines, none an interval"),
            "header only": ("@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:2300000\n@SQ\tSN:chr2\tLN:1200000\n"
                            "@SQ\tSN:chr3\tLN:300000\n", "4 lines, none an interval"),
            "track line": ("track name=x\n", "1 line, not an interval"),
        }
        for label, (text, why) in files.items():
            name = path("iv_%s.txt" % label.replace(" ", "_"))
            with open(name, "w") as f:
                f.write(text)
            with self.subTest(file=label):
                # Alone: the run stops, and the warning names the file.
                p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", BAM, "--interval", name, "--algo", "ReadWriter",
                                path("iv.bam")])
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn("Warning: interval file %s holds no interval (%s)\n" % (name, why), p.err)
                self.assertIn("Empty input intervals\n", p.err)
                # Beside another interval: said, and the run goes on over the other.
                p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", BAM, "--interval", name, "--interval",
                                "chr1:1-1000", "--algo", "ReadWriter", path("iv.bam")])
                self.assertEqual(p.returncode, 0, p.err)
                self.assertIn("Warning: interval file %s holds no interval (%s)\n" % (name, why), p.err)
                os.remove(path("iv.bam"))


if __name__ == "__main__":
    common.main()

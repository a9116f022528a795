"""End-to-end tests of files other tools write: small cases and htslib's own test folder, each compared with what samtools, bcftools and tabix show."""
import fnmatch
import glob
import os
import re
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
PROBE = common.binary("probe")
WORK = common.workdir("foreign_files")

# samtools must find reference bases only where it is told to (never on the network).
ENV = dict(os.environ, REF_PATH=os.path.join(WORK, "no-such-folder", "%s"), REF_CACHE="")


def path(name):
    return os.path.join(WORK, name)


def tool(*cmd, stdin=None):
    p = subprocess.run(list(cmd), input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, timeout=120)
    if p.returncode != 0:
        raise AssertionError("%s exited %d:\n%s" % (" ".join(cmd), p.returncode, p.stderr.decode(errors="replace")))
    return p.stdout


def content(name):
    with open(path(name), "rb") as f:
        return f.read()


def write(name, text):
    with open(path(name), "w") as f:
        f.write(text)
    return path(name)


def records(alignments, ref):
    """samtools' SAM records of a file, PG tags left out (the driver writes its own). Reading CRAM,
    samtools and the driver both fill in MD and NM."""
    out = []
    for line in tool("samtools", "view", "-T", ref, alignments).decode().splitlines():
        out.append("\t".join(f for f in line.split("\t") if not f.startswith("PG:Z:")))
    return out


def sam_fixture(stem, fasta, body):
    """stem.sam from a header and records, with stem.bam and stem.cram (CRAM 3.0) made by samtools
    and indexed; fasta is written as stem.fa with its .fai."""
    ref = write(stem + ".fa", fasta)
    tool("samtools", "faidx", ref)
    sam = write(stem + ".sam", body)
    tool("samtools", "view", "-b", "-o", path(stem + ".bam"), sam)
    tool("samtools", "index", path(stem + ".bam"))
    tool("samtools", "view", "-C", "-T", ref, "--output-fmt-option", "version=3.0", "-o", path(stem + ".cram"), sam)
    tool("samtools", "index", path(stem + ".cram"))
    return ref


def read_writer(ref, inp, out, threads, extra=()):
    p = common.run([DRIVER, "-t", str(threads), "-r", ref, "-i", inp, "--algo", "ReadWriter"] + list(extra) + [out])
    if p.returncode != 0:
        raise AssertionError("driver on %s exited %d:\n%s" % (inp, p.returncode, p.err[-3000:]))
    return p


class NoReferenceSpan(unittest.TestCase):
    """Reads that cover no reference base (hard clips only, empty CIGARs): a CRAM slice of only such
    reads spans no reference base, and decoding it needs none."""

    @classmethod
    def setUpClass(cls):
        fasta = ">xx\nAAAAAAAAAATTTTTTTTTT\n>yy\nAAAAAAAAAATTTTTTTTTT\n"
        body = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:xx\tLN:20\n@SQ\tSN:yy\tLN:20\n@RG\tID:g\tSM:s\n"
        rows = [("a0", "xx", "10H"), ("a1", "xx", "5H0M5H"), ("a2", "xx", "5H0I10M0D5H"), ("A0", "yy", "0H"),
                ("A1", "yy", "0I"), ("A2", "yy", "0D"), ("A3", "yy", "0M"), ("A4", "yy", "0P")]
        for name, contig, cigar in rows:
            body += "%s\t16\t%s\t4\t1\t%s\t*\t0\t0\t*\t*\tRG:Z:g\n" % (name, contig, cigar)
        cls.ref = sam_fixture("nospan", fasta, body)
        cls.expected = records(path("nospan.bam"), cls.ref)
        # CRAM keeps a CIGAR with its empty operations folded away, as samtools' own CRAM shows.
        cls.folded = records(path("nospan.cram"), cls.ref)
        assert cls.folded != cls.expected

    def test_samtools_cram_is_read(self):
        view = tool(PROBE, "bam-view", "-r", self.ref, path("nospan.cram")).decode().splitlines()
        self.assertEqual(view, self.folded)
        for threads in (1, 4):
            with self.subTest(threads=threads):
                out = path("nospan_from_cram_%d.bam" % threads)
                read_writer(self.ref, path("nospan.cram"), out, threads)
                self.assertEqual(records(out, self.ref), self.folded)

    def test_own_cram_is_read_back(self):
        for threads in (1, 4):
            with self.subTest(threads=threads):
                cram = path("nospan_own_%d.cram" % threads)
                read_writer(self.ref, path("nospan.bam"), cram, threads, ["--cram_options", "version=3.0"])
                self.assertEqual(records(cram, self.ref), self.folded)
                back = path("nospan_back_%d.bam" % threads)
                read_writer(self.ref, cram, back, threads)
                self.assertEqual(records(back, self.ref), self.folded)


class PaddedReference(unittest.TestCase):
    """A padded reference ('*' for pad positions, as depadding tools write) is read as stored:
    the MD5 of each CRAM slice is that of the bytes samtools reads."""

    @classmethod
    def setUpClass(cls):
        random = __import__("random").Random(7)
        bases = list("".join(random.choice("ACGT") for _ in range(400)))
        for k in range(30, 400, 37):
            bases[k] = "*"
        cls.bases = "".join(bases)
        body = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:p1\tLN:400\n@RG\tID:g\tSM:s\n"
        for k in range(8):
            pos = 1 + 40 * k
            seq = "".join(random.choice("ACGT") for _ in range(20))
            body += "p%d\t0\tp1\t%d\t60\t20M\t*\t0\t0\t%s\t%s\tRG:Z:g\n" % (k, pos, seq, "I" * 20)
        cls.ref = sam_fixture("padded", ">p1\n%s\n%s\n" % (cls.bases[:200], cls.bases[200:]), body)
        cls.view = records(path("padded.cram"), cls.ref)

    def test_fetch_keeps_pads(self):
        self.assertEqual(tool(PROBE, "fa-fetch", self.ref, "p1", "0", "400").decode().strip(), self.bases)

    def test_crams_both_ways(self):
        # samtools' CRAM is read (its slice MD5s are checked), and samtools reads ours.
        self.assertEqual(tool(PROBE, "bam-view", "-r", self.ref, path("padded.cram")).decode().splitlines(),
                         self.view)
        for threads in (1, 4):
            with self.subTest(threads=threads):
                ours = path("padded_%d.cram" % threads)
                read_writer(self.ref, path("padded.bam"), ours, threads, ["--cram_options", "version=3.0"])
                self.assertEqual(records(ours, self.ref), self.view)
                back = path("padded_back_%d.bam" % threads)
                read_writer(self.ref, path("padded.cram"), back, threads)
                self.assertEqual(records(back, self.ref), self.view)


class ForeignIndelQualityTags(unittest.TestCase):
    """BI/BD tags of other types or lengths are another tool's data: copied as they are, never
    doubled, and ignored for indel qualities, with one warning per input and tag."""

    @classmethod
    def setUpClass(cls):
        random = __import__("random").Random(52)
        bases = "".join(random.choice("ACGT") for _ in range(300))
        body = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:300\n@RG\tID:g\tSM:s\tPL:ILLUMINA\n"
        tags = ["BI:B:I,1,2,3", "BI:Z:IIII\tBD:i:7", "BD:B:c,-1,5", "BI:Z:" + "J" * 12 + "\tBD:Z:" + "K" * 12]
        for k, extra in enumerate(tags):
            pos = 20 + 30 * k
            body += "r%d\t0\tc1\t%d\t60\t12M\t*\t0\t0\t%s\t%s\tRG:Z:g\t%s\n" % (
                k, pos, bases[pos - 1:pos + 11], "5" * 12, extra)
        cls.ref = sam_fixture("indelq", ">c1\n%s\n" % bases, body)
        cls.expected = records(path("indelq.bam"), cls.ref)
        # Through CRAM, the RG tag comes last and MD and NM are filled in.
        cls.cram_view = records(path("indelq.cram"), cls.ref)

    def test_copied_unchanged(self):
        for inp in ("bam", "cram"):
            for out, extra in (("bam", []), ("cram", ["--cram_options", "version=3.0"])):
                for threads in (1, 4):
                    with self.subTest(input=inp, output=out, threads=threads):
                        dest = path("indelq_%s_%d.%s" % (inp, threads, out))
                        p = read_writer(self.ref, path("indelq." + inp), dest, threads, extra)
                        want = self.expected if (inp, out) == ("bam", "bam") else self.cram_view
                        self.assertEqual(records(dest, self.ref), want)
                        warnings = [l for l in p.err.splitlines() if l.startswith("Warning: B")]
                        self.assertEqual(sorted(w[:11] for w in warnings), ["Warning: BD", "Warning: BI"], p.err)
                        self.assertIn(" in %s is not a string of read length" % path("indelq." + inp),
                                      warnings[0])

    def test_recalibration_treats_them_as_absent(self):
        import test_qualcal_apply
        table = write("indelq.table", test_qualcal_apply.table_text(
            ["g\tM\t25.0000\t25.0000\t0\t0.00", "g\tI\t40.0000\t40.0000\t0\t0.00"]))
        out = path("indelq_recal.bam")
        p = common.run([DRIVER, "-t", "2", "-r", self.ref, "-i", path("indelq.bam"), "-q", table, "--algo",
                        "ReadWriter", out])
        self.assertEqual(p.returncode, 0, p.err)
        for before, after in zip(self.expected, records(out, self.ref)):
            b, a = before.split("\t"), after.split("\t")
            self.assertEqual(a[:10], b[:10])
            self.assertEqual(a[10], ":" * 12)  # base qualities rewritten to the read group's 25
            tags = {}
            for f in a[11:]:
                self.assertNotIn(f[:2], tags, after)  # no tag twice
                tags[f[:2]] = f
            for name in ("BI", "BD"):
                theirs = [f for f in b[11:] if f.startswith(name)]
                own = theirs and theirs[0].startswith(name + ":Z:") and len(theirs[0]) == 5 + 12
                if theirs and not own:
                    self.assertEqual(tags[name], theirs[0])  # another tool's value, untouched
                elif name == "BI":
                    self.assertEqual(tags[name], "BI:Z:" + "I" * 12)  # rewritten from the table
                else:
                    # The table has no deletion rows: the read's own value or the default stays.
                    self.assertEqual(tags[name], theirs[0] if own else "BD:Z:" + "N" * 12)


def bcftools_records(vcf, region=None):
    return tool("bcftools", "view", "-H", *(["-r", region] if region else []), vcf).decode().splitlines()


def first_columns(lines, n=2):
    """CHROM and POS of each record (bcftools writes an END it cannot use as "END=.")."""
    return [tuple(l.split("\t")[:n]) for l in lines]


class VariantFilesFromOtherTools(unittest.TestCase):
    """VCF headers keep the version and the lines they were read with; compressed standard input
    is read as such; an END the index cannot use is left out of it, as tabix does."""

    HEADER = ("##contig=<ID=1,length=100000>\n"
              "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position\">\n"
              "##test=<xx=A,yy=B>\n"
              "##other=<xx=A,ID=o,yy=B>\n")
    COLUMNS = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"

    def test_header_version_and_lines_as_read(self):
        for version in ("VCFv4.0", "VCFv4.1", "VCFv4.2", "VCFv4.3"):
            with self.subTest(version=version):
                vcf = write("version.vcf", "##fileformat=%s\n%s%s1\t5\t.\tA\tC\t.\t.\t.\n"
                            % (version, self.HEADER, self.COLUMNS))
                back = tool(PROBE, "vcf-header-roundtrip", vcf).decode().splitlines()
                self.assertEqual(back[0], "##fileformat=" + version)
                # The same lines as bcftools keeps (it adds its own and a PASS filter).
                theirs = [l for l in tool("bcftools", "view", "-h", "--no-version", vcf).decode().splitlines()
                          if not l.startswith("##FILTER=<ID=PASS")]
                self.assertEqual(sorted(back), sorted(theirs))

    def test_compressed_standard_input(self):
        vcf = write("stdin.vcf", "##fileformat=VCFv4.2\n" + self.HEADER + self.COLUMNS +
                    "".join("1\t%d\t.\tA\tC\t.\t.\t.\n" % p for p in range(100, 3000, 7)))
        gz = path("stdin.vcf.gz")
        with open(gz, "wb") as f:
            f.write(tool("bgzip", "-c", vcf))
        for source, name in ((gz, "from_gz.vcf.gz"), (vcf, "from_plain.vcf.gz"), (gz, "from_gz.vcf")):
            with self.subTest(source=source, output=name):
                with open(source, "rb") as f:
                    p = subprocess.run([PROBE, "vcf-copy", "-", path(name)], stdin=f, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
                self.assertEqual(bcftools_records(path(name)), bcftools_records(gz))
        self.assertEqual(tool("bgzip", "-dc", path("from_gz.vcf.gz")), content("stdin.vcf"))
        # A pipe does not seek: the first bytes are looked at without being lost.
        pipe = subprocess.Popen(["cat", gz], stdout=subprocess.PIPE)
        p = subprocess.run([PROBE, "vcf-copy", "-", path("piped.vcf")], stdin=pipe.stdout, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        pipe.stdout.close()
        pipe.wait()
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        self.assertEqual(content("piped.vcf"), content("stdin.vcf"))

    def test_unusable_end_left_out_of_the_index(self):
        rows = [(10, "."), (20, "END=4294967295"), (30, "END=5"), (40, "."), (50, "END=60"), (70, "."),
                (20000, "END=25000"), (40000, ".")]
        vcf = write("end.vcf", "##fileformat=VCFv4.2\n" + self.HEADER + self.COLUMNS +
                    "".join("1\t%d\t.\tA\t<DEL>\t.\t.\t%s\n" % r for r in rows))
        regions = ["1:35-45", "1:1-15", "1:25-29", "1:55-58", "1:24000-24001", "1:35000-39000", "1:1-100000"]
        for out in ("end_copy.vcf.gz", "end_copy.vcf"):
            with self.subTest(output=out):
                p = subprocess.run([PROBE, "vcf-copy", vcf, path(out)], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=60)
                err = p.stderr.decode(errors="replace")
                self.assertEqual(p.returncode, 0, err)
                # One warning, for the first such END.
                self.assertEqual(err.count("Warning"), 1, err)
                self.assertIn("INFO/END=4294967295 at 1:20", err)
                for region in regions:
                    ours = tool(PROBE, "vcf-index-query", path(out), region).decode().splitlines()
                    self.assertEqual(first_columns(ours),
                                     first_columns(bcftools_records(path("end_copy.vcf.gz"), region)), region)


# ---- htslib's own test corpus ----

HTSLIB_TESTS = sorted(glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                             "third_party-src", "htslib-*", "test")))

# Why a file of the folder is left out of the walk.
NO_SAMTOOLS = "samtools cannot read it"
NO_FASTA = "no FASTA of the folder holds its @SQ contigs (or it has none)"
NO_BCFTOOLS = "bcftools cannot read its records"
NO_TABIX = "tabix cannot index it (positions beyond what a .tbi holds)"

# Every file the walk leaves out, by name pattern, with the reason.
LEFT_OUT = [
    ("base_mods/MM-explicit.sam", NO_SAMTOOLS),
    ("base_mods/*.sam", NO_FASTA),
    ("fastq/*.sam", NO_FASTA),
    ("mpileup/*", NO_FASTA),
    ("longrefs/*.sam", NO_FASTA),
    ("ce#unmap.sam", NO_FASTA),
    ("colons.bam", NO_FASTA),
    ("fieldarith.sam", NO_FASTA),
    ("index2.sam", NO_FASTA),
    ("xx#blank.sam", NO_FASTA),
    ("xx#large_aux_java.cram", NO_FASTA),  # its contig xx is 30 bases long, that of xx.fa 20
    ("longrefs/index.expected?.vcf", NO_BCFTOOLS),
    ("noroundtrip-out.vcf", NO_BCFTOOLS),
    ("longrefs/index.vcf", NO_TABIX),
    ("tabix/large_chr.vcf", NO_TABIX),
]


def listed_reason(rel):
    return next((reason for pattern, reason in LEFT_OUT if fnmatch.fnmatchcase(rel, pattern)), None)


def fai_lengths(fasta):
    with open(fasta + ".fai") as f:
        return dict(l.split("\t")[:2] for l in f if l.strip())


def folder_fasta(folder, path, header):
    """The FASTA of the folder that holds every @SQ of the header with its length, trying the one
    named like the file first (xx#name.sam: xx.fa); None when there is none."""
    sq = dict(re.findall(r"^@SQ\tSN:([^\t\n]+)\tLN:(\d+)", header, re.M))
    if not sq:
        return None
    fastas = sorted(f for f in glob.glob(os.path.join(folder, "*.fa")) if os.path.exists(f + ".fai"))
    stem = re.split(r"[#.]", os.path.basename(path))[0] + ".fa"
    for fasta in sorted(fastas, key=lambda f: os.path.basename(f) != stem):
        known = fai_lengths(fasta)
        if all(known.get(n) == l for n, l in sq.items()):
            return fasta
    return None


def corpus(folder, pattern):
    return sorted(os.path.relpath(f, folder) for f in glob.glob(os.path.join(folder, "**", "*"), recursive=True)
                  if re.search(pattern, f) and os.path.isfile(f))


def quiet(*cmd):
    return subprocess.run(list(cmd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, timeout=120)


@unittest.skipUnless(HTSLIB_TESTS, "htslib's unpacked source (third_party-src/htslib-*/test) is not there")
class HtslibTestFolder(unittest.TestCase):
    """Every alignment and variant file of htslib's test folder that samtools or bcftools reads
    comes through as they show it."""

    @classmethod
    def setUpClass(cls):
        cls.folder = HTSLIB_TESTS[-1]
        cls.work = path("htslib")
        os.makedirs(cls.work, exist_ok=True)

    def scratch(self, rel):
        d = os.path.join(self.work, re.sub(r"[^A-Za-z0-9_.-]", "_", rel))
        os.makedirs(d, exist_ok=True)
        return d

    def alignment_problems(self, rel):
        """The reason the walk leaves the file out (a string), else the list of differences."""
        src = os.path.join(self.folder, rel)
        head = quiet("samtools", "view", "-H", src)
        if head.returncode != 0:
            return NO_SAMTOOLS
        ref = folder_fasta(self.folder, src, head.stdout.decode(errors="replace"))
        if not ref:
            return NO_FASTA
        if quiet("samtools", "view", "-c", "-T", ref, src).returncode != 0:
            return NO_SAMTOOLS
        wd = self.scratch(rel)
        bam, cram = os.path.join(wd, "in.bam"), os.path.join(wd, "in.cram")
        tool("samtools", "sort", "--reference", ref, "-o", os.path.join(wd, "sorted.bam"), src)
        # Reads without a read group get one of their own.
        tool("samtools", "addreplacerg", "-m", "orphan_only", "-r", "ID:walk", "-r", "SM:walk", "-o", bam,
             os.path.join(wd, "sorted.bam"))
        tool("samtools", "index", bam)
        tool("samtools", "view", "-C", "-T", ref, "--output-fmt-option", "version=3.0", "-o", cram, bam)
        tool("samtools", "index", cram)
        views = {"bam": records(bam, ref), "cram": records(cram, ref)}
        problems = []
        for inp, out, extra in (("bam", "bam", []), ("bam", "cram", ["--cram_options", "version=3.0"]),
                                ("cram", "bam", [])):
            dest = os.path.join(wd, "%s_to.%s" % (inp, out))
            p = common.run([DRIVER, "-t", "4", "-r", ref, "-i", os.path.join(wd, "in." + inp), "--algo",
                            "ReadWriter"] + extra + [dest])
            if p.returncode != 0:
                problems.append("%s to %s: exit %d: %s" % (inp, out, p.returncode, p.err.strip()[-300:]))
                continue
            # Through CRAM, samtools' own CRAM of the file is the view to match.
            want = views["cram" if "cram" in (inp, out) else "bam"]
            got = records(dest, ref)
            if got != want:
                diff = next(((g, w) for g, w in zip(got, want) if g != w), None)
                problems.append("%s to %s: %d records for %d, first difference %s" % (inp, out, len(got), len(want), diff))
        return problems

    def walk(self, pattern, problems_of):
        walked, left_out = 0, {}
        for rel in corpus(self.folder, pattern):
            with self.subTest(file=rel):
                problems = problems_of(rel)
                if isinstance(problems, str):
                    left_out[rel] = problems
                    continue
                walked += 1
                self.assertEqual(problems, [])
        self.assertEqual({rel: listed_reason(rel) for rel in left_out}, left_out)
        return walked

    def test_alignment_files(self):
        # Among them the cases this build mends: reads without a reference span (xx#minimal),
        # padded references (c1#pad*), BI tags of another type (auxf#values).
        self.assertGreaterEqual(self.walk(r"\.(sam|bam|cram|sam\.gz)$", self.alignment_problems), 40)

    def variant_problems(self, rel):
        src = os.path.join(self.folder, rel)
        if quiet("bcftools", "view", src).returncode != 0:
            return NO_BCFTOOLS
        wd = self.scratch(rel)
        theirs = os.path.join(wd, "tabix.vcf.gz")
        if src.endswith(".gz"):
            plain = tool("bgzip", "-dc", src)
        else:
            with open(src, "rb") as f:
                plain = f.read()
        with open(theirs, "wb") as f:
            f.write(tool("bgzip", "-c", stdin=plain))
        if quiet("tabix", "-p", "vcf", theirs).returncode != 0:
            return NO_TABIX
        problems = []
        version = plain.split(b"\n", 1)[0].decode(errors="replace")
        back = tool(PROBE, "vcf-header-roundtrip", src).decode(errors="replace").split("\n", 1)[0]
        if back != version:
            problems.append("header read back starts %r, not %r" % (back, version))
        firsts = {}
        for line in plain.decode(errors="replace").splitlines():
            if line and not line.startswith("#"):
                contig, pos = line.split("\t")[:2]
                firsts.setdefault(contig, int(pos))
        for out in ("copy.vcf.gz", "copy.vcf"):
            dest = os.path.join(wd, out)
            p = common.run([PROBE, "vcf-copy", src, dest])
            if p.returncode != 0:
                problems.append("%s: exit %d: %s" % (out, p.returncode, p.err.strip()[-300:]))
                continue
            if out.endswith(".gz") and bcftools_records(dest) != bcftools_records(src):
                problems.append("bcftools shows other records in " + out)
            for contig, pos in firsts.items():
                for region in (contig, "%s:%d-%d" % (contig, pos, pos + 1000), "%s:%d-%d" % (contig, pos + 1, pos + 100000)):
                    ours = tool(PROBE, "vcf-index-query", dest, region)
                    if ours != tool("tabix", theirs, region):
                        problems.append("%s %s: not the records tabix gives" % (out, region))
        return problems

    def test_variant_files(self):
        self.assertGreaterEqual(self.walk(r"\.vcf(\.gz)?$", self.variant_problems), 10)

if __name__ == "__main__":
    common.main()

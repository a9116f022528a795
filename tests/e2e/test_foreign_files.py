"""End-to-end tests of files other tools write: small cases that samtools and bcftools read, each compared with their view."""
import os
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


def write(name, text):
    with open(path(name), "w") as f:
        f.write(text)
    return path(name)


def records(alignments, ref):
    """samtools' SAM records of a file, PG tags left out (the driver writes its own)."""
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


if __name__ == "__main__":
    common.main()

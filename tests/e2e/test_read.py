"""End-to-end tests of the read record through the probe: SAM columns and re-encoded BAM files compared with samtools."""
import gzip
import os
import struct
import unittest

import common
from common import binary, fixture, run


def samtools_view(path, *args):
    return run(["samtools", "view", path] + list(args), check=True).out


def bins(path):
    """The bin field of every record of a BAM file."""
    with gzip.open(path, "rb") as f:
        data = f.read()
    l_text = struct.unpack_from("<i", data, 4)[0]
    at = 8 + l_text
    n_ref = struct.unpack_from("<i", data, at)[0]
    at += 4
    for _ in range(n_ref):
        at += 8 + struct.unpack_from("<i", data, at)[0]
    out = []
    while at < len(data):
        size = struct.unpack_from("<i", data, at)[0]
        out.append(struct.unpack_from("<H", data, at + 14)[0])
        at += 4 + size
    return out


def columns(text, n):
    return "".join("\t".join(line.split("\t")[:n]) + "\n" for line in text.splitlines())


class ReadDump(unittest.TestCase):
    def test_contig_matches_samtools(self):
        for contig in ("chr1", "chr3", "*"):
            with self.subTest(contig=contig):
                p = run([binary("probe"), "read-dump", fixture("a.bam"), contig], check=True)
                self.assertEqual(p.out, columns(samtools_view(fixture("a.bam"), contig), 11))

    def test_whole_file_matches_samtools(self):
        p = run([binary("probe"), "read-dump", fixture("a.bam")], check=True)
        self.assertEqual(p.out, columns(samtools_view(fixture("a.bam")), 11))


class ReadRoundTrip(unittest.TestCase):
    def setUp(self):
        self.dir = common.workdir("read_roundtrip_" + self._testMethodName)

    def test_records_identical(self):
        for name in ("a.bam", "b.bam"):
            with self.subTest(bam=name):
                out = os.path.join(self.dir, "rt_" + name)
                run([binary("probe"), "read-roundtrip", fixture(name), out], check=True)
                self.assertEqual(samtools_view(out, "-h", "--no-PG"), samtools_view(fixture(name), "-h", "--no-PG"))

    def test_plain_encoding_keeps_columns(self):
        out = os.path.join(self.dir, "plain.bam")
        run([binary("probe"), "read-roundtrip", fixture("a.bam"), out, "--plain"], check=True)
        self.assertEqual(columns(samtools_view(out), 11), columns(samtools_view(fixture("a.bam")), 11))
        # the recomputed bins equal the ones samtools stored
        self.assertEqual(bins(out), bins(fixture("a.bam")))

if __name__ == "__main__":
    common.main()

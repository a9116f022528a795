"""End-to-end checks of BAM reading: SAM text against samtools, counts, index lookup, damaged and fuzzed files, windows."""
import gzip
import os
import random
import shutil
import struct
import subprocess
import unittest

from common import binary, fixture, main, run, workdir

PROBE = binary("probe")
A = fixture("a.bam")
B = fixture("b.bam")


def samtools_view(*args):
    return run(["samtools", "view"] + list(args), check=True).stdout


def probe(*args):
    return run([PROBE] + list(args))


def crashed(p):
    """True when the process died on a signal or a sanitizer reported a fault."""
    return p.returncode < 0 or p.returncode > 1 or "Sanitizer" in p.err or "runtime error:" in p.err


def bgzip_bytes(raw, path):
    with open(path + ".raw", "wb") as f:
        f.write(raw)
    with open(path, "wb") as out:
        subprocess.run(["bgzip", "-c", path + ".raw"], stdout=out, check=True)
    os.remove(path + ".raw")


def record_offsets(raw):
    """Offsets of every record in an uncompressed BAM stream."""
    l_text = struct.unpack_from("<I", raw, 4)[0]
    p = 8 + l_text
    n_ref = struct.unpack_from("<i", raw, p)[0]
    p += 4
    for _ in range(n_ref):
        l_name = struct.unpack_from("<i", raw, p)[0]
        p += 4 + l_name + 4
    offs = []
    while p + 4 <= len(raw):
        offs.append(p)
        p += 4 + struct.unpack_from("<i", raw, p)[0]
    return offs


class BamViewMatchesSamtools(unittest.TestCase):
    def test_regions_and_whole_file(self):
        for bam in (A, B):
            for region in ("chr1:100000-200000", "*", "chr2", "chr3:150001-150001", "chr1:2299000-2300000"):
                with self.subTest(bam=bam, region=region):
                    p = probe("bam-view", bam, region)
                    self.assertEqual(p.returncode, 0, p.err)
                    if region in ("chr1:100000-200000", "*", "chr2"):
                        self.assertTrue(p.stdout)
                    self.assertEqual(p.stdout, samtools_view(bam, region))
            with self.subTest(bam=bam, region="whole"):
                p = probe("bam-view", bam)
                self.assertEqual(p.returncode, 0, p.err)
                self.assertEqual(p.stdout, samtools_view(bam))

    def test_random_regions(self):
        rng = random.Random(11)
        lengths = {"chr1": 2300000, "chr2": 1200000, "chr3": 300000}
        for _ in range(30):
            ctg = rng.choice(sorted(lengths))
            beg = rng.randint(1, lengths[ctg])
            region = "%s:%d-%d" % (ctg, beg, min(lengths[ctg], beg + rng.choice([0, 1, 150, 5000, 200000])))
            with self.subTest(region=region):
                p = probe("bam-view", A, region)
                self.assertEqual(p.returncode, 0, p.err)
                self.assertEqual(p.stdout, samtools_view(A, region))

    def test_read_count_equals_idxstats_total(self):
        for bam in (A, B):
            stats = run(["samtools", "idxstats", bam], check=True).out
            total = sum(int(f[2]) + int(f[3]) for f in (l.split("\t") for l in stats.splitlines()))
            p = probe("bam-readcount", bam)
            self.assertEqual(p.returncode, 0, p.err)
            self.assertEqual(int(p.out), total)

    def test_windows_deliver_each_record_once_in_file_order(self):
        p = probe("bam-windows", A, "chr1", "1000")
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(p.stdout, samtools_view(A, "chr1"))
        self.assertIn("windows 2300 ", p.err)
        for bam, ctg, width in ((A, "chr2", "777"), (B, "chr3", "50000"), (B, "chr3", "7")):
            with self.subTest(bam=bam, contig=ctg, window=width):
                p = probe("bam-windows", bam, ctg, width)
                self.assertEqual(p.returncode, 0, p.err)
                self.assertEqual(p.stdout, samtools_view(bam, ctg))


class IndexLookup(unittest.TestCase):
    def test_missing_index_and_both_accepted_names(self):
        d = workdir("bam_read_index")
        bam = os.path.join(d, "x.bam")
        shutil.copy(A, bam)
        p = probe("bam-view", bam, "chr2")
        self.assertEqual(p.returncode, 1)
        self.assertIn("Failed to load index file " + os.path.join(d, "x.bai") + ", No such file or directory", p.err)
        want = samtools_view(A, "chr2")
        for name in ("x.bam.bai", "x.bai"):
            with self.subTest(index=name):
                idx = os.path.join(d, name)
                shutil.copy(A + ".bai", idx)
                p = probe("bam-view", bam, "chr2")
                self.assertEqual(p.returncode, 0, p.err)
                self.assertEqual(p.stdout, want)
                os.remove(idx)

    def test_refusals_say_what_is_missing(self):
        # Without an index the run names every index path it looked for; a file sorted by name can have no
        # index at all, and is refused for its order.
        d = workdir("bam_read_refusals")
        plain = os.path.join(d, "noindex.bam")
        shutil.copy(A, plain)
        byname = os.path.join(d, "byname.bam")
        run(["samtools", "sort", "-n", "-o", byname, A], check=True)
        cases = [
            (plain, "Failed to load index file %s/noindex.bai, No such file or directory\n"
                    "looked for %s.bai and %s/noindex.bai; `samtools index %s` makes one\n" % (d, plain, d, plain)),
            (byname, "%s is not coordinate-sorted (@HD SO:queryname): `samtools sort %s` orders it by position, "
                     "then `samtools index` makes its index\n" % (byname, byname)),
        ]
        for path, text in cases:
            with self.subTest(input=os.path.basename(path)):
                out = os.path.join(d, "out.bam")
                p = run([binary("driver"), "-r", fixture("ref.fa"), "-i", path, "--algo", "ReadWriter", out])
                self.assertEqual(p.returncode, 1, p.err)
                self.assertEqual(p.err, text)
                self.assertFalse(os.path.exists(out))

    def test_wrong_magic(self):
        d = workdir("bam_read_magic")
        bam = os.path.join(d, "m.bam")
        shutil.copy(A, bam)
        with open(A + ".bai", "rb") as f:
            data = bytearray(f.read())
        data[3] = 2
        with open(bam + ".bai", "wb") as f:
            f.write(data)
        p = probe("bam-view", bam, "chr1")
        self.assertEqual(p.returncode, 1)
        self.assertIn("Incorrect bam index file format", p.err)


class DamagedFiles(unittest.TestCase):
    def test_truncated_bam(self):
        d = workdir("bam_read_truncated")
        with open(A, "rb") as f:
            data = f.read()
        # Block boundaries: a file cut between whole blocks lacks only its end-of-file marker.
        blocks = [0]
        while blocks[-1] < len(data):
            blocks.append(blocks[-1] + struct.unpack_from("<H", data, blocks[-1] + 16)[0] + 1)
        half = next(b for b in blocks if b >= len(data) // 2)
        for cut in (len(data) // 3, len(data) - 1000, half, len(data) - 28):
            path = os.path.join(d, "cut%d.bam" % cut)
            with open(path, "wb") as f:
                f.write(data[:cut])
            p = probe("bam-view", path)
            self.assertEqual(p.returncode, 1, p.err)
            self.assertIn("Failed to read from %s: corrupted or truncated" % path, p.err)
            self.assertIn("file read error", p.err)

    def test_fuzzed_records_never_crash(self):
        d = workdir("bam_read_fuzz")
        with open(A, "rb") as f:
            raw = gzip.decompress(f.read())
        offs = record_offsets(raw)
        rng = random.Random(515)
        # (offset inside a record, width) of the fields most likely to mislead a reader
        fields = [(0, 4), (4, 4), (8, 4), (12, 1), (16, 2), (18, 2), (20, 4), (24, 4), (32, 4)]
        extremes = [0, 1, 31, 32, 0x7F, 0xFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF]
        outcomes = set()
        for case in range(40):
            buf = bytearray(raw)
            for _ in range(rng.randint(1, 3)):
                rec = rng.choice(offs)
                if rng.random() < 0.6:
                    off, width = rng.choice(fields)
                    value = rng.choice(extremes) & ((1 << (8 * width)) - 1)
                    buf[rec + off:rec + off + width] = value.to_bytes(width, "little")
                else:  # random bytes inside the record's data (names, CIGAR, bases, aux)
                    size = struct.unpack_from("<i", raw, rec)[0]
                    at = rec + 36 + rng.randrange(max(1, size - 32))
                    buf[at] = rng.randrange(256)
            path = os.path.join(d, "f%02d.bam" % case)
            bgzip_bytes(bytes(buf), path)
            shutil.copy(A + ".bai", path + ".bai")  # offsets no longer match: also fuzzes the cursor
            for args in ([path], [path, "chr1:100000-900000"], [path, "*"]):
                p = probe("bam-view", *args)
                self.assertFalse(crashed(p), "%s: exit %d\n%s" % (args, p.returncode, p.err[-2000:]))
                outcomes.add(p.returncode)
                if p.returncode:
                    self.assertTrue(p.err.strip(), args)
        self.assertIn(1, outcomes)

    def test_fuzzed_index_never_crashes(self):
        d = workdir("bam_read_fuzz_index")
        with open(A + ".bai", "rb") as f:
            bai = f.read()
        rng = random.Random(77)
        bam = os.path.join(d, "i.bam")
        shutil.copy(A, bam)
        for case in range(30):
            buf = bytearray(bai)
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(4, len(buf))
                buf[at] = rng.choice([0, 0xFF, 0x7F, 0x80, rng.randrange(256)])
            if case % 5 == 0:
                buf = buf[:rng.randrange(8, len(buf))]
            with open(bam + ".bai", "wb") as f:
                f.write(buf)
            for region in ("chr1:100000-200000", "*", "chr3"):
                p = probe("bam-view", bam, region)
                self.assertFalse(crashed(p), "case %d %s: exit %d\n%s" % (case, region, p.returncode, p.err[-2000:]))
            p = probe("bam-readcount", bam)
            self.assertFalse(crashed(p), p.err[-2000:])


if __name__ == "__main__":
    main()

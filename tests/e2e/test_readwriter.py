"""End-to-end checks of the ReadWriter algo against samtools: records, header, index answers, thread counts, several inputs, shards and errors."""
import os
import random
import re
import resource
import signal
import struct
import subprocess
import unittest
import zlib

import common

DRIVER = common.binary("driver")
REF = common.fixture("ref.fa")
A = common.fixture("a.bam")
B = common.fixture("b.bam")
LONG = common.fixture("long.bam")


def sam(*args):
    return subprocess.run(["samtools", "view"] + list(args), capture_output=True, check=True).stdout


def header_lines(bam):
    return subprocess.run(["samtools", "view", "-H", "--no-PG", bam], capture_output=True, check=True,
                          text=True).stdout.splitlines()


def idxstats(bam):
    return subprocess.run(["samtools", "idxstats", bam], capture_output=True, check=True).stdout


def random_regions(count, seed):
    """Regions of all sizes over ref.fa, from one base to a whole contig."""
    rnd = random.Random(seed)
    with open(REF + ".fai") as f:
        contigs = [(l.split("\t")[0], int(l.split("\t")[1])) for l in f]
    out = []
    for _ in range(count):
        name, length = rnd.choice(contigs)
        beg = rnd.randint(1, length)
        end = min(length, beg + rnd.choice([0, 150, 5000, 60000, 500000]))
        out.append("%s:%d-%d" % (name, beg, end))
    out.append(contigs[-1][0])
    return out


def header_size(text):
    """Bytes of the BAM header at the start of text, or None while it is incomplete."""
    if len(text) < 12:
        return None
    l_text = struct.unpack_from("<i", text, 4)[0]
    p = 8 + l_text
    if len(text) < p + 4:
        return None
    n_ref = struct.unpack_from("<i", text, p)[0]
    p += 4
    for _ in range(n_ref):
        if len(text) < p + 4:
            return None
        p += 4 + struct.unpack_from("<i", text, p)[0] + 4
    return p if len(text) >= p else None


def split_header(path):
    """(bytes of the header blocks, bytes of the BGZF blocks after them); the header ends on a block boundary."""
    with open(path, "rb") as f:
        data = f.read()
    blocks, off = [], 0
    while off < len(data):
        bsize = struct.unpack_from("<H", data, off + 16)[0] + 1
        blocks.append(data[off:off + bsize])
        off += bsize
    text = b""
    for i, block in enumerate(blocks):
        text += zlib.decompress(block[18:-8], -15)
        size = header_size(text)
        if size is not None:
            assert size == len(text), "records share a block with the header"
            return b"".join(blocks[:i + 1]), b"".join(blocks[i + 1:])
    raise AssertionError("no complete header in " + path)


def bai_relative(path, head):
    """The .bai with every file offset taken relative to the end of the header blocks."""
    with open(path, "rb") as f:
        data = f.read()
    out = []

    def u(fmt, off):
        return struct.unpack_from(fmt, data, off)[0]

    def rel(v):
        return ((v >> 16) - head, v & 0xFFFF)

    n_ref, p = u("<i", 4), 8
    for _ in range(n_ref):
        n_bin, p = u("<i", p), p + 4
        for _ in range(n_bin):
            bin_, n_chunk, p = u("<I", p), u("<i", p + 4), p + 8
            chunks = [(u("<Q", p + 16 * k), u("<Q", p + 16 * k + 8)) for k in range(n_chunk)]
            p += 16 * n_chunk
            if bin_ == 37450:  # the second pair holds counts, not offsets
                chunks = [tuple(map(rel, chunks[0]))] + chunks[1:]
            else:
                chunks = [tuple(map(rel, c)) for c in chunks]
            out.append((bin_, chunks))
        n_intv, p = u("<i", p), p + 4
        out.append([rel(u("<Q", p + 8 * k)) for k in range(n_intv)])
        p += 8 * n_intv
    out.append(data[p:])
    return out


class ReadWriterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = common.workdir("readwriter")

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, out, inputs=(A,), threads=4, driver_opts=(), algo_opts=()):
        cmd = [DRIVER, "-t", str(threads), "-r", REF]
        for i in inputs:
            cmd += ["-i", i]
        cmd += list(driver_opts) + ["--algo", "ReadWriter"] + list(algo_opts) + [out]
        p = common.run(cmd)
        self.assertEqual(p.returncode, 0, p.err)
        return p

    def check_copy(self, src, out, regions):
        self.assertEqual(subprocess.run(["samtools", "quickcheck", out]).returncode, 0)
        self.assertEqual(sam(out), sam(src))
        self.assertEqual(idxstats(out), idxstats(src))
        for r in regions:
            self.assertEqual(sam(out, r), sam(src, r), r)

    def test_copy_header_and_index(self):
        out = self.path("copy.bam")
        self.write(out)
        self.check_copy(A, out, random_regions(50, 1))
        lines = header_lines(out)
        self.assertEqual(lines[0], "@HD\tVN:1.5\tSO:coordinate")
        src = header_lines(A)
        for kind in ("@SQ", "@RG", "@CO"):
            self.assertEqual([l for l in lines if l.startswith(kind)], [l for l in src if l.startswith(kind)], kind)
        pg = [l for l in lines if l.startswith("@PG")]
        self.assertEqual(len(pg), 1)
        self.assertTrue(pg[0].startswith("@PG\tID:korvamid-ReadWriter\tVN:korvamid-genomics-201606\tCL:"), pg[0])
        self.assertIn("--algo ReadWriter " + out, pg[0])

    def test_long_reads(self):
        # Records of 70-120 kb span several BGZF blocks; region queries must find them.
        out = self.path("long.bam")
        self.write(out, inputs=(LONG,), threads=8)
        self.check_copy(LONG, out, random_regions(50, 2))

    def test_cram_input(self):
        out = self.path("fromcram.bam")
        self.write(out, inputs=(common.fixture("a.cram"),))
        self.assertEqual(sam(out), sam("-T", REF, common.fixture("a.cram")))

    def test_many_reads_without_coordinates(self):
        # Their step is compressed on the task pool (about a hundred blocks here).
        src = self.path("unmapped_in.bam")
        rnd = random.Random(9)
        seqs = ["".join(rnd.choice("ACGT") for _ in range(100)) for _ in range(50)]
        with open(src + ".sam", "w") as f:
            f.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:2300000\n@SQ\tSN:chr2\tLN:1200000\n"
                    "@SQ\tSN:chr3\tLN:300000\n@RG\tID:u\tSM:U\n")
            for i in range(2000):
                f.write("m%05d\t0\tchr1\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:u\n" % (i, 1 + i * 1000, seqs[i % 50], "I" * 100))
            for i in range(30000):
                f.write("u%05d\t4\t*\t0\t0\t*\t*\t0\t0\t%s\t%s\tRG:Z:u\n" % (i, seqs[rnd.randrange(50)], "5" * 100))
        subprocess.run(["samtools", "view", "-b", "-o", src, src + ".sam"], check=True)
        subprocess.run(["samtools", "index", src], check=True)
        out = self.path("unmapped_out.bam")
        self.write(out, inputs=(src,), threads=8)
        self.check_copy(src, out, ["*", "chr1:1000000-1500000"])

    def test_thread_counts_agree(self):
        outs = {}
        for t in (1, 8):
            outs[t] = self.path("t%d.bam" % t)
            self.write(outs[t], threads=t)
        drop_pg = lambda b: [l for l in sam("-h", b).splitlines() if not l.startswith(b"@PG")]
        self.assertEqual(drop_pg(outs[1]), drop_pg(outs[8]))
        (head1, body1), (head8, body8) = split_header(outs[1]), split_header(outs[8])
        self.assertEqual(body1, body8)
        self.assertEqual(bai_relative(outs[1] + ".bai", len(head1)), bai_relative(outs[8] + ".bai", len(head8)))
        for r in random_regions(50, 3):
            self.assertEqual(sam(outs[1], r), sam(outs[8], r), r)

    def test_compression_levels(self):
        sizes = {}
        for level in ("0", "1", "9"):
            out = self.path("level%s.bam" % level)
            self.write(out, algo_opts=("--bam_compression", level))
            self.check_copy(A, out, random_regions(5, 4))
            sizes[level] = os.path.getsize(out)
        self.assertGreater(sizes["0"], sizes["1"])
        self.assertGreater(sizes["1"], sizes["9"])

    def test_two_inputs(self):
        out = self.path("two.bam")
        self.write(out, inputs=(A, B))
        self.assertEqual(subprocess.run(["samtools", "quickcheck", out]).returncode, 0)
        got = sam(out).splitlines()
        self.assertEqual(sorted(got), sorted(sam(A).splitlines() + sam(B).splitlines()))
        rgs = [l for l in header_lines(out) if l.startswith("@RG")]
        self.assertEqual(rgs, [l for l in header_lines(A) if l.startswith("@RG")])
        self.assertEqual(len(rgs), 2)
        # Our index answers as one built by samtools over the same file.
        copy = self.path("two_copy.bam")
        subprocess.run(["cp", out, copy], check=True)
        subprocess.run(["samtools", "index", copy], check=True)
        self.assertEqual(idxstats(out), idxstats(copy))
        for r in random_regions(50, 5):
            self.assertEqual(sam(out, r), sam(copy, r), r)

    def test_shards_concatenate_to_the_whole(self):
        first, second = self.path("shard1.bam"), self.path("shard2.bam")
        self.write(first, driver_opts=("--shard", "chr1:1-1234567"))
        self.write(second, driver_opts=("--shard", "chr1:1234568-2300000", "--shard", "chr2", "--shard", "chr3",
                                        "--shard", "NO_COOR"))
        self.assertEqual(sam(first) + sam(second), sam(A))
        self.assertEqual(sam(first, "chr1:1234000-1234567"), sam(A, "chr1:1234000-1234567"))

    def test_intervals_write_each_read_once(self):
        # A spliced read that starts before the first of two interval pieces and overlaps both is
        # written once; without NO_COOR among the intervals no read without coordinates is written.
        for line in sam(A, "chr1").decode().splitlines():
            f = line.split("\t")
            if "N" in f[5] and int(f[3]) > 100000:
                pos = int(f[3])
                span = sum(int(n) for n, op in re.findall(r"(\d+)([MDN=X])", f[5]))
                break
        regions = ["chr1:%d-%d" % (pos + 10, pos + 30), "chr1:%d-%d" % (pos + span - 30, pos + span - 10),
                   "chr2:5001-9000"]
        out = self.path("intervals.bam")
        self.write(out, threads=3, driver_opts=("--interval", ",".join(regions)))
        got = sam(out).splitlines()
        self.assertEqual(len(got), len(set(got)))
        self.assertIn(line.encode(), got)
        want = set()
        for r in regions:
            want.update(sam(A, r).splitlines())
        self.assertEqual(sorted(got), sorted(want))

    def test_errors(self):
        out = self.path("err.bam")
        cases = [
            (["-r", REF, "--algo", "ReadWriter", out], "ReadWriter: missing bam input"),
            (["-r", REF, "-i", A, "--algo", "ReadWriter"], "ReadWriter: missing output file"),
            (["-r", REF, "-i", A, "--algo", "ReadWriter", out, "extra.bam"], "ReadWriter: extra argument after output"),
            (["-r", REF, "-i", A, "--algo", "ReadWriter", "--bogus", "1", out], "ReadWriter: unknown option"),
            (["--passthru", "-r", REF, "-i", A, "--algo", "ReadWriter", out],
             "Algo ReadWriter does not support non-traversal mode"),
            (["-r", REF, "-i", A, "--algo", "ReadWriter", "--bam_compression", "10", out],
             "ReadWriter: bam_compression must be a number from 0 to 9"),
            (["-r", REF, "-i", A, "--algo", "ReadWriter", "--bam_compression", "5x", out],
             "ReadWriter: bam_compression must be a number from 0 to 9"),
            (["-r", REF, "-i", A, "--algo", "ReadWriter", "--output_format", "sam", out],
             "ReadWriter: output_format must be BAM or CRAM"),
            (["-i", A, "--algo", "ReadWriter", self.path("err.cram")],
             "CramWriter: cram output requires reference"),
        ]
        same = self.path("same.bam")
        subprocess.run(["cp", A, same], check=True)
        subprocess.run(["cp", A + ".bai", same + ".bai"], check=True)
        cases.append((["-r", REF, "-i", same, "--algo", "ReadWriter", same],
                      "ReadWriter: output file is also an input: " + same + " (input " + same + ")"))
        for args, message in cases:
            with self.subTest(message=message):
                p = common.run([DRIVER] + args)
                self.assertEqual(p.returncode, 1, p.err)
                self.assertIn(message + "\n", p.err)
                self.assertFalse(os.path.exists(out))
        self.assertEqual(sam(same), sam(A))

    def test_unwritable_output(self):
        p = common.run([DRIVER, "-r", REF, "-i", A, "--algo", "ReadWriter", self.path("missing/dir/o.bam")])
        self.assertEqual(p.returncode, 1, p.err)
        self.assertIn("missing/dir/o.bam", p.err)

    def test_output_failures_fail_the_run(self):
        # Files may not grow beyond 600 kB: every shard fits, the merged output does not.
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (600_000, 600_000))

        full = self.path("full.bam")
        p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", A, "--algo", "ReadWriter", full], preexec_fn=limit)
        self.assertGreater(p.returncode, 0, p.err)
        self.assertIn("Failed to write to file " + full, p.err)
        self.assertFalse(os.path.exists(full))
        # The index is written when the output is closed at the end of the run; a folder in
        # the way of its name fails the run and the output is not renamed into place.
        blocked = self.path("blocked.bam")
        os.makedirs(blocked + ".bai", exist_ok=True)
        p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", A, "--algo", "ReadWriter", blocked])
        self.assertEqual(p.returncode, 1, p.err)
        self.assertIn("Failed to create index file " + blocked + ".bai", p.err)
        self.assertFalse(os.path.exists(blocked))

    def test_help(self):
        p = common.run([DRIVER, "--help", "--algo", "ReadWriter"])
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("Usage for ReadWriter:\n  driver -i input.bam [driver_options] \\\n"
                      "         --algo ReadWriter [algo_options] output.bam\n\nOptions for ReadWriter:\n", p.err)
        for opt in ("--bam_compression", "--output_format", "--cram_options"):
            self.assertIn(opt, p.err)


if __name__ == "__main__":
    common.main()

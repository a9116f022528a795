"""End-to-end checks of BGZF compression, decompression and virtual-offset range copies against bgzip and gzip."""
import os
import random
import struct
import subprocess
import unittest

import common

PROBE = common.binary("probe")
EOF_MARKER = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def blocks_of(path):
    """(file offset, uncompressed size) of every BGZF block of a file."""
    out = []
    data = read_bytes(path)
    addr = 0
    while addr < len(data):
        bsize = struct.unpack_from("<H", data, addr + 16)[0]
        isize = struct.unpack_from("<I", data, addr + bsize + 1 - 4)[0]
        out.append((addr, isize))
        addr += bsize + 1
    return out


def voffset(blocks, pos, prefer_next=True):
    """Virtual offset of uncompressed byte position pos."""
    cum = 0
    for i, (addr, isize) in enumerate(blocks):
        if pos < cum + isize or (pos == cum + isize and not prefer_next and isize > 0):
            return (addr << 16) | (pos - cum)
        cum += isize
    return blocks[-1][0] << 16


def sample_data(n, seed):
    """Text-like data that compresses somewhat, with some random runs."""
    rnd = random.Random(seed)
    parts = []
    size = 0
    while size < n:
        if rnd.random() < 0.2:
            chunk = bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 500)))
        else:
            chunk = ("chr%d\t%d\t%s\n" % (rnd.randint(1, 22), rnd.randint(1, 10**8),
                                           "".join(rnd.choice("ACGT") for _ in range(rnd.randint(20, 150))))).encode()
        parts.append(chunk)
        size += len(chunk)
    return b"".join(parts)[:n]


class BgzfTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = common.workdir("bgzf")
        cls.data = sample_data(700000, 7)
        cls.src = os.path.join(cls.dir, "in.bin")
        with open(cls.src, "wb") as f:
            f.write(cls.data)

    def path(self, name):
        return os.path.join(self.dir, name)

    def compress(self, out, *opts):
        common.run([PROBE, "bgzf-compress", self.src, out] + list(opts), check=True)

    def test_compress_readable_by_bgzip_and_gzip(self):
        for opts in ([], ["--level", "1"], ["--level", "9"], ["--level", "0"], ["--threads", "4"]):
            with self.subTest(opts=opts):
                out = self.path("c.gz")
                self.compress(out, *opts)
                self.assertEqual(subprocess.run(["bgzip", "-dc", out], capture_output=True, check=True).stdout,
                                 self.data)
                self.assertEqual(subprocess.run(["gzip", "-t", out]).returncode, 0)
                raw = read_bytes(out)
                self.assertTrue(raw.endswith(EOF_MARKER))
                self.assertTrue(all(isize <= 0xff00 for _, isize in blocks_of(out)))

    def test_empty_input_gives_only_eof_marker(self):
        empty = self.path("empty")
        open(empty, "wb").close()
        out = self.path("empty.gz")
        common.run([PROBE, "bgzf-compress", empty, out], check=True)
        self.assertEqual(read_bytes(out), EOF_MARKER)

    def test_pool_matches_inline(self):
        for level in ("6", "1"):
            with self.subTest(level=level):
                a, b = self.path("inline.gz"), self.path("pool.gz")
                self.compress(a, "--level", level)
                self.compress(b, "--level", level, "--threads", "4")
                self.assertEqual(read_bytes(a), read_bytes(b))

    def test_fast_path_taken_when_processor_qualifies(self):
        out = self.path("fast.gz")
        p = common.run([PROBE, "bgzf-compress", self.src, out, "--level", "1", "--stats"], check=True)
        fast = int(p.err.split("fast_blocks")[1].split()[0])
        flags = read_bytes("/proc/cpuinfo").decode().split("flags")[1].split("\n")[0].split()
        qualifies = all(f in flags for f in ("avx", "sse4_2", "ssse3", "aes"))
        if qualifies:
            self.assertGreater(fast, 0)
        self.assertEqual(subprocess.run(["gzip", "-t", out]).returncode, 0)
        # use_igzip selects the fast path at the default level too.
        p = common.run([PROBE, "bgzf-compress", self.src, out, "--stats"], check=True,
                       env=dict(os.environ, use_igzip=""))
        if qualifies:
            self.assertGreater(int(p.err.split("fast_blocks")[1].split()[0]), 0)
        self.assertEqual(subprocess.run(["bgzip", "-dc", out], capture_output=True).stdout, self.data)

    def test_decompress_bgzip_file(self):
        gz = self.path("bgzip.gz")
        with open(gz, "wb") as f:
            subprocess.run(["bgzip", "-c", self.src], stdout=f, check=True)
        out = self.path("d.out")
        common.run([PROBE, "bgzf-decompress", gz, out], check=True)
        self.assertEqual(read_bytes(out), self.data)

    def test_copy_ranges(self):
        gz = self.path("src.gz")
        with open(gz, "wb") as f:
            subprocess.run(["bgzip", "-c", self.src], stdout=f, check=True)
        blocks = blocks_of(gz)
        starts = []
        cum = 0
        for _, isize in blocks:
            starts.append(cum)
            cum += isize
        n = len(self.data)
        cases = [
            (10, 500),                          # inside one block
            (starts[1] - 100, starts[1] + 100),  # across one block boundary
            (starts[1], starts[3]),              # block start to block start
            (5, starts[4] + 7),                  # several whole blocks between partial ends
            (starts[2], n),                      # to the end
            (0, n),                              # everything
        ]
        for b, e in cases:
            with self.subTest(begin=b, end=e):
                out = self.path("copy.gz")
                common.run([PROBE, "bgzf-copy", gz, out, str(voffset(blocks, b)), str(voffset(blocks, e))],
                           check=True)
                got = subprocess.run(["bgzip", "-dc", out], capture_output=True, check=True).stdout
                self.assertEqual(got, self.data[b:e])
        # Several ranges appended to one output, one ending at a block end.
        out = self.path("multi.gz")
        args = []
        want = b""
        for b, e in ((10, 20), (starts[1] - 5, starts[2]), (starts[2], starts[2] + 3)):
            args += [str(voffset(blocks, b)), str(voffset(blocks, e, prefer_next=False))]
            want += self.data[b:e]
        common.run([PROBE, "bgzf-copy", gz, out] + args, check=True)
        self.assertEqual(subprocess.run(["bgzip", "-dc", out], capture_output=True).stdout, want)

    def test_bgzip_file_in_place(self):
        f = self.path("inplace.txt")
        with open(f, "wb") as h:
            h.write(self.data[:100000])
        common.run([PROBE, "bgzip-file", f, f], check=True)
        self.assertEqual(subprocess.run(["bgzip", "-dc", f], capture_output=True).stdout, self.data[:100000])
        self.assertEqual([x for x in os.listdir(self.dir) if x.startswith("inplace.txt.")], [])

    def test_malformed_inputs(self):
        gz = self.path("good.gz")
        self.compress(gz)
        good = read_bytes(gz)
        b0 = blocks_of(gz)
        second = b0[1][0]
        bad_crc = bytearray(good)
        bad_crc[second - 8] ^= 0xff
        small_bsize = bytearray(good)
        small_bsize[16:18] = struct.pack("<H", 10)
        cases = {
            "truncated": (good[: second + 100], "truncated file"),
            "wrong_crc": (bytes(bad_crc), "CRC32 checksum mismatch"),
            "bsize_below_header": (bytes(small_bsize), "corrupted or invalid header"),
            "trailing_garbage": (good + b"garbage!", "corrupted or invalid header"),
        }
        for name, (content, message) in cases.items():
            with self.subTest(name=name):
                p = self.path(name + ".gz")
                write_bytes(p, content)
                r = common.run([PROBE, "bgzf-decompress", p, self.path("x.out")])
                self.assertEqual(r.returncode, 1, r.err)
                self.assertIn("Failed to read %s: %s" % (p, message), r.err)
        # Without the end-of-file marker the data is read whole, with a warning.
        p = self.path("noeof.gz")
        write_bytes(p, good[:-28])
        r = common.run([PROBE, "bgzf-decompress", p, self.path("x.out")])
        self.assertEqual(r.returncode, 0, r.err)
        self.assertIn("Warning: %s has no BGZF end-of-file marker" % p, r.err)
        self.assertEqual(read_bytes(self.path("x.out")), self.data)


if __name__ == "__main__":
    common.main()

"""End-to-end checks of CRAM output against samtools: records, versions, the .crai and .bai, thread counts, record counters, sub-folders, options and errors."""
import gzip
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import unittest

import common
from test_readwriter import random_regions

DRIVER = common.binary("driver")
PROBE = common.binary("probe")
REF = common.fixture("ref.fa")
A = common.fixture("a.bam")
LONG = common.fixture("long.bam")


def sam(path, *args, ref=True):
    cmd = ["samtools", "view"] + (["-T", REF] if ref else []) + [path] + list(args)
    return subprocess.run(cmd, capture_output=True, check=True, text=True).stdout


def columns(text, n=11):
    return ["\t".join(l.split("\t")[:n]) for l in text.splitlines()]


def itf8(data, p):
    """One ITF8 integer at p: (value, next position)."""
    b = data[p]
    if b < 0x80:
        return b, p + 1
    if b < 0xC0:
        return ((b & 0x3F) << 8) | data[p + 1], p + 2
    if b < 0xE0:
        return ((b & 0x1F) << 16) | (data[p + 1] << 8) | data[p + 2], p + 3
    if b < 0xF0:
        return ((b & 0x0F) << 24) | (data[p + 1] << 16) | (data[p + 2] << 8) | data[p + 3], p + 4
    v = ((b & 0x0F) << 28) | (data[p + 1] << 20) | (data[p + 2] << 12) | (data[p + 3] << 4) | (data[p + 4] & 0x0F)
    return (v - (1 << 32) if v >= 1 << 31 else v), p + 5


def ltf8(data, p):
    b, n = data[p], 0
    while n < 8 and b & (0x80 >> n):
        n += 1
    if n == 8:
        return int.from_bytes(data[p + 1:p + 9], "big"), p + 9
    v = b & ((0x80 >> n) - 1) if n < 8 else 0
    for k in range(n):
        v = (v << 8) | data[p + 1 + k]
    return v, p + 1 + n


def containers(path):
    """(offset, record counter, records) of every data container (header and end-of-file ones left out)."""
    with open(path, "rb") as f:
        data = f.read()
    major = data[4]
    p, out = 26, []
    while p < len(data):
        start = p
        length = struct.unpack_from("<i", data, p)[0]
        p += 4
        ref, p = itf8(data, p)
        pos, p = itf8(data, p)
        span, p = itf8(data, p)
        nrec, p = itf8(data, p)
        counter, p = (ltf8 if major >= 3 else itf8)(data, p)
        bases, p = ltf8(data, p)
        nblocks, p = itf8(data, p)
        nland, p = itf8(data, p)
        for _ in range(nland):
            _, p = itf8(data, p)
        if major >= 3:
            p += 4
        if nrec > 0:
            out.append((start, counter, nrec))
        p += length
    return out


class CramWriteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = common.workdir("cram_write")
        # samtools' own conversions: CRAM writes = and X as M, and version 2.1 gives reads
        # stored without bases the reference's.
        cls.peer = {}
        for version in ("2.1", "3.0"):
            path = os.path.join(cls.dir, "peer%s.cram" % version)
            subprocess.run(["samtools", "view", "-C", "--output-fmt-option", "version=" + version, "-T", REF, "-o",
                            path, A], check=True)
            subprocess.run(["samtools", "index", path], check=True)
            cls.peer[version] = path

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, out, inp=A, threads=4, algo_opts=(), check=True, env=None):
        cmd = [DRIVER, "-t", str(threads), "-r", REF, "-i", inp, "--algo", "ReadWriter"] + list(algo_opts) + [out]
        p = common.run(cmd, env=env)
        if check:
            self.assertEqual(p.returncode, 0, p.err)
        return p

    def test_versions_records_and_indexes(self):
        cases = [("v21.cram", [], "2.1"), ("v30.cram", ["--cram_options", "version=3.0"], "3.0")]
        for name, opts, version in cases:
            out = self.path(name)
            self.write(out, algo_opts=opts)
            self.assertEqual(subprocess.run(["samtools", "quickcheck", out]).returncode, 0, name)
            info = subprocess.run(["htsfile", out], capture_output=True, text=True, check=True).stdout
            self.assertIn("CRAM version " + version, info)
            self.assertEqual(columns(sam(out)), columns(sam(self.peer[version])), name)
            # The .crai: BGZF, six integers per line.
            with open(out + ".crai", "rb") as f:
                raw = f.read()
            self.assertEqual(raw[:4], b"\x1f\x8b\x08\x04")
            self.assertEqual(raw[12:14], b"BC")
            lines = gzip.decompress(raw).decode().splitlines()
            self.assertTrue(lines)
            for line in lines:
                fields = line.split("\t")
                self.assertEqual(len(fields), 6, line)
                [int(x) for x in fields]
            self.assertTrue(os.path.exists(out + ".bai"))

    def test_use_igzip_reaches_the_gzip_blocks(self):
        # The fast compressor frames its gzip members as BGZF blocks (FEXTRA with "BC"); the default
        # compressor writes plain members. Readers of either kind pass the extra field over.
        bgzf_member = b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00BC\x02\x00"
        plain_member = b"\x1f\x8b\x08\x00"
        with open("/proc/cpuinfo") as f:
            flags = f.read().split("flags")[1].split("\n")[0].split()
        qualifies = all(f in flags for f in ("avx", "sse4_2", "ssse3", "aes"))
        without = {k: v for k, v in os.environ.items() if k != "use_igzip"}
        for version in ("2.1", "3.0"):
            with self.subTest(version=version):
                opts = ["--cram_options", "version=" + version]
                plain, fast = self.path("plain%s.cram" % version), self.path("igzip%s.cram" % version)
                self.write(plain, algo_opts=opts, env=without)
                self.write(fast, algo_opts=opts, env=dict(without, use_igzip=""))
                with open(plain, "rb") as f:
                    plain_bytes = f.read()
                with open(fast, "rb") as f:
                    fast_bytes = f.read()
                self.assertEqual(plain_bytes.count(bgzf_member), 0)
                self.assertGreater(plain_bytes.count(plain_member), 0)
                if qualifies:
                    self.assertGreater(fast_bytes.count(bgzf_member), 0)
                else:
                    self.assertEqual(fast_bytes, plain_bytes)
                self.assertEqual(subprocess.run(["samtools", "quickcheck", fast]).returncode, 0)
                self.assertEqual(sam(fast), sam(plain))
                self.assertEqual(columns(sam(fast)), columns(sam(self.peer[version])))
                # htsjdk inflates the same records.
                out = self.path("igzip%s.sam" % version)
                p = common.run(["PicardCommandLine", "SamFormatConverter", "I=" + fast, "O=" + out, "R=" + REF])
                self.assertEqual(p.returncode, 0, p.err[-2000:])
                with open(out) as f:
                    records = [l for l in f.read().splitlines() if not l.startswith("@")]
                self.assertEqual(columns("\n".join(records)), columns(sam(plain)))
                # The region index of the fast file finds the same reads.
                self.assertEqual(sam(fast, "chr2:1000-50000"), sam(plain, "chr2:1000-50000"))

    def test_regions_through_crai_and_bai(self):
        out = self.path("regions.cram")
        self.write(out, algo_opts=["--cram_options", "version=3.0,reads_per_slice=200"])
        # Our reader with only the .bai beside the file.
        bai_only = self.path("bai_only")
        os.makedirs(bai_only, exist_ok=True)
        shutil.copy(out, os.path.join(bai_only, "o.cram"))
        shutil.copy(out + ".bai", os.path.join(bai_only, "o.cram.bai"))
        for region in random_regions(25, 14):
            want = columns(sam(self.peer["3.0"], region))
            self.assertEqual(columns(sam(out, region)), want, "samtools with our .crai: " + region)
            p = common.run([PROBE, "bam-view", "-r", REF, os.path.join(bai_only, "o.cram"), region], check=True)
            self.assertEqual(columns(p.out), want, "our reader with the .bai: " + region)

    def test_slices_of_several_references(self):
        # With multi_ref_per_slice=1 slices carry reference id -2; their .crai lines are one per
        # reference met.
        out = self.path("multi.cram")
        self.write(out, algo_opts=["--cram_options", "version=3.0,multi_ref_per_slice=1"])
        for line in gzip.decompress(open(out + ".crai", "rb").read()).decode().splitlines():
            self.assertGreaterEqual(int(line.split("\t")[0]), -1, line)
        for region in random_regions(8, 3):
            self.assertEqual(columns(sam(out, region)), columns(sam(self.peer["3.0"], region)), region)

    def test_thread_counts_give_the_same_file_and_continuous_counters(self):
        # Ten reads per slice give the step of reads without coordinates, encoded on the task
        # pool, two containers.
        for inp, opts in [(A, ["--cram_options", "version=3.0,reads_per_slice=300"]), (LONG, []), (A, []),
                          (A, ["--cram_options", "version=3.0,reads_per_slice=10"])]:
            outs = []
            for t in (1, 8):
                out = self.path("t%d.cram" % t)
                self.write(out, inp=inp, threads=t, algo_opts=opts)
                outs.append(out)
            self.assertEqual(sam(outs[0]), sam(outs[1]))
            # Byte-identical after the header (whose @PG line holds the command line).
            data = []
            for out in outs:
                with open(out, "rb") as f:
                    raw = f.read()
                data.append(raw[containers(out)[0][0]:])
            self.assertTrue(data[0] == data[1], "byte-identical output of %s %s" % (inp, opts))
            for out in outs:
                cs = containers(out)
                self.assertGreater(len(cs), 1 if opts else 0)
                total = 0
                for offset, counter, nrec in cs:
                    self.assertEqual(counter, total, "container at %d" % offset)
                    total += nrec
                self.assertEqual(total, int(subprocess.run(["samtools", "view", "-c", inp], capture_output=True,
                                                           check=True, text=True).stdout))

    def test_output_in_a_sub_folder(self):
        sub = self.path("sub")
        os.makedirs(sub, exist_ok=True)
        # A file of the link name beside the index must survive.
        keep = os.path.join(sub, "o.cram.crai.gz")
        with open(keep, "w") as f:
            f.write("user data\n")
        cwd = self.path("elsewhere")
        os.makedirs(cwd, exist_ok=True)
        p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", A, "--algo", "ReadWriter", "../sub/o.cram"], cwd=cwd)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(sorted(os.listdir(sub)), ["o.cram", "o.cram.bai", "o.cram.crai", "o.cram.crai.gz"])
        self.assertEqual(os.listdir(cwd), [])
        with open(keep) as f:
            self.assertEqual(f.read(), "user data\n")
        self.assertEqual(columns(sam(os.path.join(sub, "o.cram"), "chr2")), columns(sam(self.peer["2.1"], "chr2")))

    def test_errors(self):
        out = self.path("err.cram")
        p = common.run([DRIVER, "-t", "2", "-i", A, "--algo", "ReadWriter", out])
        self.assertEqual(p.returncode, 1)
        self.assertIn("CramWriter: cram output requires reference", p.err)
        p = self.write(out, algo_opts=["--cram_options", "version=3.0,nonsense=1"], check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("Unknown cram option key nonsense\n", p.err)
        self.assertIn("\tversion\n", p.err)
        self.assertIn("cram option parsing error", p.err)
        self.assertFalse(os.path.exists(out))
        # The refusal is followed by a line naming the option and what is wrong with it.
        for text, fault in (("foo=bar", "unknown key foo"), ("version=3.0,nonsense=1", "unknown key nonsense"),
                            ("reads_per_slice=many", "invalid value many of reads_per_slice")):
            with self.subTest(cram_options=text):
                p = self.write(out, algo_opts=["--cram_options", text], check=False)
                self.assertEqual(p.returncode, 1)
                self.assertTrue(p.err.endswith("cram option parsing error\nReadWriter --cram_options %s: %s (the "
                                               "supported keys are listed above)\n" % (text, fault)), p.err)
                self.assertFalse(os.path.exists(out))
        # A version the codec is not to write is refused when the output opens, leaving no file.
        p = self.write(out, algo_opts=["--cram_options", "version=4.0"], check=False)
        self.assertEqual(p.returncode, 1)
        self.assertIn("Unknown version string; use 1.0, 2.0, 2.1 or 3.0\ncram set option error\n", p.err)
        self.assertFalse(os.path.exists(out))
        # A full disk while merging and an index that cannot be written fail the run.
        def limit():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (600_000, 600_000))

        full = self.path("full.cram")
        p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", A, "--algo", "ReadWriter", full], preexec_fn=limit)
        self.assertGreater(p.returncode, 0, p.err)
        self.assertRegex(p.err, "CramWriter: failed to merge tmp file %s/[.]steps-[0-9]+-[^/]+-full[.]cram/full[.]cram_"
                         % re.escape(self.dir))
        self.assertFalse(os.path.exists(full))
        blocked = self.path("blocked.cram")
        os.makedirs(blocked + ".bai", exist_ok=True)
        p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", A, "--algo", "ReadWriter", blocked])
        self.assertEqual(p.returncode, 1, p.err)
        self.assertIn("Failed to create index file " + blocked + ".bai", p.err)
        self.assertFalse(os.path.exists(blocked))
        # Options are ignored for BAM output.
        self.write(self.path("opts.bam"), algo_opts=["--cram_options", "nonsense=1"])


if __name__ == "__main__":
    common.main()

"""End-to-end tests of hostile input on the read path: each class of bad option, file or record ends the run with exit 1, one line naming the problem, and no file that passes for the output."""
import gzip
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import time
import unittest

import common
import fuzz_read_path

DRIVER = common.binary("driver")
PROBE = common.binary("probe")
REF = common.fixture("ref.fa")
A = common.fixture("a.bam")
WORK = common.workdir("hostile")


def hostile(name):
    return common.fixture(os.path.join("hostile", name))


def quickcheck(path):
    """True when samtools takes path for a complete alignment file."""
    return subprocess.run(["samtools", "quickcheck", path], stderr=subprocess.DEVNULL).returncode == 0


def count(path, region=None):
    args = ["samtools", "view", "-c", path] + ([region] if region else [])
    return int(common.run(args, check=True).out)


class Case(unittest.TestCase):
    def expect_failure(self, cmd, fragment, output=None, timeout=10, preexec=None):
        """Runs cmd; asserts exit 1 (not a signal) within timeout, the fragment on standard
        error, and that nothing passing for the output is left. A sanitizer build gets common.TIMEOUT_SCALE
        times as long."""
        timeout *= common.TIMEOUT_SCALE
        start = time.time()
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, cwd=WORK,
                           preexec_fn=preexec)
        err = p.stderr.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 1, err[-2000:])
        self.assertLess(time.time() - start, timeout)
        self.assertIn(fragment, err)
        if output:
            self.assertFalse(os.path.exists(output) and quickcheck(output), output)
        return err

    def leftovers(self):
        return sorted(os.listdir(WORK))


class Options(Case):
    """Option values that are not whole numbers, or not sane ones, end the run before it starts."""
    CASES = [
        (["-t", "1x"], "Invalid thread count 1x\n"),
        (["-t", ""], "Invalid thread count \n"),
        (["-t", "99999999999999999999"], "Invalid thread count 99999999999999999999\n"),
        (["--interval_padding", "abc"], "Invalid --interval_padding abc\n"),
        (["--interval_padding", "10k"], "Invalid --interval_padding 10k\n"),
        (["--scheduler_capacity", "0"], "Invalid --scheduler_capacity 0\n"),
        (["--shard_group_chr_num", "x"], "Invalid --shard_group_chr_num x\n"),
        (["--debug", "1.5"], "Invalid --debug 1.5\n"),
        (["--progress", "yes"], "Invalid --progress yes\n"),
        (["--shard_param", "-1/-1"], "Invalid --shard_param -1/-1, step and window lengths must be positive\n"),
        (["--shard_param", "1000/x"], "Invalid --shard_param 1000/x, step and window lengths must be positive\n"),
        (["--shard_param", "1e6"], "Invalid --shard_param 1e6, step and window lengths must be positive\n"),
        (["--scheduler_memory_capacity", "-1"], "Invalid scheduler_memory_capacity -1\n"),
        (["--scheduler_memory_capacity", "0"], "Invalid scheduler_memory_capacity 0\n"),
        (["--scheduler_memory_capacity", "-5G"], "Invalid scheduler_memory_capacity -5G\n"),
        (["--scheduler_memory_capacity", ""], "Invalid scheduler_memory_capacity \n"),
    ]

    def test_bad_numbers_exit_1_with_the_option_named(self):
        for args, text in self.CASES:
            with self.subTest(args=args):
                out = os.path.join(WORK, "opt.bam")
                err = self.expect_failure([DRIVER, "-r", REF, "-i", A] + args + ["--algo", "ReadWriter", out],
                                          text, out)
                self.assertEqual(err, text)

    def test_output_names_checked_before_anything_is_opened(self):
        before = self.leftovers()
        for name, text in (("", "ReadWriter: empty output file name"),
                           (WORK, "ReadWriter: output file %s is a folder" % WORK),
                           ("sub/", "ReadWriter: output file sub/ is a folder")):
            with self.subTest(name=name):
                self.expect_failure([DRIVER, "-r", REF, "-i", A, "--algo", "ReadWriter", name], text)
                self.assertEqual(self.leftovers(), before)

    def test_thread_counts_bounded_in_the_probe(self):
        for cmd in ([PROBE, "bgzf-compress", REF, os.path.join(WORK, "x.gz"), "--threads", "100000"],
                    [PROBE, "bgzf-compress", REF, os.path.join(WORK, "x.gz"), "--threads", "4x"],
                    [PROBE, "bam-rewrite", A, os.path.join(WORK, "x.bam"), "--threads", "-2"]):
            with self.subTest(cmd=cmd[1:]):
                self.expect_failure(cmd, "invalid thread count")


class Intervals(Case):
    def test_repeated_intervals_add_up(self):
        one = os.path.join(WORK, "union1.bam")
        two = os.path.join(WORK, "union2.bam")
        common.run([DRIVER, "-r", REF, "-i", A, "--interval", "chr1:1-20000", "--interval", "chr2:5001-9000",
                    "--algo", "ReadWriter", one], check=True)
        common.run([DRIVER, "-r", REF, "-i", A, "--interval", "chr1:1-20000,chr2:5001-9000",
                    "--algo", "ReadWriter", two], check=True)
        n = count(one)
        self.assertEqual(n, count(two))
        self.assertGreater(n, count(one, "chr1:1-20000"))
        # A file and a region string add up too.
        bed = os.path.join(WORK, "one.bed")
        with open(bed, "w") as f:
            f.write("chr1\t0\t20000\n")
        three = os.path.join(WORK, "union3.bam")
        common.run([DRIVER, "-r", REF, "-i", A, "--interval", bed, "--interval", "chr2:5001-9000",
                    "--algo", "ReadWriter", three], check=True)
        self.assertEqual(count(three), n)

    def test_files_that_are_not_text_are_refused(self):
        binary = os.path.join(WORK, "binary.bed")
        with open(binary, "wb") as f:
            f.write(b"chr1\t0\t100\n\x00\x01\x02")
        # (A line past the bound keeps its head and is read: test_side_text.py.)
        for path, text in (("/dev/zero", "File /dev/zero is not a text file: line 1 holds a NUL byte"),
                           (binary, "binary.bed is not a text file: line 2 holds a NUL byte")):
            with self.subTest(path=path):
                out = os.path.join(WORK, "iv.bam")
                self.expect_failure([DRIVER, "-r", REF, "-i", A, "--interval", path, "--algo", "ReadWriter", out],
                                    text, out)
                self.expect_failure([PROBE, "intervals", path], text)


class ReadPath(Case):
    """Faulty records, indexes and references end the run naming the file (and the read)."""
    CASES = [
        ("past_end.bam", REF, "past_end.bam: read a:02892 at chr1:2300051 lies past the end of chr1"),
        ("past_end_last.bam", REF, "past_end_last.bam: read a:00468 at chr1:2300051 lies past the end of chr1"),
        ("moved_back.bam", REF, "moved_back.bam: read a:02174 at chr2:206113 is not sorted"),
        # The reads after a read moved far on are met (not skipped by the next region's index query).
        ("moved_forward.bam", REF, "moved_forward.bam: read a:02856 at chr1:92723 is not sorted"),
        ("cigar9.bam", REF, "cigar9.bam: CIGAR operation code above 8 (read a:00326)"),
        ("bad_tid.bam", REF, "bad_tid.bam: reference id out of range (read a:01915)"),
        ("zero_refs.bam", REF, "zero_refs.bam.bai does not match %s: 3 references in the index, 0 in the header"
         % hostile("zero_refs.bam")),
        ("bai_beyond.bam", REF, "bai_beyond.bam.bai does not match %s: an offset lies beyond the end of the file"
         % hostile("bai_beyond.bam")),
        ("bai_misaligned.bam", REF, "Failed to read from %s" % hostile("bai_misaligned.bam")),
        ("mpos_bad.bam", REF, "mpos_bad.bam: negative mate position (read "),
        ("csi_only.bam", REF, "Failed to load index file %s.bai: only .bai indexes are read, and %s has a .csi index"
         % (hostile("csi_only"), hostile("csi_only.bam"))),
        ("base.bam", hostile("ref_crlf.fa"), "%s does not match %s at chr1" % (hostile("ref_crlf.fa.fai"),
                                                                              hostile("ref_crlf.fa"))),
        # bgzip's copy of the reference with the .fai and .gzi samtools makes for it
        ("base.bam", os.path.join(WORK, "ref.fa.gz"),
         "Failed to read FASTA file %s: it is compressed, and the reference is read as uncompressed FASTA with its "
         ".fai index; decompress it (bgzip -d or gunzip) and index the result (samtools faidx)\nInvalid input file\n"
         % os.path.join(WORK, "ref.fa.gz")),
    ]

    @classmethod
    def setUpClass(cls):
        gz = os.path.join(WORK, "ref.fa.gz")
        with open(gz, "wb") as f:
            subprocess.run(["bgzip", "-c", REF], stdout=f, check=True)
        common.run(["samtools", "faidx", gz], check=True)

    def test_each_fault_exits_1_naming_file_and_read(self):
        for name, ref, text in self.CASES:
            for threads in ("1", "4"):
                with self.subTest(input=name, threads=threads):
                    out = os.path.join(WORK, "read_path.cram")
                    before = self.leftovers()
                    self.expect_failure([DRIVER, "-t", threads, "-r", ref, "-i", hostile(name),
                                         "--algo", "ReadWriter", out], text, out)
                    self.assertEqual(self.leftovers(), before)

    def test_sound_twin_copies_every_record(self):
        # The fault files are base.bam with one value changed: base.bam itself goes through whole,
        # and so does a read whose mate position is below -1 without a mate reference.
        for name in ("base.bam", "mpos_free.bam"):
            with self.subTest(input=name):
                out = os.path.join(WORK, "copy_" + name)
                common.run([DRIVER, "-t", "4", "-r", REF, "-i", hostile(name), "--algo", "ReadWriter", out],
                           check=True)
                self.assertEqual(common.run(["samtools", "view", out], check=True).out,
                                 common.run(["samtools", "view", hostile(name)], check=True).out)


class DamagedBinNumbers(Case):
    def first_bins(self, bai):
        """(reference, bin, byte offset of its number) of the first bin of every reference."""
        n_ref = struct.unpack_from("<i", bai, 4)[0]
        p, out = 8, []
        for ref in range(n_ref):
            n_bin = struct.unpack_from("<i", bai, p)[0]
            p += 4
            for k in range(n_bin):
                number, n_chunk = struct.unpack_from("<Ii", bai, p)
                if k == 0:
                    out.append((ref, number, p))
                p += 8 + 16 * n_chunk
            p += 4 + 8 * struct.unpack_from("<i", bai, p)[0]
        return out

    def test_one_damaged_byte_never_loses_reads(self):
        # One byte of a bin number changed files the bin's reads under another number: a number outside
        # the binning scheme, one met twice or one that does not fit the linear index refuses the index,
        # naming it; a bin moved into one of its parents still reads every record.
        base = hostile("base.bam")
        bam = os.path.join(WORK, "bins.bam")
        shutil.copyfile(base, bam)
        whole = common.run(["samtools", "view", base], check=True).out
        bai = open(base + ".bai", "rb").read()
        refused = 0
        for ref, number, at in self.first_bins(bai):
            for byte, bit in ((0, 1), (0, 4), (0, 64), (1, 1), (1, 2), (2, 1), (3, 128)):
                with self.subTest(reference=ref, bin=number, byte=byte, bit=bit):
                    damaged = bytearray(bai)
                    damaged[at + byte] ^= bit
                    with open(bam + ".bai", "wb") as f:
                        f.write(damaged)
                    out = os.path.join(WORK, "bins_copy.bam")
                    for f in (out, out + ".bai"):
                        if os.path.exists(f):
                            os.remove(f)
                    p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", bam, "--algo", "ReadWriter", out])
                    if p.returncode == 0:
                        self.assertEqual(common.run(["samtools", "view", out], check=True).out, whole)
                        continue
                    refused += 1
                    self.assertEqual(p.returncode, 1, p.err)
                    self.assertRegex(p.err, r"^Incorrect bam index file format: %s\.bai \((bin \d+|the first record "
                                            r"of window \d+) of reference %d " % (re.escape(bam), ref))
                    self.assertEqual(len(p.err.splitlines()), 1, p.err)
                    self.assertFalse(os.path.exists(out))
        self.assertGreaterEqual(refused, 18)


class VariantIndexes(Case):
    def test_offsets_beyond_the_data_are_refused(self):
        gz = common.fixture("variants.vcf.gz")
        vcf = os.path.join(WORK, "beyond.vcf.gz")
        shutil.copyfile(gz, vcf)
        tbi = bytearray(gzip.open(gz + ".tbi").read())
        # The first chunk of the first contig (after the 36-byte header and the names block).
        names = struct.unpack_from("<i", tbi, 32)[0]
        p = 36 + names + 4 + 8
        struct.pack_into("<Q", tbi, p, (os.path.getsize(vcf) + 70000) << 16)
        with open(vcf + ".tbi", "wb") as f:
            f.write(fuzz_read_path.bgzf_stored(bytes(tbi)))
        self.expect_failure([PROBE, "vcf-index-query", vcf, "chr1:1-100000"],
                            "Failed to load indices from tabix file %s.tbi: contig chr1 has an offset beyond the end of %s"
                            % (vcf, vcf))
        plain = os.path.join(WORK, "beyond.vcf")
        with open(plain, "wb") as f:
            f.write(gzip.open(gz).read())
        common.run([PROBE, "vcf-index", plain], check=True)
        idx = bytearray(open(plain + ".idx", "rb").read())
        # The last 8 bytes are the end offset of the last contig's last bin.
        struct.pack_into("<q", idx, len(idx) - 8, os.path.getsize(plain) + 1)
        open(plain + ".idx", "wb").write(bytes(idx))
        self.expect_failure([PROBE, "vcf-index-query", plain, "chr3:1-100000"],
                            "has an offset beyond the end of %s" % plain)


class Resources(Case):
    def test_running_out_of_threads_or_memory_is_one_line(self):
        out = os.path.join(WORK, "limited.bam")
        # Sanitizer builds reserve more address space than the limit allows at start (the
        # runtime may fail to load, or crash before it can say so); they cannot run this case.
        with open(DRIVER, "rb") as f:
            if any(s in f.read() for s in (b"__asan_init", b"__tsan_init")):
                self.skipTest("sanitizer build")

        def few_threads():
            resource.setrlimit(resource.RLIMIT_AS, (200 << 20, 200 << 20))

        p = subprocess.run([DRIVER, "-t", "64", "-r", REF, "-i", A, "--algo", "ReadWriter", out],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, preexec_fn=few_threads)
        err = p.stderr.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 1, err[-2000:])
        # One line says what ran out (a progress line of another thread may follow it). Which allocation fails
        # first depends on the timing of the threads: starting one, or opening or re-opening an input.
        self.assertRegex(err, re.compile(r"^((Cannot start the run's threads: )?Out of (memory|system resources)"
                                         r"|Failed to (re-)?open .*: Cannot allocate memory$)", re.M))
        self.assertFalse(os.path.exists(out))
        self.assertFalse([f for f in self.leftovers() if f.startswith(".")])


class OutputFiles(Case):
    """Outputs appear only complete; nothing the run did not make is replaced or removed."""

    def setUp(self):
        self.dir = os.path.join(WORK, "files_" + self._testMethodName)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        for name in ("ref.fa", "ref.fa.fai", "a.bam", "a.bam.bai"):
            shutil.copyfile(common.fixture(name), os.path.join(self.dir, name))

    def local(self, name):
        return os.path.join(self.dir, name)

    def run_writer(self, out, extra=(), **kw):
        return subprocess.run([DRIVER, "-t", "4", "-r", self.local("ref.fa"), "-i", self.local("a.bam")] + list(extra)
                              + ["--algo", "ReadWriter", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              cwd=self.dir, **kw)

    def test_success_leaves_output_and_index_only(self):
        for out in ("o.bam", "o.cram"):
            with self.subTest(out=out):
                p = self.run_writer(out, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr[-2000:])
                index = ".bai" if out.endswith(".bam") else ".crai"
                self.assertIn(out + index, os.listdir(self.dir))
                self.assertTrue(quickcheck(self.local(out)))
                self.assertFalse([f for f in os.listdir(self.dir) if f.startswith(".")])

    def test_files_the_run_reads_are_refused_as_outputs(self):
        before = {n: open(self.local(n), "rb").read() for n in os.listdir(self.dir)}
        for name in ("ref.fa", "ref.fa.fai", "a.bam", "a.bam.bai", "../" + os.path.basename(self.dir) + "/ref.fa"):
            with self.subTest(output=name):
                self.expect_failure([DRIVER, "-r", self.local("ref.fa"), "-i", self.local("a.bam"), "--algo",
                                     "ReadWriter", self.local(name)], "output file is also an input: ")
        # A link to an input is the same file under another name.
        os.symlink(self.local("a.bam.bai"), self.local("link.bai"))
        self.expect_failure([DRIVER, "-r", self.local("ref.fa"), "-i", self.local("a.bam"), "--algo", "ReadWriter",
                             self.local("link.bai")], "output file is also an input: ")
        for n, data in before.items():
            self.assertEqual(open(self.local(n), "rb").read(), data, n)

    def test_files_at_the_old_step_names_stay(self):
        others = {}
        for k in range(6):
            path = self.local("o.bam_%d" % k)
            with open(path, "w") as f:
                f.write("another user's file %d\n" % k)
            others[path] = open(path).read()
        os.symlink(self.local("ref.fa"), self.local("o.bam_6"))
        p = self.run_writer("o.bam", timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr[-2000:])
        for path, text in others.items():
            self.assertEqual(open(path).read(), text)
        self.assertTrue(os.path.islink(self.local("o.bam_6")))
        self.assertEqual(count(self.local("o.bam")), count(self.local("a.bam")))

    def test_output_over_an_older_file_takes_only_its_name(self):
        # The older output (and its index) are replaced; another name of the same file keeps
        # the old bytes.
        for name in ("o.bam", "o.bam.bai"):
            with open(self.local("old_" + name), "w") as f:
                f.write("older file\n")
            os.link(self.local("old_" + name), self.local(name))
        p = self.run_writer("o.bam", timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr[-2000:])
        self.assertTrue(quickcheck(self.local("o.bam")))
        self.assertEqual(count(self.local("o.bam"), "chr1"), count(self.local("a.bam"), "chr1"))
        for name in ("o.bam", "o.bam.bai"):
            self.assertEqual(open(self.local("old_" + name)).read(), "older file\n")
        self.assertFalse([f for f in os.listdir(self.dir) if f.startswith(".")])

    def test_failed_run_keeps_the_previous_output(self):
        # A finished output from an earlier run stays as it was when a later run fails.
        p = self.run_writer("o.bam", timeout=60)
        self.assertEqual(p.returncode, 0)
        old = open(self.local("o.bam"), "rb").read(), open(self.local("o.bam.bai"), "rb").read()
        shutil.copyfile(hostile("moved_back.bam"), self.local("bad.bam"))
        shutil.copyfile(hostile("moved_back.bam.bai"), self.local("bad.bam.bai"))
        self.expect_failure([DRIVER, "-t", "4", "-r", self.local("ref.fa"), "-i", self.local("bad.bam"), "--algo",
                             "ReadWriter", self.local("o.bam")], "is not sorted")
        self.assertEqual((open(self.local("o.bam"), "rb").read(), open(self.local("o.bam.bai"), "rb").read()), old)
        self.assertFalse([f for f in os.listdir(self.dir) if f.startswith(".")])

    def test_terminated_run_leaves_nothing_that_passes_for_the_output(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            for delay in (0.05, 0.15):
                with self.subTest(signal=sig, delay=delay):
                    out = self.local("killed.bam")
                    for f in (out, out + ".bai"):
                        if os.path.exists(f):
                            os.remove(f)
                    p = subprocess.Popen([DRIVER, "-t", "2", "-r", self.local("ref.fa"), "-i", self.local("a.bam"),
                                          "--algo", "ReadWriter", out], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                    time.sleep(delay)
                    p.send_signal(sig)
                    p.wait(timeout=30)
                    # An output is there only when it was renamed into place whole (the run
                    # may have got that far before the signal came).
                    if p.returncode == 0 or os.path.exists(out):
                        self.assertEqual(count(out), count(self.local("a.bam")))
                    self.assertFalse([f for f in os.listdir(self.dir) if f.startswith(".")])


if __name__ == "__main__":
    common.main()

"""End-to-end checks of CRAM input: region views against samtools, traces and copies through the driver equal to BAM runs, index choice, option and reference errors."""
import os
import re
import shutil
import subprocess
import unittest

from common import binary, fixture, main, run, workdir

WORK = workdir("cram_read")
REF = fixture("ref.fa")
CRAMS = ("a.cram", "a30.cram", "a31.cram", "a_slices.cram", "a_multiref.cram")


def fold_cigar(cigar):
    """CRAM keeps no =/X operations: they come back as M."""
    if cigar == "*":
        return cigar
    out = []
    for n, op in re.findall(r"(\d+)([MIDNSHP=XB])", cigar):
        op = "M" if op in "=X" else op
        if out and out[-1][1] == op:
            out[-1][0] += int(n)
        else:
            out.append([int(n), op])
    return "".join("%d%s" % (n, op) for n, op in out)


def driver_trace(path, threads, name, extra=(), algo_extra=("--no_coor",), env=None, reference=REF):
    """Runs _ReadTrace over one input (or a list of inputs); returns (process, trace text)."""
    out = os.path.join(WORK, name)
    if os.path.exists(out):
        os.remove(out)
    cmd = [binary("driver-testalgos"), "-t", str(threads)]
    if reference:
        cmd += ["-r", reference]
    for one in (path if isinstance(path, list) else [path]):
        cmd += ["-i", one]
    cmd += list(extra) + ["--algo", "_ReadTrace"] + list(algo_extra) + [out]
    p = run(cmd, env=env)
    text = ""
    if os.path.exists(out):
        with open(out) as f:
            text = f.read()
    return p, text


def first11(text):
    return ["\t".join(l.split("\t")[:11]) for l in text.splitlines()]


class CramView(unittest.TestCase):
    """probe bam-view decodes whole files and regions as samtools does."""

    def test_regions_match_samtools(self):
        regions = [None, "chr1:100000-200000", "chr2", "chr3:1-50000", "*", "chr1:2299000-2300000",
                   "chr2:500001-500600"]
        for name in CRAMS:
            for region in regions:
                with self.subTest(cram=name, region=region):
                    extra = [region] if region else []
                    want = run(["samtools", "view", "-T", REF, fixture(name)] + extra, check=True).out
                    got = run([binary("probe"), "bam-view", "-r", REF, fixture(name)] + extra, check=True).out
                    self.assertEqual(first11(got), first11(want))
                    if region in (None, "chr1:100000-200000", "*"):
                        self.assertGreater(len(first11(got)), 0)


class CramThroughDriver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The same reads as a BAM, as samtools decodes them from the CRAM.
        cls.bam = os.path.join(WORK, "from_cram.bam")
        run(["samtools", "view", "-b", "-T", REF, "-o", cls.bam, fixture("a.cram")], check=True)
        run(["samtools", "index", cls.bam], check=True)

    def test_trace_equals_the_bam_run(self):
        _, want = driver_trace(self.bam, 4, "bam_t4.txt")
        self.assertGreater(len(want.splitlines()), 8000)
        for name in CRAMS:
            for threads in (1, 4):
                with self.subTest(cram=name, threads=threads):
                    p, got = driver_trace(fixture(name), threads, "%s_t%d.txt" % (name, threads))
                    self.assertEqual(p.returncode, 0, p.err)
                    self.assertEqual(got, want)

    def test_trace_equals_the_original_bam_with_folded_cigars(self):
        _, original = driver_trace(fixture("a.bam"), 4, "orig_t4.txt")
        _, got = driver_trace(fixture("a.cram"), 4, "cram_fold.txt")
        folded = []
        for line in original.splitlines():
            f = line.split("\t")
            if len(f) == 5:
                f[4] = fold_cigar(f[4])
            folded.append("\t".join(f))
        self.assertEqual(got.splitlines(), folded)

    def test_small_windows_and_intervals(self):
        # Many short windows, and intervals that jump within and between contigs.
        for extra in (["--shard_param", "100000/300"], ["--interval", fixture("targets.bed")],
                      ["--interval", "chr1:5000-6000,chr1:6100-9000,chr1:400000-400100,chr2"]):
            with self.subTest(extra=extra):
                _, want = driver_trace(self.bam, 3, "bam_x.txt", extra)
                p, got = driver_trace(fixture("a_slices.cram"), 3, "cram_x.txt", extra)
                self.assertEqual(p.returncode, 0, p.err)
                self.assertEqual(got, want)

    def test_cram_merged_with_bam_inputs(self):
        _, want = driver_trace([self.bam, fixture("b.bam")], 4, "mixed_bam.txt")
        p, got = driver_trace([fixture("a30.cram"), fixture("b.bam")], 4, "mixed_cram.txt")
        self.assertEqual(p.returncode, 0, p.err)
        self.assertGreater(len(got.splitlines()), 9000)
        self.assertEqual(got, want)

    def test_report_has_no_reads_line(self):
        p, _ = driver_trace(fixture("a.cram"), 2, "report.txt")
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("\nalgo: _ReadTrace\n", p.err)
        self.assertNotIn("\nreads: ", p.err)
        p, _ = driver_trace(self.bam, 2, "report_bam.txt")
        self.assertIn("\nreads: ", p.err)

    def test_debug_lines_leave_out_the_read_count(self):
        p, _ = driver_trace(fixture("a.cram"), 2, "debug.txt", ["--debug", "1"])
        self.assertEqual(p.returncode, 0, p.err)
        lines = [l for l in p.err.splitlines() if " finished in " in l]
        self.assertGreater(len(lines), 0)
        for line in lines:
            self.assertNotIn(" reads, ", line)

    def test_readwriter_copies_the_records(self):
        want = first11(run(["samtools", "view", "-T", REF, fixture("a.cram")], check=True).out)
        outputs = {}
        for threads in (1, 8):
            out = os.path.join(WORK, "copy_t%d.bam" % threads)
            p = run([binary("driver"), "-t", str(threads), "-r", REF, "-i", fixture("a.cram"),
                     "--algo", "ReadWriter", out])
            self.assertEqual(p.returncode, 0, p.err)
            outputs[threads] = run(["samtools", "view", out], check=True).out
            self.assertEqual(first11(outputs[threads]), want)
        self.assertEqual(outputs[1], outputs[8])


class CramIndexChoice(unittest.TestCase):
    def copy_cram(self, name, suffixes):
        d = os.path.join(WORK, "idx_" + name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        path = os.path.join(d, "x.cram")
        shutil.copy(fixture("a.cram"), path)
        for s in suffixes:
            shutil.copy(fixture("a.cram" + s), path + s)
        return path

    def test_missing_index(self):
        path = self.copy_cram("none", [])
        p, _ = driver_trace(path, 1, "noidx.txt")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.err.startswith("failed to find index file, either .crai or .bai\n"
                                         "looked for %s.crai and %s.bai; `samtools index %s` makes one\n"
                                         % (path, path, path)), p.err)
        # Sorted by name, a file can have no index: that is what is said.
        byname = os.path.join(os.path.dirname(path), "byname.cram")
        subprocess.run(["samtools", "sort", "-n", "-O", "cram", "--reference", REF, "-o", byname, fixture("a.cram")],
                       check=True)
        p, _ = driver_trace(byname, 1, "byname.txt")
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.err, "%s is not coordinate-sorted (@HD SO:queryname): `samtools sort %s` orders it by "
                                "position, then `samtools index` makes its index\n" % (byname, byname))

    def test_damaged_crai(self):
        path = self.copy_cram("bad", [])
        for body in ("0\t1\t2\n", "7\t1\t100\t500\t10\t100\n", "0\t1\t100\t500\t10\t100\n1\t1\t9\t900\t10\t1\n"
                     "0\t200\t100\t1500\t10\t100\n"):
            with self.subTest(body=body):
                with open(path + ".crai", "w") as f:
                    f.write(body)
                p, _ = driver_trace(path, 1, "badidx.txt")
                self.assertEqual(p.returncode, 1)
                self.assertTrue(p.err.startswith("failed to load index file %s.crai, " % path), p.err)

    def test_crai_first_switch(self):
        # A .bai beside the .crai is only used when cram_index_crai_first is 0; a broken .bai
        # shows which one was read.
        path = self.copy_cram("both", [".crai"])
        with open(path + ".bai", "wb") as f:
            f.write(b"not an index")
        p, _ = driver_trace(path, 1, "both.txt")
        self.assertEqual(p.returncode, 0, p.err)
        env = dict(os.environ, cram_index_crai_first="0")
        p, _ = driver_trace(path, 1, "both0.txt", env=env)
        self.assertEqual(p.returncode, 1)
        self.assertIn("Incorrect bam index file format", p.err)
        env["cram_index_crai_first"] = "zero"
        p, _ = driver_trace(path, 1, "bothbad.txt", env=env)
        self.assertEqual(p.returncode, 1)
        self.assertIn("Invalid cram_index_crai_first zero\n", p.err)


class CramErrors(unittest.TestCase):
    def test_input_without_reference(self):
        p, _ = driver_trace(fixture("a.cram"), 1, "noref.txt", reference=None)
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.err.startswith("cram input needs reference\n"), p.err)

    def test_option_errors_print_the_key_list(self):
        keys = sorted({"verbose", "decode_md", "ignore_md5", "slice_bam_cache_max", "ignore_crc32", "prefix",
                       "reads_per_slice", "slices_per_container", "bases_per_container", "embed_ref", "no_ref",
                       "use_bzip2", "use_rans", "use_lzma", "version", "multi_ref_per_slice", "compression_level"})
        listing = "supported cram options as key/value pairs, separated by \",\":\n" + "".join("\t%s\n" % k for k in keys)
        for text, first in (("use_igzip=1", "Unknown cram option key use_igzip\n"),
                            ("decode_md=0,zzz", "Unknown cram option key zzz\n"),
                            ("decode_md=2", "Invalid cram option decode_md value 2\n"),
                            ("verbose=x", "Invalid cram option verbose value x\n")):
            with self.subTest(text=text):
                p, _ = driver_trace(fixture("a.cram"), 1, "opt.txt", ["--cram_read_options", text])
                self.assertEqual(p.returncode, 1)
                self.assertTrue(p.err.startswith(first + listing), p.err)

    def test_read_options_accepted(self):
        for text in ("decode_md=0", "ignore_md5", "verbose=1,slice_bam_cache_max=10,ignore_crc32=1",
                     "reads_per_slice=5,version=3.0"):
            with self.subTest(text=text):
                p, _ = driver_trace(fixture("a.cram"), 2, "optok.txt", ["--cram_read_options", text])
                self.assertEqual(p.returncode, 0, p.err)

    def test_changed_reference_bases_fail_the_md5_check(self):
        bad = os.path.join(WORK, "changed.fa")
        swap = str.maketrans("ACGTacgt", "CGTAcgta")
        with open(REF) as src, open(bad, "w") as dst:
            for i, line in enumerate(src):
                dst.write(line if line.startswith(">") or i % 50 != 3 else line.translate(swap))
        run(["samtools", "faidx", bad], check=True)
        p, _ = driver_trace(fixture("a.cram"), 2, "md5.txt", reference=bad)
        self.assertNotEqual(p.returncode, 0)
        self.assertRegex(p.err, re.compile("md5.*mismatch", re.I))
        p, got = driver_trace(fixture("a.cram"), 2, "md5ok.txt", ["--cram_read_options", "ignore_md5=1"],
                              reference=bad)
        self.assertEqual(p.returncode, 0, p.err)
        _, want = driver_trace(fixture("a.cram"), 2, "md5want.txt")
        self.assertEqual(got, want)

    def test_truncated_and_damaged_files_fail_cleanly(self):
        with open(fixture("a.cram"), "rb") as f:
            data = f.read()
        cases = {"cut_mid": data[: len(data) // 2], "cut_eof": data[:-38],
                 "flipped": data[:5000] + bytes(b ^ 0x5A for b in data[5000:5400]) + data[5400:]}
        for name, body in cases.items():
            with self.subTest(case=name):
                path = os.path.join(WORK, name + ".cram")
                with open(path, "wb") as f:
                    f.write(body)
                shutil.copy(fixture("a.cram.crai"), path + ".crai")
                p = run([binary("probe"), "bam-view", "-r", REF, path])
                self.assertIn(p.returncode, (1, 2), p.err)
                self.assertNotEqual(p.err.strip(), "")


if __name__ == "__main__":
    main()

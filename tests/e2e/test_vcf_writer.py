"""End-to-end checks of the VCF writers and the windowed VCF reader against bgzip, tabix and bcftools."""
import filecmp
import os
import shutil
import unittest

import common

PROBE = common.binary("probe")
DRIVER = common.binary("driver-testalgos")
REF = common.fixture("ref.fa")
CONTIGS = {"chr1": 2_300_000, "chr2": 1_200_000, "chr3": 300_000}
REGIONS = ["chr1", "chr2:100000-200000", "chr3:1-50000", "chr1:999000-1001000", "chr1:1-1",
           "chr1:2299990-2300000", "chr2:1199000-1200000", "chr3:299999-300000"]


def tabix_made(work, gz, name):
    """A copy of gz indexed by tabix itself."""
    copy = os.path.join(work, name)
    shutil.copyfile(gz, copy)
    common.run(["tabix", "-f", "-p", "vcf", copy], check=True)
    return copy


class VcfWriterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("vcf_writer")

    def path(self, name):
        return os.path.join(self.work, name)

    def assert_same_queries(self, ours, theirs):
        for region in REGIONS:
            a = common.run(["tabix", ours, region], check=True).out
            b = common.run(["tabix", theirs, region], check=True).out
            self.assertEqual(a, b, region)

    def run_steps(self, out, threads, *extra):
        p = common.run([DRIVER, "-t", str(threads), "-r", REF, *extra, "--algo", "_VcfSteps", *self.opts, out])
        self.assertEqual(p.returncode, 0, p.err)
        return p

    opts = ["--spacing", "7"]

    def test_copy_and_index(self):
        src = common.fixture("variants.vcf")
        out = self.path("copy.vcf.gz")
        common.run([PROBE, "vcf-copy", src, out], check=True)
        with open(src, "rb") as f:
            self.assertEqual(common.run(["bgzip", "-dc", out], check=True).stdout, f.read())
        self.assert_same_queries(out, tabix_made(self.work, out, "copy-tabix.vcf.gz"))
        # in place on a plain file: a linear index beside it
        plain = self.path("inplace.vcf")
        shutil.copyfile(src, plain)
        common.run([PROBE, "vcf-copy", plain], check=True)
        self.assertTrue(os.path.exists(plain + ".idx"))

    def test_copy_unsorted(self):
        with open(common.fixture("variants.vcf")) as f:
            lines = f.read().splitlines(True)
        body = [l for l in lines if not l.startswith("#")]
        head = [l for l in lines if l.startswith("#")]
        bad = self.path("unsorted.vcf")
        with open(bad, "w") as f:
            f.writelines(head + [body[1], body[0]] + body[2:])
        p = common.run([PROBE, "vcf-copy", bad, self.path("unsorted.vcf.gz")])
        self.assertEqual(p.returncode, 1)
        pos = body[0].split("\t")[1]
        self.assertIn("Input file %s is not sorted at line %d (chr1:%s)" % (bad, len(head) + 2, pos), p.err)

    def test_steps_output(self):
        out = self.path("steps.vcf.gz")
        p = common.run([DRIVER, "-t", "4", "-r", REF, "--algo", "_VcfSteps", out])
        self.assertEqual(p.returncode, 0, p.err)
        records = common.run(["bcftools", "view", "-H", out], check=True).out.splitlines()
        self.assertEqual(len(records), sum((n + 999) // 1000 for n in CONTIGS.values()))
        self.assertFalse([f for f in os.listdir(self.work) if f.startswith("steps.vcf.gz_")], "temporary files left")

    def test_threads_byte_identical(self):
        one, eight = self.path("t1.vcf.gz"), self.path("t8.vcf.gz")
        self.run_steps(one, 1)
        self.run_steps(eight, 8)
        self.assertTrue(filecmp.cmp(one, eight, shallow=False))
        self.assertTrue(filecmp.cmp(one + ".tbi", eight + ".tbi", shallow=False))
        self.assert_same_queries(one, tabix_made(self.work, one, "t1-tabix.vcf.gz"))

    def test_plain_output_gets_idx(self):
        out = self.path("plain.vcf")
        self.run_steps(out, 4)
        self.assertTrue(os.path.exists(out + ".idx"))
        self.assertFalse(os.path.exists(out + ".tbi"))
        gz = self.path("plain-copy.vcf.gz")
        common.run([PROBE, "vcf-copy", out, gz], check=True)
        for contig in CONTIGS:
            ours = common.run([PROBE, "vcf-windows", out, contig, "1000"], check=True).out
            self.assertEqual(ours, common.run(["tabix", gz, contig], check=True).out, contig)

    def test_sharded_runs_merged(self):
        whole = self.path("whole.vcf.gz")
        self.run_steps(whole, 4)
        parts = []
        for i, shards in enumerate([["chr1:1-1500000"], ["chr1:1500001-2300000", "chr2"], ["chr3"]]):
            part = self.path("part%d.vcf.gz" % i)
            args = []
            for s in shards:
                args += ["--shard", s]
            self.run_steps(part, 4, *args)
            parts.append(part)
        merged = self.path("merged.vcf.gz")
        p = common.run([DRIVER, "--algo", "_VcfSteps", "--merge", *parts, merged])
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(common.run(["bgzip", "-dc", merged], check=True).out,
                         common.run(["bgzip", "-dc", whole], check=True).out)
        self.assert_same_queries(merged, tabix_made(self.work, merged, "merged-tabix.vcf.gz"))

    def test_plain_files_merged(self):
        # Saved .idx files of different record densities widen their bins by different factors
        # (here 12 and 29: neither width divides the other); merging both into one contig must
        # still work, and the merged index must answer like tabix.
        parts = []
        for name, interval, spacing in (("plain-a.vcf", "chr1:1-1000000", "1000"),
                                        ("plain-b.vcf", "chr1:1000001-2300000", "3000")):
            part = self.path(name)
            p = common.run([DRIVER, "-t", "4", "-r", REF, "--interval", interval,
                            "--algo", "_VcfSteps", "--spacing", spacing, part])
            self.assertEqual(p.returncode, 0, p.err)
            parts.append(part)
        merged = self.path("plain-merged.vcf")
        p = common.run([DRIVER, "--algo", "_VcfSteps", "--merge", *parts, merged])
        self.assertEqual(p.returncode, 0, p.err)
        self.assertTrue(os.path.exists(merged + ".idx"))
        with open(parts[0]) as f:
            expect = f.read()
        with open(parts[1]) as f:
            expect += "".join(l for l in f.read().splitlines(True) if not l.startswith("#"))
        with open(merged) as f:
            got = f.read()
        self.assertEqual(got, expect)
        gz = self.path("plain-merged-tabix.vcf.gz")
        with open(gz, "wb") as f:
            f.write(common.run(["bgzip", "-c", merged], check=True).stdout)
        common.run(["tabix", "-f", "-p", "vcf", gz], check=True)
        for window in ("1000", "70000"):
            ours = common.run([PROBE, "vcf-windows", merged, "chr1", window], check=True).out
            self.assertEqual(ours, common.run(["tabix", gz, "chr1"], check=True).out, window)
        for region in ("chr1:1-5000", "chr1:999000-1010000", "chr1:1500000-1600000", "chr1:2290000-2300000"):
            ours = common.run([PROBE, "vcf-index-query", merged, region], check=True).out
            self.assertEqual(ours, common.run(["tabix", gz, region], check=True).out, region)

    def test_windows_equal_tabix(self):
        gz = common.fixture("variants.vcf.gz")
        plain = self.path("windows.vcf")
        shutil.copyfile(common.fixture("variants.vcf"), plain)
        common.run([PROBE, "vcf-copy", plain], check=True)
        for contig in CONTIGS:
            expect = common.run(["tabix", gz, contig], check=True).out
            for src in (gz, plain):
                for window in ("1000", "333"):
                    p = common.run([PROBE, "vcf-windows", src, contig, window, "--stats"], check=True)
                    self.assertEqual(p.out, expect, (src, contig, window))
                    # only the first load of the contig consults the index
                    self.assertIn("indexed 1\n", p.err)

    def test_reader_errors(self):
        v33 = self.path("v33.vcf")
        with open(v33, "w") as f:
            f.write("##fileformat=VCFv3.3\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        p = common.run([PROBE, "vcf-windows", v33, "chr1", "1000"])
        self.assertEqual(p.returncode, 1)
        self.assertIn("Unsupported format v3.3 for vcf file " + v33, p.err)

        long_vcf = self.path("long.vcf")
        with open(long_vcf, "w") as f:
            f.write("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
            f.write("chr1\t10\t.\tA\tC\t50\tPASS\t.\n")
            f.write("chr1\t20\t.\tA\tC\t50\tPASS\tX=%s\n" % ("y" * 70000))
        common.run([PROBE, "vcf-copy", long_vcf], check=True)
        env = dict(os.environ, MAX_VCF_RECORD_SIZE="64K")
        p = common.run([PROBE, "vcf-windows", long_vcf, "chr1", "1000"], env=env)
        self.assertEqual(p.returncode, 1)
        self.assertIn("Cannot handle vcf lines longer than %d" % (65536 - 25), p.err)
        env["MAX_VCF_RECORD_SIZE"] = "128k"
        p = common.run([PROBE, "vcf-windows", long_vcf, "chr1", "1000"], env=env)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(len(p.out.splitlines()), 2)

        bad = self.path("badlen.vcf")
        with open(bad, "w") as f:
            f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2300000>\n##contig=<ID=chr2,length=999>\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        p = common.run([PROBE, "vcf-contigs", REF, bad])
        self.assertEqual(p.returncode, 1)
        self.assertIn("Contig chr2 has different size in the vcf file %s than in the reference" % bad, p.err)
        common.run([PROBE, "vcf-contigs", REF, common.fixture("variants.vcf.gz"), "--report"], check=True)


if __name__ == "__main__":
    common.main()

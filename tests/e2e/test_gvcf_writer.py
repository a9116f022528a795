"""End-to-end checks of the gVCF writer: blocks across step seams, thread independence, partial files and their merge."""
import filecmp
import os
import resource
import shutil
import unittest

import common

DRIVER = common.binary("driver-testalgos")
PROBE = common.binary("probe")
REF = common.fixture("ref.fa")


def data_lines(text):
    return [l for l in text.splitlines() if l and not l.startswith("#")]


def address_limit():
    """Holds a run to 1 GiB of address space; sanitized builds reserve far more shadow memory up front."""
    with open(DRIVER, "rb") as f:
        image = f.read()
    if b"__asan_init" in image or b"__tsan_init" in image:
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


def end_of(fields):
    for item in fields[7].split(";"):
        if item.startswith("END="):
            return int(item[4:])
    return int(fields[1])


class GvcfWriterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("gvcf_writer")

    def path(self, name):
        return os.path.join(self.work, name)

    def run_blocks(self, out, threads=4, shards=(), opts=()):
        args = [DRIVER, "-t", str(threads), "-r", REF]
        for s in shards:
            args += ["--shard", s]
        p = common.run(args + ["--algo", "_GvcfBlocks", *opts, out])
        self.assertEqual(p.returncode, 0, p.err)

    def text(self, gz):
        return common.run(["bgzip", "-dc", gz], check=True).out

    def test_blocks_across_seams(self):
        out = self.path("g.g.vcf.gz")
        self.run_blocks(out)
        # bcftools reads it whole
        records = data_lines(common.run(["bcftools", "view", out], check=True).out)
        self.assertEqual(records, data_lines(self.text(out)))
        spans = []
        for line in records:
            f = line.split("\t")
            if f[4] == "<NON_REF>":
                self.assertEqual(f[8], "GT:DP:GQ:MIN_DP:PL", line)
                spans.append((f[0], int(f[1]), end_of(f)))
            else:
                self.assertTrue(f[4].endswith(",<NON_REF>"), line)
        self.assertIn(("chr1", 900001, 1050000), spans)  # one block over the 1,000,000 step seam
        # the records of each contig tile it without gaps or overlaps
        for contig, length in (("chr1", 2300000), ("chr2", 1200000), ("chr3", 300000)):
            expect = 1
            for line in records:
                f = line.split("\t")
                if f[0] != contig:
                    continue
                self.assertEqual(int(f[1]), expect, line)
                expect = end_of(f) + 1
            self.assertEqual(expect, length + 1, contig)
        # a tabix query inside a block returns that block
        hit = common.run(["tabix", out, "chr1:1000000-1000000"], check=True).out.splitlines()
        self.assertEqual([l.split("\t")[1] for l in hit], ["900001"])

    def test_band_change_at_seam(self):
        out = self.path("band.g.vcf.gz")
        self.run_blocks(out, opts=["--region", "500000", "--variants", "1,2000000"])
        spans = [(int(l.split("\t")[1]), end_of(l.split("\t"))) for l in data_lines(self.text(out))
                 if l.startswith("chr1\t")]
        self.assertIn((500001, 1000000), spans)
        self.assertIn((1000001, 1500000), spans)

    def test_threads_byte_identical(self):
        one, eight = self.path("t1.g.vcf.gz"), self.path("t8.g.vcf.gz")
        opts = ["--region", "3000", "--variants", "7,1000000,1000001,1999999,2000002"]
        self.run_blocks(one, 1, opts=opts)
        self.run_blocks(eight, 8, opts=opts)
        self.assertTrue(filecmp.cmp(one, eight, shallow=False))
        self.assertTrue(filecmp.cmp(one + ".tbi", eight + ".tbi", shallow=False))
        # plain output with its linear index
        plain = self.path("t4.g.vcf")
        self.run_blocks(plain, 4, opts=opts)
        self.assertTrue(os.path.exists(plain + ".idx"))
        with open(plain) as f:
            self.assertEqual(f.read(), self.text(one))

    def test_sharded_partial_files_merged(self):
        whole = self.path("whole.g.vcf.gz")
        self.run_blocks(whole)
        # shard edges inside blocks, inside a contig and between contigs
        groups = [["chr1:1-1100000"], ["chr1:1100001-2300000", "chr2:1-500000"], ["chr2:500001-1200000", "chr3"]]
        parts = []
        for i, shards in enumerate(groups):
            part = self.path("part%d.g.vcf.gz" % i)
            self.run_blocks(part, shards=shards)
            self.assertTrue(any(l.startswith("#FGQB\t") for l in self.text(part).splitlines()), part)
            parts.append(part)
        merged = self.path("merged.g.vcf.gz")
        p = common.run([DRIVER, "--algo", "_GvcfBlocks", "--merge", *parts, merged])
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(data_lines(self.text(merged)), data_lines(self.text(whole)))
        self.assertFalse([l for l in self.text(merged).splitlines() if l.startswith("#FGQB")])
        for region in ("chr1:1099990-1100010", "chr2:499000-501000", "chr3"):
            self.assertEqual(common.run(["tabix", merged, region], check=True).out,
                             common.run(["tabix", whole, region], check=True).out, region)

    def test_invalid_partial_file(self):
        part = self.path("bad-part.g.vcf.gz")
        self.run_blocks(part, shards=["chr3"])
        text = self.text(part)
        # a leading block line whose length runs past the end of chr3; the second one asks for
        # 2^28 positions in a few bytes and must be refused before its lists are allocated
        # (the run is held to 1 GiB of address space)
        for n, length in enumerate((400000, 268435455)):
            lines = text.splitlines(True)
            i = next(k for k, l in enumerate(lines) if l.startswith("#FGQB\t"))
            lines[i] = "#FGQB\t%d\t0\t20\tchr3\t1\tA%d\t10x%d\t5x%d\t0,5,50\n" % (length, length - 1, length, length)
            plain = self.path("bad%d.g.vcf" % n)
            with open(plain, "w") as out:
                out.writelines(lines)
            bad = self.path("bad%d.g.vcf.gz" % n)
            common.run([PROBE, "vcf-copy", plain, bad], check=True)
            p = common.run([DRIVER, "--algo", "_GvcfBlocks", "--merge", bad, self.path("bad-merged.g.vcf.gz")],
                           preexec_fn=address_limit())
            self.assertEqual(p.returncode, 1)
            self.assertIn("_GvcfBlocks: invalid partial gVCF file %s: block of contig chr3 at position 1 "
                          "reaches past the contig's end" % bad, p.err)


if __name__ == "__main__":
    common.main()

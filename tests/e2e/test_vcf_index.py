"""End-to-end checks of the .tbi and .idx indexes against tabix: building, loading and region queries."""
import gzip
import os
import random
import shutil
import subprocess
import unittest

import common

PROBE = common.binary("probe")
CONTIGS = [("chr1", 2_300_000), ("chr2", 1_200_000), ("chr3", 300_000)]


def regions(n, seed):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        name, length = rng.choice(CONTIGS)
        beg = rng.randrange(1, length)
        span = rng.choice([1, 100, 5000, 40_000, 300_000])
        out.append("%s:%d-%d" % (name, beg, min(length, beg + span)))
    out += ["chr1", "chr3:1-1000", "chr2:1199000-1200000"]
    return out


class VcfIndexTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("vcf_index")
        for sub in ("ours", "theirs", "plain", "notrailer"):
            os.makedirs(os.path.join(cls.work, sub))
        cls.ours = os.path.join(cls.work, "ours", "variants.vcf.gz")
        cls.theirs = os.path.join(cls.work, "theirs", "variants.vcf.gz")
        cls.plain = os.path.join(cls.work, "plain", "variants.vcf")
        shutil.copy(common.fixture("variants.vcf.gz"), cls.ours)
        shutil.copy(common.fixture("variants.vcf.gz"), cls.theirs)
        shutil.copy(common.fixture("variants.vcf.gz.tbi"), cls.theirs + ".tbi")
        shutil.copy(common.fixture("variants.vcf"), cls.plain)
        cls.regions = regions(30, 4242)

    def tabix(self, path, region):
        return common.run(["tabix", path, region], check=True).out

    def query(self, path, region):
        return common.run([PROBE, "vcf-index-query", path, region], check=True).out

    def test_built_tbi_serves_tabix(self):
        common.run([PROBE, "vcf-index", self.ours], check=True)
        with gzip.open(self.ours + ".tbi", "rb") as f:
            self.assertEqual(f.read(4), b"TBI\x01")
        hits = 0
        for r in self.regions:
            want = self.tabix(self.theirs, r)
            self.assertEqual(self.tabix(self.ours, r), want, r)
            self.assertEqual(self.query(self.ours, r), want, r)
            hits += bool(want)
        self.assertGreater(hits, 20)
        names = common.run(["tabix", "-l", self.ours], check=True).out.split()
        self.assertEqual(names, ["chr1", "chr2", "chr3"])

    def test_loads_tabix_made_index(self):
        for r in self.regions:
            self.assertEqual(self.query(self.theirs, r), self.tabix(self.theirs, r), r)
        # the same index without its trailing count of records without coordinates
        short = os.path.join(self.work, "notrailer", "variants.vcf.gz")
        shutil.copy(self.theirs, short)
        with gzip.open(self.theirs + ".tbi", "rb") as f:
            raw = f.read()
        with open(short + ".tbi.raw", "wb") as f:
            f.write(raw[:-8])
        with open(short + ".tbi", "wb") as out:
            subprocess.run(["bgzip", "-c", short + ".tbi.raw"], stdout=out, check=True)
        for r in self.regions[:10]:
            self.assertEqual(self.query(short, r), self.tabix(self.theirs, r), r)

    def test_plain_file_linear_index(self):
        stale = self.plain + ".tbi"
        with open(stale, "wb") as f:
            f.write(b"stale")
        common.run([PROBE, "vcf-index", self.plain], check=True)
        self.assertFalse(os.path.exists(stale))
        with open(self.plain + ".idx", "rb") as f:
            self.assertEqual(f.read(4), b"TIDX")
        for r in self.regions:
            self.assertEqual(self.query(self.plain, r), self.tabix(self.theirs, r), r)
        # a data file changed after indexing is refused
        changed = os.path.join(self.work, "plain", "changed.vcf")
        shutil.copy(self.plain, changed)
        shutil.copy(self.plain + ".idx", changed + ".idx")
        with open(changed, "a") as f:
            f.write("\n")
        p = common.run([PROBE, "vcf-index-query", changed, "chr1:1-100000"])
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("File size mismatch in index header %s.idx" % changed, p.err)

    def test_damaged_indexes_fail_cleanly(self):
        d = os.path.join(self.work, "damaged")
        os.makedirs(d, exist_ok=True)
        data = os.path.join(d, "variants.vcf.gz")
        shutil.copy(self.theirs, data)
        with gzip.open(self.theirs + ".tbi", "rb") as f:
            raw = f.read()
        for cut in (2, 20, 40, len(raw) // 2, len(raw) - 3):
            with open(data + ".tbi.raw", "wb") as f:
                f.write(raw[:cut])
            with open(data + ".tbi", "wb") as out:
                subprocess.run(["bgzip", "-c", data + ".tbi.raw"], stdout=out, check=True)
            p = common.run([PROBE, "vcf-index-query", data, "chr1:1-1000"])
            self.assertEqual(p.returncode, 1, cut)
            self.assertIn(data + ".tbi", p.err)

    def test_unsorted_input_is_refused(self):
        d = os.path.join(self.work, "unsorted")
        os.makedirs(d, exist_ok=True)
        src = os.path.join(d, "u.vcf")
        with open(src, "w") as f:
            f.write("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
            f.write("chr1\t500\t.\tA\tC\t.\t.\t.\nchr1\t100\t.\tA\tC\t.\t.\t.\n")
        p = common.run([PROBE, "vcf-index", src])
        self.assertEqual(p.returncode, 1)
        self.assertIn("not sorted", p.err)
        self.assertFalse(os.path.exists(src + ".idx"))


if __name__ == "__main__":
    common.main()

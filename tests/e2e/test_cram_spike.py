"""End-to-end checks of CRAM decoding through the linked htslib: record counts against samtools, no fallback reference lookup."""
import os
import re
import unittest

import common
from common import binary, fixture, run


class CramSpikeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("cram_spike")
        cls.ref = fixture("ref.fa")

    def test_cram_count_matches_samtools(self):
        for name in ("a.cram", "a30.cram", "a31.cram"):
            with self.subTest(name=name):
                path = fixture(name)
                want = run(["samtools", "view", "-c", "-T", self.ref, path], check=True).out.strip()
                got = run([binary("probe"), "cram-count", path, self.ref], check=True).out.strip()
                self.assertEqual(got, want)
                self.assertGreater(int(got), 0)

    def test_reference_missing_a_contig_fails_without_lookup(self):
        # A reference without chr3, while REF_PATH offers chr3 by its M5 and REF_CACHE
        # points to the scratch folder: the count must fail instead of using either.
        header = run(["samtools", "view", "-H", fixture("a.cram")], check=True).out
        m5 = re.search(r"^@SQ\tSN:chr3\t.*M5:([0-9a-f]{32})", header, re.M)
        self.assertIsNotNone(m5, "the fixture CRAM header carries M5 tags")
        seq = run(["samtools", "faidx", self.ref, "chr3"], check=True).out
        md5dir = os.path.join(self.work, "md5")
        os.makedirs(md5dir, exist_ok=True)
        with open(os.path.join(md5dir, m5.group(1)), "w") as f:
            f.write("".join(seq.splitlines()[1:]))
        partial = os.path.join(self.work, "partial.fa")
        with open(partial, "w") as f:
            for contig in ("chr1", "chr2"):
                f.write(run(["samtools", "faidx", self.ref, contig], check=True).out)
        run(["samtools", "faidx", partial], check=True)
        env = dict(os.environ, REF_PATH=os.path.join(md5dir, "%s"), REF_CACHE=os.path.join(md5dir, "%s"))
        p = run([binary("probe"), "cram-count", fixture("a.cram"), partial], env=env)
        self.assertEqual(p.returncode, 1)
        self.assertIn("Reference chr3 of %s is not in %s" % (fixture("a.cram"), partial), p.err)
        self.assertEqual(p.out, "")

    def test_usage_and_unreadable_input(self):
        cases = [
            ([fixture("a.cram")], "Usage: cram-count"),
            ([os.path.join(self.work, "none.cram"), self.ref], "cannot open cram file"),
            ([fixture("cram_src.bam") if os.path.exists(fixture("cram_src.bam")) else fixture("a.bam"), self.ref],
             "is not a CRAM file"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = run([binary("probe"), "cram-count"] + args)
                self.assertEqual(p.returncode, 1)
                self.assertIn(message, p.err)


if __name__ == "__main__":
    common.main()

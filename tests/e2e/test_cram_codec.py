"""End-to-end checks of the CRAM codec glue: slice positioning and rewind against samtools, reference MD5 checks, bases only from the given FASTA."""
import os
import unittest

import common
from common import binary, fixture, run

CRAMS = ["a.cram", "a30.cram", "a31.cram", "a_slices.cram", "a_multiref.cram"]


class CramCodecTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("cram_codec")
        cls.ref = fixture("ref.fa")
        cls.expected = {}
        for name in CRAMS:
            cls.expected[name] = run(["samtools", "view", "-T", cls.ref, fixture(name)], check=True).out

    def test_every_slice_positioned_alone_matches_samtools(self):
        for name in CRAMS:
            for mode in ([], ["--by-number"]):
                with self.subTest(name=name, mode=mode):
                    p = run([binary("probe"), "cram-slices"] + mode + [fixture(name), self.ref], check=True)
                    self.assertEqual(p.out, self.expected[name])
                    self.assertGreater(len(p.out), 0)

    def test_positioning_twice_rewinds_the_slice(self):
        for name in ("a_slices.cram", "a_multiref.cram"):
            with self.subTest(name=name):
                out = run([binary("probe"), "cram-slices", "--twice", fixture(name), self.ref], check=True).out
                passes = [chunk.split("\n", 1)[1] if "\n" in chunk else "" for chunk in out.split("#slice ")[1:]]
                self.assertEqual(len(passes) % 2, 0)
                self.assertGreater(len(passes), 4)
                for i in range(0, len(passes), 2):
                    self.assertEqual(passes[i], passes[i + 1])
                self.assertEqual("".join(passes[0::2]), self.expected[name])

    def _changed_reference(self):
        """ref.fa with some bases of chr2 changed: same names and lengths, other MD5."""
        path = os.path.join(self.work, "changed.fa")
        if os.path.exists(path + ".fai"):
            return path
        with open(self.ref) as src, open(path, "w") as dst:
            contig = None
            for n, line in enumerate(src):
                if line.startswith(">"):
                    contig = line[1:].split()[0]
                elif contig == "chr2" and n % 50 == 0:
                    line = line.translate(str.maketrans("ACGTacgt", "CGTAcgta"))
                dst.write(line)
        run(["samtools", "faidx", path], check=True)
        return path

    def test_changed_reference_fails_md5_unless_ignored(self):
        changed = self._changed_reference()
        p = run([binary("probe"), "cram-count", fixture("a.cram"), changed])
        self.assertEqual(p.returncode, 1)
        self.assertIn("MD5 checksum reference mismatch", p.err)
        want = run(["samtools", "view", "-c", "-T", self.ref, fixture("a.cram")], check=True).out.strip()
        p = run([binary("probe"), "cram-count", "--ignore-md5", fixture("a.cram"), changed], check=True)
        self.assertEqual(p.out.strip(), want)

    def test_reference_shorter_than_the_header_says_fails(self):
        # chr3 cut to 200,000 of the header's 300,000 bases: its slice reaches past the FASTA's
        # end, which must fail rather than read beyond the bases the reference holds.
        path = os.path.join(self.work, "short.fa")
        with open(self.ref) as src, open(path, "w") as dst:
            contig, kept = None, 0
            for line in src:
                if line.startswith(">"):
                    contig = line[1:].split()[0]
                elif contig == "chr3":
                    line = line[:max(0, 200000 - kept)].rstrip("\n") + "\n"
                    kept += len(line) - 1
                    if len(line) == 1:
                        continue
                dst.write(line)
        run(["samtools", "faidx", path], check=True)
        p = run([binary("probe"), "cram-count", "--ignore-md5", fixture("a.cram"), path])
        self.assertEqual(p.returncode, 1, p.err)
        self.assertIn("Reference chr3 holds 200000 bases, fewer than the CRAM data needs", p.err)

    def test_bases_come_only_from_the_given_reference(self):
        # REF_PATH and REF_CACHE offer the true chr2 by its M5; the changed FASTA must still fail.
        changed = self._changed_reference()
        header = run(["samtools", "view", "-H", fixture("a.cram")], check=True).out
        md5dir = os.path.join(self.work, "md5")
        os.makedirs(md5dir, exist_ok=True)
        for line in header.splitlines():
            fields = dict(f.split(":", 1) for f in line.split("\t")[1:] if ":" in f)
            if line.startswith("@SQ") and "M5" in fields:
                seq = run(["samtools", "faidx", self.ref, fields["SN"]], check=True).out
                with open(os.path.join(md5dir, fields["M5"]), "w") as f:
                    f.write("".join(seq.splitlines()[1:]))
        env = dict(os.environ, REF_PATH=os.path.join(md5dir, "%s"), REF_CACHE=os.path.join(md5dir, "%s"))
        p = run([binary("probe"), "cram-slices", fixture("a.cram"), changed], env=env)
        self.assertEqual(p.returncode, 1)
        self.assertIn("MD5 checksum reference mismatch", p.err)


if __name__ == "__main__":
    common.main()

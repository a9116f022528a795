"""End-to-end checks of LocusCollector on the duplicate sample: indexed text output, record counts against samtools, both forms at several thread counts, errors and temporary names."""
import glob
import gzip
import os
import struct
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
DUP = common.fixture("dedup/dup.bam")


def contigs_of(bam):
    out = subprocess.run(["samtools", "view", "-H", bam], capture_output=True, text=True, check=True).stdout
    return [l.split("\t")[1][3:] for l in out.splitlines() if l.startswith("@SQ")]


def vcf_text(path):
    if path.endswith(".gz"):
        with gzip.open(path, "rt") as f:
            return f.read()
    with open(path) as f:
        return f.read()


class LocusCollectorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = common.workdir("locuscollector")

    def path(self, name):
        return os.path.join(self.dir, name)

    def collect(self, out, *opts, threads=4, check=True):
        cmd = [DRIVER, "-t", str(threads), "-i", DUP, "--algo", "LocusCollector"] + list(opts) + [out]
        return common.run(cmd, check=check)

    def test_text_form_is_sorted_and_indexed(self):
        out = self.path("sc.vcf.gz")
        self.collect(out, "--fun", "score_info")
        self.assertTrue(os.path.exists(out + ".tbi"))
        text = vcf_text(out)
        lines = text.splitlines()
        contig_lines = [l for l in lines if l.startswith("##contig=")]
        self.assertEqual(len(contig_lines), len(contigs_of(DUP)))
        records = [l.split("\t") for l in lines if not l.startswith("#")]
        self.assertGreater(len(records), 0)
        for r in records:
            self.assertEqual(len(r), 8)
            self.assertEqual(r[2], "*")
            self.assertEqual(len(r[7].split(";")), 6)
        order = {c: i for i, c in enumerate(contigs_of(DUP))}
        keys = [(order[r[0]], int(r[1]), "\t".join(r)) for r in records]
        self.assertEqual(keys, sorted(keys))
        chr1 = common.run(["tabix", out, "chr1"], check=True).out
        self.assertGreater(len(chr1.splitlines()), 0)
        self.assertEqual(chr1.splitlines(), ["\t".join(r) for r in records if r[0] == "chr1"])
        self.assertEqual(glob.glob(out + "_*"), [])
        # bcftools reads it as a VCF.
        common.run(["bcftools", "view", "-H", out], check=True)

    def test_unreduced_count_matches_samtools(self):
        out = self.path("all.vcf")
        self.collect(out, "--score_info_reduce", "0")
        self.assertTrue(os.path.exists(out + ".idx"))
        records = [l for l in vcf_text(out).splitlines() if not l.startswith("#")]
        view = subprocess.run(["samtools", "view", "-F", "0x90C", "-f", "0x1", DUP], capture_output=True, text=True,
                              check=True).stdout
        want = 0
        for l in view.splitlines():
            f = l.split("\t")
            if f[6] != "=" or abs(int(f[7]) - int(f[3])) >= 600:
                want += 1
        self.assertEqual(len(records), want)
        # The reduced file is a subset of it.
        reduced = self.path("reduced.vcf")
        self.collect(reduced)
        r = [l for l in vcf_text(reduced).splitlines() if not l.startswith("#")]
        self.assertLess(len(r), len(records))
        self.assertTrue(set(r) <= set(records))

    def test_thread_counts_give_identical_files(self):
        for form, name in (("vcf", "t%d.vcf.gz"), ("vcf", "t%d.vcf"), ("table", "t%d.tab")):
            outs = []
            for t in (1, 8):
                out = self.path(name % t)
                self.collect(out, "--score_info_format", form, "--block_size", "50", threads=t)
                outs.append(out)
            with open(outs[0], "rb") as a, open(outs[1], "rb") as b:
                self.assertEqual(a.read(), b.read(), name)
            self.assertEqual(glob.glob(outs[1] + "_*"), [])

    def test_table_form_records(self):
        out = self.path("sc.table")
        self.collect(out, "--score_info_format", "table", "--score_info_reduce", "0")
        with open(out, "rb") as f:
            data = f.read()
        textout = self.path("table_peer.vcf")
        self.collect(textout, "--score_info_reduce", "0")
        text = [l.split("\t") for l in vcf_text(textout).splitlines() if not l.startswith("#")]
        p, n, names, settings = 0, 0, set(), []
        while p < len(data):
            tid, pos, end, unc, flag, score, seq, ln = struct.unpack_from("<8i", data, p)
            name = data[p + 32:p + 32 + ln].decode()
            if tid == -1:  # what the file tells of its run, at its end
                settings.append(name)
                p += 32 + ln
                continue
            self.assertEqual(settings, [])
            names.add((name, flag & 0xC0))
            self.assertGreater(seq, 0)
            self.assertGreaterEqual(end, pos)
            p += 32 + ln
            n += 1
        self.assertEqual(p, len(data))
        self.assertEqual(settings, ["LocusCollector.score_info_reduce=0"])
        self.assertIn("##LocusCollector.score_info_reduce=0\n", vcf_text(textout))
        self.assertEqual(n, len(text))
        self.assertEqual(names, {(r[7].split(";")[5], int(r[7].split(";")[3]) & 0xC0) for r in text})

    def test_errors(self):
        cases = [
            (["--interval", "chr1"], ["x.vcf"], "LocusCollector: interval not supported."),
            ([], ["--fun", "bogus", "x.vcf"], "LocusCollector: unknown function bogus"),
            ([], [], "LocusCollector: missing output file"),
        ]
        for drv, algo, msg in cases:
            cmd = [DRIVER, "-i", DUP] + drv + ["--algo", "LocusCollector"] + [a if a != "x.vcf" else self.path(a)
                                                                             for a in algo]
            p = common.run(cmd)
            self.assertEqual(p.returncode, 1, p.err)
            self.assertIn(msg + "\n", p.err)

    def test_unknown_option_ends_the_run(self):
        out = self.path("unknown.vcf")
        p = self.collect(out, "--no_such_option", check=False)
        self.assertEqual(p.returncode, 1, p.err)
        self.assertIn("LocusCollector: unknown option\nLocusCollector: no option --no_such_option\n", p.err)
        self.assertFalse(os.path.exists(out))

    def test_temporary_names_of_the_user_are_left_alone(self):
        for victim in ("keep.vcf_3", "keep.vcf_tmp_0_0", "keep.vcf_tmp_1"):
            d = self.path("tmpnames_" + victim)
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, victim), "w") as f:
                f.write("user data\n")
            p = self.collect(os.path.join(d, "keep.vcf"), check=False)
            self.assertEqual(p.returncode, 1, p.err)
            self.assertIn(victim, p.err)
            with open(os.path.join(d, victim)) as f:
                self.assertEqual(f.read(), "user data\n")
            self.assertEqual(sorted(os.listdir(d)), [victim])
        # Names that only begin like a temporary one are no obstacle.
        d = self.path("tmpnames_other")
        os.makedirs(d, exist_ok=True)
        for other in ("keep.vcf_2024.log", "keep.vcf_tmp_x", "keep.vcf_tmp_1_2.bak"):
            with open(os.path.join(d, other), "w") as f:
                f.write("user data\n")
        self.collect(os.path.join(d, "keep.vcf"))
        self.assertEqual(sorted(os.listdir(d)), ["keep.vcf", "keep.vcf.idx", "keep.vcf_2024.log", "keep.vcf_tmp_1_2.bak",
                                                 "keep.vcf_tmp_x"])


class DuplicateSampleTest(unittest.TestCase):
    def test_picard_finds_pcr_and_optical_duplicates(self):
        d = common.workdir("dup_sample_picard")
        metrics = os.path.join(d, "pic.txt")
        common.run(["PicardCommandLine", "MarkDuplicates", "I=" + DUP, "O=" + os.path.join(d, "pic.bam"),
                    "M=" + metrics, "OPTICAL_DUPLICATE_PIXEL_DISTANCE=100"], check=True)
        with open(metrics) as f:
            lines = f.read().splitlines()
        i = next(k for k, l in enumerate(lines) if l.startswith("LIBRARY\t"))
        head = lines[i].split("\t")
        rows = []
        for l in lines[i + 1:]:
            if not l.strip():
                break
            rows.append(dict(zip(head, l.split("\t"))))
        self.assertEqual(sorted(r["LIBRARY"] for r in rows), ["libA", "libB"])
        for r in rows:
            self.assertGreater(int(r["READ_PAIR_DUPLICATES"]), int(r["READ_PAIR_OPTICAL_DUPLICATES"]))
            self.assertGreater(int(r["READ_PAIR_OPTICAL_DUPLICATES"]), 0)
            self.assertGreater(int(r["UNPAIRED_READ_DUPLICATES"]), 0)


if __name__ == "__main__":
    common.main()

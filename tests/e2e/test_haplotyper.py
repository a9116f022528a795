"""End-to-end checks of the Haplotyper: output format and index, accuracy on the simulated sample against its truth, bcftools and freebayes, thread and engine independence, option errors, the per-region debug listings and the command-line header line."""
import gzip
import os
import re
import subprocess
import sys
import unittest

import common

sys.path.insert(0, os.path.dirname(__file__))
import vcf_compare  # noqa: E402

DRIVER = common.binary("driver")
SIM = common.fixture("sim")
REF = os.path.join(SIM, "ref.fa")
BAM30 = os.path.join(SIM, "sim.bam")
BAM10 = os.path.join(SIM, "sim10.bam")
TRUTH = os.path.join(SIM, "truth.vcf.gz")


def read_text(path):
    with gzip.open(path, "rt") as f:
        return f.read()


def without_command_line(text):
    return "\n".join(l for l in text.splitlines() if not l.startswith("##KorvamidCommandLine."))


# The command-line header line as written: ID, Version and Date, then the CommandLine value in double quotes, in
# which every byte is plain text or a backslash escape (no raw quote, backslash or control byte), so that a VCF
# reader ends the value at its last quote and the line at its end.
COMMAND_LINE = re.compile(r'##KorvamidCommandLine\.Haplotyper=<ID=Haplotyper,Version="[^"\\]*",Date="[^"\\]*",'
                          r'CommandLine="((?:[^"\\\x00-\x1f\x7f]|\\[nrt"\\]|\\x[0-9a-f]{2})*)">')


# The line htslib adds to a header that has none.
PASS_FILTER = '##FILTER=<ID=PASS,Description="All filters passed">'


def unescaped(value):
    """A CommandLine value read back: \\n, \\r, \\t and \\xHH as their bytes, a backslash before any other byte
    dropped."""
    def one(m):
        e = m.group(1)
        return {"n": "\n", "r": "\r", "t": "\t"}.get(e) or (chr(int(e[1:], 16)) if len(e) == 3 else e)
    return re.sub(r"\\(x[0-9a-f]{2}|.)", one, value, flags=re.S)


def sites(path):
    return [tuple(l.split("\t")[:5]) for l in read_text(path).splitlines() if not l.startswith("#")]


class HaplotyperTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("haplotyper")
        cls.out30 = os.path.join(cls.work, "hc30.vcf.gz")
        cls.run30 = common.run([DRIVER, "-t", "8", "-r", REF, "-i", BAM30, "--algo", "Haplotyper", cls.out30],
                               timeout=600)

    def path(self, name):
        return os.path.join(self.work, name)

    def scores(self, calls, sub):
        out = {}
        for kind in ("snps", "indels"):
            work = self.path("%s_%s" % (sub, kind))
            os.makedirs(work, exist_ok=True)
            out[kind] = vcf_compare.compare(TRUTH, calls, REF, kind, work)
        return out

    def peers(self, bam, tag):
        """bcftools mpileup | call -mv and freebayes (QUAL >= 20) on the same reads."""
        bcf = self.path("bcf%s.vcf.gz" % tag)
        mp = subprocess.Popen(["bcftools", "mpileup", "-f", REF, "-a", "AD,DP", bam], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
        subprocess.run(["bcftools", "call", "-mv", "-Oz", "-o", bcf], stdin=mp.stdout, check=True,
                       stderr=subprocess.DEVNULL)
        mp.stdout.close()
        mp.wait()
        fb = self.path("fb%s.vcf.gz" % tag)
        fp = subprocess.Popen(["freebayes", "-f", REF, bam], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        subprocess.run(["bcftools", "view", "-i", "QUAL>=20", "-Oz", "-o", fb], stdin=fp.stdout, check=True,
                       stderr=subprocess.DEVNULL)
        fp.stdout.close()
        fp.wait()
        return self.scores(bcf, "bcf" + tag), self.scores(fb, "fb" + tag)

    def test_output_format_and_index(self):
        self.assertEqual(self.run30.returncode, 0, self.run30.err)
        v = common.run(["bcftools", "view", self.out30])
        self.assertEqual(v.returncode, 0)
        self.assertEqual(v.err.strip(), "")
        self.assertTrue(os.path.exists(self.out30 + ".tbi"))
        lines = read_text(self.out30).splitlines()
        self.assertEqual(lines[0], "##fileformat=VCFv4.2")
        cl = [l for l in lines if l.startswith("##KorvamidCommandLine.Haplotyper=")]
        self.assertEqual(len(cl), 1)
        self.assertTrue(cl[0].startswith('##KorvamidCommandLine.Haplotyper=<ID=Haplotyper,'), cl[0])
        self.assertFalse(any(l.startswith("##FORMAT=<ID=PGT") or l.startswith("##FORMAT=<ID=PID") for l in lines))
        self.assertFalse(any(l.startswith("##INFO=<ID=MQ0,") for l in lines))
        data = [l.split("\t") for l in lines if not l.startswith("#")]
        self.assertGreater(len(data), 500)
        order = {"chr1": 0, "chr2": 1, "chr3": 2}
        keys = [(order[f[0]], int(f[1])) for f in data]
        self.assertEqual(keys, sorted(keys))
        for f in data:
            self.assertEqual(f[8], "GT:AD:DP:GQ:PL")
            self.assertGreaterEqual(float(f[5]), 30.0, f)
        q = common.run(["tabix", self.out30, "chr2:1000-60000"], check=True)
        expect = [l for l in lines if l.startswith("chr2\t") and 1000 <= int(l.split("\t")[1]) <= 60000]
        self.assertEqual(q.out.splitlines(), expect)

    def test_accuracy_30x_against_peers(self):
        ours = self.scores(self.out30, "hc30")
        bcf, fb = self.peers(BAM30, "30")
        for kind in ("snps", "indels"):
            best = max(bcf[kind]["f1"], fb[kind]["f1"])
            self.assertGreaterEqual(ours[kind]["f1"], best, (kind, ours, bcf, fb))
            self.assertGreaterEqual(ours[kind]["gt_concordance"], 0.99, (kind, ours))

    def test_accuracy_10x(self):
        # At 10x most misses are heterozygous sites with two alternate reads whose QUAL (about 25) lies below the
        # default emit threshold of 30, which pileup peers do not apply, and tandem duplications longer than the
        # largest k-mer the assembler may use. The defaults are kept; the bounds guard against regressions.
        out = self.path("hc10.vcf.gz")
        common.run([DRIVER, "-t", "8", "-r", REF, "-i", BAM10, "--algo", "Haplotyper", out], check=True, timeout=600)
        ours = self.scores(out, "hc10")
        self.assertGreaterEqual(ours["snps"]["f1"], 0.95, ours)
        self.assertGreaterEqual(ours["indels"]["f1"], 0.89, ours)
        self.assertGreaterEqual(ours["snps"]["precision"], 0.99, ours)
        self.assertGreaterEqual(ours["indels"]["precision"], 0.99, ours)

    def test_threads_chunks_and_engines(self):
        outs = {}
        for name, env, extra, t in (("t1", None, [], "1"), ("t8", None, [], "8"),
                                    ("chunks", None, ["--phmm_chunk_size", "40"], "8"),
                                    ("drh", {"phmm": "drh"}, [], "8")):
            out = self.path("hc10_%s.vcf.gz" % name)
            e = dict(os.environ)
            if env:
                e.update(env)
            common.run([DRIVER, "-t", t, "-r", REF, "-i", BAM10, "--algo", "Haplotyper"] + extra + [out],
                       check=True, timeout=600, env=e)
            outs[name] = out
        base = without_command_line(read_text(outs["t1"]))
        self.assertEqual(base, without_command_line(read_text(outs["t8"])))
        # Reads scored in chunks on the task pool give the same likelihoods as one call.
        self.assertEqual(base, without_command_line(read_text(outs["chunks"])))
        a, b = set(sites(outs["t8"])), set(sites(outs["drh"]))
        self.assertGreaterEqual(len(a & b), 0.999 * len(a | b), (a ^ b))

    def test_regions_on_the_pool_match_regions_in_turn(self):
        # Regions are assembled and scored on the task pool and called in order; a debug region anywhere turns
        # that off. Short steps put regions across step edges, where a walker's window of reads moves back.
        # In gVCF mode the inactive spans between regions take their turn among them.
        for mode in ("variant", "gvcf"):
            outs = {}
            for name, dbg, t in (("pool1", None, "1"), ("pool8", None, "8"), ("serial", "chr3:69990-70000#1", "8")):
                out = self.path("steps_%s_%s.vcf.gz" % (mode, name))
                e = dict(os.environ)
                e.pop("dbgloc", None)
                if dbg:
                    e["dbgloc"] = dbg
                common.run([DRIVER, "-t", t, "--shard_param", "20000", "-r", REF, "-i", BAM30, "--algo", "Haplotyper",
                            "--emit_mode", mode, out], check=True, timeout=600, env=e)
                outs[name] = without_command_line(read_text(out))
            self.assertGreater(len(outs["serial"].splitlines()), 500)
            self.assertEqual(outs["pool1"], outs["serial"], mode)
            self.assertEqual(outs["pool8"], outs["serial"], mode)

    def test_option_errors(self):
        out = self.path("err.vcf.gz")
        base = [DRIVER, "-r", REF, "-i", BAM10, "--algo", "Haplotyper"]
        cases = [
            (["--emit_mode", "foo", out], ["Haplotyper: unknown emit mode foo"]),
            (["--kmer_sizes", "35x", out], ["Haplotyper: kmer size list 35x"]),
            (["--kmer_sizes", "", out], ["Haplotyper: kmer size list \n"]),
            (["--phmm_param", "constantGCP=300", out],
             ["PairHMM param constantGCP value 300.000000 is out of range\n"
              "Haplotyper: invalid phmm_param settings constantGCP=300"]),
            (["--phmm_param", "a=", out], ["Haplotyper: invalid phmm_param format a="]),
            (["--phmm_param", "a=1,,b=2", out], ["Haplotyper: invalid phmm_param format a=1,,b=2"]),
            (["--min_base_qual", "-1", out], ["Haplotyper: invalid min_base_qual -1"]),
            (["--min_map_qual", "256", out], ["Haplotyper: invalid min_map_qual 256"]),
            (["--max_alt_alleles", "-2", out], ["Haplotyper: invalid max_alt_alleles -2"]),
            (["--pcr_indel_model", "mild", out], ["Haplotyper: invalid PCR indel model mild"]),
            (["--ploidy", "0", out], ["Haplotyper: invalid ploidy 0"]),
            (["--gq_bands", "5,5", out], ["Haplotyper: invalid GQ bands 5,5\n\"5\" starts at or below 5\n"]),
            (["--gq_bands", "1-2000000000", out],
             ["Haplotyper: invalid GQ bands 1-2000000000\nthe list makes more than 1000 band boundaries (genotype "
              "qualities run from 0 to 99)\n"]),
            ([], ["Haplotyper: missing output file"]),
            ([out, out + "2"], ["Haplotyper: extra argument after output"]),
        ]
        for args, msgs in cases:
            p = common.run(base + args)
            self.assertEqual(p.returncode, 1, (args, p.err))
            for msg in msgs:
                self.assertIn(msg, p.err + "\n", args)
            self.assertFalse(os.path.exists(out), args)
        p = common.run([DRIVER, "-i", BAM10, "--algo", "Haplotyper", out])
        self.assertEqual(p.returncode, 1)
        self.assertIn("Haplotyper: missing reference", p.err)
        p = common.run([DRIVER, "-h", "--algo", "Haplotyper"])
        self.assertEqual(p.returncode, 0, p.err)
        self.assertIn("Usage for Haplotyper:", p.err + p.out)
        self.assertIn("--pcr_indel_model", p.err + p.out)
        self.assertNotIn("--kmer_sizes", p.err + p.out)  # hidden

    def test_debug_regions(self):
        out = self.path("dbg.vcf.gz")
        span = (3000, 5000)
        cmd = [DRIVER, "-t", "4", "-r", REF, "-i", BAM30, "--interval", "chr1:1-20000", "--algo", "Haplotyper", out]
        env = dict(os.environ, dbgloc="chr1:%d-%d#2" % (span[0] + 1, span[1]))
        p = common.run(cmd, check=True, env=env)
        regions = [l for l in p.err.splitlines() if l.startswith("@")]
        self.assertTrue(regions, p.err[-2000:])
        for l in regions:
            ext = l.split(" ")[1]
            s, e = ext.split(":")[1].split("-")
            self.assertTrue(int(s) - 1 < span[1] and span[0] < int(e), l)
        clips = [l for l in p.err.splitlines() if l.startswith("R0\t")]
        self.assertEqual(len(clips), len(regions))
        self.assertFalse(any(l.startswith("extened active region") for l in p.err.splitlines()))  # bit 4 is off
        with_dbg = read_text(out)
        p = common.run(cmd, check=True)
        self.assertFalse(any(l.startswith("@") or l.startswith("R0\t") for l in p.err.splitlines()))
        self.assertEqual(without_command_line(with_dbg), without_command_line(read_text(out)))

    def test_command_line_header_line_with_any_bytes(self):
        # Output and interval file names holding bytes a header line cannot hold as they are: bcftools reads every
        # header line and record, and the CommandLine value reads back as the arguments given.
        cases = {
            "plain": "plain",
            "newline": "new\nline",
            "carriage return": "carriage\rreturn",
            "tab": "tab\tbed",
            "quote": 'quote"d',
            "backslash": "back\\slash",
            "backslash before quote": 'back\\"quote',
            "control bytes": "ctl\x01\x1b\x7fbytes",
            "all at once": 'all\n\r\t"\\\x02,>=<',
        }
        records = None
        for what, chars in cases.items():
            with self.subTest(what):
                bed = self.path("cl-%s.bed" % chars)
                with open(bed, "w") as f:
                    f.write("chr1\t0\t20000\n")
                out = self.path("cl-%s.vcf.gz" % chars)
                cmd = [DRIVER, "-t", "4", "-r", REF, "-i", BAM30, "--interval", bed, "--algo", "Haplotyper", out]
                p = common.run(cmd)
                self.assertEqual(p.returncode, 0, p.err)
                # Lines end at "\n" alone: a stray "\r" or other control byte in a line must show.
                lines = read_text(out).split("\n")
                self.assertEqual(lines.pop(), "")
                header = [l for l in lines if l.startswith("#")]
                body = [l for l in lines if not l.startswith("#")]
                # bcftools gives every header line back as it stands (it adds the PASS filter), and every record
                # (its numbers in its own format): the same as for the plain names.
                h = common.run(["bcftools", "view", "--no-version", "-h", out])
                self.assertEqual((h.returncode, h.err), (0, ""))
                self.assertEqual([l for l in h.out.split("\n") if l != PASS_FILTER], header + [""])
                v = common.run(["bcftools", "view", "--no-version", "-H", out])
                self.assertEqual((v.returncode, v.err), (0, ""))
                self.assertEqual(len(v.out.split("\n")), len(body) + 1)
                if records is None:
                    records = v.out
                    self.assertTrue(body)
                self.assertEqual(v.out, records)
                cl = [l for l in header if l.startswith("##KorvamidCommandLine.")]
                self.assertEqual(len(cl), 1, cl)
                m = COMMAND_LINE.fullmatch(cl[0])
                self.assertTrue(m, cl[0])
                self.assertEqual(unescaped(m.group(1)), " ".join(cmd))
                if what == "plain":
                    self.assertEqual(m.group(1), " ".join(cmd))


if __name__ == "__main__":
    common.main()

"""End-to-end tests of TNnovo on the simulated tumour/normal pair: one merged VCF read back by bcftools, SV calls against the truth, short variants outside every SV mask, the private folder of intermediate files, concurrent runs, thread-count identity and error texts."""
import gzip
import os
import re
import shutil
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402
import unittest  # noqa: E402

ONCO = common.fixture("onco")
REF = os.path.join(ONCO, "ref.fa")
TUMOR = os.path.join(ONCO, "tumor.bam")
NORMAL = os.path.join(ONCO, "normal.bam")
SOMATIC = os.path.join(ONCO, "somatic.vcf.gz")
GERMLINE = os.path.join(ONCO, "germline.vcf.gz")
SAMPLES = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]
MASK = 1000


def driver(t, out, extra=(), ref=REF, cwd=None, pre=()):
    return common.run([common.binary("driver"), "-t", str(t), "-r", ref, "-i", TUMOR, "-i", NORMAL] + list(pre)
                      + ["--algo", "TNnovo"] + SAMPLES + list(extra) + [out], timeout=600, cwd=cwd)


def body(vcf):
    return subprocess.run(["bcftools", "view", "-H", vcf], capture_output=True, text=True, check=True).stdout


def records(vcf):
    out = []
    for line in body(vcf).splitlines():
        c = line.split("\t")
        info = dict(kv.split("=", 1) if "=" in kv else (kv, True) for kv in c[7].split(";"))
        out.append((c, info))
    return out


def svs(vcf):
    """(contig, type, pos, end) of the SV records."""
    return [(c[0], info["SVTYPE"], int(c[1]), int(info["END"])) for c, info in records(vcf) if c[4].startswith("<")]


def truth_svs():
    out = []
    with gzip.open(os.path.join(ONCO, "sv.vcf.gz"), "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) if "=" in kv else (kv, True) for kv in c[7].split(";"))
            out.append((c[0], info["SVTYPE"], int(c[1]), int(info["END"]), info))
    return out


def sites(vcf):
    out = {}
    view = subprocess.run(["bcftools", "view", "-H", vcf], capture_output=True, text=True, check=True).stdout
    for line in view.splitlines():
        c = line.split("\t")
        out[(c[0], int(c[1]), c[3], c[4])] = c
    return out


def mask_windows(recs):
    """(contig, start, end) of the SV records' mask windows, 0-based, end exclusive."""
    windows = []
    for c, info in recs:
        if c[4].startswith("<"):
            lo = int(c[1]) - 1 + int(info["CIPOS"].split(",")[0])
            hi = int(info["END"]) + int(info["CIEND"].split(",")[1])
            windows.append((c[0], max(0, lo - MASK), hi + MASK))
    return windows


def matches(call, truth, slack=20):
    return call[0] == truth[0] and call[1] == truth[1] and abs(call[2] - truth[2]) <= slack and \
        abs(call[3] - truth[3]) <= slack


class TNnovoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("tnnovo")
        # Two runs started together in one folder: with 8 threads each, without realignment.
        cls.together = os.path.join(cls.work, "together")
        os.makedirs(cls.together)
        cls.runs = {}

        def go(key, t, name, extra):
            cls.runs[key] = driver(t, os.path.join(cls.together, name), extra)
        threads = [threading.Thread(target=go, args=("direct8", 8, "direct8.vcf.gz", [])),
                   threading.Thread(target=go, args=("direct8b", 8, "direct8b.vcf.gz", ["--sv_mask_ext", "-1"]))]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        # Alone, with realignment through bwa (the fixture's reference has its index) at 8 threads,
        # through minimap2, and at one thread against a copy of the reference under a name with a
        # blank and a semicolon (indexed in a folder of its own).
        cls.alone = os.path.join(cls.work, "alone")
        os.makedirs(cls.alone)
        cls.main = os.path.join(cls.alone, "bwa8.vcf.gz")
        cls.runs["bwa8"] = driver(8, cls.main, ["--sv_map_cmd", "bwa mem -t 2"])
        cls.runs["mm8"] = driver(8, os.path.join(cls.alone, "mm8.vcf.gz"), ["--sv_map_cmd", "minimap2 -a -x sr"])
        refdir = os.path.join(cls.work, "ref")
        os.makedirs(refdir)
        cls.oddref = os.path.join(refdir, "my ref;x.fa")
        shutil.copy(REF, cls.oddref)
        common.run(["samtools", "faidx", cls.oddref], check=True)
        common.run(["bwa", "index", cls.oddref], check=True)
        cls.runs["bwa1"] = driver(1, os.path.join(cls.alone, "bwa1.vcf.gz"), ["--sv_map_cmd", "bwa mem"],
                                  ref=cls.oddref)
        for key, p in cls.runs.items():
            assert p.returncode == 0, "%s: %s" % (key, p.err[-2000:])
        cls.direct = os.path.join(cls.together, "direct8.vcf.gz")

    def test_output_reads_back_clean(self):
        p = subprocess.run(["bcftools", "view", self.main], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")
        p = subprocess.run(["bcftools", "norm", "--check-ref", "e", "-f", REF, "-o", os.devnull, self.main],
                           capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        # the index answers region queries
        p = subprocess.run(["bcftools", "view", "-H", self.main, "chr2"], capture_output=True, text=True, check=True)
        self.assertTrue(p.stdout and all(line.startswith("chr2\t") for line in p.stdout.splitlines()))
        header = subprocess.run(["bcftools", "view", "-h", self.main], capture_output=True, text=True).stdout
        for key in ("INFO=<ID=SVTYPE,", "INFO=<ID=SVLEN,", "INFO=<ID=END,", "INFO=<ID=CIPOS,", "INFO=<ID=CIEND,",
                    "INFO=<ID=IMPRECISE,", "INFO=<ID=SOMATIC,", "ALT=<ID=DEL,", "ALT=<ID=DUP,", "ALT=<ID=INV,",
                    "INFO=<ID=TLODLOWMQ,"):
            self.assertIn("##" + key, header)
        self.assertIn("\tFORMAT\tTUMOR\tNORMAL\n", header)

    def test_sv_types_and_short_variants_outside_masks(self):
        recs = records(self.main)
        types = {info.get("SVTYPE") for c, info in recs if c[4].startswith("<")}
        self.assertEqual(types, {"DEL", "DUP", "INV"})
        for c, info in recs:
            if c[4].startswith("<"):
                self.assertEqual(c[8:], ["GT", "./.", "./."])
        windows = mask_windows(recs)
        short = [(c[0], int(c[1]) - 1, int(c[1]) - 1 + len(c[3])) for c, info in recs if not c[4].startswith("<")]
        self.assertGreater(len(short), 50)
        for contig, s, e in short:
            for wc, ws, we in windows:
                self.assertFalse(wc == contig and we > s and ws < e, (contig, s + 1))
        # without masking the short variants inside the windows come back
        unmasked = [c for c, info in records(os.path.join(self.together, "direct8b.vcf.gz"))
                    if not c[4].startswith("<")]
        direct = [c for c, info in records(self.direct) if not c[4].startswith("<")]
        self.assertGreater(len(unmasked), len(direct))

    def test_sv_recall_against_truth(self):
        truth = [t[:4] + (frozenset(t[4]),) for t in truth_svs() if "GERMLINE" not in t[4] and t[3] - t[2] >= 150]
        for vcf in (self.main, os.path.join(self.alone, "mm8.vcf.gz")):
            calls = svs(vcf)
            found = [t for t in truth if any(matches(c, t) for c in calls)]
            self.assertGreaterEqual(len(found), 0.8 * len(truth), "%s missed %s" % (vcf, set(truth) - set(found)))
            near = [c for c in calls if any(c[0] == t[0] and abs(c[2] - t[2]) <= 100 and abs(c[3] - t[3]) <= 100
                                            for t in truth)]
            self.assertGreaterEqual(len(near), 0.9 * len(calls), vcf)
            for t in truth_svs():
                if "GERMLINE" in t[4]:
                    self.assertFalse([c for c in calls if c[0] == t[0] and abs(c[2] - t[2]) <= 200], t)
                if "DUPSEG" in t[4]:
                    # a breakpoint inside a duplicated segment needs the realignment
                    self.assertTrue([c for c in calls if matches(c, t)], (vcf, t))
        # one record per variant: no two calls of one type whose ends both lie within the
        # records' confidence intervals (CIPOS and CIEND, 100 bases)
        for vcf in (self.main, os.path.join(self.alone, "mm8.vcf.gz"), os.path.join(self.alone, "bwa1.vcf.gz")):
            calls = svs(vcf)
            for i, a in enumerate(calls):
                for b in calls[i + 1:]:
                    self.assertFalse(a[:2] == b[:2] and abs(a[2] - b[2]) <= 100 and abs(a[3] - b[3]) <= 100,
                                     (vcf, a, b))
        direct = svs(self.direct)
        for t in truth_svs():
            if "DUPSEG" in t[4]:
                self.assertFalse([c for c in direct if matches(c, t)], t)
        self.assertEqual(len(direct), len([t for t in truth if "DUPSEG" not in t[4]]))

    def test_short_variant_accuracy(self):
        calls = sites(self.main)
        windows = mask_windows(records(self.main))

        def outside(k):
            return not any(w[0] == k[0] and w[2] > k[1] - 1 and w[1] < k[1] - 1 + len(k[2]) for w in windows)
        passed = {k for k, c in calls.items() if c[6] == "PASS" and not c[4].startswith("<")}
        germline = set(sites(GERMLINE))
        self.assertLessEqual(len(passed & germline), 0.01 * len(germline))
        truth = {}
        for k, c in sites(SOMATIC).items():
            if outside(k) and len(k[2]) == 1 and len(k[3]) == 1:
                truth[k] = float(dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv)["AF"])
        snvs = [k for k, af in truth.items() if af >= 0.2]
        hit = [k for k in snvs if k in passed]
        self.assertGreaterEqual(len(hit), 0.85 * len(snvs), "%d of %d" % (len(hit), len(snvs)))

    def test_only_the_outputs_are_new(self):
        self.assertEqual(sorted(os.listdir(self.together)),
                         ["direct8.vcf.gz", "direct8.vcf.gz.tbi", "direct8b.vcf.gz", "direct8b.vcf.gz.tbi"])
        self.assertEqual(sorted(os.listdir(self.alone)), ["bwa1.vcf.gz", "bwa1.vcf.gz.tbi", "bwa8.vcf.gz",
                                                          "bwa8.vcf.gz.tbi", "mm8.vcf.gz", "mm8.vcf.gz.tbi"])

    def test_thread_counts_identical(self):
        self.assertEqual(body(self.main), body(os.path.join(self.alone, "bwa1.vcf.gz")))

    def test_failing_mapping_command_keeps_the_direct_calls(self):
        # a command that fails, and one that writes nothing and exits 0
        silent = os.path.join(self.work, "silent-mapper")
        with open(silent, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(silent, 0o755)
        # Commands whose SAM answers other reads than those of the FASTQ they were given: a read of a
        # clip index the FASTQ does not hold, and a read of another file.
        other = {}
        for name, read in (("stale", "RS_chr1_987654"), ("foreign", "r1")):
            other[name] = os.path.join(self.work, name + "-mapper")
            with open(other[name], "w") as f:
                f.write("#!/bin/sh\nprintf '@SQ\\tSN:chr1\\tLN:1000\\n%s\\t0\\tchr1\\t100\\t60\\t4M\\t*\\t0\\t0\\t"
                        "ACGT\\t*\\n'\n" % read)
            os.chmod(other[name], 0o755)
        cases = [("false", "false", r"Error in realigning: false exited with status 1\n"),
                 ("silent", silent, r"Error in realigning: the mapping command '%s' wrote nothing for a FASTQ of "
                                    r"[1-9][0-9]* bytes\n" % re.escape(silent))]
        for name, read in (("stale", "RS_chr1_987654"), ("foreign", "r1")):
            cases.append((name, other[name], r"Error in realigning: the mapping command '%s' wrote alignments of "
                                             r"other reads than those of its FASTQ: line 2 of its output names read "
                                             r"%s, which the FASTQ does not hold\n" % (re.escape(other[name]), read)))
        for name, command, message in cases:
            d = os.path.join(self.work, name)
            os.makedirs(d)
            out = os.path.join(d, "out.vcf.gz")
            p = driver(8, out, ["--sv_map_cmd", command])
            self.assertEqual(p.returncode, 1, name)
            self.assertRegex(p.err, message)
            # the direct calls, as the run started together with another one in one folder gave them
            self.assertEqual(body(out), body(self.direct), name)
            self.assertEqual(sorted(os.listdir(d)), ["out.vcf.gz", "out.vcf.gz.tbi"], name)

    def test_debug_keeps_the_intermediate_files(self):
        d = os.path.join(self.work, "debug")
        os.makedirs(d)
        p = driver(8, os.path.join(d, "out.vcf"), ["--sv_debug"], pre=["--interval", "chr2"])
        self.assertEqual(p.returncode, 0, p.err[-2000:])
        kept = [n for n in os.listdir(d) if n.startswith(".out.vcf.novo-")]
        self.assertEqual(len(kept), 1, os.listdir(d))
        self.assertIn("TNnovo: intermediate files kept in %s/%s" % (d, kept[0]), p.err)
        folder = os.path.join(d, kept[0])
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        self.assertEqual(sorted(os.listdir(folder)), ["novo_hap.vcf", "novo_hap.vcf.idx", "novo_sv.data",
                                                      "novo_sv.vcf"])
        self.assertIn("sv_detect:", p.err)
        self.assertIn("novo_merge:", p.err)

    def test_errors(self):
        d = os.path.join(self.work, "errors")
        os.makedirs(d)
        out = os.path.join(d, "out.vcf.gz")
        cases = [
            ([], "TNnovo: missing output file\n", False),
            (["a.vcf", "b.vcf"], "TNnovo: extra argument after output\n", False),
            (["--foo", "1"], "TNnovo: unknown option \n", True),
            (["--min_base_qual", "300"], "TNhaplotyer: invalid min_base_qual 300\n", True),
            (["--sv_map_cmd", "nosuch"], "TNnovo: cannot run sv_map_cmd nosuch\n", True),
            (["--sv_map_cmd", "bwa mem > x"], "TNnovo: invalid sv_map_cmd: ", True),
        ]
        for extra, text, with_out in cases:
            cmd = [common.binary("driver"), "-r", REF, "-i", TUMOR, "-i", NORMAL, "--algo", "TNnovo"] + SAMPLES + extra
            if with_out:
                cmd.append(out)
            p = common.run(cmd, cwd=d)
            self.assertEqual(p.returncode, 1, extra)
            self.assertIn(text, p.err, extra)
        p = common.run([common.binary("driver"), "-r", REF, "-i", TUMOR, "-i", NORMAL, "--algo", "TNnovo"] + SAMPLES +
                       [TUMOR], cwd=d)
        self.assertEqual(p.returncode, 1)
        self.assertIn("TNnovo: output file is also an input: %s (input %s)\n" % (TUMOR, TUMOR), p.err)
        p = common.run([common.binary("driver"), "--shard", "chr1", "-r", REF, "-i", TUMOR, "-i", NORMAL, "--algo",
                        "TNnovo"] + SAMPLES + [out], cwd=d)
        self.assertEqual(p.returncode, 1)
        self.assertIn("Algo TNnovo does not support sharded traversal mode\n", p.err)
        self.assertEqual(os.listdir(d), [])

    def test_help(self):
        p = common.run([common.binary("driver"), "--help", "--algo", "TNnovo"])
        self.assertEqual(p.returncode, 0)
        self.assertIn("Usage for TNnovo:", p.err)
        self.assertIn("--sv_map_cmd", p.err)


if __name__ == "__main__":
    common.main()

#!/usr/bin/env python3
"""VariantEvaluator end to end on the simulated sample's calls: report layout, counts against bcftools stats and
bcftools isec, tracks and novelty, the error texts, processed loci, identical reports at -t 1 and -t 8."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402

DRIVER = common.binary("driver")
REF = common.fixture("sim/ref.fa")
EVAL = common.fixture("sim/calls/eval.vcf.gz")
COMP = common.fixture("sim/calls/comp.vcf.gz")
DBSNP = common.fixture("sim/calls/dbsnp.vcf.gz")


def parse_report(text):
    """{table name: (first header line, column names, rows as lists)} and the first line."""
    lines = text.split("\n")
    first = lines[0]
    tables = {}
    i = 1
    while i < len(lines) and lines[i]:
        head1, head2, cols = lines[i], lines[i + 1], lines[i + 2].split("\t")
        name = head2.split(":")[2]
        i += 3
        rows = []
        while lines[i]:
            rows.append(lines[i].split("\t"))
            i += 1
        tables[name] = (head1, cols, rows)
        i += 1
    return first, tables


def row(tables, name, *strata):
    """The values of the row of table name whose strata start with the given ones, by column name."""
    _, cols, rows = tables[name]
    for r in rows:
        if r[1:1 + len(strata)] == list(strata):
            return dict(zip(cols, r))
    raise KeyError((name, strata))


def bcftools(*args):
    return subprocess.run(["bcftools"] + list(args), check=True, capture_output=True, text=True).stdout


class VariantEvaluatorRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("variantevaluator")

    def evaluate(self, *args, threads=8, driver=(), out="report.txt"):
        path = os.path.join(self.work, out)
        p = common.run([DRIVER, "-r", REF, "-t", str(threads)] + list(driver) + ["--algo", "VariantEvaluator"] +
                       list(args) + [path])
        self.assertEqual(p.returncode, 0, p.err)
        with open(path) as f:
            return f.read()

    def test_layout_and_counts_against_bcftools_stats(self):
        text = self.evaluate("--dbsnp", DBSNP, "--known", "dbsnp", "--eval", EVAL)
        first, tables = parse_report(text)
        self.assertEqual(first, "#:GATKReport.v1.1:8")
        self.assertEqual(list(tables), ["CompOverlap", "CountVariants", "IndelLengthHistogram", "IndelSummary",
                                        "MultiallelicSummary", "TiTvVariantEvaluator", "ValidationReport",
                                        "VariantSummary"])
        self.assertEqual(tables["CompOverlap"][0], "#:GATKTable:11:3:%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;")
        for name, (head, cols, rows) in tables.items():
            n_cols, n_rows = int(head.split(":")[2]), int(head.split(":")[3])
            self.assertEqual(len(cols), n_cols, name)
            self.assertEqual(len(rows), n_rows, name)
            self.assertEqual(cols[:5], [name, "CompRod", "EvalRod", "JexlExpression", "Novelty"])
            for r in rows:
                self.assertEqual(len(r), n_cols, name)
        self.assertEqual(len(tables["IndelLengthHistogram"][2]), 60)

        stats = bcftools("stats", EVAL)
        sn = {l.split("\t")[2]: int(l.split("\t")[3]) for l in stats.splitlines() if l.startswith("SN\t")}
        cv = row(tables, "CountVariants", "dbsnp", "eval", "none", "all")
        self.assertEqual(int(cv["nSNPs"]), sn["number of SNPs:"])
        self.assertEqual(int(cv["nInsertions"]) + int(cv["nDeletions"]), sn["number of indels:"])
        self.assertEqual(int(cv["nProcessedLoci"]), 400000)
        tstv = [l.split("\t") for l in stats.splitlines() if l.startswith("TSTV\t")][0]
        titv = row(tables, "TiTvVariantEvaluator", "dbsnp", "eval", "none", "all")
        self.assertEqual(titv["tiTvRatio"], "%.2f" % (int(tstv[2]) / int(tstv[3])))
        idd = {int(l.split("\t")[2]): int(l.split("\t")[3]) for l in stats.splitlines() if l.startswith("IDD\t")}
        near = {d: n for d, n in idd.items() if -10 <= d <= 10}
        total = sum(near.values())
        _, cols, rows = tables["IndelLengthHistogram"]
        got = {int(r[5]): r[6] for r in rows if r[4] == "all"}
        for d in list(range(-10, 0)) + list(range(1, 11)):
            self.assertEqual(got[d], "%.2f" % (near.get(d, 0) / total), d)

        # Known and novel split the eval records; dbsnp marks its records known.
        co = {n: row(tables, "CompOverlap", "dbsnp", "eval", "none", n) for n in ("all", "known", "novel")}
        self.assertEqual(int(co["known"]["nEvalVariants"]) + int(co["novel"]["nEvalVariants"]),
                         int(co["all"]["nEvalVariants"]))
        self.assertGreater(int(co["known"]["nEvalVariants"]), 0)
        self.assertEqual(co["known"]["nEvalVariants"], co["known"]["nVariantsAtComp"])

    def test_pass_snps_against_bcftools_isec(self):
        ev, cp = (os.path.join(self.work, n) for n in ("pass_eval.vcf.gz", "pass_comp.vcf.gz"))
        for src, dst in ((EVAL, ev), (COMP, cp)):
            subprocess.run(["bcftools", "view", "--no-version", "-v", "snps", "-f", "PASS,.", "-Oz", "-o", dst, src],
                           check=True)
            subprocess.run(["tabix", "-f", "-p", "vcf", dst], check=True)
        both = bcftools("isec", "-c", "all", "-n=2", ev, cp).splitlines()
        comp_only = bcftools("isec", "-c", "all", "-n=1", "-w", "1", cp, ev).splitlines()
        text = self.evaluate("--comp", cp, "--eval", ev, out="isec.txt")
        _, tables = parse_report(text)
        vr = row(tables, "ValidationReport", "comp", "eval", "none", "all")
        co = row(tables, "CompOverlap", "comp", "eval", "none", "all")
        self.assertEqual(int(vr["TP"]), len(both))
        self.assertEqual(int(co["nVariantsAtComp"]), len(both))
        self.assertEqual(int(vr["FN"]), len([l for l in comp_only if l.startswith("chr")]))
        self.assertGreater(len(both), 300)

    def test_eval_only_and_named_tracks(self):
        _, tables = parse_report(self.evaluate("--eval", EVAL, out="only.txt"))
        cv = row(tables, "CountVariants", "none", "eval", "none", "all")
        novel = row(tables, "CountVariants", "none", "eval", "none", "novel")
        self.assertEqual(cv["nCalledLoci"], novel["nCalledLoci"])
        stats = bcftools("stats", EVAL)
        sn = {l.split("\t")[2]: int(l.split("\t")[3]) for l in stats.splitlines() if l.startswith("SN\t")}
        self.assertEqual(int(cv["nSNPs"]), sn["number of SNPs:"])
        self.assertEqual(len(tables["ValidationReport"][2]), 0)

        _, tables = parse_report(self.evaluate("--name", "truth", "--comp", COMP, "--known", "truth", "--eval", EVAL,
                                               out="named.txt"))
        n = {k: int(row(tables, "CompOverlap", "truth", "truth", "none", k)["nEvalVariants"])
             for k in ("all", "known", "novel")}
        self.assertEqual(n["known"] + n["novel"], n["all"])
        self.assertGreater(n["known"], n["novel"])

        # A --known file marks the comp tracks reading it.
        _, tables = parse_report(self.evaluate("--comp", COMP, "--known", COMP, "--eval", EVAL, out="byfile.txt"))
        self.assertEqual(int(row(tables, "CompOverlap", "comp", "eval", "none", "known")["nEvalVariants"]),
                         n["known"])

    def test_known_names_a_track(self):
        # A --known value is a comp track's name or its file, by any path; one that names no track is refused,
        # naming the tracks it can name.
        link = os.path.join(self.work, "comp-link.vcf.gz")
        if not os.path.lexists(link):
            os.symlink(COMP, link)
        dotted = os.path.join(os.path.dirname(COMP), "..", os.path.basename(os.path.dirname(COMP)),
                              os.path.basename(COMP))
        refused = [
            (["--known", COMP], "--known %s names no comparison track: the run has none (give the file with --dbsnp "
                                "or --comp as well)" % COMP),
            (["--dbsnp", DBSNP, "--known", EVAL], "--known %s names no comparison track: give the name or the file of "
                                                  "one of dbsnp (%s)" % (EVAL, DBSNP)),
            (["--dbsnp", DBSNP, "--name", "truth", "--comp", COMP, "--known", "Truth"],
             "--known Truth names no comparison track: give the name or the file of one of dbsnp (%s), truth (%s)"
             % (DBSNP, COMP)),
        ]
        out = os.path.join(self.work, "known.txt")
        for args, message in refused:
            with self.subTest(args=args):
                p = common.run([DRIVER, "-r", REF, "--algo", "VariantEvaluator"] + args + ["--eval", EVAL, out])
                self.assertEqual(p.returncode, 1, p.err)
                self.assertEqual(p.err.strip().splitlines()[-1], "VariantEvaluator: " + message)
                self.assertFalse(os.path.exists(out))
        known = {}
        for name, value in (("name", "comp"), ("path", COMP), ("link", link), ("dotted", dotted)):
            _, tables = parse_report(self.evaluate("--comp", COMP, "--known", value, "--eval", EVAL,
                                                   out="known_%s.txt" % name))
            known[name] = int(row(tables, "CompOverlap", "comp", "eval", "none", "known")["nEvalVariants"])
        self.assertGreater(known["name"], 0)
        self.assertEqual(set(known.values()), {known["name"]}, known)

    def test_identical_at_one_and_eight_threads_and_interval_loci(self):
        args = ("--dbsnp", DBSNP, "--comp", COMP, "--known", "dbsnp", "--eval", EVAL)
        one = self.evaluate(*args, threads=1, out="t1.txt")
        eight = self.evaluate(*args, threads=8, out="t8.txt")
        self.assertEqual(one, eight)
        _, tables = parse_report(self.evaluate(*args, driver=["--interval", "chr1:1001-2000,chr2:501-1000",
                                                              "--interval", "chr1:1501-3000"], out="iv.txt"))
        self.assertEqual(row(tables, "CountVariants", "comp", "eval", "none", "all")["nProcessedLoci"], "2500")

    def hand_vcf(self, name, records):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=200000>\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
            for pos, ref, alt in records:
                f.write("chr1\t%d\t.\t%s\t%s\t50\tPASS\t.\n" % (pos, ref, alt))
        subprocess.run(["bgzip", "-f", path], check=True)
        subprocess.run(["tabix", "-f", "-p", "vcf", path + ".gz"], check=True)
        return path + ".gz"

    def test_pairing_at_one_start(self):
        ev = self.hand_vcf("pair_eval.vcf", [(100, "A", "G"), (200, "A", "AT"), (300, "A", ".")])
        ev2 = self.hand_vcf("pair_eval2.vcf", [(400, "A", "G")])
        cp = self.hand_vcf("pair_comp.vcf", [(100, "A", "T"), (100, "A", "G"), (200, "A", "C"), (300, "A", "C")])
        _, tables = parse_report(self.evaluate("--comp", cp, "--eval", ev, "--name", "b", "--eval", ev2,
                                               out="pair.txt"))
        co = row(tables, "CompOverlap", "comp", "eval", "none", "all")
        # 100 pairs with the exact A>G record; 200 (an indel against a SNP) stays unpaired; 300 (no ALT) pairs.
        self.assertEqual((co["nEvalVariants"], co["nVariantsAtComp"], co["nConcordant"]), ("3", "2", "1"))
        vr = row(tables, "ValidationReport", "comp", "eval", "none", "all")
        # Pairs of eval records (100 poly/poly, 300 poly/no call) and the unmatched 200; the A>T record at 100
        # matched as well, so it is not counted as unmatched.
        self.assertEqual((vr["nComp"], vr["TP"], vr["FN"]), ("3", "1", "2"))
        # The comp-only records count again under the second eval track.
        vr = row(tables, "ValidationReport", "comp", "b", "none", "novel")
        self.assertEqual((vr["nComp"], vr["CompPolyEvalNoCall"]), ("4", "4"))

    def test_errors(self):
        missing_dir = os.path.join(self.work, "no_such_dir", "r.txt")
        out = os.path.join(self.work, "err.txt")
        cases = [
            (["--algo", "VariantEvaluator", out], "VariantEvaluator: no evaluation track"),
            (["--algo", "VariantEvaluator", "--eval", EVAL], "VariantEvaluator: missing output file"),
            (["--algo", "VariantEvaluator", "--eval", EVAL, "--eval", DBSNP, out],
             "VariantEvaluator: duplicate track name eval"),
            (["--algo", "VariantEvaluator", "--dbsnp", DBSNP, "--dbsnp", COMP, "--eval", EVAL, out],
             "VariantEvaluator: duplicate track name dbsnp"),
            (["--algo", "VariantEvaluator", "--eval", EVAL, "--known", "dbsnp", out],
             "VariantEvaluator: --known dbsnp names no comparison track: the run has none (give the file with --dbsnp "
             "or --comp as well)"),
            (["--algo", "VariantEvaluator", "--eval", EVAL, missing_dir],
             "VariantEvaluator: failed to open output file"),
            (["--shard", "chr1", "--algo", "VariantEvaluator", "--eval", EVAL, out],
             "Algo VariantEvaluator does not support sharded traversal mode"),
        ]
        for args, text in cases:
            p = common.run([DRIVER, "-r", REF] + args)
            self.assertEqual(p.returncode, 1, (args, p.err))
            self.assertIn(text, p.err, args)
        # The report never replaces an input.
        size = os.path.getsize(EVAL)
        p = common.run([DRIVER, "-r", REF, "--algo", "VariantEvaluator", "--eval", EVAL, EVAL])
        self.assertEqual(p.returncode, 1)
        self.assertIn("VariantEvaluator: output file is also an input", p.err)
        self.assertEqual(os.path.getsize(EVAL), size)
        p = common.run([DRIVER, "-r", REF, "--algo", "VariantEvaluator", "--eval", EVAL, missing_dir])
        self.assertIn(missing_dir, p.err)
        self.assertFalse(os.path.exists(os.path.dirname(missing_dir)))


if __name__ == "__main__":
    common.main()

"""Haplotyper and Genotyper emit modes confident and all, the Haplotyper's assemblers and their depth switch, custom GQ bands and the PCR indel models, end to end."""
import gzip
import os
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
SIM = common.fixture("sim")
REF = os.path.join(SIM, "ref.fa")
BAM30 = os.path.join(SIM, "sim.bam")
BAM10 = os.path.join(SIM, "sim10.bam")
TILED = common.fixture("tiled")


def records(path):
    """Data lines of a VCF, read back by bcftools, as lists of fields."""
    text = subprocess.run(["bcftools", "view", "-H", path], capture_output=True, text=True, check=True).stdout
    return [l.split("\t") for l in text.splitlines()]


def sample(rec):
    return dict(zip(rec[8].split(":"), rec[9].split(":")))


def reference(path, contig):
    seq, on = [], False
    with open(path) as f:
        for l in f:
            if l.startswith(">"):
                on = l[1:].split()[0] == contig
            elif on:
                seq.append(l.strip())
    return "".join(seq)


class EmitModes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = common.workdir("test_haplotyper_modes")

    def run_caller(self, algo, mode, bam, interval, *extra):
        out = os.path.join(self.wd, "%s_%s_%s.vcf.gz" % (algo, mode, interval.replace(":", "_")))
        common.run([DRIVER, "-t", "4", "-r", REF, "-i", bam, "--interval", interval, "--algo", algo, "--emit_mode",
                    mode] + list(extra) + [out], check=True, timeout=600)
        return records(out)

    def test_haplotyper_confident_and_all(self):
        runs, lines = {}, {}
        for depth, bam in (("30", BAM30), ("10", BAM10)):
            for m in ("variant", "confident", "all"):
                runs[depth, m] = self.run_caller("Haplotyper", m, bam, "chr1")
                lines[depth, m] = {tuple(r) for r in runs[depth, m]}
            # Each mode writes what the one before it writes, record for record.
            self.assertLessEqual(lines[depth, "variant"], lines[depth, "confident"])
            self.assertLessEqual(lines[depth, "confident"], lines[depth, "all"])
            self.assertTrue(all(r[4] != "." for r in runs[depth, "variant"]))
        # Sites whose alleles all drop (their most likely allele count is 0) come back as reference sites
        # when their confidence reaches the thresholds (at 30x).
        ref_sites = [r for r in runs["30", "confident"] if r[4] == "."]
        self.assertGreater(len(ref_sites), 0)
        for r in ref_sites:
            s = sample(r)
            self.assertEqual(s["GT"], "0/0", r)
            self.assertNotIn("PL", s)
            self.assertGreaterEqual(float(r[5]), 30.0, r)
            self.assertEqual(r[6], ".", r)
        # All mode also writes the sites below the thresholds (at 10x): variants as LowQual, reference sites
        # with their low confidence.
        extra = lines["10", "all"] - lines["10", "confident"]
        self.assertGreater(len(extra), 5)
        for r in extra:
            self.assertLess(float(r[5]), 30.0, r)
            self.assertEqual(r[6], "LowQual", r)
        self.assertTrue(any(r[4] == "." for r in extra))

    def test_genotyper_confident_and_all(self):
        # Around the N block of chr1 (0-based 100000-102000): reads stop some bases before it and resume some
        # bases after it.
        interval = "chr1:99801-102200"
        seq = reference(REF, "chr1")[99800:102200]
        depth = subprocess.run(["samtools", "depth", "-a", "-r", interval, BAM10], capture_output=True, text=True,
                               check=True).stdout.splitlines()
        bare = {int(l.split("\t")[1]) for l in depth if l.split("\t")[2] == "0" and seq[int(l.split("\t")[1]) - 99801] != "N"}
        self.assertGreater(len(bare), 10)
        runs = {m: self.run_caller("Genotyper", m, BAM10, interval) for m in ("variant", "confident", "all")}
        non_n = [99801 + i for i, b in enumerate(seq) if b != "N"]
        # All: one record per position with a reference base, none in the N block; positions without reads
        # are no-calls without quality.
        self.assertEqual([int(r[1]) for r in runs["all"]], non_n)
        for r in runs["all"]:
            if int(r[1]) in bare:
                self.assertEqual((r[4], r[5], r[9]), (".", ".", "./."), r)
        nocalls = {int(r[1]) for r in runs["all"] if r[9] == "./."}
        self.assertLessEqual(bare, nocalls)
        # Confident: the positions with reads only, each a reference site (no alternate evidence here: the
        # placeholder allele is dropped) with its confidence as QUAL, at least 30.
        self.assertEqual(runs["variant"], [])
        self.assertGreater(len(runs["confident"]), 100)
        for r in runs["confident"]:
            self.assertNotIn(int(r[1]), bare)
            self.assertEqual((r[4], sample(r)["GT"]), (".", "0/0"), r)
            self.assertGreaterEqual(float(r[5]), 30.0, r)
        kept = {int(r[1]) for r in runs["confident"]}
        for r in runs["all"]:
            if int(r[1]) not in kept and r[9] != "./.":
                self.assertLess(float(r[5]), 30.0, r)


class Assemblers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = common.workdir("test_haplotyper_modes_asm")

    def calls(self, name, *opts, bam=BAM30, ref=REF, interval="chr1", env=None):
        out = os.path.join(self.wd, name + ".vcf.gz")
        p = common.run([DRIVER, "-t", "4", "-r", ref, "-i", bam, "--interval", interval, "--algo", "Haplotyper"] +
                       list(opts) + [out], timeout=600, env=env)
        self.assertEqual(p.returncode, 0, p.err)
        return [tuple(r[:5]) for r in records(out)], p

    def test_assemble_modes_and_depth_switch(self):
        # 0: read threading only, as the default below the resampling depth; 2: the feature-graph assembler
        # only, as the default at or above it; 3: both; 1 with depth 0 switches every region to the
        # feature-graph assembler, with a depth between the regions' depths some of each.
        rt, _ = self.calls("mode0", "--assemble_mode", "0")
        fg, _ = self.calls("mode2", "--assemble_mode", "2")
        both, _ = self.calls("mode3", "--assemble_mode", "3")
        self.assertEqual(self.calls("default")[0], rt)
        self.assertEqual(self.calls("depth0", "--resample_depth", "0")[0], fg)
        self.assertNotEqual(set(rt), set(fg))
        # The feature-graph assembler alone finds the bulk of the read-threading calls.
        self.assertGreater(len(set(rt) & set(fg)), 0.95 * len(rt))
        self.assertGreater(len(set(rt) & set(both)), 0.95 * len(rt))
        mixed, _ = self.calls("depth15", "--resample_depth", "15")
        self.assertLessEqual(set(mixed), set(rt) | set(fg))
        self.assertNotEqual(mixed, rt)
        self.assertNotEqual(mixed, fg)
        # A mode that names no assembler builds no haplotype: the run calls nothing, and says so.
        none, p = self.calls("mode4", "--assemble_mode", "4")
        self.assertEqual(none, [])
        self.assertIn("Warning: --assemble_mode 4 runs no assembler (0 to 3 choose them)", p.err)

    def test_depth_tracker_on_exact_depth(self):
        # Every position around the substitution at 1,501 is covered by exactly 20 reads: the region's
        # minimum depth over 100-base windows is 20, so resampling depth 20 picks the feature-graph
        # assembler and 21 the read-threading one (the choice is logged for debug regions).
        ref = os.path.join(TILED, "ref.fa")
        bam = os.path.join(TILED, "reads.bam")
        for depth, fg, hc in (("20", "t", "f"), ("21", "f", "t")):
            env = dict(os.environ, dbgloc="hc:1400-1600#4")
            got, p = self.calls("tiled%s" % depth, "--resample_depth", depth, bam=bam, ref=ref, interval="hc", env=env)
            choice = [l for l in p.err.splitlines() if "doFeatureAssemble" in l]
            self.assertEqual(len(choice), 1, p.err[-2000:])
            self.assertIn("reads, doFeatureAssemble=%s doHCAssemble=%s" % (fg, hc), choice[0])
            self.assertIn(("hc", "1501"), [g[:2] for g in got])

    def test_pcr_indel_models(self):
        # A one-base deletion in a run of twelve A: the models cap the gap-open quality at that repeat length
        # (none: no cap, conservative 37, aggressive 34, hostile 10), so its quality falls in that order; the
        # substitution far from any repeat is untouched. Conservative is the default.
        ref = os.path.join(TILED, "ref.fa")
        bam = os.path.join(TILED, "reads.bam")
        out = {}
        for m in ("none", "conservative", "aggressive", "hostile", "default"):
            path = os.path.join(self.wd, "pcr_%s.vcf.gz" % m)
            opts = [] if m == "default" else ["--pcr_indel_model", m.upper() if m == "aggressive" else m]
            common.run([DRIVER, "-t", "2", "-r", ref, "-i", bam, "--algo", "Haplotyper"] + opts + [path], check=True)
            out[m] = {r[1]: r for r in records(path)}
        snp = out["none"]["1501"]
        for m in out:
            self.assertEqual(out[m]["1501"], snp, m)
        q = {m: float(out[m]["2500"][5]) for m in ("none", "conservative", "aggressive")}
        self.assertEqual(out["none"]["2500"][3:5], ["CA", "C"])
        self.assertGreater(q["none"], q["conservative"])
        self.assertGreater(q["conservative"], q["aggressive"])
        self.assertTrue("2500" not in out["hostile"] or float(out["hostile"]["2500"][5]) < q["aggressive"])
        self.assertEqual(out["default"], out["conservative"])


class GQBands(unittest.TestCase):
    def test_custom_bands(self):
        wd = common.workdir("test_haplotyper_modes_gq")
        outs = {}
        for name, opts in (("default", []), ("custom", ["--gq_bands", "5-20/5,30,50"])):
            out = os.path.join(wd, name + ".g.vcf.gz")
            common.run([DRIVER, "-t", "4", "-r", REF, "-i", BAM10, "--interval", "chr3", "--algo", "Haplotyper",
                        "--emit_mode", "gvcf"] + opts + [out], check=True, timeout=600)
            outs[name] = out
        with gzip.open(outs["custom"], "rt") as f:
            header = [l.strip() for l in f if l.startswith("##GVCFBlock")]
        bounds = [0, 5, 10, 15, 30, 50, 2147483647]
        self.assertEqual(header, ["##GVCFBlock%d-%d=minGQ=%d(inclusive),maxGQ=%d(exclusive)" % (a, b, a, b)
                                  for a, b in zip(bounds, bounds[1:])])
        recs = {n: records(p) for n, p in outs.items()}
        # Calls do not depend on the bands; blocks do, and together with the calls they tile the contig.
        self.assertEqual([r for r in recs["custom"] if r[4] != "<NON_REF>"],
                         [r for r in recs["default"] if r[4] != "<NON_REF>"])
        blocks = [r for r in recs["custom"] if r[4] == "<NON_REF>"]
        self.assertLess(len(blocks), 0.7 * len([r for r in recs["default"] if r[4] == "<NON_REF>"]))
        def bands_of(gq):
            # A block's GQ is the gap between its two smallest PLs; its band is that of the truncated
            # per-position GQs, and the PLs are rounded, so a block may show its band's upper edge.
            return {i for i in range(len(bounds) - 1) if bounds[i] <= gq < bounds[i + 1] or gq == bounds[i + 1]}

        seen = set()
        at, last = 1, None
        for r in recs["custom"]:
            self.assertEqual(int(r[1]), at, r[:8])
            if r[4] != "<NON_REF>":
                at, last = int(r[1]) + len(r[3]), None
                continue
            at = int(r[7].split("END=")[1].split(";")[0]) + 1
            b = bands_of(int(sample(r)["GQ"]))
            seen |= b
            # Neighbouring blocks lie in different bands.
            if last is not None and len(b) == 1:
                self.assertNotEqual(b, last, r[:10])
            last = b
        self.assertEqual(at - 1, 70000)
        self.assertEqual(seen, set(range(6)))


if __name__ == "__main__":
    common.main()

"""Every --merge checks its pieces before it writes anything: the pieces of one run of any caller are joined; one table
of the algos with --merge (Haplotyper gVCF and VCF pieces, GVCFtyper, QualCal parts, Dedup metrics parts) by the ways
pieces are not one run's, each merge run over an earlier file of the output's name, which a refused merge leaves as it
was."""
import concurrent.futures
import gzip
import os
import shutil
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
FX = common.fixture("steps")
REF = os.path.join(FX, "ref.fa")
NORMAL = os.path.join(FX, "normal.bam")
TUMOR = os.path.join(FX, "tumor.bam")
TRUTH = os.path.join(FX, "truth.vcf.gz")
SHARDS = ["chr1:1-20500", "chr1:20501-40000,chr2:1-14000", "chr2:14001-30000,chr3,NO_COOR"]
OVERLAPPING = "chr1:10001-40000"  # reaches back into the first shard's ground
EARLIER = b"an earlier file of this name\n"
WORKERS = 4

# Per kind of piece: its algo, its file ending, and the arguments of a shard run writing the piece at stem.
KINDS = {
    "Haplotyper gVCF": ("Haplotyper", ".g.vcf.gz", lambda s, w: ["--algo", "Haplotyper", "--emit_mode", "gvcf", s]),
    "Haplotyper VCF": ("Haplotyper", ".vcf.gz", lambda s, w: ["--algo", "Haplotyper", s]),
    "GVCFtyper": ("GVCFtyper", ".vcf.gz", None),  # runs of its own, over the samples' gVCFs
    "QualCal": ("QualCal", ".table", lambda s, w: ["--algo", "QualCal", "-k", TRUTH, s]),
    "Dedup metrics": ("Dedup", ".metrics", lambda s, w: ["--algo", "Dedup", "--score_info", w["score"], "--metrics", s,
                                                          s + ".bam"]),
}
VCF_KINDS = ("Haplotyper gVCF", "Haplotyper VCF", "GVCFtyper")


def driver(args):
    return common.run([DRIVER] + args, timeout=300)


class AcceptedPieces(unittest.TestCase):
    """Must be accepted: the plain-VCF pieces of one sharded run of any variant caller, joined by Haplotyper or
    GVCFtyper --merge in the order given, to the records of the unsharded run."""

    PAIR = ["-i", TUMOR, "-i", NORMAL]
    TN = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]
    # (what the row is, inputs, the caller's arguments before its output, the algo that merges)
    ROWS = [
        ("pieces of a sharded Genotyper run, given to Haplotyper --merge", ["-i", NORMAL], ["--algo", "Genotyper"],
         "Haplotyper"),
        ("pieces of a sharded TNsnv run, given to Haplotyper --merge", PAIR, ["--algo", "TNsnv"] + TN, "Haplotyper"),
        ("pieces of a sharded TNhaplotyper run, given to Haplotyper --merge", PAIR, ["--algo", "TNhaplotyper"] + TN,
         "Haplotyper"),
        ("pieces of a sharded Haplotyper run, given to GVCFtyper --merge", ["-i", NORMAL], ["--algo", "Haplotyper"],
         "GVCFtyper"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.work = w = common.workdir("merge_pieces_accepted")
        runs = []
        for n, (_, inputs, args, _) in enumerate(cls.ROWS):
            runs.append(["-t", "2", "-r", REF] + inputs + args + [os.path.join(w, "whole%d.vcf.gz" % n)])
            for k, shard in enumerate(SHARDS):
                runs.append(["-t", "2", "-r", REF] + inputs + ["--shard", shard] + args +
                            [os.path.join(w, "row%d.p%d.vcf.gz" % (n, k))])
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            for p in pool.map(driver, runs):
                assert p.returncode == 0, p.err[-3000:]

    def test_pieces_of_one_run_of_any_caller(self):
        body = lambda path: common.run(["bcftools", "view", "-H", path], check=True).out
        for n, (row, _, _, merger) in enumerate(self.ROWS):
            with self.subTest(row=row):
                out = os.path.join(self.work, "joined%d.vcf.gz" % n)
                pieces = [os.path.join(self.work, "row%d.p%d.vcf.gz" % (n, k)) for k in range(len(SHARDS))]
                p = driver(["--algo", merger, "--merge", out] + pieces)
                self.assertEqual(p.returncode, 0, p.err[-2000:])
                self.assertNotIn("Warning", p.err)
                whole = body(os.path.join(self.work, "whole%d.vcf.gz" % n))
                self.assertTrue(whole)
                self.assertEqual(body(out), whole)

    def test_pieces_of_two_callers_are_refused(self):
        genotyper = [os.path.join(self.work, "row0.p%d.vcf.gz" % k) for k in range(len(SHARDS))]
        haplotyper = [os.path.join(self.work, "row3.p%d.vcf.gz" % k) for k in range(len(SHARDS))]
        tnsnv = [os.path.join(self.work, "row1.p%d.vcf.gz" % k) for k in range(len(SHARDS))]
        out = os.path.join(self.work, "mixed.vcf.gz")
        cases = [
            ("a Haplotyper piece among Genotyper pieces", [genotyper[0], haplotyper[1], genotyper[2]],
             "Haplotyper: %s is no piece of the run %s comes from: %s was written by Genotyper, %s by Haplotyper\n"
             % (haplotyper[1], genotyper[0], genotyper[0], haplotyper[1])),
            ("a Genotyper piece among TNsnv pieces", [tnsnv[0], genotyper[1]],
             "Haplotyper: %s is no piece of the run %s comes from: %s was written by no algo of this driver (its header "
             "has no ##KorvamidCommandLine line), %s by Genotyper\n" % (genotyper[1], tnsnv[0], tnsnv[0], genotyper[1])),
        ]
        for label, pieces, msg in cases:
            with self.subTest(case=label):
                p = driver(["--algo", "Haplotyper", "--merge", out] + pieces)
                self.assertEqual(p.returncode, 1, p.err[-2000:])
                self.assertIn(msg, p.err)
                self.assertFalse(os.path.exists(out))


class MergePieces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = w = common.workdir("merge_pieces")
        cls.w = {"score": os.path.join(w, "score.gz")}
        # A reference with one contig more: pieces made on it list other ##contig lines.
        cls.ref2 = os.path.join(w, "ref2.fa")
        with open(REF) as f, open(cls.ref2, "w") as out:
            out.write(f.read() + ">chr4\n" + ("ACGT" * 15 + "\n") * 20)
        common.run(["samtools", "faidx", cls.ref2], check=True)

        prep = [
            ["-t", "4", "-r", REF, "-i", NORMAL, "--algo", "LocusCollector", "--fun", "score_info", cls.w["score"],
             "--algo", "Haplotyper", "--emit_mode", "gvcf", os.path.join(w, "normal.g.vcf.gz")],
            ["-t", "4", "-r", REF, "-i", TUMOR, "--algo", "Haplotyper", "--emit_mode", "gvcf",
             os.path.join(w, "tumor.g.vcf.gz")],
        ]
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            for p in pool.map(driver, prep):
                assert p.returncode == 0, p.err[-3000:]

        # The pieces: the three shards of the normal sample, the middle one of the tumour's and of a run on the other
        # reference, one shard that overlaps the first, and plain-text copies of the middle shard.
        gvcfs = ["-v", os.path.join(w, "normal.g.vcf.gz"), "-v", os.path.join(w, "tumor.g.vcf.gz")]
        runs = []
        sets = [("p%d" % k, REF, NORMAL, shard) for k, shard in enumerate(SHARDS)]
        sets += [("tumor", REF, TUMOR, SHARDS[1]), ("ref2", cls.ref2, NORMAL, SHARDS[1]),
                 ("overlap", REF, NORMAL, OVERLAPPING)]
        for name, ref, bam, shard in sets:
            args = ["-t", "2", "-r", ref, "-i", bam, "--shard", shard]
            for kind, (_, suffix, make) in KINDS.items():
                if make:
                    args += make(cls.piece(name, kind), cls.w)
            if name in ("p0", "p1", "p2"):
                args += ["--algo", "Haplotyper", "--emit_mode", "gvcf", os.path.join(w, name + ".plain.g.vcf")]
            if name == "p1":
                args += ["--algo", "Haplotyper", os.path.join(w, name + ".plain.vcf")]
            runs.append(args)
            typer = "-v", os.path.join(w, "normal.g.vcf.gz")
            runs.append(["-t", "2", "-r", ref, "--shard", shard, "--algo", "GVCFtyper"] +
                        (list(typer) if name == "tumor" else gvcfs) + [cls.piece(name, "GVCFtyper")])
            if name == "p1":
                runs.append(["-t", "2", "-r", ref, "--shard", shard, "--algo", "GVCFtyper"] + gvcfs +
                            [os.path.join(w, "p1.plain.typer.vcf")])
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            for p in pool.map(driver, runs):
                assert p.returncode == 0, p.err[-3000:]

        # Damaged copies of the middle piece of each kind, and a link to the first.
        for kind, (_, suffix, _) in KINDS.items():
            p1 = cls.piece("p1", kind)
            with open(p1, "rb") as f:
                data = f.read()
            cut = cls.piece("cut", kind)
            with open(cut, "wb") as f:
                # A metrics part cut inside its last line; other pieces cut in half.
                f.write(data[:-3] if kind == "Dedup metrics" else data[:len(data) // 2])
            unindexed = cls.piece("unindexed", kind)
            shutil.copy(p1, unindexed)
            if kind in VCF_KINDS:
                shutil.copy(p1 + ".tbi", cut + ".tbi")
            else:
                with open(p1, "rb") as f, gzip.open(cls.piece("bgzipped", kind), "wb") as out:
                    out.write(f.read())
            os.symlink(cls.piece("p0", kind), cls.piece("link", kind))

    @classmethod
    def piece(cls, name, kind):
        key = kind.replace(" ", "_")
        return os.path.join(cls.work, name + "." + key + KINDS[kind][1])

    def expected(self, kind, case, out):
        """(exit status, text the message must hold) of merging a case's pieces of a kind."""
        P = lambda name: self.piece(name, kind)
        vcf = kind in VCF_KINDS
        algo = KINDS[kind][0]
        plain = os.path.join(self.work, "p1.plain.g.vcf" if kind == "Haplotyper gVCF" else
                             "p1.plain.typer.vcf" if kind == "GVCFtyper" else "p1.plain.vcf")
        missing = os.path.join(self.work, "missing" + KINDS[kind][1])
        # A piece of another algo: a QualCal part for Dedup, a Dedup part for QualCal, a score info for the others.
        foreign = {"QualCal": P("p1").replace("QualCal.table", "Dedup_metrics.metrics"),
                   "Dedup metrics": P("p1").replace("Dedup_metrics.metrics", "QualCal.table")}.get(
            kind, self.w["score"])
        refused = lambda *texts: (1, list(texts))
        accepted = (0, [])
        if case == "out of order":
            return [P("p1"), P("p0"), P("p2")], (
                refused(P("p0") + " begins at chr1:", "before the end of " + P("p1"), "out of order or overlap")
                if vcf else accepted)
        if case == "missing piece":
            return [P("p0"), missing, P("p2")], refused(
                algo + ": failed to load index for file " + missing if vcf else
                "Error: failed to open part file " + missing if kind == "QualCal" else
                "Dedup: cannot open file " + missing + ", No such file or directory")
        if case == "/dev/null":
            return [P("p0"), "/dev/null", P("p2")], refused(
                algo + ": partial file /dev/null is a device, not a file of a sharded run")
        if case == "no index":
            return ([P("p0"), P("unindexed"), P("p2")], refused(algo + ": failed to load index for file " +
                                                                P("unindexed"))) if vcf else (None, None)
        if case == "truncated":
            return [P("p0"), P("cut"), P("p2")], refused(
                algo + ": failed to load index for file " + P("cut") if vcf else
                "Error: File " + P("cut") + " terminated unexpectedly" if kind == "QualCal" else
                "Dedup: metrics file " + P("cut") + " ends inside a line: the file is cut short")
        if case == "another algo's part":
            return [P("p0"), foreign, P("p2")], refused(
                algo + ": " + foreign + " is no piece of the run " + P("p0") + " comes from: " + P("p0") +
                " was written by " + ("GVCFtyper and Haplotyper" if kind == "GVCFtyper" else "Haplotyper") + ", " +
                foreign + " by no algo of this driver" if vcf else
                "Error: part file " + foreign + " is malformed" if kind == "QualCal" else
                "Metrics file " + foreign + " is not a text file: line 1 holds a NUL byte")
        if case == "plain text among bgzipped":
            if vcf:
                return [P("p0"), plain, P("p2")], refused(
                    algo + ": cannot append file " + plain + " to " + out + ": one is BGZF-compressed")
            return [P("p0"), P("bgzipped"), P("p2")], refused(
                "Error: part file " + P("bgzipped") + " is malformed" if kind == "QualCal" else
                "Metrics file " + P("bgzipped") + " is not a text file: line 1 holds a NUL byte")
        if case == "other sample":
            return [P("p0"), P("tumor"), P("p2")], refused(
                algo + ": the pieces hold other samples: " + P("p0") + " holds NORMAL" if vcf else
                "Error: part file " + P("tumor") + " does not match the other parts" if kind == "QualCal" else
                "Dedup: partial files " + P("p0") + " and " + P("tumor") + " list other libraries")
        if case == "other reference":
            # QualCal and Dedup parts do not tell the reference they were made on.
            return [P("p0"), P("ref2"), P("p2")], refused(
                algo + ": the pieces " + P("p0") + " and " + P("ref2") + " were made on other references: " +
                P("p0") + " lists 3 contigs, " + P("ref2") + " 4") if vcf else accepted
        if case == "overlap":
            # Nor do they tell where their shard lay.
            return [P("p0"), P("overlap")], refused(
                P("overlap") + " begins at chr1:", "before the end of " + P("p0")) if vcf else accepted
        if case == "given twice":
            return [P("p0"), P("p1"), P("link")], refused(
                algo + ": partial files " + P("p0") + " and " + P("link") + " are one file, given twice")
        if case == "gap":
            if kind == "Haplotyper gVCF":
                return [P("p0"), P("p2")], (0, ["Warning: Haplotyper: no piece covers chr1:",
                                                ", between " + P("p0") + " and " + P("p2") + "\n"])
            return [P("p0"), P("p2")], accepted
        raise AssertionError(case)

    CASES = ["out of order", "missing piece", "/dev/null", "no index", "truncated", "another algo's part",
             "plain text among bgzipped", "other sample", "other reference", "overlap", "given twice", "gap"]

    def test_malformed_pieces(self):
        jobs = {}
        for kind, (algo, suffix, _) in KINDS.items():
            whole = os.path.join(self.work, "joined." + kind.replace(" ", "_") + suffix)
            jobs[(kind, "in order")] = (whole, [self.piece("p%d" % k, kind) for k in range(3)], (0, []))
            for i, case in enumerate(self.CASES):
                out = os.path.join(self.work, "m%02d." % i + kind.replace(" ", "_") + suffix)
                pieces, want = self.expected(kind, case, out)
                if pieces is None:
                    continue
                with open(out, "wb") as f:
                    f.write(EARLIER)
                jobs[(kind, case)] = (out, pieces, want)
        keys = list(jobs)
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = dict(zip(keys, pool.map(
                lambda k: driver(["--algo", KINDS[k[0]][0], "--merge", jobs[k][0]] + jobs[k][1]), keys)))
        for key in keys:
            kind, case = key
            out, pieces, (status, texts) = jobs[key]
            p = results[key]
            with self.subTest(kind=kind, case=case):
                self.assertEqual(p.returncode, status, p.err[-2000:])
                for t in texts:
                    self.assertIn(t, p.err)
                with open(out, "rb") as f:
                    data = f.read()
                if status != 0:
                    self.assertEqual(data, EARLIER)
                    for ext in (".tbi", ".idx"):
                        self.assertFalse(os.path.exists(out + ext), out + ext)
                else:
                    self.assertNotEqual(data, EARLIER)
                    if not texts:
                        self.assertNotIn("Warning", p.err)
        leftovers = [n for n in os.listdir(self.work) if n.startswith(".tmp-")]
        self.assertEqual(leftovers, [])
        # QualCal and Dedup parts add up: their order makes no difference.
        for kind in ("QualCal", "Dedup metrics"):
            with self.subTest(kind=kind, case="same sums in any order"):
                with open(jobs[(kind, "in order")][0], "rb") as a, open(jobs[(kind, "out of order")][0], "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_merge_failing_part_way_leaves_the_earlier_file(self):
        # Plain-text pieces, the middle one with a damaged edge line of its second contig: it passes the reading of its
        # edges and fails once the first piece is written.
        pieces = [os.path.join(self.work, "p%d.plain.g.vcf" % k) for k in range(3)]
        bad = os.path.join(self.work, "damaged.plain.g.vcf")
        with open(pieces[1]) as f:
            lines = f.read().split("\n")
        k = next(i for i, l in enumerate(lines) if l.startswith("#FGQB\t") and l.split("\t")[4] == "chr2")
        fields = lines[k].split("\t")
        fields[1] = "X" * len(fields[1])  # the same length: the index's offsets still hold
        lines[k] = "\t".join(fields)
        with open(bad, "w") as f:
            f.write("\n".join(lines))
        shutil.copy(pieces[1] + ".idx", bad + ".idx")
        out = os.path.join(self.work, "part-way.g.vcf")
        with open(out, "wb") as f:
            f.write(EARLIER)
        p = driver(["--algo", "Haplotyper", "--merge", out, pieces[0], bad, pieces[2]])
        self.assertEqual(p.returncode, 1, p.err[-2000:])
        self.assertIn("Haplotyper: invalid FGQB line format in file " + bad, p.err)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), EARLIER)
        self.assertFalse(os.path.exists(out + ".idx"))
        self.assertEqual([n for n in os.listdir(self.work) if n.startswith(".tmp-")], [])
        # The sound pieces join, to the same records as the compressed ones.
        p = driver(["--algo", "Haplotyper", "--merge", out] + pieces)
        self.assertEqual(p.returncode, 0, p.err[-2000:])
        joined = os.path.join(self.work, "joined.Haplotyper_gVCF.g.vcf.gz")
        if not os.path.exists(joined):
            driver(["--algo", "Haplotyper", "--merge", joined] + [self.piece("p%d" % k, "Haplotyper gVCF")
                                                                   for k in range(3)])
        records = lambda text: [l for l in text.splitlines() if not l.startswith("#")]
        with open(out) as f, gzip.open(joined, "rt") as g:
            self.assertEqual(records(f.read()), records(g.read()))

    def test_pieces_indexed_by_tabix(self):
        # htslib's tabix adds a pseudo-bin of counts to each contig: the pieces join as with this driver's index.
        pieces = []
        for k in range(3):
            copy = os.path.join(self.work, "tabix%d.vcf.gz" % k)
            shutil.copy(self.piece("p%d" % k, "Haplotyper VCF"), copy)
            common.run(["tabix", "-f", "-p", "vcf", copy], check=True)
            pieces.append(copy)
        out = os.path.join(self.work, "tabix-joined.vcf.gz")
        p = driver(["--algo", "Haplotyper", "--merge", out] + pieces)
        self.assertEqual(p.returncode, 0, p.err[-2000:])
        mine = os.path.join(self.work, "mine-joined.vcf.gz")
        p = driver(["--algo", "Haplotyper", "--merge", mine] + [self.piece("p%d" % k, "Haplotyper VCF")
                                                               for k in range(3)])
        self.assertEqual(p.returncode, 0, p.err[-2000:])
        body = lambda path: common.run(["bcftools", "view", "-H", path], check=True).out
        self.assertEqual(body(out), body(mine))
        self.assertTrue(body(out))

    def test_gvcf_pieces_whichever_index_and_their_bands(self):
        # On the reference with a contig no read reaches, the last piece holds nothing but reference-block lines
        # there: an index remade by tabix has no entry for that contig, the piece's header lists it.
        w = self.work
        header = common.run(["samtools", "view", "-H", NORMAL], check=True).out
        header = header.replace("@SQ\tSN:chr3\tLN:22000\n", "@SQ\tSN:chr3\tLN:22000\n@SQ\tSN:chr4\tLN:1200\n")
        self.assertIn("SN:chr4", header)
        with open(os.path.join(w, "r2.header.sam"), "w") as f:
            f.write(header)
        bam = os.path.join(w, "r2.normal.bam")
        with open(bam, "wb") as f:
            subprocess.run(["samtools", "reheader", os.path.join(w, "r2.header.sam"), NORMAL], stdout=f, check=True)
        common.run(["samtools", "index", bam], check=True)
        gvcf = ["--algo", "Haplotyper", "--emit_mode", "gvcf"]
        whole = os.path.join(w, "r2.whole.g.vcf.gz")
        shards = SHARDS[:2] + [SHARDS[2] + ",chr4"]
        pieces = [os.path.join(w, "r2.p%d.g.vcf.gz" % k) for k in range(3)]
        bands = os.path.join(w, "r2.bands.g.vcf.gz")
        runs = [["-t", "2", "-r", self.ref2, "-i", bam] + gvcf + [whole]]
        runs += [["-t", "2", "-r", self.ref2, "-i", bam, "--shard", s] + gvcf + [p] for s, p in zip(shards, pieces)]
        runs.append(["-t", "2", "-r", self.ref2, "-i", bam, "--shard", shards[1]] + gvcf +
                    ["--gq_bands", "1-60/5,60-99/10,99", bands])
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            for p in pool.map(driver, runs):
                self.assertEqual(p.returncode, 0, p.err[-3000:])
        copies = []
        for k, piece in enumerate(pieces):
            copy = os.path.join(w, "r2.tabix%d.g.vcf.gz" % k)
            shutil.copy(piece, copy)
            common.run(["tabix", "-f", "-p", "vcf", copy], check=True)
            copies.append(copy)
        text = lambda path: [l for l in gzip.open(path, "rt").read().splitlines()
                             if not l.startswith("##KorvamidCommandLine")]
        self.assertTrue(any(l.startswith("chr4\t") for l in text(whole)))
        for name, given in (("own index", pieces), ("tabix index", copies), ("mixed", [pieces[0], copies[1], copies[2]])):
            with self.subTest(pieces=name):
                out = os.path.join(w, "r2.joined.%s.g.vcf.gz" % name.replace(" ", "_"))
                p = driver(["--algo", "Haplotyper", "--merge", out] + given)
                self.assertEqual(p.returncode, 0, p.err[-2000:])
                self.assertEqual(text(out), text(whole))
        # Pieces called with other GQ bands join into blocks of no band: refused, naming them.
        for given in ([pieces[0], bands, pieces[2]], [copies[0], bands, copies[2]]):
            out = os.path.join(w, "r2.bands-joined.g.vcf.gz")
            p = driver(["--algo", "Haplotyper", "--merge", out] + given)
            self.assertEqual(p.returncode, 1, p.err[-2000:])
            self.assertIn("Haplotyper: the pieces %s and %s were made with other --gq_bands: 65 bands in %s, 18 in "
                          "%s; band 2 is 1-2 in %s, 1-6 in %s" % (given[0], bands, given[0], bands, given[0], bands),
                          p.err)
            self.assertIn("; they are no pieces of one run\n", p.err)
            self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    common.main()

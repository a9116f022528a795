"""End-to-end checks of QualCal on the simulated sample with two read groups: the table at several thread counts, shards and their merge, the plot table, option errors, and tables applied with -q."""
import os
import resource
import shutil
import signal
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
SIM = common.fixture("sim")
REF = os.path.join(SIM, "ref.fa")
BAM = os.path.join(SIM, "qualcal", "two.bam")
KNOWN = os.path.join(SIM, "qualcal", "known.vcf.gz")
PLOT_HEADER = ("ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,"
               "AverageReportedQuality,Accuracy,Recalibration")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def section(text, name):
    """The data rows of one section of a table."""
    lines = text.splitlines()
    at = lines.index("#:KORVAMID_QCAL_TABLE:%s:" % name) if name != "Arguments" else None
    rows = []
    for l in lines[at + 2:]:
        if not l:
            break
        rows.append(l.split("\t"))
    return rows


def records(bam):
    return subprocess.run(["samtools", "view", bam], capture_output=True, check=True, text=True).stdout.splitlines()


class QualCalRuns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = common.workdir("test_qualcal")
        cls.tables = {}
        for t in ("1", "4", "8"):
            out = os.path.join(cls.wd, "recal%s.table" % t)
            p = common.run([DRIVER, "-t", t, "-r", REF, "-i", BAM, "--algo", "QualCal", "-k", KNOWN, out])
            assert p.returncode == 0, p.err
            cls.tables[t] = out
        with open(cls.tables["4"]) as f:
            cls.text = f.read()

    def path(self, name):
        return os.path.join(self.wd, name)

    def test_table(self):
        self.assertEqual(read_bytes(self.tables["1"]), read_bytes(self.tables["4"]))
        self.assertEqual(read_bytes(self.tables["1"]), read_bytes(self.tables["8"]))
        lines = self.text.splitlines()
        self.assertEqual(lines[0], "#:KORVAMID_QCAL_TABLE.V1:5")
        rt0 = section(self.text, "RecalTable0")
        self.assertEqual(sorted((r[0], r[1]) for r in rt0),
                         [("ion", "D"), ("ion", "I"), ("ion", "M"), ("sim", "D"), ("sim", "I"), ("sim", "M")])
        obs = {(r[0], r[1]): int(r[4]) for r in rt0}
        # About 13,000 reads of 150 bases per read group, apart from skipped bases.
        self.assertGreater(obs[("sim", "M")], 1500000)
        self.assertLess(obs[("sim", "M")], 2100000)
        errs = {(r[0], r[1]): float(r[5]) for r in rt0}
        rate = errs[("sim", "M")] / obs[("sim", "M")]
        self.assertGreater(rate, 0.0005)
        self.assertLess(rate, 0.02)
        rt1 = section(self.text, "RecalTable1")
        self.assertTrue(all(r[2] in "MID" for r in rt1))
        self.assertIn(["sim", "45", "I"], [r[:3] for r in rt1])
        rt2 = section(self.text, "RecalTable2")
        names = set(r[3] for r in rt2)
        self.assertEqual(names, {"Context", "Cycle"})
        # Discrete cycles of 150-base reads run to 150 (second of pair negative).
        self.assertEqual(max(abs(int(r[2])) for r in rt2 if r[3] == "Cycle" and r[0] == "sim"), 150)

    def test_shards_and_merge(self):
        parts = []
        for c in ("chr1", "chr2", "chr3"):
            part = self.path("p_%s.part" % c)
            p = common.run([DRIVER, "-t", "2", "-r", REF, "-i", BAM, "--shard", c, "--algo", "QualCal", "-k", KNOWN, part])
            self.assertEqual(p.returncode, 0, p.err)
            parts.append(part)
        merged = self.path("m.table")
        p = common.run([DRIVER, "--algo", "QualCal", "--merge", merged] + parts)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(read_bytes(merged), read_bytes(self.tables["4"]))
        # A truncated part fails the merge and leaves no table.
        cut = self.path("cut.part")
        with open(cut, "wb") as f:
            f.write(read_bytes(parts[1])[:100000])
        bad = self.path("bad.table")
        p = common.run([DRIVER, "--algo", "QualCal", "--merge", bad, parts[0], cut])
        self.assertEqual(p.returncode, 1)
        self.assertIn("Error: File %s terminated unexpectedly" % cut, p.err)
        self.assertFalse(os.path.exists(bad))
        p = common.run([DRIVER, "--algo", "QualCal", "--merge", bad, parts[0], self.path("nosuch.part")])
        self.assertEqual(p.returncode, 1)
        self.assertIn("Error: failed to open part file " + self.path("nosuch.part"), p.err)

    def test_plot(self):
        plot = self.path("plot.csv")
        p = common.run([DRIVER, "--algo", "QualCal", "--plot", "--before", self.tables["4"], plot])
        self.assertEqual(p.returncode, 0, p.err)
        with open(plot) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], PLOT_HEADER)
        self.assertGreater(len(lines), 100)
        self.assertTrue(all(l.endswith(",Before") for l in lines[1:]))
        self.assertIn("sim,45,QualityScore,Base Insertion,", "\n".join(lines))

    def test_option_errors(self):
        cases = [
            ([DRIVER, "-r", REF, "-i", BAM, "--algo", "QualCal"], "QualCal: missing output file"),
            ([DRIVER, "--algo", "QualCal", "--merge", "--plot", self.path("x.csv")],
             "QualCal: --merge and --plot options are mutally exclusive"),
            ([DRIVER, "--algo", "QualCal", self.path("x.table")],
             "QualCal: --merge or --plot option is expected, or missing input reference and bam files"),
            ([DRIVER, "-r", REF, "-i", BAM, "--algo", "QualCal", "--merge", self.path("x.table")],
             "QualCal: --merge must not have input reference or bam files"),
            ([DRIVER, "-r", REF, "-i", BAM, "-q", self.path("nosuch.table"), "--algo", "ReadWriter", self.path("x.bam")],
             "Error: failed to open table file %s\nError: QualCal failed to load table file %s" %
             (self.path("nosuch.table"), self.path("nosuch.table"))),
            ([DRIVER, "-r", REF, "-i", BAM, "--algo", "QualCal", self.path("nodir/x.table")],
             "Error: failed to open table file " + self.path("nodir/x.table")),
        ]
        for cmd, msg in cases:
            p = common.run(cmd)
            self.assertEqual(p.returncode, 1, cmd)
            self.assertIn(msg + "\n", p.err, cmd)

    def test_apply_and_after_table(self):
        outs = {}
        for t in ("1", "8"):
            out = self.path("rc%s.bam" % t)
            p = common.run([DRIVER, "-t", t, "-r", REF, "-i", BAM, "-q", self.tables["4"], "--algo", "ReadWriter", out])
            self.assertEqual(p.returncode, 0, p.err)
            outs[t] = out
        before, after = records(BAM), records(outs["8"])
        self.assertEqual(len(after), len(before))
        changed = 0
        for b, a in zip(before, after):
            bf, af = b.split("\t"), a.split("\t")
            self.assertEqual(bf[:10], af[:10])
            tags = dict((x[:2], x[5:]) for x in af[11:])
            self.assertEqual(len(tags["BI"]), len(bf[9]))
            self.assertEqual(len(tags["BD"]), len(bf[9]))
            for qb, qa in zip(bf[10], af[10]):
                if ord(qb) - 33 < 6:
                    self.assertEqual(qa, qb)
            changed += bf[10] != af[10]
        self.assertGreater(changed, len(before) // 2)

        def body(bam):
            text = subprocess.run(["samtools", "view", "-h", "--no-PG", bam], capture_output=True, check=True,
                                  text=True).stdout
            return [l for l in text.splitlines() if not l.startswith("@PG")]
        self.assertEqual(body(outs["1"]), body(outs["8"]))

        after_table = self.path("after.table")
        p = common.run([DRIVER, "-t", "4", "-r", REF, "-i", BAM, "-q", self.tables["4"], "--algo", "QualCal", "-k",
                        KNOWN, after_table])
        self.assertEqual(p.returncode, 0, p.err)
        plot = self.path("both.csv")
        p = common.run([DRIVER, "--algo", "QualCal", "--plot", "--before", self.tables["4"], "--after", after_table, plot])
        self.assertEqual(p.returncode, 0, p.err)
        acc = {"Before": [], "After": []}
        with open(plot) as f:
            for l in f.read().splitlines()[1:]:
                fields = l.split(",")
                if fields[2] == "QualityScore":
                    acc[fields[-1]].append(abs(float(fields[8])))
        mean = {k: sum(v) / len(v) for k, v in acc.items()}
        self.assertLess(mean["After"], mean["Before"], mean)


def file_size_limit(limit):
    """A preexec_fn: files the command writes cannot grow past limit bytes (a write beyond fails with EFBIG instead of
    killing it)."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class QualCalWriteFaults(unittest.TestCase):
    """A table, part table or plot file that cannot be written whole fails the run with a line that says why (the
    system's reason after the file's name), and leaves no file."""

    @classmethod
    def setUpClass(cls):
        cls.wd = common.workdir("test_qualcal_write_faults")
        cls.table = os.path.join(cls.wd, "in.table")
        common.run([DRIVER, "-r", REF, "-i", BAM, "--algo", "QualCal", "-k", KNOWN, cls.table], check=True)

    def test_reason_on_the_line(self):
        collect = [DRIVER, "-r", REF, "-i", BAM]
        algo = ["--algo", "QualCal", "-k", KNOWN]
        table = "Error: failed to write table file %s: "
        csv = "QualCal: failed to write csv file %s: "
        full, big = "No space left on device", "File too large"
        # (name, command before the output, output, folder-held output?, file size limit, message)
        cases = [
            ("table_full", collect + algo, "/dev/full", False, None, table + full),
            ("table_limit", collect + algo, "r.table", True, 1000, table + big),
            ("part_full", collect + ["--shard", "chr1"] + algo, "/dev/full", False, None, table + full),
            ("part_limit", collect + ["--shard", "chr1"] + algo, "p.part", True, 1000, table + big),
            ("plot_full", [DRIVER, "--algo", "QualCal", "--plot", "--before", self.table], "/dev/full", False, None,
             csv + full),
            ("plot_limit", [DRIVER, "--algo", "QualCal", "--plot", "--before", self.table], "p.csv", True, 1000,
             csv + big),
        ]
        for name, cmd, output, own, limit, message in cases:
            with self.subTest(case=name):
                folder = os.path.join(self.wd, name)
                os.makedirs(folder)
                out = os.path.join(folder, output) if own else output
                p = common.run(cmd + [out], preexec_fn=file_size_limit(limit) if limit else None)
                self.assertEqual(p.returncode, 1, p.err[-3000:])
                self.assertIn(message % out + "\n", p.err)
                self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    common.main()

"""End-to-end checks of -q: a recalibration table rewrites the base, insertion and deletion qualities of every read of its read groups; bad tables end the run with their message."""
import os
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
SIM = common.fixture("sim")
REF = os.path.join(SIM, "ref.fa")
BAM = os.path.join(SIM, "sim10.bam")

ARGUMENTS = [
    ("binary_tag_name", "null"), ("covariate", "ReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate"),
    ("default_platform", "null"), ("deletions_default_quality", "45"), ("force_platform", "null"),
    ("indels_context_size", "3"), ("insertions_default_quality", "45"), ("low_quality_tail", "2"),
    ("maximum_cycle_value", "500"), ("mismatches_context_size", "2"), ("mismatches_default_quality", "-1"),
    ("no_standard_covs", "false"), ("quantizing_levels", "16"), ("recalibration_report", "null"),
    ("run_without_dbsnp", "false"), ("solid_nocall_strategy", "THROW_EXCEPTION"), ("solid_recal_mode", "SET_Q_ZERO"),
]


def table_text(rt0, rt1=(), rt2=()):
    """A recalibration table with the default arguments, an identity quantization and the given rows."""
    out = ["#:KORVAMID_QCAL_TABLE.V1:5", "#:KORVAMID_QCAL_TABLE:2:17;",
           "#:KORVAMID_QCAL_TABLE:Arguments:Recalibration argument collection values used in this run",
           "Argument\tValue"] + ["%s\t%s" % a for a in ARGUMENTS] + [""]
    out += ["#:KORVAMID_QCAL_TABLE:3:94", "#:KORVAMID_QCAL_TABLE:Quantized:Quality quantization map",
            "QualityScore\tCount\tQuantizedScore"] + ["%d\t0\t%d" % (q, q) for q in range(94)] + [""]
    for name, cols, rows in (("RecalTable0", "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors", rt0),
                             ("RecalTable1", "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors", rt1),
                             ("RecalTable2", "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors", rt2)):
        out += ["#:KORVAMID_QCAL_TABLE:%d:%d" % (cols.count("\t") + 1, len(rows)),
                "#:KORVAMID_QCAL_TABLE:%s:" % name, cols] + list(rows) + [""]
    return "\n".join(out) + "\n"


def records(bam):
    return subprocess.run(["samtools", "view", bam], capture_output=True, check=True, text=True).stdout.splitlines()


def tag(fields, name):
    for f in fields[11:]:
        if f.startswith(name + ":Z:"):
            return f[5:]
    return None


class ApplyTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = common.workdir("test_qualcal_apply")
        cls.table = os.path.join(cls.wd, "rg.table")
        with open(cls.table, "w") as f:
            f.write(table_text(["sim\tM\t25.0000\t25.0000\t0\t0.00", "sim\tI\t40.0000\t40.0000\t0\t0.00"]))
        cls.outs = {}
        for t in ("1", "8"):
            out = os.path.join(cls.wd, "rc%s.bam" % t)
            p = common.run([DRIVER, "-t", t, "-r", REF, "-i", BAM, "-q", cls.table, "--algo", "ReadWriter", out])
            assert p.returncode == 0, p.err
            cls.outs[t] = out

    def test_qualities_rewritten(self):
        before = records(BAM)
        after = records(self.outs["8"])
        self.assertEqual(len(after), len(before))
        self.assertGreater(len(after), 20000)
        for b, a in zip(before, after):
            bf, af = b.split("\t"), a.split("\t")
            self.assertEqual(bf[:10], af[:10])
            n = len(bf[9])
            # Base qualities below 6 stay; every other one becomes the read group's value 25.
            want = "".join(c if ord(c) - 33 < 6 else chr(25 + 33) for c in bf[10])
            self.assertEqual(af[10], want)
            self.assertEqual(tag(af, "BI"), "I" * n)
            self.assertEqual(tag(af, "BD"), "N" * n)

    def test_thread_counts_identical(self):
        def body(bam):
            text = subprocess.run(["samtools", "view", "-h", "--no-PG", bam], capture_output=True, check=True,
                                  text=True).stdout
            return [l for l in text.splitlines() if not l.startswith("@PG")]
        self.assertEqual(body(self.outs["1"]), body(self.outs["8"]))

    def test_bad_tables(self):
        nosuch = os.path.join(self.wd, "nosuch.table")
        p = common.run([DRIVER, "-r", REF, "-i", BAM, "-q", nosuch, "--algo", "ReadWriter", os.path.join(self.wd, "x.bam")])
        self.assertEqual(p.returncode, 1)
        self.assertIn("Error: failed to open table file %s\nError: QualCal failed to load table file %s\n" % (nosuch, nosuch),
                      p.err)
        bad = os.path.join(self.wd, "bad.table")
        with open(bad, "w") as f:
            f.write(table_text(["sim\tM\t25.0000\t25.0000\t0\t0.00"], ["sim\t-3\tM\t25.00\t10\t0.00"]))
        p = common.run([DRIVER, "-r", REF, "-i", BAM, "-q", bad, "--algo", "ReadWriter", os.path.join(self.wd, "y.bam")])
        self.assertEqual(p.returncode, 1)
        self.assertIn("Error: negative quality score -3 in this line: sim\t-3\tM\t25.00\t10\t0.00\n", p.err)
        self.assertIn("Error: QualCal failed to load table file " + bad, p.err)
        self.assertFalse(os.path.exists(os.path.join(self.wd, "y.bam")))


if __name__ == "__main__":
    common.main()

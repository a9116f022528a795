"""QualCal's counts on a sample whose every error is planted, the plot file's aggregation and row order, the argument block of a merge, and known sites whose contig lengths differ from the reference."""
import math
import os
import struct
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
PLANTED = common.fixture("planted")
REF = os.path.join(PLANTED, "ref.fa")
BAM = os.path.join(PLANTED, "reads.bam")
KNOWN = os.path.join(PLANTED, "known.vcf.gz")
EVENTS = {"M": "Base Substitution", "I": "Base Insertion", "D": "Base Deletion"}


def section(text, name):
    """(column names, rows) of one section of a recalibration table."""
    lines = text.splitlines()
    at = [i for i, l in enumerate(lines) if l.startswith("#:KORVAMID_QCAL_TABLE:%s:" % name)][0]
    rows = []
    for l in lines[at + 2:]:
        if not l:
            break
        rows.append(l.split("\t"))
    return lines[at + 1].split("\t"), rows


def expected_counts():
    out = {}
    with open(os.path.join(PLANTED, "expected.tsv")) as f:
        next(f)
        for l in f:
            rg, q, n, e, k = l.split("\t")
            out[(rg, int(q))] = (int(n), int(e), int(k))
    return out


def phred_mean(pairs):
    """The reported quality of cells combined: -10 log10 of their observation-weighted error rate."""
    n = sum(o for o, _ in pairs)
    return -10 * math.log10(sum(o * 10 ** (-q / 10) for o, q in pairs) / n)


class PlantedErrors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = common.workdir("test_qualcal_counts")
        cls.table = os.path.join(cls.wd, "planted.table")
        common.run([DRIVER, "-t", "3", "-r", REF, "-i", BAM, "--algo", "QualCal", "-k", KNOWN, cls.table], check=True)
        with open(cls.table) as f:
            cls.text = f.read()
        _, rows = section(cls.text, "RecalTable1")
        cls.quality = {(r[0], int(r[1]), r[2]): (int(r[4]), float(r[5])) for r in rows}
        cls.expected = expected_counts()

    def path(self, name):
        return os.path.join(self.wd, name)

    def test_every_counted_base_and_every_planted_error(self):
        # Each base is counted once unless it lies in a known site's reference span: the bases of a known
        # deletion on a read of the reference, the anchor of an indel, a known substitution.
        got = {(rg, q): obs for (rg, q, e), (obs, _) in self.quality.items() if e == "M"}
        self.assertEqual(got, {k: v[0] for k, v in self.expected.items()})
        # Reads of one quality throughout, errors isolated and away from known sites: the fractional errors of
        # an uncertain run add up to its one error, so each quality shows exactly the errors planted there.
        for q in (20, 30, 40, 45):
            self.assertAlmostEqual(self.quality[("uni", q, "M")][1], self.expected[("uni", q)][1], places=2)

    def test_known_alleles_spread_onto_their_neighbours(self):
        # A known substitution is skipped, but its mismatch flag is spread first: on reads of quality 45 the
        # alignment around it is uncertain (its base alignment quality is below 45) and the run's neighbours,
        # which are counted, take about two thirds of an error each time. On reads of quality 20 the same
        # alleles are certain and add nothing.
        n = self.expected[("alt", 45)][2]
        self.assertEqual(n, self.expected[("low", 20)][2])
        self.assertGreater(n, 50)
        errors = self.quality[("alt", 45, "M")][1]
        self.assertGreater(errors, 0.5 * n)
        self.assertLess(errors, n)
        self.assertEqual(self.quality[("low", 20, "M")][1], 0.0)

    def test_errors_move_between_qualities_of_one_read(self):
        # One error per read on the last quality-45 base before ten bases of quality 30: the error is spread
        # over its uncertain run and the neighbours, so quality 30 shows errors though none of its bases is
        # wrong, and the read group's total stays the planted count.
        planted = self.expected[("mix", 45)][1]
        self.assertGreater(planted, 100)
        self.assertEqual(self.expected[("mix", 30)][1], 0)
        q30, q45 = self.quality[("mix", 30, "M")][1], self.quality[("mix", 45, "M")][1]
        self.assertGreater(q30, 0.05 * planted)
        self.assertAlmostEqual(q30 + q45, planted, places=1)
        _, rt0 = section(self.text, "RecalTable0")
        totals = {(r[0], r[1]): float(r[5]) for r in rt0}
        self.assertAlmostEqual(totals[("mix", "M")], planted, places=2)

    def test_plot_aggregates_and_orders_rows(self):
        # Expected rows from the table itself: quality rows pass through, context and cycle rows of one value
        # combine every reported quality (observations and errors add, the reported quality is the
        # observation-weighted error rate back in Phred).
        _, rt1 = section(self.text, "RecalTable1")
        _, rt2 = section(self.text, "RecalTable2")
        cells = {}
        for r in rt1:
            q = int(r[1])
            cells.setdefault((r[0], 4, r[1], r[2]), []).append((int(r[4]), float(r[5]), q))
        for r in rt2:
            code = {"Context": 2, "Cycle": 3}[r[3]]
            cells.setdefault((r[0], code, r[2], r[4]), []).append((int(r[6]), float(r[7]), int(r[1])))
        names = {2: "Context", 3: "Cycle", 4: "QualityScore"}
        want = []
        for (rg, code, value, ev) in sorted(cells, key=lambda k: (k[0].encode(), k[1], k[2].encode(), "MID".index(k[3]))):
            c = cells[(rg, code, value, ev)]
            want.append((rg, value, names[code], EVENTS[ev], sum(o for o, _, _ in c), sum(e for _, e, _ in c),
                         phred_mean([(o, q) for o, _, q in c]), len(c)))
        plot = self.path("plot.csv")
        common.run([DRIVER, "--algo", "QualCal", "--plot", "--after", self.table, plot], check=True)
        with open(plot) as f:
            lines = f.read().splitlines()
        got = [l.split(",") for l in lines[1:]]
        self.assertEqual(len(got), len(want))
        # Cycle values in byte order of their text: 1, 10, 100, 11, ...
        cycles = [r[1] for r in got if r[0] == "uni" and r[2] == "Cycle" and r[3] == EVENTS["M"]]
        self.assertEqual(cycles[:4], ["1", "10", "100", "11"])
        for g, w in zip(got, want):
            self.assertEqual(g[:4], list(w[:4]))
            self.assertEqual(int(g[4]), w[4], g)
            # The table's errors are rounded to two decimals once per combined cell.
            self.assertAlmostEqual(float(g[5]), w[5], delta=0.0051 * (w[7] + 1), msg=g)
            self.assertAlmostEqual(float(g[7]), w[6], delta=0.006, msg=g)
            self.assertAlmostEqual(float(g[8]), float(g[6]) - float(g[7]), delta=0.011, msg=g)
            self.assertEqual(g[9], "After")


def part_fields(data):
    """Offsets and values of the argument block of a part file (integers little-endian, strings length-prefixed)."""
    at = 0
    fields = {}

    def take(name, fmt):
        nonlocal at
        size = struct.calcsize(fmt)
        fields[name] = (at, fmt, struct.unpack_from(fmt, data, at)[0])
        at += size

    def string(name):
        nonlocal at
        n = struct.unpack_from("<i", data, at)[0]
        fields[name] = (at, None, data[at + 4:at + 4 + n])
        at += 4 + n

    take("maxQuality", "<i")
    string("binary_tag_name")
    count = struct.unpack_from("<i", data, at)[0]
    at += 4
    for k in range(count):
        string("covariate%d" % k)
    string("default_platform")
    take("deletions_default_quality", "<b")
    string("force_platform")
    take("indels_context_size", "<i")
    take("insertions_default_quality", "<b")
    take("low_quality_tail", "<b")
    take("maximum_cycle_value", "<i")
    take("mismatches_context_size", "<i")
    take("mismatches_default_quality", "<b")
    take("no_standard_covs", "<B")
    take("quantizing_levels", "<i")
    return fields


class MergeArguments(unittest.TestCase):
    def test_the_last_part_gives_the_arguments(self):
        wd = common.workdir("test_qualcal_counts_merge")
        part = os.path.join(wd, "a.part")
        common.run([DRIVER, "-r", REF, "-i", BAM, "--shard", "qc:1-20000", "--algo", "QualCal", "-k", KNOWN, part],
                   check=True)
        with open(part, "rb") as f:
            data = bytearray(f.read())
        fields = part_fields(bytes(data))
        self.assertEqual(fields["low_quality_tail"][2], 2)
        self.assertEqual(fields["mismatches_default_quality"][2], -1)
        # A second part of the same counts whose block says low_quality_tail 3, mismatches_default_quality 7.
        other = os.path.join(wd, "b.part")
        for name, value in (("low_quality_tail", 3), ("mismatches_default_quality", 7)):
            at, fmt, _ = fields[name]
            struct.pack_into(fmt, data, at, value)
        with open(other, "wb") as f:
            f.write(data)

        def arguments(*parts):
            out = os.path.join(wd, "m.table")
            common.run([DRIVER, "--algo", "QualCal", "--merge", out] + list(parts), check=True)
            with open(out) as f:
                text = f.read()
            lines = text.splitlines()
            at = [i for i, l in enumerate(lines) if l.startswith("#:KORVAMID_QCAL_TABLE:Arguments:")][0]
            args = {}
            for l in lines[at + 2:]:
                if not l:
                    break
                k, v = l.split("\t")
                args[k] = v
            _, rt0 = section(text, "RecalTable0")
            return args, {(r[0], r[1]): int(r[4]) for r in rt0}

        a, counts_ab = arguments(part, other)
        self.assertEqual((a["low_quality_tail"], a["mismatches_default_quality"]), ("3", "7"))
        b, counts_ba = arguments(other, part)
        self.assertEqual((b["low_quality_tail"], b["mismatches_default_quality"]), ("2", "-1"))
        # The counts add up whatever the order.
        self.assertEqual(counts_ab, counts_ba)
        one = os.path.join(wd, "one.table")
        common.run([DRIVER, "--algo", "QualCal", "--merge", one, part], check=True)
        with open(one) as f:
            _, single = section(f.read(), "RecalTable0")
        self.assertEqual(counts_ab, {(r[0], r[1]): 2 * int(r[4]) for r in single})


class KnownSitesOfAnotherReference(unittest.TestCase):
    def test_contig_length_differs(self):
        # Known sites declaring the reference's contig with another length are refused before any work, by
        # the recalibration and by the realigner; a file naming contigs the reference lacks is accepted.
        wd = common.workdir("test_qualcal_counts_known")
        text = subprocess.run(["bgzip", "-dc", KNOWN], capture_output=True, text=True, check=True).stdout

        def indexed(name, content):
            path = os.path.join(wd, name)
            with open(path, "w") as f:
                f.write(content)
            common.run(["bgzip", "-f", path], check=True)
            common.run(["tabix", "-f", "-p", "vcf", path + ".gz"], check=True)
            return path + ".gz"
        bad = indexed("long.vcf", text.replace("##contig=<ID=qc,length=20000>", "##contig=<ID=qc,length=20001>"))
        extra = indexed("extra.vcf", text.replace("##contig=<ID=qc,length=20000>",
                                                  "##contig=<ID=qc,length=20000>\n##contig=<ID=elsewhere,length=500>"))
        for algo in ("QualCal", "Realigner"):
            out = os.path.join(wd, "out_%s" % algo + (".bam" if algo == "Realigner" else ".table"))
            p = common.run([DRIVER, "-r", REF, "-i", BAM, "--algo", algo, "-k", bad, out])
            self.assertEqual(p.returncode, 1, (algo, p.err))
            self.assertIn(bad, p.err)
            self.assertFalse(os.path.exists(out), algo)
            p = common.run([DRIVER, "-r", REF, "-i", BAM, "--algo", algo, "-k", extra, out])
            self.assertEqual(p.returncode, 0, (algo, p.err))
            self.assertTrue(os.path.exists(out), algo)


if __name__ == "__main__":
    common.main()

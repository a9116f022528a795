"""End-to-end checks of merged inputs through the driver: _ReadTrace against samtools, header faults, read-group faults."""
import collections
import os
import re
import unittest

from common import binary, fixture, main, run, workdir

WORK = workdir("read_cache")
REF = fixture("ref.fa")


def trace(inputs, threads, name, extra=()):
    """Runs _ReadTrace over the inputs; returns (process, trace text)."""
    out = os.path.join(WORK, name)
    cmd = [binary("driver-testalgos"), "-t", str(threads), "-r", REF]
    for i in inputs:
        cmd += ["-i", fixture(i)]
    p = run(cmd + ["--algo", "_ReadTrace"] + list(extra) + [out])
    text = ""
    if os.path.exists(out):
        with open(out) as f:
            text = f.read()
    return p, text


def samtools_reads(bam, *regions):
    """(name, FLAG, contig, POS, CIGAR) lines of samtools view."""
    p = run(["samtools", "view", fixture(bam)] + list(regions), check=True)
    return ["\t".join(f[:4] + [f[5]]) for f in (l.split("\t") for l in p.out.splitlines())]


def idxstats_total(bam):
    p = run(["samtools", "idxstats", fixture(bam)], check=True)
    return sum(int(f[2]) + int(f[3]) for f in (l.split("\t") for l in p.out.splitlines()))


class ReadCacheTrace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runs = {t: trace(["a.bam", "b.bam"], t, "ab_t%d.txt" % t) for t in (1, 4, 8)}

    def test_trace_is_the_mapped_reads_of_both_inputs(self):
        p, text = self.runs[4]
        self.assertEqual(p.returncode, 0, p.err)
        contigs = ["chr1", "chr2", "chr3"]
        expected = samtools_reads("a.bam", *contigs) + samtools_reads("b.bam", *contigs)
        self.assertGreater(len(expected), 9000)
        self.assertEqual(sorted(text.splitlines()), sorted(expected))

    def test_positions_never_decrease_within_a_contig(self):
        _, text = self.runs[4]
        last = {}
        order = []
        for line in text.splitlines():
            f = line.split("\t")
            pos = int(f[3])
            self.assertGreaterEqual(pos, last.get(f[2], 0), line)
            last[f[2]] = pos
            if not order or order[-1] != f[2]:
                order.append(f[2])
        self.assertEqual(order, ["chr1", "chr2", "chr3"])  # contigs in reference order, each once

    def test_thread_counts_give_identical_output(self):
        self.assertEqual(self.runs[1][1], self.runs[4][1])
        self.assertEqual(self.runs[1][1], self.runs[8][1])

    def test_report_counts_indexed_reads(self):
        p, _ = self.runs[4]
        n = idxstats_total("a.bam") + idxstats_total("b.bam")
        self.assertIn("\nreads: %d\n" % n, p.err)


class ReadCacheNoCoor(unittest.TestCase):
    def test_trace_ends_with_the_unmapped_reads(self):
        outs = []
        for t in (1, 8):
            p, text = trace(["a.bam"], t, "nocoor_t%d.txt" % t, ["--no_coor"])
            self.assertEqual(p.returncode, 0, p.err)
            outs.append(text)
        self.assertEqual(outs[0], outs[1])
        lines = outs[0].splitlines()
        first = next(i for i, l in enumerate(lines) if l.startswith("#no_coor batch"))
        mapped = lines[:first]
        tail = [l for l in lines[first:] if not l.startswith("#")]
        self.assertEqual(sorted(mapped), sorted(samtools_reads("a.bam", "chr1", "chr2", "chr3")))
        unmapped = samtools_reads("a.bam", "*")
        self.assertGreater(len(unmapped), 100)
        self.assertEqual(collections.Counter(tail), collections.Counter(unmapped))
        batches = [l for l in lines[first:] if l.startswith("#")]
        self.assertEqual(batches, ["#no_coor batch 1 %d" % len(unmapped)])


class ReadCacheHeaderFaults(unittest.TestCase):
    CASES = [
        # (inputs, expected lines in order, whether "Invalid input BAM files" ends them)
        (["h_norg.bam"], ["There is no readgroup (@RG) in BAM file {h_norg.bam}"], True),
        (["h_unsorted.bam"], ["BAM file {h_unsorted.bam} is not sorted by coordinate"], True),
        (["h_order.bam"], ["Contigs in bam file {h_order.bam} are not in the same order as the reference contigs. "
                           "You can use Korvamid \"util merge -r REFERENCE\" to reorder bam in the reference order."],
         False),
        (["a.bam", "h_rgdiff.bam", "b.bam"],
         ["Readgroup rg1 is present in multiple bam files with different attributes; it is present in {a.bam}, "
          "{h_rgdiff.bam}. You can use Korvamid util merge to make the readgroups unique."], True),
        (["h_extra.bam"], ["Contig chrX from the bam files is not present in the reference; it is present in "
                           "{h_extra.bam}"], False),
        (["a.bam", "h_extra.bam", "b.bam"],
         ["Contig chrX from the bam files is not present in the reference; it is present in {h_extra.bam}"], False),
        # Every problem of every input is printed before the single failure line.
        (["h_unsorted.bam", "h_norg.bam"], ["BAM file {h_unsorted.bam} is not sorted by coordinate",
                                            "There is no readgroup (@RG) in BAM file {h_norg.bam}"], True),
    ]

    def test_header_faults_exit_1_with_their_messages(self):
        for inputs, expected, invalid in self.CASES:
            with self.subTest(inputs=inputs):
                p, _ = trace(inputs, 2, "fault.txt")
                self.assertEqual(p.returncode, 1, p.err)
                want = []
                for e in expected:
                    for i in inputs:
                        e = e.replace("{%s}" % i, fixture(i))
                    want.append(e)
                if invalid:
                    want.append("Invalid input BAM files")
                lines = p.err.splitlines()
                self.assertEqual(lines[-len(want):], want)
                self.assertEqual(p.err.count("Invalid input BAM files"), 1 if invalid else 0)
                self.assertNotIn("sw version:", p.err)

    def test_contig_of_another_length_names_the_bams(self):
        # Copies of a.bam and b.bam whose header gives chr2 one base less than the reference.
        made = []
        for name in ("a.bam", "b.bam"):
            header = run(["samtools", "view", "-H", fixture(name)], check=True).out
            header = re.sub(r"(@SQ\tSN:chr2\tLN:)(\d+)", lambda m: m.group(1) + str(int(m.group(2)) - 1), header)
            with open(os.path.join(WORK, "short2-" + name + ".sam"), "w") as f:
                f.write(header)
            out = os.path.join(WORK, "short2-" + name)
            with open(out, "wb") as f:
                p = run(["samtools", "reheader", os.path.join(WORK, "short2-" + name + ".sam"), fixture(name)],
                        check=True)
                f.write(p.stdout)
            run(["samtools", "index", out], check=True)
            made.append(out)
        length = dict(l.split("\t")[:2] for l in open(REF + ".fai"))["chr2"]
        for inputs in (made[:1], made):
            with self.subTest(inputs=inputs):
                p, _ = trace(inputs, 2, "short2.txt")
                self.assertEqual(p.returncode, 1, p.err)
                self.assertEqual(p.err.splitlines()[-1],
                                 "Contig chr2 has different size in the bam files than in the reference; it has "
                                 "length %d in %s and %s in the reference" % (int(length) - 1, ", ".join(inputs),
                                                                              length))
        # Inputs that disagree among themselves: the line names both files and both lengths.
        mixed = [fixture("a.bam"), made[1]]
        p, _ = trace(mixed, 2, "short2.txt")
        self.assertEqual(p.returncode, 1, p.err)
        self.assertEqual(p.err.splitlines()[-2:],
                         ["Incompatible contig length (chr2) among input BAM files: %s in %s, %d in %s"
                          % (length, mixed[0], int(length) - 1, mixed[1]), "Invalid input BAM files"])

    def test_read_without_read_group_stops_the_run(self):
        p, _ = trace(["h_noreadrg.bam"], 4, "noreadrg.txt")
        self.assertEqual(p.returncode, 1, p.err)
        pattern = r"^Read \(\S+ from %s\) has no readgroup$" % re.escape(fixture("h_noreadrg.bam"))
        self.assertRegex(p.err, re.compile(pattern, re.M))


if __name__ == "__main__":
    main()

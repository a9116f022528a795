"""End-to-end checks of the Realigner on the simulated sample: every read written once and in order, mates valid for Picard, traces, errors, thread counts, step seams and output formats."""
import collections
import os
import subprocess
import unittest

import common

DRIVER = common.binary("driver")
SIM = common.fixture("sim")
REF = os.path.join(SIM, "ref.fa")
BAM = os.path.join(SIM, "sim.bam")
INDELS = os.path.join(SIM, "indels.vcf.gz")


def sam_lines(bam, *regions):
    return subprocess.run(["samtools", "view", bam] + list(regions), capture_output=True, check=True,
                          text=True).stdout.splitlines()


def body_without_pg(bam):
    """Header lines apart from @PG, then every record, as text."""
    out = subprocess.run(["samtools", "view", "-h", "--no-PG", bam], capture_output=True, check=True,
                         text=True).stdout.splitlines()
    return [l for l in out if not l.startswith("@PG")]


def name_flags(lines):
    return collections.Counter((l.split("\t")[0], l.split("\t")[1]) for l in lines)


def fields(lines, cols):
    return sorted("\t".join(l.split("\t")[c] for c in cols) for l in lines)


class Realigner(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = common.workdir("test_realigner")
        cls.out = os.path.join(cls.wd, "re.bam")
        p = common.run([DRIVER, "-t", "4", "-r", REF, "-i", BAM, "--algo", "Realigner", "-k", INDELS, cls.out])
        assert p.returncode == 0, p.err
        cls.input = sam_lines(BAM)
        cls.output = sam_lines(cls.out)

    def test_every_read_once(self):
        self.assertEqual(len(self.output), len(self.input))
        self.assertEqual(name_flags(self.output), name_flags(self.input))
        # Bases and qualities never change; contigs neither (reads move only a little).
        self.assertEqual(fields(self.output, [0, 1, 2, 9, 10]), fields(self.input, [0, 1, 2, 9, 10]))
        self.assertFalse(any("\tPG:Z:" in l for l in self.output))
        subprocess.run(["samtools", "quickcheck", self.out], check=True)
        self.assertTrue(os.path.exists(self.out + ".bai"))
        # Without cleaning (all reads from a platform that is never cleaned) nothing but the
        # insert size may change.
        hdr = subprocess.run(["samtools", "view", "-H", BAM], capture_output=True, text=True, check=True).stdout
        ion = os.path.join(self.wd, "ion.bam")
        subprocess.run(["samtools", "view", "-b", "-o", ion, "-"], check=True, text=True,
                       input=hdr.replace("PL:ILLUMINA", "PL:IONTORRENT") + "\n".join(self.input) + "\n")
        subprocess.run(["samtools", "index", ion], check=True)
        o = os.path.join(self.wd, "ion_re.bam")
        common.run([DRIVER, "-t", "4", "-r", REF, "-i", ion, "--algo", "Realigner", "-k", INDELS, o], check=True)
        cols = [0, 1, 2, 3, 4, 5, 6, 7, 9, 10]
        self.assertEqual(fields(sam_lines(o), cols), fields(self.input, cols))

    def test_many_steps(self):
        # Steps of 20 kb: reads near every seam are seen by two steps and written by one.
        o = os.path.join(self.wd, "steps.bam")
        common.run([DRIVER, "-t", "8", "--shard_param", "20000", "-r", REF, "-i", BAM, "--algo", "Realigner", "-k",
                    INDELS, o], check=True)
        lines = sam_lines(o)
        self.assertEqual(name_flags(lines), name_flags(self.input))
        cols = [0, 1, 2, 3, 4, 5, 9, 10]
        self.assertEqual(fields(lines, cols), fields(self.output, cols))

    def test_sorted_and_mates_valid(self):
        pos = [(l.split("\t")[2], int(l.split("\t")[3])) for l in self.output]
        order = {"chr1": 0, "chr2": 1, "chr3": 2, "*": 3}
        self.assertEqual(pos, sorted(pos, key=lambda p: (order[p[0]], p[1])))
        p = common.run(["PicardCommandLine", "ValidateSamFile", "I=" + self.out, "R=" + REF, "MODE=SUMMARY"],
                       timeout=300)
        self.assertIn("No errors found", p.out + p.err)

    def test_index_answers_like_samtools(self):
        for region in ("chr1:100001-102000", "chr2:1-1000", "chr3:35000-36000"):
            self.assertEqual(len(sam_lines(self.out, region)), len(sam_lines(BAM, region)), region)

    def test_threads_and_format(self):
        outs = {}
        for t in ("1", "8"):
            o = os.path.join(self.wd, "t%s.bam" % t)
            common.run([DRIVER, "-t", t, "-r", REF, "-i", BAM, "--algo", "Realigner", "-k", INDELS, o], check=True)
            outs[t] = body_without_pg(o)
        self.assertEqual(outs["1"], outs["8"])
        self.assertEqual(outs["1"], body_without_pg(self.out))
        # The format option decides for a name that claims no format; a name that claims another is refused.
        o = os.path.join(self.wd, "forced")
        common.run([DRIVER, "-r", REF, "-i", BAM, "--algo", "Realigner", "--output_format", "CRAM", o], check=True)
        with open(o, "rb") as f:
            self.assertEqual(f.read(4), b"CRAM")
        records = subprocess.run(["samtools", "view", "-T", REF, o], capture_output=True, check=True, text=True).stdout
        self.assertEqual(len(records.splitlines()), len(self.input))
        pg = [l for l in subprocess.run(["samtools", "view", "-H", "--no-PG", o], capture_output=True, text=True).stdout.splitlines()
              if l.startswith("@PG") and "Realigner" in l]
        self.assertEqual(len(pg), 1)
        self.assertIn("--algo Realigner --output_format CRAM " + o, pg[0])
        claimed = os.path.join(self.wd, "forced.cram")
        p = common.run([DRIVER, "-r", REF, "-i", BAM, "--algo", "Realigner", "--output_format", "BAM", claimed])
        self.assertEqual((p.returncode, p.err), (1, "Realigner: output file %s is named as CRAM (.cram), but "
                                                    "--output_format BAM writes BAM (.bam)\n" % claimed))
        self.assertFalse(os.path.exists(claimed))

    def test_input_ids_differ_from_run_ids(self):
        # An input whose header lacks chr1, beside one with chr1: its ids differ from the run's.
        sub = os.path.join(self.wd, "sub.bam")
        one = os.path.join(self.wd, "one.bam")
        hdr = subprocess.run(["samtools", "view", "-H", BAM], capture_output=True, text=True, check=True).stdout
        sub_hdr = "".join(l + "\n" for l in hdr.splitlines() if not l.startswith("@SQ\tSN:chr1\t"))
        body = subprocess.run(["samtools", "view", BAM, "chr2", "chr3"], capture_output=True, text=True,
                              check=True).stdout
        subprocess.run(["samtools", "view", "-b", "-o", sub, "-"], input=sub_hdr + body, text=True, check=True)
        subprocess.run(["samtools", "view", "-b", "-o", one, BAM, "chr1"], check=True)
        for b in (sub, one):
            subprocess.run(["samtools", "index", b], check=True)
        o = os.path.join(self.wd, "two.bam")
        common.run([DRIVER, "-r", REF, "-i", sub, "-i", one, "--algo", "Realigner", "-k", INDELS, o], check=True)
        cols = list(range(11))
        self.assertEqual(fields(sam_lines(o), cols), fields(self.output, cols))

    def test_traces(self):
        env = dict(os.environ, dbglevel="8")
        p = common.run([DRIVER, "-r", REF, "-i", BAM, "--algo", "Realigner", "-k", INDELS,
                        os.path.join(self.wd, "d8.bam")], env=env)
        self.assertEqual(p.returncode, 0, p.err)
        self.assertTrue(any(l.startswith("Event: start=") for l in p.err.splitlines()))
        # Every trace bit over one interval (driver intervals are accepted with dbglevel).
        env = dict(os.environ, dbglevel="127")
        o = os.path.join(self.wd, "d127.bam")
        p = common.run([DRIVER, "-r", REF, "-i", BAM, "--interval", "chr3:7001-8000", "--algo", "Realigner",
                        "-k", INDELS, o], env=env)
        self.assertEqual(p.returncode, 0, p.err)
        lines = p.err.splitlines()
        self.assertIn("Warning: Realigner: reads outside the intervals are not written", lines)
        for prefix in ("emit ", "locus:", "Event: start=", "s = ", "addRead for read:", "readsNotToClean:",
                       "writeOut read:", "flush at shard end"):
            self.assertTrue(any(l.startswith(prefix) for l in lines), prefix)
        written = sam_lines(o)
        self.assertTrue(written)
        self.assertTrue(all(7000 <= int(l.split("\t")[3]) - 1 < 8000 for l in written))
        self.assertEqual(len(written), len([l for l in self.input if l.split("\t")[2] == "chr3" and
                                            7000 <= int(l.split("\t")[3]) - 1 < 8000]))

    def test_errors(self):
        o = os.path.join(self.wd, "err.bam")
        cases = [
            (["--interval", "chr1:1-1000", "--algo", "Realigner", o], "Realigner: interval is not supported"),
            (["--algo", "Realigner"], "Realigner: missing output file"),
            (["--algo", "Realigner", o, "extra"], "Realigner: extra argument after output"),
            (["--algo", "Realigner", "--bogus", "1", o], "Realigner: no option --bogus"),
            # The fixed refusal, then a line naming the list and what differs.
            (["--algo", "Realigner", "--interval_list", os.path.join(SIM, "badlen.interval_list"), o],
             "Realigner: %s: interval list header and ref contigs have different length for contig chr2, 130001 vs "
             "130000" % os.path.join(SIM, "badlen.interval_list")),
        ]
        env = {k: v for k, v in os.environ.items() if k != "dbglevel"}
        for args, text in cases:
            p = common.run([DRIVER, "-r", REF, "-i", BAM] + args, env=env)
            self.assertEqual(p.returncode, 1, args)
            self.assertEqual(p.err.splitlines()[-1], text, args)
        p = common.run([DRIVER, "-r", REF, "-i", BAM, "--algo", "Realigner", "--interval_list",
                        os.path.join(SIM, "badlen.interval_list"), o], env=env)
        self.assertIn("interval list header and ref contigs have different length for contig chr2, 130001 vs 130000",
                      p.err)
        p = common.run([DRIVER, "-i", BAM, "--algo", "Realigner", o], env=env)
        self.assertEqual(p.err.splitlines()[-1], "Realigner: missing reference")
        self.assertEqual(p.returncode, 1)

    def test_interval_list_limits_events(self):
        env = dict(os.environ, dbglevel="8")
        p = common.run([DRIVER, "-r", REF, "-i", BAM, "--algo", "Realigner", "-k", INDELS, "--interval_list",
                        os.path.join(SIM, "targets.interval_list"), os.path.join(self.wd, "il.bam")], env=env)
        self.assertEqual(p.returncode, 0, p.err)
        loci = [l for l in p.err.splitlines() if l.startswith("locus:chr")]
        self.assertTrue(loci)
        with open(os.path.join(SIM, "targets.interval_list")) as f:
            targets = [l.split("\t") for l in f if not l.startswith("@")]
        for l in loci:
            contig, span = l.split()[0][len("locus:"):].split(":")
            beg = int(span.split("-")[0])
            self.assertTrue(any(t[0] == contig and int(t[1]) <= beg <= int(t[2]) for t in targets), l)
        self.assertEqual(len(sam_lines(os.path.join(self.wd, "il.bam"))), len(self.input))


if __name__ == "__main__":
    common.main()

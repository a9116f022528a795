"""End-to-end tests of the files a run reads and writes: clashes refused naming both files, links, devices, pipes.

Every output of every algo (main and side) is named in turn as each file the algo reads, as another output of the run,
as a link to a file, as /dev/null, as a FIFO, as a link to standard output opened for appending, as "-", as /dev/full,
as a loop of links and in a folder that does not exist: the refused runs exit 1 with one line naming both files and leave every file as it was, the runs that cannot
write exit 1 naming the file and leave nothing behind, the others write the output where it should be. The main output
of every algo that writes BAM, CRAM or VCF is also named with endings that claim another format: each is refused naming
the file and what the algo writes. Also: names whose ending claims nothing are written, LocusCollector
never deletes what it refused, outputs on standard output, and the mapping command of TNnovo ends with the run and
cannot fill the disk.
"""
import concurrent.futures
import gzip
import os
import shutil
import signal
import stat
import subprocess
import threading
import time
import unittest

import common

DRIVER = common.binary("driver")
GUARD = common.fixture("guard")
WORK = common.workdir("output_guard")

TN = ["-i", "tumor.bam", "-i", "normal.bam"]
READS = ["-t", "2", "-r", "ref.fa", "-i", "tumor.bam"]
PAIR = ["-t", "2", "-r", "ref.fa"] + TN
SAMPLES = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]
PANELS = ["--dbsnp", "dbsnp.vcf.gz", "--cosmic", "cosmic.vcf.gz", "--pon", "pon.vcf.gz"]
REF_FILES = ["ref.fa", "ref.fa.fai"]
T_FILES = REF_FILES + ["tumor.bam", "tumor.bam.bai"]
TN_FILES = T_FILES + ["normal.bam", "normal.bam.bai"]
DBSNP = ["dbsnp.vcf.gz", "dbsnp.vcf.gz.tbi"]
PANEL_FILES = DBSNP + ["cosmic.vcf.gz", "cosmic.vcf.gz.tbi", "pon.vcf.gz", "pon.vcf.gz.tbi"]
TRUTH_PARAM = "truth,known=false,training=true,truth=true,prior=15.0"
VARCAL_INPUTS = ["--vcf", "calls.vcf.gz", "--resource", "truth.vcf.gz", "--resource_param", TRUTH_PARAM]
ANNOTATIONS = ["--annotation", "QD", "--annotation", "MQ", "--annotation", "FS"]


class O:
    """An output in a command: its option label, default name and kind (how its content is compared)."""

    def __init__(self, label, name, kind="text"):
        self.label, self.name, self.kind = label, name, kind


# Each row: name, files the algo reads (copied into its folder; each is named as an output in turn), the command
# (O items are the outputs) and the folder of fixtures the files come from.
ROWS = [
    ("ReadWriter", T_FILES + ["table.txt", "targets.interval_list"],
     READS + ["-q", "table.txt", "--interval", "targets.interval_list", "--algo", "ReadWriter", O("main", "o.bam", "bam")]),
    ("ReadWriter_cram", T_FILES, READS + ["--algo", "ReadWriter", O("main", "o.cram", "cram")]),
    ("Realigner", T_FILES + DBSNP + ["targets.interval_list"],
     READS + ["--algo", "Realigner", "-k", "dbsnp.vcf.gz", "--interval_list", "targets.interval_list",
              O("main", "o.bam", "bam")]),
    ("RNASplitReadsAtJunction", T_FILES,
     READS + ["--algo", "RNASplitReadsAtJunction", "--splices_hist", O("--splices_hist", "s.txt"), "--reads_hist",
              O("--reads_hist", "r.txt"), O("main", "o.bam", "bam")]),
    ("QualCal", T_FILES + DBSNP, READS + ["--algo", "QualCal", "-k", "dbsnp.vcf.gz", O("main", "t.txt")]),
    ("QualCal_plot", ["table.txt", "table2.txt"],
     ["--algo", "QualCal", "--plot", "--before", "table.txt", "--after", "table2.txt", O("main", "p.csv")]),
    ("QualCal_merge", ["part1.txt", "part2.txt"],
     ["--algo", "QualCal", "--merge", O("main", "m.txt"), "part1.txt", "part2.txt"]),
    ("LocusCollector", T_FILES, READS + ["--algo", "LocusCollector", O("main", "s.txt")]),
    ("LocusCollector_vcf", T_FILES,
     READS + ["--algo", "LocusCollector", "--score_info_format", "vcf", O("main", "s.vcf.gz", "vcf")]),
    ("Dedup", T_FILES + ["score.vcf.gz", "score.vcf.gz.tbi"],
     READS + ["--algo", "Dedup", "--score_info", "score.vcf.gz", "--metrics", O("--metrics", "m.txt"),
              O("main", "o.bam", "bam")]),
    ("Haplotyper", T_FILES + DBSNP,
     READS + ["--algo", "Haplotyper", "-d", "dbsnp.vcf.gz", O("main", "o.vcf.gz", "vcf")]),
    ("Haplotyper_gvcf", T_FILES,
     READS + ["--algo", "Haplotyper", "--emit_mode", "gvcf", O("main", "o.g.vcf.gz", "vcf")]),
    ("Haplotyper_merge", ["p1.g.vcf", "p1.g.vcf.idx", "p2.g.vcf", "p2.g.vcf.idx"],
     ["--algo", "Haplotyper", "--merge", O("main", "m.g.vcf", "vcf"), "p1.g.vcf", "p2.g.vcf"]),
    ("Genotyper", T_FILES + DBSNP, READS + ["--algo", "Genotyper", "-d", "dbsnp.vcf.gz", O("main", "o.vcf", "vcf")]),
    ("GVCFtyper", REF_FILES + DBSNP + ["g.vcf.gz", "g.vcf.gz.tbi"],
     ["-t", "2", "-r", "ref.fa", "--algo", "GVCFtyper", "-d", "dbsnp.vcf.gz", "-v", "g.vcf.gz",
      O("main", "o.vcf.gz", "vcf")]),
    ("VarCal", ["big.fa", "big.fa.fai", "calls.vcf.gz", "calls.vcf.gz.tbi", "truth.vcf.gz", "truth.vcf.gz.tbi"],
     ["-t", "2", "-r", "big.fa", "--algo", "VarCal"] + VARCAL_INPUTS + ANNOTATIONS +
     ["--srand", "7", "--max_gaussians", "2", "--tranches_file", O("--tranches_file", "t.tranches"), "--plot_file",
      O("--plot_file", "p.txt"), O("main", "r.vcf.gz", "vcf")]),
    ("ApplyVarCal", ["big.fa", "big.fa.fai", "calls.vcf.gz", "calls.vcf.gz.tbi", "recal.vcf.gz", "recal.vcf.gz.tbi",
                     "recal.tranches"],
     ["-t", "2", "-r", "big.fa", "--algo", "ApplyVarCal", "--vcf", "calls.vcf.gz", "--recal", "recal.vcf.gz",
      "--tranches_file", "recal.tranches", "--sensitivity", "99", O("main", "o.vcf.gz", "vcf")]),
    ("VariantEvaluator", REF_FILES + PANEL_FILES,
     ["-t", "2", "-r", "ref.fa", "--algo", "VariantEvaluator", "--dbsnp", "dbsnp.vcf.gz", "--comp", "pon.vcf.gz",
      "--eval", "cosmic.vcf.gz", O("main", "e.txt")]),
    ("AlignmentStat", T_FILES, READS + ["--algo", "AlignmentStat", O("main", "m.txt")]),
    ("MeanQualityByCycle", T_FILES, READS + ["--algo", "MeanQualityByCycle", O("main", "m.txt")]),
    ("QualDistribution", T_FILES, READS + ["--algo", "QualDistribution", O("main", "m.txt")]),
    ("InsertSizeMetricAlgo", T_FILES, READS + ["--algo", "InsertSizeMetricAlgo", O("main", "m.txt")]),
    ("GCBias", T_FILES,
     READS + ["--algo", "GCBias", "--summary", O("--summary", "s.txt"), O("main", "m.txt")]),
    ("HsMetricAlgo", T_FILES + ["targets.interval_list", "baits.interval_list"],
     READS + ["--algo", "HsMetricAlgo", "--targets_list", "targets.interval_list", "--baits_list",
              "baits.interval_list", O("main", "hs.txt")]),
    ("CoverageMetrics", T_FILES + ["genes.txt"],
     READS + ["--algo", "CoverageMetrics", "--gene_list", "genes.txt", O("main", "cov")]),
    ("TNsnv", TN_FILES + PANEL_FILES,
     PAIR + ["--algo", "TNsnv"] + SAMPLES + PANELS +
     ["--call_stats_out", O("--call_stats_out", "cs.txt"), "--stdcov_out", O("--stdcov_out", "std.wig"),
      "--q20cov_out", O("--q20cov_out", "q20.wig"), "--power_out", O("--power_out", "pow.wig"),
      "--tumor_depth_out", O("--tumor_depth_out", "td.wig"), "--normal_depth_out", O("--normal_depth_out", "nd.wig"),
      O("main", "o.vcf.gz", "vcf")]),
    ("TNhaplotyper", TN_FILES + PANEL_FILES,
     PAIR + ["--algo", "TNhaplotyper"] + SAMPLES + PANELS + [O("main", "o.vcf.gz", "vcf")]),
    ("TNhaplotyperNovo", TN_FILES + PANEL_FILES,
     PAIR + ["--algo", "TNhaplotyperNovo"] + SAMPLES + PANELS + [O("main", "o.vcf.gz", "vcf")]),
    ("TNsv", TN_FILES, PAIR + ["--algo", "TNsv"] + SAMPLES + [O("main", "ev.txt")]),
    ("TNnovo", TN_FILES + DBSNP + ["mapper.sh"],
     PAIR + ["--algo", "TNnovo"] + SAMPLES + ["--dbsnp", "dbsnp.vcf.gz", "--sv_map_cmd", "./mapper.sh",
                                              O("main", "o.vcf.gz", "vcf")]),
]
INDEXED = {"bam", "cram", "vcf"}
# Names whose ending claims what the algo does not write, by what it writes: each is refused naming the file.
# Without --output_format the ".cram" ending chooses CRAM, anything else BAM.
WRONG_ENDINGS = {
    "bam": ["o.sam", "o.vcf", "o.vcf.gz", "o.CRAM", "o.cram.gz", "o.bam.bai", "o.fq.gz", "o.bam.xz", "o.BCF"],
    "vcf": ["o.bcf", "o.bam", "o.sam", "o.cram", "o.vcf.bgz", "o.vcf.GZ", "o.vcf.gz.tbi", "o.fa", "o.bed.gz",
            "o.vcf.bz2"],
}
# With --output_format: what each format refuses.
WRONG_FOR_FORMAT = {"CRAM": ["o.bam", "o.sam", "o.cram.gz", "o.cram.crai"], "BAM": ["o.cram", "o.sam"]}
# LocusCollector's score info is a VCF unless --score_info_format table.
WRITES = {"LocusCollector": "vcf"}


def outputs(cmd):
    return [a for a in cmd if isinstance(a, O)]


def command(cmd, names):
    """The command with each output replaced by its name in names (label -> name), else its default."""
    return [DRIVER] + [names.get(a.label, a.name) if isinstance(a, O) else a for a in cmd]


def second_group(cmd, label, name):
    """The algo group of cmd again, with the output label named name and the others renamed."""
    group = cmd[cmd.index("--algo"):]
    return [(name if a.label == label else "b_" + a.name) if isinstance(a, O) else a for a in group]


def content(path, kind, ref=None):
    """What an output holds, without the header lines that name the output or the command."""
    if kind in ("bam", "cram"):
        args = ["samtools", "view"] + (["-T", ref] if kind == "cram" and ref else []) + [path]
        return subprocess.run(args, capture_output=True, check=True).stdout
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if kind == "vcf":
        return b"".join(line for line in data.splitlines(True) if not line.startswith(b"##"))
    return data


def beside(folder, name):
    """The entries of folder that could be files made for an output called name: name with something after it, and
    the hidden pending files and private folders (other runs on the machine may change the rest)."""
    return sorted(f for f in os.listdir(folder) if (f.startswith(name) and f != name) or f.startswith(".tmp-")
                  or f.startswith(".steps-") or f.startswith("." + name))


def read_fifo(path, sink):
    with open(path, "rb") as f:
        sink.append(f.read())


class Case:
    """One algo row: its folder with copies of what it reads, and the runs over each output."""

    def __init__(self, name, files, cmd, made):
        self.name, self.files, self.cmd = name, files, cmd
        self.dir = os.path.join(WORK, name)
        os.makedirs(self.dir)
        for f in files:
            source = os.path.join(made, f) if os.path.exists(os.path.join(made, f)) else os.path.join(GUARD, f)
            shutil.copy(source, os.path.join(self.dir, f))
        self.bytes = {f: self.read(f) for f in files}
        self.failures = []

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def run(self, argv, timeout=300):
        p = subprocess.run(argv, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        p.err = p.stderr.decode("utf-8", "replace")
        return p

    def fail(self, what, detail=""):
        # The run report and the progress lines say nothing here.
        lines = [l for l in detail.splitlines() if " calls " not in l and not l.startswith("progress ")]
        self.failures.append("%s: %s %s" % (self.name, what, "\n".join(lines)[-1500:]))

    def check_inputs(self, what):
        for f, data in self.bytes.items():
            if self.read(f) != data:
                self.fail(what, "changed " + f)

    def listing(self):
        return sorted(os.listdir(self.dir))

    def refused(self, argv, what, fragments):
        before = self.listing()
        p = self.run(argv)
        lines = [l for l in p.err.splitlines() if all(x in l for x in fragments)]
        if p.returncode != 1 or len(lines) != 1:
            self.fail(what, "exit %d, expected one line with %s:\n%s" % (p.returncode, fragments, p.err))
        self.check_inputs(what)
        if self.listing() != before:
            self.fail(what, "files changed: %s -> %s" % (before, self.listing()))

    def go(self):
        outs = outputs(self.cmd)
        sub = os.path.join(self.dir, "sub")
        os.makedirs(sub)
        # The run with every output at its own name: what each output holds.
        p = self.run(command(self.cmd, {}))
        if p.returncode != 0:
            self.fail("plain run", p.err)
            return
        expected = {o.label: content(os.path.join(self.dir, o.name), o.kind, os.path.join(self.dir, "ref.fa"))
                    for o in outs}
        for o in outs:
            for f in self.files:
                self.refused(command(self.cmd, {o.label: f}), "%s as input %s" % (o.label, f),
                             ["output file is also an input: ", f])
            for other in outs:
                if other is not o:
                    self.refused(command(self.cmd, {o.label: other.name}), "%s as %s" % (o.label, other.label),
                                 ["output file is also an output of", other.name])
            # Another group of the same algo on the same name.
            self.refused(command(self.cmd, {}) + second_group(self.cmd, o.label, o.name),
                         "%s twice" % o.label, ["output file is also an output of", o.name])
            self.refused(command(self.cmd, {o.label: "nodir/" + o.name}), "%s in a missing folder" % o.label,
                         ["nodir/" + o.name])
            # "-" is no standard output but a file of that name.
            self.refused(command(self.cmd, {o.label: "-"}), "%s as -" % o.label, ["output file name - is refused"])
            self.through_link(o, sub, expected[o.label])
            self.to_null(o)
            self.to_fifo(o, expected[o.label])
            self.to_appended_stream(o, expected[o.label])
            self.to_full(o)
            self.through_loop(o)
        self.wrong_endings()

    def wrong_endings(self):
        main = [o for o in outputs(self.cmd) if o.label == "main"][0]
        writes = WRITES.get(self.name, main.kind)
        for name in WRONG_ENDINGS.get(writes, []):
            self.refused(command(self.cmd, {"main": name}), "main as %s" % name,
                         ["output file %s is named as" % name, " writes "])
        if writes == "bam":
            # The format chosen by option against the one the name claims.
            at = self.cmd.index("--algo") + 2
            for fmt, names in WRONG_FOR_FORMAT.items():
                cmd = self.cmd[:at] + ["--output_format", fmt] + self.cmd[at:]
                for name in names:
                    self.refused(command(cmd, {"main": name}), "--output_format %s into %s" % (fmt, name),
                                 ["output file %s is named as" % name, "but --output_format %s writes %s" % (fmt, fmt)])

    def through_link(self, o, sub, expected):
        target = os.path.join(sub, o.name)
        with open(target, "w") as f:
            f.write("an older file\n")
        link = "link_" + o.name
        os.symlink(os.path.join("sub", o.name), os.path.join(self.dir, link))
        p = self.run(command(self.cmd, {o.label: link}))
        what = "%s through a link" % o.label
        if p.returncode != 0:
            self.fail(what, p.err)
        else:
            if not os.path.islink(os.path.join(self.dir, link)):
                self.fail(what, "the link was replaced")
            elif content(target, o.kind, os.path.join(self.dir, "ref.fa")) != expected:
                self.fail(what, "the file the link names does not hold the output")
            if o.kind in INDEXED and not [s for s in (".bai", ".crai", ".tbi", ".idx")
                                          if os.path.exists(target + s)]:
                self.fail(what, "no index beside the file the link names")
            if [s for s in (".bai", ".crai", ".csi", ".tbi", ".idx")
                    if os.path.exists(os.path.join(self.dir, link + s))]:
                self.fail(what, "an index beside the link")
        self.check_inputs(what)

    def to_null(self, o):
        before = beside("/dev", "null")
        p = self.run(command(self.cmd, {o.label: "/dev/null"}))
        what = "%s as /dev/null" % o.label
        if p.returncode != 0:
            self.fail(what, p.err)
        if beside("/dev", "null") != before:
            self.fail(what, "files made or removed in /dev: %s -> %s" % (before, beside("/dev", "null")))
        st = os.stat("/dev/null")
        if not stat.S_ISCHR(st.st_mode):
            self.fail(what, "/dev/null is no device any more")
        if [f for f in os.listdir(self.dir) if f.startswith(".")]:
            self.fail(what, "files left: %s" % self.listing())
        self.check_inputs(what)

    def cannot_write(self, argv, what, name):
        """A run whose output cannot be written: exit 1 with a line naming it, no file made or removed."""
        before = self.listing()
        p = self.run(argv)
        if p.returncode != 1 or not [l for l in p.err.splitlines() if name in l]:
            self.fail(what, "exit %d, expected a line naming %s:\n%s" % (p.returncode, name, p.err))
        if self.listing() != before:
            self.fail(what, "files changed: %s -> %s" % (before, self.listing()))
        self.check_inputs(what)

    def to_full(self, o):
        # A device is written directly: every write fails with ENOSPC.
        self.cannot_write(command(self.cmd, {o.label: "/dev/full"}), "%s as /dev/full" % o.label, "/dev/full")

    def through_loop(self, o):
        # A loop of links leads to no file: refused at set-up, the links left as they are.
        loop = "loop_" + o.name
        os.symlink("back_" + o.name, os.path.join(self.dir, loop))
        os.symlink(loop, os.path.join(self.dir, "back_" + o.name))
        self.cannot_write(command(self.cmd, {o.label: loop}), "%s as a loop of links" % o.label, loop)
        os.remove(os.path.join(self.dir, loop))
        os.remove(os.path.join(self.dir, "back_" + o.name))

    def to_fifo(self, o, expected):
        fifo = os.path.join(self.dir, "fifo_" + o.name)  # the ending may choose the format
        os.mkfifo(fifo)
        # Files beside the FIFO with the names of indexes are somebody's own: a pipe has no index.
        planted = [fifo + s for s in (".bai", ".crai", ".tbi", ".idx")] if o.kind in INDEXED else []
        for name in planted:
            with open(name, "w") as f:
                f.write("somebody's file\n")
        got = []
        reader = threading.Thread(target=read_fifo, args=(fifo, got))
        reader.start()
        try:
            p = self.run(command(self.cmd, {o.label: os.path.basename(fifo)}))
        finally:
            if reader.is_alive() and not got:
                # The run never opened it: an opening for writing lets the reader end.
                try:
                    os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass
            reader.join(60)
        what = "%s as a FIFO" % o.label
        if p.returncode != 0:
            self.fail(what, p.err)
        elif not stat.S_ISFIFO(os.lstat(fifo).st_mode):
            self.fail(what, "the FIFO was replaced")
        else:
            tmp = os.path.join(self.dir, "fifo.out")
            with open(tmp, "wb") as f:
                f.write(got[0] if got else b"")
            if content(tmp, o.kind, os.path.join(self.dir, "ref.fa")) != expected:
                self.fail(what, "the FIFO did not get the output")
            os.remove(tmp)
        for name in planted:
            if not os.path.exists(name) or open(name).read() != "somebody's file\n":
                self.fail(what, "the file %s beside the FIFO was replaced or removed" % name)
            os.remove(name)
        self.check_inputs(what)


    def to_appended_stream(self, o, expected):
        # A link to the run's standard output, which the shell opened for appending to a file with content: the
        # content stays and the output follows it.
        link = "stream_" + o.name  # the ending may choose the format
        os.symlink("/proc/self/fd/1", os.path.join(self.dir, link))
        collected = os.path.join(self.dir, "collected")
        with open(collected, "wb") as f:
            f.write(b"earlier content\n")
        with open(collected, "ab") as f:
            p = subprocess.run(command(self.cmd, {o.label: link}), cwd=self.dir, stdout=f, stderr=subprocess.PIPE,
                               timeout=300)
        what = "%s on standard output opened for appending" % o.label
        with open(collected, "rb") as f:
            data = f.read()
        if p.returncode != 0:
            self.fail(what, p.stderr.decode("utf-8", "replace"))
        elif not data.startswith(b"earlier content\n"):
            self.fail(what, "the earlier content was overwritten")
        else:
            tmp = os.path.join(self.dir, "stream.out")
            with open(tmp, "wb") as f:
                f.write(data[len(b"earlier content\n"):])
            if content(tmp, o.kind, os.path.join(self.dir, "ref.fa")) != expected:
                self.fail(what, "the output after the earlier content is not the output")
            os.remove(tmp)
        if os.readlink(os.path.join(self.dir, link)) != "/proc/self/fd/1":
            self.fail(what, "the link was changed")
        if [f for f in os.listdir(self.dir) if f.startswith(".")]:
            self.fail(what, "files left: %s" % self.listing())
        os.remove(collected)
        os.remove(os.path.join(self.dir, link))
        self.check_inputs(what)


def make_inputs(made):
    """The inputs other runs make: a recalibration table and its shard parts, a score-info file, gVCFs, VarCal's
    recalibration file and tranches, the mapping command."""
    g = lambda name: os.path.join(GUARD, name)  # noqa: E731
    m = lambda name: os.path.join(made, name)  # noqa: E731
    reads = [DRIVER, "-t", "2", "-r", g("ref.fa"), "-i", g("tumor.bam")]
    runs = [
        reads + ["--algo", "QualCal", m("table.txt"), "--algo", "LocusCollector", "--score_info_format", "vcf",
                 m("score.vcf.gz"), "--algo", "Haplotyper", "--emit_mode", "gvcf", m("g.vcf.gz")],
        reads + ["--shard", "chr1:1-5000", "--algo", "QualCal", m("part1.txt"), "--algo", "Haplotyper", "--emit_mode",
                 "gvcf", m("p1.g.vcf")],
        reads + ["--shard", "chr1:5001-160000,chr2,chrX,chrUn_t1", "--algo", "QualCal", m("part2.txt"), "--algo",
                 "Haplotyper", "--emit_mode", "gvcf", m("p2.g.vcf")],
        [DRIVER, "-t", "2", "-r", common.fixture("ref.fa"), "--algo", "VarCal", "--vcf", common.fixture("calls.vcf.gz"),
         "--resource", common.fixture("truth.vcf.gz"), "--resource_param", TRUTH_PARAM] + ANNOTATIONS +
        ["--srand", "7", "--max_gaussians", "2", "--tranches_file", m("recal.tranches"), m("recal.vcf.gz")],
    ]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for p in pool.map(lambda c: common.run(c, timeout=600), runs):
            assert p.returncode == 0, p.err[-2000:]
    shutil.copy(m("table.txt"), m("table2.txt"))
    for name in ("ref.fa", "ref.fa.fai", "calls.vcf.gz", "calls.vcf.gz.tbi", "truth.vcf.gz", "truth.vcf.gz.tbi"):
        shutil.copy(common.fixture(name), m(name.replace("ref.fa", "big.fa")))
    # bwa against the fixture's reference, where its index is (the copy beside the run has none).
    with open(m("mapper.sh"), "w") as f:
        f.write("#!/bin/sh\nexec bwa mem '%s' \"$2\"\n" % g("ref.fa"))
    os.chmod(m("mapper.sh"), 0o755)


class OutputGuard(unittest.TestCase):
    """The table of algos and outputs, run in parallel, one test per algo row."""
    cases = {}

    @classmethod
    def setUpClass(cls):
        made = os.path.join(WORK, "made")
        os.makedirs(made)
        make_inputs(made)
        cases = [Case(name, files, cmd, made) for name, files, cmd in ROWS]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            list(pool.map(lambda c: c.go(), cases))
        cls.cases = {c.name: c for c in cases}


def row_test(name):
    def test(self):
        case = self.cases[name]
        if case.failures:
            self.fail("\n".join(case.failures))
    return test


for _name, _files, _cmd in ROWS:
    setattr(OutputGuard, "test_" + _name, row_test(_name))


class Refusals(unittest.TestCase):
    """Refused outputs are left as they were, whatever path led to the refusal."""

    def test_locuscollector_never_deletes_what_it_refused(self):
        d = os.path.join(WORK, "locuscollector")
        os.makedirs(d)
        for f in T_FILES:
            shutil.copy(os.path.join(GUARD, f), os.path.join(d, f))
        before = {f: open(os.path.join(d, f), "rb").read() for f in T_FILES}
        for form in ("vcf", "table"):
            for f in T_FILES:
                with self.subTest(form=form, output=f):
                    p = common.run([DRIVER] + READS + ["--algo", "LocusCollector", "--score_info_format", form, f],
                                   cwd=d)
                    self.assertEqual(p.returncode, 1, p.err)
                    self.assertIn("LocusCollector: output file is also an input: " + f, p.err)
                    self.assertEqual(sorted(os.listdir(d)), sorted(T_FILES))
                    for name, data in before.items():
                        self.assertEqual(open(os.path.join(d, name), "rb").read(), data, name)


class AcceptedEndings(unittest.TestCase):
    """Names whose ending claims nothing, or what is written, are written as before; peers read them back."""

    def test_names_written(self):
        d = os.path.join(WORK, "accepted_endings")
        os.makedirs(d)
        reads = [DRIVER, "-t", "2", "-r", os.path.join(GUARD, "ref.fa"), "-i", os.path.join(GUARD, "tumor.bam")]
        bam_check = ["samtools", "quickcheck"]
        vcf_check = ["bcftools", "view", "-h"]
        cases = [
            (["--algo", "ReadWriter"], "o", ".bai", bam_check),
            (["--algo", "ReadWriter"], "o.bam.gz", ".bai", bam_check),
            (["--algo", "ReadWriter"], "reads.out", ".bai", bam_check),
            (["--algo", "Haplotyper"], "calls", ".idx", vcf_check),
            (["--algo", "Haplotyper"], "calls.txt.gz", ".tbi", vcf_check),
            (["--algo", "Haplotyper", "--emit_mode", "gvcf"], "calls.gvcf.gz", ".tbi", vcf_check),
            (["--algo", "LocusCollector"], "score.txt.gz", ".tbi", vcf_check),
        ]
        for group, name, index, check in cases:
            with self.subTest(output=name):
                p = common.run(reads + group + [name], cwd=d)
                self.assertEqual(p.returncode, 0, p.err)
                self.assertTrue(os.path.exists(os.path.join(d, name + index)))
                subprocess.run(check + [name], cwd=d, check=True, capture_output=True)


class FinalNames(unittest.TestCase):
    """Outputs are written under a pending name; what they record of their own name is the final one."""

    def test_cram_file_id_and_idx_data_path(self):
        d = os.path.join(WORK, "final_names")
        os.makedirs(d)
        ref, reads = os.path.join(GUARD, "ref.fa"), os.path.join(GUARD, "tumor.bam")
        for name in ("o.cram", os.path.join(d, "absolute_name.cram")):
            with self.subTest(output=name):
                copies = []
                for _ in range(2):
                    common.run([DRIVER, "-t", "2", "-r", ref, "-i", reads, "--algo", "ReadWriter", name], cwd=d,
                               check=True)
                    copies.append(open(os.path.join(d, name), "rb").read())
                # The file definition: "CRAM", two version bytes, then the 20-byte file id, the
                # name's first 20 bytes as a direct write of that name would have them.
                self.assertEqual(copies[0][6:26], name.encode()[:20].ljust(20, b"\0"))
                self.assertEqual(copies[0], copies[1])
        common.run([DRIVER, "-t", "2", "-r", ref, "-i", reads, "--algo", "Haplotyper", "calls.vcf"], cwd=d, check=True)
        idx = open(os.path.join(d, "calls.vcf.idx"), "rb").read()
        # Magic, type and version (three 32-bit words), then the data file's name, zero-terminated.
        self.assertEqual(idx[12:idx.index(b"\0", 12)], b"calls.vcf")


class StandardOutput(unittest.TestCase):
    """/dev/stdout is a link to the run's standard output: written as it is, read back through a pipe."""

    def test_outputs_on_standard_output(self):
        d = os.path.join(WORK, "stdout")
        os.makedirs(d)
        dev = beside("/dev", "stdout")
        for algo, kind, check in (("ReadWriter", "bam", ["samtools", "view", "-c", "-"]),
                                  ("Haplotyper", "vcf", ["bcftools", "view", "-H", "-"])):
            with self.subTest(algo=algo):
                plain = os.path.join(d, "plain." + kind)
                common.run([DRIVER, "-t", "2", "-r", os.path.join(GUARD, "ref.fa"), "-i", os.path.join(GUARD, "tumor.bam"),
                            "--algo", algo, plain], check=True)
                run = subprocess.Popen([DRIVER, "-t", "2", "-r", os.path.join(GUARD, "ref.fa"), "-i",
                                        os.path.join(GUARD, "tumor.bam"), "--algo", algo, "/dev/stdout"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=d)
                reader = subprocess.run(check, stdin=run.stdout, capture_output=True)
                run.stdout.close()
                self.assertEqual(run.wait(60), 0)
                self.assertEqual(reader.returncode, 0, reader.stderr)
                want = subprocess.run(check[:-1] + [plain], capture_output=True, check=True).stdout
                self.assertEqual(reader.stdout, want)
                self.assertEqual(beside("/dev", "stdout"), dev)
                self.assertFalse([f for f in os.listdir(d) if f.startswith(".")])


MAPPER = """#!/bin/sh
# A mapping command that hangs, with a child of its own; both write their process ids.
echo $$ > mapper.pid
sleep 1000 &
echo $! > child.pid
wait
"""


def alive(pid):
    # A process that has ended is a zombie until it is reaped, and then gone: reaped between the two looks too.
    try:
        os.kill(pid, 0)
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except (ProcessLookupError, FileNotFoundError):
        return False


class MappingCommand(unittest.TestCase):
    """TNnovo's mapping command never outlives the run, and its output cannot grow without bound."""
    ONCO = common.fixture("onco")

    def tnnovo(self, d, mapper, **kw):
        onco = lambda name: os.path.join(self.ONCO, name)  # noqa: E731
        return subprocess.Popen([DRIVER, "-t", "4", "-r", onco("ref.fa"), "-i", onco("tumor.bam"), "-i",
                                 onco("normal.bam"), "--algo", "TNnovo"] + SAMPLES + ["--sv_map_cmd", mapper, "o.vcf.gz"],
                                cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)

    def interrupted(self, sig):
        d = os.path.join(WORK, "mapper_%d" % sig)
        os.makedirs(d)
        with open(os.path.join(d, "mapper.sh"), "w") as f:
            f.write(MAPPER)
        os.chmod(os.path.join(d, "mapper.sh"), 0o755)
        run = self.tnnovo(d, "./mapper.sh")
        pids = [os.path.join(d, "mapper.pid"), os.path.join(d, "child.pid")]
        for _ in range(3000):
            if all(os.path.exists(p) and open(p).read().strip() for p in pids) or run.poll() is not None:
                break
            time.sleep(0.1)
        self.assertIsNone(run.poll(), run.stderr.read().decode() if run.poll() is not None else "")
        mapper, child = [int(open(p).read()) for p in pids]
        self.assertTrue(alive(mapper) and alive(child))
        run.send_signal(sig)
        self.assertEqual(run.wait(60), -sig)
        for _ in range(100):
            if not alive(mapper) and not alive(child):
                break
            time.sleep(0.1)
        self.assertFalse(alive(mapper), "the mapping command outlived the run")
        self.assertFalse(alive(child), "the mapping command's child outlived the run")
        self.assertEqual(sorted(os.listdir(d)), ["child.pid", "mapper.pid", "mapper.sh"])

    def endless(self):
        d = os.path.join(WORK, "mapper_endless")
        os.makedirs(d)
        run = self.tnnovo(d, "yes")
        err = run.communicate(timeout=600)[1].decode()
        self.assertEqual(run.returncode, 1, err)
        lines = [l for l in err.splitlines() if "Error in realigning: yes wrote more than" in l]
        self.assertEqual(len(lines), 1, err)
        self.assertIn("bytes of SAM for a FASTQ of", lines[0])
        # The direct calls are written; nothing else stays.
        self.assertEqual(sorted(os.listdir(d)), ["o.vcf.gz", "o.vcf.gz.tbi"])

    def test_mapping_command_ends_with_the_run_and_is_bounded(self):
        jobs = {"SIGTERM": lambda: self.interrupted(signal.SIGTERM), "SIGINT": lambda: self.interrupted(signal.SIGINT),
                "endless": self.endless}
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            futures = {k: pool.submit(f) for k, f in jobs.items()}
        for k, f in futures.items():
            with self.subTest(k):
                f.result()


if __name__ == "__main__":
    common.main()

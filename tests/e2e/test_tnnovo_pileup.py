"""TNnovo --output_sv_pileup end to end: the depth files are read from the working directory, missing ones are no error, and the SV records are those the detection module writes from the run's own evidence with the same depth files."""
import glob
import gzip
import os
import shutil
import unittest

import common

DRIVER = common.binary("driver")
PROBE = common.binary("probe")
ONCO = common.fixture("onco")
REF = os.path.join(ONCO, "ref.fa")
TUMOR = os.path.join(ONCO, "tumor.bam")
NORMAL = os.path.join(ONCO, "normal.bam")
PILEUPS = ("sv_normal_pileup", "sv_tumor_pileup")


def data_lines(vcf):
    with gzip.open(vcf, "rt") as f:
        return [l for l in f if not l.startswith("#")]


class PileupDepths(unittest.TestCase):
    def test_output_sv_pileup(self):
        wd = common.workdir("test_tnnovo_pileup")
        with_files = os.path.join(wd, "with")
        without = os.path.join(wd, "without")
        os.makedirs(with_files)
        os.makedirs(without)
        for f in glob.glob(os.path.join(ONCO, "sv_*_pileup_*.bpu")):
            shutil.copy(f, with_files)
        self.assertEqual(len(os.listdir(with_files)), 8)
        runs = {}
        for name, cwd, opts in (("pileup", with_files, ["--output_sv_pileup", "--sv_debug"]),
                                ("absent", without, ["--output_sv_pileup"])):
            out = os.path.join(wd, name + ".vcf.gz")
            p = common.run([DRIVER, "-t", "4", "-r", REF, "-i", TUMOR, "-i", NORMAL, "--algo", "TNnovo", "--tumor_sample",
                            "TUMOR", "--normal_sample", "NORMAL"] + opts + [out], timeout=600, cwd=cwd)
            self.assertEqual(p.returncode, 0, p.err[-2000:])
            runs[name] = (out, p.err)
        svs = [l for l in data_lines(runs["pileup"][0]) if "\tSVTYPE=" in l or ";SVTYPE=" in l]
        self.assertGreater(len(svs), 5)
        # The depths weigh breakpoints but move no call of this sample: the same records with the files and
        # without them (a missing depth file is no error: its depths are 0).
        self.assertEqual(data_lines(runs["pileup"][0]), data_lines(runs["absent"][0]))
        self.assertEqual(sorted(os.listdir(with_files)), sorted(os.path.basename(f) for f in
                                                                glob.glob(os.path.join(ONCO, "sv_*_pileup_*.bpu"))))
        # The run's own evidence through the detection module with those depth files gives its SV lines.
        kept = [l for l in runs["pileup"][1].splitlines() if "intermediate files kept in" in l]
        self.assertEqual(len(kept), 1, runs["pileup"][1][-2000:])
        folder = kept[0].split("intermediate files kept in ", 1)[1].strip()
        if not os.path.isabs(folder):
            folder = os.path.join(with_files, folder)
        lines = os.path.join(wd, "detected.txt")
        common.run([PROBE, "sv-detect", os.path.join(folder, "novo_sv.data"), lines, REF, "--pileup",
                    ",".join(os.path.join(with_files, n) for n in PILEUPS)], check=True)
        with open(lines) as f:
            detected = [l.split("\t") for l in f.read().splitlines()]
        self.assertEqual(sorted((c[0], c[1], c[4], c[7]) for c in detected),
                         sorted((c[0], c[1], c[4], c[7]) for c in (l.rstrip("\n").split("\t") for l in svs)))


if __name__ == "__main__":
    common.main()

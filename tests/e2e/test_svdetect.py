"""End-to-end tests of structural-variant detection (probe sv-detect) on TNsv evidence of the simulated tumour/normal pair: accuracy against the SV truth, REF bases, depth files, error messages, realignment through bwa and minimap2."""
import gzip
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import common  # noqa: E402
import unittest  # noqa: E402

ONCO = common.fixture("onco")
REF = os.path.join(ONCO, "ref.fa")


def truth_svs():
    out = []
    with gzip.open(os.path.join(ONCO, "sv.vcf.gz"), "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) if "=" in kv else (kv, True) for kv in c[7].split(";"))
            out.append((c[0], info["SVTYPE"], int(c[1]), int(info["END"]), info))
    return out


def calls(path):
    out = []
    with open(path) as f:
        for line in f:
            c = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) if "=" in kv else (kv, True) for kv in c[7].split(";"))
            out.append((c[0], info["SVTYPE"], int(c[1]), int(info["END"]), int(info["SVLEN"]), c[3], c))
    return out


class SvDetectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("svdetect")
        cls.ev = os.path.join(cls.work, "ev.txt")
        common.run([common.binary("driver"), "-t", "4", "-r", REF, "-i", os.path.join(ONCO, "tumor.bam"), "-i",
                    os.path.join(ONCO, "normal.bam"), "--algo", "TNsv", "--tumor_sample", "TUMOR", "--normal_sample",
                    "NORMAL", cls.ev], check=True)
        cls.out = os.path.join(cls.work, "sv.txt")
        common.run([common.binary("probe"), "sv-detect", cls.ev, cls.out, REF], check=True)

    def test_accuracy_against_truth(self):
        got = calls(self.out)
        truth = [t for t in truth_svs() if "GERMLINE" not in t[4]]
        wanted = [t for t in truth if "DUPSEG" not in t[4] and int(t[4]["SVLEN"]) >= 150]
        hit = [t for t in wanted
               if any(g[0] == t[0] and g[1] == t[1] and abs(g[2] - t[2]) <= 10 and abs(g[3] - t[3]) <= 10 for g in got)]
        self.assertGreaterEqual(len(hit), 0.8 * len(wanted), "missed %s" % [t[:4] for t in wanted if t not in hit])
        near = [g for g in got
                if any(g[0] == t[0] and g[1] == t[1] and abs(g[2] - t[2]) <= 100 and abs(g[3] - t[3]) <= 100
                       for t in truth)]
        self.assertGreaterEqual(len(near), 0.9 * len(got), "false calls %s" % [g[:5] for g in got if g not in near])
        for c, t, pos, end, info in truth_svs():
            if "GERMLINE" in info:
                for g in got:
                    self.assertFalse(g[0] == c and abs(g[2] - pos) <= 100 and abs(g[3] - end) <= 100, g[:5])
        for g in got:
            self.assertTrue(150 <= g[4] <= 1000000, g[:5])
            self.assertEqual(len(g[6]), 10)
            base = subprocess.run(["samtools", "faidx", REF, "%s:%d-%d" % (g[0], g[2], g[2])], stdout=subprocess.PIPE,
                                  check=True).stdout.decode().split("\n")[1]
            self.assertEqual(g[5], base.upper(), g[:5])

    def test_repeatable_and_depths_change_no_direct_call(self):
        again = os.path.join(self.work, "again.txt")
        common.run([common.binary("probe"), "sv-detect", self.ev, again, REF], check=True)
        with open(self.out, "rb") as a, open(again, "rb") as b:
            self.assertEqual(a.read(), b.read())
        piles = os.path.join(self.work, "piles.txt")
        names = ",".join(os.path.join(ONCO, n) for n in ("sv_normal_pileup", "sv_tumor_pileup"))
        common.run([common.binary("probe"), "sv-detect", self.ev, piles, REF, "--pileup", names], check=True)
        with open(self.out, "rb") as a, open(piles, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_inputs_and_errors(self):
        empty = os.path.join(self.work, "empty.txt")
        open(empty, "w").close()
        out = os.path.join(self.work, "empty.vcf")
        p = common.run([common.binary("probe"), "sv-detect", empty, out, REF, "--debug"])
        self.assertEqual(p.returncode, 0, p.err)
        self.assertEqual(os.path.getsize(out), 0)
        self.assertIn("Identified 0 SVs", p.err)

        with open(self.ev) as f:
            lines = f.readlines()
        short = os.path.join(self.work, "short.txt")
        with open(short, "w") as f:
            f.writelines(lines[:2])
            f.write("\t".join(lines[2].split("\t")[:7]) + "\n")
        p = common.run([common.binary("probe"), "sv-detect", short, out, REF])
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(p.err, "%s: line 3 has 7 fields, 8 expected\n" % short)

        # the whole file without its last line end gives the same calls
        cut = os.path.join(self.work, "cut.txt")
        with open(cut, "w") as f:
            f.write("".join(lines).rstrip("\n"))
        out2 = os.path.join(self.work, "cut.vcf")
        common.run([common.binary("probe"), "sv-detect", cut, out2, REF], check=True)
        with open(self.out, "rb") as a, open(out2, "rb") as b:
            self.assertEqual(a.read(), b.read())

        missing = os.path.join(self.work, "missing.txt")
        p = common.run([common.binary("probe"), "sv-detect", missing, out, REF])
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(p.err, "Failed to open %s: No such file or directory\n" % missing)


    def test_realignment_calls_the_duplicated_segment_svs(self):
        # the reference under a name a shell would cut in two, indexed in a folder of its own
        refdir = os.path.join(self.work, "refdir")
        shutil.rmtree(refdir, ignore_errors=True)
        os.makedirs(refdir)
        ref = os.path.join(refdir, "my ref;x.fa")
        shutil.copy(REF, ref)
        shutil.copy(REF + ".fai", ref + ".fai")
        common.run(["bwa", "index", ref], check=True)
        dupseg = [t for t in truth_svs() if "DUPSEG" in t[4]]
        self.assertEqual(len(dupseg), 2)
        self.assertIn("chrUn_t1", [t[0] for t in dupseg])

        def found(got, t, slack):
            return any(g[0] == t[0] and g[1] == t[1] and abs(g[2] - t[2]) <= slack and abs(g[3] - t[3]) <= slack
                       for g in got)

        for t in dupseg:
            self.assertFalse(found(calls(self.out), t, 100), t[:4])
        with open(self.out) as f:
            direct = f.read()
        for command in ("bwa mem -t 2", "minimap2 -a -x sr"):
            out = os.path.join(self.work, "realigned.txt")
            tmp = os.path.join(refdir, "sv_map_tmp")
            p = common.run([common.binary("probe"), "sv-detect", self.ev, out, ref, "--map-cmd", command, "--tmp", tmp])
            self.assertEqual(p.returncode, 0, p.err)
            self.assertEqual(p.err, "")
            got = calls(out)
            for t in dupseg:
                self.assertTrue(found(got, t, 20), "%s: %s not in %s" % (command, t[:4], [g[:4] for g in got]))
            # the direct calls come first and are unchanged; nothing else is added
            with open(out) as f:
                text = f.read()
            self.assertTrue(text.startswith(direct), command)
            self.assertEqual(len(got), len(calls(self.out)) + 2, command)
            self.assertEqual(sorted(os.listdir(refdir)), sorted(os.path.basename(ref) + e for e in
                                                               ("", ".fai", ".amb", ".ann", ".bwt", ".pac", ".sa")))

        # a failing aligner: exit status 2, the direct calls only
        out = os.path.join(self.work, "failed.txt")
        p = common.run([common.binary("probe"), "sv-detect", self.ev, out, ref, "--map-cmd", "false", "--tmp",
                        os.path.join(refdir, "sv_map_tmp")])
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.err, "Error in realigning: false exited with status 1\n")
        with open(out) as f:
            self.assertEqual(f.read(), direct)

    def test_mapping_commands_that_write_nothing_or_do_not_end(self):
        # Fake mapping commands, each a script around minimap2 run concurrently; the wall time is
        # checked only as a guard against a hang (the grace is 10 s).
        d = os.path.join(self.work, "fake")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        out = os.path.join(d, "plain.txt")
        p = common.run([common.binary("probe"), "sv-detect", self.ev, out, REF, "--map-cmd", "minimap2 -a -x sr",
                        "--tmp", os.path.join(d, "plain")])
        self.assertEqual(p.returncode, 0, p.err)
        with open(out) as f:
            realigned = f.read()
        with open(self.out) as f:
            direct = f.read()
        self.assertGreater(len(realigned), len(direct))
        mm = 'minimap2 -a -x sr "$@" 2>/dev/null\n'
        cases = [
            # name, script body, exit status, stderr pattern (SCRIPT for the script's path), output
            ("nothing", "exit 0\n", 2,
             r"Error in realigning: the mapping command 'SCRIPT' wrote nothing for a FASTQ of [1-9][0-9]* bytes\n",
             direct),
            ("stays", mm + "echo $$ > %s/stays.pid\nexec >&-\nsleep 300\n" % d, 0,
             r"Warning: the mapping command 'SCRIPT' was still running 10 s after its output ended: its process "
             r"group was ended\n", realigned),
            ("helper", mm + "setsid sh -c 'echo $$ > %s/helper.pid; exec sleep 300' &\nexit 0\n" % d, 0,
             r"Warning: the mapping command 'SCRIPT' exited but process ([0-9]+) outside its process group still "
             r"held its output 10 s later: not waited for\n", realigned),
            ("normal", 'exec minimap2 -a -x sr "$@"\n', 0, r"", realigned),
        ]
        results = {}

        def go(name, body):
            script = os.path.join(d, name + ".sh")
            with open(script, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(script, 0o755)
            start = time.monotonic()
            p = common.run([common.binary("probe"), "sv-detect", self.ev, os.path.join(d, name + ".txt"), REF,
                            "--map-cmd", script, "--tmp", os.path.join(d, name)])
            results[name] = (p, time.monotonic() - start, script)
        threads = [threading.Thread(target=go, args=(c[0], c[1])) for c in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for name, _, status, pattern, output in cases:
            p, seconds, script = results[name]
            self.assertLess(seconds, 120, name)
            self.assertEqual(p.returncode, status, "%s: %s" % (name, p.err))
            m = re.fullmatch(pattern.replace("SCRIPT", re.escape(script)), p.err)
            self.assertIsNotNone(m, "%s: %r" % (name, p.err))
            with open(os.path.join(d, name + ".txt")) as f:
                self.assertEqual(f.read(), output, name)
            if name == "helper":
                # the helper named is the one the script left, still running in a session of its own
                with open(os.path.join(d, "helper.pid")) as f:
                    pid = int(f.read())
                self.assertEqual(int(m.group(1)), pid)
                self.assertEqual(os.getsid(pid), pid)
                os.kill(pid, signal.SIGKILL)
            if name == "stays":
                # the script that stayed is gone with its group
                with open(os.path.join(d, "stays.pid")) as f:
                    pid = int(f.read())
                self.assertFalse(os.path.exists("/proc/%d" % pid), name)
        # nothing but the outputs, the scripts and the pid files is left in the folder
        self.assertEqual(sorted(n for n in os.listdir(d) if not n.endswith((".sh", ".txt", ".pid"))), [])


if __name__ == "__main__":
    common.main()

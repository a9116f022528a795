#!/usr/bin/env python3
"""The layering check of scripts/check-layers.py: the tree passes; a lower layer including a higher one, an algo
area including one it may not use, or a layer namespace opened without inline, fails naming the file and line."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check-layers.py")


class LayersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = common.workdir("layers")

    def copy_of_src(self, name):
        dst = os.path.join(self.dir, name, "src")
        shutil.copytree(os.path.join(ROOT, "src"), dst)
        return dst

    def check(self, src):
        return common.run([sys.executable, CHECK, src])

    def test_the_tree_passes(self):
        p = self.check(self.copy_of_src("clean"))
        self.assertEqual(p.returncode, 0, p.out + p.err)
        self.assertTrue(p.out.startswith("layers: "), p.out)

    def test_includes_against_the_rules_fail(self):
        # (file, appended include, the line the check prints)
        cases = [
            ("readdata/read.cpp", "driver/algo.h", "readdata includes driver/algo.h, a layer above it"),
            ("base/runstatus.cpp", "readdata/read.h", "base includes readdata/read.h, a layer above it"),
            ("driver/walker.cpp", "algo/vcall/haplotyper.h", "driver includes algo/vcall/haplotyper.h, a layer above it"),
            ("algo/readproc/realigner.cpp", "algo/onco/tnsnv.h",
             "algo area readproc includes algo/onco/tnsnv.h, an area it may not use"),
            ("algo/common/sitestats.cpp", "algo/vcall/annotator.h",
             "algo area common includes algo/vcall/annotator.h, an area it may not use"),
            ("readdata/fasta.cpp", "tests/readdata/scratch_util.h", "includes tests/readdata/scratch_util.h, a file of tests"),
        ]
        for i, (rel, include, message) in enumerate(cases):
            with self.subTest(file=rel, include=include):
                src = self.copy_of_src("case%d" % i)
                path = os.path.join(src, rel)
                with open(path) as f:
                    lines = f.read().count("\n")
                with open(path, "a") as f:
                    f.write('#include "%s"\n' % include)
                p = self.check(src)
                self.assertEqual(p.returncode, 1, p.out + p.err)
                self.assertEqual(p.out, "src/%s:%d: %s\n" % (rel, lines + 1, message))

    def test_a_layer_namespace_opened_without_inline_fails(self):
        # (file, appended lines, the line the check prints for the last of them)
        cases = [
            ("readdata/read.cpp", ["namespace korva::readdata {", "}"], 1,
             "namespace korva::readdata opened without inline (namespace korva::inline readdata)"),
            ("base/timer.cpp", ["namespace korva {", "namespace base {", "}", "}"], 2,
             "namespace korva::base opened without inline (namespace korva::inline base)"),
            ("algo/vcall/haplotyper.cpp", ["namespace korva::driver {", "}"], 1,
             "namespace korva::driver opened without inline (namespace korva::inline driver)"),
        ]
        for i, (rel, added, bad, message) in enumerate(cases):
            with self.subTest(file=rel):
                src = self.copy_of_src("ns%d" % i)
                path = os.path.join(src, rel)
                with open(path) as f:
                    lines = f.read().count("\n")
                with open(path, "a") as f:
                    f.write("".join(l + "\n" for l in added))
                p = self.check(src)
                self.assertEqual(p.returncode, 1, p.out + p.err)
                self.assertEqual(p.out, "src/%s:%d: %s\n" % (rel, lines + bad, message))
        # The inline opening, also in an area's file, passes.
        src = self.copy_of_src("nsok")
        with open(os.path.join(src, "algo", "vcall", "haplotyper.cpp"), "a") as f:
            f.write("namespace korva::inline readdata {\n}\n")
        p = self.check(src)
        self.assertEqual(p.returncode, 0, p.out + p.err)

    def test_an_algo_folder_outside_the_area_table_fails(self):
        src = self.copy_of_src("newarea")
        os.makedirs(os.path.join(src, "algo", "newarea"))
        with open(os.path.join(src, "algo", "newarea", "x.cpp"), "w") as f:
            f.write('// x\n#include "readdata/read.h"\n')
        p = self.check(src)
        self.assertEqual(p.returncode, 1, p.out + p.err)
        self.assertIn("src/algo/newarea/x.cpp: algo area newarea is not in the area table of scripts/check-layers.py",
                      p.out)

    def test_a_source_directly_in_src_algo_fails(self):
        src = self.copy_of_src("top")
        with open(os.path.join(src, "algo", "x.cpp"), "w") as f:
            f.write('// x\n#include "readdata/read.h"\n')
        p = self.check(src)
        self.assertEqual(p.returncode, 1, p.out + p.err)
        self.assertEqual(p.out, "src/algo/x.cpp: a file directly in src/algo; algo sources sit in an area folder\n")


if __name__ == "__main__":
    common.main()

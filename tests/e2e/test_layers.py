#!/usr/bin/env python3
"""The layering check of scripts/check-layers.py: the tree passes; a lower layer including a higher one, an algo
area including one it may not use, a layer namespace opened without inline, or a file opening a namespace of korva
other than its own for more than class declarations, fails naming the file and line."""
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
            ("readdata/read.cpp", ["namespace korva::readdata {", "}"], [(1,
             "namespace korva::readdata opened without inline (namespace korva::inline readdata)")]),
            ("base/timer.cpp", ["namespace korva {", "namespace base {", "}", "}"], [
             (1, "opens namespace korva itself; open korva::inline base"),
             (2, "namespace korva::base opened without inline (namespace korva::inline base)")]),
            ("algo/vcall/haplotyper.cpp", ["namespace korva::driver {", "}"], [(1,
             "namespace korva::driver opened without inline (namespace korva::inline driver)")]),
        ]
        self.expect_reports(cases, "ns")
        # The inline opening, also in an area's file, passes.
        src = self.copy_of_src("nsok")
        with open(os.path.join(src, "algo", "vcall", "haplotyper.cpp"), "a") as f:
            f.write("namespace korva::inline readdata {\n}\n")
        p = self.check(src)
        self.assertEqual(p.returncode, 0, p.out + p.err)

    def test_a_file_opening_another_namespace_than_its_own_fails(self):
        # Another layer's or area's namespace may be opened to declare its classes ahead, nothing more; korva
        # itself is never opened.
        cases = [
            ("algo/vcall/phaser.cpp", ["namespace korva {", "int x;", "}"], [
             (1, "opens namespace korva itself; open korva::vcall")]),
            ("algo/onco/tnnovo.cpp", ["namespace korva::vcall {", "class Phaser;", "int y;", "}"], [
             (1, "namespace korva::vcall opened in onco holds more than class declarations")]),
            ("algo/dedup/dedup.cpp", ["namespace korva::readwriter { void f(); }"], [
             (1, "namespace korva::readwriter opened in dedup holds more than class declarations")]),
            ("readdata/fasta.cpp", ["namespace korva::inline base {", "int z;", "}"], [
             (1, "namespace korva::base opened in readdata holds more than class declarations")]),
            ("algo/common/sitestats.cpp", ["namespace korva::inline driver {", "void g();", "}"], [
             (1, "namespace korva::driver opened in common holds more than class declarations")]),
        ]
        self.expect_reports(cases, "own")
        # Declarations ahead pass, in a lower layer's namespace and in another area's.
        src = self.copy_of_src("ownok")
        with open(os.path.join(src, "algo", "onco", "tnnovo.cpp"), "a") as f:
            f.write("namespace korva::sv {\nclass TNsv;\nstruct SvCandidate;\n}\n"
                    "namespace korva::inline readdata {\nclass Read;\n}\n")
        p = self.check(src)
        self.assertEqual(p.returncode, 0, p.out + p.err)

    def expect_reports(self, cases, prefix):
        """cases: (file, lines appended to it, [(line among the appended, report)])."""
        for i, (rel, added, reports) in enumerate(cases):
            with self.subTest(file=rel):
                src = self.copy_of_src("%s%d" % (prefix, i))
                path = os.path.join(src, rel)
                with open(path) as f:
                    lines = f.read().count("\n")
                with open(path, "a") as f:
                    f.write("".join(l + "\n" for l in added))
                p = self.check(src)
                self.assertEqual(p.returncode, 1, p.out + p.err)
                self.assertEqual(p.out, "".join("src/%s:%d: %s\n" % (rel, lines + bad, message)
                                                for bad, message in reports))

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

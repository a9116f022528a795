"""End-to-end checks of the VCF header and record writers against bcftools."""
import os
import unittest

import common

PROBE = common.binary("probe")


class VcfRecordTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = common.workdir("vcf_record")

    def roundtrip(self, src, name):
        out = os.path.join(self.work, name)
        p = common.run([PROBE, "vcf-header-roundtrip", src], check=True)
        with open(out, "w") as f:
            f.write(p.out)
        common.run(["bcftools", "view", "-h", out], check=True)
        return p.out

    def test_header_roundtrip(self):
        for src in (common.fixture("variants.vcf"), common.fixture("variants.vcf.gz")):
            text = self.roundtrip(src, os.path.basename(src) + ".h.vcf")
            lines = text.splitlines()
            self.assertEqual(lines[0], "##fileformat=VCFv4.2")
            info = [l.split(",")[0][len("##INFO=<ID="):] for l in lines if l.startswith("##INFO=")]
            self.assertEqual(info, sorted(info))
            self.assertEqual(len(info), 4)
            self.assertIn('##INFO=<ID=DP,Number=1,Type=Integer,'
                          'Description="Approximate read depth, some reads may have been filtered">', lines)
            self.assertIn("##source=korva fixture", lines)
            self.assertEqual(lines[-1], "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2")
            # the descriptions with commas read the same through bcftools
            ours = common.run(["bcftools", "view", "-h", os.path.join(self.work, os.path.basename(src) + ".h.vcf")],
                              check=True).out
            theirs = common.run(["bcftools", "view", "-h", src], check=True).out
            pick = lambda t: sorted(l for l in t.splitlines() if l.startswith("##INFO") or l.startswith("##FORMAT"))
            self.assertEqual(pick(ours), pick(theirs))

    def test_thousand_samples(self):
        src = os.path.join(self.work, "many.vcf")
        names = ["sample_%04d" % i for i in range(1000)]
        with open(src, "w") as f:
            f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=2300000>\n")
            f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
            f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(names) + "\n")
            f.write("chr1\t10\t.\tA\tC\t.\t.\t.\tGT\t" + "\t".join(["0/1"] * 1000) + "\n")
        self.roundtrip(src, "many.h.vcf")
        q = common.run(["bcftools", "query", "-l", os.path.join(self.work, "many.h.vcf")], check=True)
        self.assertEqual(q.out.split(), names)

    def test_write_demo(self):
        p = common.run([PROBE, "vcf-write-demo"], check=True)
        out = os.path.join(self.work, "demo.vcf")
        with open(out, "w") as f:
            f.write(p.out)
        v = common.run(["bcftools", "view", out], check=True)
        self.assertNotIn("[W::", v.err)
        q = common.run(["bcftools", "query", "-f",
                        "%CHROM %POS %ID %REF %ALT %QUAL %FILTER %INFO/END %INFO/DB[ %GT]\n", out], check=True)
        self.assertEqual(q.out.splitlines(), [
            "chr1 100 . ACGT a 50 PASS . . 0/1 0/0",
            "chr1 200 . N C 3.5 LowQual . . 0/1 ./.",
            "chr1 300 . G <NON_REF> . . 304 . 0/0 ./.",
            "chr1 400 . GAT CAT,<*:DEL>,* . . . 1 1/2 0/3",
            "chr2 10 rs123 T c,<NON_REF> 0 . . . 1/1 ./.",
        ])
        fmt = common.run(["bcftools", "query", "-s", "S1", "-f", "%POS[ %DP %GQ %MIN_DP %PL %AD]\n", out], check=True)
        self.assertEqual(fmt.out.splitlines(), [
            "100 6 . . . 3,3",
            "200 . . . . .",
            "300 10 30 10 0,30,300 .",
            "400 . . . . .",
            "10 . . . 90,9,0,90,9,90 .",
        ])


if __name__ == "__main__":
    common.main()

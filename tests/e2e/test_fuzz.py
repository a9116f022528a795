"""Short seeded mutation run over the read path (BAM records, .bai, FASTA, .fai, interval files): no crash, no hang, and every run that exits 0 wrote what samtools reads."""
import os
import unittest

import common
import fuzz_read_path

WORK = common.workdir("fuzz")


class ReadPathFuzz(unittest.TestCase):
    def test_seeded_mutants(self):
        log = open(os.path.join(WORK, "failures.txt"), "w")
        failures = fuzz_read_path.fuzz(seed=11, count=60, work=WORK, bins=common.BIN_DIR,
                                       fixtures=common.FIXTURE_DIR, timeout=10 * common.TIMEOUT_SCALE, log=log)
        self.assertEqual(failures, [], "\n".join("case %d (%s): %s" % f for f in failures))


if __name__ == "__main__":
    common.main()

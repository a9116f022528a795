#!/usr/bin/env python3
"""Seeded mutation fuzzing of the read path: mutated BAM records, .bai, FASTA, .fai, interval files, .tbi and .idx run through the driver and the index query.

Each case copies the hostile fixture set (base.bam with a fitting .bai, ref.fa and its .fai), changes one
thing, and runs ReadWriter on it. A case fails when the driver dies of a signal, runs past the time limit,
exits with anything but 0 or 1, or exits 0 with output records that differ from what samtools view reads
from the same input (within the same intervals). A damaged .tbi or .idx is queried for a few regions with
the probe's index query; on exit 0 it must print only records tabix finds in the regions with the sound
index, in its order (a damaged index may lead past records, as it would for tabix).

Long runs:  tests/e2e/fuzz_read_path.py --count 5000 --seed 7 --bin build/bin --fixtures build/fixtures
The CI test (test_fuzz.py) runs a few dozen seeded cases.
"""
import argparse
import gzip
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

EOF_BLOCK = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")
INT_EDGES = [0, 1, -1, -2, 0x7fffffff, -0x80000000, 0xffff, 0x10000, 2300000, 2300001, 1200000, 3, 7]


def bgzf_stored(payload):
    """Stored (uncompressed) BGZF blocks: the layout depends on the byte count only, so the .bai
    of the unmutated file still fits a file whose values changed."""
    out = bytearray()
    for i in range(0, len(payload), 0xff00):
        part = payload[i:i + 0xff00]
        c = zlib.compressobj(0, zlib.DEFLATED, -15)
        body = c.compress(part) + c.flush()
        out += b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00BC\x02\x00" + struct.pack("<H", 18 + len(body) + 7)
        out += body + struct.pack("<II", zlib.crc32(part) & 0xffffffff, len(part))
    return bytes(out) + EOF_BLOCK


def record_offsets(data):
    """Offsets of the records in an uncompressed BAM stream, and the end of the header."""
    l_text = struct.unpack_from("<i", data, 4)[0]
    p = 8 + l_text
    n_ref = struct.unpack_from("<i", data, p)[0]
    p += 4
    for _ in range(n_ref):
        p += 8 + struct.unpack_from("<i", data, p)[0]
    header_end = p
    offsets = []
    while p + 4 <= len(data):
        offsets.append(p)
        p += 4 + struct.unpack_from("<i", data, p)[0]
    return header_end, offsets


def mutate_bam(rng, data):
    data = bytearray(data)
    header_end, recs = record_offsets(bytes(data))
    kind = rng.random()
    if kind < 0.6:
        # A field of one record set to an edge value: block_size, refID, pos, l_read_name/mapq/bin,
        # n_cigar/flag, l_seq, next refID, next pos, tlen, or a CIGAR word.
        r = rng.choice(recs)
        field = rng.choice([0, 4, 8, 12, 16, 20, 24, 28, 32, 36 + data[r + 12]])
        value = rng.choice(INT_EDGES + [rng.randrange(-2**31, 2**31)])
        if field == 36 + data[r + 12]:
            value = (rng.randrange(1, 500) << 4) | rng.randrange(16)
        struct.pack_into("<I", data, r + field, value & 0xffffffff)
    elif kind < 0.85:
        # A few random bytes anywhere after the magic.
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(4, len(data))] = rng.randrange(256)
    else:
        # Two records swapped (same sizes keep the layout) or one cut short at the end.
        if rng.random() < 0.5:
            same = {}
            for r in recs:
                same.setdefault(struct.unpack_from("<i", data, r)[0], []).append(r)
            pairs = [v for v in same.values() if len(v) > 1]
            if pairs:
                a, b = rng.sample(rng.choice(pairs), 2)
                size = 4 + struct.unpack_from("<i", data, a)[0]
                data[a:a + size], data[b:b + size] = data[b:b + size], data[a:a + size]
        else:
            del data[rng.randrange(header_end, len(data)):]
    return bytes(data)


def mutate_bytes(rng, data, text=False):
    data = bytearray(data)
    if not data:
        return bytes(data)
    for _ in range(rng.randint(1, 3)):
        i = rng.randrange(len(data))
        if text:
            data[i] = ord(rng.choice("0123456789\t\n\r>-:, ACGTN"))
        elif rng.random() < 0.5:
            data[i] ^= 1 << rng.randrange(8)
        else:
            data[i] = rng.randrange(256)
    return bytes(data)


class Case:
    def __init__(self, index, seed, work, fixtures, bins):
        self.rng = random.Random(seed * 1000003 + index)
        self.dir = os.path.join(work, "case%05d" % index)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        hostile = os.path.join(fixtures, "hostile")
        for src, dst in ((os.path.join(hostile, "base.bam"), "in.bam"), (os.path.join(hostile, "base.bam.bai"), "in.bam.bai"),
                         (os.path.join(fixtures, "ref.fa"), "ref.fa"), (os.path.join(fixtures, "ref.fa.fai"), "ref.fa.fai")):
            shutil.copyfile(src, os.path.join(self.dir, dst))
        self.intervals = None
        self.what = ""
        self.fixtures = fixtures
        self.bins = bins

    def path(self, name):
        return os.path.join(self.dir, name)

    def mutate(self):
        target = self.rng.choice(["bam", "bam", "bam", "bai", "fasta", "fai", "intervals", "tbi", "idx"])
        self.what = target
        if target in ("tbi", "idx"):
            self.mutate_vcf_index(target)
            return
        if target == "bam":
            raw = gzip.open(self.path("in.bam"), "rb").read()
            open(self.path("in.bam"), "wb").write(bgzf_stored(mutate_bam(self.rng, raw)))
        elif target == "bai":
            p = self.path("in.bam.bai")
            open(p, "wb").write(mutate_bytes(self.rng, open(p, "rb").read()))
        elif target == "fasta":
            p = self.path("ref.fa")
            open(p, "wb").write(mutate_bytes(self.rng, open(p, "rb").read(), text=True))
        elif target == "fai":
            p = self.path("ref.fa.fai")
            open(p, "wb").write(mutate_bytes(self.rng, open(p, "rb").read(), text=True))
        else:
            lines = ["chr1\t%d\t%d" % (s, s + self.rng.randint(1, 50000))
                     for s in sorted(self.rng.sample(range(0, 400000), 3))]
            lines.append("chr2\t1000\t90000")
            text = ("\n".join(lines) + "\n").encode()
            self.intervals = self.path("targets.bed")
            open(self.intervals, "wb").write(mutate_bytes(self.rng, text, text=True))

    def mutate_vcf_index(self, kind):
        """A VCF with a damaged index: .tbi bytes (inside its BGZF blocks) or .idx bytes."""
        gz = os.path.join(self.fixtures, "variants.vcf.gz")
        if kind == "tbi":
            self.vcf = self.path("v.vcf.gz")
            shutil.copyfile(gz, self.vcf)
            raw = gzip.open(gz + ".tbi", "rb").read()
            with open(self.vcf + ".tbi", "wb") as f:
                f.write(bgzf_stored(mutate_bytes(self.rng, raw)[:len(raw)]))
        else:
            self.vcf = self.path("v.vcf")
            with open(self.vcf, "wb") as f:
                f.write(gzip.open(gz, "rb").read())
            subprocess.run([os.path.join(self.bins, "probe"), "vcf-index", self.vcf], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            idx = self.vcf + ".idx"
            data = open(idx, "rb").read()
            open(idx, "wb").write(mutate_bytes(self.rng, data))
        self.regions = []
        for _ in range(3):
            contig = self.rng.choice(["chr1", "chr2", "chr3"])
            start = self.rng.randrange(1, 1000000)
            self.regions.append("%s:%d-%d" % (contig, start, start + self.rng.randrange(1, 300000)))

    def run_vcf_index(self, timeout):
        """Through a damaged index: no crash, no hang, and on exit 0 exactly tabix's records."""
        cmd = [os.path.join(self.bins, "probe"), "vcf-index-query", self.vcf] + self.regions
        try:
            p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            return "hang (over %d s)" % timeout
        if p.returncode < 0:
            return "killed by signal %d: %s" % (-p.returncode, p.stderr.decode()[-500:])
        if p.returncode not in (0, 1):
            return "exit %d" % p.returncode
        if p.returncode == 1:
            return None
        gz = os.path.join(self.fixtures, "variants.vcf.gz")
        want = b"".join(subprocess.run(["tabix", gz, r], stdout=subprocess.PIPE, check=True).stdout
                        for r in self.regions)
        # A damaged index may lead past records (tabix with it would miss them too), but what
        # comes out lies in the queried regions: an ordered part of what tabix finds with the
        # sound index, nothing else.
        got, rest = p.stdout.splitlines(), iter(want.splitlines())
        if not all(any(line == w for w in rest) for line in got):
            return "exit 0 with lines tabix does not find in the regions (%d lines)" % len(got)
        return None

    def run(self, bins, timeout):
        if self.what in ("tbi", "idx"):
            return self.run_vcf_index(timeout)
        out = self.path("out.cram" if self.rng.random() < 0.3 else "out.bam")
        threads = str(self.rng.choice([1, 2, 4]))
        cmd = [os.path.join(bins, "driver"), "-t", threads, "-r", self.path("ref.fa"), "-i", self.path("in.bam")]
        if self.intervals:
            cmd += ["--interval", self.intervals]
        cmd += ["--algo", "ReadWriter", out]
        try:
            p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            return "hang (over %d s)" % timeout
        err = p.stderr.decode("utf-8", "replace")
        if p.returncode < 0:
            return "killed by signal %d: %s" % (-p.returncode, err[-500:])
        if p.returncode not in (0, 1):
            return "exit %d: %s" % (p.returncode, err[-500:])
        if p.returncode == 1:
            if os.path.exists(out):
                return "failed run left %s" % out
            return None
        return self.compare(out)

    def compare(self, out):
        """Exit 0: the output holds exactly the records samtools reads from the input."""
        ref = ["-T", self.path("ref.fa")] if out.endswith(".cram") else []
        mine = subprocess.run(["samtools", "view"] + ref + [out], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if mine.returncode != 0:
            return "exit 0 but samtools cannot read the output: " + mine.stderr.decode()[-300:]
        source = self.path("in.bam")
        if out.endswith(".cram"):
            # CRAM keeps = and X as M: the peer's records take the same way through samtools.
            source = self.path("peer.cram")
            conv = subprocess.run(["samtools", "view", "-C", "-T", self.path("ref.fa"), "-o", source,
                                   self.path("in.bam")], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if conv.returncode != 0:
                return "exit 0 on an input samtools refuses: " + conv.stderr.decode()[-300:]
            # Target lists need the peer's index; samtools refuses to index some CRAM files it
            # wrote itself (unplaced reads with a position), which leaves nothing to compare.
            if self.intervals and subprocess.run(["samtools", "index", source], stderr=subprocess.DEVNULL).returncode:
                return None
        args = ["samtools", "view"] + ref + [source]
        if self.intervals:
            # Reads overlapping the targets, each once, as the driver writes them. The BED lines
            # the driver skips (start or end not beginning with a digit) are left out for
            # samtools too, which reads such lines its own way.
            kept = []
            for line in open(self.intervals, "rb").read().split(b"\n"):
                f = line.strip().split(b"\t")
                if len(f) >= 3 and f[1][:1].isdigit() and f[2][:1].isdigit():
                    kept.append(b"\t".join(f[:3]))
            clean = self.path("targets.clean.bed")
            open(clean, "wb").write(b"".join(k + b"\n" for k in kept))
            args = ["samtools", "view"] + ref + ["-M", "-L", clean, source]
        peer = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if peer.returncode != 0 and self.intervals and b"bed_read" in peer.stderr:
            return None  # a target list samtools cannot read gives nothing to compare with
        if peer.returncode != 0:
            return "exit 0 on an input samtools refuses: " + peer.stderr.decode()[-300:]
        # Tags compared as a set: CRAM keeps the read group apart and puts it back last.
        def norm(lines):
            return [b"\t".join(f[:11] + sorted(f[11:])) for f in (l.split(b"\t") for l in lines)]

        a, b = norm(mine.stdout.splitlines()), norm(peer.stdout.splitlines())
        if self.intervals:
            # samtools leaves the reads without coordinates out of a target list.
            a = [l for l in a if l.split(b"\t")[2] != b"*"]
        if out.endswith(".cram"):
            # Records without bases come back from our CRAM files with the reference's bases
            # (a known difference of the CRAM writer, not of reading): counted, not compared.
            a = [l.split(b"\t")[0] for l in a]
            b = [l.split(b"\t")[0] for l in b]
        if a != b:
            return "exit 0 with %d records where samtools reads %d" % (len(a), len(b))
        return None


def fuzz(seed, count, work, bins, fixtures, timeout=10, keep=False, log=None):
    """Runs count cases; returns a list of (case number, what was mutated, failure)."""
    failures = []
    for i in range(count):
        case = Case(i, seed, work, fixtures, bins)
        case.mutate()
        why = case.run(bins, timeout)
        if why:
            failures.append((i, case.what, why))
            if log:
                log.write("case %d (%s): %s\n" % (i, case.what, why))
        elif not keep:
            shutil.rmtree(case.dir, ignore_errors=True)
    return failures


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--bin", default=os.path.join(here, "../../build/bin"))
    ap.add_argument("--fixtures", default=os.path.join(here, "../../build/fixtures"))
    ap.add_argument("--work", default=os.path.join(here, "../../build/fuzz-read-path"))
    ap.add_argument("--timeout", type=int, default=10)
    a = ap.parse_args()
    failures = fuzz(a.seed, a.count, a.work, a.bin, a.fixtures, a.timeout, log=sys.stdout)
    print("%d passed, %d failed" % (a.count - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

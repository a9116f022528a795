#!/usr/bin/env bash
# Times CRAM output of driver --algo ReadWriter (8 threads) against samtools view -C -@8 plus samtools index on the same BAM: wall time, CPU time and output size.
# Usage: bench/cram_write.sh [build-dir] [million-reads] [cram options, e.g. version=3.0]
#   (data goes to a temporary folder in /tmp; REPEAT=n runs each command n times and keeps the best;
#    KEEP=1 keeps the folder)
set -euo pipefail
BUILD=${1:-build}
MILLIONS=${2:-5}
OPTIONS=${3:-}
REPEAT=${REPEAT:-2}
THREADS=${THREADS:-8}
DRIVER="$BUILD/bin/driver"
TMP=$(mktemp -d /tmp/cram-write-bench.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$TMP"' EXIT

# A 40 Mb reference of two contigs and a sorted BAM of MILLIONS million 150-base pairs of reads
# with a few mismatches each, 1% of them without coordinates.
python3 - "$TMP" "$MILLIONS" <<'PYEOF'
import os, random, sys
out, millions = sys.argv[1], int(sys.argv[2])
rng = random.Random(23)
contigs = [("chr1", 24_000_000), ("chr2", 16_000_000)]
block = "".join(rng.choice("ACGT") for _ in range(1_000_000))
refs = {}
with open(os.path.join(out, "ref.fa"), "w") as f:
    for name, length in contigs:
        seq = (block * (length // len(block) + 1))[:length]
        refs[name] = seq
        f.write(">%s\n" % name)
        for i in range(0, length, 60):
            f.write(seq[i:i + 60] + "\n")
n = millions * 1_000_000
unmapped = n // 100
qchars = [chr(33 + q) for q in (2, 12, 23, 30, 35, 37, 40, 41)]
quals = ["".join(rng.choice(qchars) for _ in range(150)) for _ in range(991)]
total = sum(l for _, l in contigs)
flip = {"A": "C", "C": "G", "G": "T", "T": "A"}
with open(os.path.join(out, "big.sam"), "w") as f:
    f.write("@HD\tVN:1.6\tSO:coordinate\n")
    for name, length in contigs:
        f.write("@SQ\tSN:%s\tLN:%d\n" % (name, length))
    f.write("@RG\tID:rg1\tSM:S1\tPL:ILLUMINA\n")
    k = 0
    for name, length in contigs:
        ref = refs[name]
        count = (n - unmapped) * length // total
        starts = sorted(rng.randrange(0, length - 1000) for _ in range(count))
        lines = []
        for p in starts:
            k += 1
            seq = list(ref[p:p + 150])
            for _ in range(k % 3):
                i = rng.randrange(150)
                seq[i] = flip[seq[i]]
            lines.append("r%08d\t%d\t%s\t%d\t60\t150M\t=\t%d\t400\t%s\t%s\tRG:Z:rg1\n"
                         % (k, 99 if k & 1 else 163, name, p + 1, p + 251, "".join(seq), quals[k % 991]))
            if len(lines) >= 100000:
                f.write("".join(lines))
                lines = []
        f.write("".join(lines))
    for i in range(unmapped):
        f.write("u%08d\t4\t*\t0\t0\t*\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n" % (i, block[i * 7 % 900000:][:150], quals[i % 991]))
PYEOF
samtools faidx "$TMP/ref.fa"
samtools view -@8 -b -o "$TMP/big.bam" "$TMP/big.sam"
samtools index -@8 "$TMP/big.bam"
rm -f "$TMP/big.sam"
reads=$(samtools idxstats "$TMP/big.bam" | awk '{s += $3 + $4} END {print s}')
version=${OPTIONS#*version=}
[ "$version" != "$OPTIONS" ] && version=${version%%,*} || version=2.1
echo "input: $(stat -c %s "$TMP/big.bam") bytes, $reads records; CRAM $version; $THREADS threads; best of $REPEAT;" \
    "load $(cut -d' ' -f1-3 /proc/loadavg)"

# Best wall and best CPU (user + system) seconds of REPEAT runs of the command line in $1.
timeit() {
    local best="" bestcpu=""
    for _ in $(seq "$REPEAT"); do
        local t cpu
        read -r t cpu < <( { /usr/bin/time -f "%e %U %S" bash -c "$1 2>/dev/null" >/dev/null; } 2>&1 | tail -1 |
            awk '{print $1, $2 + $3}')
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
        if [ -z "$bestcpu" ] || [ "$(echo "$cpu < $bestcpu" | bc)" = 1 ]; then bestcpu=$cpu; fi
    done
    echo "$best $bestcpu"
}

opts=()
[ -n "$OPTIONS" ] && opts=(--cram_options "$OPTIONS")
read -r dw dc < <(timeit "'$DRIVER' -t $THREADS -r '$TMP/ref.fa' -i '$TMP/big.bam' --algo ReadWriter ${opts[*]:+--cram_options '$OPTIONS'} '$TMP/rw.cram'")
read -r sw sc < <(timeit "samtools view -C --output-fmt-option version=$version -@$THREADS -T '$TMP/ref.fa' -o '$TMP/st.cram' '$TMP/big.bam' && samtools index '$TMP/st.cram'")
printf "%-34s %8s %8s %12s\n" "" "wall s" "cpu s" "bytes"
printf "%-34s %8s %8s %12s\n" "driver ReadWriter" "$dw" "$dc" "$(stat -c %s "$TMP/rw.cram")"
printf "%-34s %8s %8s %12s\n" "samtools view -C + samtools index" "$sw" "$sc" "$(stat -c %s "$TMP/st.cram")"
# Both outputs hold the same records.
if [ "$(samtools view -T "$TMP/ref.fa" "$TMP/rw.cram" | md5sum)" != "$(samtools view -T "$TMP/ref.fa" "$TMP/st.cram" | md5sum)" ]; then
    echo "records differ" >&2
    exit 1
fi

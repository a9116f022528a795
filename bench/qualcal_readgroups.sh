#!/usr/bin/env bash
# QualCal and -q on a multiplexed sample of many read groups with a few reads each: wall seconds and peak RSS of collecting the table and of applying it.
# Usage: bench/qualcal_readgroups.sh [build-dir] [read groups] [pairs per group] [thread counts]
#   defaults: build 10000 1 "1 4" (the sample: one 2x150 pair per read group, random qualities 2-41,
#   a 1% error rate, on a random reference; KEEP=1 keeps the temporary folder, LIMIT_MB=N runs every
#   command under an address-space limit of N MB so that a build whose memory grows with the read
#   groups fails instead of taking the machine's memory)
set -euo pipefail
BUILD=${1:-build}
GROUPS_N=${2:-10000}
PAIRS=${3:-1}
THREADS=${4:-1 4}
DRIVER=$(realpath "$BUILD/bin/driver")
TMP=$(mktemp -d /tmp/qualcal-rg-bench.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$TMP"' EXIT

python3 - "$TMP" "$GROUPS_N" "$PAIRS" <<'EOF'
import random, sys
out, groups, pairs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(11)
length = max(1000000, groups * pairs * 120)
ref = "".join(rng.choice("ACGT") for _ in range(length))
with open(out + "/ref.fa", "w") as f:
    f.write(">chrR\n")
    for i in range(0, length, 60):
        f.write(ref[i:i + 60] + "\n")
comp = str.maketrans("ACGT", "TGCA")
def mutate(s):
    return "".join(rng.choice("ACGT".replace(b, "")) if rng.random() < 0.01 else b for b in s)
def qual():
    return "".join(chr(33 + rng.randint(2, 41)) for _ in range(150))
with open(out + "/reads.sam", "w") as f:
    f.write("@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chrR\tLN:%d\n" % length)
    for g in range(groups):
        f.write("@RG\tID:rg%05d\tSM:S\tLB:lib%05d\tPL:ILLUMINA\tPU:unit%05d\n" % (g, g, g))
    n = 0
    for g in range(groups):
        for p in range(pairs):
            start = rng.randint(0, length - 400)
            insert = rng.randint(200, 350)
            a, b = start, start + insert - 150
            name = "p%d" % n
            n += 1
            s1, s2 = mutate(ref[a:a + 150]), mutate(ref[b:b + 150])
            rg = "RG:Z:rg%05d" % g
            f.write("%s\t99\tchrR\t%d\t60\t150M\t=\t%d\t%d\t%s\t%s\t%s\n" % (name, a + 1, b + 1, insert, s1, qual(), rg))
            f.write("%s\t147\tchrR\t%d\t60\t150M\t=\t%d\t%d\t%s\t%s\t%s\n" % (name, b + 1, a + 1, -insert, s2, qual(), rg))
EOF
samtools faidx "$TMP/ref.fa"
samtools sort -o "$TMP/reads.bam" "$TMP/reads.sam" 2>/dev/null
samtools index "$TMP/reads.bam"
rm "$TMP/reads.sam"
echo "sample: $GROUPS_N read groups, $(samtools view -c "$TMP/reads.bam") reads, $(du -k "$TMP/reads.bam" | cut -f1) KB${KEEP:+, in $TMP}"

# Runs a command under /usr/bin/time and prints "label: wall s, peak RSS MB" (or its failure).
measure() {
    local label=$1
    shift
    local status=0
    if [ -n "${LIMIT_MB:-}" ]; then
        ( ulimit -v $((LIMIT_MB * 1024)); /usr/bin/time -f "%e %M" -o "$TMP/time" "$@" >/dev/null 2>"$TMP/err" ) || status=$?
    else
        /usr/bin/time -f "%e %M" -o "$TMP/time" "$@" >/dev/null 2>"$TMP/err" || status=$?
    fi
    read -r wall rss < <(tail -n 1 "$TMP/time")
    if [ "$status" = 0 ]; then
        printf "%-36s %8.2f s %8d MB\n" "$label" "$wall" $((rss / 1024))
    else
        printf "%-36s %8.2f s %8d MB  failed (exit %d): %s\n" "$label" "$wall" $((rss / 1024)) "$status" \
            "$(grep -v '^progress' "$TMP/err" | head -n 1)"
    fi
}

for t in $THREADS; do
    measure "QualCal -t $t" "$DRIVER" -t "$t" -r "$TMP/ref.fa" -i "$TMP/reads.bam" --algo QualCal "$TMP/recal$t.table"
done
first=$(echo "$THREADS" | awk '{print $1}')
if [ -s "$TMP/recal$first.table" ]; then
    for t in $THREADS; do
        measure "ReadWriter -q -t $t" "$DRIVER" -t "$t" -r "$TMP/ref.fa" -i "$TMP/reads.bam" -q "$TMP/recal$first.table" \
            --algo ReadWriter "$TMP/recal$t.bam"
    done
fi

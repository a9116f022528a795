#!/usr/bin/env bash
# Times driver --algo ReadWriter against samtools view -b plus samtools index (same compression level) for 1, 2, 4 and 8 threads.
# Usage: bench/readwriter_vs_samtools.sh [build-dir] [million-reads] [level]
#   (data goes to a temporary folder in /tmp; REPEAT=n runs the commands in turn n times and keeps medians)
set -euo pipefail
BUILD=${1:-build}
MILLIONS=${2:-5}
LEVEL=${3:-6}
REPEAT=${REPEAT:-5}
DRIVER="$BUILD/bin/driver"
TMP=$(mktemp -d /tmp/readwriter-bench.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$TMP"' EXIT

# A 40 Mb reference of two contigs and a sorted BAM of MILLIONS million 150-base reads in two
# read groups, 1% of them without coordinates.
python3 - "$TMP" "$MILLIONS" <<'EOF'
import os, random, sys
out, millions = sys.argv[1], int(sys.argv[2])
rng = random.Random(11)
contigs = [("chr1", 24_000_000), ("chr2", 16_000_000)]
block = "".join(rng.choice("ACGT") for _ in range(1_000_000))
with open(os.path.join(out, "ref.fa"), "w") as f:
    for name, length in contigs:
        f.write(">%s\n" % name)
        seq = (block * (length // len(block) + 1))[:length]
        for i in range(0, length, 60):
            f.write(seq[i:i + 60] + "\n")
n = millions * 1_000_000
unmapped = n // 100
qchars = [chr(33 + q) for q in (2, 12, 23, 30, 35, 37, 40, 41)]
seqs = ["".join(rng.choice("ACGT") for _ in range(150)) for _ in range(997)]
quals = ["".join(rng.choice(qchars) for _ in range(150)) for _ in range(991)]
total = sum(l for _, l in contigs)
with open(os.path.join(out, "big.sam"), "w") as f:
    f.write("@HD\tVN:1.6\tSO:coordinate\n")
    for name, length in contigs:
        f.write("@SQ\tSN:%s\tLN:%d\n" % (name, length))
    f.write("@RG\tID:rg1\tSM:S1\tPL:ILLUMINA\n@RG\tID:rg2\tSM:S1\tPL:ILLUMINA\n")
    k = 0
    for name, length in contigs:
        count = (n - unmapped) * length // total
        starts = sorted(rng.randrange(0, length - 1000) for _ in range(count))
        lines = []
        for p in starts:
            k += 1
            flag = 99 if k & 1 else 163
            lines.append("r%08d\t%d\t%s\t%d\t60\t150M\t=\t%d\t400\t%s\t%s\tRG:Z:rg%d\tNM:i:%d\tMD:Z:150\n"
                         % (k, flag, name, p + 1, p + 251, seqs[k % 997], quals[k % 991], 1 + (k & 2) // 2, k % 4))
            if len(lines) >= 100000:
                f.write("".join(lines))
                lines = []
        f.write("".join(lines))
    for i in range(unmapped):
        f.write("u%08d\t4\t*\t0\t0\t*\t*\t0\t0\t%s\t%s\tRG:Z:rg1\n" % (i, seqs[i % 997], quals[i % 991]))
EOF
samtools faidx "$TMP/ref.fa"
samtools view -@8 -b -o "$TMP/big.bam" "$TMP/big.sam"
samtools index -@8 "$TMP/big.bam"
rm -f "$TMP/big.sam"
reads=$(samtools idxstats "$TMP/big.bam" | awk '{s += $3 + $4} END {print s}')
echo "input: $(stat -c %s "$TMP/big.bam") bytes, $reads records, load $(cut -d' ' -f1-3 /proc/loadavg)"

# Median wall and CPU (user + system) of each command line, the commands run in turn REPEAT times
# (interleaved, so a change in machine load falls on all of them alike). Prints one "wall cpu" pair
# per command.
interleave() {
    local -a walls cpus
    local i r t cpu
    for r in $(seq "$REPEAT"); do
        i=0
        for cmd in "$@"; do
            read -r t cpu < <( { /usr/bin/time -f "%e %U %S" bash -c "$cmd 2>/dev/null" >/dev/null; } 2>&1 | tail -1 |
                awk '{print $1, $2 + $3}')
            walls[$i]="${walls[$i]:-} $t"
            cpus[$i]="${cpus[$i]:-} $cpu"
            i=$((i + 1))
        done
    done
    for i in $(seq 0 $(($# - 1))); do
        echo "$(median ${walls[$i]}) $(median ${cpus[$i]})"
    done
}
median() { printf "%s\n" "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

D="'$DRIVER' -r '$TMP/ref.fa' -i '$TMP/big.bam'"
echo "BAM output, level $LEVEL (median of $REPEAT interleaved runs; ratio = driver wall / samtools -@N wall)"
printf "%-8s %-31s%-31s%-31s%-9s%s\n" threads "driver ReadWriter" "samtools view + index" "samtools view + index -@N" \
    ratio "driver, use_igzip set"
for n in 1 2 4 8; do
    { read -r dw dc; read -r sw sc; read -r pw pc; read -r iw ic; } < <(interleave \
        "$D -t $n --algo ReadWriter --bam_compression $LEVEL '$TMP/rw.bam'" \
        "samtools view -O bam,level=$LEVEL -@$n -o '$TMP/st.bam' '$TMP/big.bam' && samtools index '$TMP/st.bam'" \
        "samtools view -O bam,level=$LEVEL -@$n -o '$TMP/st.bam' '$TMP/big.bam' && samtools index -@$n '$TMP/st.bam'" \
        "use_igzip=1 $D -t $n --algo ReadWriter --bam_compression $LEVEL '$TMP/ig.bam'")
    printf "%-8s wall %6.2f s cpu %7.2f s    wall %6.2f s cpu %7.2f s    wall %6.2f s cpu %7.2f s    %-9.2fwall %6.2f s cpu %7.2f s\n" \
        "$n" "$dw" "$dc" "$sw" "$sc" "$pw" "$pc" "$(echo "$dw / $pw" | bc -l)" "$iw" "$ic"
done
# The outputs hold the same records.
cmp <(samtools view "$TMP/rw.bam") <(samtools view "$TMP/st.bam") && cmp <(samtools view "$TMP/ig.bam") <(samtools view "$TMP/st.bam") &&
    echo "records identical"
echo "sizes: driver $(stat -c %s "$TMP/rw.bam"), samtools $(stat -c %s "$TMP/st.bam"), use_igzip $(stat -c %s "$TMP/ig.bam") bytes"

echo "CRAM 3.0 output with .crai (driver also writes .bai)"
for n in 1 8; do
    { read -r dw dc; read -r sw sc; } < <(interleave \
        "$D -t $n --algo ReadWriter --cram_options version=3.0 '$TMP/rw.cram'" \
        "samtools view -C -O cram,version=3.0 -T '$TMP/ref.fa' -@$n -o '$TMP/st.cram' '$TMP/big.bam' && samtools index '$TMP/st.cram'")
    printf "%-8s driver wall %6.2f s cpu %7.2f s    samtools wall %6.2f s cpu %7.2f s    ratio %.2f\n" \
        "$n" "$dw" "$dc" "$sw" "$sc" "$(echo "$dw / $sw" | bc -l)"
done
echo "sizes: driver $(stat -c %s "$TMP/rw.cram"), samtools $(stat -c %s "$TMP/st.cram") bytes"

echo "Reading (records decoded and merged; a traversal-only test algo against samtools view -c)"
for n in 1 8; do
    { read -r dw dc; read -r sw sc; } < <(interleave \
        "'$BUILD/bin/driver-testalgos' -t $n -r '$TMP/ref.fa' -i '$TMP/big.bam' --algo _TraverseOnly '$TMP/count.txt'" \
        "samtools view -c -@$n '$TMP/big.bam'")
    printf "%-8s driver wall %6.2f s cpu %7.2f s    samtools wall %6.2f s cpu %7.2f s    ratio %.2f\n" \
        "$n" "$dw" "$dc" "$sw" "$sc" "$(echo "$dw / $sw" | bc -l)"
done

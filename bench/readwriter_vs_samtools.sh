#!/usr/bin/env bash
# Times driver --algo ReadWriter against samtools view -b plus samtools index (same compression level) for 1, 2, 4 and 8 threads.
# Usage: bench/readwriter_vs_samtools.sh [build-dir] [million-reads] [level]
#   (data goes to a temporary folder in /tmp; REPEAT=n runs each command n times and keeps the best)
set -euo pipefail
BUILD=${1:-build}
MILLIONS=${2:-5}
LEVEL=${3:-6}
REPEAT=${REPEAT:-3}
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
echo "input: $(stat -c %s "$TMP/big.bam") bytes, $reads records, level $LEVEL, best of $REPEAT, load $(cut -d' ' -f1-3 /proc/loadavg)"

# Best wall and best CPU (user + system) of REPEAT runs of the command line in $1.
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

printf "%-8s %-31s%-31s%-31s%s\n" threads "driver ReadWriter" "samtools view + index" "samtools view + index -@N" \
    "driver, use_igzip set"
for n in 1 2 4 8; do
    read -r dw dc < <(timeit "'$DRIVER' -t $n -r '$TMP/ref.fa' -i '$TMP/big.bam' --algo ReadWriter --bam_compression $LEVEL '$TMP/rw.bam'")
    read -r sw sc < <(timeit "samtools view -O bam,level=$LEVEL -@$n -o '$TMP/st.bam' '$TMP/big.bam' && samtools index '$TMP/st.bam'")
    read -r pw pc < <(timeit "samtools view -O bam,level=$LEVEL -@$n -o '$TMP/st.bam' '$TMP/big.bam' && samtools index -@$n '$TMP/st.bam'")
    read -r iw ic < <(timeit "use_igzip=1 '$DRIVER' -t $n -r '$TMP/ref.fa' -i '$TMP/big.bam' --algo ReadWriter --bam_compression $LEVEL '$TMP/ig.bam'")
    printf "%-8s wall %6.2f s cpu %7.2f s    wall %6.2f s cpu %7.2f s    wall %6.2f s cpu %7.2f s    wall %6.2f s cpu %7.2f s\n" \
        "$n" "$dw" "$dc" "$sw" "$sc" "$pw" "$pc" "$iw" "$ic"
done
# The outputs hold the same records.
cmp <(samtools view "$TMP/rw.bam") <(samtools view "$TMP/st.bam") && cmp <(samtools view "$TMP/ig.bam") <(samtools view "$TMP/st.bam") &&
    echo "records identical"
echo "sizes: driver $(stat -c %s "$TMP/rw.bam"), samtools $(stat -c %s "$TMP/st.bam"), use_igzip $(stat -c %s "$TMP/ig.bam") bytes"

#!/usr/bin/env bash
# Times single-threaded BAM record decoding (probe bam-count) against samtools view -c and samtools view -o /dev/null.
# Usage: bench/bam_read_vs_samtools.sh [build-dir] [million-reads]   (data goes to a temporary folder in /tmp)
set -euo pipefail
BUILD=${1:-build}
MILLIONS=${2:-5}
PROBE="$BUILD/bin/probe"
TMP=$(mktemp -d /tmp/bam-bench.XXXXXX)
trap 'rm -rf "$TMP"' EXIT

# 100,000 paired 150-base reads with typical tags, then concatenated copies up to the wanted size.
python3 - "$TMP/part.sam" <<'EOF'
import random, sys
rng = random.Random(7)
with open(sys.argv[1], "w") as f:
    f.write("@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:50000000\n@RG\tID:rg1\tSM:S1\n")
    qchars = [chr(33 + q) for q in (2, 12, 23, 30, 35, 37, 40, 41)]
    for i in range(50000):
        p = rng.randint(1, 49_000_000)
        for mate, flag in ((1, 99), (2, 147)):
            seq = "".join(rng.choice("ACGT") for _ in range(150))
            qual = "".join(rng.choice(qchars) for _ in range(150))
            pos = p if mate == 1 else p + 250
            f.write("r%07d\t%d\tchr1\t%d\t60\t150M\t=\t%d\t%d\t%s\t%s\tRG:Z:rg1\tNM:i:%d\tAS:i:%d\tMD:Z:150\n"
                    % (i, flag, pos, p + 250 if mate == 1 else p, 400 if mate == 1 else -400, seq, qual,
                       rng.randint(0, 3), rng.randint(100, 150)))
EOF
samtools view -b -o "$TMP/part.bam" "$TMP/part.sam"
copies=$((MILLIONS * 10))
parts=()
for _ in $(seq "$copies"); do parts+=("$TMP/part.bam"); done
samtools cat -o "$TMP/big.bam" "${parts[@]}"
rm -f "$TMP/part.sam"
echo "BAM: $(stat -c %s "$TMP/big.bam") bytes, $((copies * 100000)) records"

timeit() {  # best of three runs: "wall cpu" seconds (cpu = user + system; steadier on a busy machine)
    local best="" bestcpu=""
    for _ in 1 2 3; do
        local t cpu
        read -r t cpu < <( { /usr/bin/time -f "%e %U %S" "$@" >/dev/null; } 2>&1 | tail -1 | awk '{print $1, $2 + $3}')
        if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
        if [ -z "$bestcpu" ] || [ "$(echo "$cpu < $bestcpu" | bc)" = 1 ]; then bestcpu=$cpu; fi
    done
    echo "$best $bestcpu"
}

n=$((copies * 100000))
for name in probe samtools-count samtools-devnull; do
    case $name in
        probe) read -r t c < <(timeit "$PROBE" bam-count "$TMP/big.bam") ;;
        samtools-count) read -r t c < <(timeit samtools view -c -@0 "$TMP/big.bam") ;;
        samtools-devnull) read -r t c < <(timeit samtools view -@0 -o /dev/null "$TMP/big.bam") ;;
    esac
    printf "%-18s wall %6.2f s (%10.0f records/s)   cpu %6.2f s (%10.0f records/s)\n" "$name" "$t" \
        "$(echo "$n / $t" | bc -l)" "$c" "$(echo "$n / $c" | bc -l)"
done

#!/usr/bin/env bash
# Times CoverageMetrics against samtools depth -a (per-locus report) and, without the per-locus report, against mosdepth -n and Picard CollectWgsMetrics; prints wall and CPU seconds and peak RSS.
# Usage: bench/coverage_vs_peers.sh [build-dir] [sim-dir] [threads]
#   sim-dir holds ref.fa and sim.bam of the simulated sample; without it a 20 Mb copy is made with
#   scripts/fixtures/d10_sim.py in a temporary folder (KEEP=1 keeps it). PICARD=0 skips Picard,
#   and mosdepth is skipped when it is not installed.
set -euo pipefail
BUILD=${1:-build}
SIM=${2:-}
T=${3:-8}
DRIVER="$BUILD/bin/driver"
TMP=$(mktemp -d /tmp/coverage-bench.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$TMP"' EXIT
if [ -z "$SIM" ]; then
    python3 "$(dirname "$0")/../scripts/fixtures/d10_sim.py" --size 20000000 "$TMP" >/dev/null
    SIM="$TMP/sim"
fi
REF="$SIM/ref.fa"
BAM="$SIM/sim.bam"
echo "sample: $(samtools view -c "$BAM") reads, $(awk '{s += $2} END {print s}' "$REF.fai") bases; load $(cut -d' ' -f1-3 /proc/loadavg)"

# Runs a command under /usr/bin/time and prints "label: wall s, user+sys s, peak RSS MB".
measure() {
    local label=$1
    shift
    /usr/bin/time -f "%e %U %S %M" -o "$TMP/time" "$@" >/dev/null 2>"$TMP/err" || { cat "$TMP/err"; exit 1; }
    read -r wall user sys rss < "$TMP/time"
    printf "%-44s %8.2f s wall %8.2f s cpu %6d MB\n" "$label" "$wall" "$(echo "$user + $sys" | bc)" $((rss / 1024))
}

measure "CoverageMetrics -t $T (per-locus only)" "$DRIVER" -t "$T" -r "$REF" -i "$BAM" --algo CoverageMetrics \
    --omit_locus_stat --omit_interval_stat --omit_sample_stat "$TMP/depth.txt"
measure "samtools depth -a -@ $T" bash -c "samtools depth -a -@ $T '$BAM' > '$TMP/sd.txt'"
measure "CoverageMetrics -t $T (per-locus and reports)" "$DRIVER" -t "$T" -r "$REF" -i "$BAM" --algo CoverageMetrics \
    "$TMP/full.txt"
measure "CoverageMetrics -t $T --omit_base_output" "$DRIVER" -t "$T" -r "$REF" -i "$BAM" --algo CoverageMetrics \
    --omit_base_output "$TMP/nobase.txt"
if command -v mosdepth >/dev/null; then
    measure "mosdepth -t $T -n" mosdepth -t "$T" -n "$TMP/mos" "$BAM"
fi
if [ "${PICARD:-1}" != 0 ]; then
    measure "Picard CollectWgsMetrics" PicardCommandLine CollectWgsMetrics I="$BAM" O="$TMP/wgs.txt" R="$REF" \
        MINIMUM_MAPPING_QUALITY=0 MINIMUM_BASE_QUALITY=0 COUNT_UNPAIRED=true
fi

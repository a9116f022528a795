#!/usr/bin/env bash
# Times LocusCollector and Dedup at 1 and 8 threads against samtools (collate + fixmate -m, and the whole collate | fixmate | sort | markdup pipeline at -@8) and Picard MarkDuplicates; prints wall seconds and peak RSS.
# Usage: bench/dedup_vs_peers.sh [build-dir] [pairs]
#   (the duplicate sample of scripts/fixtures/e10_dedup.py is built at that size in a temporary folder;
#    KEEP=1 keeps it, PICARD=0 skips Picard)
set -euo pipefail
BUILD=${1:-build}
PAIRS=${2:-1000000}
DRIVER="$BUILD/bin/driver"
TMP=$(mktemp -d /tmp/dedup-bench.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$TMP"' EXIT
python3 "$(dirname "$0")/../scripts/fixtures/e10_dedup.py" --pairs "$PAIRS" --out "$TMP" >/dev/null
BAM="$TMP/dedup/dup.bam"
echo "sample: $(samtools view -c "$BAM") reads"

# Runs a command under /usr/bin/time and prints "label: wall s, peak RSS MB".
measure() {
    local label=$1
    shift
    /usr/bin/time -f "%e %M" -o "$TMP/time" "$@" >/dev/null 2>"$TMP/err" || { cat "$TMP/err"; exit 1; }
    read -r wall rss < "$TMP/time"
    printf "%-40s %8.2f s %8d MB\n" "$label" "$wall" $((rss / 1024))
}

for t in 1 8; do
    measure "LocusCollector -t $t" "$DRIVER" -t $t -i "$BAM" --algo LocusCollector "$TMP/sc$t.vcf.gz"
    measure "Dedup -t $t" "$DRIVER" -t $t -i "$BAM" --algo Dedup --score_info "$TMP/sc$t.vcf.gz" --metrics "$TMP/m$t.txt" "$TMP/d$t.bam"
done
measure "LocusCollector -t 8 (table)" "$DRIVER" -t 8 -i "$BAM" --algo LocusCollector --score_info_format table "$TMP/sc.tab"
measure "Dedup -t 8 (table)" "$DRIVER" -t 8 -i "$BAM" --algo Dedup --score_info "$TMP/sc.tab" "$TMP/dt.bam"
measure "samtools collate + fixmate -m -@8" bash -c \
    "samtools collate -@8 -O -u '$BAM' '$TMP/coll' | samtools fixmate -@8 -m -u - '$TMP/fix.bam'"
measure "samtools collate|fixmate|sort|markdup -@8" bash -c \
    "samtools collate -@8 -O -u '$BAM' '$TMP/coll' | samtools fixmate -@8 -m -u - - | samtools sort -@8 -u -T '$TMP/srt' - | samtools markdup -@8 - '$TMP/md.bam'"
if [ "${PICARD:-1}" != 0 ]; then
    measure "Picard MarkDuplicates" PicardCommandLine MarkDuplicates I="$BAM" O="$TMP/pic.bam" M="$TMP/pic.txt" \
        OPTICAL_DUPLICATE_PIXEL_DISTANCE=100
fi

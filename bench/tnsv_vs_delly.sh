#!/usr/bin/env bash
# Times the TNsv evidence scan (driver --algo TNsv) at 1 and 8 threads against delly call on the same tumour/normal pair.
# Usage: bench/tnsv_vs_delly.sh [build-dir] [genome-size]
#   builds the tumour/normal fixture at the given size (default 20000000) in a temporary folder
#   (KEEP=1 keeps it; DATA=folder reuses one made by scripts/fixtures/h10_onco.py --size)
set -euo pipefail
BUILD=${1:-build}
SIZE=${2:-20000000}
HERE=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${DATA:-}" ]; then
  D=$DATA/onco
else
  TMP=$(mktemp -d /tmp/tnsv-bench.XXXXXX)
  [ -n "${KEEP:-}" ] || trap 'rm -rf "$TMP"' EXIT
  python3 "$HERE/scripts/fixtures/h10_onco.py" --size "$SIZE" "$TMP"
  D=$TMP/onco
fi
OUT=$(mktemp -d /tmp/tnsv-out.XXXXXX)
trap 'rm -rf "$OUT"' EXIT
MB=$(awk '{s += $2} END {printf "%.1f", s / 1e6}' "$D/ref.fa.fai")
timeit() {  # prints wall seconds of the command
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{printf "%.2f", $2 - $1}'
}
for t in 1 8; do
  s=$(timeit "$BUILD/bin/driver" -t "$t" -r "$D/ref.fa" -i "$D/tumor.bam" -i "$D/normal.bam" --algo TNsv \
      --tumor_sample TUMOR --normal_sample NORMAL "$OUT/ev$t.txt")
  echo "TNsv -t $t: ${s} s wall, $(echo "$MB $s $t" | awk '{printf "%.2f", $1 / $2 / $3}') Mb/s per thread, $(wc -l < "$OUT/ev$t.txt") lines"
done
cmp "$OUT/ev1.txt" "$OUT/ev8.txt" && echo "-t 1 and -t 8 outputs identical"
if command -v delly > /dev/null; then
  s=$(timeit delly call -g "$D/ref.fa" -o "$OUT/delly.bcf" "$D/tumor.bam" "$D/normal.bam")
  echo "delly call: ${s} s wall"
fi

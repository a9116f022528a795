#!/usr/bin/env bash
# Records per second reading a CRAM of ~5 million reads through the CRAM file handle (one handle, and the driver's walkers at 1 and 8 threads) beside samtools view -c -@N at N = 1 and 8.
#
# Usage: bench/cram_read.sh <build dir> [reads]
# The CRAM is made once under <build dir>/bench-cram (the same file bench/cram_decode.py uses).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:?usage: cram_read.sh <build dir> [reads]}")
READS=${2:-5000000}
REF="$BUILD/fixtures/ref.fa"
WORK="$BUILD/bench-cram"
CRAM="$WORK/reads$READS.cram"
mkdir -p "$WORK"

if [ ! -f "$CRAM.crai" ]; then
  python3 - "$REF" "$CRAM" "$READS" <<EOF
import sys
sys.path.insert(0, "$ROOT/bench")
import cram_decode
cram_decode.make_cram(sys.argv[1], sys.argv[2], int(sys.argv[3]))
EOF
fi

# Best wall time of two runs of a command whose standard output is a record count.
best() {
  local best="" count="" t0 t1 dt out
  for _ in 1 2; do
    t0=$(date +%s.%N)
    out=$("$@" 2>/dev/null)
    t1=$(date +%s.%N)
    dt=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    count=$(echo "$out" | tail -n1)
    if [ -z "$best" ] || awk -v d="$dt" -v b="$best" 'BEGIN { exit !(d < b) }'; then best=$dt; fi
  done
  echo "$best $count"
}

driver_count() {
  local threads=$1 out="$WORK/readcount_t$1.txt"
  "$BUILD/bin/driver-testalgos" -t "$threads" -r "$REF" -i "$CRAM" --algo _ReadCount --no_coor "$out" >/dev/null 2>&1
  cat "$out"
}

printf "%-40s %10s %12s %14s\n" "reader" "seconds" "records" "records/s"
row() {
  local label=$1
  shift
  read -r secs count < <(best "$@")
  awk -v l="$label" -v s="$secs" -v c="$count" 'BEGIN { printf "%-40s %10.2f %12s %14.0f\n", l, s, c, c / s }'
}
row "CRAM handle, one reader (probe)" "$BUILD/bin/probe" bam-count -r "$REF" "$CRAM"
row "driver _ReadCount -t 1" driver_count 1
row "driver _ReadCount -t 8" driver_count 8
row "samtools view -c -@1" samtools view -c -@1 -T "$REF" "$CRAM"
row "samtools view -c -@8" samtools view -c -@8 -T "$REF" "$CRAM"

#!/usr/bin/env bash
# Scheduler throughput: a no-op algo over a 3 Gb synthetic contig set (a .fai of big contigs over a
# tiny FASTA; no base is fetched), steps and windows per second at several step lengths and thread counts.
# Usage: bench/scheduler.sh [build dir]   (default: build)
set -euo pipefail
BUILD=${1:-build}
DRIVER=$(realpath "$BUILD/bin/driver-testalgos")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
printf '>c\nACGT\n' > "$WORK/syn.fa"
for i in $(seq 1 30); do printf 'chr%d\t100000000\t3\t60\t61\n' "$i"; done > "$WORK/syn.fa.fai"
BASES=3000000000

printf '%-10s %-8s %8s %10s %12s %9s %14s %14s\n' step window threads steps windows seconds steps/s windows/s
for param in 1000000/1000 100000/1000 10000/1000 1000/1000; do
  step=${param%/*}
  window=${param#*/}
  steps=$(( (100000000 + step - 1) / step * 30 ))
  windows=$(( (100000000 + window - 1) / window * 30 ))
  for t in 1 8; do
    start=$(date +%s.%N)
    "$DRIVER" -t "$t" -r "$WORK/syn.fa" --progress 0 --shard_param "$param" --algo _Noop "$WORK/out" 2>/dev/null
    end=$(date +%s.%N)
    awk -v s="$step" -v w="$window" -v t="$t" -v n="$steps" -v m="$windows" -v a="$start" -v b="$end" \
      'BEGIN { d = b - a; printf "%-10s %-8s %8s %10d %12d %9.3f %14.0f %14.0f\n", s, w, t, n, m, d, n / d, m / d }'
  done
done

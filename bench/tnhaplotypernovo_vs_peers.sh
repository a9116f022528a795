#!/usr/bin/env bash
# Times TNhaplotyperNovo beside TNhaplotyper on the same tumour/normal pair, region and thread counts (1, 2, 8).
# Usage: bench/tnhaplotypernovo_vs_peers.sh [build-dir] [genome-size]
#   builds the tumour/normal fixture at the given size (default 20000000) in a temporary folder
#   (KEEP=1 keeps it; DATA=folder reuses one made by scripts/fixtures/h10_onco.py --size);
#   REGION=chr1:1-2000000 limits both callers to that interval; THREADS="1 8" picks the thread counts.
# Prints wall and CPU (user+sys) seconds and peak RSS per run, the wall and CPU ratios of the two
# callers per thread count and each caller's scaling from the first thread count to the last. On a
# loaded machine CPU is the figure to compare; the load is printed before and after.
set -euo pipefail
BUILD=${1:-build}
SIZE=${2:-20000000}
THREADS=${THREADS:-1 2 8}
HERE=$(cd "$(dirname "$0")/.." && pwd)
OUT=$(mktemp -d /tmp/tnnovo-out.XXXXXX)
CLEAN=("$OUT")
trap 'rm -rf "${CLEAN[@]}"' EXIT
if [ -n "${DATA:-}" ]; then
  D=$DATA/onco
else
  TMP=$(mktemp -d /tmp/tnnovo-bench.XXXXXX)
  [ -n "${KEEP:-}" ] || CLEAN+=("$TMP")
  python3 "$HERE/scripts/fixtures/h10_onco.py" --size "$SIZE" "$TMP"
  D=$TMP/onco
fi
INTERVAL=()
[ -z "${REGION:-}" ] || INTERVAL=(--interval "$REGION")
MB=$(awk '{s += $2} END {printf "%.2f", s / 1e6}' "$D/ref.fa.fai")
echo "genome: $MB Mb; region: ${REGION:-all}; load: $(cut -d' ' -f1-3 /proc/loadavg)"
run() {  # algo, threads: one timed run; prints its line and keeps "wall cpu" in $OUT/<algo>.<threads>
  local algo=$1 t=$2
  /usr/bin/time -f "%e %U %S %M" -o "$OUT/time.txt" "$BUILD/bin/driver" -t "$t" -r "$D/ref.fa" "${INTERVAL[@]}" \
    -i "$D/tumor.bam" -i "$D/normal.bam" --algo "$algo" --tumor_sample TUMOR --normal_sample NORMAL \
    "$OUT/$algo.$t.vcf.gz" > /dev/null 2> "$OUT/$algo.$t.err"
  read -r wall user sys rss < <(tail -1 "$OUT/time.txt")
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.1f", u + s}')
  printf '%-16s -t %s: %6.1f s wall, %7s s CPU, %7d KB peak RSS\n' "$algo" "$t" "$wall" "$cpu" "$rss"
  grep -E '^(assemble_region|pairhmm|realign|call_region|calc_region|advance):' "$OUT/$algo.$t.err" | sed 's/^/    /'
  echo "$wall $cpu" > "$OUT/$algo.$t"
}
ratio() {  # file a, file b, column: a / b
  awk -v c="$3" 'NR == FNR {a = $c; next} {printf "%.2f", ($c > 0 ? a / $c : 0)}' "$1" "$2"
}
for t in $THREADS; do
  run TNhaplotyper "$t"
  run TNhaplotyperNovo "$t"
  echo "  Novo / TNhaplotyper at -t $t: wall $(ratio "$OUT/TNhaplotyperNovo.$t" "$OUT/TNhaplotyper.$t" 1)x," \
    "CPU $(ratio "$OUT/TNhaplotyperNovo.$t" "$OUT/TNhaplotyper.$t" 2)x"
done
set -- $THREADS
first=$1
last=${!#}
if [ "$first" != "$last" ]; then
  for algo in TNhaplotyper TNhaplotyperNovo; do
    echo "$algo -t $first to -t $last: wall $(ratio "$OUT/$algo.$first" "$OUT/$algo.$last" 1)x faster"
  done
  diff <(bcftools view -H "$OUT/TNhaplotyperNovo.$first.vcf.gz") <(bcftools view -H "$OUT/TNhaplotyperNovo.$last.vcf.gz") \
    > /dev/null && echo "TNhaplotyperNovo -t $first and -t $last records identical"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

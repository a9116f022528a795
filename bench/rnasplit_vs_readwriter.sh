#!/usr/bin/env bash
# Times driver --algo RNASplitReadsAtJunction against a ReadWriter pass over the same spliced BAM, at one and several threads: CPU (user + sys) and wall seconds, medians of interleaved runs, and the ratios.
# Usage: bench/rnasplit_vs_readwriter.sh [build-dir] [threads] [reads] [genome-mb]
#   reads: size of the spliced copy (default 1000000).
#   genome-mb: 0 (default) puts the reads on the simulated sample's small reference (a few steps
#   of the run); M > 0 spreads them over a reference of M megabases of their own (M steps), which
#   the several-thread figures need. The data is generated once into /tmp/korva-rnasplit-bench-READS
#   by the fixture generators.
set -euo pipefail
BUILD=${1:-build}
THREADS=${2:-8}
READS=${3:-1000000}
GENOME=${4:-0}
REPEAT=${REPEAT:-5}
DRIVER="$BUILD/bin/driver"
HERE="$(cd "$(dirname "$0")" && pwd)"
DATA=/tmp/korva-rnasplit-bench-$READS
if [ "$GENOME" -gt 0 ]; then
  REF=$DATA/rnawide/ref.fa
  BAM=$DATA/rnawide/rna.bam
  if [ ! -e "$BAM.bai" ] || [ "$(awk '{s += $2} END {print int(s / 1000000 + 0.5)}' "$REF.fai")" != "$GENOME" ]; then
    rm -rf "$DATA/rnawide"
    python3 "$HERE/../scripts/fixtures/d30_sim_rna.py" --reads "$READS" --genome-mb "$GENOME" "$DATA"
  fi
else
  REF=$DATA/sim/ref.fa
  BAM=$DATA/sim/rna/rna.bam
  if [ ! -e "$BAM.bai" ]; then
    python3 "$HERE/../scripts/fixtures/d10_sim.py" "$DATA"
    python3 "$HERE/../scripts/fixtures/d30_sim_rna.py" --reads "$READS" "$DATA"
  fi
fi
OUT=$(mktemp -d /tmp/rnasplit-bench.XXXXXX)
trap 'rm -rf "$OUT"' EXIT

# One run: prints "cpu wall".
once() {
  /usr/bin/time -f "%U %S %e" "$@" 2>&1 >/dev/null | tail -1 | awk '{print $1 + $2, $3}'
}
declare -A CPU WALL
for i in $(seq "$REPEAT"); do
  for t in 1 "$THREADS"; do
    read -r c w < <(once "$DRIVER" -t "$t" -r "$REF" -i "$BAM" --algo ReadWriter "$OUT/rw.bam")
    CPU[rw$t]+="$c "
    WALL[rw$t]+="$w "
    read -r c w < <(once "$DRIVER" -t "$t" -r "$REF" -i "$BAM" --algo RNASplitReadsAtJunction \
      --reassign_mapq 255:60 "$OUT/split.bam")
    CPU[rna$t]+="$c "
    WALL[rna$t]+="$w "
  done
done
median() { printf '%s\n' $1 | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
declare -A M
for k in rw1 rna1 "rw$THREADS" "rna$THREADS"; do
  M[c$k]=$(median "${CPU[$k]}")
  M[w$k]=$(median "${WALL[$k]}")
done
for t in 1 "$THREADS"; do
  echo "ReadWriter t=$t cpu ${M[crw$t]} s wall ${M[wrw$t]} s"
  echo "RNASplitReadsAtJunction t=$t cpu ${M[crna$t]} s wall ${M[wrna$t]} s"
done
awk -v a="${M[wrna1]}" -v b="${M[wrw1]}" -v c="${M[wrna$THREADS]}" -v d="${M[wrw$THREADS]}" \
  -v e="${M[crna1]}" -v f="${M[crw1]}" -v t="$THREADS" 'BEGIN {
  printf "RNASplit / ReadWriter: wall t=1 %.2fx, wall t=%d %.2fx, cpu t=1 %.2fx\n", a / b, t, c / d, e / f
  printf "t=1 / t=%d wall: RNASplit %.2fx, ReadWriter %.2fx\n", t, a / c, b / d }'
echo "load: $(uptime | sed 's/.*load average: //')"

#!/usr/bin/env bash
# Times driver --algo RNASplitReadsAtJunction against a ReadWriter pass over the same spliced BAM, at one and several threads: CPU (user + sys) and wall seconds, medians.
# Usage: bench/rnasplit_vs_readwriter.sh [build-dir] [threads] [reads]
#   reads: size of the spliced copy (default 1000000); the simulated sample and its spliced reads are
#   generated once into /tmp/korva-rnasplit-bench-READS by the fixture generators.
set -euo pipefail
BUILD=${1:-build}
THREADS=${2:-8}
READS=${3:-1000000}
REPEAT=${REPEAT:-5}
DRIVER="$BUILD/bin/driver"
HERE="$(cd "$(dirname "$0")" && pwd)"
DATA=/tmp/korva-rnasplit-bench-$READS
SIM=$DATA/sim
if [ ! -e "$SIM/rna/rna.bam.bai" ]; then
  python3 "$HERE/../scripts/fixtures/d10_sim.py" "$DATA"
  python3 "$HERE/../scripts/fixtures/d30_sim_rna.py" --reads "$READS" "$DATA"
fi
OUT=$(mktemp -d /tmp/rnasplit-bench.XXXXXX)
trap 'rm -rf "$OUT"' EXIT

# Prints "name t=N cpu C s wall W s" with the medians of REPEAT runs.
run() {
  local name=$1 threads=$2
  shift 2
  local cpu=() wall=()
  for i in $(seq "$REPEAT"); do
    read -r c w < <(/usr/bin/time -f "%U %S %e" "$@" 2>&1 >/dev/null | tail -1 | awk '{print $1 + $2, $3}')
    cpu+=("$c")
    wall+=("$w")
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
  echo "$name t=$threads cpu $(median "${cpu[@]}") s wall $(median "${wall[@]}") s"
}
for t in 1 "$THREADS"; do
  run ReadWriter "$t" "$DRIVER" -t "$t" -r "$SIM/ref.fa" -i "$SIM/rna/rna.bam" --algo ReadWriter "$OUT/rw.bam"
  run RNASplitReadsAtJunction "$t" "$DRIVER" -t "$t" -r "$SIM/ref.fa" -i "$SIM/rna/rna.bam" \
    --algo RNASplitReadsAtJunction --reassign_mapq 255:60 "$OUT/split.bam"
done

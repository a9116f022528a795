#!/usr/bin/env bash
# Times driver --algo Realigner (with the truth indels as known sites) against a ReadWriter pass over the same BAM: wall seconds and peak RSS.
# Usage: bench/realigner_vs_readwriter.sh [build-dir] [threads] [size]
#   size: total reference length of the simulated sample (default 20000000, about 4 million reads at
#   30x); the sample is generated once into /tmp/korva-realigner-bench-SIZE by the fixture generator.
set -euo pipefail
BUILD=${1:-build}
THREADS=${2:-8}
SIZE=${3:-20000000}
REPEAT=${REPEAT:-3}
DRIVER="$BUILD/bin/driver"
DATA=/tmp/korva-realigner-bench-$SIZE
SIM=$DATA/sim
if [ ! -e "$SIM/sim.bam.bai" ]; then
  python3 "$(dirname "$0")/../scripts/fixtures/d10_sim.py" --size "$SIZE" "$DATA"
fi
OUT=$(mktemp -d /tmp/realigner-bench.XXXXXX)
trap 'rm -rf "$OUT"' EXIT

run() {
  local name=$1
  shift
  for i in $(seq "$REPEAT"); do
    /usr/bin/time -f "$name wall %e s, peak %M KB" "$@" 2>&1 >/dev/null | tail -1
  done
}
run ReadWriter "$DRIVER" -t "$THREADS" -r "$SIM/ref.fa" -i "$SIM/sim.bam" --algo ReadWriter "$OUT/rw.bam"
run Realigner "$DRIVER" -t "$THREADS" -r "$SIM/ref.fa" -i "$SIM/sim.bam" --algo Realigner -k "$SIM/indels.vcf.gz" \
  "$OUT/re.bam"

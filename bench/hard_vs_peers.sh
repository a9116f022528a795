#!/usr/bin/env bash
# Per-class accuracy on the hard-class simulated sample at 30x and 15x: the Haplotyper beside bcftools mpileup + call and freebayes (QUAL >= 20).
# Usage: bench/hard_vs_peers.sh [SIZE [WORKDIR]]   (default 20,000,000 bases in /tmp/hard-bench; driver from build/bin;
#        DRIVER=path, THREADS=N for the driver and the number of peer processes, MISSES=N to list missed sites per class)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
size=${1:-20000000}
work=${2:-/tmp/hard-bench}
threads=${THREADS:-8}
misses=${MISSES:-0}
driver=${DRIVER:-$root/build/bin/driver}
mkdir -p "$work"
python3 "$root/scripts/fixtures/d50_sim_hard.py" --size "$size" --threads "$threads" "$work"
d=$work/sim_hard
ref=$d/ref.fa
contigs=$(cut -f1 "$ref.fai")

# One peer process per contig, outputs concatenated in reference order.
per_contig() {  # name bam command...
  local name=$1 bam=$2; shift 2
  local parts=()
  for c in $contigs; do parts+=("$work/$name.$c.vcf.gz"); done
  printf '%s\n' $contigs | xargs -P "$threads" -I{} bash -c "$* > '$work/$name.{}.vcf.gz'" _ "$bam"
  bcftools concat -Oz -o "$work/$name.vcf.gz" "${parts[@]}" 2>/dev/null
  rm -f "${parts[@]}"
}

for depth in 30 15; do
  bam=$d/sim.bam
  [ "$depth" = 15 ] && bam=$d/sim15.bam
  /usr/bin/time -f "hap$depth: %e s wall, %U+%S s CPU, %M KB peak" \
    "$driver" -t "$threads" -r "$ref" -i "$bam" --algo Haplotyper "$work/hap$depth.vcf.gz" 2> "$work/hap$depth.log" \
    || { tail -5 "$work/hap$depth.log"; exit 1; }
  tail -1 "$work/hap$depth.log"
  per_contig bcf$depth "$bam" "bcftools mpileup -r {} -f '$ref' -a AD,DP \"\$1\" 2>/dev/null | bcftools call -mv -Oz 2>/dev/null"
  per_contig fb$depth "$bam" "freebayes -r {} -f '$ref' \"\$1\" | bgzip"
  for caller in hap bcf fb; do
    q=()
    [ "$caller" = fb ] && q=(--min-qual 20)
    python3 "$root/tests/e2e/hard_compare.py" --ref "$ref" "${q[@]}" --label "$caller$depth " --misses "$misses" \
      "$d/truth.vcf.gz" "$work/$caller$depth.vcf.gz"
  done
done

#!/usr/bin/env bash
# Times TNhaplotyper on a tumour/normal pair: active-locus detection alone beside samtools mpileup, the pair-HMM cell rate beside the Haplotyper's on the same reads, then whole calling runs at 1, 2 and 8 threads beside freebayes as 8 processes over 8 region lists.
# Usage: bench/tnhaplotyper_vs_peers.sh [build-dir] [genome-size]
#   builds the tumour/normal fixture at the given size (default 20000000) in a temporary folder
#   (KEEP=1 keeps it; DATA=folder reuses one made by scripts/fixtures/h10_onco.py --size)
#   PHMM_REGION (default: the first 1 Mb of the first contig) is where the two pair-HMM rates are taken.
# Prints wall and CPU (user+sys) seconds and peak RSS per run; CPU is the figure to compare on a loaded machine.
set -euo pipefail
BUILD=${1:-build}
SIZE=${2:-20000000}
HERE=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${DATA:-}" ]; then
  D=$DATA/onco
else
  TMP=$(mktemp -d /tmp/tnhap-bench.XXXXXX)
  [ -n "${KEEP:-}" ] || trap 'rm -rf "$TMP"' EXIT
  python3 "$HERE/scripts/fixtures/h10_onco.py" --size "$SIZE" "$TMP"
  D=$TMP/onco
fi
OUT=$(mktemp -d /tmp/tnhap-out.XXXXXX)
trap 'rm -rf "$OUT"' EXIT
MB=$(awk '{s += $2} END {printf "%.2f", s / 1e6}' "$D/ref.fa.fai")
echo "genome: $MB Mb; load: $(cut -d' ' -f1-3 /proc/loadavg)"
measure() {  # label, command...: wall, CPU and peak RSS of the command
  local label=$1
  shift
  /usr/bin/time -f "$label: %e s wall, %U+%S s CPU, %M KB peak RSS" "$@" > /dev/null 2> "$OUT/time.txt" || true
  tail -1 "$OUT/time.txt"
}
TN=(-r "$D/ref.fa" -i "$D/tumor.bam" -i "$D/normal.bam" --algo TNhaplotyper --tumor_sample TUMOR
    --normal_sample NORMAL)
# Active-locus detection alone: a tumour LOD no locus reaches leaves nothing to assemble.
measure "active loci -t 1" "$BUILD/bin/driver" -t 1 "${TN[@]}" --min_init_tumor_lod 1e9 "$OUT/none1.vcf.gz"
measure "active loci -t 8" "$BUILD/bin/driver" -t 8 "${TN[@]}" --min_init_tumor_lod 1e9 "$OUT/none8.vcf.gz"
measure "samtools mpileup" samtools mpileup -f "$D/ref.fa" "$D/tumor.bam" "$D/normal.bam"
# Pair-HMM cells (read length x haplotype length per scored pair) per second of the stage's CPU time, at one
# thread so that every chunk runs on the timed thread; both callers see the tumour and the normal reads.
PHMM_REGION=${PHMM_REGION:-$(awk 'NR == 1 {print $1 ":1-" ($2 < 1000000 ? $2 : 1000000)}' "$D/ref.fa.fai")}
rate() {  # label, algo options...: prints the rate and keeps it in $OUT/rate.<label>
  local label=$1
  shift
  "$BUILD/bin/driver" -t 1 -r "$D/ref.fa" --interval "$PHMM_REGION" -i "$D/tumor.bam" -i "$D/normal.bam" "$@" \
    "$OUT/phmm.vcf.gz" 2> "$OUT/phmm.err" > /dev/null
  awk -v label="$label" -v keep="$OUT/rate.$label" '$1 == "pairhmm:" {cpu = $4 + $6} $1 == "pairhmm_cells:" {cells = $2}
    END {print cells / cpu > keep; printf "%s: %.3g cells in %.2f s CPU, %.3g cells/s\n", label, cells, cpu, cells / cpu}' \
    "$OUT/phmm.err"
}
rate Haplotyper --algo Haplotyper
rate TNhaplotyper --algo TNhaplotyper --tumor_sample TUMOR --normal_sample NORMAL
echo "pair-HMM rate on $PHMM_REGION, TNhaplotyper / Haplotyper: $(awk 'NR == FNR {h = $1; next} {printf "%.2f", $1 / h}' \
  "$OUT/rate.Haplotyper" "$OUT/rate.TNhaplotyper")"
for t in 1 2 8; do
  measure "TNhaplotyper -t $t" "$BUILD/bin/driver" -t "$t" "${TN[@]}" "$OUT/t$t.vcf.gz"
  "$BUILD/bin/driver" -t "$t" "${TN[@]}" "$OUT/t$t.vcf.gz" 2>&1 >/dev/null |
    grep -E '^(calc|fetch|assemble_region|pairhmm|realign|call_region|advance):' | sed 's/^/  /'
done
diff <(bcftools view -H "$OUT/t1.vcf.gz") <(bcftools view -H "$OUT/t8.vcf.gz") > /dev/null && echo "-t 1 and -t 8 records identical"
if command -v freebayes > /dev/null; then
  # Eight region lists of whole contig stretches, one freebayes process each.
  awk -v n=8 '{l[NR] = $1; s[NR] = $2; tot += $2} END {step = int(tot / n) + 1; k = 0; acc = 0
    for (i = 1; i <= NR; i++) for (p = 0; p < s[i]; p += c) { c = step - acc; if (c > s[i] - p) c = s[i] - p
      printf "%s\t%d\t%d\n", l[i], p, p + c > "'"$OUT"'/part" k ".bed"; acc += c; if (acc >= step) { k++; acc = 0 } } }' \
    "$D/ref.fa.fai"
  start=$(date +%s.%N)
  for b in "$OUT"/part*.bed; do
    freebayes -f "$D/ref.fa" --pooled-continuous --min-alternate-fraction 0.05 -t "$b" "$D/tumor.bam" "$D/normal.bam" \
      > "$b.vcf" 2> /dev/null &
  done
  wait
  echo "freebayes x8: $(echo "$start $(date +%s.%N)" | awk '{printf "%.1f", $2 - $1}') s wall"
fi

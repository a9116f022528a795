#!/usr/bin/env bash
# Times TNsnv (with and without its five coverage tracks) at 1, 2 and 8 threads against bcftools mpileup | call and samtools depth on one tumour/normal pair; prints wall, CPU and peak RSS.
# Usage: bench/tnsnv_vs_peers.sh [build-dir] [genome-size]
#   builds the tumour/normal fixture at the given size (default 20000000) in a temporary folder
#   (KEEP=1 keeps it; DATA=folder reuses one made by scripts/fixtures/h10_onco.py --size)
set -euo pipefail
BUILD=${1:-build}
SIZE=${2:-20000000}
HERE=$(cd "$(dirname "$0")/.." && pwd)
DRIVER="$BUILD/bin/driver"
if [ -n "${DATA:-}" ]; then
  D=$DATA/onco
else
  TMP=$(mktemp -d /tmp/tnsnv-bench.XXXXXX)
  [ -n "${KEEP:-}" ] || trap 'rm -rf "$TMP"' EXIT
  python3 "$HERE/scripts/fixtures/h10_onco.py" --size "$SIZE" "$TMP" > /dev/null
  D=$TMP/onco
fi
OUT=$(mktemp -d /tmp/tnsnv-out.XXXXXX)
trap 'rm -rf "$OUT"' EXIT
echo "reference: $(awk '{s += $2} END {printf "%.1f Mb", s / 1e6}' "$D/ref.fa.fai"); reads: $(samtools view -c "$D/tumor.bam") tumour, $(samtools view -c "$D/normal.bam") normal; load: $(cut -d' ' -f1-3 /proc/loadavg)"

# Runs a command under /usr/bin/time and prints "label: wall s, CPU s, peak RSS MB".
measure() {
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$OUT/time" "$@" > /dev/null 2> "$OUT/err" || { cat "$OUT/err"; exit 1; }
  read -r wall user sys rss < "$OUT/time"
  printf "%-44s %8.2f s wall %8.2f s CPU %6d MB\n" "$label" "$wall" "$(echo "$user $sys" | awk '{print $1 + $2}')" $((rss / 1024))
}

TN=(-r "$D/ref.fa" -i "$D/tumor.bam" -i "$D/normal.bam" --algo TNsnv --tumor_sample TUMOR --normal_sample NORMAL)
[ -f "$D/germline.vcf.gz" ] && TN+=(--dbsnp "$D/germline.vcf.gz")
for t in 1 2 8; do
  measure "TNsnv -t $t" "$DRIVER" -t $t "${TN[@]}" --call_stats_out "$OUT/cs$t.txt" "$OUT/tn$t.vcf.gz"
  measure "TNsnv -t $t with five tracks" "$DRIVER" -t $t "${TN[@]}" --call_stats_out "$OUT/cst$t.txt" \
    --stdcov_out "$OUT/std$t.wig" --q20cov_out "$OUT/q20$t.wig" --power_out "$OUT/pow$t.wig" \
    --tumor_depth_out "$OUT/td$t.wig" --normal_depth_out "$OUT/nd$t.wig" "$OUT/tnt$t.vcf.gz"
done
cmp "$OUT/cs1.txt" "$OUT/cs8.txt" && cmp "$OUT/std1.wig" "$OUT/std8.wig" && echo "-t 1 and -t 8 call_stats and tracks identical"
"$DRIVER" -t 8 "${TN[@]}" "$OUT/timers.vcf.gz" 2>&1 | grep -E "algo_cache_init|stage[123]|fetch" | head -8 || true
measure "bcftools mpileup | call -mv" bash -c \
  "bcftools mpileup -f '$D/ref.fa' -a AD,DP '$D/tumor.bam' '$D/normal.bam' | bcftools call -mv -o '$OUT/bcf.vcf'"
measure "samtools depth -a (both BAMs)" samtools depth -a -o "$OUT/depth.txt" "$D/tumor.bam" "$D/normal.bam"

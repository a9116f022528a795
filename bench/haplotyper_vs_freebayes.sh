#!/usr/bin/env bash
# Times the Haplotyper on the large simulated sample at 1, 2 and 8 threads (wall, CPU, peak RSS, stage timers, pair-HMM fallback rate, per-step times) beside freebayes as 8 processes over 8 equal region lists, with SNP/indel F1 of both.
# Usage: bench/haplotyper_vs_freebayes.sh SIMDIR [OUTDIR]
#   SIMDIR: the sim/ folder of `python3 scripts/fixtures/d10_sim.py --size 20000000 DIR` (ref.fa, sim.bam, truth.vcf.gz)
#   THREADS="1 2 8" (driver thread counts), FREEBAYES=0 skips the peer, DRIVER=path (default build/bin/driver).
# CPU is user+sys of the whole process; quote it, with the load printed here, when the machine is shared.
set -euo pipefail
HERE=$(cd "$(dirname "$0")/.." && pwd)
D=${1:?SIMDIR}
OUT=${2:-$(mktemp -d /tmp/hap-bench.XXXXXX)}
DRIVER=${DRIVER:-$HERE/build/bin/driver}
mkdir -p "$OUT"
echo "data: $D; out: $OUT; load: $(cut -d' ' -f1-3 /proc/loadavg)"
f1() {  # calls: SNP and indel F1 against the truth
  python3 "$HERE/tests/e2e/vcf_compare.py" --ref "$D/ref.fa" "$D/truth.vcf.gz" "$1" |
    awk '{for (i = 1; i <= NF; i++) if ($i ~ /^F1=/) f[$1] = substr($i, 4)} END {printf "F1 SNP %s indel %s\n", f["snps"], f["indels"]}'
}
for t in ${THREADS-1 2 8}; do
  /usr/bin/time -f "haplotyper -t $t: %e s wall, %U+%S s CPU, %M KB peak RSS" \
    "$DRIVER" -t "$t" --debug 1 -r "$D/ref.fa" -i "$D/sim.bam" --algo Haplotyper "$OUT/hc$t.vcf.gz" 2> "$OUT/hc$t.log"
  tail -1 "$OUT/hc$t.log"
  grep -E '^(execute|region|assemble_region|pairhmm|realign|calc_region|call_region|advance|idle):' "$OUT/hc$t.log" |
    sed 's/^/  /'
  awk '/^pairhmm_pairs:/ {p = $2} /^pairhmm_fallback:/ {f = $2} END {printf "  pair-HMM fallback %d of %d pairs (%.4f%%)\n", f, p, p ? 100 * f / p : 0}' "$OUT/hc$t.log"
  # Per-step seconds (--debug 1 lines): the slowest steps bound the tail at many threads.
  awk '/ finished in / {for (i = 1; i <= NF; i++) if ($i == "in") print $(i + 1)}' "$OUT/hc$t.log" | sort -n |
    awk '{s[++n] = $1; t += $1} END {if (n) printf "  steps %d: sum %.1f s, min %.1f, median %.1f, max %.1f\n", n, t, s[1], s[int((n + 1) / 2)], s[n]}'
done
if [ -f "$OUT/hc1.vcf.gz" ] && [ -f "$OUT/hc8.vcf.gz" ]; then
  cmp -s <(bcftools view -H "$OUT/hc1.vcf.gz") <(bcftools view -H "$OUT/hc8.vcf.gz") && echo "-t 1 and -t 8 records identical" || echo "-t 1 and -t 8 records DIFFER"
fi
for t in ${THREADS-1 2 8}; do last=$OUT/hc$t.vcf.gz; done
[ -n "${last:-}" ] && echo "haplotyper $(f1 "$last")"
if [ "${FREEBAYES:-1}" != 0 ]; then
  # Eight region lists of equal length (whole contig stretches), one freebayes process each.
  awk -v n=8 -v out="$OUT" '{l[NR] = $1; s[NR] = $2; tot += $2} END {step = int(tot / n) + 1; k = 0; acc = 0
    for (i = 1; i <= NR; i++) for (p = 0; p < s[i]; p += c) { c = step - acc; if (c > s[i] - p) c = s[i] - p
      printf "%s\t%d\t%d\n", l[i], p, p + c > out "/part" k ".bed"; acc += c; if (acc >= step) { k++; acc = 0 } } }' \
    "$D/ref.fa.fai"
  /usr/bin/time -f "freebayes x8: %e s wall, %U+%S s CPU, %M KB peak RSS (largest process)" bash -c '
    for b in "$1"/part*.bed; do freebayes -f "$2/ref.fa" -t "$b" "$2/sim.bam" > "$b.vcf" 2> /dev/null & done; wait' \
    _ "$OUT" "$D" 2> "$OUT/fb.time"
  tail -1 "$OUT/fb.time"
  { grep '^#' "$OUT/part0.bed.vcf"; for b in "$OUT"/part*.bed.vcf; do grep -v '^#' "$b"; done; } |
    bcftools sort 2> /dev/null | bcftools view -i 'QUAL>=20' -Oz -o "$OUT/fb.vcf.gz"
  echo "freebayes (QUAL >= 20) $(f1 "$OUT/fb.vcf.gz")"
fi

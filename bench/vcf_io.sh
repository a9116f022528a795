#!/usr/bin/env bash
# VCF throughput: reading a large .vcf.gz window by window (VCFCache) against bcftools view -H, and writing with the on-the-fly .tbi against bgzip followed by tabix -p vcf.
# Usage: bench/vcf_io.sh [build dir] [records]   (defaults: build, 5000000)
set -euo pipefail
BUILD=${1:-build}
N=${2:-5000000}
PROBE="$BUILD/bin/probe"
WORK=$(mktemp -d /tmp/korva-vcf-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# One contig, a record every 40 bases: SNVs, a deletion every 10th record, a symbolic block every 50th.
awk -v n="$N" 'BEGIN {
  len = n * 40 + 1000
  print "##fileformat=VCFv4.2"
  print "##contig=<ID=chr1,length=" len ">"
  print "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">"
  print "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">"
  print "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">"
  print "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2"
  split("A C G T", b, " ")
  for (i = 0; i < n; i++) {
    pos = i * 40 + 1; r = b[i % 4 + 1]; a = b[(i + 1) % 4 + 1]; info = "DP=" (i % 90)
    if (i % 10 == 9) { r = r "GTA"; a = substr(r, 1, 1) }
    if (i % 50 == 49) { a = "<NON_REF>"; info = info ";END=" (pos + 100) }
    printf "chr1\t%d\t.\t%s\t%s\t%d\tPASS\t%s\tGT\t0/1\t1/1\n", pos, r, a, i % 200, info
  }
}' > "$WORK/big.vcf"
bgzip -c "$WORK/big.vcf" > "$WORK/big.vcf.gz"
tabix -p vcf "$WORK/big.vcf.gz"
LEN=$((N * 40 + 1000))

secs() { # runs the command, prints elapsed seconds
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
rate() { echo "scale=0; $N / $1" | bc -l; }

r_ours=$(secs "$PROBE" vcf-windows "$WORK/big.vcf.gz" chr1 1000)
r_bcf=$(secs bcftools view -H "$WORK/big.vcf.gz")
w_ours=$(secs "$PROBE" vcf-copy "$WORK/big.vcf" "$WORK/ours.vcf.gz")
w_peer=$(secs bash -c "bgzip -c '$WORK/big.vcf' > '$WORK/peer.vcf.gz' && tabix -p vcf '$WORK/peer.vcf.gz'")

printf "records: %d (contig of %d bases, 1000-base windows)\n" "$N" "$LEN"
printf "read  VCFCache window by window : %6.2f s  %10d records/s\n" "$r_ours" "$(rate "$r_ours")"
printf "read  bcftools view -H          : %6.2f s  %10d records/s\n" "$r_bcf" "$(rate "$r_bcf")"
printf "write copy with on-the-fly .tbi : %6.2f s  %10d records/s\n" "$w_ours" "$(rate "$w_ours")"
printf "write bgzip + tabix -p vcf      : %6.2f s  %10d records/s\n" "$w_peer" "$(rate "$w_peer")"

#!/usr/bin/env bash
# Times TNnovo (one pass, detection, merge) against standalone TNhaplotyperNovo + TNsv runs and against delly call + delly filter on the same tumour/normal pair; reports wall and CPU seconds and SV recall against the truth.
# Usage: bench/tnnovo_vs_peers.sh [build-dir] [threads]
#   DATA=folder: a copy made by scripts/fixtures/h10_onco.py --size N folder (default: build/fixtures)
#   MAP="bwa mem -t 2": the mapping command given to TNnovo (needs a bwa index of ref.fa); MAP= runs without
set -euo pipefail
BUILD=${1:-build}
T=${2:-8}
HERE=$(cd "$(dirname "$0")/.." && pwd)
D=${DATA:-$HERE/build/fixtures}/onco
MAP=${MAP-bwa mem -t 2}
OUT=$(mktemp -d /tmp/tnnovo-bench.XXXXXX)
[ -n "${KEEP:-}" ] || trap 'rm -rf "$OUT"' EXIT
DRIVER=("$BUILD/bin/driver" -t "$T" -r "$D/ref.fa" -i "$D/tumor.bam" -i "$D/normal.bam")
SAMPLES=(--tumor_sample TUMOR --normal_sample NORMAL)

# Runs a command with its standard error in $OUT/$1.err; prints "wall user+sys".
timed() {
  local name=$1; shift
  /usr/bin/time -f "%e %U %S" -o "$OUT/$name.time" "$@" > /dev/null 2> "$OUT/$name.err" || {
    echo "$name failed:"; tail -5 "$OUT/$name.err"; exit 1; }
  awk '{printf "%.2f %.2f\n", $1, $2 + $3}' "$OUT/$name.time"
}
# Wall seconds of a run-report timer (0 when absent); a mapping command's time is in its wall only.
timer() { awk -v n="$2:" '$1 == n {printf "%.2f", $8; f = 1} END {if (!f) printf "0.00"}' "$OUT/$1.err"; }
# SV recall: truth SVs of 150 bp or more, somatic, found with their type and POS/END within 20 bp.
recall() {
  python3 - "$D/sv.vcf.gz" "$@" <<'PY'
import gzip, subprocess, sys
def svs(lines):
    out = []
    for line in lines:
        if line.startswith("#"):
            continue
        c = line.rstrip("\n").split("\t")
        info = dict(kv.split("=", 1) if "=" in kv else (kv, True) for kv in c[7].split(";"))
        if "SVTYPE" in info and "END" in info:
            out.append((c[0], info["SVTYPE"], int(c[1]), int(info["END"]), info, c[6]))
    return out
truth = [t for t in svs(gzip.open(sys.argv[1], "rt")) if "GERMLINE" not in t[4] and t[3] - t[2] >= 150]
calls = [c for c in svs(subprocess.run(["bcftools", "view", sys.argv[2]], capture_output=True, text=True).stdout.splitlines())
         if c[5] == "PASS"]
hit = [t for t in truth if any(c[0] == t[0] and c[1] == t[1] and abs(c[2] - t[2]) <= 20 and abs(c[3] - t[3]) <= 20
                               for c in calls)]
print("%d of %d truth SVs, %d SV calls" % (len(hit), len(truth), len(calls)))
PY
}

echo "data: $D ($(awk '{s += $2} END {printf "%.1f Mb", s / 1e6}' "$D/ref.fa.fai")), -t $T, load $(cut -d' ' -f1-3 /proc/loadavg)"
args=()
[ -n "$MAP" ] && args=(--sv_map_cmd "$MAP")
read w c < <(timed novo "${DRIVER[@]}" --algo TNnovo "${SAMPLES[@]}" "${args[@]}" "$OUT/novo.vcf.gz")
end=$(echo "$(timer novo sv_detect) $(timer novo novo_merge)" | awk '{printf "%.2f", $1 + $2}')
echo "TNnovo${MAP:+ (sv_map_cmd \"$MAP\")}: ${w} s wall, ${c} s CPU (end-of-run detection and merge ${end} s wall); SV recall $(recall "$OUT/novo.vcf.gz")"
read w1 c1 < <(timed hap "${DRIVER[@]}" --algo TNhaplotyperNovo "${SAMPLES[@]}" "$OUT/hap.vcf.gz")
read w2 c2 < <(timed sv "${DRIVER[@]}" --algo TNsv "${SAMPLES[@]}" "$OUT/sv.txt")
echo "TNhaplotyperNovo: ${w1} s wall, ${c1} s CPU; TNsv: ${w2} s wall, ${c2} s CPU; sum ${w1}+${w2} = $(echo "$w1 $w2" | awk '{printf "%.2f", $1 + $2}') s wall, $(echo "$c1 $c2" | awk '{printf "%.2f", $1 + $2}') s CPU"
echo "TNnovo pass without its end-of-run phase: $(echo "$w $end" | awk '{printf "%.2f", $1 - $2}') s wall"
if command -v delly > /dev/null; then
  printf "TUMOR\ttumor\nNORMAL\tcontrol\n" > "$OUT/samples.tsv"
  read dw dc < <(timed delly env OMP_NUM_THREADS="$T" delly call -g "$D/ref.fa" -o "$OUT/delly.bcf" "$D/tumor.bam" "$D/normal.bam")
  read fw fc < <(timed dellyf delly filter -f somatic -s "$OUT/samples.tsv" -o "$OUT/somatic.bcf" "$OUT/delly.bcf")
  echo "delly call + filter -f somatic: $(echo "$dw $fw" | awk '{printf "%.2f", $1 + $2}') s wall, $(echo "$dc $fc" | awk '{printf "%.2f", $1 + $2}') s CPU; SV recall $(recall "$OUT/somatic.bcf")"
fi

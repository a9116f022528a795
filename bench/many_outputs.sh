#!/usr/bin/env bash
# Times a whole driver run against its count of outputs: N ReadWriter outputs of a small interval, in one folder (or with FOLDERS=1 each in a folder of its own), for N = 100, 400 and 1000.
# Usage: bench/many_outputs.sh [build dir] [counts...]   (default: build; 100 400 1000)
#   The input is the guard fixture (FIXTURE_DIR, else <build dir>/fixtures); the outputs, out/o_<k>.bam, are named from
#   a temporary folder.
#   With COUNT=1 the run is made again to count its readlink and getcwd calls: under perf stat (the kernel's
#   system call tracepoints), else, where perf cannot trace them, under strace -f -c.
set -euo pipefail
BUILD=${1:-build}
shift || true
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(100 400 1000)
DRIVER=$(realpath "$BUILD/bin/driver")
FIXTURES=${FIXTURE_DIR:-$BUILD/fixtures}/guard
TMP=$(mktemp -d /tmp/many-outputs-bench.XXXXXX)
trap 'rm -rf "$TMP"' EXIT

printf '%8s %10s %10s %10s %12s %12s\n' outputs wall/s user/s sys/s readlink getcwd
for n in "${COUNTS[@]}"; do
  rm -rf "$TMP/out" && mkdir "$TMP/out"
  args=()
  for ((k = 0; k < n; k++)); do
    if [ -n "${FOLDERS:-}" ]; then
      mkdir -p "$TMP/out/$k" && args+=(--algo ReadWriter "out/$k/o.bam")
    else
      args+=(--algo ReadWriter "out/o_$k.bam")
    fi
  done
  cmd=("$DRIVER" -t 2 -r "$FIXTURES/ref.fa" -i "$FIXTURES/tumor.bam" --interval chr1:1-10000 "${args[@]}")
  (cd "$TMP" && /usr/bin/time -f '%e %U %S' -o "$TMP/time" "${cmd[@]}" >/dev/null 2>"$TMP/err") ||
    { tail -5 "$TMP/err" >&2; exit 1; }
  read -r wall user sys < "$TMP/time"
  readlinks=- getcwds=-
  if [ -n "${COUNT:-}" ]; then
    rm -rf "$TMP/out" && mkdir "$TMP/out"
    if [ -n "${FOLDERS:-}" ]; then for ((k = 0; k < n; k++)); do mkdir "$TMP/out/$k"; done; fi
    events=syscalls:sys_enter_readlink,syscalls:sys_enter_getcwd
    if perf stat -x, -e "$events" -o "$TMP/perf" true 2>/dev/null; then
      (cd "$TMP" && perf stat -x, -e "$events" -o "$TMP/perf" "${cmd[@]}" >/dev/null 2>"$TMP/err")
      readlinks=$(awk -F, '$3 ~ /readlink/ { print $1 }' "$TMP/perf")
      getcwds=$(awk -F, '$3 ~ /getcwd/ { print $1 }' "$TMP/perf")
    else
      (cd "$TMP" && strace -f -c -o "$TMP/strace" "${cmd[@]}" >/dev/null 2>"$TMP/err")
      readlinks=$(awk '$NF == "readlink" { print $4 }' "$TMP/strace")
      getcwds=$(awk '$NF == "getcwd" { print $4 }' "$TMP/strace")
    fi
  fi
  printf '%8d %10.2f %10.2f %10.2f %12s %12s\n' "$n" "$wall" "$user" "$sys" "${readlinks:-0}" "${getcwds:-0}"
done

#!/usr/bin/env bash
# Fetches Debian's htslib source package and builds the private static libhts.a (with its internal CRAM headers) into a build tree.
#
# Usage: scripts/build-htslib.sh <build dir>
# Result: <build dir>/htslib/{lib/libhts.a,include/htslib/*.h,src/} and <build dir>/htslib/deps.txt
# (the external libraries libhts.a needs, one per line). Does nothing when that is already in place.
# The source package is downloaded once into third_party-src/ (git-ignored) and shared by all build trees.
set -euo pipefail

HTS_VERSION=1.16
# Bumped whenever the way the library is built changes, so that existing build trees rebuild it.
RECIPE=4
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(realpath -m "${1:?usage: build-htslib.sh <build dir>}")
SRC_ROOT="$ROOT/third_party-src"
OUT="$BUILD_DIR/htslib"
STAMP="$OUT/.built-$HTS_VERSION-$RECIPE"

if [ -f "$STAMP" ] && [ -f "$OUT/lib/libhts.a" ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

# Installs the named Debian packages when any of them is missing.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Adds deb-src entries mirroring the machine's Debian binary entries (classic and deb822 lists).
enable_deb_src() {
  local tmp
  tmp=$(mktemp)
  if [ -f /etc/apt/sources.list ]; then
    sed -n -E 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?(.*debian.*)$/deb-src \1\2/p' /etc/apt/sources.list >"$tmp"
    if [ -s "$tmp" ]; then
      $SUDO cp "$tmp" /etc/apt/sources.list.d/korva-deb-src.list
    fi
  fi
  : >"$tmp"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    [ "$(basename "$f")" = korva-deb-src.sources ] && continue
    # Copy every stanza whose Types lists "deb" and whose URIs name a Debian archive, as deb-src.
    awk -v RS= -v ORS='\n\n' '
      /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|$|\n)/ && /(^|\n)URIs:[^\n]*debian/ {
        n = split($0, lines, "\n"); out = ""
        for (i = 1; i <= n; i++) {
          if (lines[i] ~ /^Types:/) lines[i] = "Types: deb-src"
          if (lines[i] ~ /^#/) continue
          out = out lines[i] "\n"
        }
        printf "%s\n", out
      }' "$f" >>"$tmp"
  done
  if [ -s "$tmp" ]; then
    $SUDO cp "$tmp" /etc/apt/sources.list.d/korva-deb-src.sources
  fi
  rm -f "$tmp"
  $SUDO apt-get update -qq
}

# Downloads and unpacks the source package once; prints the unpacked directory.
fetch_source() {
  mkdir -p "$SRC_ROOT"
  local dir
  dir=$(find "$SRC_ROOT" -maxdepth 1 -type d -name "htslib-$HTS_VERSION*" | head -n1)
  if [ -n "$dir" ] && [ -f "$dir/.unpacked" ]; then
    echo "$dir"
    return
  fi
  ensure_packages dpkg-dev >&2
  if ! apt-cache showsrc htslib 2>/dev/null | grep -q "^Version: $HTS_VERSION"; then
    enable_deb_src >&2
  fi
  local version
  version=$(apt-cache showsrc htslib | sed -n "s/^Version: \($HTS_VERSION[^ ]*\)$/\1/p" | head -n1)
  if [ -z "$version" ]; then
    echo "build-htslib: no htslib $HTS_VERSION source package in the Debian source lists" >&2
    exit 1
  fi
  (cd "$SRC_ROOT" && rm -rf "htslib-$HTS_VERSION"* && apt-get source -qq "htslib=$version" >&2)
  dir=$(find "$SRC_ROOT" -maxdepth 1 -type d -name "htslib-$HTS_VERSION*" | head -n1)
  if [ -z "$dir" ] || [ ! -f "$dir/cram/cram_structs.h" ]; then
    echo "build-htslib: unpacking the htslib source package failed" >&2
    exit 1
  fi
  touch "$dir/.unpacked"
  echo "$dir"
}

# The Debian source package drops the bundled htscodecs and builds against the packaged one.
ensure_packages dpkg-dev zlib1g-dev libbz2-dev liblzma-dev libssl-dev libdeflate-dev libhtscodecs-dev make gcc autoconf autotools-dev

mkdir -p "$SRC_ROOT"
exec 9>"$SRC_ROOT/.lock"
flock 9
SRC=$(fetch_source)
flock -u 9

rm -rf "$OUT"
mkdir -p "$OUT"
cp -a "$SRC" "$OUT/src"
cd "$OUT/src"
# The program supplies every reference base to the CRAM codec itself: the codec's reference
# getter and its reference counters become weak definitions that the program's own replace
# (so the codec's lookup of M5/UR fields, REF_PATH and REF_CACHE is never reached).
sed -i -E \
  -e 's/^(char \*cram_get_ref\(cram_fd \*fd, int id, int start, int end\) \{)$/__attribute__((weak)) \1/' \
  -e 's/^(void cram_ref_(incr|decr)\(refs_t \*r, int id\) \{)$/__attribute__((weak)) \1/' \
  cram/cram_io.c
if [ "$(grep -c '^__attribute__((weak))' cram/cram_io.c)" != 3 ]; then
  echo "build-htslib: cannot mark the CRAM reference functions weak in cram/cram_io.c" >&2
  exit 1
fi
# Every slice is decoded by the program's batched slice decoder, which runs the codec's own
# (renamed here) with the most frequent integer series decoded in batches.
sed -i -E 's/^int cram_decode_slice\(cram_fd \*fd, cram_container \*c, cram_slice \*s,$/int cram_decode_slice_codec(cram_fd *fd, cram_container *c, cram_slice *s,/' \
  cram/cram_decode.c
if [ "$(grep -c '^int cram_decode_slice_codec(' cram/cram_decode.c)" != 1 ]; then
  echo "build-htslib: cannot rename the CRAM slice decoder in cram/cram_decode.c" >&2
  exit 1
fi
# Every gzip-compressed CRAM block is compressed by the program (deflateToBuffer, which takes the
# fast DEFLATE path when use_igzip is set): the codec's own gzip compressor becomes a weak definition
# under the name the program's replaces.
sed -i -E \
  -e 's/^static char \*libdeflate_deflate\(char \*data, size_t size, size_t \*cdata_size,$/__attribute__((weak)) char *cram_deflate_block(char *data, size_t size, size_t *cdata_size,/' \
  -e 's/return libdeflate_deflate\(in, in_size, out_size, level, strat\);/return cram_deflate_block(in, in_size, out_size, level, strat);/' \
  cram/cram_io.c
if [ "$(grep -c '^__attribute__((weak)) char \*cram_deflate_block(' cram/cram_io.c)" != 1 ] ||
  [ "$(grep -c 'return cram_deflate_block(in, in_size, out_size, level, strat);' cram/cram_io.c)" != 1 ] ||
  grep -q 'libdeflate_deflate(' cram/cram_io.c; then
  echo "build-htslib: cannot hand the CRAM gzip blocks to the program in cram/cram_io.c" >&2
  exit 1
fi
# The source package ships configure.ac only; config.guess and config.sub come from autotools-dev.
cp /usr/share/misc/config.guess /usr/share/misc/config.sub .
autoheader
autoconf
# Static (objects without -fPIC), no network back ends and no plugins.
CFLAGS="-O2 -g" ./configure -q --prefix="$OUT" --disable-libcurl --disable-gcs --disable-s3 \
  --disable-plugins --with-libdeflate --with-external-htscodecs >"$OUT/configure.log" 2>&1 || {
  cat "$OUT/configure.log" >&2
  exit 1
}
make -s -j "$(nproc)" lib-static >"$OUT/make.log" 2>&1 || {
  tail -n 40 "$OUT/make.log" >&2
  exit 1
}
mkdir -p "$OUT/lib" "$OUT/include"
cp libhts.a "$OUT/lib/"
cp -r htslib "$OUT/include/"
# External libraries of libhts.a as configure found them.
sed -n 's/^LIBS *= *//p' config.mk | tr ' ' '\n' | sed -n 's/^-l//p' >"$OUT/deps.txt"
touch "$STAMP"
echo "build-htslib: built $OUT/lib/libhts.a" >&2

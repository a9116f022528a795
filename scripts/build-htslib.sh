#!/usr/bin/env bash
# Builds the private static libhts.a (with its internal CRAM headers) from an unpacked htslib source folder.
#
# Usage: scripts/build-htslib.sh <build dir> <htslib source dir>
# Result: <build dir>/htslib/{lib/libhts.a,include/htslib/*.h,src/} and <build dir>/htslib/deps.txt (the
# external libraries libhts.a needs, one per line). The build runs it (CMake's KORVA_HTSLIB_SOURCE); it installs
# nothing, downloads nothing and needs no root: scripts/setup.sh fetches the source and the packages it builds with.
# CFLAGS and CC from the environment are used as given (default CFLAGS: -O2 -g). The patches in
# scripts/htslib-patches/ are applied in name order; each says in its first line why it is there.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(realpath -m "${1:?usage: build-htslib.sh <build dir> <htslib source dir>}")
SRC=$(realpath -m "${2:?usage: build-htslib.sh <build dir> <htslib source dir>}")
OUT="$BUILD_DIR/htslib"
# The external libraries the configure options below make libhts.a depend on (CMake links them).
EXPECTED_DEPS="deflate htscodecs lzma bz2 z m"

if [ ! -f "$SRC/cram/cram_structs.h" ] || [ ! -f "$SRC/configure.ac" ]; then
  echo "build-htslib: $SRC is no htslib source folder (run scripts/setup.sh, which fetches it)" >&2
  exit 1
fi

rm -rf "$OUT"
mkdir -p "$OUT"
cp -a "$SRC" "$OUT/src"
cd "$OUT/src"
for p in "$ROOT"/scripts/htslib-patches/*.patch; do
  patch -p1 --quiet --forward --no-backup-if-mismatch <"$p" || {
    echo "build-htslib: $(basename "$p") does not apply to $SRC" >&2
    exit 1
  }
done
# The source package ships configure.ac only; config.guess and config.sub come from autotools-dev.
cp /usr/share/misc/config.guess /usr/share/misc/config.sub .
autoheader
autoconf
# Static (objects without -fPIC), no network back ends and no plugins.
CFLAGS="${CFLAGS:--O2 -g}" ./configure -q --prefix="$OUT" --disable-libcurl --disable-gcs --disable-s3 \
  --disable-plugins --with-libdeflate --with-external-htscodecs >"$OUT/configure.log" 2>&1 || {
  cat "$OUT/configure.log" >&2
  exit 1
}
make -s -j "$(nproc)" lib-static >"$OUT/make.log" 2>&1 || {
  tail -n 40 "$OUT/make.log" >&2
  exit 1
}
# External libraries of libhts.a as configure found them.
sed -n 's/^LIBS *= *//p' config.mk | tr ' ' '\n' | sed -n 's/^-l//p' >"$OUT/deps.txt"
if [ "$(tr '\n' ' ' <"$OUT/deps.txt" | sed 's/ *$//')" != "$EXPECTED_DEPS" ]; then
  echo "build-htslib: libhts.a needs $(tr '\n' ' ' <"$OUT/deps.txt")instead of $EXPECTED_DEPS (see $OUT/configure.log)" >&2
  exit 1
fi
mkdir -p "$OUT/lib" "$OUT/include"
cp -r htslib "$OUT/include/"
# The library last: the build takes its presence for a finished build.
cp libhts.a "$OUT/lib/"
echo "build-htslib: built $OUT/lib/libhts.a" >&2

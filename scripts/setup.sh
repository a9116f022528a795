#!/usr/bin/env bash
# Installs the Debian packages the build and tests need (idempotent), then configures and builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(cmake g++ ninja-build ccache pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libbz2-dev liblzma-dev libhts-dev libssl-dev liblapack-dev libopenblas-dev
  libboost-dev libboost-math-dev libisal-dev libcrcutil-dev libdeflate-dev libparasail-dev
  python3 samtools bcftools tabix
  bwa minimap2 art-nextgen-simulation-tools dwgsim freebayes picard-tools)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

BUILD_DIR=${BUILD_DIR:-build}
# The private static htslib (with its internal CRAM headers) that every binary links.
scripts/build-htslib.sh "$BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} ${CMAKE_EXTRA_ARGS:-}
cmake --build "$BUILD_DIR" -j "$(nproc)"
# The small example data set of the README's first run.
python3 scripts/make-example.py "$BUILD_DIR/example"

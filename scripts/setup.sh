#!/usr/bin/env bash
# Sets up a Debian machine for the build and tests (idempotent): installs the Debian packages, fetches Debian's
# htslib source package, then configures and builds into build/ (the build makes the private htslib from it).
# Needs root or sudo and Debian's package archive; the only file it writes outside the repository is the apt
# source list of deb-src entries that it announces before adding.
set -euo pipefail
cd "$(dirname "$0")/.."

HTS_VERSION=1.16
PACKAGES=(cmake g++ clang ninja-build ccache pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libbz2-dev liblzma-dev libhts-dev libssl-dev
  libboost-dev libboost-math-dev libisal-dev libcrcutil-dev libdeflate-dev libparasail-dev
  python3 samtools bcftools tabix
  bwa minimap2 art-nextgen-simulation-tools dwgsim freebayes picard-tools
  # GlusterFS for the shared-mount tests (tests/e2e/glusterfs.py): they start a glusterd, a volume and its mounts of
  # their own; installing the packages starts no daemon (glusterd.service is neither enabled nor started).
  glusterfs-server glusterfs-client
  # sshfs for the shared-mount tests (tests/e2e/sshfs.py): each of their two mounts of one folder runs an SFTP server
  # of its own in place of ssh; no sshd is installed or started.
  sshfs openssh-sftp-server
  # exFAT through FUSE for the tests of a mount that looks names up without regard to case (tests/e2e/exfat.py): an
  # image of the tests' own on a loop device; installing the packages mounts nothing.
  exfat-fuse exfatprogs
  # The private htslib: fetching its source package and building it.
  dpkg-dev libhtscodecs-dev make gcc autoconf autotools-dev patch)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Adds deb-src entries mirroring the machine's Debian binary entries (classic and deb822 lists), saying so first.
enable_deb_src() {
  local tmp f
  tmp=$(mktemp)
  if [ -f /etc/apt/sources.list ]; then
    sed -n -E 's/^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?(.*debian.*)$/deb-src \1\2/p' /etc/apt/sources.list >"$tmp"
    if [ -s "$tmp" ]; then
      echo "setup: adding /etc/apt/sources.list.d/korva-deb-src.list (deb-src entries of the Debian archive, for htslib's source package)" >&2
      $SUDO cp "$tmp" /etc/apt/sources.list.d/korva-deb-src.list
    fi
  fi
  : >"$tmp"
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
    echo "setup: adding /etc/apt/sources.list.d/korva-deb-src.sources (deb-src entries of the Debian archive, for htslib's source package)" >&2
    $SUDO cp "$tmp" /etc/apt/sources.list.d/korva-deb-src.sources
  fi
  rm -f "$tmp"
  $SUDO apt-get update -qq
}

# Downloads and unpacks Debian's htslib source package once into the git-ignored third_party-src/; prints the
# unpacked folder.
fetch_htslib() {
  local root=$PWD/third_party-src dir version
  mkdir -p "$root"
  dir=$(find "$root" -maxdepth 1 -type d -name "htslib-$HTS_VERSION*" | head -n1)
  if [ -n "$dir" ] && [ -f "$dir/.unpacked" ]; then
    echo "$dir"
    return
  fi
  if ! apt-cache showsrc htslib 2>/dev/null | grep -q "^Version: $HTS_VERSION"; then
    enable_deb_src
  fi
  version=$(apt-cache showsrc htslib | sed -n "s/^Version: \($HTS_VERSION[^ ]*\)$/\1/p" | head -n1)
  if [ -z "$version" ]; then
    echo "setup: no htslib $HTS_VERSION source package in the Debian source lists" >&2
    exit 1
  fi
  (cd "$root" && rm -rf "htslib-$HTS_VERSION"* && apt-get source -qq "htslib=$version" >&2)
  dir=$(find "$root" -maxdepth 1 -type d -name "htslib-$HTS_VERSION*" | head -n1)
  if [ -z "$dir" ] || [ ! -f "$dir/cram/cram_structs.h" ]; then
    echo "setup: unpacking the htslib source package failed" >&2
    exit 1
  fi
  touch "$dir/.unpacked"
  echo "$dir"
}

mkdir -p third_party-src
exec 9>third_party-src/.lock
flock 9
HTSLIB_SOURCE=$(fetch_htslib)
flock -u 9

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DKORVA_HTSLIB_SOURCE="$HTSLIB_SOURCE" ${CMAKE_EXTRA_ARGS:-}
cmake --build "$BUILD_DIR" -j "$(nproc)"
# The small example data set of the README's first run.
python3 scripts/make-example.py "$BUILD_DIR/example"

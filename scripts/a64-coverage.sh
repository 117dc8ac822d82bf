#!/usr/bin/env bash
# How much real AArch64 code the exact-mode decode table defines: of the
# words aarch64-linux-gnu-objdump disassembles as an instruction in the .text
# of Debian arm64 libcrypto.so.3 (libssl3), libLLVM-14.so.1 (libllvm14) and
# static glibc (libc6-dev-arm64-cross's libc.a), the share a64::is_defined
# calls undefined (target: at most 0.1%), with the most frequent mnemonics
# among them.
#
# Usage: scripts/a64-coverage.sh [BUILD_DIR] [LIBRARY...]
#   BUILD_DIR  a build directory (a64-words is built there if missing; default build)
#   LIBRARY    crypto, llvm and/or libc (default: all three)
# The Debian packages are fetched with `apt-get download` into
# ${HALVARN_CACHE:-~/.cache/halvarn}/a64-coverage (bench/work/downloads is
# reused when bench/prepare-workloads.sh has filled it); nothing is committed.
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${1:-build}"
shift || true
libraries=("$@")
[ ${#libraries[@]} -gt 0 ] || libraries=(crypto llvm libc)

tool="$build_dir/a64-words"
if [ ! -x "$tool" ]; then
  cmake --build "$build_dir" --target a64-words -j2
fi
for program in aarch64-linux-gnu-objdump dpkg-deb apt-get; do
  command -v "$program" >/dev/null || { echo "a64-coverage: $program is missing" >&2; exit 2; }
done

cache_dir="${HALVARN_CACHE:-$HOME/.cache/halvarn}/a64-coverage"
mkdir -p "$cache_dir"

# package name -> the .deb, downloaded once
fetch_deb() {
  local package="$1"
  local deb
  deb="$(ls "$source_dir"/bench/work/downloads/"${package}"_*_arm64.deb 2>/dev/null | head -n 1 || true)"
  [ -n "$deb" ] || deb="$(ls "$cache_dir"/"${package}"_*_arm64.deb 2>/dev/null | head -n 1 || true)"
  if [ -z "$deb" ]; then
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
      echo "a64-coverage: apt knows no arm64 packages; run: dpkg --add-architecture arm64 && apt-get update" >&2
      exit 2
    fi
    (cd "$cache_dir" && apt-get download -o APT::Sandbox::User="$(id -un)" "${package}:arm64" >&2)
    deb="$(ls "$cache_dir"/"${package}"_*_arm64.deb | head -n 1)"
  fi
  echo "$deb"
}

# library name -> a file objdump can read
library_file() {
  case "$1" in
    libc)
      echo /usr/aarch64-linux-gnu/lib/libc.a ;;
    crypto|llvm)
      local package path
      if [ "$1" = crypto ]; then
        package=libssl3 path=usr/lib/aarch64-linux-gnu/libcrypto.so.3
      else
        package=libllvm14 path=usr/lib/aarch64-linux-gnu/libLLVM-14.so.1
      fi
      local extracted="$cache_dir/$package"
      if [ ! -e "$extracted/$path" ]; then
        local deb
        deb="$(fetch_deb "$package")"
        rm -rf "$extracted"
        mkdir -p "$extracted"
        dpkg-deb -x "$deb" "$extracted"
      fi
      readlink -f "$extracted/$path" ;;
    *)
      echo "a64-coverage: unknown library $1 (crypto, llvm, libc)" >&2
      exit 2 ;;
  esac
}

for library in "${libraries[@]}"; do
  file="$(library_file "$library")"
  [ -e "$file" ] || { echo "a64-coverage: $file is missing" >&2; exit 2; }
  # Only .text: the code the coverage target is about.
  aarch64-linux-gnu-objdump -d -j .text "$file" | "$tool" coverage --name "$(basename "$file")" --top 25
done

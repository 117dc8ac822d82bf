#!/usr/bin/env bash
# Builds the benchmark workloads from real AArch64 code shipped in Debian arm64
# packages. Each workload is a game-shaped input tree under bench/work/<name>/:
#   ExeFS/main   NSO holding the library's .text (LZ4-compressed, .text encrypted)
#   RomFS/       empty
#   prod.keys    the key that decrypts ExeFS/main
#   text.elf     an ELF holding only the same .text, for the reference disassembler
#   text.bin     the raw .text bytes
# Nothing here is committed; bench/work/ is ignored by git. Needs root for apt.
#
# Usage: prepare-workloads.sh BUILD_DIR [WORKLOAD...]
#   BUILD_DIR  a configured build directory; mknso is built there if missing
#   WORKLOAD   llvm (libLLVM-14 from libllvm14, 46 MB of .text) and/or crypto
#              (libcrypto.so.3 from libssl3, 2.3 MB of .text); default: both
set -euo pipefail

bench_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(dirname "$bench_dir")"
build_dir="${1:?usage: prepare-workloads.sh BUILD_DIR [WORKLOAD...]}"
shift
workloads=("$@")
[ ${#workloads[@]} -gt 0 ] || workloads=(llvm crypto)

work_dir="$bench_dir/work"
download_dir="$work_dir/downloads"
# Any 16-byte key does; the generator reads it back from prod.keys.
key_hex="8f3ac61b0e2d4c7f95a1d3e6b2c4f708"

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

package_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Host tools of the harness: the reference disassembler, /usr/bin/time, perf.
host_packages=(binutils-aarch64-linux-gnu time linux-perf llvm)
missing=()
for package in "${host_packages[@]}"; do
  package_installed "$package" || missing+=("$package")
done
need_update=0
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo_cmd[@]}" dpkg --add-architecture arm64
  need_update=1
fi
[ ${#missing[@]} -eq 0 ] || need_update=1
if [ "$need_update" -eq 1 ]; then
  "${sudo_cmd[@]}" apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mknso="$build_dir/mknso"
if [ ! -x "$mknso" ]; then
  cmake --build "$build_dir" --target mknso -j2
fi

mkdir -p "$download_dir"

# workload name -> Debian package and the library inside it
package_of() {
  case "$1" in
    llvm) echo "libllvm14:arm64" ;;
    crypto) echo "libssl3:arm64" ;;
    *) echo "unknown workload: $1" >&2; exit 2 ;;
  esac
}
library_of() {
  case "$1" in
    llvm) echo "usr/lib/aarch64-linux-gnu/libLLVM-14.so.1" ;;
    crypto) echo "usr/lib/aarch64-linux-gnu/libcrypto.so.3" ;;
  esac
}

for workload in "${workloads[@]}"; do
  package="$(package_of "$workload")"
  target="$work_dir/$workload"
  if [ -f "$target/ExeFS/main" ] && [ -f "$target/text.elf" ]; then
    echo "$workload: ready ($target)"
    continue
  fi
  echo "$workload: preparing from $package"
  deb="$(ls "$download_dir"/"${package%%:*}"_*_arm64.deb 2>/dev/null | head -n 1 || true)"
  if [ -z "$deb" ]; then
    # apt's sandbox user cannot write into a root-owned work tree; download as the caller.
    (cd "$download_dir" && apt-get download -o APT::Sandbox::User="$(id -un)" "$package")
    deb="$(ls "$download_dir"/"${package%%:*}"_*_arm64.deb | head -n 1)"
  fi
  rm -rf "$target"
  mkdir -p "$target/extract" "$target/ExeFS" "$target/RomFS"
  dpkg-deb -x "$deb" "$target/extract"
  library="$target/extract/$(library_of "$workload")"
  # Follow the soname link to the real file.
  library="$(readlink -f "$library")"
  llvm-objcopy -O binary --only-section=.text "$library" "$target/text.bin"
  llvm-objcopy --only-section=.text "$library" "$target/text.elf"
  "$mknso" --text "$target/text.bin" --compress --encrypt-text "$key_hex" -o "$target/ExeFS/main"
  printf 'key_area_key_application_00 = %s\n' "$key_hex" > "$target/prod.keys"
  rm -rf "$target/extract"
  echo "$workload: $(stat -c %s "$target/text.bin") bytes of .text"
done

# Pieces shared by scripts/exact-corpus.sh and bench/exact/run.py: Debian
# arm64 packages unpacked into a private root, the AArch64 compiler drivers,
# the installed generator package and one recompilation through it.
# Source it; nothing runs on its own. A caller outside bash runs one function:
#   bash -c 'source scripts/exact-common.sh; "$@"' _ FUNCTION ARGUMENTS...

# fetch_packages ROOT PACKAGE...: downloads the packages with apt-get (adding
# dpkg's arm64 architecture first when a package asks for it) and unpacks them
# into ROOT. Done once per ROOT.
fetch_packages() {
  local root="$1"; shift
  [ -f "$root/.complete" ] && return 0
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  if printf '%s\n' "$@" | grep -q ':arm64$' && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  local downloads="$root/downloads"
  mkdir -p "$downloads"
  # apt's sandbox user must be able to write the download folder.
  chmod 777 "$downloads"
  if ! (cd "$downloads" && apt-get download -qq "$@" 2>/dev/null); then
    "${sudo_cmd[@]}" apt-get update -qq
    (cd "$downloads" && apt-get download -qq "$@")
  fi
  local package
  for package in "$downloads"/*.deb; do dpkg-deb -x "$package" "$root"; done
  touch "$root/.complete"
}

# The static libraries the exact-mode programs link (zlib, lz4, libcrypto).
arm64_library_packages="zlib1g-dev:arm64 liblz4-dev:arm64 libssl-dev:arm64"
fetch_arm64_libraries() {  # ROOT
  # shellcheck disable=SC2086
  fetch_packages "$1" $arm64_library_packages
}

# aarch64_compile COMPILER LIBRARY_ROOT OUTPUT SOURCE [FLAGS...]: a stripped
# static-PIE AArch64 build by gcc or clang; FLAGS go before the source
# (optimisation level, defines); LIBS after it (set the variable
# aarch64_libraries to "-lz ..." to link the libraries under LIBRARY_ROOT).
aarch64_compile() {
  local compiler="$1" library_root="$2" output="$3" source="$4"; shift 4
  local flags=(-static-pie -s -o "$output" "$@")
  if [ -n "${aarch64_libraries:-}" ]; then
    flags+=(-I"$library_root/usr/include" -I"$library_root/usr/include/aarch64-linux-gnu")
  fi
  local driver
  case "$compiler:$source" in
    gcc:*.cpp) driver=(aarch64-linux-gnu-g++) ;;
    gcc:*) driver=(aarch64-linux-gnu-gcc) ;;
    clang:*.cpp) driver=(clang++ --target=aarch64-linux-gnu -fuse-ld=lld) ;;
    clang:*) driver=(clang --target=aarch64-linux-gnu -fuse-ld=lld) ;;
  esac
  # shellcheck disable=SC2086
  "${driver[@]}" "${flags[@]}" "$source" \
    ${aarch64_libraries:+-L"$library_root/usr/lib/aarch64-linux-gnu" $aarch64_libraries} -lm \
    2>"$output.build-log" || { cat "$output.build-log" >&2; return 1; }
}

# install_generator BUILD PREFIX: halvarn-gen and the runtime, installed with
# the CMake package.
install_generator() {
  cmake --build "$1" --target halvarn-gen halvarn_runtime -j2 >/dev/null
  # The install rules also take the other programs the build defines (each
  # optional: a missing one is no error here, a missing file is one below).
  local program
  for program in halvarn-nso halvarn-maxwell halvarn-ir; do
    cmake --build "$1" --target "$program" -j2 >/dev/null 2>&1 || true
  done
  cmake --install "$1" --prefix "$2" >/dev/null
}

# recompile BINARY WORK PREFIX HOST_CC [CMAKE_ARGUMENTS...]: halvarn-gen
# --exact on BINARY, then the output built with HOST_CC through the package's
# halvarn_add_generated_output (Release unless the arguments say otherwise).
# Prints the executable's path.
recompile() {
  local binary="$1" work="$2" prefix="$3" host_cc="$4"; shift 4
  rm -rf "$work"
  mkdir -p "$work/exefs" "$work/romfs" "$work/app"
  cp "$binary" "$work/exefs/main"
  : >"$work/prod.keys"
  "$prefix/bin/halvarn-gen" --exact --exefs "$work/exefs" --romfs "$work/romfs" --keys "$work/prod.keys" \
    --out "$work/out" >"$work/generate.log" 2>&1 || { tail -n 20 "$work/generate.log" >&2; return 1; }
  cat >"$work/app/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(exact_case LANGUAGES C CXX)
find_package(HalvarnRuntime REQUIRED)
halvarn_add_generated_output(recompiled "$work/out")
CMAKE
  CC="$host_cc" cmake -S "$work/app" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$work/configure.log" 2>&1 || { tail -n 20 "$work/configure.log" >&2; return 1; }
  cmake --build "$work/build" -j2 >"$work/build.log" 2>&1 || { grep -m 20 -E "error|Error" "$work/build.log" >&2; return 1; }
  echo "$work/build/recompiled"
}

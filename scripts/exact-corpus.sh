#!/usr/bin/env bash
# Whole-program differential test of the exact mode: every program of
# tests/exact/corpus, built for AArch64 by gcc and clang at several
# optimisation levels (static-PIE, stripped), must print under its
# recompiled native build exactly what it prints under qemu-aarch64
# (stdout, stderr, exit status).
#
# Usage: scripts/exact-corpus.sh [options]
#   --build DIR        configured build directory with halvarn-gen (default: build)
#   --cache DIR        where binaries, downloads and outputs go (default: DIR/exact-corpus)
#   --programs "A B"   corpus programs by file name without extension (default: all)
#   --except "A B"     leave these programs out
#   --compilers "C"    gcc and/or clang (default: both)
#   --levels "L"       optimisation levels (default: "O0 O2 O3")
#   --host-cc CC       C compiler for the recompiled output (default: cc)
#   --reference-only   build the programs and record qemu's output, recompile nothing
# Prints one line per case and ends with "N passed, N failed".
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
cache=""
programs=""
except_programs=""
compilers="gcc clang"
levels="O0 O2 O3"
host_cc="cc"
reference_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --cache) cache="$2"; shift 2 ;;
    --programs) programs="$2"; shift 2 ;;
    --except) except_programs="$2"; shift 2 ;;
    --compilers) compilers="$2"; shift 2 ;;
    --levels) levels="$2"; shift 2 ;;
    --host-cc) host_cc="$2"; shift 2 ;;
    --reference-only) reference_only=1; shift ;;
    *) echo "exact-corpus: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$cache" ] || cache="$build/exact-corpus"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"
corpus="$root/tests/exact/corpus"
if [ -z "$programs" ]; then
  programs="$(cd "$corpus" && ls *.c *.cpp | sed 's/\.[^.]*$//' | sort | tr '\n' ' ')"
fi
if [ -n "$except_programs" ]; then
  kept=""
  for program in $programs; do
    case " $except_programs " in *" $program "*) ;; *) kept="$kept $program" ;; esac
  done
  programs="$kept"
fi

# Debian's arm64 static libraries, unpacked into a private root.
arm64_root="$cache/arm64-root"
fetch_arm64_libraries() {
  [ -f "$arm64_root/.complete" ] && return 0
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  local downloads="$cache/downloads"
  mkdir -p "$downloads" "$arm64_root"
  # apt's sandbox user must be able to write the download folder.
  chmod 777 "$downloads"
  if ! (cd "$downloads" && apt-get download -qq zlib1g-dev:arm64 liblz4-dev:arm64 libssl-dev:arm64 2>/dev/null); then
    "${sudo_cmd[@]}" apt-get update -qq
    (cd "$downloads" && apt-get download -qq zlib1g-dev:arm64 liblz4-dev:arm64 libssl-dev:arm64)
  fi
  for package in "$downloads"/*.deb; do dpkg-deb -x "$package" "$arm64_root"; done
  touch "$arm64_root/.complete"
}

libraries_of() {
  case "$1" in
    zlib_round_trip) echo "-lz" ;;
    lz4_round_trip) echo "-llz4" ;;
    crypto_digest) echo "-lcrypto" ;;
    libraries) echo "-lcrypto -lz -llz4" ;;
    *) echo "" ;;
  esac
}

arguments_of() {
  case "$1" in
    control) echo "first second" ;;
    io) echo "alpha beta gamma" ;;
    zlib_round_trip|lz4_round_trip|crypto_digest) echo "100000" ;;
    libraries) echo "262144" ;;
    *) echo "" ;;
  esac
}

compile() {  # program compiler level output
  local program="$1" compiler="$2" level="$3" output="$4" source extra_libraries
  source="$(ls "$corpus/$program".c* 2>/dev/null | head -n 1)"
  extra_libraries="$(libraries_of "$program")"
  local flags=(-"$level" -static-pie -s -o "$output")
  if [ -n "$extra_libraries" ]; then
    fetch_arm64_libraries
    flags+=(-I"$arm64_root/usr/include" -I"$arm64_root/usr/include/aarch64-linux-gnu")
  fi
  local driver
  case "$compiler:$source" in
    gcc:*.cpp) driver=(aarch64-linux-gnu-g++) ;;
    gcc:*) driver=(aarch64-linux-gnu-gcc) ;;
    clang:*.cpp) driver=(clang++ --target=aarch64-linux-gnu -fuse-ld=lld) ;;
    clang:*) driver=(clang --target=aarch64-linux-gnu -fuse-ld=lld) ;;
  esac
  # shellcheck disable=SC2086
  "${driver[@]}" "${flags[@]}" "$source" ${extra_libraries:+-L"$arm64_root/usr/lib/aarch64-linux-gnu" $extra_libraries} -lm \
    2>"$output.build-log" || { cat "$output.build-log" >&2; return 1; }
}

stdin_file="$cache/stdin.txt"
printf 'first line\nsecond line with more words\n\nlast line without newline' >"$stdin_file"

run_program() {  # runner... -- program arguments; writes $prefix.{out,err,status}
  local prefix="$1"; shift
  set +e
  HALVARN_CORPUS_VALUE="set-by-corpus" "$@" <"$stdin_file" >"$prefix.out" 2>"$prefix.err"
  echo $? >"$prefix.status"
  set -e
}

install_prefix="$cache/prefix"
prepare_install() {
  [ "$reference_only" -eq 1 ] && return 0
  cmake --build "$build" --target halvarn-gen halvarn_runtime -j2 >/dev/null
  cmake --install "$build" --prefix "$install_prefix" >/dev/null
}

recompile() {  # binary work_dir -> executable path on stdout
  local binary="$1" work="$2"
  rm -rf "$work"
  mkdir -p "$work/exefs" "$work/romfs" "$work/app"
  cp "$binary" "$work/exefs/main"
  : >"$work/prod.keys"
  "$install_prefix/bin/halvarn-gen" --exact --exefs "$work/exefs" --romfs "$work/romfs" --keys "$work/prod.keys" \
    --out "$work/out" >"$work/generate.log" 2>&1 || { tail -n 20 "$work/generate.log" >&2; return 1; }
  cat >"$work/app/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(corpus_case LANGUAGES C CXX)
find_package(HalvarnRuntime REQUIRED)
halvarn_add_generated_output(recompiled "$work/out")
EOF
  CC="$host_cc" cmake -S "$work/app" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$install_prefix" >"$work/configure.log" 2>&1 || { tail -n 20 "$work/configure.log" >&2; return 1; }
  cmake --build "$work/build" -j2 >"$work/build.log" 2>&1 || { grep -m 20 -E "error|Error" "$work/build.log" >&2; return 1; }
  echo "$work/build/recompiled"
}

prepare_install
passed=0
failed=0
for program in $programs; do
  for compiler in $compilers; do
    for level in $levels; do
      case_id="$program.$compiler.$level"
      case_start=$SECONDS
      binary="$cache/bin/$case_id"
      mkdir -p "$cache/bin" "$cache/expected" "$cache/actual"
      if [ ! -x "$binary" ] || [ "$binary" -ot "$(ls "$corpus/$program".c* | head -n 1)" ]; then
        if ! compile "$program" "$compiler" "$level" "$binary"; then
          echo "FAIL $case_id: the AArch64 build failed"
          failed=$((failed + 1))
          continue
        fi
      fi
      # shellcheck disable=SC2046
      run_program "$cache/expected/$case_id" qemu-aarch64 "$binary" $(arguments_of "$program")
      if [ "$reference_only" -eq 1 ]; then
        echo "REFERENCE $case_id: status $(cat "$cache/expected/$case_id.status")"
        passed=$((passed + 1))
        continue
      fi
      if ! executable="$(recompile "$binary" "$cache/work/$case_id")"; then
        echo "FAIL $case_id: recompilation failed (logs in $cache/work/$case_id)"
        failed=$((failed + 1))
        continue
      fi
      # shellcheck disable=SC2046
      run_program "$cache/actual/$case_id" "$executable" $(arguments_of "$program")
      differences=""
      for stream in out err status; do
        cmp -s "$cache/expected/$case_id.$stream" "$cache/actual/$case_id.$stream" || differences="$differences $stream"
      done
      if [ -z "$differences" ]; then
        echo "PASS $case_id ($((SECONDS - case_start)) s)"
        passed=$((passed + 1))
      else
        echo "FAIL $case_id: differs in$differences (expected/actual under $cache)"
        for stream in $differences; do
          # diff's status 1 and head's early exit must not end the run under pipefail.
          { diff "$cache/expected/$case_id.$stream" "$cache/actual/$case_id.$stream" | head -n 8 | sed 's/^/    /'; } || true
        done
        failed=$((failed + 1))
      fi
    done
  done
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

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

# shellcheck source=exact-common.sh
source "$root/scripts/exact-common.sh"
arm64_root="$cache/arm64-root"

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
  local program="$1" compiler="$2" level="$3" output="$4" source
  source="$(ls "$corpus/$program".c* 2>/dev/null | head -n 1)"
  local aarch64_libraries
  aarch64_libraries="$(libraries_of "$program")"
  [ -z "$aarch64_libraries" ] || fetch_arm64_libraries "$arm64_root"
  aarch64_compile "$compiler" "$arm64_root" "$output" "$source" -"$level"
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
  install_generator "$build" "$install_prefix"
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
      if ! executable="$(recompile "$binary" "$cache/work/$case_id" "$install_prefix" "$host_cc")"; then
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

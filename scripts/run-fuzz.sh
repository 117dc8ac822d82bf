#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) in build-fuzz and runs each one for a fixed time on its
# committed seed corpus and dictionary. Fails on the first finding: a crash,
# a sanitizer report, a timeout, a leak or an out-of-memory input. The
# produced shader modules are then disassembled with SPIRV-Tools.
#
#   scripts/run-fuzz.sh [seconds per target, default 30] [target ...]
#
# New corpus entries and crash inputs go to build-fuzz/fuzz-work/, never into
# the committed corpus; a crash input is kept there for reproduction.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(nso key_file translate shader nvn ir_json)

clang_cxx=clang++-19
clang_c=clang-19
if ! command -v "$clang_cxx" >/dev/null; then
  "$repo/scripts/install-deps.sh"
fi

build="$repo/build-fuzz"
# The translator builds its decode buckets at compile time, beyond clang's default constexpr step limit.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
flags+=" -fconstexpr-steps=100000000"
cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER="$clang_c" -DCMAKE_CXX_COMPILER="$clang_cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DHALVARN_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" --target halvarn_fuzz -j2

work="$build/fuzz-work"
mkdir -p "$work"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# nvn_fuzzer runs the replay stage on a scratch RomFS; memory-backed is far faster.
[ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm

for target in "${targets[@]}"; do
  binary="$build/fuzz/${target}_fuzzer"
  seeds="$repo/fuzz/corpus/$target"
  corpus="$work/corpus/$target"
  artifacts="$work/artifacts/$target"
  log="$work/$target.log"
  mkdir -p "$corpus" "$artifacts"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  [ -f "$repo/fuzz/dict/$target.dict" ] && options+=(-dict="$repo/fuzz/dict/$target.dict")
  echo "== $target: ${seconds} s"
  status=0
  # The stages under test print progress lines; only the fuzzer's own output is kept.
  "$binary" "${options[@]}" "$corpus" "$seeds" 2>&1 | grep -av '^\[Generator\]' >"$log" || status=${PIPESTATUS[0]}
  grep -a -E '^#[0-9]+.*DONE|^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "FINDING in $target (exit $status); log: $log, inputs: $artifacts" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
done

if printf '%s\n' "${targets[@]}" | grep -qx shader; then
  "$build/fuzz/spirv_corpus_check" "$repo/fuzz/corpus/shader" "$work/corpus/shader"
fi
echo "run-fuzz: no findings"

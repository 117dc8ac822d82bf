#!/usr/bin/env bash
# Long differential run of the exact-mode instruction library: rounds of
# random words of every decode row under qemu-aarch64 and through the emitted
# C, each round with a new seed, until the time is up. Prints every seed; a
# failing round is replayed with `a64-diff --family F --seed S --count N`.
#
# Usage: scripts/a64-diff-long.sh [BUILD_DIR] [MINUTES] [a64-diff options...]
#   BUILD_DIR  a build directory holding a64-diff (default: build)
#   MINUTES    how long to run (default: 10)
# Exit status: 0 when every round agreed, 1 otherwise.
set -uo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${1:-build}"
minutes="${2:-10}"
shift $(( $# > 2 ? 2 : $# ))

tool="$build_dir/a64-diff"
if [ ! -x "$tool" ]; then
  cmake --build "$build_dir" --target a64-diff -j2 || exit 2
fi
work_dir="$build_dir/a64-diff-long"
log="$work_dir/long.log"
mkdir -p "$work_dir"
: >"$log"

# Real code's words too, when bench/prepare-workloads.sh has extracted some.
corpus=()
for text in "$source_dir"/bench/work/crypto/text.bin "$source_dir"/bench/work/llvm/text.bin; do
  if [ -f "$text" ]; then
    corpus=(--corpus "$text" --corpus-count 1000)
    break
  fi
done

deadline=$(( $(date +%s) + minutes * 60 ))
rounds=0
failed=0
while [ "$(date +%s)" -lt "$deadline" ]; do
  seed=$(( ( $(date +%s%N) / 1000 + RANDOM ) % 1000000000000 ))
  rounds=$((rounds + 1))
  # Every other round compiles the emitted C with clang.
  host_cc=gcc
  [ $((rounds % 2)) -eq 0 ] && host_cc=clang
  echo "round $rounds: seed $seed, host compiler $host_cc"
  if ! "$tool" --family all --count 3000 --seed "$seed" --fpcr-modes --report 5 --host-cc "$host_cc" \
       "${corpus[@]}" --source-dir "$source_dir" --work-dir "$work_dir" "$@" | tee -a "$log"; then
    failed=$((failed + 1))
  fi
done
echo "a64-diff-long: $rounds rounds of 3000 random cases per family (and ${corpus[3]:-0} of real code), $failed with mismatches (log: $log)"
[ "$failed" -eq 0 ]

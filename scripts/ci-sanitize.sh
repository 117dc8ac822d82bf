#!/usr/bin/env bash
# Builds the whole project with address and undefined-behaviour sanitizers in
# build-asan and runs the complete test suite there. Any sanitizer report
# fails the test that triggers it (errors are not recoverable in this build).
#
#   scripts/ci-sanitize.sh [extra ctest arguments]
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$repo/build-asan"
"$repo/scripts/install-deps.sh"

# -O1 and line tables keep the build short on two cores and the sanitizer traces readable;
# NDEBUG as in every other build, so the same code is tested.
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVARN_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j2

# Leak checking stays on; the IR registries hold their records until exit by design and are still reachable.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j2 "$@"

#!/usr/bin/env bash
# Long runs of exact mode's shader corpora: random programs through the SPIR-V
# validator, and random compute programs on the Vulkan device against the CPU
# interpreter. CI runs the small defaults inside make test.
#
#   scripts/shader-corpus.sh [validator programs (20000)] [device programs (400)] [build dir (build)]
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${3:-$repo/build}"
cmake --build "$build" -j2 --target test_shader test_runtime
HALVARN_SHADER_CORPUS="${1:-20000}" "$build/test_shader" --gtest_filter='ExactSpirv.RandomCorpusValidates'
HALVARN_DEVICE_CORPUS="${2:-400}" "$build/test_runtime" --gtest_filter='Device.ComputeCorpusMatchesTheInterpreter'

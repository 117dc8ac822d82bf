// Decode speed of the exact-mode table (a64::decode), in words per second on
// one core: over real library code (the .text bench/prepare-workloads.sh
// extracts, or the file named by HALVARN_A64_TEXT), over words of every row
// alike (the crowded SIMD and load/store buckets weigh as much as the common
// integer ones), and the plain first-match scan over the table as the
// yardstick the bucketed lookup must beat.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "a64/instruction_table.h"

namespace {

using tw::a64::Op;

// Up to 4 MiB of the first workload .text found; empty when there is none.
std::vector<uint32_t> RealCode(std::string& source) {
    std::vector<std::string> candidates;
    if (const char* path = std::getenv("HALVARN_A64_TEXT")) candidates.emplace_back(path);
    candidates.push_back(std::string(HALVARN_BENCH_WORK_DIR) + "/llvm/text.bin");
    candidates.push_back(std::string(HALVARN_BENCH_WORK_DIR) + "/crypto/text.bin");
    for (const std::string& path : candidates) {
        std::ifstream file(path, std::ios::binary);
        if (!file) continue;
        std::vector<char> bytes;
        bytes.resize(4u << 20);
        file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<size_t>(file.gcount()) & ~size_t{3});
        if (bytes.empty()) continue;
        std::vector<uint32_t> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        source = path;
        return words;
    }
    return {};
}

std::vector<uint32_t> RowWords(size_t count) {
    std::mt19937 random(20261215);
    const auto rows = tw::a64::table_rows();
    std::vector<uint32_t> words;
    words.reserve(count);
    while (words.size() < count) {
        const auto& row = rows[random() % rows.size()];
        words.push_back(row.value | (static_cast<uint32_t>(random()) & ~row.mask));
    }
    return words;
}

Op FirstMatchScan(uint32_t word) {
    for (const auto& row : tw::a64::table_rows()) {
        if ((word & row.mask) == row.value) return row.op;
    }
    return Op::undefined;
}

template <Op (*Decode)(uint32_t)>
void Run(benchmark::State& state, const std::vector<uint32_t>& words) {
    for (auto _ : state) {
        for (uint32_t word : words) benchmark::DoNotOptimize(Decode(word));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words.size()));
}

void BM_A64DecodeRealCode(benchmark::State& state) {
    std::string source;
    const std::vector<uint32_t> words = RealCode(source);
    if (words.empty()) {
        state.SkipWithError("no workload .text: run bench/prepare-workloads.sh or set HALVARN_A64_TEXT");
        return;
    }
    state.SetLabel(source);
    Run<tw::a64::decode>(state, words);
}
BENCHMARK(BM_A64DecodeRealCode);

void BM_A64DecodeEveryRow(benchmark::State& state) { Run<tw::a64::decode>(state, RowWords(1 << 20)); }
BENCHMARK(BM_A64DecodeEveryRow);

void BM_A64DecodeFirstMatchScan(benchmark::State& state) { Run<FirstMatchScan>(state, RowWords(1 << 16)); }
BENCHMARK(BM_A64DecodeFirstMatchScan);

}  // namespace

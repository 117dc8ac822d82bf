// Micro-benchmarks of the generator's hot loops, each measured where an
// optimisation acts: matching a word against the decode table, creating IR
// values, translating a run of code, lowering it to C text, splitting that
// text into part files (scanned, or cut at known function starts) and
// streaming it into them as the pipeline does.
//
// The input is synthetic but shaped like real code: every decode-table row
// appears with random bits outside its mask, mixed with words no row takes.
// A fixed seed keeps every run on the same words.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "codegen/codegen.h"
#include "common/span.h"
#include "common/output_file.h"
#include "gen/generator.h"
#include "gen/source_splitting.h"
#include "ir/ir.h"
#include "translator/decoder.h"
#include "translator/translator.h"

namespace {

using tw::translator::DecodeEntry;

constexpr uint64_t kBaseAddress = 0x7100000000;

// One word per table row (its value with random don't-care bits) for every
// three random words, in random order.
std::vector<uint32_t> MakeWords(size_t count) {
    std::mt19937 random(20261215);
    const auto rows = tw::translator::DecodeTableRows();
    std::vector<uint32_t> words;
    words.reserve(count);
    while (words.size() < count) {
        if (random() % 4 == 0) {
            words.push_back(static_cast<uint32_t>(random()));
        } else {
            const DecodeEntry& row = rows[random() % rows.size()];
            words.push_back(row.value | (static_cast<uint32_t>(random()) & ~row.mask));
        }
    }
    return words;
}

std::vector<uint8_t> WordsToBytes(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes;
    bytes.reserve(words.size() * 4);
    for (uint32_t word : words) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
    }
    return bytes;
}

// The table scanned row by row, as matching worked before the per-bucket
// lists: kept here as the yardstick for BM_MatchDecodeRow.
int MatchByFullScan(uint32_t word) {
    const auto rows = tw::translator::DecodeTableRows();
    for (size_t row = 0; row < rows.size(); ++row) {
        if ((word & rows[row].mask) == rows[row].value) return static_cast<int>(row);
    }
    return -1;
}

void BM_MatchDecodeRow(benchmark::State& state) {
    const std::vector<uint32_t> words = MakeWords(1 << 16);
    for (auto _ : state) {
        for (uint32_t word : words) benchmark::DoNotOptimize(tw::translator::MatchDecodeRow(word));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words.size()));
}
BENCHMARK(BM_MatchDecodeRow);

void BM_MatchDecodeRowFullScan(benchmark::State& state) {
    const std::vector<uint32_t> words = MakeWords(1 << 16);
    for (auto _ : state) {
        for (uint32_t word : words) benchmark::DoNotOptimize(MatchByFullScan(word));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words.size()));
}
BENCHMARK(BM_MatchDecodeRowFullScan);

// Values per builder: the pool's chunk growth and the value list's growth.
void BM_BuilderCreate(benchmark::State& state) {
    const auto count = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        tw::ir::IRBuilder builder;
        tw::ir::Constant* reg = builder.CreateConstant(1, tw::ir::Type::U64);
        for (size_t index = 0; index < count; ++index) {
            tw::ir::Constant* immediate = builder.CreateConstant(index, tw::ir::Type::U32);
            benchmark::DoNotOptimize(builder.CreateAdd(reg, immediate));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count * 2));
}
BENCHMARK(BM_BuilderCreate)->Arg(1 << 10)->Arg(1 << 20);

void BM_Translate(benchmark::State& state) {
    const std::vector<uint8_t> code = WordsToBytes(MakeWords(static_cast<size_t>(state.range(0))));
    tw::translator::TranslateOptions options;
    options.base_address = kBaseAddress;
    for (auto _ : state) {
        auto module = tw::translator::Translate(tw::common::span(code.data(), code.size()), options);
        if (!module) {
            state.SkipWithError("translation failed");
            return;
        }
        benchmark::DoNotOptimize(module->get());
        // The builder registry keeps every translation; drop this one so the
        // runs measure translation rather than a growing heap.
        tw::translator::BuilderStore().erase(module->get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * code.size()));
}
BENCHMARK(BM_Translate)->Arg(1 << 18)->Unit(benchmark::kMillisecond);

struct TranslatedCode {
    std::unique_ptr<tw::ir::Module> module;
};

TranslatedCode TranslateWords(size_t count) {
    const std::vector<uint8_t> code = WordsToBytes(MakeWords(count));
    tw::translator::TranslateOptions options;
    options.base_address = kBaseAddress;
    auto module = tw::translator::Translate(tw::common::span(code.data(), code.size()), options);
    return TranslatedCode{module ? std::move(*module) : nullptr};
}

// Lowering: the whole module's C text, instructions rendered one by one.
void BM_GenerateC(benchmark::State& state) {
    const TranslatedCode translated = TranslateWords(static_cast<size_t>(state.range(0)));
    if (!translated.module) {
        state.SkipWithError("translation failed");
        return;
    }
    tw::codegen::CodegenOptions options;
    options.module_name = "main";
    size_t text_bytes = 0;
    for (auto _ : state) {
        auto text = tw::codegen::GenerateC(*translated.module, options);
        text_bytes = text->size();
        benchmark::DoNotOptimize(text->data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_bytes));
}
BENCHMARK(BM_GenerateC)->Arg(1 << 18)->Unit(benchmark::kMillisecond);

std::filesystem::path ScratchDirectory(const char* name) {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    return directory;
}

// The pipeline's path: the C text streamed piece by piece into the part
// files, cut at the function starts code generation reports, through one
// reused writer.
void BM_StreamIntoParts(benchmark::State& state) {
    const TranslatedCode translated = TranslateWords(static_cast<size_t>(state.range(0)));
    if (!translated.module) {
        state.SkipWithError("translation failed");
        return;
    }
    const std::filesystem::path directory = ScratchDirectory("halvarn-bench-stream-");
    tw::codegen::CodegenOptions options;
    options.module_name = "main";
    std::vector<uint64_t> starts;
    options.function_starts = &starts;
    std::string buffer;
    tw::common::OutputFile file(size_t{2} << 20);
    uint64_t text_bytes = 0;
    for (auto _ : state) {
        gomra::gen::SourceSplitter splitter("main", directory.string(), 5000, file);
        auto length = tw::codegen::StreamC(*translated.module, options, buffer,
                                           [&](std::string_view piece) { splitter.append(piece, starts); });
        benchmark::DoNotOptimize(splitter.finish());
        text_bytes = length.value_or(0);
    }
    std::filesystem::remove_all(directory);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_bytes));
}
BENCHMARK(BM_StreamIntoParts)->Arg(1 << 18)->Unit(benchmark::kMillisecond);

// Splitting: the scan for start line, groups and line counts, plus writing
// the parts (a small budget makes many parts from many small functions).
void BM_SplitAndWrite(benchmark::State& state) {
    const size_t function_count = static_cast<size_t>(state.range(0));
    std::string text = "#include <stdint.h>\n\n";
    for (size_t index = 0; index < function_count; ++index) {
        text += "void fn_main_" + std::to_string(index) + "(GuestContext* ctx) {\n";
        for (int line = 0; line < 40; ++line) {
            text += "    glabel" + std::to_string(line) + ":\n    ctx->x[1] = ctx->x[2] + 17;\n";
        }
        text += "    { float tw_t1[4] = {0, 0, 0, 0}; tw_v_load16(&ctx->v[0], tw_t1); }\n}\n\n";
    }
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("halvarn-bench-split-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    for (auto _ : state) {
        benchmark::DoNotOptimize(gomra::gen::Generator::SplitAndWriteCCode(text, "main", directory.string(), 5000));
    }
    std::filesystem::remove_all(directory);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitAndWrite)->Arg(2000)->Unit(benchmark::kMillisecond);

// The same text and parts, cut at known function starts instead of scanned.
void BM_SplitAtStarts(benchmark::State& state) {
    const size_t function_count = static_cast<size_t>(state.range(0));
    std::string text = "#include <stdint.h>\n\n";
    std::vector<uint64_t> starts;
    for (size_t index = 0; index < function_count; ++index) {
        starts.push_back(text.size());
        text += "void fn_main_" + std::to_string(index) + "(GuestContext* ctx) {\n";
        for (int line = 0; line < 40; ++line) {
            text += "    glabel" + std::to_string(line) + ":\n    ctx->x[1] = ctx->x[2] + 17;\n";
        }
        text += "    { float tw_t1[4] = {0, 0, 0, 0}; tw_v_load16(&ctx->v[0], tw_t1); }\n}\n\n";
    }
    const std::filesystem::path directory = ScratchDirectory("halvarn-bench-starts-");
    for (auto _ : state) {
        benchmark::DoNotOptimize(gomra::gen::SplitAndWriteCCodeAt(text, starts, "main", directory.string(), 5000));
    }
    std::filesystem::remove_all(directory);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitAtStarts)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

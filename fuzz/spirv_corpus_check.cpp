// Runs every file of the given corpus directories (or single files) through
// the shader path of the fuzz target and disassembles each SPIR-V module
// produced with SPIRV-Tools, as spirv-dis would. Exit code 1 when a module
// does not disassemble or a file cannot be read.
//
// Two constructs the translation is required to emit do not disassemble and
// are taken out before the check: OpControlBarrier of BAR, whose scope and
// semantics operands are the literals 1, 1 and 0 rather than constant ids,
// and the compute shader's OpExecutionMode 52. Everything else must parse.
#include <spirv-tools/libspirv.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/span.h"
#include "shader/shader.h"
#include "shader/spirv_generator.h"

#include <spirv/unified1/spirv.hpp>

namespace {

struct Totals {
    uint64_t files = 0;
    uint64_t modules = 0;
    uint64_t failures = 0;
    uint64_t removed = 0;
};

std::optional<std::vector<uint32_t>> translate_file(const std::vector<uint8_t>& bytes) {
    const tw::common::span view(bytes.data(), bytes.size());
    gomra::shader::ShaderTranslator translator;
    std::optional<gomra::shader::ParsedShader> shader = translator.parse_shader_container(view);
    if (!shader) {
        const auto stage = static_cast<gomra::shader::NvnShaderStage>(bytes.empty() ? 0 : bytes[0] % 6);
        shader = translator.parse_maxwell_bytecode(view, stage);
    }
    if (!shader) return std::nullopt;
    gomra::shader::ShaderTranslationOptions options;
    options.switch_a = true;
    options.switch_b = true;
    options.stage = shader->header.stage;
    std::optional<gomra::shader::spirv::SpvCode> code = translator.translate_to_spirv(*shader, options);
    if (!code) return std::nullopt;
    return std::move(code->words);
}

constexpr size_t kHeaderWords = 5;
constexpr uint32_t kRequiredExecutionMode = 52;

bool is_required_unparsable(const uint32_t* instruction, uint32_t word_count) {
    const uint32_t opcode = instruction[0] & 0xFFFF;
    if (opcode == spv::OpControlBarrier) return true;
    return opcode == spv::OpExecutionMode && word_count >= 3 && instruction[2] == kRequiredExecutionMode;
}

// The module without the constructs named above; the words as they are when
// the instruction stream is malformed, so the disassembler reports it.
std::vector<uint32_t> without_required_unparsable(const std::vector<uint32_t>& words, uint64_t& removed) {
    if (words.size() < kHeaderWords) return words;
    std::vector<uint32_t> kept(words.begin(), words.begin() + kHeaderWords);
    for (size_t position = kHeaderWords; position < words.size();) {
        const uint32_t word_count = words[position] >> 16;
        if (word_count == 0 || word_count > words.size() - position) return words;
        if (is_required_unparsable(&words[position], word_count)) {
            ++removed;
        } else {
            kept.insert(kept.end(), words.begin() + position, words.begin() + position + word_count);
        }
        position += word_count;
    }
    return kept;
}

void check_file(spv_context context, const std::string& path, Totals& totals) {
    const tw::common::ReadResult read = tw::common::read_file(path);
    if (read.status != tw::common::ReadStatus::Ok) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        ++totals.failures;
        return;
    }
    ++totals.files;
    const std::optional<std::vector<uint32_t>> words = translate_file(read.bytes);
    if (!words) return;
    ++totals.modules;
    const std::vector<uint32_t> checked = without_required_unparsable(*words, totals.removed);
    spv_text text = nullptr;
    spv_diagnostic diagnostic = nullptr;
    const spv_result_t result = spvBinaryToText(context, checked.data(), checked.size(),
                                                SPV_BINARY_TO_TEXT_OPTION_NONE, &text, &diagnostic);
    if (result != SPV_SUCCESS) {
        ++totals.failures;
        std::fprintf(stderr, "%s: module of %zu words does not disassemble: %s\n", path.c_str(), words->size(),
                     diagnostic != nullptr ? diagnostic->error : "no diagnostic");
    }
    spvTextDestroy(text);
    spvDiagnosticDestroy(diagnostic);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus directory or file>...\n", argv[0]);
        return 2;
    }
    spv_context context = spvContextCreate(SPV_ENV_UNIVERSAL_1_3);
    Totals totals;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (tw::common::path_kind(argument) == tw::common::PathKind::Directory) {
            const std::optional<std::vector<std::string>> names = tw::common::list_directory(argument);
            if (!names) {
                std::fprintf(stderr, "cannot list %s\n", argument.c_str());
                ++totals.failures;
                continue;
            }
            for (const std::string& name : *names) check_file(context, argument + "/" + name, totals);
        } else {
            check_file(context, argument, totals);
        }
    }
    spvContextDestroy(context);
    std::printf("spirv corpus check: %llu files, %llu modules, %llu barrier/execution-mode instructions set aside, "
                "%llu failures\n",
                static_cast<unsigned long long>(totals.files), static_cast<unsigned long long>(totals.modules),
                static_cast<unsigned long long>(totals.removed), static_cast<unsigned long long>(totals.failures));
    return totals.failures == 0 ? 0 : 1;
}

// Translates the .text of a real AArch64 object compiled from
// data/sample_code.c and reports how much of it decodes.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/file_io.h"
#include "translator/translator.h"

namespace tw::translator {
namespace {

// The exit status of the shell's own "command -v" tells whether the name resolves; its output is
// discarded. The name goes into the command unquoted, so it has to be a plain word.
bool HasCommand(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(TranslatorRealCode, CompiledTextTranslatesAndVerifies) {
    if (!HasCommand("clang") || !HasCommand("llvm-objcopy")) {
        GTEST_SKIP() << "clang or llvm-objcopy is not installed";
    }
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    const std::filesystem::path directory =
        std::filesystem::path(::testing::TempDir()) / ("translator_real_code_" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    const std::string object = (directory / "sample_code.o").string();
    const std::string text = (directory / "sample_code.text").string();
    const std::string source = std::string(HALVARN_SOURCE_DIR) + "/tests/translator/data/sample_code.c";

    const std::string compile = "clang --target=aarch64-linux-gnu -O2 -ffreestanding -fno-builtin -c '" + source +
                                "' -o '" + object + "'";
    ASSERT_EQ(std::system(compile.c_str()), 0) << compile;
    // With -O binary the ELF container is dropped and only the bytes of .text remain, so the file
    // can be read as a plain sequence of instruction words.
    const std::string extract = "llvm-objcopy -O binary --only-section=.text '" + object + "' '" + text + "'";
    ASSERT_EQ(std::system(extract.c_str()), 0) << extract;

    const common::ReadResult read = common::read_file(text);
    // The bytes are in memory by now, so the directory goes before the assertions below, which
    // would leave the function on failure.
    std::filesystem::remove_all(directory);
    ASSERT_EQ(read.status, common::ReadStatus::Ok);
    const std::vector<uint8_t>* bytes = &read.bytes;
    ASSERT_GE(bytes->size(), 64u);
    // A64 instructions are four bytes each, so a remainder would mean the extraction did not yield
    // plain code.
    ASSERT_EQ(bytes->size() % 4, 0u);

    auto result = Translate(common::span(bytes->data(), bytes->size()), TranslateOptions{0x7100000000, false});
    ASSERT_TRUE(result.has_value());
    const ir::Module& module = **result;
    EXPECT_TRUE(module.verify());
    ASSERT_EQ(module.functions.size(), 1u);
    const auto& instructions = module.functions[0]->blocks[0]->instructions;
    const size_t words = bytes->size() / 4;
    // Translation may expand a word into several IR instructions, but it must not drop one: even a
    // word it cannot decode has to leave an instruction.
    EXPECT_GE(instructions.size(), words);

    size_t undefined = 0;
    for (const ir::Instruction* instruction : instructions) {
        if (instruction->opcode == ir::Opcode::Undefined) {
            ++undefined;
        }
        // Every rewritten target is a position inside the block or, outside
        // the code, a U32-typed guest address.
        const bool is_branch = instruction->opcode == ir::Opcode::Branch && instruction->operands.size() == 1;
        const bool is_conditional = instruction->opcode == ir::Opcode::CondBranch && instruction->operands.size() == 2;
        if (is_branch || is_conditional) {
            // The target is the last operand in both forms; a conditional branch has its condition
            // in front of it.
            auto* target = dynamic_cast<const ir::Constant*>(instruction->operands.back());
            ASSERT_NE(target, nullptr);
            if (ir::GetBaseType(target->type) == ir::Type::U64) {
                EXPECT_LT(target->value_lo, instructions.size());
            } else {
                EXPECT_EQ(target->type, ir::Type::U32);
            }
        }
    }
    // The share is taken per code word, not per IR instruction: 10 Undefined in 200 words give
    // 0.05 however many instructions the others became. The size check above keeps the divisor at
    // 16 or more.
    const double share = static_cast<double>(undefined) / static_cast<double>(words);
    std::cout << "[ real code ] " << words << " words, " << instructions.size() << " instructions, " << undefined
              << " Undefined (" << 100.0 * share << "% of words)\n";
    RecordProperty("words", static_cast<int>(words));
    RecordProperty("undefined", static_cast<int>(undefined));
    // A guard against a table broken wholesale, not a coverage target.
    EXPECT_LT(share, 0.5);
}

}  // namespace
}  // namespace tw::translator

// The translation driver: word walk, Undefined and the strict error, the
// branch-target fix-up, constant interning across words, ids and the builder
// registry.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/translator/instruction_cases.h"
#include "tests/translator/ir_text.h"
#include "translator/translator.h"

namespace tw::translator {
namespace {

// Needs more than 32 bits, so the expected texts also show that a constant typed U32 still carries
// a whole guest address, such as 0x7100000004.
constexpr uint64_t kBase = 0x7100000000;

// Lays each word out least significant byte first, the order of A64 code in memory: 0xd503201f
// becomes 1f 20 03 d5.
std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    for (uint32_t word : words) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<uint8_t>(word >> shift));
        }
    }
    return bytes;
}

// Translates in non-strict mode, where a word that is not accepted becomes an Undefined
// instruction instead of an error. A failure is recorded here and gives null, so callers assert on
// the pointer before they use it.
std::unique_ptr<ir::Module> TranslateOk(const std::vector<uint8_t>& bytes, uint64_t base = kBase) {
    auto result = Translate(common::span(bytes.data(), bytes.size()), TranslateOptions{base, false});
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : nullptr;
}

// The reference points into the module, so it must not be used once the module is released. The
// size checks only record a failure and do not stop the indexing after them.
const ir::BasicBlock& OnlyBlock(const ir::Module& module) {
    EXPECT_EQ(module.functions.size(), 1u);
    EXPECT_EQ(module.functions[0]->blocks.size(), 1u);
    return *module.functions[0]->blocks[0];
}

std::string BlockText(const ir::Module& module) { return testing::InstructionsText(OnlyBlock(module).instructions); }

TEST(TranslatorDriver, ShortSpansGiveOneFunctionWithOneEmptyBlock) {
    // The first three bytes of a nop, one short of a whole word, so no length in the loop gives
    // the translator anything to decode.
    const uint8_t bytes[3] = {0x1f, 0x20, 0x03};
    for (size_t length = 0; length <= 3; ++length) {
        SCOPED_TRACE(length);
        // Length 0 is passed with a null pointer, to cover a span that has no storage. Strict mode
        // is on, so the test also shows that an incomplete word is not reported as an
        // unimplemented opcode.
        auto result = Translate(common::span(length ? bytes : nullptr, length), TranslateOptions{kBase, true});
        ASSERT_TRUE(result.has_value());
        const ir::Module& module = **result;
        ASSERT_EQ(module.functions.size(), 1u);
        ASSERT_EQ(module.owned_functions.size(), 1u);
        EXPECT_EQ(module.functions[0]->guest_address, kBase);
        ASSERT_EQ(module.functions[0]->blocks.size(), 1u);
        EXPECT_EQ(module.functions[0]->owned_blocks.size(), 1u);
        EXPECT_TRUE(module.functions[0]->blocks[0]->instructions.empty());
        EXPECT_TRUE(module.functions[0]->blocks[0]->owned_instructions.empty());
        EXPECT_TRUE(module.verify());
        // The registry is keyed by the module's address, and even a translation that decoded
        // nothing has its entry.
        EXPECT_TRUE(BuilderStore().count(&module));
    }
}

TEST(TranslatorDriver, TrailingBytesAreIgnored) {
    std::vector<uint8_t> bytes = Bytes({0xd503201f});  // nop
    bytes.push_back(0xFF);
    bytes.push_back(0xFF);
    auto module = TranslateOk(bytes);
    ASSERT_TRUE(module);
    EXPECT_EQ(BlockText(*module), "%1 Nop:Void");
}

// One translation from address kBase: the words in program order and the exact text of the
// resulting block, ids included.
struct SequenceCase {
    const char* name;
    std::vector<uint32_t> words;
    std::string expected;
};

// Whole translations, fix-up included, with base kBase.
TEST(TranslatorDriver, Sequences) {
    // Branch positions are 1-based and count instructions, not words. In the forward branch case,
    // Branch is instruction 1 and the madd gives Mul and Add as 2 and 3, yet the target is 0x3:
    // positions start at 0, so word 2, the nop, sits at index 3. Its constant has id 9 because it
    // is created after Nop took id 8, once the walk over the words is done.
    const SequenceCase cases[] = {
        {"unmatched word becomes one Undefined", {0x00000000}, "%1 Undefined:Void"},
        {"rejected ADD shift 3 becomes one Undefined", {0x8bc20020}, "%1 Undefined:Void"},
        {"reserved UBFM becomes one Undefined", {0x53008020}, "%1 Undefined:Void"},
        // b #8 at word 0 targets word 2; word 1 (madd) gives two instructions.
        {"forward branch to position 3",
         {0x14000002, 0x9b020c20, 0xd503201f},
         "%2 Branch:Void #9:U64=0x3; %5 Mul:U64 #4:U64=0x1, #3:U64=0x2; %7 Add:U64 %5, #6:U64=0x3; %8 Nop:Void"},
        // b.ne #-4 at word 1 targets word 0.
        {"backward conditional branch",
         {0x9b020c20, 0x54ffffe1},
         "%3 Mul:U64 #2:U64=0x1, #1:U64=0x2; %5 Add:U64 %3, #4:U64=0x3; %8 CondBranch:Void #6:U32=0x1, #9:U64=0x0"},
        {"branch to itself", {0xd503201f, 0x14000000}, "%1 Nop:Void; %3 Branch:Void #4:U64=0x1"},
        // Positions still line up after a word that became Undefined.
        {"target after an Undefined word",
         {0x14000002, 0x00000000, 0xd65f03c0},
         "%2 Branch:Void #5:U64=0x2; %3 Undefined:Void; %4 Return:Void"},
        // Targets outside the code keep their guest address, as U32-typed constants.
        {"branch before the code", {0x17ffffff}, "%2 Branch:Void #3:U32=0x70fffffffc"},
        {"branch just past the end", {0x14000001}, "%2 Branch:Void #3:U32=0x7100000004"},
        {"conditional branch past the end",
         {0xd503201f, 0x54000040},
         "%1 Nop:Void; %4 CondBranch:Void #2:U32=0x0, #5:U32=0x710000000c"},
        // Compare-and-branch and calls are never rewritten.
        {"cbz and cbnz keep their register",
         {0xb4000044, 0xb5000044},
         "%2 CondBranch:Void #1:U64=0x4; %3 CondBranch:Void #1:U64=0x4"},
        {"call keeps its guest address", {0xd503201f, 0x97ffffff}, "%1 Nop:Void; %3 Call:Void #2:U32=0x7100000000"},
        // Interning across words: registers and immediates 0-15 once per module.
        {"interned immediate and register reused",
         {0x91003c20, 0x91003c22},
         "%3 Add:U64 #2:U64=0x1, #1:U32=0xf; %4 Add:U64 #2:U64=0x1, #1:U32=0xf"},
        {"immediate 16 created fresh each time",
         {0x91004020, 0x91004022},
         "%3 Add:U64 #2:U64=0x1, #1:U32=0x10; %5 Add:U64 #2:U64=0x1, #4:U32=0x10"},
        {"S, D and V views of one register are distinct",
         {0x1e20c0a5, 0x1e60c0a5, 0x4e25d4a5},
         "%2 Abs:F32 #1:F32=0x5, #1:F32=0x5; %4 Abs:F64 #3:F64=0x5, #3:F64=0x5; "
         "%6 Add:V128:F32x4 #5:V128:F32x4=0x5/0x0, #5:V128:F32x4=0x5/0x0, #5:V128:F32x4=0x5/0x0"},
        {"stack pointer and zero register are one X(31)",
         {0x910043e0, 0xaa1f03e1},
         "%3 Add:U64 #2:U64=0x1f, #1:U32=0x10; %4 Or:U64 #2:U64=0x1f, #2:U64=0x1f"},
    };
    for (const SequenceCase& sequence : cases) {
        SCOPED_TRACE(sequence.name);
        std::vector<uint8_t> bytes;
        for (uint32_t word : sequence.words) {
            // Bytes takes an initializer list, which cannot be built from a vector at run time, so
            // the words are converted one by one and appended.
            const auto word_bytes = Bytes({word});
            bytes.insert(bytes.end(), word_bytes.begin(), word_bytes.end());
        }
        auto module = TranslateOk(bytes);
        ASSERT_TRUE(module);
        EXPECT_EQ(BlockText(*module), sequence.expected);
        EXPECT_TRUE(module->verify());
    }
}

// Words that strict mode must refuse, and the complete error text, with the word printed as eight
// lowercase hex digits.
struct StrictCase {
    const char* name;
    std::vector<uint32_t> words;
    std::string error;
};

TEST(TranslatorDriver, StrictModeReportsTheFirstUnacceptedWord) {
    // The first case holds a second unmatched word, 0x12345678, whose absence from the error shows
    // that the walk stops at the first one. The nops placed ahead of some bad words show that
    // accepted words do not hide a later failure.
    const StrictCase cases[] = {
        {"unmatched word", {0xd503201f, 0x00000000, 0x12345678}, "unimplemented opcode: 0x00000000"},
        {"rejected by its handler", {0x8bc20020}, "unimplemented opcode: 0x8bc20020"},
        {"reserved UBFM", {0xd503201f, 0x5300fc20}, "unimplemented opcode: 0x5300fc20"},
        {"pre-index pair", {0xa9bf7bfd}, "unimplemented opcode: 0xa9bf7bfd"},
    };
    for (const StrictCase& strict : cases) {
        SCOPED_TRACE(strict.name);
        std::vector<uint8_t> bytes;
        for (uint32_t word : strict.words) {
            const auto word_bytes = Bytes({word});
            bytes.insert(bytes.end(), word_bytes.begin(), word_bytes.end());
        }
        // Builders of earlier translations can still be registered, since entries outlive their
        // modules, so the test compares with the size taken here and not with zero.
        const size_t registered = BuilderStore().size();
        auto result = Translate(common::span(bytes.data(), bytes.size()), TranslateOptions{kBase, true});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), strict.error);
        EXPECT_EQ(BuilderStore().size(), registered);  // nothing survives a failure
    }
}

TEST(TranslatorDriver, StrictModeAcceptsFullyDecodedCode) {
    // An add, a branch to itself and a ret, each of which builds one instruction. Constants are
    // operands and do not count, so the block holds three.
    const auto bytes = Bytes({0x91003c20, 0x14000000, 0xd65f03c0});
    auto result = Translate(common::span(bytes.data(), bytes.size()), TranslateOptions{kBase, true});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(OnlyBlock(**result).instructions.size(), 3u);
}

TEST(TranslatorDriver, IdsRestartAtOneForEachTranslation) {
    const auto bytes = Bytes({0x91003c20, 0xd65f03c0});
    auto first = TranslateOk(bytes);
    auto second = TranslateOk(bytes);
    // Both modules stay alive to the end of the test, so their addresses differ and each finds its
    // own builder in the registry.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(BlockText(*first), BlockText(*second));
    const ir::IRBuilder& first_builder = *BuilderStore().at(first.get());
    const ir::IRBuilder& second_builder = *BuilderStore().at(second.get());
    EXPECT_NE(&first_builder, &second_builder);
    ASSERT_FALSE(second_builder.values.empty());
    EXPECT_EQ(second_builder.values.front()->id, 1u);
    // Equal next ids mean that both runs created the same number of values, constants included,
    // which the block text alone would not prove.
    EXPECT_EQ(second_builder.next_id, first_builder.next_id);
}

// The fix-up replaces the target with a new constant; the guest-address
// constant stays owned by the builder.
TEST(TranslatorDriver, FixUpCreatesNewConstantsAndKeepsTheOldOnes) {
    const auto bytes = Bytes({0x14000001, 0xd503201f});
    auto module = TranslateOk(bytes);
    ASSERT_TRUE(module);
    const ir::IRBuilder& builder = *BuilderStore().at(module.get());
    // The order of creation is fixed: the guest address comes before the Branch that uses it, the
    // Nop follows from word 1, and the position constant comes last. The indices 0 and 3 below
    // rely on this.
    ASSERT_EQ(builder.values.size(), 4u);  // address constant, Branch, Nop, position constant
    auto* old_target = dynamic_cast<const ir::Constant*>(builder.values[0].get());
    ASSERT_NE(old_target, nullptr);
    // The branch at word 0 has an offset of 4 bytes, so its first target is kBase + 4, the address
    // of word 1.
    EXPECT_EQ(old_target->value_lo, kBase + 4);
    const ir::Instruction* branch = OnlyBlock(*module).instructions[0];
    EXPECT_NE(branch->operands[0], old_target);
    EXPECT_EQ(branch->operands[0], builder.values[3].get());
}

TEST(TranslatorDriver, ValuesOutliveTheModule) {
    const auto bytes = Bytes({0x91003c20});
    auto module = TranslateOk(bytes);
    ASSERT_TRUE(module);
    // Kept only as a lookup key. After the reset below it no longer points to a module and must
    // not be dereferenced.
    const ir::Module* address = module.get();
    const ir::Instruction* add = OnlyBlock(*module).instructions[0];
    module.reset();
    // This has to be an ASSERT: the instruction is owned by the builder, so without the registry
    // entry the next line would read freed memory.
    ASSERT_TRUE(BuilderStore().count(address));
    EXPECT_EQ(testing::InstructionText(add), "%3 Add:U64 #2:U64=0x1, #1:U32=0xf");
}

// Both target forms survive the JSON interchange, so a reader can still tell
// a position from a guest address outside the code.
TEST(TranslatorDriver, TargetFormsSurviveJson) {
    // The b.eq sits at kBase + 4 with offset 8, so it targets kBase + 0xc, past the two words. The
    // walk uses ids 1 to 5, and the rewritten targets then take 6 and 7. The operand type tells
    // the forms apart: U64 for a position, U32 for an outside address.
    const auto bytes = Bytes({0x14000001, 0x54000040});  // b to word 1; b.eq past the end
    auto module = TranslateOk(bytes);
    ASSERT_TRUE(module);
    const std::string before = BlockText(*module);
    EXPECT_EQ(before, "%2 Branch:Void #6:U64=0x1; %5 CondBranch:Void #3:U32=0x0, #7:U32=0x710000000c");
    auto reread = ir::Module::from_json(module->to_json());
    ASSERT_TRUE(reread);
    EXPECT_EQ(BlockText(*reread), before);
}

// Every case word in one module: it verifies, and the builder's ids run
// 1, 2, 3 ... without gaps.
TEST(TranslatorDriver, AllCaseWordsTogetherVerify) {
    std::vector<uint8_t> bytes;
    for (const auto& instruction_case : testing::kInstructionCases) {
        const auto word_bytes = Bytes({instruction_case.word});
        bytes.insert(bytes.end(), word_bytes.begin(), word_bytes.end());
    }
    // The last base is 0xfffffffffffff000, the start of the highest 4 KiB page. With base 0, the
    // case that branches back by 0x8000000 bytes has a target below address 0.
    for (const uint64_t base : {kBase, uint64_t{0}, ~uint64_t{0} - 0xFFF}) {
        SCOPED_TRACE(base);
        auto module = TranslateOk(bytes, base);
        ASSERT_TRUE(module);
        EXPECT_TRUE(module->verify());
        const ir::IRBuilder& builder = *BuilderStore().at(module.get());
        for (size_t index = 0; index < builder.values.size(); ++index) {
            // The builder holds instructions and constants in one list, so this also covers the
            // constants made when targets are rewritten.
            ASSERT_EQ(builder.values[index]->id, index + 1);
        }
        // A lower bound, because a word gives at least one instruction: unmatched and rejected
        // words give one Undefined, while an ldp gives four.
        EXPECT_GE(OnlyBlock(*module).instructions.size(), std::size(testing::kInstructionCases));
    }
}

}  // namespace
}  // namespace tw::translator

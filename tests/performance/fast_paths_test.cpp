// The fast paths must give exactly what the straightforward forms give: the
// bucketed decode match against a scan of every row, the byte-skipping source
// splitter against a line-by-line grouping, the pooled IR builder against
// the builder's contract (ids, lifetime, alignment), and the value kind checks
// against dynamic_cast.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gen/generator.h"
#include "ir/ir.h"
#include "tests/codegen/test_files.h"
#include "translator/decoder.h"

namespace {

using halvarn::testing_files::ListSorted;
using halvarn::testing_files::ReadText;
using halvarn::testing_files::TempDir;

// ---------------------------------------------------------------------------
// Decode matching

int MatchByFullScan(uint32_t word) {
    const auto rows = tw::translator::DecodeTableRows();
    for (size_t row = 0; row < rows.size(); ++row) {
        if ((word & rows[row].mask) == rows[row].value) return static_cast<int>(row);
    }
    return -1;
}

// Words at the edges of every row: its value with no, all and alternating
// don't-care bits set, and the same with one bit inside its mask flipped.
TEST(DecodeMatchEquivalence, RowEdgeWordsMatchLikeAFullScan) {
    const uint32_t fills[] = {0x00000000u, 0xFFFFFFFFu, 0xAAAAAAAAu, 0x55555555u, 0x0F0F0F0Fu};
    for (const auto& row : tw::translator::DecodeTableRows()) {
        for (uint32_t fill : fills) {
            const uint32_t word = row.value | (fill & ~row.mask);
            ASSERT_EQ(tw::translator::MatchDecodeRow(word), MatchByFullScan(word)) << std::hex << word;
            for (int bit = 0; bit < 32; ++bit) {
                if ((row.mask >> bit & 1u) == 0) continue;
                const uint32_t flipped = word ^ (1u << bit);
                ASSERT_EQ(tw::translator::MatchDecodeRow(flipped), MatchByFullScan(flipped)) << std::hex << flipped;
            }
        }
    }
}

// Every value of the top 12 bits (more than the bucket index uses) under a
// spread of low bits, and a million random words.
TEST(DecodeMatchEquivalence, TopBitsAndRandomWordsMatchLikeAFullScan) {
    const uint32_t lows[] = {0x00000000u, 0x000FFFFFu, 0x0000001Fu, 0x00003C00u, 0x00080400u, 0x000FC01Fu};
    for (uint32_t top = 0; top < 4096; ++top) {
        for (uint32_t low : lows) {
            const uint32_t word = (top << 20) | low;
            ASSERT_EQ(tw::translator::MatchDecodeRow(word), MatchByFullScan(word)) << std::hex << word;
        }
    }
    std::mt19937 random(42);
    for (int index = 0; index < 1000000; ++index) {
        const uint32_t word = static_cast<uint32_t>(random());
        ASSERT_EQ(tw::translator::MatchDecodeRow(word), MatchByFullScan(word)) << std::hex << word;
    }
}

// ---------------------------------------------------------------------------
// Source splitting

// The grouping rule applied line by line, as written: the expected files of
// SplitAndWriteCCode for any text (all writes succeeding).
std::map<std::string, std::string> SplitLineByLine(std::string_view code, const std::string& name, uint64_t budget) {
    std::vector<std::string_view> lines;
    for (size_t position = 0; position < code.size();) {
        size_t newline = code.find('\n', position);
        size_t end = newline == std::string_view::npos ? code.size() : newline + 1;
        lines.push_back(code.substr(position, end - position));
        position = end;
    }
    std::map<std::string, std::string> files;
    if (lines.empty()) return files;
    auto is_start = [](std::string_view line) {
        if (line.substr(0, 5) != "void " && line.substr(0, 12) != "static void ") return false;
        size_t last = line.find_last_not_of(" \t\r\n");
        return last == std::string_view::npos || line[last] != ';';
    };
    size_t start = lines.size();
    for (size_t index = 0; index < lines.size(); ++index) {
        if (is_start(lines[index])) {
            start = index;
            break;
        }
    }
    if (lines.size() <= 100 && (start == lines.size() || start == 0)) {
        files[name + ".c"] = std::string(code);
        return files;
    }
    if (start == lines.size()) start = 0;
    const std::string include = "#include \"" + name + ".h\"\n\n";
    uint64_t part = 0;
    std::string* current = &files["0_" + name + ".c"];
    *current = include;
    part = 1;
    uint64_t total = 0;
    for (size_t index = start; index < lines.size();) {
        size_t first = index;
        int depth = 0;
        bool opened = false;
        while (index < lines.size()) {
            for (char c : lines[index]) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
            ++index;
            if (depth == 0 && opened) break;
            if (depth > 0) opened = true;
        }
        total += index - first;
        // The include line already puts an open part past its start.
        if (total > budget) {
            current = &files[std::to_string(part) + "_" + name + ".c"];
            *current = include;
            ++part;
            total = index - first;
        }
        for (size_t line = first; line < index; ++line) current->append(lines[line]);
    }
    return files;
}

std::map<std::string, std::string> SplitIntoFiles(const std::string& code, uint64_t budget, uint64_t& result) {
    TempDir directory;
    result = gomra::gen::Generator::SplitAndWriteCCode(code, "m", directory.path(), budget);
    std::map<std::string, std::string> files;
    for (const std::string& name : ListSorted(directory.path())) files[name] = ReadText(directory.path() + "/" + name);
    return files;
}

// Random texts built from lines that stress the scanner: braces anywhere in
// a line (several per line, unbalanced, closing first), lines shorter and
// longer than eight bytes, empty lines, start lines, and texts that end with
// or without a line end.
std::string RandomText(std::mt19937& random) {
    const char* const pieces[] = {
        "void fn_a(GuestContext* ctx) {\n", "static void helper(void) {\n", "void declared(void);\n",
        "}\n", "{\n", "    { float t[4] = {0, 0, 0, 0}; }\n", "    ctx->x[1] = 2;\n", "\n", "x\n",
        "    }}{{\n", "        if (a) { b(); } else { c(); }\n", "  void not_start() {\n", "abcdefg{\n",
        "abcdefgh}\n", "0123456789abcdef0123456789abcdef\n",
    };
    std::string text;
    const int line_count = static_cast<int>(random() % 400);
    for (int line = 0; line < line_count; ++line) text += pieces[random() % std::size(pieces)];
    if (random() % 3 == 0) text += "tail without line end {";
    return text;
}

TEST(SourceSplittingEquivalence, RandomTextsSplitLikeTheLineByLineRule) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        const std::string code = RandomText(random);
        const uint64_t budget = 1 + random() % 60;
        uint64_t result = 0;
        const auto files = SplitIntoFiles(code, budget, result);
        const auto expected = SplitLineByLine(code, "m", budget);
        ASSERT_EQ(files, expected) << "round " << round << ", budget " << budget << ", code:\n" << code;
        ASSERT_EQ(result, expected.size()) << "round " << round;
    }
}

struct SplitCase {
    const char* name;
    std::string code;
    uint64_t budget;
};

void PrintTo(const SplitCase& row, std::ostream* out) { *out << row.name; }

class SourceSplittingEdges : public testing::TestWithParam<SplitCase> {};

TEST_P(SourceSplittingEdges, MatchTheLineByLineRule) {
    uint64_t result = 0;
    const auto files = SplitIntoFiles(GetParam().code, GetParam().budget, result);
    const auto expected = SplitLineByLine(GetParam().code, "m", GetParam().budget);
    EXPECT_EQ(files, expected);
    EXPECT_EQ(result, expected.size());
}

std::string Repeat(const std::string& line, size_t count) {
    std::string text;
    for (size_t index = 0; index < count; ++index) text += line;
    return text;
}

const SplitCase kSplitCases[] = {
    // The start line is found only after more than 100 lines.
    {"StartLineAfterManyLines", Repeat("// x\n", 150) + "void f() {\n}\n", 5000},
    // A group closes on the very last byte, which is its "}" without a line end.
    {"LastLineIsAClosingBraceWithoutLineEnd", Repeat("// x\n", 101) + "void f() {\n    a;\n}", 5000},
    // Braces exactly at eight-byte boundaries of a long line.
    {"BracesAtWordBoundaries", "void f() {\n" + Repeat("1234567{", 20) + "\n" + Repeat("}1234567", 20) + "\n}\n\n", 3},
    // Depth below zero first: the group runs to the end.
    {"ClosingBeforeOpening", Repeat("// x\n", 101) + "void f() }\n{\n}\n{\n}\n", 2},
    // Only line ends, no braces at all, past the single-file limit.
    {"NoBracesNoStartLine", Repeat("\n", 150), 10},
};

INSTANTIATE_TEST_SUITE_P(Cases, SourceSplittingEdges, testing::ValuesIn(kSplitCases),
                         [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Pooled IR builder

// Enough values to span many pool chunks, of both kinds and with operand
// lists both inline and on the heap: ids stay 1, 2, 3 ... in creation order,
// every value keeps its contents, no two overlap, and each is aligned for its
// type.
TEST(PooledBuilder, ManyValuesKeepIdsContentsAndAlignment) {
    tw::ir::IRBuilder builder;
    std::vector<tw::ir::Value*> created;
    tw::ir::Constant* reg = builder.CreateConstant(3, tw::ir::Type::U64);
    created.push_back(reg);
    for (uint64_t index = 0; index < 200000; ++index) {
        tw::ir::Constant* immediate = builder.CreateConstant(index, index * 3, tw::ir::Type::U32);
        created.push_back(immediate);
        if (index % 1000 == 0) {
            // Six operands: the list lives on the heap and is released with the builder.
            created.push_back(builder.CreateInstruction(tw::ir::Opcode::Call, tw::ir::Type::Void,
                                                        {reg, immediate, reg, immediate, reg, immediate}));
        } else {
            created.push_back(builder.CreateAdd(reg, immediate));
        }
    }
    ASSERT_EQ(builder.values.size(), created.size());
    ASSERT_EQ(builder.next_id, created.size() + 1);
    for (size_t index = 0; index < created.size(); ++index) {
        tw::ir::Value* value = created[index];
        ASSERT_EQ(builder.values[index].get(), value);
        ASSERT_EQ(value->id, index + 1);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(value) % alignof(tw::ir::Instruction), 0u);
        if (auto* constant = dynamic_cast<tw::ir::Constant*>(value); constant != nullptr && index > 0) {
            const uint64_t number = (index - 1) / 2;
            ASSERT_EQ(constant->value_lo, number);
            ASSERT_EQ(constant->value_hi, number * 3);
        } else if (auto* instruction = dynamic_cast<tw::ir::Instruction*>(value)) {
            ASSERT_EQ(instruction->operands[0], reg);
            ASSERT_EQ(instruction->operands[1], created[index - 1]);
        }
    }
    // Distinct, non-overlapping storage: sorted addresses at least one object apart.
    std::vector<std::uintptr_t> addresses;
    for (tw::ir::Value* value : created) addresses.push_back(reinterpret_cast<std::uintptr_t>(value));
    std::sort(addresses.begin(), addresses.end());
    for (size_t index = 1; index < addresses.size(); ++index) {
        ASSERT_GE(addresses[index] - addresses[index - 1], sizeof(tw::ir::Constant));
    }
}

// Releasing a value through the list (what a consumer may do) runs its
// destructor once and leaves the others intact; the builder's end then
// releases the rest. A sanitizer build checks that nothing leaks or is freed
// twice.
TEST(PooledBuilder, ValuesReleasedEarlyAndLateAreDestroyedOnce) {
    tw::ir::IRBuilder builder;
    tw::ir::Constant* reg = builder.CreateConstant(1, tw::ir::Type::U64);
    tw::ir::OperandList long_list;
    for (int index = 0; index < 9; ++index) long_list.push_back(reg);
    builder.CreateInstruction(tw::ir::Opcode::Call, tw::ir::Type::Void, long_list);
    builder.CreateInstruction(tw::ir::Opcode::Call, tw::ir::Type::Void, long_list);
    builder.values[1].reset();
    EXPECT_EQ(builder.values[1].get(), nullptr);
    EXPECT_EQ(builder.values[2]->id, 3u);
    EXPECT_EQ(static_cast<tw::ir::Instruction*>(builder.values[2].get())->operands.size(), 9u);
}

// ---------------------------------------------------------------------------
// Value kind checks

// A class derived outside the IR takes the dynamic_cast road.
class TaggedConstant : public tw::ir::Constant {};
class TaggedInstruction : public tw::ir::Instruction {};

TEST(ValueKindChecks, AgreeWithDynamicCastForEveryClass) {
    tw::ir::Constant constant;
    tw::ir::Instruction instruction;
    TaggedConstant tagged_constant;
    TaggedInstruction tagged_instruction;
    const tw::ir::Value* values[] = {&constant, &instruction, &tagged_constant, &tagged_instruction, nullptr};
    for (const tw::ir::Value* value : values) {
        EXPECT_EQ(tw::ir::CastToConstant(value), dynamic_cast<const tw::ir::Constant*>(value));
        EXPECT_EQ(tw::ir::CastToInstruction(value), dynamic_cast<const tw::ir::Instruction*>(value));
    }
    EXPECT_EQ(tw::ir::CastToConstant(&tagged_constant), &tagged_constant);
    EXPECT_EQ(tw::ir::CastToInstruction(&tagged_constant), nullptr);
}

}  // namespace

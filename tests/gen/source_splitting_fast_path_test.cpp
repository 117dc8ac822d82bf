// The byte-skipping source splitter must write exactly what the grouping rule,
// applied line by line as written, gives.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gen/generator.h"
#include "tests/codegen/test_files.h"

namespace {

using halvarn::testing_files::ListSorted;
using halvarn::testing_files::ReadText;
using halvarn::testing_files::TempDir;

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

}  // namespace

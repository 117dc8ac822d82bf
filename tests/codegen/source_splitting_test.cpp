/*
 * Exercises the splitter that cuts generated C code into files, by reading back what it writes
 * into a fresh temporary directory. Text of up to 100 lines that starts with a function, or has no
 * start line, goes to m.c unchanged. Otherwise the lines before the first start line are dropped
 * and the rest is cut into groups at closing braces, which fill 0_m.c, 1_m.c and so on up to a
 * line budget. The return value counts files attempted, including one that cannot be opened, whose
 * path comes back through the optional out-parameter.
 */
#include "codegen/codegen.h"
#include "gen/generator.h"
#include "tests/codegen/test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gomra::gen::Generator;
using halvarn::testing_files::ListSorted;
using halvarn::testing_files::ReadText;
using halvarn::testing_files::TempDir;

// A function of exactly `lines` lines (at least 2): header, body, "}".
std::string Function(const std::string& name, size_t lines) {
    std::string text = "void " + name + "(GuestContext* ctx) {\n";
    // Starts at 2 because the header and the closing brace are two of the lines: 80 lines means 78
    // body lines.
    for (size_t i = 2; i < lines; ++i) text += "    ctx->x[0] = 1;\n";
    text += "}\n";
    return text;
}

std::string Lines(size_t count, const std::string& line = "// filler") {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += line + "\n";
    return text;
}

// Heads the numbered parts but not the unsplit m.c. Its two lines do not count towards the budget,
// as GroupsExactlyAtTheBudgetShareAPart shows.
const std::string kInclude = "#include \"m.h\"\n\n";

TEST(SourceSplitting, EmptyCodeWritesNothing) {
    TempDir dir;
    EXPECT_EQ(Generator::SplitAndWriteCCode("", "m", dir.path(), 5000), 0u);
    EXPECT_TRUE(ListSorted(dir.path()).empty());
}

struct SingleFileCase {
    const char* name;
    std::string code;
};

void PrintTo(const SingleFileCase& row, std::ostream* out) { *out << row.name; }

class SingleFile : public testing::TestWithParam<SingleFileCase> {};

TEST_P(SingleFile, WrittenUnchanged) {
    TempDir dir;
    std::string failed;
    EXPECT_EQ(Generator::SplitAndWriteCCode(GetParam().code, "m", dir.path(), 5000, &failed), 1u);
    EXPECT_EQ(ListSorted(dir.path()), std::vector<std::string>{"m.c"});
    EXPECT_EQ(ReadText(dir.path() + "/m.c"), GetParam().code);
    EXPECT_EQ(failed, "");
}

// These texts have at most 100 lines and their start line is at the top or absent. The 100-line
// function is the upper limit; with 101 lines it is split. If the indented void or the tw_rt_call
// declaration counted as a start line, the ten lines above it would be dropped.
const SingleFileCase kSingleFileCases[] = {
    {"StartsWithFunction", Function("f", 80)},
    {"NoStartLine", Lines(80)},
    {"OneLineWithoutLineEnd", "int x;"},
    {"HundredLinesStartingWithFunction", Function("f", 100)},
    {"StaticVoidFirst", "static void f(void) {\n}\n"},
    {"IndentedVoidIsNoStartLine", Lines(10) + "  void f() {\n}\n"},
    {"DeclarationIsNoStartLine", Lines(10) + "void  tw_rt_call(GuestContext* ctx, uint64_t target);\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, SingleFile, testing::ValuesIn(kSingleFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SourceSplitting, PreambleBeforeFirstFunctionIsLeftOut) {
    TempDir dir;
    // The empty line after f opens g's group, so the groups have 40, 7 and 1 lines and share one
    // part. The whole text has only 80 lines: a start line below the top is enough to cause a
    // split.
    std::string body = Function("f", 40) + "\n" + Function("g", 6) + "\n";
    std::string code = Lines(32) + body;
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", dir.path(), 5000), 1u);
    EXPECT_EQ(ListSorted(dir.path()), std::vector<std::string>{"0_m.c"});
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + body);
}

TEST(SourceSplitting, StaticVoidAfterLinesStartsTheSplit) {
    TempDir dir;
    std::string body = "static void f(void) {\n}\n";
    EXPECT_EQ(Generator::SplitAndWriteCCode(Lines(3) + body, "m", dir.path(), 5000), 1u);
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + body);
}

TEST(SourceSplitting, MoreThanHundredLinesStartingWithFunctionSplit) {
    TempDir dir;
    std::string code = Function("f", 101);
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", dir.path(), 5000), 1u);
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + code);
}

TEST(SourceSplitting, NoStartLineAboveHundredLinesSplitsFromLineZero) {
    TempDir dir;
    std::string code = Lines(150);
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", dir.path(), 5000), 1u);
    // Brace-free lines never close a group, so all 150 lines form one.
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + code);
}

TEST(SourceSplitting, FinalLineWithoutLineEnd) {
    TempDir dir;
    // The tail closes no brace, so it forms a last group of one line, written at the end of the
    // text without an added line end.
    std::string code = Lines(120) + Function("f", 3) + "int tail;";
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", dir.path(), 5000), 1u);
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + Function("f", 3) + "int tail;");
}

TEST(SourceSplitting, GroupsOf3000_3001_3001_1) {
    TempDir dir;
    // 3000 + 3001 and 3001 + 3001 both exceed 5000, so a and b sit alone in their parts; 3001 + 1
    // fits, so d joins c.
    std::string a = Function("a", 3000), b = Function("b", 3001), c = Function("c", 3001), d = "\n";
    EXPECT_EQ(Generator::SplitAndWriteCCode(Lines(5) + a + b + c + d, "m", dir.path(), 5000), 3u);
    EXPECT_EQ(ListSorted(dir.path()), (std::vector<std::string>{"0_m.c", "1_m.c", "2_m.c"}));
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + a);
    EXPECT_EQ(ReadText(dir.path() + "/1_m.c"), kInclude + b);
    EXPECT_EQ(ReadText(dir.path() + "/2_m.c"), kInclude + c + d);
}

TEST(SourceSplitting, FirstGroupAboveBudgetLeavesPartZeroWithTheIncludeOnly) {
    TempDir dir;
    // The budget is checked before a group is added, even to an empty part: 0 + 7000 exceeds 5000,
    // so part 0 is closed and the group goes whole into part 1.
    std::string big = Function("big", 7000);
    EXPECT_EQ(Generator::SplitAndWriteCCode(Lines(2) + big, "m", dir.path(), 5000), 2u);
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude);
    EXPECT_EQ(ReadText(dir.path() + "/1_m.c"), kInclude + big);
}

TEST(SourceSplitting, GroupsExactlyAtTheBudgetShareAPart) {
    TempDir dir;
    // 50 + 50 equals the budget of 100 and still fits; the 2 lines of c would make 102.
    std::string a = Function("a", 50), b = Function("b", 50), c = Function("c", 1 + 1);
    EXPECT_EQ(Generator::SplitAndWriteCCode(Lines(1) + a + b + c, "m", dir.path(), 100), 2u);
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + a + b);
    EXPECT_EQ(ReadText(dir.path() + "/1_m.c"), kInclude + c);
}

TEST(SourceSplitting, PartNamesCountPastNine) {
    TempDir dir;
    std::string code = Lines(1);
    for (int i = 0; i < 12; ++i) code += Function("f" + std::to_string(i), 60);
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", dir.path(), 100), 12u);
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) expected.push_back(std::to_string(i) + "_m.c");
    // Sorted as text, as ListSorted does: 10_m.c comes before 1_m.c because '0' sorts before '_'.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListSorted(dir.path()), expected);
    EXPECT_EQ(ReadText(dir.path() + "/9_m.c"), kInclude + Function("f9", 60));
    EXPECT_EQ(ReadText(dir.path() + "/10_m.c"), kInclude + Function("f10", 60));
}

TEST(SourceSplitting, BracesOpeningAndClosingOnOneLineKeepTheGroupOpen) {
    TempDir dir;
    // "{ ... }" on one line leaves the depth at 0 without setting the mark,
    // so the group runs on to the next line that closes an opened brace.
    std::string first = "void f() { }\nint a;\nvoid g() {\n}\n";
    std::string second = "void h() {\n}\n";
    EXPECT_EQ(Generator::SplitAndWriteCCode(Lines(2) + first + second, "m", dir.path(), 4), 2u);
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + first);
    EXPECT_EQ(ReadText(dir.path() + "/1_m.c"), kInclude + second);
}

// The module text of the code generator: the preamble reaches no file, each
// function is one group, so part files hold exactly the functions.
TEST(SourceSplitting, GeneratedModuleTextSplitsIntoWholeFunctions) {
    tw::ir::IRBuilder builder;
    tw::ir::Module module;
    for (uint64_t address : {0x100ull, 0x200ull, 0x300ull}) {
        // The unique_ptr owns the object while module.functions holds a plain pointer to it, which
        // stays valid when the owning list grows. Blocks follow the same pattern.
        module.owned_functions.push_back(std::make_unique<tw::ir::Function>());
        tw::ir::Function* function = module.owned_functions.back().get();
        function->guest_address = address;
        module.functions.push_back(function);
        function->owned_blocks.push_back(std::make_unique<tw::ir::BasicBlock>());
        function->blocks.push_back(function->owned_blocks.back().get());
        for (int i = 0; i < 10; ++i) {
            function->blocks[0]->instructions.push_back(
                builder.CreateInstruction(tw::ir::Opcode::Return, tw::ir::Type::Void, {}));
        }
    }
    tw::codegen::CodegenOptions options;
    options.module_name = "m";
    std::string code = tw::codegen::GenerateC(module, options).value();
    size_t preamble_end = code.find("void fn_m_100");
    // Calling substr with npos would throw, so a missing function stops the test here. Names carry
    // the address in hex, hence fn_m_100 for 0x100.
    ASSERT_NE(preamble_end, std::string::npos);
    std::string functions = code.substr(preamble_end);
    size_t second = functions.find("void fn_m_200");
    size_t third = functions.find("void fn_m_300");

    TempDir whole;
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", whole.path(), 5000), 1u);
    EXPECT_EQ(ReadText(whole.path() + "/0_m.c"), kInclude + functions);

    // A function is 1 + 1 + 20 + 1 = 23 lines. The empty line after a function
    // begins the next group, so the groups are 23, 24, 24 and 1 lines: with a
    // budget of 25 the final empty line joins the third part.
    TempDir parts;
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", parts.path(), 25), 3u);
    // second is the offset of the second function's header, and second - 1 that of the empty line
    // before it. Part 0 therefore ends with a closing brace line, and an empty line opens the text
    // of parts 1 and 2.
    EXPECT_EQ(ReadText(parts.path() + "/0_m.c"), kInclude + functions.substr(0, second - 1));
    EXPECT_EQ(ReadText(parts.path() + "/1_m.c"), kInclude + functions.substr(second - 1, third - second));
    EXPECT_EQ(ReadText(parts.path() + "/2_m.c"), kInclude + functions.substr(third - 1));
}

TEST(SourceSplitting, UnwritableDirectoryIsReported) {
    TempDir dir;
    std::string missing = dir.path() + "/missing";
    std::string failed;
    EXPECT_EQ(Generator::SplitAndWriteCCode(Function("f", 10), "m", missing, 5000, &failed), 1u);
    EXPECT_EQ(failed, missing + "/m.c");

    failed.clear();
    // 30 + 30 exceeds the budget of 40, so a full write would take two parts; the count of 1 shows
    // that the second is not tried.
    std::string code = Lines(40) + Function("a", 30) + Function("b", 30);
    // A part that cannot be opened takes the rest of the groups: one attempt.
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", missing, 40, &failed), 1u);
    EXPECT_EQ(failed, missing + "/0_m.c");

    // Without the out-parameter the call still returns normally.
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", missing, 40), 1u);
}

TEST(SourceSplitting, LaterPartThatCannotBeWrittenIsReported) {
    TempDir dir;
    // A directory in the way of part 1 makes its open fail.
    ASSERT_TRUE(tw::common::create_directories(dir.path() + "/1_m.c"));
    std::string failed;
    std::string code = Lines(1) + Function("a", 30) + Function("b", 30) + Function("c", 30);
    // The failed open of part 1 is counted, part 0 stays on disk, and c gets no part 2 although
    // the budget of 40 would have given it one.
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", dir.path(), 40, &failed), 2u);
    EXPECT_EQ(failed, dir.path() + "/1_m.c");
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + Function("a", 30));
}

}  // namespace

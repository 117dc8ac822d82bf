/*
 * Checks how a C text is cut into files: a short text goes unchanged to `m.c`, other texts go to
 * `0_m.c`, `1_m.c` and so on, each part opening with the include of `m.h`. Lines are gathered into
 * groups that end where the brace depth returns to zero, and a group that would lift the part's
 * line total above the budget begins the next part. The tests write into temporary directories,
 * read the files back and compare names, bytes, the returned count and the reported path. The
 * first tests pin the scanner, which finds the function starts itself, to literal results. The
 * later ones take the scanner as the reference and require the same outcome when the starts are
 * passed in, with the text given whole or in pieces.
 */
#include "codegen/codegen.h"
#include "gen/generator.h"
#include "gen/source_splitting.h"
#include "tests/codegen/test_files.h"
#include "tests/codegen/translated_module.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using gomra::gen::Generator;
using halvarn::testing_files::ListSorted;
using halvarn::testing_files::ReadText;
using halvarn::testing_files::TempDir;

// A function of exactly `lines` lines (at least 2): header, body, "}".
std::string Function(const std::string& name, size_t lines) {
    std::string text = "void " + name + "(GuestContext* ctx) {\n";
    // Counting from 2 leaves room for the header and the closing brace, so `lines` of 2 gives no
    // body line and 3000 gives 2998.
    for (size_t i = 2; i < lines; ++i) text += "    ctx->x[0] = 1;\n";
    text += "}\n";
    return text;
}

// The default line holds no brace and does not begin with "void ", so it serves as preamble and
// can neither start nor close a group.
std::string Lines(size_t count, const std::string& line = "// filler") {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += line + "\n";
    return text;
}

// The head expected in numbered parts only; a text kept as the single `m.c` gets no include line.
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

// GoogleTest finds this overload through the argument's type and prints the short row name instead
// of the struct's raw bytes.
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

// The rows sit on the edges of the single-file rule. Exactly 100 lines still fit, while 101 lines
// are split in a test below. The indented row fails the check for "void " at column 0, and the
// declaration passes that check but is ruled out by its closing semicolon.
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
    std::string body = Function("f", 40) + "\n" + Function("g", 6) + "\n";
    std::string code = Lines(32) + body;
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", dir.path(), 5000), 1u);
    EXPECT_EQ(ListSorted(dir.path()), std::vector<std::string>{"0_m.c"});
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + body);
}

// Five lines in total, so only the position of the "static void " line after the filler can cause
// the split.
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

// With no start line to cut at, nothing counts as preamble, so the filler itself must reach the
// part file.
TEST(SourceSplitting, NoStartLineAboveHundredLinesSplitsFromLineZero) {
    TempDir dir;
    std::string code = Lines(150);
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", dir.path(), 5000), 1u);
    // Brace-free lines never close a group, so all 150 lines form one.
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + code);
}

// The tail has no brace to close it, so its group ends with the text. The expected bytes also show
// that no line end is added after it.
TEST(SourceSplitting, FinalLineWithoutLineEnd) {
    TempDir dir;
    std::string code = Lines(120) + Function("f", 3) + "int tail;";
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", dir.path(), 5000), 1u);
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + Function("f", 3) + "int tail;");
}

TEST(SourceSplitting, GroupsOf3000_3001_3001_1) {
    TempDir dir;
    std::string a = Function("a", 3000), b = Function("b", 3001), c = Function("c", 3001), d = "\n";
    // With a budget of 5000, 3000 + 3001 = 6001 opens part 1 and restarts the total at 3001. The
    // third function gives 6002 and opens part 2, where the last empty line brings the total to
    // only 3002 and stays.
    EXPECT_EQ(Generator::SplitAndWriteCCode(Lines(5) + a + b + c + d, "m", dir.path(), 5000), 3u);
    EXPECT_EQ(ListSorted(dir.path()), (std::vector<std::string>{"0_m.c", "1_m.c", "2_m.c"}));
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + a);
    EXPECT_EQ(ReadText(dir.path() + "/1_m.c"), kInclude + b);
    EXPECT_EQ(ReadText(dir.path() + "/2_m.c"), kInclude + c + d);
}

// Part 0 is opened with its include before any group is measured. The 7000 lines then exceed the
// budget at once and move to part 1, so the count is 2 although there is only one group.
TEST(SourceSplitting, FirstGroupAboveBudgetLeavesPartZeroWithTheIncludeOnly) {
    TempDir dir;
    std::string big = Function("big", 7000);
    EXPECT_EQ(Generator::SplitAndWriteCCode(Lines(2) + big, "m", dir.path(), 5000), 2u);
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude);
    EXPECT_EQ(ReadText(dir.path() + "/1_m.c"), kInclude + big);
}

// The comparison is strictly greater: 50 + 50 = 100 stays in part 0, and the two lines of `c` make
// 102 and open part 1.
TEST(SourceSplitting, GroupsExactlyAtTheBudgetShareAPart) {
    TempDir dir;
    std::string a = Function("a", 50), b = Function("b", 50), c = Function("c", 1 + 1);
    EXPECT_EQ(Generator::SplitAndWriteCCode(Lines(1) + a + b + c, "m", dir.path(), 100), 2u);
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + a + b);
    EXPECT_EQ(ReadText(dir.path() + "/1_m.c"), kInclude + c);
}

TEST(SourceSplitting, PartNamesCountPastNine) {
    TempDir dir;
    std::string code = Lines(1);
    // Two functions make 120 lines, above the budget of 100, so each of the 12 gets a part of its
    // own.
    for (int i = 0; i < 12; ++i) code += Function("f" + std::to_string(i), 60);
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", dir.path(), 100), 12u);
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) expected.push_back(std::to_string(i) + "_m.c");
    // The names must be ordered as text to match the directory listing, which puts `10_m.c` before
    // `1_m.c` because '0' sorts before '_'.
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
    // The first group is four lines and fills the budget of 4 exactly; the next two lines make 6
    // and open part 1. Had `f` closed a group by itself, the cut would fall elsewhere.
    EXPECT_EQ(Generator::SplitAndWriteCCode(Lines(2) + first + second, "m", dir.path(), 4), 2u);
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + first);
    EXPECT_EQ(ReadText(dir.path() + "/1_m.c"), kInclude + second);
}

// The module text of the code generator: the preamble reaches no file, each
// function is one group, so part files hold exactly the functions.
TEST(SourceSplitting, GeneratedModuleTextSplitsIntoWholeFunctions) {
    tw::ir::IRBuilder builder;
    tw::ir::Module module;
    // The addresses show up in hexadecimal in the generated names, which is how the searches for
    // `fn_m_100`, `fn_m_200` and `fn_m_300` below find the functions.
    for (uint64_t address : {0x100ull, 0x200ull, 0x300ull}) {
        // The module holds each function twice, as the owning pointer and as a plain pointer to
        // the same object in `functions`; blocks follow the same pattern, so both lists have to be
        // filled.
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
    // Stops the test here if the name is not found, because `substr` with `npos` would throw.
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
    // Traced with the budget of 25: 23 lines go to part 0, 23 + 24 = 47 opens part 1, 24 + 24 = 48
    // opens part 2, and 24 + 1 = 25 is not above the budget.
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", parts.path(), 25), 3u);
    // The cuts lie one byte before the next "void ", because the empty line there already belongs
    // to the following group. Part 1 thus runs from `second - 1` up to `third - 1`, a length of
    // `third - second`.
    EXPECT_EQ(ReadText(parts.path() + "/0_m.c"), kInclude + functions.substr(0, second - 1));
    EXPECT_EQ(ReadText(parts.path() + "/1_m.c"), kInclude + functions.substr(second - 1, third - second));
    EXPECT_EQ(ReadText(parts.path() + "/2_m.c"), kInclude + functions.substr(third - 1));
}

TEST(SourceSplitting, UnwritableDirectoryIsReported) {
    TempDir dir;
    std::string missing = dir.path() + "/missing";
    std::string failed;
    // The result counts the file that was attempted, so it is 1 even though nothing could be
    // written; only `failed` tells the caller about the error.
    EXPECT_EQ(Generator::SplitAndWriteCCode(Function("f", 10), "m", missing, 5000, &failed), 1u);
    EXPECT_EQ(failed, missing + "/m.c");

    // Cleared so that the path checked next can only come from the second call.
    failed.clear();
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
    // Function `a` fits part 0 and `b` makes 60 lines, above 40, which leads to the blocked part
    // 1. Function `c` would call for a part 2 by the same sum, but the count stays at 2 because no
    // part is tried after a failed one.
    EXPECT_EQ(Generator::SplitAndWriteCCode(code, "m", dir.path(), 40, &failed), 2u);
    EXPECT_EQ(failed, dir.path() + "/1_m.c");
    EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + Function("a", 30));
}

// Splitting at the function starts code generation reports must write what
// the scanner writes, whole or fed in pieces of any size.

// What one splitting call leaves behind: its result, the failed path (relative
// to the directory) and every file with its bytes.
struct SplitOutcome {
    uint64_t count = 0;
    std::string failed;
    std::vector<std::pair<std::string, std::string>> files;
    // Compares the count, the path and the files in order; the files are collected through the
    // sorted listing, so equal directories give equal vectors.
    bool operator==(const SplitOutcome&) const = default;
};

// Used by GoogleTest for failure messages. It prints sizes instead of contents, since some of the
// texts run to thousands of lines.
std::ostream& operator<<(std::ostream& out, const SplitOutcome& outcome) {
    out << outcome.count << " files, failed '" << outcome.failed << "':";
    for (const auto& [name, bytes] : outcome.files) out << " " << name << " (" << bytes.size() << " bytes)";
    return out;
}

// Starts where code generation reports them: lines that begin "void " and
// end with "{".
std::vector<uint64_t> StartsOf(const std::string& text) {
    // Byte offsets counted from the beginning of the whole text, in ascending order. "static void
    // " lines are not listed, so the texts compared through this helper use plain "void "
    // functions.
    std::vector<uint64_t> starts;
    for (size_t line = 0; line < text.size();) {
        size_t end = text.find('\n', line);
        if (end == std::string::npos) end = text.size();
        if (text.compare(line, 5, "void ") == 0 && end > line && text[end - 1] == '{') starts.push_back(line);
        // Steps over the line end. When the last line has none, `end` is the text size and this
        // value lies past it, which ends the loop.
        line = end + 1;
    }
    return starts;
}

// Selects the entry point under test: `SplitAndWriteCCode` with its own search for starts,
// `SplitAndWriteCCodeAt` with the starts given, or a `SourceSplitter` fed by repeated `append`
// calls.
enum class Feed { Scanner, Whole, Pieces };

// `directory` below a fresh temporary directory: "" for the directory itself.
SplitOutcome Split(const std::string& code, const std::vector<uint64_t>& starts, uint64_t budget, Feed feed,
                   size_t piece_bytes = 0, const std::string& directory = "") {
    TempDir dir;
    const std::string target = directory.empty() ? dir.path() : dir.path() + "/" + directory;
    SplitOutcome outcome;
    if (feed == Feed::Scanner) {
        outcome.count = Generator::SplitAndWriteCCode(code, "m", target, budget, &outcome.failed);
    } else if (feed == Feed::Whole) {
        outcome.count = gomra::gen::SplitAndWriteCCodeAt(code, starts, "m", target, budget, &outcome.failed);
    } else {
        tw::common::OutputFile file(4096);
        gomra::gen::SourceSplitter splitter("m", target, budget, file);
        // `piece_bytes` must be above zero for this feed, because the default of 0 would never
        // advance the offset. The view's `substr` shortens the last piece to what is left.
        for (size_t offset = 0; offset < code.size(); offset += piece_bytes) {
            // The complete list goes in with every piece, and its offsets refer to the whole text,
            // not to the piece.
            splitter.append(std::string_view(code).substr(offset, piece_bytes), starts);
        }
        // The count and the failed path are taken only after the last piece. For an empty text
        // this is the only call the splitter gets.
        outcome.count = splitter.finish(&outcome.failed);
    }
    // Each call works in its own temporary directory, so that prefix is cut off to make outcomes
    // comparable; a missing directory leaves "/missing/m.c", for example.
    if (!outcome.failed.empty()) outcome.failed = outcome.failed.substr(dir.path().size());
    // A target that does not exist has nothing to list, so `files` stays empty for the
    // missing-directory cases.
    if (tw::common::path_kind(target) == tw::common::PathKind::Directory) {
        for (const std::string& name : ListSorted(target)) outcome.files.emplace_back(name, ReadText(target + "/" + name));
    }
    return outcome;
}

// Runs the scanner once as the reference, then the other two feeds with the same text, starts and
// budget.
void ExpectSameAsScanner(const std::string& code, uint64_t budget, const std::string& directory = "") {
    const std::vector<uint64_t> starts = StartsOf(code);
    const SplitOutcome expected = Split(code, starts, budget, Feed::Scanner, 0, directory);
    EXPECT_EQ(Split(code, starts, budget, Feed::Whole, 0, directory), expected) << "whole, budget " << budget;
    // Pieces of one byte put a boundary inside every "void " and between all lines, 2 and 7 shift
    // the boundaries around, and 4096 takes the short texts in a single call.
    for (size_t piece_bytes : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
        EXPECT_EQ(Split(code, starts, budget, Feed::Pieces, piece_bytes, directory), expected)
            << "pieces of " << piece_bytes << ", budget " << budget;
    }
}

struct StartsCase {
    const char* name;
    std::string code;
    // One text is run with several budgets, so that the cuts move while the groups stay the same.
    std::vector<uint64_t> budgets;
};

void PrintTo(const StartsCase& row, std::ostream* out) { *out << row.name; }

class SplitAtStarts : public testing::TestWithParam<StartsCase> {};

TEST_P(SplitAtStarts, WritesWhatTheScannerWrites) {
    for (uint64_t budget : GetParam().budgets) ExpectSameAsScanner(GetParam().code, budget);
}

// Budgets are chosen around group sums. In `PreambleThenFunctions` the groups are 40, 7, 21 and 1
// lines: a budget of 47 keeps the first two together, 46 moves the second to part 1, and 20 is
// already below the first group, which leaves part 0 with the include only.
const StartsCase kStartsCases[] = {
    {"Empty", "", {5000}},
    {"PreambleWithoutFunctions", Lines(32), {5000, 1}},
    {"LongTextWithoutFunctions", Lines(150), {5000, 10}},
    {"FunctionAtLineZeroFitsOneFile", Function("f", 80) + "\n", {5000}},
    {"FunctionAtLineZeroAboveHundredLines", Function("f", 101) + "\n", {5000, 50}},
    {"PreambleThenFunctions", Lines(32) + Function("a", 40) + "\n" + Function("b", 6) + "\n" + Function("c", 20) + "\n",
     {5000, 47, 46, 20, 1}},
    {"SeveralEmptyLinesBetweenAndAfter", Lines(3) + Function("a", 10) + "\n\n\n" + Function("b", 10) + "\n\n",
     {5000, 12, 11, 1}},
    {"NoEmptyLineBetweenFunctions", Lines(2) + Function("a", 30) + Function("b", 30) + Function("c", 30), {5000, 40}},
    {"Groups3000_3001_3001_1", Lines(5) + Function("a", 3000) + Function("b", 3001) + Function("c", 3001) + "\n",
     {5000}},
    {"FirstGroupAboveBudget", Lines(2) + Function("big", 7000) + "\n", {5000}},
};

INSTANTIATE_TEST_SUITE_P(Table, SplitAtStarts, testing::ValuesIn(kStartsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SplitAtStarts, GeneratedTextStreamedFromCodeGeneration) {
    halvarn::testing_files::TranslatedModule translated(4, 1500);
    tw::codegen::CodegenOptions options;
    options.module_name = "m";
    std::vector<uint64_t> starts;
    // Generation reports its function starts through this pointer, so the vector has to stay alive
    // during the call.
    options.function_starts = &starts;
    const std::string code = tw::codegen::GenerateC(translated.module, options).value();
    // Ties the two sources of starts together: what generation reports must equal what the helper
    // reads from the text, or the hand-written cases would test other offsets than real output
    // has.
    ASSERT_EQ(starts, StartsOf(code));
    // The budgets run from 1, which any function exceeds, to the largest value, which no line
    // total can exceed.
    for (uint64_t budget : {uint64_t{1}, uint64_t{40}, uint64_t{3000}, uint64_t{5000}, UINT64_MAX}) {
        EXPECT_EQ(Split(code, starts, budget, Feed::Whole), Split(code, starts, budget, Feed::Scanner)) << budget;
        for (size_t piece_bytes : {size_t{1}, size_t{4096}}) {
            // Each generation numbers the lowering's temporaries anew, so the
            // scanner gets the streamed text itself.
            TempDir dir;
            tw::common::OutputFile file;
            gomra::gen::SourceSplitter splitter("m", dir.path(), budget, file);
            std::vector<uint64_t> streamed_starts;
            // Each run reports into a fresh list, which leaves `starts` in step with `code` for
            // the budgets still to come.
            options.function_starts = &streamed_starts;
            std::string buffer;
            std::string streamed_text;
            ASSERT_TRUE(tw::codegen::StreamC(
                translated.module, options, buffer,
                [&](std::string_view piece) {
                    streamed_text.append(piece);
                    // The callback passes the same list that generation is reporting into, so an
                    // `append` sees the starts known at that moment, not a finished list as in the
                    // other tests.
                    splitter.append(piece, streamed_starts);
                },
                piece_bytes));
            SplitOutcome streamed;
            // The path is stored in full here, unlike in `Split`, so the comparison below holds
            // only if neither side reports a failure.
            streamed.count = splitter.finish(&streamed.failed);
            for (const std::string& name : ListSorted(dir.path())) {
                streamed.files.emplace_back(name, ReadText(dir.path() + "/" + name));
            }
            EXPECT_EQ(streamed, Split(streamed_text, streamed_starts, budget, Feed::Scanner))
                << "budget " << budget << ", pieces of " << piece_bytes;
        }
    }
}

TEST(SplitAtStarts, FailuresAsTheScannerReportsThem) {
    const std::string small = Function("f", 10) + "\n";
    const std::string parts = Lines(40) + Function("a", 30) + "\n" + Function("b", 30) + "\n";
    // A missing directory: the single file, or the first part, never opens.
    ExpectSameAsScanner(small, 5000, "missing");
    ExpectSameAsScanner(parts, 40, "missing");

    // A directory in the way of part 1: part 0 is written, part 1 takes the
    // rest of the groups and no part follows it.
    const std::string three = Lines(1) + Function("a", 30) + "\n" + Function("b", 30) + "\n" + Function("c", 30) + "\n";
    const std::vector<uint64_t> starts = StartsOf(three);
    // The three feeds are written out here because `Split` creates its own directory and leaves no
    // chance to place the obstacle first.
    for (Feed feed : {Feed::Scanner, Feed::Whole, Feed::Pieces}) {
        TempDir dir;
        ASSERT_TRUE(tw::common::create_directories(dir.path() + "/1_m.c"));
        std::string failed;
        uint64_t count = 0;
        if (feed == Feed::Scanner) {
            count = Generator::SplitAndWriteCCode(three, "m", dir.path(), 40, &failed);
        } else if (feed == Feed::Whole) {
            count = gomra::gen::SplitAndWriteCCodeAt(three, starts, "m", dir.path(), 40, &failed);
        } else {
            tw::common::OutputFile file;
            gomra::gen::SourceSplitter splitter("m", dir.path(), 40, file);
            for (size_t offset = 0; offset < three.size(); offset += 5) {
                splitter.append(std::string_view(three).substr(offset, 5), starts);
            }
            count = splitter.finish(&failed);
        }
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(failed, dir.path() + "/1_m.c");
        // The `1_m.c` in the listing is the blocking directory itself; the absence of `2_m.c`
        // shows that no later part was begun.
        EXPECT_EQ(ListSorted(dir.path()), (std::vector<std::string>{"0_m.c", "1_m.c"}));
        // The empty line after `a` is missing from part 0 because it opens the group of `b`, whose
        // 31 lines bring the total to 61 and go to part 1.
        EXPECT_EQ(ReadText(dir.path() + "/0_m.c"), kInclude + Function("a", 30));
    }
}

}  // namespace

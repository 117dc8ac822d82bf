// The progress line: its text, when it is drawn, the library callbacks that
// feed it (which must not change what they produce), and halvarn-gen showing
// it on a terminal and never in redirected output.

#include "codegen/codegen.h"
#include "common/file_io.h"
#include "common/span.h"
#include "gen/progress_line.h"
#include "tests/codegen/test_files.h"
#include "fixtures/nso_writer.h"
#include "tests/tools/run_program.h"
#include "translator/translator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace {

using gomra::gen::ProgressLine;
using halvarn::testing_files::ReadText;
using halvarn::testing_files::TempDir;
using halvarn::testing_programs::ErrorStream;
using halvarn::testing_programs::run_program;

// One row of the table below. Done and total give the percentage, bytes and seconds give the rate,
// and expected is the whole line. The name becomes the last part of the test's name, so it must be
// unique and hold no spaces or punctuation.
struct FormatCase {
    const char* name;
    uint64_t done;
    uint64_t total;
    uint64_t bytes;
    double seconds;
    const char* expected;
};

class ProgressFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(ProgressFormat, Text) {
    const FormatCase& test_case = GetParam();
    EXPECT_EQ(ProgressLine::format("[Generator] Translating main", "words", test_case.done, test_case.total,
                                   test_case.bytes, test_case.seconds),
              test_case.expected);
}

// The rate is bytes / seconds / 1000000, to one decimal. In Done, 1048576 bytes in 0.1 s are
// 10485760 per second, shown as 10.5; units of 1048576 would give 10.0. An exact half goes up:
// 1.25 must read 1.3, while a plain "%.1f" usually prints 1.2. The percentage is cut, never
// rounded up, and stops at 100 when done passes the total. A total of zero counts as finished, and
// zero seconds give 0.0 instead of a division by zero.
INSTANTIATE_TEST_SUITE_P(
    Progress, ProgressFormat,
    testing::Values(
        FormatCase{"Start", 0, 262144, 0, 0.0, "[Generator] Translating main: 0% of 262144 words, 0.0 MB/s"},
        FormatCase{"NoRateBeforeWork", 0, 262144, 5000, 0.5, "[Generator] Translating main: 0% of 262144 words, 0.0 MB/s"},
        FormatCase{"Half", 131072, 262144, 524288, 0.5, "[Generator] Translating main: 50% of 262144 words, 1.0 MB/s"},
        // 99.9996% is still 99: the line shows 100 only when everything is done.
        FormatCase{"AlmostDone", 262143, 262144, 1048572, 1.0,
                   "[Generator] Translating main: 99% of 262144 words, 1.0 MB/s"},
        FormatCase{"Done", 262144, 262144, 1048576, 0.1, "[Generator] Translating main: 100% of 262144 words, 10.5 MB/s"},
        FormatCase{"RateRoundsToTenths", 1, 4, 1250000, 1.0, "[Generator] Translating main: 25% of 4 words, 1.3 MB/s"},
        FormatCase{"NothingToDo", 0, 0, 0, 0.0, "[Generator] Translating main: 100% of 0 words, 0.0 MB/s"},
        FormatCase{"PastTheTotal", 9, 4, 36, 1.0, "[Generator] Translating main: 100% of 4 words, 0.0 MB/s"}),
    [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

// Everything a ProgressLine wrote into a temporary file.
std::string Written(std::FILE* stream) {
    // The stream was last written to, and C requires a flush or a seek before it may be read. The
    // loop reads up to the end of the file, which leaves the position there, so a test can draw
    // again afterwards and the new text lands behind the old.
    std::fflush(stream);
    std::string text;
    std::rewind(stream);
    for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream)) text += static_cast<char>(c);
    return text;
}

// The terminal sequence that clears from the cursor to the end of the line. Printed after a text,
// it removes what a longer earlier text left behind; printed after a bare carriage return, it
// empties the line.
constexpr const char* kErase = "\x1b[K";

TEST(ProgressLineDrawing, DisabledWritesNothing) {
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    {
        // The inner block ends the line's life before the file is read, so anything the destructor
        // wrote would be caught too.
        ProgressLine line(stream, "[Generator] Translating main", "words", false);
        line.update(0, 10, 0);
        line.update(10, 10, 40);
        line.finish();
    }
    EXPECT_EQ(Written(stream), "");
    std::fclose(stream);
}

TEST(ProgressLineDrawing, FirstAndLastAreDrawnThenErased) {
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    ProgressLine line(stream, "[Generator] Translating main", "words", true);
    // The first update draws at once. With no bytes the rate is 0.0 however much time has passed,
    // so the whole text can be compared.
    line.update(0, 10, 0);
    const std::string first = std::string("\r[Generator] Translating main: 0% of 10 words, 0.0 MB/s") + kErase;
    EXPECT_EQ(Written(stream), first);
    // Too soon after the first drawing: not redrawn.
    line.update(5, 10, 20);
    EXPECT_EQ(Written(stream), first);
    // Reaching the total draws at once, although the update to 5 just before was held back.
    // Without this exception a fast job would end with an old percentage on the screen.
    line.update(10, 10, 40);
    std::string text = Written(stream);
    ASSERT_GT(text.size(), first.size());
    std::string last = text.substr(first.size());
    // Only the text before the rate is compared, since 40 bytes over the time really elapsed give
    // a different number on each run.
    EXPECT_EQ(last.rfind("\r[Generator] Translating main: 100% of 10 words, ", 0), 0u) << last;
    EXPECT_EQ(last.substr(last.size() - 3), kErase);
    // The same count again is not drawn twice.
    line.update(10, 10, 40);
    EXPECT_EQ(Written(stream), text);
    line.finish();
    EXPECT_EQ(Written(stream), text + "\r" + kErase);
    // A second finish (the destructor's) erases nothing more.
    line.finish();
    EXPECT_EQ(Written(stream), text + "\r" + kErase);
    std::fclose(stream);
}

TEST(ProgressLineDrawing, FinishWithoutDrawingWritesNothing) {
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    // The temporary is destroyed at the end of this statement, so both the explicit finish and the
    // destructor have run before the file is read. Neither may erase a line that was never drawn,
    // as that would wipe whatever else stands there.
    ProgressLine(stream, "label", "words", true).finish();
    EXPECT_EQ(Written(stream), "");
    std::fclose(stream);
}

TEST(ProgressLineDrawing, FilesAreNoTerminal) {
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(gomra::gen::IsTerminal(stream));
    EXPECT_FALSE(gomra::gen::IsTerminal(nullptr));
    std::fclose(stream);
}

// n words of "add x0, x0, #1".
std::vector<uint8_t> AddWords(size_t count) {
    std::vector<uint8_t> code;
    code.reserve(count * 4);
    // The instruction word is 0x91000400, stored lowest byte first.
    for (size_t index = 0; index < count; ++index) code.insert(code.end(), {0x00, 0x04, 0x00, 0x91});
    return code;
}

TEST(ProgressCallbacks, TranslationReportsWordsAndKeepsItsResult) {
    const std::vector<uint8_t> code = AddWords(40000);
    tw::translator::TranslateOptions options;
    options.base_address = 0x7100000000ULL;
    // The run without a callback comes first and serves as the reference. The second run differs
    // from it only in having the callback set.
    auto plain = tw::translator::Translate(tw::common::span(code.data(), code.size()), options);
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    options.progress = [&reports](uint64_t done, uint64_t total) { reports.emplace_back(done, total); };
    auto watched = tw::translator::Translate(tw::common::span(code.data(), code.size()), options);
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(watched.has_value());
    EXPECT_EQ((*watched)->to_json(), (*plain)->to_json());
    // One report at the start, one after each 16384 words, and one at the end. For 40000 words the
    // marks are 16384 and 32768; the next, 49152, lies past the end, so the final report gives
    // 40000 itself.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {
        {0, 40000}, {16384, 40000}, {32768, 40000}, {40000, 40000}};
    EXPECT_EQ(reports, expected);
}

TEST(ProgressCallbacks, EmptyCodeReportsOnlyTheEnd) {
    tw::translator::TranslateOptions options;
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    options.progress = [&reports](uint64_t done, uint64_t total) { reports.emplace_back(done, total); };
    ASSERT_TRUE(tw::translator::Translate(tw::common::span(), options).has_value());
    // With no words the start and the end are the same moment, and it must be reported once, not
    // twice.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{0, 0}};
    EXPECT_EQ(reports, expected);
}

TEST(ProgressCallbacks, CodeGenerationReportsInstructionsAndKeepsItsText) {
    const std::vector<uint8_t> code = AddWords(20000);
    tw::translator::TranslateOptions translate_options;
    auto module = tw::translator::Translate(tw::common::span(code.data(), code.size()), translate_options);
    ASSERT_TRUE(module.has_value());
    // The added words contain no branch, so the code is expected to be a single block of a single
    // function. The count of that block is then the total that the reports must name.
    const uint64_t instruction_count = (*module)->functions[0]->blocks[0]->instructions.size();

    tw::codegen::CodegenOptions options;
    options.module_name = "main";
    auto plain = tw::codegen::GenerateC(**module, options);
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> reports;
    options.progress = [&reports](uint64_t done, uint64_t total, uint64_t bytes) {
        reports.emplace_back(done, total, bytes);
    };
    auto watched = tw::codegen::GenerateC(**module, options);
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(watched.has_value());
    EXPECT_EQ(*watched, *plain);

    ASSERT_EQ(reports.size(), 3u);  // the start, 16384 instructions, the end
    EXPECT_EQ(std::get<0>(reports[0]), 0u);
    EXPECT_EQ(std::get<1>(reports[0]), instruction_count);
    EXPECT_GT(std::get<2>(reports[0]), 0u);  // the preamble is written first
    EXPECT_EQ(std::get<0>(reports[1]), 16384u);
    // The third value is the size of the text written so far. It is still below the full size here
    // and equals it in the last report.
    EXPECT_LT(std::get<2>(reports[1]), watched->size());
    EXPECT_EQ(reports[2], std::make_tuple(instruction_count, instruction_count, uint64_t{watched->size()}));
}

// halvarn-gen on a game whose main module has `words` words of code. Every
// required key is present, so standard error holds only the two lines around
// the translation.
class GeneratorRun {
public:
    explicit GeneratorRun(size_t words) {
        const std::string root = dir_.path();
        // Fatal assertions cannot be used in a constructor, because they return from the function.
        // A failed step here marks the test as failed, but the setup goes on.
        EXPECT_TRUE(tw::common::create_directories(root + "/exefs"));
        EXPECT_TRUE(tw::common::create_directories(root + "/romfs"));
        halvarn::support::NsoFixture fixture;
        fixture.segments[0].bytes = AddWords(words);
        EXPECT_TRUE(halvarn::support::write_nso_file(root + "/exefs/main", fixture));
        std::string keys;
        for (const char* name : {"titlekek_source", "header_key_source", "key_area_key_application_00"}) {
            keys += std::string(name) + " = 00112233445566778899aabbccddeeff\n";
        }
        for (int index = 0; index < 16; ++index) {
            char name[32];
            // The index is written as two upper-case hex digits, so the names run from
            // master_key_00 to master_key_0F, and index 10 gives master_key_0A.
            std::snprintf(name, sizeof name, "master_key_%02X", index);
            keys += std::string(name) + " = 00112233445566778899aabbccddeeff\n";
        }
        EXPECT_TRUE(tw::common::write_file(root + "/prod.keys", keys));
    }

    // The relative paths work because run_program changes into the game's directory before it
    // starts the program. For the same reason a relative HALVARN_GEN_PATH would be looked up
    // there. A different `out` for each run keeps the results of both runs side by side for
    // comparison.
    halvarn::testing_programs::ProgramResult run(ErrorStream stream, const std::string& out) {
        return run_program(HALVARN_GEN_PATH,
                           {"--exefs", "exefs", "--romfs", "romfs", "--keys", "prod.keys", "--out", out},
                           dir_.path(), stream);
    }

    const std::string& dir() const { return dir_.path(); }

private:
    TempDir dir_;
};

// 262144 words of four bytes are 1048576 bytes. The two tests below treat this as the exact limit:
// this many words show the line, one word fewer does not. If the generator's limit moves, this
// value must move with it.
constexpr size_t kLargeModuleWords = 256 * 1024;  // 1 MiB of code: large enough for the line

TEST(ProgressOnTerminal, LargeModuleShowsTheLineOnlyOnATerminal) {
    if (!halvarn::testing_programs::terminal_available()) GTEST_SKIP() << "no pseudo terminal on this machine";
    GeneratorRun game(kLargeModuleWords);
    auto piped = game.run(ErrorStream::File, "out_log");
    // A run that was killed for taking too long has exit code -1 and stops the test here as well.
    ASSERT_EQ(piped.exit_code, 0) << piped.standard_error;
    // Comparing the whole text proves that no carriage return or erase sequence reached the file.
    EXPECT_EQ(piped.standard_error,
              "[Generator] Calling translator with 1048576 bytes\n"
              "[Generator] Translator returned\n");

    auto terminal = game.run(ErrorStream::Terminal, "out_tty");
    ASSERT_EQ(terminal.exit_code, 0) << terminal.standard_error;
    // Only the opening is compared exactly. How many drawings follow, and with which rates,
    // depends on the machine's speed, so the later checks search for pieces that must appear
    // somewhere.
    const std::string& shown = terminal.standard_error;
    // The terminal turns each line end into a carriage return and a line feed.
    EXPECT_EQ(shown.rfind("[Generator] Calling translator with 1048576 bytes\r\n"
                          "\r[Generator] Translating main: 0% of 262144 words, 0.0 MB/s\x1b[K",
                          0),
              0u)
        << shown;
    EXPECT_NE(shown.find("\r[Generator] Translating main: 100% of 262144 words, "), std::string::npos) << shown;
    // The line is erased before the next message is printed; otherwise the message would be
    // written over the remains of the progress text.
    EXPECT_NE(shown.find("\r\x1b[K[Generator] Translator returned\r\n"), std::string::npos) << shown;
    // The first report of code generation already carries the bytes of the preamble, yet the rate
    // must read 0.0 because no instruction is done.
    EXPECT_NE(shown.find("\r[Generator] Generating C for main: 0% of 262144 IR instructions, 0.0 MB/s\x1b[K"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\r[Generator] Generating C for main: 100% of 262144 IR instructions, "), std::string::npos)
        << shown;
    // The line is erased at the end: the last thing on the terminal is the erasure.
    EXPECT_EQ(shown.substr(shown.size() - 4), std::string("\r") + kErase) << shown;

    // Standard output and every generated file are the same either way.
    std::string output = terminal.standard_output;
    // The output directory's name is the one permitted difference in standard output. Both names
    // have seven characters, and the replacement does not contain the text searched for, so the
    // search can go on from the same place and still ends.
    for (size_t at = output.find("out_tty"); at != std::string::npos; at = output.find("out_tty", at)) {
        output.replace(at, 7, "out_log");
    }
    EXPECT_EQ(output, piped.standard_output);
    for (const char* name : {"main/0_main.c", "main/main.h", "registration.h", "main.c"}) {
        EXPECT_EQ(ReadText(game.dir() + "/out_tty/" + name), ReadText(game.dir() + "/out_log/" + name)) << name;
    }
    // Comparing the listings also catches a file that only one of the two runs created.
    EXPECT_EQ(halvarn::testing_files::ListSorted(game.dir() + "/out_tty/main"),
              halvarn::testing_files::ListSorted(game.dir() + "/out_log/main"));
}

TEST(ProgressOnTerminal, SmallModuleShowsNoLine) {
    if (!halvarn::testing_programs::terminal_available()) GTEST_SKIP() << "no pseudo terminal on this machine";
    GeneratorRun game(kLargeModuleWords - 1);
    auto terminal = game.run(ErrorStream::Terminal, "out");
    ASSERT_EQ(terminal.exit_code, 0) << terminal.standard_error;
    // 262143 words are 1048572 bytes. The exact comparison leaves no room for a progress text or
    // an erasure, even on a terminal.
    EXPECT_EQ(terminal.standard_error,
              "[Generator] Calling translator with 1048572 bytes\r\n"
              "[Generator] Translator returned\r\n");
}

}  // namespace

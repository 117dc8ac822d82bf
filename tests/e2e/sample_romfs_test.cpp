// The sample RomFS that mksample-romfs writes goes through halvarn-gen: every
// shader becomes SPIR-V that spirv-dis accepts, every command buffer a replay
// source that compiles as C++17 against <vulkan/vulkan.h> and runtime/include.

#include "common/file_io.h"
#include "tests/codegen/test_files.h"
#include "fixtures/nso_writer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using halvarn::testing_files::ReadText;
using halvarn::testing_files::TempDir;

// Runs the sample tool and then the generator once for the whole suite, and lets each test examine
// the exit codes, logs and files they left behind. The setup only records the two statuses, so
// tests that need a good run assert them first. Output numbers are not assumed: PositionsByPath
// recovers them from the order of the generator's log lines, and the tests build the shader and
// replay file names from that. Standard output and error go to separate files because the tests
// search them separately.
int RunCommand(const std::string& command, const std::string& out_path, const std::string& err_path) {
    const int status = std::system((command + " >" + out_path + " 2>" + err_path).c_str());
    return status == -1 ? -1 : WEXITSTATUS(status);
}

// Resumes after each match, so the piece must not be empty or the loop would never end.
size_t Count(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

// The 0-based position of each path among the lines "<prefix><path>\n", as the
// generator numbers shader keys and replay files.
std::map<std::string, size_t> PositionsByPath(const std::string& log, const std::string& prefix) {
    std::map<std::string, size_t> positions;
    size_t position = 0;
    // With prefix "P ", the log "P a\nP b\n" gives a position 0 and b position 1. A path logged
    // twice keeps its later position, and the map then holds fewer entries than there were lines,
    // which the size checks in the tests would notice.
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        const size_t start = at + prefix.size();
        positions[log.substr(start, log.find('\n', start) - start)] = position++;
    }
    return positions;
}

// The shared state is static because GoogleTest builds a new fixture object for each test, while
// the suite setup runs once.
class SampleRomfs : public ::testing::Test {
protected:
    // One generator run over a one-module ExeFS and the sample RomFS, shared
    // by the tests below.
    static void SetUpTestSuite() {
        // A pointer ties the directory's lifetime to the suite: created here, deleted in
        // TearDownTestSuite.
        dir_ = new TempDir();
        const std::string run = dir_->path();
        // The tool runs before the generator because it writes the RomFS that the generator reads.
        tool_status_ = RunCommand(std::string(HALVARN_BINARY_DIR) + "/mksample-romfs " + run + "/romfs",
                                  run + "/tool.out", run + "/tool.err");
        tw::common::create_directories(run + "/exefs");
        // The text segment is two instructions stored as little-endian words, so 20 00 80 d2 is
        // the word 0xd2800020.
        halvarn::support::NsoFixture fixture;
        // mov x0, #1; ret
        fixture.segments[0].bytes = {0x20, 0x00, 0x80, 0xd2, 0xc0, 0x03, 0x5f, 0xd6};
        fixture.segments[1].memory_offset = 0x1000;
        fixture.segments[2].memory_offset = 0x2000;
        halvarn::support::write_nso_file(run + "/exefs/main", fixture);
        tw::common::write_file(run + "/prod.keys", "# no keys\n");
        generator_status_ = RunCommand(std::string(HALVARN_GEN_PATH) + " --exefs " + run + "/exefs --romfs " + run +
                                           "/romfs --keys " + run + "/prod.keys --out " + run + "/out",
                                       run + "/gen.out", run + "/gen.err");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Valid only between suite setup and teardown, since it dereferences dir_.
    static std::string Path(const std::string& relative) { return dir_->path() + "/" + relative; }

    static TempDir* dir_;
    static int tool_status_;
    static int generator_status_;
};

TempDir* SampleRomfs::dir_ = nullptr;
// Both statuses start at -1, so a command that never ran cannot look like a success.
int SampleRomfs::tool_status_ = -1;
int SampleRomfs::generator_status_ = -1;

TEST_F(SampleRomfs, ToolWritesEveryFileAndListsIt) {
    ASSERT_EQ(tool_status_, 0) << ReadText(Path("tool.err"));
    const std::string listing = ReadText(Path("tool.out"));
    for (const char* file : {"shader/scene.bfsha", "shader/post/bloom.bfsha", "shader/post/tonemap.bfsha",
                             "nvn/title_frame.bin", "nvn/hud_frame.bin"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(tw::common::path_kind(Path(std::string("romfs/") + file)), tw::common::PathKind::RegularFile);
        // Three leading spaces and the " (" after the name make this match a whole listing entry
        // rather than part of a longer path.
        EXPECT_NE(listing.find(std::string("   ") + file + " ("), std::string::npos) << listing;
    }
    EXPECT_TRUE(ReadText(Path("tool.err")).empty());
}

// Each bad call must exit with 1 and print a message carrying the tool's name.
TEST_F(SampleRomfs, ToolRejectsBadArguments) {
    struct Case {
        const char* label;
        std::string arguments;
    };
    const std::string file_in_the_way = Path("not-a-directory");
    // This regular file serves the last two cases: once as the target itself and once as the
    // parent of the target, where no directory can be created.
    ASSERT_TRUE(tw::common::write_file(file_in_the_way, "x"));
    const std::vector<Case> cases = {
        {"no argument", ""},
        {"two arguments", Path("a") + " " + Path("b")},
        {"unknown option", "--romfs"},
        {"a regular file as the RomFS", file_in_the_way},
        {"a directory below a regular file", file_in_the_way + "/romfs"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.label);
        // The output goes to bad.out and bad.err, which leaves tool.out and tool.err intact for
        // the other tests in whatever order they run.
        EXPECT_EQ(RunCommand(std::string(HALVARN_BINARY_DIR) + "/mksample-romfs " + test_case.arguments,
                             Path("bad.out"), Path("bad.err")),
                  1);
        EXPECT_NE(ReadText(Path("bad.err")).find("mksample-romfs: "), std::string::npos);
    }
}

TEST_F(SampleRomfs, EveryShaderBecomesSpirvThatDisassembles) {
    ASSERT_EQ(tool_status_, 0);
    ASSERT_EQ(generator_status_, 0) << ReadText(Path("gen.err"));
    const std::string log = ReadText(Path("gen.out"));
    EXPECT_EQ(Count(log, "[Generator] Found 3 shader file(s)\n"), 1u) << log;
    // Only the bare code lacks a container.
    EXPECT_EQ(Count(log, "[Generator] NVN container parse failed, trying raw Maxwell bytecode\n"), 1u) << log;
    EXPECT_EQ(Count(ReadText(Path("gen.err")), "shader"), 0u) << ReadText(Path("gen.err"));

    struct Case {
        const char* file;
        const char* entry_point;      // the stage as spirv-dis names the execution model
        std::vector<const char*> ops;  // instructions that show the code was translated
    };
    const std::vector<Case> cases = {
        {"shader/scene.bfsha", "OpEntryPoint Vertex", {"OpIAdd", "OpIMul", "OpConvertSToF", "OpFMul"}},
        {"shader/post/bloom.bfsha",
         "OpEntryPoint Fragment",
         {"OpFAdd", "OpConvertFToS", "OpConstantFalse", "OpIEqual", "OpStore"}},
        {"shader/post/tonemap.bfsha", "OpEntryPoint Fragment", {"OpFMul", "OpFAdd"}},
    };
    // The position in the log is the number in the file name: the shader on the second
    // "Processing" line is 1 and is read from main_shader_1.spv.
    const auto keys = PositionsByPath(log, "[Generator] Processing shader: ");
    // A missing or repeated path would make the map smaller than the case list.
    ASSERT_EQ(keys.size(), cases.size()) << log;
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.file);
        const auto key = keys.find(Path(std::string("romfs/") + test_case.file));
        ASSERT_NE(key, keys.end()) << log;
        const std::string module = Path("out/shaders/main_shader_" + std::to_string(key->second) + ".spv");
        const std::string listing = Path("listing.txt");
        // listing.txt is reused for each shader, so it must be read before the next pass.
        ASSERT_EQ(RunCommand("spirv-dis --no-color -o " + listing + " " + module, Path("dis.out"), Path("dis.err")), 0)
            << ReadText(Path("dis.err"));
        const std::string text = ReadText(listing);
        EXPECT_NE(text.find(test_case.entry_point), std::string::npos) << text;
        // EXPECT rather than ASSERT reports all the missing instructions of a shader in one run.
        for (const char* op : test_case.ops) EXPECT_NE(text.find(op), std::string::npos) << op << "\n" << text;
    }

    const auto cache = tw::common::read_file(Path("out/pipeline_cache.bin"));
    ASSERT_EQ(cache.status, tw::common::ReadStatus::Ok);
    // The size is asserted first because the next line indexes byte 16, which a shorter file would
    // not have.
    ASSERT_EQ(cache.bytes.size(), 20u);
    EXPECT_EQ(cache.bytes[16], 3u);
}

TEST_F(SampleRomfs, EveryCommandBufferBecomesAReplaySourceThatCompilesAsCpp17) {
    ASSERT_EQ(tool_status_, 0);
    ASSERT_EQ(generator_status_, 0) << ReadText(Path("gen.err"));
    const std::string log = ReadText(Path("gen.out"));
    EXPECT_EQ(Count(log, "[Generator] Found 2 NVN command file(s)\n"), 1u) << log;

    struct Case {
        const char* file;
        // Equals the sum of the other expectations: title_frame has 1 viewport, 1 scissor, 1 draw
        // and 2 unhandled, which makes 5, and hud_frame has 1 + 1 + 2 + 2 = 6.
        size_t commands;
        size_t viewports, scissors, draws;
        // Opcodes are in decimal, as the replay's comments print them; 4294967295 is 0xffffffff.
        std::vector<const char*> unhandled;
    };
    const std::vector<Case> cases = {
        {"nvn/title_frame.bin", 5, 1, 1, 1, {"512", "4294967295"}},
        {"nvn/hud_frame.bin", 6, 1, 1, 2, {"1536", "4294967295"}},
    };
    const auto numbers = PositionsByPath(log, "[Generator] Processing NVN commands: ");
    ASSERT_EQ(numbers.size(), cases.size()) << log;
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.file);
        const auto number = numbers.find(Path(std::string("romfs/") + test_case.file));
        ASSERT_NE(number, numbers.end()) << log;
        const std::string replay = Path("out/nvn_replay_" + std::to_string(number->second) + ".cpp");
        // The full line is matched, which ties the path, its number and the command count
        // together.
        EXPECT_EQ(Count(log, "[Generator] Generated NVN replay: " + replay + " (" +
                                 std::to_string(test_case.commands) + " commands parsed)\n"),
                  1u)
            << log;
        const std::string text = ReadText(replay);
        EXPECT_EQ(Count(text, "vkCmdSetViewport(cmd_buffer, 0, 1, &viewport);"), test_case.viewports);
        EXPECT_EQ(Count(text, "vkCmdSetScissor(cmd_buffer, 0, 1, &rect);"), test_case.scissors);
        // The opening parenthesis keeps longer names such as vkCmdDrawIndexed out of the count.
        EXPECT_EQ(Count(text, "vkCmdDraw(cmd_buffer, "), test_case.draws);
        for (const char* opcode : test_case.unhandled) {
            // The closing newline matters: without it 512 would also match an opcode such as 5120.
            EXPECT_EQ(Count(text, std::string("    // Unhandled opcode: ") + opcode + "\n"), 1u) << text;
        }
        // Only parses and type-checks, so no object is written, and -Werror turns any warning into
        // a failure.
        EXPECT_EQ(RunCommand("g++ -std=c++17 -Wall -Wextra -pedantic -Werror -fsyntax-only -I" +
                                 std::string(HALVARN_SOURCE_DIR) + "/runtime/include " + replay,
                             Path("cxx.out"), Path("cxx.err")),
                  0)
            << ReadText(Path("cxx.err"));
    }
}

}  // namespace

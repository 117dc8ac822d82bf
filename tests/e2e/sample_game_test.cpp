// The sample game's real compiled AArch64 code goes through halvarn-gen, and
// every generated file compiles and links against runtime/.

#include "common/file_io.h"
#include "tests/codegen/test_files.h"
#include "fixtures/nso_writer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <string>

namespace {

using halvarn::testing_files::kHostLinkFlags;
using halvarn::testing_files::ReadText;
using halvarn::testing_files::TempDir;
namespace fs = std::filesystem;

// Builds two C modules into AArch64 code, packs each one's instruction bytes into an NSO file and
// runs the generator over both. It then compiles every .c file found in each module's output
// directory, links the objects with the runtime library and runs the program. All commands go
// through RunCommand, which overwrites the same log each time, so the text shown on failure
// belongs to the command that failed. The steps depend on each other's files, so nearly all use
// ASSERT and stop the test at once.
int RunCommand(const std::string& command, const std::string& log) {
    int status = std::system((command + " >" + log + " 2>&1").c_str());
    // A status of -1 means system could not start a child at all; otherwise the exit code is
    // unpacked from the wait status.
    return status == -1 ? -1 : WEXITSTATUS(status);
}

// Matches do not overlap, since the search resumes after the whole piece: "aa" occurs twice in
// "aaaa". The piece must not be empty, or the search would never advance.
size_t Count(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

TEST(SampleGame, GeneratedCodeOfRealCompiledCodeBuilds) {
    TempDir dir;
    const std::string run = dir.path();
    const std::string log = run + "/log.txt";
    const std::string source = std::string(HALVARN_SOURCE_DIR);
    ASSERT_TRUE(tw::common::create_directories(run + "/exefs"));
    ASSERT_TRUE(tw::common::create_directories(run + "/romfs/shader"));
    ASSERT_TRUE(tw::common::create_directories(run + "/romfs/nvn"));

    // The module name serves three times: as the C source name, as the ExeFS file name and later
    // as the name of the generated directory and header.
    for (const std::string module : {"main", "subsdk0"}) {
        ASSERT_EQ(RunCommand("clang --target=aarch64-linux-gnu -O2 -ffreestanding -nostdlib -c " + source +
                                 "/samples/game/" + module + ".c -o " + run + "/" + module + ".o",
                             log),
                  0)
            << ReadText(log);
        // Raw binary output of .text alone drops the ELF headers, leaving just instruction bytes
        // to use as a segment.
        ASSERT_EQ(RunCommand("llvm-objcopy -O binary --only-section=.text " + run + "/" + module + ".o " + run + "/" +
                                 module + ".text",
                             log),
                  0)
            << ReadText(log);
        auto text = tw::common::read_file(run + "/" + module + ".text");
        ASSERT_EQ(text.status, tw::common::ReadStatus::Ok);
        // 64 bytes are 16 AArch64 instructions, so an empty or nearly empty extraction stops here.
        ASSERT_GT(text.bytes.size(), 64u);
        halvarn::support::NsoFixture fixture;
        fixture.segments[0].bytes = text.bytes;
        fixture.segments[0].compress = true;
        fixture.segments[1].memory_offset = 0x10000;
        fixture.segments[2].memory_offset = 0x20000;
        ASSERT_TRUE(halvarn::support::write_nso_file(run + "/exefs/" + module, fixture));
    }
    ASSERT_TRUE(tw::common::write_file(run + "/prod.keys", "# no keys\n"));
    ASSERT_EQ(RunCommand(std::string(HALVARN_GEN_PATH) + " --exefs " + run + "/exefs --romfs " + run +
                             "/romfs --keys " + run + "/prod.keys --out " + run + "/out",
                         log),
              0)
        << ReadText(log);

    const std::string out = run + "/out";
    const std::string cxx = "g++ -std=c++20 -O0 -fno-strict-aliasing -w -I" + source + "/runtime/include";
    std::string objects;
    std::string includes;
    for (const std::string module : {"main", "subsdk0"}) {
        includes += "#include \"" + module + "/" + module + ".h\"\n";
        size_t parts = 0;
        for (const auto& entry : fs::directory_iterator(out + "/" + module)) {
            if (entry.path().extension() != ".c") continue;
            std::string code = ReadText(entry.path().string());
            // Real code has compare-and-branch words, whose end label must exist.
            if (Count(code, "goto bb_1;") > 0) {
                // The label is matched as a whole line, so the goto itself cannot satisfy the
                // check.
                EXPECT_GT(Count(code, "\nbb_1:\n"), 0u);
            }
            // The module prefix keeps equal file stems in the two directories from overwriting
            // each other's objects.
            std::string object = run + "/" + module + "_" + entry.path().stem().string() + ".o";
            ASSERT_EQ(RunCommand(cxx + " -x c++ -c " + entry.path().string() + " -o " + object, log), 0)
                << entry.path() << "\n" << ReadText(log);
            objects += " " + object;
            ++parts;
        }
        // Without this, a directory holding no .c file would pass with nothing compiled.
        EXPECT_GE(parts, 1u) << module;
    }
    ASSERT_TRUE(tw::common::write_file(run + "/register_all.cpp", includes + "#include \"registration.h\"\n"
                                                                    "void register_all() { RegisterAllFunctions(); }\n"));
    ASSERT_EQ(RunCommand(cxx + " -I" + out + " -c " + run + "/register_all.cpp -o " + run + "/register_all.o", log), 0)
        << ReadText(log);
    ASSERT_EQ(RunCommand(cxx + " -x c++ -c " + out + "/main.c -o " + run + "/main.o", log), 0) << ReadText(log);
    // The archive comes after the objects because the linker takes from it just the members that
    // earlier inputs still need.
    ASSERT_EQ(RunCommand("g++ " + run + "/main.o " + run + "/register_all.o" + objects + " " + HALVARN_BINARY_DIR +
                             "/libhalvarn_runtime.a" + kHostLinkFlags + " -o " + run + "/game",
                         log),
              0)
        << ReadText(log);
    ASSERT_EQ(RunCommand(run + "/game", log), 0) << ReadText(log);
    // rfind limited to position 0 is a prefix test: the greeting must be the very first output.
    EXPECT_EQ(ReadText(log).rfind("Halvarn - Starting...\n", 0), 0u);
}

}  // namespace

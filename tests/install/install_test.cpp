// `cmake --install` into a temporary prefix, then a project outside the source
// tree finds the package, builds a game's generated output with
// halvarn_add_generated_output() and runs it, as a user's native build would.

#include "common/file_io.h"
#include "tests/codegen/test_files.h"
#include "fixtures/nso_writer.h"
#include "tests/tools/run_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using halvarn::testing_files::ReadText;
using halvarn::testing_files::TempDir;
using halvarn::testing_programs::run_program;
using halvarn::testing_programs::run_shell;

std::string Quote(const std::string& text) { return "'" + text + "'"; }

// nop; add x0, x0, #1; cbz x0, +8; ret; mov x1, #2; ret
const std::vector<uint8_t> kCode = {0x1f, 0x20, 0x03, 0xd5, 0x00, 0x04, 0x00, 0x91, 0x40, 0x00, 0x00, 0xb4,
                                    0xc0, 0x03, 0x5f, 0xd6, 0x41, 0x00, 0x80, 0xd2, 0xc0, 0x03, 0x5f, 0xd6};

// One temporary directory for the whole suite: the prefix, the game, its
// generated output and the outside projects.
class Installed : public testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir();
        const std::string root = root_->path();
        const std::string log = root + "/install.log";
        install_exit_ = run_shell("cmake --install " + Quote(HALVARN_BINARY_DIR) + " --prefix " + Quote(prefix()), log);
        install_log_ = ReadText(log);
        if (install_exit_ != 0) return;

        // A game with two modules and one recorded command buffer, so that the
        // output has part files of two modules and an NVN replay source.
        tw::common::create_directories(root + "/game/exefs");
        tw::common::create_directories(root + "/game/romfs/nvn");
        for (const char* module : {"main", "subsdk0"}) {
            halvarn::support::NsoFixture fixture;
            fixture.segments[0].bytes = kCode;
            fixture.segments[0].compress = true;
            halvarn::support::write_nso_file(root + "/game/exefs/" + module, fixture);
        }
        std::vector<uint8_t> commands;
        auto command = [&commands](uint32_t opcode, uint32_t size) {
            for (uint32_t value : {opcode, size}) {
                for (int shift = 0; shift < 32; shift += 8) commands.push_back(static_cast<uint8_t>(value >> shift));
            }
            commands.resize(commands.size() + size - 8, 0);
        };
        command(768, 32);  // viewport
        command(256, 24);  // draw
        command(0xFFFFFFFF, 8);
        tw::common::write_file(root + "/game/romfs/nvn/frame.bin", commands.data(), commands.size());
        tw::common::write_file(root + "/game/prod.keys", "# no keys needed: nothing is encrypted\n");
        generate_ = run_program(prefix() + "/bin/halvarn-gen",
                                {"--exefs", "game/exefs", "--romfs", "game/romfs", "--keys", "game/prod.keys", "--out",
                                 "generated"},
                                root);
    }

    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(install_exit_, 0) << install_log_;
        ASSERT_EQ(generate_.exit_code, 0) << generate_.standard_output << generate_.standard_error;
    }

    static std::string root() { return root_->path(); }
    static std::string prefix() { return root_->path() + "/prefix"; }

    // Writes an outside project and configures it against the prefix; returns
    // the configure exit code, the log in `log`.
    static int Configure(const std::string& name, const std::string& cmake_lists, std::string& log) {
        const std::string source = root() + "/" + name;
        tw::common::create_directories(source);
        tw::common::write_file(source + "/CMakeLists.txt", cmake_lists);
        const std::string log_path = root() + "/" + name + "-configure.log";
        int exit_code = run_shell("cmake -S " + Quote(source) + " -B " + Quote(source + "/build") +
                                      " -G Ninja -DCMAKE_PREFIX_PATH=" + Quote(prefix()) +
                                      " -DGENERATED=" + Quote(root() + "/generated"),
                                  log_path);
        log = ReadText(log_path);
        return exit_code;
    }

    static TempDir* root_;
    static int install_exit_;
    static std::string install_log_;
    static halvarn::testing_programs::ProgramResult generate_;
};

TempDir* Installed::root_ = nullptr;
int Installed::install_exit_ = -1;
std::string Installed::install_log_;
halvarn::testing_programs::ProgramResult Installed::generate_;

TEST_F(Installed, LaysOutProgramsRuntimeAndPackage) {
    for (const char* path :
         {"bin/halvarn-gen", "bin/halvarn-nso", "bin/halvarn-maxwell", "bin/halvarn-ir", "include/halvarn/gomra/runtime.h",
          "include/halvarn/gomra/nvn/command_translator.h", "include/halvarn/gomra/nvn/resource_manager.h",
          "include/halvarn/tarnwick/runtime/runtime.h", "include/halvarn/tarnwick/runtime/vreg.h",
          "lib/libhalvarn_runtime.a", "lib/cmake/HalvarnRuntime/HalvarnRuntimeConfig.cmake",
          "lib/cmake/HalvarnRuntime/HalvarnRuntimeConfigVersion.cmake",
          "lib/cmake/HalvarnRuntime/HalvarnGeneratedOutput.cmake"}) {
        EXPECT_EQ(tw::common::path_kind(prefix() + "/" + path), tw::common::PathKind::RegularFile) << path;
    }
    auto help = run_program(prefix() + "/bin/halvarn-nso", {"--help"}, root());
    EXPECT_EQ(help.exit_code, 0);
}

TEST_F(Installed, OutsideProjectBuildsAndRunsTheGeneratedOutput) {
    // The executable from the generated main.c, and a static library of the
    // same output linked into a program of the user's own that registers every
    // generated function and runs one through the runtime.
    const std::string cmake_lists = R"(cmake_minimum_required(VERSION 3.25)
project(outside_game LANGUAGES CXX)
find_package(HalvarnRuntime 0.1 REQUIRED)
halvarn_add_generated_output(game "${GENERATED}")
halvarn_add_generated_output(game_code "${GENERATED}" LIBRARY)
add_executable(own_main own_main.cpp)
target_link_libraries(own_main PRIVATE game_code)
)";
    const std::string own_main = R"(#include "gomra/runtime.h"
#include <cstdio>
void halvarn_register_all_functions();
int main() {
    halvarn_register_all_functions();
    std::puts("functions registered");
    return 0;
}
)";
    ASSERT_TRUE(tw::common::create_directories(root() + "/outside"));
    ASSERT_TRUE(tw::common::write_file(root() + "/outside/own_main.cpp", own_main));
    std::string log;
    ASSERT_EQ(Configure("outside", cmake_lists, log), 0) << log;
    EXPECT_EQ(log.find("left out"), std::string::npos) << log;

    const std::string build = root() + "/outside/build";
    const std::string build_log = root() + "/outside-build.log";
    ASSERT_EQ(run_shell("cmake --build " + Quote(build) + " --verbose", build_log), 0) << ReadText(build_log);
    const std::string built = ReadText(build_log);
    // Part files of both modules, main.c and the replay source were compiled;
    // nothing came from the source tree.
    for (const char* piece : {"generated/main/0_main.c", "generated/subsdk0/0_subsdk0.c", "generated/main.c",
                              "generated/nvn_replay_0.cpp", "game_registration.cpp", "libvulkan"}) {
        EXPECT_NE(built.find(piece), std::string::npos) << piece;
    }
    EXPECT_EQ(built.find(HALVARN_SOURCE_DIR), std::string::npos);

    auto game = run_program(build + "/game", {}, root());
    EXPECT_EQ(game.exit_code, 0) << game.standard_error;
    EXPECT_EQ(game.standard_output,
              "Halvarn - Starting...\nHalvarn execution would start here.\nHalvarn execution would start here.\n");
    auto own = run_program(build + "/own_main", {}, root());
    EXPECT_EQ(own.exit_code, 0) << own.standard_error;
    EXPECT_EQ(own.standard_output, "functions registered\n");
}

struct MisuseCase {
    const char* name;
    const char* call;      // the halvarn_add_generated_output line
    const char* message;   // what configuring must say
};

class InstalledMisuse : public Installed, public testing::WithParamInterface<MisuseCase> {};

TEST_P(InstalledMisuse, ConfigureFailsWithAClearMessage) {
    const MisuseCase& test_case = GetParam();
    std::string directory = std::string("misuse_") + test_case.name;
    ASSERT_TRUE(tw::common::create_directories(root() + "/" + directory + "/empty"));
    std::string cmake_lists = "cmake_minimum_required(VERSION 3.25)\nproject(misuse LANGUAGES CXX)\n"
                              "find_package(HalvarnRuntime REQUIRED)\n";
    cmake_lists += test_case.call;
    cmake_lists += "\n";
    std::string log;
    EXPECT_NE(Configure(directory, cmake_lists, log), 0);
    // CMake wraps long messages; compare without line breaks and indentation.
    std::string flat;
    for (char c : log) {
        if (c == '\n') continue;
        if (c == ' ' && !flat.empty() && flat.back() == ' ') continue;
        flat += c;
    }
    EXPECT_NE(flat.find(test_case.message), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Install, InstalledMisuse,
    testing::Values(
        MisuseCase{"MissingDirectory", "halvarn_add_generated_output(game missing)",
                   "/missing does not exist; run halvarn-gen with --out"},
        MisuseCase{"NotGeneratorOutput", "halvarn_add_generated_output(game empty)",
                   "/empty holds no registration.h; it is not a complete halvarn-gen output directory"},
        MisuseCase{"ExtraArgument", "halvarn_add_generated_output(game \"${GENERATED}\" SHARED)",
                   "unexpected arguments: SHARED"}),
    [](const testing::TestParamInfo<MisuseCase>& info) { return info.param.name; });

}  // namespace

/*
 * Gives the NVN tests a disposable RomFS tree, an in-process run of the generator stage with its
 * output captured, and shell helpers that compile or run what the stage wrote. A test fills the
 * tree first, runs the stage on it, then reads or builds the files in the output directory. The
 * tree is deleted with its StageDirectories object, so that object must outlive every use of its
 * paths.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "gen/generator.h"

namespace gomra::nvn::test {

// A RomFS and an output directory under a fresh temporary directory.
class StageDirectories {
public:
    explicit StageDirectories(const std::string& romfs_name = "romfs") {
        std::string pattern = testing::TempDir() + "halvarn_nvn_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        // mkdtemp rewrites the trailing X characters in place, which is why it gets a writable,
        // null-terminated copy.
        const char* made = ::mkdtemp(buffer.data());
        if (!made) ADD_FAILURE() << "mkdtemp failed for " << pattern;
        root = made ? made : pattern;
        romfs = root + "/" + romfs_name;
        nvn = romfs + "/nvn";
        out = root + "/out";
        std::filesystem::create_directories(romfs);
        std::filesystem::create_directories(out);
    }
    ~StageDirectories() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    // A copy would delete the same tree a second time, possibly while the other object still uses
    // it.
    StageDirectories(const StageDirectories&) = delete;
    StageDirectories& operator=(const StageDirectories&) = delete;

    // The constructor leaves this directory out, so a test can also run the stage with no nvn
    // directory at all.
    void make_nvn_directory() const { std::filesystem::create_directories(nvn); }

    void write_nvn_file(const std::string& name, const std::string& bytes) const {
        make_nvn_directory();
        std::ofstream file(nvn + "/" + name, std::ios::binary | std::ios::trunc);
        file << bytes;
        // A fatal assertion leaves only this method; the calling test keeps running.
        ASSERT_TRUE(file.good()) << "cannot write fixture " << name;
    }

    // The names of the nvn directory in the order the stage will see them.
    std::vector<std::string> listing() const {
        auto names = tw::common::list_directory(nvn);
        return names ? *names : std::vector<std::string>{};
    }

    std::string replay_path(size_t index) const { return out + "/nvn_replay_" + std::to_string(index) + ".cpp"; }

    std::string root;
    std::string romfs;
    std::string nvn;
    std::string out;
};

struct StageRun {
    bool result = false;
    std::string out;
    std::string err;
};

inline StageRun run_nvn_stage(const StageDirectories& directories) {
    gen::GeneratorOptions options;
    options.romfs_path = directories.romfs;
    options.output_dir = directories.out;
    gen::Generator generator(options);
    StageRun run;
    // GoogleTest allows one capture per stream at a time, so this function cannot be called while
    // the caller is capturing.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run.result = generator.TranslateNvnCommands();
    std::fflush(stdout);
    std::fflush(stderr);
    run.err = testing::internal::GetCapturedStderr();
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

inline std::string read_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs a shell command with both streams gathered; the paths it names are ours.
inline CommandResult run_command(const std::string& command) {
    CommandResult result;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) result.output.append(chunk, got);
    const int status = ::pclose(pipe);
    // A shell that did not exit normally gives -1, the same status as a popen that failed.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string runtime_include_dir() { return std::string(HALVARN_SOURCE_DIR) + "/runtime/include"; }

// Compiles one replay source as the build of generated output would, strictly.
inline CommandResult compile_replay(const std::string& source) {
    return run_command("g++ -std=c++17 -Wall -Wextra -pedantic -Werror -I'" + runtime_include_dir() + "' -c '" +
                       source + "' -o '" + source + ".o'");
}

}  // namespace gomra::nvn::test

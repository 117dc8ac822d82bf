#pragma once

// Helpers for the driver stage tests: a scratch directory, whole-file text
// reads and writes, and capture of what a stage prints.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace driver_test {

namespace fs = std::filesystem;

class ScratchDirectory {
public:
    ScratchDirectory() {
        char pattern[] = "/tmp/halvarn_driver_XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

inline std::string read_text(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

struct Printed {
    std::string standard_output;
    std::string standard_error;
};

// Runs `action` and returns what it printed on each stream.
template <typename Action>
Printed capture(Action&& action) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    action();
    Printed printed;
    printed.standard_error = ::testing::internal::GetCapturedStderr();
    printed.standard_output = ::testing::internal::GetCapturedStdout();
    return printed;
}

}  // namespace driver_test

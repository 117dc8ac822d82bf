#pragma once

// AArch64 programs for the exact-mode tests, compiled at test time with the
// cross toolchain and kept in the build directory: a program is rebuilt only
// when its source or flags change.

#include <string>

#include "common/file_io.h"
#include "tests/codegen/test_files.h"
#include "tests/tools/run_program.h"

namespace recomp_test {

inline std::string cache_directory() {
    const std::string directory = std::string(HALVARN_BINARY_DIR) + "/recomp-test-cache";
    tw::common::create_directories(directory);
    return directory;
}

inline bool have_tool(const std::string& tool) {
    return halvarn::testing_programs::run_shell("command -v " + tool + " >/dev/null 2>&1", "/dev/null") == 0;
}

// The full path of a tool found on PATH, or empty.
inline std::string tool_path(const std::string& tool) {
    const std::string log = cache_directory() + "/" + tool + ".path";
    if (halvarn::testing_programs::run_shell("command -v " + tool, log) != 0) return {};
    std::string path = halvarn::testing_files::ReadText(log);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return path;
}

// Compiles `source` (C or assembly, by `extension`) with `command` (e.g.
// "aarch64-linux-gnu-gcc -O2 -static-pie") into <cache>/<name>; empty on failure.
inline std::string cross_build(const std::string& name, const std::string& source, const std::string& command,
                               const std::string& extension = ".c") {
    const std::string directory = cache_directory();
    const std::string source_path = directory + "/" + name + extension;
    const std::string binary = directory + "/" + name;
    const std::string stamp_path = binary + ".command";
    const std::string stamp = command + "\n" + source;
    if (halvarn::testing_files::ReadText(stamp_path) == stamp && tw::common::opens_for_reading(binary)) return binary;
    tw::common::write_file(source_path, source);
    const std::string log = binary + ".log";
    if (halvarn::testing_programs::run_shell(command + " '" + source_path + "' -o '" + binary + "'", log) != 0) return {};
    tw::common::write_file(stamp_path, stamp);
    return binary;
}

}  // namespace recomp_test

#include "common/file_io.h"
#include "gen/generator.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace gomra::gen {

namespace {

// A directory lookup that finds any entry under that name.
bool file_exists(const char* path) { return tw::common::path_entry_exists(path); }

// Opening alone would accept a directory on Linux, so a readable regular file
// passes here and everything else is left to the directory lookup.
bool path_exists(const std::string& path) {
    return tw::common::opens_for_reading(path) || file_exists(path.c_str());
}

// One line on standard error; the pieces are written as given, so a path
// may hold any byte.
void write_error(std::string_view first, std::string_view second = {}) {
    std::string line;
    line.reserve(first.size() + second.size() + 1);
    line.append(first).append(second).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void PrintUsage(const char* program_name) {
    std::fputs("Usage: ", stderr);
    std::fputs(program_name, stderr);
    std::fputs(" [options]\n", stderr);
    std::fputs("Options:\n", stderr);
    std::fputs("  --exefs <path>    Path to ExeFS directory\n", stderr);
    std::fputs("  --romfs <path>    Path to RomFS directory\n", stderr);
    std::fputs("  --keys <path>     Path to prod.keys file\n", stderr);
    std::fputs("  --out <path>      Output directory for generated C code\n", stderr);
    std::fputs("  --exact           Exact mode: translate every instruction with its exact semantics\n", stderr);
    std::fputs("  -v, --verbose     Verbose output\n", stderr);
    std::fputs("  -h, --help        Show this help\n", stderr);
}

bool ParseArgs(int argc, char** argv, GeneratorOptions& options) {
    if (argc < 2) return true;
    // A null program name (possible with execve) still gets a usage line.
    const char* program_name = argv[0] ? argv[0] : "";
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "-v" || argument == "--verbose") {
            options.verbose = true;
            continue;
        }
        if (argument == "--exact") {
            options.exact = true;
            continue;
        }
        if (argument == "-h" || argument == "--help") {
            PrintUsage(program_name);
            return false;
        }
        std::string* value = nullptr;
        if (argument == "--exefs") value = &options.exefs_path;
        else if (argument == "--romfs") value = &options.romfs_path;
        else if (argument == "--keys") value = &options.keys_path;
        else if (argument == "--out") value = &options.output_dir;
        if (value && index + 1 < argc) {
            *value = argv[++index];
            continue;
        }
        write_error("Unknown argument: ", argument);
        PrintUsage(program_name);
        return false;
    }
    return true;
}

bool ValidateInputs(const GeneratorOptions& options) {
    if (options.exefs_path.empty()) {
        write_error("Error: --exefs is required");
        return false;
    }
    if (options.romfs_path.empty()) {
        write_error("Error: --romfs is required");
        return false;
    }
    if (options.keys_path.empty()) {
        write_error("Error: --keys is required");
        return false;
    }
    if (options.output_dir.empty()) {
        write_error("Error: --out is required");
        return false;
    }
    if (!path_exists(options.exefs_path)) {
        write_error("Error: ExeFS path does not exist: ", options.exefs_path);
        return false;
    }
    if (!path_exists(options.romfs_path)) {
        write_error("Error: RomFS path does not exist: ", options.romfs_path);
        return false;
    }
    if (!path_exists(options.keys_path)) {
        write_error("Error: prod.keys path does not exist: ", options.keys_path);
        return false;
    }
    return true;
}

}  // namespace gomra::gen

int main(int argc, char** argv) {
    using namespace gomra::gen;
    // Progress goes to standard output and failures to standard error; line
    // buffering keeps the two in order when both end up in one file or pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::fputs("Halvarn Generator v0.1.0\n", stdout);
    std::fputs("Static recompilation pipeline for Harrowmere Chronicles\n\n", stdout);

    GeneratorOptions options;
    if (!ParseArgs(argc, argv, options)) return 1;
    if (!ValidateInputs(options)) return 1;

    if (options.verbose) {
        std::string echo;
        echo.reserve(64 + options.exefs_path.size() + options.romfs_path.size() + options.keys_path.size() +
                     options.output_dir.size());
        echo.append("ExeFS: ").append(options.exefs_path).append("\n");
        echo.append("RomFS: ").append(options.romfs_path).append("\n");
        echo.append("Keys:  ").append(options.keys_path).append("\n");
        echo.append("Out:   ").append(options.output_dir).append("\n\n");
        std::fwrite(echo.data(), 1, echo.size(), stdout);
    }

    bool succeeded = false;
    {
        Generator generator(options);
        succeeded = generator.Run();
    }
    return succeeded ? 0 : 1;
}

#pragma once

// Runs the built halvarn-gen as a separate process and collects what it printed.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace app_test {

namespace fs = std::filesystem;

struct ProcessResult {
    std::string standard_output;
    std::string standard_error;
    // Both streams in one file, in the order the lines were written (merged runs only).
    std::string combined;
    int exit_code = -1;
};

inline std::string read_text(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Runs the generator in `scratch` with the given argv[0] and arguments, stdin
// from /dev/null. With `merge_streams`, standard error goes to the same file
// as standard output and the result carries it as `combined`.
inline ProcessResult run_generator(const std::string& program_name, const std::vector<std::string>& arguments,
                                   const fs::path& scratch, bool merge_streams = false) {
    const fs::path out_file = scratch / "stdout.txt";
    const fs::path err_file = scratch / "stderr.txt";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program_name.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = merge_streams ? out : open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Relative paths given as arguments land in the scratch directory.
        if (in < 0 || out < 0 || err < 0 || chdir(scratch.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(HALVARN_GEN_PATH, argv.data());
        _exit(127);
    }
    ProcessResult result;
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (merge_streams) {
        result.combined = read_text(out_file);
    } else {
        result.standard_output = read_text(out_file);
        result.standard_error = read_text(err_file);
    }
    return result;
}

}  // namespace app_test

#pragma once

// Runs halvarn-gen on a scene of input files in a scratch directory and
// collects what it printed, how it ended and how much memory it used. A run
// that outlives its time limit is killed and reported as timed out.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace robustness {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

struct RunResult {
    std::string standard_output;
    std::string standard_error;
    int exit_code = -1;      // 128 + signal number when killed by a signal
    bool timed_out = false;
    uint64_t peak_rss_kib = 0;
};

// Runs the generator with `arguments` in the working directory `scratch`,
// stdin from /dev/null, each stream into a file under `capture_dir`.
inline RunResult run_generator(const std::vector<std::string>& arguments, const fs::path& scratch,
                               const fs::path& capture_dir, std::chrono::seconds limit) {
    const fs::path out_file = capture_dir / "stdout.txt";
    const fs::path err_file = capture_dir / "stderr.txt";
    std::vector<char*> argv;
    static char program_name[] = "halvarn-gen";
    argv.push_back(program_name);
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    RunResult result;
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(scratch.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(HALVARN_GEN_PATH, argv.data());
        _exit(127);
    }
    if (child < 0) return result;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    struct rusage usage {};
    for (;;) {
        const pid_t done = wait4(child, &status, WNOHANG, &usage);
        if (done == child) break;
        if (done < 0) return result;
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            kill(child, SIGKILL);
            wait4(child, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_rss_kib = static_cast<uint64_t>(usage.ru_maxrss);
    result.standard_output = read_text(out_file);
    result.standard_error = read_text(err_file);
    return result;
}

}  // namespace robustness

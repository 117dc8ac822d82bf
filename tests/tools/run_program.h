#pragma once

// Runs a built program as a separate process, the way a user's shell would,
// and collects its exit code and output. Standard error can be a pseudo
// terminal instead of a file, to see what a person at a terminal sees.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace halvarn::testing_programs {

struct ProgramResult {
    int exit_code = -1;
    std::string standard_output;
    std::string standard_error;
};

inline std::string read_whole(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

enum class ErrorStream { File, Terminal };

// True when this machine can hand out a pseudo terminal.
inline bool terminal_available() {
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0) return false;
    close(terminal);
    return true;
}

// Runs `program` with `arguments` in the directory `scratch` (which also
// receives the captured output files), standard input from /dev/null. A run
// that takes longer than `timeout` is killed and reported with exit code -1.
inline ProgramResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::string& scratch, ErrorStream error_stream = ErrorStream::File,
                                 std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const std::string out_path = scratch + "/.program-stdout";
    const std::string err_path = scratch + "/.program-stderr";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // The terminal's other end is opened before the fork, so that it is open
    // from the first moment on and reading sees its end only when the program
    // has closed it.
    int terminal = -1;
    int terminal_end = -1;
    if (error_stream == ErrorStream::Terminal) {
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 || !ptsname(terminal)) return {};
        terminal_end = open(ptsname(terminal), O_RDWR | O_NOCTTY);
        if (terminal_end < 0) {
            close(terminal);
            return {};
        }
    }

    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err =
            terminal_end >= 0 ? terminal_end : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(scratch.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (terminal >= 0) close(terminal);
        if (terminal_end > 2) close(terminal_end);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (terminal_end >= 0) close(terminal_end);
    ProgramResult result;
    if (child < 0) {
        if (terminal >= 0) close(terminal);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    if (terminal >= 0) {
        // Read the terminal while the program runs, so that it never blocks on
        // a full terminal buffer; reading ends when the last writer closes it.
        char buffer[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timed_out = true;
                break;
            }
            pollfd entry{terminal, POLLIN, 0};
            int ready = poll(&entry, 1, static_cast<int>(left.count()));
            if (ready <= 0) continue;
            ssize_t count = read(terminal, buffer, sizeof buffer);
            if (count <= 0) break;
            result.standard_error.append(buffer, static_cast<size_t>(count));
        }
        close(terminal);
    }

    int status = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return result;
        if (timed_out || std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return result;
        }
        usleep(2000);
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.standard_output = read_whole(out_path);
    if (error_stream == ErrorStream::File) result.standard_error = read_whole(err_path);
    return result;
}

// Runs a shell command line, output of both streams into `log_path`; returns
// the exit code (-1 when the shell cannot be started).
inline int run_shell(const std::string& command, const std::string& log_path) {
    int status = std::system((command + " >'" + log_path + "' 2>&1").c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace halvarn::testing_programs

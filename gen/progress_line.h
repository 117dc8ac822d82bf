#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// A single updating status line for long module runs. It is drawn only on a
// terminal: redirected output stays exactly the log lines, byte for byte.
namespace gomra::gen {

// Work below this many units (words or IR instructions) finishes too quickly
// for a progress line to be worth drawing.
inline constexpr uint64_t kProgressMinimumUnits = 256 * 1024;

// True when the stream is open on a terminal.
bool IsTerminal(std::FILE* stream);

class ProgressLine {
public:
    using Clock = std::chrono::steady_clock;

    // `label` begins the line ("[Generator] Translating main"); `unit` names
    // what is counted ("words"). Nothing is ever written when `enabled` is false.
    ProgressLine(std::FILE* stream, std::string label, std::string unit, bool enabled);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine();

    // Reports `done` of `total` units finished and `bytes` processed so far.
    // The first report and the first that reaches the total are always drawn;
    // others at most every 100 ms, and never twice the same count.
    void update(uint64_t done, uint64_t total, uint64_t bytes);
    // Erases the line so that the next log line starts on a clean row.
    void finish();

    bool enabled() const { return enabled_; }

    // The visible text of one state of the line, e.g.
    // "[Generator] Translating main: 42% of 262144 words, 35.1 MB/s".
    static std::string format(std::string_view label, std::string_view unit, uint64_t done, uint64_t total,
                              uint64_t bytes, double seconds);

private:
    void draw(uint64_t done, uint64_t total, uint64_t bytes, Clock::time_point now);

    std::FILE* stream_;
    std::string label_;
    std::string unit_;
    bool enabled_;
    bool drawn_ = false;
    uint64_t last_done_ = 0;
    Clock::time_point start_;
    Clock::time_point last_draw_;
};

}  // namespace gomra::gen

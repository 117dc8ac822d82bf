#include "gen/progress_line.h"
#include "common/text_append.h"

#include <unistd.h>

#include <charconv>
#include <utility>

namespace gomra::gen {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Carriage return to the start of the row; the line is then written over the
// previous one, and "erase to end of line" removes what a longer one left.
constexpr std::string_view kReturn = "\r";
constexpr std::string_view kEraseToEnd = "\x1b[K";

using tw::common::append_decimal;

// One decimal place, rounded.
void AppendTenths(std::string& text, double value) {
    if (!(value >= 0.0)) value = 0.0;
    if (value > 1e15) value = 1e15;
    auto tenths = static_cast<uint64_t>(value * 10.0 + 0.5);
    append_decimal(text, tenths / 10);
    text += '.';
    append_decimal(text, tenths % 10);
}

}  // namespace

bool IsTerminal(std::FILE* stream) {
    if (!stream) return false;
    int descriptor = fileno(stream);
    return descriptor >= 0 && isatty(descriptor) == 1;
}

ProgressLine::ProgressLine(std::FILE* stream, std::string label, std::string unit, bool enabled)
    : stream_(stream),
      label_(std::move(label)),
      unit_(std::move(unit)),
      enabled_(enabled && stream != nullptr),
      start_(Clock::now()),
      last_draw_(start_) {}

ProgressLine::~ProgressLine() { finish(); }

std::string ProgressLine::format(std::string_view label, std::string_view unit, uint64_t done, uint64_t total,
                                 uint64_t bytes, double seconds) {
    std::string text;
    text.reserve(label.size() + unit.size() + 48);
    text += label;
    text += ": ";
    uint64_t percent = 100;
    if (total > 0 && done < total) percent = static_cast<uint64_t>(static_cast<double>(done) * 100.0 / total);
    append_decimal(text, percent);
    text += "% of ";
    append_decimal(text, total);
    text += ' ';
    text += unit;
    text += ", ";
    // Nothing is done yet at the first report: no rate to show.
    AppendTenths(text, done > 0 && seconds > 0.0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0);
    text += " MB/s";
    return text;
}

void ProgressLine::update(uint64_t done, uint64_t total, uint64_t bytes) {
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    if (drawn_ && done == last_done_) return;
    if (drawn_ && done < total && now - last_draw_ < kRedrawInterval) return;
    draw(done, total, bytes, now);
}

void ProgressLine::draw(uint64_t done, uint64_t total, uint64_t bytes, Clock::time_point now) {
    double seconds = std::chrono::duration<double>(now - start_).count();
    std::string text(kReturn);
    text += format(label_, unit_, done, total, bytes, seconds);
    text += kEraseToEnd;
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fflush(stream_);
    drawn_ = true;
    last_done_ = done;
    last_draw_ = now;
}

void ProgressLine::finish() {
    if (!enabled_ || !drawn_) return;
    std::string text(kReturn);
    text += kEraseToEnd;
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fflush(stream_);
    drawn_ = false;
}

}  // namespace gomra::gen

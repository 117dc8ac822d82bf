#include "gen/source_splitting.h"

#include "common/file_io.h"
#include "gen/generator.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gomra::gen {

namespace {

// The text is walked line by line in place; a line is [begin, end) with end
// just past its "\n" (or at the end of a last line without one).
struct LineCursor {
    std::string_view text;
    size_t position = 0;

    bool at_end() const { return position >= text.size(); }
    std::string_view next() {
        size_t newline = text.find('\n', position);
        size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::string_view line = text.substr(position, end - position);
        position = end;
        return line;
    }
};

bool StartsWith(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

// A function definition begins a line with "void " or "static void "; a
// declaration (the runtime declarations of the preamble) ends in ";" and is
// not one.
bool IsStartLine(std::string_view line) {
    if (!StartsWith(line, "void ") && !StartsWith(line, "static void ")) return false;
    size_t last = line.find_last_not_of(" \t\r\n");
    return last == std::string_view::npos || line[last] != ';';
}

// Walks the text from a line start to the end of one group: per line, the
// braces move the depth, and the group ends with the first line after which
// the depth is 0 while an earlier line left it above 0 (or with the last
// line). Only braces and line ends matter, and most bytes are neither, so the
// text is taken sixteen bytes at a time as a bit mask of those three bytes.
class GroupScanner {
public:
    explicit GroupScanner(std::string_view text) : text_(text) {}

    // The group beginning at `begin`; returns the offset just past its last
    // line and sets `lines` to its line count.
    size_t scan(size_t begin, uint64_t& lines) const {
        const char* data = text_.data();
        const size_t size = text_.size();
        int64_t depth = 0;
        bool opened = false;
        lines = 0;
        for (size_t block = begin; block < size; block += kBlockSize) {
            const size_t length = std::min(kBlockSize, size - block);
            uint32_t mask = length == kBlockSize ? SpecialMask(data + block) : TailMask(data + block, length);
            while (mask != 0) {
                const size_t position = block + static_cast<size_t>(std::countr_zero(mask));
                mask &= mask - 1;
                const char c = data[position];
                if (c == '{') {
                    ++depth;
                } else if (c == '}') {
                    --depth;
                } else {
                    ++lines;
                    if (depth == 0 && opened) return position + 1;
                    if (depth > 0) opened = true;
                }
            }
        }
        // A last line without "\n" still counts; its end ends the group.
        if (size > begin && data[size - 1] != '\n') ++lines;
        return size;
    }

private:
    static constexpr size_t kBlockSize = 16;

    static bool IsSpecial(char c) { return c == '\n' || c == '{' || c == '}'; }

    // Bit i set when byte i of the block is "{", "}" or "\n".
    static uint32_t SpecialMask(const char* block) {
#if defined(__SSE2__)
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
        const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')),
                                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8('{'))),
                                          _mm_cmpeq_epi8(bytes, _mm_set1_epi8('}')));
        return static_cast<uint32_t>(_mm_movemask_epi8(hits));
#else
        return TailMask(block, kBlockSize);
#endif
    }

    static uint32_t TailMask(const char* block, size_t length) {
        uint32_t mask = 0;
        for (size_t index = 0; index < length; ++index) {
            if (IsSpecial(block[index])) mask |= uint32_t{1} << index;
        }
        return mask;
    }

    std::string_view text_;
};

}  // namespace

uint64_t Generator::SplitAndWriteCCode(const std::string& code, const std::string& module_name,
                                       const std::string& directory, uint64_t max_lines_per_file,
                                       std::string* failed_path) {
    auto report_failure = [failed_path](const std::string& path) {
        if (failed_path && failed_path->empty()) *failed_path = path;
    };

    // Find the start line. Only whether there are no lines, or at most 100,
    // matters beyond that, so counting stops once both are known.
    constexpr uint64_t kSingleFileLines = 100;
    const std::string_view text = code;
    uint64_t line_count = 0;
    uint64_t start_line = 0;
    size_t start_offset = 0;
    bool has_start = false;
    for (LineCursor cursor{text}; !cursor.at_end() && !(has_start && line_count > kSingleFileLines); ++line_count) {
        size_t offset = cursor.position;
        std::string_view line = cursor.next();
        if (!has_start && IsStartLine(line)) {
            has_start = true;
            start_line = line_count;
            start_offset = offset;
        }
    }
    if (line_count == 0) return 0;

    if (line_count <= kSingleFileLines && (!has_start || start_line == 0)) {
        std::string path = directory + "/" + module_name + ".c";
        if (tw::common::write_file_status(path, text) != tw::common::WriteStatus::Ok) report_failure(path);
        return 1;
    }

    // Each part is the include line plus one contiguous run of whole groups,
    // written when the next part begins (or at the end).
    const std::string include_line = "#include \"" + module_name + ".h\"\n\n";
    uint64_t part_count = 0;
    size_t part_begin = start_offset;
    bool stopped = false;
    auto write_part = [&](size_t part_end) {
        std::string path = directory + "/" + std::to_string(part_count) + "_" + module_name + ".c";
        ++part_count;
        auto status = tw::common::write_file_status(path, {include_line, text.substr(part_begin, part_end - part_begin)});
        if (status == tw::common::WriteStatus::Ok) return;
        report_failure(path);
        // A part that never opened takes no further groups and no part follows it.
        if (status == tw::common::WriteStatus::OpenFailed) stopped = true;
    };

    uint64_t lines_in_part = 0;
    const GroupScanner scanner(text);
    size_t position = start_offset;
    while (position < text.size() && !stopped) {
        const size_t group_begin = position;
        uint64_t group_lines = 0;
        position = scanner.scan(group_begin, group_lines);
        lines_in_part += group_lines;
        if (lines_in_part > max_lines_per_file) {
            write_part(group_begin);
            part_begin = group_begin;
            lines_in_part = group_lines;
        }
    }
    if (!stopped) write_part(text.size());
    return part_count;
}

namespace {

uint64_t CountLineEnds(std::string_view bytes) {
    uint64_t count = 0;
    size_t index = 0;
#if defined(__SSE2__)
    // Per byte lane, a compare gives 0 or -1; subtracting it counts up to 255
    // line ends per lane before the lanes are summed.
    const __m128i newline = _mm_set1_epi8('\n');
    while (index + 16 <= bytes.size()) {
        __m128i lanes = _mm_setzero_si128();
        const size_t blocks = std::min<size_t>((bytes.size() - index) / 16, 255);
        for (size_t block = 0; block < blocks; ++block, index += 16) {
            const __m128i data = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + index));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(data, newline));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        count += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; index < bytes.size(); ++index) count += bytes[index] == '\n' ? 1 : 0;
    return count;
}

// Texts of at most this many lines that begin with a function go into one file.
constexpr uint64_t kSingleFileLines = 100;

}  // namespace

SourceSplitter::SourceSplitter(std::string module_name, std::string directory, uint64_t max_lines_per_file,
                               tw::common::OutputFile& file)
    : module_name_(std::move(module_name)),
      directory_(std::move(directory)),
      max_lines_(max_lines_per_file),
      file_(file),
      include_line_("#include \"" + module_name_ + ".h\"\n\n") {}

void SourceSplitter::append(std::string_view piece, const std::vector<uint64_t>& function_starts) {
    if (finished_ || piece.empty()) return;
    const uint64_t base = received_;
    received_ += piece.size();
    if (splitting_) {
        consume(piece, base, function_starts);
        return;
    }
    // Until the first function has begun, the text is held: without a
    // function, or with one at line 0 in at most 100 lines, it is written as
    // the scanner writes it.
    held_.append(piece);
    lines_before_split_ += CountLineEnds(piece);
    if (function_starts.empty() || function_starts.front() >= received_) return;
    const uint64_t first = function_starts.front();
    if (first == 0 && lines_before_split_ <= kSingleFileLines) return;
    splitting_ = true;
    next_start_ = 1;
    const std::string text = std::move(held_);
    held_.clear();
    start_part();
    consume(std::string_view(text).substr(first), first, function_starts);
}

void SourceSplitter::consume(std::string_view bytes, uint64_t base, const std::vector<uint64_t>& function_starts) {
    size_t position = 0;
    while (next_start_ < function_starts.size() && function_starts[next_start_] < base + bytes.size()) {
        const uint64_t start = std::max(function_starts[next_start_], base + position);
        feed(bytes.substr(position, start - base - position));
        position = start - base;
        ++next_start_;
        // The group before ends with its last non-empty line; the empty lines
        // after it open the function's group.
        end_group();
        feed_held_empty_lines();
    }
    feed(bytes.substr(position));
}

void SourceSplitter::feed(std::string_view bytes) {
    if (bytes.empty()) return;
    size_t run = 0;
    while (run < bytes.size() && bytes[bytes.size() - 1 - run] == '\n') ++run;
    // Only empty lines: they join the ones held, as a function may follow.
    if (run == bytes.size() && last_byte_ == '\n') {
        held_empty_lines_ += run;
        return;
    }
    // Empty lines held from before are followed by more text, not by a
    // function start, so they belong to the current group.
    feed_held_empty_lines();
    // The first line end of the closing run ends a line with text; the rest
    // are empty lines, held until it is known whether a function follows.
    const size_t held = run > 0 ? run - 1 : 0;
    feed_group(bytes.substr(0, bytes.size() - held));
    held_empty_lines_ = held;
    last_byte_ = bytes.back();
}

void SourceSplitter::feed_held_empty_lines() {
    for (; held_empty_lines_ > 0; --held_empty_lines_) feed_group("\n");
}

void SourceSplitter::feed_group(std::string_view bytes) {
    if (bytes.empty()) return;
    group_bytes_ += bytes.size();
    // Past the budget a group's exact count decides nothing more: whatever
    // follows it opens a new part. So a module-sized group is counted only
    // that far.
    if (!(group_placed_ && group_lines_ > max_lines_)) group_lines_ += CountLineEnds(bytes);
    if (group_placed_) {
        write_part(bytes);
        return;
    }
    if (part_lines_ + group_lines_ > max_lines_) {
        place_group();
        write_part(bytes);
        return;
    }
    held_.append(bytes);
}

// The group no longer fits the current part: the next part takes it.
void SourceSplitter::place_group() {
    if (!part_unopened_) start_part();
    group_placed_ = true;
    write_part(held_);
    held_.clear();
}

void SourceSplitter::end_group() {
    if (group_bytes_ == 0) return;
    if (group_placed_) {
        part_lines_ = group_lines_;
    } else if (part_lines_ + group_lines_ > max_lines_) {
        place_group();
        part_lines_ = group_lines_;
    } else {
        write_part(held_);
        held_.clear();
        part_lines_ += group_lines_;
    }
    group_lines_ = 0;
    group_bytes_ = 0;
    group_placed_ = false;
}

void SourceSplitter::start_part() {
    close_part();
    part_path_ = directory_ + "/" + std::to_string(part_count_) + "_" + module_name_ + ".c";
    ++part_count_;
    if (!file_.open(part_path_)) {
        report_failure(part_path_);
        part_unopened_ = true;
        return;
    }
    file_.append(include_line_);
}

void SourceSplitter::close_part() {
    if (part_count_ == 0 || part_unopened_) return;
    if (file_.close() != tw::common::WriteStatus::Ok) report_failure(part_path_);
}

void SourceSplitter::write_part(std::string_view bytes) {
    if (!part_unopened_) file_.append(bytes);
}

void SourceSplitter::report_failure(const std::string& path) {
    if (failed_path_.empty()) failed_path_ = path;
}

uint64_t SourceSplitter::finish(std::string* failed_path) {
    if (finished_) return part_count_;
    finished_ = true;
    if (!splitting_) {
        const std::string text = std::move(held_);
        held_.clear();
        part_count_ = Generator::SplitAndWriteCCode(text, module_name_, directory_, max_lines_, &failed_path_);
    } else {
        // A last line without a line end still counts.
        if (last_byte_ != '\n' && group_bytes_ > 0) ++group_lines_;
        end_group();
        // Empty lines after the last function form a group of their own.
        feed_held_empty_lines();
        end_group();
        close_part();
    }
    if (failed_path && failed_path->empty()) *failed_path = failed_path_;
    return part_count_;
}

uint64_t SplitAndWriteCCodeAt(const std::string& code, const std::vector<uint64_t>& function_starts,
                              const std::string& module_name, const std::string& directory,
                              uint64_t max_lines_per_file, std::string* failed_path) {
    tw::common::OutputFile file;
    SourceSplitter splitter(module_name, directory, max_lines_per_file, file);
    splitter.append(code, function_starts);
    return splitter.finish(failed_path);
}

}  // namespace gomra::gen

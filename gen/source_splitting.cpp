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

}  // namespace gomra::gen

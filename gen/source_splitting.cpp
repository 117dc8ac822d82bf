#include "common/file_io.h"
#include "gen/generator.h"

#include <cstdint>
#include <cstring>
#include <string_view>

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
// line). Most bytes are neither a brace nor a line end, so eight bytes at a
// time are skipped when none of the three occurs among them.
class GroupScanner {
public:
    explicit GroupScanner(std::string_view text) : text_(text) {}

    // The group beginning at `begin`; returns the offset just past its last
    // line and sets `lines` to its line count.
    size_t scan(size_t begin, uint64_t& lines) const {
        const char* data = text_.data();
        const size_t size = text_.size();
        size_t position = begin;
        int64_t depth = 0;
        bool opened = false;
        lines = 0;
        while (true) {
            position = next_special(position);
            if (position >= size) {
                // A last line without "\n" still counts; its end ends the group.
                if (size > 0 && data[size - 1] != '\n') ++lines;
                return size;
            }
            const char c = data[position++];
            if (c == '{') {
                ++depth;
            } else if (c == '}') {
                --depth;
            } else {
                ++lines;
                if (depth == 0 && opened) return position;
                if (depth > 0) opened = true;
                if (position >= size) return size;
            }
        }
    }

private:
    static constexpr uint64_t kOnes = 0x0101010101010101ULL;
    static constexpr uint64_t kHighBits = 0x8080808080808080ULL;

    // True when some byte of the word equals `byte` (exact, no false hits).
    static bool HasByte(uint64_t word, unsigned char byte) {
        const uint64_t x = word ^ (kOnes * byte);
        return ((x - kOnes) & ~x & kHighBits) != 0;
    }

    // Offset of the next "{", "}" or "\n" at or after `position`, or the size.
    size_t next_special(size_t position) const {
        const char* data = text_.data();
        const size_t size = text_.size();
        while (position + 8 <= size) {
            uint64_t word;
            std::memcpy(&word, data + position, sizeof word);
            if (HasByte(word, '\n') || HasByte(word, '{') || HasByte(word, '}')) break;
            position += 8;
        }
        for (; position < size; ++position) {
            const char c = data[position];
            if (c == '\n' || c == '{' || c == '}') return position;
        }
        return size;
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

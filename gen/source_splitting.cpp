#include "common/file_io.h"
#include "gen/generator.h"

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

int BraceBalance(std::string_view line) {
    int balance = 0;
    for (char c : line) {
        if (c == '{') ++balance;
        if (c == '}') --balance;
    }
    return balance;
}

}  // namespace

uint64_t Generator::SplitAndWriteCCode(const std::string& code, const std::string& module_name,
                                       const std::string& directory, uint64_t max_lines_per_file,
                                       std::string* failed_path) {
    auto report_failure = [failed_path](const std::string& path) {
        if (failed_path && failed_path->empty()) *failed_path = path;
    };

    // Count the lines and find the start line in one pass.
    const std::string_view text = code;
    uint64_t line_count = 0;
    uint64_t start_line = 0;
    size_t start_offset = 0;
    bool has_start = false;
    for (LineCursor cursor{text}; !cursor.at_end(); ++line_count) {
        size_t offset = cursor.position;
        std::string_view line = cursor.next();
        if (!has_start && IsStartLine(line)) {
            has_start = true;
            start_line = line_count;
            start_offset = offset;
        }
    }
    if (line_count == 0) return 0;

    if (line_count <= 100 && (!has_start || start_line == 0)) {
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
    LineCursor cursor{text, start_offset};
    while (!cursor.at_end() && !stopped) {
        size_t group_begin = cursor.position;
        uint64_t group_lines = 0;
        int depth = 0;
        bool opened = false;
        while (!cursor.at_end()) {
            std::string_view line = cursor.next();
            ++group_lines;
            depth += BraceBalance(line);
            if (depth == 0 && opened) break;
            if (depth > 0) opened = true;
        }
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

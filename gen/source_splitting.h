#pragma once

#include "common/output_file.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gomra::gen {

// Writes a module's C text into the files Generator::SplitAndWriteCCode
// writes for it, byte for byte, but cuts the text at the function starts that
// code generation reports (CodegenOptions::function_starts) instead of
// scanning it for function headers and braces, and takes the text piece by
// piece while it is generated, so the whole text is never held.
//
// It relies on code generation's layout: the lines before the first function
// are the preamble, and every function ends with its closing "}" line and one
// empty line. As for the scanner, the empty lines before a function belong to
// that function's group, and those after the last function form a group of
// their own.
//
// A group's part is known once its line count is, so its lines are held until
// the group ends or passes what is left of the current part's budget: at most
// a budget's worth of lines (plus one piece) is held at a time.
class SourceSplitter {
public:
    // `file` is the writer every part goes through; it is reused, not owned.
    SourceSplitter(std::string module_name, std::string directory, uint64_t max_lines_per_file,
                   tw::common::OutputFile& file);
    SourceSplitter(const SourceSplitter&) = delete;
    SourceSplitter& operator=(const SourceSplitter&) = delete;

    // The next piece of the text. `function_starts` holds the offsets (in the
    // whole text, ascending) of the function starts reported so far; every
    // start that lies inside this piece must already be there.
    void append(std::string_view piece, const std::vector<uint64_t>& function_starts);

    // Ends the text and closes the last file. Returns SplitAndWriteCCode's
    // result, and sets `failed_path` (when given and still empty) as it does.
    uint64_t finish(std::string* failed_path = nullptr);

private:
    void consume(std::string_view bytes, uint64_t base, const std::vector<uint64_t>& function_starts);
    void feed(std::string_view bytes);
    void feed_group(std::string_view bytes);
    void feed_held_empty_lines();
    void end_group();
    void place_group();
    void start_part();
    void close_part();
    void write_part(std::string_view bytes);
    void report_failure(const std::string& path);

    std::string module_name_;
    std::string directory_;
    uint64_t max_lines_ = 0;
    tw::common::OutputFile& file_;
    std::string include_line_;

    bool splitting_ = false;  // false until the first function start decides the form
    bool finished_ = false;
    uint64_t received_ = 0;   // bytes of text taken so far
    uint64_t lines_before_split_ = 0;
    size_t next_start_ = 0;   // first function start not yet reached

    // Splitting.
    uint64_t part_count_ = 0;
    std::string part_path_;
    bool part_unopened_ = false;  // a part that never opened takes everything after it
    uint64_t part_lines_ = 0;     // lines of the current part before the current group
    uint64_t group_lines_ = 0;
    uint64_t group_bytes_ = 0;
    bool group_placed_ = false;   // the current group's part is decided and its bytes go there
    std::string held_;            // the text before the split; then the current group's unplaced bytes
    uint64_t held_empty_lines_ = 0;  // empty lines at the end of the text so far, not yet given to a group
    char last_byte_ = '\n';
    std::string failed_path_;
};

// SplitAndWriteCCode for a whole text whose function starts are known: the
// same files, cut at the starts.
uint64_t SplitAndWriteCCodeAt(const std::string& code, const std::vector<uint64_t>& function_starts,
                              const std::string& module_name, const std::string& directory,
                              uint64_t max_lines_per_file, std::string* failed_path = nullptr);

}  // namespace gomra::gen

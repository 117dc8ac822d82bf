#include "common/file_io.h"
#include "gen/generator.h"
#include "gen/key_scanner.h"

#include <array>
#include <cstdio>
#include <string>

namespace gomra::gen {

namespace {

// The names checked after reading, in the order their warnings appear.
constexpr std::array<std::string_view, 19> kRequiredKeys = {
    "master_key_00", "master_key_01", "master_key_02", "master_key_03", "master_key_04",
    "master_key_05", "master_key_06", "master_key_07", "master_key_08", "master_key_09",
    "master_key_0A", "master_key_0B", "master_key_0C", "master_key_0D", "master_key_0E",
    "master_key_0F", "titlekek_source", "header_key_source", "key_area_key_application_00",
};

// isspace() of the "C" locale, without its undefined behaviour for negative chars.
constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void write_text(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

}  // namespace

std::vector<KeyEntry> scan_key_text(std::string_view text) {
    std::vector<KeyEntry> entries;
    const size_t end = text.size();
    size_t position = 0;
    auto skip_spaces = [&] {
        while (position < end && is_space(text[position])) ++position;
    };
    while (position < end) {
        skip_spaces();
        if (position >= end) break;
        if (text[position] == '#') {
            while (position < end && text[position] != '\n') ++position;
            continue;
        }
        const size_t name_start = position;
        while (position < end && text[position] != '=' && !is_space(text[position])) ++position;
        if (position >= end) break;
        const std::string_view name = text.substr(name_start, position - name_start);
        skip_spaces();
        if (position >= end) break;
        // A word without "=" is dropped; scanning resumes at what follows it.
        if (text[position] != '=') continue;
        ++position;
        // This skip crosses line ends, so "name =" takes the next line as its value.
        skip_spaces();
        if (position >= end) break;
        const size_t value_start = position;
        while (position < end && text[position] != '\n' && text[position] != '\r') ++position;
        size_t value_end = position;
        while (value_end > value_start && is_space(text[value_end - 1])) --value_end;
        if (!name.empty()) {
            entries.push_back({std::string(name), std::string(text.substr(value_start, value_end - value_start))});
        }
    }
    return entries;
}

bool Generator::ParseKeys() {
    std::string line = "[Generator] Parsing prod.keys from " + keys_path + "\n";
    write_text(stdout, line);

    tw::common::ReadResult file = tw::common::read_file(keys_path);
    switch (file.status) {
    case tw::common::ReadStatus::Ok:
        break;
    case tw::common::ReadStatus::OpenFailed:
        std::fputs("[Generator] Failed to open prod.keys\n", stderr);
        return false;
    case tw::common::ReadStatus::SizeFailed:
        return false;
    case tw::common::ReadStatus::ShortRead:
        std::fputs("[Generator] Failed to read prod.keys\n", stderr);
        return false;
    }

    const std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    for (KeyEntry& entry : scan_key_text(text)) keys.insert_or_assign(std::move(entry.name), std::move(entry.value));

    std::printf("[Generator] Parsed %zu keys from prod.keys\n", keys.size());
    for (std::string_view name : kRequiredKeys) {
        if (keys.contains(std::string(name))) continue;
        line.assign("[Generator] Warning: Required key not found: ").append(name).append("\n");
        write_text(stderr, line);
    }
    return true;
}

}  // namespace gomra::gen

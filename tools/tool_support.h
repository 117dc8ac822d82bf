#pragma once

// Small pieces shared by the inspection commands: error lines, numbers given
// on the command line, and the NSO key the generator would use.

#include "common/file_io.h"
#include "common/text_append.h"
#include "gen/key_scanner.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvarn::tools {

// "<tool>: <message>" on standard error; returns the failure exit code.
inline int fail(std::string_view tool, std::string_view message) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(tool.size()), tool.data(), static_cast<int>(message.size()),
                 message.data());
    return 1;
}

// Decimal, or hexadecimal with a 0x prefix; the whole text must be the number.
inline std::optional<uint64_t> parse_number(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The whole input file, or nothing once "<tool>: <path>: <reason>" is on
// standard error: a missing path, anything but a regular file, a failed read.
inline std::optional<tw::common::ReadResult> read_input(std::string_view tool, const std::string& path) {
    tw::common::PathKind kind = tw::common::path_kind(path);
    if (kind == tw::common::PathKind::Missing) {
        fail(tool, path + ": no such file");
        return std::nullopt;
    }
    if (kind != tw::common::PathKind::RegularFile) {
        fail(tool, path + ": not a regular file");
        return std::nullopt;
    }
    tw::common::ReadResult file = tw::common::read_file(path);
    if (file.status != tw::common::ReadStatus::Ok) {
        fail(tool, path + ": cannot be read");
        return std::nullopt;
    }
    return file;
}

inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

using AesKey = std::array<uint8_t, 16>;

// The first 32 characters as 16 bytes, as the generator reads its key; text
// after them is ignored. Nothing when fewer than 32 hexadecimal digits lead.
inline std::optional<AesKey> parse_key(std::string_view text) {
    if (text.size() < 32) return std::nullopt;
    AesKey key{};
    for (size_t index = 0; index < key.size(); ++index) {
        int high = hex_digit(text[2 * index]);
        int low = hex_digit(text[2 * index + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key[index] = static_cast<uint8_t>(high * 16 + low);
    }
    return key;
}

inline constexpr std::string_view kKeyName = "key_area_key_application_00";

struct KeyFileResult {
    std::optional<AesKey> key;
    std::string error;  // set when the file cannot be read or holds no usable key
};

// The key "key_area_key_application_00" of a key file in prod.keys syntax; the
// last entry of that name wins, as in the generator.
inline KeyFileResult read_key_file(const std::string& path) {
    KeyFileResult result;
    tw::common::ReadResult file = tw::common::read_file(path);
    if (file.status != tw::common::ReadStatus::Ok) {
        result.error = "cannot read key file " + path;
        return result;
    }
    std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    const gomra::gen::KeyEntry* found = nullptr;
    std::vector<gomra::gen::KeyEntry> entries = gomra::gen::scan_key_text(text);
    for (const auto& entry : entries) {
        if (entry.name == kKeyName) found = &entry;
    }
    if (!found) {
        result.error = path + " has no " + std::string(kKeyName);
        return result;
    }
    result.key = parse_key(found->value);
    if (!result.key) result.error = std::string(kKeyName) + " in " + path + " does not begin with 32 hexadecimal digits";
    return result;
}

using tw::common::append_hex;

inline std::string hex(uint64_t value, size_t min_digits = 0) {
    std::string text = "0x";
    append_hex(text, value, min_digits);
    return text;
}

inline void write_out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace halvarn::tools

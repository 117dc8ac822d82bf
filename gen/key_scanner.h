#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gomra::gen {

struct KeyEntry {
    std::string name;
    std::string value;

    bool operator==(const KeyEntry&) const = default;
};

// Scans key file text ("name = value" per line, "#" comments) and returns the
// entries with a non-empty name in the order they appear, duplicates kept;
// the caller decides that a later entry replaces an earlier one. Pure and
// total: any byte sequence is accepted and the scan always ends.
std::vector<KeyEntry> scan_key_text(std::string_view text);

}  // namespace gomra::gen

#pragma once

// Numbers appended to a text under construction, with no temporary strings.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tw::common {

// Unsigned decimal, no padding.
inline void append_decimal(std::string& text, uint64_t value) {
    char digits[20];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, result.ptr);
}

// Lower-case hexadecimal without a prefix, zero-padded to at least min_digits.
inline void append_hex(std::string& text, uint64_t value, size_t min_digits = 0) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, 16);
    const auto count = static_cast<size_t>(result.ptr - digits);
    if (count < min_digits) text.append(min_digits - count, '0');
    text.append(digits, result.ptr);
}

}  // namespace tw::common

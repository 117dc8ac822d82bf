#pragma once

// Numbers appended to a text under construction, with no temporary strings.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tw::common {

// Unsigned decimal, no padding. Generated C appends tens of millions of
// numbers, most of them register numbers of one or two digits, so the digits
// are written in place rather than copied from a scratch buffer.
inline void append_decimal(std::string& text, uint64_t value) {
    if (value < 10) {
        text.push_back(static_cast<char>('0' + value));
        return;
    }
    const size_t size = text.size();
    text.resize_and_overwrite(size + 20, [size, value](char* data, size_t) {
        return static_cast<size_t>(std::to_chars(data + size, data + size + 20, value).ptr - data);
    });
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

#pragma once

// Bit-field reads shared by the instruction decoders of both code paths.

#include <cstdint>

namespace tw::common {

// Bits hi..lo of a word, inclusive, right-aligned.
template <unsigned Hi, unsigned Lo>
constexpr uint32_t bits(uint32_t word) {
    static_assert(Hi >= Lo && Hi < 32, "bit range must lie inside a 32-bit word");
    constexpr unsigned width = Hi - Lo + 1;
    if constexpr (width == 32) {
        return word;
    } else {
        return (word >> Lo) & ((uint32_t{1} << width) - 1);
    }
}

// The low N bits of value read as a two's-complement number.
template <unsigned N>
constexpr int64_t sign_extend(uint64_t value) {
    static_assert(N >= 1 && N <= 64, "width must be 1 to 64 bits");
    if constexpr (N == 64) {
        return static_cast<int64_t>(value);
    } else {
        const uint64_t field = value & ((uint64_t{1} << N) - 1);
        const uint64_t sign = uint64_t{1} << (N - 1);
        return static_cast<int64_t>((field ^ sign) - sign);
    }
}

}  // namespace tw::common

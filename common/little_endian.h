#pragma once

#include <cstdint>

namespace tw::common {

// The 32-bit little-endian value in the four bytes at bytes.
inline uint32_t read_u32_le(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace tw::common

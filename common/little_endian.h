#pragma once

#include <cstdint>

namespace tw::common {

// The 16-bit little-endian value in the two bytes at bytes.
inline uint16_t read_u16_le(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// The 32-bit little-endian value in the four bytes at bytes.
inline uint32_t read_u32_le(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The 64-bit little-endian value in the eight bytes at bytes.
inline uint64_t read_u64_le(const uint8_t* bytes) {
    return static_cast<uint64_t>(read_u32_le(bytes)) | static_cast<uint64_t>(read_u32_le(bytes + 4)) << 32;
}

}  // namespace tw::common

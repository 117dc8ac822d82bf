// CRC32 and CRC32C of the A64 CRC instructions, one byte per table step (the
// header's hv_crc32c uses the host's CRC32C instruction instead where it has one).

#include <array>
#include <cstdint>

#include "halvarn/a64_int.h"

namespace {

// Reflected polynomials: 0x04C11DB7 and 0x1EDC6F41 with their bits reversed.
constexpr uint32_t kCrc32Polynomial = 0xEDB88320u;
constexpr uint32_t kCrc32cPolynomial = 0x82F63B78u;

constexpr std::array<uint32_t, 256> byte_table(uint32_t polynomial) {
    std::array<uint32_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (polynomial & (0u - (crc & 1u)));
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrc32Table = byte_table(kCrc32Polynomial);
constexpr std::array<uint32_t, 256> kCrc32cTable = byte_table(kCrc32cPolynomial);

uint32_t update(const std::array<uint32_t, 256>& table, uint32_t acc, uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) {
        acc = (acc >> 8) ^ table[(acc ^ static_cast<uint32_t>(value >> (8 * i))) & 0xFFu];
    }
    return acc;
}

}  // namespace

extern "C" uint32_t hv_crc32(uint32_t acc, uint64_t value, unsigned bytes) {
    return update(kCrc32Table, acc, value, bytes);
}

extern "C" uint32_t hv_crc32c_table(uint32_t acc, uint64_t value, unsigned bytes) {
    return update(kCrc32cTable, acc, value, bytes);
}

// NSO images: header, segment bounds, counter-mode decryption, LZ4 and digests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "common/span.h"
#include "loader/nso_parser.h"

namespace {

// The key the seed images are encrypted with, so encrypted segments get past
// decryption and reach the digest check and the decompressor.
constexpr std::array<uint8_t, 16> kSeedKey{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

void check_module(const std::optional<gomra::nso::NsoModule>& module) {
    if (!module) return;
    for (const gomra::nso::Section& section : module->sections) {
        // A parsed segment holds exactly its declared size.
        if (section.data.size() != section.size) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const tw::common::span bytes(data, size);

    gomra::nso::NsoParser without_key;
    check_module(without_key.parse_buffer(bytes));

    gomra::nso::NsoParser with_key;
    with_key.key = kSeedKey;
    with_key.has_key = true;
    check_module(with_key.parse_buffer(bytes));
    return 0;
}

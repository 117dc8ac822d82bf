#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Writes NSO images for tests, tools and samples. Each segment can be stored
// LZ4-compressed or not, encrypted in counter mode or not, and given a correct
// or deliberately wrong digest. Encryption goes through OpenSSL's own CTR mode,
// so images written here are an independent check of the reader's decryption.
namespace halvarn::support {

using Digest = std::array<uint8_t, 32>;
using AesKey = std::array<uint8_t, 16>;

struct NsoSegmentFixture {
    std::vector<uint8_t> bytes;  // contents as the reader should return them
    uint32_t memory_offset = 0;
    bool compress = false;  // stored raw anyway when empty or when LZ4 output is as long as the input
    bool encrypt = false;
    bool wrong_digest = false;  // header digest of this segment made not to match
};

struct NsoFixture {
    std::array<NsoSegmentFixture, 3> segments;  // .text, .rodata, .data
    AesKey key{};
    uint32_t bss_size = 0;
    uint32_t extra_flags = 0;  // OR-ed into the flag word at 0x08
    std::array<uint8_t, 32> module_id{};
    // Written at 0x80, a field readers store but never compare; the .text digest by default.
    std::optional<Digest> text_hash_field;
};

// How the image was laid out, for tests that patch it afterwards.
struct NsoImageLayout {
    std::array<uint32_t, 3> file_offsets{};
    std::array<uint32_t, 3> file_sizes{};
    std::array<bool, 3> compressed{};
};

// Header offsets of the fields tests patch most.
inline constexpr size_t kFlagsOffset = 0x08;
inline constexpr size_t kSegmentEntryOffsets[3] = {0x10, 0x20, 0x30};
inline constexpr size_t kFileSizeOffsets[3] = {0x60, 0x64, 0x68};
// Where the digest of each segment goes: .text at 0xA0, .rodata at 0xC0, .data at 0xE0.
inline constexpr size_t kDigestOffsets[3] = {0xA0, 0xC0, 0xE0};
inline constexpr uint32_t kEncryptionFlagBits[3] = {1u << 3, 1u << 4, 1u << 5};

// Builds the image: a 256-byte header, then .text, .rodata and .data stored
// back to back. Throws std::runtime_error when LZ4 or OpenSSL fails.
std::vector<uint8_t> build_nso(const NsoFixture& fixture, NsoImageLayout* layout = nullptr);

// Builds the image and writes it; false when the file cannot be written.
bool write_nso_file(const std::string& path, const NsoFixture& fixture);

// "MOD0", a zero word, the name length, the name, then zero bytes up to a
// multiple of four so that code placed after it stays word-aligned.
std::vector<uint8_t> module_name_block(std::string_view name);

Digest sha256(const std::vector<uint8_t>& bytes);

// AES-128-CTR by OpenSSL with the counter block twelve zero bytes followed by
// `initial_counter` big-endian: the reference for the reader's own counter mode.
std::vector<uint8_t> aes128_ctr_reference(const AesKey& key, const std::array<uint8_t, 16>& initial_block,
                                          const std::vector<uint8_t>& bytes);
std::array<uint8_t, 16> counter_block_for_offset(uint32_t file_offset);

std::vector<uint8_t> lz4_compress(const std::vector<uint8_t>& bytes);

void store_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value);

// Parses 32 hexadecimal digits; nullopt on any other text.
std::optional<AesKey> parse_key_hex(std::string_view text);

}  // namespace halvarn::support

/*
 * Assembles an NSO image in memory, segment by segment: compress, encrypt, append, then fill in
 * the header fields that describe the result. The order matters, because the counter block for
 * encryption comes from the file offset a segment receives, and that depends on the stored length
 * of the segments before it. Digests are taken from the plain contents. The hashing, cipher and
 * LZ4 helpers report failure by throwing, and tests also call some of them directly to work out
 * expected values.
 */
#include "tests/support/nso_writer.h"

#include "common/file_io.h"

#include <lz4.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace halvarn::support {

namespace {

constexpr size_t kHeaderSize = 256;
// Reads as the characters NSO0 once stored little-endian.
constexpr uint32_t kNsoMagic = 0x304F534E;

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

int hex_digit_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

}  // namespace

// Throws instead of growing the buffer; build_nso() stays within bounds because its image starts
// at full header size.
void store_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    if (offset + 4 > bytes.size()) throw std::out_of_range("store_u32 past the end of the image");
    for (size_t index = 0; index < 4; ++index) bytes[offset + index] = static_cast<uint8_t>(value >> (8 * index));
}

Digest sha256(const std::vector<uint8_t>& bytes) {
    Digest digest{};
    unsigned int length = 0;
    // An empty vector's data() may be null, so a dummy address is passed along with length 0.
    static const uint8_t kNoBytes = 0;
    if (EVP_Digest(bytes.empty() ? &kNoBytes : bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(),
                   nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

std::array<uint8_t, 16> counter_block_for_offset(uint32_t file_offset) {
    std::array<uint8_t, 16> block{};
    // Big-endian into bytes 12-15: offset 0x100 puts 1 in byte 14 and leaves the others zero.
    for (size_t index = 0; index < 4; ++index) block[15 - index] = static_cast<uint8_t>(file_offset >> (8 * index));
    return block;
}

std::vector<uint8_t> aes128_ctr_reference(const AesKey& key, const std::array<uint8_t, 16>& initial_block,
                                          const std::vector<uint8_t>& bytes) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
    std::vector<uint8_t> output(bytes.size() + 16);
    int written = 0;
    int final_written = 0;
    // The conditions run in order and the first failure ends the chain, so no step works on a
    // context that was not set up. Empty input skips the update and yields empty output.
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_128_ctr(), nullptr, key.data(), initial_block.data()) != 1 ||
        (!bytes.empty() && EVP_EncryptUpdate(context.get(), output.data(), &written, bytes.data(),
                                             static_cast<int>(bytes.size())) != 1) ||
        EVP_EncryptFinal_ex(context.get(), output.data() + written, &final_written) != 1) {
        throw std::runtime_error("AES-128-CTR failed");
    }
    output.resize(static_cast<size_t>(written + final_written));
    return output;
}

std::vector<uint8_t> lz4_compress(const std::vector<uint8_t>& bytes) {
    if (bytes.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) throw std::runtime_error("segment too large for LZ4");
    // The bound is the worst case for incompressible input, so the compressor has enough room; the
    // vector is cut to the real length afterwards.
    std::vector<uint8_t> compressed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(bytes.size()))));
    static const uint8_t kNoBytes = 0;
    int length = LZ4_compress_default(reinterpret_cast<const char*>(bytes.empty() ? &kNoBytes : bytes.data()),
                                      reinterpret_cast<char*>(compressed.data()), static_cast<int>(bytes.size()),
                                      static_cast<int>(compressed.size()));
    if (length <= 0) throw std::runtime_error("LZ4 compression failed");
    compressed.resize(static_cast<size_t>(length));
    return compressed;
}

std::vector<uint8_t> module_name_block(std::string_view name) {
    std::vector<uint8_t> block(12 + name.size());
    std::memcpy(block.data(), "MOD0", 4);
    store_u32(block, 8, static_cast<uint32_t>(name.size()));
    std::memcpy(block.data() + 12, name.data(), name.size());
    // Rounds up to a multiple of four: "demo" makes 16 bytes and needs no padding, a five-letter
    // name grows from 17 to 20.
    block.resize((block.size() + 3) / 4 * 4, 0);
    return block;
}

std::vector<uint8_t> build_nso(const NsoFixture& fixture, NsoImageLayout* layout) {
    std::vector<uint8_t> image(kHeaderSize, 0);
    NsoImageLayout placed;
    uint32_t flags = fixture.extra_flags;
    for (size_t kind = 0; kind < 3; ++kind) {
        const NsoSegmentFixture& segment = fixture.segments[kind];
        std::vector<uint8_t> stored = segment.bytes;
        // Equal stored and declared sizes mean "not compressed" to the reader,
        // so compressed output of exactly the input's length is not usable.
        if (segment.compress && !segment.bytes.empty()) {
            std::vector<uint8_t> compressed = lz4_compress(segment.bytes);
            // Only equality is ruled out: a short segment may grow, and its longer output is still
            // stored as compressed.
            if (compressed.size() != segment.bytes.size()) {
                stored = std::move(compressed);
                placed.compressed[kind] = true;
            }
        }
        // Tested before offset and size are narrowed to 32 bits. Encryption below keeps the
        // length, so the result still holds after it.
        if (image.size() + stored.size() > UINT32_MAX) throw std::runtime_error("image exceeds 32-bit offsets");
        uint32_t file_offset = static_cast<uint32_t>(image.size());
        // Encryption follows compression, so a reader has to decrypt first. The counter starts
        // from the file offset, 0x100 for the first segment, so moving a segment changes its
        // ciphertext.
        if (segment.encrypt) {
            stored = aes128_ctr_reference(fixture.key, counter_block_for_offset(file_offset), stored);
            flags |= kEncryptionFlagBits[kind];
        }
        placed.file_offsets[kind] = file_offset;
        placed.file_sizes[kind] = static_cast<uint32_t>(stored.size());
        image.insert(image.end(), stored.begin(), stored.end());

        store_u32(image, kSegmentEntryOffsets[kind], file_offset);
        store_u32(image, kSegmentEntryOffsets[kind] + 4, segment.memory_offset);
        store_u32(image, kSegmentEntryOffsets[kind] + 8, static_cast<uint32_t>(segment.bytes.size()));
        store_u32(image, kFileSizeOffsets[kind], placed.file_sizes[kind]);

        // Taken over the plain, uncompressed contents, so it is the same however the segment is
        // stored.
        Digest digest = sha256(segment.bytes);
        // Inverting one byte guarantees a difference whatever the digest was.
        if (segment.wrong_digest) digest[0] ^= 0xFF;
        std::memcpy(image.data() + kDigestOffsets[kind], digest.data(), digest.size());
    }
    store_u32(image, 0x00, kNsoMagic);
    store_u32(image, 0x04, 0);
    // Written after the loop, which adds one bit for each encrypted segment.
    store_u32(image, kFlagsOffset, flags);
    store_u32(image, 0x3C, fixture.bss_size);
    std::memcpy(image.data() + 0x40, fixture.module_id.data(), fixture.module_id.size());
    // Hashed afresh, so wrong_digest on .text does not reach this field.
    Digest text_field = fixture.text_hash_field ? *fixture.text_hash_field : sha256(fixture.segments[0].bytes);
    std::memcpy(image.data() + 0x80, text_field.data(), text_field.size());
    if (layout) *layout = placed;
    return image;
}

// Failures while building still leave as exceptions; the return value covers only the write.
bool write_nso_file(const std::string& path, const NsoFixture& fixture) {
    std::vector<uint8_t> image = build_nso(fixture);
    return tw::common::write_file(path, image.data(), image.size());
}

std::optional<AesKey> parse_key_hex(std::string_view text) {
    AesKey key{};
    // Two characters per byte, exactly 32 in all: a prefix, spaces or a trailing newline are
    // refused.
    if (text.size() != key.size() * 2) return std::nullopt;
    for (size_t index = 0; index < key.size(); ++index) {
        int high = hex_digit_value(text[2 * index]);
        int low = hex_digit_value(text[2 * index + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key[index] = static_cast<uint8_t>(high << 4 | low);
    }
    return key;
}

}  // namespace halvarn::support

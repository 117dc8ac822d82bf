#pragma once

#include "common/span.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Reader for the NSO executable format: a 256-byte header and three segments
// (.text, .rodata, .data), each optionally encrypted in counter mode and
// optionally LZ4-compressed, checked against SHA-256 digests in the header.
namespace gomra::nso {

using Sha256Digest = std::array<uint8_t, 32>;

struct NsoHeader {
    struct SectionInfo {
        uint32_t file_offset = 0;
        uint32_t memory_offset = 0;
        uint32_t size = 0;  // after decompression
    };

    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t flags = 0;
    bool text_encrypted = false;
    bool rodata_encrypted = false;
    bool data_encrypted = false;
    uint32_t bss_size = 0;
    SectionInfo text;
    SectionInfo rodata;
    SectionInfo data;
    uint32_t text_file_size = 0;
    uint32_t rodata_file_size = 0;
    uint32_t data_file_size = 0;
    std::array<uint8_t, 32> module_id{};
    Sha256Digest text_hash{};    // at 0x80: stored, never compared
    Sha256Digest rodata_hash{};  // at 0xA0: the digest of .text is compared with this
    Sha256Digest data_hash{};    // at 0xC0: the digest of .rodata is compared with this
};

struct Section {
    uint8_t kind = 0;  // 0 = .text, 1 = .rodata, 2 = .data
    uint64_t file_offset = 0;
    uint64_t memory_offset = 0;
    uint64_t size = 0;       // decompressed size
    uint64_t file_size = 0;  // stored size
    bool compressed = false;
    std::vector<uint8_t> data;  // exactly `size` bytes once read
};

struct NsoModule {
    NsoHeader header;
    std::string name;
    std::array<Section, 3> sections;  // .text, .rodata, .data
};

// AES-128 in counter mode (encryption and decryption are the same): each
// 16-byte block XORs with the encryption of the counter block, which then
// grows by one as a 128-bit big-endian number. False when OpenSSL fails.
bool aes128_ctr_transform(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& initial_counter,
                          const uint8_t* input, size_t length, uint8_t* output);

class NsoParser {
public:
    static constexpr uint64_t kHeaderSize = 256;

    std::optional<NsoModule> parse_file(const char* path);
    std::optional<NsoModule> parse_file(const std::string& path);
    std::optional<NsoModule> parse_buffer(tw::common::span buffer);

    bool read_header(tw::common::span buffer, NsoModule& module, uint64_t& offset);
    bool read_section(tw::common::span buffer, const NsoHeader::SectionInfo& info, uint32_t file_size,
                      Section& section, uint64_t& offset);
    bool verify_hashes(const NsoModule& module);
    static Sha256Digest compute_sha256(tw::common::span bytes);
    // Resizes `output` to `size` and decompresses `input` as one LZ4 block into
    // it; true when the decompressor reports no error (length not compared).
    bool decompress_lz4(const std::vector<uint8_t>& input, std::vector<uint8_t>& output, uint64_t size);

    // No relocation is read or applied; both report success and change nothing.
    bool read_relocations(tw::common::span buffer, Section& section);
    bool apply_relocations(NsoModule& module, uint64_t base_address);

    std::string last_error;        // message of the most recent failure, kept on success
    std::array<uint8_t, 16> key{};  // AES-128 key for encrypted segments
    bool has_key = false;
    NsoHeader header;  // copy of the header being parsed; read_section uses its flags
};

}  // namespace gomra::nso

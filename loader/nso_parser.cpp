#include "loader/nso_parser.h"

#include "common/file_io.h"
#include "common/little_endian.h"

#include <lz4.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

namespace gomra::nso {

namespace {

constexpr uint32_t kNsoMagic = 0x304F534E;   // "NSO0"
constexpr uint32_t kMod0Magic = 0x30444F4D;  // "MOD0"
constexpr uint32_t kMaxModuleNameLength = 256;
constexpr uint32_t kTextEncryptedBit = 1u << 3;
constexpr uint32_t kRodataEncryptedBit = 1u << 4;
constexpr uint32_t kDataEncryptedBit = 1u << 5;

// One LZ4 input byte never yields more than 255 output bytes; the slack keeps
// LZ4's end-of-buffer rules from rejecting a block that fits the true bound.
constexpr uint64_t kLz4MaxExpansion = 255;
constexpr uint64_t kLz4OutputSlack = 64;

// Counter blocks encrypted per call when making the key stream.
constexpr size_t kKeyStreamBlocks = 4096;

using tw::common::read_u32_le;

NsoHeader::SectionInfo read_section_info(const uint8_t* bytes) {
    return {read_u32_le(bytes), read_u32_le(bytes + 4), read_u32_le(bytes + 8)};
}

void store_u64_big_endian(uint8_t* out, uint64_t value) {
    for (int index = 7; index >= 0; --index) {
        out[index] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint64_t load_u64_big_endian(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int index = 0; index < 8; ++index) value = value << 8 | bytes[index];
    return value;
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// LZ4_decompress_safe with limits that fit its int parameters; a negative
// result is an error, anything else the number of bytes produced.
int decompress_block(const uint8_t* input, uint64_t input_size, uint8_t* output, uint64_t limit) {
    if (input_size > static_cast<uint64_t>(INT_MAX)) return -1;
    static const uint8_t kNoInput = 0;
    const uint8_t* source = input_size == 0 || input == nullptr ? &kNoInput : input;
    uint8_t no_output = 0;
    uint8_t* destination = limit == 0 || output == nullptr ? &no_output : output;
    return LZ4_decompress_safe(reinterpret_cast<const char*>(source), reinterpret_cast<char*>(destination),
                               static_cast<int>(input_size),
                               static_cast<int>(std::min<uint64_t>(limit, INT_MAX)));
}

std::string extract_module_name(const std::vector<uint8_t>& text) {
    if (text.size() < 16) return {};
    if (read_u32_le(text.data()) != kMod0Magic || read_u32_le(text.data() + 4) != 0) return {};
    uint32_t length = read_u32_le(text.data() + 8);
    if (length > kMaxModuleNameLength || text.size() < 12 + static_cast<uint64_t>(length)) return {};
    return std::string(reinterpret_cast<const char*>(text.data() + 12), length);
}

}  // namespace

// The key stream is made in batches: consecutive counter blocks encrypted with
// AES-128-ECB in one call, then XORed over the input.
bool aes128_ctr_transform(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& initial_counter,
                          const uint8_t* input, size_t length, uint8_t* output) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
        return false;
    }
    uint64_t counter_high = load_u64_big_endian(initial_counter.data());
    uint64_t counter_low = load_u64_big_endian(initial_counter.data() + 8);
    std::vector<uint8_t> counters(std::min(kKeyStreamBlocks, (length + 15) / 16) * 16);
    std::vector<uint8_t> key_stream(counters.size());
    size_t done = 0;
    while (done < length) {
        size_t batch_bytes = std::min(counters.size(), length - done);
        size_t batch_blocks = (batch_bytes + 15) / 16;
        for (size_t block = 0; block < batch_blocks; ++block) {
            store_u64_big_endian(&counters[block * 16], counter_high);
            store_u64_big_endian(&counters[block * 16 + 8], counter_low);
            if (++counter_low == 0) ++counter_high;  // carry into the upper half; wraps at the top
        }
        int produced = 0;
        if (EVP_EncryptUpdate(context.get(), key_stream.data(), &produced, counters.data(),
                              static_cast<int>(batch_blocks * 16)) != 1 ||
            produced != static_cast<int>(batch_blocks * 16)) {
            return false;
        }
        for (size_t index = 0; index < batch_bytes; ++index) {
            output[done + index] = static_cast<uint8_t>(input[done + index] ^ key_stream[index]);
        }
        done += batch_bytes;
    }
    return true;
}

std::optional<NsoModule> NsoParser::parse_file(const char* path) {
    tw::common::ReadResult file = tw::common::read_file(path);
    if (file.status != tw::common::ReadStatus::Ok) {
        last_error = "Failed to read file: ";
        last_error += path;
        return std::nullopt;
    }
    return parse_buffer(tw::common::span(file.bytes.data(), file.bytes.size()));
}

std::optional<NsoModule> NsoParser::parse_file(const std::string& path) { return parse_file(path.c_str()); }

std::optional<NsoModule> NsoParser::parse_buffer(tw::common::span buffer) {
    NsoModule module;
    uint64_t offset = 0;
    if (!read_header(buffer, module, offset)) return std::nullopt;

    const NsoHeader::SectionInfo* infos[3] = {&module.header.text, &module.header.rodata, &module.header.data};
    const uint32_t file_sizes[3] = {module.header.text_file_size, module.header.rodata_file_size,
                                    module.header.data_file_size};
    for (uint8_t kind = 0; kind < 3; ++kind) {
        Section& section = module.sections[kind];
        section.kind = kind;
        if (!read_section(buffer, *infos[kind], file_sizes[kind], section, offset)) return std::nullopt;
        if (kind == 0) module.name = extract_module_name(section.data);
    }
    if (!verify_hashes(module)) {
        last_error = "Section hash verification failed";
        return std::nullopt;
    }
    return module;
}

bool NsoParser::read_header(tw::common::span buffer, NsoModule& module, uint64_t& offset) {
    if (buffer.size < kHeaderSize) {
        last_error = "Buffer too small for NSO header";
        return false;
    }
    const uint8_t* bytes = buffer.data;
    NsoHeader& parsed = module.header;
    parsed.magic = read_u32_le(bytes + 0x00);
    if (parsed.magic != kNsoMagic) {
        last_error = "Invalid NSO magic";
        return false;
    }
    parsed.version = read_u32_le(bytes + 0x04);
    parsed.flags = read_u32_le(bytes + 0x08);
    parsed.text_encrypted = (parsed.flags & kTextEncryptedBit) != 0;
    parsed.rodata_encrypted = (parsed.flags & kRodataEncryptedBit) != 0;
    parsed.data_encrypted = (parsed.flags & kDataEncryptedBit) != 0;
    parsed.text = read_section_info(bytes + 0x10);
    parsed.rodata = read_section_info(bytes + 0x20);
    parsed.data = read_section_info(bytes + 0x30);
    parsed.bss_size = read_u32_le(bytes + 0x3C);
    std::memcpy(parsed.module_id.data(), bytes + 0x40, parsed.module_id.size());
    parsed.text_file_size = read_u32_le(bytes + 0x60);
    parsed.rodata_file_size = read_u32_le(bytes + 0x64);
    parsed.data_file_size = read_u32_le(bytes + 0x68);
    std::memcpy(parsed.text_hash.data(), bytes + 0x80, parsed.text_hash.size());
    std::memcpy(parsed.rodata_hash.data(), bytes + 0xA0, parsed.rodata_hash.size());
    std::memcpy(parsed.data_hash.data(), bytes + 0xC0, parsed.data_hash.size());
    if (parsed.version != 0) {
        last_error = "Unsupported NSO version";
        return false;
    }
    header = parsed;
    offset = kHeaderSize;
    module.name.clear();
    return true;
}

bool NsoParser::read_section(tw::common::span buffer, const NsoHeader::SectionInfo& info, uint32_t file_size,
                             Section& section, uint64_t& /*offset*/) {
    section.file_offset = info.file_offset;
    section.memory_offset = info.memory_offset;
    section.size = info.size;
    section.file_size = file_size;
    section.compressed = section.file_size != section.size && section.file_size != 0;

    // 64-bit sum: a 32-bit offset plus size cannot wrap around here.
    if (section.file_offset + section.file_size > buffer.size) {
        last_error = "Section data exceeds buffer size";
        return false;
    }
    const uint8_t* stored = buffer.data + section.file_offset;

    bool encrypted = (section.kind == 0 && header.text_encrypted) ||
                     (section.kind == 1 && header.rodata_encrypted) ||
                     (section.kind == 2 && header.data_encrypted);
    std::vector<uint8_t> decrypted;
    if (encrypted) {
        if (!has_key) {
            last_error = "Section is encrypted but no decryption key provided";
            return false;
        }
        decrypted.resize(file_size);
        // Twelve zero bytes, then the segment's file offset big-endian.
        std::array<uint8_t, 16> counter{};
        counter[12] = static_cast<uint8_t>(info.file_offset >> 24);
        counter[13] = static_cast<uint8_t>(info.file_offset >> 16);
        counter[14] = static_cast<uint8_t>(info.file_offset >> 8);
        counter[15] = static_cast<uint8_t>(info.file_offset);
        if (!aes128_ctr_transform(key, counter, stored, file_size, decrypted.data())) {
            last_error = "AES-CTR decryption failed";
            return false;
        }
        stored = decrypted.data();
    }

    if (section.file_size == section.size) {
        section.data.assign(stored, stored + file_size);
        return true;
    }

    // The stored bytes bound what LZ4 can produce, so a declared size beyond
    // that bound is never allocated: the block decodes into the bounded buffer
    // and the length comparison below rejects it.
    uint64_t limit = std::min(section.size, section.file_size * kLz4MaxExpansion + kLz4OutputSlack);
    section.data.clear();
    section.data.resize(limit);
    int produced = decompress_block(stored, section.file_size, section.data.data(), limit);
    if (produced < 0) {
        last_error = "LZ4 decompression failed";
        return false;
    }
    if (static_cast<uint64_t>(produced) != section.size) {
        last_error = "Decompressed size mismatch";
        return false;
    }
    return true;
}

bool NsoParser::verify_hashes(const NsoModule& module) {
    const std::vector<uint8_t>& text = module.sections[0].data;
    if (!text.empty() && compute_sha256(tw::common::span(text.data(), text.size())) != module.header.rodata_hash) {
        last_error = "Text section hash mismatch (expected to match header rodata_hash at 0xA0)";
        return false;
    }
    const std::vector<uint8_t>& rodata = module.sections[1].data;
    if (!rodata.empty() &&
        compute_sha256(tw::common::span(rodata.data(), rodata.size())) != module.header.data_hash) {
        last_error = "Rodata section hash mismatch (expected to match header data_hash at 0xC0)";
        return false;
    }
    return true;
}

Sha256Digest NsoParser::compute_sha256(tw::common::span bytes) {
    Sha256Digest digest{};
    static const uint8_t kNoBytes = 0;
    unsigned int length = 0;
    // EVP_Digest fails only when the library cannot allocate its context.
    if (EVP_Digest(bytes.data ? bytes.data : &kNoBytes, bytes.size, digest.data(), &length, EVP_sha256(),
                   nullptr) != 1) {
        digest.fill(0);
    }
    return digest;
}

bool NsoParser::decompress_lz4(const std::vector<uint8_t>& input, std::vector<uint8_t>& output, uint64_t size) {
    output.resize(size);
    return decompress_block(input.data(), input.size(), output.data(), size) >= 0;
}

bool NsoParser::read_relocations(tw::common::span, Section&) { return true; }

bool NsoParser::apply_relocations(NsoModule&, uint64_t) { return true; }

}  // namespace gomra::nso

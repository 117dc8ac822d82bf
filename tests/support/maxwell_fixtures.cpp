/*
 * Packs register numbers, opcodes and immediates into 64-bit instruction words, then lays the
 * words out as little-endian bytes for a shader container or for the decoder. The WordBuilder
 * setters go through bits(), which replaces a field instead of merging into it, so where two
 * setters cover the same bits the later call wins. Finished words pass through code_bytes(), which
 * build_container() and listing() share.
 */
#include "tests/support/maxwell_fixtures.h"

#include <cstring>
#include <iterator>

namespace halvarn::fixtures::maxwell {

namespace {

// Bits 26-38, 39-51 and 52-62: the third field is two bits narrower, which leaves bit 63 to
// dual_issue().
constexpr unsigned kSourceFields[] = {26, 39, 52};
constexpr unsigned kSourceWidths[] = {13, 13, 11};

void put_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    for (int byte = 0; byte < 4; ++byte) bytes[offset + byte] = static_cast<uint8_t>(value >> (8 * byte));
}

void put_u64(std::vector<uint8_t>& bytes, size_t offset, uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) bytes[offset + byte] = static_cast<uint8_t>(value >> (8 * byte));
}

}  // namespace

// A predicate keeps only 3 bits of its number, so index 9 becomes 1; other types keep 8 bits.
uint16_t register_field(Register reg) {
    const auto type = static_cast<uint16_t>(reg.type);
    const uint16_t number = reg.type == RegisterType::Predicate ? (reg.index & 0x7) : (reg.index & 0xFF);
    return static_cast<uint16_t>(type << 8 | number);
}

WordBuilder::WordBuilder(uint8_t opcode_byte) {
    bits(0, 8, opcode_byte);
    bits(8, 3, 7);
}

// Bits 8-15 are overwritten whole, so an earlier guard, condition-code flag or low destination
// bits are lost, and setting them afterwards changes the opcode. Opcode 0x5C gives the low 16 bits
// 0x5CFF.
WordBuilder& WordBuilder::extended() {
    const uint64_t opcode_byte = word_ & 0xFF;
    bits(8, 8, opcode_byte);
    return bits(0, 8, 0xFF);
}

WordBuilder& WordBuilder::guard(uint8_t predicate, bool negated) {
    bits(8, 3, predicate);
    return bits(11, 1, negated ? 1 : 0);
}

WordBuilder& WordBuilder::sets_cc() { return bits(12, 1, 1); }

WordBuilder& WordBuilder::dual_issue() { return bits(63, 1, 1); }

WordBuilder& WordBuilder::dest(Register reg) { return bits(13, 13, register_field(reg)); }

// Fills the fields in order and silently drops a fourth register; with fewer than three, the
// remaining fields keep their bits.
WordBuilder& WordBuilder::sources(std::initializer_list<Register> regs) {
    size_t position = 0;
    for (const Register& reg : regs) {
        if (position == std::size(kSourceFields)) break;
        bits(kSourceFields[position], kSourceWidths[position], register_field(reg));
        ++position;
    }
    return *this;
}

WordBuilder& WordBuilder::address(Register reg) { return bits(26, 13, register_field(reg)); }

// Stored as 13-bit two's complement: -4 becomes 0x1FFC, and values outside -4096 to 4095 wrap. The
// field is also that of the second source.
WordBuilder& WordBuilder::offset(int32_t value) { return bits(39, 13, static_cast<uint32_t>(value)); }

// Covers the bits of dest() and of the first source, so it cannot be combined with them. The
// division drops the low two bits: 0x1B stores 6.
WordBuilder& WordBuilder::target(uint32_t byte_target) { return bits(13, 27, byte_target / 4); }

WordBuilder& WordBuilder::field13(uint32_t value) { return bits(13, 13, value); }

WordBuilder& WordBuilder::bits(unsigned start_bit, unsigned width, uint64_t value) {
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for full width.
    const uint64_t mask = width >= 64 ? ~uint64_t{0} : ((uint64_t{1} << width) - 1);
    // Clears the field, then inserts the value cut to its width: bits(8, 3, 2) turns 0x75C into
    // 0x25C.
    word_ = (word_ & ~(mask << start_bit)) | ((value & mask) << start_bit);
    return *this;
}

WordBuilder word(MaxwellOpcode opcode) { return WordBuilder(static_cast<uint8_t>(opcode)); }

WordBuilder word(uint8_t opcode_byte) { return WordBuilder(opcode_byte); }

std::vector<uint8_t> code_bytes(const std::vector<uint64_t>& words) {
    std::vector<uint8_t> bytes(words.size() * 8);
    for (size_t position = 0; position < words.size(); ++position) put_u64(bytes, position * 8, words[position]);
    return bytes;
}

// Overrides change only what the header says, not where the sections are placed. Three words put
// the code at 96 and the data section at 120.
std::vector<uint8_t> build_container(const ContainerDescription& description) {
    const size_t header_size = gomra::shader::kNvnShaderHeaderSize;
    const std::vector<uint8_t> code = code_bytes(description.code);
    const size_t code_offset = header_size;
    const size_t data_offset = code_offset + code.size();
    const size_t word_offset = data_offset + description.data_section.size();
    const size_t end = word_offset + description.word_section.size() * 4;

    std::vector<uint8_t> bytes(end, 0);
    put_u32(bytes, 0x00, description.magic.value_or(gomra::shader::kNvnShaderMagic));
    put_u32(bytes, 0x04, 1);
    put_u32(bytes, 0x10, description.code_offset.value_or(static_cast<uint32_t>(code_offset)));
    put_u32(bytes, 0x14, description.code_size.value_or(static_cast<uint32_t>(code.size())));
    // An empty section gets offset 0 rather than the position where it would have begun.
    const bool has_data = !description.data_section.empty();
    put_u32(bytes, 0x18, description.data_section_offset.value_or(has_data ? static_cast<uint32_t>(data_offset) : 0));
    put_u32(bytes, 0x1C,
            description.data_section_size.value_or(static_cast<uint32_t>(description.data_section.size())));
    const bool has_words = !description.word_section.empty();
    put_u32(bytes, 0x20, description.word_section_offset.value_or(has_words ? static_cast<uint32_t>(word_offset) : 0));
    put_u32(bytes, 0x24,
            description.word_section_count.value_or(static_cast<uint32_t>(description.word_section.size())));
    put_u32(bytes, 0x3C, static_cast<uint32_t>(description.stage));

    if (!code.empty()) std::memcpy(bytes.data() + code_offset, code.data(), code.size());
    if (has_data) {
        std::memcpy(bytes.data() + data_offset, description.data_section.data(), description.data_section.size());
    }
    for (size_t position = 0; position < description.word_section.size(); ++position) {
        put_u32(bytes, word_offset + position * 4, description.word_section[position]);
    }
    // Runs last and leaves the header as written, so a truncated container still announces its
    // full sections.
    if (description.file_size) bytes.resize(*description.file_size, 0);
    return bytes;
}

std::string listing(const std::vector<uint64_t>& words, uint64_t base_address) {
    const std::vector<uint8_t> bytes = code_bytes(words);
    gomra::shader::maxwell::Decoder decoder;
    std::string text;
    for (const auto& instruction : decoder.decode_instructions(bytes.data(), bytes.size(), base_address)) {
        text += instruction.to_string();
        text += '\n';
    }
    return text;
}

}  // namespace halvarn::fixtures::maxwell

#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shader/maxwell_decoder.h"
#include "shader/shader.h"

// Writes Maxwell instruction words and NVN shader containers from readable
// descriptions, so that shader tests read like listings:
//
//   maxwell::word(MaxwellOpcode::IADD).guard(2, true).dest(R(1)).sources({R(2), R(3), R(0)})
namespace halvarn::fixtures::maxwell {

using gomra::shader::MaxwellOpcode;
using gomra::shader::NvnShaderStage;
using gomra::shader::maxwell::Register;
using gomra::shader::maxwell::RegisterType;

// Registers by their listing names.
constexpr Register R(uint16_t number) { return {RegisterType::GPR, number}; }
constexpr Register P(uint16_t number) { return {RegisterType::Predicate, number}; }
constexpr Register CC(uint16_t number) { return {RegisterType::ConditionCode, number}; }
constexpr Register SR(uint16_t number) { return {RegisterType::Special, number}; }
constexpr Register UR(uint16_t number) { return {RegisterType::Uniform, number}; }
constexpr Register C(uint16_t number) { return {RegisterType::Constant, number}; }
constexpr Register T(uint16_t number) { return {RegisterType::Texture, number}; }
constexpr Register S(uint16_t number) { return {RegisterType::Sampler, number}; }
// An attribute's number carries its type bits: A(5) is A2053 once decoded.
constexpr Register A(uint16_t low_bits) { return {RegisterType::Attribute, low_bits}; }

// The register field value: number in bits 0-7, type in bits 8-11.
uint16_t register_field(Register reg);

// One 64-bit instruction word, built field by field. Unset fields are 0,
// except the guard, which is P7 (no guard) unless guard() is called.
class WordBuilder {
public:
    explicit WordBuilder(uint8_t opcode_byte);

    // Low byte 0xFF, opcode in bits 8-15 (which also hold the guard bits).
    WordBuilder& extended();
    WordBuilder& guard(uint8_t predicate, bool negated = false);
    WordBuilder& sets_cc();
    WordBuilder& dual_issue();

    // Register layout: destination at bit 13, sources at 26, 39 and 52 (the
    // last one an 11-bit field). Loads and stores use dest() for the value.
    WordBuilder& dest(Register reg);
    WordBuilder& sources(std::initializer_list<Register> regs);
    // Load/store layout: address register at bit 26, signed offset at bit 39.
    WordBuilder& address(Register reg);
    WordBuilder& offset(int32_t value);
    // Control flow: byte target, stored divided by 4 in bits 13-39.
    WordBuilder& target(uint32_t byte_target);
    // Synchronisation immediate and S2R/R2S special register number: bits 13-25.
    WordBuilder& field13(uint32_t value);
    // Any other field.
    WordBuilder& bits(unsigned start_bit, unsigned width, uint64_t value);

    uint64_t word() const { return word_; }
    operator uint64_t() const { return word_; }

private:
    uint64_t word_ = 0;
};

WordBuilder word(MaxwellOpcode opcode);
WordBuilder word(uint8_t opcode_byte);

// Little-endian bytes of the words, in order.
std::vector<uint8_t> code_bytes(const std::vector<uint64_t>& words);

// An NVN shader container: 96-byte header, then the code, the data section and
// the word section in that order. The overrides write other values into the
// header (for malformed containers); file_size pads or truncates the result.
struct ContainerDescription {
    NvnShaderStage stage = NvnShaderStage::Vertex;
    std::vector<uint64_t> code;
    std::vector<uint8_t> data_section;
    std::vector<uint32_t> word_section;

    std::optional<uint32_t> magic;
    std::optional<uint32_t> code_offset;
    std::optional<uint32_t> code_size;
    std::optional<uint32_t> data_section_offset;
    std::optional<uint32_t> data_section_size;
    std::optional<uint32_t> word_section_offset;
    std::optional<uint32_t> word_section_count;
    std::optional<size_t> file_size;
};

std::vector<uint8_t> build_container(const ContainerDescription& description);

// The same, written as a chain: container().code({...}).file_size(95).bytes()
class ContainerBuilder {
public:
    ContainerBuilder& stage(NvnShaderStage value) { description_.stage = value; return *this; }
    ContainerBuilder& code(std::vector<uint64_t> words) { description_.code = std::move(words); return *this; }
    ContainerBuilder& data_section(std::vector<uint8_t> bytes) {
        description_.data_section = std::move(bytes);
        return *this;
    }
    ContainerBuilder& word_section(std::vector<uint32_t> words) {
        description_.word_section = std::move(words);
        return *this;
    }
    ContainerBuilder& magic(uint32_t value) { description_.magic = value; return *this; }
    ContainerBuilder& code_offset(uint32_t value) { description_.code_offset = value; return *this; }
    ContainerBuilder& code_size(uint32_t value) { description_.code_size = value; return *this; }
    ContainerBuilder& data_section_offset(uint32_t value) { description_.data_section_offset = value; return *this; }
    ContainerBuilder& data_section_size(uint32_t value) { description_.data_section_size = value; return *this; }
    ContainerBuilder& word_section_offset(uint32_t value) { description_.word_section_offset = value; return *this; }
    ContainerBuilder& word_section_count(uint32_t value) { description_.word_section_count = value; return *this; }
    ContainerBuilder& file_size(size_t value) { description_.file_size = value; return *this; }

    const ContainerDescription& description() const { return description_; }
    std::vector<uint8_t> bytes() const { return build_container(description_); }

private:
    ContainerDescription description_;
};

inline ContainerBuilder container() { return {}; }

// Decodes the code and renders one listing line per instruction.
std::string listing(const std::vector<uint64_t>& words, uint64_t base_address = 0);

}  // namespace halvarn::fixtures::maxwell

/*
 * Turns shader bytes into ParsedShader records and summarises what their code uses. A container
 * and raw code enter by different methods but end with the same two steps: parse_instructions
 * splits the code into 8-byte records, then analyze_reflection decodes the code again from
 * ParsedShader::data and derives inputs, outputs and resources. Since that second pass reads the
 * record itself, header and data must be filled in before it runs. A failed check leaves a message
 * in last_error and returns an empty optional, whereas a side section that does not fit is left
 * empty without an error.
 */
#include "shader/shader.h"
#include "common/little_endian.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace gomra::shader {

namespace {

using maxwell::DecodedInstruction;
using maxwell::Decoder;
using maxwell::Operand;
using maxwell::OperandKind;
using maxwell::RegisterType;

constexpr const char* kMessageTooSmall = "Data too small for NVN shader header";
constexpr const char* kMessageBadMagic = "Invalid NVN shader magic";
constexpr const char* kMessageCodeBeyond = "Shader code extends beyond container";
constexpr const char* kMessageCodeSize = "Shader code size not multiple of 8 bytes";

// A distinct uniform or constant register counts as one 16-byte slot: three registers give a
// 48-byte block.
constexpr uint32_t kUniformSlotBytes = 16;
// Inclusive limit: 16 uniform registers (256 bytes) still get a push-constant block, 17 do not.
constexpr size_t kMaxPushConstantRegisters = 16;
constexpr uint32_t kComputeWorkgroupSize[3] = {64, 1, 1};

// Shared by read_header and write_header, so a changed offset moves in both directions at once.
constexpr size_t kCodeOffsetField = 0x10;
constexpr size_t kCodeSizeField = 0x14;
constexpr size_t kDataSectionOffsetField = 0x18;
constexpr size_t kDataSectionSizeField = 0x1C;
constexpr size_t kWordSectionOffsetField = 0x20;
constexpr size_t kWordSectionCountField = 0x24;
constexpr size_t kStageField = 0x3C;

using tw::common::read_u32_le;

// The low word comes first: bytes 01 00 00 00 02 00 00 00 give 0x0000000200000001. The high word
// is widened before the shift, because shifting a 32-bit value by 32 is undefined. The caller
// guarantees 8 readable bytes.
uint64_t read_u64(const uint8_t* bytes) {
    return static_cast<uint64_t>(read_u32_le(bytes)) | static_cast<uint64_t>(read_u32_le(bytes + 4)) << 32;
}

// Shifting instead of copying memory makes the result independent of the host's byte order:
// 0x384E564E is written as 4E 56 4E 38.
void write_u32(uint8_t* bytes, uint32_t value) {
    for (int byte = 0; byte < 4; ++byte) bytes[byte] = static_cast<uint8_t>(value >> (8 * byte));
}

// Needs kNvnShaderHeaderSize readable bytes and validates nothing; the caller checks sizes first.
// Reading field by field keeps struct padding and host byte order out of the file format.
NvnShaderHeader read_header(const uint8_t* bytes) {
    NvnShaderHeader header;
    header.magic = read_u32_le(bytes + 0x00);
    header.container_version = read_u32_le(bytes + 0x04);
    std::memcpy(header.reserved0.data(), bytes + 0x08, header.reserved0.size());
    header.code_offset = read_u32_le(bytes + kCodeOffsetField);
    header.code_size = read_u32_le(bytes + kCodeSizeField);
    header.data_section_offset = read_u32_le(bytes + kDataSectionOffsetField);
    header.data_section_size = read_u32_le(bytes + kDataSectionSizeField);
    header.word_section_offset = read_u32_le(bytes + kWordSectionOffsetField);
    header.word_section_count = read_u32_le(bytes + kWordSectionCountField);
    std::memcpy(header.reserved1.data(), bytes + 0x28, header.reserved1.size());
    // The enum has a fixed underlying type, so a number without a named stage is kept as it is
    // instead of being rejected.
    header.stage = static_cast<NvnShaderStage>(read_u32_le(bytes + kStageField));
    std::memcpy(header.reserved2.data(), bytes + 0x40, header.reserved2.size());
    return header;
}

// Mirrors read_header field for field, so a header written here reads back with the same values.
// The destination must have room for 96 bytes.
void write_header(const NvnShaderHeader& header, uint8_t* bytes) {
    std::memset(bytes, 0, kNvnShaderHeaderSize);
    write_u32(bytes + 0x00, header.magic);
    write_u32(bytes + 0x04, header.container_version);
    std::memcpy(bytes + 0x08, header.reserved0.data(), header.reserved0.size());
    write_u32(bytes + kCodeOffsetField, header.code_offset);
    write_u32(bytes + kCodeSizeField, header.code_size);
    write_u32(bytes + kDataSectionOffsetField, header.data_section_offset);
    write_u32(bytes + kDataSectionSizeField, header.data_section_size);
    write_u32(bytes + kWordSectionOffsetField, header.word_section_offset);
    write_u32(bytes + kWordSectionCountField, header.word_section_count);
    std::memcpy(bytes + 0x28, header.reserved1.data(), header.reserved1.size());
    write_u32(bytes + kStageField, static_cast<uint32_t>(header.stage));
    std::memcpy(bytes + 0x40, header.reserved2.data(), header.reserved2.size());
}

// True when [offset, offset + length) lies within a buffer of `size` bytes.
// Computed in 64 bits: 32-bit header fields can never wrap around here.
bool range_within(uint64_t offset, uint64_t length, size_t size) {
    // The end is exclusive: offset 96 with length 8 fits a buffer of 104 bytes, length 16 does
    // not. An empty range at the very end passes too.
    return offset + length <= static_cast<uint64_t>(size);
}

// A hash set that also remembers the order of first insertion, so that the
// inputs and outputs it yields come out the same on every run.
class OrderedNumberSet {
public:
    void insert(uint32_t number) {
        // insert reports in `second` whether the number was new, so order_ gets no duplicates:
        // inserting 5, 2, 5 leaves 5, 2. This is the one place that changes either container,
        // which keeps their contents equal.
        if (members_.insert(number).second) order_.push_back(number);
    }
    bool contains(uint32_t number) const { return members_.contains(number); }
    size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    const std::vector<uint32_t>& in_order() const { return order_; }

private:
    std::unordered_set<uint32_t> members_;
    std::vector<uint32_t> order_;
};

// Indexed by special register number, so the order of the entries matters: number 4 is
// gl_WorkGroupID.y.
const char* const kSpecialRegisterInputNames[] = {
    "gl_GlobalInvocationID.x", "gl_GlobalInvocationID.y", "gl_GlobalInvocationID.z",
    "gl_WorkGroupID.x",        "gl_WorkGroupID.y",        "gl_WorkGroupID.z",
    "gl_LocalInvocationID.x",  "gl_LocalInvocationID.y",  "gl_LocalInvocationID.z",
};
// Bounds the index into the table above and must match its length.
constexpr uint32_t kBuiltinSpecialRegisterCount = 9;

bool is_register(const Operand& operand) {
    return operand.kind == OperandKind::Register;
}

// Selects the opcodes whose first two sources analyze_reflection counts as texture and sampler.
bool samples_texture(MaxwellOpcode opcode) {
    switch (opcode) {
        case MaxwellOpcode::TEX:
        case MaxwellOpcode::TXD:
        case MaxwellOpcode::TXL:
        case MaxwellOpcode::TXF:
        case MaxwellOpcode::TXB: return true;
        default: return false;
    }
}

}  // namespace

// Appends to what the vector already holds and leaves it untouched on failure. A size of 0
// succeeds without reading `code`.
bool ShaderTranslator::parse_instructions(const uint8_t* code, size_t size,
                                          std::vector<MaxwellInstruction>& instructions) {
    last_error.clear();
    if (size % 8 != 0) {
        last_error = kMessageCodeSize;
        return false;
    }
    instructions.reserve(instructions.size() + size / 8);
    for (size_t offset = 0; offset < size; offset += 8) {
        const uint64_t raw = read_u64(code + offset);
        MaxwellInstruction instruction;
        instruction.raw = raw;
        // The fields sit in the low 13 bits. If those bits are 0x1705, the opcode is 0x05, the
        // predicate 7, the negation bit clear and sets_cc true.
        instruction.opcode = static_cast<uint8_t>(raw & 0xFF);
        instruction.predicate = static_cast<uint8_t>((raw >> 8) & 0x7);
        instruction.predicate_negated = ((raw >> 11) & 1) != 0;
        instruction.sets_cc = ((raw >> 12) & 1) != 0;
        instruction.reserved_flag = 0;
        instructions.push_back(instruction);
    }
    return true;
}

// The checks run from cheapest to most dependent: size, magic, code range, code alignment. The
// first one that fails decides the message, and the later ones rely on the earlier.
std::optional<ParsedShader> ShaderTranslator::parse_shader_container(tw::common::span bytes) {
    last_error.clear();
    // Must come first, as the magic test and read_header read from the buffer without checking its
    // length.
    if (bytes.data == nullptr || bytes.size < kNvnShaderHeaderSize) {
        last_error = kMessageTooSmall;
        return std::nullopt;
    }
    if (read_u32_le(bytes.data) != kNvnShaderMagic) {
        last_error = kMessageBadMagic;
        return std::nullopt;
    }

    ParsedShader shader;
    shader.header = read_header(bytes.data);
    const NvnShaderHeader& header = shader.header;
    // Has to pass before code_offset is used to form a pointer into the buffer.
    if (!range_within(header.code_offset, header.code_size, bytes.size)) {
        last_error = kMessageCodeBeyond;
        return std::nullopt;
    }
    if (header.code_size % 8 != 0) {
        last_error = kMessageCodeSize;
        return std::nullopt;
    }
    // Copies the whole container, so code_offset stays valid inside the record and
    // analyze_reflection can find the code there.
    shader.data.assign(bytes.begin(), bytes.end());
    if (!parse_instructions(bytes.data + header.code_offset, header.code_size, shader.instructions)) {
        return std::nullopt;
    }

    // A zero offset or size means the section is absent. One that reaches past the end is skipped
    // as well, and parsing still succeeds with data_section empty.
    if (header.data_section_offset != 0 && header.data_section_size != 0 &&
        range_within(header.data_section_offset, header.data_section_size, bytes.size)) {
        const uint8_t* section = bytes.data + header.data_section_offset;
        shader.data_section.assign(section, section + header.data_section_size);
    }

    // The count is in words and is multiplied in 64 bits: 0x40000000 words would wrap to a length
    // of 0 in 32 bits and pass the check. Passing it also limits the reserve below to what the
    // container can hold.
    if (header.word_section_offset != 0 && header.word_section_count != 0 &&
        range_within(header.word_section_offset, uint64_t{4} * header.word_section_count, bytes.size)) {
        const uint8_t* section = bytes.data + header.word_section_offset;
        shader.word_section.reserve(header.word_section_count);
        for (uint32_t word = 0; word < header.word_section_count; ++word) {
            shader.word_section.push_back(read_u32_le(section + 4 * static_cast<size_t>(word)));
        }
    }

    analyze_reflection(shader, shader.reflection);
    return shader;
}

// Raw code carries no stage, so the caller supplies it. The section fields keep their zero
// defaults, which is how the header says that there are none.
std::optional<ParsedShader> ShaderTranslator::parse_maxwell_bytecode(tw::common::span bytes, NvnShaderStage stage) {
    last_error.clear();
    if (bytes.size % 8 != 0) {
        last_error = kMessageCodeSize;
        return std::nullopt;
    }
    // The header's size field is 32 bits; longer code cannot be described by it.
    if (bytes.size > UINT32_MAX - kNvnShaderHeaderSize) {
        last_error = kMessageCodeBeyond;
        return std::nullopt;
    }

    ParsedShader shader;
    shader.header.magic = kNvnShaderMagic;
    shader.header.container_version = 1;
    shader.header.code_offset = kNvnShaderHeaderSize;
    shader.header.code_size = static_cast<uint32_t>(bytes.size);
    shader.header.stage = stage;

    // Code follows the header directly: 16 bytes of code make 112 bytes of data, with the code at
    // offset 96.
    shader.data.resize(kNvnShaderHeaderSize + bytes.size);
    write_header(shader.header, shader.data.data());
    // An empty span may hold a null pointer, which memcpy does not accept even for a length of 0.
    if (bytes.size != 0) std::memcpy(shader.data.data() + kNvnShaderHeaderSize, bytes.data, bytes.size);
    if (!parse_instructions(shader.data.data() + kNvnShaderHeaderSize, bytes.size, shader.instructions)) {
        return std::nullopt;
    }

    analyze_reflection(shader, shader.reflection);
    return shader;
}

// Recomputes the summary from header and data and leaves shader.reflection alone. It starts from a
// fresh object because analyze_reflection appends to the lists.
ShaderReflection ShaderTranslator::extract_reflection(const ParsedShader& shader) const {
    ShaderReflection reflection;
    analyze_reflection(shader, reflection);
    return reflection;
}

// Works in two phases: one scan gathers register numbers into sets, then the sets are turned into
// lists. Special-register inputs are the exception and are appended during the scan, so they
// precede the others.
void ShaderTranslator::analyze_reflection(const ParsedShader& shader, ShaderReflection& reflection) const {
    reflection.stage = shader.header.stage;

    // The code is decoded from `data` only where it really lies inside it.
    std::vector<DecodedInstruction> instructions;
    // If the range does not fit, the instruction list stays empty and the reflection still gets
    // its stage and workgroup size.
    if (range_within(shader.header.code_offset, shader.header.code_size, shader.data.size())) {
        Decoder decoder;
        instructions =
            decoder.decode_instructions(shader.data.data() + shader.header.code_offset, shader.header.code_size, 0);
    }

    OrderedNumberSet read_set;
    OrderedNumberSet written_set;
    OrderedNumberSet texture_set;
    OrderedNumberSet sampler_set;
    OrderedNumberSet uniform_set;
    OrderedNumberSet attribute_set;
    OrderedNumberSet load_set;
    OrderedNumberSet store_set;

    for (const DecodedInstruction& instruction : instructions) {
        for (const Operand& source : instruction.sources) {
            if (!is_register(source)) continue;
            const uint32_t number = source.reg.index;
            read_set.insert(number);
            switch (source.reg.type) {
                case RegisterType::Texture: texture_set.insert(number); break;
                case RegisterType::Sampler: sampler_set.insert(number); break;
                case RegisterType::Uniform:
                case RegisterType::Constant: uniform_set.insert(number); break;
                case RegisterType::Attribute: attribute_set.insert(number); break;
                default: break;
            }
        }
        for (const Operand& dest : instruction.dests) {
            if (!is_register(dest)) continue;
            const uint32_t number = dest.reg.index;
            written_set.insert(number);
            if (dest.reg.type == RegisterType::Texture) texture_set.insert(number);
            if (dest.reg.type == RegisterType::Sampler) sampler_set.insert(number);
        }

        const std::vector<Operand>& sources = instruction.sources;
        const MaxwellOpcode opcode = instruction.opcode;
        // For loads and stores it matters only whether their sets are empty; the numbers in them
        // are not reported.
        if (opcode == MaxwellOpcode::LDG) {
            if (!sources.empty() && is_register(sources[0])) load_set.insert(sources[0].reg.index);
        } else if (opcode == MaxwellOpcode::STG) {
            if (sources.size() >= 2 && is_register(sources[0])) store_set.insert(sources[0].reg.index);
        } else if (opcode == MaxwellOpcode::LDU) {
            if (!sources.empty() && is_register(sources[0])) uniform_set.insert(sources[0].reg.index);
        } else if (samples_texture(opcode)) {
            if (sources.size() >= 2) {
                if (is_register(sources[0])) texture_set.insert(sources[0].reg.index);
                if (is_register(sources[1])) sampler_set.insert(sources[1].reg.index);
            }
        } else if (opcode == MaxwellOpcode::S2R) {
            if (!sources.empty() && is_register(sources[0]) && sources[0].reg.type == RegisterType::Special) {
                const uint32_t number = sources[0].reg.index;
                ReflectedInput input;
                input.reserved = 0;
                input.components = 1;
                input.bit_width = 32;
                // Special register 4 becomes gl_WorkGroupID.y at location 0, while 12 becomes
                // sr_12 at the next position in the list. Reading the same one twice adds two
                // entries.
                if (number < kBuiltinSpecialRegisterCount) {
                    input.location = 0;
                    input.name = kSpecialRegisterInputNames[number];
                } else {
                    input.location = static_cast<uint32_t>(reflection.inputs.size());
                    input.name = "sr_" + std::to_string(number);
                }
                reflection.inputs.push_back(std::move(input));
            }
        }
    }

    // A register that is also written anywhere is not an input, whichever comes first. Code that
    // reads 1 and 2 and writes 2 and 3 yields in_reg_1, out_reg_2 and out_reg_3.
    for (uint32_t number : read_set.in_order()) {
        if (written_set.contains(number)) continue;
        ReflectedInput input;
        input.location = static_cast<uint32_t>(reflection.inputs.size());
        input.reserved = 0;
        input.components = 4;
        input.bit_width = 32;
        input.name = "in_reg_" + std::to_string(number);
        reflection.inputs.push_back(std::move(input));
    }

    for (uint32_t number : written_set.in_order()) {
        ReflectedOutput output;
        output.location = static_cast<uint32_t>(reflection.outputs.size());
        output.components = 4;
        output.bit_width = 32;
        output.name = "out_reg_" + std::to_string(number);
        reflection.outputs.push_back(std::move(output));
    }

    auto add_resource = [&reflection](ResourceKind kind, uint32_t binding, uint32_t size, std::string name) {
        ShaderResource resource;
        resource.kind = kind;
        resource.binding = binding;
        resource.set = 0;
        resource.size = size;
        resource.count = 1;
        resource.name = std::move(name);
        reflection.resources.push_back(std::move(resource));
    };
    // Serves as the next free binding. The argument is evaluated before add_resource appends, so
    // the first entry gets 0.
    auto resource_count = [&reflection] { return static_cast<uint32_t>(reflection.resources.size()); };

    const uint32_t uniform_bytes = static_cast<uint32_t>(kUniformSlotBytes * uniform_set.size());
    if (!uniform_set.empty()) add_resource(ResourceKind::UniformBuffer, 0, uniform_bytes, "UniformBuffer");
    // Adds a single entry however many registers are involved; its size is 0 because the scan does
    // not measure the memory behind it.
    if (!attribute_set.empty() || !load_set.empty() || !store_set.empty()) {
        add_resource(ResourceKind::StorageBuffer, resource_count(), 0, "StorageBuffer");
    }
    const size_t texture_count = texture_set.size();
    const size_t sampler_count = sampler_set.size();
    for (size_t texture = 0; texture < std::max(texture_count, sampler_count); ++texture) {
        add_resource(ResourceKind::Texture, resource_count(), 0, "Texture" + std::to_string(texture));
    }
    for (size_t sampler = texture_count; sampler < sampler_count; ++sampler) {
        add_resource(ResourceKind::Sampler, resource_count(), 0, "Sampler" + std::to_string(sampler));
    }
    // Small uniform sets are reported twice, as the buffer above and as push constants of the same
    // size. Otherwise push_constant_range stays empty.
    if (!uniform_set.empty() && uniform_set.size() <= kMaxPushConstantRegisters) {
        reflection.push_constant_range = {0, uniform_bytes};
        add_resource(ResourceKind::PushConstants, 0, uniform_bytes, "PushConstants");
    }

    if (reflection.stage == NvnShaderStage::Compute) {
        reflection.workgroup_size = {kComputeWorkgroupSize[0], kComputeWorkgroupSize[1], kComputeWorkgroupSize[2]};
    }
}

}  // namespace gomra::shader

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/span.h"
#include "shader/maxwell_decoder.h"

namespace gomra::shader {

namespace spirv {
struct SpvCode;
}

// The shader's pipeline stage; the value is also its SPIR-V execution model.
enum class NvnShaderStage : uint32_t {
    Vertex = 0,
    TessControl = 1,
    TessEvaluation = 2,
    Geometry = 3,
    Fragment = 4,
    Compute = 5,
};

// "NVN8" read as a little-endian word.
inline constexpr uint32_t kNvnShaderMagic = 0x384E564E;
inline constexpr size_t kNvnShaderHeaderSize = 96;

// The 96-byte container header; integers are little-endian in the file.
struct NvnShaderHeader {
    uint32_t magic = 0;                       // 0x00
    uint32_t container_version = 0;           // 0x04, never checked
    std::array<uint8_t, 8> reserved0{};       // 0x08
    uint32_t code_offset = 0;                 // 0x10
    uint32_t code_size = 0;                   // 0x14, bytes, a multiple of 8
    uint32_t data_section_offset = 0;         // 0x18
    uint32_t data_section_size = 0;           // 0x1C, bytes
    uint32_t word_section_offset = 0;         // 0x20
    uint32_t word_section_count = 0;          // 0x24, 32-bit words
    std::array<uint8_t, 20> reserved1{};      // 0x28
    NvnShaderStage stage = NvnShaderStage::Vertex;  // 0x3C
    std::array<uint8_t, 32> reserved2{};      // 0x40
};

// One 8-byte code word as stored, with its plain bit fields (no extended opcodes).
struct MaxwellInstruction {
    uint64_t raw = 0;
    uint8_t opcode = 0;        // bits 0-7
    uint8_t predicate = 0;     // bits 8-10
    bool predicate_negated = false;  // bit 11
    bool sets_cc = false;      // bit 12
    uint8_t reserved_flag = 0; // always 0
};

struct ReflectedInput {
    uint32_t location = 0;
    uint32_t reserved = 0;
    uint32_t components = 0;
    uint32_t bit_width = 0;
    std::string name;
};

struct ReflectedOutput {
    uint32_t location = 0;
    uint32_t components = 0;
    uint32_t bit_width = 0;
    std::string name;
};

enum class ResourceKind : uint32_t {
    UniformBuffer = 0,
    StorageBuffer = 1,
    Texture = 2,
    Sampler = 4,
    PushConstants = 5,
};

struct ShaderResource {
    ResourceKind kind = ResourceKind::UniformBuffer;
    uint32_t binding = 0;
    uint32_t set = 0;
    uint32_t size = 0;  // bytes
    uint32_t count = 1;
    std::string name;
};

// What the code of a shader uses, summarised by one scan of its decoded instructions.
struct ShaderReflection {
    NvnShaderStage stage = NvnShaderStage::Vertex;
    std::vector<ReflectedInput> inputs;
    std::vector<ReflectedOutput> outputs;
    std::vector<ShaderResource> resources;
    // Empty, or offset 0 and the block's size in bytes.
    std::vector<uint32_t> push_constant_range;
    // x, y, z; zero unless the stage is Compute.
    std::array<uint32_t, 3> workgroup_size{0, 0, 0};
};

struct ParsedShader {
    NvnShaderHeader header;
    std::vector<MaxwellInstruction> instructions;
    std::vector<uint8_t> data_section;
    std::vector<uint32_t> word_section;
    ShaderReflection reflection;
    // The whole container (or a synthetic header followed by raw code): the
    // code always lies at header.code_offset, header.code_size bytes long.
    std::vector<uint8_t> data;
};

// Options of translate_to_spirv; the translation reads none of them.
struct ShaderTranslationOptions {
    bool switch_a = false;
    bool switch_b = false;
    NvnShaderStage stage = NvnShaderStage::Vertex;
};

// Parses shader files into ParsedShader records. Each parse call clears
// last_error first and, when it fails, leaves the reason there.
class ShaderTranslator {
public:
    std::string last_error;

    // An NVN shader container: header, code, optional side sections, reflection.
    std::optional<ParsedShader> parse_shader_container(tw::common::span bytes);

    // Raw Maxwell code without a container, wrapped in a synthetic header.
    std::optional<ParsedShader> parse_maxwell_bytecode(tw::common::span bytes, NvnShaderStage stage);

    // Appends one record per 8 code bytes; false when `size` is not a multiple of 8.
    bool parse_instructions(const uint8_t* code, size_t size, std::vector<MaxwellInstruction>& instructions);

    // Decodes the shader's code and fills `reflection` (which starts empty). Never fails.
    void analyze_reflection(const ParsedShader& shader, ShaderReflection& reflection) const;
    ShaderReflection extract_reflection(const ParsedShader& shader) const;

    // Decodes the shader's code again and builds its SPIR-V module
    // (shader/spirv_generator.h completes SpvCode for callers).
    std::optional<spirv::SpvCode> translate_to_spirv(const ParsedShader& shader,
                                                     const ShaderTranslationOptions& options);
};

}  // namespace gomra::shader

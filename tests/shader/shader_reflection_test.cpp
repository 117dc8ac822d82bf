/*
 * Checks the reflection that ShaderTranslator derives from Maxwell code: inputs, outputs,
 * resources, push constant range and workgroup size. Short programs are built from instruction
 * words, turned into bytes and parsed, and the inputs and outputs are flattened into strings so
 * that a whole list, order included, is compared at once. Two tables drive the register and
 * resource rules. The later tests cover the stage, containers, a second extraction from a parsed
 * shader, and code that cannot be decoded in full.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "shader/shader.h"
#include "fixtures/maxwell_fixtures.h"

namespace {

using namespace halvarn::fixtures::maxwell;
using gomra::shader::ParsedShader;
using gomra::shader::ResourceKind;
using gomra::shader::ShaderReflection;
using gomra::shader::ShaderResource;
using gomra::shader::ShaderTranslator;

// The byte vector is a named local because the parser is handed a pointer and a size, so the
// storage must outlive that call. A failed parse is reported with EXPECT, since ASSERT needs a
// function returning void; the empty reflection returned then lets the caller's comparisons still
// run.
ShaderReflection reflect(const std::vector<uint64_t>& code, NvnShaderStage stage = NvnShaderStage::Vertex) {
    const std::vector<uint8_t> bytes = code_bytes(code);
    ShaderTranslator translator;
    const std::optional<ParsedShader> shader = translator.parse_maxwell_bytecode({bytes.data(), bytes.size()}, stage);
    EXPECT_TRUE(shader.has_value()) << translator.last_error;
    return shader ? shader->reflection : ShaderReflection{};
}

// "name@location" per input, with the fixed fields checked on the way.
std::vector<std::string> inputs_of(const ShaderReflection& reflection) {
    std::vector<std::string> texts;
    for (const auto& input : reflection.inputs) {
        EXPECT_EQ(input.reserved, 0u);
        EXPECT_EQ(input.bit_width, 32u);
        // The x separates the component count and does not start a hex number: in_reg_2@0x4 is
        // location 0 with 4 components, and sr_12@2x1 is location 2 with 1.
        texts.push_back(input.name + "@" + std::to_string(input.location) + "x" + std::to_string(input.components));
    }
    return texts;
}

// Leaves the component count out of the text because outputs are held to four, while inputs from
// special registers have one.
std::vector<std::string> outputs_of(const ShaderReflection& reflection) {
    std::vector<std::string> texts;
    for (const auto& output : reflection.outputs) {
        EXPECT_EQ(output.components, 4u);
        EXPECT_EQ(output.bit_width, 32u);
        texts.push_back(output.name + "@" + std::to_string(output.location));
    }
    return texts;
}

// Set and count have no field here, as expect_resources holds them at 0 and 1 for each resource.
struct ExpectedResource {
    ResourceKind kind;
    uint32_t binding;
    uint32_t size;
    std::string name;
};

// Compares position by position, so the order of the list is checked too. The size check ends this
// function on a mismatch, which keeps the index within both lists; the calling test still goes on
// to its next check.
void expect_resources(const ShaderReflection& reflection, const std::vector<ExpectedResource>& expected) {
    ASSERT_EQ(reflection.resources.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const ShaderResource& actual = reflection.resources[i];
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(actual.kind, expected[i].kind);
        EXPECT_EQ(actual.binding, expected[i].binding);
        EXPECT_EQ(actual.size, expected[i].size);
        EXPECT_EQ(actual.name, expected[i].name);
        EXPECT_EQ(actual.set, 0u);
        EXPECT_EQ(actual.count, 1u);
    }
}

// An instruction per three uniform numbers, reading UR(first) ... UR(first + count - 1).
std::vector<uint64_t> uniform_reads(uint16_t count) {
    std::vector<uint64_t> code;
    // The last instruction clamps to count - 1 and repeats a register instead of reading one too
    // many. A count of 16 ends with UR15 three times, 17 ends with UR15, UR16, UR16. Repeats do
    // not add to the expected uniform size.
    for (uint16_t number = 0; number < count; number += 3) {
        const auto u = [&](uint16_t offset) {
            return UR(static_cast<uint16_t>(std::min<int>(number + offset, count - 1)));
        };
        code.push_back(word(MaxwellOpcode::IADD).dest(R(200)).sources({u(0), u(1), u(2)}));
    }
    return code;
}

struct InputOutputCase {
    const char* name;
    std::vector<uint64_t> code;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
};

// The S2R rows rest on bits shared by two fields: the low 8 bits of the 13-bit source also name
// the destination. SR9 therefore writes register 9, and a written number is no plain input. SR4660
// writes 52 instead, so in_reg_4660 stays in the list, after the special input.
TEST(ShaderReflection, InputsAndOutputs) {
    // Plain inputs are numbered in the order they are read, so R2, R3, R0 get locations 0, 1, 2. A
    // number written anywhere is dropped from the inputs even if it was read first, as R2 is in
    // the third row. Outputs are numbered without gaps: R7 gets location 6 as the seventh register
    // written. The gl_ inputs stay at location 0.
    const InputOutputCase cases[] = {
        {"no code", {}, {}, {}},
        {"IADD R1 <- R2, R3, R0", {word(MaxwellOpcode::IADD).dest(R(1)).sources({R(2), R(3), R(0)})},
         {"in_reg_2@0x4", "in_reg_3@1x4", "in_reg_0@2x4"}, {"out_reg_1@0"}},
        {"read and written is never an input",
         {word(MaxwellOpcode::IADD).dest(R(1)).sources({R(1), R(2), R(2)}),
          word(MaxwellOpcode::FMUL).dest(R(2)).sources({R(1), R(1), R(1)})},
         {}, {"out_reg_1@0", "out_reg_2@1"}},
        {"register type is ignored once a number is in a set",
         {word(MaxwellOpcode::SEL).dest(R(3)).sources({P(3), CC(4), SR(4)})}, {"in_reg_4@0x4"}, {"out_reg_3@0"}},
        {"two S2R of SR6 give two inputs at location 0",
         {word(MaxwellOpcode::S2R).field13(6), word(MaxwellOpcode::S2R).field13(6)},
         {"gl_LocalInvocationID.x@0x1", "gl_LocalInvocationID.x@0x1"}, {"out_reg_6@0"}},
        {"every builtin special register",
         {word(MaxwellOpcode::S2R).field13(0), word(MaxwellOpcode::S2R).field13(1),
          word(MaxwellOpcode::S2R).field13(2), word(MaxwellOpcode::S2R).field13(3),
          word(MaxwellOpcode::S2R).field13(4), word(MaxwellOpcode::S2R).field13(5),
          word(MaxwellOpcode::S2R).field13(7), word(MaxwellOpcode::S2R).field13(8)},
         {"gl_GlobalInvocationID.x@0x1", "gl_GlobalInvocationID.y@0x1", "gl_GlobalInvocationID.z@0x1",
          "gl_WorkGroupID.x@0x1", "gl_WorkGroupID.y@0x1", "gl_WorkGroupID.z@0x1", "gl_LocalInvocationID.y@0x1",
          "gl_LocalInvocationID.z@0x1"},
         {"out_reg_0@0", "out_reg_1@1", "out_reg_2@2", "out_reg_3@3", "out_reg_4@4", "out_reg_5@5", "out_reg_7@6",
          "out_reg_8@7"}},
        {"SR12 is numbered by the inputs before it",
         {word(MaxwellOpcode::S2R).field13(0), word(MaxwellOpcode::S2R).field13(1),
          word(MaxwellOpcode::S2R).field13(12)},
         {"gl_GlobalInvocationID.x@0x1", "gl_GlobalInvocationID.y@0x1", "sr_12@2x1"},
         {"out_reg_0@0", "out_reg_1@1", "out_reg_12@2"}},
        {"SR9 is the first numbered special register", {word(MaxwellOpcode::S2R).field13(9)}, {"sr_9@0x1"},
         {"out_reg_9@0"}},
        // The source is SR4660 (all 13 bits); the destination field reads as CC52.
        {"wide special register number", {word(MaxwellOpcode::S2R).field13(0x1234)},
         {"sr_4660@0x1", "in_reg_4660@1x4"}, {"out_reg_52@0"}},
        {"special register write is no input", {word(MaxwellOpcode::R2S).field13(3)}, {}, {"out_reg_3@0"}},
        {"loads: the address register is not read",
         {word(MaxwellOpcode::LDG).dest(R(1)).address(R(9)).offset(4)}, {}, {"out_reg_1@0"}},
        {"stores: the value register is read", {word(MaxwellOpcode::STG).dest(R(5)).address(R(9))}, {"in_reg_5@0x4"},
         {}},
        {"control flow has no registers", {word(MaxwellOpcode::BRA).target(64), word(MaxwellOpcode::EXIT)}, {}, {}},
    };
    for (const InputOutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The stage stays at the default Vertex, yet the compute names such as gl_WorkGroupID.x
        // are expected: the register number alone picks the name in these rows.
        const ShaderReflection reflection = reflect(c.code);
        EXPECT_EQ(inputs_of(reflection), c.inputs);
        EXPECT_EQ(outputs_of(reflection), c.outputs);
    }
}

struct ResourceCase {
    const char* name;
    std::vector<uint64_t> code;
    std::vector<ExpectedResource> resources;
    // Empty when no push constants are expected, otherwise 0 followed by the size that the
    // UniformBuffer entry has.
    std::vector<uint32_t> push_constant_range;
};

// Distinct textures and samplers are counted first; in a TEX the first source is a texture and the
// second a sampler. The list holds as many textures as the larger count, and samplers only from
// the texture count upwards. R4 against R5 and S6 is one texture and two samplers, which gives
// Texture0, Texture1 and Sampler1.
TEST(ShaderReflection, Resources) {
    using enum ResourceKind;
    // Uniform size is 16 bytes per distinct number read as UR or C, so C1, C2 and UR2 make 32. Up
    // to 256 bytes the size is listed again as push constants; 17 registers make 272 and leave
    // them out. Bindings run on across uniform, storage, texture and sampler entries, while push
    // constants stay at 0.
    const ResourceCase cases[] = {
        {"no code", {}, {}, {}},
        {"TEX R8 <- R4, R5, R6: one texture, no sampler",
         {word(MaxwellOpcode::TEX).dest(R(8)).sources({R(4), R(5), R(6)})}, {{Texture, 0, 0, "Texture0"}}, {}},
        {"texture and sampler registers by type", {word(MaxwellOpcode::TXQ).dest(R(0)).sources({T(1), S(2), R(3)})},
         {{Texture, 0, 0, "Texture0"}}, {}},
        {"more samplers than textures", {word(MaxwellOpcode::TEX).dest(R(0)).sources({R(4), R(5), S(6)})},
         {{Texture, 0, 0, "Texture0"}, {Texture, 1, 0, "Texture1"}, {Sampler, 2, 0, "Sampler1"}}, {}},
        {"only samplers", {word(MaxwellOpcode::TXQ).dest(R(0)).sources({S(1), S(2), R(3)})},
         {{Texture, 0, 0, "Texture0"}, {Texture, 1, 0, "Texture1"}, {Sampler, 2, 0, "Sampler0"},
          {Sampler, 3, 0, "Sampler1"}},
         {}},
        {"a texture destination", {word(MaxwellOpcode::MOV).dest(T(3))}, {{Texture, 0, 0, "Texture0"}}, {}},
        {"TXQ and TEXS take no first/second source", {word(MaxwellOpcode::TEXS).dest(R(0)).sources({R(1), R(2)})},
         {}, {}},
        {"texture fetch with derivatives, lod, bias",
         {word(MaxwellOpcode::TXD).dest(R(0)).sources({R(1), R(2)}),
          word(MaxwellOpcode::TXL).dest(R(0)).sources({R(3), R(2)}),
          word(MaxwellOpcode::TXF).dest(R(0)).sources({R(5), R(4)}),
          word(MaxwellOpcode::TXB).dest(R(0)).sources({R(1), R(2)})},
         {{Texture, 0, 0, "Texture0"}, {Texture, 1, 0, "Texture1"}, {Texture, 2, 0, "Texture2"}}, {}},
        {"one uniform register", uniform_reads(1),
         {{UniformBuffer, 0, 16, "UniformBuffer"}, {PushConstants, 0, 16, "PushConstants"}}, {0, 16}},
        {"sixteen uniform registers", uniform_reads(16),
         {{UniformBuffer, 0, 256, "UniformBuffer"}, {PushConstants, 0, 256, "PushConstants"}}, {0, 256}},
        {"seventeen uniform registers", uniform_reads(17), {{UniformBuffer, 0, 272, "UniformBuffer"}}, {}},
        {"constant registers count as uniform", {word(MaxwellOpcode::FADD).dest(R(0)).sources({C(1), C(2), UR(2)})},
         {{UniformBuffer, 0, 32, "UniformBuffer"}, {PushConstants, 0, 32, "PushConstants"}}, {0, 32}},
        {"uniform destination is not uniform", {word(MaxwellOpcode::MOV).dest(UR(1))}, {}, {}},
        {"LDU through an address adds nothing", {word(MaxwellOpcode::LDU).dest(R(1)).address(UR(7))}, {}, {}},
        {"LDG through an address adds nothing", {word(MaxwellOpcode::LDG).dest(R(1)).address(R(2))}, {}, {}},
        {"STG value register makes a storage buffer", {word(MaxwellOpcode::STG).dest(R(1)).address(R(2))},
         {{StorageBuffer, 0, 0, "StorageBuffer"}}, {}},
        {"attribute source makes a storage buffer", {word(MaxwellOpcode::MOV).dest(R(0)).sources({A(5)})},
         {{StorageBuffer, 0, 0, "StorageBuffer"}}, {}},
        {"every kind in order",
         {word(MaxwellOpcode::TEX).dest(R(0)).sources({R(4), R(5), UR(1)}),
          word(MaxwellOpcode::STG).dest(R(1)).address(R(2))},
         {{UniformBuffer, 0, 16, "UniformBuffer"},
          {StorageBuffer, 1, 0, "StorageBuffer"},
          {Texture, 2, 0, "Texture0"},
          {PushConstants, 0, 16, "PushConstants"}},
         {0, 16}},
    };
    for (const ResourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ShaderReflection reflection = reflect(c.code);
        expect_resources(reflection, c.resources);
        EXPECT_EQ(reflection.push_constant_range, c.push_constant_range);
    }
}

// No code is given, so the size can come from the stage alone. Stage 9 goes in through a cast and
// is expected back unchanged, with a zero size.
TEST(ShaderReflection, WorkgroupSizeOnlyForCompute) {
    struct Case {
        NvnShaderStage stage;
        std::array<uint32_t, 3> size;
    };
    const Case cases[] = {
        {NvnShaderStage::Vertex, {0, 0, 0}},         {NvnShaderStage::TessControl, {0, 0, 0}},
        {NvnShaderStage::TessEvaluation, {0, 0, 0}}, {NvnShaderStage::Geometry, {0, 0, 0}},
        {NvnShaderStage::Fragment, {0, 0, 0}},       {NvnShaderStage::Compute, {64, 1, 1}},
        {static_cast<NvnShaderStage>(9), {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const ShaderReflection empty = reflect({}, c.stage);
        EXPECT_EQ(empty.stage, c.stage);
        EXPECT_EQ(empty.workgroup_size, c.size);
        EXPECT_TRUE(empty.inputs.empty());
        EXPECT_TRUE(empty.outputs.empty());
        EXPECT_TRUE(empty.resources.empty());
        EXPECT_TRUE(empty.push_constant_range.empty());
    }
}

TEST(ShaderReflection, ContainerStageAndCodeWithinData) {
    // The code of a container is decoded from where the header puts it.
    std::vector<uint8_t> bytes = container()
                                     .stage(NvnShaderStage::Compute)
                                     .data_section(code_bytes({word(MaxwellOpcode::EXIT)}))
                                     .code_offset(96 + 8)
                                     .code_size(0)
                                     .file_size(120)
                                     .bytes();
    const std::vector<uint8_t> code = code_bytes({word(MaxwellOpcode::IADD).dest(R(7)).sources({R(1), R(1), R(1)})});
    // Byte 104 is the code offset of 96 + 8 set above, so the decoder finds this IADD only if it
    // follows the header.
    std::copy(code.begin(), code.end(), bytes.begin() + 104);
    // One byte is enough because code_size(0) left the rest of the field zero; 8 bytes are one
    // instruction word.
    bytes[0x14] = 8;  // code_size
    ShaderTranslator translator;
    const std::optional<ParsedShader> shader = translator.parse_shader_container({bytes.data(), bytes.size()});
    ASSERT_TRUE(shader.has_value()) << translator.last_error;
    // No stage is passed to parse_shader_container, so Compute and its size must come from the
    // header.
    EXPECT_EQ(shader->reflection.stage, NvnShaderStage::Compute);
    EXPECT_EQ(shader->reflection.workgroup_size, (std::array<uint32_t, 3>{64, 1, 1}));
    EXPECT_EQ(inputs_of(shader->reflection), (std::vector<std::string>{"in_reg_1@0x4"}));
    EXPECT_EQ(outputs_of(shader->reflection), (std::vector<std::string>{"out_reg_7@0"}));
}

// The two instructions touch a special input, plain registers, a texture and a uniform with its
// push constants, so an extraction that dropped one of these would differ from the parse.
TEST(ShaderReflection, ExtractMatchesTheParse) {
    const std::vector<uint8_t> bytes = code_bytes({word(MaxwellOpcode::S2R).field13(12),
                                                   word(MaxwellOpcode::TEX).dest(R(8)).sources({R(4), R(5), UR(6)})});
    ShaderTranslator translator;
    const std::optional<ParsedShader> shader =
        translator.parse_maxwell_bytecode({bytes.data(), bytes.size()}, NvnShaderStage::Compute);
    ASSERT_TRUE(shader.has_value());
    const ShaderReflection again = translator.extract_reflection(*shader);
    EXPECT_EQ(inputs_of(again), inputs_of(shader->reflection));
    EXPECT_EQ(outputs_of(again), outputs_of(shader->reflection));
    ASSERT_EQ(again.resources.size(), shader->reflection.resources.size());
    EXPECT_EQ(again.push_constant_range, shader->reflection.push_constant_range);
    EXPECT_EQ(again.workgroup_size, shader->reflection.workgroup_size);
}

// Stopping early is not a parse failure, as reflect still expects a shader. R3 and R4 must be
// missing, which shows that the last word was not decoded on its own.
TEST(ShaderReflection, DecodingStopsAtAShortPair) {
    // The dual-issue word at the end cannot be decoded; what came before still counts.
    const ShaderReflection reflection = reflect({word(MaxwellOpcode::IADD).dest(R(1)).sources({R(2), R(2), R(2)}),
                                                 word(MaxwellOpcode::IADD).dest(R(3)).sources({R(4)}).dual_issue()});
    EXPECT_EQ(inputs_of(reflection), (std::vector<std::string>{"in_reg_2@0x4"}));
    EXPECT_EQ(outputs_of(reflection), (std::vector<std::string>{"out_reg_1@0"}));
}

TEST(ShaderReflection, HandBuiltShaderWithCodeOutsideDataIsEmpty) {
    // Filled in by hand, so extract_reflection meets the bad range without a parse before it:
    // offset 96 plus size 64 ends at 160, past the 100 bytes of data.
    ParsedShader shader;
    shader.header.code_offset = 96;
    shader.header.code_size = 64;
    shader.data.assign(100, 0);
    const ShaderReflection reflection = ShaderTranslator{}.extract_reflection(shader);
    EXPECT_TRUE(reflection.inputs.empty());
    EXPECT_TRUE(reflection.outputs.empty());
}

}  // namespace

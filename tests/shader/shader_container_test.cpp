/*
 * Feeds hand-built byte buffers to ShaderTranslator and checks what it accepts, what it rejects
 * and which message it leaves in last_error. A container starts with a 96-byte header that locates
 * the code and two optional side sections; parsing yields a ParsedShader with the header, the raw
 * instruction records, the sections and a copy of the whole input. Bad code bounds fail the parse,
 * while bad side-section bounds merely leave that section empty. Raw code without a header takes a
 * second entry point, which builds a header and must produce a container that the first one
 * accepts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "shader/shader.h"
#include "fixtures/maxwell_fixtures.h"

namespace {

using namespace halvarn::fixtures::maxwell;
using gomra::shader::kNvnShaderMagic;
using gomra::shader::MaxwellInstruction;
using gomra::shader::ParsedShader;
using gomra::shader::ShaderTranslator;

// The span is built from the vector's pointer and length, so the vector has to outlive every use
// of the result.
tw::common::span view(const std::vector<uint8_t>& bytes) { return {bytes.data(), bytes.size()}; }

// One rejected input together with the exact text expected in last_error.
struct FailureCase {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
};

TEST(ShaderContainer, Failures) {
        // Starts from a container with one instruction and spoils a single magic byte, so that
        // nothing but the magic can cause the rejection.
        std::vector<uint8_t> wrong_magic = container().code({0x1010}).bytes();
    wrong_magic[3] = '9';  // "NVN9"
    // The cases also pin the order of the checks. A truncated real container reports its size, not
    // its magic. With 12 code bytes, a 107-byte file reports the bounds, since 96 + 12 = 108 does
    // not fit, and only the 108-byte file gets as far as the multiple-of-8 check. An offset past
    // the end is rejected even when the code size is 0.
    const FailureCase cases[] = {
        {"empty input", {}, "Data too small for NVN shader header"},
        {"95 bytes", std::vector<uint8_t>(95, 0), "Data too small for NVN shader header"},
        {"95 bytes of a real container", container().code({0x1010}).file_size(95).bytes(),
         "Data too small for NVN shader header"},
        {"96 zero bytes", std::vector<uint8_t>(96, 0), "Invalid NVN shader magic"},
        {"wrong magic", wrong_magic, "Invalid NVN shader magic"},
        {"magic byte-swapped", container().magic(0x4E564E38).bytes(), "Invalid NVN shader magic"},
        {"12 code bytes in a 108-byte file", container().code_size(12).file_size(108).bytes(),
         "Shader code size not multiple of 8 bytes"},
        {"12 code bytes in a 107-byte file", container().code_size(12).file_size(107).bytes(),
         "Shader code extends beyond container"},
        {"code one byte past the end", container().code({1, 2}).file_size(111).bytes(),
         "Shader code extends beyond container"},
        {"code offset past the end", container().code_offset(200).code_size(0).bytes(),
         "Shader code extends beyond container"},
        // 32-bit offset + size would wrap to 8 and pass a 32-bit check.
        {"offset plus size wraps in 32 bits", container().code({1}).code_offset(0xFFFFFFF8u).code_size(16).bytes(),
         "Shader code extends beyond container"},
        {"largest offset and size", container().code_offset(0xFFFFFFFFu).code_size(0xFFFFFFF8u).bytes(),
         "Shader code extends beyond container"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ShaderTranslator translator;
        // The old text must be replaced by the new failure's message, so a parse that fails
        // without setting last_error is caught.
        translator.last_error = "stale";
        EXPECT_FALSE(translator.parse_shader_container(view(c.bytes)).has_value());
        EXPECT_EQ(translator.last_error, c.message);
    }
}

// The smallest accepted input. The code offset equals the file size and the code size is 0, so the
// bounds check has to allow an empty range that ends exactly at the end: 96 + 0 <= 96.
TEST(ShaderContainer, HeaderOnlyContainerHasNoCode) {
    const std::vector<uint8_t> bytes = container().stage(NvnShaderStage::Geometry).bytes();
    ASSERT_EQ(bytes.size(), 96u);
    ShaderTranslator translator;
    translator.last_error = "stale";
    const std::optional<ParsedShader> shader = translator.parse_shader_container(view(bytes));
    ASSERT_TRUE(shader.has_value()) << translator.last_error;
    // Success clears the message left by an earlier failure.
    EXPECT_EQ(translator.last_error, "");
    EXPECT_EQ(shader->header.magic, kNvnShaderMagic);
    EXPECT_EQ(shader->header.code_offset, 96u);
    EXPECT_EQ(shader->header.code_size, 0u);
    EXPECT_EQ(shader->header.stage, NvnShaderStage::Geometry);
    EXPECT_TRUE(shader->instructions.empty());
    EXPECT_TRUE(shader->data_section.empty());
    EXPECT_TRUE(shader->word_section.empty());
    // The result keeps the complete container, header included, not just the code.
    EXPECT_EQ(shader->data, bytes);
    EXPECT_EQ(shader->reflection.stage, NvnShaderStage::Geometry);
}

// Overwrites header bytes after building, then follows them into the parsed fields, and checks how
// one 64-bit word is split into an instruction record.
TEST(ShaderContainer, HeaderFieldsAndInstructionRecords) {
    const uint64_t first = word(MaxwellOpcode::IADD).guard(5, true).sets_cc();
    const uint64_t second = word(MaxwellOpcode::EXIT).extended();
    std::vector<uint8_t> bytes = container().stage(NvnShaderStage::Compute).code({first, second}).bytes();
    bytes[0x04] = 7;     // container version: not checked
    bytes[0x08] = 0xAA;  // reserved bytes: kept, not checked
    // Offset 0x5F is 95, the last header byte. It must appear as reserved2[31], which places the
    // start of reserved2 at 0x40.
    bytes[0x5F] = 0xBB;
    ShaderTranslator translator;
    const std::optional<ParsedShader> shader = translator.parse_shader_container(view(bytes));
    ASSERT_TRUE(shader.has_value()) << translator.last_error;
    EXPECT_EQ(shader->header.container_version, 7u);
    EXPECT_EQ(shader->header.reserved0[0], 0xAA);
    EXPECT_EQ(shader->header.reserved2[31], 0xBB);
    EXPECT_EQ(shader->header.code_offset, 96u);
    EXPECT_EQ(shader->header.code_size, 16u);
    EXPECT_EQ(shader->header.stage, NvnShaderStage::Compute);
    ASSERT_EQ(shader->instructions.size(), 2u);

    const MaxwellInstruction& iadd = shader->instructions[0];
    EXPECT_EQ(iadd.raw, first);
    EXPECT_EQ(iadd.opcode, 0x10);
    EXPECT_EQ(iadd.predicate, 5);
    EXPECT_TRUE(iadd.predicate_negated);
    EXPECT_TRUE(iadd.sets_cc);
    EXPECT_EQ(iadd.reserved_flag, 0);

    // No extended-opcode handling in the raw records.
    const MaxwellInstruction& exit = shader->instructions[1];
    // The record keeps the low byte 0xFF as its opcode, so resolving an extended opcode is left to
    // whoever consumes the records.
    EXPECT_EQ(exit.opcode, 0xFF);
    // The predicate is read the same way as for a plain word. The 5 here is not a guard; it equals
    // 0x85 & 7, the low three bits of EXIT's own opcode.
    EXPECT_EQ(exit.predicate, 5);
    EXPECT_FALSE(exit.predicate_negated);
    EXPECT_FALSE(exit.sets_cc);
}

TEST(ShaderContainer, CodeMayLieAnywhere) {
    // Code placed after a gap, at offset 128 of a 160-byte file.
    std::vector<uint8_t> bytes = container().code_offset(128).code_size(16).file_size(160).bytes();
    // The builder was given only an offset and a size, so the code words are turned into bytes
    // here and copied to where the header points. They fill 128 to 143 of the 160 bytes.
    const std::vector<uint8_t> code = code_bytes({0x1010, word(MaxwellOpcode::EXIT)});
    std::memcpy(bytes.data() + 128, code.data(), code.size());
    ShaderTranslator translator;
    const std::optional<ParsedShader> shader = translator.parse_shader_container(view(bytes));
    ASSERT_TRUE(shader.has_value()) << translator.last_error;
    ASSERT_EQ(shader->instructions.size(), 2u);
    EXPECT_EQ(shader->instructions[0].raw, 0x1010u);
    EXPECT_EQ(shader->instructions[1].opcode, 0x85);
    // The gap before the code and the 16 bytes after it stay in the copy.
    EXPECT_EQ(shader->data.size(), 160u);
}

// Each side section is judged by itself: a zero offset, a zero size or count, or a range outside
// the file gives an empty section, and the parse still succeeds.
TEST(ShaderContainer, SideSections) {
    const std::vector<uint8_t> section = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::vector<uint32_t> words = {0x11223344, 0xAABBCCDD, 7};
    struct Case {
        const char* name;
        // The builder is stored unbuilt, and the loop turns it into bytes.
        ContainerBuilder description;
        std::vector<uint8_t> data_section;
        std::vector<uint32_t> word_section;
    };
    // Sizes one step too large are dropped whole, not shortened: 17 of 16 data bytes, or 4 words
    // where 3 are stored. In 32 bits, 96 + 0xFFFFFFF0 would wrap to 80 and 0xFFFFFFF0 + 8 * 4 to
    // 16, both inside the file, so the sums need a wider type. The overlap cases read header
    // fields back: the bytes at 4 are the container version 1 in little-endian order, and the
    // words at 0x10 are the code offset 96 and the code size 0.
    const Case cases[] = {
        {"both sections", container().code({0x1010}).data_section(section).word_section(words), section, words},
        {"data offset 0 with a size", container().data_section(section).data_section_offset(0), {}, {}},
        {"data size 0 with an offset", container().data_section(section).data_section_size(0), {}, {}},
        {"data section ending at the file's end", container().data_section(section), section, {}},
        {"data section one byte past the end", container().data_section(section).data_section_size(17), {}, {}},
        {"data section wrapping in 32 bits",
         container().data_section(section).data_section_offset(96).data_section_size(0xFFFFFFF0u),
         {},
         {}},
        {"word offset 0 with a count", container().word_section(words).word_section_offset(0), {}, {}},
        {"word count 0 with an offset", container().word_section(words).word_section_count(0), {}, {}},
        {"word section ending past the file", container().word_section(words).word_section_count(4), {}, {}},
        // 4 x 0x40000000 wraps to 0 in 32 bits.
        {"word count whose byte size wraps in 32 bits", container().word_section(words).word_section_count(0x40000000u),
         {},
         {}},
        {"word offset plus size wrapping in 32 bits",
         container().word_section(words).word_section_offset(0xFFFFFFF0u).word_section_count(8),
         {},
         {}},
        {"sections may overlap the header",
         container().data_section_offset(4).data_section_size(4).word_section_offset(0).word_section_count(1),
         {0x01, 0x00, 0x00, 0x00}, {}},
        {"word section over the header", container().word_section_offset(0x10).word_section_count(2), {}, {96, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = c.description.bytes();
        ShaderTranslator translator;
        const std::optional<ParsedShader> shader = translator.parse_shader_container(view(bytes));
        ASSERT_TRUE(shader.has_value()) << translator.last_error;
        // A dropped section is not reported as an error either.
        EXPECT_EQ(translator.last_error, "");
        EXPECT_EQ(shader->data_section, c.data_section);
        EXPECT_EQ(shader->word_section, c.word_section);
    }
}

TEST(ShaderContainer, ParseInstructions) {
    // In the second word the low byte is the opcode 0xF2, and the four bits set above it give
    // predicate 7 plus the negation flag.
    const std::vector<uint8_t> code = code_bytes({0x1010, 0x0F00 | 0xF2});
    ShaderTranslator translator;
    std::vector<MaxwellInstruction> records(1);  // appended to, not replaced
    ASSERT_TRUE(translator.parse_instructions(code.data(), code.size(), records));
    // The one record already present plus the two parsed ones.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].raw, 0x1010u);
    EXPECT_EQ(records[2].opcode, 0xF2);
    EXPECT_EQ(records[2].predicate, 7);
    EXPECT_TRUE(records[2].predicate_negated);

    // Sizes 10 and 15 contain one whole instruction, yet nothing may be appended, so the size has
    // to be checked before the first record is written.
    for (size_t size : {1u, 7u, 10u, 15u}) {
        std::vector<MaxwellInstruction> none;
        EXPECT_FALSE(translator.parse_instructions(code.data(), size, none));
        EXPECT_EQ(translator.last_error, "Shader code size not multiple of 8 bytes");
        EXPECT_TRUE(none.empty());
    }
    std::vector<MaxwellInstruction> empty;
    // A null pointer is accepted when the size is 0, and the output stays empty.
    EXPECT_TRUE(translator.parse_instructions(nullptr, 0, empty));
    EXPECT_TRUE(empty.empty());
}

// Checks the header made up for bare code: version 1, code directly after the header at 96, the
// caller's stage, and no side sections.
TEST(RawMaxwellCode, WrappedInASyntheticHeader) {
    const std::vector<uint8_t> code = code_bytes({0x1010, word(MaxwellOpcode::EXIT)});
    ShaderTranslator translator;
    translator.last_error = "stale";
    const std::optional<ParsedShader> shader =
        translator.parse_maxwell_bytecode(view(code), NvnShaderStage::Fragment);
    ASSERT_TRUE(shader.has_value()) << translator.last_error;
    EXPECT_EQ(translator.last_error, "");
    EXPECT_EQ(shader->header.magic, kNvnShaderMagic);
    EXPECT_EQ(shader->header.container_version, 1u);
    EXPECT_EQ(shader->header.code_offset, 96u);
    EXPECT_EQ(shader->header.code_size, 16u);
    // Pins the numeric value that Fragment has in the header, which a comparison of enumerators
    // alone would not reveal.
    EXPECT_EQ(static_cast<uint32_t>(shader->header.stage), 4u);
    EXPECT_EQ(shader->header.data_section_offset, 0u);
    EXPECT_EQ(shader->header.word_section_count, 0u);
    ASSERT_EQ(shader->instructions.size(), 2u);
    EXPECT_EQ(shader->instructions[0].raw, 0x1010u);
    EXPECT_TRUE(shader->data_section.empty());
    EXPECT_TRUE(shader->word_section.empty());
    EXPECT_EQ(shader->reflection.stage, NvnShaderStage::Fragment);

    // The synthetic header is itself a valid container holding the same code.
    ASSERT_EQ(shader->data.size(), 112u);
    EXPECT_TRUE(std::equal(code.begin(), code.end(), shader->data.begin() + 96));
    // A fresh translator parses the stored bytes, so the header must have been written into data
    // and not only into the header struct.
    const std::optional<ParsedShader> reparsed = ShaderTranslator{}.parse_shader_container(view(shader->data));
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ(reparsed->header.code_offset, 96u);
    EXPECT_EQ(reparsed->header.code_size, 16u);
    EXPECT_EQ(reparsed->header.stage, NvnShaderStage::Fragment);
    EXPECT_EQ(reparsed->header.container_version, 1u);
}

// Empty code is accepted and gives a bare 96-byte container, whereas a length that is not a
// multiple of 8 is refused.
TEST(RawMaxwellCode, SizesAndStages) {
    struct Case {
        size_t size;
        NvnShaderStage stage;
        bool accepted;
        size_t instructions;
    };
    const Case cases[] = {
        {0, NvnShaderStage::Fragment, true, 0},  {8, NvnShaderStage::Vertex, true, 1},
        {24, NvnShaderStage::Compute, true, 3},  {10, NvnShaderStage::Fragment, false, 0},
        {1, NvnShaderStage::Fragment, false, 0}, {7, NvnShaderStage::Fragment, false, 0},
    };
    // Each case views a prefix of this buffer, so it must be at least as long as the largest size,
    // 24.
    const std::vector<uint8_t> bytes(24, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ShaderTranslator translator;
        const std::optional<ParsedShader> shader =
            translator.parse_maxwell_bytecode({bytes.data(), c.size}, c.stage);
        ASSERT_EQ(shader.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(translator.last_error, "Shader code size not multiple of 8 bytes");
            // A rejected case has no value, and the checks below would dereference an empty
            // optional.
            continue;
        }
        EXPECT_EQ(shader->instructions.size(), c.instructions);
        EXPECT_EQ(shader->header.code_size, c.size);
        EXPECT_EQ(shader->header.stage, c.stage);
        EXPECT_EQ(shader->data.size(), 96 + c.size);
    }
}

TEST(RawMaxwellCode, CodeTooLongForTheHeaderIsRejectedBeforeReading) {
    // The size field is 32 bits; the bytes are never touched for such a size.
    const uint8_t byte = 0;
    ShaderTranslator translator;
    // The span claims 2^32 bytes but only one exists, so any read of the code would run out of
    // bounds. The size is a multiple of 8 and therefore passes that check; cut down to 32 bits it
    // would become 0 and look like empty code. The shift needs a size_t wider than 32 bits.
    EXPECT_FALSE(translator.parse_maxwell_bytecode({&byte, size_t{1} << 32}, NvnShaderStage::Fragment).has_value());
    EXPECT_EQ(translator.last_error, "Shader code extends beyond container");
}

}  // namespace

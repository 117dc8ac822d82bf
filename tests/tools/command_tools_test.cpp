// The inspection commands tried as a new user would: --help, a good file, a
// broken one, a wrong option. Each row runs the built program once.

#include "common/file_io.h"
#include "common/span.h"
#include "ir/ir.h"
#include "tests/codegen/test_files.h"
#include "fixtures/maxwell_fixtures.h"
#include "fixtures/nso_writer.h"
#include "tests/tools/run_program.h"
#include "translator/translator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using halvarn::testing_files::TempDir;
using halvarn::testing_programs::run_program;
namespace mx = halvarn::fixtures::maxwell;
using gomra::shader::MaxwellOpcode;
using gomra::shader::NvnShaderStage;

// Encrypts encrypted.nso and is also placed in prod.keys, so that file can be opened through --key
// and through --keys.
constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff";
// Well formed, so it passes option parsing, but different from the fixture key: the run gets as
// far as the digest comparison and fails there.
constexpr const char* kOtherKeyHex = "ffeeddccbbaa99887766554433221100";
// Address the expected IR starts from when no --base is given; the memory offset of .text is added
// to it.
constexpr uint64_t kLoadBase = 0x7100000000ULL;

// nop; add x0, x0, #1; ret
const std::vector<uint8_t> kCode = {0x1f, 0x20, 0x03, 0xd5, 0x00, 0x04, 0x00, 0x91, 0xc0, 0x03, 0x5f, 0xd6};

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The fixture files every row refers to as {dir}/<name>.
class Fixtures {
public:
    // Writes the input files in one pass. dir_ is a member, so it is constructed before this body
    // runs. A failed write is recorded as a test failure inside the helper, but the constructor
    // goes on to the next file, and later rows may then fail for that reason alone.
    Fixtures() {
        namespace support = halvarn::support;
        // Dereferenced without a test because kKeyHex holds exactly 32 digits; a key text of
        // another length would make this undefined.
        support::AesKey key = *support::parse_key_hex(kKeyHex);

        support::NsoFixture plain;
        // The name block takes 16 bytes and the code 12, which gives the size of 28 in the
        // expected table. plain_text() builds the same bytes and must change together with this.
        plain.segments[0].bytes = support::module_name_block("demo");
        plain.segments[0].bytes.insert(plain.segments[0].bytes.end(), kCode.begin(), kCode.end());
        plain.segments[0].compress = true;
        plain.segments[1].bytes = bytes_of("read-only data");
        plain.segments[1].memory_offset = 0x1000;
        // .data gets an offset but no bytes, so the table reports its digest as not checked.
        plain.segments[2].memory_offset = 0x2000;
        plain.bss_size = 0x40;
        write_nso("plain.nso", plain);

        support::NsoFixture encrypted;
        // No name block here, so a successful decryption reports the module name as (none), while
        // without a key it is unknown. The memory offset of 0x100 makes the expected IR base
        // differ from kLoadBase.
        encrypted.segments[0].bytes = kCode;
        encrypted.segments[0].encrypt = true;
        encrypted.segments[0].memory_offset = 0x100;
        encrypted.key = key;
        write_nso("encrypted.nso", encrypted);

        support::NsoFixture wrong_digest;
        wrong_digest.segments[0].bytes = kCode;
        wrong_digest.segments[0].wrong_digest = true;
        write_nso("wrong_digest.nso", wrong_digest);

        std::vector<uint8_t> image = support::build_nso(plain);
        // 100 bytes end inside the 256-byte header while the magic is still right, so the row pins
        // the size error.
        write("short.nso", std::vector<uint8_t>(image.begin(), image.begin() + 100));
        std::vector<uint8_t> bad_magic = image;
        bad_magic[0] = 'X';
        write("bad_magic.nso", bad_magic);

        support::NsoFixture empty_text;
        // Only .rodata has contents: the module is readable, yet halvarn-ir warns about its .text.
        empty_text.segments[1].bytes = bytes_of("data only");
        write_nso("empty_text.nso", empty_text);

        // A comment line comes before the entry, so reading the key file has to get past it.
        write("prod.keys", bytes_of(std::string("# test keys\nkey_area_key_application_00 = ") + kKeyHex + "\n"));
        // An entry under another name, which leaves the wanted key absent from an otherwise
        // readable file.
        write("nokey.keys", bytes_of("master_key_00 = 00\n"));
        // Twelve bytes, shorter than an NSO header, so without --raw the error is about size and
        // not about the magic.
        write("code.bin", kCode);
        std::vector<uint8_t> ragged = kCode;
        // Six bytes are one whole instruction and two left over, the count named in the warning.
        ragged.resize(6);
        write("ragged.bin", ragged);
        write("undefined.bin", {0xff, 0xff, 0xff, 0xff});
        tw::common::create_directories(dir() + "/folder");

        // 96 header bytes and 24 code bytes make 120, which --raw reads as 15 words.
        write("compute.bfsha", mx::container().stage(NvnShaderStage::Compute).code(shader_words()).bytes());
        write("raw_shader.bin", mx::code_bytes(shader_words()));
        // Ten bytes fail both readings: fewer than the 96 of a container header, and not a
        // multiple of 8.
        write("ten_bytes.bin", std::vector<uint8_t>(10, 0));
        // A container whose code runs past its end, 8-byte sized: read as raw code.
        write("overlong.bfsha", mx::container().code({mx::word(MaxwellOpcode::EXIT)}).code_size(4096).bytes());
        // The last word announces a dual-issue partner that is missing.
        write("cut_pair.bin",
              mx::code_bytes({mx::word(MaxwellOpcode::EXIT), mx::word(MaxwellOpcode::IADD).dual_issue()}));

        // The good JSON comes from the translator itself, so it follows changes of the format. The
        // three instructions of kCode give the counts in the CheckGoodJson row.
        auto module = tw::translator::Translate(tw::common::span(kCode.data(), kCode.size()),
                                                tw::translator::TranslateOptions{kLoadBase, false});
        write("good.json", bytes_of((*module)->to_json()));
        // Each hand-written text from here on carries one defect; in this one it is an opcode name
        // the reader does not know.
        write("unknown_opcode.json", bytes_of(R"({"functions": [{"guest_address": 0, "blocks": [{"instructions": [
            {"id": 1, "opcode": "Frobnicate", "type": "Void", "operands": []}]}]}]})"));
        // Operand 9 refers to an id that no instruction has.
        write("unresolved.json", bytes_of(R"({"functions": [{"guest_address": 0, "blocks": [{"instructions": [
            {"id": 1, "opcode": "Mov", "type": "U64", "operands": [{"id": 9, "kind": "instruction"}]}]}]}]})"));
        // Reads without error and is refused only by the verification that follows, because an
        // instruction id of 0 is not allowed.
        write("id_zero.json", bytes_of(R"({"functions": [{"guest_address": 0, "blocks": [{"instructions": [
            {"id": 0, "opcode": "Nop", "type": "Void", "operands": []}]}]}]})"));
        // No comma stands between 1 and 2, so parsing stops before the contents matter.
        write("syntax.json", bytes_of(R"({"functions": [1 2]})"));
    }

    // Static so that kShaderListing can be computed during start-up without creating the fixture
    // directory. The registers decide what the ComputeContainer row expects: R2, R3 and R0 appear
    // as inputs in that order, R1 and R6 as outputs.
    static std::vector<uint64_t> shader_words() {
        return {
            mx::word(MaxwellOpcode::IADD).dest(mx::R(1)).sources({mx::R(2), mx::R(3), mx::R(0)}),
            // S2R reads SR6 into R6: both live in the same field.
            mx::word(MaxwellOpcode::S2R).field13(6),
            mx::word(MaxwellOpcode::EXIT),
        };
    }

    const std::string& dir() const { return dir_.path(); }

private:
    // ASSERT_TRUE returns from the function it stands in, which must be void; the constructor
    // could not use it directly.
    void write(const std::string& name, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(tw::common::write_file(dir() + "/" + name, bytes.data(), bytes.size()));
    }
    void write_nso(const std::string& name, const halvarn::support::NsoFixture& fixture) {
        ASSERT_TRUE(halvarn::support::write_nso_file(dir() + "/" + name, fixture));
    }

    TempDir dir_;
};

// Built at the first call and once per process, since a local static is initialised a single time.
// The object is not deleted, so rows can use it until the process ends. They share one directory:
// a test that writes there must not reuse the name of an input file.
Fixtures& fixtures() {
    static Fixtures* instance = new Fixtures();
    return *instance;
}

// Placeholders are replaced at run time, which lets the tables be built before the directory
// exists. The search resumes at the start of the inserted path, so a path that itself contained
// {dir} would keep the loop going for ever.
std::string expand(std::string text) {
    for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at)) {
        text.replace(at, 5, fixtures().dir());
    }
    return text;
}

// One run of one program and what it must produce. Rows fill the fields by position, so a field
// inserted or moved here shifts the meaning of the values in the tables.
struct ToolCase {
    const char* name;
    const char* tool;
    // {dir} is expanded here too; bare file names are meant relative to the fixture directory,
    // which is handed to run_program().
    std::vector<std::string> arguments;
    int exit_code;
    std::vector<std::string> output_has;  // pieces standard output contains
    std::string error;                    // standard error exactly ("{dir}" expanded)
};

// Google Test accepts only letters, digits and underscores in these names and wants them unique
// within an instantiation.
std::string PrintCaseName(const testing::TestParamInfo<ToolCase>& info) { return info.param.name; }

// One test body serves three tables. Their prefixes keep apart rows that share a name, such as
// Help and MissingFile.
class InspectionTool : public testing::TestWithParam<ToolCase> {};

TEST_P(InspectionTool, BehavesAsDocumented) {
    const ToolCase& test_case = GetParam();
    std::vector<std::string> arguments;
    for (const std::string& argument : test_case.arguments) arguments.push_back(expand(argument));
    auto result = run_program(std::string(HALVARN_BINARY_DIR) + "/" + test_case.tool, arguments, fixtures().dir());
    // Non-fatal, so the two streams are still compared below; both are printed here to explain an
    // unexpected code.
    EXPECT_EQ(result.exit_code, test_case.exit_code) << result.standard_output << result.standard_error;
    // Each piece is searched from the start, so neither the order of the pieces nor the text
    // between them is tested.
    for (const std::string& piece : test_case.output_has) {
        EXPECT_NE(result.standard_output.find(expand(piece)), std::string::npos)
            << "missing: " << expand(piece) << "\n--- output:\n" << result.standard_output;
    }
    // A failing row without pieces demands silence on standard output. EncryptedWithoutKey and
    // similar rows fail but still print a report, and so they list pieces.
    if (test_case.output_has.empty() && test_case.exit_code != 0) {
        EXPECT_EQ(result.standard_output, "");
    }
    // Compared whole: a successful row with an empty error text also requires that no warning was
    // printed.
    EXPECT_EQ(result.standard_error, expand(test_case.error));
}

// The .text of plain.nso as it should look after decompression, made without reading the NSO. The
// IR rows use all 28 bytes, since the name block is translated along with the code.
std::vector<uint8_t> plain_text() {
    std::vector<uint8_t> text = halvarn::support::module_name_block("demo");
    text.insert(text.end(), kCode.begin(), kCode.end());
    return text;
}

// Hashes through the fixture helper, so the expected digest does not come from the program under
// test.
std::string hex_digest(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t byte : halvarn::support::sha256(bytes)) {
        const char* digits = "0123456789abcdef";
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

const std::string kNsoTableHeader =
    "Segment  File offset  File size   Memory offset  Size        Compression  Encryption           Digest\n";

// The .text row of plain.nso is split into two pieces around its stored size, which depends on the
// LZ4 output. Its file offset 0x100 is the end of the header. Decrypting with a wrong key reports
// nothing by itself, as counter mode turns bytes into other bytes under any key; the digest
// reveals it. The bss size 0x40 is printed as 64, and flag value 0x08 is bit 3, the one for .text.
INSTANTIATE_TEST_SUITE_P(
    Nso, InspectionTool,
    testing::Values(
        ToolCase{"Help", "halvarn-nso", {"--help"}, 0, {"Usage: halvarn-nso [options] FILE\n", "--keys FILE"}, ""},
        ToolCase{"PlainModule",
                 "halvarn-nso",
                 {"plain.nso"},
                 0,
                 {"File:          plain.nso (", "Magic:         NSO0\n", "Version:       0\n",
                  "Flags:         0x00000000\n", "Module name:   demo\n", "BSS size:      64 bytes\n",
                  "Digest 0xA0:   " + hex_digest(plain_text()) + " (compared with .text)\n",
                  "Digest 0xC0:   " + hex_digest(bytes_of("read-only data")) + " (compared with .rodata)\n",
                  "Key:           none\n", kNsoTableHeader,
                  ".text    0x00000100   ", "0x00000000     28          LZ4          none                 ok\n",
                  ".rodata  ", "0x00001000     14          none         none                 ok\n",
                  ".data    ", "0x00002000     0           none         none                 not checked\n",
                  "Status:        readable by halvarn-gen\n"},
                 ""},
        ToolCase{"EncryptedWithoutKey",
                 "halvarn-nso",
                 {"encrypted.nso"},
                 1,
                 {"Flags:         0x00000008 (.text encrypted)\n", "Module name:   (unknown: .text unreadable)\n",
                  "AES-128-CTR, no key  unknown (unreadable)\n",
                  ".text: Section is encrypted but no decryption key provided\n",
                  "Status:        not readable: Section is encrypted but no decryption key provided\n"},
                 "halvarn-nso: encrypted.nso: Section is encrypted but no decryption key provided\n"},
        ToolCase{"EncryptedWithKeyFile",
                 "halvarn-nso",
                 {"--keys", "prod.keys", "encrypted.nso"},
                 0,
                 {"Key:           given\n", "0x00000100     12          none         AES-128-CTR          ok\n",
                  "Module name:   (none)\n", "Status:        readable by halvarn-gen\n"},
                 ""},
        ToolCase{"EncryptedWithWrongKey",
                 "halvarn-nso",
                 {"encrypted.nso", "--key", kOtherKeyHex},
                 1,
                 {"AES-128-CTR          MISMATCH\n",
                  "Status:        not readable: Section hash verification failed\n"},
                 "halvarn-nso: encrypted.nso: Section hash verification failed\n"},
        ToolCase{"WrongDigest",
                 "halvarn-nso",
                 {"{dir}/wrong_digest.nso"},
                 1,
                 {"none                 MISMATCH\n"},
                 "halvarn-nso: {dir}/wrong_digest.nso: Section hash verification failed\n"},
        ToolCase{"Truncated",
                 "halvarn-nso",
                 {"short.nso"},
                 1,
                 {},
                 "halvarn-nso: short.nso: not a readable NSO file: Buffer too small for NSO header\n"},
        ToolCase{"NotAnNso",
                 "halvarn-nso",
                 {"bad_magic.nso"},
                 1,
                 {},
                 "halvarn-nso: bad_magic.nso: not a readable NSO file: Invalid NSO magic\n"},
        ToolCase{"MissingFile", "halvarn-nso", {"absent"}, 1, {}, "halvarn-nso: absent: no such file\n"},
        ToolCase{"Directory", "halvarn-nso", {"folder"}, 1, {}, "halvarn-nso: folder: not a regular file\n"},
        ToolCase{"ShortKey",
                 "halvarn-nso",
                 {"--key", "0011", "plain.nso"},
                 1,
                 {},
                 "halvarn-nso: --key expects 32 hexadecimal digits\n"},
        ToolCase{"KeyFileWithoutKey",
                 "halvarn-nso",
                 {"--keys", "nokey.keys", "plain.nso"},
                 1,
                 {},
                 "halvarn-nso: nokey.keys has no key_area_key_application_00\n"},
        ToolCase{"UnknownOption",
                 "halvarn-nso",
                 {"--bogus", "plain.nso"},
                 1,
                 {},
                 "halvarn-nso: unknown option --bogus (see --help)\n"},
        ToolCase{"TwoFiles",
                 "halvarn-nso",
                 {"plain.nso", "plain.nso"},
                 1,
                 {},
                 "halvarn-nso: one file at a time (see --help)\n"}),
    PrintCaseName);

// Rendered by the decoder library at base 0, so the rows test that the program prints the
// decoder's listing, not that the decoding is right.
const std::string kShaderListing = mx::listing(Fixtures::shader_words());

// A file that is not a container is tried as raw code, and the format line gives the reason. In
// cut_pair.bin EXIT fills bytes 0-7 and the IADD at 8 asks for 16 bytes where 8 remain: one
// instruction is listed, decoding stops at 8, and the exit code is still 0. ten_bytes.bin names
// both failed readings, but with --raw only the second.
INSTANTIATE_TEST_SUITE_P(
    Maxwell, InspectionTool,
    testing::Values(
        ToolCase{"Help", "halvarn-maxwell", {"-h"}, 0, {"Usage: halvarn-maxwell [options] FILE\n", "--stage NAME"}, ""},
        ToolCase{"ComputeContainer",
                 "halvarn-maxwell",
                 {"compute.bfsha"},
                 0,
                 {"Format:        NVN shader container\n", "Stage:         Compute (5)\n",
                  "Code:          offset 0x60, 24 bytes, 3 words\n", "Side sections: data 0 bytes, words 0\n",
                  "Listing, 3 instructions:\n" + kShaderListing, "Inputs (4):\n", "  location 0  gl_LocalInvocationID.x  1 x 32-bit\n",
                  "in_reg_2  4 x 32-bit\n", "in_reg_3  4 x 32-bit\n", "in_reg_0  4 x 32-bit\n", "Outputs (2):\n",
                  "out_reg_1  4 x 32-bit\n", "out_reg_6  4 x 32-bit\n", "Resources (0): none\n", "Push constants: none\n",
                  "Workgroup size: 64 x 1 x 1\n"},
                 ""},
        ToolCase{"RawCodeDefaultsToFragment",
                 "halvarn-maxwell",
                 {"raw_shader.bin"},
                 0,
                 {"Format:        raw Maxwell code (not a container: Data too small for NVN shader header)\n",
                  "Stage:         Fragment (4)\n", "Code:          24 bytes, 3 words\n", kShaderListing,
                  "Workgroup size: 0 x 0 x 0\n"},
                 ""},
        ToolCase{"RawCodeWithStage",
                 "halvarn-maxwell",
                 {"--stage", "vertex", "raw_shader.bin"},
                 0,
                 {"Stage:         Vertex (0)\n"},
                 ""},
        ToolCase{"ContainerForcedRaw",
                 "halvarn-maxwell",
                 {"--raw", "compute.bfsha"},
                 0,
                 {"Format:        raw Maxwell code\n", "Code:          120 bytes, 15 words\n"},
                 ""},
        ToolCase{"OverlongContainerFallsBackToRaw",
                 "halvarn-maxwell",
                 {"overlong.bfsha"},
                 0,
                 {"Format:        raw Maxwell code (not a container: Shader code extends beyond container)\n"},
                 ""},
        ToolCase{"MissingPairPartner",
                 "halvarn-maxwell",
                 {"cut_pair.bin"},
                 0,
                 {"Listing, 1 instruction:\n",
                  "(decoding stopped at 0x00000008: Dual-issue instruction needs 16 bytes)\n"},
                 ""},
        ToolCase{"NotAShader",
                 "halvarn-maxwell",
                 {"ten_bytes.bin"},
                 1,
                 {},
                 "halvarn-maxwell: ten_bytes.bin: not a shader: not an NVN shader container (Data too small for NVN "
                 "shader header) and not raw Maxwell code (Shader code size not multiple of 8 bytes)\n"},
        ToolCase{"NotAShaderForcedRaw",
                 "halvarn-maxwell",
                 {"--raw", "ten_bytes.bin"},
                 1,
                 {},
                 "halvarn-maxwell: ten_bytes.bin: not a shader: not raw Maxwell code (Shader code size not multiple "
                 "of 8 bytes)\n"},
        ToolCase{"UnknownStage",
                 "halvarn-maxwell",
                 {"--stage", "pixel", "raw_shader.bin"},
                 1,
                 {},
                 "halvarn-maxwell: unknown stage pixel (see --help)\n"},
        ToolCase{"MissingFile", "halvarn-maxwell", {"absent.bfsha"}, 1, {},
                 "halvarn-maxwell: absent.bfsha: no such file\n"}),
    PrintCaseName);

// undefined.bin runs twice: --strict makes its unknown word an error, otherwise it becomes an
// Undefined instruction and the run succeeds. RaggedRawCode and EmptyTextWarns expect text on
// standard error together with exit code 0, so a warning must not turn into a failure. Among the
// --check rows, id_zero.json is the one that reads well and fails verification.
INSTANTIATE_TEST_SUITE_P(
    Ir, InspectionTool,
    testing::Values(
        ToolCase{"Help", "halvarn-ir", {"--help"}, 0, {"Usage: halvarn-ir [options] FILE\n", "--check FILE.json"}, ""},
        ToolCase{"CheckGoodJson",
                 "halvarn-ir",
                 {"--check", "good.json"},
                 0,
                 {"good.json: valid IR: 1 function, 1 block, 3 instructions\n"},
                 ""},
        ToolCase{"CheckUnknownOpcode",
                 "halvarn-ir",
                 {"--check", "unknown_opcode.json"},
                 1,
                 {},
                 "halvarn-ir: unknown_opcode.json: not valid IR JSON: unknown opcode: Frobnicate\n"},
        ToolCase{"CheckUnresolvedOperand",
                 "halvarn-ir",
                 {"--check", "unresolved.json"},
                 1,
                 {},
                 "halvarn-ir: unresolved.json: not valid IR JSON: unresolved operand id: 9\n"},
        ToolCase{"CheckSyntaxError",
                 "halvarn-ir",
                 {"--check", "syntax.json"},
                 1,
                 {},
                 "halvarn-ir: syntax.json: not valid IR JSON: expected ',' or ']' in json array\n"},
        ToolCase{"CheckStructureFails",
                 "halvarn-ir",
                 {"--check", "id_zero.json"},
                 1,
                 {},
                 "halvarn-ir: id_zero.json: IR does not verify (a null entry, an instruction id of 0, or an id "
                 "repeated within a function)\n"},
        ToolCase{"CheckTakesOneFile",
                 "halvarn-ir",
                 {"--check", "good.json", "code.bin"},
                 1,
                 {},
                 "halvarn-ir: --check takes the JSON file alone (see --help)\n"},
        ToolCase{"EncryptedWithoutKey",
                 "halvarn-ir",
                 {"encrypted.nso"},
                 1,
                 {},
                 "halvarn-ir: encrypted.nso: not a readable NSO file: Section is encrypted but no decryption key "
                 "provided\n"},
        ToolCase{"NotAnNsoSuggestsRaw",
                 "halvarn-ir",
                 {"code.bin"},
                 1,
                 {},
                 "halvarn-ir: code.bin: not a readable NSO file: Buffer too small for NSO header (use --raw for a "
                 "file of raw code)\n"},
        ToolCase{"StrictStopsAtUnknownWord",
                 "halvarn-ir",
                 {"--raw", "--strict", "undefined.bin"},
                 1,
                 {},
                 "halvarn-ir: undefined.bin: unimplemented opcode: 0xffffffff\n"},
        ToolCase{"UnknownWordBecomesUndefined",
                 "halvarn-ir",
                 {"--raw", "undefined.bin"},
                 0,
                 {R"({"id": 1, "opcode": "Undefined", "type": "Void", "operands": []})"},
                 ""},
        ToolCase{"RaggedRawCode",
                 "halvarn-ir",
                 {"--raw", "ragged.bin"},
                 0,
                 {"\"opcode\": \"Nop\""},
                 "halvarn-ir: warning: the last 2 byte(s) do not fill a word and are ignored\n"},
        ToolCase{"EmptyTextWarns",
                 "halvarn-ir",
                 {"empty_text.nso"},
                 0,
                 {"\"instructions\": [\n          ]"},
                 "halvarn-ir: warning: empty_text.nso has an empty .text; halvarn-gen stops at such a module\n"},
        ToolCase{"BadBase",
                 "halvarn-ir",
                 {"--raw", "--base", "0x12g", "code.bin"},
                 1,
                 {},
                 "halvarn-ir: --base expects an address, decimal or 0x hexadecimal\n"},
        ToolCase{"MissingCheckFile", "halvarn-ir", {"--check", "absent.json"}, 1, {},
                 "halvarn-ir: absent.json: no such file\n"}),
    PrintCaseName);

// The JSON printed is exactly what the library makes of the same code at the
// address halvarn-gen would use, and it reads back.
struct IrCase {
    const char* name;
    std::vector<std::string> arguments;
    // The bytes that should reach the translator: for an NSO the decrypted and decompressed .text,
    // not the file.
    std::vector<uint8_t> code;
    // Address of the first byte of code, with the .text memory offset already added.
    uint64_t base;
};

class IrOutput : public testing::TestWithParam<IrCase> {};

// Follows one input through three runs: print the JSON, write it with -o, and read the written
// file back with --check.
TEST_P(IrOutput, MatchesTheLibraryAndReadsBack) {
    const IrCase& test_case = GetParam();
    const std::string tool = std::string(HALVARN_BINARY_DIR) + "/halvarn-ir";
    auto result = run_program(tool, test_case.arguments, fixtures().dir());
    ASSERT_EQ(result.exit_code, 0) << result.standard_error;
    // The expected JSON is made in this process from plain bytes, so a difference points to how
    // the program unpacked the file or chose the address.
    auto module = tw::translator::Translate(tw::common::span(test_case.code.data(), test_case.code.size()),
                                            tw::translator::TranslateOptions{test_case.base, false});
    ASSERT_TRUE(module.has_value());
    // The program ends its output with a newline that to_json() does not supply.
    EXPECT_EQ(result.standard_output, (*module)->to_json() + "\n");
    EXPECT_EQ(result.standard_error, "");

    std::vector<std::string> write_arguments = test_case.arguments;
    write_arguments.insert(write_arguments.end(), {"-o", "written.json"});
    // Each row overwrites the same written.json. Success is asserted before reading, otherwise the
    // file of an earlier row could be mistaken for this one's.
    ASSERT_EQ(run_program(tool, write_arguments, fixtures().dir()).exit_code, 0);
    EXPECT_EQ(halvarn::testing_files::ReadText(fixtures().dir() + "/written.json"), result.standard_output);
    auto check = run_program(tool, {"--check", "written.json"}, fixtures().dir());
    EXPECT_EQ(check.exit_code, 0) << check.standard_error;
}

std::string PrintIrName(const testing::TestParamInfo<IrCase>& info) { return info.param.name; }

// 4096 and 0x1000 are the same address, so both notations of --base are covered. The encrypted row
// expects kLoadBase + 0x100, that is 0x7100000100, because its .text has that memory offset, while
// the .text of plain.nso has offset 0.
INSTANTIATE_TEST_SUITE_P(
    Ir, IrOutput,
    testing::Values(IrCase{"NsoText", {"plain.nso"}, plain_text(), kLoadBase},
                    IrCase{"EncryptedTextAtItsMemoryOffset", {"--key", kKeyHex, "encrypted.nso"}, kCode,
                           kLoadBase + 0x100},
                    IrCase{"RawCode", {"--raw", "code.bin"}, kCode, kLoadBase},
                    IrCase{"RawCodeAtGivenBase", {"--raw", "--base", "0x1000", "code.bin"}, kCode, 0x1000},
                    IrCase{"NsoAtGivenBase", {"--base", "4096", "plain.nso"}, plain_text(), 4096}),
    PrintIrName);

}  // namespace

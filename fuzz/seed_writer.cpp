// Writes the seed corpus of every fuzz target, built with the same fixture
// builders the tests use: fuzz_seed_writer <fuzz directory>. The seeds are
// committed; rerun this only when a format or a fixture builder changes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/span.h"
#include "ir/ir.h"
#include "fixtures/command_buffer_fixture.h"
#include "shader/maxwell_decoder.h"
#include "fixtures/maxwell_fixtures.h"
#include "fixtures/nso_writer.h"
#include "translator/decoder.h"
#include "translator/translator.h"

namespace {

namespace support = halvarn::support;
namespace maxwell = halvarn::fixtures::maxwell;
using gomra::nvn::test::CommandBufferBuilder;
using gomra::nvn::test::payload_of;
using gomra::nvn::test::zero_bytes;

// The key nso_fuzzer gives its second parser.
constexpr support::AesKey kSeedKey{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
constexpr uint64_t kBaseAddress = 0x7100000000ull;

bool g_failed = false;

void write_seed(const std::string& directory, const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = directory + "/" + name;
    if (!tw::common::write_file(path, bytes.data(), bytes.size())) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        g_failed = true;
    }
}

void write_seed(const std::string& directory, const std::string& name, std::string_view text) {
    write_seed(directory, name, std::vector<uint8_t>(text.begin(), text.end()));
}

void append_u32(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

std::vector<uint8_t> words_to_bytes(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes;
    for (uint32_t word : words) append_u32(bytes, word);
    return bytes;
}

// Canonical word of every decode-table row, then the same rows with their free
// bits filled from a fixed-seed generator.
std::vector<uint32_t> decode_table_words(bool random_fields) {
    std::mt19937 generator(20261215);
    std::vector<uint32_t> words;
    for (const tw::translator::DecodeEntry& row : tw::translator::DecodeTableRows()) {
        const uint32_t free_bits = random_fields ? static_cast<uint32_t>(generator()) & ~row.mask : 0;
        words.push_back(row.value | free_bits);
    }
    return words;
}

// A small function: prologue, arithmetic, a loop with a conditional branch,
// a call, loads and stores, return.
const std::vector<uint32_t> kSmallFunction{
    0xa9bf7bfd,  // stp x29, x30, [sp, #-16]!
    0x910003fd,  // mov x29, sp
    0xd2800000,  // mov x0, #0
    0x91000400,  // add x0, x0, #1
    0xf100281f,  // cmp x0, #10
    0x54ffffc1,  // b.ne -8
    0x94000004,  // bl +16
    0xf9400021,  // ldr x1, [x1]
    0xf9000020,  // str x0, [x1]
    0xa8c17bfd,  // ldp x29, x30, [sp], #16
    0xd65f03c0,  // ret
    0x1e222820,  // fadd s0, s1, s2
    0x4ea28420,  // add v0.4s, v1.4s, v2.4s
    0xd503201f,  // nop
};

std::vector<uint8_t> with_base(uint64_t base, const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &base, 8);
    const std::vector<uint8_t> code = words_to_bytes(words);
    bytes.insert(bytes.end(), code.begin(), code.end());
    return bytes;
}

void write_translate_seeds(const std::string& directory) {
    write_seed(directory, "small_function", with_base(kBaseAddress, kSmallFunction));
    write_seed(directory, "decode_rows", with_base(kBaseAddress, decode_table_words(false)));
    write_seed(directory, "decode_rows_random_fields", with_base(kBaseAddress, decode_table_words(true)));
    write_seed(directory, "top_of_address_space", with_base(0xFFFFFFFFFFFFFFF0ull, kSmallFunction));
    write_seed(directory, "trailing_bytes", with_base(0, {0xd503201f, 0x14000000}));
}

std::string module_json(const std::vector<uint32_t>& words) {
    tw::translator::TranslateOptions options;
    options.base_address = kBaseAddress;
    const std::vector<uint8_t> code = words_to_bytes(words);
    auto module = tw::translator::Translate(tw::common::span(code.data(), code.size()), options);
    if (!module) {
        std::fprintf(stderr, "translation of a seed failed: %s\n", module.error().c_str());
        g_failed = true;
        return {};
    }
    return (*module)->to_json();
}

void write_ir_json_seeds(const std::string& directory) {
    write_seed(directory, "small_function.json", module_json(kSmallFunction));
    write_seed(directory, "decode_rows.json", module_json(decode_table_words(true)));
    write_seed(directory, "empty_code.json", module_json({}));
}

void write_nso_seeds(const std::string& directory) {
    const std::vector<uint8_t> text = words_to_bytes(kSmallFunction);
    std::vector<uint8_t> rodata = support::module_name_block("fuzz");
    rodata.insert(rodata.end(), 64, 0x41);
    const std::vector<uint8_t> data(48, 0x5A);

    auto fixture = [&](bool compress, bool encrypt) {
        support::NsoFixture result;
        result.key = kSeedKey;
        result.bss_size = 0x100;
        const std::vector<uint8_t>* contents[3] = {&text, &rodata, &data};
        uint32_t memory_offset = 0;
        for (size_t index = 0; index < 3; ++index) {
            result.segments[index].bytes = *contents[index];
            result.segments[index].memory_offset = memory_offset;
            result.segments[index].compress = compress;
            result.segments[index].encrypt = encrypt;
            memory_offset += 0x1000;
        }
        return result;
    };
    write_seed(directory, "plain.nso", support::build_nso(fixture(false, false)));
    write_seed(directory, "compressed.nso", support::build_nso(fixture(true, false)));
    write_seed(directory, "encrypted.nso", support::build_nso(fixture(false, true)));
    write_seed(directory, "compressed_encrypted.nso", support::build_nso(fixture(true, true)));
    support::NsoFixture wrong = fixture(true, false);
    wrong.segments[1].wrong_digest = true;
    write_seed(directory, "wrong_digest.nso", support::build_nso(wrong));
    support::NsoFixture empty;
    write_seed(directory, "empty_segments.nso", support::build_nso(empty));
}

void write_key_seeds(const std::string& directory) {
    write_seed(directory, "prod.keys",
               "# keys of a test console\n"
               "master_key_00 = 00112233445566778899aabbccddeeff\n"
               "key_area_key_application_00 = 00112233445566778899AABBCCDDEEFF\n"
               "header_key = 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n");
    write_seed(directory, "crlf_and_blanks.keys",
               "  \tmaster_key_0A\t=\t0123  \r\n=orphan value\r\nlone_word\r\nname =\r\nnext line value\r\n#x=y");
    write_seed(directory, "unfinished.keys", "a = 1\nb = # not a comment\nc");
}

void write_shader_seeds(const std::string& directory) {
    std::vector<uint64_t> every_opcode;
    for (const gomra::shader::maxwell::InstructionInfo& info : gomra::shader::maxwell::kInstructionInfoTable) {
        every_opcode.push_back(maxwell::word(info.opcode).dest(maxwell::R(1)).sources({maxwell::R(2), maxwell::R(3)}));
    }
    using gomra::shader::MaxwellOpcode;
    using gomra::shader::NvnShaderStage;
    const std::vector<uint64_t> arithmetic{
        maxwell::word(MaxwellOpcode::MOV).dest(maxwell::R(0)).sources({maxwell::R(1)}),
        maxwell::word(MaxwellOpcode::IADD).dest(maxwell::R(2)).sources({maxwell::R(0), maxwell::R(1)}).guard(2, true),
        maxwell::word(MaxwellOpcode::FMUL).dest(maxwell::R(3)).sources({maxwell::R(2), maxwell::R(2)}),
        maxwell::word(MaxwellOpcode::BAR),
        maxwell::word(MaxwellOpcode::EXIT),
    };
    write_seed(directory, "every_opcode.bfsha", maxwell::container().code(every_opcode).bytes());
    write_seed(directory, "compute_with_sections.bfsha",
               maxwell::container()
                   .stage(NvnShaderStage::Compute)
                   .code(arithmetic)
                   .data_section({1, 2, 3, 4, 5, 6, 7, 8})
                   .word_section({0x11111111, 0x22222222})
                   .bytes());
    write_seed(directory, "fragment.bfsha", maxwell::container().stage(NvnShaderStage::Fragment).code(arithmetic).bytes());
    write_seed(directory, "raw_code.bin", maxwell::code_bytes(arithmetic));
}

void write_nvn_seeds(const std::string& directory) {
    const uint32_t opcodes[] = {256, 257, 258, 259, 272, 273, 512, 513, 514, 515, 516, 517, 768, 769, 1280, 1281, 1536};
    CommandBufferBuilder every_opcode;
    for (uint32_t opcode : opcodes) every_opcode.command(opcode, zero_bytes(32));
    every_opcode.command(0x1234, zero_bytes(4)).command(gomra::nvn::test::kEndMarker);
    write_seed(directory, "every_opcode.bin", every_opcode.bytes());

    CommandBufferBuilder replayed;
    replayed.command(768, payload_of(0.0f, 0.0f, 1280.0f, 720.0f, 0.0f, 1.0f))
        .command(769, payload_of(0, 0, 1280u, 720u))
        .command(256, payload_of(3u, 1u, 0u, 0u))
        .command(gomra::nvn::test::kEndMarker)
        .raw({0xDE, 0xAD});
    write_seed(directory, "viewport_scissor_draw.bin", replayed.bytes());

    CommandBufferBuilder header_only;
    header_only.command(1536);
    write_seed(directory, "no_end_marker.bin", header_only.bytes());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fuzz directory>\n", argv[0]);
        return 2;
    }
    const std::string corpus = std::string(argv[1]) + "/corpus/";
    const char* targets[] = {"nso", "key_file", "translate", "shader", "nvn", "ir_json"};
    for (const char* target : targets) {
        if (!tw::common::create_directories(corpus + target)) {
            std::fprintf(stderr, "cannot create %s%s\n", corpus.c_str(), target);
            return 1;
        }
    }
    write_nso_seeds(corpus + "nso");
    write_key_seeds(corpus + "key_file");
    write_translate_seeds(corpus + "translate");
    write_shader_seeds(corpus + "shader");
    write_nvn_seeds(corpus + "nvn");
    write_ir_json_seeds(corpus + "ir_json");
    return g_failed ? 1 : 0;
}

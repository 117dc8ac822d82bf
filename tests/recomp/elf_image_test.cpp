// The ELF reader and module images: a minimal valid executable built in
// memory, then one corruption per row, each with the message it must give.

#include "recomp/elf_image.h"
#include "recomp/module_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using tw::recomp::parse_elf;

// Builds a small AArch64 ELF file byte by byte and feeds it, intact or damaged, to parse_elf() and
// load_module(). minimal_elf() gives the valid starting point, and the put helpers overwrite
// single fields at file offsets, so a test states just what differs from a valid file. The helpers
// neither grow the buffer nor check it: offset plus width must lie inside. They copy the host's
// byte order, which matches the file's on a little-endian host.
void put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) { std::memcpy(bytes.data() + at, &value, 2); }
void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
void put64(std::vector<uint8_t>& bytes, size_t at, uint64_t value) { std::memcpy(bytes.data() + at, &value, 8); }

constexpr size_t kPhdr = 64;      // program headers right after the file header
// Two 56-byte program headers from offset 64 end at 0xB0, so the code does not overlap them.
constexpr size_t kCode = 0x100;   // code at this file offset
constexpr uint64_t kLinkBase = 0x400000;

// An ET_EXEC (or ET_DYN) with one R+X PT_LOAD of the whole file at kLinkBase
// (0 for ET_DYN), a RW PT_LOAD of bss after it, entry at the code: `mov w0, #7; ret`.
std::vector<uint8_t> minimal_elf(uint16_t type = 2) {
    // 0x108 bytes, all zero at first. Fields not set below stay zero, among them the section
    // header offset and count, so the file has no section table until a corruption row adds one.
    std::vector<uint8_t> bytes(kCode + 8, 0);
    const uint64_t base = type == 2 ? kLinkBase : 0;
    bytes[0] = 0x7F; bytes[1] = 'E'; bytes[2] = 'L'; bytes[3] = 'F';
    // 64-bit class, little-endian data, ELF version 1; the class32 and big_endian rows change the
    // first two.
    bytes[4] = 2; bytes[5] = 1; bytes[6] = 1;
    put16(bytes, 16, type);
    put16(bytes, 18, 183);
    put32(bytes, 20, 1);
    put64(bytes, 24, base + kCode);
    put64(bytes, 32, kPhdr);
    put16(bytes, 52, 64);
    put16(bytes, 54, 56);
    put16(bytes, 56, 2);
    put16(bytes, 58, 64);
    // PT_LOAD R+X: the whole file
    put32(bytes, kPhdr + 0, 1);
    // Permission bits: 4 is read, 2 write and 1 execute, so 5 is R+X here and 6 is RW below.
    put32(bytes, kPhdr + 4, 5);
    put64(bytes, kPhdr + 8, 0);
    put64(bytes, kPhdr + 16, base);
    put64(bytes, kPhdr + 24, base);
    put64(bytes, kPhdr + 32, bytes.size());
    put64(bytes, kPhdr + 40, bytes.size());
    put64(bytes, kPhdr + 48, 0x10000);
    // PT_LOAD RW: bss only, at base + 0x10000
    put32(bytes, kPhdr + 56 + 0, 1);
    put32(bytes, kPhdr + 56 + 4, 6);
    put64(bytes, kPhdr + 56 + 8, 0x7000);  // beyond the file: fine, no file bytes
    put64(bytes, kPhdr + 56 + 16, base + 0x10000);
    // No file bytes but 0x2000 bytes of memory, so the segment covers base + 0x10000 up to base +
    // 0x12000, the end that the module tests expect.
    put64(bytes, kPhdr + 56 + 32, 0);
    put64(bytes, kPhdr + 56 + 40, 0x2000);
    put32(bytes, kCode, 0x528000E0);     // mov w0, #7
    put32(bytes, kCode + 4, 0xD65F03C0); // ret
    return bytes;
}

TEST(ElfImage, MinimalExecutableParses) {
    std::string error;
    const auto bytes = minimal_elf();
    auto file = parse_elf({bytes.data(), bytes.size()}, error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->entry, kLinkBase + kCode);
    EXPECT_EQ(file->program_headers.size(), 2u);
    // The first segment maps the file from offset 0, so the headers are in memory too, at 0x400000
    // + 64 = 0x400040.
    EXPECT_EQ(file->program_headers_address(), kLinkBase + kPhdr);
    EXPECT_FALSE(file->position_independent());
}

struct CorruptRow {
    const char* name;
    // Receives a valid ET_EXEC file and may patch or resize it.
    std::function<void(std::vector<uint8_t>&)> corrupt;
    const char* message;  // a part of the error
};

class ElfCorrupt : public testing::TestWithParam<CorruptRow> {};

TEST_P(ElfCorrupt, IsRefusedWithItsReason) {
    auto bytes = minimal_elf();
    GetParam().corrupt(bytes);
    std::string error;
    auto file = parse_elf({bytes.data(), bytes.size()}, error);
    EXPECT_FALSE(file);
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    // Loading it as a module fails with the same reason.
    std::string module_error;
    // The rows leave the four magic bytes intact, so the loader still takes the file for ELF and
    // has to pass on the parser's message unchanged.
    EXPECT_FALSE(tw::recomp::load_module("main", {bytes.data(), bytes.size()}, {}, module_error));
    EXPECT_EQ(module_error, error);
}

// Each row must get past the checks that come before its own. segment_past_end raises the memory
// size along with the file size, or the file-larger-than-memory rule would be broken too.
// segment_offset_overflow catches a check that adds without care: the offset is 5 below 2^64, so
// adding 0x108 wraps to 0x103, which is inside the file. In section_names_index the one 64-byte
// header at 0x40 ends at 0x80, so the table itself fits and index 3 is what is wrong.
INSTANTIATE_TEST_SUITE_P(
    Rows, ElfCorrupt,
    testing::Values(
        CorruptRow{"truncated_header", [](auto& b) { b.resize(40); }, "shorter than its 64-byte header"},
        CorruptRow{"class32", [](auto& b) { b[4] = 1; }, "not a 64-bit ELF file"},
        CorruptRow{"big_endian", [](auto& b) { b[5] = 2; }, "not a little-endian ELF file"},
        CorruptRow{"x86_64", [](auto& b) { put16(b, 18, 62); }, "not an AArch64 ELF file (machine 62)"},
        CorruptRow{"relocatable", [](auto& b) { put16(b, 16, 1); }, "ELF type 1 is not an executable"},
        CorruptRow{"no_program_headers", [](auto& b) { put16(b, 56, 0); }, "has no program headers"},
        CorruptRow{"program_header_size", [](auto& b) { put16(b, 54, 32); }, "program header size is 32 bytes"},
        CorruptRow{"program_headers_past_end", [](auto& b) { put64(b, 32, 0x1000); }, "run past the end of the file"},
        CorruptRow{"program_header_count_huge", [](auto& b) { put16(b, 56, 0xFFFF); }, "run past the end of the file"},
        CorruptRow{"segment_past_end", [](auto& b) { put64(b, kPhdr + 32, 0x100000); put64(b, kPhdr + 40, 0x100000); },
                   "runs past the end of the file"},
        CorruptRow{"segment_offset_overflow", [](auto& b) { put64(b, kPhdr + 8, ~uint64_t{0} - 4); },
                   "runs past the end of the file"},
        CorruptRow{"file_larger_than_memory", [](auto& b) { put64(b, kPhdr + 40, 4); }, "more file bytes than memory bytes"},
        CorruptRow{"segment_size_huge", [](auto& b) { put64(b, kPhdr + 56 + 40, uint64_t{1} << 62); },
                   "outside the address space"},
        CorruptRow{"segment_address_wraps", [](auto& b) { put64(b, kPhdr + 56 + 16, ~uint64_t{0} - 0x1000); },
                   "outside the address space"},
        CorruptRow{"segments_overlap", [](auto& b) { put64(b, kPhdr + 56 + 16, kLinkBase + 0x10); }, "overlap"},
        CorruptRow{"no_loadable_segment", [](auto& b) { put32(b, kPhdr, 4); put32(b, kPhdr + 56, 4); },
                   "has no loadable segment"},
        CorruptRow{"section_headers_past_end", [](auto& b) { put64(b, 40, 0x80); put16(b, 60, 50); },
                   "section headers at 0x80 run past the end"},
        CorruptRow{"section_header_size", [](auto& b) { put64(b, 40, 0x80); put16(b, 60, 1); put16(b, 58, 40); },
                   "section header size is 40 bytes"},
        CorruptRow{"section_names_index", [](auto& b) { put64(b, 40, 0x40); put16(b, 60, 1); put16(b, 62, 3); },
                   "section name table index 3"}),
    [](const testing::TestParamInfo<CorruptRow>& info) { return std::string(info.param.name); });

TEST(ElfImage, NotElfFallsBackToNsoWithBothNamed) {
    // Longer than an ELF header but without its magic, so the content is refused and not the
    // length.
    const std::vector<uint8_t> bytes(300, 0x41);
    std::string error;
    EXPECT_FALSE(tw::recomp::load_module("main", {bytes.data(), bytes.size()}, {}, error));
    EXPECT_NE(error.find("not a readable NSO or ELF file"), std::string::npos) << error;
}

TEST(ModuleImage, FixedAddressExecutableKeepsItsAddresses) {
    const auto bytes = minimal_elf();
    std::string error;
    auto image = tw::recomp::load_module("main", {bytes.data(), bytes.size()}, {}, error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->base, kLinkBase);
    EXPECT_EQ(image->entry_point, kLinkBase + kCode);
    ASSERT_EQ(image->segments.size(), 2u);
    EXPECT_EQ(image->segments[1].address, kLinkBase + 0x10000);
    EXPECT_EQ(image->segments[1].memory_size, 0x2000u);
    // The zero fill is not stored: memory_size is 0x2000 while bytes stays empty, and read() has
    // to supply the zeros.
    EXPECT_TRUE(image->segments[1].bytes.empty());
    EXPECT_EQ(image->end, kLinkBase + 0x12000);
    EXPECT_EQ(image->word(kLinkBase + kCode), 0x528000E0u);
    EXPECT_FALSE(image->word(kLinkBase + kCode + 2));     // not aligned
    EXPECT_FALSE(image->word(kLinkBase + 0x10000));       // not code
    // Starts as ones, so the zeros checked below must have been written by read().
    uint8_t zero[4] = {1, 1, 1, 1};
    EXPECT_TRUE(image->read(kLinkBase + 0x11000, zero, 4));  // bss reads as zero
    EXPECT_EQ(zero[0] | zero[1] | zero[2] | zero[3], 0);
    // Two bytes lie inside the module and two past its end; a read that fits only in part is
    // refused as a whole.
    EXPECT_FALSE(image->read(kLinkBase + 0x12000 - 2, zero, 4));  // runs out of the module
}

TEST(ModuleImage, PositionIndependentModulesFollowEachOther) {
    const auto bytes = minimal_elf(3);
    std::string error;
    tw::recomp::LoadOptions options;
    auto first = tw::recomp::load_module("main", {bytes.data(), bytes.size()}, options, error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(first->base, tw::recomp::kModuleBase);
    EXPECT_EQ(first->entry_point, tw::recomp::kModuleBase + kCode);
    EXPECT_FALSE(first->runtime_relocates);  // no interpreter: a static-PIE relocates itself
    // The caller chains the modules by passing on the next free address. The first ends at
    // kModuleBase + 0x12000, which aligns up to kModuleBase + 0x20000.
    options.next_base = tw::recomp::align_up(first->end, tw::recomp::kModuleAlignment);
    auto second = tw::recomp::load_module("sdk", {bytes.data(), bytes.size()}, options, error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(second->base, tw::recomp::kModuleBase + 0x20000);
    EXPECT_GE(second->base, first->end);
}

TEST(ModuleImage, FixedAddressBelowTheFirstPageIsRefused) {
    auto bytes = minimal_elf();
    // Both segments move down together and stay apart, 0x1000 to 0x1108 and 0x20000 to 0x22000, so
    // the refusal is about the low address and not about an overlap.
    put64(bytes, kPhdr + 16, 0x1000);
    put64(bytes, kPhdr + 56 + 16, 0x20000);
    std::string error;
    EXPECT_FALSE(tw::recomp::load_module("main", {bytes.data(), bytes.size()}, {}, error));
    EXPECT_NE(error.find("below the lowest usable address"), std::string::npos) << error;
}

}  // namespace

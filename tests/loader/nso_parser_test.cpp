/*
 * Pins down how NsoParser turns an image into a module: header checks, segment placement,
 * decryption, decompression, digests, the module name and the error text left behind. Most tests
 * get an image from build_nso or fill in a bare 256-byte header, alter one thing and parse it. The
 * layout that build_nso reports supplies the offsets and stored sizes, which depend on
 * compression. Parsers are mostly made anew for each case because last_error is not cleared by a
 * later success.
 */
#include "loader/nso_parser.h"

#include "common/file_io.h"
#include "tests/loader/loader_test_util.h"
#include "fixtures/nso_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using gomra::nso::NsoModule;
using gomra::nso::NsoParser;
using halvarn::support::build_nso;
using halvarn::support::NsoImageLayout;
using halvarn::support::NsoFixture;
using halvarn::support::store_u32;
using halvarn::test::random_bytes;
using halvarn::test::TempDirectory;
using halvarn::test::view;

constexpr halvarn::support::AesKey kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Repetitive enough for LZ4 to shrink it, like real code.
std::vector<uint8_t> compressible_bytes(size_t length, uint32_t seed) {
    std::mt19937 generator(seed);
    const uint32_t words[] = {0xD503201F, 0x910003FD, 0xA9BF7BFD, 0xD65F03C0, 0xF9400000, 0x52800020};
    std::vector<uint8_t> bytes(length);
    // Only whole words are written. With a length of 10, bytes 0 to 7 are filled and bytes 8 and 9
    // stay zero.
    for (size_t index = 0; index + 4 <= length; index += 4) {
        uint32_t word = words[generator() % 6];
        std::memcpy(&bytes[index], &word, 4);
    }
    return bytes;
}

// The three segments differ in length and content, so a parser that mixed them up would be
// noticed. Text fills exactly 0x1000 bytes and rodata follows at that memory offset. Nothing is
// compressed or encrypted until a test asks for it.
NsoFixture three_segment_fixture() {
    NsoFixture fixture;
    fixture.key = kKey;
    fixture.segments[0].bytes = compressible_bytes(4096, 1);
    fixture.segments[0].memory_offset = 0;
    fixture.segments[1].bytes = random_bytes(777, 2);
    fixture.segments[1].memory_offset = 0x1000;
    fixture.segments[2].bytes = random_bytes(333, 3);
    fixture.segments[2].memory_offset = 0x2000;
    fixture.bss_size = 0x40;
    return fixture;
}

// The parser comes from the caller, which may have set a key and will want last_error afterwards.
// The returned module is compared while the image may already be gone.
std::optional<NsoModule> parse(const std::vector<uint8_t>& image, NsoParser& parser) {
    return parser.parse_buffer(view(image));
}

// A header with magic and version only: every segment empty at offset 0.
std::vector<uint8_t> bare_header(size_t length = 256) {
    std::vector<uint8_t> image(length, 0);
    // A length under 8 leaves the magic out, since both leading fields would not fit.
    if (length >= 8) store_u32(image, 0, 0x304F534E);
    return image;
}

// ---------------------------------------------------------------------------
// Header

struct HeaderFailureCase {
    const char* name;
    std::vector<uint8_t> image;
    const char* message;
};

TEST(NsoParserHeader, RejectsBadHeadersWithTheirMessages) {
    std::vector<uint8_t> wrong_magic = bare_header();
    wrong_magic[3] = '1';
    std::vector<uint8_t> version_one = bare_header();
    store_u32(version_one, 4, 1);
    std::vector<uint8_t> wrong_magic_and_version = wrong_magic;
    // Both fields are wrong, so the message reveals which check runs first.
    store_u32(wrong_magic_and_version, 4, 7);
    // One byte less than a full header, with a correct magic, so only the length can be at fault.
    std::vector<uint8_t> short_with_magic = bare_header(255);

    const HeaderFailureCase cases[] = {
        {"empty image", {}, "Buffer too small for NSO header"},
        {"255 bytes", short_with_magic, "Buffer too small for NSO header"},
        {"40 bytes", bare_header(40), "Buffer too small for NSO header"},
        {"wrong magic", wrong_magic, "Invalid NSO magic"},
        {"magic checked before version", wrong_magic_and_version, "Invalid NSO magic"},
        {"version 1", version_one, "Unsupported NSO version"},
    };
    for (const HeaderFailureCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        NsoParser parser;
        EXPECT_FALSE(parse(test_case.image, parser).has_value());
        EXPECT_EQ(parser.last_error, test_case.message);
    }
}

TEST(NsoParserHeader, ExactHeaderWithEmptySegmentsParsesWithoutHashChecks) {
    std::vector<uint8_t> image = bare_header();
    // Digests that match nothing: empty segments are never checked.
    std::memset(image.data() + 0x80, 0xAB, 0x80);
    NsoParser parser;
    std::optional<NsoModule> module = parse(image, parser);
    ASSERT_TRUE(module.has_value()) << parser.last_error;
    // Empty segments still get their kind number and are not marked as compressed.
    for (uint8_t kind = 0; kind < 3; ++kind) {
        EXPECT_EQ(module->sections[kind].kind, kind);
        EXPECT_TRUE(module->sections[kind].data.empty());
        EXPECT_FALSE(module->sections[kind].compressed);
    }
    EXPECT_EQ(module->name, "");
}

TEST(NsoParserHeader, ReadHeaderCopiesEveryField) {
    NsoFixture fixture = three_segment_fixture();
    fixture.segments[1].encrypt = true;
    // Bits 0 and 6 lie outside the encryption bits. They must survive in the flag word without
    // switching anything on.
    fixture.extra_flags = 0x1 | 0x40;
    for (size_t index = 0; index < 32; ++index) fixture.module_id[index] = static_cast<uint8_t>(index + 1);
    NsoImageLayout layout;
    std::vector<uint8_t> image = build_nso(fixture, &layout);
    // Covers 0x6C to 0x7F, right up to the digests at 0x80. None of these bytes may turn up in a
    // parsed field.
    std::memset(image.data() + 0x6C, 0xEE, 20);  // unread gap

    NsoParser parser;
    NsoModule module;
    // The name and the offset start with leftover values to show that read_header resets the one
    // to empty and sets the other to the header size, 256.
    module.name = "stale";
    uint64_t offset = 7;
    ASSERT_TRUE(parser.read_header(view(image), module, offset));
    EXPECT_EQ(offset, 256u);
    EXPECT_EQ(module.name, "");
    const gomra::nso::NsoHeader& header = module.header;
    EXPECT_EQ(header.magic, 0x304F534Eu);
    EXPECT_EQ(header.version, 0u);
    // The 0x10 comes from the encrypted rodata segment and the other two bits from extra_flags,
    // 0x51 in all.
    EXPECT_EQ(header.flags, 0x10u | 0x1u | 0x40u);
    EXPECT_FALSE(header.text_encrypted);
    EXPECT_TRUE(header.rodata_encrypted);
    EXPECT_FALSE(header.data_encrypted);
    EXPECT_EQ(header.bss_size, 0x40u);
    EXPECT_EQ(header.text.file_offset, layout.file_offsets[0]);
    EXPECT_EQ(header.rodata.memory_offset, 0x1000u);
    EXPECT_EQ(header.data.memory_offset, 0x2000u);
    EXPECT_EQ(header.text.size, 4096u);
    EXPECT_EQ(header.rodata.size, 777u);
    EXPECT_EQ(header.data.size, 333u);
    EXPECT_EQ(header.text_file_size, layout.file_sizes[0]);
    EXPECT_EQ(header.rodata_file_size, layout.file_sizes[1]);
    EXPECT_EQ(header.data_file_size, layout.file_sizes[2]);
    EXPECT_EQ(header.module_id, fixture.module_id);
    EXPECT_EQ(header.text_hash, halvarn::support::sha256(fixture.segments[0].bytes));
    // The checked digests sit one field later than the names suggest: rodata_hash at 0xA0 holds
    // the digest of text, and data_hash at 0xC0 holds that of rodata. The field at 0x80 also
    // carries the text digest here, but it is not used for checking.
    EXPECT_EQ(header.rodata_hash, halvarn::support::sha256(fixture.segments[0].bytes));
    EXPECT_EQ(header.data_hash, halvarn::support::sha256(fixture.segments[1].bytes));
    // The parser keeps its own copy for read_section.
    EXPECT_TRUE(parser.header.rodata_encrypted);
}

TEST(NsoParserHeader, EncryptionFlagsComeFromBitsThreeToFive) {
    struct FlagCase {
        uint32_t flags;
        bool text, rodata, data;
    };
    // The last row, 0xFFFFFFC7, is every bit except 0x38. It shows that no bit outside 3 to 5
    // marks a segment as encrypted.
    const FlagCase cases[] = {
        {0x00, false, false, false}, {0x08, true, false, false}, {0x10, false, true, false},
        {0x20, false, false, true},  {0x38, true, true, true},   {0xFFFFFFC7, false, false, false},
    };
    for (const FlagCase& test_case : cases) {
        SCOPED_TRACE(test_case.flags);
        std::vector<uint8_t> image = bare_header();
        store_u32(image, 8, test_case.flags);
        NsoParser parser;
        NsoModule module;
        uint64_t offset = 0;
        // Stops after the header, so the flags can be set without supplying a key.
        ASSERT_TRUE(parser.read_header(view(image), module, offset));
        EXPECT_EQ(module.header.text_encrypted, test_case.text);
        EXPECT_EQ(module.header.rodata_encrypted, test_case.rodata);
        EXPECT_EQ(module.header.data_encrypted, test_case.data);
    }
}

// ---------------------------------------------------------------------------
// Segments

struct StorageCase {
    const char* name;
    // Indexed like the segments: 0 is text, 1 is rodata, 2 is data.
    bool compress[3];
    bool encrypt[3];
};

TEST(NsoParserSegments, EveryStorageCombinationRoundTrips) {
    const StorageCase cases[] = {
        {"raw", {false, false, false}, {false, false, false}},
        {"compressed", {true, true, true}, {false, false, false}},
        {"encrypted", {false, false, false}, {true, true, true}},
        {"compressed and encrypted", {true, true, true}, {true, true, true}},
        {"mixed", {true, false, true}, {false, true, true}},
        {"only rodata encrypted", {false, true, false}, {false, true, false}},
    };
    for (const StorageCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        NsoFixture fixture = three_segment_fixture();
        for (size_t kind = 0; kind < 3; ++kind) {
            fixture.segments[kind].compress = test_case.compress[kind];
            fixture.segments[kind].encrypt = test_case.encrypt[kind];
        }
        NsoImageLayout layout;
        std::vector<uint8_t> image = build_nso(fixture, &layout);
        NsoParser parser;
        // Set in the unencrypted cases as well: having a key must not make the parser decrypt
        // segments whose flag is off.
        parser.key = kKey;
        parser.has_key = true;
        std::optional<NsoModule> module = parse(image, parser);
        ASSERT_TRUE(module.has_value()) << parser.last_error;
        for (size_t kind = 0; kind < 3; ++kind) {
            const gomra::nso::Section& section = module->sections[kind];
            EXPECT_EQ(section.kind, kind);
            EXPECT_EQ(section.data, fixture.segments[kind].bytes);
            // Stored offsets and sizes are taken from the writer's layout, because the compressed
            // lengths are not known in advance.
            EXPECT_EQ(section.file_offset, layout.file_offsets[kind]);
            EXPECT_EQ(section.file_size, layout.file_sizes[kind]);
            EXPECT_EQ(section.memory_offset, fixture.segments[kind].memory_offset);
            EXPECT_EQ(section.size, fixture.segments[kind].bytes.size());
            EXPECT_EQ(section.compressed, layout.compressed[kind]);
            // The line above shows that parser and writer agree; this one shows that the writer
            // did what the case asked. Without it, a writer that ignored the request would let the
            // compressed cases pass untested.
            EXPECT_EQ(section.compressed, test_case.compress[kind]);
        }
    }
}

TEST(NsoParserSegments, SegmentsMayLieAnywhereInTheFile) {
    // .rodata stored before .text, with a gap: offsets, not order, place them.
    std::vector<uint8_t> text = random_bytes(64, 10);
    std::vector<uint8_t> rodata = random_bytes(32, 11);
    // Header 256, gap 16, rodata 32 and text 64 make 368 bytes. Rodata therefore starts at 272 and
    // text at 304, and text ends exactly at the end of the file.
    std::vector<uint8_t> image = bare_header(256 + 16 + 32 + 64);
    std::memcpy(image.data() + 272, rodata.data(), rodata.size());
    std::memcpy(image.data() + 304, text.data(), text.size());
    store_u32(image, 0x10, 304);
    store_u32(image, 0x18, 64);
    // The stored size equals the size at 0x18, so the text is copied as it is. Rodata gets the
    // same treatment through 0x28 and 0x64.
    store_u32(image, 0x60, 64);
    store_u32(image, 0x20, 272);
    store_u32(image, 0x28, 32);
    store_u32(image, 0x64, 32);
    auto text_digest = halvarn::support::sha256(text);
    auto rodata_digest = halvarn::support::sha256(rodata);
    // Both digests must be right, since non-empty text and rodata are verified: text against 0xA0,
    // rodata against 0xC0.
    std::memcpy(image.data() + 0xA0, text_digest.data(), 32);
    std::memcpy(image.data() + 0xC0, rodata_digest.data(), 32);
    NsoParser parser;
    std::optional<NsoModule> module = parse(image, parser);
    ASSERT_TRUE(module.has_value()) << parser.last_error;
    EXPECT_EQ(module->sections[0].data, text);
    EXPECT_EQ(module->sections[1].data, rodata);
}

// A value is written only when its own patch flag is set. The flags are needed because 0 is a real
// value to patch in, as in the row with a stored size of 0; with the flag off, the number is
// ignored.
struct SegmentFailureCase {
    const char* name;
    size_t kind;
    uint32_t file_offset;  // patched when not UINT32_MAX... see `patch_offset`
    bool patch_offset;
    uint32_t file_size;
    bool patch_file_size;
    uint32_t size;
    bool patch_size;
    const char* message;
};

TEST(NsoParserSegments, RejectsSegmentsThatDoNotFitOrDecode) {
    NsoFixture fixture = three_segment_fixture();
    // Only text is compressed, so the rows for kind 0 reach LZ4 with a valid block, while rodata
    // and data start out stored raw.
    fixture.segments[0].compress = true;
    NsoImageLayout layout;
    const std::vector<uint8_t> base = build_nso(fixture, &layout);
    const uint32_t image_size = static_cast<uint32_t>(base.size());
    const uint32_t text_stored = layout.file_sizes[0];

    // The text block yields 4096 bytes. Declaring 4097 lets LZ4 finish one byte short, which is
    // reported as a size mismatch; declaring 4000 leaves too little room, so LZ4 itself fails. The
    // first row makes rodata's end equal to the image size plus 1, the smallest possible overrun.
    const SegmentFailureCase cases[] = {
        {"rodata one byte past the end", 1, 0, false, image_size - layout.file_offsets[1] + 1, true, 0, false,
         "Section data exceeds buffer size"},
        {"data offset at the end plus one", 2, image_size + 1, true, 0, false, 0, false,
         "Section data exceeds buffer size"},
        // 0xFFFFFFF0 + 0x20 wraps in 32 bits; in 64 bits it is far past the end.
        {"offset plus size wraps 32 bits", 2, 0xFFFFFFF0u, true, 0x20, true, 0x20, true,
         "Section data exceeds buffer size"},
        {"file size 0 with a non-zero size", 2, 0, false, 0, true, 16, true, "LZ4 decompression failed"},
        {"declared size larger than the block yields", 0, 0, false, 0, false, 4097, true,
         "Decompressed size mismatch"},
        {"declared size smaller than the block yields", 0, 0, false, 0, false, 4000, true,
         "LZ4 decompression failed"},
        {"4 GiB declared for a compressed text", 0, 0, false, 0, false, 0xFFFFFFFFu, true,
         "Decompressed size mismatch"},
        {"stored bytes cut short", 0, 0, false, text_stored - 5, true, 0, false, "LZ4 decompression failed"},
    };
    for (const SegmentFailureCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // Each case patches its own copy, so changes do not add up from row to row.
        std::vector<uint8_t> image = base;
        size_t entry = halvarn::support::kSegmentEntryOffsets[test_case.kind];
        if (test_case.patch_offset) store_u32(image, entry, test_case.file_offset);
        // The size is the third word of a segment entry: the text entry at 0x10 has its size at
        // 0x18.
        if (test_case.patch_size) store_u32(image, entry + 8, test_case.size);
        if (test_case.patch_file_size) {
            store_u32(image, halvarn::support::kFileSizeOffsets[test_case.kind], test_case.file_size);
        }
        NsoParser parser;
        EXPECT_FALSE(parse(image, parser).has_value());
        EXPECT_EQ(parser.last_error, test_case.message);
    }
}

TEST(NsoParserSegments, EqualSizesAreCopiedNeverDecompressed) {
    // Bytes that are no valid LZ4 block: a copy keeps them as they are.
    std::vector<uint8_t> not_lz4(64, 0xF0);
    NsoFixture fixture;
    fixture.segments[0].bytes = not_lz4;
    fixture.segments[1].bytes = not_lz4;
    fixture.segments[2].bytes = not_lz4;
    NsoParser parser;
    std::optional<NsoModule> module = parse(build_nso(fixture), parser);
    ASSERT_TRUE(module.has_value()) << parser.last_error;
    for (const gomra::nso::Section& section : module->sections) {
        EXPECT_FALSE(section.compressed);
        EXPECT_EQ(section.data, not_lz4);
    }
}

TEST(NsoParserSegments, ReadSectionFillsTheRecordAndLeavesTheOffset) {
    std::vector<uint8_t> stored = halvarn::support::lz4_compress(compressible_bytes(512, 5));
    // The 100 leading bytes make sure that the block is found through the file offset and not
    // taken from the start of the buffer.
    std::vector<uint8_t> buffer(100, 0);
    buffer.insert(buffer.end(), stored.begin(), stored.end());
    NsoParser parser;
    gomra::nso::Section section;
    section.kind = 1;
    // An arbitrary value that must come back unchanged: read_section finds its data through the
    // info record and does not advance this offset.
    uint64_t offset = 256;
    // In order: file offset, memory offset and size after decompression. The stored size is passed
    // separately, and as it differs from 512 the block is decompressed.
    gomra::nso::NsoHeader::SectionInfo info{100, 0x3000, 512};
    ASSERT_TRUE(parser.read_section(view(buffer), info, static_cast<uint32_t>(stored.size()), section, offset))
        << parser.last_error;
    EXPECT_EQ(offset, 256u);
    EXPECT_EQ(section.file_offset, 100u);
    EXPECT_EQ(section.memory_offset, 0x3000u);
    EXPECT_EQ(section.size, 512u);
    EXPECT_EQ(section.file_size, stored.size());
    EXPECT_TRUE(section.compressed);
    EXPECT_EQ(section.data, compressible_bytes(512, 5));
}

TEST(NsoParserSegments, KindsOutsideTheThreeAreNeverDecrypted) {
    std::vector<uint8_t> buffer = random_bytes(48, 6);
    NsoParser parser;
    // All three flags are on and no key is set, so treating kind 3 as any of the known segments
    // would end in the missing-key error.
    parser.header.text_encrypted = parser.header.rodata_encrypted = parser.header.data_encrypted = true;
    gomra::nso::Section section;
    section.kind = 3;
    uint64_t offset = 0;
    ASSERT_TRUE(parser.read_section(view(buffer), {0, 0, 48}, 48, section, offset)) << parser.last_error;
    EXPECT_EQ(section.data, buffer);
}

// ---------------------------------------------------------------------------
// Encryption

TEST(NsoParserEncryption, KeyIsNeededOnlyForFlaggedSegments) {
    struct KeyCase {
        const char* name;
        bool encrypt[3];
        // Added to the flag word on top of the bits that come from `encrypt`, which lets a row set
        // unrelated bits without encrypting anything.
        uint32_t extra_flags;
        bool has_key;
        const char* message;  // nullptr: parses
    };
    const KeyCase cases[] = {
        {"flag word 0 needs no key", {false, false, false}, 0, false, nullptr},
        {"bits outside 3..5 need no key", {false, false, false}, 0xFFFFFFC7u, false, nullptr},
        {"only bit 4: rodata needs the key", {false, true, false}, 0, false,
         "Section is encrypted but no decryption key provided"},
        {"only bit 4 with the key", {false, true, false}, 0, true, nullptr},
        {"encrypted text without key", {true, false, false}, 0, false,
         "Section is encrypted but no decryption key provided"},
        {"encrypted data without key", {false, false, true}, 0, false,
         "Section is encrypted but no decryption key provided"},
    };
    for (const KeyCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        NsoFixture fixture = three_segment_fixture();
        fixture.extra_flags = test_case.extra_flags;
        for (size_t kind = 0; kind < 3; ++kind) fixture.segments[kind].encrypt = test_case.encrypt[kind];
        NsoParser parser;
        // Without a key the parser is left as constructed, so an encrypted segment must be refused
        // before any decryption is tried.
        if (test_case.has_key) {
            parser.key = kKey;
            parser.has_key = true;
        }
        std::optional<NsoModule> module = parse(build_nso(fixture), parser);
        if (test_case.message) {
            EXPECT_FALSE(module.has_value());
            EXPECT_EQ(parser.last_error, test_case.message);
        } else {
            ASSERT_TRUE(module.has_value()) << parser.last_error;
            // Rodata is compared because it is the segment that is encrypted in the row that needs
            // the key and has it.
            EXPECT_EQ(module->sections[1].data, fixture.segments[1].bytes);
        }
    }
}

TEST(NsoParserEncryption, WrongKeyIsCaughtByTheDigestOrByLz4) {
    struct WrongKeyCase {
        const char* name;
        bool compress;
        const char* message;
    };
    // The messages follow the order of work: decrypt, decompress, then check digests. Raw garbage
    // gets as far as the digest, while a garbled block already fails in LZ4.
    const WrongKeyCase cases[] = {
        {"raw text decrypts to garbage", false, "Section hash verification failed"},
        {"compressed text decrypts to no LZ4 block", true, "LZ4 decompression failed"},
    };
    for (const WrongKeyCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        NsoFixture fixture = three_segment_fixture();
        fixture.segments[0].encrypt = true;
        fixture.segments[0].compress = test_case.compress;
        NsoParser parser;
        parser.key = kKey;
        // One flipped bit is enough, as AES then produces an unrelated key stream.
        parser.key[0] ^= 1;
        parser.has_key = true;
        EXPECT_FALSE(parse(build_nso(fixture), parser).has_value());
        EXPECT_EQ(parser.last_error, test_case.message);
    }
}

TEST(NsoParserEncryption, CounterModeMatchesOpenSsl) {
    struct CounterCase {
        const char* name;
        std::array<uint8_t, 16> counter;
        size_t length;
    };
    // Builds a 16-byte counter from index and value pairs and leaves the rest zero. Byte 15 is the
    // lowest, so {15, 0xFF} becomes 0x01 in byte 14 and 0x00 in byte 15 after one increment.
    auto block = [](std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
        std::array<uint8_t, 16> counter{};
        for (auto [index, value] : bytes) counter[index] = value;
        return counter;
    };
    std::array<uint8_t, 16> all_ones;
    all_ones.fill(0xFF);
    // Bytes 8 to 15 are all 0xFF, so the first increment clears them and sets byte 7 to 1.
    // Counters kept as two 64-bit halves must pass that carry on.
    std::array<uint8_t, 16> low_half_ones = block({});
    for (size_t index = 8; index < 16; ++index) low_half_ones[index] = 0xFF;
    // Lengths sit on and around the 16-byte block: 0, 1, 15, 16, and several that end in a partial
    // block, such as 16 * 5 + 7 = 87. The all-ones counter must wrap to zero. The last row is
    // 131131 bytes, long enough to go past internal batches of key stream and still end in a
    // partial block.
    const CounterCase cases[] = {
        {"empty", block({}), 0},
        {"one byte", block({}), 1},
        {"one block less one", block({}), 15},
        {"one block", block({}), 16},
        {"final partial block", block({{15, 0x10}}), 16 * 5 + 7},
        // Low byte 0xFF: the second block's increment carries into byte 14.
        {"carry across one byte", block({{15, 0xFF}}), 40},
        // A 32-bit file offset of 0xFFFFFFFE carries past the offset field into byte 11.
        {"carry out of the offset field", block({{12, 0xFF}, {13, 0xFF}, {14, 0xFF}, {15, 0xFE}}), 16 * 4 + 3},
        {"carry into the upper 64 bits", low_half_ones, 16 * 3 + 9},
        {"wrap at the top", all_ones, 16 * 3 + 1},
        {"several key-stream batches", block({{14, 0x12}, {15, 0x34}}), 16 * 4096 * 2 + 16 * 3 + 11},
    };
    for (const CounterCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // The length doubles as the seed, so each case has its own repeatable input.
        std::vector<uint8_t> plain = random_bytes(test_case.length, static_cast<uint32_t>(test_case.length));
        std::vector<uint8_t> expected = halvarn::support::aes128_ctr_reference(kKey, test_case.counter, plain);
        std::vector<uint8_t> ours(plain.size());
        // The empty case passes length 0 with pointers that may be null, and the call must still
        // succeed.
        ASSERT_TRUE(gomra::nso::aes128_ctr_transform(kKey, test_case.counter, plain.data(), plain.size(),
                                                     ours.data()));
        EXPECT_EQ(ours, expected);
    }
}

TEST(NsoParserEncryption, EachSegmentCountsFromItsOwnFileOffset) {
    // Stored back to back, each segment's counter starts at its own offset; a
    // reader that chained one counter through the file would fail here.
    NsoFixture fixture = three_segment_fixture();
    for (auto& segment : fixture.segments) segment.encrypt = true;
    NsoImageLayout layout;
    std::vector<uint8_t> image = build_nso(fixture, &layout);
    std::vector<uint8_t> stored_rodata(image.begin() + layout.file_offsets[1],
                                       image.begin() + layout.file_offsets[1] + layout.file_sizes[1]);
    // Checks the writer first: rodata decrypts on its own with a counter made from its own offset.
    // Only then does a matching parser result prove anything about the rule.
    EXPECT_EQ(halvarn::support::aes128_ctr_reference(
                  kKey, halvarn::support::counter_block_for_offset(layout.file_offsets[1]), stored_rodata),
              fixture.segments[1].bytes);
    NsoParser parser;
    parser.key = kKey;
    parser.has_key = true;
    std::optional<NsoModule> module = parse(image, parser);
    ASSERT_TRUE(module.has_value()) << parser.last_error;
    EXPECT_EQ(module->sections[1].data, fixture.segments[1].bytes);
    EXPECT_EQ(module->sections[2].data, fixture.segments[2].bytes);
}

// ---------------------------------------------------------------------------
// Digests

TEST(NsoParserDigests, ChecksTextAgainst0xA0AndRodataAgainst0xC0Only) {
    struct DigestCase {
        const char* name;
        bool wrong[3];
        // Spoils only the field at 0x80, independently of the three digests that `wrong` controls.
        bool text_hash_field_wrong;
        const char* verify_message;  // nullptr: passes
    };
    // With both text and rodata wrong, the text message is expected, so verification stops at the
    // first mismatch. A wrong data digest passes because data is not verified.
    const DigestCase cases[] = {
        {"all correct", {false, false, false}, false, nullptr},
        {"text digest wrong", {true, false, false}, false,
         "Text section hash mismatch (expected to match header rodata_hash at 0xA0)"},
        {"rodata digest wrong", {false, true, false}, false,
         "Rodata section hash mismatch (expected to match header data_hash at 0xC0)"},
        {"text checked before rodata", {true, true, false}, false,
         "Text section hash mismatch (expected to match header rodata_hash at 0xA0)"},
        {"data digest never checked", {false, false, true}, false, nullptr},
        {"field at 0x80 never compared", {false, false, false}, true, nullptr},
    };
    for (const DigestCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        NsoFixture fixture = three_segment_fixture();
        for (size_t kind = 0; kind < 3; ++kind) fixture.segments[kind].wrong_digest = test_case.wrong[kind];
        if (test_case.text_hash_field_wrong) fixture.text_hash_field = halvarn::support::Digest{};
        std::vector<uint8_t> image = build_nso(fixture);

        NsoParser parser;
        std::optional<NsoModule> module = parse(image, parser);
        EXPECT_EQ(module.has_value(), test_case.verify_message == nullptr);
        if (test_case.verify_message) {
            // A full parse ends with this general message in place of the detailed one that
            // verify_hashes left.
            EXPECT_EQ(parser.last_error, "Section hash verification failed");
        }

        // verify_hashes itself leaves the detailed message.
        NsoParser verifier;
        NsoModule unchecked;
        uint64_t offset = 0;
        ASSERT_TRUE(verifier.read_header(view(image), unchecked, offset));
        // The plain bytes are filled in by hand, so verify_hashes is tested alone. It needs only
        // the digests from read_header and the section data.
        for (size_t kind = 0; kind < 3; ++kind) unchecked.sections[kind].data = fixture.segments[kind].bytes;
        EXPECT_EQ(verifier.verify_hashes(unchecked), test_case.verify_message == nullptr);
        if (test_case.verify_message) {
            EXPECT_EQ(verifier.last_error, test_case.verify_message);
        }
    }
}

TEST(NsoParserDigests, TextMatchingOnlyTheFieldAt0x80Fails) {
    NsoFixture fixture = three_segment_fixture();
    fixture.segments[0].wrong_digest = true;  // 0xA0 wrong; 0x80 keeps the true digest
    NsoParser parser;
    // Accepting a match in either field would let this image through, so the test fixes 0xA0 as
    // the one that counts for text.
    EXPECT_FALSE(parse(build_nso(fixture), parser).has_value());
    EXPECT_EQ(parser.last_error, "Section hash verification failed");
}

TEST(NsoParserDigests, ComputeSha256MatchesKnownVectors) {
    const std::string abc = "abc";
    auto digest = NsoParser::compute_sha256(
        tw::common::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()));
    const uint8_t expected_abc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                      0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                      0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(0, std::memcmp(digest.data(), expected_abc, 32));
    auto empty = NsoParser::compute_sha256(tw::common::span());
    // Input of length zero still has a digest; its first and last bytes are enough to recognise
    // it.
    EXPECT_EQ(empty[0], 0xe3);
    EXPECT_EQ(empty[31], 0x55);
}

// ---------------------------------------------------------------------------
// Module name

TEST(NsoParserModuleName, ReadsTheNameBlockAtTheStartOfText) {
    // The block is a four-byte magic, a second word, a length and then the name from byte 12. The
    // length is given separately from the number of name bytes written, so it can claim more than
    // is there: with_block(0, 20, 4, 16) claims 20 bytes where only 4 fit.
    auto with_block = [](uint32_t second_word, uint32_t length, size_t name_bytes, size_t total) {
        // Takes the larger of the two sizes so that the name can be written whatever `total` is;
        // the resize at the end then sets the wanted length.
        std::vector<uint8_t> text(std::max<size_t>(total, 12 + name_bytes), 0);
        std::memcpy(text.data(), "MOD0", 4);
        store_u32(text, 4, second_word);
        store_u32(text, 8, length);
        for (size_t index = 0; index < name_bytes; ++index) text[12 + index] = static_cast<uint8_t>('a' + index % 26);
        text.resize(total);
        return text;
    };
    std::vector<uint8_t> sdk_block = halvarn::support::module_name_block("sdk");
    // Brings the text to 32 bytes, above the 16-byte minimum, with filler where code would follow
    // the name.
    sdk_block.resize(32, 0x11);
    std::vector<uint8_t> wrong_magic = sdk_block;
    wrong_magic[3] = '1';
    // The longest accepted name fills bytes 12 to 267, which is why the expected string ends at
    // offset 268.
    const std::vector<uint8_t> longest = with_block(0, 256, 256, 300);
    struct NameCase {
        const char* name;
        std::vector<uint8_t> text;
        std::string expected;
    };
    const NameCase cases[] = {
        {"plain name", sdk_block, "sdk"},
        {"length 256 is the limit", longest, std::string(longest.begin() + 12, longest.begin() + 268)},
        {"length 300 is too long", with_block(0, 300, 300, 400), ""},
        {"length past the end of text", with_block(0, 20, 4, 16), ""},
        {"length exactly to the end of text", with_block(0, 4, 4, 16), "abcd"},
        {"text under 16 bytes", with_block(0, 2, 2, 15), ""},
        {"second word not zero", with_block(1, 3, 3, 16), ""},
        {"magic not MOD0", wrong_magic, ""},
        {"no block at all", random_bytes(64, 9), ""},
    };
    for (const NameCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        NsoFixture fixture;
        fixture.segments[0].bytes = test_case.text;
        NsoParser parser;
        std::optional<NsoModule> module = parse(build_nso(fixture), parser);
        // An unusable name block is not an error: the module still parses and its name is simply
        // empty.
        ASSERT_TRUE(module.has_value()) << parser.last_error;
        EXPECT_EQ(module->name, test_case.expected);
    }
}

TEST(NsoParserModuleName, NameComesFromDecompressedDecryptedText) {
    NsoFixture fixture;
    fixture.key = kKey;
    fixture.segments[0].bytes = halvarn::support::module_name_block("subsdk0");
    std::vector<uint8_t> code = compressible_bytes(256, 8);
    // The code after the block gives LZ4 something to shrink, and shows that the name ends where
    // its length says.
    fixture.segments[0].bytes.insert(fixture.segments[0].bytes.end(), code.begin(), code.end());
    fixture.segments[0].compress = true;
    fixture.segments[0].encrypt = true;
    NsoParser parser;
    parser.key = kKey;
    parser.has_key = true;
    std::optional<NsoModule> module = parse(build_nso(fixture), parser);
    ASSERT_TRUE(module.has_value()) << parser.last_error;
    // The stored bytes are both compressed and encrypted, so the name can be read only after both
    // steps have been undone.
    EXPECT_EQ(module->name, "subsdk0");
}

// ---------------------------------------------------------------------------
// Files, errors kept, LZ4 helper

TEST(NsoParserFile, ReadsFilesAndNamesThoseItCannotRead) {
    TempDirectory directory;
    std::string good = directory.path() + "/main";
    ASSERT_TRUE(halvarn::support::write_nso_file(good, three_segment_fixture()));
    std::string missing = directory.path() + "/missing";
    std::string subdirectory = directory.path() + "/folder";
    ASSERT_TRUE(tw::common::create_directories(subdirectory));

    NsoParser parser;
    std::optional<NsoModule> module = parser.parse_file(good.c_str());
    ASSERT_TRUE(module.has_value()) << parser.last_error;
    EXPECT_EQ(module->sections[1].data, three_segment_fixture().segments[1].bytes);

    // A directory exists but cannot be read as a file, and it must give the same message as a
    // missing path. The parser is the one that has just succeeded, so its state must not hide the
    // failure.
    for (const std::string& path : {missing, subdirectory}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(parser.parse_file(path).has_value());
        EXPECT_EQ(parser.last_error, "Failed to read file: " + path);
    }
}

TEST(NsoParserFile, LastErrorSurvivesALaterSuccess) {
    NsoParser parser;
    EXPECT_FALSE(parse(bare_header(10), parser).has_value());
    // The second parse succeeds and leaves last_error alone, so callers must judge by the returned
    // optional and not by whether the message is empty.
    ASSERT_TRUE(parse(bare_header(), parser).has_value());
    EXPECT_EQ(parser.last_error, "Buffer too small for NSO header");
}

TEST(NsoParserFile, DecompressLz4ResizesAndDoesNotCompareTheLength) {
    std::vector<uint8_t> plain = compressible_bytes(1000, 4);
    std::vector<uint8_t> block = halvarn::support::lz4_compress(plain);
    struct Lz4Case {
        const char* name;
        std::vector<uint8_t> input;
        uint64_t size;
        bool ok;
    };
    // The block decodes to 1000 bytes. Room for 1500 still succeeds, so a caller that needs an
    // exact length has to compare it itself; room for 999 fails.
    const Lz4Case cases[] = {
        {"exact size", block, 1000, true},
        {"room to spare: length not compared", block, 1500, true},
        {"too little room", block, 999, false},
        {"empty input", {}, 10, false},
        {"garbage", std::vector<uint8_t>(16, 0xFF), 100, false},
    };
    for (const Lz4Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        NsoParser parser;
        // Starts with three unrelated bytes to show that the output is resized to the requested
        // size, not appended to.
        std::vector<uint8_t> output(3, 0x77);
        EXPECT_EQ(parser.decompress_lz4(test_case.input, output, test_case.size), test_case.ok);
        // Holds for the failing rows too, so the size of the output says nothing about success.
        EXPECT_EQ(output.size(), test_case.size);
        if (test_case.ok) {
            // Compares only the first 1000 bytes, because the output of the 1500-byte case is
            // longer than the plain data.
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), output.begin()));
        }
    }
}

TEST(NsoParserFile, RelocationHooksChangeNothing) {
    NsoParser parser;
    gomra::nso::Section section;
    NsoModule module;
    EXPECT_TRUE(parser.read_relocations(tw::common::span(), section));
    // Both calls report success without doing any work: the module has no data to relocate, and
    // the section given above must stay empty.
    EXPECT_TRUE(parser.apply_relocations(module, 0x7100000000));
    EXPECT_TRUE(section.data.empty());
}

}  // namespace

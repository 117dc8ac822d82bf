/*
 * Puts bounds on the time and memory NsoParser spends on an image. The first test feeds it images
 * of under 512 bytes that declare gigabytes of text, each parsed in a forked child with a capped
 * address space; the child's exit code tells the parent which check failed. The second builds a 50
 * MiB encrypted and compressed text segment, times one parse and compares the result with the
 * original bytes.
 */
#include "loader/nso_parser.h"

#include "tests/loader/loader_test_util.h"
#include "fixtures/nso_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines the macro tested above, while Clang answers through __has_feature. That query sits
// in a nested #if so that compilers without it never have to parse it.
#define HALVARN_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVARN_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

using gomra::nso::NsoModule;
using gomra::nso::NsoParser;
using halvarn::support::store_u32;
using halvarn::test::view;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kFourGiBLess1 = 0xFFFFFFFFu;

// The first number in statm is the total mapped size in pages. If it cannot be read the result is
// 0.
uint64_t mapped_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (statm) {
        if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A header whose .text entry points at the `stored` bytes right after it.
std::vector<uint8_t> image_declaring(const std::vector<uint8_t>& stored, uint32_t declared_size, uint32_t flags) {
    std::vector<uint8_t> image(256, 0);
    store_u32(image, 0x00, 0x304F534E);
    store_u32(image, 0x08, flags);
    store_u32(image, 0x10, 256);
    // This is the size after decompression, while 0x60 holds the stored size. When the two differ
    // the parser treats the segment as compressed.
    store_u32(image, 0x18, declared_size);
    store_u32(image, 0x60, static_cast<uint32_t>(stored.size()));
    image.insert(image.end(), stored.begin(), stored.end());
    return image;
}

struct HugeDeclarationCase {
    const char* name;
    std::vector<uint8_t> image;
    bool with_key;
    // A list, because garbage may either fail inside LZ4 or decode to the wrong length.
    std::vector<std::string> accepted_messages;
};

// Child exit codes name what went wrong.
enum ChildResult {
    kPassed = 0,
    kLimitNotEffective = 3,
    kParsed = 4,
    kWrongMessage = 5,
    kSlow = 6,
    kGrew = 7,
    kThrew = 8,  // e.g. std::bad_alloc: the parser asked for the declared size
};

TEST(NsoParserLimits, HugeDeclaredSizesFailFastInLittleMemory) {
#ifdef HALVARN_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
    const halvarn::support::AesKey key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // About 40 bytes: a valid LZ4 block of 4000 zero bytes.
    std::vector<uint8_t> small_block = halvarn::support::lz4_compress(std::vector<uint8_t>(4000, 0));
    std::vector<uint8_t> forty_garbage(40, 0x5A);
    // Offset 256 is where image_declaring puts the stored bytes, so the parser derives the same
    // counter and gets the valid block back.
    std::vector<uint8_t> encrypted_block = halvarn::support::aes128_ctr_reference(
        key, halvarn::support::counter_block_for_offset(256), small_block);
    std::vector<uint8_t> forty_byte_file = image_declaring({}, kFourGiBLess1, 0);
    // Cuts the 256-byte header itself short, so parsing must stop before the declared size
    // matters.
    forty_byte_file.resize(40);

    const HugeDeclarationCase cases[] = {
        {"40-byte file declaring 4 GiB", forty_byte_file, false, {"Buffer too small for NSO header"}},
        {"valid small block declaring 4 GiB", image_declaring(small_block, kFourGiBLess1, 0), false,
         {"Decompressed size mismatch"}},
        {"40 garbage bytes declaring 4 GiB", image_declaring(forty_garbage, kFourGiBLess1, 0), false,
         {"LZ4 decompression failed", "Decompressed size mismatch"}},
        {"file size 0 declaring 4 GiB", image_declaring({}, kFourGiBLess1, 0), false, {"LZ4 decompression failed"}},
        {"encrypted small block declaring 4 GiB", image_declaring(encrypted_block, kFourGiBLess1, 1u << 3), true,
         {"Decompressed size mismatch"}},
        {"declared 2 GiB", image_declaring(small_block, 0x80000000u, 0), false, {"Decompressed size mismatch"}},
    };
    for (const HugeDeclarationCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // Keeps the inputs tiny, so any large cost can only come from the declared size.
        ASSERT_LT(test_case.image.size(), 512u);
        // Buffered output would otherwise be copied into the child and could be written twice.
        std::fflush(nullptr);
        pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            ::alarm(20);  // a hang ends the child rather than the suite
            // Counted from what is already mapped, so the parser gets 64 MiB of headroom whatever
            // the size of the test program.
            uint64_t limit_bytes = mapped_bytes() + 64 * kMiB;
            rlimit limit{limit_bytes, limit_bytes};
            ::setrlimit(RLIMIT_AS, &limit);
            // The limit must bite: a 4 GiB allocation is refused under it.
            void* huge = std::malloc(static_cast<size_t>(kFourGiBLess1));
            if (huge) ::_exit(kLimitNotEffective);
            // Measured after the fork and the limit, so only growth during the parse counts.
            rusage before{};
            ::getrusage(RUSAGE_SELF, &before);
            auto start = std::chrono::steady_clock::now();
            NsoParser parser;
            parser.key = key;
            parser.has_key = test_case.with_key;
            std::optional<NsoModule> module;
            // The child must never return into the test runner, whatever happens.
            try {
                module = parser.parse_buffer(view(test_case.image));
            } catch (...) {
                ::_exit(kThrew);
            }
            auto elapsed = std::chrono::steady_clock::now() - start;
            rusage after{};
            ::getrusage(RUSAGE_SELF, &after);
            if (module) ::_exit(kParsed);
            bool accepted = false;
            // Any one of the listed messages is enough.
            for (const std::string& message : test_case.accepted_messages) accepted |= parser.last_error == message;
            if (!accepted) ::_exit(kWrongMessage);
            if (elapsed > std::chrono::milliseconds(200)) ::_exit(kSlow);
            // ru_maxrss is a peak, so a large buffer that was already freed still shows. The
            // allowance is 4 * 1024 kilobytes, or 4 MiB.
            if (after.ru_maxrss - before.ru_maxrss > 4 * 1024) ::_exit(kGrew);  // kilobytes
            ::_exit(kPassed);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // An alarm that fires ends the child by signal, so it is reported here and not as an exit
        // code.
        ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), kPassed);
    }
}

TEST(NsoParserLimits, FiftyMegabyteEncryptedCompressedTextParsesQuickly) {
    constexpr size_t kTextSize = 50 * kMiB;
    halvarn::support::NsoFixture fixture;
    fixture.key = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    // A reference, so the edits below change the fixture itself.
    std::vector<uint8_t>& text = fixture.segments[0].bytes;
    text = halvarn::test::random_bytes(kTextSize, 42);
    // Every other 64-byte run repeats, so LZ4 has work on both paths.
    for (size_t offset = 0; offset + 128 <= text.size(); offset += 128) {
        // In each 128 bytes the second half copies the first: bytes 64 to 127 repeat 0 to 63,
        // which gives LZ4 one match and one literal run.
        std::memcpy(&text[offset + 64], &text[offset], 64);
    }
    fixture.segments[0].compress = true;
    fixture.segments[0].encrypt = true;
    halvarn::support::NsoImageLayout layout;
    std::vector<uint8_t> image = halvarn::support::build_nso(fixture, &layout);
    // If the writer had stored the text raw, the timing would cover a plain copy and say nothing
    // about decompression.
    ASSERT_TRUE(layout.compressed[0]);

    NsoParser parser;
    parser.key = fixture.key;
    parser.has_key = true;
    auto start = std::chrono::steady_clock::now();
    // Only the parse is inside the timed span; building the image is not.
    std::optional<NsoModule> module = parser.parse_buffer(view(image));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(module.has_value()) << parser.last_error;
    EXPECT_TRUE(module->sections[0].data == text);
    std::cout << "parsed " << kTextSize / kMiB << " MiB of encrypted, compressed .text ("
              << layout.file_sizes[0] << " bytes stored) in " << seconds << " s\n";
    // Also stores the figure in gtest's report, where it can be compared between runs.
    RecordProperty("parse_seconds", std::to_string(seconds));
    // A loose bound that holds on a busy machine and in sanitizer builds; the
    // figure printed above is the one to watch.
    EXPECT_LT(seconds, 5.0);
}

}  // namespace

#include "common/little_endian.h"
#include "common/text_append.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace tw::common;

struct DecimalCase {
    uint64_t value;
    const char* expected;
};

TEST(TextAppend, DecimalAppendsAfterWhatIsThere) {
    const DecimalCase cases[] = {
        {0, "x=0"},
        {7, "x=7"},
        {4096, "x=4096"},
        {UINT64_MAX, "x=18446744073709551615"},  // all 20 digits fit
    };
    for (const DecimalCase& test : cases) {
        std::string text = "x=";
        append_decimal(text, test.value);
        EXPECT_EQ(text, test.expected) << test.value;
    }
}

struct HexCase {
    uint64_t value;
    size_t min_digits;
    const char* expected;
};

TEST(TextAppend, HexIsLowerCaseAndPaddedOnlyUpToTheMinimum) {
    const HexCase cases[] = {
        {0, 0, "0"},
        {0, 8, "00000000"},
        {0xAB, 0, "ab"},
        {0xAB, 2, "ab"},
        {0x5, 2, "05"},
        {0x71000000, 8, "71000000"},
        {0x123456789, 8, "123456789"},  // longer than the minimum: never cut
        {UINT64_MAX, 16, "ffffffffffffffff"},
        {UINT64_MAX, 0, "ffffffffffffffff"},
    };
    for (const HexCase& test : cases) {
        std::string text = "0x";
        append_hex(text, test.value, test.min_digits);
        EXPECT_EQ(text, std::string("0x") + test.expected) << test.value << " min " << test.min_digits;
    }
}

TEST(LittleEndian, FirstByteIsTheLowest) {
    const uint8_t bytes[] = {0x4E, 0x53, 0x4F, 0x30, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(read_u32_le(bytes), 0x304F534Eu);  // "NSO0"
    EXPECT_EQ(read_u32_le(bytes + 4), 0xFFFFFFFFu);
    const uint8_t high_only[] = {0, 0, 0, 0x80};
    EXPECT_EQ(read_u32_le(high_only), 0x80000000u);
}

}  // namespace

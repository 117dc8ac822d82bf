// The bucketed decode match must give exactly what a scan of every row gives.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "translator/decoder.h"

namespace {

int MatchByFullScan(uint32_t word) {
    const auto rows = tw::translator::DecodeTableRows();
    for (size_t row = 0; row < rows.size(); ++row) {
        if ((word & rows[row].mask) == rows[row].value) return static_cast<int>(row);
    }
    return -1;
}

// Words at the edges of every row: its value with no, all and alternating
// don't-care bits set, and the same with one bit inside its mask flipped.
TEST(DecodeMatchEquivalence, RowEdgeWordsMatchLikeAFullScan) {
    const uint32_t fills[] = {0x00000000u, 0xFFFFFFFFu, 0xAAAAAAAAu, 0x55555555u, 0x0F0F0F0Fu};
    for (const auto& row : tw::translator::DecodeTableRows()) {
        for (uint32_t fill : fills) {
            const uint32_t word = row.value | (fill & ~row.mask);
            ASSERT_EQ(tw::translator::MatchDecodeRow(word), MatchByFullScan(word)) << std::hex << word;
            for (int bit = 0; bit < 32; ++bit) {
                if ((row.mask >> bit & 1u) == 0) continue;
                const uint32_t flipped = word ^ (1u << bit);
                ASSERT_EQ(tw::translator::MatchDecodeRow(flipped), MatchByFullScan(flipped)) << std::hex << flipped;
            }
        }
    }
}

// Every value of the top 12 bits (more than the bucket index uses) under a
// spread of low bits, and a million random words.
TEST(DecodeMatchEquivalence, TopBitsAndRandomWordsMatchLikeAFullScan) {
    const uint32_t lows[] = {0x00000000u, 0x000FFFFFu, 0x0000001Fu, 0x00003C00u, 0x00080400u, 0x000FC01Fu};
    for (uint32_t top = 0; top < 4096; ++top) {
        for (uint32_t low : lows) {
            const uint32_t word = (top << 20) | low;
            ASSERT_EQ(tw::translator::MatchDecodeRow(word), MatchByFullScan(word)) << std::hex << word;
        }
    }
    std::mt19937 random(42);
    for (int index = 0; index < 1000000; ++index) {
        const uint32_t word = static_cast<uint32_t>(random());
        ASSERT_EQ(tw::translator::MatchDecodeRow(word), MatchByFullScan(word)) << std::hex << word;
    }
}

}  // namespace

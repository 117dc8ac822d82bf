// The decode table as data: no row hidden behind an earlier one, families
// apart from each other, and the bucketed lookup equal to the plain
// first-match scan the table's order defines.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "a64/instruction_table.h"

namespace tw::a64 {
namespace {

struct RowName {
    const char* id;
    const char* family;
};

constexpr RowName kRowNames[] = {
#define A64_ROW(id, mask, value, name) {#id, "branch"},
#include "a64/table_branch.inc"
#undef A64_ROW
#define A64_ROW(id, mask, value, name) {#id, "system"},
#include "a64/table_system.inc"
#undef A64_ROW
#define A64_ROW(id, mask, value, name) {#id, "integer"},
#include "a64/table_integer.inc"
#undef A64_ROW
#define A64_ROW(id, mask, value, name) {#id, "memory"},
#include "a64/table_memory.inc"
#undef A64_ROW
#define A64_ROW(id, mask, value, name) {#id, "fp"},
#include "a64/table_fp.inc"
#undef A64_ROW
#define A64_ROW(id, mask, value, name) {#id, "simd"},
#include "a64/table_simd.inc"
#undef A64_ROW
};

const RowName& name_of(Op op) { return kRowNames[static_cast<size_t>(op)]; }

// Rows whose canonical word (value, free bits clear) an earlier, more
// specific row takes on purpose: {row, the row that wins}.
const std::set<std::pair<std::string_view, std::string_view>> kIntendedCanonicalOverlaps = {};

// Rows of different families whose encodings overlap on purpose (the earlier
// family's row is listed first).
const std::set<std::pair<std::string_view, std::string_view>> kIntendedFamilyOverlaps = {};

bool overlap(const TableRow& a, const TableRow& b) { return ((a.value ^ b.value) & a.mask & b.mask) == 0; }

TEST(DecodeTable, NoRowLosesItsCanonicalWordUnlessListed) {
    std::vector<std::string> unexpected;
    for (const TableRow& row : table_rows()) {
        const Op winner = decode(row.value);
        if (winner == row.op) continue;
        const std::string_view winner_id = winner == Op::undefined ? "undefined" : name_of(winner).id;
        if (kIntendedCanonicalOverlaps.contains({name_of(row.op).id, winner_id})) continue;
        unexpected.push_back(std::string(name_of(row.op).id) + " is taken by " + std::string(winner_id));
    }
    for (const std::string& line : unexpected) ADD_FAILURE() << line;
}

// A row that no word reaches is dead: every word it matches belongs to
// earlier rows. Random words of the row find at least one it keeps.
TEST(DecodeTable, EveryRowKeepsSomeOfItsWords) {
    std::mt19937 random(20261215);
    for (const TableRow& row : table_rows()) {
        bool reached = decode(row.value) == row.op;
        for (int attempt = 0; attempt < 4096 && !reached; ++attempt) {
            reached = decode(row.value | (static_cast<uint32_t>(random()) & ~row.mask)) == row.op;
        }
        EXPECT_TRUE(reached) << name_of(row.op).id << " is shadowed by earlier rows";
    }
}

TEST(DecodeTable, FamiliesDoNotOverlapUnlessListed) {
    const auto rows = table_rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        for (size_t j = i + 1; j < rows.size(); ++j) {
            const RowName& a = name_of(rows[i].op);
            const RowName& b = name_of(rows[j].op);
            if (std::string_view(a.family) == b.family || !overlap(rows[i], rows[j])) continue;
            EXPECT_TRUE(kIntendedFamilyOverlaps.contains({a.id, b.id}))
                << a.family << " row " << a.id << " overlaps " << b.family << " row " << b.id;
        }
    }
}

TEST(DecodeTable, RowsAreDistinct) {
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const TableRow& row : table_rows()) {
        EXPECT_TRUE(seen.insert({row.mask, row.value}).second) << name_of(row.op).id << " repeats an earlier row";
    }
}

Op first_match(uint32_t word) {
    for (const TableRow& row : table_rows()) {
        if ((word & row.mask) == row.value) return row.op;
    }
    return Op::undefined;
}

// The lookup's index is only an acceleration: over random words, words of
// every row with random free bits, and words one bit away from a row's
// value, it answers what the first matching row in table order answers.
TEST(DecodeTable, LookupEqualsFirstMatchScan) {
    std::mt19937 random(20261215);
    const auto rows = table_rows();
    uint64_t checked = 0;
    auto check = [&](uint32_t word) {
        ++checked;
        const Op expected = first_match(word);
        const Op actual = decode(word);
        if (actual != expected) {
            ADD_FAILURE() << std::hex << word << ": lookup " << (actual == Op::undefined ? "undefined" : name_of(actual).id)
                          << ", scan " << (expected == Op::undefined ? "undefined" : name_of(expected).id);
            return false;
        }
        return true;
    };
    for (int i = 0; i < 1000000; ++i) {
        if (!check(static_cast<uint32_t>(random()))) return;
    }
    for (const TableRow& row : rows) {
        for (int i = 0; i < 256; ++i) {
            if (!check(row.value | (static_cast<uint32_t>(random()) & ~row.mask))) return;
        }
        for (unsigned bit = 0; bit < 32; ++bit) {
            if (!check(row.value ^ (1u << bit))) return;
        }
    }
    EXPECT_GT(checked, 1000000u);
}

}  // namespace
}  // namespace tw::a64

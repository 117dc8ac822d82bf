#include <array>
#include <vector>

#include "a64/instruction_table.h"

namespace tw::a64 {
namespace {

constexpr TableRow kTable[] = {
#define A64_ROW(id, mask, value, name) {mask, value, Op::id, name},
#include "a64/table_branch.inc"
#include "a64/table_system.inc"
#include "a64/table_integer.inc"
#include "a64/table_memory.inc"
#include "a64/table_fp.inc"
#include "a64/table_simd.inc"
#undef A64_ROW
};

constexpr bool rows_are_well_formed() {
    for (const TableRow& row : kTable) {
        if ((row.value & ~row.mask) != 0) return false;
    }
    return true;
}
static_assert(rows_are_well_formed(), "a row's value has bits outside its mask");

// Rows are bucketed by the word's top eleven bits: a word is only compared
// with the rows that agree with it there, in table order.
constexpr unsigned kBucketShift = 21;
constexpr unsigned kBucketCount = 1u << (32 - kBucketShift);

struct BucketIndex {
    std::array<uint32_t, kBucketCount + 1> start{};
    std::vector<uint16_t> rows;

    BucketIndex() {
        for (uint32_t bucket = 0; bucket < kBucketCount; ++bucket) {
            start[bucket] = static_cast<uint32_t>(rows.size());
            const uint32_t top = bucket << kBucketShift;
            for (size_t i = 0; i < std::size(kTable); ++i) {
                const uint32_t top_mask = kTable[i].mask & ~((1u << kBucketShift) - 1);
                if ((top & top_mask) == (kTable[i].value & top_mask)) rows.push_back(static_cast<uint16_t>(i));
            }
        }
        start[kBucketCount] = static_cast<uint32_t>(rows.size());
    }
};

const BucketIndex& bucket_index() {
    static const BucketIndex index;
    return index;
}

}  // namespace

std::span<const TableRow> table_rows() { return kTable; }

Op decode(uint32_t word) {
    const BucketIndex& index = bucket_index();
    const uint32_t bucket = word >> kBucketShift;
    for (uint32_t i = index.start[bucket]; i < index.start[bucket + 1]; ++i) {
        const TableRow& row = kTable[index.rows[i]];
        if ((word & row.mask) == row.value) return row.op;
    }
    return Op::undefined;
}

std::string_view op_name(Op op) {
    const auto i = static_cast<size_t>(op);
    return i < std::size(kTable) ? kTable[i].name : std::string_view{"undefined"};
}

}  // namespace tw::a64

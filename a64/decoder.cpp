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
// with the rows that agree with it there, in table order. Crowded buckets
// (the SIMD and load/store classes share a few top-bit patterns among
// dozens of rows) are split once more by a six-bit field below, chosen per
// bucket as the one that leaves the shortest lists. A row goes into every
// list whose key its mask and value allow, so each list keeps the table's
// order and the first match is the same row a plain scan finds.
constexpr unsigned kBucketShift = 21;
constexpr unsigned kBucketCount = 1u << (32 - kBucketShift);
constexpr unsigned kSubBits = 6;
constexpr unsigned kSubCount = 1u << kSubBits;
constexpr size_t kSplitThreshold = 6;  // rows in a bucket before it is split

// One candidate row, copied next to its neighbours so that a scan reads
// consecutive memory.
struct Entry {
    uint32_t mask;
    uint32_t value;
    Op op;
};

struct Bucket {
    uint32_t first;     // unsplit: the bucket's entries; split: its first list in `lists`
    uint16_t count;     // unsplit: number of entries
    uint8_t sub_shift;  // 0: not split; else the low bit of the six-bit field
};

struct LookupIndex {
    std::array<Bucket, kBucketCount> buckets{};
    std::vector<uint32_t> lists;  // per split bucket, kSubCount + 1 starts into entries
    std::vector<Entry> entries;

    static bool agrees(const TableRow& row, uint32_t key_bits, uint32_t key_mask) {
        return (key_bits & row.mask & key_mask) == (row.value & key_mask & row.mask);
    }

    LookupIndex() {
        const uint32_t top_mask = ~((1u << kBucketShift) - 1);
        std::vector<size_t> rows;
        for (uint32_t bucket = 0; bucket < kBucketCount; ++bucket) {
            const uint32_t top = bucket << kBucketShift;
            rows.clear();
            for (size_t i = 0; i < std::size(kTable); ++i) {
                if (agrees(kTable[i], top, top_mask)) rows.push_back(i);
            }
            Bucket& b = buckets[bucket];
            if (rows.size() < kSplitThreshold) {
                b.first = static_cast<uint32_t>(entries.size());
                b.count = static_cast<uint16_t>(rows.size());
                for (size_t i : rows) entries.push_back({kTable[i].mask, kTable[i].value, kTable[i].op});
                continue;
            }
            // The field whose lists are shortest in total (an even spread of
            // words over the keys is assumed).
            unsigned best_shift = 0;
            size_t best_total = rows.size() * kSubCount;
            for (unsigned shift = 5; shift + kSubBits <= kBucketShift; ++shift) {
                const uint32_t key_mask = (kSubCount - 1) << shift;
                size_t total = 0;
                for (uint32_t key = 0; key < kSubCount; ++key) {
                    for (size_t i : rows) total += agrees(kTable[i], key << shift, key_mask) ? 1 : 0;
                }
                if (total < best_total) {
                    best_total = total;
                    best_shift = shift;
                }
            }
            if (best_shift == 0) {
                b.first = static_cast<uint32_t>(entries.size());
                b.count = static_cast<uint16_t>(rows.size());
                for (size_t i : rows) entries.push_back({kTable[i].mask, kTable[i].value, kTable[i].op});
                continue;
            }
            b.sub_shift = static_cast<uint8_t>(best_shift);
            b.first = static_cast<uint32_t>(lists.size());
            const uint32_t key_mask = (kSubCount - 1) << best_shift;
            for (uint32_t key = 0; key < kSubCount; ++key) {
                lists.push_back(static_cast<uint32_t>(entries.size()));
                for (size_t i : rows) {
                    if (agrees(kTable[i], key << best_shift, key_mask)) {
                        entries.push_back({kTable[i].mask, kTable[i].value, kTable[i].op});
                    }
                }
            }
            lists.push_back(static_cast<uint32_t>(entries.size()));
        }
    }
};

const LookupIndex& lookup_index() {
    static const LookupIndex index;
    return index;
}

}  // namespace

std::span<const TableRow> table_rows() { return kTable; }

Op decode(uint32_t word) {
    const LookupIndex& index = lookup_index();
    const Bucket& bucket = index.buckets[word >> kBucketShift];
    const Entry* entry;
    const Entry* end;
    if (bucket.sub_shift == 0) {
        entry = index.entries.data() + bucket.first;
        end = entry + bucket.count;
    } else {
        const uint32_t* list = index.lists.data() + bucket.first + ((word >> bucket.sub_shift) & (kSubCount - 1));
        entry = index.entries.data() + list[0];
        end = index.entries.data() + list[1];
    }
    for (; entry != end; ++entry) {
        if ((word & entry->mask) == entry->value) return entry->op;
    }
    return Op::undefined;
}

std::string_view op_name(Op op) {
    const auto i = static_cast<size_t>(op);
    return i < std::size(kTable) ? kTable[i].name : std::string_view{"undefined"};
}

}  // namespace tw::a64

#pragma once

// The A64 decode table: one row per encoding class, as data. The rows live in
// the family files table_*.inc (each row `A64_ROW(id, mask, value, "name")`)
// and are gathered here, in this order, into one array. A word belongs to the
// first row whose mask and value it matches; its emitter may still find the
// word unallocated (a reserved field value), which makes it undefined too.

#include <cstdint>
#include <span>
#include <string_view>

namespace tw::a64 {

enum class Op : uint16_t {
#define A64_ROW(id, mask, value, name) id,
#include "a64/table_branch.inc"
#include "a64/table_system.inc"
#include "a64/table_integer.inc"
#include "a64/table_memory.inc"
#include "a64/table_fp.inc"
#include "a64/table_simd.inc"
#undef A64_ROW
    undefined,
};

struct TableRow {
    uint32_t mask;
    uint32_t value;
    Op op;
    std::string_view name;  // the architecture manual's name of the class
};

std::span<const TableRow> table_rows();

// The first row the word matches, or Op::undefined.
Op decode(uint32_t word);

std::string_view op_name(Op op);

}  // namespace tw::a64

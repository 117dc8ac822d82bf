#pragma once

// The body of one guest function: which instructions belong to it, where
// its branches land, and the targets of the jump tables it indexes. A body is
// everything reachable from its start without leaving through a call, a
// return, a tail call or an indirect branch that is not a recovered table.

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "a64/emit.h"
#include "recomp/eh_frame.h"
#include "recomp/module_image.h"

namespace tw::recomp {

// What one instruction does to control flow, as the exploration sees it.
struct Decoded {
    bool defined = false;
    a64::Flow flow;
};

// Decodes the word at an address of the module (the caller checks it is code).
Decoded decode_flow(uint32_t word, uint64_t address);

// Targets of a jump table ending in the BR at `branch`, recovered from the
// instructions before it: a bounds check (CMP + B.HI/B.HS before the table
// code, or B.LS/B.LO into it) on an index, a load of a table entry at that
// index, and an add of the entry (shifted) to a base. Nothing when the pattern
// is not clearly there or a target is not code. Without a bounds check, and
// only when the function's unwind `extent` is known, entries are read while
// their targets stay inside it.
std::optional<std::vector<uint64_t>> recover_jump_table(const ModuleImage& image, uint64_t branch,
                                                        const FunctionExtent* extent = nullptr);

struct FunctionBody {
    uint64_t start = 0;
    std::vector<uint64_t> instructions;  // sorted
    std::vector<uint64_t> labels;        // sorted: addresses a goto or a resume lands on
    std::vector<uint64_t> return_sites;  // sorted: the address after each call
    std::unordered_map<uint64_t, std::vector<uint64_t>> jump_tables;  // BR address -> targets
    bool truncated = false;  // stopped at the size limit; the rest is reached by dispatch
};

// What the exploration reports while it walks a body.
struct ExplorationEvents {
    std::function<void(uint64_t)> call_target;       // a BL to code
    std::function<void(uint64_t)> tail_target;       // a branch leaving the function's unwind extent
    std::function<void(uint64_t)> computed_address;  // ADR, ADRP+ADD, LDR literal values that point at code
    bool* saw_undefined = nullptr;                   // set when an undefined word is reached
    bool* saw_wild_branch = nullptr;                 // set when a direct branch leaves the code
};

// Decides whether a direct branch target is another function's start (then
// the branch is a tail call).
using IsFunctionStart = std::function<bool(uint64_t)>;

// Walks the body from `start`. `extent`, when known, is the start's unwind
// extent: a branch out of it is a tail call. At most `limit` instructions.
FunctionBody explore_function(const ModuleImage& image, uint64_t start, const IsFunctionStart& is_start,
                              const FunctionExtent* extent, size_t limit, const ExplorationEvents* events = nullptr);

}  // namespace tw::recomp

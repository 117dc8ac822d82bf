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

struct FunctionBody {
    uint64_t start = 0;
    std::vector<uint64_t> instructions;  // sorted
    std::vector<uint64_t> labels;        // sorted: addresses a goto or a resume lands on
    std::vector<uint64_t> return_sites;  // sorted: the address after each call
    std::unordered_map<uint64_t, std::vector<uint64_t>> jump_tables;  // BR address -> targets
    // BRs whose target the analysis does not pin down (no table, or a table
    // read without a bound): they dispatch through one switch over
    // `fallback_targets`, every instruction start of the function's unwind
    // extent (the body's own when the extent is unknown), before the run-time
    // lookup. Both sorted; empty when every BR is a table or leaves the function.
    std::vector<uint64_t> fallback_branches;
    std::vector<uint64_t> fallback_targets;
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
// Jump tables are recovered in rounds with the walk (see jump_tables.h):
// targets found bring code that may hold more tables. A BR left unknown makes
// every instruction start of the extent part of the body (swept, bounded).
FunctionBody explore_function(const ModuleImage& image, uint64_t start, const IsFunctionStart& is_start,
                              const FunctionExtent* extent, size_t limit, const ExplorationEvents* events = nullptr);

}  // namespace tw::recomp

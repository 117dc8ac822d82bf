#pragma once

// Finding the functions of a module without symbols. Strong starts come
// from the file and the code: the entry point, unwind-table (FDE) starts,
// symbols, BL targets and branches that leave a function's unwind extent
// (tail calls). Weak candidates are code addresses found in data (pointer-
// sized values, relocation results) and formed by code (ADR, ADRP+ADD, LDR
// literal): one becomes an entry point when it is the boundary of an
// instruction already known, or when the code from it decodes cleanly (every
// word defined, every direct branch into code). Code is only ever decoded by
// following control flow from these starts, so data in code (literal pools,
// jump tables) is never taken for instructions.

#include <cstdint>
#include <vector>

#include "recomp/eh_frame.h"
#include "recomp/module_image.h"

namespace tw::recomp {

struct DiscoveryOptions {
    // The most instructions one exploration walks.
    size_t function_limit = 1u << 20;
    // Weak candidates whose trial walk is longer than this are not taken.
    size_t candidate_limit = 1u << 16;
};

struct ModuleFunctions {
    std::vector<uint64_t> starts;   // sorted: every function to translate and register
    std::vector<uint64_t> strong;   // sorted: starts a direct branch treats as another function (tail call)
    std::vector<FunctionExtent> extents;  // unwind extents, sorted by start
    size_t weak_candidates = 0;     // candidates looked at
    size_t weak_accepted = 0;       // of which became entry points

    bool is_strong(uint64_t address) const;
    // The unwind extent starting exactly at `start`, or null.
    const FunctionExtent* extent_of(uint64_t start) const;
};

ModuleFunctions discover_functions(const ModuleImage& image, const DiscoveryOptions& options = {});

}  // namespace tw::recomp

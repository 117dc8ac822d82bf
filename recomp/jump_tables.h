#pragma once

// Where the indirect branches (BR) of one function go, found by a forward
// dataflow analysis over the function's control-flow graph. Registers and
// stack slots hold abstract values: unknown (possibly bounded by a dominating
// compare, or known to come from outside: memory, a call, the caller),
// constants, stack addresses, "table + index × stride", a loaded table entry
// and a target computed from one. A BR whose target is a computed table
// target, a constant, or an absolute 8-byte entry becomes a jump table.
//
// Every answer only adds `switch` cases: the generated code compares the run-
// time target with them and dispatches anything else at run time, so a wrong
// guess costs code size, never correctness.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "recomp/eh_frame.h"
#include "recomp/module_image.h"

namespace tw::recomp {

// How control leaves one instruction, as the analysis needs it.
struct FlowEdge {
    enum Kind : uint8_t { jump, conditional, call, branch_register, end } kind = end;
    uint64_t target = 0;  // jump, conditional: the target when it is inside the body
    bool has_target = false;
};

struct BranchAnswer {
    enum Kind : uint8_t {
        table,     // `targets` are every place the BR can go within the function
        leaves,    // a pointer from outside (memory, a call, the caller) or the frame is gone: tail call, return
        unknown,   // nothing known: needs the function-wide fallback
    } kind = unknown;
    std::vector<uint64_t> targets;  // table: sorted, unique, each an instruction of the image
    bool bounded = true;            // table: false when read without a bound (may miss entries)
};

struct FunctionGraph {
    uint64_t start = 0;
    std::vector<uint64_t> instructions;                // sorted
    std::vector<uint64_t> entries;                     // where control enters besides start (landing pads)
    std::unordered_map<uint64_t, FlowEdge> flow;       // instructions that are not plain fallthrough
    std::unordered_map<uint64_t, std::vector<uint64_t>> tables;  // BR -> targets known so far (edges)
};

// Answers for every BR of the graph without known targets (keys: BR
// addresses). `extent`, when known, bounds tables whose index has no bound in
// sight. Only blocks that reach such a BR are evaluated, each a limited number
// of times.
std::unordered_map<uint64_t, BranchAnswer> analyse_branches(const ModuleImage& image, const FunctionGraph& graph,
                                                            const FunctionExtent* extent);

}  // namespace tw::recomp

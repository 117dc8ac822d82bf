#pragma once

// Exact C for one A64 instruction. An emitter appends C statements that
// compute what the instruction does over `HvCpu *s` (runtime header
// <halvarn/a64.h>) and reports how control leaves the instruction; turning
// that report into C (a goto, a call, a dispatch, or an update of s->pc) is
// the caller's choice.

#include <cstdint>
#include <string>
#include <string_view>

#include "a64/instruction_table.h"

namespace tw::a64 {

enum class FlowKind : uint8_t {
    next,             // continues at pc + 4
    branch,           // to target, when condition holds (empty condition: always)
    call,             // BL: X30 = pc + 4, then to target
    branch_register,  // BR Xn: to the address in register `reg`
    call_register,    // BLR Xn: X30 = pc + 4, then to the address read from `reg` before the link is written
    ret,              // RET Xn: to the address in register `reg`
    supervisor_call,  // SVC #imm: the system, then pc + 4
    trap,             // BRK, HLT, UDF: stops the program at this instruction (imm is the comment field)
};

struct Flow {
    FlowKind kind = FlowKind::next;
    uint64_t target = 0;
    std::string condition;  // a C expression over s, true when the branch is taken
    uint32_t reg = 0;
    uint32_t imm = 0;
};

// What one instruction became. `code` is appended to: statements only (no
// labels, no return), each temporary scoped in its own braces, so that
// emissions can be concatenated in any order a caller needs.
struct Emission {
    uint32_t word = 0;
    uint64_t pc = 0;
    std::string& code;
    Flow flow{};
};

// The emitter of a row. False when the word is unallocated after all (a
// reserved field value); it then appends nothing.
using Emitter = bool (*)(Emission&);

#define A64_ROW(id, mask, value, name) bool emit_##id(Emission& e);
#include "a64/table_branch.inc"
#include "a64/table_system.inc"
#include "a64/table_integer.inc"
#include "a64/table_memory.inc"
#include "a64/table_fp.inc"
#include "a64/table_simd.inc"
#undef A64_ROW

// Decodes and emits one word at guest address pc. False for an undefined
// word (nothing appended, flow left as `next`).
bool emit_instruction(uint32_t word, uint64_t pc, std::string& code, Flow& flow);

// Like emit_instruction, but the code computes on C locals as a generated
// function does: it declares the locals of the registers and flags the
// instruction uses (in the enclosing scope, where the flow's condition can
// still read them), loaded from s, runs it, and stores back what it wrote.
// The rest of the flow is left to the caller (in terms of s).
bool emit_instruction_on_locals(uint32_t word, uint64_t pc, std::string& code, Flow& flow);

// The C that moves the locals named by `mask` (RegisterUse bits) between
// s and the generated function: declared (for locals every path writes
// before it reads them), declared and loaded, loaded, or stored back.
enum class LocalsForm { declare, declare_loaded, load, store };
void append_locals(std::string& code, uint64_t mask, LocalsForm form);

// True when the word is a defined instruction (the table and its emitter agree).
bool is_defined(uint32_t word);

// Appends the flow as an update of s->pc (and X30 for calls), the form a
// single-instruction test or an interpreter loop uses. Supervisor calls and
// traps call hv_supervisor_call(s, imm) / hv_trap(s, pc, word) first.
void append_flow_as_pc_update(std::string& code, const Flow& flow, uint64_t pc, uint32_t word);

}  // namespace tw::a64

// Branches: each reports its flow; none computes anything else.

#include "a64/emit.h"
#include "a64/fields.h"
#include "a64/spelling.h"

namespace tw::a64 {
namespace {

// The offset is signed and is added modulo 2^64: pc 0x1000 with offset -8 gives target 0xFF8.
// Leaving out the condition makes the branch unconditional.
bool direct(Emission& e, FlowKind kind, int64_t offset, std::string condition = {}) {
    e.flow.kind = kind;
    e.flow.target = e.pc + static_cast<uint64_t>(offset);
    e.flow.condition = std::move(condition);
    return true;
}

bool indirect(Emission& e, FlowKind kind) {
    e.flow.kind = kind;
    e.flow.reg = field::rn(e.word);
    return true;
}

// The sf bit sets the width of the read, so a W form compares the low 32 bits and ignores the rest
// of the register.
bool compare_branch(Emission& e, const char* relation) {
    std::string condition;
    put(condition, '(', x_read(field::rt(e.word), field::sf(e.word) != 0), ' ', relation, " 0)");
    return direct(e, FlowKind::branch, branch_offset19(e.word), std::move(condition));
}

bool test_branch(Emission& e, const char* relation) {
    // The bit number is split in the word: b5 = 1 and b40 = 3 give bit 35. The read below is 64
    // bits wide so that bits 32 to 63 can be reached.
    const uint32_t bit = (field::b5(e.word) << 5) | field::b40(e.word);
    std::string condition;
    put(condition, "((", x_read(field::rt(e.word), true), " >> ", bit, ") & 1) ", relation, " 0");
    return direct(e, FlowKind::branch, branch_offset14(e.word), '(' + condition + ')');
}

}  // namespace

bool emit_b(Emission& e) { return direct(e, FlowKind::branch, branch_offset26(e.word)); }
bool emit_bl(Emission& e) { return direct(e, FlowKind::call, branch_offset26(e.word)); }

bool emit_b_cond(Emission& e) {
    const uint32_t cond = field::branch_cond(e.word);
    // Conditions 14 and 15 both mean always, which a flow expresses by an empty condition.
    return direct(e, FlowKind::branch, branch_offset19(e.word), cond >= 14 ? std::string{} : condition_expression(cond));
}

bool emit_cbz(Emission& e) { return compare_branch(e, "=="); }
bool emit_cbnz(Emission& e) { return compare_branch(e, "!="); }
bool emit_tbz(Emission& e) { return test_branch(e, "=="); }
bool emit_tbnz(Emission& e) { return test_branch(e, "!="); }

bool emit_br(Emission& e) { return indirect(e, FlowKind::branch_register); }
bool emit_blr(Emission& e) { return indirect(e, FlowKind::call_register); }
bool emit_ret(Emission& e) { return indirect(e, FlowKind::ret); }
// This has the same flow as emit_br: the address is the register's value unchanged, and no
// statement is emitted. The other forms below follow BLR and BR in the same way.
bool emit_braz(Emission& e) { return indirect(e, FlowKind::branch_register); }
bool emit_blraz(Emission& e) { return indirect(e, FlowKind::call_register); }
bool emit_reta(Emission& e) {
    e.flow.kind = FlowKind::ret;
    // The rn field of RETAA and RETAB holds 31, so the link register is named here instead of
    // going through indirect.
    e.flow.reg = 30;
    return true;
}
bool emit_bra(Emission& e) { return indirect(e, FlowKind::branch_register); }
bool emit_blra(Emission& e) { return indirect(e, FlowKind::call_register); }

}  // namespace tw::a64

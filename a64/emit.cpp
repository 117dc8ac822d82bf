/*
 * Turns one A64 word into C text. The word is decoded to an Op, the Op indexes a table of emitters
 * built from the same row lists as the decoder's, and the emitter appends statements and reports a
 * flow. Emitters write straight into the caller's string, so a refusal is undone by cutting that
 * string back. A second path runs the same emission over C locals, and a separate step spells the
 * resulting flow as an update of s->pc.
 */
#include "a64/emit.h"

#include "a64/spelling.h"

namespace tw::a64 {
namespace {

// The index is the Op's number, which op_name also uses on the decoder's table, so the includes
// here must keep the order they have there. A list moved in one place alone would pair an Op with
// another row's emitter.
constexpr Emitter kEmitters[] = {
#define A64_ROW(id, mask, value, name) &emit_##id,
#include "a64/table_branch.inc"
#include "a64/table_system.inc"
#include "a64/table_integer.inc"
#include "a64/table_memory.inc"
#include "a64/table_fp.inc"
#include "a64/table_simd.inc"
#undef A64_ROW
};

}  // namespace

bool emit_instruction(uint32_t word, uint64_t pc, std::string& code, Flow& flow) {
    const Op op = decode(word);
    // Op::undefined has no emitter, so it must be turned away before it can index the table.
    if (op == Op::undefined) return false;
    const size_t mark = code.size();
    Emission emission{word, pc, code, {}};
    if (!kEmitters[static_cast<size_t>(op)](emission)) {
        // Whatever the emitter appended before it refused is dropped, and text the caller already
        // had stays.
        code.resize(mark);
        return false;
    }
    // The caller's flow is replaced on success alone; after a refusal it holds what it held
    // before.
    flow = std::move(emission.flow);
    return true;
}

bool emit_instruction_on_locals(uint32_t word, uint64_t pc, std::string& code, Flow& flow) {
    std::string body;
    RegisterUse use;
    {
        // The registers used are known once the emission has run inside this scope, yet their
        // declarations must come first in the output. That is why the body is gathered in a string
        // of its own.
        LocalsScope scope(use);
        if (!emit_instruction(word, pc, body, flow)) return false;
    }
    // Written registers are loaded as well, so where the body leaves one unassigned on some path,
    // the store below puts its old value back.
    append_locals(code, use.read | use.written, LocalsForm::declare_loaded);
    code += body;
    append_locals(code, use.written, LocalsForm::store);
    return true;
}

// Bits 0 to 30 are x0 to x30, bit 31 is xsp, kept in s->x[31], and bit 32 is the flags. With form
// store, a mask of 0x100000001 gives: s->x[0] = x0; s->flags = hv_f; and a newline.
void append_locals(std::string& code, uint64_t mask, LocalsForm form) {
    // Registers in order, then the flags; one line for the lot.
    for (uint32_t bit = 0; bit <= 32; ++bit) {
        if (!(mask >> bit & 1)) continue;
        const bool flags = bit == 32;
        std::string local = flags ? "hv_f" : bit == 31 ? "xsp" : "x" + std::to_string(bit);
        std::string field = flags ? "s->flags" : "s->x[" + std::to_string(bit) + "]";
        const char* type = flags ? "HvFlags " : "uint64_t ";
        switch (form) {
            case LocalsForm::declare:
                put(code, type, local, "; ");
                break;
            case LocalsForm::declare_loaded:
                put(code, type, local, " = ", field, "; ");
                break;
            case LocalsForm::load:
                put(code, local, " = ", field, "; ");
                break;
            case LocalsForm::store:
                put(code, field, " = ", local, "; ");
                break;
        }
    }
    if (mask != 0) code += '\n';
}

bool is_defined(uint32_t word) {
    std::string scratch;
    Flow flow;
    // Text and flow are thrown away, so address 0 serves as well as another.
    return emit_instruction(word, 0, scratch, flow);
}

void append_flow_as_pc_update(std::string& code, const Flow& flow, uint64_t pc, uint32_t word) {
    switch (flow.kind) {
        case FlowKind::next:
            put(code, "s->pc = ", Hex{pc + 4}, ";\n");
            break;
        case FlowKind::branch:
            if (flow.condition.empty()) {
                put(code, "s->pc = ", Hex{flow.target}, ";\n");
            } else {
                put(code, "s->pc = (", flow.condition, ") ? ", Hex{flow.target}, " : ", Hex{pc + 4}, ";\n");
            }
            break;
        case FlowKind::call:
            put(code, "s->x[30] = ", Hex{pc + 4}, ";\ns->pc = ", Hex{flow.target}, ";\n");
            break;
        case FlowKind::branch_register:
        case FlowKind::ret:
            put(code, "s->pc = ", x_read(flow.reg, true), ";\n");
            break;
        case FlowKind::call_register:
            // The target is read before the link is written because reg may be 30; BLR X30 would
            // otherwise jump to its own return address.
            put(code, "{ uint64_t target = ", x_read(flow.reg, true), "; s->x[30] = ", Hex{pc + 4},
                "; s->pc = target; }\n");
            break;
        case FlowKind::supervisor_call:
            // The callee finds s->pc at the SVC itself; the last assignment then moves on to pc +
            // 4, whatever the callee left there.
            put(code, "s->pc = ", Hex{pc}, ";\nhv_supervisor_call(s, ", flow.imm, ");\ns->pc = ", Hex{pc + 4}, ";\n");
            break;
        case FlowKind::trap:
            // No update follows the call, so this text leaves s->pc at the trapping instruction.
            put(code, "s->pc = ", Hex{pc}, ";\nhv_trap(s, ", Hex{word}, ");\n");
            break;
    }
}

}  // namespace tw::a64

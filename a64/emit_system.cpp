// System instructions that user mode may execute: exception generation,
// hints, barriers, the cache operations EL0 is given, and the system
// registers Linux lets user space read or write.

#include "a64/emit.h"
#include "a64/fields.h"
#include "a64/spelling.h"

namespace tw::a64 {
namespace {

// A system register's encoding op0:op1:CRn:CRm:op2, as bits 20..5 of MRS and MSR hold it.
constexpr uint32_t system_register(uint32_t op0, uint32_t op1, uint32_t crn, uint32_t crm, uint32_t op2) {
    return (op0 << 14) | (op1 << 11) | (crn << 7) | (crm << 3) | op2;
}

uint32_t system_register_of(uint32_t word) {
    return system_register(field::sys_op0(word), field::sys_op1(word), field::crn(word), field::crm(word),
                           field::sys_op2(word));
}

constexpr uint32_t kNzcv = system_register(3, 3, 4, 2, 0);
constexpr uint32_t kFpcr = system_register(3, 3, 4, 4, 0);
constexpr uint32_t kFpsr = system_register(3, 3, 4, 4, 1);
constexpr uint32_t kTpidrEl0 = system_register(3, 3, 13, 0, 2);
constexpr uint32_t kTpidrroEl0 = system_register(3, 3, 13, 0, 3);
constexpr uint32_t kCntfrqEl0 = system_register(3, 3, 14, 0, 0);
constexpr uint32_t kCntvctEl0 = system_register(3, 3, 14, 0, 2);

// FPCR keeps AHP, DN, FZ, RMode, Stride, FZ16 and Len; the trap enables
// read as zero. FPSR keeps N, Z, C, V, QC and the cumulative exception
// flags. (What qemu keeps.)
constexpr uint32_t kFpcrWritable = 0x07FF0000u;
constexpr uint32_t kFpsrWritable = 0xF800009Fu;

struct ConstantRegister {
    uint32_t encoding;
    uint64_t value;
};

// Registers that read as constants: what Linux shows user space of a
// Neoverse N1, as qemu reports that model, so that translated code and qemu
// agree. (Its feature fields also announce half-precision arithmetic, SSBS
// and DC CVAP, which this library leaves undefined.) DC ZVA zeroes 64-byte
// blocks.
constexpr ConstantRegister kConstantRegisters[] = {
    {system_register(3, 3, 0, 0, 1), 0x8444C004u},          // CTR_EL0
    {system_register(3, 3, 0, 0, 7), 4},                    // DCZID_EL0
    {system_register(3, 0, 0, 0, 0), 0x414FD0C1u},          // MIDR_EL1
    {system_register(3, 0, 0, 0, 5), 0x80000000u},          // MPIDR_EL1
    {system_register(3, 0, 0, 0, 6), 0},                    // REVIDR_EL1
    {system_register(3, 0, 0, 4, 0), 0x110011},             // ID_AA64PFR0_EL1
    {system_register(3, 0, 0, 4, 1), 0x20},                 // ID_AA64PFR1_EL1
    {system_register(3, 0, 0, 5, 0), 0x6},                  // ID_AA64DFR0_EL1
    {system_register(3, 0, 0, 6, 0), 0x0000100010211120u},  // ID_AA64ISAR0_EL1
    {system_register(3, 0, 0, 6, 1), 0x100001},             // ID_AA64ISAR1_EL1
    {system_register(3, 0, 0, 7, 0), 0xFF000000u},          // ID_AA64MMFR0_EL1
};

// Linux emulates reads of the whole ID_AA64* space (CRm 4..7); the
// registers not listed above read as zero.
bool is_id_register_space(uint32_t encoding) {
    const uint32_t crm = (encoding >> 3) & 0xF;
    return (encoding & ~uint32_t{0x3F}) == system_register(3, 0, 0, 0, 0) && crm >= 4 && crm <= 7;
}

bool barrier(Emission& e) {
    put(e.code, "hv_memory_barrier();\n");
    return true;
}

bool no_effect(Emission&) { return true; }

}  // namespace

bool emit_svc(Emission& e) {
    e.flow.kind = FlowKind::supervisor_call;
    e.flow.imm = field::imm16(e.word);
    return true;
}

bool emit_brk(Emission& e) {
    e.flow.kind = FlowKind::trap;
    e.flow.imm = field::imm16(e.word);
    return true;
}

bool emit_hlt(Emission& e) { return emit_brk(e); }

// NOP, YIELD, WFE, WFI, SEV, SEVL, the pointer-authentication hints, BTI,
// ESB, PSB, CSDB and every unallocated hint: none changes user-visible state.
bool emit_hint(Emission& e) { return no_effect(e); }

bool emit_clrex(Emission& e) {
    put(e.code, "s->exclusive_armed = 0;\n");
    return true;
}

bool emit_dsb(Emission& e) { return barrier(e); }
bool emit_dmb(Emission& e) { return barrier(e); }
bool emit_isb(Emission& e) { return no_effect(e); }
bool emit_sb(Emission& e) { return no_effect(e); }

bool emit_dc_zva(Emission& e) {
    put(e.code, "hv_dc_zva(", x_read(field::rt(e.word), true), ");\n");
    return true;
}

// Cache maintenance by address: the translated program has no caches to keep coherent.
bool emit_ic_ivau(Emission& e) { return no_effect(e); }
bool emit_dc_cvac(Emission& e) { return no_effect(e); }
bool emit_dc_cvau(Emission& e) { return no_effect(e); }
bool emit_dc_civac(Emission& e) { return no_effect(e); }

bool emit_mrs(Emission& e) {
    const uint32_t encoding = system_register_of(e.word);
    const uint32_t rt = field::rt(e.word);
    switch (encoding) {
        case kNzcv: put_x_write(e.code, rt, true, "hv_nzcv_register(" + flags_read() + ")"); return true;
        case kFpcr: put_x_write(e.code, rt, true, "(uint64_t)s->fpcr"); return true;
        case kFpsr: put_x_write(e.code, rt, true, "(uint64_t)s->fpsr"); return true;
        case kTpidrEl0: put_x_write(e.code, rt, true, "s->tpidr_el0"); return true;
        case kTpidrroEl0: put_x_write(e.code, rt, true, "s->tpidrro_el0"); return true;
        case kCntfrqEl0: put_x_write(e.code, rt, true, "hv_read_cntfrq()"); return true;
        case kCntvctEl0: put_x_write(e.code, rt, true, "hv_read_cntvct()"); return true;
        default: break;
    }
    for (const ConstantRegister& constant : kConstantRegisters) {
        if (constant.encoding == encoding) {
            put_x_write(e.code, rt, true, constant64(constant.value));
            return true;
        }
    }
    if (is_id_register_space(encoding)) {
        put_x_write(e.code, rt, true, constant64(0));
        return true;
    }
    return false;
}

bool emit_msr_reg(Emission& e) {
    const std::string value = x_read(field::rt(e.word), true);
    switch (system_register_of(e.word)) {
        case kNzcv: put(e.code, "hv_set_nzcv(", flags_written(), ", (uint32_t)(", value, " >> 28));\n"); return true;
        case kFpcr: put(e.code, "s->fpcr = (uint32_t)", value, " & ", constant32(kFpcrWritable), ";\n"); return true;
        case kFpsr: put(e.code, "s->fpsr = (uint32_t)", value, " & ", constant32(kFpsrWritable), ";\n"); return true;
        case kTpidrEl0: put(e.code, "s->tpidr_el0 = ", value, ";\n"); return true;
        default: return false;
    }
}

}  // namespace tw::a64

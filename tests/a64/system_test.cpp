/*
 * Checks the system and exception-generating words: which of them count as defined for user-mode
 * code, what control flow the emitter reports for them, and what two of them do. The two word
 * tables feed is_defined alone, while the flow table goes through emit_instruction and reads back
 * the Flow it fills. CLREX is checked by the text of the emitted C and DC ZVA by running its
 * runtime helper on real memory.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "a64/emit.h"
#include "a64/instruction_table.h"
#include "runtime/include/halvarn/a64_system.h"

namespace tw::a64 {
namespace {

struct WordCase {
    const char* assembly;
    uint32_t word;
};

// Words from llvm-mc that user mode may execute.
const WordCase kDefined[] = {
    {"nop", 0xd503201f},
    {"yield", 0xd503203f},
    {"wfe", 0xd503205f},
    {"wfi", 0xd503207f},
    {"sev", 0xd503209f},
    {"sevl", 0xd50320bf},
    {"paciasp", 0xd503233f},
    {"autiasp", 0xd50323bf},
    {"pacibsp", 0xd503237f},
    {"autibsp", 0xd50323ff},
    {"xpaclri", 0xd50320ff},
    {"bti c", 0xd503245f},
    {"esb", 0xd503221f},
    {"hint #17 (psb csync)", 0xd503223f},
    {"csdb", 0xd503229f},
    {"hint #127", 0xd5032fff},
    {"clrex #5", 0xd503355f},
    {"dsb ish", 0xd5033b9f},
    {"ssbb", 0xd503309f},
    {"dmb ishld", 0xd50339bf},
    {"isb", 0xd5033fdf},
    {"sb", 0xd50330ff},
    {"dc zva, x3", 0xd50b7423},
    {"dc cvau, x1", 0xd50b7b21},
    {"dc civac, x1", 0xd50b7e21},
    {"dc cvac, x1", 0xd50b7a21},
    {"ic ivau, x2", 0xd50b7522},
    {"mrs x1, tpidr_el0", 0xd53bd041},
    {"msr tpidr_el0, x2", 0xd51bd042},
    {"mrs x1, tpidrro_el0", 0xd53bd061},
    {"mrs x2, nzcv", 0xd53b4202},
    {"msr nzcv, x3", 0xd51b4203},
    {"mrs x4, fpcr", 0xd53b4404},
    {"msr fpcr, x4", 0xd51b4404},
    {"mrs x5, fpsr", 0xd53b4425},
    {"msr fpsr, x5", 0xd51b4425},
    {"mrs x1, cntvct_el0", 0xd53be041},
    {"mrs x1, cntfrq_el0", 0xd53be001},
    {"mrs x1, dczid_el0", 0xd53b00e1},
    {"mrs x1, ctr_el0", 0xd53b0021},
    {"mrs x1, midr_el1", 0xd5380001},
    {"mrs x1, mpidr_el1", 0xd53800a1},
    {"mrs x1, id_aa64isar0_el1", 0xd5380601},
    {"mrs x1, id_aa64pfr0_el1", 0xd5380401},
    {"mrs x1, s3_0_c0_c7_7 (unassigned ID register)", 0xd53807e1},
};

// Words that belong to higher exception levels, to features this
// translation does not implement, or that write read-only registers.
const WordCase kUndefined[] = {
    {"hvc #0", 0xd4000002},
    {"smc #0", 0xd4000003},
    {"dcps1", 0xd4a00001},
    {"msr daifset, #2", 0xd50342df},
    {"msr spsel, #1", 0xd50041bf},
    {"msr ssbs, #1", 0xd503413f},
    {"cfinv", 0xd500401f},
    {"mrs x0, currentel", 0xd5384240},
    {"mrs x0, daif", 0xd53b4220},
    {"msr tpidrro_el0, x1", 0xd51bd061},
    {"msr cntfrq_el0, x1", 0xd51be001},
    {"msr midr_el1, x1", 0xd5180001},
    {"mrs x1, cntpct_el0", 0xd53be021},
    {"mrs x1, s3_0_c0_c1_0 (AArch32 ID register)", 0xd5380101},
    {"mrs x1, sctlr_el1", 0xd5381001},
    {"mrs x1, rndr", 0xd53b2401},
    {"mrs x1, ssbs", 0xd53b42c1},
    {"dc ivac, x1", 0xd5087621},
    {"dc cvap, x1 (no FEAT_DPB, as in qemu's user mode)", 0xd50b7c21},
    {"dc cvadp, x1", 0xd50b7d21},
    {"ic iallu", 0xd508751f},
    {"tlbi vmalle1", 0xd508871f},
    {"sys #3, c7, c4, #2, x1", 0xd50b7441},
    {"sysl x1, #3, c7, c4, #1", 0xd52b7421},
};

TEST(SystemDecode, UserModeWordsAreDefined) {
    for (const WordCase& c : kDefined) EXPECT_TRUE(is_defined(c.word)) << c.assembly;
}

TEST(SystemDecode, PrivilegedAndUnimplementedWordsAreUndefined) {
    for (const WordCase& c : kUndefined) EXPECT_FALSE(is_defined(c.word)) << c.assembly;
}

// Expected outcome of emitting one word. The imm field is the 16-bit immediate of SVC, BRK or HLT,
// taken from bits 20 to 5: 0xd4024681 carries 0x1234. Rows that simply continue expect 0.
struct FlowCase {
    const char* assembly;
    uint32_t word;
    FlowKind kind;
    uint32_t imm;
};

const FlowCase kFlows[] = {
    {"svc #0", 0xd4000001, FlowKind::supervisor_call, 0},
    {"svc #0x1234", 0xd4024681, FlowKind::supervisor_call, 0x1234},
    {"brk #0x3e8", 0xd4207d00, FlowKind::trap, 0x3e8},
    {"hlt #5", 0xd44000a0, FlowKind::trap, 5},
    {"dmb ish", 0xd5033bbf, FlowKind::next, 0},
    {"mrs x1, tpidr_el0", 0xd53bd041, FlowKind::next, 0},
};

TEST(SystemEmit, ExceptionGenerationFlows) {
    for (const FlowCase& c : kFlows) {
        // The string and the Flow are created anew for each row, so an immediate or kind left by
        // an earlier instruction cannot satisfy a later check.
        std::string code;
        Flow flow;
        ASSERT_TRUE(emit_instruction(c.word, 0x1000, code, flow)) << c.assembly;
        EXPECT_EQ(flow.kind, c.kind) << c.assembly;
        EXPECT_EQ(flow.imm, c.imm) << c.assembly;
    }
}

TEST(SystemEmit, ClrexDisarmsTheMonitor) {
    std::string code;
    Flow flow;
    ASSERT_TRUE(emit_instruction(0xd503305f, 0x1000, code, flow));
    // Only the store that disarms the monitor is searched for, so other emitted text may change
    // freely. The full code is printed when the search fails.
    EXPECT_NE(code.find("s->exclusive_armed = 0"), std::string::npos) << code;
}

// DC ZVA zeroes exactly the aligned 64-byte block around the address.
TEST(SystemHelpers, ZeroByVirtualAddressClearsTheAlignedBlock) {
    // The alignment makes index 64 the start of a 64-byte block, which the index check below
    // depends on. Three blocks leave a whole untouched neighbour on each side of the middle one.
    alignas(64) std::array<uint8_t, 192> memory;
    memory.fill(0xAA);
    // The address is deliberately unaligned: offset 101 must round down to 64, clearing bytes 64
    // to 127. Clearing from the address itself would instead reach bytes 101 to 164, and the loop
    // would report both ends.
    hv_dc_zva(reinterpret_cast<uintptr_t>(memory.data()) + 64 + 37);
    for (size_t i = 0; i < memory.size(); ++i) {
        EXPECT_EQ(memory[i], (i >= 64 && i < 128) ? 0 : 0xAA) << "byte " << i;
    }
}

}  // namespace
}  // namespace tw::a64

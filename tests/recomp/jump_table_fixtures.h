#pragma once

// Hand-written AArch64 functions, each dispatching through one BR in a form
// compilers emit (the table address, the bound and the entry in different
// places). Each takes an index in x0 and returns one value per case, -1 out of
// range. The discovery tests check each table is recovered whole; the
// end-to-end test runs them all against qemu-aarch64. Built without PIE, so
// 8-byte entries hold final addresses.

#include <string>

namespace recomp_test {

struct TableForm {
    const char* name;  // also the function's symbol
    unsigned cases;    // distinct targets the table holds
    const char* assembly;
};

// Returns its argument; a call that clobbers the caller-saved registers.
inline const char* const kTableHelpers = R"(
    .text
    .type identity_helper, %function
identity_helper:
    .cfi_startproc
    ret
    .cfi_endproc
    .size identity_helper, .-identity_helper
)";

inline const TableForm kTableForms[] = {
    // The table page is formed at the function start into a callee-saved
    // register that survives a call; its low bits are added next to the load.
    {"prologue_adrp", 4, R"(
    .text
    .type prologue_adrp, %function
prologue_adrp:
    .cfi_startproc
    stp x29, x30, [sp, #-32]!
    .cfi_def_cfa_offset 32
    .cfi_offset 29, -32
    .cfi_offset 30, -24
    str x27, [sp, #16]
    .cfi_offset 27, -16
    adrp x27, prologue_adrp_table
    mov x29, sp
    bl identity_helper
    cmp w0, #3
    b.hi 9f
    add x2, x27, :lo12:prologue_adrp_table
    ldrb w1, [x2, w0, uxtw]
    adr x3, 1f
    add x1, x3, w1, uxtb #2
    br x1
1:  mov w0, #10
    b 8f
    mov w0, #11
    b 8f
    mov w0, #12
    b 8f
    mov w0, #13
    b 8f
9:  mov w0, #-1
8:  ldr x27, [sp, #16]
    ldp x29, x30, [sp], #32
    ret
    .cfi_endproc
    .size prologue_adrp, .-prologue_adrp
    .section .rodata
prologue_adrp_table:
    .byte 0, 2, 4, 6
)"},
    // The table address is formed before a loop head; signed byte entries,
    // one case placed before the base label.
    {"loop_head", 4, R"(
    .text
    .type loop_head, %function
loop_head:
    .cfi_startproc
    adrp x1, loop_head_table
    add x1, x1, :lo12:loop_head_table
    mov w2, #0
1:  cmp w0, #3
    b.hi 9f
    ldrsb w3, [x1, w0, uxtw]
    adr x4, 2f
    add x3, x4, w3, sxtb #2
    br x3
3:  add w2, w2, #100
    b 5f
2:  add w2, w2, #1
    b 5f
    add w2, w2, #10
    b 5f
    add w2, w2, #1000
5:  subs w0, w0, #1
    b.ge 1b
    mov w0, w2
    ret
9:  mov w0, #-1
    ret
    .cfi_endproc
    .size loop_head, .-loop_head
    .section .rodata
loop_head_table:
    .byte 0, 2, 4, -2
)"},
    // The bound is checked in one block, the table indexed in another that
    // two paths reach.
    {"compare_elsewhere", 4, R"(
    .text
    .type compare_elsewhere, %function
compare_elsewhere:
    .cfi_startproc
    cmp w0, #4
    b.hs 9f
    tbnz w0, #0, 1f
    mov w6, #0
    b 2f
1:  mov w6, #100
2:  adrp x2, compare_elsewhere_table
    add x2, x2, :lo12:compare_elsewhere_table
    ldrh w3, [x2, w0, uxtw #1]
    adr x4, 3f
    add x3, x4, w3, uxth #2
    br x3
3:  add w0, w6, #20
    ret
    add w0, w6, #21
    ret
    add w0, w6, #22
    ret
    add w0, w6, #23
    ret
9:  mov w0, #-1
    ret
    .cfi_endproc
    .size compare_elsewhere, .-compare_elsewhere
    .section .rodata
    .p2align 1
compare_elsewhere_table:
    .hword 0, 2, 4, 6
)"},
    // The table address is spilled to a stack slot, a call clobbers every
    // scratch register, and the reload sits in another block than the store.
    {"spilled_across_call", 4, R"(
    .text
    .type spilled_across_call, %function
spilled_across_call:
    .cfi_startproc
    stp x29, x30, [sp, #-64]!
    .cfi_def_cfa_offset 64
    .cfi_offset 29, -64
    .cfi_offset 30, -56
    mov x29, sp
    str x19, [sp, #16]
    .cfi_offset 19, -48
    mov w19, w0
    adrp x0, spilled_across_call_table
    add x0, x0, :lo12:spilled_across_call_table
    str x0, [sp, #56]
    bl identity_helper
    cmp w19, #3
    b.hi 9f
    ldr x1, [sp, #56]
    ldrh w0, [x1, w19, uxtw #1]
    adr x1, 1f
    add x0, x1, w0, sxth #2
    br x0
1:  mov w0, #30
    b 8f
    mov w0, #31
    b 8f
    mov w0, #32
    b 8f
    mov w0, #33
    b 8f
9:  mov w0, #-1
8:  ldr x19, [sp, #16]
    ldp x29, x30, [sp], #64
    ret
    .cfi_endproc
    .size spilled_across_call, .-spilled_across_call
    .section .rodata
    .p2align 1
spilled_across_call_table:
    .hword 0, 2, 4, 6
)"},
    // 8-byte entries holding the targets themselves.
    {"absolute_entries", 3, R"(
    .text
    .type absolute_entries, %function
absolute_entries:
    .cfi_startproc
    cmp x0, #2
    b.hi 9f
    adrp x1, absolute_entries_table
    add x1, x1, :lo12:absolute_entries_table
    ldr x1, [x1, x0, lsl #3]
    br x1
1:  mov w0, #40
    ret
2:  mov w0, #41
    ret
3:  mov w0, #42
    ret
9:  mov w0, #-1
    ret
    .cfi_endproc
    .size absolute_entries, .-absolute_entries
    .section .rodata
    .p2align 3
absolute_entries_table:
    .quad 1b, 2b, 3b
)"},
    // Signed 4-byte entries relative to the table itself, which sits in the
    // code after the function.
    {"word_entries", 3, R"(
    .text
    .type word_entries, %function
word_entries:
    .cfi_startproc
    cmp w0, #2
    b.hi 9f
    adrp x1, word_entries_table
    add x1, x1, :lo12:word_entries_table
    ldrsw x2, [x1, w0, uxtw #2]
    add x2, x1, x2
    br x2
1:  mov w0, #50
    ret
2:  mov w0, #51
    ret
3:  mov w0, #52
    ret
9:  mov w0, #-1
    ret
    .cfi_endproc
    .size word_entries, .-word_entries
    .p2align 2
word_entries_table:
    .word 1b - word_entries_table, 2b - word_entries_table, 3b - word_entries_table
)"},
};

// A BR no analysis can bound: an index times 8 added to a label, into a run
// of two-instruction cases. Only the fallback over the function's instruction
// starts reaches them.
inline const char* const kComputedBranch = R"(
    .text
    .type computed_branch, %function
computed_branch:
    .cfi_startproc
    adr x1, 1f
    add x1, x1, x0, lsl #3
    br x1
1:  mov w0, #60
    ret
    mov w0, #61
    ret
    mov w0, #62
    ret
    .cfi_endproc
    .size computed_branch, .-computed_branch
)";

// A tail call through a pointer read from memory: leaves the function.
inline const char* const kTailThroughPointer = R"(
    .text
    .type tail_through_pointer, %function
tail_through_pointer:
    .cfi_startproc
    adrp x1, tail_pointer
    ldr x1, [x1, :lo12:tail_pointer]
    br x1
    .cfi_endproc
    .size tail_through_pointer, .-tail_through_pointer
    .data
    .p2align 3
tail_pointer:
    .quad word_entries
)";

inline std::string all_table_forms() {
    std::string text = kTableHelpers;
    for (const TableForm& form : kTableForms) text += form.assembly;
    return text + kComputedBranch + kTailThroughPointer;
}

}  // namespace recomp_test

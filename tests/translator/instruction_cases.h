/*
 * Holds a compile-time table of AArch64 instruction words with the outcome the decoder must give
 * for each. The decode table test asks MatchDecodeRow for the winning row, compares it with the
 * case, then runs that row's handler with kCasePc as the address and compares the printed IR with
 * the expected text. Each case gets an empty builder and cache there, so its ids start at 1 and
 * depend on no other case. The driver test uses the words alone, joined into one module, where
 * ids, addresses and branch targets differ from the texts given here.
 */
#pragma once

// One row per decode-table row and notable variant: the assembly, the word the
// real assembler gives for it (re-checked by the assembler test), the table
// row that must win it, and the IR its handler builds on a fresh cache at
// kCasePc. "rejected": the row's handler refuses the word and creates nothing;
// "no row": no table row matches. Rows written ".inst" are reserved encodings
// that no assembler emits; the assembler test checks that they disassemble
// as invalid.

#include <cstdint>
#include <string_view>

namespace tw::translator::testing {

// The address at which each word is taken to stand when its handler runs. It is part of the
// expected texts of B, B.cond, BL and ADRP, so changing it means changing those too: b #8 gives
// 0x710000123c and b.ne #-4 gives 0x7100001230. Its low 12 bits are not zero, so the ADRP cases
// prove that the page offset is cleared, leaving 0x7100001000. It is a multiple of 4, as an
// instruction address must be, and does not fit in 32 bits, so a shortened address would show.
inline constexpr uint64_t kCasePc = 0x7100001234;
// Must equal what MatchDecodeRow returns for a miss, because the test compares that result
// directly with the row of the case. Real rows count from 0, so -1 cannot be mistaken for one. It
// has to be checked before the row is used as an index, since the cast to size_t would turn it
// into a huge number. A rejected word is different: 0x8bc20020 does win row 78, and only then does
// the handler refuse it.
inline constexpr int kNoRow = -1;

// An aggregate filled by position, so the order of the four fields is the order of the values in
// each table entry. Its text fields are views that own nothing: they point at string literals,
// which live as long as the program, and a view of a temporary string would dangle. Views and
// integers can both be constant-initialised, which lets the whole table be constexpr. Several
// cases may name the same row, one for each variant worth pinning down.
struct InstructionCase {
    // Names the case in failure messages, where it is printed with the word, as in "nop
    // [d503201f]"; the decoder never sees it. Branch and ADRP operands are written as offsets from
    // the instruction, not as absolute targets, so the text does not depend on kCasePc. It must
    // still describe the same instruction as the word beside it.
    std::string_view assembly;
    // The instruction as a 32-bit number, not as bytes in memory order; the driver test splits it
    // into bytes itself, lowest first. The operands can be read from its bits: in 0x91003c20, add
    // x0, x1, #15, bits 4:0 hold Rd = 0, bits 9:5 hold Rn = 1 and bits 21:10 hold the immediate
    // 0xf.
    uint32_t word;
    // Zero-based index into DecodeTableRows(), or kNoRow. Where two rows match, the earlier one
    // wins: 0xeb0600bf has 31 in bits 4:0 and goes to the CMP row 39, while 0xeb0600a1 has 1 there
    // and goes to the SUBS row 41. Adding or removing a decode row shifts the later ones, so the
    // numbers here must then follow. A test also requires each row of the table to appear in at
    // least one case.
    int row;
    // Compared character by character. "%n" is an instruction and "#n" a constant with its type
    // and value; both take ids from one counter in order of creation, and "; " separates
    // instructions. A register operand is a constant whose value is the register number. In "%3
    // Add:U64 #2:U64=0x1, #1:U32=0xf" the immediate 15 was created first, then register 1, then
    // the Add. Creating the same operands in another order therefore changes the text, even though
    // the operation stays the same. V128 constants print two 64-bit halves.
    std::string_view expected;
};

// Cases follow decode row order for the reader; the tests visit them one by one and do not rely on
// it. Some values worked through: ldp x0, x1, [sp, #16] loads from offsets 0x10 and 0x18, and
// reuses constant #1 for sp since registers are interned. The movk with lsl #32 clears bits 47:32
// with 0xffff0000ffffffff, then ORs in 0x1234 shifted left by 32. For uxtb, N = 0 and imms = 7
// give 31 - 7 = 0x18; for the ubfx, N = 1 gives 32 + 31 - 7 = 0x38.
inline constexpr InstructionCase kInstructionCases[] = {
    {"nop", 0xd503201f, 0, "%1 Nop:Void"},
    {"ret", 0xd65f03c0, 1, "%1 Return:Void"},
    {"ret x5", 0xd65f00a0, 1, "%1 Return:Void"},
    {"fmov s0, s1", 0x1e204020, 2, "%3 Mov:F32 #2:F32=0x0, #1:F32=0x1"},
    {"fmov d2, d3", 0x1e604062, 3, "%3 Mov:F64 #2:F64=0x2, #1:F64=0x3"},
    {"fabs s4, s5", 0x1e20c0a4, 4, "%3 Abs:F32 #2:F32=0x4, #1:F32=0x5"},
    {"fabs d6, d7", 0x1e60c0e6, 5, "%3 Abs:F64 #2:F64=0x6, #1:F64=0x7"},
    {"fneg s1, s2", 0x1e214041, 6, "%3 Neg:F32 #2:F32=0x1, #1:F32=0x2"},
    {"fneg d3, d4", 0x1e614083, 7, "%3 Neg:F64 #2:F64=0x3, #1:F64=0x4"},
    {"fcsel s0, s1, s2, eq", 0x1e220c20, 8, "%5 Select:F32 #3:F32=0x0, #4:U32=0x0, #1:F32=0x1, #2:F32=0x2"},
    {"fcsel d0, d1, d2, gt", 0x1e62cc20, 9, "%5 Select:F64 #3:F64=0x0, #4:U32=0xc, #1:F64=0x1, #2:F64=0x2"},
    {"fcvt d1, s2", 0x1e22c041, 10, "%3 Convert:F64 #1:F64=0x1, #2:F32=0x2"},
    {"fcvt s3, d4", 0x1e624083, 11, "%3 Convert:F32 #1:F32=0x3, #2:F64=0x4"},
    {"fsqrt s1, s2", 0x1e21c041, 12, "%3 Sqrt:F32 #2:F32=0x1, #1:F32=0x2"},
    {"fsqrt d1, d2", 0x1e61c041, 13, "%3 Sqrt:F64 #2:F64=0x1, #1:F64=0x2"},
    {"frintn s0, s1", 0x1e244020, 14, "%3 FrintN:F32 #2:F32=0x0, #1:F32=0x1"},
    {"frintn d0, d1", 0x1e644020, 15, "%3 FrintN:F64 #2:F64=0x0, #1:F64=0x1"},
    {"frintp s0, s1", 0x1e24c020, 16, "%3 FrintP:F32 #2:F32=0x0, #1:F32=0x1"},
    {"frintp d0, d1", 0x1e64c020, 17, "%3 FrintP:F64 #2:F64=0x0, #1:F64=0x1"},
    {"frintm s0, s1", 0x1e254020, 18, "%3 FrintM:F32 #2:F32=0x0, #1:F32=0x1"},
    {"frintm d0, d1", 0x1e654020, 19, "%3 FrintM:F64 #2:F64=0x0, #1:F64=0x1"},
    {"frintz s0, s1", 0x1e25c020, 20, "%3 FrintZ:F32 #2:F32=0x0, #1:F32=0x1"},
    {"frintz d0, d1", 0x1e65c020, 21, "%3 FrintZ:F64 #2:F64=0x0, #1:F64=0x1"},
    {"frinta s0, s1", 0x1e264020, 22, "%3 FrintA:F32 #2:F32=0x0, #1:F32=0x1"},
    {"frinta d0, d1", 0x1e664020, 23, "%3 FrintA:F64 #2:F64=0x0, #1:F64=0x1"},
    // imm8 0x70, 0x00 and 0xf0 expand to 1.0, 2.0 and -1.0.
    {"fmov s0, #1.0", 0x1e2e1000, 24, "%3 Mov:F32 #2:F32=0x0, #1:F32=0x3f800000"},
    {"fmov s1, #2.0", 0x1e201001, 24, "%3 Mov:F32 #2:F32=0x1, #1:F32=0x40000000"},
    {"fmov s2, #-1.0", 0x1e3e1002, 24, "%3 Mov:F32 #2:F32=0x2, #1:F32=0xbf800000"},
    {"fadd s0, s1, s2", 0x1e222820, 25, "%4 Add:F32 #1:F32=0x0, #2:F32=0x1, #3:F32=0x2"},
    {"fsub s3, s4, s5", 0x1e253883, 26, "%4 Sub:F32 #1:F32=0x3, #2:F32=0x4, #3:F32=0x5"},
    {"fmul s6, s7, s8", 0x1e2808e6, 27, "%4 Mul:F32 #1:F32=0x6, #2:F32=0x7, #3:F32=0x8"},
    {"fadd d0, d1, d2", 0x1e622820, 28, "%4 Add:F64 #1:F64=0x0, #2:F64=0x1, #3:F64=0x2"},
    {"fsub d3, d4, d5", 0x1e653883, 29, "%4 Sub:F64 #1:F64=0x3, #2:F64=0x4, #3:F64=0x5"},
    {"fmul d6, d7, d8", 0x1e6808e6, 30, "%4 Mul:F64 #1:F64=0x6, #2:F64=0x7, #3:F64=0x8"},
    {"fdiv d9, d10, d11", 0x1e6b1949, 31, "%4 Div:F64 #1:F64=0x9, #2:F64=0xa, #3:F64=0xb"},
    {"fmov v0.4s, #1.0", 0x4f03f600, 32,
     "%3 Mov:V128:F32x4 #1:V128:F32x4=0x0/0x0, #2:V128:F32x4=0x3f8000003f800000/0x3f8000003f800000"},
    // imm8 0x80 is split over bits 18:16 and 9:5.
    {"fmov v3.4s, #-2.0", 0x4f04f403, 32,
     "%3 Mov:V128:F32x4 #1:V128:F32x4=0x3/0x0, #2:V128:F32x4=0xc0000000c0000000/0xc0000000c0000000"},
    {"dup v0.4s, v1.s[1]", 0x4e0c0420, 33, "%3 Broadcast:V128:F32x4 #1:V128:F32x4=0x0/0x0, #2:F32=0x1"},
    {"dup v0.4s, v7.s[3]", 0x4e1c04e0, 33, "%3 Broadcast:V128:F32x4 #1:V128:F32x4=0x0/0x0, #2:F32=0x7"},
    {"dup v0.4s, v9.s[1]", 0x4e0c0520, kNoRow, "no row"},
    {"mov v2.s[3], v5.s[0]", 0x6e1c04a2, 34, "%4 InsertLane:V128:F32x4 #1:V128:F32x4=0x2/0x0, #2:U32=0x3, #3:F32=0x5"},
    {"mov w0, v1.s[3]", 0x0e1c3c20, 35, "%4 ExtractLane:U32 #1:U64=0x0, #2:V128:F32x4=0x1/0x0, #3:U32=0x3"},
    {"fadd v0.4s, v1.4s, v2.4s", 0x4e22d420, 36,
     "%4 Add:V128:F32x4 #1:V128:F32x4=0x0/0x0, #2:V128:F32x4=0x1/0x0, #3:V128:F32x4=0x2/0x0"},
    {"fcmp s1, #0.0", 0x1e202028, 37, "%3 Compare:Void #2:F32=0x1, #1:U32=0x0"},
    {"fcmp s1, s31", 0x1e3f2020, 37, "%3 Compare:Void #2:F32=0x1, #1:F32=0x1f"},
    {"fcmpe s2, s3", 0x1e232050, 37, "%3 Compare:Void #2:F32=0x2, #1:F32=0x3"},
    {"fcmpe s2, #0.0", 0x1e202058, 37, "%3 Compare:Void #2:F32=0x2, #1:U32=0x0"},
    {"fcmp d1, d2", 0x1e622020, 38, "%3 Compare:Void #2:F64=0x1, #1:F64=0x2"},
    {"fcmp d3, #0.0", 0x1e602068, 38, "%3 Compare:Void #2:F64=0x3, #1:U32=0x0"},
    {"cmp x5, x6", 0xeb0600bf, 39, "%3 Compare:U64 #1:U64=0x5, #2:U64=0x6"},
    {"cmp w5, w6", 0x6b0600bf, 40, "%3 Compare:U32 #1:U64=0x5, #2:U64=0x6"},
    {"subs x1, x5, x6", 0xeb0600a1, 41, "%3 Sub:U64 #2:U64=0x5, #1:U64=0x6"},
    {"subs w1, w5, w6", 0x6b0600a1, 42, "%3 Sub:U64 #2:U64=0x5, #1:U64=0x6"},
    {"ldr s0, [x1, #4]", 0xbd400420, 43, "%2 Load:F32 #1:U64=0x1"},
    {"str s2, [x3, #8]", 0xbd000862, 44, "%3 Store:Void #2:U64=0x3, #1:F32=0x2"},
    {"ldr d0, [x1, #8]", 0xfd400420, 45, "%2 Load:F64 #1:U64=0x1"},
    {"str d2, [sp, #16]", 0xfd000be2, 46, "%3 Store:Void #2:U64=0x1f, #1:F64=0x2"},
    {"fcvtzs x0, d1", 0x9e780020, 47, "%3 Convert:S64 #1:U64=0x0, #2:F64=0x1"},
    {"fcvtzs w0, d1", 0x1e780020, 48, "%3 Convert:S32 #1:U64=0x0, #2:F64=0x1"},
    {"scvtf s0, x1", 0x9e220020, 49, "%3 Convert:F32 #2:F32=0x0, #1:S64=0x1"},
    {"scvtf s0, w1", 0x1e220020, 50, "%3 Convert:F32 #2:F32=0x0, #1:S32=0x1"},
    {"fcvtzu x0, d1", 0x9e790020, 51, "%3 Convert:S64 #1:U64=0x0, #2:F64=0x1"},
    {"fcvtzu w0, d1", 0x1e790020, 52, "%3 Convert:S32 #1:U64=0x0, #2:F64=0x1"},
    {"ucvtf s0, x1", 0x9e230020, 53, "%3 Convert:F32 #2:F32=0x0, #1:U64=0x1"},
    {"ucvtf s0, w1", 0x1e230020, 54, "%3 Convert:F32 #2:F32=0x0, #1:S32=0x1"},
    {"fcvtzs x0, s1", 0x9e380020, kNoRow, "no row"},
    {"scvtf d0, x1", 0x9e620020, kNoRow, "no row"},
    {"svc #0", 0xd4000001, 55, "%2 Svc:Void #1:U32=0x0"},
    {"svc #0x80", 0xd4001001, 55, "%2 Svc:Void #1:U32=0x80"},
    {"ldp x0, x1, [sp, #16]", 0xa94107e0, 56,
     "%3 Add:U64 #1:U64=0x1f, #2:U64=0x10; %4 Load:U64 %3; %6 Add:U64 #1:U64=0x1f, #5:U64=0x18; %7 Load:U64 %6"},
    // imm7 = -2: both offsets as 64-bit two's complement.
    {"ldp x2, x3, [x4, #-16]", 0xa97f0c82, 56,
     "%3 Add:U64 #1:U64=0x4, #2:U64=0xfffffffffffffff0; %4 Load:U64 %3; "
     "%6 Add:U64 #1:U64=0x4, #5:U64=0xfffffffffffffff8; %7 Load:U64 %6"},
    {"ldp x29, x30, [sp], #16", 0xa8c17bfd, kNoRow, "no row"},
    {"ldp x29, x30, [sp, #-16]!", 0xa9ff7bfd, kNoRow, "no row"},
    {"stp x0, x1, [sp, #16]", 0xa90107e0, 57,
     "%3 Add:U64 #1:U64=0x1f, #2:U64=0x10; %5 Store:Void %3, #4:U64=0x0; "
     "%7 Add:U64 #1:U64=0x1f, #6:U64=0x18; %9 Store:Void %7, #8:U64=0x1"},
    {"stp x29, x30, [sp, #-16]!", 0xa9bf7bfd, kNoRow, "no row"},
    {"stp x29, x30, [sp], #16", 0xa8817bfd, kNoRow, "no row"},
    // imm19 all ones targets pc - 4.
    {"b.ne #-4", 0x54ffffe1, 58, "%3 CondBranch:Void #1:U32=0x1, #2:U64=0x7100001230"},
    {"b.eq #8", 0x54000040, 58, "%3 CondBranch:Void #1:U32=0x0, #2:U64=0x710000123c"},
    {"madd x0, x1, x2, x3", 0x9b020c20, 59, "%3 Mul:U64 #2:U64=0x1, #1:U64=0x2; %5 Add:U64 %3, #4:U64=0x3"},
    {"mul x0, x1, x2", 0x9b027c20, 59, "%3 Mul:U64 #2:U64=0x1, #1:U64=0x2; %5 Add:U64 %3, #4:U64=0x1f"},
    {"madd w0, w1, w2, w3", 0x1b020c20, 59, "%3 Mul:U64 #2:U64=0x1, #1:U64=0x2; %5 Add:U64 %3, #4:U64=0x3"},
    {"msub x0, x1, x2, x3", 0x9b028c20, 60, "%3 Mul:U64 #2:U64=0x1, #1:U64=0x2; %5 Sub:U64 #4:U64=0x3, %3"},
    {"ldr x0, [x1, x2]", 0xf8626820, 61, "%3 Add:U64 #2:U64=0x1, #1:U64=0x2; %4 Load:U64 %3"},
    {"ldrb w0, [x1, x2]", 0x38626820, 61, "%3 Add:U64 #2:U64=0x1, #1:U64=0x2; %4 Load:U64 %3"},
    // The other forms of the row read bits 20:16 as Rm all the same.
    {"ldur x0, [x1, #-8]", 0xf85f8020, 61, "%3 Add:U64 #2:U64=0x1, #1:U64=0x1f; %4 Load:U64 %3"},
    {"ldr x0, [x1], #8", 0xf8408420, 61, "%3 Add:U64 #2:U64=0x1, #1:U64=0x0; %4 Load:U64 %3"},
    {"ldr x0, [x1, #8]!", 0xf8408c20, 61, "%3 Add:U64 #2:U64=0x1, #1:U64=0x0; %4 Load:U64 %3"},
    {"str x0, [x1, x2]", 0xf8226820, 62, "%3 Add:U64 #2:U64=0x1, #1:U64=0x2; %5 Store:Void %3, #4:U64=0x0"},
    {"stur w0, [x1, #-4]", 0xb81fc020, 62, "%3 Add:U64 #2:U64=0x1, #1:U64=0x1f; %5 Store:Void %3, #4:U64=0x0"},
    // Rm and Rn are both 31: one interned constant used twice.
    {"str x0, [sp, #-16]!", 0xf81f0fe0, 62, "%2 Add:U64 #1:U64=0x1f, #1:U64=0x1f; %4 Store:Void %2, #3:U64=0x0"},
    {"ldrb w0, [x1]", 0x39400020, 63, "%2 Load:U8 #1:U64=0x1"},
    {"ldrh w0, [x1, #2]", 0x79400420, 63, "%2 Load:U16 #1:U64=0x1"},
    {"ldr w0, [x1, #4]", 0xb9400420, 63, "%2 Load:U32 #1:U64=0x1"},
    {"ldr x0, [x1, #8]", 0xf9400420, 63, "%2 Load:U64 #1:U64=0x1"},
    {"strb w0, [x1]", 0x39000020, 64, "%3 Store:Void #2:U64=0x1, #1:U64=0x0"},
    {"strh w0, [x1, #2]", 0x79000420, 64, "%3 Store:Void #2:U64=0x1, #1:U64=0x0"},
    {"str w0, [x1, #4]", 0xb9000420, 64, "%3 Store:Void #2:U64=0x1, #1:U64=0x0"},
    {"str x0, [x1, #8]", 0xf9000420, 64, "%3 Store:Void #2:U64=0x1, #1:U64=0x0"},
    {"ldrsw x0, [x1]", 0xb9800020, kNoRow, "no row"},
    {"b #8", 0x14000002, 65, "%2 Branch:Void #1:U64=0x710000123c"},
    // imm26 = 0x2000000 targets pc - 0x8000000.
    {"b #-0x8000000", 0x16000000, 65, "%2 Branch:Void #1:U64=0x70f8001234"},
    {"bl #0x100", 0x94000040, 66, "%2 Call:Void #1:U32=0x7100001334"},
    {"bl #-4", 0x97ffffff, 66, "%2 Call:Void #1:U32=0x7100001230"},
    {"cbz x4, #8", 0xb4000044, 67, "%2 CondBranch:Void #1:U64=0x4"},
    {"cbz w4, #8", 0x34000044, 67, "%2 CondBranch:Void #1:U64=0x4"},
    {"cbnz x4, #8", 0xb5000044, 68, "%2 CondBranch:Void #1:U64=0x4"},
    {"movk x0, #0x1234, lsl #32", 0xf2c24680, 69,
     "%3 And:U64 #2:U64=0x0, #1:U64=0xffff0000ffffffff; %5 Or:U64 %3, #4:U64=0x123400000000"},
    {"movk w0, #5", 0x728000a0, 69, "%3 And:U64 #2:U64=0x0, #1:U64=0xffffffffffff0000; %5 Or:U64 %3, #4:U64=0x5"},
    {"add x0, x1, #15", 0x91003c20, 70, "%3 Add:U64 #2:U64=0x1, #1:U32=0xf"},
    {"add x0, x1, #1, lsl #12", 0x91400420, 70, "%3 Add:U64 #2:U64=0x1, #1:U32=0x1000"},
    {"add x0, sp, #16", 0x910043e0, 70, "%3 Add:U64 #2:U64=0x1f, #1:U32=0x10"},
    {"add w0, w1, #2", 0x11000820, 70, "%3 Add:U64 #2:U64=0x1, #1:U32=0x2"},
    {"sub x0, x1, #16", 0xd1004020, 71, "%3 Sub:U64 #2:U64=0x1, #1:U32=0x10"},
    {"sub sp, sp, #32", 0xd10083ff, 71, "%3 Sub:U64 #2:U64=0x1f, #1:U32=0x20"},
    {"movz x0, #7", 0xd28000e0, 72, "%3 Mov:U64 #2:U64=0x0, #1:U32=0x7"},
    {"movz x0, #1, lsl #16", 0xd2a00020, 72, "%3 Mov:U64 #2:U64=0x0, #1:U32=0x10000"},
    // The shifted immediate is kept whole even beyond 32 bits.
    {"movz x0, #0xffff, lsl #48", 0xd2ffffe0, 72, "%3 Mov:U64 #2:U64=0x0, #1:U32=0xffff000000000000"},
    {"movz w0, #3", 0x52800060, 72, "%3 Mov:U64 #2:U64=0x0, #1:U32=0x3"},
    {"movn x0, #0", 0x92800000, 73, "%2 Not:U32 #1:U32=0x0"},
    {"movn x0, #5, lsl #16", 0x92a000a0, 73, "%2 Not:U32 #1:U32=0x50000"},
    {"cmp x3, #0", 0xf100007f, 74, "%3 Compare:U64 #1:U64=0x3, #2:U32=0x0"},
    {"cmp w3, #0", 0x7100007f, 74, "%3 Compare:U32 #1:U64=0x3, #2:U32=0x0"},
    {"cmp x3, #4095", 0xf13ffc7f, 74, "%3 Compare:U64 #1:U64=0x3, #2:U32=0xfff"},
    {"subs x2, x3, #0", 0xf1000062, 74, "%3 Sub:U64 #2:U64=0x3, #1:U32=0x0"},
    {"lsr x0, x1, #4", 0xd344fc20, 75, "%3 Shr:U64 #2:U64=0x1, #1:U32=0x4"},
    // LSL is UBFM with immr = 64 - shift: read as a right shift by immr.
    {"lsl x0, x1, #4", 0xd37cec20, 75, "%3 Shr:U64 #2:U64=0x1, #1:U32=0x3c"},
    // immr = 0: left shift by 32 * N + 31 - imms.
    {"uxtb w0, w1", 0x53001c20, 75, "%3 Shl:U64 #2:U64=0x1, #1:U32=0x18"},
    {"ubfx x0, x1, #0, #8", 0xd3401c20, 75, "%3 Shl:U64 #2:U64=0x1, #1:U32=0x38"},
    {"ubfm x0, x1, #0, #63", 0xd340fc20, 75, "%3 Shl:U64 #2:U64=0x1, #1:U32=0x0"},
    {"ubfm w0, w1, #0, #31", 0x53007c20, 75, "%3 Shl:U64 #2:U64=0x1, #1:U32=0x0"},
    // N = 0 with imms >= 32 is reserved: rejected whatever immr is.
    {".inst 0x53008020", 0x53008020, 75, "rejected"},
    {".inst 0x5300fc20", 0x5300fc20, 75, "rejected"},
    {".inst 0x53048020", 0x53048020, 75, "rejected"},
    {"asr x0, x1, #3", 0x9343fc20, 76, "%3 Sar:U64 #2:U64=0x1, #1:U32=0x3"},
    {"sxtw x0, w1", 0x93407c20, 76, "%3 Sar:U64 #2:U64=0x1, #1:U32=0x0"},
    {"adrp x0, #0", 0x90000000, 77, "%3 Add:U64 #2:U64=0x7100001000, #1:U64=0x0"},
    {"adrp x1, #-4096", 0xf0ffffe1, 77, "%3 Add:U64 #2:U64=0x7100001000, #1:U64=0xfffffffffffff000"},
    {"adrp x2, #0xfffff000", 0xf07fffe2, 77, "%3 Add:U64 #2:U64=0x7100001000, #1:U64=0xfffff000"},
    {"add x0, x1, x2", 0x8b020020, 78, "%3 Add:U64 #2:U64=0x1, #1:U64=0x2"},
    {"add w0, w1, w2", 0x0b020020, 78, "%3 Add:U64 #2:U64=0x1, #1:U64=0x2"},
    {"add x0, x1, x2, lsl #3", 0x8b020c20, 78, "%3 Shl:U64 #2:U64=0x2, #1:U32=0x3; %5 Add:U64 #4:U64=0x1, %3"},
    {"add x0, x1, x2, lsr #4", 0x8b421020, 78, "%3 Shr:U64 #2:U64=0x2, #1:U32=0x4; %5 Add:U64 #4:U64=0x1, %3"},
    {"add x0, x1, x2, asr #63", 0x8b82fc20, 78, "%3 Sar:U64 #2:U64=0x2, #1:U32=0x3f; %5 Add:U64 #4:U64=0x1, %3"},
    {"add x0, x1, x2, lsr #0", 0x8b420020, 78, "%3 Add:U64 #2:U64=0x1, #1:U64=0x2"},
    // Shift type 3 is reserved.
    {".inst 0x8bc20020", 0x8bc20020, 78, "rejected"},
    {".inst 0x8bc21020", 0x8bc21020, 78, "rejected"},
    {"sub x0, x1, x2", 0xcb020020, 79, "%3 Sub:U64 #2:U64=0x1, #1:U64=0x2"},
    {"sub x0, x1, x2, lsl #2", 0xcb020820, 79, "%3 Sub:U64 #2:U64=0x1, #1:U64=0x2"},
    {"neg x0, x2", 0xcb0203e0, 79, "%3 Sub:U64 #2:U64=0x1f, #1:U64=0x2"},
    {"and x0, x1, x2", 0x8a020020, 80, "%3 And:U64 #2:U64=0x1, #1:U64=0x2"},
    {"bic x0, x1, x2", 0x8a220020, kNoRow, "no row"},
    // Register 31 in ORR is the zero register, the same X(31) as the stack pointer.
    {"mov x0, x1", 0xaa0103e0, 81, "%3 Or:U64 #2:U64=0x1f, #1:U64=0x1"},
    {"orr w3, w4, w5, lsl #2", 0x2a050883, 81, "%3 Or:U64 #2:U64=0x4, #1:U64=0x5"},
    {"eor x0, x1, x2", 0xca020020, 82, "%3 Xor:U64 #2:U64=0x1, #1:U64=0x2"},
    {"udf #0", 0x00000000, kNoRow, "no row"},
};

}  // namespace tw::translator::testing

/*
 * Cuts a 32-bit A64 word into its operand, immediate and opcode fields, each handed back unsigned
 * and moved down to bit 0. Nothing here checks which instruction the word holds, and the same bits
 * carry several names, so a field means something only once the word is known to belong to a class
 * that has it. The branch_offset functions go one step further and turn a raw immediate into a
 * signed byte distance.
 */
#pragma once

// Named fields of A64 instruction words, as the architecture manual names
// them. Emitters read fields only through these, never by bare shifts.

#include <cstdint>

#include "common/bit_fields.h"

namespace tw::a64 {

using common::bits;
using common::sign_extend;

namespace field {

constexpr uint32_t sf(uint32_t w) { return bits<31, 31>(w); }
constexpr uint32_t op(uint32_t w) { return bits<30, 30>(w); }
constexpr uint32_t s(uint32_t w) { return bits<29, 29>(w); }
constexpr uint32_t rd(uint32_t w) { return bits<4, 0>(w); }
constexpr uint32_t rt(uint32_t w) { return bits<4, 0>(w); }
constexpr uint32_t rn(uint32_t w) { return bits<9, 5>(w); }
constexpr uint32_t rm(uint32_t w) { return bits<20, 16>(w); }
constexpr uint32_t rs(uint32_t w) { return bits<20, 16>(w); }
constexpr uint32_t ra(uint32_t w) { return bits<14, 10>(w); }
constexpr uint32_t rt2(uint32_t w) { return bits<14, 10>(w); }
constexpr uint32_t size(uint32_t w) { return bits<31, 30>(w); }
constexpr uint32_t q(uint32_t w) { return bits<30, 30>(w); }
constexpr uint32_t u(uint32_t w) { return bits<29, 29>(w); }
constexpr uint32_t hw(uint32_t w) { return bits<22, 21>(w); }
constexpr uint32_t n(uint32_t w) { return bits<22, 22>(w); }
constexpr uint32_t immr(uint32_t w) { return bits<21, 16>(w); }
constexpr uint32_t imms(uint32_t w) { return bits<15, 10>(w); }
constexpr uint32_t imm16(uint32_t w) { return bits<20, 5>(w); }
constexpr uint32_t imm12(uint32_t w) { return bits<21, 10>(w); }
// Comes back without sign extension: a load offset of -1 reads as 0x1FF, so its user has to extend
// it from 9 bits.
constexpr uint32_t imm9(uint32_t w) { return bits<20, 12>(w); }
constexpr uint32_t imm7(uint32_t w) { return bits<21, 15>(w); }
constexpr uint32_t imm6(uint32_t w) { return bits<15, 10>(w); }
constexpr uint32_t imm5(uint32_t w) { return bits<20, 16>(w); }
constexpr uint32_t imm26(uint32_t w) { return bits<25, 0>(w); }
constexpr uint32_t imm19(uint32_t w) { return bits<23, 5>(w); }
constexpr uint32_t imm14(uint32_t w) { return bits<18, 5>(w); }
// ADR and ADRP split their 21-bit immediate, and these two bits are its bottom: immhi 1 and immlo
// 3 join as (1 << 2) | 3 = 7.
constexpr uint32_t immlo(uint32_t w) { return bits<30, 29>(w); }
constexpr uint32_t immhi(uint32_t w) { return bits<23, 5>(w); }
constexpr uint32_t shift(uint32_t w) { return bits<23, 22>(w); }
constexpr uint32_t option(uint32_t w) { return bits<15, 13>(w); }
constexpr uint32_t imm3(uint32_t w) { return bits<12, 10>(w); }
constexpr uint32_t cond(uint32_t w) { return bits<15, 12>(w); }
constexpr uint32_t branch_cond(uint32_t w) { return bits<3, 0>(w); }
constexpr uint32_t nzcv(uint32_t w) { return bits<3, 0>(w); }
constexpr uint32_t ftype(uint32_t w) { return bits<23, 22>(w); }
constexpr uint32_t rmode(uint32_t w) { return bits<20, 19>(w); }
constexpr uint32_t opcode3(uint32_t w) { return bits<18, 16>(w); }
constexpr uint32_t scale(uint32_t w) { return bits<15, 10>(w); }
constexpr uint32_t b5(uint32_t w) { return bits<31, 31>(w); }
constexpr uint32_t b40(uint32_t w) { return bits<23, 19>(w); }
// For shifts by immediate, the highest set bit of immh gives the element size and immh:immb the
// amount: 0001:101 is 13, which on bytes is a right shift of 2 * 8 - 13 = 3.
constexpr uint32_t immh(uint32_t w) { return bits<22, 19>(w); }
constexpr uint32_t immb(uint32_t w) { return bits<18, 16>(w); }
constexpr uint32_t opc(uint32_t w) { return bits<31, 30>(w); }
constexpr uint32_t sh(uint32_t w) { return bits<22, 22>(w); }
// This field and the next four cover bits 20..5 without a gap, so system_register_of() can join
// them into one 16-bit key.
constexpr uint32_t sys_op0(uint32_t w) { return bits<20, 19>(w); }
constexpr uint32_t sys_op1(uint32_t w) { return bits<18, 16>(w); }
constexpr uint32_t crn(uint32_t w) { return bits<15, 12>(w); }
constexpr uint32_t crm(uint32_t w) { return bits<11, 8>(w); }
constexpr uint32_t sys_op2(uint32_t w) { return bits<7, 5>(w); }
// Advanced SIMD: element size, by-element index bits, copy/extract/table and
// modified-immediate fields.
constexpr uint32_t vsize(uint32_t w) { return bits<23, 22>(w); }
// The element index is H:L:M for 16-bit elements, H:L for 32-bit and H for 64-bit. M is also the
// top bit of rm, which is why the 16-bit form has only rm_low4 to name its register.
constexpr uint32_t index_h(uint32_t w) { return bits<11, 11>(w); }
constexpr uint32_t index_l(uint32_t w) { return bits<21, 21>(w); }
constexpr uint32_t index_m(uint32_t w) { return bits<20, 20>(w); }
constexpr uint32_t rm_low4(uint32_t w) { return bits<19, 16>(w); }
constexpr uint32_t imm4(uint32_t w) { return bits<14, 11>(w); }
constexpr uint32_t table_len(uint32_t w) { return bits<14, 13>(w); }
constexpr uint32_t cmode(uint32_t w) { return bits<15, 12>(w); }
constexpr uint32_t o2(uint32_t w) { return bits<11, 11>(w); }
// Upper three bits of the 8-bit immediate abc:defgh: abc 5 and defgh 3 give 0xA3.
constexpr uint32_t abc(uint32_t w) { return bits<18, 16>(w); }
constexpr uint32_t defgh(uint32_t w) { return bits<9, 5>(w); }

}  // namespace field

// Branch displacements, scaled to bytes.
constexpr int64_t branch_offset26(uint32_t w) { return sign_extend<28>(uint64_t{field::imm26(w)} << 2); }
// The 19-bit field and two zero bits make 21, so bit 20 is the sign: 0x7FFFF becomes 0x1FFFFC,
// which is -4.
constexpr int64_t branch_offset19(uint32_t w) { return sign_extend<21>(uint64_t{field::imm19(w)} << 2); }
constexpr int64_t branch_offset14(uint32_t w) { return sign_extend<16>(uint64_t{field::imm14(w)} << 2); }

}  // namespace tw::a64

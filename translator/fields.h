#pragma once

// Field extraction for A64 instruction words. Handlers read fields by the
// names the architecture manual gives them instead of shifting and masking.

#include <cstdint>

#include "common/bit_fields.h"

namespace tw::translator {

using common::bits;
using common::sign_extend;

namespace field {

constexpr uint32_t rd(uint32_t word) { return bits<4, 0>(word); }
constexpr uint32_t rt(uint32_t word) { return bits<4, 0>(word); }
constexpr uint32_t rn(uint32_t word) { return bits<9, 5>(word); }
constexpr uint32_t rm(uint32_t word) { return bits<20, 16>(word); }
constexpr uint32_t ra(uint32_t word) { return bits<14, 10>(word); }
constexpr uint32_t rt2(uint32_t word) { return bits<14, 10>(word); }
constexpr uint32_t sf(uint32_t word) { return bits<31, 31>(word); }
constexpr uint32_t hw(uint32_t word) { return bits<22, 21>(word); }
constexpr uint32_t imm16(uint32_t word) { return bits<20, 5>(word); }
constexpr uint32_t cond(uint32_t word) { return bits<3, 0>(word); }
constexpr uint32_t imm26(uint32_t word) { return bits<25, 0>(word); }
constexpr uint32_t imm19(uint32_t word) { return bits<23, 5>(word); }
constexpr uint32_t imm7(uint32_t word) { return bits<21, 15>(word); }
constexpr uint32_t immr(uint32_t word) { return bits<21, 16>(word); }
constexpr uint32_t imms(uint32_t word) { return bits<15, 10>(word); }
constexpr uint32_t n(uint32_t word) { return bits<22, 22>(word); }
constexpr uint32_t shift(uint32_t word) { return bits<23, 22>(word); }
constexpr uint32_t imm6(uint32_t word) { return bits<15, 10>(word); }
constexpr uint32_t size(uint32_t word) { return bits<31, 30>(word); }
// The 12-bit immediate of add, subtract and compare, with its optional LSL #12.
constexpr uint32_t imm12_shifted(uint32_t word) {
    return bits<22, 22>(word) ? bits<21, 10>(word) << 12 : bits<21, 10>(word);
}
constexpr uint32_t immlo(uint32_t word) { return bits<30, 29>(word); }
constexpr uint32_t immhi(uint32_t word) { return bits<23, 5>(word); }
// Low bit of the floating-point ftype field: set for double precision.
constexpr uint32_t ftype_double(uint32_t word) { return bits<22, 22>(word); }
// The U bit of the integer/floating-point conversions: set for the unsigned forms.
constexpr uint32_t conversion_unsigned(uint32_t word) { return bits<16, 16>(word); }
constexpr uint32_t fp_cond(uint32_t word) { return bits<15, 12>(word); }
constexpr uint32_t fp_imm8(uint32_t word) { return bits<20, 13>(word); }
// imm8 of the vector modified-immediate form: a:b:c at 18:16, d:e:f:g:h at 9:5.
constexpr uint32_t simd_imm8(uint32_t word) { return (bits<18, 16>(word) << 5) | bits<9, 5>(word); }
// Lane of a 32-bit element selected by imm5 = i:i:1:0:0.
constexpr uint32_t s_lane(uint32_t word) { return bits<20, 19>(word); }
// The register field of the DUP row, which admits only vector registers 0 to 7.
constexpr uint32_t dup_source(uint32_t word) { return bits<7, 5>(word); }
constexpr uint32_t fcmp_with_zero(uint32_t word) { return bits<3, 3>(word); }

}  // namespace field

// Branch displacements, already scaled to bytes.
constexpr int64_t branch_offset26(uint32_t word) { return sign_extend<28>(uint64_t{field::imm26(word)} << 2); }
constexpr int64_t branch_offset19(uint32_t word) { return sign_extend<21>(uint64_t{field::imm19(word)} << 2); }

// The A64 VFPExpandImm rule for single precision: imm8 abcdefgh becomes
// sign a, exponent NOT(b):b:b:b:b:b:c:d, fraction e:f:g:h followed by 19 zeros.
constexpr uint32_t expand_fp_imm8(uint32_t imm8) {
    const uint32_t a = (imm8 >> 7) & 1;
    const uint32_t b = (imm8 >> 6) & 1;
    const uint32_t cd = (imm8 >> 4) & 3;
    const uint32_t efgh = imm8 & 0xF;
    const uint32_t exponent = ((b ^ 1) << 7) | (b ? 0x7C : 0x00) | cd;
    return (a << 31) | (exponent << 23) | (efgh << 19);
}

}  // namespace tw::translator

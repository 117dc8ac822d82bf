// Advanced SIMD integer arithmetic: three registers of one size, of different
// sizes, two-register miscellaneous, across lanes. Each instruction becomes
// one call of its runtime helper (halvarn/a64_simd.h) with the decoded element
// size and lane count.

#include "a64/emit_simd.h"

namespace tw::a64 {
namespace {

using namespace simd;

// Returns false with nothing appended to e.code when vector_shape refuses the word, either for a
// size outside the mask or for 64-bit elements with Q=0. Otherwise the helper receives bits, rd,
// rn, rm and lanes in that order; size 1 with Q=1 gives 16 bits and 8 lanes.
bool same_vector(Emission& e, std::string_view helper, uint8_t sizes) {
    const auto shape = vector_shape(e.word, sizes);
    if (!shape) return false;
    call(e, helper, {shape->bits, rd(e), rn(e), rm(e), shape->lanes});
    return true;
}

// Q plays no part in a scalar form, so scalar_bits tests just the size mask and the lane count is
// a constant 1. The argument order is the one same_vector uses, which lets both forms share a
// helper.
bool same_scalar(Emission& e, std::string_view helper, uint8_t sizes) {
    const auto bits = scalar_bits(e.word, sizes);
    if (!bits) return false;
    call(e, helper, {*bits, rd(e), rn(e), rm(e), 1});
    return true;
}

// Bitwise forms work on 64-bit lanes whatever the size field says.
bool logical_vector(Emission& e, std::string_view helper) {
    // The size bits tell these instructions apart, so vector_shape cannot be used: it would refuse
    // size 3 with Q=0, which is a valid encoding here. Q alone sets the count, two 64-bit lanes or
    // one.
    call(e, helper, {64, rd(e), rn(e), rm(e), field::q(e.word) ? 2 : 1});
    return true;
}

// Long, wide and narrow: the narrow element's size; the "2" forms (Q=1) take
// or write the upper half.
bool different_vector(Emission& e, std::string_view helper, uint8_t sizes) {
    const uint32_t size = field::vsize(e.word);
    // Q selects a half here rather than a lane count, so the mask is tested directly instead of
    // through vector_shape. BHS is 7, so size 2 passes (7 >> 2 is 1) and size 3 fails (7 >> 3 is
    // 0).
    if (((sizes >> size) & 1) == 0) return false;
    const uint32_t bits = element_bits(size);
    // 64 / bits is the number of narrow elements in half a register, for example 4 halfwords, and
    // stays the same for both values of Q. Q itself goes last to name the half.
    call(e, helper, {bits, rd(e), rn(e), rm(e), 64 / bits, field::q(e.word)});
    return true;
}

// Only 16-bit and 32-bit sources pass. The closing 1 and 0 fill the lane count and half positions
// of different_vector, so a scalar is handled as one lane in the lower half.
bool different_scalar(Emission& e, std::string_view helper) {
    const auto bits = scalar_bits(e.word, HS);
    if (!bits) return false;
    call(e, helper, {*bits, rd(e), rn(e), rm(e), 1, 0});
    return true;
}

// There is no second source, so the lane count is the fourth argument instead of the fifth. A
// helper written for the three-register layout cannot be named here.
bool unary_vector(Emission& e, std::string_view helper, uint8_t sizes) {
    const auto shape = vector_shape(e.word, sizes);
    if (!shape) return false;
    call(e, helper, {shape->bits, rd(e), rn(e), shape->lanes});
    return true;
}

bool unary_scalar(Emission& e, std::string_view helper, uint8_t sizes) {
    const auto bits = scalar_bits(e.word, sizes);
    if (!bits) return false;
    call(e, helper, {*bits, rd(e), rn(e), 1});
    return true;
}

// container_bits is the group inside which elements change order, and the caller's mask must admit
// only elements narrower than it. REV32 on halfwords with Q=1 passes 16, rd, rn, 32, 8.
bool rev(Emission& e, uint32_t container_bits, uint8_t sizes) {
    const auto shape = vector_shape(e.word, sizes);
    if (!shape) return false;
    call(e, "rev", {shape->bits, rd(e), rn(e), container_bits, shape->lanes});
    return true;
}

bool add_long_pairwise(Emission& e, bool is_signed, bool accumulate) {
    const auto shape = vector_shape(e.word, BHS);
    if (!shape) return false;
    // bits stays the source width, while the count is of results: each one sums two neighbouring
    // elements, so sixteen bytes give 8 results. Two 32-bit lanes, the smallest case, still give
    // 1.
    call(e, "addlp", {shape->bits, rd(e), rn(e), shape->lanes / 2, is_signed, accumulate});
    return true;
}

// XTN and the saturating narrowing moves: the destination element's size.
bool narrow_vector(Emission& e, std::string_view helper) {
    const uint32_t size = field::vsize(e.word);
    // A 64-bit result would need a 128-bit source element, so size 3 has no narrowing form.
    if (size == 3) return false;
    const uint32_t bits = element_bits(size);
    // The 0 sits where shift_narrow in emit_simd_move.cpp passes its shift amount, so plain and
    // shifting narrows share one argument layout. With Q=1 the results go to the upper half of rd.
    call(e, helper, {bits, rd(e), rn(e), 0, 64 / bits, field::q(e.word)});
    return true;
}

bool narrow_scalar(Emission& e, std::string_view helper) {
    const auto bits = scalar_bits(e.word, BHS);
    if (!bits) return false;
    // Same layout as narrow_vector: no shift, one lane, lower half.
    call(e, helper, {*bits, rd(e), rn(e), 0, 1, 0});
    return true;
}

bool across(Emission& e, std::string_view helper) {
    const uint32_t size = field::vsize(e.word);
    const uint32_t q = field::q(e.word);
    // Two 32-bit lanes are reserved for these instructions as well as 64-bit elements, so
    // vector_shape would let too much through. What passes has at least 4 lanes.
    if (size == 3 || (size == 2 && q == 0)) return false;
    const uint32_t bits = element_bits(size);
    call(e, helper, {bits, rd(e), rn(e), (q ? 128 : 64) / bits});
    return true;
}

}  // namespace

// Three registers, one element size.
#define SAME_VECTOR(mnemonic, helper, sizes) \
    bool emit_##mnemonic##_vector(Emission& e) { return same_vector(e, helper, sizes); }
// Each row defines one emitter, and its mask is the whole legality rule for the size field: PMUL
// takes B alone, so size 1 makes the emitter return false. Widening a mask makes a reserved
// encoding produce a helper call.
SAME_VECTOR(shadd, "shadd", BHS)
SAME_VECTOR(sqadd, "sqadd", BHSD)
SAME_VECTOR(srhadd, "srhadd", BHS)
SAME_VECTOR(shsub, "shsub", BHS)
SAME_VECTOR(sqsub, "sqsub", BHSD)
SAME_VECTOR(cmgt, "cmgt", BHSD)
SAME_VECTOR(cmge, "cmge", BHSD)
SAME_VECTOR(sshl, "sshl", BHSD)
SAME_VECTOR(sqshl, "sqshl", BHSD)
SAME_VECTOR(srshl, "srshl", BHSD)
SAME_VECTOR(sqrshl, "sqrshl", BHSD)
SAME_VECTOR(smax, "smax", BHS)
SAME_VECTOR(smin, "smin", BHS)
SAME_VECTOR(sabd, "sabd", BHS)
SAME_VECTOR(saba, "saba", BHS)
SAME_VECTOR(add, "add", BHSD)
SAME_VECTOR(cmtst, "cmtst", BHSD)
SAME_VECTOR(mla, "mla", BHS)
SAME_VECTOR(mul, "mul", BHS)
SAME_VECTOR(smaxp, "smaxp", BHS)
SAME_VECTOR(sminp, "sminp", BHS)
SAME_VECTOR(sqdmulh, "sqdmulh", HS)
SAME_VECTOR(addp, "addp", BHSD)
SAME_VECTOR(uhadd, "uhadd", BHS)
SAME_VECTOR(uqadd, "uqadd", BHSD)
SAME_VECTOR(urhadd, "urhadd", BHS)
SAME_VECTOR(uhsub, "uhsub", BHS)
SAME_VECTOR(uqsub, "uqsub", BHSD)
SAME_VECTOR(cmhi, "cmhi", BHSD)
SAME_VECTOR(cmhs, "cmhs", BHSD)
SAME_VECTOR(ushl, "ushl", BHSD)
SAME_VECTOR(uqshl, "uqshl", BHSD)
SAME_VECTOR(urshl, "urshl", BHSD)
SAME_VECTOR(uqrshl, "uqrshl", BHSD)
SAME_VECTOR(umax, "umax", BHS)
SAME_VECTOR(umin, "umin", BHS)
SAME_VECTOR(uabd, "uabd", BHS)
SAME_VECTOR(uaba, "uaba", BHS)
SAME_VECTOR(sub, "sub", BHSD)
SAME_VECTOR(cmeq, "cmeq", BHSD)
SAME_VECTOR(mls, "mls", BHS)
SAME_VECTOR(pmul, "pmul", B)
SAME_VECTOR(umaxp, "umaxp", BHS)
SAME_VECTOR(uminp, "uminp", BHS)
SAME_VECTOR(sqrdmulh, "sqrdmulh", HS)
SAME_VECTOR(sqrdmlah, "sqrdmlah", HS)
SAME_VECTOR(sqrdmlsh, "sqrdmlsh", HS)
#undef SAME_VECTOR

bool emit_and_vector(Emission& e) { return logical_vector(e, "and_bits"); }
bool emit_bic_vector(Emission& e) { return logical_vector(e, "bic"); }
bool emit_orr_vector(Emission& e) { return logical_vector(e, "orr"); }
bool emit_orn_vector(Emission& e) { return logical_vector(e, "orn"); }
bool emit_eor_vector(Emission& e) { return logical_vector(e, "eor"); }
// BSL, BIT and BIF also read the old value of rd. BSL uses it as the select mask, while the other
// two take the mask from rm, so the operand order stays fixed and the helper name carries the
// difference.
bool emit_bsl_vector(Emission& e) { return logical_vector(e, "bsl"); }
bool emit_bit_vector(Emission& e) { return logical_vector(e, "bit"); }
bool emit_bif_vector(Emission& e) { return logical_vector(e, "bif"); }

// The helper name is the stringized mnemonic, so renaming a row also changes the runtime function
// that is called.
#define SAME_SCALAR(mnemonic, sizes) \
    bool emit_##mnemonic##_scalar(Emission& e) { return same_scalar(e, #mnemonic, sizes); }
// Saturating add, subtract and shifts exist for every scalar width, while plain arithmetic,
// compares and plain shifts are limited to D.
SAME_SCALAR(sqadd, BHSD)
SAME_SCALAR(sqsub, BHSD)
SAME_SCALAR(cmgt, D)
SAME_SCALAR(cmge, D)
SAME_SCALAR(sshl, D)
SAME_SCALAR(sqshl, BHSD)
SAME_SCALAR(srshl, D)
SAME_SCALAR(sqrshl, BHSD)
SAME_SCALAR(add, D)
SAME_SCALAR(cmtst, D)
SAME_SCALAR(sqdmulh, HS)
SAME_SCALAR(uqadd, BHSD)
SAME_SCALAR(uqsub, BHSD)
SAME_SCALAR(cmhi, D)
SAME_SCALAR(cmhs, D)
SAME_SCALAR(ushl, D)
SAME_SCALAR(uqshl, BHSD)
SAME_SCALAR(urshl, D)
SAME_SCALAR(uqrshl, BHSD)
SAME_SCALAR(sub, D)
SAME_SCALAR(cmeq, D)
SAME_SCALAR(sqrdmulh, HS)
SAME_SCALAR(sqrdmlah, HS)
SAME_SCALAR(sqrdmlsh, HS)
#undef SAME_SCALAR

// Three registers, different sizes.
#define DIFFERENT_VECTOR(mnemonic, sizes) \
    bool emit_##mnemonic##_vector(Emission& e) { return different_vector(e, #mnemonic, sizes); }
DIFFERENT_VECTOR(saddl, BHS)
DIFFERENT_VECTOR(saddw, BHS)
DIFFERENT_VECTOR(ssubl, BHS)
DIFFERENT_VECTOR(ssubw, BHS)
DIFFERENT_VECTOR(addhn, BHS)
DIFFERENT_VECTOR(sabal, BHS)
DIFFERENT_VECTOR(subhn, BHS)
DIFFERENT_VECTOR(sabdl, BHS)
DIFFERENT_VECTOR(smlal, BHS)
DIFFERENT_VECTOR(sqdmlal, HS)
DIFFERENT_VECTOR(smlsl, BHS)
DIFFERENT_VECTOR(sqdmlsl, HS)
DIFFERENT_VECTOR(smull, BHS)
DIFFERENT_VECTOR(sqdmull, HS)
DIFFERENT_VECTOR(uaddl, BHS)
DIFFERENT_VECTOR(uaddw, BHS)
DIFFERENT_VECTOR(usubl, BHS)
DIFFERENT_VECTOR(usubw, BHS)
DIFFERENT_VECTOR(raddhn, BHS)
DIFFERENT_VECTOR(uabal, BHS)
DIFFERENT_VECTOR(rsubhn, BHS)
DIFFERENT_VECTOR(uabdl, BHS)
DIFFERENT_VECTOR(umlal, BHS)
DIFFERENT_VECTOR(umlsl, BHS)
DIFFERENT_VECTOR(umull, BHS)
#undef DIFFERENT_VECTOR

// PMULL/PMULL2: bytes to halfwords, or one doubleword to a quadword.
bool emit_pmull_vector(Emission& e) {
    const uint32_t size = field::vsize(e.word);
    // The byte form follows the usual widening layout: 8 bits, 8 lanes, and Q for the half.
    if (size == 0) return different_vector(e, "pmull", B);
    if (size != 3) return false;
    // One doubleword product needs no width or lane count. Q picks which doubleword of each source
    // is multiplied.
    call(e, "pmull64", {rd(e), rn(e), rm(e), field::q(e.word)});
    return true;
}

bool emit_sqdmlal_scalar(Emission& e) { return different_scalar(e, "sqdmlal"); }
bool emit_sqdmlsl_scalar(Emission& e) { return different_scalar(e, "sqdmlsl"); }
bool emit_sqdmull_scalar(Emission& e) { return different_scalar(e, "sqdmull"); }

// Two registers, miscellaneous.
#define UNARY_VECTOR(mnemonic, helper, sizes) \
    bool emit_##mnemonic##_vector(Emission& e) { return unary_vector(e, helper, sizes); }
// The compares with zero have their own helpers ending in 0, since they take one source. The _zero
// in the mnemonic keeps their emitters distinct from the register compares defined above, such as
// emit_cmgt_vector.
UNARY_VECTOR(suqadd, "suqadd", BHSD)
UNARY_VECTOR(cls, "cls", BHS)
UNARY_VECTOR(cnt, "cnt", B)
UNARY_VECTOR(sqabs, "sqabs", BHSD)
UNARY_VECTOR(cmgt_zero, "cmgt0", BHSD)
UNARY_VECTOR(cmeq_zero, "cmeq0", BHSD)
UNARY_VECTOR(cmlt_zero, "cmlt0", BHSD)
UNARY_VECTOR(abs, "abs", BHSD)
UNARY_VECTOR(usqadd, "usqadd", BHSD)
UNARY_VECTOR(clz, "clz", BHS)
UNARY_VECTOR(sqneg, "sqneg", BHSD)
UNARY_VECTOR(cmge_zero, "cmge0", BHSD)
UNARY_VECTOR(cmle_zero, "cmle0", BHSD)
UNARY_VECTOR(neg, "neg", BHSD)
#undef UNARY_VECTOR

// NOT and RBIT: the size field is part of the opcode. NOT inverts whole
// doublewords, RBIT reverses each byte.
bool emit_not_vector(Emission& e) {
    call(e, "mvn", {64, rd(e), rn(e), field::q(e.word) ? 2 : 1});
    return true;
}
bool emit_rbit_vector(Emission& e) {
    // The lanes are bytes, 16 or 8 by Q. Reading a width from the size field would be wrong, as
    // those bits only identify the instruction.
    call(e, "rbit", {8, rd(e), rn(e), field::q(e.word) ? 16 : 8});
    return true;
}

#define UNARY_SCALAR(mnemonic, helper, sizes) \
    bool emit_##mnemonic##_scalar(Emission& e) { return unary_scalar(e, helper, sizes); }
UNARY_SCALAR(suqadd, "suqadd", BHSD)
UNARY_SCALAR(sqabs, "sqabs", BHSD)
UNARY_SCALAR(cmgt_zero, "cmgt0", D)
UNARY_SCALAR(cmeq_zero, "cmeq0", D)
UNARY_SCALAR(cmlt_zero, "cmlt0", D)
UNARY_SCALAR(abs, "abs", D)
UNARY_SCALAR(usqadd, "usqadd", BHSD)
UNARY_SCALAR(sqneg, "sqneg", BHSD)
UNARY_SCALAR(cmge_zero, "cmge0", D)
UNARY_SCALAR(cmle_zero, "cmle0", D)
UNARY_SCALAR(neg, "neg", D)
#undef UNARY_SCALAR

bool emit_rev64_vector(Emission& e) { return rev(e, 64, BHS); }
// Words are left out because a 32-bit element already fills the container; REV16 admits only bytes
// for the same reason.
bool emit_rev32_vector(Emission& e) { return rev(e, 32, BH); }
bool emit_rev16_vector(Emission& e) { return rev(e, 16, B); }

// The first flag is the signedness, the second adds the sums to the old contents of rd.
bool emit_saddlp_vector(Emission& e) { return add_long_pairwise(e, true, false); }
bool emit_uaddlp_vector(Emission& e) { return add_long_pairwise(e, false, false); }
bool emit_sadalp_vector(Emission& e) { return add_long_pairwise(e, true, true); }
bool emit_uadalp_vector(Emission& e) { return add_long_pairwise(e, false, true); }

bool emit_xtn_vector(Emission& e) { return narrow_vector(e, "xtn"); }
bool emit_sqxtn_vector(Emission& e) { return narrow_vector(e, "sqxtn"); }
bool emit_uqxtn_vector(Emission& e) { return narrow_vector(e, "uqxtn"); }
bool emit_sqxtun_vector(Emission& e) { return narrow_vector(e, "sqxtun"); }
bool emit_sqxtn_scalar(Emission& e) { return narrow_scalar(e, "sqxtn"); }
bool emit_uqxtn_scalar(Emission& e) { return narrow_scalar(e, "uqxtn"); }
bool emit_sqxtun_scalar(Emission& e) { return narrow_scalar(e, "sqxtun"); }

// SHLL: USHLL by the element size (the extension is shifted out).
bool emit_shll_vector(Emission& e) {
    const uint32_t size = field::vsize(e.word);
    if (size == 3) return false;
    const uint32_t bits = element_bits(size);
    // The element width is passed twice, first as bits and then as the shift: bytes give 8, rd,
    // rn, 8, 8, Q. shift_long stops at bits - 1, so this is the case that needs the ushll helper
    // to accept a shift equal to the width.
    call(e, "ushll", {bits, rd(e), rn(e), bits, 64 / bits, field::q(e.word)});
    return true;
}

// Across lanes and scalar pairwise.
bool emit_saddlv(Emission& e) { return across(e, "saddlv"); }
bool emit_uaddlv(Emission& e) { return across(e, "uaddlv"); }
bool emit_smaxv(Emission& e) { return across(e, "smaxv"); }
bool emit_sminv(Emission& e) { return across(e, "sminv"); }
bool emit_umaxv(Emission& e) { return across(e, "umaxv"); }
bool emit_uminv(Emission& e) { return across(e, "uminv"); }
bool emit_addv(Emission& e) { return across(e, "addv"); }

// The instruction adds the two doublewords of rn into one, so there is no width or count to pass.
bool emit_addp_scalar(Emission& e) {
    call(e, "addp_scalar", {rd(e), rn(e)});
    return true;
}

// Dot product: four byte products per 32-bit lane.
bool emit_sdot_vector(Emission& e) {
    // The -1 fills the position where element_dot in emit_simd_move.cpp passes an index from 0 to
    // 3, and so marks the form without an indexed element. The count is of 32-bit result lanes,
    // and the last argument is 1 for signed.
    call(e, "dot", {rd(e), rn(e), rm(e), -1, field::q(e.word) ? 4 : 2, 1});
    return true;
}
bool emit_udot_vector(Emission& e) {
    call(e, "dot", {rd(e), rn(e), rm(e), -1, field::q(e.word) ? 4 : 2, 0});
    return true;
}

}  // namespace tw::a64

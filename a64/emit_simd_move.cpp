// Advanced SIMD element moves and immediates: copy (DUP, INS, UMOV, SMOV),
// permutes, EXT, table lookups, modified immediates, shifts by immediate and
// multiplies by element, and the cryptographic extension.

#include <bit>

#include "a64/emit_simd.h"

namespace tw::a64 {
namespace {

using namespace simd;

// The copy class's imm5: element size from its lowest set bit, index above it.
struct Element {
    // Base-2 logarithm of the element's bytes, 0 to 3. Callers compare it with 3 to find
    // doublewords.
    uint32_t size;
    uint32_t bits;
    // Lane number counted in elements of this size, from 0 to 15 for bytes down to 0 or 1 for
    // doublewords.
    uint32_t index;
};

std::optional<Element> element_of(uint32_t word) {
    const uint32_t imm5 = field::imm5(word);
    // Refuses 0 and 16, where none of the four low bits names a size. This also keeps size at 3 or
    // less, so the shifts below stay in range; countr_zero of 0 would give 32.
    if ((imm5 & 15) == 0) return std::nullopt;
    const auto size = static_cast<uint32_t>(std::countr_zero(imm5));
    // The index starts just above the marker bit. For imm5 = 0b01010 the lowest set bit is 1, so
    // size is 1, bits is 16 and the index is 0b01010 >> 2 = 2.
    return Element{size, element_bits(size), imm5 >> (size + 1)};
}

// part is 0 for the first instruction of a pair and 1 for the second, so UZP1 and UZP2 share a
// helper. The 64-bit element with Q=0 is refused by vector_shape.
bool permute(Emission& e, std::string_view helper, uint32_t part) {
    const auto shape = vector_shape(e.word, BHSD);
    if (!shape) return false;
    call(e, helper, {shape->bits, rd(e), rn(e), rm(e), shape->lanes, part});
    return true;
}

bool table(Emission& e, bool tbx) {
    // The length field holds the number of table registers less one, hence the + 1. The count
    // after rm is of index bytes, and the last flag separates TBX, which keeps the destination
    // byte for an out-of-range index, from TBL, which writes zero.
    call(e, "tbl", {rd(e), rn(e), field::table_len(e.word) + 1, rm(e), field::q(e.word) ? 16 : 8, tbx});
    return true;
}

// The architecture's AdvSIMDExpandImm; nothing for the FP16 form.
std::optional<uint64_t> expand_immediate(uint32_t op, uint32_t cmode, uint64_t imm8) {
    // Needs x to fit in 32 bits, or the copies would overlap. The largest byte placement, imm8 <<
    // 24, still does.
    const auto replicate32 = [](uint64_t x) { return x | (x << 32); };
    // The multiplier has a one at the bottom of each halfword, so a 16-bit x is copied four times
    // with no carry between the copies.
    const auto replicate16 = [](uint64_t x) { return x * 0x0001000100010001u; };
    // The low bit of cmode is dropped because in the first six cases it does not affect the value;
    // emit_movi_class uses it to tell ORR and BIC from the moves.
    switch (cmode >> 1) {
        case 0: return replicate32(imm8);
        case 1: return replicate32(imm8 << 8);
        case 2: return replicate32(imm8 << 16);
        case 3: return replicate32(imm8 << 24);
        case 4: return replicate16(imm8);
        case 5: return replicate16(imm8 << 8);
        // These forms shift ones in from below instead of zeros. For imm8 = 0xAB, cmode 12 gives
        // 0x0000ABFF and cmode 13 gives 0x00ABFFFF in each word.
        case 6: return replicate32((cmode & 1) ? (imm8 << 16) | 0xFFFF : (imm8 << 8) | 0xFF);
        default: break;
    }
    // Only cmode 14 and 15 get this far, so an even value means 14, the byte forms.
    if ((cmode & 1) == 0) {
        if (op == 0) return imm8 * 0x0101010101010101u;
        uint64_t bytes = 0;
        // Each bit of imm8 becomes a whole byte of ones or zeros, with bit 0 at the bottom: 0x81
        // gives 0xFF000000000000FF.
        for (uint32_t i = 0; i < 8; ++i) bytes |= ((imm8 >> i) & 1) ? uint64_t{0xFF} << (8 * i) : 0;
        return bytes;
    }
    // cmode 15 holds a small floating-point number: a is the sign, b expands into the exponent,
    // and cdefgh supplies the low exponent bits and the top of the fraction.
    const uint64_t a = imm8 >> 7, b = (imm8 >> 6) & 1, cdefgh = imm8 & 0x3F;
    if (op == 0) {
        // Bit 30 is the inverse of b and the next five bits repeat b. For imm8 = 0x70, b is 1 and
        // cdefgh is 0x30, giving 0x3E000000 | 0x01800000 = 0x3F800000, which is 1.0.
        const uint64_t single = (a << 31) | ((b ^ 1) << 30) | ((b ? uint64_t{0x1F} : 0) << 25) | (cdefgh << 19);
        return replicate32(single);
    }
    // The double has a wider exponent, so b is repeated eight times. The same 0x70 gives
    // 0x3FF0000000000000, again 1.0, and no replication is needed as it fills all 64 bits.
    return (a << 63) | ((b ^ 1) << 62) | ((b ? uint64_t{0xFF} : 0) << 54) | (cdefgh << 48);
}

// Shift by immediate. The row fixes the highest set bit of immh (the element
// size); right shifts count down from 2*bits, left shifts up from bits.
struct ShiftImmediate {
    uint32_t bits;
    // From 1 to bits. A right shift by the full width is valid, and helpers must handle it without
    // a plain C shift of that size.
    uint32_t right;
    // From 0 to bits - 1.
    uint32_t left;
};

std::optional<ShiftImmediate> shift_of(uint32_t word) {
    const uint32_t immh = field::immh(word);
    // Zero has no highest set bit to give an element size, and the shift two lines down would get
    // a count of -1.
    if (immh == 0) return std::nullopt;
    const uint32_t bits = 8u << (31 - std::countl_zero(immh));
    const uint32_t amount = (immh << 3) | field::immb(word);
    // The highest bit of immh, moved up by three, equals bits, so amount lies between bits and 2 *
    // bits - 1 and neither subtraction wraps. With immh = 0b0010 and immb = 0b011, bits is 16 and
    // amount 19, giving right 13 or left 3.
    return ShiftImmediate{bits, 2 * bits - amount, amount - bits};
}

// left only chooses which of the two decoded counts is passed; the helper name decides what is
// done with it. A 64-bit element with Q=0 is refused, as vector_shape does for other classes.
bool shift_vector(Emission& e, std::string_view helper, bool left) {
    const auto shift = shift_of(e.word);
    if (!shift || (shift->bits == 64 && field::q(e.word) == 0)) return false;
    call(e, helper, {shift->bits, rd(e), rn(e), left ? shift->left : shift->right,
                     (field::q(e.word) ? 128 : 64) / shift->bits});
    return true;
}

// One lane whatever the width, so the Q test of shift_vector does not apply.
bool shift_scalar(Emission& e, std::string_view helper, bool left) {
    const auto shift = shift_of(e.word);
    if (!shift) return false;
    call(e, helper, {shift->bits, rd(e), rn(e), left ? shift->left : shift->right, 1});
    return true;
}

// Narrowing right shifts: bits is the narrow (destination) element.
bool shift_narrow(Emission& e, std::string_view helper, bool scalar) {
    const auto shift = shift_of(e.word);
    // The source elements are twice as wide as bits, so a 64-bit result would need a 128-bit
    // source.
    if (!shift || shift->bits == 64) return false;
    if (scalar) {
        // A scalar is one lane written to the lower half, in the same argument positions as the
        // vector call.
        call(e, helper, {shift->bits, rd(e), rn(e), shift->right, 1, 0});
    } else {
        call(e, helper, {shift->bits, rd(e), rn(e), shift->right, 64 / shift->bits, field::q(e.word)});
    }
    return true;
}

bool shift_long(Emission& e, std::string_view helper) {
    const auto shift = shift_of(e.word);
    if (!shift || shift->bits == 64) return false;
    // Here bits is the source element and the results are twice as wide. Q picks the half that is
    // read. A count of 0 is valid and leaves a plain sign or zero extension.
    call(e, helper, {shift->bits, rd(e), rn(e), shift->left, 64 / shift->bits, field::q(e.word)});
    return true;
}

// By element: halfwords index H:L:M with Vm limited to V0-V15, words H:L.
struct ByElement {
    uint32_t bits;
    // Register number of the vector holding the element, not the M bit, which goes into the index
    // for halfwords.
    uint32_t m;
    uint32_t index;
};

std::optional<ByElement> by_element(uint32_t word) {
    const uint32_t h = field::index_h(word), l = field::index_l(word), m = field::index_m(word);
    switch (field::vsize(word)) {
        // M serves as the lowest index bit, which leaves four bits for the register. H=1, L=0, M=1
        // selects lane 5 of eight.
        case 1: return ByElement{16, field::rm_low4(word), (h << 2) | (l << 1) | m};
        // Words need two index bits, so M stays part of the register number and all 32 registers
        // can be named. H=1, L=1 selects lane 3.
        case 2: return ByElement{32, field::rm(word), (h << 1) | l};
        default: return std::nullopt;
    }
}

bool element_same(Emission& e, std::string_view helper, bool scalar) {
    const auto element = by_element(e.word);
    if (!element) return false;
    const uint32_t lanes = scalar ? 1 : (field::q(e.word) ? 128 : 64) / element->bits;
    // The text is built with put because the _elem suffix has to be joined to the helper name
    // before the bracket, and call takes a single name.
    put(e.code, "hv_v_", helper, "_elem(s, ", element->bits, ", ", rd(e), ", ", rn(e), ", ", element->m, ", ",
        element->index, ", ", lanes, ");\n");
    return true;
}

bool element_long(Emission& e, std::string_view helper, bool scalar) {
    const auto element = by_element(e.word);
    if (!element) return false;
    // Results are twice the element width, so a full register holds 64 / bits of them: 4 for
    // halfwords, 2 for words. Q does not change that count but picks the half of rn that is read.
    const uint32_t lanes = scalar ? 1 : 64 / element->bits;
    const uint32_t part = scalar ? 0 : field::q(e.word);
    put(e.code, "hv_v_", helper, "_elem(s, ", element->bits, ", ", rd(e), ", ", rn(e), ", ", element->m, ", ",
        element->index, ", ", lanes, ", ", part, ");\n");
    return true;
}

bool element_dot(Emission& e, bool is_signed) {
    if (field::vsize(e.word) != 2) return false;
    // The index counts groups of four bytes, 0 to 3, and every result lane uses the same group of
    // rm. It takes the position where the non-indexed form passes -1.
    const uint32_t index = (field::index_h(e.word) << 1) | field::index_l(e.word);
    call(e, "dot", {rd(e), rn(e), rm(e), index, field::q(e.word) ? 4 : 2, is_signed});
    return true;
}

}  // namespace

// Copy.
bool emit_dup_element_scalar(Emission& e) {
    const auto element = element_of(e.word);
    if (!element) return false;
    // rd gets a single lane, so a doubleword element is valid whatever Q holds.
    call(e, "dup_elem", {element->bits, rd(e), rn(e), element->index, 1});
    return true;
}

bool emit_dup_element_vector(Emission& e) {
    const auto element = element_of(e.word);
    const uint32_t q = field::q(e.word);
    // One doubleword in a 64-bit vector is a reserved arrangement, so it is refused before the
    // lane count is worked out.
    if (!element || (element->size == 3 && q == 0)) return false;
    call(e, "dup_elem", {element->bits, rd(e), rn(e), element->index, (q ? 128 : 64) / element->bits});
    return true;
}

bool emit_dup_general(Emission& e) {
    const auto element = element_of(e.word);
    const uint32_t q = field::q(e.word);
    if (!element || (element->size == 3 && q == 0)) return false;
    // The source is a general register, whose text comes from x_read, so call with its integer
    // arguments does not fit. The 64-bit read is requested only for doubleword elements.
    put(e.code, "hv_v_dup_x(s, ", element->bits, ", ", rd(e), ", ", x_read(field::rn(e.word), element->size == 3),
        ", ", (q ? 128 : 64) / element->bits, ");\n");
    return true;
}

// UMOV: W destination for bytes, halfwords and words, X for doublewords.
bool emit_umov(Emission& e) {
    const auto element = element_of(e.word);
    const bool is64 = field::q(e.word) != 0;
    // Q must be set exactly when the element is a doubleword; a byte with Q=1 or a doubleword with
    // Q=0 is refused.
    if (!element || (element->size == 3) != is64) return false;
    std::string value;
    // The lane is read inline rather than through a helper. For rn 3, halfwords and index 2 the
    // text is s->vreg[3].u16[2].
    put(value, "s->vreg[", rn(e), "].u", element->bits, '[', element->index, ']');
    put_x_write(e.code, field::rd(e.word), is64, value);
    return true;
}

// SMOV: sign-extends bytes and halfwords to W or X, words to X.
bool emit_smov(Emission& e) {
    const auto element = element_of(e.word);
    const bool is64 = field::q(e.word) != 0;
    // A doubleword has nothing to extend, and a word moved to W would not be extended either, so
    // both are refused.
    if (!element || element->size == 3 || (element->size == 2 && !is64)) return false;
    std::string value;
    // The signed lane view makes the cast do the sign extension, to the width of the destination:
    // a byte 0x80 becomes 0xFFFFFF80 for W and 0xFFFFFFFFFFFFFF80 for X.
    put(value, is64 ? "(uint64_t)" : "(uint32_t)", "s->vreg[", rn(e), "].i", element->bits, '[', element->index, ']');
    put_x_write(e.code, field::rd(e.word), is64, value);
    return true;
}

bool emit_ins_general(Emission& e) {
    const auto element = element_of(e.word);
    if (!element) return false;
    // The index names the lane of rd to replace, so no lane count is passed.
    put(e.code, "hv_v_ins_x(s, ", element->bits, ", ", rd(e), ", ", element->index, ", ",
        x_read(field::rn(e.word), element->size == 3), ");\n");
    return true;
}

bool emit_ins_element(Emission& e) {
    const auto element = element_of(e.word);
    if (!element) return false;
    // imm5 gives the size and the destination lane, imm4 the source lane with its low size bits
    // ignored. For halfwords imm4 = 0b0110 selects source lane 3.
    call(e, "ins_elem", {element->bits, rd(e), element->index, rn(e), field::imm4(e.word) >> element->size});
    return true;
}

// Permute, extract, table lookup.
bool emit_uzp1(Emission& e) { return permute(e, "uzp", 0); }
bool emit_uzp2(Emission& e) { return permute(e, "uzp", 1); }
bool emit_trn1(Emission& e) { return permute(e, "trn", 0); }
bool emit_trn2(Emission& e) { return permute(e, "trn", 1); }
bool emit_zip1(Emission& e) { return permute(e, "zip", 0); }
bool emit_zip2(Emission& e) { return permute(e, "zip", 1); }

bool emit_ext(Emission& e) {
    const uint32_t q = field::q(e.word), position = field::imm4(e.word);
    // position is a byte offset into the joined sources, and a 64-bit vector has only bytes 0 to 7
    // to start from.
    if (q == 0 && position >= 8) return false;
    call(e, "ext", {rd(e), rn(e), rm(e), position, q ? 16 : 8});
    return true;
}

bool emit_tbl(Emission& e) { return table(e, false); }
bool emit_tbx(Emission& e) { return table(e, true); }

// MOVI, MVNI, ORR, BIC, FMOV (vector, immediate).
bool emit_movi_class(Emission& e) {
    const uint32_t q = field::q(e.word), op = field::u(e.word), cmode = field::cmode(e.word);
    // Refused before expansion, because expand_immediate returns a value on each of its paths and
    // would not stop this form itself.
    if (field::o2(e.word) != 0) return false;
    // This is the double-precision FMOV, which exists only for a full 128-bit register.
    if (cmode == 15 && op == 1 && q == 0) return false;
    const uint64_t imm8 = (field::abc(e.word) << 5) | field::defgh(e.word);
    const auto imm = expand_immediate(op, cmode, imm8);
    if (!imm) return false;
    // ORR and BIC are the odd cmodes below 12; MVNI inverts the rest of op 1 below 14.
    const bool bitwise = cmode < 12 && (cmode & 1) != 0;
    if (bitwise) {
        // BIC is emitted as an AND with the complement. An imm8 of 0x0F at cmode 1 expands to
        // 0x0000000F0000000F, and the AND gets 0xFFFFFFF0FFFFFFF0.
        put(e.code, op ? "hv_v_and_imm(s, " : "hv_v_orr_imm(s, ", rd(e), ", ", Hex{op ? ~*imm : *imm}, ", ", q,
            ");\n");
    } else {
        // With op 1, cmode 14 is the byte mask and 15 the double, and both are already complete
        // after expansion. Inverting them would give the wrong constant.
        const bool invert = op == 1 && cmode < 14;
        put(e.code, "hv_v_movi(s, ", rd(e), ", ", Hex{invert ? ~*imm : *imm}, ", ", q, ");\n");
    }
    return true;
}

// Shift by immediate, vector rows per element size.
#define SHIFT_VECTOR(mnemonic, helper, left)                                                            \
    bool emit_##mnemonic##_vector_b(Emission& e) { return shift_vector(e, helper, left); }             \
    bool emit_##mnemonic##_vector_h(Emission& e) { return shift_vector(e, helper, left); }             \
    bool emit_##mnemonic##_vector_s(Emission& e) { return shift_vector(e, helper, left); }             \
    bool emit_##mnemonic##_vector_d(Emission& e) { return shift_vector(e, helper, left); }
// The four emitters of a row share one body, since shift_of finds the width again from immh. The
// _imm names keep the immediate shifts apart from the register shifts in emit_simd.cpp, such as
// emit_sqshl_vector.
SHIFT_VECTOR(sshr, "sshr", false)
SHIFT_VECTOR(ssra, "ssra", false)
SHIFT_VECTOR(srshr, "srshr", false)
SHIFT_VECTOR(srsra, "srsra", false)
SHIFT_VECTOR(shl, "shl", true)
SHIFT_VECTOR(sqshl_imm, "sqshl_imm", true)
SHIFT_VECTOR(ushr, "ushr", false)
SHIFT_VECTOR(usra, "usra", false)
SHIFT_VECTOR(urshr, "urshr", false)
SHIFT_VECTOR(ursra, "ursra", false)
SHIFT_VECTOR(sri, "sri", false)
SHIFT_VECTOR(sli, "sli", true)
SHIFT_VECTOR(sqshlu, "sqshlu", true)
SHIFT_VECTOR(uqshl_imm, "uqshl_imm", true)
#undef SHIFT_VECTOR

#define SHIFT_NARROW(mnemonic)                                                                          \
    bool emit_##mnemonic##_vector_b(Emission& e) { return shift_narrow(e, #mnemonic, false); }         \
    bool emit_##mnemonic##_vector_h(Emission& e) { return shift_narrow(e, #mnemonic, false); }         \
    bool emit_##mnemonic##_vector_s(Emission& e) { return shift_narrow(e, #mnemonic, false); }
SHIFT_NARROW(shrn)
SHIFT_NARROW(rshrn)
SHIFT_NARROW(sqshrn)
SHIFT_NARROW(sqrshrn)
SHIFT_NARROW(sqshrun)
SHIFT_NARROW(sqrshrun)
SHIFT_NARROW(uqshrn)
SHIFT_NARROW(uqrshrn)
#undef SHIFT_NARROW

#define SHIFT_LONG(mnemonic)                                                                            \
    bool emit_##mnemonic##_vector_b(Emission& e) { return shift_long(e, #mnemonic); }                  \
    bool emit_##mnemonic##_vector_h(Emission& e) { return shift_long(e, #mnemonic); }                  \
    bool emit_##mnemonic##_vector_s(Emission& e) { return shift_long(e, #mnemonic); }
SHIFT_LONG(sshll)
SHIFT_LONG(ushll)
#undef SHIFT_LONG

#define SHIFT_SCALAR(mnemonic, helper, left) \
    bool emit_##mnemonic##_scalar(Emission& e) { return shift_scalar(e, helper, left); }
SHIFT_SCALAR(sshr, "sshr", false)
SHIFT_SCALAR(ssra, "ssra", false)
SHIFT_SCALAR(srshr, "srshr", false)
SHIFT_SCALAR(srsra, "srsra", false)
SHIFT_SCALAR(shl, "shl", true)
SHIFT_SCALAR(sqshl_imm, "sqshl_imm", true)
SHIFT_SCALAR(ushr, "ushr", false)
SHIFT_SCALAR(usra, "usra", false)
SHIFT_SCALAR(urshr, "urshr", false)
SHIFT_SCALAR(ursra, "ursra", false)
SHIFT_SCALAR(sri, "sri", false)
SHIFT_SCALAR(sli, "sli", true)
SHIFT_SCALAR(sqshlu, "sqshlu", true)
SHIFT_SCALAR(uqshl_imm, "uqshl_imm", true)
#undef SHIFT_SCALAR

bool emit_sqshrn_scalar(Emission& e) { return shift_narrow(e, "sqshrn", true); }
// The true flag makes shift_narrow use one lane and ignore Q.
bool emit_sqrshrn_scalar(Emission& e) { return shift_narrow(e, "sqrshrn", true); }
bool emit_sqshrun_scalar(Emission& e) { return shift_narrow(e, "sqshrun", true); }
bool emit_sqrshrun_scalar(Emission& e) { return shift_narrow(e, "sqrshrun", true); }
bool emit_uqshrn_scalar(Emission& e) { return shift_narrow(e, "uqshrn", true); }
bool emit_uqrshrn_scalar(Emission& e) { return shift_narrow(e, "uqrshrn", true); }

// Multiply by element.
bool emit_mul_element(Emission& e) { return element_same(e, "mul", false); }
bool emit_mla_element(Emission& e) { return element_same(e, "mla", false); }
bool emit_mls_element(Emission& e) { return element_same(e, "mls", false); }
bool emit_sqdmulh_element(Emission& e) { return element_same(e, "sqdmulh", false); }
bool emit_sqrdmulh_element(Emission& e) { return element_same(e, "sqrdmulh", false); }
bool emit_sqrdmlah_element(Emission& e) { return element_same(e, "sqrdmlah", false); }
bool emit_sqrdmlsh_element(Emission& e) { return element_same(e, "sqrdmlsh", false); }
// The scalar forms use the same helpers with one lane; the index still comes from the H, L and M
// bits.
bool emit_sqdmulh_element_scalar(Emission& e) { return element_same(e, "sqdmulh", true); }
bool emit_sqrdmulh_element_scalar(Emission& e) { return element_same(e, "sqrdmulh", true); }
bool emit_sqrdmlah_element_scalar(Emission& e) { return element_same(e, "sqrdmlah", true); }
bool emit_sqrdmlsh_element_scalar(Emission& e) { return element_same(e, "sqrdmlsh", true); }
bool emit_smlal_element(Emission& e) { return element_long(e, "smlal", false); }
bool emit_smlsl_element(Emission& e) { return element_long(e, "smlsl", false); }
bool emit_smull_element(Emission& e) { return element_long(e, "smull", false); }
bool emit_umlal_element(Emission& e) { return element_long(e, "umlal", false); }
bool emit_umlsl_element(Emission& e) { return element_long(e, "umlsl", false); }
bool emit_umull_element(Emission& e) { return element_long(e, "umull", false); }
bool emit_sqdmlal_element(Emission& e) { return element_long(e, "sqdmlal", false); }
bool emit_sqdmlsl_element(Emission& e) { return element_long(e, "sqdmlsl", false); }
bool emit_sqdmull_element(Emission& e) { return element_long(e, "sqdmull", false); }
bool emit_sqdmlal_element_scalar(Emission& e) { return element_long(e, "sqdmlal", true); }
bool emit_sqdmlsl_element_scalar(Emission& e) { return element_long(e, "sqdmlsl", true); }
bool emit_sqdmull_element_scalar(Emission& e) { return element_long(e, "sqdmull", true); }
bool emit_sdot_element(Emission& e) { return element_dot(e, true); }
bool emit_udot_element(Emission& e) { return element_dot(e, false); }

// Cryptographic extension.
bool emit_aese(Emission& e) { return call(e, "aes_round", {rd(e), rn(e), 0}), true; }
// The last argument is the direction, 0 to encrypt and 1 to decrypt, here and in the column
// mixing. call returns nothing, so the comma expression supplies the true result; these emitters
// refuse no encoding.
bool emit_aesd(Emission& e) { return call(e, "aes_round", {rd(e), rn(e), 1}), true; }
bool emit_aesmc(Emission& e) { return call(e, "aes_mix", {rd(e), rn(e), 0}), true; }
bool emit_aesimc(Emission& e) { return call(e, "aes_mix", {rd(e), rn(e), 1}), true; }
bool emit_sha1c(Emission& e) { return call(e, "sha1_hash", {rd(e), rn(e), rm(e), 0}), true; }
// The last argument picks the round function: 0 for choose, 1 for parity, 2 for majority.
bool emit_sha1p(Emission& e) { return call(e, "sha1_hash", {rd(e), rn(e), rm(e), 1}), true; }
bool emit_sha1m(Emission& e) { return call(e, "sha1_hash", {rd(e), rn(e), rm(e), 2}), true; }
bool emit_sha1su0(Emission& e) { return call(e, "sha1su0", {rd(e), rn(e), rm(e)}), true; }
bool emit_sha256h(Emission& e) { return call(e, "sha256_hash", {rd(e), rn(e), rm(e), 1}), true; }
// 0 asks for the second half of the hash state, where SHA256H passes 1.
bool emit_sha256h2(Emission& e) { return call(e, "sha256_hash", {rd(e), rn(e), rm(e), 0}), true; }
bool emit_sha256su1(Emission& e) { return call(e, "sha256su1", {rd(e), rn(e), rm(e)}), true; }
bool emit_sha1h(Emission& e) { return call(e, "sha1h", {rd(e), rn(e)}), true; }
bool emit_sha1su1(Emission& e) { return call(e, "sha1su1", {rd(e), rn(e)}), true; }
bool emit_sha256su0(Emission& e) { return call(e, "sha256su0", {rd(e), rn(e)}), true; }
bool emit_sha512h(Emission& e) { return call(e, "sha512h", {rd(e), rn(e), rm(e)}), true; }
bool emit_sha512h2(Emission& e) { return call(e, "sha512h2", {rd(e), rn(e), rm(e)}), true; }
bool emit_sha512su0(Emission& e) { return call(e, "sha512su0", {rd(e), rn(e)}), true; }
bool emit_sha512su1(Emission& e) { return call(e, "sha512su1", {rd(e), rn(e), rm(e)}), true; }
bool emit_rax1(Emission& e) { return call(e, "rax1", {rd(e), rn(e), rm(e)}), true; }
// EOR3 and BCAX have three sources, and the third register comes from the ra field.
bool emit_eor3(Emission& e) { return call(e, "eor3", {rd(e), rn(e), rm(e), field::ra(e.word)}), true; }
bool emit_bcax(Emission& e) { return call(e, "bcax", {rd(e), rn(e), rm(e), field::ra(e.word)}), true; }
// The fourth argument is a rotate count from the instruction, not a register number as in EOR3 and
// BCAX.
bool emit_xar(Emission& e) { return call(e, "xar", {rd(e), rn(e), rm(e), field::imm6(e.word)}), true; }

}  // namespace tw::a64

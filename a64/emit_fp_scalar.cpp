// Scalar floating point: data processing with one, two and three sources,
// compares, conditional compare and select, immediates, and conversions
// to and from general registers. Half precision appears only where the base
// architecture has it: FCVT between half and single or double.

#include "a64/emit.h"
#include "a64/emit_fp.h"

namespace tw::a64 {

namespace fp {

// Register 5 at width s is spelled s->vreg[5].u32[0]. The text is the element's raw bits, which is
// also the form in which the helpers receive and return FP values.
std::string element0(uint32_t r, Width w) {
    std::string text;
    put(text, "s->vreg[", r, "].u", width_bits(w), "[0]");
    return text;
}

// The cast to an unsigned type of the width zero-extends into u64[0], so a single also clears bits
// 32 to 63. The value is wrapped in parentheses because it may be a conditional expression, of
// which a bare cast would catch the first operand alone. It is evaluated in the first statement,
// before u64[1] is cleared, so it may read either half of register d itself.
void put_scalar_write(std::string& out, uint32_t d, Width w, std::string_view value) {
    put(out, "s->vreg[", d, "].u64[0] = (uint", width_bits(w), "_t)(", value, ");\ns->vreg[", d, "].u64[1] = 0;\n");
}

std::string_view rounding_name(Rounding mode) {
    switch (mode) {
        case Rounding::n: return "HV_ROUND_N";
        case Rounding::p: return "HV_ROUND_P";
        case Rounding::m: return "HV_ROUND_M";
        case Rounding::z: return "HV_ROUND_Z";
        case Rounding::a: return "HV_ROUND_A";
        case Rounding::odd: return "HV_ROUND_ODD";
        case Rounding::fpcr: return "HV_ROUND_FPCR";
    }
    return {};
}

std::string_view int_kind(bool is64, bool is_unsigned) {
    if (is64) return is_unsigned ? "HV_INT_U64" : "HV_INT_S64";
    return is_unsigned ? "HV_INT_U32" : "HV_INT_S32";
}

}  // namespace fp

namespace {

using fp::Width;
namespace fpfield = fp::fpfield;

using fp::Rounding;

// ftype 00 is single, 01 double; 11 half (FCVT only); 10 is unallocated.
bool arithmetic_width(uint32_t word, Width& w) {
    switch (field::ftype(word)) {
        case 0: w = Width::s; return true;
        case 1: w = Width::d; return true;
        // Here w stays unset, so a caller must test the result before using it. Half precision is
        // refused together with the unallocated value.
        default: return false;
    }
}

// Width s with name "abs" on register 1 gives hv_f32_abs(s, s->vreg[1].u32[0]). The state goes
// first in each helper call built this way.
std::string call1(Width w, std::string_view name, const std::string& a) {
    std::string text;
    put(text, fp::helper_prefix(w), name, "(s, ", a, ')');
    return text;
}

std::string call2(Width w, std::string_view name, const std::string& a, const std::string& b) {
    std::string text;
    put(text, fp::helper_prefix(w), name, "(s, ", a, ", ", b, ')');
    return text;
}

// Flips the sign bit of the raw pattern without doing arithmetic, so zeros and NaNs change sign
// like other values. The parentheses keep the low-precedence ^ together wherever the text is
// placed.
std::string negated(Width w, const std::string& value) {
    std::string text;
    put(text, '(', value, " ^ ", fp::sign_constant(w), ')');
    return text;
}

// The target uses the ftype encoding, so one pair of tables serves both ends. From single (0) to
// double (1) the value becomes hv_f32_to_f64(s, ...), read as u32 and written as u64.
bool emit_precision_conversion(Emission& e, uint32_t target) {
    const uint32_t source = field::ftype(e.word);
    // Value 2 is refused on both sides, so entry 2 of the tables below is a filler that is not
    // read. A conversion to the same width is not an instruction.
    if (source == 2 || target == 2 || source == target) return false;
    static constexpr Width kWidths[] = {Width::s, Width::d, Width::d, Width::h};
    static constexpr std::string_view kNames[] = {"f32", "f64", "", "f16"};
    const Width from = kWidths[source];
    const Width to = kWidths[target];
    std::string value;
    put(value, "hv_", kNames[source], "_to_", kNames[target], "(s, ", fp::element0(field::rn(e.word), from), ')');
    fp::put_scalar_write(e.code, field::rd(e.word), to, value);
    return true;
}

}  // namespace

bool emit_fp_dp1(Emission& e) {
    const uint32_t opcode = fpfield::dp1_opcode(e.word);
    // The low two bits of these opcodes are the destination's ftype: 4 is single, 5 double and 7
    // half. They branch off before arithmetic_width, which would refuse a half-precision source.
    // Opcode 6 would name the unallocated type and falls to the default below.
    if (opcode == 4 || opcode == 5 || opcode == 7) return emit_precision_conversion(e, opcode & 3);
    Width w;
    if (!arithmetic_width(e.word, w)) return false;
    const std::string a = fp::element0(field::rn(e.word), w);
    std::string value;
    switch (opcode) {
        case 0: value = a; break;
        case 1: value = call1(w, "abs", a); break;
        case 2: value = call1(w, "neg", a); break;
        case 3: value = call1(w, "sqrt", a); break;
        case 8: case 9: case 10: case 11: case 12: case 14: case 15: {
            // FRINTN, P, M, Z, A, (opcode 13 is not decoded), X, I.
            static constexpr Rounding kModes[] = {Rounding::n, Rounding::p,    Rounding::m,    Rounding::z,
                                                  Rounding::a, Rounding::n,    Rounding::fpcr, Rounding::fpcr};
            // The list is indexed from opcode 8, so 12 picks entry 4, rounding mode a. Entry 5
            // fills the gap of opcode 13, which has no case label. Opcodes 14 and 15 both round by
            // FPCR and so give the same text.
            put(value, fp::helper_prefix(w), "rint(s, ", a, ", ", fp::rounding_name(kModes[opcode - 8]), ')');
            break;
        }
        default: return false;
    }
    fp::put_scalar_write(e.code, field::rd(e.word), w, value);
    return true;
}

bool emit_fp_dp2(Emission& e) {
    static constexpr std::string_view kNames[] = {"mul", "div", "add", "sub", "max", "min", "maxnm", "minnm", "nmul"};
    const uint32_t opcode = fpfield::dp2_opcode(e.word);
    Width w;
    // The position in kNames is the opcode, so the size test refuses 9 to 15 before the table is
    // read.
    if (opcode >= std::size(kNames) || !arithmetic_width(e.word, w)) return false;
    fp::put_scalar_write(e.code, field::rd(e.word), w,
                         call2(w, kNames[opcode], fp::element0(field::rn(e.word), w), fp::element0(field::rm(e.word), w)));
    return true;
}

// FMADD, FMSUB, FNMADD, FNMSUB: FPMulAdd with the manual's operand
// negations, applied before the NaN rules so negated NaNs keep the flip.
bool emit_fp_dp3(Emission& e) {
    Width w;
    if (!arithmetic_width(e.word, w)) return false;
    // The pair o1:o0 gives four forms: 00 is a + n * m, 01 is a - n * m, 10 is -a - n * m and 11
    // is -a + n * m.
    const bool negate_addend = fpfield::o1(e.word) != 0;
    const bool negate_product = fpfield::o1(e.word) != fpfield::o0(e.word);
    std::string addend = fp::element0(field::ra(e.word), w);
    std::string multiplicand = fp::element0(field::rn(e.word), w);
    if (negate_addend) addend = negated(w, addend);
    // The product is negated through one factor before the fused operation, so there is still a
    // single rounding.
    if (negate_product) multiplicand = negated(w, multiplicand);
    std::string value;
    put(value, fp::helper_prefix(w), "fma(s, ", addend, ", ", multiplicand, ", ", fp::element0(field::rm(e.word), w), ')');
    fp::put_scalar_write(e.code, field::rd(e.word), w, value);
    return true;
}

// FCMP, FCMPE (the signalling form differs only in FPSR): opc<0> compares
// with +0.0.
bool emit_fp_compare(Emission& e) {
    Width w;
    if (!arithmetic_width(e.word, w)) return false;
    // In the zero form the rm field is ignored, and the text "0" is the bit pattern of +0.0, since
    // the helper takes raw bits.
    const bool with_zero = (fpfield::compare_opc(e.word) & 1) != 0;
    const std::string b = with_zero ? std::string{"0"} : fp::element0(field::rm(e.word), w);
    // The cmp helper's result is passed on as the NZCV value. The two compare forms come out as
    // the same text.
    put(e.code, "hv_set_nzcv(", flags_written(), ", ", call2(w, "cmp", fp::element0(field::rn(e.word), w), b), ");\n");
    return true;
}

bool emit_fp_ccmp(Emission& e) {
    Width w;
    if (!arithmetic_width(e.word, w)) return false;
    // The condition is evaluated as part of the helper's argument, so it sees the old flags before
    // hv_set_nzcv replaces them. When it is false, no compare runs and the immediate from the word
    // becomes the new flags.
    const std::string condition = condition_expression(field::cond(e.word));
    const std::string flags = flags_written();
    put(e.code, "hv_set_nzcv(", flags, ", ", condition, " ? ",
        call2(w, "cmp", fp::element0(field::rn(e.word), w), fp::element0(field::rm(e.word), w)), " : ",
        field::nzcv(e.word), "u);\n");
    return true;
}

bool emit_fp_csel(Emission& e) {
    Width w;
    if (!arithmetic_width(e.word, w)) return false;
    std::string value;
    // The chosen element is copied as bits without a helper, so a NaN arrives unchanged. The write
    // below puts the whole conditional in parentheses before casting it.
    put(value, condition_expression(field::cond(e.word)), " ? ", fp::element0(field::rn(e.word), w), " : ",
        fp::element0(field::rm(e.word), w));
    fp::put_scalar_write(e.code, field::rd(e.word), w, value);
    return true;
}

// FMOV (scalar, immediate): VFPExpandImm.
bool emit_fp_imm(Emission& e) {
    Width w;
    if (!arithmetic_width(e.word, w)) return false;
    // For imm8 = 0x70 the sign is 0, b6 is 1 and low is 0x30. The single is then 0x3E000000 |
    // (0x30 << 19) = 0x3F800000, which is 1.0. With imm8 = 0 the constant 0x40000000 stands alone,
    // which is 2.0.
    const uint64_t imm8 = fpfield::imm8(e.word);
    const uint64_t sign = imm8 >> 7;
    const uint64_t b6 = (imm8 >> 6) & 1;
    const uint64_t low = imm8 & 0x3F;  // exponent<1:0> and fraction<3:0>
    // sign, NOT(b6), b6 repeated to fill the exponent, imm8<5:0>, zeros.
    switch (w) {
        case Width::h:
            fp::put_scalar_write(e.code, field::rd(e.word), w,
                                 constant32(static_cast<uint32_t>((sign << 15) | (b6 ? 0x3000u : 0x4000u) | (low << 6))));
            return true;
        case Width::s:
            fp::put_scalar_write(e.code, field::rd(e.word), w,
                                 constant32(static_cast<uint32_t>((sign << 31) | (b6 ? 0x3E000000u : 0x40000000u) | (low << 19))));
            return true;
        case Width::d:
            fp::put_scalar_write(e.code, field::rd(e.word), w,
                                 constant64((sign << 63) | (b6 ? UINT64_C(0x3FC0000000000000) : UINT64_C(0x4000000000000000)) |
                                            (low << 48)));
            return true;
    }
    return false;
}

// SCVTF, UCVTF, FCVTZS, FCVTZU with fbits = 64 - scale fraction bits.
bool emit_fp_fixed(Emission& e) {
    Width w;
    if (!arithmetic_width(e.word, w)) return false;
    const bool is64 = field::sf(e.word) != 0;
    const uint32_t scale = field::scale(e.word);
    // A 32-bit integer allows at most 32 fraction bits, so a W form needs a scale of 32 or more.
    // An X form takes the whole range, from scale 63 for 1 bit to scale 0 for 64 bits.
    if (!is64 && scale < 32) return false;
    const unsigned fbits = 64 - scale;
    // rmode and opcode are joined into five bits, so one switch checks both. The lowest bit of
    // each accepted value says whether the integer is unsigned.
    const uint32_t rmode_opcode = (field::rmode(e.word) << 3) | field::opcode3(e.word);
    const uint32_t rd = field::rd(e.word), rn = field::rn(e.word);
    switch (rmode_opcode) {
        case 0b00010:
        case 0b00011: {
            std::string value;
            // Here rn is a general register and rd a vector register; in the other direction below
            // the two roles are swapped.
            put(value, fp::helper_prefix(w), "from_int(s, ", x_read(rn, is64), ", ", fbits, ", ",
                fp::int_kind(is64, rmode_opcode & 1), ')');
            fp::put_scalar_write(e.code, rd, w, value);
            return true;
        }
        case 0b11000:
        case 0b11001: {
            std::string value;
            put(value, fp::helper_prefix(w), "to_int(s, ", fp::element0(rn, w), ", HV_ROUND_Z, ", fbits, ", ",
                fp::int_kind(is64, rmode_opcode & 1), ')');
            put_x_write(e.code, rd, is64, value);
            return true;
        }
        default: return false;
    }
}

// Conversions between FP and integer registers, and FMOV (general).
bool emit_fp_int(Emission& e) {
    const bool is64 = field::sf(e.word) != 0;
    const uint32_t ftype = field::ftype(e.word);
    const uint32_t rmode = field::rmode(e.word);
    const uint32_t opcode = field::opcode3(e.word);
    const uint32_t rd = field::rd(e.word), rn = field::rn(e.word);
    // The moves are handled before arithmetic_width because the upper-doubleword form uses ftype
    // 2, which that check refuses.
    if (opcode >= 6) {
        // FMOV: W<->S, X<->D, and X<->the upper doubleword of a vector.
        const bool to_fp = opcode == 7;
        // The integer and FP sides must have equal width. The bits are moved as they are, with no
        // conversion helper.
        if (rmode == 0 && ((!is64 && ftype == 0) || (is64 && ftype == 1))) {
            const Width w = is64 ? Width::d : Width::s;
            if (to_fp) {
                fp::put_scalar_write(e.code, rd, w, x_read(rn, is64));
            } else {
                put_x_write(e.code, rd, is64, fp::element0(rn, w));
            }
            return true;
        }
        if (rmode == 1 && is64 && ftype == 2) {
            if (to_fp) {
                // Only the upper doubleword is assigned. put_scalar_write would not do here,
                // because it overwrites the lower half, which this move must keep.
                put(e.code, "s->vreg[", rd, "].u64[1] = ", x_read(rn, true), ";\n");
            } else {
                std::string value;
                put(value, "s->vreg[", rn, "].u64[1]");
                put_x_write(e.code, rd, true, value);
            }
            return true;
        }
        return false;
    }
    Width w;
    if (!arithmetic_width(e.word, w)) return false;
    const bool is_unsigned = (opcode & 1) != 0;
    if (opcode == 2 || opcode == 3) {
        // Integer to FP has no rounding field of its own, so a nonzero rmode is refused and no
        // mode is handed to the helper.
        if (rmode != 0) return false;
        std::string value;
        put(value, fp::helper_prefix(w), "from_int(s, ", x_read(rn, is64), ", 0, ", fp::int_kind(is64, is_unsigned), ')');
        fp::put_scalar_write(e.code, rd, w, value);
        return true;
    }
    Rounding mode;
    if (opcode <= 1) {
        // Here rmode chooses the rounding and opcode bit 0 the signedness: rmode 3 with opcode 1
        // is FCVTZU. The two-bit field cannot run past the four entries.
        static constexpr Rounding kModes[] = {Rounding::n, Rounding::p, Rounding::m, Rounding::z};
        mode = kModes[rmode];
    } else {  // FCVTAS, FCVTAU
        if (rmode != 0) return false;
        mode = Rounding::a;
    }
    std::string value;
    // The 0 after the rounding mode is the count of fraction bits; emit_fp_fixed calls the same
    // helper with a nonzero count.
    put(value, fp::helper_prefix(w), "to_int(s, ", fp::element0(rn, w), ", ", fp::rounding_name(mode), ", 0, ",
        fp::int_kind(is64, is_unsigned), ')');
    put_x_write(e.code, rd, is64, value);
    return true;
}

}  // namespace tw::a64

// Advanced SIMD floating point, vector and scalar forms: three same, two
// register miscellaneous, across lanes, pairwise, by element, and the
// fixed-point conversions of the shift-by-immediate class. Elements are
// single (sz = 0) or double (sz = 1); a vector of doubles needs Q = 1. Vector
// helpers write all 128 bits (a 64-bit vector clears the upper half); scalar
// forms zero everything above the element.

#include "a64/emit.h"
#include "a64/emit_fp.h"

namespace tw::a64 {
namespace {

using fp::Width;
namespace fpfield = fp::fpfield;

using fp::Rounding;

// The sz bit has this meaning in the size<0> position alone. The fixed-point conversions have part
// of immh there and must take their width from fixed_point instead.
Width element_width(uint32_t word) { return fpfield::sz(word) != 0 ? Width::d : Width::s; }

// Lanes of a vector form; false for the unallocated 64-bit vector of doubles.
bool vector_lanes(uint32_t word, unsigned& lanes) {
    const bool q = field::q(word) != 0;
    if (fpfield::sz(word) != 0) {
        lanes = 2;
        // The lane count is set even when the form is refused, so the return value is what callers
        // must go by.
        return q;
    }
    lanes = q ? 4 : 2;
    return true;
}

// "hv_v32_" or "hv_v64_": the lane-loop helpers of a width. Half-precision
// lanes have none (not decoded): their name would not compile rather than
// compute with the wrong width.
std::string_view lane_prefix(Width w) {
    switch (w) {
        case Width::h: return "hv_v16_";
        case Width::s: return "hv_v32_";
        case Width::d: return "hv_v64_";
    }
    return {};
}

// The result is a bare helper name, such as hv_f32_add. Scalar emitters follow it with an argument
// list, while vector emitters pass it as an argument to a lane loop.
std::string helper(Width w, std::string_view name) {
    std::string text;
    put(text, fp::helper_prefix(w), name);
    return text;
}

// Unlike element0 this reaches any lane: register 3, width s, index 2 gives s->vreg[3].u32[2]. The
// index is not checked against the register's size.
std::string lane(uint32_t r, Width w, uint32_t index) {
    std::string text;
    put(text, "s->vreg[", r, "].u", fp::width_bits(w), '[', index, ']');
    return text;
}

// The order matters: emit_fp_vector_three_same uses the value as an index into its list of loop
// names.
enum class Shape : uint8_t { none, binary, pairwise, accumulate };

// A shape of none marks an unallocated combination. Any other entry has a vector form, and the
// flag adds the scalar one.
struct ThreeSame {
    Shape shape;
    std::string_view name;  // the lane helper (hv_f32_<name>)
    bool scalar;            // also has a scalar form
};

// Indexed by U:a:opcode<2:0>.
constexpr ThreeSame kThreeSame[32] = {
    // U = 0, a = 0
    {Shape::binary, "maxnm", false}, {Shape::accumulate, "mla", false}, {Shape::binary, "add", false},
    {Shape::binary, "mulx", true}, {Shape::binary, "cmeq", true}, {Shape::none, "", false},
    {Shape::binary, "max", false}, {Shape::binary, "recps", true},
    // U = 0, a = 1
    {Shape::binary, "minnm", false}, {Shape::accumulate, "mls", false}, {Shape::binary, "sub", false},
    {Shape::none, "", false}, {Shape::none, "", false}, {Shape::none, "", false},
    {Shape::binary, "min", false}, {Shape::binary, "rsqrts", true},
    // U = 1, a = 0
    {Shape::pairwise, "maxnm", false}, {Shape::none, "", false}, {Shape::pairwise, "add", false},
    {Shape::binary, "mul", false}, {Shape::binary, "cmge", true}, {Shape::binary, "acge", true},
    {Shape::pairwise, "max", false}, {Shape::binary, "div", false},
    // U = 1, a = 1
    {Shape::pairwise, "minnm", false}, {Shape::none, "", false}, {Shape::binary, "abd", true},
    {Shape::none, "", false}, {Shape::binary, "cmgt", true}, {Shape::binary, "acgt", true},
    {Shape::pairwise, "min", false}, {Shape::none, "", false},
};

const ThreeSame& three_same_entry(uint32_t word) {
    // The five bits span exactly the 32 entries, so the index needs no range check. FSUB has U =
    // 0, a = 1 and low opcode bits 010, which gives 8 + 2 = 10, the "sub" entry. The opcode's
    // upper two bits take no part.
    const uint32_t index = (field::u(word) << 4) | (fpfield::a(word) << 3) | (fpfield::three_same_opcode(word) & 7);
    return kThreeSame[index];
}

// Two-register miscellaneous, opcodes 11000..11111, indexed by
// U:a:opcode<2:0>. Conversions carry their rounding mode and signedness.
enum class Misc : uint8_t { none, rint, to_int, from_int, unary };

// Which fields count depends on the kind; the others hold fillers. A rounding mode of n on a unary
// or from_int entry, for instance, is not used. The two flags are separate because some operations
// exist in vector form alone and one, recpx, in scalar form alone.
struct MiscEntry {
    Misc kind;
    Rounding mode;          // rint, to_int
    bool is_unsigned;       // to_int, from_int
    std::string_view name;  // unary: the lane helper
    bool vector;
    bool scalar;
};

// The position of an entry is its encoding, so empty combinations need their none entries to keep
// the later ones in place.
constexpr MiscEntry kMisc[32] = {
    // U = 0, a = 0
    {Misc::rint, Rounding::n, false, "", true, false}, {Misc::rint, Rounding::m, false, "", true, false},
    {Misc::to_int, Rounding::n, false, "", true, true}, {Misc::to_int, Rounding::m, false, "", true, true},
    {Misc::to_int, Rounding::a, false, "", true, true}, {Misc::from_int, Rounding::n, false, "", true, true},
    {Misc::none, Rounding::n, false, "", false, false}, {Misc::none, Rounding::n, false, "", false, false},
    // U = 0, a = 1
    {Misc::rint, Rounding::p, false, "", true, false}, {Misc::rint, Rounding::z, false, "", true, false},
    {Misc::to_int, Rounding::p, false, "", true, true}, {Misc::to_int, Rounding::z, false, "", true, true},
    {Misc::unary, Rounding::n, false, "hv_u32_recpe", true, false}, {Misc::unary, Rounding::n, false, "recpe", true, true},
    {Misc::none, Rounding::n, false, "", false, false}, {Misc::unary, Rounding::n, false, "recpx", false, true},
    // U = 1, a = 0
    {Misc::rint, Rounding::a, false, "", true, false}, {Misc::rint, Rounding::fpcr, false, "", true, false},
    {Misc::to_int, Rounding::n, true, "", true, true}, {Misc::to_int, Rounding::m, true, "", true, true},
    {Misc::to_int, Rounding::a, true, "", true, true}, {Misc::from_int, Rounding::n, true, "", true, true},
    {Misc::none, Rounding::n, false, "", false, false}, {Misc::none, Rounding::n, false, "", false, false},
    // U = 1, a = 1
    {Misc::none, Rounding::n, false, "", false, false}, {Misc::rint, Rounding::fpcr, false, "", true, false},
    {Misc::to_int, Rounding::p, true, "", true, true}, {Misc::to_int, Rounding::z, true, "", true, true},
    {Misc::unary, Rounding::n, false, "hv_u32_rsqrte", true, false}, {Misc::unary, Rounding::n, false, "rsqrte", true, true},
    {Misc::none, Rounding::n, false, "", false, false}, {Misc::unary, Rounding::n, false, "sqrt", true, false},
};

const MiscEntry& misc_entry(uint32_t word) {
    // FCVTZS has U = 0, a = 1 and low opcode bits 011, so its index is 8 + 3 = 11: to_int,
    // rounding z, signed.
    const uint32_t index = (field::u(word) << 4) | (fpfield::a(word) << 3) | (fpfield::misc_opcode(word) & 7);
    return kMisc[index];
}

// A lane helper taking the element width's values; the integer estimates
// are spelled in full.
std::string lane_helper(Width w, std::string_view name) {
    // Names that already start with hv_ are complete. Adding the FP prefix to one would name a
    // helper for the wrong kind of value.
    if (name.starts_with("hv_")) return std::string(name);
    return helper(w, name);
}

// Each kind becomes one call to a lane loop that gets register numbers and a lane count, not
// element expressions. FRINTN on four singles from register 2 to register 1 gives hv_v32_rint(s,
// 1, 2, 4, HV_ROUND_N).
bool emit_vector_misc_entry(Emission& e, const MiscEntry& entry) {
    const Width w = element_width(e.word);
    unsigned lanes;
    // vector_lanes also fills in the lane count, so this test must stay ahead of the switch.
    if (!entry.vector || !vector_lanes(e.word, lanes)) return false;
    // The integer estimates work on 32-bit lanes alone, so the sz = 1 encoding is refused.
    if (entry.name.starts_with("hv_u32_") && w != Width::s) return false;
    const uint32_t d = field::rd(e.word), n = field::rn(e.word);
    const std::string_view prefix = lane_prefix(w);
    switch (entry.kind) {
        case Misc::rint:
            put(e.code, prefix, "rint(s, ", d, ", ", n, ", ", lanes, ", ", fp::rounding_name(entry.mode), ");\n");
            return true;
        case Misc::to_int:
            // The integer has the width of the element, so w decides both the loop and the integer
            // kind. The 0 is the count of fraction bits.
            put(e.code, prefix, "to_int(s, ", d, ", ", n, ", ", lanes, ", ", fp::rounding_name(entry.mode), ", 0, ",
                fp::int_kind(w == Width::d, entry.is_unsigned), ");\n");
            return true;
        case Misc::from_int:
            put(e.code, prefix, "from_int(s, ", d, ", ", n, ", ", lanes, ", 0, ",
                fp::int_kind(w == Width::d, entry.is_unsigned), ");\n");
            return true;
        case Misc::unary:
            // The loop receives the per-lane helper by name and applies it to the lanes of n.
            put(e.code, prefix, "unary(s, ", lane_helper(w, entry.name), ", ", d, ", ", n, ", ", lanes, ");\n");
            return true;
        default: return false;
    }
}

// Uses the same table as the vector path, but calls the element helper directly on element 0. Q
// and the lane count play no part.
bool emit_scalar_misc_entry(Emission& e, const MiscEntry& entry) {
    if (!entry.scalar) return false;
    const Width w = element_width(e.word);
    const std::string a = fp::element0(field::rn(e.word), w);
    std::string value;
    switch (entry.kind) {
        case Misc::to_int:
            // The integer result stays in the vector register file, written as element bits with
            // the rest zeroed; emit_fp_int is the path that delivers it to a general register.
            put(value, helper(w, "to_int"), "(s, ", a, ", ", fp::rounding_name(entry.mode), ", 0, ",
                fp::int_kind(w == Width::d, entry.is_unsigned), ')');
            break;
        case Misc::from_int:
            put(value, helper(w, "from_int"), "(s, ", a, ", 0, ", fp::int_kind(w == Width::d, entry.is_unsigned), ')');
            break;
        case Misc::unary: put(value, lane_helper(w, entry.name), "(s, ", a, ')'); break;
        // Rounding to integral has no scalar form in this class, so rint ends here along with
        // none.
        default: return false;
    }
    fp::put_scalar_write(e.code, field::rd(e.word), w, value);
    return true;
}

// Compares with zero (opcodes 01100..01110) and FABS/FNEG (01111), a = 1.
std::string_view compare_zero_name(uint32_t word) {
    // The row is U and the column is the opcode's low two bits: U = 1 with opcode 01101 is
    // "cmlez". The empty name marks the one unallocated combination, and both callers test for it.
    static constexpr std::string_view kNames[2][4] = {{"cmgtz", "cmeqz", "cmltz", "abs"},
                                                      {"cmgez", "cmlez", "", "neg"}};
    return kNames[field::u(word)][fpfield::misc_opcode(word) & 3];
}

// Fixed-point conversions of the shift-by-immediate class: fbits from
// immh:immb, which also gives the element size.
struct FixedPoint {
    // Both members come from the same field, so they are worked out together and must be used
    // together.
    Width w;
    unsigned fbits;
};

FixedPoint fixed_point(uint32_t word) {
    // The top bit of immh marks doubles, where the seven-bit value runs from 64 to 127 and fbits
    // from 64 down to 1. For singles it runs from 32 to 63, giving 32 down to 1. A value of 120 is
    // thus a double with 8 fraction bits, and 56 a single with 8.
    const uint32_t immh_immb = fpfield::immh_immb(word);
    if (field::immh(word) & 8) return {Width::d, 128 - immh_immb};
    return {Width::s, 64 - immh_immb};
}

bool emit_fixed_vector(Emission& e, bool to_int) {
    const FixedPoint f = fixed_point(e.word);
    const bool q = field::q(e.word) != 0;
    // The check that vector_lanes makes is repeated here on f.w, since the bit that function reads
    // as sz belongs to immh in this class.
    if (f.w == Width::d && !q) return false;
    const unsigned lanes = f.w == Width::d ? 2 : (q ? 4 : 2);
    const bool is_unsigned = field::u(e.word) != 0;
    const uint32_t d = field::rd(e.word), n = field::rn(e.word);
    if (to_int) {
        // FP to fixed point rounds toward zero by definition, so the mode is a constant. The
        // opposite direction takes no mode argument.
        put(e.code, lane_prefix(f.w), "to_int(s, ", d, ", ", n, ", ", lanes, ", HV_ROUND_Z, ", f.fbits, ", ",
            fp::int_kind(f.w == Width::d, is_unsigned), ");\n");
    } else {
        put(e.code, lane_prefix(f.w), "from_int(s, ", d, ", ", n, ", ", lanes, ", ", f.fbits, ", ",
            fp::int_kind(f.w == Width::d, is_unsigned), ");\n");
    }
    return true;
}

bool emit_fixed_scalar(Emission& e, bool to_int) {
    const FixedPoint f = fixed_point(e.word);
    const bool is_unsigned = field::u(e.word) != 0;
    const std::string a = fp::element0(field::rn(e.word), f.w);
    std::string value;
    // The argument list is built in pieces because to_int has a rounding mode between the value
    // and fbits, and from_int does not.
    put(value, helper(f.w, to_int ? "to_int" : "from_int"), "(s, ", a, ", ");
    if (to_int) put(value, "HV_ROUND_Z, ");
    put(value, f.fbits, ", ", fp::int_kind(f.w == Width::d, is_unsigned), ')');
    fp::put_scalar_write(e.code, field::rd(e.word), f.w, value);
    return true;
}

// By element: the index and the register of the element operand.
bool element_operand(uint32_t word, uint32_t& m, uint32_t& index) {
    // The register number is five bits in two places: M = 1 with a low part of 2 is register 18.
    m = (fpfield::index_m(word) << 4) | fpfield::rm_low4(word);
    if (fpfield::sz(word) != 0) {
        // A register holds two doubles, so H alone is the index and L must be 0. When this
        // refuses, index is left unset and callers must stop.
        if (fpfield::index_l(word) != 0) return false;
        index = fpfield::index_h(word);
    } else {
        // For singles H is the high bit: H = 1 and L = 0 select lane 2.
        index = (fpfield::index_h(word) << 1) | fpfield::index_l(word);
    }
    return true;
}

}  // namespace

bool emit_fp_vector_three_same(Emission& e) {
    const ThreeSame& entry = three_same_entry(e.word);
    unsigned lanes;
    // The shape is tested first because a none entry has no name to build a helper from.
    if (entry.shape == Shape::none || !vector_lanes(e.word, lanes)) return false;
    const Width w = element_width(e.word);
    static constexpr std::string_view kShapes[] = {"", "binary", "pairwise", "accumulate"};
    // FADD on four singles, registers 1 and 2 into 0, gives hv_v32_binary(s, hv_f32_add, 0, 1, 2,
    // 4). The list of shape names above must follow the order of Shape.
    put(e.code, lane_prefix(w), kShapes[static_cast<unsigned>(entry.shape)], "(s, ", helper(w, entry.name), ", ",
        field::rd(e.word), ", ", field::rn(e.word), ", ", field::rm(e.word), ", ", lanes, ");\n");
    return true;
}

bool emit_fp_scalar_three_same(Emission& e) {
    const ThreeSame& entry = three_same_entry(e.word);
    // This one flag is enough: entries of shape none have it false, and those that have it true
    // are binary, which fits the two-operand call below.
    if (!entry.scalar) return false;
    const Width w = element_width(e.word);
    std::string value;
    put(value, helper(w, entry.name), "(s, ", fp::element0(field::rn(e.word), w), ", ",
        fp::element0(field::rm(e.word), w), ')');
    fp::put_scalar_write(e.code, field::rd(e.word), w, value);
    return true;
}

bool emit_fp_vector_misc(Emission& e) { return emit_vector_misc_entry(e, misc_entry(e.word)); }
bool emit_fp_scalar_misc(Emission& e) { return emit_scalar_misc_entry(e, misc_entry(e.word)); }

bool emit_fp_vector_misc_compare(Emission& e) {
    const std::string_view name = compare_zero_name(e.word);
    unsigned lanes;
    // "abs" and "neg" pass through here too, since they are applied lane by lane just like the
    // compares.
    if (name.empty() || !vector_lanes(e.word, lanes)) return false;
    const Width w = element_width(e.word);
    put(e.code, lane_prefix(w), "unary(s, ", helper(w, name), ", ", field::rd(e.word), ", ", field::rn(e.word), ", ",
        lanes, ");\n");
    return true;
}

bool emit_fp_scalar_misc_compare(Emission& e) {
    const std::string_view name = compare_zero_name(e.word);
    // FABS and FNEG have no scalar form in this class; the scalar ones are emitted by emit_fp_dp1.
    if (name.empty() || name == "abs" || name == "neg") return false;
    const Width w = element_width(e.word);
    std::string value;
    // The zero is part of the helper's name, so a single operand is passed.
    put(value, helper(w, name), "(s, ", fp::element0(field::rn(e.word), w), ')');
    fp::put_scalar_write(e.code, field::rd(e.word), w, value);
    return true;
}

// FCVTN(2), FCVTXN(2) narrow into the lower or (Q = 1) upper half; FCVTL(2)
// widens the lower or upper half. sz = 0 converts between half and single.
bool emit_fp_vector_misc_narrow(Emission& e) {
    const bool widen = (fpfield::misc_opcode(e.word) & 1) != 0;
    const bool odd = field::u(e.word) != 0;
    const bool doubles = fpfield::sz(e.word) != 0;
    const uint32_t d = field::rd(e.word), n = field::rn(e.word), q = field::q(e.word);
    // U = 1 selects the round-to-odd form, which exists for narrowing doubles to singles and for
    // nothing else.
    if (odd && (widen || !doubles)) return false;
    if (widen) {
        // Here q is handed over as a selector of the lower or upper half, not turned into a lane
        // count. The suffix of each helper names the element width of the result.
        put(e.code, doubles ? "hv_v_fcvtl_f64(s, " : "hv_v_fcvtl_f32(s, ", d, ", ", n, ", ", q, ");\n");
    } else if (doubles) {
        // The last argument is 1 to ask for rounding to odd, which lets a later narrowing step
        // round correctly.
        put(e.code, "hv_v_fcvtn_f32(s, ", d, ", ", n, ", ", q, ", ", odd ? 1 : 0, ");\n");
    } else {
        put(e.code, "hv_v_fcvtn_f16(s, ", d, ", ", n, ", ", q, ");\n");
    }
    return true;
}

// FCVTXN Sd, Dn is the only scalar form of the class.
bool emit_fp_scalar_misc_narrow(Emission& e) {
    // The three tests demand the round-to-odd variant, a double source and the narrowing
    // direction.
    if (field::u(e.word) == 0 || fpfield::sz(e.word) == 0 || (fpfield::misc_opcode(e.word) & 1) != 0) return false;
    std::string value;
    put(value, "hv_f64_to_f32_odd(s, ", fp::element0(field::rn(e.word), Width::d), ')');
    fp::put_scalar_write(e.code, field::rd(e.word), Width::s, value);
    return true;
}

// FMAXNMV, FMINNMV, FMAXV, FMINV: four single lanes only.
bool emit_fp_across_lanes(Emission& e) {
    const uint32_t opcode = fpfield::misc_opcode(e.word);
    // Both the opcode and the arrangement are checked: Q must be 1 and sz 0, which is why the
    // width below is fixed to single.
    if ((opcode != 0b01100 && opcode != 0b01111) || field::q(e.word) == 0 || fpfield::sz(e.word) != 0) return false;
    const bool min = fpfield::a(e.word) != 0;
    // The opcode tells the number-preferring pair from the plain one, and bit a picks minimum over
    // maximum.
    const std::string_view name = opcode == 0b01100 ? (min ? "minnm" : "maxnm") : (min ? "min" : "max");
    std::string value;
    // The reducing loop gets the two-operand helper by name and yields one value, which is then
    // written as a scalar.
    put(value, "hv_v32_reduce(s, ", helper(Width::s, name), ", ", field::rn(e.word), ')');
    fp::put_scalar_write(e.code, field::rd(e.word), Width::s, value);
    return true;
}

// FMAXNMP, FMINNMP, FADDP, FMAXP, FMINP (scalar): the two lanes of Vn.
bool emit_fp_scalar_pairwise(Emission& e) {
    const uint32_t opcode = fpfield::misc_opcode(e.word);
    const bool min = fpfield::a(e.word) != 0;
    std::string_view name;
    switch (opcode) {
        case 0b01100: name = min ? "minnm" : "maxnm"; break;
        case 0b01101:
            // Addition has no counterpart with a = 1, so that encoding is refused.
            if (min) return false;
            name = "add";
            break;
        case 0b01111: name = min ? "min" : "max"; break;
        default: return false;
    }
    const Width w = element_width(e.word);
    const uint32_t n = field::rn(e.word);
    std::string value;
    // For doubles lane 1 is the upper half. With rd equal to rn it is still read in time, because
    // put_scalar_write clears that half in a second statement.
    put(value, helper(w, name), "(s, ", lane(n, w, 0), ", ", lane(n, w, 1), ')');
    fp::put_scalar_write(e.code, field::rd(e.word), w, value);
    return true;
}

// FMLA, FMLS (by element); opcode<2> selects FMLS.
bool emit_fp_vector_element_mla(Emission& e) {
    uint32_t m, index;
    unsigned lanes;
    // Both helpers fill their outputs as they check, so m, index and lanes are set once this line
    // is passed.
    if (!element_operand(e.word, m, index) || !vector_lanes(e.word, lanes)) return false;
    const Width w = element_width(e.word);
    const bool subtract = (fpfield::element_opcode(e.word) & 4) != 0;
    // The element operand goes in as a register number and a lane index, and the loop uses that
    // one lane against each lane of rn.
    put(e.code, lane_prefix(w), "accumulate_element(s, ", helper(w, subtract ? "mls" : "mla"), ", ", field::rd(e.word),
        ", ", field::rn(e.word), ", ", m, ", ", index, ", ", lanes, ");\n");
    return true;
}

// FMUL (U = 0), FMULX (U = 1) by element.
bool emit_fp_vector_element_mul(Emission& e) {
    uint32_t m, index;
    unsigned lanes;
    if (!element_operand(e.word, m, index) || !vector_lanes(e.word, lanes)) return false;
    const Width w = element_width(e.word);
    // This is the same argument order as the accumulating form, but rd is a pure destination here.
    put(e.code, lane_prefix(w), "binary_element(s, ", helper(w, field::u(e.word) ? "mulx" : "mul"), ", ",
        field::rd(e.word), ", ", field::rn(e.word), ", ", m, ", ", index, ", ", lanes, ");\n");
    return true;
}

bool emit_fp_scalar_element_mla(Emission& e) {
    uint32_t m, index;
    if (!element_operand(e.word, m, index)) return false;
    const Width w = element_width(e.word);
    const bool subtract = (fpfield::element_opcode(e.word) & 4) != 0;
    const uint32_t d = field::rd(e.word);
    std::string value;
    // Register d is the accumulator, so it is read as the first operand and then overwritten by
    // the same statement.
    put(value, helper(w, subtract ? "mls" : "mla"), "(s, ", fp::element0(d, w), ", ", fp::element0(field::rn(e.word), w),
        ", ", lane(m, w, index), ')');
    fp::put_scalar_write(e.code, d, w, value);
    return true;
}

bool emit_fp_scalar_element_mul(Emission& e) {
    uint32_t m, index;
    // There is no lane check as in the vector form: a scalar double needs no Q bit.
    if (!element_operand(e.word, m, index)) return false;
    const Width w = element_width(e.word);
    std::string value;
    put(value, helper(w, field::u(e.word) ? "mulx" : "mul"), "(s, ", fp::element0(field::rn(e.word), w), ", ",
        lane(m, w, index), ')');
    fp::put_scalar_write(e.code, field::rd(e.word), w, value);
    return true;
}

// The _d and _s rows share one function, which finds the element size again from immh rather than
// from the row that matched.
bool emit_fp_vector_cvtf_fixed_d(Emission& e) { return emit_fixed_vector(e, false); }
bool emit_fp_vector_cvtf_fixed_s(Emission& e) { return emit_fixed_vector(e, false); }
bool emit_fp_vector_fcvtz_fixed_d(Emission& e) { return emit_fixed_vector(e, true); }
bool emit_fp_vector_fcvtz_fixed_s(Emission& e) { return emit_fixed_vector(e, true); }
// The scalar rows are joined in the same way; the flag is true for FP to fixed point.
bool emit_fp_scalar_cvtf_fixed_d(Emission& e) { return emit_fixed_scalar(e, false); }
bool emit_fp_scalar_cvtf_fixed_s(Emission& e) { return emit_fixed_scalar(e, false); }
bool emit_fp_scalar_fcvtz_fixed_d(Emission& e) { return emit_fixed_scalar(e, true); }
bool emit_fp_scalar_fcvtz_fixed_s(Emission& e) { return emit_fixed_scalar(e, true); }

}  // namespace tw::a64

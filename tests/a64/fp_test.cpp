/*
 * Checks floating-point support in two stages: that instruction words reach the right decode table
 * row, and that the runtime helpers compute what AArch64 would. The decode tests use only the
 * table. Each helper test builds a zeroed HvCpu with a chosen FPCR and passes it to the helpers
 * along with operands. Scalar operands and results are raw bit patterns, so a NaN's payload and
 * the sign of a zero are compared too, which a floating-point comparison would miss. The vector
 * helpers at the end take register numbers and work on the vreg fields of that state.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "runtime/include/halvarn/a64.h"

#include "a64/emit.h"
#include "a64/instruction_table.h"

namespace tw::a64 {
namespace {

// The assembly text only labels a failure; the word is what gets decoded.
struct DecodeCase {
    const char* assembly;
    uint32_t word;
    Op op;
};

// Words from llvm-mc -triple=aarch64 -mattr=+v8.2a.
const DecodeCase kDecodeCases[] = {
    {"fadd s0, s1, s2", 0x1e222820, Op::fp_dp2},
    {"fmadd d3, d4, d5, d6", 0x1f451883, Op::fp_dp3},
    {"fcvt h7, d8", 0x1e63c107, Op::fp_dp1},
    {"fcvt s9, h10", 0x1ee24149, Op::fp_dp1},
    {"frinta d11, d12", 0x1e66418b, Op::fp_dp1},
    {"fcmpe s13, #0.0", 0x1e2021b8, Op::fp_compare},
    {"fccmp d14, d15, #4, ne", 0x1e6f15c4, Op::fp_ccmp},
    {"fcsel s16, s17, s18, gt", 0x1e32ce30, Op::fp_csel},
    {"fmov d19, #-1.25", 0x1e7e9013, Op::fp_imm},
    {"fcvtzs w20, d21, #10", 0x1e58dab4, Op::fp_fixed},
    {"fcvtau x22, s23", 0x9e2502f6, Op::fp_int},
    {"ucvtf d24, w25", 0x1e630338, Op::fp_int},
    {"fmov x26, v27.d[1]", 0x9eae037a, Op::fp_int},
    {"fmov v28.d[1], x29", 0x9eaf03bc, Op::fp_int},
    {"fmla v0.4s, v1.4s, v2.4s", 0x4e22cc20, Op::fp_vector_three_same},
    {"faddp v3.2d, v4.2d, v5.2d", 0x6e65d483, Op::fp_vector_three_same},
    {"fabd s6, s7, s8", 0x7ea8d4e6, Op::fp_scalar_three_same},
    {"frecpe v9.2s, v10.2s", 0x0ea1d949, Op::fp_vector_misc},
    {"ursqrte v5.4s, v6.4s", 0x6ea1c8c5, Op::fp_vector_misc},
    {"fcvtzu d11, d12", 0x7ee1b98b, Op::fp_scalar_misc},
    {"frecpx d7, d8", 0x5ee1f907, Op::fp_scalar_misc},
    {"fcmle v13.2d, v14.2d, #0.0", 0x6ee0d9cd, Op::fp_vector_misc_compare},
    {"fneg v15.4s, v16.4s", 0x6ea0fa0f, Op::fp_vector_misc_compare},
    {"fcvtn2 v17.8h, v18.4s", 0x4e216a51, Op::fp_vector_misc_narrow},
    {"fcvtl v19.2d, v20.2s", 0x0e617a93, Op::fp_vector_misc_narrow},
    {"fcvtxn s21, d22", 0x7e616ad5, Op::fp_scalar_misc_narrow},
    {"fmaxnmv s23, v24.4s", 0x6e30cb17, Op::fp_across_lanes},
    {"fminp d25, v26.2d", 0x7ef0fb59, Op::fp_scalar_pairwise},
    {"fmls v27.2d, v28.2d, v29.d[1]", 0x4fdd5b9b, Op::fp_vector_element_mla},
    {"fmulx s30, s31, v0.s[3]", 0x7fa09bfe, Op::fp_scalar_element_mul},
    {"scvtf v1.4s, v2.4s, #7", 0x4f39e441, Op::fp_vector_cvtf_fixed_s},
    {"fcvtzu d3, d4, #60", 0x7f44fc83, Op::fp_scalar_fcvtz_fixed_d},
};

TEST(FpDecode, EachFormFindsItsRow) {
    for (const DecodeCase& c : kDecodeCases) {
        EXPECT_EQ(decode(c.word), c.op) << c.assembly;
        // decode alone does not settle it: is_defined must also accept the word's fields, which
        // the next test shows being refused.
        EXPECT_TRUE(is_defined(c.word)) << c.assembly;
    }
}

// Unallocated encodings inside the rows, and forms outside ARMv8.2-A without
// FullFP16: each must be undefined.
TEST(FpDecode, ReservedEncodingsAreUndefined) {
    // Only is_defined is asked, not which row the word falls in. As an example, the scale field is
    // 64 minus the fraction bits, so #33 gives 31, which bits 15 to 10 of 0x1e187c00 hold; a
    // 32-bit register needs 32 or more.
    const struct {
        const char* what;
        uint32_t word;
    } kCases[] = {
        {"fadd h0, h1, h2 (FullFP16)", 0x1ee22820},
        {"fadd .2d with Q = 0", 0x0e62d420},
        {"fcvt s0, s1 (same precision)", 0x1e224020},
        {"fcvtzs w0, s0, #33 (32-bit, scale < 32)", 0x1e187c00},
        {"fmaxnmv with Q = 0", 0x2e30cb17},
        {"fmls .2d by element with L = 1", 0x4ffd5b9b},
        {"urecpe .2d", 0x4ee1c8c5},
        {"fcvtxn with single source", 0x7e216ad5},
        {"frint32z s0, s1 (v8.5)", 0x1e284020},
        {"fjcvtzs w0, d1 (v8.3)", 0x1e7e0020},
        {"fmov d0, x1 with ftype 10", 0x9ea70020},
    };
    for (const auto& c : kCases) EXPECT_FALSE(is_defined(c.word)) << c.what;
}

// The state is cleared as a whole, so all registers start at zero and FPCR is the only thing a
// test varies.
HvCpu cpu_with_fpcr(uint32_t fpcr) {
    HvCpu s;
    std::memset(&s, 0, sizeof s);
    s.fpcr = fpcr;
    return s;
}

// FPCR's rounding mode is the two-bit field at bit 22: 0 is to nearest, 1 towards plus infinity, 3
// towards zero. A state made with 0 therefore rounds to nearest, ties to even.
constexpr uint32_t kRoundZero = 3u << 22;
constexpr uint32_t kRoundUp = 1u << 22;
// DN, FZ and AHP are single bits of the same register, separate from the rounding field.
constexpr uint32_t kDefaultNan = 1u << 25;
constexpr uint32_t kFlushToZero = 1u << 24;
constexpr uint32_t kAltHalf = 1u << 26;

using Binary32 = uint32_t (*)(HvCpu*, uint32_t, uint32_t);

// Where AArch64 differs from a plain host operation: NaN choice and
// quieting, signed zeros, FMULX and the step instructions, FPCR modes.
TEST(FpHelpers, SingleBinaryEdges) {
    // The last two numbers of a row are FPCR and the expected bits. In the rounding pair,
    // 0x33c00000 is 1.5 * 2^-24, three quarters of the step above 1.0, so to nearest goes up to
    // 0x3f800001 and towards zero stays at 0x3f800000. In the top binade case (3 - a * b) / 2 has
    // a product beyond the single range, but the halved result fits: it is 1.5 short of the
    // largest magnitude and truncates to 0xff7ffffe.
    const struct {
        const char* what;
        Binary32 f;
        uint32_t a, b, fpcr, expected;
    } kCases[] = {
        {"fadd: signalling NaN wins over an earlier quiet one", hv_f32_add, 0x7fc00001, 0x7f800002, 0, 0x7fc00002},
        {"fadd: first quiet NaN", hv_f32_add, 0xffc00003, 0x7fc00002, 0, 0xffc00003},
        {"fadd: inf - inf is the positive default NaN", hv_f32_add, 0x7f800000, 0xff800000, 0, 0x7fc00000},
        {"fmax(+0, -0)", hv_f32_max, 0x00000000, 0x80000000, 0, 0x00000000},
        {"fmin(+0, -0)", hv_f32_min, 0x00000000, 0x80000000, 0, 0x80000000},
        {"fmax: quiet NaN propagates", hv_f32_max, 0x3f800000, 0x7fc00000, 0, 0x7fc00000},
        {"fmaxnm: quiet NaN against a number", hv_f32_maxnm, 0x7fc00000, 0xbf800000, 0, 0xbf800000},
        {"fminnm: signalling NaN still wins", hv_f32_minnm, 0x3f800000, 0x7f800001, 0, 0x7fc00001},
        {"fmulx(inf, -0) = -2", hv_f32_mulx, 0x7f800000, 0x80000000, 0, 0xc0000000},
        {"frecps(inf, 0) = 2", hv_f32_recps, 0x7f800000, 0x00000000, 0, 0x40000000},
        {"frsqrts(0, -inf) = 1.5", hv_f32_rsqrts, 0x00000000, 0xff800000, 0, 0x3fc00000},
        {"frsqrts: top binade under round to zero", hv_f32_rsqrts, 0x7f7fffff, 0x40000000, kRoundZero, 0xff7ffffe},
        {"fabd clears a NaN's sign", hv_f32_abd, 0xffc00001, 0x3f800000, 0, 0x7fc00001},
        {"fnmul flips a NaN's sign", hv_f32_nmul, 0x7fc00001, 0x3f800000, 0, 0xffc00001},
        {"DN: every NaN result is the default NaN", hv_f32_add, 0xffc12345, 0x3f800000, kDefaultNan, 0x7fc00000},
        {"FZ: denormal operands read as zero", hv_f32_add, 0x00000001, 0x80000000, kFlushToZero, 0x00000000},
        {"FZ: tiny results flush", hv_f32_mul, 0x00800000, 0x3f000000, kFlushToZero, 0x00000000},
        {"round to zero", hv_f32_add, 0x3f800000, 0x33c00000, kRoundZero, 0x3f800000},
        {"round to nearest", hv_f32_add, 0x3f800000, 0x33c00000, 0, 0x3f800001},
        {"cmge is false for NaN", hv_f32_cmge, 0x7fc00000, 0x7fc00000, 0, 0},
        {"acgt compares magnitudes", hv_f32_acgt, 0xc0000000, 0x3f800000, 0, 0xffffffff},
    };
    for (const auto& c : kCases) {
        // A new state per case, so nothing a helper may write to it reaches the next one.
        HvCpu s = cpu_with_fpcr(c.fpcr);
        EXPECT_EQ(c.f(&s, c.a, c.b), c.expected) << c.what;
    }
}

// The addend comes first, before the two factors. In the last check it is -1.0, and the expected
// bits are 2^-25 + 2^-52.
TEST(FpHelpers, FusedMultiplyAdd) {
    HvCpu s = cpu_with_fpcr(0);
    // A quiet-NaN addend with infinity times zero is invalid: default NaN.
    EXPECT_EQ(hv_f32_fma(&s, 0x7fc00005, 0x7f800000, 0x00000000), 0x7fc00000u);
    // Otherwise the addend's NaN comes first.
    EXPECT_EQ(hv_f64_fma(&s, 0x7ff8000000000005, 0x7ff8000000000006, 0x3ff0000000000000), 0x7ff8000000000005u);
    // One rounding: (1 + 2^-26) squared minus 1 keeps the 2^-52 term.
    EXPECT_EQ(hv_f64_fma(&s, 0xbff0000000000000, 0x3ff0000004000000, 0x3ff0000004000000), 0x3e60000002000000u);
}

TEST(FpHelpers, ConversionsToIntegerSaturate) {
    HvCpu s = cpu_with_fpcr(0);
    // A 32-bit result is expected zero-extended: -2 as HV_INT_S32 is 0xfffffffe, while as
    // HV_INT_S64 it fills all 64 bits. The three results for -2.5 (-2, -3, -2) show that the mode
    // argument decides, since FPCR is 0 throughout.
    const struct {
        const char* what;
        uint64_t value;
        unsigned mode, kind;
        uint64_t expected;
    } kCases[] = {
        {"NaN is 0", 0x7ff8000000000000, HV_ROUND_Z, HV_INT_S64, 0},
        {"3e9 saturates in 32 bits", 0x41e65a0bc0000000, HV_ROUND_Z, HV_INT_S32, 0x7fffffff},
        {"-1.5 to unsigned is 0", 0xbff8000000000000, HV_ROUND_Z, HV_INT_U32, 0},
        {"-2.5 to nearest even", 0xc004000000000000, HV_ROUND_N, HV_INT_S64, static_cast<uint64_t>(-2)},
        {"-2.5 away from zero", 0xc004000000000000, HV_ROUND_A, HV_INT_S64, static_cast<uint64_t>(-3)},
        {"-2.5 towards +inf", 0xc004000000000000, HV_ROUND_P, HV_INT_S32, 0xfffffffe},
        {"2^64 to unsigned saturates", 0x43f0000000000000, HV_ROUND_M, HV_INT_U64, ~uint64_t{0}},
        {"-2^63 - 1024 saturates", 0xc3e0000000000001, HV_ROUND_Z, HV_INT_S64, uint64_t{1} << 63},
    };
    for (const auto& c : kCases) EXPECT_EQ(hv_f64_to_int(&s, c.value, c.mode, 0, c.kind), c.expected) << c.what;
    // Fixed point: 0.75 with 4 fraction bits is 12.
    EXPECT_EQ(hv_f32_to_int(&s, 0x3f400000, HV_ROUND_Z, 4, HV_INT_S32), 12u);
    // Integer to single rounds by FPCR: 2^24 + 1 goes down to nearest, up towards +inf.
    EXPECT_EQ(hv_f32_from_int(&s, (1u << 24) + 1, 0, HV_INT_S32), 0x4b800000u);
    // At 2^24 singles are 2 apart, so 2^24 + 1 is an exact tie. To nearest takes the even
    // neighbour, 0x4b800000; towards plus infinity takes 2^24 + 2, which is 0x4b800001.
    HvCpu up = cpu_with_fpcr(kRoundUp);
    EXPECT_EQ(hv_f32_from_int(&up, (1u << 24) + 1, 0, HV_INT_S32), 0x4b800001u);
}

// The results are still floating-point values, so a negative input that rounds to zero keeps its
// sign bit.
TEST(FpHelpers, RoundToIntegral) {
    HvCpu s = cpu_with_fpcr(0);
    EXPECT_EQ(hv_f32_rint(&s, 0x40200000, HV_ROUND_N), 0x40000000u);  // 2.5 -> 2
    EXPECT_EQ(hv_f32_rint(&s, 0xbe99999a, HV_ROUND_N), 0x80000000u);  // -0.3 -> -0
    EXPECT_EQ(hv_f64_rint(&s, 0x7ff4000000000000, HV_ROUND_Z), 0x7ffc000000000000u);  // quietened
    // HV_ROUND_FPCR takes the mode from the state, hence the second one: to nearest, 1.1 would
    // give 1.0.
    HvCpu up = cpu_with_fpcr(kRoundUp);
    EXPECT_EQ(hv_f32_rint(&up, 0x3f8ccccd, HV_ROUND_FPCR), 0x40000000u);  // 1.1 -> 2 under RP
}

// Half precision is exact in every mode and honours AHP.
TEST(FpHelpers, HalfConversions) {
    HvCpu s = cpu_with_fpcr(0);
    // The largest half is 65504 and the next step would be 65536, so 65520 is a tie, and ties to
    // even carry it over into infinity. Towards zero, further down, it stops at 65504, which is
    // 0x7bff.
    EXPECT_EQ(hv_f32_to_f16(&s, 0x477ff000), 0x7c00u);  // 65520 rounds to infinity
    EXPECT_EQ(hv_f32_to_f16(&s, 0x33000000), 0x0000u);  // 2^-25: tie to even zero
    EXPECT_EQ(hv_f32_to_f16(&s, 0x33000001), 0x0001u);  // just above: smallest denormal
    // The value is 1 + 2^-11 + 2^-52, just above the midpoint between 1 and the next half, 1 +
    // 2^-10. Going through single would drop the 2^-52, leave an exact tie and give the even
    // 0x3c00.
    EXPECT_EQ(hv_f64_to_f16(&s, 0x3ff0020000000001), 0x3c01u);  // no double rounding via single
    EXPECT_EQ(hv_f16_to_f32(&s, 0x7d00), 0x7fe00000u);  // signalling NaN quietened
    EXPECT_EQ(hv_f16_to_f64(&s, 0x0001), 0x3e70000000000000u);  // 2^-24
    HvCpu zero = cpu_with_fpcr(kRoundZero);
    EXPECT_EQ(hv_f32_to_f16(&zero, 0x477ff000), 0x7bffu);  // largest normal instead
    // The alternative format has no infinities or NaNs: exponent 31 is an ordinary one, so 0x7c00
    // is 2^16 and the largest value, 0x7fff, is 131008.
    HvCpu alt = cpu_with_fpcr(kAltHalf);
    EXPECT_EQ(hv_f16_to_f32(&alt, 0x7c00), 0x47800000u);  // 65536 in the alternative format
    EXPECT_EQ(hv_f32_to_f16(&alt, 0x7f800000), 0x7fffu);  // infinity saturates
}

TEST(FpHelpers, NarrowingAndEstimates) {
    HvCpu s = cpu_with_fpcr(0);
    // 1 + 2^-26 does not fit a single, so it is truncated to 1.0 and the lowest bit is set. That
    // bit records the inexactness, so a second narrowing can still round correctly.
    EXPECT_EQ(hv_f64_to_f32_odd(&s, 0x3ff0000004000000), 0x3f800001u);  // round to odd
    EXPECT_EQ(hv_f64_to_f32(&s, 0x7ff0000000000001), 0x7fc00000u);  // quietened, payload's top bits
    // These are the architecture's coarse table estimates, not quotients: for 1.0 both give
    // 511/512, and a more exact 1.0 would be wrong.
    EXPECT_EQ(hv_f32_recpe(&s, 0x3f800000), 0x3f7f8000u);
    EXPECT_EQ(hv_f32_rsqrte(&s, 0x3f800000), 0x3f7f8000u);
    EXPECT_EQ(hv_f64_recpe(&s, 0x0000000000000001), 0x7ff0000000000000u);  // overflows to infinity
    EXPECT_EQ(hv_f64_rsqrte(&s, 0xbff0000000000000), 0x7ff8000000000000u);  // negative: default NaN
    // The integer forms read the operand as a fraction, so 0x80000000 is 0.5 and its estimate is
    // 511/256. For the square root, an operand below 0x40000000 gives all ones.
    EXPECT_EQ(hv_u32_recpe(&s, 0x80000000), 0xff800000u);
    EXPECT_EQ(hv_u32_rsqrte(&s, 0x3fffffff), 0xffffffffu);
    // The exponent field 0x7f inverts to 0x80. In the next check a zero exponent would invert to
    // 0x7ff, the pattern of infinity, so 0x7fe is expected instead.
    EXPECT_EQ(hv_f32_recpx(&s, 0x3f800000), 0x40000000u);  // exponent inverted: 2.0
    EXPECT_EQ(hv_f64_recpx(&s, 0x0000000000000001), 0x7fe0000000000000u);
}

// FCMP's flags: equal 0110, less 1000, greater 0010, unordered 0011.
TEST(FpHelpers, CompareFlags) {
    const struct {
        uint64_t a, b;
        uint8_t n, z, c, v;
    } kCases[] = {
        {0x0000000000000000, 0x8000000000000000, 0, 1, 1, 0},
        {0xbff0000000000000, 0x3ff0000000000000, 1, 0, 0, 0},
        {0x7ff0000000000000, 0x3ff0000000000000, 0, 0, 1, 0},
        {0x7ff8000000000000, 0x3ff0000000000000, 0, 0, 1, 1},
    };
    for (const auto& c : kCases) {
        HvCpu s = cpu_with_fpcr(0);
        // The helper returns the flags as one number with N in bit 3 and V in bit 0: equal is 6,
        // less 8, greater 2, unordered 3. The first case also shows that +0 and -0 compare equal.
        EXPECT_EQ(hv_f64_cmp(&s, c.a, c.b), (c.n << 3) | (c.z << 2) | (c.c << 1) | c.v) << std::hex << c.a;
    }
}

// A 64-bit vector form clears the upper half; FCVTN2 keeps the lower half.
TEST(FpHelpers, VectorHalves) {
    HvCpu s = cpu_with_fpcr(0);
    s.vreg[1].u32[0] = 0x3f800000;
    s.vreg[1].u32[1] = 0x40000000;
    s.vreg[2].u64[0] = s.vreg[2].u64[1] = 0x4000000040000000;
    // A marker in the destination's upper half; without it the check for zero would pass even if
    // the helper left that half alone.
    s.vreg[0].u64[1] = 0x1234;
    // Two lanes: 1.0 + 2.0 is 3.0 (0x40400000) in the low one, and 2.0 + 2.0 is 4.0 (0x40800000)
    // in the high one.
    hv_v32_binary(&s, hv_f32_add, 0, 1, 2, 2);
    EXPECT_EQ(s.vreg[0].u64[0], 0x4080000040400000u);
    EXPECT_EQ(s.vreg[0].u64[1], 0u);
    // The opposite marker: this lower half must survive, while 1.0 and -2.0 from v4 are narrowed
    // into the upper half, the first of them in its low lane.
    s.vreg[3].u64[0] = 0x5555;
    s.vreg[4].u64[0] = 0x3ff0000000000000;
    s.vreg[4].u64[1] = 0xc000000000000000;
    hv_v_fcvtn_f32(&s, 3, 4, 1, 0);
    EXPECT_EQ(s.vreg[3].u64[0], 0x5555u);
    EXPECT_EQ(s.vreg[3].u64[1], 0xc00000003f800000u);
}

}  // namespace
}  // namespace tw::a64

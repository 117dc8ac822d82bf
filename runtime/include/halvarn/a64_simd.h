/* Helpers of the exact-mode Advanced SIMD integer, bitwise and cryptographic
 * instructions.
 *
 * Calls pass the state, register numbers and `bits`, the element width
 * (8, 16, 32 or 64). Every argument but the state is a constant at the call,
 * so the lane accessors fold to one array access and the loops are plain
 * loops over lanes the compiler can vectorise.
 *
 * Results are built in a zeroed temporary and copied to Vd at the end: Vd may
 * be Vn or Vm, and what a form does not write (bits 127:64 of a 64-bit vector
 * form, everything above a scalar element) becomes zero. `lanes` is the
 * number of result elements: 64 or 128 bits' worth for vector forms, 1 for
 * scalar forms. Saturating helpers set FPSR.QC and never clear it.
 * Lane values are widened to 64 (or 128) bits before any arithmetic, so no
 * expression overflows a signed type. */
#ifndef HALVARN_A64_SIMD_H
#define HALVARN_A64_SIMD_H

#include "a64_state.h"
#include "a64_host.h"

/* Bit 27 of FPSR, the cumulative saturation flag. hv_v_sat_s and hv_v_sat_u shift a 0 or 1 into
   the same position with a literal 27, so a change here has to be matched there. */
#define HV_FPSR_QC (UINT32_C(1) << 27)

/* The signed type can hold both a zero-extended and a sign-extended 64-bit lane, and the sum or
   difference of two of them, without overflow. That lets one shift helper and one pair of
   saturation helpers serve signed and unsigned instructions alike. __extension__ keeps pedantic
   builds from warning about the non-standard type. */
__extension__ typedef __int128 hv_i128;
__extension__ typedef unsigned __int128 hv_u128;

/* ---- lanes ---------------------------------------------------------- */

HV_INLINE uint64_t hv_v_lane(const HvVec *v, unsigned bits, unsigned i) {
    /* The mask on the index is the number of such lanes in 128 bits less one, so an access stays
       inside the register whatever i is; an index past the end wraps instead of reading the
       neighbouring register. Widths other than 8, 16 and 32 take the 64-bit path. */
    switch (bits) {
        case 8: return v->u8[i & 15];
        case 16: return v->u16[i & 7];
        case 32: return v->u32[i & 3];
        default: return v->u64[i & 1];
    }
}

/* Same lane choice as hv_v_lane, but read through the signed views, so the return conversion
   copies the sign bit upwards. A byte lane of 0xff gives -1 here and 255 from hv_v_lane; the
   generators below fetch both and let the expression pick. */
HV_INLINE int64_t hv_v_slane(const HvVec *v, unsigned bits, unsigned i) {
    switch (bits) {
        case 8: return v->i8[i & 15];
        case 16: return v->i16[i & 7];
        case 32: return v->i32[i & 3];
        default: return v->i64[i & 1];
    }
}

/* Stores the low `bits` bits of x and drops the rest, which is what gives the non-saturating
   operations their wraparound: for byte lanes 200 + 100 = 300 = 0x12c is stored as 0x2c.
   Neighbouring lanes are left alone, and hv_v_ins_x and hv_v_ins_elem rely on that when they write
   straight into a register. */
HV_INLINE void hv_v_set_lane(HvVec *v, unsigned bits, unsigned i, uint64_t x) {
    switch (bits) {
        case 8: v->u8[i & 15] = (uint8_t)x; break;
        case 16: v->u16[i & 7] = (uint16_t)x; break;
        case 32: v->u32[i & 3] = (uint32_t)x; break;
        default: v->u64[i & 1] = x; break;
    }
}

/* Starting from all zeros is what clears the part of Vd an instruction does not write. A helper
   that takes `lanes` and fills an uninitialised HvVec instead would leak stack contents into the
   upper half of 64-bit and scalar forms. */
HV_INLINE HvVec hv_v_zero(void) {
    HvVec t;
    memset(&t, 0, sizeof t);
    return t;
}

/* A register as the host's vector type, for the host instructions. */
#if defined(HV_HOST_AES) || defined(HV_HOST_PCLMUL) || defined(HV_HOST_SHA)
HV_INLINE __m128i hv_v_host(const HvCpu *s, unsigned r) { return _mm_loadu_si128((const __m128i *)(const void *)&s->vreg[r]); }
/* Replaces all 128 bits, so a caller must already have the full result, upper half included. The
   unaligned store asks no 16-byte alignment of the register array. */
HV_INLINE void hv_v_set_host(HvCpu *s, unsigned r, __m128i x) { _mm_storeu_si128((__m128i *)(void *)&s->vreg[r], x); }
#endif

/* A mask of `bits` ones, such as 0xff for 8. Width 64 needs its own branch because shifting a
   64-bit value by 64 is undefined in C. */
HV_INLINE uint64_t hv_v_ones(unsigned bits) { return bits >= 64 ? ~UINT64_C(0) : (UINT64_C(1) << bits) - 1; }

/* ---- saturation and shifts ------------------------------------------ */

/* Saturation to a `bits` lane. Callers keep x within 64 signed bits for
 * lanes under 64 bits, so only 64-bit lanes pay for 128-bit compares; no
 * branch, so lane loops stay vectorisable. */
HV_INLINE uint64_t hv_v_sat_s(HvCpu *s, hv_i128 x, unsigned bits) {
    /* Narrowing x to 64 bits before the clamp is valid only under the caller's promise that x
       fits; a larger value would lose its top bits and could pass as in range. For 8 bits, max is
       0xff >> 1 = 127 and min is -128, so x = 200 returns 127. */
    if (bits < 64) {
        const int64_t max = (int64_t)(hv_v_ones(bits) >> 1), min = -max - 1, y = (int64_t)x;
        const int64_t c = y > max ? max : y < min ? min : y;
        /* The flag comes from comparing the clamped value with the input and is ORed in, so a
           later lane that fits does not erase the QC set by an earlier one. x = 127 in a byte lane
           leaves it untouched, x = 128 sets it. */
        s->fpsr |= (uint32_t)(c != y) << 27;
        return (uint64_t)c;
    }
    /* A 64-bit lane can receive values that do not fit 64 bits, such as the negation of INT64_MIN,
       which is 2^63. The comparison therefore stays in 128 bits, and that input comes back as
       INT64_MAX with QC set. */
    const hv_i128 c = x > INT64_MAX ? INT64_MAX : x < INT64_MIN ? INT64_MIN : x;
    s->fpsr |= (uint32_t)(c != x) << 27;
    return (uint64_t)c;
}

/* The input is signed although the result is unsigned: a negative x, as from 3 - 5 in a saturating
   subtract, must clamp to 0 rather than look like a huge positive value. For narrow lanes x has to
   fit a signed 64-bit value, as in hv_v_sat_s. */
HV_INLINE uint64_t hv_v_sat_u(HvCpu *s, hv_i128 x, unsigned bits) {
    if (bits < 64) {
        const int64_t max = (int64_t)hv_v_ones(bits), y = (int64_t)x;
        const int64_t c = y > max ? max : y < 0 ? 0 : y;
        s->fpsr |= (uint32_t)(c != y) << 27;
        return (uint64_t)c;
    }
    /* The sum of two unsigned 64-bit lanes can reach 2^65 - 2 and a difference can go below zero;
       both are still exact in hv_i128, so one clamp covers the two directions. */
    const hv_i128 c = x > (hv_i128)UINT64_MAX ? (hv_i128)UINT64_MAX : x < 0 ? 0 : x;
    s->fpsr |= (uint32_t)(c != x) << 27;
    return (uint64_t)c;
}

/* The signed shift count in the low byte of a shift-by-register lane. */
HV_INLINE int hv_v_shift_count(uint64_t lane) { return (int)((lane & 0xff) ^ 0x80) - 0x80; }

/* x times 2^sh (sh >= 0, exact while sh < 64; callers truncate), or x divided
 * by 2^-sh rounding down or, with round, to nearest with ties up. */
HV_INLINE hv_i128 hv_v_shift(hv_i128 x, int sh, int round) {
    /* The shift is done on the unsigned type because left-shifting a negative signed value is
       undefined. Register counts run up to 127, but from 64 on none of the original bits would
       land in a lane of at most 64 bits, so 0 gives the same stored result. */
    if (sh >= 0) return sh >= 64 ? 0 : (hv_i128)((hv_u128)x << sh);
    sh = -sh;
    /* A count byte of 0x80 decodes to -128, and shifting a 128-bit value by 128 is undefined,
       hence the cap at 127. By then just copies of the sign remain: 0 for a non-negative x, -1 for
       a negative one. */
    if (!round) return x >> (sh > 127 ? 127 : sh);
    /* Shifts one place short so that the lowest bit of y is the rounding bit, then halves and adds
       that bit. With x = 6 and a count of 2, y = 3 and the result is 1 + 1 = 2, so 1.5 goes up; x
       = -6 gives y = -3 and -2 + 1 = -1. No rounding constant is added to x, so nothing can
       overflow, and a count of 128 becomes a legal 127. */
    const hv_i128 y = x >> (sh - 1);
    return (y >> 1) + (y & 1);
}

/* hv_v_shift for a saturating caller: a left shift past the element width
 * saturates any nonzero value, so it becomes a value just past every bound
 * (and still within 64 bits for lanes under 64 bits). */
HV_INLINE hv_i128 hv_v_shift_sat(hv_i128 x, int sh, int round, unsigned bits) {
    if (sh >= (int)bits) {
        const hv_i128 past = (hv_i128)1 << (bits + 1);
        return x == 0 ? 0 : x < 0 ? -past : past;
    }
    /* With the count below the width the exact product still fits what the saturation helpers
       accept: a 32-bit lane shifted by at most 31 stays under 2^63, and a 64-bit lane shifted by
       at most 63 stays under 2^127. */
    return hv_v_shift(x, sh, round);
}

/* Doubling multiply returning the high half, for SQDMULH and relatives:
 * (acc * 2^bits + 2ab + rounding) / 2^bits saturated. */
HV_INLINE uint64_t hv_v_doubling_high(HvCpu *s, int64_t acc, int64_t a, int64_t b, int negate, int round, unsigned bits) {
    /* The 2 is widened first so that the whole product is formed in 128 bits. For 32-bit lanes
       both at their minimum, 2ab is 2^63, one more than a signed 64-bit value can hold. */
    hv_i128 product = (hv_i128)2 * a * b;
    if (negate) product = -product;
    /* The accumulator is scaled by multiplication because it may be negative, and shifting a
       negative value left is undefined. Scaling it up, rather than the product down, keeps the
       product's low bits in the sum until the final shift. */
    hv_i128 x = (hv_i128)acc * ((hv_i128)1 << bits) + product;
    /* Adds half of the divisor 2^bits, so the shift below rounds to nearest instead of down. */
    if (round) x += (hv_i128)1 << (bits - 1);
    /* Accumulator, product and rounding are saturated once, together. With 16-bit lanes a = b =
       -32768 and no accumulator, x is 2^31 and x >> 16 is 32768, which is clamped to 32767 and
       sets QC. */
    return hv_v_sat_s(s, x >> bits, bits);
}

/* ---- scalar lane functions ------------------------------------------ */

HV_INLINE uint64_t hv_v_clz_lane(uint64_t x, unsigned bits) {
    /* __builtin_clzll is undefined for 0, so that case returns the full width directly. For other
       values the builtin counts from bit 63, and the 64 - bits places above the lane are taken
       off: a byte lane of 0x10 gives 59 - 56 = 3. x must be zero-extended for this to hold. */
    return x == 0 ? bits : (uint64_t)__builtin_clzll(x) - (64 - bits);
}

HV_INLINE uint64_t hv_v_cls_lane(uint64_t x, unsigned bits) {
    /* Bit i of x ^ (x >> 1) is set where bits i and i + 1 differ. The lane's top bit is masked out
       because it has no upper neighbour to compare with. For the byte 0xf0 this leaves 0x88 & 0x7f
       = 0x08. */
    const uint64_t differs = (x ^ (x >> 1)) & (hv_v_ones(bits) >> 1);
    /* The highest set bit marks the end of the run of sign copies, and the extra -1 leaves out the
       sign bit itself: 0x08 gives 60 - 56 - 1 = 3 for 0xf0. If no neighbours differ, the lane is
       all zeros or all ones and bits - 1 copies follow the sign. */
    return differs == 0 ? bits - 1 : (uint64_t)__builtin_clzll(differs) - (64 - bits) - 1;
}

/* Moves bit i to bit 7 - i, so 0x01 becomes 0x80. It handles a single byte and ignores anything
   above bit 7, which limits the rbit helper built on it to 8-bit lanes. */
HV_INLINE uint64_t hv_v_rbit8(uint64_t x) {
    uint64_t r = 0;
    for (unsigned i = 0; i < 8; ++i) r |= ((x >> i) & 1) << (7 - i);
    return r;
}

/* Carry-less product of two lanes of at most 32 bits. */
HV_INLINE uint64_t hv_v_clmul(uint64_t a, uint64_t b, unsigned bits) {
    /* Long multiplication with XOR in place of addition: each set bit i of b contributes a << i
       and no carry passes between columns, so 3 times 3 is 3 ^ 6 = 5. With lanes of at most 32
       bits the highest shift is 31 and the product fits in 63 bits. The pmul form stores just its
       low half, pmull keeps it all. */
    uint64_t r = 0;
    for (unsigned i = 0; i < bits; ++i) r ^= ((b >> i) & 1) ? a << i : 0;
    return r;
}

/* Taking 128-bit arguments lets signed and unsigned lanes share the helper, since the caller's
   choice of sa, sb or a, b has already fixed the sign. Subtracting the smaller from the larger
   avoids a negative intermediate: signed bytes -128 and 127 give 255, which fits the unsigned
   lane. */
HV_INLINE uint64_t hv_v_abs_diff(hv_i128 a, hv_i128 b) { return (uint64_t)(a > b ? a - b : b - a); }

/* ---- lane-wise generators -------------------------------------------
 * Each X(name, expression) list below becomes helpers hv_v_<name>. In the
 * expressions a, b are the lanes of Vn and Vm zero-extended, sa, sb the same
 * sign-extended, acc and sacc the lane of Vd before the instruction. */

#define HV_V_LANE_INPUTS(bits_a, bits_b, bits_acc, ia, ib, iacc)                                           \
    const uint64_t a = hv_v_lane(&s->vreg[n], bits_a, ia), b = hv_v_lane(&s->vreg[m], bits_b, ib);           \
    const int64_t sa = hv_v_slane(&s->vreg[n], bits_a, ia), sb = hv_v_slane(&s->vreg[m], bits_b, ib);        \
    const uint64_t acc = hv_v_lane(&s->vreg[d], bits_acc, iacc);                                            \
    const int64_t sacc = hv_v_slane(&s->vreg[d], bits_acc, iacc);                                           \
    (void)a; (void)b; (void)sa; (void)sb; (void)acc; (void)sacc;

/* Vd[i] = f(Vn[i], Vm[i]); the _elem form takes Vm[index] for every i. */
#define HV_V_DEFINE_SAME(name, expression)                                                                \
    HV_INLINE void hv_v_##name##_elem(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned m, int index, \
                                      unsigned lanes) {                                                  \
        HvVec t = hv_v_zero();                                                                          \
        for (unsigned i = 0; i < lanes; ++i) {                                                            \
            HV_V_LANE_INPUTS(bits, bits, bits, i, index < 0 ? i : (unsigned)index, i)                     \
            hv_v_set_lane(&t, bits, i, (uint64_t)(expression));                                             \
        }                                                                                                 \
        s->vreg[d] = t;                                                                                   \
    }                                                                                                     \
    HV_INLINE void hv_v_##name(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned m, unsigned lanes) { \
        hv_v_##name##_elem(s, bits, d, n, m, -1, lanes);                                                  \
    }

/* Compares run on the lanes' own types (all ones when the test holds), which
 * compilers vectorise; the widened form of the lists above they would not. */
#define HV_V_REGISTER_OPERAND(view, N, j) s->vreg[m].view##N[j]
/* Takes the same parameters as HV_V_REGISTER_OPERAND so that the compare bodies accept either. As
   it never expands to m, the compare-with-zero helpers can do without that parameter. */
#define HV_V_ZERO_OPERAND(view, N, j) 0
/* The tests are type-neutral: signedness comes from the view they are given, u or i. */
#define HV_V_TEST_EQ(x, y) ((x) == (y))
/* Serves both cmgt (view i) and cmhi (view u). The byte 0x80 against 0x01 is -128 > 1, false, in
   the first and 128 > 1, true, in the second, so a wrong view here changes results without any
   compile error. */
#define HV_V_TEST_GT(x, y) ((x) > (y))
#define HV_V_TEST_GE(x, y) ((x) >= (y))
#define HV_V_TEST_LE(x, y) ((x) <= (y))
#define HV_V_TEST_LT(x, y) ((x) < (y))
/* True when the operands share at least one set bit: 0x0f with 0xf0 gives a zero lane, 0x0f with
   0x18 an all-ones lane. */
#define HV_V_TEST_BITS(x, y) (((x) & (y)) != 0)

/* Every lane of the register is compared (a compare has no side effect) and
 * the upper half cleared afterwards for 64-bit and scalar forms: whole-register
 * loops are what both gcc and clang turn into one vector compare. */
#define HV_V_COMPARE_CASE(N, view, test, operand)                                                          \
    case N:                                                                                               \
        for (unsigned j = 0; j < 128 / N; ++j) {                                                          \
            t.u##N[j] = test(s->vreg[n].view##N[j], operand(view, N, j)) ? (uint##N##_t)~(uint##N##_t)0 : 0; \
        }                                                                                                 \
        break;

/* t needs no zeroing because each case writes all 128 / N lanes. Vd is stored after the loop, so
   it may also be a source. The final clear works on whole 64-bit halves, which means that `lanes`
   has to describe 64 or 128 bits' worth of lanes: 8 byte lanes or one 64-bit lane clear the upper
   half, 16 byte lanes keep it. */
#define HV_V_COMPARE_BODY(view, test, operand)                                                            \
    HvVec t;                                                                                              \
    switch (bits) {                                                                                       \
        HV_V_COMPARE_CASE(8, view, test, operand)                                                         \
        HV_V_COMPARE_CASE(16, view, test, operand)                                                        \
        HV_V_COMPARE_CASE(32, view, test, operand)                                                        \
        default: HV_V_COMPARE_CASE(64, view, test, operand)                                               \
    }                                                                                                     \
    s->vreg[d] = t;                                                                                       \
    if (lanes * bits <= 64) s->vreg[d].u64[1] = 0;

/* The view and the test together define the instruction. The expansion refers to s, bits, d, n, m
   and lanes by name, so these parameter names are part of the contract between this macro and the
   compare body. */
#define HV_V_DEFINE_COMPARE(name, view, test)                                                             \
    HV_INLINE void hv_v_##name(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned m, unsigned lanes) { \
        HV_V_COMPARE_BODY(view, test, HV_V_REGISTER_OPERAND)                                              \
    }

/* Same body as the register compares with the second operand fixed to 0, for which reason there is
   no m parameter. The zero takes on the type of the lane in the comparison, so the i views test
   the sign and the u view is used for equality. */
#define HV_V_DEFINE_COMPARE_ZERO(name, view, test)                                                        \
    HV_INLINE void hv_v_##name(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned lanes) {         \
        HV_V_COMPARE_BODY(view, test, HV_V_ZERO_OPERAND)                                                  \
    }

/* Pairwise: the lanes of Vn then Vm taken two at a time. Like the compares,
 * on the lanes' own types over a copy of both sources side by side, so the
 * loop is the even/odd shuffle and one vector operation gcc and clang emit. */
#define HV_V_PAIRWISE_CASE(N, view, op)                                                                   \
    case N: {                                                                                             \
        __typeof__(t.view##N[0]) x[256 / N];                                                              \
        const unsigned count = lanes < 128 / N ? lanes : 128 / N;                                         \
        memcpy(x, &s->vreg[n], count * (N / 8));                                                          \
        memcpy((char *)x + count * (N / 8), &s->vreg[m], count * (N / 8));                               \
        for (unsigned i = 0; i < count; ++i) t.view##N[i] = (__typeof__(t.view##N[0]))op(x[2 * i], x[2 * i + 1]); \
        break;                                                                                            \
    }

/* For a 64-bit form the second source is packed directly behind the first 8 bytes of Vn, so with 8
   byte lanes result 4 is op(Vm[0], Vm[1]). The cap on the lane count keeps the two copies within
   the 256-bit array. Operations on small lanes are promoted to int, and the cast back to the lane
   type makes 200 + 100 wrap to 44. t starts zeroed, so a 64-bit form leaves the upper half clear. */
#define HV_V_DEFINE_PAIRWISE(name, view, op)                                                              \
    HV_INLINE void hv_v_##name(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned m, unsigned lanes) { \
        HvVec t = hv_v_zero();                                                                          \
        switch (bits) {                                                                                   \
            HV_V_PAIRWISE_CASE(8, view, op)                                                               \
            HV_V_PAIRWISE_CASE(16, view, op)                                                              \
            HV_V_PAIRWISE_CASE(32, view, op)                                                              \
            default: HV_V_PAIRWISE_CASE(64, view, op)                                                     \
        }                                                                                                 \
        s->vreg[d] = t;                                                                                   \
    }

/* Vd[i] = f(Vn[i]) (b, sb unused). */
#define HV_V_DEFINE_UNARY(name, expression)                                                               \
    HV_INLINE void hv_v_##name(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned lanes) {         \
        HvVec t = hv_v_zero();                                                                          \
        const unsigned m = n;                                                                             \
        for (unsigned i = 0; i < lanes; ++i) {                                                            \
            HV_V_LANE_INPUTS(bits, bits, bits, i, i, i)                                                   \
            hv_v_set_lane(&t, bits, i, (uint64_t)(expression));                                             \
        }                                                                                                 \
        s->vreg[d] = t;                                                                                   \
    }

/* Vd[i] = f(Vn[i], sh) for a shift by immediate. */
#define HV_V_DEFINE_SHIFT(name, expression)                                                               \
    HV_INLINE void hv_v_##name(HvCpu *s, unsigned bits, unsigned d, unsigned n, int sh, unsigned lanes) { \
        HvVec t = hv_v_zero();                                                                          \
        const unsigned m = n;                                                                             \
        for (unsigned i = 0; i < lanes; ++i) {                                                            \
            HV_V_LANE_INPUTS(bits, bits, bits, i, i, i)                                                   \
            hv_v_set_lane(&t, bits, i, (uint64_t)(expression));                                             \
        }                                                                                                 \
        s->vreg[d] = t;                                                                                   \
    }

/* Long: Vd[i] (2*bits) = f(Vn[part*lanes+i], Vm[same or index], Vd[i]). */
#define HV_V_DEFINE_LONG(name, expression)                                                                \
    HV_INLINE void hv_v_##name##_elem(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned m, int index, \
                                      unsigned lanes, unsigned part) {                                   \
        HvVec t = hv_v_zero();                                                                          \
        const unsigned wide = 2 * bits;                                                                   \
        for (unsigned i = 0; i < lanes; ++i) {                                                            \
            const unsigned j = part * lanes + i;                                                          \
            HV_V_LANE_INPUTS(bits, bits, wide, j, index < 0 ? j : (unsigned)index, i)                     \
            hv_v_set_lane(&t, wide, i, (uint64_t)(expression));                                             \
        }                                                                                                 \
        s->vreg[d] = t;                                                                                   \
    }                                                                                                     \
    HV_INLINE void hv_v_##name(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned m, unsigned lanes, \
                               unsigned part) {                                                          \
        hv_v_##name##_elem(s, bits, d, n, m, -1, lanes, part);                                            \
    }

/* Wide: Vd[i] (2*bits) = f(Vn[i] (2*bits), Vm[part*lanes+i]). */
#define HV_V_DEFINE_WIDE(name, expression)                                                                \
    HV_INLINE void hv_v_##name(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned m, unsigned lanes, \
                               unsigned part) {                                                          \
        HvVec t = hv_v_zero();                                                                          \
        const unsigned wide = 2 * bits;                                                                   \
        for (unsigned i = 0; i < lanes; ++i) {                                                            \
            HV_V_LANE_INPUTS(wide, bits, wide, i, part * lanes + i, i)                                    \
            hv_v_set_lane(&t, wide, i, (uint64_t)(expression));                                             \
        }                                                                                                 \
        s->vreg[d] = t;                                                                                   \
    }

/* Narrow: Vd[part*lanes+i] (bits) = f(Vn[i], Vm[i] (2*bits wide)); the upper
 * form (part 1) keeps the low 64 bits of Vd. */
#define HV_V_NARROW_BODY(expression)                                                                      \
    HvVec t = hv_v_zero();                                                                              \
    const unsigned wide = 2 * bits;                                                                       \
    if (part) t.u64[0] = s->vreg[d].u64[0];                                                               \
    for (unsigned i = 0; i < lanes; ++i) {                                                                \
        HV_V_LANE_INPUTS(wide, wide, bits, i, i, i)                                                       \
        hv_v_set_lane(&t, bits, part * lanes + i, (uint64_t)(expression));                                  \
    }                                                                                                     \
    s->vreg[d] = t;

/* `bits` is the width of the result and `lanes` the number of wide source lanes. Part 1 writes
   from index `lanes` up: with 8-bit results and 8 lanes it fills bytes 8 to 15. The old low half
   of Vd is copied into t rather than edited in place, so Vd may also be one of the sources. */
#define HV_V_DEFINE_NARROW(name, expression)                                                              \
    HV_INLINE void hv_v_##name(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned m, unsigned lanes, \
                               unsigned part) {                                                          \
        HV_V_NARROW_BODY(expression)                                                                      \
    }

/* There is one source register; m is set to n because the shared lane macro fetches two. sh is
   marked as used since the plain narrowing moves do not mention it. Because a and sa are 2 * bits
   wide, saturating expressions see the full source value before it is cut to the result lane. */
#define HV_V_DEFINE_NARROW_SHIFT(name, expression)                                                        \
    HV_INLINE void hv_v_##name(HvCpu *s, unsigned bits, unsigned d, unsigned n, int sh, unsigned lanes,   \
                               unsigned part) {                                                          \
        const unsigned m = n;                                                                             \
        (void)sh;                                                                                         \
        HV_V_NARROW_BODY(expression)                                                                      \
    }

/* The source lane is chosen by part while the result lane is i, twice as wide, so part 1 with 8
   byte lanes reads bytes 8 to 15. The source byte 0x80 shifted by 1 becomes 0xff00 in the signed
   form and 0x0100 in the unsigned one. A shift of 0 is plain sign or zero extension. */
#define HV_V_DEFINE_LONG_SHIFT(name, expression)                                                          \
    HV_INLINE void hv_v_##name(HvCpu *s, unsigned bits, unsigned d, unsigned n, int sh, unsigned lanes,   \
                               unsigned part) {                                                          \
        HvVec t = hv_v_zero();                                                                          \
        const unsigned m = n, wide = 2 * bits;                                                            \
        for (unsigned i = 0; i < lanes; ++i) {                                                            \
            HV_V_LANE_INPUTS(bits, bits, wide, part * lanes + i, i, i)                                    \
            hv_v_set_lane(&t, wide, i, (uint64_t)(expression));                                             \
        }                                                                                                 \
        s->vreg[d] = t;                                                                                   \
    }

/* Across lanes: folds Vn's lanes into x (starting from lane 0), writes one
 * element of `result_bits`. */
#define HV_V_DEFINE_ACROSS(name, result_bits, start, step)                                                \
    HV_INLINE void hv_v_##name(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned lanes) {         \
        HvVec t = hv_v_zero();                                                                          \
        hv_i128 x = (start);                                                                              \
        for (unsigned i = 1; i < lanes; ++i) {                                                            \
            const uint64_t a = hv_v_lane(&s->vreg[n], bits, i);                                             \
            const int64_t sa = hv_v_slane(&s->vreg[n], bits, i);                                            \
            (void)a; (void)sa;                                                                            \
            x = (step);                                                                                   \
        }                                                                                                 \
        hv_v_set_lane(&t, result_bits, 0, (uint64_t)x);                                                     \
        s->vreg[d] = t;                                                                                   \
    }

/* Three registers, same element width. */
#define HV_V_SAME_OPS(X)                                                                  \
    X(add, a + b)                                                                         \
    X(sub, a - b)                                                                         \
    X(mul, a * b)                                                                         \
    X(mla, acc + a * b)                                                                   \
    X(mls, acc - a * b)                                                                   \
    X(pmul, hv_v_clmul(a, b, bits))                                                         \
    X(and_bits, a & b)                                                                         \
    X(bic, a & ~b)                                                                        \
    X(orr, a | b)                                                                         \
    X(orn, a | ~b)                                                                        \
    X(eor, a ^ b)                                                                         \
    X(bsl, (a & acc) | (b & ~acc))                                                        \
    X(bit, (a & b) | (acc & ~b))                                                          \
    X(bif, (acc & b) | (a & ~b))                                                          \
    X(shadd, ((hv_i128)sa + sb) >> 1)                                                     \
    X(uhadd, ((hv_i128)a + b) >> 1)                                                       \
    X(srhadd, ((hv_i128)sa + sb + 1) >> 1)                                                \
    X(urhadd, ((hv_i128)a + b + 1) >> 1)                                                  \
    X(shsub, ((hv_i128)sa - sb) >> 1)                                                     \
    X(uhsub, ((hv_i128)a - b) >> 1)                                                       \
    X(sqadd, hv_v_sat_s(s, (hv_i128)sa + sb, bits))                                         \
    X(uqadd, hv_v_sat_u(s, (hv_i128)a + b, bits))                                           \
    X(sqsub, hv_v_sat_s(s, (hv_i128)sa - sb, bits))                                         \
    X(uqsub, hv_v_sat_u(s, (hv_i128)a - b, bits))                                           \
    X(sshl, hv_v_shift(sa, hv_v_shift_count(b), 0))                                           \
    X(ushl, hv_v_shift(a, hv_v_shift_count(b), 0))                                            \
    X(srshl, hv_v_shift(sa, hv_v_shift_count(b), 1))                                          \
    X(urshl, hv_v_shift(a, hv_v_shift_count(b), 1))                                           \
    X(sqshl, hv_v_sat_s(s, hv_v_shift_sat(sa, hv_v_shift_count(b), 0, bits), bits))             \
    X(uqshl, hv_v_sat_u(s, hv_v_shift_sat(a, hv_v_shift_count(b), 0, bits), bits))              \
    X(sqrshl, hv_v_sat_s(s, hv_v_shift_sat(sa, hv_v_shift_count(b), 1, bits), bits))            \
    X(uqrshl, hv_v_sat_u(s, hv_v_shift_sat(a, hv_v_shift_count(b), 1, bits), bits))             \
    X(smax, sa > sb ? sa : sb)                                                            \
    X(smin, sa < sb ? sa : sb)                                                            \
    X(umax, a > b ? a : b)                                                                \
    X(umin, a < b ? a : b)                                                                \
    X(sabd, hv_v_abs_diff(sa, sb))                                                          \
    X(uabd, hv_v_abs_diff(a, b))                                                            \
    X(saba, acc + hv_v_abs_diff(sa, sb))                                                    \
    X(uaba, acc + hv_v_abs_diff(a, b))                                                      \
    X(sqdmulh, hv_v_doubling_high(s, 0, sa, sb, 0, 0, bits))                                \
    X(sqrdmulh, hv_v_doubling_high(s, 0, sa, sb, 0, 1, bits))                               \
    X(sqrdmlah, hv_v_doubling_high(s, sacc, sa, sb, 0, 1, bits))                            \
    X(sqrdmlsh, hv_v_doubling_high(s, sacc, sa, sb, 1, 1, bits))
/* Each entry yields two functions: hv_v_<name>_elem and hv_v_<name>, which calls the first with
   index -1. Expressions may exceed the lane and are cut when stored; halving and saturating ones
   widen to 128 bits first to keep the carry or borrow, so uhsub of 1 and 2 is -1 >> 1 = -1, stored
   as 0xff in a byte lane. bsl, bit and bif are one selection with different masks: Vd selects in
   bsl, Vm in the other two. */
HV_V_SAME_OPS(HV_V_DEFINE_SAME)

HV_V_DEFINE_COMPARE(cmeq, u, HV_V_TEST_EQ)
HV_V_DEFINE_COMPARE(cmtst, u, HV_V_TEST_BITS)
HV_V_DEFINE_COMPARE(cmgt, i, HV_V_TEST_GT)
HV_V_DEFINE_COMPARE(cmge, i, HV_V_TEST_GE)
HV_V_DEFINE_COMPARE(cmhi, u, HV_V_TEST_GT)
HV_V_DEFINE_COMPARE(cmhs, u, HV_V_TEST_GE)
HV_V_DEFINE_COMPARE_ZERO(cmgt0, i, HV_V_TEST_GT)
HV_V_DEFINE_COMPARE_ZERO(cmge0, i, HV_V_TEST_GE)
HV_V_DEFINE_COMPARE_ZERO(cmeq0, u, HV_V_TEST_EQ)
HV_V_DEFINE_COMPARE_ZERO(cmle0, i, HV_V_TEST_LE)
HV_V_DEFINE_COMPARE_ZERO(cmlt0, i, HV_V_TEST_LT)

#define HV_V_OP_ADD(x, y) ((x) + (y))
#define HV_V_OP_MAX(x, y) ((x) > (y) ? (x) : (y))
#define HV_V_OP_MIN(x, y) ((x) < (y) ? (x) : (y))
HV_V_DEFINE_PAIRWISE(addp, u, HV_V_OP_ADD)
HV_V_DEFINE_PAIRWISE(smaxp, i, HV_V_OP_MAX)
HV_V_DEFINE_PAIRWISE(sminp, i, HV_V_OP_MIN)
HV_V_DEFINE_PAIRWISE(umaxp, u, HV_V_OP_MAX)
HV_V_DEFINE_PAIRWISE(uminp, u, HV_V_OP_MIN)

#define HV_V_UNARY_OPS(X)                                                                 \
    X(abs, sa < 0 ? 0 - a : a)                                                            \
    X(neg, 0 - a)                                                                         \
    X(sqabs, hv_v_sat_s(s, sa < 0 ? -(hv_i128)sa : (hv_i128)sa, bits))                      \
    X(sqneg, hv_v_sat_s(s, -(hv_i128)sa, bits))                                             \
    X(cls, hv_v_cls_lane(a, bits))                                                          \
    X(clz, hv_v_clz_lane(a, bits))                                                          \
    X(cnt, __builtin_popcountll(a))                                                       \
    X(mvn, ~a)                                                                            \
    X(rbit, hv_v_rbit8(a))                                                                  \
    X(suqadd, hv_v_sat_s(s, (hv_i128)sacc + a, bits))                                       \
    X(usqadd, hv_v_sat_u(s, (hv_i128)acc + sa, bits))
HV_V_UNARY_OPS(HV_V_DEFINE_UNARY)

/* Shift by immediate: sh is the decoded amount (right shifts 1..bits, left
 * shifts 0..bits-1). */
#define HV_V_SHIFT_OPS(X)                                                                 \
    X(sshr, hv_v_shift(sa, -sh, 0))                                                         \
    X(ushr, hv_v_shift(a, -sh, 0))                                                          \
    X(ssra, acc + (uint64_t)hv_v_shift(sa, -sh, 0))                                         \
    X(usra, acc + (uint64_t)hv_v_shift(a, -sh, 0))                                          \
    X(srshr, hv_v_shift(sa, -sh, 1))                                                        \
    X(urshr, hv_v_shift(a, -sh, 1))                                                         \
    X(srsra, acc + (uint64_t)hv_v_shift(sa, -sh, 1))                                        \
    X(ursra, acc + (uint64_t)hv_v_shift(a, -sh, 1))                                         \
    X(sri, (acc & ~(uint64_t)hv_v_shift(hv_v_ones(bits), -sh, 0)) | (uint64_t)hv_v_shift(a, -sh, 0)) \
    X(shl, hv_v_shift(a, sh, 0))                                                            \
    X(sli, (acc & ~(uint64_t)hv_v_shift(hv_v_ones(bits), sh, 0)) | (uint64_t)hv_v_shift(a, sh, 0)) \
    X(sqshl_imm, hv_v_sat_s(s, hv_v_shift(sa, sh, 0), bits))                                  \
    X(uqshl_imm, hv_v_sat_u(s, hv_v_shift(a, sh, 0), bits))                                   \
    X(sqshlu, hv_v_sat_u(s, hv_v_shift(sa, sh, 0), bits))
HV_V_SHIFT_OPS(HV_V_DEFINE_SHIFT)

/* Long (three different and by element), `bits` is the source width. */
#define HV_V_LONG_OPS(X)                                                                  \
    X(saddl, sa + sb)                                                                     \
    X(uaddl, a + b)                                                                       \
    X(ssubl, sa - sb)                                                                     \
    X(usubl, a - b)                                                                       \
    X(sabal, acc + hv_v_abs_diff(sa, sb))                                                   \
    X(uabal, acc + hv_v_abs_diff(a, b))                                                     \
    X(sabdl, hv_v_abs_diff(sa, sb))                                                         \
    X(uabdl, hv_v_abs_diff(a, b))                                                           \
    X(smlal, acc + (uint64_t)(sa * sb))                                                   \
    X(umlal, acc + a * b)                                                                 \
    X(smlsl, acc - (uint64_t)(sa * sb))                                                   \
    X(umlsl, acc - a * b)                                                                 \
    X(smull, sa * sb)                                                                     \
    X(umull, a * b)                                                                       \
    X(sqdmull, hv_v_sat_s(s, (hv_i128)2 * sa * sb, wide))                                   \
    X(sqdmlal, hv_v_sat_s(s, (hv_i128)sacc + (int64_t)hv_v_sat_s(s, (hv_i128)2 * sa * sb, wide), wide)) \
    X(sqdmlsl, hv_v_sat_s(s, (hv_i128)sacc - (int64_t)hv_v_sat_s(s, (hv_i128)2 * sa * sb, wide), wide)) \
    X(pmull, hv_v_clmul(a, b, bits))
HV_V_LONG_OPS(HV_V_DEFINE_LONG)

#define HV_V_WIDE_OPS(X)                                                                  \
    X(saddw, sa + sb)                                                                     \
    X(uaddw, a + b)                                                                       \
    X(ssubw, sa - sb)                                                                     \
    X(usubw, a - b)
HV_V_WIDE_OPS(HV_V_DEFINE_WIDE)

/* Narrow: a, b (sa, sb) are 2*bits wide. */
#define HV_V_NARROW_OPS(X)                                                                \
    X(addhn, (a + b) >> bits)                                                             \
    X(raddhn, (a + b + (UINT64_C(1) << (bits - 1))) >> bits)                              \
    X(subhn, (a - b) >> bits)                                                             \
    X(rsubhn, (a - b + (UINT64_C(1) << (bits - 1))) >> bits)
HV_V_NARROW_OPS(HV_V_DEFINE_NARROW)

/* Narrowing moves and shifts by immediate (sh; 0 for the moves). */
#define HV_V_NARROW_SHIFT_OPS(X)                                                          \
    X(xtn, a)                                                                             \
    X(sqxtn, hv_v_sat_s(s, sa, bits))                                                       \
    X(uqxtn, hv_v_sat_u(s, a > hv_v_ones(bits) ? (hv_i128)hv_v_ones(bits) + 1 : (hv_i128)a, bits)) \
    X(sqxtun, hv_v_sat_u(s, sa, bits))                                                      \
    X(shrn, a >> sh) /* sh is 1 to bits, below the 64-bit lane */                        \
    X(rshrn, hv_v_shift(a, -sh, 1))                                                         \
    X(sqshrn, hv_v_sat_s(s, hv_v_shift(sa, -sh, 0), bits))                                    \
    X(sqrshrn, hv_v_sat_s(s, hv_v_shift(sa, -sh, 1), bits))                                   \
    X(uqshrn, hv_v_sat_u(s, hv_v_shift(a, -sh, 0), bits))                                     \
    X(uqrshrn, hv_v_sat_u(s, hv_v_shift(a, -sh, 1), bits))                                    \
    X(sqshrun, hv_v_sat_u(s, hv_v_shift(sa, -sh, 0), bits))                                   \
    X(sqrshrun, hv_v_sat_u(s, hv_v_shift(sa, -sh, 1), bits))
HV_V_NARROW_SHIFT_OPS(HV_V_DEFINE_NARROW_SHIFT)

/* Shift left long: Vd[i] (2*bits) = Vn[part*lanes+i] << sh. */
#define HV_V_LONG_SHIFT_OPS(X)                                                            \
    X(sshll, hv_v_shift(sa, sh, 0))                                                         \
    X(ushll, hv_v_shift(a, sh, 0))
HV_V_LONG_SHIFT_OPS(HV_V_DEFINE_LONG_SHIFT)

HV_V_DEFINE_ACROSS(addv, bits, hv_v_lane(&s->vreg[n], bits, 0), x + a)
HV_V_DEFINE_ACROSS(saddlv, 2 * bits, hv_v_slane(&s->vreg[n], bits, 0), x + sa)
HV_V_DEFINE_ACROSS(uaddlv, 2 * bits, hv_v_lane(&s->vreg[n], bits, 0), x + a)
HV_V_DEFINE_ACROSS(smaxv, bits, hv_v_slane(&s->vreg[n], bits, 0), x > sa ? x : sa)
HV_V_DEFINE_ACROSS(sminv, bits, hv_v_slane(&s->vreg[n], bits, 0), x < sa ? x : sa)
HV_V_DEFINE_ACROSS(umaxv, bits, hv_v_lane(&s->vreg[n], bits, 0), x > a ? x : a)
HV_V_DEFINE_ACROSS(uminv, bits, hv_v_lane(&s->vreg[n], bits, 0), x < a ? x : a)

/* ---- element moves -------------------------------------------------- */

/* REV16/REV32/REV64: reverse the elements inside each container. */
HV_INLINE void hv_v_rev(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned container_bits, unsigned lanes) {
    /* The result goes through t because Vd may be Vn and lanes trade places; in-place writes would
       read lanes that were already replaced. */
    HvVec t = hv_v_zero();
    /* The number of lanes in a container is a power of two, so XOR with that number less one
       mirrors an index inside its container. Bytes in 32-bit containers give flip = 3: lanes 0, 1,
       2, 3 read 3, 2, 1, 0, and lane 5 reads lane 6. */
    const unsigned flip = container_bits / bits - 1;
    for (unsigned i = 0; i < lanes; ++i) hv_v_set_lane(&t, bits, i, hv_v_lane(&s->vreg[n], bits, i ^ flip));
    s->vreg[d] = t;
}

/* SADDLP/UADDLP/SADALP/UADALP: lanes results of 2*bits from adjacent pairs. */
HV_INLINE void hv_v_addlp(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned lanes, int is_signed,
                          int accumulate) {
    HvVec t = hv_v_zero();
    for (unsigned i = 0; i < lanes; ++i) {
        /* `lanes` counts results, so twice as many source lanes are read. The sums are formed
           unsigned and cut to 2 * bits on storing, which is also right for sign-extended inputs:
           bytes 0xff and 0x01 give 0 when signed and 256 when unsigned. */
        uint64_t x = is_signed ? (uint64_t)hv_v_slane(&s->vreg[n], bits, 2 * i) + (uint64_t)hv_v_slane(&s->vreg[n], bits, 2 * i + 1)
                               : hv_v_lane(&s->vreg[n], bits, 2 * i) + hv_v_lane(&s->vreg[n], bits, 2 * i + 1);
        /* Vd is still unmodified here, as results collect in t; the old accumulator is read at the
           result width, not the source width. */
        if (accumulate) x += hv_v_lane(&s->vreg[d], 2 * bits, i);
        hv_v_set_lane(&t, 2 * bits, i, x);
    }
    s->vreg[d] = t;
}

/* ADDP (scalar): the two 64-bit lanes of Vn summed into Dd. */
HV_INLINE void hv_v_addp_scalar(HvCpu *s, unsigned d, unsigned n) {
    HvVec t = hv_v_zero();
    /* The sum wraps modulo 2^64 and the upper half of t stays zero. Both source lanes are read
       before Vd is written, so d may equal n. */
    t.u64[0] = s->vreg[n].u64[0] + s->vreg[n].u64[1];
    s->vreg[d] = t;
}

/* DUP (element) and its scalar form (lanes 1). */
HV_INLINE void hv_v_dup_elem(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned index, unsigned lanes) {
    HvVec t = hv_v_zero();
    /* The index addresses the full 128-bit source even when the result has 64 bits, so a 64-bit
       form can copy a lane from the upper half. Reading the value once up front also covers d
       equal to n. */
    const uint64_t x = hv_v_lane(&s->vreg[n], bits, index);
    for (unsigned i = 0; i < lanes; ++i) hv_v_set_lane(&t, bits, i, x);
    s->vreg[d] = t;
}

/* DUP (general): x is the general register's value. */
HV_INLINE void hv_v_dup_x(HvCpu *s, unsigned bits, unsigned d, uint64_t x, unsigned lanes) {
    HvVec t = hv_v_zero();
    /* Storing cuts x to the lane width, so a caller can pass the whole general register: 0x1234
       with byte lanes puts 0x34 in each of them. */
    for (unsigned i = 0; i < lanes; ++i) hv_v_set_lane(&t, bits, i, x);
    s->vreg[d] = t;
}

/* INS: one lane written, the rest of Vd kept. */
HV_INLINE void hv_v_ins_x(HvCpu *s, unsigned bits, unsigned d, unsigned index, uint64_t x) {
    /* Writes directly into Vd instead of a zeroed temporary, because an insert has to keep the
       other lanes, the upper half among them. */
    hv_v_set_lane(&s->vreg[d], bits, index, x);
}
/* The source lane is fetched as an argument before the write happens, so n may equal d and a lane
   can be copied within one register. */
HV_INLINE void hv_v_ins_elem(HvCpu *s, unsigned bits, unsigned d, unsigned index, unsigned n, unsigned n_index) {
    hv_v_set_lane(&s->vreg[d], bits, index, hv_v_lane(&s->vreg[n], bits, n_index));
}

/* UZP1/UZP2 (part 0/1): even or odd lanes of Vn then Vm. */
HV_INLINE void hv_v_uzp(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned m, unsigned lanes, unsigned part) {
    HvVec t = hv_v_zero();
    /* The first half of the result comes from Vn and the second from Vm. */
    const unsigned half = lanes / 2;
    for (unsigned i = 0; i < lanes; ++i) {
        const HvVec *src = &s->vreg[i < half ? n : m];
        /* Doubling the position inside the half and adding part steps over the even or odd lanes.
           With 8 lanes and part 1, results 0 to 3 are lanes 1, 3, 5, 7 of Vn and results 4 to 7
           the same lanes of Vm. */
        hv_v_set_lane(&t, bits, i, hv_v_lane(src, bits, 2 * (i < half ? i : i - half) + part));
    }
    s->vreg[d] = t;
}

/* TRN1/TRN2: even (odd) lanes of Vn and Vm interleaved. */
HV_INLINE void hv_v_trn(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned m, unsigned lanes, unsigned part) {
    HvVec t = hv_v_zero();
    /* Works on pairs, taking the same source position from both registers: 4 lanes with part 1
       give n1, m1, n3, m3. This is the transposition of 2x2 blocks. Using t keeps the sources
       intact when Vd is one of them. */
    for (unsigned i = 0; i < lanes; i += 2) {
        hv_v_set_lane(&t, bits, i, hv_v_lane(&s->vreg[n], bits, i + part));
        hv_v_set_lane(&t, bits, i + 1, hv_v_lane(&s->vreg[m], bits, i + part));
    }
    s->vreg[d] = t;
}

/* ZIP1/ZIP2: the low (high) halves of Vn and Vm interleaved. */
HV_INLINE void hv_v_zip(HvCpu *s, unsigned bits, unsigned d, unsigned n, unsigned m, unsigned lanes, unsigned part) {
    HvVec t = hv_v_zero();
    /* First source lane: 0 for part 0, half the lane count for part 1. For a 64-bit form the high
       half therefore means the upper lanes of the low 64 bits, not of the whole register. */
    const unsigned base = part * lanes / 2;
    for (unsigned i = 0; i < lanes / 2; ++i) {
        /* Each step places one lane of Vn and the matching lane of Vm side by side: 4 lanes with
           part 1 start at base 2 and give n2, m2, n3, m3. */
        hv_v_set_lane(&t, bits, 2 * i, hv_v_lane(&s->vreg[n], bits, base + i));
        hv_v_set_lane(&t, bits, 2 * i + 1, hv_v_lane(&s->vreg[m], bits, base + i));
    }
    s->vreg[d] = t;
}

/* EXT: bytes position.. of Vn:Vm (bytes is 8 or 16). */
HV_INLINE void hv_v_ext(HvCpu *s, unsigned d, unsigned n, unsigned m, unsigned position, unsigned bytes) {
    HvVec t = hv_v_zero();
    for (unsigned i = 0; i < bytes; ++i) {
        /* j is a position in the joined sources, where Vm starts at `bytes`, not at 16. In the
           8-byte form with position 3 the result is bytes 3 to 7 of Vn followed by bytes 0 to 2 of
           Vm. A position below `bytes` keeps j within the two sources. */
        const unsigned j = i + position;
        t.u8[i & 15] = j < bytes ? s->vreg[n].u8[j & 15] : s->vreg[m].u8[(j - bytes) & 15];
    }
    s->vreg[d] = t;
}

/* TBL/TBX: table of `registers` consecutive registers from Vn (wrapping
 * after V31); an index past the table gives 0 (TBL) or keeps Vd's byte (TBX). */
HV_INLINE void hv_v_tbl(HvCpu *s, unsigned d, unsigned n, unsigned registers, unsigned m, unsigned bytes, int tbx) {
    /* Vd may be the index register or part of the table, so it must not change until all bytes are
       looked up. In the 8-byte form the upper half ends up zero, for TBX as well, because the loop
       does not reach it. */
    HvVec t = hv_v_zero();
    for (unsigned i = 0; i < bytes; ++i) {
        const unsigned index = s->vreg[m].u8[i & 15];
        /* With two table registers the limit is 32: index 17 reads byte 1 of the second register,
           index 40 is out of range. In that case TBL leaves the zero already in t. */
        if (index < 16 * registers) {
            t.u8[i & 15] = s->vreg[(n + index / 16) & 31].u8[index & 15];
        } else if (tbx) {
            /* Takes the byte from the old Vd, which is possible because Vd has not been written
               yet. */
            t.u8[i & 15] = s->vreg[d].u8[i & 15];
        }
    }
    s->vreg[d] = t;
}

/* MOVI/MVNI/FMOV (vector): the expanded 64-bit immediate in the low half,
 * and in the high half when q. */
HV_INLINE void hv_v_movi(HvCpu *s, unsigned d, uint64_t imm, unsigned q) {
    HvVec t = hv_v_zero();
    /* The caller has already expanded the immediate to its 64-bit pattern, so no lane width is
       needed here. */
    t.u64[0] = imm;
    t.u64[1] = q ? imm : 0;
    s->vreg[d] = t;
}

/* ORR (vector, immediate), and BIC as an AND with the inverted immediate. */
HV_INLINE void hv_v_orr_imm(HvCpu *s, unsigned d, uint64_t imm, unsigned q) {
    /* Unlike the move above, this starts from the current Vd, as the immediate is combined with
       it. Without q the upper half is cleared rather than kept, as for other 64-bit vector forms. */
    HvVec t = s->vreg[d];
    t.u64[0] |= imm;
    t.u64[1] = q ? t.u64[1] | imm : 0;
    s->vreg[d] = t;
}
/* The immediate is ANDed exactly as given, so for BIC the caller passes the complement: clearing
   the low byte of both 32-bit lanes in a half takes 0xffffff00ffffff00. */
HV_INLINE void hv_v_and_imm(HvCpu *s, unsigned d, uint64_t imm, unsigned q) {
    HvVec t = s->vreg[d];
    t.u64[0] &= imm;
    t.u64[1] = q ? t.u64[1] & imm : 0;
    s->vreg[d] = t;
}

/* PMULL/PMULL2 .1Q: carry-less 64x64 -> 128. */
HV_INLINE void hv_v_pmull64(HvCpu *s, unsigned d, unsigned n, unsigned m, unsigned part) {
#ifdef HV_HOST_PCLMUL
    const __m128i a = hv_v_host(s, n), b = hv_v_host(s, m);
    /* The selector of this instruction must be a compile-time constant, hence two calls instead of
       a computed value. 0x11 multiplies the two high halves, 0x00 the two low ones. */
    hv_v_set_host(s, d, part ? _mm_clmulepi64_si128(a, b, 0x11) : _mm_clmulepi64_si128(a, b, 0x00));
#else
    /* Both operands are copied before the loop and Vd is written after it, so d may equal n or m. */
    const uint64_t a = s->vreg[n].u64[part], b = s->vreg[m].u64[part];
    uint64_t lo = 0, hi = 0;
    for (unsigned i = 0; i < 64; ++i) {
        if ((b >> i) & 1) {
            lo ^= a << i;
            /* Collects the bits that a << i pushes out past bit 63; for i = 1 the top bit of a
               becomes bit 0 of hi. i = 0 pushes nothing out and needs the guard, because a shift
               by 64 is undefined. */
            hi ^= i ? a >> (64 - i) : 0;
        }
    }
    s->vreg[d].u64[0] = lo;
    s->vreg[d].u64[1] = hi;
#endif
}

/* SDOT/UDOT: each 32-bit lane accumulates four byte products; index selects
 * one 32-bit group of Vm for every lane (negative: the lane's own group). */
HV_INLINE void hv_v_dot(HvCpu *s, unsigned d, unsigned n, unsigned m, int index, unsigned lanes, int is_signed) {
    HvVec t = hv_v_zero();
    for (unsigned i = 0; i < lanes; ++i) {
        /* A group is four consecutive bytes, that is, one 32-bit lane of Vm. The vector form uses
           the group at the result's own position; the indexed form repeats one group for all
           result lanes, and this may lie in the upper half of Vm even when there are just two
           results. */
        const unsigned group = index < 0 ? i : (unsigned)index;
        /* Starts from the old Vd lane, making the instruction an accumulation. Vd remains
           unchanged until the end, so it may be a source too. */
        uint32_t sum = s->vreg[d].u32[i & 3];
        for (unsigned k = 0; k < 4; ++k) {
            const unsigned ia = 4 * i + k, ib = 4 * group + k;
            /* A signed byte product is at most 16384 in magnitude and fits an int. It is then
               converted to unsigned, so a sum that leaves the 32-bit range wraps by definition
               instead of overflowing a signed type; the instruction does not saturate. */
            sum += is_signed ? (uint32_t)(s->vreg[n].i8[ia & 15] * s->vreg[m].i8[ib & 15])
                             : (uint32_t)s->vreg[n].u8[ia & 15] * s->vreg[m].u8[ib & 15];
        }
        t.u32[i & 3] = sum;
    }
    s->vreg[d] = t;
}

/* ---- cryptographic extension ----------------------------------------
 * The round functions are called, not inlined: crypto loops use them back
 * to back, and one copy per file keeps generated code small.
 * AES state bytes are column-major (byte 4c+r is row r of column c), as the
 * instructions define them. */

#define HV_V_OUTLINE static __attribute__((noinline, unused))

/* Substitutes one byte for the portable AES round: `inverse` picks the table, and decryption's
   table undoes encryption's. Both tables are static, so they are not rebuilt at each call. */
HV_INLINE uint8_t hv_aes_sbox(unsigned x, int inverse) {
    static const uint8_t forward[256] = {
        0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
        0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
        0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
        0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
        0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
        0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
        0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
        0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
        0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
        0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
        0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
        0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
        0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
        0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
        0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
        0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
    };
    static const uint8_t backward[256] = {
        0x52, 0x09, 0x6a, 0xd5, 0x30, 0x36, 0xa5, 0x38, 0xbf, 0x40, 0xa3, 0x9e, 0x81, 0xf3, 0xd7, 0xfb,
        0x7c, 0xe3, 0x39, 0x82, 0x9b, 0x2f, 0xff, 0x87, 0x34, 0x8e, 0x43, 0x44, 0xc4, 0xde, 0xe9, 0xcb,
        0x54, 0x7b, 0x94, 0x32, 0xa6, 0xc2, 0x23, 0x3d, 0xee, 0x4c, 0x95, 0x0b, 0x42, 0xfa, 0xc3, 0x4e,
        0x08, 0x2e, 0xa1, 0x66, 0x28, 0xd9, 0x24, 0xb2, 0x76, 0x5b, 0xa2, 0x49, 0x6d, 0x8b, 0xd1, 0x25,
        0x72, 0xf8, 0xf6, 0x64, 0x86, 0x68, 0x98, 0x16, 0xd4, 0xa4, 0x5c, 0xcc, 0x5d, 0x65, 0xb6, 0x92,
        0x6c, 0x70, 0x48, 0x50, 0xfd, 0xed, 0xb9, 0xda, 0x5e, 0x15, 0x46, 0x57, 0xa7, 0x8d, 0x9d, 0x84,
        0x90, 0xd8, 0xab, 0x00, 0x8c, 0xbc, 0xd3, 0x0a, 0xf7, 0xe4, 0x58, 0x05, 0xb8, 0xb3, 0x45, 0x06,
        0xd0, 0x2c, 0x1e, 0x8f, 0xca, 0x3f, 0x0f, 0x02, 0xc1, 0xaf, 0xbd, 0x03, 0x01, 0x13, 0x8a, 0x6b,
        0x3a, 0x91, 0x11, 0x41, 0x4f, 0x67, 0xdc, 0xea, 0x97, 0xf2, 0xcf, 0xce, 0xf0, 0xb4, 0xe6, 0x73,
        0x96, 0xac, 0x74, 0x22, 0xe7, 0xad, 0x35, 0x85, 0xe2, 0xf9, 0x37, 0xe8, 0x1c, 0x75, 0xdf, 0x6e,
        0x47, 0xf1, 0x1a, 0x71, 0x1d, 0x29, 0xc5, 0x89, 0x6f, 0xb7, 0x62, 0x0e, 0xaa, 0x18, 0xbe, 0x1b,
        0xfc, 0x56, 0x3e, 0x4b, 0xc6, 0xd2, 0x79, 0x20, 0x9a, 0xdb, 0xc0, 0xfe, 0x78, 0xcd, 0x5a, 0xf4,
        0x1f, 0xdd, 0xa8, 0x33, 0x88, 0x07, 0xc7, 0x31, 0xb1, 0x12, 0x10, 0x59, 0x27, 0x80, 0xec, 0x5f,
        0x60, 0x51, 0x7f, 0xa9, 0x19, 0xb5, 0x4a, 0x0d, 0x2d, 0xe5, 0x7a, 0x9f, 0x93, 0xc9, 0x9c, 0xef,
        0xa0, 0xe0, 0x3b, 0x4d, 0xae, 0x2a, 0xf5, 0xb0, 0xc8, 0xeb, 0xbb, 0x3c, 0x83, 0x53, 0x99, 0x61,
        0x17, 0x2b, 0x04, 0x7e, 0xba, 0x77, 0xd6, 0x26, 0xe1, 0x69, 0x14, 0x63, 0x55, 0x21, 0x0c, 0x7d,
    };
    /* The mask keeps the lookup inside the 256 entries for any x. */
    return inverse ? backward[x & 255] : forward[x & 255];
}

/* xtime (multiplication by x in GF(2^8)) of the eight bytes of a word. */
HV_INLINE uint64_t hv_aes_xtime8(uint64_t x) {
    /* Masking off the top bit of each byte before the shift stops it from spilling into the next
       byte. The removed top bits are then moved down to 0 or 1 per byte and multiplied by 0x1b,
       which fits a byte, so no carry crosses either. Byte 0x57 becomes 0xae, and 0x80 becomes
       0x1b. */
    return ((x & UINT64_C(0x7f7f7f7f7f7f7f7f)) << 1) ^ (((x >> 7) & UINT64_C(0x0101010101010101)) * 0x1b);
}
HV_INLINE unsigned hv_aes_times2(unsigned x) { return (unsigned)hv_aes_xtime8(x & 0xff); }
/* Each 32-bit column of a word rotated down by `bytes` bytes: byte r of the
 * result is byte r + bytes (mod 4) of the column. */
HV_INLINE uint64_t hv_aes_rotate_columns(uint64_t x, unsigned bytes) {
    const unsigned down = 8 * bytes, up = 32 - down;
    /* Multiplying by 0x100000001 repeats the 32-bit mask in both columns. For a rotation of one
       byte it is 0x00ffffff00ffffff. */
    const uint64_t low = (UINT64_C(0xffffffff) >> down) * UINT64_C(0x100000001);
    /* A 64-bit shift also moves bytes across the column border. The mask drops those strays from
       the right shift, and its complement keeps from the left shift just the bytes that wrap to
       the top. A column of 0x04030201 rotated by 1 becomes 0x01040302. */
    return ((x >> down) & low) | ((x << up) & ~low);
}

/* AESE/AESD: AddRoundKey (Vd ^ Vn), then (Inv)ShiftRows and (Inv)SubBytes:
 * AESENCLAST/AESDECLAST with a zero key. */
#ifdef HV_HOST_AES
HV_INLINE void hv_v_aes_round(HvCpu *s, unsigned d, unsigned n, int decrypt) {
    /* The host instruction adds its round key after the byte steps, while the guest adds it before
       them. The XOR is therefore done separately, and the zero key makes the host's own addition a
       no-op. */
    const __m128i x = _mm_xor_si128(hv_v_host(s, d), hv_v_host(s, n)), zero = _mm_setzero_si128();
    hv_v_set_host(s, d, decrypt ? _mm_aesdeclast_si128(x, zero) : _mm_aesenclast_si128(x, zero));
}
#else
HV_V_OUTLINE void hv_v_aes_round(HvCpu *s, unsigned d, unsigned n, int decrypt) {
    HvVec state, t;
    /* The whole XOR result is formed first because the loops below gather each output column from
       four different input columns. */
    for (unsigned i = 0; i < 16; ++i) state.u8[i] = (uint8_t)(s->vreg[d].u8[i] ^ s->vreg[n].u8[i]);
    for (unsigned c = 0; c < 4; ++c) {
        for (unsigned r = 0; r < 4; ++r) {
            /* Row r comes from r columns further on when encrypting and r columns back when
               decrypting: for column 0, row 1, that is column 1 or column 3. Adding 4 before
               subtracting r keeps the unsigned value from going below zero. */
            const unsigned from = decrypt ? (c + 4 - r) % 4 : (c + r) % 4;
            /* Substitution acts on single bytes, so it can be done while they are being moved; the
               order of the two steps does not affect the result. */
            t.u8[4 * c + r] = hv_aes_sbox(state.u8[4 * from + r], decrypt);
        }
    }
    s->vreg[d] = t;
}
#endif

/* AESMC/AESIMC: (Inv)MixColumns of Vn. On the host, MixColumns is AESENC
 * after AESDECLAST (the byte substitutions and row shifts cancel) and
 * InvMixColumns is AESIMC. The portable form works on two columns per 64-bit
 * word: with a1, a2, a3 the column's bytes rotated by one, two, three,
 * MixColumns is a1 ^ a2 ^ a3 ^ xtime(a0 ^ a1), and InvMixColumns is
 * MixColumns after a0 ^= xtime(xtime(a0 ^ a2)). */
HV_INLINE void hv_v_aes_mix(HvCpu *s, unsigned d, unsigned n, int inverse) {
#ifdef HV_HOST_AES
    const __m128i x = hv_v_host(s, n), zero = _mm_setzero_si128();
    hv_v_set_host(s, d, inverse ? _mm_aesimc_si128(x) : _mm_aesenc_si128(_mm_aesdeclast_si128(x, zero), zero));
#else
    HvVec t;
    for (unsigned i = 0; i < 2; ++i) {
        uint64_t a = s->vreg[n].u64[i];
        /* Two doublings make a multiplication by 4, so each byte becomes 5 * a0 ^ 4 * a2. Passing
           that through the forward mix below yields the factors 14, 11, 13 and 9 of the inverse;
           for a0 they combine as 2 * 5 ^ 4 = 14. */
        if (inverse) a ^= hv_aes_xtime8(hv_aes_xtime8(a ^ hv_aes_rotate_columns(a, 2)));
        const uint64_t a1 = hv_aes_rotate_columns(a, 1);
        /* Per byte this is 2 * a0 ^ 3 * a1 ^ a2 ^ a3: the doubling covers a0 and a1 together, and
           the separate a1 term turns its 2 into 3. */
        t.u64[i] = a1 ^ hv_aes_rotate_columns(a, 2) ^ hv_aes_rotate_columns(a, 3) ^ hv_aes_xtime8(a ^ a1);
    }
    s->vreg[d] = t;
#endif
}

/* Masking both counts keeps them in 0 to 31. For r = 0 the second shift would otherwise be by 32,
   which is undefined; with the mask both halves are x and the result is x. */
HV_INLINE uint32_t hv_sha_rol(uint32_t x, unsigned r) { return (x << (r & 31)) | (x >> ((32 - r) & 31)); }
/* A right rotation by r is a left rotation by 32 - r; r = 0 passes 32, which the masks in
   hv_sha_rol reduce to no rotation. */
HV_INLINE uint32_t hv_sha_ror(uint32_t x, unsigned r) { return hv_sha_rol(x, 32 - r); }
/* Takes the bit of y where x is 1 and the bit of z where x is 0, without a complement. With x =
   0xf0, y = 0xaa, z = 0x55 the result is 0xa5. */
HV_INLINE uint32_t hv_sha_choose(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }
/* A result bit is set when at least two of the three inputs have it set. */
HV_INLINE uint32_t hv_sha_majority(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }

/* SHA1C/SHA1P/SHA1M (kind 0/1/2): four rounds on the hash state Qd with E in
 * Sn and four schedule words in Vm. */
#ifdef HV_HOST_SHA
/* SHA1RNDS4 takes the words without the round constant (it adds its own) and
 * E added to the first; its lanes are in the opposite order. */
HV_INLINE void hv_v_sha1_hash(HvCpu *s, unsigned d, unsigned n, unsigned m, int kind) {
    /* Shuffle control 0x1b reverses the four lanes: the guest keeps A in lane 0, the host
       instruction expects it in lane 3. */
    const __m128i reverse_abcd = _mm_shuffle_epi32(hv_v_host(s, d), 0x1b);
    const uint32_t k = kind == 0 ? 0x5a827999u : kind == 1 ? 0x6ed9eba1u : 0x8f1bbcdcu;
    /* The guest's words already include a round constant, and the host adds the one belonging to
       its function number. Subtracting that same constant cancels the host's addition modulo 2^32,
       so the result is right whichever constant the guest used. Kind 1 can thus serve both groups
       of parity rounds. */
    __m128i w = _mm_sub_epi32(hv_v_host(s, m), _mm_set1_epi32((int)k));
    /* E goes into lane 0 alone, the first round's word. This has to come before the reversal,
       which then carries it to the lane the host uses first. */
    w = _mm_add_epi32(w, _mm_cvtsi32_si128((int)s->vreg[n].u32[0]));
    w = _mm_shuffle_epi32(w, 0x1b);
    __m128i r;
    /* The function number is an immediate operand and must be a constant in each call, so the kind
       selects among three calls. It must agree with the constant chosen above, or the cancellation
       fails. */
    switch (kind) {
        case 0: r = _mm_sha1rnds4_epu32(reverse_abcd, w, 0); break;
        case 1: r = _mm_sha1rnds4_epu32(reverse_abcd, w, 1); break;
        default: r = _mm_sha1rnds4_epu32(reverse_abcd, w, 2); break;
    }
    /* Reverses the lanes back into the guest's order before storing. */
    hv_v_set_host(s, d, _mm_shuffle_epi32(r, 0x1b));
}
#else
HV_V_OUTLINE void hv_v_sha1_hash(HvCpu *s, unsigned d, unsigned n, unsigned m, int kind) {
    /* x holds A to D and y holds E for the duration of the rounds. Working on copies means that Vd
       is written once, at the end, even if it is also a source. */
    uint32_t x[4], y = s->vreg[n].u32[0];
    const HvVec w = s->vreg[m];
    memcpy(x, s->vreg[d].u32, sizeof x);
    for (unsigned e = 0; e < 4; ++e) {
        /* The round function on B, C and D is the one thing that differs between the three kinds. */
        const uint32_t f = kind == 0   ? hv_sha_choose(x[1], x[2], x[3])
                           : kind == 1 ? x[1] ^ x[2] ^ x[3]
                                       : hv_sha_majority(x[1], x[2], x[3]);
        /* After this y is the new A. No round constant is added, since the words in Vm are
           expected to contain it. */
        y += hv_sha_rol(x[0], 5) + f + w.u32[e];
        /* B is rotated while still in x[1]; the shift below then moves it to x[2], where the next
           round reads it as C. */
        x[1] = hv_sha_rol(x[1], 30);
        /* <Y, X> = ROL(Y : X, 32) */
        const uint32_t top = x[3];
        /* Moves the five state words up one place. The copies run from the top down so that each
           value is read before it is overwritten; the old x[3], saved in top, becomes the next E
           in y. */
        x[3] = x[2];
        x[2] = x[1];
        x[1] = x[0];
        x[0] = y;
        y = top;
    }
    memcpy(s->vreg[d].u32, x, sizeof x);
}
#endif

/* SHA1H: Sd = ROL(Sn, 30). */
HV_INLINE void hv_v_sha1h(HvCpu *s, unsigned d, unsigned n) {
    /* The result is one 32-bit element, so the remaining 96 bits of Vd are cleared. */
    HvVec t = hv_v_zero();
    t.u32[0] = hv_sha_rol(s->vreg[n].u32[0], 30);
    s->vreg[d] = t;
}

/* First part of the SHA-1 schedule. With Vd, Vn and Vm holding words 0-3, 4-7 and 8-11, lane e
   becomes W[e] ^ W[e+2] ^ W[e+8]. The fourth term, three words back from the new one, is added by
   hv_v_sha1su1. */
HV_INLINE void hv_v_sha1su0(HvCpu *s, unsigned d, unsigned n, unsigned m) {
    HvVec t;
    t.u64[0] = s->vreg[d].u64[1] ^ s->vreg[d].u64[0] ^ s->vreg[m].u64[0];
    /* For the upper two lanes, W[e+2] lies in the next register, so the low half of Vn supplies
       it. Both halves are computed before Vd changes, since Vd's upper half feeds both. */
    t.u64[1] = s->vreg[n].u64[0] ^ s->vreg[d].u64[1] ^ s->vreg[m].u64[1];
    s->vreg[d] = t;
}

HV_INLINE void hv_v_sha1su1(HvCpu *s, unsigned d, unsigned n) {
    uint32_t x[4];
    HvVec t;
    /* Adds the missing term from words 13, 14 and 15, the last three of Vn. Lane 3 would need word
       16, which this very instruction produces in lane 0, so it gets 0 for now. */
    for (unsigned e = 0; e < 4; ++e) x[e] = s->vreg[d].u32[e] ^ (e < 3 ? s->vreg[n].u32[e + 1] : 0);
    for (unsigned e = 0; e < 4; ++e) t.u32[e] = hv_sha_rol(x[e], 1);
    /* Supplies the term left out of lane 3. Word 16 is x[0] rotated by 1, and lane 3 is itself
       rotated by 1, so the missing contribution is x[0] rotated by 2. */
    t.u32[3] ^= hv_sha_rol(x[0], 2);
    s->vreg[d] = t;
}

/* SHA256H (part1) and SHA256H2: x and y are the two halves of the state. */
#ifdef HV_HOST_SHA
/* SHA256RNDS2 does two rounds on the state as ABEF and CDGH (lanes high to
 * low); two of them do the instruction's four, and each instruction keeps
 * its half. */
HV_INLINE void hv_v_sha256_hash(HvCpu *s, unsigned d, unsigned n, unsigned m, int part1) {
    /* The two instructions pass the state in swapped registers: Vd holds A to D for the first and
       E to H for the second. Choosing by part1 makes x the A-D half and y the E-H half in both
       cases. */
    const __m128i x = hv_v_host(s, part1 ? d : n), y = hv_v_host(s, part1 ? n : d), w = hv_v_host(s, m);
    /* The unpack gathers E, F, A, B from lane 0 up, and shuffle 0xb1 swaps the neighbours, giving
       A, B, E, F from the highest lane down. The next line does the same for C, D, G, H. */
    __m128i abef = _mm_shuffle_epi32(_mm_unpacklo_epi64(y, x), 0xb1);
    __m128i cdgh = _mm_shuffle_epi32(_mm_unpackhi_epi64(y, x), 0xb1);
    /* The host instruction returns the new ABEF, while the old ABEF becomes the new CDGH by
       itself. After this call the variable cdgh therefore holds the current ABEF and abef the
       current CDGH, and the second call swaps them back. */
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, w);
    /* The instruction takes its two words from the low lanes, so control 0x0e brings words 2 and 3
       down for the last two rounds. */
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(w, 0x0e));
    /* abef now holds the new ABEF, cdgh the new CDGH. */
    const __m128i feba = _mm_shuffle_epi32(abef, 0xb1), hgdc = _mm_shuffle_epi32(cdgh, 0xb1);
    /* feba and hgdc have E, F, A, B and G, H, C, D from lane 0 up, so the high halves joined are
       A, B, C, D and the low halves E, F, G, H, in the guest's lane order. */
    hv_v_set_host(s, d, part1 ? _mm_unpackhi_epi64(feba, hgdc) : _mm_unpacklo_epi64(feba, hgdc));
}
#else
HV_V_OUTLINE void hv_v_sha256_hash(HvCpu *s, unsigned d, unsigned n, unsigned m, int part1) {
    uint32_t x[4], y[4];
    const HvVec w = s->vreg[m];
    /* Both instructions run the same four rounds from the same starting state and differ in which
       half they store. part1 sorts the registers so that x is A to D and y is E to H. */
    memcpy(x, s->vreg[part1 ? d : n].u32, sizeof x);
    memcpy(y, s->vreg[part1 ? n : d].u32, sizeof y);
    for (unsigned e = 0; e < 4; ++e) {
        const uint32_t chs = hv_sha_choose(y[0], y[1], y[2]);
        const uint32_t maj = hv_sha_majority(x[0], x[1], x[2]);
        const uint32_t sigma1 = hv_sha_ror(y[0], 6) ^ hv_sha_ror(y[0], 11) ^ hv_sha_ror(y[0], 25);
        const uint32_t sigma0 = hv_sha_ror(x[0], 2) ^ hv_sha_ror(x[0], 13) ^ hv_sha_ror(x[0], 22);
        /* The first temporary sum of a SHA-256 round, with y[3] as H. The round constant is not
           added here; w is expected to contain it. */
        const uint32_t t = y[3] + sigma1 + chs + w.u32[e];
        /* D plus t is the new E, and the line after it forms the new A. They are left in the top
           slots for the moment, as the rotation below brings each into the other half. */
        x[3] = t + x[3];
        y[3] = t + sigma0 + maj;
        /* <Y, X> = ROL(Y : X, 32) */
        const uint32_t x_top = x[3], y_top = y[3];
        /* Shifts both halves up one place, from the top down to avoid overwriting unread values.
           Then the new A, held in y_top, enters x[0] and the new E, held in x_top, enters y[0]. */
        for (unsigned k = 3; k > 0; --k) {
            x[k] = x[k - 1];
            y[k] = y[k - 1];
        }
        x[0] = y_top;
        y[0] = x_top;
    }
    memcpy(s->vreg[d].u32, part1 ? x : y, sizeof x);
}
#endif

HV_INLINE void hv_v_sha256su0(HvCpu *s, unsigned d, unsigned n) {
#ifdef HV_HOST_SHA
    /* The host instruction takes its operands in the same lane order as the guest's, so no
       shuffling is needed. */
    hv_v_set_host(s, d, _mm_sha256msg1_epu32(hv_v_host(s, d), hv_v_host(s, n)));
#else
    HvVec t;
    for (unsigned e = 0; e < 4; ++e) {
        /* Each word is combined with its successor, and the successor of Vd's last word is the
           first word of Vn: lane 0 uses word 1, lane 3 uses word 4. */
        const uint32_t elt = e < 3 ? s->vreg[d].u32[e + 1] : s->vreg[n].u32[0];
        /* The third term is a plain shift by 3, not a rotation, so it loses bits by design of the
           hash. */
        t.u32[e] = (hv_sha_ror(elt, 7) ^ hv_sha_ror(elt, 18) ^ (elt >> 3)) + s->vreg[d].u32[e];
    }
    s->vreg[d] = t;
#endif
}

#ifdef HV_HOST_SHA
/* SHA256MSG2 adds the sigma1 terms to Vd + (Vn:Vm shifted down one word). */
HV_INLINE void hv_v_sha256su1(HvCpu *s, unsigned d, unsigned n, unsigned m) {
    const __m128i vm = hv_v_host(s, m);
    /* Builds lanes 1 to 3 of Vn followed by lane 0 of Vm: with words 8-11 and 12-15 in those
       registers, words 9 to 12, each seven back from the word being produced. */
    const __m128i w7 = _mm_or_si128(_mm_srli_si128(hv_v_host(s, n), 4), _mm_slli_si128(vm, 12));
    /* This sum must be complete before the message instruction runs, because that derives the last
       two results from the first two. */
    hv_v_set_host(s, d, _mm_sha256msg2_epu32(_mm_add_epi32(hv_v_host(s, d), w7), vm));
}
#else
HV_V_OUTLINE void hv_v_sha256su1(HvCpu *s, unsigned d, unsigned n, unsigned m) {
    HvVec t;
    uint32_t t0[4];
    /* With words 8-11 in Vn and 12-15 in Vm, these are words 9 to 12, the ones seven places back
       from each result. */
    for (unsigned e = 0; e < 4; ++e) t0[e] = e < 3 ? s->vreg[n].u32[e + 1] : s->vreg[m].u32[0];
    for (unsigned e = 0; e < 4; ++e) {
        /* The input two places back lies in Vm for the first two results, but for the last two it
           is the result just computed: lane 2 reads t lane 0, lane 3 reads t lane 1. The loop
           therefore has to run in ascending order and cannot be split into independent lanes. */
        const uint32_t elt = e < 2 ? s->vreg[m].u32[e + 2] : t.u32[e - 2];
        t.u32[e] = (hv_sha_ror(elt, 17) ^ hv_sha_ror(elt, 19) ^ (elt >> 10)) + s->vreg[d].u32[e] + t0[e];
    }
    s->vreg[d] = t;
}
#endif

/* As in hv_sha_rol, the masks keep both counts in 0 to 63, so r = 0 returns x instead of shifting
   by 64. hv_v_xar passes its count straight through and relies on this. */
HV_INLINE uint64_t hv_sha_ror64(uint64_t x, unsigned r) { return (x >> (r & 63)) | (x << ((64 - r) & 63)); }

/* SHA512H: Vn (X) and Vm (Y) carry e..h, Vd (W) the words plus constants. */
HV_V_OUTLINE void hv_v_sha512h(HvCpu *s, unsigned d, unsigned n, unsigned m) {
    /* Works on copies because Vd supplies the words and receives the result. The upper lane is
       computed first, and the lower lane depends on it: two consecutive rounds, not two parallel
       lanes. */
    const HvVec x = s->vreg[n], y = s->vreg[m], w = s->vreg[d];
    HvVec t;
    uint64_t sigma1 = hv_sha_ror64(y.u64[1], 14) ^ hv_sha_ror64(y.u64[1], 18) ^ hv_sha_ror64(y.u64[1], 41);
    /* The two AND terms select from x lane 0 where y lane 1 has ones and from x lane 1 elsewhere.
       They never share a set bit, so XOR joins them as OR would. */
    t.u64[1] = ((y.u64[1] & x.u64[0]) ^ (~y.u64[1] & x.u64[1])) + sigma1 + w.u64[1];
    /* The first sum plus y lane 0 is the value that drives the second round: it takes the place of
       y lane 1 in the rotations and as the selector, while the former selector moves on to be one
       of the inputs. */
    const uint64_t tmp = t.u64[1] + y.u64[0];
    sigma1 = hv_sha_ror64(tmp, 14) ^ hv_sha_ror64(tmp, 18) ^ hv_sha_ror64(tmp, 41);
    t.u64[0] = ((tmp & y.u64[1]) ^ (~tmp & x.u64[0])) + sigma1 + w.u64[0];
    s->vreg[d] = t;
}

HV_V_OUTLINE void hv_v_sha512h2(HvCpu *s, unsigned d, unsigned n, unsigned m) {
    /* Counterpart of hv_v_sha512h with the majority function. Just lane 0 of x takes part; lane 1
       is not read. */
    const HvVec x = s->vreg[n], y = s->vreg[m], w = s->vreg[d];
    HvVec t;
    uint64_t sigma0 = hv_sha_ror64(y.u64[0], 28) ^ hv_sha_ror64(y.u64[0], 34) ^ hv_sha_ror64(y.u64[0], 39);
    /* Majority of three words written as the XOR of their pairwise ANDs; where all three bits are
       set, the three ones still XOR to 1. */
    t.u64[1] = ((x.u64[0] & y.u64[1]) ^ (x.u64[0] & y.u64[0]) ^ (y.u64[1] & y.u64[0])) + sigma0 + w.u64[1];
    /* The second round starts from the upper result just formed, so t lane 1 must be final here.
       It replaces the oldest of the three inputs, x lane 0, in the majority below. */
    sigma0 = hv_sha_ror64(t.u64[1], 28) ^ hv_sha_ror64(t.u64[1], 34) ^ hv_sha_ror64(t.u64[1], 39);
    t.u64[0] = ((t.u64[1] & y.u64[0]) ^ (t.u64[1] & y.u64[1]) ^ (y.u64[1] & y.u64[0])) + sigma0 + w.u64[0];
    s->vreg[d] = t;
}

HV_INLINE void hv_v_sha512su0(HvCpu *s, unsigned d, unsigned n) {
    const HvVec x = s->vreg[n], w = s->vreg[d];
    HvVec t;
    /* Each lane adds the mixed form of the following word; for lane 1 that word is lane 0 of Vn,
       and Vn's lane 1 is not used. The last term is a plain shift by 7 rather than a rotation. */
    t.u64[0] = w.u64[0] + (hv_sha_ror64(w.u64[1], 1) ^ hv_sha_ror64(w.u64[1], 8) ^ (w.u64[1] >> 7));
    t.u64[1] = w.u64[1] + (hv_sha_ror64(x.u64[0], 1) ^ hv_sha_ror64(x.u64[0], 8) ^ (x.u64[0] >> 7));
    s->vreg[d] = t;
}

HV_INLINE void hv_v_sha512su1(HvCpu *s, unsigned d, unsigned n, unsigned m) {
    const HvVec x = s->vreg[n], y = s->vreg[m], w = s->vreg[d];
    HvVec t;
    for (unsigned i = 0; i < 2; ++i) {
        /* The mixing term looks two words back, which is a whole register of 64-bit lanes, so both
           lanes come from the inputs alone and are independent. hv_v_sha256su1, with four lanes
           per register, has to feed its own results back in. */
        t.u64[i] = w.u64[i] + (hv_sha_ror64(x.u64[i], 19) ^ hv_sha_ror64(x.u64[i], 61) ^ (x.u64[i] >> 6)) + y.u64[i];
    }
    s->vreg[d] = t;
}

/* SHA-3 helpers on the two 64-bit lanes. */
HV_INLINE void hv_v_eor3(HvCpu *s, unsigned d, unsigned n, unsigned m, unsigned a) {
    /* Results are gathered in t so that Vd may be any of the three sources; the same holds for the
       other three helpers below. */
    HvVec t;
    for (unsigned i = 0; i < 2; ++i) t.u64[i] = s->vreg[n].u64[i] ^ s->vreg[m].u64[i] ^ s->vreg[a].u64[i];
    s->vreg[d] = t;
}
HV_INLINE void hv_v_bcax(HvCpu *s, unsigned d, unsigned n, unsigned m, unsigned a) {
    HvVec t;
    /* Clears in Vm the bits set in Va before the XOR. The complement applies to the third source,
       so swapping m and a changes the result. */
    for (unsigned i = 0; i < 2; ++i) t.u64[i] = s->vreg[n].u64[i] ^ (s->vreg[m].u64[i] & ~s->vreg[a].u64[i]);
    s->vreg[d] = t;
}
HV_INLINE void hv_v_rax1(HvCpu *s, unsigned d, unsigned n, unsigned m) {
    HvVec t;
    /* A right rotation by 63 is a left rotation by 1. It applies to Vm alone; Vn enters unrotated. */
    for (unsigned i = 0; i < 2; ++i) t.u64[i] = s->vreg[n].u64[i] ^ hv_sha_ror64(s->vreg[m].u64[i], 63);
    s->vreg[d] = t;
}
HV_INLINE void hv_v_xar(HvCpu *s, unsigned d, unsigned n, unsigned m, unsigned rotate) {
    HvVec t;
    /* The XOR comes first and its result is rotated right by the same amount in both lanes.
       Algorithms that specify a left rotation by r need 64 - r here, and 0 leaves the XOR
       unrotated. */
    for (unsigned i = 0; i < 2; ++i) t.u64[i] = hv_sha_ror64(s->vreg[n].u64[i] ^ s->vreg[m].u64[i], rotate);
    s->vreg[d] = t;
}

#endif

/* Helpers of the exact-mode floating-point instruction family: scalar FP and
 * the Advanced SIMD floating-point forms.
 *
 * Values travel as their bit patterns (uint32_t for single, uint64_t for
 * double, uint16_t for half), so NaN payloads and signalling NaNs pass
 * through the host untouched. The common path of each arithmetic helper is
 * the host IEEE-754 operation plus one NaN test; everything AArch64 does
 * differently from the host (which NaN comes out, FMIN/FMAX of zeros,
 * FMULX, conversions, estimates) is decided on the rare path. A non-default
 * FPCR (rounding mode, FZ, DN) is one bit test that sends the operation to
 * a slow path which sets the host rounding mode around it, so every mode is
 * exact. The cumulative FPSR exception flags are not computed.
 *
 * Everything is header-only: generated code links nothing for this family.
 * Compiles as C11 and C++20. */
#ifndef HALVARN_A64_FP_H
#define HALVARN_A64_FP_H

#include <fenv.h>
#include <math.h>

#include "a64_state.h"

/* Rare paths stay out of line, one copy per translation unit that uses them. */
#define HV_FP_COLD static __attribute__((noinline, cold, unused))

#define HV_FPCR_AHP (UINT32_C(1) << 26)
#define HV_FPCR_DN (UINT32_C(1) << 25)
#define HV_FPCR_FZ (UINT32_C(1) << 24)
#define HV_FPCR_RMODE (UINT32_C(3) << 22)
/* The FPCR bits that take arithmetic off its host fast path. */
#define HV_FPCR_SLOW (HV_FPCR_DN | HV_FPCR_FZ | HV_FPCR_RMODE)

#define HV_F16_SIGN UINT16_C(0x8000)
#define HV_F64_SIGN UINT64_C(0x8000000000000000)
#define HV_F64_QUIET UINT64_C(0x0008000000000000)
#define HV_F64_INF UINT64_C(0x7FF0000000000000)
#define HV_F64_DEFAULT_NAN UINT64_C(0x7FF8000000000000)
#define HV_F64_MIN_NORMAL UINT64_C(0x0010000000000000)
#define HV_F64_TWO UINT64_C(0x4000000000000000)
#define HV_F64_ONE_HALF UINT64_C(0x3FF8000000000000)
#define HV_F64_HUGE 0x1p1023
#define HV_F32_SIGN UINT32_C(0x80000000)
#define HV_F32_QUIET UINT32_C(0x00400000)
#define HV_F32_INF UINT32_C(0x7F800000)
#define HV_F32_DEFAULT_NAN UINT32_C(0x7FC00000)
#define HV_F32_MIN_NORMAL UINT32_C(0x00800000)
#define HV_F32_TWO UINT32_C(0x40000000)
#define HV_F32_ONE_HALF UINT32_C(0x3FC00000)
#define HV_F32_HUGE 0x1p127f

/* Intermediate of conversions to integer and of FRINT: every single and
 * double value and every integral result is exact in it. */
typedef double hv_wide;
/* The integer side of conversions, zero-extended from 32 bits where narrower. */
typedef uint64_t hv_int_bits;

/* Rounding modes: the first four are FPCR.RMode's encoding. */
enum {
    HV_ROUND_N = 0,  /* to nearest, ties to even */
    HV_ROUND_P = 1,  /* towards +infinity */
    HV_ROUND_M = 2,  /* towards -infinity */
    HV_ROUND_Z = 3,  /* towards zero */
    HV_ROUND_A = 4,  /* to nearest, ties away from zero */
    HV_ROUND_ODD = 5,
    HV_ROUND_FPCR = 6,
};

/* Integer sides of conversions. */
enum { HV_INT_S32, HV_INT_U32, HV_INT_S64, HV_INT_U64 };

/* FPCR.RMode, as an HV_ROUND_* value. */
HV_INLINE unsigned hv_fp_rmode_of(uint32_t fpcr) { return (fpcr >> 22) & 3; }
HV_INLINE unsigned hv_fp_rmode(const HvCpu *s) { return hv_fp_rmode_of(s->fpcr); }

HV_INLINE int hv_fp_host_mode(uint32_t fpcr) {
    switch (hv_fp_rmode_of(fpcr)) {
        case HV_ROUND_P: return FE_UPWARD;
        case HV_ROUND_M: return FE_DOWNWARD;
        case HV_ROUND_Z: return FE_TOWARDZERO;
        default: return FE_TONEAREST;
    }
}

/* 2^k for -1022 <= k <= 1023. */
HV_INLINE double hv_fp_exp2(int k) {
    const uint64_t b = (uint64_t)(1023 + k) << 52;
    double f;
    memcpy(&f, &b, sizeof f);
    return f;
}

/* x rounded to an integral value; exact whatever the host rounding mode,
 * since every step is exact. The result keeps x's sign (also when zero). */
HV_INLINE double hv_fp_round_integral(double x, unsigned mode) {
    if (!(fabs(x) < 0x1p52)) return x;
    const double t = trunc(x);
    const double f = fabs(x - t);
    double r = t;
    switch (mode) {
        case HV_ROUND_N:
            if (f > 0.5 || (f == 0.5 && fmod(t, 2.0) != 0)) r = t + copysign(1.0, x);
            break;
        case HV_ROUND_A:
            if (f >= 0.5) r = t + copysign(1.0, x);
            break;
        case HV_ROUND_P:
            if (f != 0 && x > 0) r = t + 1.0;
            break;
        case HV_ROUND_M:
            if (f != 0 && x < 0) r = t - 1.0;
            break;
        default: break;
    }
    return copysign(r, x);
}

/* An integral (or, for truncation, any) value converted with saturation;
 * NaN gives 0. 32-bit results are zero-extended. */
HV_INLINE uint64_t hv_fp_saturate(double x, unsigned kind) {
    switch (kind) {
        case HV_INT_S32:
            if (HV_LIKELY(x >= -0x1p31 && x < 0x1p31)) return (uint32_t)(int32_t)x;
            return x != x ? 0 : x < 0 ? UINT32_C(0x80000000) : UINT32_C(0x7FFFFFFF);
        case HV_INT_U32:
            if (HV_LIKELY(x >= 0 && x < 0x1p32)) return (uint32_t)x;
            return x >= 0x1p32 ? UINT32_C(0xFFFFFFFF) : 0;
        case HV_INT_S64:
            if (HV_LIKELY(x >= -0x1p63 && x < 0x1p63)) return (uint64_t)(int64_t)x;
            return x != x ? 0 : x < 0 ? UINT64_C(0x8000000000000000) : UINT64_C(0x7FFFFFFFFFFFFFFF);
        default:
            if (HV_LIKELY(x >= 0 && x < 0x1p64)) return (uint64_t)x;
            return x >= 0x1p64 ? ~UINT64_C(0) : 0;
    }
}

/* The bits of (-1)^sign * mant * 2^exp (mant != 0) in the format with
 * frac_bits fraction bits and exponent bias `bias`, rounded by mode
 * (FPRound). flush: a result tiny before rounding becomes zero (FPCR.FZ).
 * alt_half: the half-precision alternative format (no infinities; overflow
 * saturates). */
HV_FP_COLD uint64_t hv_fp_round_pack(unsigned sign, int exp, uint64_t mant, unsigned mode, unsigned frac_bits,
                                     int bias, int flush, int alt_half) {
    const uint64_t sign_bit = (uint64_t)sign << (frac_bits + (bias == 15 ? 5 : bias == 127 ? 8 : 11));
    const int lz = __builtin_clzll(mant);
    mant <<= lz;
    const int e = exp - lz + 63; /* value in [2^e, 2^(e+1)) */
    const int emin = 1 - bias;
    if (e < emin && flush) return sign_bit;
    int drop = 63 - (int)frac_bits;
    if (e < emin) drop += emin - e;
    uint64_t kept;
    unsigned round_bit, sticky;
    if (drop > 64) {
        kept = 0;
        round_bit = 0;
        sticky = 1;
    } else if (drop == 64) {
        kept = 0;
        round_bit = (unsigned)(mant >> 63);
        sticky = (mant << 1) != 0;
    } else {
        kept = mant >> drop;
        round_bit = (unsigned)(mant >> (drop - 1)) & 1;
        sticky = (mant & ((UINT64_C(1) << (drop - 1)) - 1)) != 0;
    }
    const unsigned inexact = round_bit | sticky;
    switch (mode) {
        case HV_ROUND_N: kept += round_bit & (sticky | (unsigned)(kept & 1)); break;
        case HV_ROUND_A: kept += round_bit; break;
        case HV_ROUND_P: kept += inexact & !sign; break;
        case HV_ROUND_M: kept += inexact & sign; break;
        case HV_ROUND_ODD: kept |= inexact; break;
        default: break;
    }
    if (e < emin) return sign_bit | kept; /* a carry into the exponent field is right as it is */
    int biased = e + bias;
    if (kept >> (frac_bits + 1)) {
        kept >>= 1;
        ++biased;
    }
    const int max_biased = alt_half ? 31 : 2 * bias;
    if (biased > max_biased) {
        if (alt_half) return sign_bit | 0x7FFF;
        const int to_infinity = mode == HV_ROUND_N || mode == HV_ROUND_A || (mode == HV_ROUND_P && !sign) ||
                                (mode == HV_ROUND_M && sign);
        const uint64_t infinity = (uint64_t)(2 * bias + 1) << frac_bits;
        return sign_bit | (to_infinity ? infinity : infinity - 1);
    }
    return sign_bit | ((uint64_t)biased << frac_bits) | (kept & ((UINT64_C(1) << frac_bits) - 1));
}

/* SCVTF/UCVTF under a directed FPCR rounding mode. */
HV_FP_COLD uint64_t hv_fp_from_int_rounded(HvCpu *s, uint64_t v, unsigned fbits, unsigned kind, unsigned frac_bits,
                                           int bias) {
    unsigned sign = 0;
    switch (kind) {
        case HV_INT_S32:
            v = (uint32_t)v;
            if (v >> 31) {
                sign = 1;
                v = (uint32_t)(0u - (uint32_t)v);
            }
            break;
        case HV_INT_U32: v = (uint32_t)v; break;
        case HV_INT_S64:
            if (v >> 63) {
                sign = 1;
                v = 0 - v;
            }
            break;
        default: break;
    }
    if (v == 0) return 0;
    return hv_fp_round_pack(sign, -(int)fbits, v, hv_fp_rmode(s), frac_bits, bias, 0, 0);
}
HV_INLINE uint64_t hv_f64_from_int_rounded(HvCpu *s, uint64_t v, unsigned fbits, unsigned kind) {
    return hv_fp_from_int_rounded(s, v, fbits, kind, 52, 1023);
}
HV_INLINE uint32_t hv_f32_from_int_rounded(HvCpu *s, uint64_t v, unsigned fbits, unsigned kind) {
    return (uint32_t)hv_fp_from_int_rounded(s, v, fbits, kind, 23, 127);
}

enum {
    HV_FOP_ADD,
    HV_FOP_SUB,
    HV_FOP_MUL,
    HV_FOP_DIV,
    HV_FOP_MAX,
    HV_FOP_MIN,
    HV_FOP_MAXNM,
    HV_FOP_MINNM,
    HV_FOP_MULX,
    HV_FOP_RECPS,
    HV_FOP_RSQRTS,
    HV_FOP_SQRT,
    HV_FOP_FMA,
};

/* ---- Single and double ----
 * One body per operation, in a64_fp_width.h, instantiated once per width
 * below: width, bit-pattern type, host type, libm suffix. */
#define HV_FP_PASTE3(a, b, c) a##b##c
#define HV_FP_EXPAND3(a, b, c) HV_FP_PASTE3(a, b, c)
#define HV_FP_PASTE2(a, b) a##b
#define HV_FP_EXPAND2(a, b) HV_FP_PASTE2(a, b)
#define HV_FPW(name) HV_FP_EXPAND3(hv_f, HV_FP_N, _##name)
#define HV_FPC(name) HV_FP_EXPAND3(HV_F, HV_FP_N, _##name)
#define HV_FP_LIBM(function) HV_FP_EXPAND2(function, HV_FP_SUFFIX)
#define HV_FP_N 64
#define HV_FP_UINT uint64_t
#define HV_FP_FLOAT double
#define HV_FP_SUFFIX
#include "a64_fp_width.h"
#undef HV_FP_N
#undef HV_FP_UINT
#undef HV_FP_FLOAT
#undef HV_FP_SUFFIX

#define HV_FP_N 32
#define HV_FP_UINT uint32_t
#define HV_FP_FLOAT float
#define HV_FP_SUFFIX f
#include "a64_fp_width.h"
#undef HV_FP_N
#undef HV_FP_UINT
#undef HV_FP_FLOAT
#undef HV_FP_SUFFIX

/* ---- Conversions between precisions (FCVT, FCVTN, FCVTL, FCVTXN) ---- */

/* Sign, exponent and significand of a finite non-zero value: value =
 * mant * 2^exp. */
HV_INLINE void hv_f64_unpack(uint64_t a, int *exp, uint64_t *mant) {
    const int field = (int)((a >> 52) & 0x7FF);
    *mant = a & (HV_F64_MIN_NORMAL - 1);
    if (field != 0) *mant |= HV_F64_MIN_NORMAL;
    *exp = (field != 0 ? field : 1) - 1075;
}

HV_FP_COLD uint64_t hv_f32_to_f64_slow(HvCpu *s, uint32_t a) {
    const uint64_t sign = (uint64_t)(a >> 31) << 63;
    if (hv_f32_isnan(a)) {
        if (s->fpcr & HV_FPCR_DN) return HV_F64_DEFAULT_NAN;
        return sign | HV_F64_DEFAULT_NAN | ((uint64_t)(a & 0x003FFFFF) << 29);
    }
    if (s->fpcr & HV_FPCR_FZ) a = hv_f32_flush(a);
    return hv_f64_bits((double)hv_f32_val(a));
}
HV_INLINE uint64_t hv_f32_to_f64(HvCpu *s, uint32_t a) {
    if (HV_UNLIKELY(hv_f32_isnan(a) || (s->fpcr & HV_FPCR_FZ))) return hv_f32_to_f64_slow(s, a);
    return hv_f64_bits((double)hv_f32_val(a));
}

/* Double to single rounded by mode (FPCR.RMode, or round to odd for FCVTXN). */
HV_FP_COLD uint32_t hv_f64_to_f32_mode(HvCpu *s, uint64_t a, unsigned mode) {
    const uint32_t sign = (uint32_t)(a >> 63);
    if (hv_f64_isnan(a)) {
        if (s->fpcr & HV_FPCR_DN) return HV_F32_DEFAULT_NAN;
        return (sign << 31) | HV_F32_DEFAULT_NAN | (uint32_t)((a >> 29) & 0x003FFFFF);
    }
    if (hv_f64_isinf(a)) return (sign << 31) | HV_F32_INF;
    const int fz = (s->fpcr & HV_FPCR_FZ) != 0;
    if (fz) a = hv_f64_flush(a);
    if (hv_f64_iszero(a)) return sign << 31;
    int exp;
    uint64_t mant;
    hv_f64_unpack(a, &exp, &mant);
    return (uint32_t)hv_fp_round_pack(sign, exp, mant, mode, 23, 127, fz, 0);
}
HV_INLINE uint32_t hv_f64_to_f32(HvCpu *s, uint64_t a) {
    if (HV_UNLIKELY(hv_f64_isnan(a) || (s->fpcr & HV_FPCR_SLOW))) return hv_f64_to_f32_mode(s, a, hv_fp_rmode(s));
    return hv_f32_bits((float)hv_f64_val(a));
}
HV_INLINE uint32_t hv_f64_to_f32_odd(HvCpu *s, uint64_t a) { return hv_f64_to_f32_mode(s, a, HV_ROUND_ODD); }

/* Single or double (widened exactly) to half, rounded by FPCR.RMode.
 * FPCR.AHP selects the alternative format; FZ flushes the operand only. */
HV_FP_COLD uint16_t hv_f64_to_f16(HvCpu *s, uint64_t a) {
    const uint32_t fpcr = s->fpcr;
    const unsigned sign = (unsigned)(a >> 63);
    const int alt = (fpcr & HV_FPCR_AHP) != 0;
    if (hv_f64_isnan(a)) {
        if (alt) return (uint16_t)(sign << 15);
        if (fpcr & HV_FPCR_DN) return 0x7E00;
        return (uint16_t)((sign << 15) | 0x7E00 | ((a >> 42) & 0x1FF));
    }
    if (hv_f64_isinf(a)) return (uint16_t)((sign << 15) | (alt ? 0x7FFF : 0x7C00));
    if (fpcr & HV_FPCR_FZ) a = hv_f64_flush(a);
    if (hv_f64_iszero(a)) return (uint16_t)(sign << 15);
    int exp;
    uint64_t mant;
    hv_f64_unpack(a, &exp, &mant);
    return (uint16_t)hv_fp_round_pack(sign, exp, mant, hv_fp_rmode_of(fpcr), 10, 15, 0, alt);
}
HV_INLINE uint16_t hv_f32_to_f16(HvCpu *s, uint32_t a) {
    uint64_t wide;
    if (hv_f32_isnan(a)) {
        wide = ((uint64_t)(a >> 31) << 63) | HV_F64_INF | ((uint64_t)(a & 0x007FFFFF) << 29);
    } else {
        if (s->fpcr & HV_FPCR_FZ) a = hv_f32_flush(a);
        wide = hv_f64_bits((double)hv_f32_val(a));
    }
    return hv_f64_to_f16(s, wide);
}
/* Half to double: always exact. */
HV_INLINE uint64_t hv_f16_to_f64(HvCpu *s, uint16_t h) {
    const uint64_t sign = (uint64_t)(h >> 15) << 63;
    const unsigned field = (h >> 10) & 0x1F;
    const uint64_t frac = h & 0x3FF;
    if (field == 0x1F && !(s->fpcr & HV_FPCR_AHP)) {
        if (frac == 0) return sign | HV_F64_INF;
        if (s->fpcr & HV_FPCR_DN) return HV_F64_DEFAULT_NAN;
        return sign | HV_F64_DEFAULT_NAN | (frac << 42);
    }
    if (field == 0) return sign | hv_f64_bits((double)frac * 0x1p-24);
    return sign | ((uint64_t)(field - 15 + 1023) << 52) | (frac << 42);
}
HV_INLINE uint32_t hv_f16_to_f32(HvCpu *s, uint16_t h) {
    const uint32_t sign = (uint32_t)(h >> 15) << 31;
    if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0 && !(s->fpcr & HV_FPCR_AHP)) {
        if (s->fpcr & HV_FPCR_DN) return HV_F32_DEFAULT_NAN;
        return sign | HV_F32_DEFAULT_NAN | ((uint32_t)(h & 0x3FF) << 13);
    }
    return hv_f32_bits((float)hv_f64_val(hv_f16_to_f64(s, h)));
}

/* ---- Estimates (FRECPE, FRSQRTE, URECPE, URSQRTE) ---- */

/* RecipEstimate: 256 <= a < 512, result 256..511. */
HV_INLINE unsigned hv_fp_recip_estimate(unsigned a) {
    a = a * 2 + 1;
    const unsigned b = (1u << 19) / a;
    return (b + 1) / 2;
}
/* RecipSqrtEstimate: 128 <= a < 512, result 256..511. The manual's search
 * for the largest b with a * (b + 1)^2 < 2^28 (from 512 up) as a root. */
HV_INLINE unsigned hv_fp_rsqrt_estimate(unsigned a) {
    if (a < 256) {
        a = a * 2 + 1;
    } else {
        a = (a >> 1) << 1;
        a = (a + 1) * 2;
    }
    uint64_t c = (uint64_t)sqrt((double)(1u << 28) / a);
    while (c > 0 && a * c * c >= (UINT64_C(1) << 28)) --c;
    while (a * c * c < (UINT64_C(1) << 28)) ++c;
    if (c < 513) c = 513;
    return (unsigned)(c / 2);
}

/* FPRecipEstimate for single (bits 32) and double (bits 64) operands. */
HV_FP_COLD uint64_t hv_fp_recpe(HvCpu *s, uint64_t a, unsigned bits) {
    const uint32_t fpcr = s->fpcr;
    const int is64 = bits == 64;
    const unsigned frac_bits = is64 ? 52 : 23;
    const uint64_t sign_bit = UINT64_C(1) << (bits - 1);
    const uint64_t exp_mask = is64 ? HV_F64_INF : HV_F32_INF;
    const uint64_t frac_mask = (UINT64_C(1) << frac_bits) - 1;
    const uint64_t sign = a & sign_bit;
    if ((fpcr & HV_FPCR_FZ) && (a & exp_mask) == 0) a = sign;
    const uint64_t magnitude = a & ~sign_bit;
    if (magnitude > exp_mask) {
        if (fpcr & HV_FPCR_DN) return is64 ? HV_F64_DEFAULT_NAN : HV_F32_DEFAULT_NAN;
        return a | (UINT64_C(1) << (frac_bits - 1));
    }
    if (magnitude == exp_mask) return sign;
    if (magnitude == 0) return sign | exp_mask;
    int exp = (int)(magnitude >> frac_bits);
    uint64_t fraction = (a & frac_mask) << (52 - frac_bits);
    /* Below 2^-128 (2^-1024) the reciprocal overflows. */
    if (exp == 0 && (fraction >> (52 - 2)) == 0) {
        const unsigned mode = hv_fp_rmode_of(fpcr);
        const int to_infinity = mode == HV_ROUND_N || (mode == HV_ROUND_P && !sign) || (mode == HV_ROUND_M && sign);
        return sign | (to_infinity ? exp_mask : exp_mask - 1);
    }
    if ((fpcr & HV_FPCR_FZ) && exp >= (is64 ? 2045 : 253)) return sign;
    if (exp == 0) {
        if (((fraction >> 51) & 1) == 0) {
            exp = -1;
            fraction = (fraction << 2) & (HV_F64_MIN_NORMAL - 1);
        } else {
            fraction = (fraction << 1) & (HV_F64_MIN_NORMAL - 1);
        }
    }
    const unsigned scaled = (unsigned)(256 | (fraction >> 44));
    int result_exp = (is64 ? 2045 : 253) - exp;
    const unsigned estimate = hv_fp_recip_estimate(scaled);
    fraction = (uint64_t)(estimate & 0xFF) << 44;
    if (result_exp == 0) {
        fraction = (HV_F64_MIN_NORMAL >> 1) | (fraction >> 1);
    } else if (result_exp == -1) {
        fraction = (HV_F64_MIN_NORMAL >> 2) | (fraction >> 2);
        result_exp = 0;
    }
    return sign | ((uint64_t)result_exp << frac_bits) | (fraction >> (52 - frac_bits));
}

/* FPRSqrtEstimate. */
HV_FP_COLD uint64_t hv_fp_rsqrte(HvCpu *s, uint64_t a, unsigned bits) {
    const uint32_t fpcr = s->fpcr;
    const int is64 = bits == 64;
    const unsigned frac_bits = is64 ? 52 : 23;
    const uint64_t sign_bit = UINT64_C(1) << (bits - 1);
    const uint64_t exp_mask = is64 ? HV_F64_INF : HV_F32_INF;
    const uint64_t default_nan = is64 ? HV_F64_DEFAULT_NAN : HV_F32_DEFAULT_NAN;
    const uint64_t sign = a & sign_bit;
    if ((fpcr & HV_FPCR_FZ) && (a & exp_mask) == 0) a = sign;
    const uint64_t magnitude = a & ~sign_bit;
    if (magnitude > exp_mask) {
        if (fpcr & HV_FPCR_DN) return default_nan;
        return a | (UINT64_C(1) << (frac_bits - 1));
    }
    if (magnitude == 0) return sign | exp_mask;
    if (sign) return default_nan;
    if (magnitude == exp_mask) return 0;
    int exp = (int)(magnitude >> frac_bits);
    uint64_t fraction = (a & ((UINT64_C(1) << frac_bits) - 1)) << (52 - frac_bits);
    if (exp == 0) {
        while (((fraction >> 51) & 1) == 0) {
            fraction <<= 1;
            --exp;
        }
        fraction = (fraction << 1) & (HV_F64_MIN_NORMAL - 1);
    }
    const unsigned scaled =
        ((unsigned)exp & 1) == 0 ? (unsigned)(256 | (fraction >> 44)) : (unsigned)(128 | (fraction >> 45));
    const int result_exp = ((is64 ? 3068 : 380) - exp) / 2;
    const unsigned estimate = hv_fp_rsqrt_estimate(scaled);
    return ((uint64_t)result_exp << frac_bits) | ((uint64_t)(estimate & 0xFF) << (frac_bits - 8));
}

HV_INLINE uint32_t hv_f32_recpe(HvCpu *s, uint32_t a) { return (uint32_t)hv_fp_recpe(s, a, 32); }
HV_INLINE uint64_t hv_f64_recpe(HvCpu *s, uint64_t a) { return hv_fp_recpe(s, a, 64); }
HV_INLINE uint32_t hv_f32_rsqrte(HvCpu *s, uint32_t a) { return (uint32_t)hv_fp_rsqrte(s, a, 32); }
HV_INLINE uint64_t hv_f64_rsqrte(HvCpu *s, uint64_t a) { return hv_fp_rsqrte(s, a, 64); }
/* URECPE / URSQRTE on 32-bit lanes. */
HV_INLINE uint32_t hv_u32_recpe(HvCpu *s, uint32_t a) {
    (void)s;
    if ((a >> 31) == 0) return UINT32_C(0xFFFFFFFF);
    return (uint32_t)hv_fp_recip_estimate(a >> 23) << 23;
}
HV_INLINE uint32_t hv_u32_rsqrte(HvCpu *s, uint32_t a) {
    (void)s;
    if ((a >> 30) == 0) return UINT32_C(0xFFFFFFFF);
    return (uint32_t)hv_fp_rsqrt_estimate(a >> 23) << 23;
}

/* ---- Lanes ----
 * A vector helper reads its operands whole before it writes the
 * destination, and writes all 128 bits: lanes beyond `lanes` are zero, so
 * a 64-bit form clears the upper half. */

#define HV_FP_VECTOR_FORMS(W)                                                                         \
    typedef uint##W##_t (*hv_f##W##_unary_fn)(HvCpu *, uint##W##_t);                                  \
    typedef uint##W##_t (*hv_f##W##_binary_fn)(HvCpu *, uint##W##_t, uint##W##_t);                    \
    typedef uint##W##_t (*hv_f##W##_ternary_fn)(HvCpu *, uint##W##_t, uint##W##_t, uint##W##_t);      \
    HV_INLINE void hv_v##W##_unary(HvCpu *s, hv_f##W##_unary_fn f, unsigned d, unsigned n, unsigned lanes) { \
        const HvVec a = s->vreg[n];                                                                   \
        HvVec r;                                                                                      \
        memset(&r, 0, sizeof r);                                                                      \
        for (unsigned i = 0; i < lanes; ++i) r.u##W[i] = f(s, a.u##W[i]);                             \
        s->vreg[d] = r;                                                                               \
    }                                                                                                 \
    HV_INLINE void hv_v##W##_binary(HvCpu *s, hv_f##W##_binary_fn f, unsigned d, unsigned n, unsigned m, \
                                    unsigned lanes) {                                                 \
        const HvVec a = s->vreg[n], b = s->vreg[m];                                                   \
        HvVec r;                                                                                      \
        memset(&r, 0, sizeof r);                                                                      \
        for (unsigned i = 0; i < lanes; ++i) r.u##W[i] = f(s, a.u##W[i], b.u##W[i]);                  \
        s->vreg[d] = r;                                                                               \
    }                                                                                                 \
    /* By element: every lane of n with element `index` of m. */                                      \
    HV_INLINE void hv_v##W##_binary_element(HvCpu *s, hv_f##W##_binary_fn f, unsigned d, unsigned n,  \
                                            unsigned m, unsigned index, unsigned lanes) {             \
        const HvVec a = s->vreg[n];                                                                   \
        const uint##W##_t b = s->vreg[m].u##W[index];                                                 \
        HvVec r;                                                                                      \
        memset(&r, 0, sizeof r);                                                                      \
        for (unsigned i = 0; i < lanes; ++i) r.u##W[i] = f(s, a.u##W[i], b);                          \
        s->vreg[d] = r;                                                                               \
    }                                                                                                 \
    /* Pairwise: lane i combines lanes 2i and 2i+1 of the concatenation m:n. */                       \
    HV_INLINE void hv_v##W##_pairwise(HvCpu *s, hv_f##W##_binary_fn f, unsigned d, unsigned n, unsigned m, \
                                      unsigned lanes) {                                               \
        uint##W##_t both[2 * 16 / (W / 8)];                                                           \
        for (unsigned i = 0; i < lanes; ++i) {                                                        \
            both[i] = s->vreg[n].u##W[i];                                                             \
            both[lanes + i] = s->vreg[m].u##W[i];                                                     \
        }                                                                                             \
        HvVec r;                                                                                      \
        memset(&r, 0, sizeof r);                                                                      \
        for (unsigned i = 0; i < lanes; ++i) r.u##W[i] = f(s, both[2 * i], both[2 * i + 1]);          \
        s->vreg[d] = r;                                                                               \
    }                                                                                                 \
    /* Multiply-accumulate: d's lanes are the addends. */                                             \
    HV_INLINE void hv_v##W##_accumulate(HvCpu *s, hv_f##W##_ternary_fn f, unsigned d, unsigned n,     \
                                        unsigned m, unsigned lanes) {                                 \
        const HvVec acc = s->vreg[d], a = s->vreg[n], b = s->vreg[m];                                 \
        HvVec r;                                                                                      \
        memset(&r, 0, sizeof r);                                                                      \
        for (unsigned i = 0; i < lanes; ++i) r.u##W[i] = f(s, acc.u##W[i], a.u##W[i], b.u##W[i]);     \
        s->vreg[d] = r;                                                                               \
    }                                                                                                 \
    HV_INLINE void hv_v##W##_accumulate_element(HvCpu *s, hv_f##W##_ternary_fn f, unsigned d, unsigned n, \
                                                unsigned m, unsigned index, unsigned lanes) {         \
        const HvVec acc = s->vreg[d], a = s->vreg[n];                                                 \
        const uint##W##_t b = s->vreg[m].u##W[index];                                                 \
        HvVec r;                                                                                      \
        memset(&r, 0, sizeof r);                                                                      \
        for (unsigned i = 0; i < lanes; ++i) r.u##W[i] = f(s, acc.u##W[i], a.u##W[i], b);             \
        s->vreg[d] = r;                                                                               \
    }

HV_FP_VECTOR_FORMS(32)
HV_FP_VECTOR_FORMS(64)
#undef HV_FP_VECTOR_FORMS

/* FMAXV and friends over four single lanes: pairs first, as the manual's
 * Reduce splits the vector in halves. */
HV_INLINE uint32_t hv_v32_reduce(HvCpu *s, hv_f32_binary_fn f, unsigned n) {
    const HvVec a = s->vreg[n];
    return f(s, f(s, a.u32[0], a.u32[1]), f(s, a.u32[2], a.u32[3]));
}

/* FRINT and conversions by lanes, with the instruction's constant mode. */
HV_INLINE void hv_v32_rint(HvCpu *s, unsigned d, unsigned n, unsigned lanes, unsigned mode) {
    const HvVec a = s->vreg[n];
    HvVec r;
    memset(&r, 0, sizeof r);
    for (unsigned i = 0; i < lanes; ++i) r.u32[i] = hv_f32_rint(s, a.u32[i], mode);
    s->vreg[d] = r;
}
HV_INLINE void hv_v64_rint(HvCpu *s, unsigned d, unsigned n, unsigned lanes, unsigned mode) {
    const HvVec a = s->vreg[n];
    HvVec r;
    memset(&r, 0, sizeof r);
    for (unsigned i = 0; i < lanes; ++i) r.u64[i] = hv_f64_rint(s, a.u64[i], mode);
    s->vreg[d] = r;
}
HV_INLINE void hv_v32_to_int(HvCpu *s, unsigned d, unsigned n, unsigned lanes, unsigned mode, unsigned fbits,
                             unsigned kind) {
    const HvVec a = s->vreg[n];
    HvVec r;
    memset(&r, 0, sizeof r);
    for (unsigned i = 0; i < lanes; ++i) r.u32[i] = (uint32_t)hv_f32_to_int(s, a.u32[i], mode, fbits, kind);
    s->vreg[d] = r;
}
HV_INLINE void hv_v64_to_int(HvCpu *s, unsigned d, unsigned n, unsigned lanes, unsigned mode, unsigned fbits,
                             unsigned kind) {
    const HvVec a = s->vreg[n];
    HvVec r;
    memset(&r, 0, sizeof r);
    for (unsigned i = 0; i < lanes; ++i) r.u64[i] = hv_f64_to_int(s, a.u64[i], mode, fbits, kind);
    s->vreg[d] = r;
}
HV_INLINE void hv_v32_from_int(HvCpu *s, unsigned d, unsigned n, unsigned lanes, unsigned fbits, unsigned kind) {
    const HvVec a = s->vreg[n];
    HvVec r;
    memset(&r, 0, sizeof r);
    for (unsigned i = 0; i < lanes; ++i) r.u32[i] = hv_f32_from_int(s, a.u32[i], fbits, kind);
    s->vreg[d] = r;
}
HV_INLINE void hv_v64_from_int(HvCpu *s, unsigned d, unsigned n, unsigned lanes, unsigned fbits, unsigned kind) {
    const HvVec a = s->vreg[n];
    HvVec r;
    memset(&r, 0, sizeof r);
    for (unsigned i = 0; i < lanes; ++i) r.u64[i] = hv_f64_from_int(s, a.u64[i], fbits, kind);
    s->vreg[d] = r;
}

/* FCVTN/FCVTN2/FCVTXN(2): narrowed lanes go to the lower half (upper half
 * zeroed), or with `upper` to the upper half (lower half kept). */
HV_INLINE void hv_v_fcvtn_f32(HvCpu *s, unsigned d, unsigned n, unsigned upper, unsigned odd) {
    const HvVec a = s->vreg[n];
    HvVec r = s->vreg[d];
    if (!upper) r.u64[1] = 0;
    for (unsigned i = 0; i < 2; ++i)
        r.u32[2 * upper + i] = odd ? hv_f64_to_f32_odd(s, a.u64[i]) : hv_f64_to_f32(s, a.u64[i]);
    s->vreg[d] = r;
}
HV_INLINE void hv_v_fcvtn_f16(HvCpu *s, unsigned d, unsigned n, unsigned upper) {
    const HvVec a = s->vreg[n];
    HvVec r = s->vreg[d];
    if (!upper) r.u64[1] = 0;
    for (unsigned i = 0; i < 4; ++i) r.u16[4 * upper + i] = hv_f32_to_f16(s, a.u32[i]);
    s->vreg[d] = r;
}
/* FCVTL/FCVTL2: widens the lower (or upper) half of n. */
HV_INLINE void hv_v_fcvtl_f64(HvCpu *s, unsigned d, unsigned n, unsigned upper) {
    const HvVec a = s->vreg[n];
    HvVec r;
    for (unsigned i = 0; i < 2; ++i) r.u64[i] = hv_f32_to_f64(s, a.u32[2 * upper + i]);
    s->vreg[d] = r;
}
HV_INLINE void hv_v_fcvtl_f32(HvCpu *s, unsigned d, unsigned n, unsigned upper) {
    const HvVec a = s->vreg[n];
    HvVec r;
    for (unsigned i = 0; i < 4; ++i) r.u32[i] = hv_f16_to_f32(s, a.u16[4 * upper + i]);
    s->vreg[d] = r;
}

#endif

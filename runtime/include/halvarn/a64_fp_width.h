/* One width's scalar floating-point helpers, included by <halvarn/a64_fp.h>
 * once per width (no include guard). The includer defines HV_FP_N (32 or 64),
 * HV_FP_UINT and HV_FP_FLOAT (the bit pattern's and the host's type),
 * HV_FP_LIBM(f) (the libm function of that type) and the namers HV_FPW(name)
 * (hv_f<N>_name) and HV_FPC(NAME) (HV_F<N>_NAME). Compiles as C11 and C++20. */
HV_INLINE HV_FP_FLOAT HV_FPW(val)(HV_FP_UINT b) {
    HV_FP_FLOAT f;
    memcpy(&f, &b, sizeof f);
    return f;
}
HV_INLINE HV_FP_UINT HV_FPW(bits)(HV_FP_FLOAT f) {
    HV_FP_UINT b;
    memcpy(&b, &f, sizeof b);
    return b;
}
HV_INLINE int HV_FPW(isnan)(HV_FP_UINT a) { return (a & ~HV_FPC(SIGN)) > HV_FPC(INF); }
HV_INLINE int HV_FPW(issnan)(HV_FP_UINT a) { return HV_FPW(isnan)(a) && (a & HV_FPC(QUIET)) == 0; }
HV_INLINE int HV_FPW(isqnan)(HV_FP_UINT a) { return HV_FPW(isnan)(a) && (a & HV_FPC(QUIET)) != 0; }
HV_INLINE int HV_FPW(isinf)(HV_FP_UINT a) { return (a & ~HV_FPC(SIGN)) == HV_FPC(INF); }
HV_INLINE int HV_FPW(iszero)(HV_FP_UINT a) { return (a & ~HV_FPC(SIGN)) == 0; }
/* FPCR.FZ: a denormal operand reads as zero of its sign. */
HV_INLINE HV_FP_UINT HV_FPW(flush)(HV_FP_UINT a) { return (a & HV_FPC(INF)) == 0 ? a & HV_FPC(SIGN) : a; }

/* The NaN an operation returns when an operand is a NaN (FPProcessNaNs):
 * signalling before quiet, first operand first, quietened; with no NaN
 * operand the operation was invalid and returns the default NaN. */
HV_FP_COLD HV_FP_UINT HV_FPW(nan1)(HV_FP_UINT a) { return HV_FPW(isnan)(a) ? a | HV_FPC(QUIET) : HV_FPC(DEFAULT_NAN); }
HV_FP_COLD HV_FP_UINT HV_FPW(nan2)(HV_FP_UINT a, HV_FP_UINT b) {
    if (HV_FPW(issnan)(a)) return a | HV_FPC(QUIET);
    if (HV_FPW(issnan)(b)) return b | HV_FPC(QUIET);
    if (HV_FPW(isnan)(a)) return a;
    if (HV_FPW(isnan)(b)) return b;
    return HV_FPC(DEFAULT_NAN);
}
HV_FP_COLD HV_FP_UINT HV_FPW(nan3)(HV_FP_UINT a, HV_FP_UINT b, HV_FP_UINT c) {
    if (HV_FPW(issnan)(a)) return a | HV_FPC(QUIET);
    if (HV_FPW(issnan)(b)) return b | HV_FPC(QUIET);
    if (HV_FPW(issnan)(c)) return c | HV_FPC(QUIET);
    if (HV_FPW(isnan)(a)) return a;
    if (HV_FPW(isnan)(b)) return b;
    if (HV_FPW(isnan)(c)) return c;
    return HV_FPC(DEFAULT_NAN);
}
/* FPMulAdd: a quiet-NaN addend with an infinite times zero product is
 * invalid and gives the default NaN. */
HV_FP_COLD HV_FP_UINT HV_FPW(fma_nan)(HV_FP_UINT addend, HV_FP_UINT a, HV_FP_UINT b) {
    if (HV_FPW(isqnan)(addend) &&
        ((HV_FPW(isinf)(a) && HV_FPW(iszero)(b)) || (HV_FPW(iszero)(a) && HV_FPW(isinf)(b))))
        return HV_FPC(DEFAULT_NAN);
    return HV_FPW(nan3)(addend, a, b);
}
/* FMAXNM/FMINNM: one quiet NaN against a number gives the number. */
HV_FP_COLD HV_FP_UINT HV_FPW(nm_nan)(HV_FP_UINT a, HV_FP_UINT b) {
    const int qa = HV_FPW(isqnan)(a), qb = HV_FPW(isqnan)(b);
    if (qa && !qb) return HV_FPW(isnan)(b) ? b | HV_FPC(QUIET) : b;
    if (qb && !qa) return HV_FPW(isnan)(a) ? a | HV_FPC(QUIET) : a;
    return HV_FPW(nan2)(a, b);
}

/* Cores: exact in the host's current rounding mode, with AArch64's NaN
 * rules for FPCR.DN = 0. The common path is the host operation and one
 * NaN test. */
HV_INLINE HV_FP_UINT HV_FPW(add_core)(HV_FP_UINT a, HV_FP_UINT b) {
    const HV_FP_FLOAT r = HV_FPW(val)(a) + HV_FPW(val)(b);
    return HV_LIKELY(r == r) ? HV_FPW(bits)(r) : HV_FPW(nan2)(a, b);
}
HV_INLINE HV_FP_UINT HV_FPW(sub_core)(HV_FP_UINT a, HV_FP_UINT b) {
    const HV_FP_FLOAT r = HV_FPW(val)(a) - HV_FPW(val)(b);
    return HV_LIKELY(r == r) ? HV_FPW(bits)(r) : HV_FPW(nan2)(a, b);
}
HV_INLINE HV_FP_UINT HV_FPW(mul_core)(HV_FP_UINT a, HV_FP_UINT b) {
    const HV_FP_FLOAT r = HV_FPW(val)(a) * HV_FPW(val)(b);
    return HV_LIKELY(r == r) ? HV_FPW(bits)(r) : HV_FPW(nan2)(a, b);
}
HV_INLINE HV_FP_UINT HV_FPW(div_core)(HV_FP_UINT a, HV_FP_UINT b) {
    const HV_FP_FLOAT r = HV_FPW(val)(a) / HV_FPW(val)(b);
    return HV_LIKELY(r == r) ? HV_FPW(bits)(r) : HV_FPW(nan2)(a, b);
}
HV_INLINE HV_FP_UINT HV_FPW(sqrt_core)(HV_FP_UINT a) {
    const HV_FP_FLOAT r = HV_FP_LIBM(sqrt)(HV_FPW(val)(a));
    return HV_LIKELY(r == r) ? HV_FPW(bits)(r) : HV_FPW(nan1)(a);
}
/* addend + a * b, one rounding. */
HV_INLINE HV_FP_UINT HV_FPW(fma_core)(HV_FP_UINT addend, HV_FP_UINT a, HV_FP_UINT b) {
    const HV_FP_FLOAT r = HV_FP_LIBM(fma)(HV_FPW(val)(a), HV_FPW(val)(b), HV_FPW(val)(addend));
    return HV_LIKELY(r == r) ? HV_FPW(bits)(r) : HV_FPW(fma_nan)(addend, a, b);
}
/* Equal operands that differ in bits are +0 and -0: max takes the sign
 * AND, min the sign OR. */
HV_INLINE HV_FP_UINT HV_FPW(max_core)(HV_FP_UINT a, HV_FP_UINT b) {
    const HV_FP_FLOAT x = HV_FPW(val)(a), y = HV_FPW(val)(b);
    if (x > y) return a;
    if (y > x) return b;
    if (HV_UNLIKELY(x != y)) return HV_FPW(nan2)(a, b);
    return a & b;
}
HV_INLINE HV_FP_UINT HV_FPW(min_core)(HV_FP_UINT a, HV_FP_UINT b) {
    const HV_FP_FLOAT x = HV_FPW(val)(a), y = HV_FPW(val)(b);
    if (x < y) return a;
    if (y < x) return b;
    if (HV_UNLIKELY(x != y)) return HV_FPW(nan2)(a, b);
    return a | b;
}
HV_INLINE HV_FP_UINT HV_FPW(maxnm_core)(HV_FP_UINT a, HV_FP_UINT b) {
    if (HV_UNLIKELY(HV_FPW(isnan)(a) || HV_FPW(isnan)(b))) return HV_FPW(nm_nan)(a, b);
    return HV_FPW(max_core)(a, b);
}
HV_INLINE HV_FP_UINT HV_FPW(minnm_core)(HV_FP_UINT a, HV_FP_UINT b) {
    if (HV_UNLIKELY(HV_FPW(isnan)(a) || HV_FPW(isnan)(b))) return HV_FPW(nm_nan)(a, b);
    return HV_FPW(min_core)(a, b);
}
/* FMULX: infinity times zero is (HV_FP_FLOAT)2.0 with the product's sign. */
HV_INLINE HV_FP_UINT HV_FPW(mulx_core)(HV_FP_UINT a, HV_FP_UINT b) {
    const HV_FP_FLOAT r = HV_FPW(val)(a) * HV_FPW(val)(b);
    if (HV_LIKELY(r == r)) return HV_FPW(bits)(r);
    if (!HV_FPW(isnan)(a) && !HV_FPW(isnan)(b)) return ((a ^ b) & HV_FPC(SIGN)) | HV_FPC(TWO);
    return HV_FPW(nan2)(a, b);
}
/* FRECPS: 2 - a * b fused; infinity times zero is +2.0. */
HV_INLINE HV_FP_UINT HV_FPW(recps_core)(HV_FP_UINT a, HV_FP_UINT b) {
    a ^= HV_FPC(SIGN);
    const HV_FP_FLOAT r = HV_FP_LIBM(fma)(HV_FPW(val)(a), HV_FPW(val)(b), (HV_FP_FLOAT)2.0);
    if (HV_LIKELY(r == r)) return HV_FPW(bits)(r);
    if (!HV_FPW(isnan)(a) && !HV_FPW(isnan)(b)) return HV_FPC(TWO);
    return HV_FPW(nan2)(a, b);
}
/* FRSQRTS: (3 - a * b) / 2 fused; infinity times zero is +1.5. Halving
 * the fused result is exact below the top binade; there the sum may have
 * overflowed, so the halving moves into the fused operation. */
HV_INLINE HV_FP_UINT HV_FPW(rsqrts_core)(HV_FP_UINT a, HV_FP_UINT b) {
    a ^= HV_FPC(SIGN);
    const HV_FP_FLOAT r = HV_FP_LIBM(fma)(HV_FPW(val)(a), HV_FPW(val)(b), (HV_FP_FLOAT)3.0);
    if (HV_LIKELY(HV_FP_LIBM(fabs)(r) < HV_FPC(HUGE))) return HV_FPW(bits)(r * (HV_FP_FLOAT)0.5);
    if (HV_FPW(isnan)(a) || HV_FPW(isnan)(b)) return HV_FPW(nan2)(a, b);
    if (r != r) return HV_FPC(ONE_HALF);
    if (HV_FPW(isinf)(a) || HV_FPW(isinf)(b)) return HV_FPW(bits)(r);
    return HV_FPW(bits)(HV_FP_LIBM(fma)(HV_FPW(val)(a) * (HV_FP_FLOAT)0.5, HV_FPW(val)(b), (HV_FP_FLOAT)1.5));
}


HV_INLINE HV_FP_UINT HV_FPW(core)(unsigned op, HV_FP_UINT a, HV_FP_UINT b, HV_FP_UINT c) {
    switch (op) {
        case HV_FOP_ADD: return HV_FPW(add_core)(a, b);
        case HV_FOP_SUB: return HV_FPW(sub_core)(a, b);
        case HV_FOP_MUL: return HV_FPW(mul_core)(a, b);
        case HV_FOP_DIV: return HV_FPW(div_core)(a, b);
        case HV_FOP_MAX: return HV_FPW(max_core)(a, b);
        case HV_FOP_MIN: return HV_FPW(min_core)(a, b);
        case HV_FOP_MAXNM: return HV_FPW(maxnm_core)(a, b);
        case HV_FOP_MINNM: return HV_FPW(minnm_core)(a, b);
        case HV_FOP_MULX: return HV_FPW(mulx_core)(a, b);
        case HV_FOP_RECPS: return HV_FPW(recps_core)(a, b);
        case HV_FOP_RSQRTS: return HV_FPW(rsqrts_core)(a, b);
        case HV_FOP_SQRT: return HV_FPW(sqrt_core)(a);
        default: return HV_FPW(fma_core)(a, b, c);
    }
}

/* The two paths under a non-default FPCR are `const` to the compiler: the
 * result is a function of the arguments, and the rounding mode they change is
 * put back. Without it every FP operation's unlikely call would make the
 * compiler store the vector registers to the state before it and load them
 * after, on the likely path too. */
HV_FP_COLD __attribute__((const)) HV_FP_UINT HV_FPW(core_in_mode)(unsigned op, HV_FP_UINT a, HV_FP_UINT b, HV_FP_UINT c, int mode) {
    const int saved = fegetround();
    fesetround(mode);
    /* The volatile copies keep the operation between the two mode changes. */
    volatile HV_FP_UINT va = a, vb = b, vc = c;
    volatile HV_FP_UINT vr = HV_FPW(core)(op, va, vb, vc);
    fesetround(saved);
    return vr;
}

/* Any operation under a non-default FPCR: flushed operands (FZ), the
 * FPCR rounding mode, results tiny before rounding flushed (FZ), and the
 * default NaN for every NaN result (DN). */
HV_FP_COLD __attribute__((const)) HV_FP_UINT HV_FPW(slow)(uint32_t fpcr, unsigned op, HV_FP_UINT a, HV_FP_UINT b, HV_FP_UINT c) {
    const int fz = (fpcr & HV_FPCR_FZ) != 0;
    if (fz) {
        a = HV_FPW(flush)(a);
        b = HV_FPW(flush)(b);
        c = HV_FPW(flush)(c);
    }
    HV_FP_UINT r = HV_FPW(core_in_mode)(op, a, b, c, hv_fp_host_mode(fpcr));
    const HV_FP_UINT magnitude = r & ~HV_FPC(SIGN);
    if (fz && magnitude != 0 && magnitude <= HV_FPC(MIN_NORMAL)) {
        if (magnitude < HV_FPC(MIN_NORMAL) ||
            (HV_FPW(core_in_mode)(op, a, b, c, FE_TOWARDZERO) & ~HV_FPC(SIGN)) < HV_FPC(MIN_NORMAL))
            r &= HV_FPC(SIGN);
    }
    if ((fpcr & HV_FPCR_DN) && HV_FPW(isnan)(r)) r = HV_FPC(DEFAULT_NAN);
    return r;
}

#define HV_FP_OP2(name, op)                                                      \
    HV_INLINE HV_FP_UINT HV_FPW(name)(HvCpu *s, HV_FP_UINT a, HV_FP_UINT b) {          \
        if (HV_UNLIKELY(s->fpcr & HV_FPCR_SLOW)) return HV_FPW(slow)(s->fpcr, op, a, b, 0); \
        return HV_FPW(name##_core)(a, b);                                        \
    }
HV_FP_OP2(add, HV_FOP_ADD)
HV_FP_OP2(sub, HV_FOP_SUB)
HV_FP_OP2(mul, HV_FOP_MUL)
HV_FP_OP2(div, HV_FOP_DIV)
HV_FP_OP2(max, HV_FOP_MAX)
HV_FP_OP2(min, HV_FOP_MIN)
HV_FP_OP2(maxnm, HV_FOP_MAXNM)
HV_FP_OP2(minnm, HV_FOP_MINNM)
HV_FP_OP2(mulx, HV_FOP_MULX)
HV_FP_OP2(recps, HV_FOP_RECPS)
HV_FP_OP2(rsqrts, HV_FOP_RSQRTS)
#undef HV_FP_OP2

HV_INLINE HV_FP_UINT HV_FPW(sqrt)(HvCpu *s, HV_FP_UINT a) {
    if (HV_UNLIKELY(s->fpcr & HV_FPCR_SLOW)) return HV_FPW(slow)(s->fpcr, HV_FOP_SQRT, a, 0, 0);
    return HV_FPW(sqrt_core)(a);
}
/* FPMulAdd(addend, a, b): addend + a * b. */
HV_INLINE HV_FP_UINT HV_FPW(fma)(HvCpu *s, HV_FP_UINT addend, HV_FP_UINT a, HV_FP_UINT b) {
    if (HV_UNLIKELY(s->fpcr & HV_FPCR_SLOW)) return HV_FPW(slow)(s->fpcr, HV_FOP_FMA, addend, a, b);
    return HV_FPW(fma_core)(addend, a, b);
}
/* FMLA / FMLS lanes: the negation of FMLS is applied to the operand first,
 * so a NaN multiplicand comes back with its sign flipped. */
HV_INLINE HV_FP_UINT HV_FPW(mla)(HvCpu *s, HV_FP_UINT acc, HV_FP_UINT a, HV_FP_UINT b) { return HV_FPW(fma)(s, acc, a, b); }
HV_INLINE HV_FP_UINT HV_FPW(mls)(HvCpu *s, HV_FP_UINT acc, HV_FP_UINT a, HV_FP_UINT b) {
    return HV_FPW(fma)(s, acc, a ^ HV_FPC(SIGN), b);
}
/* FNMUL negates the product after rounding, NaNs included. */
HV_INLINE HV_FP_UINT HV_FPW(nmul)(HvCpu *s, HV_FP_UINT a, HV_FP_UINT b) { return HV_FPW(mul)(s, a, b) ^ HV_FPC(SIGN); }
/* FABD is the absolute value of the difference, NaNs included. */
HV_INLINE HV_FP_UINT HV_FPW(abd)(HvCpu *s, HV_FP_UINT a, HV_FP_UINT b) { return HV_FPW(sub)(s, a, b) & ~HV_FPC(SIGN); }
HV_INLINE HV_FP_UINT HV_FPW(abs)(HvCpu *s, HV_FP_UINT a) {
    (void)s;
    return a & ~HV_FPC(SIGN);
}
HV_INLINE HV_FP_UINT HV_FPW(neg)(HvCpu *s, HV_FP_UINT a) {
    (void)s;
    return a ^ HV_FPC(SIGN);
}
HV_INLINE HV_FP_UINT HV_FPW(add_pair)(HvCpu *s, HV_FP_UINT a, HV_FP_UINT b) { return HV_FPW(add)(s, a, b); }

/* Comparisons: FZ flushes the operands; NaNs compare unordered. */
HV_INLINE void HV_FPW(operands)(HvCpu *s, HV_FP_UINT *a, HV_FP_UINT *b) {
    if (HV_UNLIKELY(s->fpcr & HV_FPCR_FZ)) {
        *a = HV_FPW(flush)(*a);
        *b = HV_FPW(flush)(*b);
    }
}
/* FCMP/FCMPE: NZCV = 0110 equal, 1000 less, 0010 greater, 0011 unordered. */
HV_INLINE uint32_t HV_FPW(cmp)(HvCpu *s, HV_FP_UINT a, HV_FP_UINT b) {
    HV_FPW(operands)(s, &a, &b);
    const HV_FP_FLOAT x = HV_FPW(val)(a), y = HV_FPW(val)(b);
    return x == y ? 6u : x < y ? 8u : x > y ? 2u : 3u;
}
HV_INLINE HV_FP_UINT HV_FPW(cmeq)(HvCpu *s, HV_FP_UINT a, HV_FP_UINT b) {
    HV_FPW(operands)(s, &a, &b);
    return HV_FPW(val)(a) == HV_FPW(val)(b) ? ~(HV_FP_UINT)0 : 0;
}
HV_INLINE HV_FP_UINT HV_FPW(cmge)(HvCpu *s, HV_FP_UINT a, HV_FP_UINT b) {
    HV_FPW(operands)(s, &a, &b);
    return HV_FPW(val)(a) >= HV_FPW(val)(b) ? ~(HV_FP_UINT)0 : 0;
}
HV_INLINE HV_FP_UINT HV_FPW(cmgt)(HvCpu *s, HV_FP_UINT a, HV_FP_UINT b) {
    HV_FPW(operands)(s, &a, &b);
    return HV_FPW(val)(a) > HV_FPW(val)(b) ? ~(HV_FP_UINT)0 : 0;
}
HV_INLINE HV_FP_UINT HV_FPW(acge)(HvCpu *s, HV_FP_UINT a, HV_FP_UINT b) {
    return HV_FPW(cmge)(s, a & ~HV_FPC(SIGN), b & ~HV_FPC(SIGN));
}
HV_INLINE HV_FP_UINT HV_FPW(acgt)(HvCpu *s, HV_FP_UINT a, HV_FP_UINT b) {
    return HV_FPW(cmgt)(s, a & ~HV_FPC(SIGN), b & ~HV_FPC(SIGN));
}
HV_INLINE HV_FP_UINT HV_FPW(cmeqz)(HvCpu *s, HV_FP_UINT a) { return HV_FPW(cmeq)(s, a, 0); }
HV_INLINE HV_FP_UINT HV_FPW(cmgez)(HvCpu *s, HV_FP_UINT a) { return HV_FPW(cmge)(s, a, 0); }
HV_INLINE HV_FP_UINT HV_FPW(cmgtz)(HvCpu *s, HV_FP_UINT a) { return HV_FPW(cmgt)(s, a, 0); }
HV_INLINE HV_FP_UINT HV_FPW(cmlez)(HvCpu *s, HV_FP_UINT a) { return HV_FPW(cmge)(s, 0, a); }
HV_INLINE HV_FP_UINT HV_FPW(cmltz)(HvCpu *s, HV_FP_UINT a) { return HV_FPW(cmgt)(s, 0, a); }

/* A NaN operand of a one-operand operation (FRINT*, conversions). */
HV_FP_COLD HV_FP_UINT HV_FPW(nan_result)(HvCpu *s, HV_FP_UINT a) {
    return (s->fpcr & HV_FPCR_DN) ? HV_FPC(DEFAULT_NAN) : HV_FPW(nan1)(a);
}
/* FRINT<mode>: round to an integral value; HV_ROUND_FPCR takes FPCR.RMode. */
HV_INLINE HV_FP_UINT HV_FPW(rint)(HvCpu *s, HV_FP_UINT a, unsigned mode) {
    const uint32_t fpcr = s->fpcr;
    if (mode == HV_ROUND_FPCR) mode = hv_fp_rmode_of(fpcr);
    if (HV_UNLIKELY(fpcr & HV_FPCR_FZ)) a = HV_FPW(flush)(a);
    if (HV_UNLIKELY(HV_FPW(isnan)(a))) return HV_FPW(nan_result)(s, a);
    return HV_FPW(bits)((HV_FP_FLOAT)hv_fp_round_integral((hv_wide)HV_FPW(val)(a), mode));
}
/* FCVT<mode><S|U>: rounded by the instruction's mode after scaling by
 * 2^fbits, saturated, NaN to 0. kind is HV_INT_*; 32-bit results are
 * zero-extended. */
HV_INLINE hv_int_bits HV_FPW(to_int)(HvCpu *s, HV_FP_UINT a, unsigned mode, unsigned fbits, unsigned kind) {
    if (HV_UNLIKELY(s->fpcr & HV_FPCR_FZ)) a = HV_FPW(flush)(a);
    hv_wide x = (hv_wide)HV_FPW(val)(a);
    if (fbits != 0) x *= hv_fp_exp2((int)fbits);
    if (mode != HV_ROUND_Z) x = hv_fp_round_integral(x, mode);
    return hv_fp_saturate(x, kind);
}
/* SCVTF/UCVTF: value / 2^fbits rounded by FPCR.RMode. */
HV_INLINE HV_FP_UINT HV_FPW(from_int)(HvCpu *s, hv_int_bits v, unsigned fbits, unsigned kind) {
    if (HV_UNLIKELY(s->fpcr & HV_FPCR_RMODE)) return HV_FPW(from_int_rounded)(s, v, fbits, kind);
    HV_FP_FLOAT r;
    switch (kind) {
        case HV_INT_S32: r = (HV_FP_FLOAT)(int32_t)(uint32_t)v; break;
        case HV_INT_U32: r = (HV_FP_FLOAT)(uint32_t)v; break;
        case HV_INT_S64: r = (HV_FP_FLOAT)(int64_t)v; break;
        default: r = (HV_FP_FLOAT)v; break;
    }
    if (fbits != 0) r *= (HV_FP_FLOAT)hv_fp_exp2(-(int)fbits);
    return HV_FPW(bits)(r);
}
/* FRECPX: the exponent inverted, the fraction cleared. */
HV_INLINE HV_FP_UINT HV_FPW(recpx)(HvCpu *s, HV_FP_UINT a) {
    if (HV_UNLIKELY(s->fpcr & HV_FPCR_FZ)) a = HV_FPW(flush)(a);
    if (HV_UNLIKELY(HV_FPW(isnan)(a))) return HV_FPW(nan_result)(s, a);
    const HV_FP_UINT exponent = a & HV_FPC(INF);
    if (exponent == 0) return (a & HV_FPC(SIGN)) | (HV_FPC(INF) - HV_FPC(MIN_NORMAL));
    return (a & HV_FPC(SIGN)) | (~exponent & HV_FPC(INF));
}

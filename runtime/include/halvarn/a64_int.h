/* Helpers of the exact-mode integer instruction family: the one definition
 * of the condition flags of additions and subtractions (every family that
 * sets flags from an integer comparison calls these), shifts and rotates
 * with the amount already reduced below the width, division with the
 * architecture's answers for zero divisors, and the bit and byte
 * permutations of the one-source instructions. Compiles as C11 and C++20;
 * no helper has undefined behaviour for any operand. */
#ifndef HALVARN_A64_INT_H
#define HALVARN_A64_INT_H

#include "a64_state.h"
#include "a64_host.h"

/* Flag-setting additions and subtractions record their operands (see
 * HvFlags); the flags are worked out only where a condition or NZCV is read.
 * Subtraction a - b is a + ~b + 1; a - b - borrow is a + ~b + C. */
HV_INLINE uint64_t hv_adds64(HvFlags *f, uint64_t a, uint64_t b) {
    f->form = HV_FLAGS_ADD64; f->a = a; f->b = b;
    return a + b;
}
HV_INLINE uint32_t hv_adds32(HvFlags *f, uint32_t a, uint32_t b) {
    f->form = HV_FLAGS_ADD32; f->a = a; f->b = b;
    return a + b;
}
HV_INLINE uint64_t hv_subs64(HvFlags *f, uint64_t a, uint64_t b) {
    f->form = HV_FLAGS_SUB64; f->a = a; f->b = b;
    return a - b;
}
HV_INLINE uint32_t hv_subs32(HvFlags *f, uint32_t a, uint32_t b) {
    f->form = HV_FLAGS_SUB32; f->a = a; f->b = b;
    return a - b;
}

/* The flags of the logical instructions: N and Z from the result, C = V = 0. */
HV_INLINE uint64_t hv_logical_flags64(HvFlags *f, uint64_t r) {
    f->form = HV_FLAGS_LOGIC64; f->a = r; f->b = 0;
    return r;
}
HV_INLINE uint32_t hv_logical_flags32(HvFlags *f, uint32_t r) {
    f->form = HV_FLAGS_LOGIC32; f->a = r; f->b = 0;
    return r;
}

/* Flags from a four-bit NZCV value (N in bit 3), and the NZCV register's
 * view of them (N in bit 31). */
HV_INLINE void hv_set_nzcv(HvFlags *f, uint32_t nzcv) {
    f->form = HV_FLAGS_NZCV; f->a = nzcv & 15; f->b = 0;
}
HV_INLINE uint64_t hv_nzcv_register(const HvFlags *f) { return (uint64_t)hv_flags_nzcv(f) << 28; }
HV_INLINE uint32_t hv_flag_c(const HvFlags *f) { return (hv_flags_nzcv(f) >> 1) & 1; }

/* a + b + carry_in as AArch64 AddWithCarry (ADCS, SBCS with b inverted). */
HV_INLINE uint64_t hv_adcs64(HvFlags *f, uint64_t a, uint64_t b, uint64_t carry_in) {
    const uint64_t r = a + b + carry_in;
    const uint32_t c = carry_in ? r <= a : r < a;
    const uint32_t v = (uint32_t)(((a ^ r) & (b ^ r)) >> 63);
    hv_set_nzcv(f, (uint32_t)((r >> 63) << 3) | ((uint32_t)(r == 0) << 2) | (c << 1) | v);
    return r;
}
HV_INLINE uint32_t hv_adcs32(HvFlags *f, uint32_t a, uint32_t b, uint32_t carry_in) {
    const uint32_t r = a + b + carry_in;
    const uint32_t c = carry_in ? r <= a : r < a;
    const uint32_t v = ((a ^ r) & (b ^ r)) >> 31;
    hv_set_nzcv(f, ((r >> 31) << 3) | ((uint32_t)(r == 0) << 2) | (c << 1) | v);
    return r;
}

/* CCMP / CCMN: the comparison's flags when the condition holds, else nzcv. */
HV_INLINE void hv_ccmp64(HvFlags *f, int holds, uint64_t a, uint64_t b, uint32_t nzcv) {
    if (holds) (void)hv_subs64(f, a, b); else hv_set_nzcv(f, nzcv);
}
HV_INLINE void hv_ccmp32(HvFlags *f, int holds, uint32_t a, uint32_t b, uint32_t nzcv) {
    if (holds) (void)hv_subs32(f, a, b); else hv_set_nzcv(f, nzcv);
}
HV_INLINE void hv_ccmn64(HvFlags *f, int holds, uint64_t a, uint64_t b, uint32_t nzcv) {
    if (holds) (void)hv_adds64(f, a, b); else hv_set_nzcv(f, nzcv);
}
HV_INLINE void hv_ccmn32(HvFlags *f, int holds, uint32_t a, uint32_t b, uint32_t nzcv) {
    if (holds) (void)hv_adds32(f, a, b); else hv_set_nzcv(f, nzcv);
}

/* Condition code cc (0..15) on the flags. After a compare the condition is
 * a comparison of its operands, so that once the form is known at the read
 * (the usual compare-then-branch) the C compiler folds the rest away. */
HV_INLINE int hv_cond_nzcv(uint32_t nzcv, unsigned cc) {
    const uint32_t n = (nzcv >> 3) & 1, z = (nzcv >> 2) & 1, c = (nzcv >> 1) & 1, v = nzcv & 1;
    int holds;
    switch (cc >> 1) {
        case 0: holds = z; break;
        case 1: holds = c; break;
        case 2: holds = n; break;
        case 3: holds = v; break;
        case 4: holds = c && !z; break;
        case 5: holds = n == v; break;
        case 6: holds = !z && n == v; break;
        default: return 1;  /* AL, and NV that behaves as AL */
    }
    return (cc & 1) ? !holds : holds;
}

HV_INLINE int hv_cond(const HvFlags *f, unsigned cc) {
    const uint64_t a = f->a, b = f->b;
    int holds;
    if (cc >= 14) return 1;
    switch (f->form) {
        case HV_FLAGS_SUB64:
            switch (cc >> 1) {
                case 0: holds = a == b; break;
                case 1: holds = a >= b; break;
                case 2: holds = (int64_t)(a - b) < 0; break;
                case 3: holds = (int64_t)((a ^ b) & (a ^ (a - b))) < 0; break;
                case 4: holds = a > b; break;
                case 5: holds = (int64_t)a >= (int64_t)b; break;
                default: holds = (int64_t)a > (int64_t)b; break;
            }
            return (cc & 1) ? !holds : holds;
        case HV_FLAGS_SUB32: {
            const uint32_t x = (uint32_t)a, y = (uint32_t)b;
            switch (cc >> 1) {
                case 0: holds = x == y; break;
                case 1: holds = x >= y; break;
                case 2: holds = (int32_t)(x - y) < 0; break;
                case 3: holds = (int32_t)((x ^ y) & (x ^ (x - y))) < 0; break;
                case 4: holds = x > y; break;
                case 5: holds = (int32_t)x >= (int32_t)y; break;
                default: holds = (int32_t)x > (int32_t)y; break;
            }
            return (cc & 1) ? !holds : holds;
        }
        case HV_FLAGS_LOGIC64:
        case HV_FLAGS_LOGIC32: {
            const int64_t r = f->form == HV_FLAGS_LOGIC64 ? (int64_t)a : (int64_t)(int32_t)(uint32_t)a;
            switch (cc >> 1) {
                case 0: holds = r == 0; break;
                case 1: holds = 0; break;           /* C = 0 */
                case 2: holds = r < 0; break;
                case 3: holds = 0; break;           /* V = 0 */
                case 4: holds = 0; break;           /* HI needs C */
                case 5: holds = r >= 0; break;      /* N == V with V = 0 */
                default: holds = r > 0; break;
            }
            return (cc & 1) ? !holds : holds;
        }
        case HV_FLAGS_ADD64:
            if ((cc >> 1) == 0) return (cc & 1) ? a + b != 0 : a + b == 0;
            if ((cc >> 1) == 2) return (cc & 1) ? (int64_t)(a + b) >= 0 : (int64_t)(a + b) < 0;
            return hv_cond_nzcv(hv_flags_nzcv(f), cc);
        case HV_FLAGS_ADD32:
            if ((cc >> 1) == 0) return (cc & 1) ? (uint32_t)(a + b) != 0 : (uint32_t)(a + b) == 0;
            if ((cc >> 1) == 2) return (cc & 1) ? (int32_t)(uint32_t)(a + b) >= 0 : (int32_t)(uint32_t)(a + b) < 0;
            return hv_cond_nzcv(hv_flags_nzcv(f), cc);
        default:
            return hv_cond_nzcv((uint32_t)a, cc);
    }
}

/* Arithmetic shift right and rotate right; amounts are taken modulo the width. */
HV_INLINE uint64_t hv_asr64(uint64_t x, uint64_t amount) {
    const uint64_t sign = 0 - (x >> 63);
    return ((x ^ sign) >> (amount & 63)) ^ sign;
}
HV_INLINE uint32_t hv_asr32(uint32_t x, uint64_t amount) {
    const uint32_t sign = 0 - (x >> 31);
    return ((x ^ sign) >> (amount & 31)) ^ sign;
}
HV_INLINE uint64_t hv_ror64(uint64_t x, uint64_t amount) {
    const unsigned r = (unsigned)(amount & 63);
    return (x >> r) | (x << ((64 - r) & 63));
}
HV_INLINE uint32_t hv_ror32(uint32_t x, uint64_t amount) {
    const unsigned r = (unsigned)(amount & 31);
    return (x >> r) | (x << ((32 - r) & 31));
}

/* The low `bits` bits of x, sign-extended to 64 (bits is 8, 16 or 32). */
HV_INLINE uint64_t hv_sext64(uint64_t x, unsigned bits) {
    const uint64_t sign = (uint64_t)1 << (bits - 1);
    return ((x & ((sign << 1) - 1)) ^ sign) - sign;
}

/* Division: a zero divisor gives 0, and the most negative number divided
 * by -1 gives itself (the quotient that does not fit wraps). */
HV_INLINE uint64_t hv_udiv64(uint64_t a, uint64_t b) { return b ? a / b : 0; }
HV_INLINE uint32_t hv_udiv32(uint32_t a, uint32_t b) { return b ? a / b : 0; }
HV_INLINE uint64_t hv_sdiv64(uint64_t a, uint64_t b) {
    if (b == 0) return 0;
    const int na = (int)(a >> 63), nb = (int)(b >> 63);
    const uint64_t ma = na ? 0 - a : a, mb = nb ? 0 - b : b;
    const uint64_t q = ma / mb;
    return na != nb ? 0 - q : q;
}
HV_INLINE uint32_t hv_sdiv32(uint32_t a, uint32_t b) {
    if (b == 0) return 0;
    const int na = (int)(a >> 31), nb = (int)(b >> 31);
    const uint32_t ma = na ? 0 - a : a, mb = nb ? 0 - b : b;
    const uint32_t q = ma / mb;
    return na != nb ? 0 - q : q;
}

/* High halves of the 128-bit products. */
HV_INLINE uint64_t hv_umulh64(uint64_t a, uint64_t b) {
    __extension__ typedef unsigned __int128 hv_u128;
    return (uint64_t)(((hv_u128)a * b) >> 64);
}
HV_INLINE uint64_t hv_smulh64(uint64_t a, uint64_t b) {
    /* The signed high half is the unsigned one less each operand where the other is negative. */
    uint64_t high = hv_umulh64(a, b);
    if (a >> 63) high -= b;
    if (b >> 63) high -= a;
    return high;
}

HV_INLINE uint32_t hv_bswap32(uint32_t x) { return __builtin_bswap32(x); }
HV_INLINE uint64_t hv_bswap64(uint64_t x) { return __builtin_bswap64(x); }
/* REV16: bytes swapped within each halfword; REV32: within each word. */
HV_INLINE uint32_t hv_rev16_32(uint32_t x) { return ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8); }
HV_INLINE uint64_t hv_rev16_64(uint64_t x) {
    const uint64_t m = UINT64_C(0x00FF00FF00FF00FF);
    return ((x >> 8) & m) | ((x & m) << 8);
}
HV_INLINE uint64_t hv_rev32_64(uint64_t x) { return hv_ror64(__builtin_bswap64(x), 32); }

HV_INLINE uint64_t hv_rbit64(uint64_t x) {
    x = ((x >> 1) & UINT64_C(0x5555555555555555)) | ((x & UINT64_C(0x5555555555555555)) << 1);
    x = ((x >> 2) & UINT64_C(0x3333333333333333)) | ((x & UINT64_C(0x3333333333333333)) << 2);
    x = ((x >> 4) & UINT64_C(0x0F0F0F0F0F0F0F0F)) | ((x & UINT64_C(0x0F0F0F0F0F0F0F0F)) << 4);
    return __builtin_bswap64(x);
}
HV_INLINE uint32_t hv_rbit32(uint32_t x) { return (uint32_t)(hv_rbit64(x) >> 32); }

HV_INLINE uint64_t hv_clz64(uint64_t x) { return x ? (uint64_t)__builtin_clzll(x) : 64; }
HV_INLINE uint32_t hv_clz32(uint32_t x) { return x ? (uint32_t)__builtin_clz(x) : 32; }
/* Leading bits equal to the sign bit, the sign bit itself not counted:
 * bit i of x ^ (x << 1) is set where bits i and i-1 differ. */
HV_INLINE uint64_t hv_cls64(uint64_t x) { return (uint64_t)__builtin_clzll((x ^ (x << 1)) | 1); }
HV_INLINE uint32_t hv_cls32(uint32_t x) { return (uint32_t)__builtin_clz((x ^ (x << 1)) | 1); }

/* CRC32* / CRC32C*: the accumulator updated with the low `bytes` bytes of
 * value, bit-reflected, without inversion (polynomials 0x04C11DB7 and
 * 0x1EDC6F41). */
HV_EXTERN_C uint32_t hv_crc32(uint32_t acc, uint64_t value, unsigned bytes);
HV_EXTERN_C uint32_t hv_crc32c_table(uint32_t acc, uint64_t value, unsigned bytes);
/* SSE4.2's CRC32 is CRC32C with the same reflection and no inversion. */
HV_INLINE uint32_t hv_crc32c(uint32_t acc, uint64_t value, unsigned bytes) {
#ifdef HV_HOST_CRC32C
    switch (bytes) {
        case 1: return _mm_crc32_u8(acc, (uint8_t)value);
        case 2: return _mm_crc32_u16(acc, (uint16_t)value);
        case 4: return _mm_crc32_u32(acc, (uint32_t)value);
        case 8: return (uint32_t)_mm_crc32_u64(acc, value);
    }
#endif
    return hv_crc32c_table(acc, value, bytes);
}

#endif

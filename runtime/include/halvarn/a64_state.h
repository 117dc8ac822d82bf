/* The guest CPU state that exact-mode code computes on.
 *
 * Every emitted function takes `HvCpu *HV_RESTRICT s`. The rule that lets the
 * C compiler keep guest registers in host registers: guest memory never
 * overlaps the HvCpu object, so `s` is declared restrict and guest memory is
 * reached only through the hv_load / hv_store helpers (byte copies at the
 * guest address, which is also the host address: guest memory is identity
 * mapped). Compiles as C11 and as C++20. */
#ifndef HALVARN_A64_STATE_H
#define HALVARN_A64_STATE_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
#define HV_RESTRICT __restrict
#define HV_EXTERN_C extern "C"
#else
#define HV_RESTRICT restrict
#define HV_EXTERN_C
#endif

#define HV_INLINE static inline __attribute__((always_inline, unused))
#define HV_LIKELY(x) __builtin_expect(!!(x), 1)
#define HV_UNLIKELY(x) __builtin_expect(!!(x), 0)

/* One 128-bit vector register. Lane i of every view is at the same place as
 * on AArch64 (both are little-endian), so a view is a lane array. */
typedef union HvVec {
    uint8_t u8[16];
    int8_t i8[16];
    uint16_t u16[8];
    int16_t i16[8];
    uint32_t u32[4];
    int32_t i32[4];
    uint64_t u64[2];
    int64_t i64[2];
    float f32[4];
    double f64[2];
} HvVec;

/* The condition flags, kept as the operation that set them: N, Z, C and V
 * are computed only when something reads them, and a condition read right
 * after a compare becomes a comparison of its operands. `form` names the
 * operation (HV_FLAGS_*): the flags of a + b, of a - b, of a logical result a
 * (C = V = 0), or NZCV itself in the low four bits of a (N in bit 3). */
typedef struct HvFlags {
    uint64_t a, b;
    uint32_t form;
} HvFlags;

enum {
    HV_FLAGS_NZCV = 0,
    HV_FLAGS_ADD32,
    HV_FLAGS_ADD64,
    HV_FLAGS_SUB32,
    HV_FLAGS_SUB64,
    HV_FLAGS_LOGIC32,
    HV_FLAGS_LOGIC64,
};

/* NZCV (N in bit 3) of a flags record. */
static inline __attribute__((always_inline, unused)) uint32_t hv_flags_nzcv(const HvFlags *f) {
    const uint64_t a = f->a, b = f->b;
    switch (f->form) {
        case HV_FLAGS_ADD32:
        case HV_FLAGS_SUB32: {
            const uint32_t x = (uint32_t)a;
            const uint32_t y = f->form == HV_FLAGS_SUB32 ? ~(uint32_t)b : (uint32_t)b;
            const uint32_t carry_in = f->form == HV_FLAGS_SUB32;
            const uint32_t r = x + y + carry_in;
            const uint32_t c = carry_in ? r <= x : r < x;
            const uint32_t v = ((x ^ r) & (y ^ r)) >> 31;
            return ((r >> 31) << 3) | ((uint32_t)(r == 0) << 2) | (c << 1) | v;
        }
        case HV_FLAGS_ADD64:
        case HV_FLAGS_SUB64: {
            const uint64_t y = f->form == HV_FLAGS_SUB64 ? ~b : b;
            const uint64_t carry_in = f->form == HV_FLAGS_SUB64;
            const uint64_t r = a + y + carry_in;
            const uint32_t c = carry_in ? r <= a : r < a;
            const uint32_t v = (uint32_t)(((a ^ r) & (y ^ r)) >> 63);
            return (uint32_t)((r >> 63) << 3) | ((uint32_t)(r == 0) << 2) | (c << 1) | v;
        }
        case HV_FLAGS_LOGIC32:
            return (((uint32_t)a >> 31) << 3) | ((uint32_t)((uint32_t)a == 0) << 2);
        case HV_FLAGS_LOGIC64:
            return (uint32_t)((a >> 63) << 3) | ((uint32_t)(a == 0) << 2);
        default:
            return (uint32_t)a & 15;
    }
}

typedef struct HvCpu {
    /* x[0..30] are X0..X30; x[31] is SP. The zero register is never stored:
     * reads of XZR are the constant 0 and writes to it are dropped. */
    uint64_t x[32];
    HvFlags flags;
    uint32_t fpcr;
    uint32_t fpsr;
    uint64_t pc;
    uint64_t tpidr_el0;
    uint64_t tpidrro_el0;
    /* Exclusive monitor of the one guest core: armed by a load-exclusive at
     * exclusive_address, cleared by any store-exclusive and by CLREX. */
    uint64_t exclusive_address;
    uint8_t exclusive_armed;
    HvVec vreg[32];
    /* Set (from a host signal handler or another thread) when a signal waits
     * for this guest thread; generated code polls it where the whole guest
     * state is in this object and then calls hv_signal_point. */
    volatile int signal_pending;
    /* What the last load-exclusive read, for the store-exclusive's
     * compare-and-swap (a64_mem.h). */
    uint64_t exclusive_value;
} HvCpu;

/* NZCV as the guest sees it (bits 3..0 = N, Z, C, V). Code outside the
 * emitted instructions reads and writes the flags only through these two, so
 * that how the state holds them can change. */
static inline __attribute__((unused)) uint32_t hv_state_nzcv(const HvCpu *s) { return hv_flags_nzcv(&s->flags); }
static inline __attribute__((unused)) void hv_state_set_nzcv(HvCpu *s, uint32_t nzcv) {
    s->flags.form = HV_FLAGS_NZCV;
    s->flags.a = nzcv & 15;
    s->flags.b = 0;
}

/* Provided by the runtime (or by a test harness). SVC #imm with s->pc at the
 * SVC; returns when the call is done. */
HV_EXTERN_C void hv_supervisor_call(HvCpu *s, uint32_t imm);
/* BRK, HLT and undefined instructions reached at run time: reports the word
 * and s->pc, and ends the program with a non-zero status. */
HV_EXTERN_C __attribute__((noreturn)) void hv_trap(HvCpu *s, uint32_t word);

#endif

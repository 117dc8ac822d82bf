/* Guest memory access for exact-mode code, and the helpers of the load/store
 * instruction family.
 *
 * Guest memory is identity mapped: a guest address is the host address.
 * Every access is a byte copy (memcpy), so any alignment works and no access
 * aliases the HvCpu object through a typed pointer. */
#ifndef HALVARN_A64_MEM_H
#define HALVARN_A64_MEM_H

#include "a64_state.h"

HV_INLINE void *hv_host_pointer(uint64_t addr) { return (void *)(uintptr_t)addr; }

HV_INLINE uint8_t hv_load8(uint64_t addr) {
    uint8_t v;
    memcpy(&v, hv_host_pointer(addr), sizeof v);
    return v;
}
HV_INLINE uint16_t hv_load16(uint64_t addr) {
    uint16_t v;
    memcpy(&v, hv_host_pointer(addr), sizeof v);
    return v;
}
HV_INLINE uint32_t hv_load32(uint64_t addr) {
    uint32_t v;
    memcpy(&v, hv_host_pointer(addr), sizeof v);
    return v;
}
HV_INLINE uint64_t hv_load64(uint64_t addr) {
    uint64_t v;
    memcpy(&v, hv_host_pointer(addr), sizeof v);
    return v;
}
HV_INLINE void hv_load128(uint64_t addr, HvVec *out) { memcpy(out, hv_host_pointer(addr), 16); }

HV_INLINE void hv_store8(uint64_t addr, uint8_t value) { memcpy(hv_host_pointer(addr), &value, sizeof value); }
HV_INLINE void hv_store16(uint64_t addr, uint16_t value) { memcpy(hv_host_pointer(addr), &value, sizeof value); }
HV_INLINE void hv_store32(uint64_t addr, uint32_t value) { memcpy(hv_host_pointer(addr), &value, sizeof value); }
HV_INLINE void hv_store64(uint64_t addr, uint64_t value) { memcpy(hv_host_pointer(addr), &value, sizeof value); }
HV_INLINE void hv_store128(uint64_t addr, const HvVec *in) { memcpy(hv_host_pointer(addr), in, 16); }


/* A load whose value is discarded (to XZR) still reads memory, so it faults
 * where the guest's would: reading the first and last byte through volatile
 * keeps the access that the C compiler would otherwise drop. */
HV_INLINE void hv_touch(uint64_t addr, unsigned bytes) {
    (void)*(volatile const uint8_t *)hv_host_pointer(addr);
    (void)*(volatile const uint8_t *)hv_host_pointer(addr + bytes - 1);
}

/* Sign-extending loads (LDRSB/LDRSH/LDRSW): the value widened to a W or an X
 * register, computed without signed arithmetic. */
HV_INLINE uint32_t hv_load_sext8_32(uint64_t addr) { return (uint32_t)(((uint32_t)hv_load8(addr) ^ 0x80u) - 0x80u); }
HV_INLINE uint32_t hv_load_sext16_32(uint64_t addr) { return (uint32_t)(((uint32_t)hv_load16(addr) ^ 0x8000u) - 0x8000u); }
HV_INLINE uint64_t hv_load_sext8_64(uint64_t addr) { return ((uint64_t)hv_load8(addr) ^ 0x80u) - 0x80u; }
HV_INLINE uint64_t hv_load_sext16_64(uint64_t addr) { return ((uint64_t)hv_load16(addr) ^ 0x8000u) - 0x8000u; }
HV_INLINE uint64_t hv_load_sext32_64(uint64_t addr) {
    return ((uint64_t)hv_load32(addr) ^ UINT64_C(0x80000000)) - UINT64_C(0x80000000);
}

/* The register-offset extend SXTW. */
HV_INLINE uint64_t hv_mem_sxtw(uint32_t value) { return ((uint64_t)value ^ UINT64_C(0x80000000)) - UINT64_C(0x80000000); }

/* A load of a B, H, S or D register writes the low bytes and clears the rest
 * of the 128-bit register (a Q register: all of it). Written as two 64-bit
 * halves, not through a zeroed temporary: the temporary's narrow stores and
 * wide reload defeat the host's store forwarding on every scalar FP load. */
HV_INLINE void hv_vload_low(HvVec *v, uint64_t addr, unsigned bytes) {
    uint64_t low = 0;
    switch (bytes) {
        case 1: low = hv_load8(addr); break;
        case 2: low = hv_load16(addr); break;
        case 4: low = hv_load32(addr); break;
        case 8: low = hv_load64(addr); break;
        case 16: hv_load128(addr, v); return;
    }
    v->u64[0] = low;
    v->u64[1] = 0;
}
HV_INLINE void hv_vload8(HvVec *v, uint64_t addr) { hv_vload_low(v, addr, 1); }
HV_INLINE void hv_vload16(HvVec *v, uint64_t addr) { hv_vload_low(v, addr, 2); }
HV_INLINE void hv_vload32(HvVec *v, uint64_t addr) { hv_vload_low(v, addr, 4); }
HV_INLINE void hv_vload64(HvVec *v, uint64_t addr) { hv_vload_low(v, addr, 8); }

/* Exclusive monitor, one per guest thread (in its HvCpu). A load-exclusive
 * arms it at its address; a store-exclusive succeeds when it is armed at the
 * same address, and disarms it either way. hv_exclusive_fail returns the
 * status the store-exclusive writes: 0 when it stores, 1 when it does not.
 * These two only check the local monitor; the store after them is a plain
 * store, which is atomic against other threads only together with
 * hv_load_exclusive / hv_store_exclusive below. */
HV_INLINE void hv_exclusive_arm(HvCpu *s, uint64_t addr) {
    s->exclusive_address = addr;
    s->exclusive_armed = 1;
}
HV_INLINE uint32_t hv_exclusive_fail(HvCpu *s, uint64_t addr) {
    uint32_t fail = !(s->exclusive_armed && s->exclusive_address == addr);
    s->exclusive_armed = 0;
    return fail;
}

/* LDXR/STXR as host atomics for guests with several threads. The load arms
 * the monitor and remembers the value it read; the store succeeds when the
 * monitor is armed at that address and memory still holds that value, and
 * then writes with one compare-and-swap, so of several threads that loaded
 * the same value exactly one stores. (A value changed and changed back in
 * between is not seen: the usual loss against a hardware monitor, harmless
 * for the compare-and-swap and read-modify-write loops compilers emit.)
 * Returns the status register value: 0 stored, 1 not. */
#define HV_MEM_EXCLUSIVE(bits)                                                                          \
    HV_INLINE uint##bits##_t hv_load_exclusive##bits(HvCpu *s, uint64_t addr) {                         \
        uint##bits##_t v = __atomic_load_n((uint##bits##_t *)hv_host_pointer(addr), __ATOMIC_SEQ_CST);  \
        s->exclusive_address = addr;                                                                    \
        s->exclusive_armed = 1;                                                                         \
        s->exclusive_value = v;                                                                      \
        return v;                                                                                       \
    }                                                                                                   \
    HV_INLINE uint32_t hv_store_exclusive##bits(HvCpu *s, uint64_t addr, uint##bits##_t value) {        \
        uint##bits##_t expected = (uint##bits##_t)s->exclusive_value;                                \
        uint32_t armed = s->exclusive_armed && s->exclusive_address == addr;                            \
        s->exclusive_armed = 0;                                                                         \
        if (!armed) return 1;                                                                           \
        return !__atomic_compare_exchange_n((uint##bits##_t *)hv_host_pointer(addr), &expected, value, 0, \
                                            __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                        \
    }
HV_MEM_EXCLUSIVE(8)
HV_MEM_EXCLUSIVE(16)
HV_MEM_EXCLUSIVE(32)
HV_MEM_EXCLUSIVE(64)
#undef HV_MEM_EXCLUSIVE

/* LSE atomic read-modify-write as host atomics (sequentially consistent,
 * which covers every ordering variant). Each returns the old memory value;
 * the new one is op(old, operand). */
#define HV_MEM_ATOMIC_BUILTIN(name, bits, builtin)                                             \
    HV_INLINE uint##bits##_t hv_atomic_##name##bits(uint64_t addr, uint##bits##_t operand) {  \
        return builtin((uint##bits##_t *)hv_host_pointer(addr), operand, __ATOMIC_SEQ_CST);    \
    }
#define HV_MEM_ATOMIC(name, bits, expression)                                                    \
    HV_INLINE uint##bits##_t hv_atomic_##name##bits(uint64_t addr, uint##bits##_t operand) {    \
        uint##bits##_t *p = (uint##bits##_t *)hv_host_pointer(addr);                             \
        uint##bits##_t old = __atomic_load_n(p, __ATOMIC_SEQ_CST);                                \
        while (!__atomic_compare_exchange_n(p, &old, (uint##bits##_t)(expression), 1, __ATOMIC_SEQ_CST, \
                                            __ATOMIC_SEQ_CST)) {                                  \
        }                                                                                        \
        return old;                                                                              \
    }
/* Signed order on unsigned values: flipping the sign bit maps it to the
 * unsigned order. */
#define HV_MEM_SIGNED_GT(bits, a, b) \
    ((uint##bits##_t)((a) ^ ((uint##bits##_t)1 << (bits - 1))) > (uint##bits##_t)((b) ^ ((uint##bits##_t)1 << (bits - 1))))
#define HV_MEM_ATOMIC_ALL(bits)                                                             \
    HV_MEM_ATOMIC_BUILTIN(add, bits, __atomic_fetch_add)                                    \
    HV_MEM_ATOMIC_BUILTIN(eor, bits, __atomic_fetch_xor)                                    \
    HV_MEM_ATOMIC_BUILTIN(set, bits, __atomic_fetch_or)                                     \
    HV_MEM_ATOMIC_BUILTIN(swp, bits, __atomic_exchange_n)                                   \
    HV_INLINE uint##bits##_t hv_atomic_clr##bits(uint64_t addr, uint##bits##_t operand) {  \
        return __atomic_fetch_and((uint##bits##_t *)hv_host_pointer(addr), (uint##bits##_t)~operand, __ATOMIC_SEQ_CST); \
    }                                                                                       \
    HV_MEM_ATOMIC(smax, bits, HV_MEM_SIGNED_GT(bits, old, operand) ? old : operand)         \
    HV_MEM_ATOMIC(smin, bits, HV_MEM_SIGNED_GT(bits, old, operand) ? operand : old)         \
    HV_MEM_ATOMIC(umax, bits, old > operand ? old : operand)                                \
    HV_MEM_ATOMIC(umin, bits, old > operand ? operand : old)                                \
    HV_INLINE uint##bits##_t hv_cas##bits(uint64_t addr, uint##bits##_t expected, uint##bits##_t desired) { \
        __atomic_compare_exchange_n((uint##bits##_t *)hv_host_pointer(addr), &expected, desired, 0, \
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                    \
        return expected;                                                                    \
    }
HV_MEM_ATOMIC_ALL(8)
HV_MEM_ATOMIC_ALL(16)
HV_MEM_ATOMIC_ALL(32)
HV_MEM_ATOMIC_ALL(64)
#undef HV_MEM_ATOMIC_ALL
#undef HV_MEM_SIGNED_GT
#undef HV_MEM_ATOMIC
#undef HV_MEM_ATOMIC_BUILTIN

/* Advanced SIMD structure loads and stores. Registers are numbered modulo 32
 * from t; `q` is 1 for 128-bit registers, 0 for 64-bit ones (whose upper
 * halves a load clears). Element size is 1 << esize_log2 bytes. */

/* LD1/ST1 (multiple structures): `regs` whole registers in consecutive
 * memory; element size does not matter on a little-endian guest. */
HV_INLINE void hv_vld1_multiple(HvCpu *s, uint64_t addr, unsigned t, unsigned regs, unsigned q) {
    unsigned bytes = q ? 16u : 8u;
    for (unsigned r = 0; r < regs; ++r) hv_vload_low(&s->vreg[(t + r) & 31], addr + (uint64_t)(r * bytes), bytes);
}
HV_INLINE void hv_vst1_multiple(HvCpu *s, uint64_t addr, unsigned t, unsigned regs, unsigned q) {
    unsigned bytes = q ? 16u : 8u;
    for (unsigned r = 0; r < regs; ++r) memcpy(hv_host_pointer(addr + (uint64_t)(r * bytes)), s->vreg[(t + r) & 31].u8, bytes);
}

/* LD2-LD4/ST2-ST4 (multiple structures): element e of register t+k is
 * structure e's member k. */
HV_INLINE void hv_vld_structures(HvCpu *s, uint64_t addr, unsigned t, unsigned selem, unsigned esize_log2, unsigned q) {
    unsigned ebytes = 1u << esize_log2;
    unsigned elements = (q ? 16u : 8u) >> esize_log2;
    HvVec value[4];
    memset(value, 0, sizeof value);
    for (unsigned e = 0; e < elements; ++e) {
        for (unsigned k = 0; k < selem; ++k) {
            memcpy(&value[k].u8[e * ebytes], hv_host_pointer(addr), ebytes);
            addr += ebytes;
        }
    }
    for (unsigned k = 0; k < selem; ++k) s->vreg[(t + k) & 31] = value[k];
}
HV_INLINE void hv_vst_structures(HvCpu *s, uint64_t addr, unsigned t, unsigned selem, unsigned esize_log2, unsigned q) {
    unsigned ebytes = 1u << esize_log2;
    unsigned elements = (q ? 16u : 8u) >> esize_log2;
    for (unsigned e = 0; e < elements; ++e) {
        for (unsigned k = 0; k < selem; ++k) {
            memcpy(hv_host_pointer(addr), &s->vreg[(t + k) & 31].u8[e * ebytes], ebytes);
            addr += ebytes;
        }
    }
}

/* LD1-LD4/ST1-ST4 (single structure): lane `index` of registers t..t+selem-1;
 * the other lanes are kept. */
HV_INLINE void hv_vld_lane(HvCpu *s, uint64_t addr, unsigned t, unsigned selem, unsigned esize_log2, unsigned index) {
    unsigned ebytes = 1u << esize_log2;
    for (unsigned k = 0; k < selem; ++k) {
        memcpy(&s->vreg[(t + k) & 31].u8[(index * ebytes) & 15], hv_host_pointer(addr), ebytes);
        addr += ebytes;
    }
}
HV_INLINE void hv_vst_lane(HvCpu *s, uint64_t addr, unsigned t, unsigned selem, unsigned esize_log2, unsigned index) {
    unsigned ebytes = 1u << esize_log2;
    for (unsigned k = 0; k < selem; ++k) {
        memcpy(hv_host_pointer(addr), &s->vreg[(t + k) & 31].u8[(index * ebytes) & 15], ebytes);
        addr += ebytes;
    }
}

/* LD1R-LD4R: member k of one structure fills every lane of register t+k. */
HV_INLINE void hv_vld_replicate(HvCpu *s, uint64_t addr, unsigned t, unsigned selem, unsigned esize_log2, unsigned q) {
    unsigned ebytes = 1u << esize_log2;
    unsigned bytes = q ? 16u : 8u;
    for (unsigned k = 0; k < selem; ++k) {
        HvVec value;
        memset(&value, 0, sizeof value);
        for (unsigned offset = 0; offset < bytes; offset += ebytes) memcpy(&value.u8[offset], hv_host_pointer(addr), ebytes);
        s->vreg[(t + k) & 31] = value;
        addr += ebytes;
    }
}

#endif

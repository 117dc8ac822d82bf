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

#endif

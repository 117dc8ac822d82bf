/* Helpers of the exact-mode system instruction family: barriers, DC ZVA and
 * the generic timer registers user space may read. Compiles as C11 and C++20. */
#ifndef HALVARN_A64_SYSTEM_H
#define HALVARN_A64_SYSTEM_H

#include "a64_state.h"

/* DMB and DSB: a full fence, so that guest threads on host threads see
 * memory in an order the guest's barrier allows. */
HV_INLINE void hv_memory_barrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

/* DC ZVA: zeroes the 64-byte block (the size DCZID_EL0 reports) holding address. */
HV_INLINE void hv_dc_zva(uint64_t address) {
    void *block = (void *)(uintptr_t)(address & ~(uint64_t)63);
    /* Hides the address from the compiler: DC ZVA of XZR (address 0) must
     * fault at run time, not draw a null-argument warning at compile time. */
    __asm__("" : "+r"(block));
    /* The block's first byte first, so an unmapped block faults at its start
     * as on the guest, whatever order memset writes in. */
    *(volatile unsigned char *)block = 0;
    memset(block, 0, 64);
}

/* CNTFRQ_EL0 and CNTVCT_EL0: a 62.5 MHz counter (qemu's frequency) that
 * never goes backwards. */
HV_EXTERN_C uint64_t hv_read_cntfrq(void);
HV_EXTERN_C uint64_t hv_read_cntvct(void);

#endif

// The runtime header named by module headers, "registration.h" and "main.c".
// Split module part files reach everything the module preamble would give
// through this header alone: <stdint.h>, <math.h>, GuestContext, the tw_v_
// helpers and the tw_rt_ declarations.
//
// Module headers include it inside extern "C" {; its C++ parts therefore sit
// in extern "C++" so that they keep C++ linkage wherever it is included.
#ifndef GOMRA_RUNTIME_H
#define GOMRA_RUNTIME_H

#ifdef __cplusplus

extern "C++" {
#include <math.h>
#include <stdint.h>
}

#include "tarnwick/runtime/runtime.h"

extern "C++" {

using tw::runtime::GuestContext;

namespace gm {

// One type under two names: generated definitions take GuestContext*,
// headers and main.c declare the same functions with gm::TwCpuState*.
using TwCpuState = tw::runtime::GuestContext;
using TwMemory = tw::runtime::GuestMemory;

// Prepares a zeroed state: maps the runtime stack (once) and points sp at
// its top.
void tw_cpu_init(TwCpuState* ctx);

}  // namespace gm

}  // extern "C++"

extern "C" {
// Reads 8 bytes at `addr` from `mem` (the process-wide memory when null);
// unmapped memory reads as 0 and is counted as a fault.
uint64_t tw_ldr64(gm::TwCpuState* ctx, gm::TwMemory* mem, uint64_t addr);
}

#else  /* C: only the register helpers; the context type comes from the module text */

#include <math.h>
#include <stdint.h>
#include "tarnwick/runtime/vreg.h"

#endif

#endif  /* GOMRA_RUNTIME_H */

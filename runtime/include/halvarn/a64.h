/* Everything exact-mode generated C includes: the CPU state and the helpers
 * that spell each instruction family's semantics. Compiles as C11 and C++20. */
#ifndef HALVARN_A64_H
#define HALVARN_A64_H

#include "a64_state.h"
#include "a64_int.h"
#include "a64_mem.h"
#include "a64_fp.h"
#include "a64_simd.h"
#include "a64_system.h"

#endif

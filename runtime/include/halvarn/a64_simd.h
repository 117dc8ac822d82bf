/* Helpers of the exact-mode simd instruction family. */
#ifndef HALVARN_A64_SIMD_H
#define HALVARN_A64_SIMD_H

#include "a64_state.h"

#endif

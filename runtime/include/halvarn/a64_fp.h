/* Helpers of the exact-mode fp instruction family. */
#ifndef HALVARN_A64_FP_H
#define HALVARN_A64_FP_H

#include "a64_state.h"

#endif

/* Helpers of the exact-mode system instruction family. */
#ifndef HALVARN_A64_SYSTEM_H
#define HALVARN_A64_SYSTEM_H

#include "a64_state.h"

#endif

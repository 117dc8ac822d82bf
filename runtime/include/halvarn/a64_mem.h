/* Helpers of the exact-mode mem instruction family. */
#ifndef HALVARN_A64_MEM_H
#define HALVARN_A64_MEM_H

#include "a64_state.h"

#endif

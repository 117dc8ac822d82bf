/* Helpers of the exact-mode int instruction family. */
#ifndef HALVARN_A64_INT_H
#define HALVARN_A64_INT_H

#include "a64_state.h"

#endif

#pragma once

// Function extents from the unwind tables (.eh_frame): every FDE names the
// first instruction of a function and the number of bytes it covers. Code
// compiled with unwind tables (the default for C on AArch64 Linux, and for
// most hand-written library code) has one FDE per function, stripped or not.

#include <cstdint>
#include <vector>

#include "recomp/module_image.h"

namespace tw::recomp {

struct FunctionExtent {
    uint64_t begin = 0;
    uint64_t end = 0;
    // Exception landing pads from the FDE's language-specific data (C++ catch
    // and cleanup code): the unwinder returns into them, so they are entered
    // like return sites although no branch leads there.
    std::vector<uint64_t> landing_pads;
};

// The FDEs of the module's .eh_frame (found through the section or
// .eh_frame_hdr), sorted by start. A malformed record ends the walk; what was
// read before it is kept.
std::vector<FunctionExtent> read_unwind_extents(const ModuleImage& image);

}  // namespace tw::recomp

// The generic timer as user space reads it: CNTFRQ_EL0 and CNTVCT_EL0.

#include <time.h>

#include <cstdint>

#include "halvarn/a64_system.h"

namespace {

constexpr uint64_t kCounterFrequency = 62500000;  // Hz: one tick every 16 ns
constexpr uint64_t kNanosecondsPerTick = 1000000000 / kCounterFrequency;

}  // namespace

extern "C" uint64_t hv_read_cntfrq(void) { return kCounterFrequency; }

extern "C" uint64_t hv_read_cntvct(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nanoseconds = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    return nanoseconds / kNanosecondsPerTick;
}

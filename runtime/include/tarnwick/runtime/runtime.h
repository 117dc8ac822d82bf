// The guest runtime that generated module code compiles and links against.
// Generated code relies on exactly what this header declares: the context
// layout, the tw_v_ lane helpers and the four tw_rt_ entry points. Everything
// else here is for the host program that loads guest memory and starts code.
//
// The header is valid inside an extern "C" block (module headers include it
// there), so its C++ parts sit in extern "C++".
#ifndef TARNWICK_RUNTIME_RUNTIME_H
#define TARNWICK_RUNTIME_RUNTIME_H

#include "tarnwick/runtime/vreg.h"

#ifdef __cplusplus

extern "C++" {

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw::runtime {

// Guest CPU state. The field order is fixed: generated C declares the same
// struct when compiled as C, and registration code passes it around as
// gm::TwCpuState. x[k] is Xk (0..30), nzcv holds N, Z, C, V in bits 31..28.
struct GuestContext {
    uint64_t x[31];
    uint64_t sp;
    uint64_t pc;
    uint32_t nzcv;
    tw_vreg v[32];
    uint32_t fpcr;
    uint32_t fpsr;
    uint64_t shared_counter;
    uint64_t thread_handle;
};

using GuestFunction = void (*)(GuestContext*);

// Guest memory: non-overlapping regions, each backed by a zero-filled host
// buffer that the memory object owns.
class GuestMemory {
public:
    // Largest single region; a guest image is far smaller.
    static constexpr uint64_t kMaxRegionSize = uint64_t{1} << 32;

    // Adds a region. False for size 0, a size above kMaxRegionSize, an end
    // past 2^64, or an overlap with an existing region.
    bool map(uint64_t guest_address, uint64_t size);
    // Host pointer to `size` bytes at the guest address, or nullptr when the
    // range is not inside one mapped region.
    uint8_t* translate(uint64_t guest_address, uint64_t size);
    bool is_mapped(uint64_t guest_address, uint64_t size) { return translate(guest_address, size) != nullptr; }
    // Copies bytes in or out; false (and nothing copied) when unmapped.
    bool write(uint64_t guest_address, const void* bytes, uint64_t size);
    bool read(uint64_t guest_address, void* bytes, uint64_t size);
    void clear() { regions_.clear(); }

private:
    struct Region {
        uint64_t base;
        std::vector<uint8_t> bytes;
    };
    std::vector<Region> regions_;
};

// What the runtime counted instead of crashing: accesses to unmapped guest
// memory, calls to addresses without a registered function (or beyond the
// call depth limit) and supervisor calls.
struct RuntimeStats {
    uint64_t memory_faults = 0;
    uint64_t last_fault_address = 0;
    uint64_t unresolved_calls = 0;
    uint64_t last_unresolved_target = 0;
    uint64_t depth_limit_hits = 0;
    uint64_t svc_calls = 0;
    uint32_t last_svc = 0;
};

// Nested guest calls beyond this depth return at once (counted), so runaway
// guest recursion cannot overflow the host stack.
inline constexpr unsigned kMaxCallDepth = 1024;

// The stack that gm::tw_cpu_init maps and points sp at.
inline constexpr uint64_t kStackBase = 0x0000000010000000ULL;
inline constexpr uint64_t kStackSize = 0x0000000000100000ULL;

using SvcHandler = void (*)(GuestContext* ctx, uint32_t svc_id);

// The process-wide memory behind tw_rt_guest_to_host.
GuestMemory& guest_memory();
const RuntimeStats& stats();
// Forgets registered functions, memory, statistics and the SVC handler.
void reset();
GuestFunction find_function(uint64_t guest_address);
// Replaces the default SVC handling (which sets x0 to 0, "success").
void set_svc_handler(SvcHandler handler);

}  // namespace tw::runtime

}  // extern "C++"

extern "C" {
// Host pointer to `size` bytes (at most 16) at guest `addr`; `write` is 0 for
// a read, 1 for a write. Never null: an unmapped access is counted and served
// from a scratch buffer that reads as zero.
void* tw_rt_guest_to_host(tw::runtime::GuestContext* ctx, uint64_t addr, uint64_t size, int write);
// Runs the function registered at `target`, then returns; an address without
// a function is counted and returns at once.
void  tw_rt_call(tw::runtime::GuestContext* ctx, uint64_t target);
// Services supervisor call `svc_id` and returns.
void  tw_rt_handle_svc(tw::runtime::GuestContext* ctx, uint32_t svc_id);
// Binds a generated function to its guest address (a later binding wins).
void  tw_rt_register_function(uint64_t guest_addr, void(*fn)(tw::runtime::GuestContext*));
}

#endif  // __cplusplus

#endif  // TARNWICK_RUNTIME_RUNTIME_H

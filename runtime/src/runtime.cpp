/*
 * Holds the state that translated guest code runs against: mapped memory regions, a table from
 * guest addresses to host functions, an SVC handler and counters, in one process-wide object.
 * Generated code enters through the extern "C" functions, which note a failed access or call in
 * the counters and carry on instead of aborting. A function has to be registered before tw_rt_call
 * can reach it.
 */
#include "gomra/runtime.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace tw::runtime {

namespace {

struct RuntimeState {
    GuestMemory memory;
    std::unordered_map<uint64_t, GuestFunction> functions;
    RuntimeStats stats;
    SvcHandler svc_handler = nullptr;
    unsigned call_depth = 0;
    // Serves unmapped accesses so that generated code, which dereferences the
    // pointer at once, never touches a null pointer.
    alignas(16) uint8_t scratch[16] = {};
};

RuntimeState& state() {
    static RuntimeState instance;
    return instance;
}

}  // namespace

bool GuestMemory::map(uint64_t guest_address, uint64_t size) {
    if (size == 0 || size > kMaxRegionSize) return false;
    // Using size - 1 lets a region end at the very top of the address space: base UINT64_MAX -
    // 0xFFF with size 0x1000 passes, and last becomes UINT64_MAX without wrapping.
    if (guest_address > UINT64_MAX - (size - 1)) return false;
    uint64_t last = guest_address + (size - 1);
    for (const Region& region : regions_) {
        uint64_t region_last = region.base + (region.bytes.size() - 1);
        // Both ends are inclusive, so regions may touch but not overlap: with 0x1000 to 0x1FFF
        // mapped, a map at 0x2000 succeeds and one at 0x1FFF fails.
        if (guest_address <= region_last && region.base <= last) return false;
    }
    regions_.push_back(Region{guest_address, std::vector<uint8_t>(size, 0)});
    return true;
}

uint8_t* GuestMemory::translate(uint64_t guest_address, uint64_t size) {
    for (Region& region : regions_) {
        if (guest_address < region.base) continue;
        uint64_t offset = guest_address - region.base;
        // The access must fit in one region, even if another follows directly; subtracting avoids
        // a sum that could wrap. At offset 0xFFC of a 0x1000-byte region 4 bytes remain, so size 8
        // is refused.
        if (offset >= region.bytes.size() || size > region.bytes.size() - offset) continue;
        return region.bytes.data() + offset;
    }
    return nullptr;
}

bool GuestMemory::write(uint64_t guest_address, const void* bytes, uint64_t size) {
    if (size == 0) return true;
    uint8_t* host = translate(guest_address, size);
    if (!host) return false;
    std::memcpy(host, bytes, size);
    return true;
}

bool GuestMemory::read(uint64_t guest_address, void* bytes, uint64_t size) {
    if (size == 0) return true;
    uint8_t* host = translate(guest_address, size);
    if (!host) return false;
    std::memcpy(bytes, host, size);
    return true;
}

GuestMemory& guest_memory() { return state().memory; }

const RuntimeStats& stats() { return state().stats; }

// scratch is left alone here because tw_rt_guest_to_host zeroes it whenever it hands it out.
void reset() {
    RuntimeState& current = state();
    current.memory.clear();
    current.functions.clear();
    current.stats = RuntimeStats{};
    current.svc_handler = nullptr;
    current.call_depth = 0;
}

GuestFunction find_function(uint64_t guest_address) {
    auto& functions = state().functions;
    auto found = functions.find(guest_address);
    return found == functions.end() ? nullptr : found->second;
}

void set_svc_handler(SvcHandler handler) { state().svc_handler = handler; }

}  // namespace tw::runtime

namespace gm {

void tw_cpu_init(TwCpuState* ctx) {
    using namespace tw::runtime;
    GuestMemory& memory = guest_memory();
    if (!memory.is_mapped(kStackBase, kStackSize)) memory.map(kStackBase, kStackSize);
    // One past the last mapped byte, since the guest stack grows down.
    ctx->sp = kStackBase + kStackSize;
}

}  // namespace gm

extern "C" {

void* tw_rt_guest_to_host(tw::runtime::GuestContext*, uint64_t addr, uint64_t size, int) {
    using namespace tw::runtime;
    RuntimeState& current = state();
    // Size 0 and sizes above the 16 bytes of scratch count as faults even where the address is
    // mapped.
    if (size != 0 && size <= sizeof current.scratch) {
        if (uint8_t* host = current.memory.translate(addr, size)) return host;
    }
    ++current.stats.memory_faults;
    current.stats.last_fault_address = addr;
    // Zeroed on each fault, so a stray load does not see what an earlier stray store left.
    std::memset(current.scratch, 0, sizeof current.scratch);
    return current.scratch;
}

// A call that is unresolved or too deep returns with ctx unchanged; only the counters show that
// the target did not run.
void tw_rt_call(tw::runtime::GuestContext* ctx, uint64_t target) {
    using namespace tw::runtime;
    RuntimeState& current = state();
    GuestFunction function = find_function(target);
    if (!function) {
        ++current.stats.unresolved_calls;
        current.stats.last_unresolved_target = target;
        return;
    }
    if (current.call_depth >= kMaxCallDepth) {
        ++current.stats.depth_limit_hits;
        return;
    }
    ++current.call_depth;
    function(ctx);
    --current.call_depth;
}

void tw_rt_handle_svc(tw::runtime::GuestContext* ctx, uint32_t svc_id) {
    using namespace tw::runtime;
    RuntimeState& current = state();
    ++current.stats.svc_calls;
    current.stats.last_svc = svc_id;
    if (current.svc_handler) {
        current.svc_handler(ctx, svc_id);
        return;
    }
    ctx->x[0] = 0;
}

void tw_rt_register_function(uint64_t guest_addr, void (*fn)(tw::runtime::GuestContext*)) {
    if (!fn) return;
    tw::runtime::state().functions[guest_addr] = fn;
}

uint64_t tw_ldr64(gm::TwCpuState*, gm::TwMemory* mem, uint64_t addr) {
    using namespace tw::runtime;
    GuestMemory& memory = mem ? *mem : guest_memory();
    // A failed read leaves value untouched, so a faulting load returns this zero.
    uint64_t value = 0;
    if (!memory.read(addr, &value, sizeof value)) {
        RuntimeState& current = state();
        ++current.stats.memory_faults;
        current.stats.last_fault_address = addr;
    }
    return value;
}

}  // extern "C"

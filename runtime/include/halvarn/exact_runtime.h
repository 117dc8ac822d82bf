/* The contract between exact-mode generated code and the runtime.
 *
 * Generated code: one C function per guest function (HV_FUNCTION below), a
 * table of every entry point of every module, the modules' segment images,
 * and a main.c that calls hv_run(). The runtime: guest memory (identity
 * mapped: each segment lives at its guest address), the process start state,
 * system calls, processes, threads, signals, and the dispatch from a guest
 * address to its function.
 *
 * Threads: every guest thread is a host thread with an HvCpu of its own; a
 * generated function touches no state but `s` and guest memory, so the same
 * code runs on every thread. Compiles as C11 and C++20. */
#ifndef HALVARN_EXACT_RUNTIME_H
#define HALVARN_EXACT_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#include "a64.h"

typedef void (*HvFunction)(HvCpu *s);

/* The signature of every generated function, and a direct call of one: the
 * whole state of the calling guest thread travels in `s`. */
#define HV_FUNCTION(name) void name(HvCpu *HV_RESTRICT s)
#define HV_CALL(name) name(s)

/* A guest address at which translated code can be entered. */
typedef struct HvEntry {
    uint64_t address;
    HvFunction function;
} HvEntry;

/* HvSegment.permissions; generated tables name them. */
enum { HV_SEGMENT_READ = 1, HV_SEGMENT_WRITE = 2, HV_SEGMENT_EXECUTE = 4 };

/* One loaded segment: `file_size` bytes of `data` at guest `address`, the
 * rest of `memory_size` zero. Generated tables use designated initialisers,
 * so fields may be added here without touching the generator. */
typedef struct HvSegment {
    uint64_t address;
    uint64_t memory_size;
    const uint8_t *data;
    uint64_t file_size;
    uint32_t permissions;
} HvSegment;

enum HvModuleKind { HV_MODULE_NSO = 0, HV_MODULE_ELF = 1 };

typedef struct HvModule {
    const char *name;
    enum HvModuleKind kind;
    uint64_t base;             /* guest address of the module's first byte */
    uint64_t end;              /* one past its last byte (page aligned) */
    const HvSegment *segments;
    size_t segment_count;
    const HvEntry *entries;    /* sorted by address */
    size_t entry_count;
    uint64_t entry_point;      /* guest address where execution starts */
    /* ELF process start: where the program headers are in guest memory. */
    uint64_t program_headers;
    uint32_t program_header_count;
    uint32_t program_header_size;
    /* Relocations the runtime applies itself (0 when the program relocates
     * itself, e.g. static-PIE glibc): guest address of the dynamic section. */
    uint64_t dynamic;
    int runtime_relocates;
} HvModule;

/* Maps the modules, builds the process start state for the first module with
 * an entry point, runs it, and returns the guest's exit status. */
HV_EXTERN_C int hv_run(const HvModule *modules, size_t module_count, int argc, char **argv, char **envp);

/* Continues guest execution at `target` (an indirect branch or call, or a
 * return to an address that is not the caller's): calls the function
 * registered there. An address with no translated code ends the program with
 * a message naming the address and the module it falls in. */
HV_EXTERN_C void hv_dispatch(HvCpu *s, uint64_t target);

/* SVC (declared in a64_state.h): on return s->pc is still the SVC's address
 * when the guest goes on with the next instruction; any other value is where
 * a signal handler sent it (a changed frame, siglongjmp), and the caller
 * continues there as after a call that returned elsewhere. Signals that
 * arrived during the call are delivered before it returns. */

/* Delivers the signals waiting for this thread. Called by generated code
 * with the whole guest state in `s` and s->pc at the next instruction to run.
 * On return `s` holds the state to go on with; when s->pc is no longer that
 * instruction (a handler left through longjmp, or changed the frame's PC),
 * the caller continues at s->pc as after a call that returned elsewhere. */
HV_EXTERN_C void hv_signal_point(HvCpu *s);

/* The function registered at `address`, or NULL. */
HV_EXTERN_C HvFunction hv_lookup(uint64_t address);

/* Every registered entry of every module in one open-addressing hash table
 * of hv_entry_mask + 1 slots (an empty slot has no function), built before
 * the guest runs and read-only afterwards. Generated code probes the first
 * slot itself: an indirect call nearly always finds its target there. */
#ifdef __cplusplus
extern "C" {
#endif
extern const HvEntry *hv_entry_slots;
extern uint64_t hv_entry_mask;
#ifdef __cplusplus
}
#endif

static inline uint64_t hv_entry_hash(uint64_t address) {
    return ((address >> 2) * UINT64_C(0x9E3779B97F4A7C15)) >> 20;
}

/* hv_lookup with its common case inline: the first slot probed. */
static inline HvFunction hv_find(uint64_t target) {
    const HvEntry *slot = &hv_entry_slots[hv_entry_hash(target) & hv_entry_mask];
    return HV_LIKELY(slot->address == target) ? slot->function : hv_lookup(target);
}

/* BLR: hv_dispatch with its common case inline. */
static inline void hv_call_register(HvCpu *s, uint64_t target) {
    const HvFunction function = hv_find(target);
    s->pc = target;
    if (HV_LIKELY(function != NULL)) {
        function(s);
    } else {
        hv_dispatch(s, target);
    }
}

/* BR to an address no jump table names: a tail call when code is registered
 * there; otherwise (a return through BR, as longjmp does) control goes back up
 * with s->pc = target, to the caller whose return site it is, or to the
 * runtime's loop, which reports an address without code. */
static inline void hv_branch(HvCpu *s, uint64_t target) {
    const HvFunction function = hv_find(target);
    s->pc = target;
    if (function) function(s);
}

#endif

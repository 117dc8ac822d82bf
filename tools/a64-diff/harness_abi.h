/* The layout shared by the three parts of the differential harness: the
 * AArch64 runner (under qemu-aarch64), the host runner (our emitted C) and
 * a64-diff, which writes the cases and compares the results. Plain C so that
 * both runners and the C++ tool read the same definitions.
 *
 * Both worlds map the same fixed addresses: the instruction word sits at
 * HD_WORD_ADDRESS (so pc-relative results agree) and the scratch data region
 * at HD_DATA_ADDRESS, filled from the case's seed before every case. */
#ifndef HALVARN_A64_DIFF_HARNESS_ABI_H
#define HALVARN_A64_DIFF_HARNESS_ABI_H

#include <stdint.h>

#define HD_CODE_ADDRESS 0x40000000u
#define HD_CODE_SIZE 0x2000u
#define HD_WORD_ADDRESS (HD_CODE_ADDRESS + 0x1000u)
/* The runner's state block inside the code mapping, read by the prologue. */
#define HD_STATE_OFFSET 0x1800u
#define HD_DATA_ADDRESS (HD_CODE_ADDRESS + HD_CODE_SIZE)
#define HD_DATA_SIZE 0x20000u

#define HD_CASE_MAGIC 0x44343641u   /* "A64D" */
#define HD_RESULT_MAGIC 0x52343641u /* "A64R" */

/* Offsets the prologue's assembly depends on. */
#define HD_STATE_SP 248
#define HD_STATE_PC 256
#define HD_STATE_TPIDR 264
#define HD_STATE_NZCV 272
#define HD_STATE_FPCR 276
#define HD_STATE_FPSR 280
#define HD_STATE_V 288

typedef struct HdState {
    uint64_t x[31];
    uint64_t sp;
    uint64_t pc;
    uint64_t tpidr;
    uint32_t nzcv; /* N, Z, C, V in bits 31..28 */
    uint32_t fpcr;
    uint32_t fpsr;
    uint32_t reserved;
    uint8_t v[32][16];
} HdState;

/* The case file: HdCaseFileHeader, then `count` HdCase records. */
typedef struct HdCaseFileHeader {
    uint32_t magic;
    uint32_t count;
} HdCaseFileHeader;

typedef struct HdCase {
    uint32_t word;
    uint32_t reserved;
    uint64_t memory_seed;
    HdState in;
} HdCase;

/* How a case ended. */
enum {
    HD_END_STUB = 0,       /* reached pc + 4 or pc + 8 (the state's pc says which) */
    HD_END_SIGNAL = 1,     /* a signal elsewhere: `signal`, `fault_address`, state at the fault */
    HD_END_TRAP = 2,       /* hv_trap called (host only) */
    HD_END_SUPERVISOR = 3, /* hv_supervisor_call called (host only) */
};

/* The result stream: per case one HdResult followed by `memory_changes`
 * HdMemoryChange records (bytes of the data region that differ from their
 * initial contents, in address order). */
typedef struct HdResult {
    uint32_t magic;
    uint32_t index;
    uint32_t end;
    int32_t signal;
    uint64_t fault_address;
    uint32_t memory_changes;
    uint32_t reserved;
    HdState out;
} HdResult;

typedef struct HdMemoryChange {
    uint32_t offset;
    uint32_t value;
} HdMemoryChange;

/* The data region's initial contents: splitmix64 words from the seed. */
static inline uint64_t hd_splitmix64(uint64_t *state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static inline void hd_fill_data(uint8_t *data, uint64_t seed) {
    uint64_t state = seed;
    for (uint32_t i = 0; i < HD_DATA_SIZE; i += 8) {
        const uint64_t value = hd_splitmix64(&state);
        for (uint32_t b = 0; b < 8; ++b) data[i + b] = (uint8_t)(value >> (8 * b));
    }
}

#endif

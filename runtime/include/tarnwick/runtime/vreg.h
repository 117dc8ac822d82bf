/* A 128-bit guest vector register and the lane helpers generated code calls.
 * Valid as C and as C++, also when included inside an extern "C" block. */
#ifndef TARNWICK_RUNTIME_VREG_H
#define TARNWICK_RUNTIME_VREG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Two 64-bit words keep the register 8-byte aligned; lanes are read and
 * written through memcpy so that no lane access breaks aliasing rules. */
typedef struct tw_vreg {
    uint64_t words[2];
} tw_vreg;

/* Lane 0 as a float / double. */
static inline float tw_v_get_s(const tw_vreg* reg) {
    float value;
    __builtin_memcpy(&value, reg->words, sizeof value);
    return value;
}

static inline double tw_v_get_d(const tw_vreg* reg) {
    double value;
    __builtin_memcpy(&value, reg->words, sizeof value);
    return value;
}

/* A scalar write clears the rest of the register, as an AArch64 scalar
 * floating-point result does. */
static inline void tw_v_set_s(tw_vreg* reg, float value) {
    reg->words[0] = 0;
    reg->words[1] = 0;
    __builtin_memcpy(reg->words, &value, sizeof value);
}

static inline void tw_v_set_d(tw_vreg* reg, double value) {
    reg->words[1] = 0;
    __builtin_memcpy(reg->words, &value, sizeof value);
}

/* Single-precision lanes 0..3. Generated code may name any lane number it
 * read from the IR, so the index is reduced to the four lanes that exist. */
static inline float tw_v_get_lane_s(const tw_vreg* reg, int lane) {
    float value;
    __builtin_memcpy(&value, (const unsigned char*)reg->words + 4 * (lane & 3), sizeof value);
    return value;
}

static inline void tw_v_set_lane_s(tw_vreg* reg, int lane, float value) {
    __builtin_memcpy((unsigned char*)reg->words + 4 * (lane & 3), &value, sizeof value);
}

/* Copies four floats into the register, lane 0 first. */
static inline void tw_v_load16(tw_vreg* reg, const float* lanes) {
    __builtin_memcpy(reg->words, lanes, 16);
}

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_RUNTIME_VREG_H */

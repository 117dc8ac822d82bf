/*
 * Checks load, store, atomic and structure instructions in two ways. The decode tests map
 * instruction words to their table row, or require that reserved encodings are undefined. The
 * helper tests call the hv_ memory functions on host buffers, passing pointers as integer
 * addresses, and inspect the HvCpu state, the buffer or the returned value. Registers are often
 * filled with 0xAA first, so bytes that should be cleared or left alone can be told apart.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "a64/emit.h"
#include "a64/instruction_table.h"
#include "runtime/include/halvarn/a64.h"

namespace tw::a64 {
namespace {

// A word and its expected row. Rows separate addressing modes and register files, not every
// mnemonic: "ldr" and "ldrb" with an unsigned offset share ldr_unsigned, and the ordered "swpal"
// lands in swp. A store-only atomic is the load form with destination 31, so "steorlh" expects
// ldeor.
struct DecodeCase {
    const char* assembly;
    uint32_t word;
    Op op;
};

// Words from llvm-mc -triple=aarch64 -mattr=+v8.4a,+lse,+rcpc.
const DecodeCase kDefined[] = {
    {"ldr x0, [x1, #8]", 0xf9400420, Op::ldr_unsigned},
    {"ldrb w0, [x1, #4095]", 0x397ffc20, Op::ldr_unsigned},
    {"ldrsw x2, [sp, #-4]!", 0xb89fcfe2, Op::ldrs_pre},
    {"ldur q1, [x2, #-1]", 0x3cdff041, Op::ldst_unscaled_fp},
    {"ldtrsh w1, [x2]", 0x78c00841, Op::ldtrs},
    {"prfum pldl2strm, [x1, #3]", 0xf8803023, Op::prfum},
    {"prfm pstl1keep, [x1, x2, lsl #3]", 0xf8a27830, Op::prfm_register},
    {"ldr d1, [x1, w2, sxtw #3]", 0xfc62d821, Op::ldst_register_fp},
    {"ldpsw x0, x1, [x2]", 0x69400440, Op::ldp_offset},
    {"ldnp q0, q1, [x2, #32]", 0xac410440, Op::ldstnp_fp},
    {"stp s0, s1, [sp, #-8]!", 0x2dbf07e0, Op::ldstp_pre_fp},
    {"ldr q0, #16", 0x9c000080, Op::ldr_literal_fp},
    {"ldrsw x0, #-4", 0x98ffffe0, Op::ldrsw_literal},
    {"prfm plil1keep, #8", 0xd8000048, Op::prfm_literal},
    {"ldaxp x0, x1, [x2]", 0xc87f8440, Op::ldxp},
    {"stlxrb w0, w1, [x2]", 0x0800fc41, Op::stxr},
    {"caspal w0, w1, w2, w3, [x4]", 0x0860fc82, Op::casp},
    {"ldaprh w0, [x1]", 0x78bfc020, Op::ldapr},
    {"stlurh w0, [x1, #-2]", 0x591fe020, Op::ldapur},
    {"ldapursb x0, [x1]", 0x19800020, Op::ldapur},
    {"ldlarb w0, [x1]", 0x08df7c20, Op::ldlar},
    {"stllr x0, [x1]", 0xc89f7c20, Op::stllr},
    {"swpal x0, x1, [x2]", 0xf8e08041, Op::swp},
    {"steorlh w0, [x1]", 0x7860203f, Op::ldeor},
    {"ldumin x0, x1, [sp]", 0xf82073e1, Op::ldumin},
    {"casalh w0, w1, [x2]", 0x48e0fc41, Op::cas},
    {"ld4 {v0.2d, v1.2d, v2.2d, v3.2d}, [x0]", 0x4c400c00, Op::ld_multiple},
    {"st1 {v0.8b, v1.8b, v2.8b, v3.8b}, [x0], #32", 0x0c9f2000, Op::st_multiple_post},
    {"ld3 {v0.h, v1.h, v2.h}[7], [x0], x2", 0x4dc27800, Op::ld_single_post},
    {"ld4r {v0.1d, v1.1d, v2.1d, v3.1d}, [sp]", 0x0d60efe0, Op::ld_single},
    {"st2 {v30.s, v31.s}[1], [x0], #8", 0x0dbf901e, Op::st_single_post},
};

// Both checks are needed: a word may match a row's pattern and still be undefined because of a
// reserved field.
TEST(MemoryDecode, DefinedFormsTakeTheirRow) {
    for (const DecodeCase& c : kDefined) {
        EXPECT_EQ(decode(c.word), c.op) << c.assembly;
        EXPECT_TRUE(is_defined(c.word)) << c.assembly;
    }
}

// Reserved field values inside a row's pattern, each rejected by llvm-mc as
// an invalid encoding (STGP belongs to MTE, outside the supported ISA).
const std::pair<const char*, uint32_t> kUndefined[] = {
    {"LDRSW size 2 opc 3", 0xb9c00020},
    {"LDR SIMD&FP size 1 opc 3", 0x7dc00020},
    {"prefetch slot, post-index", 0xf8800420},
    {"prefetch slot, unprivileged", 0xf8800820},
    {"LDNP opc 1 (no LDNPSW)", 0x68400440},
    {"STGP", 0x69000440},
    {"LDP opc 3", 0xe9400440},
    {"LDR literal SIMD&FP opc 3", 0xdc000080},
    {"CASP odd Rs", 0x0861fc82},
    {"CASP Rt2 not 31", 0x08608482},
    {"register offset option 0", 0xf8620820},
    {"LD2 .1d", 0x0c408c00},
    {"multiple structures opcode 1", 0x0c401000},
    {"LD1R with S", 0x0d40d000},
    {"store replicate", 0x0d00c000},
    {"16-bit lane with size<0>", 0x0d404400},
    {"64-bit lane with S", 0x0d409400},
    {"atomic o3 opc 1", 0xf8209041},
    {"LDAPURSW size 3", 0xd9800020},
    {"LDAPURS to W size 2", 0x99c00020},
    {"unprivileged SIMD&FP", 0x3c400820},
    {"structure without offset, Rm not 0", 0x0c410000},
};

// For example 0x0861fc82 has Rs equal to 1 in bits 20:16, but CASP needs an even register to start
// each pair.
TEST(MemoryDecode, ReservedEncodingsAreUndefined) {
    for (const auto& [what, word] : kUndefined) EXPECT_FALSE(is_defined(word)) << what;
}

// The runtime helpers the emitted code calls, run on a host buffer (guest
// memory is identity mapped).
uint64_t address_of(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// Byte i holds the value i, so a loaded value shows which offsets it came from: a little-endian
// word read at offset 4 is 0x07060504.
std::array<uint8_t, 64> counting_bytes() {
    std::array<uint8_t, 64> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

TEST(MemoryHelpers, SignExtendingLoads) {
    const uint8_t bytes[4] = {0x80, 0xff, 0x7f, 0x80};
    const uint64_t a = address_of(bytes);
    EXPECT_EQ(hv_load_sext8_32(a), 0xffffff80u);
    EXPECT_EQ(hv_load_sext8_64(a + 2), 0x7fu);
    // The bytes 80 ff form the little-endian halfword 0xff80. Its bit 15 is set, so ones fill the
    // upper 48 bits.
    EXPECT_EQ(hv_load_sext16_64(a), 0xffffffffffffff80u);
    EXPECT_EQ(hv_load_sext16_32(a + 2), 0xffff807fu);
    EXPECT_EQ(hv_load_sext32_64(a), 0xffffffff807fff80u);
    EXPECT_EQ(hv_mem_sxtw(0xfffffffeu), 0xfffffffffffffffeu);
}

TEST(MemoryHelpers, ScalarVectorLoadClearsTheRest) {
    HvVec v;
    // Without this fill, a load that left the upper bytes alone could still pass the zero checks
    // below.
    std::memset(&v, 0xAA, sizeof v);
    const uint32_t value = 0x11223344;
    hv_vload32(&v, address_of(&value));
    EXPECT_EQ(v.u32[0], value);
    EXPECT_EQ(v.u32[1], 0u);
    EXPECT_EQ(v.u64[1], 0u);
}

TEST(MemoryHelpers, StructuresDeinterleaveAndClearUpperHalves) {
    HvCpu s{};
    std::memset(s.vreg, 0xAA, sizeof s.vreg);
    // The LD3 below reads 24 of these bytes, three registers of eight.
    const auto bytes = counting_bytes();
    // LD3 {v30.8b, v31.8b, v0.8b}: registers wrap, element e of register k is byte 3e + k.
    hv_vld_structures(&s, address_of(bytes.data()), 30, 3, 0, 0);
    for (unsigned e = 0; e < 8; ++e) {
        EXPECT_EQ(s.vreg[30].u8[e], 3 * e);
        EXPECT_EQ(s.vreg[31].u8[e], 3 * e + 1);
        EXPECT_EQ(s.vreg[0].u8[e], 3 * e + 2);
    }
    EXPECT_EQ(s.vreg[0].u64[1], 0u);
    EXPECT_EQ(s.vreg[1].u8[0], 0xAA);  // untouched

    // ST4 of .4h then LD4 gives the registers back; memory holds lane-interleaved halves.
    std::array<uint8_t, 32> out{};
    for (unsigned k = 0; k < 4; ++k)
        for (unsigned e = 0; e < 4; ++e) s.vreg[4 + k].u16[e] = static_cast<uint16_t>(0x100 * k + e);
    // The arguments after the address are the first register, the register count, the log2 of the
    // element size and the full-width flag; here four registers of halfwords, 64 bits each.
    hv_vst_structures(&s, address_of(out.data()), 4, 4, 1, 0);
    uint16_t second_structure_third_member;
    // Structure 1, member 2 is halfword 4 * 1 + 2 = 6, at byte 12. It came from lane 1 of register
    // 6, which holds 0x100 * 2 + 1 = 0x201.
    std::memcpy(&second_structure_third_member, &out[2 * (4 * 1 + 2)], 2);
    EXPECT_EQ(second_structure_third_member, 0x201);
    HvCpu back{};
    hv_vld_structures(&back, address_of(out.data()), 4, 4, 1, 0);
    // Only the low halves are compared, since s still has the 0xAA fill above them.
    for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(back.vreg[4 + k].u64[0], s.vreg[4 + k].u64[0]);
}

TEST(MemoryHelpers, LaneAndReplicate) {
    HvCpu s{};
    std::memset(s.vreg, 0xAA, sizeof s.vreg);
    const auto bytes = counting_bytes();
    // LD2 {v31.s, v0.s}[3]: only lane 3 changes.
    hv_vld_lane(&s, address_of(bytes.data()), 31, 2, 2, 3);
    EXPECT_EQ(s.vreg[31].u32[3], 0x03020100u);
    EXPECT_EQ(s.vreg[0].u32[3], 0x07060504u);
    EXPECT_EQ(s.vreg[31].u32[2], 0xAAAAAAAAu);
    // LD2R {v2.4h, v3.4h}: each member fills the low half, the upper half is cleared.
    hv_vld_replicate(&s, address_of(bytes.data()), 2, 2, 1, 0);
    // Member 0 is the bytes 00 01, or 0x0100, repeated in four lanes; member 1 is 0x0302.
    EXPECT_EQ(s.vreg[2].u64[0], 0x0100010001000100u);
    EXPECT_EQ(s.vreg[3].u64[0], 0x0302030203020302u);
    EXPECT_EQ(s.vreg[3].u64[1], 0u);
    // ST1 {v31.s}[3] writes four bytes and nothing else.
    std::array<uint8_t, 8> out{};
    // Stores the lane loaded into v31 at the start of this test, so the steps in between must
    // leave that register alone.
    hv_vst_lane(&s, address_of(out.data()), 31, 1, 2, 3);
    EXPECT_EQ(out[3], 3);
    EXPECT_EQ(out[4], 0);
}

// Each call returns the old value and works on what the previous call stored, so the order of the
// lines matters.
TEST(MemoryHelpers, AtomicsReturnOldAndOrderBySignedness) {
    uint8_t byte = 0x80;
    const uint64_t a = address_of(&byte);
    EXPECT_EQ(hv_atomic_smax8(a, 0x7f), 0x80);  // -128 < 127
    EXPECT_EQ(byte, 0x7f);
    // Unsigned, 0xff is 255 and 0x7f stays. The signed minimum below reads the same operand as -1
    // and stores it.
    EXPECT_EQ(hv_atomic_umin8(a, 0xff), 0x7f);
    EXPECT_EQ(byte, 0x7f);
    EXPECT_EQ(hv_atomic_smin8(a, 0xff), 0x7f);  // -1 < 127
    EXPECT_EQ(byte, 0xff);
    // Clears the bits set in the operand: 0xff & ~0x0f is 0xf0.
    EXPECT_EQ(hv_atomic_clr8(a, 0x0f), 0xff);
    EXPECT_EQ(byte, 0xf0);
    uint64_t word = UINT64_MAX;
    EXPECT_EQ(hv_atomic_add64(address_of(&word), 2), UINT64_MAX);
    EXPECT_EQ(word, 1u);
    uint32_t value = 5;
    // The expected value 4 does not match, so memory keeps 5. The returned old value is how a
    // caller tells failure from success.
    EXPECT_EQ(hv_cas32(address_of(&value), 4, 9), 5u);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(hv_cas32(address_of(&value), 5, 9), 5u);
    EXPECT_EQ(value, 9u);
}

// A result of 1 means the exclusive store must not happen, 0 that it may. Every attempt, failed or
// not, uses up the arming.
TEST(MemoryHelpers, ExclusiveMonitorOfOneCore) {
    HvCpu s{};
    EXPECT_EQ(hv_exclusive_fail(&s, 0x1000), 1u);  // never armed
    hv_exclusive_arm(&s, 0x1000);
    EXPECT_EQ(hv_exclusive_fail(&s, 0x1008), 1u);  // other address, and disarmed
    EXPECT_EQ(hv_exclusive_fail(&s, 0x1000), 1u);
    hv_exclusive_arm(&s, 0x1000);
    EXPECT_EQ(hv_exclusive_fail(&s, 0x1000), 0u);
    EXPECT_EQ(hv_exclusive_fail(&s, 0x1000), 1u);  // one store per arming
}

}  // namespace
}  // namespace tw::a64

/*
 * Checks AArch64 vector instructions at three levels: decoding, emission, and the runtime helpers
 * that emitted C calls. The decode tests ask decode for the table row of a fixed word and
 * is_defined whether its field values are allowed. The helper tests skip both steps: they load
 * registers of a local HvCpu, call hv_v_ functions directly with register numbers, then read back
 * lanes and the QC flag. The crypto tests chain such helpers into whole AES, SHA-256 and SHA-1
 * runs, so a mistake in one round or in the register order shows up in the final comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/include/halvarn/a64_simd.h"

#include "a64/emit.h"
#include "a64/instruction_table.h"

namespace tw::a64 {
namespace {

struct DecodeCase {
    const char* assembly;
    uint32_t word;
    Op op;
};

// Words from llvm-mc -mattr=+v8.2a,+crypto,+dotprod,+rdm.
const DecodeCase kDecodeCases[] = {
    {"movi v0.16b, #0xff", 0x4f07e7e0, Op::movi_class},
    {"mvni v2.4s, #0x12, msl #8", 0x6f00c642, Op::movi_class},
    {"fmov v4.2d, #-1.5", 0x6f07f704, Op::movi_class},
    {"dup v5.4s, w6", 0x4e040cc5, Op::dup_general},
    {"dup v7.8h, v8.h[5]", 0x4e160507, Op::dup_element_vector},
    {"mov b9, v10.b[15]", 0x5e1f0549, Op::dup_element_scalar},
    {"umov w11, v12.h[3]", 0x0e0e3d8b, Op::umov},
    {"mov x13, v14.d[1]", 0x4e183dcd, Op::umov},
    {"smov x15, v16.s[1]", 0x4e0c2e0f, Op::smov},
    {"mov v17.s[2], w18", 0x4e141e51, Op::ins_general},
    {"mov v19.b[3], v20.b[9]", 0x6e074e93, Op::ins_element},
    {"ext v21.16b, v22.16b, v23.16b, #7", 0x6e173ad5, Op::ext},
    {"tbl v24.8b, {v30.16b, v31.16b, v0.16b}, v25.8b", 0x0e1943d8, Op::tbl},
    {"tbx v26.16b, {v27.16b}, v28.16b", 0x4e1c137a, Op::tbx},
    {"zip2 v29.2d, v30.2d, v31.2d", 0x4edf7bdd, Op::zip2},
    {"add v0.2d, v1.2d, v2.2d", 0x4ee28420, Op::add_vector},
    {"and v6.8b, v7.8b, v8.8b", 0x0e281ce6, Op::and_vector},
    {"bsl v9.16b, v10.16b, v11.16b", 0x6e6b1d49, Op::bsl_vector},
    {"sqadd b12, b13, b14", 0x5e2e0dac, Op::sqadd_scalar},
    {"cmhi d15, d16, d17", 0x7ef1360f, Op::cmhi_scalar},
    {"addp d24, v25.2d", 0x5ef1bb38, Op::addp_scalar},
    {"uaddlv s29, v30.8h", 0x6e703bdd, Op::uaddlv},
    {"xtn2 v3.16b, v4.8h", 0x4e212883, Op::xtn_vector},
    {"sqxtun s5, d6", 0x7ea128c5, Op::sqxtun_scalar},
    {"mvn v11.16b, v12.16b", 0x6e20598b, Op::not_vector},
    {"cmlt v15.4s, v16.4s, #0", 0x4ea0aa0f, Op::cmlt_zero_vector},
    {"ushll2 v19.8h, v20.16b, #3", 0x6f0ba693, Op::ushll_vector_b},
    {"sshr v21.2d, v22.2d, #64", 0x4f4006d5, Op::sshr_vector_d},
    {"sri d23, d24, #1", 0x7f7f4717, Op::sri_scalar},
    {"sqshrun b25, h26, #8", 0x7f088759, Op::sqshrun_scalar},
    {"uqrshrn2 v27.8h, v28.4s, #16", 0x6f109f9b, Op::uqrshrn_vector_h},
    {"pmull v0.1q, v1.1d, v2.1d", 0x0ee2e020, Op::pmull_vector},
    {"sqdmull s9, h10, h11", 0x5e6bd149, Op::sqdmull_scalar},
    {"mla v15.8h, v16.8h, v15.h[7]", 0x6f7f0a0f, Op::mla_element},
    {"sqdmulh s17, s18, v19.s[3]", 0x5fb3ca51, Op::sqdmulh_element_scalar},
    {"sdot v23.4s, v24.16b, v25.4b[3]", 0x4fb9eb17, Op::sdot_element},
    {"sqrdmlah v29.4s, v30.4s, v31.4s", 0x6e9f87dd, Op::sqrdmlah_vector},
    {"aesimc v2.16b, v3.16b", 0x4e287862, Op::aesimc},
    {"sha256h2 q9, q10, v11.4s", 0x5e0b5149, Op::sha256h2},
};

// The two checks fail separately: decode names the row a word matches, while is_defined also
// judges the fields inside it. A new case needs a word that passes both.
TEST(SimdDecode, WordsDecodeToTheirRowsAndAreDefined) {
    for (const DecodeCase& c : kDecodeCases) {
        EXPECT_EQ(decode(c.word), c.op) << c.assembly;
        EXPECT_TRUE(is_defined(c.word)) << c.assembly;
    }
}

// Reserved element sizes, Q values and immediates inside otherwise matching rows.
struct ReservedCase {
    const char* why;
    uint32_t word;
};

// Some of these are valid words with a single bit changed. The first is the add v0.2d word of the
// decode table, 0x4ee28420, with bit 30 (Q) cleared, which would leave one 64-bit lane; the SSHR
// word is made from 0x4f4006d5 in the same way.
const ReservedCase kReservedCases[] = {
    {"ADD with one 64-bit element (size 11, Q 0)", 0x0ee28420},
    {"MUL of 64-bit elements", 0x4ee29c20},
    {"UMOV of a doubleword to a W register", 0x0e083c00},
    {"EXT of a 64-bit vector from byte 8", 0x2e024020},
    {"SSHR of one 64-bit element", 0x0f4006d5},
    {"SHRN from 128-bit elements (immh 1xxx)", 0x0f408400},
    {"modified immediate with o2 set", 0x4f07efe0},
    {"FMOV double immediate to a 64-bit vector", 0x2f07f704},
    {"ADDV over two words", 0x0eb1b841},
    {"MLA by element of bytes", 0x2f000000},
    {"DUP element with imm5 x0000", 0x4e100400},
};

TEST(SimdDecode, ReservedFieldValuesAreUndefined) {
    for (const ReservedCase& c : kReservedCases) EXPECT_FALSE(is_defined(c.word)) << c.why;
}

// The emitted C is one helper call: Q=0 forms pass half the lanes.
TEST(SimdEmit, OneCallWithDecodedShape) {
    std::string code;
    Flow flow;
    ASSERT_TRUE(emit_instruction(0x2e258c83, 0, code, flow));  // cmeq v3.8b, v4.8b, v5.8b
    // The arguments after s are element bits, destination, two sources and lane count. In
    // 0x2e258c83 the low five bits give 3, bits 9 to 5 give 4, bits 20 to 16 give 5, and the clear
    // bit 30 halves sixteen byte lanes to 8. The whole string is compared, so a change of spacing
    // in the emitter fails here too.
    EXPECT_EQ(code, "hv_v_cmeq(s, 8, 3, 4, 5, 8);\n");
    EXPECT_EQ(flow.kind, FlowKind::next);
}

HvVec vec(uint64_t low, uint64_t high) {
    HvVec v;
    v.u64[0] = low;
    v.u64[1] = high;
    return v;
}

// Owns the CPU state a helper works on. QC is sticky, so once one saturation has set it, a later
// check on the same Fixture proves nothing; tests that must show a second saturation build a
// second Fixture.
struct Fixture {
    HvCpu s{};
    void set(unsigned r, uint64_t low, uint64_t high) { s.vreg[r] = vec(low, high); }
    uint64_t low(unsigned r) const { return s.vreg[r].u64[0]; }
    uint64_t high(unsigned r) const { return s.vreg[r].u64[1]; }
    bool qc() const { return (s.fpsr & HV_FPSR_QC) != 0; }
};

TEST(SimdHelpers, SaturationSetsStickyQc) {
    Fixture f;
    f.set(1, 0x7f, 0);
    f.set(2, 0x01, 0);
    hv_v_sqadd(&f.s, 8, 0, 1, 2, 1);  // sqadd b0, b1, b2: 127 + 1
    EXPECT_EQ(f.low(0), 0x7fu);
    EXPECT_TRUE(f.qc());
    hv_v_add(&f.s, 8, 0, 1, 2, 1);  // a wrapping add leaves QC set
    EXPECT_EQ(f.low(0), 0x80u);
    EXPECT_TRUE(f.qc());

    Fixture g;
    g.set(1, 0x8000000000000000u, 0);
    g.set(2, 1, 0);
    // A 64-bit lane has no wider standard integer to compute in, so this covers overflow detection
    // that narrower lanes can do by widening. The result must stay at INT64_MIN instead of
    // wrapping to INT64_MAX.
    hv_v_sqsub(&g.s, 64, 0, 1, 2, 1);  // INT64_MIN - 1
    EXPECT_EQ(g.low(0), 0x8000000000000000u);
    EXPECT_TRUE(g.qc());
}

TEST(SimdHelpers, NarrowingSaturatesFromTheWholeWideLane) {
    Fixture f;
    f.set(1, 0xffffffffffffffffu, 0x0000000100000000u);
    // Lane 1 holds 2^32, whose low 32 bits are all zero. A helper that truncated before comparing
    // would store 0 there; clamping the full 64-bit value gives 0xffffffff in both result lanes.
    hv_v_uqxtn(&f.s, 32, 0, 1, 0, 2, 0);  // uqxtn v0.2s, v1.2d: 2^64-1 and 2^32 both clamp
    EXPECT_EQ(f.low(0), 0xffffffffffffffffu);
    EXPECT_TRUE(f.qc());
    Fixture g;
    g.set(1, 0xffffffffffffffffu, 0);
    // The source is read as signed and the result range is unsigned. Reading the same bits as
    // unsigned would clamp to 0xffffffff instead of 0.
    hv_v_sqxtun(&g.s, 32, 0, 1, 0, 1, 0);  // sqxtun s0, d1: -1 clamps to 0
    EXPECT_EQ(g.low(0), 0u);
    EXPECT_TRUE(g.qc());
}

TEST(SimdHelpers, ShiftByRegisterEdges) {
    Fixture f;
    f.set(1, 0xffu, 0);                   // lane 0 = 0xff (-1 as signed byte)
    f.set(2, 0xf8u, 0);                   // shift -8: right by the whole element
    // Rounding adds half of the last bit shifted out: -1 + 128 = 127, and 127 >> 8 = 0. A plain
    // arithmetic shift would leave -1, or 0xff.
    hv_v_srshl(&f.s, 8, 0, 1, 2, 1);      // rounding shift of -1 by 8 rounds to 0
    EXPECT_EQ(f.low(0), 0u);
    // Here 255 + 128 = 383, and 383 >> 8 = 1. The sum needs more than eight bits, so a helper that
    // kept it in the lane's own width would lose the carry and return 0.
    hv_v_urshl(&f.s, 8, 0, 1, 2, 1);      // 255 >> 8 rounded = 1
    EXPECT_EQ(f.low(0), 1u);
    f.set(2, 0x40u, 0);                   // shift +64
    // The count 64 is far beyond the 8-bit lane, so it must be compared with the width and not
    // reduced modulo it; modulo 8 it would be a shift by 0, which gives 0xff but leaves QC clear.
    hv_v_uqshl(&f.s, 8, 0, 1, 2, 1);      // nonzero shifted past the width saturates
    EXPECT_EQ(f.low(0), 0xffu);
    EXPECT_TRUE(f.qc());
}

TEST(SimdHelpers, DoublingMultiplyHighSaturates) {
    Fixture f;
    f.set(1, 0x8000, 0);
    f.set(2, 0x8000, 0);
    // The doubled product is 2 * 2^30 = 2^31; adding the rounding constant 2^15 and taking the
    // high half gives 32768, one more than the largest signed 16-bit value.
    hv_v_sqrdmulh(&f.s, 16, 0, 1, 2, 1);  // (-1) * (-1) in Q15 does not fit
    EXPECT_EQ(f.low(0), 0x7fffu);
    EXPECT_TRUE(f.qc());
}

TEST(SimdHelpers, HalfWidthFormsZeroTheUpperHalfAndAliasingWorks) {
    Fixture f;
    f.set(0, 0x0102030405060708u, 0x1111111111111111u);
    // Destination and both sources are the same register. Writing lane 1 before reading the old
    // lane 1 would turn 07 into 08, so the helper has to work from a copy of its inputs or an
    // equivalent order. The old upper half of 0x11 bytes must also be cleared.
    hv_v_zip(&f.s, 8, 0, 0, 0, 8, 0);  // zip1 v0.8b, v0.8b, v0.8b
    EXPECT_EQ(f.low(0), 0x0505060607070808u);
    EXPECT_EQ(f.high(0), 0u);
    f.set(1, 0x1122334455667788u, 0x99aabbccddeeff00u);
    f.set(2, 0xaaaaaaaaaaaaaaaau, 0xbbbbbbbbbbbbbbbbu);
    // Each 16-bit lane keeps its low byte: the low source half gives 22 44 66 88 and the high half
    // aa cc ee 00. Together they fill the upper half of v2.
    hv_v_xtn(&f.s, 8, 2, 1, 0, 8, 1);  // xtn2 keeps the low half of Vd
    EXPECT_EQ(f.low(2), 0xaaaaaaaaaaaaaaaau);
    EXPECT_EQ(f.high(2), 0xaaccee0022446688u);
}

// AES-128 of the FIPS-197 appendix B block through AESE/AESMC, then back
// through AESD/AESIMC with the equivalent inverse cipher's keys.
TEST(SimdCrypto, Aes128KnownAnswer) {
    const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    const uint8_t plain[16] = {0x32, 0x43, 0xf6, 0xa8, 0x88, 0x5a, 0x30, 0x8d,
                               0x31, 0x31, 0x98, 0xa2, 0xe0, 0x37, 0x07, 0x34};
    const uint8_t cipher[16] = {0x39, 0x25, 0x84, 0x1d, 0x02, 0xdc, 0x09, 0xfb,
                                0xdc, 0x11, 0x85, 0x97, 0x19, 0x6a, 0x0b, 0x32};
    uint8_t round_keys[11][16];
    std::memcpy(round_keys[0], key, 16);
    uint8_t rcon = 1;
    for (int r = 1; r <= 10; ++r) {
        const uint8_t* p = round_keys[r - 1];
        // Index order 13, 14, 15, 12 rotates the last word of the previous round key by one byte
        // before the S-box is applied.
        uint8_t t[4] = {hv_aes_sbox(p[13], 0), hv_aes_sbox(p[14], 0), hv_aes_sbox(p[15], 0), hv_aes_sbox(p[12], 0)};
        t[0] ^= rcon;
        // The round constant doubles in the AES field, so after 0x80 it becomes 0x1b and then 0x36
        // for round 10.
        rcon = static_cast<uint8_t>(hv_aes_times2(rcon));
        for (int i = 0; i < 16; ++i) {
            // Bytes from 4 onward use the word just written in this same pass, so the loop must
            // run upward.
            round_keys[r][i] = static_cast<uint8_t>(p[i] ^ (i < 4 ? t[i] : round_keys[r][i - 4]));
        }
    }
    Fixture f;
    std::memcpy(f.s.vreg[0].u8, plain, 16);
    // AESE XORs the key in before substituting bytes and shifting rows. Ten calls therefore use
    // keys 0 to 9, and key 10 is XORed by hand after the loop.
    for (int r = 0; r < 10; ++r) {
        std::memcpy(f.s.vreg[1].u8, round_keys[r], 16);
        hv_v_aes_round(&f.s, 0, 1, 0);
        // The last AES round has no column mixing, so the tenth pass skips it.
        if (r < 9) hv_v_aes_mix(&f.s, 0, 0, 0);
    }
    for (int i = 0; i < 16; ++i) f.s.vreg[0].u8[i] ^= round_keys[10][i];
    EXPECT_EQ(0, std::memcmp(f.s.vreg[0].u8, cipher, 16));

    std::memcpy(f.s.vreg[1].u8, round_keys[10], 16);
    hv_v_aes_round(&f.s, 0, 1, 1);
    for (int r = 9; r >= 1; --r) {
        hv_v_aes_mix(&f.s, 0, 0, 1);
        std::memcpy(f.s.vreg[2].u8, round_keys[r], 16);
        // The state has already been through the inverse column mix when AESD XORs the key, so the
        // key must go through it as well. The mix is linear, which makes mixing both sides equal
        // to mixing their XOR. Keys 10 and 0 are used unmixed.
        hv_v_aes_mix(&f.s, 1, 2, 1);
        hv_v_aes_round(&f.s, 0, 1, 1);
    }
    for (int i = 0; i < 16; ++i) f.s.vreg[0].u8[i] ^= round_keys[0][i];
    EXPECT_EQ(0, std::memcmp(f.s.vreg[0].u8, plain, 16));
}

// One padded block of "abc" through the SHA-256 and SHA-1 instructions, in
// the sequence hand-written library code uses.
uint32_t big_endian_word(const uint8_t* p) {
    // The bytes are widened before shifting, because a promoted int would overflow for a top byte
    // of 0x80 or more. The first block word comes out as 0x61626380.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void load_abc_block(Fixture& f, unsigned first_register) {
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // The message is three bytes, so its length field is 24 bits; it fits in the last byte of the
    // big-endian length, and the bytes between stay zero from the initializer.
    block[63] = 24;
    for (unsigned r = 0; r < 4; ++r) {
        for (unsigned e = 0; e < 4; ++e) f.s.vreg[first_register + r].u32[e] = big_endian_word(block + 16 * r + 4 * e);
    }
}

TEST(SimdCrypto, Sha256OfAbc) {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    Fixture f;
    // v0 = abcd, v1 = efgh, v4..v7 = message schedule, v2 scratch, v3 = copy of abcd
    const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(f.s.vreg[0].u32, initial, 16);
    std::memcpy(f.s.vreg[1].u32, initial + 4, 16);
    load_abc_block(f, 4);
    // Each pass does four rounds, 64 in all, and w names the register holding the four schedule
    // words that are due.
    for (unsigned round = 0; round < 16; ++round) {
        const unsigned w = 4 + round % 4;
        for (unsigned e = 0; e < 4; ++e) f.s.vreg[2].u32[e] = f.s.vreg[w].u32[e] + k[4 * round + e];
        // SHA256H overwrites v0, but SHA256H2 still needs the abcd from before the call, so it is
        // saved in v3 first.
        f.s.vreg[3] = f.s.vreg[0];
        hv_v_sha256_hash(&f.s, 0, 1, 2, 1);  // sha256h q0, q1, v2.4s
        hv_v_sha256_hash(&f.s, 1, 3, 2, 0);  // sha256h2 q1, q3, v2.4s
        // Sixteen words are loaded and twelve passes add four each, which makes 64. Pass 0
        // replaces words 0 to 3 in v4 with words 16 to 19, which are read again in pass 4. The su0
        // call comes first because su1 completes its partial result in the same register.
        if (round < 12) {
            hv_v_sha256su0(&f.s, w, 4 + (round + 1) % 4);
            hv_v_sha256su1(&f.s, w, 4 + (round + 2) % 4, 4 + (round + 3) % 4);
        }
    }
    const uint32_t expected[8] = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                                  0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(f.s.vreg[i / 4].u32[i % 4] + initial[i], expected[i]) << i;
}

TEST(SimdCrypto, Sha1OfAbc) {
    static const uint32_t k[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};
    const uint32_t initial[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    Fixture f;
    // v0 = abcd, v1 = e, v2 = next e, v3 = words plus constant, v4..v7 = message schedule
    std::memcpy(f.s.vreg[0].u32, initial, 16);
    f.s.vreg[1].u32[0] = initial[4];
    load_abc_block(f, 4);
    for (unsigned group = 0; group < 20; ++group) {
        const unsigned w = 4 + group % 4;
        for (unsigned e = 0; e < 4; ++e) f.s.vreg[3].u32[e] = f.s.vreg[w].u32[e] + k[group / 5];
        // This derives the next e from the a in lane 0 of v0, so it must run before the hash call
        // replaces v0. The result waits in v2 because the hash call still needs the current e in
        // v1.
        hv_v_sha1h(&f.s, 2, 0);
        const int kind = group < 5 ? 0 : group < 10 ? 1 : group < 15 ? 2 : 1;  // choose, parity, majority, parity
        hv_v_sha1_hash(&f.s, 0, 1, 3, kind);
        f.s.vreg[1] = f.s.vreg[2];
        // Sixteen loaded words plus sixteen groups of four make the 80 words SHA-1 needs; the last
        // four groups only consume them.
        if (group < 16) {
            hv_v_sha1su0(&f.s, w, 4 + (group + 1) % 4, 4 + (group + 2) % 4);
            hv_v_sha1su1(&f.s, w, 4 + (group + 3) % 4);
        }
    }
    const uint32_t expected[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(f.s.vreg[0].u32[i] + initial[i], expected[i]) << i;
    EXPECT_EQ(f.s.vreg[1].u32[0] + initial[4], expected[4]);
}

}  // namespace
}  // namespace tw::a64

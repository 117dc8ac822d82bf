#pragma once

// Shared by the floating-point emitters: the family's named fields and how
// its C spells FP/SIMD register elements and the helpers of
// <halvarn/a64_fp.h>.

#include <cstdint>
#include <string>
#include <string_view>

#include "a64/fields.h"
#include "a64/spelling.h"

namespace tw::a64::fp {

namespace fpfield {
constexpr uint32_t dp1_opcode(uint32_t w) { return bits<20, 15>(w); }
constexpr uint32_t dp2_opcode(uint32_t w) { return bits<15, 12>(w); }
constexpr uint32_t compare_opc(uint32_t w) { return bits<4, 3>(w); }
constexpr uint32_t imm8(uint32_t w) { return bits<20, 13>(w); }
constexpr uint32_t o1(uint32_t w) { return bits<21, 21>(w); }
constexpr uint32_t o0(uint32_t w) { return bits<15, 15>(w); }
constexpr uint32_t ccmp_op(uint32_t w) { return bits<4, 4>(w); }
// Advanced SIMD floating point: size<1> chooses between operation pairs,
// size<0> (sz) is the element size.
constexpr uint32_t a(uint32_t w) { return bits<23, 23>(w); }
constexpr uint32_t sz(uint32_t w) { return bits<22, 22>(w); }
constexpr uint32_t three_same_opcode(uint32_t w) { return bits<15, 11>(w); }
constexpr uint32_t misc_opcode(uint32_t w) { return bits<16, 12>(w); }
constexpr uint32_t element_opcode(uint32_t w) { return bits<15, 12>(w); }
constexpr uint32_t index_l(uint32_t w) { return bits<21, 21>(w); }
constexpr uint32_t index_h(uint32_t w) { return bits<11, 11>(w); }
constexpr uint32_t index_m(uint32_t w) { return bits<20, 20>(w); }
constexpr uint32_t rm_low4(uint32_t w) { return bits<19, 16>(w); }
constexpr uint32_t immh_immb(uint32_t w) { return bits<22, 16>(w); }
}  // namespace fpfield

// An FP value width: 16, 32 or 64 bits.
enum class Width : uint8_t { h = 16, s = 32, d = 64 };

constexpr unsigned width_bits(Width w) { return static_cast<unsigned>(w); }

// The helper prefix of a width: "hv_f32_" for single.
inline std::string_view helper_prefix(Width w) {
    switch (w) {
        case Width::h: return "hv_f16_";
        case Width::s: return "hv_f32_";
        case Width::d: return "hv_f64_";
    }
    return {};
}

// The sign-bit constant of a width.
inline std::string_view sign_constant(Width w) {
    switch (w) {
        case Width::h: return "HV_F16_SIGN";
        case Width::s: return "HV_F32_SIGN";
        case Width::d: return "HV_F64_SIGN";
    }
    return {};
}

// Element 0 of vector register r as a value of the width.
std::string element0(uint32_t r, Width w);

// A scalar FP write: the element, with everything above it zeroed.
void put_scalar_write(std::string& out, uint32_t d, Width w, std::string_view value);

// Rounding modes of the FP helpers (<halvarn/a64_fp.h>'s HV_ROUND_*; the
// first four in FPCR.RMode's encoding).
enum class Rounding : uint8_t { n, p, m, z, a, odd, fpcr };

// The helper constant of a rounding mode: "HV_ROUND_N" for Rounding::n.
std::string_view rounding_name(Rounding mode);

// Integer kind constant for a conversion.
std::string_view int_kind(bool is64, bool is_unsigned);

}  // namespace tw::a64::fp

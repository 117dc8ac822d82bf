#pragma once

// Shared pieces of the Advanced SIMD integer emitters: element-size rules and
// the one call shape every instruction becomes, hv_v_<helper>(s, ...), whose
// arguments are all constants (sizes, lane counts, register numbers).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "a64/emit.h"
#include "a64/fields.h"
#include "a64/spelling.h"

namespace tw::a64::simd {

// Allowed element sizes of a form, one bit per size field value.
enum Sizes : uint8_t { B = 1, H = 2, S = 4, D = 8, BH = B | H, HS = H | S, BHS = B | H | S, BHSD = B | H | S | D };

struct Shape {
    uint32_t bits;   // element width
    uint32_t lanes;  // result elements
};

inline uint32_t element_bits(uint32_t size) { return 8u << size; }

// A vector form's shape from size (bits 23:22) and Q; 64-bit elements in a
// 64-bit vector are reserved in every class.
inline std::optional<Shape> vector_shape(uint32_t word, uint8_t sizes) {
    const uint32_t size = field::vsize(word);
    const uint32_t q = field::q(word);
    if (((sizes >> size) & 1) == 0 || (size == 3 && q == 0)) return std::nullopt;
    const uint32_t bits = element_bits(size);
    return Shape{bits, (q ? 128 : 64) / bits};
}

inline std::optional<uint32_t> scalar_bits(uint32_t word, uint8_t sizes) {
    const uint32_t size = field::vsize(word);
    if (((sizes >> size) & 1) == 0) return std::nullopt;
    return element_bits(size);
}

// Appends `hv_v_<helper>(s, a, b, ...);`.
inline void call(Emission& e, std::string_view helper, std::initializer_list<int64_t> arguments) {
    put(e.code, "hv_v_", helper, "(s");
    for (int64_t argument : arguments) put(e.code, ", ", argument);
    put(e.code, ");\n");
}

inline int64_t rd(const Emission& e) { return field::rd(e.word); }
inline int64_t rn(const Emission& e) { return field::rn(e.word); }
inline int64_t rm(const Emission& e) { return field::rm(e.word); }

}  // namespace tw::a64::simd

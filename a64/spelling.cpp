#include "a64/spelling.h"

#include "common/text_append.h"

namespace tw::a64 {

void append_decimal(std::string& out, uint64_t value) { common::append_decimal(out, value); }

void append_piece(std::string& out, Hex h) {
    out.append("UINT64_C(0x");
    common::append_hex(out, h.value);
    out.push_back(')');
}

std::string constant64(uint64_t value) {
    std::string text;
    put(text, Hex{value});
    return text;
}

std::string constant32(uint32_t value) {
    std::string text = "UINT32_C(0x";
    common::append_hex(text, value);
    text.push_back(')');
    return text;
}

std::string x_read(uint32_t r, bool is64, Reg31 r31) {
    if (r == 31 && r31 == Reg31::zero) return is64 ? "UINT64_C(0)" : "UINT32_C(0)";
    std::string text;
    put(text, is64 ? "s->x[" : "(uint32_t)s->x[", r, ']');
    return text;
}

std::string x_lvalue(uint32_t r) {
    std::string text;
    put(text, "s->x[", r, ']');
    return text;
}

void put_x_write(std::string& out, uint32_t r, bool is64, std::string_view value, Reg31 r31) {
    if (r == 31 && r31 == Reg31::zero) {
        put(out, "(void)(", value, ");\n");
    } else if (is64) {
        put(out, "s->x[", r, "] = ", value, ";\n");
    } else {
        put(out, "s->x[", r, "] = (uint32_t)(", value, ");\n");
    }
}

std::string condition_expression(uint32_t cond) {
    static constexpr std::string_view kConditions[16] = {
        "s->z",                          // EQ
        "!s->z",                         // NE
        "s->c",                          // CS
        "!s->c",                         // CC
        "s->n",                          // MI
        "!s->n",                         // PL
        "s->v",                          // VS
        "!s->v",                         // VC
        "(s->c && !s->z)",               // HI
        "!(s->c && !s->z)",              // LS
        "(s->n == s->v)",                // GE
        "(s->n != s->v)",                // LT
        "(!s->z && s->n == s->v)",       // GT
        "!(!s->z && s->n == s->v)",      // LE
        "1",                             // AL
        "1",                             // NV behaves as AL
    };
    return std::string(kConditions[cond & 15]);
}

}  // namespace tw::a64

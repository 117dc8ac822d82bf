/*
 * Produces the C text for registers, flags and constants. The thread-local t_use selects the form:
 * null gives fields of `s`, while a live LocalsScope gives local names and has each register or
 * flags use marked in its record. The text therefore has to be built while the intended scope is
 * alive.
 */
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

namespace {

thread_local RegisterUse* t_use = nullptr;

// The mask keeps the shift within 0..31, so a register can't land on kFlagsBit at bit 32.
uint64_t register_bit(uint32_t r) { return uint64_t{1} << (r & 31); }

// Register 31 means SP here, since x_read and put_x_write deal with the zero register before
// calling.
void put_register(std::string& out, uint32_t r) {
    if (t_use == nullptr) {
        put(out, "s->x[", r, ']');
    } else if (r == 31) {
        out += "xsp";
    } else {
        put(out, 'x', r);
    }
}

const char* flags_place() { return t_use == nullptr ? "&s->flags" : "&hv_f"; }

}  // namespace

// Scopes nest: an inner one takes over the recording and its end restores the outer record, so
// they must end in reverse order.
LocalsScope::LocalsScope(RegisterUse& use) : outer_(t_use) { t_use = &use; }
LocalsScope::~LocalsScope() { t_use = outer_; }

std::string x_read(uint32_t r, bool is64, Reg31 r31) {
    if (r == 31 && r31 == Reg31::zero) return is64 ? "UINT64_C(0)" : "UINT32_C(0)";
    if (t_use != nullptr) t_use->read |= register_bit(r);
    std::string text;
    if (!is64) text += "(uint32_t)";
    put_register(text, r);
    return text;
}

std::string x_lvalue(uint32_t r) {
    if (t_use != nullptr) {
        // The caller may read, assign or do both through an lvalue, so both uses are recorded.
        t_use->read |= register_bit(r);
        t_use->written |= register_bit(r);
    }
    std::string text;
    put_register(text, r);
    return text;
}

void put_x_write(std::string& out, uint32_t r, bool is64, std::string_view value, Reg31 r31) {
    if (r == 31 && r31 == Reg31::zero) {
        put(out, "(void)(", value, ");\n");
        return;
    }
    if (t_use != nullptr) t_use->written |= register_bit(r);
    put_register(out, r);
    // For r 3 and a 32-bit value v inside a scope this gives `x3 = (uint32_t)(v);`, and the cast
    // clears the upper half.
    put(out, is64 ? " = " : " = (uint32_t)(", value, is64 ? ";\n" : ");\n");
}

std::string condition_expression(uint32_t cond) {
    if ((cond & 15) >= 14) return "1";  // AL, and NV that behaves as AL
    if (t_use != nullptr) t_use->read |= kFlagsBit;
    std::string text;
    put(text, "hv_cond(", flags_place(), ", ", cond & 15, ')');
    return text;
}

std::string flags_written() {
    if (t_use != nullptr) t_use->written |= kFlagsBit;
    return flags_place();
}

std::string flags_read() {
    if (t_use != nullptr) t_use->read |= kFlagsBit;
    return flags_place();
}

}  // namespace tw::a64

#pragma once

// How emitted C spells registers, constants and conditions. Every emitter
// goes through these, so that where a register lives and what register 31
// means is decided once.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tw::a64 {

// Register 31 in a general-register field is either the stack pointer or
// the zero register, depending on the operand.
enum class Reg31 : uint8_t { zero, sp };

// Builds C text by appending pieces: strings, decimal numbers, Hex{} and the
// register spellings below.
struct Hex {
    uint64_t value;
};

void append_decimal(std::string& out, uint64_t value);

inline void append_piece(std::string& out, std::string_view text) { out.append(text); }
inline void append_piece(std::string& out, char c) { out.push_back(c); }
void append_piece(std::string& out, Hex h);  // UINT64_C(0x...)
template <std::integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append_piece(std::string& out, T value) {
    if constexpr (std::is_signed_v<T>) {
        if (value < 0) {
            out.push_back('-');
            append_decimal(out, static_cast<uint64_t>(0) - static_cast<uint64_t>(value));
            return;
        }
    }
    append_decimal(out, static_cast<uint64_t>(value));
}

template <typename... Pieces>
void put(std::string& out, const Pieces&... pieces) {
    (append_piece(out, pieces), ...);
}

// The C expression reading general register r as a 64-bit value
// (uint64_t) or, when is64 is false, as its low 32 bits (uint32_t).
// XZR reads as the constant 0.
std::string x_read(uint32_t r, bool is64, Reg31 r31 = Reg31::zero);

// A statement that writes value to general register r: 32-bit results
// (is64 false) are zero-extended, writes to XZR keep only the value's side
// effects.
void put_x_write(std::string& out, uint32_t r, bool is64, std::string_view value, Reg31 r31 = Reg31::zero);

// The C lvalue of register r's 64 bits (r31 must be SP here).
std::string x_lvalue(uint32_t r);

// The C expression true when condition code cond (0..15) holds on the flags.
std::string condition_expression(uint32_t cond);

// The flags record (an `HvFlags *`) as an argument of a helper that sets the
// flags, and as one of a helper that reads them (the carry of ADC, MRS NZCV).
std::string flags_written();
std::string flags_read();

// Which guest registers an emission reads and writes: bit r for Xr (r < 31),
// bit 31 for SP, bit 32 for the flags.
struct RegisterUse {
    uint64_t read = 0;
    uint64_t written = 0;
};
inline constexpr uint64_t kSpBit = uint64_t{1} << 31;
inline constexpr uint64_t kFlagsBit = uint64_t{1} << 32;

// While one is alive on this thread, general registers and the flags are
// spelled as the C locals of a generated function (x0..x30, xsp, hv_f) and
// every use is recorded into `use`. Without one, they are spelled as fields
// of `s` (the form of single-instruction tests) and nothing is recorded.
class LocalsScope {
public:
    explicit LocalsScope(RegisterUse& use);
    ~LocalsScope();
    LocalsScope(const LocalsScope&) = delete;
    LocalsScope& operator=(const LocalsScope&) = delete;

private:
    RegisterUse* outer_;
};

// An unsigned constant of 64 bits (UINT64_C(0x...)) or 32 bits (UINT32_C(0x...)).
std::string constant64(uint64_t value);
std::string constant32(uint32_t value);

}  // namespace tw::a64

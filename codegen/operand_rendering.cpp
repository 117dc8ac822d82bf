/*
 * Turns IR operands and condition codes into C expression text, appended to a string the caller
 * owns. Stringify is the central dispatcher: a constant becomes a guest register access, a
 * floating literal or a plain number depending on its base type and value, and an instruction
 * becomes the name of its temporary. AppendWrapped and FpStringify build on it, while
 * AppendCondExpr works from a numeric code alone. Nothing is kept between calls, so the output
 * depends only on the arguments.
 */
#include "codegen/codegen.h"
#include "codegen/literals.h"
#include "common/text_append.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace tw::codegen {

namespace {

using ir::Constant;
using ir::Instruction;
using ir::Type;
using ir::Value;

Type BaseOf(const Value* value) { return ir::GetBaseType(value->type); }

// printf's "%.9g" / "%.17g" cannot spell infinities and NaNs as C, so those
// become the <math.h> macros, which every generated unit includes.
bool AppendNonFinite(double number, std::string_view cast, std::string& text) {
    // False means nothing was appended and the caller must still print the number.
    if (std::isfinite(number)) return false;
    text += cast;
    // signbit also sees the sign of a NaN, which a comparison with zero would miss. Negative
    // infinity from the float path becomes "(float)-INFINITY".
    if (std::signbit(number)) text += '-';
    text += std::isnan(number) ? "NAN" : "INFINITY";
    return true;
}

}  // namespace

// Nine significant digits are enough for a float to survive the round trip through text; the
// double version needs 17. Bits 0x3f800000 give "(float)1".
void AppendFloatLiteral(uint32_t bits, std::string& text) {
    float number = std::bit_cast<float>(bits);
    if (AppendNonFinite(number, "(float)", text)) return;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(number));
    text += "(float)";
    text += buffer;
}

void AppendDoubleLiteral(uint64_t bits, std::string& text) {
    double number = std::bit_cast<double>(bits);
    if (AppendNonFinite(number, "(double)", text)) return;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", number);
    text += buffer;
}

// Gives a register number that stays within the 31 x or 32 v registers. Null, non-constant and
// out-of-range operands all yield 0, so a result of 0 does not prove that register 0 was named.
uint64_t RegIndex(const Value* value) {
    const auto* constant = ir::CastToConstant(value);
    if (!constant) return 0;
    switch (BaseOf(constant)) {
    case Type::U64:
        return constant->value_lo <= 30 ? constant->value_lo : 0;
    case Type::F32:
    case Type::F64:
    case Type::V128:
        return constant->value_lo <= 31 ? constant->value_lo : 0;
    default:
        return 0;
    }
}

void AppendDec(std::string& text, uint64_t number) { tw::common::append_decimal(text, number); }

void Stringify(const Value* value, std::string& text) {
    if (!value) {
        text += '0';
        return;
    }
    if (const auto* constant = ir::CastToConstant(value)) {
        uint64_t number = constant->value_lo;
        switch (BaseOf(constant)) {
        case Type::U64:
            // A U64 constant doubles as a register number: 5 becomes "ctx->x[5]", while 31 and
            // above fall through to the plain decimal below.
            if (number <= 30) {
                text += "ctx->x[";
                AppendDec(text, number);
                text += ']';
                return;
            }
            break;
        case Type::F32:
            // The register reading is tried first; only values above 31 are taken as the bit
            // pattern of a literal.
            if (number <= 31) {
                text += "tw_v_get_s(&ctx->v[";
                AppendDec(text, number);
                text += "])";
            } else {
                AppendFloatLiteral(static_cast<uint32_t>(number), text);
            }
            return;
        case Type::F64:
            if (number <= 31) {
                text += "tw_v_get_d(&ctx->v[";
                AppendDec(text, number);
                text += "])";
            } else {
                AppendDoubleLiteral(number, text);
            }
            return;
        default:
            break;
        }
        AppendDec(text, number);
        return;
    }
    if (const auto* instruction = ir::CastToInstruction(value)) {
        // Must match the "uint64_t v" declarations that EmitFunction writes for each used id.
        text += 'v';
        AppendDec(text, instruction->id);
        return;
    }
    text += '0';
}

void AppendWrapped(const Value* value, std::string_view prefix, std::string& text) {
    text += prefix;
    text += '(';
    Stringify(value, text);
    text += ')';
}

// A constant of another base type is cast as a number, bypassing Stringify's register reading: U64
// constant 5 with as_double gives "((double)5)", not "ctx->x[5]".
void FpStringify(const Value* value, std::string& text, bool as_double) {
    const auto* constant = ir::CastToConstant(value);
    if (!constant || BaseOf(constant) == (as_double ? Type::F64 : Type::F32)) {
        Stringify(value, text);
        return;
    }
    text += as_double ? "((double)" : "((float)";
    AppendDec(text, constant->value_lo);
    text += ')';
}

// Each result is a single operand or fully parenthesised, so it can sit inside a larger
// expression. With nzcv 0x60000000, Z and C are set, so code 8 evaluates to 0 and code 9 to 1.
// Codes above 14 give the constant "0".
void AppendCondExpr(uint64_t code, std::string& text) {
    static constexpr std::string_view kN = "((ctx->nzcv >> 31) & 1u)";
    static constexpr std::string_view kZ = "((ctx->nzcv >> 30) & 1u)";
    static constexpr std::string_view kC = "((ctx->nzcv >> 29) & 1u)";
    static constexpr std::string_view kV = "((ctx->nzcv >> 28) & 1u)";
    auto append = [&text](std::initializer_list<std::string_view> pieces) {
        for (std::string_view piece : pieces) text += piece;
    };
    switch (code) {
    case 0: append({kZ}); break;
    case 1: append({"(", kZ, " == 0)"}); break;
    case 2: append({kC}); break;
    case 3: append({"(", kC, " == 0)"}); break;
    case 4: append({kN}); break;
    case 5: append({"(", kN, " == 0)"}); break;
    case 6: append({kV}); break;
    case 7: append({"(", kV, " == 0)"}); break;
    case 8: append({"(", kC, " && (", kZ, " == 0))"}); break;
    case 9: append({"(", kC, " == 0 || ", kZ, ")"}); break;
    case 10: append({"(", kN, " == ", kV, ")"}); break;
    case 11: append({"(", kN, " != ", kV, ")"}); break;
    case 12: append({"((", kZ, " == 0) && (", kN, " == ", kV, "))"}); break;
    case 13: append({"(", kZ, " || (", kN, " != ", kV, "))"}); break;
    case 14: append({"1"}); break;
    default: append({"0"}); break;
    }
}

}  // namespace tw::codegen

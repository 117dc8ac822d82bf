/*
 * Pins the exact C text that the operand helpers append for constants, instructions, null pointers
 * and condition codes. Table rows give a type and a raw 64-bit payload; the parameterised tests
 * build a constant from them with a fresh IRBuilder, render it and compare the whole string. The
 * same small number can mean a register or a literal depending on the type, and the boundary rows
 * probe that switch.
 */
#include "codegen/codegen.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using tw::ir::IRBuilder;
using tw::ir::Type;
using tw::ir::Value;

// The step through uint32_t leaves the upper half zero after widening: FloatBits(1.0f) is
// 0x000000003F800000.
uint64_t FloatBits(float value) { return std::bit_cast<uint32_t>(value); }
uint64_t DoubleBits(double value) { return std::bit_cast<uint64_t>(value); }

struct ConstantCase {
    const char* name;
    Type type;
    // Read by type: a small number can name a register, otherwise it is the literal's integer
    // value or IEEE bit pattern.
    uint64_t value_lo;
    const char* stringify;
    // Literals expect 0 too, so 0 does not tell register 0 from no register.
    uint64_t reg_index;
};

void PrintTo(const ConstantCase& row, std::ostream* out) { *out << row.name; }

class ConstantRendering : public testing::TestWithParam<ConstantCase> {};

TEST_P(ConstantRendering, StringifyAndRegIndex) {
    const ConstantCase& row = GetParam();
    IRBuilder builder;
    Value* value = builder.CreateConstant(row.value_lo, row.type);
    // The non-empty start shows that Stringify appends and keeps what the caller already wrote.
    std::string text = "prefix:";
    tw::codegen::Stringify(value, text);
    EXPECT_EQ(text, std::string("prefix:") + row.stringify);
    EXPECT_EQ(tw::codegen::RegIndex(value), row.reg_index);
}

// Integer registers end at 30 and floating-point ones at 31, so U64 31 is a literal while F32 31
// is v[31]. U32 5 is the literal 5, not x[5]. Float literals carry up to 9 significant digits and
// doubles up to 17, enough to read back the same value. F32 literals use the low 32 bits alone,
// and an F32 NaN keeps its sign. V128 renders as a bare number, yet RegIndex reports it up to 31.
const ConstantCase kConstantCases[] = {
    {"U64Register0", Type::U64, 0, "ctx->x[0]", 0},
    {"U64Register30", Type::U64, 30, "ctx->x[30]", 30},
    {"U64Literal31", Type::U64, 31, "31", 0},
    {"U64LiteralMax", Type::U64, UINT64_MAX, "18446744073709551615", 0},
    {"U32Literal4096", Type::U32, 4096, "4096", 0},
    {"U32Small", Type::U32, 5, "5", 0},
    {"S32Literal", Type::S32, 7, "7", 0},
    {"F32Register0", Type::F32, 0, "tw_v_get_s(&ctx->v[0])", 0},
    {"F32Register31", Type::F32, 31, "tw_v_get_s(&ctx->v[31])", 31},
    {"F32One", Type::F32, FloatBits(1.0f), "(float)1", 0},
    {"F32Tenth", Type::F32, FloatBits(0.1f), "(float)0.100000001", 0},
    {"F32Negative", Type::F32, FloatBits(-2.5f), "(float)-2.5", 0},
    {"F32Infinity", Type::F32, FloatBits(std::numeric_limits<float>::infinity()), "(float)INFINITY", 0},
    {"F32MinusInfinity", Type::F32, FloatBits(-std::numeric_limits<float>::infinity()), "(float)-INFINITY", 0},
    {"F32NaN", Type::F32, 0x7FC00000u, "(float)NAN", 0},
    {"F32NegativeNaN", Type::F32, 0xFFC00000u, "(float)-NAN", 0},
    {"F32HighBitsIgnored", Type::F32, 0xFFFFFFFF00000000ull | FloatBits(1.5f), "(float)1.5", 0},
    {"F64Register31", Type::F64, 31, "tw_v_get_d(&ctx->v[31])", 31},
    {"F64Half", Type::F64, DoubleBits(0.5), "0.5", 0},
    {"F64Tenth", Type::F64, DoubleBits(0.1), "0.10000000000000001", 0},
    {"F64Negative", Type::F64, DoubleBits(-1.5), "-1.5", 0},
    {"F64Large", Type::F64, DoubleBits(1e300), "1.0000000000000001e+300", 0},
    {"F64Infinity", Type::F64, DoubleBits(std::numeric_limits<double>::infinity()), "(double)INFINITY", 0},
    {"F64NaN", Type::F64, 0x7FF8000000000000ull, "(double)NAN", 0},
    {"V128Register", Type::V128, 3, "3", 3},
    {"V128WithLanes", tw::ir::kV128F32x4, 31, "31", 31},
    {"V128Out", Type::V128, 32, "32", 0},
    {"VoidConstant", Type::Void, 9, "9", 0},
};

INSTANTIATE_TEST_SUITE_P(Table, ConstantRendering, testing::ValuesIn(kConstantCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OperandRendering, NullAndInstructionValues) {
    IRBuilder builder;
    std::string text;
    tw::codegen::Stringify(nullptr, text);
    EXPECT_EQ(text, "0");
    EXPECT_EQ(tw::codegen::RegIndex(nullptr), 0u);

    // The first instruction from a fresh builder is named v1. It occupies no guest register, so
    // RegIndex gives 0.
    auto* instruction = builder.CreateInstruction(tw::ir::Opcode::Nop, Type::U64, {});
    text.clear();
    tw::codegen::Stringify(instruction, text);
    EXPECT_EQ(text, "v1");
    EXPECT_EQ(tw::codegen::RegIndex(instruction), 0u);

    // A value that is neither a constant nor an instruction renders as 0.
    tw::ir::Value plain;
    text.clear();
    tw::codegen::Stringify(&plain, text);
    EXPECT_EQ(text, "0");
}

TEST(OperandRendering, AppendDec) {
    const std::pair<uint64_t, const char*> cases[] = {{0, "0"}, {7, "7"}, {1000, "1000"},
                                                      {UINT64_MAX, "18446744073709551615"}};
    for (const auto& [number, expected] : cases) {
        std::string text;
        tw::codegen::AppendDec(text, number);
        EXPECT_EQ(text, expected);
    }
}

// The operand is parenthesised even when it is a plain 0, so the cast covers all of it.
TEST(OperandRendering, AppendWrapped) {
    IRBuilder builder;
    std::string text;
    tw::codegen::AppendWrapped(builder.CreateConstant(3, Type::U64), "(int32_t)", text);
    EXPECT_EQ(text, "(int32_t)(ctx->x[3])");
    text.clear();
    tw::codegen::AppendWrapped(nullptr, "(uint64_t)", text);
    EXPECT_EQ(text, "(uint64_t)(0)");
}

struct FpCase {
    const char* name;
    Type type;
    uint64_t value_lo;
    bool as_double;
    const char* expected;
};

void PrintTo(const FpCase& row, std::ostream* out) { *out << row.name; }

class FpRendering : public testing::TestWithParam<FpCase> {};

TEST_P(FpRendering, FpStringify) {
    const FpCase& row = GetParam();
    IRBuilder builder;
    std::string text;
    tw::codegen::FpStringify(builder.CreateConstant(row.value_lo, row.type), text, row.as_double);
    EXPECT_EQ(text, row.expected);
}

// When the constant's type already matches as_double, the text has the form Stringify gives.
// Otherwise the payload is taken as a plain number and cast inside an outer pair of parentheses:
// U64 3 becomes ((float)3), not a read of x[3].
const FpCase kFpCases[] = {
    {"SingleRegister", Type::F32, 4, false, "tw_v_get_s(&ctx->v[4])"},
    {"SingleLiteral", Type::F32, FloatBits(2.0f), false, "(float)2"},
    {"SingleFromInteger", Type::U32, 0, false, "((float)0)"},
    {"SingleFromU64Register", Type::U64, 3, false, "((float)3)"},
    {"SingleFromDouble", Type::F64, 2, false, "((float)2)"},
    {"DoubleRegister", Type::F64, 2, true, "tw_v_get_d(&ctx->v[2])"},
    {"DoubleFromInteger", Type::U32, 0, true, "((double)0)"},
    {"DoubleFromSingle", Type::F32, 5, true, "((double)5)"},
};

INSTANTIATE_TEST_SUITE_P(Table, FpRendering, testing::ValuesIn(kFpCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OperandRendering, FpStringifyOfInstructionAndNull) {
    IRBuilder builder;
    auto* instruction = builder.CreateInstruction(tw::ir::Opcode::Add, Type::F64, {});
    // Neither width adds a cast, even for the F64 instruction asked for as float.
    for (bool as_double : {false, true}) {
        std::string text;
        tw::codegen::FpStringify(instruction, text, as_double);
        EXPECT_EQ(text, "v1");
        text.clear();
        tw::codegen::FpStringify(nullptr, text, as_double);
        EXPECT_EQ(text, "0");
    }
}

// These are string literals, so the compiler joins them with their neighbours: the row for code 1
// becomes (((ctx->nzcv >> 30) & 1u) == 0).
#define N_ "((ctx->nzcv >> 31) & 1u)"
#define Z_ "((ctx->nzcv >> 30) & 1u)"
#define C_ "((ctx->nzcv >> 29) & 1u)"
#define V_ "((ctx->nzcv >> 28) & 1u)"

TEST(OperandRendering, ConditionCodes) {
    // From 0 to 13, an odd code negates the even code before it: 8 needs C_ set and Z_ clear, 9
    // needs C_ clear or Z_ set. Code 16 shows that the number is not cut to its low four bits,
    // which would give the text of code 0.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, Z_},
        {1, "(" Z_ " == 0)"},
        {2, C_},
        {3, "(" C_ " == 0)"},
        {4, N_},
        {5, "(" N_ " == 0)"},
        {6, V_},
        {7, "(" V_ " == 0)"},
        {8, "(" C_ " && (" Z_ " == 0))"},
        {9, "(" C_ " == 0 || " Z_ ")"},
        {10, "(" N_ " == " V_ ")"},
        {11, "(" N_ " != " V_ ")"},
        {12, "((" Z_ " == 0) && (" N_ " == " V_ "))"},
        {13, "(" Z_ " || (" N_ " != " V_ "))"},
        {14, "1"},
        {15, "0"},
        {16, "0"},
        {UINT64_MAX, "0"},
    };
    for (const auto& [code, expected] : cases) {
        std::string text;
        tw::codegen::AppendCondExpr(code, text);
        EXPECT_EQ(text, expected) << "condition code " << code;
    }
}

}  // namespace

/*
 * Checks the C text that LowerInstruction writes for single IR instructions, character for
 * character. A table row builds an instruction through small constructors, Lower renders it into
 * an empty string, and the parameterized test compares the result with the row's expected text.
 * Blocks that need a local variable number it from a counter shared by the whole process, so they
 * stay out of the table. Their tests read the counter first and depend on the order of their
 * calls, since a block moves it on.
 */
#include "codegen/codegen.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

namespace {

using tw::ir::Instruction;
using tw::ir::IRBuilder;
using tw::ir::Opcode;
using tw::ir::Type;
using tw::ir::Value;

// Small constructors so that each table row reads like the IR it stands for.
struct Ir {
    IRBuilder builder;
    // What the number means depends on its place. As a general operand 1 gives ctx->x[1], while 31
    // and 255 come out as literals, since x ends at index 30. As the single operand of Branch, 7
    // gives glabel7.
    Value* X(uint64_t n) { return builder.CreateConstant(n, Type::U64); }
    // Rendered as a plain number, so W(16) adds 16. In front of a two-operand CondBranch it is a
    // condition code: 0 wants bit 30 of nzcv set, 1 wants it clear, 14 gives if (1).
    Value* W(uint64_t n) { return builder.CreateConstant(n, Type::U32); }
    // A small number names a register, so S(2) reads v[2]. Arithmetic rows put the destination
    // first: S(0), S(1), S(2) under Add means v[0] = v[1] + v[2].
    Value* S(uint64_t n) { return builder.CreateConstant(n, Type::F32); }
    // Vector registers end at index 31. As the destination of a Convert, D(32) yields a discarded
    // (void) expression, whereas S(31) is still written, unlike X(31).
    Value* D(uint64_t n) { return builder.CreateConstant(n, Type::F64); }
    Value* Q(uint64_t n) { return builder.CreateConstant(n, tw::ir::kV128F32x4); }
    // Under Convert the source's type picks the cast: S32 with 3 gives (int32_t)ctx->x[3], S64
    // with 30 gives (int64_t)ctx->x[30], and U64 gets no signed cast.
    Value* Of(Type type, uint64_t n) { return builder.CreateConstant(n, type); }
    // Passes the bit pattern: 1.0f becomes 0x3F800000 and comes out as (float)1. Positive zero
    // can't be written this way, because its bits are 0 and make the same constant as S(0), a
    // register.
    Value* Fs(float value) { return builder.CreateConstant(std::bit_cast<uint32_t>(value), Type::F32); }
    // Under Neg a negative double is put in parentheses, -(-1.5), because two adjacent minus signs
    // form a decrement in C. The single form is kept apart by its cast, -(float)-2.
    Value* Fd(double value) { return builder.CreateConstant(std::bit_cast<uint64_t>(value), Type::F64); }
    // An instruction value with a chosen id, for operands that are results.
    Value* Result(uint64_t id) {
        // As an operand an instruction is rendered by its id, so Result(7) reads as v7. It names
        // no register: where Sub expects its destination, the text falls back to x[0].
        Instruction* value = builder.CreateInstruction(Opcode::Nop, Type::U64, {});
        value->id = id;
        return value;
    }
    // Operand order carries the meaning and is not checked here. Integer rows such as Add use
    // operand 0 as destination and first source, so {X(1), W(16)} gives x[1] = x[1] + 16. Short
    // lists are allowed; rows with missing operands expect 0 or register 0 in their place.
    Instruction* Make(Opcode opcode, Type type, std::vector<Value*> operands) {
        return builder.CreateInstruction(opcode, type, tw::ir::OperandList(operands));
    }
};

// Building is deferred to the test, so no IR exists during static initialization and a row gets an
// Ir of its own when it runs.
struct LoweringCase {
    // Ends up in the test's name, so it must be unique in the table; GoogleTest also refuses
    // characters other than letters, digits and underscores.
    const char* name;
    std::function<Instruction*(Ir&)> build;
    // The text has no leading indentation and no final line end. For conversions to integers it
    // fixes the order of tests: NaN, upper bound, lower bound, then the cast, because casting an
    // out-of-range value is undefined in C. For S32, 3e9 passes the >= 2147483648 test and yields
    // 2147483647.
    std::string expected;
};

// Macros and not std::string constants, so that the pieces join neighbouring literals at compile
// time. Condition code 4 tests this bit, as SelectSingle expects.
#define N_ "((ctx->nzcv >> 31) & 1u)"
// Code 0 uses this as it stands, code 1 adds == 0. With nzcv at 0x40000000 it evaluates to 1, so
// SelectDouble takes v[1] and CondBranchNe does not jump.
#define Z_ "((ctx->nzcv >> 30) & 1u)"

// LowerInstruction appends, so starting from an empty string leaves nothing but this instruction's
// text in the result. A null pointer may be passed.
std::string Lower(const Instruction* instruction) {
    std::string text;
    tw::codegen::LowerInstruction(instruction, text);
    return text;
}

// The flag strings must stay above kCases, which copies them during dynamic initialization; that
// runs in order of definition within a file. Bits 31 and 29 compare the same operands under signed
// and unsigned casts. Bit 28 takes the top bit of (a ^ b) & (a ^ (a - b)), set when the signed
// subtraction overflows. For 5 and 5 the equality and the unsigned >= hold, giving 0x60000000.
const std::string kIntFlags64 =
    "ctx->nzcv = (uint32_t)(((uint32_t)((int64_t)(ctx->x[1]) < (int64_t)(ctx->x[2])) << 31) | "
    "((uint32_t)((uint64_t)(ctx->x[1]) == (uint64_t)(ctx->x[2])) << 30) | "
    "((uint32_t)((uint64_t)(ctx->x[1]) >= (uint64_t)(ctx->x[2])) << 29) | "
    "((uint32_t)((((uint64_t)(ctx->x[1]) ^ (uint64_t)(ctx->x[2])) & ((uint64_t)(ctx->x[1]) ^ "
    "((uint64_t)(ctx->x[1]) - (uint64_t)(ctx->x[2])))) >> 63) << 28));";

// The U32 type of the Compare selects 32-bit casts and a shift by 31 in place of 63. The casts
// drop the register's upper half: x[3] = 0x100000064 counts as 100, equals the literal and gives
// 0x60000000.
const std::string kIntFlags32 =
    "ctx->nzcv = (uint32_t)(((uint32_t)((int32_t)(ctx->x[3]) < (int32_t)(100)) << 31) | "
    "((uint32_t)((uint32_t)(ctx->x[3]) == (uint32_t)(100)) << 30) | "
    "((uint32_t)((uint32_t)(ctx->x[3]) >= (uint32_t)(100)) << 29) | "
    "((uint32_t)((((uint32_t)(ctx->x[3]) ^ (uint32_t)(100)) & ((uint32_t)(ctx->x[3]) ^ "
    "((uint32_t)(ctx->x[3]) - (uint32_t)(100)))) >> 31) << 28));";

const std::string kFpFlagsSingle =
    "ctx->nzcv = (uint32_t)(((uint32_t)(tw_v_get_s(&ctx->v[1]) < tw_v_get_s(&ctx->v[2])) << 31) | "
    "((uint32_t)(tw_v_get_s(&ctx->v[1]) == tw_v_get_s(&ctx->v[2])) << 30) | "
    "((uint32_t)(tw_v_get_s(&ctx->v[1]) >= tw_v_get_s(&ctx->v[2])) << 29) | "
    "((uint32_t)(((tw_v_get_s(&ctx->v[1]) != tw_v_get_s(&ctx->v[1])) || "
    "(tw_v_get_s(&ctx->v[2]) != tw_v_get_s(&ctx->v[2])))) << 28));";

// FCMP D1, #0.0: the zero immediate is an integer constant, rendered as a double.
const std::string kFpFlagsDoubleZero =
    "ctx->nzcv = (uint32_t)(((uint32_t)(tw_v_get_d(&ctx->v[1]) < ((double)0)) << 31) | "
    "((uint32_t)(tw_v_get_d(&ctx->v[1]) == ((double)0)) << 30) | "
    "((uint32_t)(tw_v_get_d(&ctx->v[1]) >= ((double)0)) << 29) | "
    "((uint32_t)(((tw_v_get_d(&ctx->v[1]) != tw_v_get_d(&ctx->v[1])) || "
    "(((double)0) != ((double)0)))) << 28));";

// Branch tells its targets apart by operand count: one operand is an instruction position
// (glabel7), none or two give a block label (bb_0, bb_3). CondBranch without a U32 code in front
// tests the register and picks between bb_1 and bb_0. The rounding rows differ on ties: rint
// follows the current mode, which by default takes 2.5 to 2, while round goes away from zero to 3.
// Opcode values outside the known ones, such as 37 and 0xFFFF, must yield the placeholder comment.
const LoweringCase kCases[] = {
    {"Nop", [](Ir& ir) { return ir.Make(Opcode::Nop, Type::Void, {}); }, "/* nop */"},
    {"AddRegisterImmediate", [](Ir& ir) { return ir.Make(Opcode::Add, Type::U64, {ir.X(1), ir.W(16)}); },
     "ctx->x[1] = ctx->x[1] + 16;"},
    {"SubResults", [](Ir& ir) { return ir.Make(Opcode::Sub, Type::U64, {ir.Result(7), ir.X(2)}); },
     "ctx->x[0] = v7 - ctx->x[2];"},
    {"MulIntegers", [](Ir& ir) { return ir.Make(Opcode::Mul, Type::U64, {ir.X(3), ir.X(4)}); },
     "ctx->x[3] = ctx->x[3] * ctx->x[4];"},
    {"AddSingle", [](Ir& ir) { return ir.Make(Opcode::Add, Type::F32, {ir.S(0), ir.S(1), ir.S(2)}); },
     "tw_v_set_s(&ctx->v[0], tw_v_get_s(&ctx->v[1]) + tw_v_get_s(&ctx->v[2]));"},
    {"DivDouble", [](Ir& ir) { return ir.Make(Opcode::Div, Type::F64, {ir.D(5), ir.D(6), ir.D(7)}); },
     "tw_v_set_d(&ctx->v[5], tw_v_get_d(&ctx->v[6]) / tw_v_get_d(&ctx->v[7]));"},
    {"AddDoubleMissingThird", [](Ir& ir) { return ir.Make(Opcode::Add, Type::F64, {ir.D(1), ir.D(2)}); },
     "tw_v_set_d(&ctx->v[1], tw_v_get_d(&ctx->v[2]) + 0);"},
    {"SubSingle", [](Ir& ir) { return ir.Make(Opcode::Sub, Type::F32, {ir.S(3), ir.S(4), ir.S(5)}); },
     "tw_v_set_s(&ctx->v[3], tw_v_get_s(&ctx->v[4]) - tw_v_get_s(&ctx->v[5]));"},
    {"VectorAdd", [](Ir& ir) { return ir.Make(Opcode::Add, tw::ir::kV128F32x4, {ir.Q(0), ir.Q(1), ir.Q(2)}); },
     "#pragma omp simd\n    for (int tw_i = 0; tw_i < 4; ++tw_i) tw_v_set_lane_s(&ctx->v[0], tw_i, "
     "tw_v_get_lane_s(&ctx->v[1], tw_i) + tw_v_get_lane_s(&ctx->v[2], tw_i));"},
    {"VectorMulNoLanes", [](Ir& ir) { return ir.Make(Opcode::Mul, Type::V128, {ir.Q(3), ir.Q(4), ir.Q(5)}); },
     "#pragma omp simd\n    for (int tw_i = 0; tw_i < 0; ++tw_i) tw_v_set_lane_s(&ctx->v[3], tw_i, "
     "tw_v_get_lane_s(&ctx->v[4], tw_i) * tw_v_get_lane_s(&ctx->v[5], tw_i));"},
    {"VectorDivMissingOperands", [](Ir& ir) { return ir.Make(Opcode::Div, tw::ir::kV128F32x4, {ir.Q(7)}); },
     "#pragma omp simd\n    for (int tw_i = 0; tw_i < 4; ++tw_i) tw_v_set_lane_s(&ctx->v[7], tw_i, "
     "tw_v_get_lane_s(&ctx->v[0], tw_i) / tw_v_get_lane_s(&ctx->v[0], tw_i));"},
    {"And", [](Ir& ir) { return ir.Make(Opcode::And, Type::U64, {ir.X(1), ir.X(2)}); },
     "ctx->x[1] = ctx->x[1] & ctx->x[2];"},
    {"Or", [](Ir& ir) { return ir.Make(Opcode::Or, Type::U64, {ir.X(1), ir.X(31)}); },
     "ctx->x[1] = ctx->x[1] | 31;"},
    {"Xor", [](Ir& ir) { return ir.Make(Opcode::Xor, Type::U64, {ir.X(4), ir.Of(Type::U64, 255)}); },
     "ctx->x[4] = ctx->x[4] ^ 255;"},
    {"Not", [](Ir& ir) { return ir.Make(Opcode::Not, Type::U64, {ir.X(9)}); }, "ctx->x[9] = ~ctx->x[9];"},
    {"Shl", [](Ir& ir) { return ir.Make(Opcode::Shl, Type::U64, {ir.X(2), ir.W(3)}); },
     "ctx->x[2] = ctx->x[2] << 3;"},
    {"Shr", [](Ir& ir) { return ir.Make(Opcode::Shr, Type::U64, {ir.X(2), ir.W(3)}); },
     "ctx->x[2] = (uint64_t)ctx->x[2] >> 3;"},
    {"Sar", [](Ir& ir) { return ir.Make(Opcode::Sar, Type::U64, {ir.X(2), ir.W(63)}); },
     "ctx->x[2] = (int64_t)ctx->x[2] >> 63;"},
    {"Cast", [](Ir& ir) { return ir.Make(Opcode::Cast, Type::U32, {ir.X(5)}); },
     "ctx->x[5] = (uint64_t)ctx->x[5];"},
    // The loaded register is operand 0's number: the IR keeps no separate destination.
    {"LoadSingle", [](Ir& ir) { return ir.Make(Opcode::Load, Type::F32, {ir.X(1)}); },
     "tw_v_set_s(&ctx->v[1], *(float*)tw_rt_guest_to_host(ctx, ctx->x[1], 4, 0));"},
    {"LoadDouble", [](Ir& ir) { return ir.Make(Opcode::Load, Type::F64, {ir.Result(12)}); },
     "tw_v_set_d(&ctx->v[0], *(double*)tw_rt_guest_to_host(ctx, v12, 8, 0));"},
    {"LoadByteReadsEight", [](Ir& ir) { return ir.Make(Opcode::Load, Type::U8, {ir.X(3)}); },
     "ctx->x[3] = *(uint64_t*)tw_rt_guest_to_host(ctx, ctx->x[3], 8, 0);"},
    {"StoreSingle", [](Ir& ir) { return ir.Make(Opcode::Store, Type::Void, {ir.X(1), ir.S(2)}); },
     "*(float*)tw_rt_guest_to_host(ctx, ctx->x[1], 4, 1) = tw_v_get_s(&ctx->v[2]);"},
    {"StoreDouble", [](Ir& ir) { return ir.Make(Opcode::Store, Type::Void, {ir.X(1), ir.D(3)}); },
     "*(double*)tw_rt_guest_to_host(ctx, ctx->x[1], 8, 1) = tw_v_get_d(&ctx->v[3]);"},
    {"StoreGeneral", [](Ir& ir) { return ir.Make(Opcode::Store, Type::Void, {ir.Result(9), ir.X(4)}); },
     "*(uint64_t*)tw_rt_guest_to_host(ctx, v9, 8, 1) = ctx->x[4];"},
    {"StoreOfResultStoresRegisterZero",
     [](Ir& ir) { return ir.Make(Opcode::Store, Type::Void, {ir.X(1), ir.Result(4)}); },
     "*(uint64_t*)tw_rt_guest_to_host(ctx, ctx->x[1], 8, 1) = ctx->x[0];"},
    {"BranchToInstruction", [](Ir& ir) { return ir.Make(Opcode::Branch, Type::Void, {ir.X(7)}); },
     "goto glabel7;"},
    {"BranchWithoutOperand", [](Ir& ir) { return ir.Make(Opcode::Branch, Type::Void, {}); }, "goto bb_0;"},
    {"BranchTwoOperands", [](Ir& ir) { return ir.Make(Opcode::Branch, Type::Void, {ir.X(3), ir.X(4)}); },
     "goto bb_3;"},
    {"CondBranchNe", [](Ir& ir) { return ir.Make(Opcode::CondBranch, Type::Void, {ir.W(1), ir.X(12)}); },
     "if ((" Z_ " == 0)) goto glabel12;"},
    {"CondBranchAlways", [](Ir& ir) { return ir.Make(Opcode::CondBranch, Type::Void, {ir.W(14), ir.X(0)}); },
     "if (1) goto glabel0;"},
    {"CompareAndBranch", [](Ir& ir) { return ir.Make(Opcode::CondBranch, Type::Void, {ir.X(5)}); },
     "if (ctx->x[5]) goto bb_1; else goto bb_0;"},
    {"CondBranchNonU32Code", [](Ir& ir) { return ir.Make(Opcode::CondBranch, Type::Void, {ir.X(2), ir.X(9)}); },
     "if (ctx->x[2]) goto bb_1; else goto bb_0;"},
    {"Return", [](Ir& ir) { return ir.Make(Opcode::Return, Type::Void, {}); }, "return;"},
    {"Call", [](Ir& ir) { return ir.Make(Opcode::Call, Type::Void, {ir.W(0x7100000040ull)}); },
     "tw_rt_call(ctx, 485331304512);"},
    {"IndirectBranch", [](Ir& ir) { return ir.Make(Opcode::IndirectBranch, Type::Void, {ir.X(30)}); },
     "tw_rt_call(ctx, ctx->x[30]);"},
    {"Svc", [](Ir& ir) { return ir.Make(Opcode::Svc, Type::Void, {ir.W(0x27)}); }, "tw_rt_handle_svc(ctx, 39);"},
    {"Undefined", [](Ir& ir) { return ir.Make(Opcode::Undefined, Type::Void, {}); },
     "/* unimplemented opcode */"},
    {"OpcodeBeyondTable", [](Ir& ir) { return ir.Make(static_cast<Opcode>(37), Type::Void, {}); },
     "/* unimplemented opcode */"},
    {"OpcodeMax", [](Ir& ir) { return ir.Make(static_cast<Opcode>(0xFFFF), Type::Void, {}); },
     "/* unimplemented opcode */"},
    {"MovGeneral", [](Ir& ir) { return ir.Make(Opcode::Mov, Type::U64, {ir.X(0), ir.Of(Type::U64, 1000)}); },
     "ctx->x[0] = 1000;"},
    {"MovNullDestination", [](Ir& ir) { return ir.Make(Opcode::Mov, Type::U64, {}); }, "ctx->x[0] = 0;"},
    {"MovSingle", [](Ir& ir) { return ir.Make(Opcode::Mov, Type::F32, {ir.S(1), ir.Fs(1.0f)}); },
     "tw_v_set_s(&ctx->v[1], (float)1);"},
    {"MovDouble", [](Ir& ir) { return ir.Make(Opcode::Mov, Type::F64, {ir.D(2), ir.Fd(0.25)}); },
     "tw_v_set_d(&ctx->v[2], 0.25);"},
    {"CompareInteger64", [](Ir& ir) { return ir.Make(Opcode::Compare, Type::U64, {ir.X(1), ir.X(2)}); },
     kIntFlags64},
    {"CompareInteger32", [](Ir& ir) { return ir.Make(Opcode::Compare, Type::U32, {ir.X(3), ir.W(100)}); },
     kIntFlags32},
    {"CompareSingle", [](Ir& ir) { return ir.Make(Opcode::Compare, Type::Void, {ir.S(1), ir.S(2)}); },
     kFpFlagsSingle},
    {"CompareDoubleWithZero", [](Ir& ir) { return ir.Make(Opcode::Compare, Type::Void, {ir.D(1), ir.W(0)}); },
     kFpFlagsDoubleZero},
    {"NegSingle", [](Ir& ir) { return ir.Make(Opcode::Neg, Type::F32, {ir.S(1), ir.S(2)}); },
     "tw_v_set_s(&ctx->v[1], -tw_v_get_s(&ctx->v[2]));"},
    {"NegDouble", [](Ir& ir) { return ir.Make(Opcode::Neg, Type::F64, {ir.D(1), ir.D(2)}); },
     "tw_v_set_d(&ctx->v[1], -tw_v_get_d(&ctx->v[2]));"},
    {"NegNegativeDoubleLiteral", [](Ir& ir) { return ir.Make(Opcode::Neg, Type::F64, {ir.D(1), ir.Fd(-1.5)}); },
     "tw_v_set_d(&ctx->v[1], -(-1.5));"},
    {"NegNegativeZero", [](Ir& ir) { return ir.Make(Opcode::Neg, Type::F64, {ir.D(1), ir.Fd(-0.0)}); },
     "tw_v_set_d(&ctx->v[1], -(-0));"},
    {"NegPositiveDoubleLiteral", [](Ir& ir) { return ir.Make(Opcode::Neg, Type::F64, {ir.D(1), ir.Fd(2.5)}); },
     "tw_v_set_d(&ctx->v[1], -2.5);"},
    {"NegNegativeSingleLiteral", [](Ir& ir) { return ir.Make(Opcode::Neg, Type::F32, {ir.S(1), ir.Fs(-2.0f)}); },
     "tw_v_set_s(&ctx->v[1], -(float)-2);"},
    {"AbsSingle", [](Ir& ir) { return ir.Make(Opcode::Abs, Type::F32, {ir.S(3), ir.S(4)}); },
     "tw_v_set_s(&ctx->v[3], fabsf(tw_v_get_s(&ctx->v[4])));"},
    {"AbsDouble", [](Ir& ir) { return ir.Make(Opcode::Abs, Type::F64, {ir.D(3), ir.D(4)}); },
     "tw_v_set_d(&ctx->v[3], fabs(tw_v_get_d(&ctx->v[4])));"},
    {"SelectDouble", [](Ir& ir) { return ir.Make(Opcode::Select, Type::F64, {ir.D(0), ir.W(0), ir.D(1), ir.D(2)}); },
     "tw_v_set_d(&ctx->v[0], (" Z_ ") ? (tw_v_get_d(&ctx->v[1])) : (tw_v_get_d(&ctx->v[2])));"},
    {"SelectSingle", [](Ir& ir) { return ir.Make(Opcode::Select, Type::F32, {ir.S(0), ir.W(4), ir.S(1), ir.S(2)}); },
     "tw_v_set_s(&ctx->v[0], (" N_ ") ? (tw_v_get_s(&ctx->v[1])) : (tw_v_get_s(&ctx->v[2])));"},
    {"SqrtSingle", [](Ir& ir) { return ir.Make(Opcode::Sqrt, Type::F32, {ir.S(1), ir.S(2)}); },
     "tw_v_set_s(&ctx->v[1], sqrtf(tw_v_get_s(&ctx->v[2])));"},
    {"SqrtDouble", [](Ir& ir) { return ir.Make(Opcode::Sqrt, Type::F64, {ir.D(1), ir.D(2)}); },
     "tw_v_set_d(&ctx->v[1], sqrt(tw_v_get_d(&ctx->v[2])));"},
    {"FrintNSingle", [](Ir& ir) { return ir.Make(Opcode::FrintN, Type::F32, {ir.S(1), ir.S(2)}); },
     "tw_v_set_s(&ctx->v[1], rintf(tw_v_get_s(&ctx->v[2])));"},
    {"FrintNDouble", [](Ir& ir) { return ir.Make(Opcode::FrintN, Type::F64, {ir.D(1), ir.D(2)}); },
     "tw_v_set_d(&ctx->v[1], rint(tw_v_get_d(&ctx->v[2])));"},
    {"FrintPSingle", [](Ir& ir) { return ir.Make(Opcode::FrintP, Type::F32, {ir.S(1), ir.S(2)}); },
     "tw_v_set_s(&ctx->v[1], ceilf(tw_v_get_s(&ctx->v[2])));"},
    {"FrintPDouble", [](Ir& ir) { return ir.Make(Opcode::FrintP, Type::F64, {ir.D(1), ir.D(2)}); },
     "tw_v_set_d(&ctx->v[1], ceil(tw_v_get_d(&ctx->v[2])));"},
    {"FrintMSingle", [](Ir& ir) { return ir.Make(Opcode::FrintM, Type::F32, {ir.S(1), ir.S(2)}); },
     "tw_v_set_s(&ctx->v[1], floorf(tw_v_get_s(&ctx->v[2])));"},
    {"FrintMDouble", [](Ir& ir) { return ir.Make(Opcode::FrintM, Type::F64, {ir.D(1), ir.D(2)}); },
     "tw_v_set_d(&ctx->v[1], floor(tw_v_get_d(&ctx->v[2])));"},
    {"FrintZSingle", [](Ir& ir) { return ir.Make(Opcode::FrintZ, Type::F32, {ir.S(1), ir.S(2)}); },
     "tw_v_set_s(&ctx->v[1], truncf(tw_v_get_s(&ctx->v[2])));"},
    {"FrintZDouble", [](Ir& ir) { return ir.Make(Opcode::FrintZ, Type::F64, {ir.D(1), ir.D(2)}); },
     "tw_v_set_d(&ctx->v[1], trunc(tw_v_get_d(&ctx->v[2])));"},
    {"FrintASingle", [](Ir& ir) { return ir.Make(Opcode::FrintA, Type::F32, {ir.S(1), ir.S(2)}); },
     "tw_v_set_s(&ctx->v[1], roundf(tw_v_get_s(&ctx->v[2])));"},
    {"FrintADouble", [](Ir& ir) { return ir.Make(Opcode::FrintA, Type::F64, {ir.D(1), ir.D(2)}); },
     "tw_v_set_d(&ctx->v[1], round(tw_v_get_d(&ctx->v[2])));"},
    {"Broadcast", [](Ir& ir) { return ir.Make(Opcode::Broadcast, tw::ir::kV128F32x4, {ir.Q(2), ir.S(3)}); },
     "for (int tw_i = 0; tw_i < 4; ++tw_i) tw_v_set_lane_s(&ctx->v[2], tw_i, tw_v_get_s(&ctx->v[3]));"},
    {"InsertLane", [](Ir& ir) { return ir.Make(Opcode::InsertLane, tw::ir::kV128F32x4, {ir.Q(2), ir.W(3), ir.S(4)}); },
     "tw_v_set_lane_s(&ctx->v[2], 3, tw_v_get_s(&ctx->v[4]));"},
    // Conversions to floating point.
    {"ConvertSingleToDouble", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::F64, {ir.D(1), ir.S(2)}); },
     "tw_v_set_d(&ctx->v[1], (double)tw_v_get_s(&ctx->v[2]));"},
    {"ConvertDoubleToSingle", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::F32, {ir.S(1), ir.D(2)}); },
     "tw_v_set_s(&ctx->v[1], (float)tw_v_get_d(&ctx->v[2]));"},
    {"ConvertSigned32", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::F32, {ir.S(1), ir.Of(Type::S32, 3)}); },
     "tw_v_set_s(&ctx->v[1], (float)(int32_t)ctx->x[3]);"},
    {"ConvertSigned64", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::F64, {ir.D(1), ir.Of(Type::S64, 30)}); },
     "tw_v_set_d(&ctx->v[1], (double)(int64_t)ctx->x[30]);"},
    {"ConvertUnsigned64", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::F64, {ir.D(1), ir.X(4)}); },
     "tw_v_set_d(&ctx->v[1], (double)ctx->x[4]);"},
    {"ConvertZeroRegisterSource", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::F64, {ir.D(1), ir.Of(Type::S64, 31)}); },
     "tw_v_set_d(&ctx->v[1], (double)31);"},
    {"ConvertOtherSourceType", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::F32, {ir.S(1), ir.W(5)}); },
     "tw_v_set_s(&ctx->v[1], (float)5);"},
    {"ConvertResultSource", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::F32, {ir.S(1), ir.Result(8)}); },
     "tw_v_set_s(&ctx->v[1], (float)v8);"},
    {"ConvertMissingSource", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::F32, {ir.S(1)}); },
     "tw_v_set_s(&ctx->v[1], (float)0);"},
    {"ConvertToVectorBeyond31Discards", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::F64, {ir.D(32), ir.D(2)}); },
     "(void)((double)tw_v_get_d(&ctx->v[2]));"},
    {"ConvertToVector31Writes", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::F32, {ir.S(31), ir.Of(Type::S32, 2)}); },
     "tw_v_set_s(&ctx->v[31], (float)(int32_t)ctx->x[2]);"},
    // Conversions to integer, each bound.
    {"ConvertSingleToS32", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::S32, {ir.X(1), ir.S(2)}); },
     "ctx->x[1] = (uint64_t)(isnan(tw_v_get_s(&ctx->v[2])) ? 0 : (tw_v_get_s(&ctx->v[2]) >= 2147483648.0f ? "
     "2147483647 : (tw_v_get_s(&ctx->v[2]) <= -2147483648.0f ? (-2147483647 - 1) : (int32_t)tw_v_get_s(&ctx->v[2]))));"},
    {"ConvertDoubleToS32", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::S32, {ir.X(1), ir.D(2)}); },
     "ctx->x[1] = (uint64_t)(isnan(tw_v_get_d(&ctx->v[2])) ? 0 : (tw_v_get_d(&ctx->v[2]) >= 2147483648.0 ? "
     "2147483647 : (tw_v_get_d(&ctx->v[2]) <= -2147483648.0 ? (-2147483647 - 1) : (int32_t)tw_v_get_d(&ctx->v[2]))));"},
    {"ConvertSingleToS64", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::S64, {ir.X(1), ir.S(2)}); },
     "ctx->x[1] = (uint64_t)(isnan(tw_v_get_s(&ctx->v[2])) ? (int64_t)0 : (tw_v_get_s(&ctx->v[2]) >= "
     "9223372036854775808.0 ? (int64_t)9223372036854775807LL : (tw_v_get_s(&ctx->v[2]) <= -9223372036854775808.0 ? "
     "(-9223372036854775807LL - 1) : (int64_t)tw_v_get_s(&ctx->v[2]))));"},
    {"ConvertDoubleToS64", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::S64, {ir.X(1), ir.D(2)}); },
     "ctx->x[1] = (uint64_t)(isnan(tw_v_get_d(&ctx->v[2])) ? (int64_t)0 : (tw_v_get_d(&ctx->v[2]) >= 0x1.0p63 ? "
     "(int64_t)9223372036854775807LL : (tw_v_get_d(&ctx->v[2]) <= -0x1.0p63 ? (-9223372036854775807LL - 1) : "
     "(int64_t)tw_v_get_d(&ctx->v[2]))));"},
    {"ConvertToZeroRegisterDiscards", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::S64, {ir.X(31), ir.D(0)}); },
     "(void)(uint64_t)(isnan(tw_v_get_d(&ctx->v[0])) ? (int64_t)0 : (tw_v_get_d(&ctx->v[0]) >= 0x1.0p63 ? "
     "(int64_t)9223372036854775807LL : (tw_v_get_d(&ctx->v[0]) <= -0x1.0p63 ? (-9223372036854775807LL - 1) : "
     "(int64_t)tw_v_get_d(&ctx->v[0]))));"},
    {"ConvertToX30Writes", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::U32, {ir.X(30), ir.S(0)}); },
     "ctx->x[30] = (uint64_t)(isnan(tw_v_get_s(&ctx->v[0])) ? 0 : (tw_v_get_s(&ctx->v[0]) >= 2147483648.0f ? "
     "2147483647 : (tw_v_get_s(&ctx->v[0]) <= -2147483648.0f ? (-2147483647 - 1) : (int32_t)tw_v_get_s(&ctx->v[0]))));"},
    {"ConvertToIntegerMissingSource", [](Ir& ir) { return ir.Make(Opcode::Convert, Type::S32, {ir.X(2)}); },
     "ctx->x[2] = (uint64_t)(isnan(0) ? 0 : (0 >= 2147483648.0f ? 2147483647 : (0 <= -2147483648.0f ? "
     "(-2147483647 - 1) : (int32_t)0)));"},
};

// Found by argument-dependent lookup, so it has to stay in the namespace of LoweringCase. Without
// it GoogleTest would print a failing row as raw bytes.
void PrintTo(const LoweringCase& row, std::ostream* out) { *out << row.name; }

// The fixture holds no state. The parameterized suite is registered as Table/Lowering, so the
// plain TEST(Lowering, ...) cases further down form a separate suite and do not use this class.
class Lowering : public testing::TestWithParam<LoweringCase> {};

TEST_P(Lowering, Text) {
    const LoweringCase& row = GetParam();
    Ir ir;
    EXPECT_EQ(Lower(row.build(ir)), row.expected);
}

// Names the tests after their rows and not by index, for example Table/Lowering.Text/AddSingle, so
// inserting a row does not rename those after it.
INSTANTIATE_TEST_SUITE_P(Table, Lowering, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Lower starts from an empty string and could not notice an overwrite. Here four spaces are
// already present and must still stand in front of the statement.
TEST(Lowering, AppendsToExistingText) {
    Ir ir;
    std::string text = "    ";
    tw::codegen::LowerInstruction(ir.Make(Opcode::Return, Type::Void, {}), text);
    EXPECT_EQ(text, "    return;");
}

// The block forms take their numbers from the process-wide counter, so the
// expected text is built from the counter value the test observes.
TEST(Lowering, VectorConstantBlockAndLaneExtractionShareTheCounter) {
    Ir ir;
    // Reading the counter also advances it, so the first block takes before + 1. With 5 read here,
    // the four blocks below take 6, 7, 8 and 9; another draw in between would shift them.
    uint64_t before = tw::codegen::NextTempId();
    const std::string n1 = std::to_string(before + 1);
    const std::string n2 = std::to_string(before + 2);
    const std::string n3 = std::to_string(before + 3);

    uint64_t one = std::bit_cast<uint32_t>(1.0f);
    uint64_t half = std::bit_cast<uint32_t>(0.5f);
    uint64_t minus_two = std::bit_cast<uint32_t>(-2.0f);
    // The first word holds lanes 0 and 1, the second lanes 2 and 3, with the lower lane in the
    // lower half. Here that is 0x3F0000003F800000 and 0xC0000000, which reads as 1, 0.5, -2, 0.
    // The lane bits sit in uint64_t because shifting a 32-bit value by 32 is undefined.
    auto* constant = ir.builder.CreateConstant(one | (half << 32), minus_two, tw::ir::kV128F32x4);
    EXPECT_EQ(Lower(ir.Make(Opcode::Mov, tw::ir::kV128F32x4, {ir.Q(4), constant})),
              "{ float tw_t" + n1 + "[4] = {(float)1, (float)0.5, (float)-2, (float)0}; tw_v_load16(&ctx->v[4], tw_t" +
                  n1 + "); }");

    // The union copies the lane's bits, not its value: a lane holding 1.0f puts 0x3F800000 into
    // x[5], where a cast would give 1. One number serves the whole block, however often it is
    // printed.
    EXPECT_EQ(Lower(ir.Make(Opcode::ExtractLane, Type::U32, {ir.X(5), ir.Q(6), ir.W(2)})),
              "{ union { float f; uint32_t u; } tw_u" + n2 + "; tw_u" + n2 +
                  ".f = tw_v_get_lane_s(&ctx->v[6], 2); ctx->x[5] = tw_u" + n2 + ".u; }");

    // Missing operands read as null: no source constant gives four zero lanes,
    // a missing lane index reads lane 0.
    EXPECT_EQ(Lower(ir.Make(Opcode::Mov, tw::ir::kV128F32x4, {ir.Q(1)})),
              "{ float tw_t" + n3 + "[4] = {(float)0, (float)0, (float)0, (float)0}; tw_v_load16(&ctx->v[1], tw_t" +
                  n3 + "); }");
    const std::string n4 = std::to_string(before + 4);
    EXPECT_EQ(Lower(ir.Make(Opcode::ExtractLane, Type::U32, {ir.X(5)})),
              "{ union { float f; uint32_t u; } tw_u" + n4 + "; tw_u" + n4 +
                  ".f = tw_v_get_lane_s(&ctx->v[0], 0); ctx->x[5] = tw_u" + n4 + ".u; }");
    // Four blocks took one number apiece, so the next call gives before + 5. An extra draw hidden
    // in the lowering would show up here.
    EXPECT_EQ(tw::codegen::NextTempId(), before + 5);
}

TEST(Lowering, VectorConstantNonFiniteLanes) {
    Ir ir;
    uint64_t n = tw::codegen::NextTempId() + 1;
    // Lanes from low to high are +infinity, -infinity, NaN, and 0 from the unset upper half of the
    // second word. C has no numeric literals for the first three, so the text uses the INFINITY
    // and NAN macros of math.h, which the generated preamble includes.
    auto* constant = ir.builder.CreateConstant(0x7F800000ull | (0xFF800000ull << 32), 0x7FC00000ull,
                                               tw::ir::kV128F32x4);
    EXPECT_EQ(Lower(ir.Make(Opcode::Mov, tw::ir::kV128F32x4, {ir.Q(0), constant})),
              "{ float tw_t" + std::to_string(n) +
                  "[4] = {(float)INFINITY, (float)-INFINITY, (float)NAN, (float)0}; tw_v_load16(&ctx->v[0], tw_t" +
                  std::to_string(n) + "); }");
}

// Exact steps of one hold because tests in a process run one after another; a thread drawing
// numbers at the same time would break this test and the block tests above.
TEST(Lowering, NextTempIdRises) {
    uint64_t first = tw::codegen::NextTempId();
    EXPECT_EQ(tw::codegen::NextTempId(), first + 1);
    EXPECT_EQ(tw::codegen::NextTempId(), first + 2);
}

// A null pointer gives the same text as an unknown opcode and is not dereferenced.
TEST(Lowering, NullInstructionIsAComment) {
    EXPECT_EQ(Lower(nullptr), "/* unimplemented opcode */");
}

}  // namespace

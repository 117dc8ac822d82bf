/*
 * Turns one IR instruction into the text of a C statement over ctx, appended to the caller's
 * buffer. LowerInstruction uses the opcode as an index into kLoweringTable and calls that row's
 * function with an Emitter, which joins the instruction's operands to the output text. The
 * lowering functions write their fragments strictly in call order, so the order of calls is the
 * order of the generated C. Apart from the text, the state they share is the temporary counter, so
 * the names in the output depend on what was lowered earlier in the run.
 */
#include "codegen/codegen.h"
#include "codegen/literals.h"

#include <array>
#include <bit>
#include <cmath>
#include <initializer_list>

namespace tw::codegen {

namespace {

using ir::Constant;
using ir::Instruction;
using ir::Opcode;
using ir::Type;
using ir::Value;

// The last number handed out. It is neither atomic nor locked, so lowering has to stay on one
// thread.
uint64_t g_temp_counter = 0;

// Read access to an instruction's operands in the notation of the lowering
// table: a missing operand is null, its type tests false, its number 0.
class Operands {
public:
    // Keeps a reference only; the instruction must outlive this object.
    explicit Operands(const Instruction& instruction) : instruction_(instruction) {}

    size_t count() const { return instruction_.operands.size(); }
    // The bounds check lets the lowering functions ask for any operand without first checking how
    // many there are.
    const Value* at(size_t k) const { return k < count() ? instruction_.operands[k] : nullptr; }
    bool has_base(size_t k, Type base) const {
        const Value* value = at(k);
        return value && ir::GetBaseType(value->type) == base;
    }
    bool is_float(size_t k) const { return has_base(k, Type::F32) || has_base(k, Type::F64); }
    // D(k): value_lo of a constant operand, else 0.
    uint64_t number(size_t k) const {
        const auto* constant = ir::CastToConstant(at(k));
        return constant ? constant->value_lo : 0;
    }

private:
    const Instruction& instruction_;
};

Type BaseOf(const Instruction& instruction) { return ir::GetBaseType(instruction.type); }

// Writes fragments of C to the text as soon as each method is called. The appending methods return
// the emitter, so numbers, operands and literal pieces can be chained with <<.
class Emitter {
public:
    Emitter(const Instruction& instruction, std::string& text) : ops(instruction), instruction_(instruction), text_(text) {}

    Emitter& operator<<(std::string_view piece) {
        text_ += piece;
        return *this;
    }
    Emitter& dec(uint64_t number) {
        AppendDec(text_, number);
        return *this;
    }
    // Writes only the register number; the caller supplies the surrounding "ctx->x[" or "ctx->v["
    // and the closing bracket. S, by contrast, writes a complete expression.
    Emitter& R(size_t k) { return dec(RegIndex(ops.at(k))); }
    Emitter& S(size_t k) {
        Stringify(ops.at(k), text_);
        return *this;
    }
    Emitter& F(size_t k, bool as_double) {
        FpStringify(ops.at(k), text_, as_double);
        return *this;
    }
    Emitter& W(std::string_view prefix, size_t k) {
        AppendWrapped(ops.at(k), prefix, text_);
        return *this;
    }
    Emitter& cond(uint64_t code) {
        AppendCondExpr(code, text_);
        return *this;
    }
    // Leaves the call open after the bracket: the caller still has to write the register number,
    // "], ", the value and ");".
    Emitter& set(bool as_double) { return *this << (as_double ? "tw_v_set_d(&ctx->v[" : "tw_v_set_s(&ctx->v["); }
    Emitter& float_literal(uint32_t bits) {
        AppendFloatLiteral(bits, text_);
        return *this;
    }

    Opcode opcode() const { return instruction_.opcode; }
    Type type() const { return BaseOf(instruction_); }
    const Instruction& instruction() const { return instruction_; }

    Operands ops;

private:
    const Instruction& instruction_;
    std::string& text_;
};

// Division is the default, which is right only because the table sends just Add, Sub, Mul and Div
// here.
std::string_view ArithmeticOperator(Opcode opcode) {
    switch (opcode) {
    case Opcode::Add: return " + ";
    case Opcode::Sub: return " - ";
    case Opcode::Mul: return " * ";
    default: return " / ";
    }
}

void LowerComment(Emitter& out) {
    out << (out.opcode() == Opcode::Nop ? "/* nop */" : "/* unimplemented opcode */");
}

// The operand layout depends on the result type. Vector and floating-point forms have the
// destination in operand 0 and the sources in 1 and 2; the integer form uses operand 0 as both
// destination and left source, with the right source in operand 1.
void LowerArithmetic(Emitter& out) {
    std::string_view op = ArithmeticOperator(out.opcode());
    Type type = out.type();
    if (type == Type::V128) {
        // The lane count comes from the full instruction type, since the base type no longer tells
        // the lane kinds apart. Each lane is handled as a single-precision float.
        uint32_t lanes = ir::GetLaneInfo(ir::GetLaneKind(out.instruction().type)).lane_count;
        out << "#pragma omp simd\n    for (int tw_i = 0; tw_i < " ;
        out.dec(lanes) << "; ++tw_i) tw_v_set_lane_s(&ctx->v[";
        out.R(0) << "], tw_i, tw_v_get_lane_s(&ctx->v[";
        out.R(1) << "], tw_i)" << op << "tw_v_get_lane_s(&ctx->v[";
        out.R(2) << "], tw_i));";
        return;
    }
    if (type == Type::F32 || type == Type::F64) {
        out.set(type == Type::F64).R(0) << "], ";
        out.S(1) << op;
        out.S(2) << ");";
        return;
    }
    out << "ctx->x[";
    out.R(0) << "] = ";
    out.S(0) << op;
    out.S(1) << ";";
}

// "ctx->x[R(0)] = S(0) <op> S(1);" for the bitwise and shift forms.
void LowerBinaryInteger(Emitter& out, std::string_view before, std::string_view op) {
    // Operand 0 is both destination and left source. The text in before sits directly against it,
    // so a cast passed there binds to the left operand and not to the whole expression.
    out << "ctx->x[";
    out.R(0) << "] = " << before;
    out.S(0) << op;
    out.S(1) << ";";
}

void LowerAnd(Emitter& out) { LowerBinaryInteger(out, "", " & "); }
void LowerOr(Emitter& out) { LowerBinaryInteger(out, "", " | "); }
void LowerXor(Emitter& out) { LowerBinaryInteger(out, "", " ^ "); }
void LowerShl(Emitter& out) { LowerBinaryInteger(out, "", " << "); }
// The unsigned cast makes C shift in zeros, whatever type the operand's expression has.
void LowerShr(Emitter& out) { LowerBinaryInteger(out, "(uint64_t)", " >> "); }
// The signed cast makes the shift copy the sign bit: -8 shifted right by 1 gives -4, where
// LowerShr would give a large positive number.
void LowerSar(Emitter& out) { LowerBinaryInteger(out, "(int64_t)", " >> "); }

void LowerNot(Emitter& out) {
    out << "ctx->x[";
    out.R(0) << "] = ~";
    out.S(0) << ";";
}

void LowerCast(Emitter& out) {
    out << "ctx->x[";
    out.R(0) << "] = (uint64_t)";
    out.S(0) << ";";
}

// Operand 0 is used twice: its register number selects the destination and its expression is the
// guest address. The last two arguments of tw_rt_guest_to_host are the access size in bytes and 0
// for a load, where LowerStore passes 1. Every type other than F32 and F64 loads 8 bytes.
void LowerLoad(Emitter& out) {
    switch (out.type()) {
    case Type::F32:
        out << "tw_v_set_s(&ctx->v[";
        out.R(0) << "], *(float*)tw_rt_guest_to_host(ctx, ";
        out.S(0) << ", 4, 0));";
        return;
    case Type::F64:
        out << "tw_v_set_d(&ctx->v[";
        out.R(0) << "], *(double*)tw_rt_guest_to_host(ctx, ";
        out.S(0) << ", 8, 0));";
        return;
    default:
        out << "ctx->x[";
        out.R(0) << "] = *(uint64_t*)tw_rt_guest_to_host(ctx, ";
        out.S(0) << ", 8, 0);";
        return;
    }
}

// Operand 0 is the address and operand 1 the register to store. The width follows the type of
// operand 1, not the type of the instruction.
void LowerStore(Emitter& out) {
    if (out.ops.has_base(1, Type::F32)) {
        out << "*(float*)tw_rt_guest_to_host(ctx, ";
        out.S(0) << ", 4, 1) = tw_v_get_s(&ctx->v[";
        out.R(1) << "]);";
    } else if (out.ops.has_base(1, Type::F64)) {
        out << "*(double*)tw_rt_guest_to_host(ctx, ";
        out.S(0) << ", 8, 1) = tw_v_get_d(&ctx->v[";
        out.R(1) << "]);";
    } else {
        out << "*(uint64_t*)tw_rt_guest_to_host(ctx, ";
        out.S(0) << ", 8, 1) = ctx->x[";
        out.R(1) << "];";
    }
}

// Module emission turns the branches that leave the function into tail calls
// before they get here; lowered alone, every target form is a label jump.
void LowerBranch(Emitter& out) {
    out << (ir::ClassifyBranch(out.instruction()).form == ir::BranchForm::Block ? "goto bb_" : "goto glabel");
    out.dec(out.ops.number(0)) << ";";
}

void LowerCondBranch(Emitter& out) {
    // In this form operand 0 is a condition code and operand 1 the label number. No else is
    // written, so a false condition runs on into the next statement.
    if (ir::ClassifyBranch(out.instruction()).form != ir::BranchForm::RegisterTest) {
        out << "if (";
        out.cond(out.ops.number(0)) << ") goto glabel";
        out.dec(out.ops.number(1)) << ";";
        return;
    }
    // The register form has fixed targets: nonzero goes to bb_1 and zero to bb_0, so the enclosing
    // function text must define both labels.
    out << "if (ctx->x[";
    out.R(0) << "]) goto bb_1; else goto bb_0;";
}

void LowerReturn(Emitter& out) { out << "return;"; }

void LowerCall(Emitter& out) {
    out << "tw_rt_call(ctx, ";
    out.S(0) << ");";
}

void LowerIndirectBranch(Emitter& out) {
    // The target is always read from a register here, while LowerCall accepts any operand
    // expression, including a literal address.
    out << "tw_rt_call(ctx, ctx->x[";
    out.R(0) << "]);";
}

void LowerSvc(Emitter& out) {
    out << "tw_rt_handle_svc(ctx, ";
    out.S(0) << ");";
}

// The type of operand 0, the destination, selects the vector, floating-point or general register
// form.
void LowerMov(Emitter& out) {
    const Operands& ops = out.ops;
    if (ops.has_base(0, Type::V128)) {
        // One number names the array in both its declaration and its use, so it is taken once and
        // kept.
        uint64_t n = NextTempId();
        // Splits the 128-bit constant into four 32-bit patterns, lowest bits first. A value_lo of
        // 0x3f80000000000000 gives lane 0 the pattern 0 and lane 1 the pattern 0x3f800000, which
        // is 1.0f. If the source is not a constant, the lanes stay zero.
        uint32_t lanes[4] = {0, 0, 0, 0};
        if (const auto* constant = ir::CastToConstant(ops.at(1))) {
            lanes[0] = static_cast<uint32_t>(constant->value_lo);
            lanes[1] = static_cast<uint32_t>(constant->value_lo >> 32);
            lanes[2] = static_cast<uint32_t>(constant->value_hi);
            lanes[3] = static_cast<uint32_t>(constant->value_hi >> 32);
        }
        out << "{ float tw_t";
        out.dec(n) << "[4] = {";
        for (int lane = 0; lane < 4; ++lane) {
            if (lane > 0) out << ", ";
            out.float_literal(lanes[lane]);
        }
        out << "}; tw_v_load16(&ctx->v[";
        out.R(0) << "], tw_t";
        out.dec(n) << "); }";
        return;
    }
    if (ops.is_float(0)) {
        out.set(ops.has_base(0, Type::F64)).R(0) << "], ";
        out.S(1) << ");";
        return;
    }
    out << "ctx->x[";
    out.R(0) << "] = ";
    out.S(1) << ";";
}

// Builds the flags word from separate C comparisons: less in bit 31, equal in bit 30, greater or
// equal in bit 29. Equal operands give 0x60000000. The type of operand 0 decides whether both
// sides are compared as double.
void LowerFloatCompare(Emitter& out) {
    bool as_double = out.ops.has_base(0, Type::F64);
    auto a = [&] { out.F(0, as_double); };
    auto b = [&] { out.F(1, as_double); };
    out << "ctx->nzcv = (uint32_t)(((uint32_t)(";
    // The lambdas append text and return nothing, so the comma operator is what keeps the pieces
    // in order. Each operand's text appears several times in the result and so must be free of
    // side effects.
    a(), out << " < ", b(), out << ") << 31) | ((uint32_t)(";
    a(), out << " == ", b(), out << ") << 30) | ((uint32_t)(";
    a(), out << " >= ", b(), out << ") << 29) | ((uint32_t)(((";
    a(), out << " != ", a(), out << ") || (", b(), out << " != ", b(), out << "))) << 28));";
}

// The instruction's type sets the width: U32 compares the low 32 bits, every other type all 64.
void LowerIntegerCompare(Emitter& out) {
    bool narrow = out.type() == Type::U32;
    std::string_view sc = narrow ? "(int32_t)" : "(int64_t)";
    std::string_view uc = narrow ? "(uint32_t)" : "(uint64_t)";
    std::string_view m = narrow ? "31" : "63";
    auto a = [&](std::string_view prefix) { out.W(prefix, 0); };
    auto b = [&](std::string_view prefix) { out.W(prefix, 1); };
    out << "ctx->nzcv = (uint32_t)(" << "((uint32_t)(";
    a(sc), out << " < ", b(sc), out << ") << 31) | ";
    out << "((uint32_t)(", a(uc), out << " == ", b(uc), out << ") << 30) | ";
    // Unsigned greater or equal means that the subtraction needs no borrow, which is how A64
    // defines the carry flag after a compare.
    out << "((uint32_t)(", a(uc), out << " >= ", b(uc), out << ") << 29) | ";
    // Overflow occurs when the operands differ in sign and the difference has another sign than
    // the left one. For 0x80000000 - 1 in 32 bits the difference is 0x7fffffff, the masked value
    // is 0x80000001, and shifting by 31 leaves 1. The unsigned casts let the subtraction wrap
    // without undefined behaviour.
    out << "((uint32_t)(((", a(uc), out << " ^ ", b(uc), out << ") & (", a(uc), out << " ^ (", a(uc);
    out << " - ", b(uc), out << "))) >> " << m << ") << 28));";
}

// Only operand 0 is tested, so both operands are taken to be of the same kind.
void LowerCompare(Emitter& out) {
    if (out.ops.is_float(0)) {
        LowerFloatCompare(out);
    } else {
        LowerIntegerCompare(out);
    }
}

// Register 31 (general) and 32 and above (vector) name no register a
// conversion can write: the result is computed and discarded, as a write to
// the zero register would be.
void LowerConvertToFloat(Emitter& out) {
    const Operands& ops = out.ops;
    bool as_double = out.type() == Type::F64;
    uint64_t destination = ops.number(0);
    bool discard = destination >= 32;
    // Both openings leave one parenthesis to close, so the final ");" fits either form.
    if (discard) {
        out << (as_double ? "(void)((double)" : "(void)((float)");
    } else {
        out.set(as_double).dec(destination) << (as_double ? "], (double)" : "], (float)");
    }
    const auto* source = ir::CastToConstant(ops.at(1));
    // Floating-point sources and temporaries already have a suitable expression; the integer
    // constants below need a cast chosen by their type.
    if (ops.is_float(1) || !source) {
        out.S(1);
    } else {
        uint64_t e = source->value_lo;
        Type source_type = ir::GetBaseType(source->type);
        // Numbers above 30 cannot be general registers and are written as literals. With an S32
        // source, 5 becomes "(int32_t)ctx->x[5]" and 40 becomes "40".
        if (e > 30) {
            out.dec(e);
        } else if (source_type == Type::S32) {
            // The cast fixes width and sign before the conversion: a register holding 0xffffffff
            // converts to -1.0, not 4294967295.0.
            out << "(int32_t)ctx->x[";
            out.dec(e) << "]";
        } else if (source_type == Type::S64) {
            out << "(int64_t)ctx->x[";
            out.dec(e) << "]";
        } else if (source_type == Type::U64) {
            out << "ctx->x[";
            out.dec(e) << "]";
        } else {
            out.dec(e);
        }
    }
    out << ");";
}

void LowerConvertToInteger(Emitter& out) {
    const Operands& ops = out.ops;
    bool as_double = ops.has_base(1, Type::F64);
    uint64_t destination = ops.number(0);
    auto x = [&] { out.F(1, as_double); };
    // Register 31 is discarded here, whereas the conversion to floating point can write vector
    // register 31.
    if (destination >= 31) {
        out << "(void)(uint64_t)(";
    } else {
        out << "ctx->x[";
        out.dec(destination) << "] = (uint64_t)(";
    }
    // Casting NaN or an out-of-range value to an integer is undefined in C, so the text tests for
    // these first: NaN gives 0 and values beyond either end give the nearest limit.
    if (out.type() == Type::S64) {
        std::string_view high = as_double ? "0x1.0p63" : "9223372036854775808.0";
        std::string_view low = as_double ? "-0x1.0p63" : "-9223372036854775808.0";
        out << "isnan(", x(), out << ") ? (int64_t)0 : (", x(), out << " >= " << high;
        // The minimum is written as a subtraction because 9223372036854775808 does not fit in a
        // long long literal.
        out << " ? (int64_t)9223372036854775807LL : (", x(), out << " <= " << low;
        out << " ? (-9223372036854775807LL - 1) : (int64_t)", x(), out << "))";
    } else {
        // The limit is 2 to the power 31, which float holds exactly while 2147483647 would be
        // rounded. With >=, an input of 3e9 yields 2147483647.
        std::string_view high = as_double ? "2147483648.0" : "2147483648.0f";
        out << "isnan(", x(), out << ") ? 0 : (", x(), out << " >= " << high << " ? 2147483647 : (";
        x(), out << " <= -" << high << " ? (-2147483647 - 1) : (int32_t)", x(), out << "))";
    }
    out << ");";
}

void LowerConvert(Emitter& out) {
    if (out.type() == Type::F32 || out.type() == Type::F64) {
        LowerConvertToFloat(out);
    } else {
        LowerConvertToInteger(out);
    }
}

void LowerNeg(Emitter& out) {
    out.set(out.ops.has_base(0, Type::F64)).R(0) << "], -";
    // A negative double literal prints with its own minus sign; "--" would
    // read as a decrement, so such an operand goes in parentheses.
    const auto* source = ir::CastToConstant(out.ops.at(1));
    // Numbers up to 31 name registers, so only larger ones are bit patterns of a double. Testing
    // the sign bit also catches -0.0, which a comparison with zero would miss.
    bool negative_literal = source && out.ops.has_base(1, Type::F64) && source->value_lo > 31 &&
                            std::signbit(std::bit_cast<double>(source->value_lo));
    if (negative_literal) {
        out << "(";
        out.S(1) << ")";
    } else {
        out.S(1);
    }
    out << ");";
}

void LowerAbs(Emitter& out) {
    bool as_double = out.ops.has_base(0, Type::F64);
    out << (as_double ? "tw_v_set_d(&ctx->v[" : "tw_v_set_s(&ctx->v[");
    out.R(0) << (as_double ? "], fabs(" : "], fabsf(");
    out.S(1) << "));";
}

// Operand 1 is the condition code, operand 2 the value when it holds and operand 3 the value
// otherwise. The parentheses keep operand text from regrouping around the ?: operator.
void LowerSelect(Emitter& out) {
    out.set(out.ops.has_base(0, Type::F64)).R(0) << "], (";
    out.cond(out.ops.number(1)) << ") ? (";
    out.S(2) << ") : (";
    out.S(3) << "));";
}

std::string_view RoundingName(Opcode opcode, bool as_double) {
    switch (opcode) {
    case Opcode::Sqrt: return as_double ? "sqrt" : "sqrtf";
    case Opcode::FrintN: return as_double ? "rint" : "rintf";
    case Opcode::FrintP: return as_double ? "ceil" : "ceilf";
    case Opcode::FrintM: return as_double ? "floor" : "floorf";
    case Opcode::FrintZ: return as_double ? "trunc" : "truncf";
    default: return as_double ? "round" : "roundf";
    }
}

void LowerRounding(Emitter& out) {
    bool as_double = out.ops.has_base(0, Type::F64);
    out.set(as_double).R(0) << "], " << RoundingName(out.opcode(), as_double) << "(";
    out.S(1) << "));";
}

void LowerBroadcast(Emitter& out) {
    // The lane count is fixed at four, unlike in LowerArithmetic, and the source expression is
    // evaluated again for each lane.
    out << "for (int tw_i = 0; tw_i < 4; ++tw_i) tw_v_set_lane_s(&ctx->v[";
    out.R(0) << "], tw_i, ";
    out.S(1) << ");";
}

void LowerInsertLane(Emitter& out) {
    out << "tw_v_set_lane_s(&ctx->v[";
    out.R(0) << "], ";
    // Operand 1 is a lane index, so its raw number is written instead of a register or literal
    // expression.
    out.dec(out.ops.number(1)) << ", ";
    out.S(2) << ");";
}

void LowerExtractLane(Emitter& out) {
    uint64_t n = NextTempId();
    // The union copies the lane's bits without converting the value: a lane holding 1.0f puts
    // 0x3f800000 in the register, not 1. As the member is an unsigned 32-bit integer, the upper
    // half of the register becomes zero.
    out << "{ union { float f; uint32_t u; } tw_u";
    out.dec(n) << "; tw_u";
    out.dec(n) << ".f = tw_v_get_lane_s(&ctx->v[";
    out.R(1) << "], ";
    out.dec(out.ops.number(2)) << "); ctx->x[";
    out.R(0) << "] = tw_u";
    out.dec(n) << ".u; }";
}

using LowerFunction = void (*)(Emitter&);

// One row per opcode, in opcode order.
constexpr std::array<LowerFunction, ir::kOpcodeCount> kLoweringTable = {
    LowerComment,         // Nop
    LowerArithmetic,      // Add
    LowerArithmetic,      // Sub
    LowerAnd,             // And
    LowerOr,              // Or
    LowerXor,             // Xor
    LowerNot,             // Not
    LowerShl,             // Shl
    LowerShr,             // Shr
    LowerSar,             // Sar
    LowerArithmetic,      // Mul
    LowerArithmetic,      // Div
    LowerLoad,            // Load
    LowerStore,           // Store
    LowerBranch,          // Branch
    LowerCondBranch,      // CondBranch
    LowerReturn,          // Return
    LowerCall,            // Call
    LowerIndirectBranch,  // IndirectBranch
    LowerCast,            // Cast
    LowerSvc,             // Svc
    LowerComment,         // Undefined
    LowerMov,             // Mov
    LowerCompare,         // Compare
    LowerConvert,         // Convert
    LowerNeg,             // Neg
    LowerAbs,             // Abs
    LowerSelect,          // Select
    LowerRounding,        // Sqrt
    LowerRounding,        // FrintN
    LowerRounding,        // FrintP
    LowerRounding,        // FrintM
    LowerRounding,        // FrintZ
    LowerRounding,        // FrintA
    LowerBroadcast,       // Broadcast
    LowerInsertLane,      // InsertLane
    LowerExtractLane,     // ExtractLane
};

// Ties the table's length to ExtractLane being the last opcode, so adding one behind it stops the
// build until this is updated. The order of the rows is not checked: a swapped pair would compile
// and lower both opcodes wrongly.
static_assert(kLoweringTable.size() == static_cast<size_t>(Opcode::ExtractLane) + 1);

}  // namespace

uint64_t NextTempId() { return ++g_temp_counter; }

void LowerInstruction(const Instruction* instruction, std::string& text) {
    if (!instruction) {
        text += "/* unimplemented opcode */";
        return;
    }
    auto index = static_cast<size_t>(instruction->opcode);
    // An opcode value beyond the table would otherwise read past its end and call a stray pointer;
    // the comment text keeps the output valid C.
    if (index >= kLoweringTable.size()) {
        text += "/* unimplemented opcode */";
        return;
    }
    // The emitter borrows both the instruction and the text, and new output goes after whatever
    // the caller's buffer already holds.
    Emitter out(*instruction, text);
    kLoweringTable[index](out);
}

}  // namespace tw::codegen

// Scalar floating point: moves, one-source operations, arithmetic, compares,
// conditional select, precision and integer conversions, loads and stores.
// Unlike most integer handlers these name their destination as operand 0.

#include "translator/decoder.h"
#include "translator/fields.h"

namespace tw::translator {

using ir::Opcode;
using ir::Type;

namespace {

// Dn when the ftype field says double precision, Sn otherwise.
ir::Constant* F(ConstantCache& cache, uint32_t word, uint32_t r) {
    return field::ftype_double(word) ? D(cache, r) : S(cache, r);
}

// F(Rn); F(Rd); opcode [F(Rd), F(Rn)] of the destination's type.
bool DecodeOneSource(Opcode opcode, uint32_t word, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* source = F(cache, word, field::rn(word));
    ir::Constant* destination = F(cache, word, field::rd(word));
    Append(block, cache.builder->CreateInstruction(opcode, destination->type, {destination, source}));
    return true;
}

}  // namespace

bool DecodeThreeRegister(Opcode opcode, RegisterView view, Type type, uint32_t word, ConstantCache& cache,
                         ir::BasicBlock* block) {
    ir::Constant* destination = view(cache, field::rd(word));
    ir::Constant* first = view(cache, field::rn(word));
    ir::Constant* second = view(cache, field::rm(word));
    Append(block, cache.builder->CreateInstruction(opcode, type, {destination, first, second}));
    return true;
}

bool DecodeFmovReg(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* source = S(cache, field::rn(word));
    ir::Constant* destination = S(cache, field::rd(word));
    Append(block, cache.builder->CreateMov(destination, source));
    return true;
}

bool DecodeFmovRegD(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* source = D(cache, field::rn(word));
    ir::Constant* destination = D(cache, field::rd(word));
    Append(block, cache.builder->CreateMov(destination, source));
    return true;
}

bool DecodeFAbs(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    return DecodeOneSource(Opcode::Abs, word, cache, block);
}

bool DecodeFNeg(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    return DecodeOneSource(Opcode::Neg, word, cache, block);
}

bool DecodeFSqrt(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    return DecodeOneSource(Opcode::Sqrt, word, cache, block);
}

template <ir::Opcode RoundingOpcode>
bool DecodeFrint(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    static_assert(RoundingOpcode >= Opcode::FrintN && RoundingOpcode <= Opcode::FrintA);
    return DecodeOneSource(RoundingOpcode, word, cache, block);
}

template bool DecodeFrint<Opcode::FrintN>(uint32_t, uint64_t, ConstantCache&, ir::BasicBlock*);
template bool DecodeFrint<Opcode::FrintP>(uint32_t, uint64_t, ConstantCache&, ir::BasicBlock*);
template bool DecodeFrint<Opcode::FrintM>(uint32_t, uint64_t, ConstantCache&, ir::BasicBlock*);
template bool DecodeFrint<Opcode::FrintZ>(uint32_t, uint64_t, ConstantCache&, ir::BasicBlock*);
template bool DecodeFrint<Opcode::FrintA>(uint32_t, uint64_t, ConstantCache&, ir::BasicBlock*);

bool DecodeFCsel(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* if_true = F(cache, word, field::rn(word));
    ir::Constant* if_false = F(cache, word, field::rm(word));
    ir::Constant* destination = F(cache, word, field::rd(word));
    ir::Constant* condition = I(cache, field::fp_cond(word));
    Append(block, cache.builder->CreateSelect(destination, condition, if_true, if_false));
    return true;
}

bool DecodeFcvtSToD(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* destination = D(cache, field::rd(word));
    ir::Constant* source = S(cache, field::rn(word));
    Append(block, cache.builder->CreateInstruction(Opcode::Convert, Type::F64, {destination, source}));
    return true;
}

bool DecodeFcvtDToS(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* destination = S(cache, field::rd(word));
    ir::Constant* source = D(cache, field::rn(word));
    Append(block, cache.builder->CreateInstruction(Opcode::Convert, Type::F32, {destination, source}));
    return true;
}

bool DecodeFmovImm(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* immediate = cache.builder->CreateConstant(expand_fp_imm8(field::fp_imm8(word)), Type::F32);
    ir::Constant* destination = S(cache, field::rd(word));
    Append(block, cache.builder->CreateMov(destination, immediate));
    return true;
}

bool DecodeFaddS(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    return DecodeThreeRegister(Opcode::Add, S, Type::F32, word, cache, block);
}

bool DecodeFsubS(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    return DecodeThreeRegister(Opcode::Sub, S, Type::F32, word, cache, block);
}

bool DecodeFmulS(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    return DecodeThreeRegister(Opcode::Mul, S, Type::F32, word, cache, block);
}

bool DecodeFaddD(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    return DecodeThreeRegister(Opcode::Add, D, Type::F64, word, cache, block);
}

bool DecodeFsubD(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    return DecodeThreeRegister(Opcode::Sub, D, Type::F64, word, cache, block);
}

bool DecodeFmulD(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    return DecodeThreeRegister(Opcode::Mul, D, Type::F64, word, cache, block);
}

bool DecodeFdivD(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    return DecodeThreeRegister(Opcode::Div, D, Type::F64, word, cache, block);
}

// FCMPE differs from FCMP only in signalling on quiet NaNs, which the IR does
// not model.
bool DecodeFCmp(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    if (field::fcmp_with_zero(word)) {
        // The zero is its own constant, not the interned I(0).
        ir::Constant* zero = cache.builder->CreateConstant(0, Type::U32);
        ir::Constant* left = F(cache, word, field::rn(word));
        Append(block, cache.builder->CreateInstruction(Opcode::Compare, Type::Void, {left, zero}));
        return true;
    }
    ir::Constant* right = F(cache, word, field::rm(word));
    ir::Constant* left = F(cache, word, field::rn(word));
    Append(block, cache.builder->CreateInstruction(Opcode::Compare, Type::Void, {left, right}));
    return true;
}

bool DecodeLdrS(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* base = X(cache, field::rn(word));
    Append(block, cache.builder->CreateLoad(base, Type::F32));
    return true;
}

bool DecodeLdrD(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* base = X(cache, field::rn(word));
    Append(block, cache.builder->CreateLoad(base, Type::F64));
    return true;
}

bool DecodeStrS(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* value = S(cache, field::rt(word));
    ir::Constant* base = X(cache, field::rn(word));
    Append(block, cache.builder->CreateStore(base, value));
    return true;
}

bool DecodeStrD(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* value = D(cache, field::rt(word));
    ir::Constant* base = X(cache, field::rn(word));
    Append(block, cache.builder->CreateStore(base, value));
    return true;
}

// SCVTF and UCVTF. The floating-point precision comes from ftype. The integer
// source is a fresh constant holding Xn's number, typed for the conversion's
// reading of it: S64/S32 for the signed forms, U64 for UCVTF from Xn (read as
// the unsigned register). UCVTF from Wn keeps S32: it is the only 32-bit type
// that reads the register at all (a U32 would read as the literal number), so
// it is exact for every value below 2^31.
bool DecodeScvtf(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    Type integer_type = field::sf(word) ? Type::S64 : Type::S32;
    if (field::conversion_unsigned(word) && field::sf(word)) {
        integer_type = Type::U64;
    }
    ir::Constant* source = cache.builder->CreateConstant(field::rn(word), integer_type);
    ir::Constant* destination = F(cache, word, field::rd(word));
    Append(block, cache.builder->CreateInstruction(Opcode::Convert, destination->type, {destination, source}));
    return true;
}

// FCVTZS and FCVTZU, rounding toward zero into Xd. The precision comes from
// ftype. The result is typed S64/S32 for both signednesses: the 64-bit
// saturating conversion exists only for S64, and an unsigned 64-bit type would
// saturate at 32 bits; the 32-bit forms convert identically whichever the sign.
bool DecodeFcvtzs(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    const Type result_type = field::sf(word) ? Type::S64 : Type::S32;
    ir::Constant* destination = X(cache, field::rd(word));
    ir::Constant* source = F(cache, word, field::rn(word));
    Append(block, cache.builder->CreateInstruction(Opcode::Convert, result_type, {destination, source}));
    return true;
}

}  // namespace tw::translator

#pragma once

// Internals shared by the translation driver and the per-family decoders:
// the constant cache, the handler signature, the decode table's row type and
// every handler the table names.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ir/ir.h"

namespace tw::translator {

// Interns the constants that recur within one translation: one constant per
// register of each view and one per U32 immediate 0 to 15. Created zeroed by
// the driver and passed by reference to every handler.
struct ConstantCache {
    ir::IRBuilder* builder = nullptr;
    ir::Constant* x_regs[32] = {};
    ir::Constant* s_regs[32] = {};
    ir::Constant* d_regs[32] = {};
    ir::Constant* q_regs[32] = {};
    ir::Constant* small_imms[16] = {};
};

// General register r as a U64 register constant (interned).
ir::Constant* X(ConstantCache& cache, uint32_t r);
// Vector register r viewed as Sn (F32), Dn (F64) or Vn.4S (V128:F32x4); interned.
ir::Constant* S(ConstantCache& cache, uint32_t r);
ir::Constant* D(ConstantCache& cache, uint32_t r);
ir::Constant* V(ConstantCache& cache, uint32_t r);
// A U32 immediate: interned when value is at most 15, created fresh otherwise.
// Values wider than 32 bits are kept whole in value_lo.
ir::Constant* I(ConstantCache& cache, uint64_t value);
// A fresh U64 immediate, never interned.
ir::Constant* Q(ConstantCache& cache, uint64_t value);

// Appends an instruction to the block right after its creation.
inline ir::Instruction* Append(ir::BasicBlock* block, ir::Instruction* instruction) {
    block->instructions.push_back(instruction);
    return instruction;
}

// Rd; Rn; Rm in one register view; opcode [Rd, Rn, Rm] of the given type.
using RegisterView = ir::Constant* (*)(ConstantCache&, uint32_t);
bool DecodeThreeRegister(ir::Opcode opcode, RegisterView view, ir::Type type, uint32_t word, ConstantCache& cache,
                         ir::BasicBlock* block);

// True when the word was translated (its instructions appended to the block);
// false when the handler rejects it, in which case it created nothing.
using Handler = bool (*)(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);

struct DecodeEntry {
    uint32_t mask;
    uint32_t value;
    ir::Opcode opcode;  // the row's principal IR opcode; informational only
    Handler handler;
};

// The decode table in matching order, and the index of the first row that a
// word matches (-1 when none does).
std::span<const DecodeEntry> DecodeTableRows();
int MatchDecodeRow(uint32_t word);

// Branches, calls, system instructions.
bool DecodeNop(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeRet(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeSvc(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeB(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeBl(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeBCond(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeCbz(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeCbnz(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);

// Integer arithmetic, logic, moves, bit-field shifts and address formation.
bool DecodeAddImm(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeSubImm(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeCmpImm(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeMovz(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeMovn(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeMovk(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeAdrp(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeSbfm(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeUbfm(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeAddReg(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeSubReg(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeAnd(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeOrr(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeEor(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeSubsReg(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeCmpReg(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeMadd(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeMsub(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);

// General-register loads and stores.
bool DecodeLdr(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeStr(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeLdrReg(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeStrReg(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeLdp(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeStp(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);

// Scalar floating point, including its loads, stores and conversions.
bool DecodeFmovReg(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFmovRegD(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFAbs(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFNeg(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFSqrt(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
template <ir::Opcode RoundingOpcode>
bool DecodeFrint(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFCsel(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFcvtSToD(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFcvtDToS(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFmovImm(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFaddS(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFsubS(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFmulS(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFaddD(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFsubD(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFmulD(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFdivD(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFCmp(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeLdrS(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeStrS(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeLdrD(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeStrD(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeScvtf(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFcvtzs(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);

// SIMD on whole vector registers and their lanes.
bool DecodeMovi4S(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFdup4S(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeInsS(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeUmovS(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);
bool DecodeFadd4S(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block);

// The five rounding instantiations are defined in decode_fp.cpp.
extern template bool DecodeFrint<ir::Opcode::FrintN>(uint32_t, uint64_t, ConstantCache&, ir::BasicBlock*);
extern template bool DecodeFrint<ir::Opcode::FrintP>(uint32_t, uint64_t, ConstantCache&, ir::BasicBlock*);
extern template bool DecodeFrint<ir::Opcode::FrintM>(uint32_t, uint64_t, ConstantCache&, ir::BasicBlock*);
extern template bool DecodeFrint<ir::Opcode::FrintZ>(uint32_t, uint64_t, ConstantCache&, ir::BasicBlock*);
extern template bool DecodeFrint<ir::Opcode::FrintA>(uint32_t, uint64_t, ConstantCache&, ir::BasicBlock*);

}  // namespace tw::translator

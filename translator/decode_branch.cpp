// Branches, calls, returns and system instructions.

#include "translator/decoder.h"
#include "translator/fields.h"

namespace tw::translator {

using ir::Opcode;
using ir::Type;

// A Void instruction with no operands is still appended, so the word leaves a trace in the block
// instead of vanishing.
bool DecodeNop(uint32_t, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    Append(block, cache.builder->CreateInstruction(Opcode::Nop, Type::Void, {}));
    return true;
}

bool DecodeRet(uint32_t, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    Append(block, cache.builder->CreateReturn());
    return true;
}

bool DecodeSvc(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    // The 16-bit immediate goes to the builder as a plain number; no constant is interned or
    // created here.
    Append(block, cache.builder->CreateSvc(field::imm16(word)));
    return true;
}

// The target is the guest address here; the driver turns it into a position.
bool DecodeB(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block) {
    // The signed offset is cast to unsigned so that a backward branch works by wrapping: pc 0x1000
    // with offset -8 gives 0xFF8.
    ir::Constant* target = Q(cache, pc + static_cast<uint64_t>(branch_offset26(word)));
    Append(block, cache.builder->CreateInstruction(Opcode::Branch, Type::Void, {target}));
    return true;
}

bool DecodeBl(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block) {
    // Same wrapping sum as in DecodeB, but the builder receives the address as a raw integer and
    // not as a Q constant.
    Append(block, cache.builder->CreateCall(pc + static_cast<uint64_t>(branch_offset26(word))));
    return true;
}

bool DecodeBCond(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block) {
    // The condition is looked up before the target and becomes operand 0, so the guest address is
    // operand 1 here, whereas DecodeB has it as operand 0.
    ir::Constant* condition = I(cache, field::cond(word));
    ir::Constant* target = Q(cache, pc + static_cast<uint64_t>(branch_offset19(word)));
    Append(block, cache.builder->CreateInstruction(Opcode::CondBranch, Type::Void, {condition, target}));
    return true;
}

// CBZ and CBNZ record neither their target nor their sense.
bool DecodeCbz(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    Append(block, cache.builder->CreateCondBranch(X(cache, field::rt(word)), nullptr, nullptr));
    return true;
}

bool DecodeCbnz(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    Append(block, cache.builder->CreateCondBranch(X(cache, field::rt(word)), nullptr, nullptr));
    return true;
}

}  // namespace tw::translator

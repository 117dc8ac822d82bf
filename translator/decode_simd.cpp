// SIMD on whole vector registers (4S view) and their 32-bit lanes.

#include "translator/decoder.h"
#include "translator/fields.h"

namespace tw::translator {

using ir::Opcode;

// FMOV Vd.4S, #imm: all four lanes hold the expanded immediate.
bool DecodeMovi4S(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* destination = V(cache, field::rd(word));
    const uint64_t lane = expand_fp_imm8(field::simd_imm8(word));
    const uint64_t two_lanes = (lane << 32) | lane;
    ir::Constant* immediate = cache.builder->CreateConstant(two_lanes, two_lanes, ir::kV128F32x4);
    Append(block, cache.builder->CreateMov(destination, immediate));
    return true;
}

// DUP Vd.4S, Vn.S[i]: the row admits sources 0 to 7 only, and the lane index
// is not modelled (lane 0 is broadcast).
bool DecodeFdup4S(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* destination = V(cache, field::rd(word));
    ir::Constant* source = S(cache, field::dup_source(word));
    Append(block, cache.builder->CreateBroadcast(destination, source));
    return true;
}

bool DecodeInsS(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* destination = V(cache, field::rd(word));
    ir::Constant* lane = I(cache, field::s_lane(word));
    ir::Constant* source = S(cache, field::rn(word));
    Append(block, cache.builder->CreateInsertLane(destination, lane, source));
    return true;
}

bool DecodeUmovS(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* destination = X(cache, field::rd(word));
    ir::Constant* source = V(cache, field::rn(word));
    ir::Constant* lane = I(cache, field::s_lane(word));
    Append(block, cache.builder->CreateExtractLane(destination, source, lane));
    return true;
}

bool DecodeFadd4S(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    return DecodeThreeRegister(Opcode::Add, V, ir::kV128F32x4, word, cache, block);
}

}  // namespace tw::translator

// General-register loads and stores. Offsets of the single-register forms and
// writeback are not modelled; the pair forms compute both addresses.

#include "translator/decoder.h"
#include "translator/fields.h"

namespace tw::translator {

using ir::Type;

namespace {

// Indexed by the two-bit size field, the log2 of the access width in bytes, so the order of the
// entries matters: size 2 is a 4-byte load and selects U32.
constexpr Type kLoadTypeBySize[4] = {Type::U8, Type::U16, Type::U32, Type::U64};

// Byte offset of a 64-bit pair: imm7 scaled by the register size.
uint64_t PairOffset(uint32_t word) { return static_cast<uint64_t>(sign_extend<7>(field::imm7(word))) * 8; }

}  // namespace

bool DecodeLdr(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* base = X(cache, field::rn(word));
    Append(block, cache.builder->CreateLoad(base, kLoadTypeBySize[field::size(word)]));
    return true;
}

bool DecodeStr(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    // The stored value is looked up before the base, while CreateStore takes the base first.
    ir::Constant* value = X(cache, field::rt(word));
    ir::Constant* base = X(cache, field::rn(word));
    Append(block, cache.builder->CreateStore(base, value));
    return true;
}

bool DecodeLdrReg(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* index = X(cache, field::rm(word));
    ir::Constant* base = X(cache, field::rn(word));
    // Base plus index becomes an instruction of its own, appended ahead of the load that uses its
    // result as the address.
    ir::Instruction* address = Append(block, cache.builder->CreateAdd(base, index));
    Append(block, cache.builder->CreateLoad(address, Type::U64));
    return true;
}

bool DecodeStrReg(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* index = X(cache, field::rm(word));
    ir::Constant* base = X(cache, field::rn(word));
    ir::Instruction* address = Append(block, cache.builder->CreateAdd(base, index));
    // Looked up only after the address has been appended, unlike in DecodeStr, where the value
    // comes first.
    ir::Constant* value = X(cache, field::rt(word));
    Append(block, cache.builder->CreateStore(address, value));
    return true;
}

bool DecodeLdp(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    // A negative offset is held as its unsigned 64-bit wrap: imm7 0x7F is -1, scaled to -8, or
    // 0xFFFFFFFFFFFFFFF8. Adding 8 for the second slot then wraps to 0, as intended for a pair
    // that straddles the base.
    const uint64_t offset = PairOffset(word);
    ir::Constant* base = X(cache, field::rn(word));
    ir::Constant* first_offset = Q(cache, offset);
    ir::Instruction* first_address = Append(block, cache.builder->CreateAdd(base, first_offset));
    Append(block, cache.builder->CreateLoad(first_address, Type::U64));
    ir::Constant* second_offset = Q(cache, offset + 8);
    // The second address is built from the base again, not from first_address, so its offset must
    // already include the extra 8 bytes.
    ir::Instruction* second_address = Append(block, cache.builder->CreateAdd(base, second_offset));
    Append(block, cache.builder->CreateLoad(second_address, Type::U64));
    return true;
}

bool DecodeStp(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    const uint64_t offset = PairOffset(word);
    ir::Constant* base = X(cache, field::rn(word));
    ir::Constant* first_offset = Q(cache, offset);
    ir::Instruction* first_address = Append(block, cache.builder->CreateAdd(base, first_offset));
    // Address, value and store are emitted for Rt before anything for Rt2 is looked up. Rt goes to
    // the lower address and Rt2 to the one 8 bytes above; grouping the lookups would change the
    // value ids.
    ir::Constant* first_value = X(cache, field::rt(word));
    Append(block, cache.builder->CreateStore(first_address, first_value));
    ir::Constant* second_offset = Q(cache, offset + 8);
    ir::Instruction* second_address = Append(block, cache.builder->CreateAdd(base, second_offset));
    ir::Constant* second_value = X(cache, field::rt2(word));
    Append(block, cache.builder->CreateStore(second_address, second_value));
    return true;
}

}  // namespace tw::translator

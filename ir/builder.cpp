/*
 * Builds IR values inside chunked storage and keeps them in creation order. The Create methods
 * construct a value in the pool, fill it in, then hand it to Adopt, which numbers it and makes the
 * builder its owner. The pointers returned to callers are therefore borrowed and end with the
 * builder. Operand lists hold plain pointers to values and own nothing.
 */
#include "ir/ir.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

namespace tw::ir {

namespace {

// A null operand gives Void instead of a crash; the null itself is still stored in the operand
// list.
Type TypeOf(const Value* value) { return value != nullptr ? value->type : Type::Void; }

}  // namespace

// Runs the destructor but frees nothing: the bytes lie somewhere inside a pool chunk, which is
// released as a whole.
void ValueDeleter::operator()(Value* value) const noexcept {
    if (value != nullptr) value->~Value();
}

IRBuilder::~IRBuilder() {
    // First created, first destroyed; the pool's storage goes after them.
    for (OwnedValue& value : values) {
        value.reset();
    }
}

// Hands out storage by moving next_ forward through the current chunk. The padding lifts next_ to
// the next multiple of the alignment: an address ending in 12 with alignment 8 gets 4 bytes, one
// already aligned gets 0.
void* IRBuilder::ValuePool::allocate(std::size_t size, std::size_t alignment) {
    constexpr std::size_t kLargestChunk = std::size_t{1} << 20;
    // Alignments are powers of two: the padding is a mask, not a division.
    std::size_t padding = (0 - reinterpret_cast<std::uintptr_t>(next_)) & (alignment - 1);
    // The null test covers the first call, when there is no chunk yet. When a chunk is too short,
    // its unused tail is given up and earlier values stay where they are.
    if (next_ == nullptr || padding + size > remaining_) {
        // Chunks grow from one page to a megabyte: small translations stay
        // small, large ones take few chunks. A chunk start suits every value type.
        const std::size_t chunk_size = std::max(next_chunk_size_, size);
        chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(chunk_size));
        // The cursor moves only after the chunk is stored, so a failed allocation leaves the
        // previous chunk usable.
        next_ = chunks_.back().get();
        remaining_ = chunk_size;
        padding = 0;
        // Doubles the planned size, not the size just used, so one oversized request doesn't
        // inflate later chunks. After 512 KiB comes 1 MiB, and it stays there.
        next_chunk_size_ = std::min(next_chunk_size_ * 2, kLargestChunk);
    }
    void* storage = next_ + padding;
    next_ += padding + size;
    remaining_ -= padding + size;
    return storage;
}

// The result has no owner yet; the caller must guard or adopt it before anything that can throw,
// or its destructor never runs.
template <typename T>
T* IRBuilder::NewValue() {
    return ::new (pool_.allocate(sizeof(T), alignof(T))) T();
}

template <typename T>
T* IRBuilder::Adopt(T* value) {
    // Owned from here on: if growing the list fails, the value is destroyed
    // and the failure propagates; the id stays consumed.
    OwnedValue owned(value);
    value->id = next_id++;
    values.push_back(std::move(owned));
    // Still valid after the list grows, since growing moves the owners and not the values in their
    // chunks.
    return value;
}

Instruction* IRBuilder::CreateInstruction(Opcode opcode, Type type, OperandList operands) {
    auto* instruction = NewValue<Instruction>();
    // Filling the operands may allocate and throw; until Adopt takes over, the guard sees that the
    // instruction is destroyed.
    OwnedValue guard(instruction);
    instruction->type = type;
    instruction->opcode = opcode;
    instruction->operands = std::move(operands);
    // release gives back a base pointer, hence the cast. Adopt wraps it again at once, before its
    // own list can fail to grow.
    return Adopt(static_cast<Instruction*>(guard.release()));
}

Instruction* IRBuilder::CreateWithOperands(Opcode opcode, Type type, std::initializer_list<Value*> operands) {
    auto* instruction = NewValue<Instruction>();
    OwnedValue guard(instruction);
    instruction->type = type;
    instruction->opcode = opcode;
    // Appended in place: the fixed forms fit the inline list, so no
    // temporary list is built and moved.
    for (Value* operand : operands) instruction->operands.push_back(operand);
    return Adopt(static_cast<Instruction*>(guard.release()));
}

Constant* IRBuilder::CreateConstant(uint64_t value, Type type) { return CreateConstant(value, 0, type); }

Constant* IRBuilder::CreateConstant(uint64_t lo, uint64_t hi, Type type) {
    auto* constant = NewValue<Constant>();
    // Plain field writes can't throw, so no guard is needed before Adopt.
    constant->type = type;
    constant->value_lo = lo;
    constant->value_hi = hi;
    return Adopt(constant);
}

// The two-operand forms carry no destination operand: the instruction itself is the result, typed
// after the first operand. The type of the second is not compared with it.
Instruction* IRBuilder::CreateAdd(Value* a, Value* b) { return CreateWithOperands(Opcode::Add, TypeOf(a), {a, b}); }
Instruction* IRBuilder::CreateSub(Value* a, Value* b) { return CreateWithOperands(Opcode::Sub, TypeOf(a), {a, b}); }
Instruction* IRBuilder::CreateAnd(Value* a, Value* b) { return CreateWithOperands(Opcode::And, TypeOf(a), {a, b}); }
Instruction* IRBuilder::CreateOr(Value* a, Value* b) { return CreateWithOperands(Opcode::Or, TypeOf(a), {a, b}); }
Instruction* IRBuilder::CreateXor(Value* a, Value* b) { return CreateWithOperands(Opcode::Xor, TypeOf(a), {a, b}); }
Instruction* IRBuilder::CreateShl(Value* a, Value* b) { return CreateWithOperands(Opcode::Shl, TypeOf(a), {a, b}); }
Instruction* IRBuilder::CreateShr(Value* a, Value* b) { return CreateWithOperands(Opcode::Shr, TypeOf(a), {a, b}); }
Instruction* IRBuilder::CreateSar(Value* a, Value* b) { return CreateWithOperands(Opcode::Sar, TypeOf(a), {a, b}); }
Instruction* IRBuilder::CreateMul(Value* a, Value* b) { return CreateWithOperands(Opcode::Mul, TypeOf(a), {a, b}); }

// From here to CreateBroadcast, operand 0 is the destination and operand 1 the source, and the
// destination sets the type.
Instruction* IRBuilder::CreateMov(Value* dest, Value* source) {
    return CreateWithOperands(Opcode::Mov, TypeOf(dest), {dest, source});
}
Instruction* IRBuilder::CreateNeg(Value* dest, Value* source) {
    return CreateWithOperands(Opcode::Neg, TypeOf(dest), {dest, source});
}
Instruction* IRBuilder::CreateAbs(Value* dest, Value* source) {
    return CreateWithOperands(Opcode::Abs, TypeOf(dest), {dest, source});
}
Instruction* IRBuilder::CreateSqrt(Value* dest, Value* source) {
    return CreateWithOperands(Opcode::Sqrt, TypeOf(dest), {dest, source});
}
Instruction* IRBuilder::CreateFrintN(Value* dest, Value* source) {
    return CreateWithOperands(Opcode::FrintN, TypeOf(dest), {dest, source});
}
Instruction* IRBuilder::CreateFrintP(Value* dest, Value* source) {
    return CreateWithOperands(Opcode::FrintP, TypeOf(dest), {dest, source});
}
Instruction* IRBuilder::CreateFrintM(Value* dest, Value* source) {
    return CreateWithOperands(Opcode::FrintM, TypeOf(dest), {dest, source});
}
Instruction* IRBuilder::CreateFrintZ(Value* dest, Value* source) {
    return CreateWithOperands(Opcode::FrintZ, TypeOf(dest), {dest, source});
}
Instruction* IRBuilder::CreateFrintA(Value* dest, Value* source) {
    return CreateWithOperands(Opcode::FrintA, TypeOf(dest), {dest, source});
}
Instruction* IRBuilder::CreateBroadcast(Value* dest, Value* source) {
    return CreateWithOperands(Opcode::Broadcast, TypeOf(dest), {dest, source});
}

Instruction* IRBuilder::CreateNot(Value* a) { return CreateWithOperands(Opcode::Not, TypeOf(a), {a}); }

// The caller names the type because the address operand doesn't tell what is read through it.
Instruction* IRBuilder::CreateLoad(Value* address, Type type) {
    return CreateWithOperands(Opcode::Load, type, {address});
}

Instruction* IRBuilder::CreateCast(Value* a, Type type) { return CreateWithOperands(Opcode::Cast, type, {a}); }

Instruction* IRBuilder::CreateStore(Value* address, Value* value) {
    return CreateWithOperands(Opcode::Store, Type::Void, {address, value});
}

Instruction* IRBuilder::CreateSelect(Value* dest, Value* cond, Value* if_true, Value* if_false) {
    return CreateWithOperands(Opcode::Select, TypeOf(dest), {dest, cond, if_true, if_false});
}

// The lane comes before the source here but after it in CreateExtractLane, so code reading
// operands by index must tell the two apart.
Instruction* IRBuilder::CreateInsertLane(Value* dest, Value* lane, Value* source) {
    return CreateWithOperands(Opcode::InsertLane, TypeOf(dest), {dest, lane, source});
}

Instruction* IRBuilder::CreateExtractLane(Value* dest, Value* source, Value* lane) {
    // Typed U32 whatever the destination's type is, unlike the other forms with a destination.
    return CreateWithOperands(Opcode::ExtractLane, Type::U32, {dest, source, lane});
}

Instruction* IRBuilder::CreateIndirectBranch(Value* target) {
    return CreateWithOperands(Opcode::IndirectBranch, Type::Void, {target});
}

// Both blocks are ignored and only the condition is stored. With one operand, ClassifyBranch
// reports RegisterTest.
Instruction* IRBuilder::CreateCondBranch(Value* cond, BasicBlock* /*taken*/, BasicBlock* /*not_taken*/) {
    return CreateWithOperands(Opcode::CondBranch, Type::Void, {cond});
}

// The block is not recorded; the empty operand list is what makes ClassifyBranch report Block.
Instruction* IRBuilder::CreateBranch(BasicBlock* /*block*/) {
    return CreateWithOperands(Opcode::Branch, Type::Void, {});
}

Instruction* IRBuilder::CreateReturn() { return CreateWithOperands(Opcode::Return, Type::Void, {}); }

Instruction* IRBuilder::CreateCall(uint64_t target) {
    // The constant is a value of its own and takes the id before the call's: if the next id is 7,
    // the constant gets 7 and the call 8.
    Constant* target_constant = CreateConstant(target, Type::U32);
    return CreateWithOperands(Opcode::Call, Type::Void, {target_constant});
}

Instruction* IRBuilder::CreateSvc(uint64_t number) {
    Constant* number_constant = CreateConstant(number, Type::U32);
    return CreateWithOperands(Opcode::Svc, Type::Void, {number_constant});
}

}  // namespace tw::ir

// The pooled IR builder must keep the builder's contract (ids, lifetime,
// alignment), and the value kind checks must agree with dynamic_cast.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ir/ir.h"

namespace {

// Enough values to span many pool chunks, of both kinds and with operand
// lists both inline and on the heap: ids stay 1, 2, 3 ... in creation order,
// every value keeps its contents, no two overlap, and each is aligned for its
// type.
TEST(PooledBuilder, ManyValuesKeepIdsContentsAndAlignment) {
    tw::ir::IRBuilder builder;
    std::vector<tw::ir::Value*> created;
    tw::ir::Constant* reg = builder.CreateConstant(3, tw::ir::Type::U64);
    created.push_back(reg);
    for (uint64_t index = 0; index < 200000; ++index) {
        tw::ir::Constant* immediate = builder.CreateConstant(index, index * 3, tw::ir::Type::U32);
        created.push_back(immediate);
        if (index % 1000 == 0) {
            // Six operands: the list lives on the heap and is released with the builder.
            created.push_back(builder.CreateInstruction(tw::ir::Opcode::Call, tw::ir::Type::Void,
                                                        {reg, immediate, reg, immediate, reg, immediate}));
        } else {
            created.push_back(builder.CreateAdd(reg, immediate));
        }
    }
    ASSERT_EQ(builder.values.size(), created.size());
    ASSERT_EQ(builder.next_id, created.size() + 1);
    for (size_t index = 0; index < created.size(); ++index) {
        tw::ir::Value* value = created[index];
        ASSERT_EQ(builder.values[index].get(), value);
        ASSERT_EQ(value->id, index + 1);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(value) % alignof(tw::ir::Instruction), 0u);
        if (auto* constant = dynamic_cast<tw::ir::Constant*>(value); constant != nullptr && index > 0) {
            const uint64_t number = (index - 1) / 2;
            ASSERT_EQ(constant->value_lo, number);
            ASSERT_EQ(constant->value_hi, number * 3);
        } else if (auto* instruction = dynamic_cast<tw::ir::Instruction*>(value)) {
            ASSERT_EQ(instruction->operands[0], reg);
            ASSERT_EQ(instruction->operands[1], created[index - 1]);
        }
    }
    // Distinct, non-overlapping storage: sorted addresses at least one object apart.
    std::vector<std::uintptr_t> addresses;
    for (tw::ir::Value* value : created) addresses.push_back(reinterpret_cast<std::uintptr_t>(value));
    std::sort(addresses.begin(), addresses.end());
    for (size_t index = 1; index < addresses.size(); ++index) {
        ASSERT_GE(addresses[index] - addresses[index - 1], sizeof(tw::ir::Constant));
    }
}

// Releasing a value through the list (what a consumer may do) runs its
// destructor once and leaves the others intact; the builder's end then
// releases the rest. A sanitizer build checks that nothing leaks or is freed
// twice.
TEST(PooledBuilder, ValuesReleasedEarlyAndLateAreDestroyedOnce) {
    tw::ir::IRBuilder builder;
    tw::ir::Constant* reg = builder.CreateConstant(1, tw::ir::Type::U64);
    tw::ir::OperandList long_list;
    for (int index = 0; index < 9; ++index) long_list.push_back(reg);
    builder.CreateInstruction(tw::ir::Opcode::Call, tw::ir::Type::Void, long_list);
    builder.CreateInstruction(tw::ir::Opcode::Call, tw::ir::Type::Void, long_list);
    builder.values[1].reset();
    EXPECT_EQ(builder.values[1].get(), nullptr);
    EXPECT_EQ(builder.values[2]->id, 3u);
    EXPECT_EQ(static_cast<tw::ir::Instruction*>(builder.values[2].get())->operands.size(), 9u);
}

// ---------------------------------------------------------------------------
// Value kind checks

// A class derived outside the IR takes the dynamic_cast road.
class TaggedConstant : public tw::ir::Constant {};
class TaggedInstruction : public tw::ir::Instruction {};

TEST(ValueKindChecks, AgreeWithDynamicCastForEveryClass) {
    tw::ir::Constant constant;
    tw::ir::Instruction instruction;
    TaggedConstant tagged_constant;
    TaggedInstruction tagged_instruction;
    const tw::ir::Value* values[] = {&constant, &instruction, &tagged_constant, &tagged_instruction, nullptr};
    for (const tw::ir::Value* value : values) {
        EXPECT_EQ(tw::ir::CastToConstant(value), dynamic_cast<const tw::ir::Constant*>(value));
        EXPECT_EQ(tw::ir::CastToInstruction(value), dynamic_cast<const tw::ir::Instruction*>(value));
    }
    EXPECT_EQ(tw::ir::CastToConstant(&tagged_constant), &tagged_constant);
    EXPECT_EQ(tw::ir::CastToInstruction(&tagged_constant), nullptr);
}

}  // namespace

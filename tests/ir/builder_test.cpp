/*
 * Checks the calls that create IR values and the operand list that instructions carry.
 * Table-driven suites cover the two-operand forms, the remaining dedicated forms and the forms
 * that take an immediate, and plain tests after them cover id order, null operands, lifetime, list
 * growth and object size. A test that checks ids starts with a fresh IRBuilder, whose ids begin at
 * 1, so the expected ids are literal numbers. Creating one more value ahead of the call under test
 * shifts those numbers and the indexes into builder.values.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ir/ir.h"

namespace tw::ir {
namespace {

using BinaryForm = Instruction* (IRBuilder::*)(Value*, Value*);

// One row: a creation method held as a member pointer and the opcode it must produce. Forms such
// as Neg and Sqrt fit here too, because their methods take two values like Add does.
struct BinaryCase {
    const char* name;
    BinaryForm create;
    Opcode opcode;
};

class BinaryFormTest : public ::testing::TestWithParam<BinaryCase> {};

// Every two-operand form: operands exactly [first, second], result type a copy
// of the first operand's 16-bit type, lane kind included.
TEST_P(BinaryFormTest, OperandsAndTypeOfFirst) {
    const BinaryCase& c = GetParam();
    IRBuilder builder;
    // The first operand is a vector with lanes and the second a plain U64, so a result type taken
    // from the wrong operand, or one that lost its lane kind, fails the type check below.
    Constant* first = builder.CreateConstant(3, kV128F32x4);
    Constant* second = builder.CreateConstant(4, Type::U64);
    // The parentheses are required, since a call binds tighter than the .* operator.
    Instruction* instruction = (builder.*c.create)(first, second);
    EXPECT_EQ(instruction->opcode, c.opcode);
    EXPECT_EQ(instruction->type, kV128F32x4);
    EXPECT_EQ(instruction->operands, (std::vector<Value*>{first, second}));
    // The two constants took ids 1 and 2, so the instruction gets 3 and the next free id is 4.
    EXPECT_EQ(instruction->id, 3u);
    EXPECT_EQ(builder.next_id, 4u);
    // An ASSERT rather than an EXPECT, because the next line indexes element 2.
    ASSERT_EQ(builder.values.size(), 3u);
    EXPECT_EQ(builder.values[2].get(), instruction);

    // A scalar first operand gives a scalar result, whatever the second is.
    Instruction* scalar = (builder.*c.create)(second, first);
    EXPECT_EQ(scalar->type, Type::U64);
}

// Builds a row from one word: Add becomes the label "Add", the method CreateAdd and the enumerator
// Opcode::Add. It works just for opcodes whose creation method carries the same name.
#define BINARY_CASE(name) BinaryCase{#name, &IRBuilder::Create##name, Opcode::name}

// The lambda turns the row's name into the test name, which gtest requires to be unique within the
// suite and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    AllTwoOperandForms, BinaryFormTest,
    ::testing::Values(BINARY_CASE(Add), BINARY_CASE(Sub), BINARY_CASE(And), BINARY_CASE(Or), BINARY_CASE(Xor),
                      BINARY_CASE(Shl), BINARY_CASE(Shr), BINARY_CASE(Sar), BINARY_CASE(Mul), BINARY_CASE(Mov),
                      BINARY_CASE(Neg), BINARY_CASE(Abs), BINARY_CASE(Sqrt), BINARY_CASE(FrintN),
                      BINARY_CASE(FrintP), BINARY_CASE(FrintM), BINARY_CASE(FrintZ), BINARY_CASE(FrintA),
                      BINARY_CASE(Broadcast)),
    [](const ::testing::TestParamInfo<BinaryCase>& info) { return std::string(info.param.name); });

#undef BINARY_CASE

// Three fixed operand values a, b, c (ids 1..3) and a block, passed to each
// remaining dedicated form.
struct Operands {
    // The test body gives a, b, c and d four different types, so an expected result type points to
    // the one operand it can have been copied from.
    Value* a;
    Value* b;
    Value* c;
    // The U64 value, which the rows pass as address, branch target or condition.
    Value* d;
    // Handed to the branch forms to show that a block does not end up among the operands.
    BasicBlock* block;
};

// One row for a form whose signature differs from the two-operand ones. The expected operands are
// given as indexes, since the values do not exist until the test body runs.
struct OtherCase {
    const char* name;
    // A plain function pointer. The lambdas in the table convert to it because they capture
    // nothing, so a row must take what it needs from the two parameters.
    Instruction* (*create)(IRBuilder&, const Operands&);
    Opcode opcode;
    Type type;
    std::vector<int> operand_indices;  // 0..3 = a..d
};

class OtherFormTest : public ::testing::TestWithParam<OtherCase> {};

TEST_P(OtherFormTest, OpcodeOperandsAndResultType) {
    const OtherCase& c = GetParam();
    IRBuilder builder;
    BasicBlock block;
    // Elements of a braced initializer are evaluated left to right, so a to d get ids 1 to 4 in
    // that order.
    Operands operands{builder.CreateConstant(1, kV128F32x4), builder.CreateConstant(2, Type::U32),
                      builder.CreateConstant(3, Type::F32), builder.CreateConstant(4, Type::U64), &block};
    // The order here gives operand_indices its meaning: {3, 0} stands for d, then a.
    Value* const all[] = {operands.a, operands.b, operands.c, operands.d};
    Instruction* instruction = c.create(builder, operands);
    EXPECT_EQ(instruction->opcode, c.opcode);
    EXPECT_EQ(instruction->type, c.type);
    // Four constants came first, and the block is not made by the builder and uses no id, so a
    // form that creates a single value gets id 5.
    EXPECT_EQ(instruction->id, 5u);
    std::vector<Value*> expected;
    for (int index : c.operand_indices) {
        expected.push_back(all[index]);
    }
    // Order and repeats count in this comparison: {1, 1, 2} demands b twice and then c.
    EXPECT_EQ(instruction->operands, expected);
    EXPECT_EQ(builder.values.back().get(), instruction);
}

// Where a form takes its result type as an argument, the row asks for a type that none of a to d
// has, such as S16 for Load or F64 for Cast. Select expects F32, which belongs to c alone, its
// first argument.
INSTANTIATE_TEST_SUITE_P(
    RemainingDedicatedForms, OtherFormTest,
    ::testing::Values(
        OtherCase{"Not", [](IRBuilder& b, const Operands& o) { return b.CreateNot(o.a); }, Opcode::Not, kV128F32x4,
                  {0}},
        OtherCase{"Load", [](IRBuilder& b, const Operands& o) { return b.CreateLoad(o.d, Type::S16); }, Opcode::Load,
                  Type::S16, {3}},
        OtherCase{"Cast", [](IRBuilder& b, const Operands& o) { return b.CreateCast(o.b, Type::F64); }, Opcode::Cast,
                  Type::F64, {1}},
        OtherCase{"Store", [](IRBuilder& b, const Operands& o) { return b.CreateStore(o.d, o.a); }, Opcode::Store,
                  Type::Void, {3, 0}},
        OtherCase{"Select",
                  [](IRBuilder& b, const Operands& o) { return b.CreateSelect(o.c, o.b, o.a, o.d); },
                  Opcode::Select, Type::F32, {2, 1, 0, 3}},
        OtherCase{"InsertLaneKeepsLanes",
                  [](IRBuilder& b, const Operands& o) { return b.CreateInsertLane(o.a, o.b, o.c); },
                  Opcode::InsertLane, kV128F32x4, {0, 1, 2}},
        OtherCase{"ExtractLaneIsPlainU32",
                  [](IRBuilder& b, const Operands& o) { return b.CreateExtractLane(o.d, o.a, o.b); },
                  Opcode::ExtractLane, Type::U32, {3, 0, 1}},
        OtherCase{"IndirectBranch", [](IRBuilder& b, const Operands& o) { return b.CreateIndirectBranch(o.d); },
                  Opcode::IndirectBranch, Type::Void, {3}},
        OtherCase{"CondBranchIgnoresBlocks",
                  [](IRBuilder& b, const Operands& o) { return b.CreateCondBranch(o.d, o.block, o.block); },
                  Opcode::CondBranch, Type::Void, {3}},
        OtherCase{"CondBranchWithoutBlocks",
                  [](IRBuilder& b, const Operands& o) { return b.CreateCondBranch(o.d, nullptr, nullptr); },
                  Opcode::CondBranch, Type::Void, {3}},
        OtherCase{"BranchIgnoresBlock", [](IRBuilder& b, const Operands& o) { return b.CreateBranch(o.block); },
                  Opcode::Branch, Type::Void, {}},
        OtherCase{"Return", [](IRBuilder& b, const Operands&) { return b.CreateReturn(); }, Opcode::Return,
                  Type::Void, {}},
        OtherCase{"GeneralFormTakesOperandsAsGiven",
                  [](IRBuilder& b, const Operands& o) {
                      // The repeated operand must stay repeated, and the result type is the one
                      // passed in, not derived from an operand.
                      return b.CreateInstruction(Opcode::Compare, Type::U32, {o.b, o.b, o.c});
                  },
                  Opcode::Compare, Type::U32, {1, 1, 2}},
        OtherCase{"GeneralFormWithoutOperands",
                  [](IRBuilder& b, const Operands&) { return b.CreateInstruction(Opcode::Nop, Type::Void, {}); },
                  Opcode::Nop, Type::Void, {}}),
    [](const ::testing::TestParamInfo<OtherCase>& info) { return std::string(info.param.name); });

// One row for a form that takes a raw number and wraps it in a constant itself.
struct ImmediateCase {
    const char* name;
    Instruction* (IRBuilder::*create)(uint64_t);
    Opcode opcode;
    // The Call row uses 0x7100001234, which needs 39 bits. Cut to 32 bits it would read back as
    // 0x1234 and fail the check.
    uint64_t immediate;
};

class ImmediateFormTest : public ::testing::TestWithParam<ImmediateCase> {};

// Call and Svc create their U32 constant first, then the instruction.
TEST_P(ImmediateFormTest, ConstantFirstThenInstruction) {
    const ImmediateCase& c = GetParam();
    IRBuilder builder;
    Instruction* instruction = (builder.*c.create)(c.immediate);
    ASSERT_EQ(builder.values.size(), 2u);
    // The values list holds base pointers, so the cast proves that the first entry is a constant.
    // The ASSERT after it stops the test before a null pointer is used.
    auto* constant = dynamic_cast<Constant*>(builder.values[0].get());
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->id, 1u);
    EXPECT_EQ(constant->type, Type::U32);
    EXPECT_EQ(constant->value_lo, c.immediate);  // stored whole, even past 32 bits
    EXPECT_EQ(constant->value_hi, 0u);
    EXPECT_EQ(builder.values[1].get(), instruction);
    EXPECT_EQ(instruction->id, 2u);
    EXPECT_EQ(instruction->opcode, c.opcode);
    EXPECT_EQ(instruction->type, Type::Void);
    // Compares pointers: the operand must be the very constant stored in slot 0, not an equal
    // copy.
    EXPECT_EQ(instruction->operands, (std::vector<Value*>{constant}));
    EXPECT_EQ(builder.next_id, 3u);
}

INSTANTIATE_TEST_SUITE_P(CallAndSvc, ImmediateFormTest,
                         ::testing::Values(ImmediateCase{"Call", &IRBuilder::CreateCall, Opcode::Call, 0x7100001234},
                                           ImmediateCase{"Svc", &IRBuilder::CreateSvc, Opcode::Svc, 0x26}),
                         [](const ::testing::TestParamInfo<ImmediateCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(IRBuilder, IdsFollowCreationOrderAcrossConstantsAndInstructions) {
    IRBuilder builder;
    EXPECT_EQ(builder.next_id, 1u);
    Constant* first = builder.CreateConstant(7, Type::U64);
    Constant* wide = builder.CreateConstant(0x1111, 0x2222, kV128F32x4);
    Instruction* unplaced = builder.CreateAdd(first, first);  // never put in a block
    // Uses two ids, 4 for the constant that holds 0x10 and 5 for the instruction, which is why the
    // last constant below gets 6.
    Instruction* call = builder.CreateCall(0x10);
    Constant* last = builder.CreateConstant(9, Type::U32);

    EXPECT_EQ(first->id, 1u);
    EXPECT_EQ(first->value_lo, 7u);
    EXPECT_EQ(first->value_hi, 0u);
    EXPECT_EQ(wide->id, 2u);
    EXPECT_EQ(wide->value_lo, 0x1111u);
    EXPECT_EQ(wide->value_hi, 0x2222u);
    EXPECT_EQ(wide->type, kV128F32x4);
    EXPECT_EQ(unplaced->id, 3u);
    EXPECT_EQ(call->id, 5u);
    EXPECT_EQ(last->id, 6u);
    ASSERT_EQ(builder.values.size(), 6u);
    // Slot and id stay one apart, so the value with id n sits at values[n - 1]. The constant made
    // inside CreateCall is covered here as well.
    for (std::size_t index = 0; index < builder.values.size(); ++index) {
        EXPECT_EQ(builder.values[index]->id, index + 1);
    }
    EXPECT_EQ(builder.values[2].get(), unplaced);
}

TEST(IRBuilder, NullOperandsAreAcceptedAsGiven) {
    IRBuilder builder;
    Constant* constant = builder.CreateConstant(1, Type::U32);
    // With no first operand there is no type to copy, and the result falls back to Void. A null
    // second operand, tried next, leaves the type alone.
    Instruction* null_first = builder.CreateAdd(nullptr, constant);
    EXPECT_EQ(null_first->type, Type::Void);
    EXPECT_EQ(null_first->operands, (std::vector<Value*>{nullptr, constant}));
    Instruction* null_second = builder.CreateMov(constant, nullptr);
    EXPECT_EQ(null_second->type, Type::U32);
    EXPECT_EQ(null_second->operands, (std::vector<Value*>{constant, nullptr}));
    // The braces must give a list of one null entry, not an empty list, hence the size check.
    Instruction* general = builder.CreateInstruction(Opcode::Branch, Type::Void, {nullptr});
    EXPECT_EQ(general->operands.size(), 1u);
    EXPECT_EQ(general->operands[0], nullptr);
}

// Nine operands exceed the inline capacity, so this also passes through the list's heap storage.
// The constants take ids 1 to 9 and the instruction 10.
TEST(IRBuilder, GeneralFormTakesAVectorOfAnyLength) {
    IRBuilder builder;
    std::vector<Value*> operands;
    for (int index = 0; index < 9; ++index) {
        operands.push_back(builder.CreateConstant(index, Type::U32));
    }
    Instruction* instruction = builder.CreateInstruction(Opcode::Undefined, Type::Void, operands);
    EXPECT_EQ(instruction->operands, operands);
    EXPECT_EQ(instruction->id, 10u);
}

TEST(IRBuilder, ValuesOutliveTheModuleThatListsThem) {
    IRBuilder builder;
    Instruction* add = nullptr;
    Constant* constant = builder.CreateConstant(5, Type::U64);
    {
        Module module;
        auto function = std::make_unique<Function>();
        auto block = std::make_unique<BasicBlock>();
        add = builder.CreateAdd(constant, constant);
        block->instructions.push_back(add);
        // The raw pointer has to be taken before the move on the next line, which leaves the
        // unique_ptr null. The function below is added in the same order.
        function->blocks.push_back(block.get());
        function->owned_blocks.push_back(std::move(block));
        module.functions.push_back(function.get());
        module.owned_functions.push_back(std::move(function));
        EXPECT_TRUE(module.verify());
    }
    // The module is gone; its values belong to the builder and stay valid.
    EXPECT_EQ(add->operands, (std::vector<Value*>{constant, constant}));
    EXPECT_EQ(constant->value_lo, 5u);
}

// ---------------------------------------------------------------------------
// The operand list

TEST(OperandList, StaysInsideTheInstructionUpToItsInlineCapacity) {
    // The list holds bare pointers and does not own what they point to, so objects on the stack
    // will do.
    Constant a;
    Constant b;
    OperandList list{&a, &b, &a, &b};
    EXPECT_EQ(list.capacity(), OperandList::kInlineCapacity);
    EXPECT_EQ(list.size(), 4u);
    list.push_back(&a);  // spills to the heap
    EXPECT_GT(list.capacity(), OperandList::kInlineCapacity);
    EXPECT_EQ(list, (std::vector<Value*>{&a, &b, &a, &b, &a}));
    // Five entries are present already, which makes 105 in total: index 104 is the last valid one
    // and 105 the first that at() must reject.
    for (int index = 0; index < 100; ++index) {
        list.push_back(&b);
    }
    EXPECT_EQ(list.size(), 105u);
    EXPECT_EQ(list[104], &b);
    EXPECT_EQ(list.front(), &a);
    EXPECT_EQ(list.back(), &b);
    EXPECT_THROW(list.at(105), std::out_of_range);
}

TEST(OperandList, CopyAndMoveKeepTheSamePointers) {
    Constant a;
    Constant b;
    // Covers an empty list, a partly filled one, a full inline one with a null entry, and one of
    // six entries that needs the heap.
    const std::vector<std::vector<Value*>> shapes = {{}, {&a}, {&a, &b, nullptr, &a}, {&a, &b, &a, &b, &a, &b}};
    for (const std::vector<Value*>& shape : shapes) {
        OperandList original(shape);
        OperandList copy(original);
        EXPECT_EQ(copy, shape);
        OperandList assigned;
        assigned = copy;
        EXPECT_EQ(assigned, original);
        OperandList moved(std::move(copy));
        EXPECT_EQ(moved, shape);
        EXPECT_TRUE(copy.empty());  // NOLINT: moved-from list is empty by design
        // Starts with an entry of its own, which the move assignment must replace rather than keep
        // or append to.
        OperandList move_assigned{&b};
        move_assigned = std::move(moved);
        EXPECT_EQ(move_assigned, shape);
        EXPECT_EQ(move_assigned.to_vector(), shape);
        // Goes through the implicit conversion to a vector, and the assignment below through the
        // way back.
        const std::vector<Value*> as_vector = move_assigned;
        EXPECT_EQ(as_vector, shape);
        OperandList from_vector;
        from_vector = as_vector;
        EXPECT_EQ(from_vector, move_assigned);
    }
}

TEST(OperandList, FixUpReplacesAPointerInPlace) {
    Constant old_target;
    Constant new_target;
    IRBuilder builder;
    Instruction* branch = builder.CreateInstruction(Opcode::Branch, Type::Void, {&old_target});
    // The loop variable is a reference to the slot. A plain Value* would be a copy, and the
    // assignment would leave the instruction unchanged.
    for (Value*& operand : branch->operands) {
        if (operand == &old_target) {
            operand = &new_target;
        }
    }
    EXPECT_EQ(branch->operands[0], &new_target);
}

TEST(Footprint, ValuesStaySmall) {
    // Game-sized modules hold tens of millions of values: an instruction with
    // up to four operands needs no allocation beyond itself.
    EXPECT_LE(sizeof(Value), 24u);
    // A constant adds two 64-bit words to a value: 24 + 16 = 40.
    EXPECT_LE(sizeof(Constant), 40u);
    // With 8-byte pointers the four inline operands take 32 bytes, so raising the inline capacity
    // by one would add 8 to this size.
    EXPECT_LE(sizeof(Instruction), 72u);
}

}  // namespace
}  // namespace tw::ir

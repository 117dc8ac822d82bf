#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/ir.h"

namespace tw::ir {
namespace {

// Operands of a row, by a letter each: 'p' a U64 constant 5 (a position),
// 'P' a U64 constant 9, 'g' a U32 constant 0x7100000040 (a guest address),
// 'c' a U32 constant 0 (a condition code), 'x' an instruction value,
// 'f' an F32 constant 5, '0' a null operand.
struct BranchCase {
    const char* label;
    Opcode opcode;
    const char* operands;
    uint64_t instruction_count;
    BranchForm form;
    bool conditional;
    size_t target_operand;
};

constexpr uint64_t kUnknown = kUnknownInstructionCount;

const BranchCase kCases[] = {
    // B: one target operand.
    {"branch_to_position", Opcode::Branch, "p", kUnknown, BranchForm::Instruction, false, 0},
    {"branch_to_last_position", Opcode::Branch, "p", 6, BranchForm::Instruction, false, 0},
    {"branch_past_the_end", Opcode::Branch, "p", 5, BranchForm::Outside, false, 0},
    {"branch_to_guest_address", Opcode::Branch, "g", kUnknown, BranchForm::Outside, false, 0},
    {"branch_to_guest_address_small_count", Opcode::Branch, "g", 1, BranchForm::Outside, false, 0},
    {"branch_to_instruction_value", Opcode::Branch, "x", 1, BranchForm::Instruction, false, 0},
    {"branch_to_null", Opcode::Branch, "0", 1, BranchForm::Instruction, false, 0},
    {"branch_to_float_constant", Opcode::Branch, "f", kUnknown, BranchForm::Instruction, false, 0},
    // Branches without one target operand name a block.
    {"branch_without_operands", Opcode::Branch, "", kUnknown, BranchForm::Block, false, 0},
    {"branch_with_two_operands", Opcode::Branch, "pP", kUnknown, BranchForm::Block, false, 0},
    // B.cond: a condition code and a target.
    {"cond_to_position", Opcode::CondBranch, "cp", kUnknown, BranchForm::Instruction, true, 1},
    {"cond_past_the_end", Opcode::CondBranch, "cP", 9, BranchForm::Outside, true, 1},
    {"cond_below_the_end", Opcode::CondBranch, "cP", 10, BranchForm::Instruction, true, 1},
    {"cond_to_guest_address", Opcode::CondBranch, "cg", kUnknown, BranchForm::Outside, true, 1},
    {"cond_to_instruction_value", Opcode::CondBranch, "cx", 1, BranchForm::Instruction, true, 1},
    // CBZ/CBNZ: a register and nothing else, or any pair without a U32 constant condition.
    {"register_test", Opcode::CondBranch, "p", kUnknown, BranchForm::RegisterTest, false, 0},
    {"register_test_no_operands", Opcode::CondBranch, "", kUnknown, BranchForm::RegisterTest, false, 0},
    {"condition_not_u32", Opcode::CondBranch, "pp", kUnknown, BranchForm::RegisterTest, false, 0},
    {"condition_not_constant", Opcode::CondBranch, "xp", kUnknown, BranchForm::RegisterTest, false, 0},
    {"condition_null", Opcode::CondBranch, "0p", kUnknown, BranchForm::RegisterTest, false, 0},
    {"three_operands", Opcode::CondBranch, "cpp", kUnknown, BranchForm::RegisterTest, false, 0},
    // Everything else has no jump target of its own.
    {"call", Opcode::Call, "g", kUnknown, BranchForm::NotABranch, false, 0},
    {"indirect_branch", Opcode::IndirectBranch, "p", kUnknown, BranchForm::NotABranch, false, 0},
    {"return", Opcode::Return, "", kUnknown, BranchForm::NotABranch, false, 0},
    {"add", Opcode::Add, "pp", kUnknown, BranchForm::NotABranch, false, 0},
};

class ClassifyBranchTest : public ::testing::TestWithParam<BranchCase> {};

TEST_P(ClassifyBranchTest, FormConditionAndTargetOperand) {
    const BranchCase& row = GetParam();
    IRBuilder builder;
    std::vector<Value*> operands;
    for (const char* letter = row.operands; *letter; ++letter) {
        switch (*letter) {
        case 'p': operands.push_back(builder.CreateConstant(5, Type::U64)); break;
        case 'P': operands.push_back(builder.CreateConstant(9, Type::U64)); break;
        case 'g': operands.push_back(builder.CreateConstant(0x7100000040ULL, Type::U32)); break;
        case 'c': operands.push_back(builder.CreateConstant(0, Type::U32)); break;
        case 'f': operands.push_back(builder.CreateConstant(5, Type::F32)); break;
        case 'x': operands.push_back(builder.CreateInstruction(Opcode::Add, Type::U64, {})); break;
        default: operands.push_back(nullptr); break;
        }
    }
    const Instruction* instruction = builder.CreateInstruction(row.opcode, Type::Void, OperandList(operands));
    const BranchShape shape = ClassifyBranch(*instruction, row.instruction_count);
    EXPECT_EQ(shape.form, row.form);
    EXPECT_EQ(shape.conditional, row.conditional);
    EXPECT_EQ(shape.target_operand, row.target_operand);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClassifyBranchTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BranchCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tw::ir

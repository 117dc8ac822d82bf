/*
 * Sorts a branch by its operands alone, so no block or control-flow lookup is needed; opcodes
 * other than Branch and CondBranch get the default shape back.
 */
#include "ir/ir.h"

namespace tw::ir {

BranchShape ClassifyBranch(const Instruction& instruction, uint64_t instruction_count) {
    BranchShape shape;
    const OperandList& operands = instruction.operands;
    if (instruction.opcode == Opcode::Branch) {
        if (operands.size() != 1) {
            shape.form = BranchForm::Block;
            return shape;
        }
        shape.target_operand = 0;
    } else if (instruction.opcode == Opcode::CondBranch) {
        // The size test comes first, so a one-operand CondBranch ends as RegisterTest and operand
        // 1 is never read.
        const Constant* condition = operands.size() == 2 ? CastToConstant(operands[0]) : nullptr;
        if (condition == nullptr || GetBaseType(condition->type) != Type::U32) {
            shape.form = BranchForm::RegisterTest;
            return shape;
        }
        shape.conditional = true;
        shape.target_operand = 1;
    } else {
        return shape;
    }
    const Constant* target = CastToConstant(operands[shape.target_operand]);
    const bool past_the_end = instruction_count != kUnknownInstructionCount && target != nullptr &&
                              target->value_lo >= instruction_count;
    // A U32 constant is Outside whatever its value; other constants depend on the count: of 10
    // instructions, 9 is Instruction, 10 Outside.
    const bool outside = target != nullptr && (GetBaseType(target->type) == Type::U32 || past_the_end);
    shape.form = outside ? BranchForm::Outside : BranchForm::Instruction;
    return shape;
}

}  // namespace tw::ir

/*
 * Builds the text from the top down: a list joins its instructions, an instruction joins its
 * operands, and an operand is written out in full only when it is a constant. An operand that is
 * another instruction is cut to its id, so no operand chain is followed and a cycle could not make
 * the output endless.
 */
#include "tests/translator/ir_text.h"

#include <charconv>

namespace tw::translator::testing {

namespace {

// A 64-bit value has at most 16 hexadecimal digits, so the buffer cannot run short. std::to_chars
// writes no terminator, which is why the string ends at result.ptr; 0 gives "0x0".
std::string Hex(uint64_t value) {
    char digits[16];
    auto result = std::to_chars(digits, digits + sizeof digits, value, 16);
    return "0x" + std::string(digits, result.ptr);
}

}  // namespace

std::string ValueText(const ir::Value* value) {
    if (value == nullptr) {
        return "null";
    }
    if (auto* constant = dynamic_cast<const ir::Constant*>(value)) {
        std::string text = "#" + std::to_string(constant->id) + ":" + ir::TypeToStringFull(constant->type) + "=" +
                           Hex(constant->value_lo);
        if (ir::GetBaseType(constant->type) == ir::Type::V128) {
            text += "/" + Hex(constant->value_hi);
        } else if (constant->value_hi != 0) {
            text += " hi=" + Hex(constant->value_hi);  // never expected of a scalar
        }
        return text;
    }
    return "%" + std::to_string(value->id);
}

std::string InstructionText(const ir::Instruction* instruction) {
    std::string text = "%" + std::to_string(instruction->id) + " " + ir::OpcodeToString(instruction->opcode) + ":" +
                       ir::TypeToStringFull(instruction->type);
    bool first = true;
    for (const ir::Value* operand : instruction->operands) {
        text += first ? " " : ", ";
        text += ValueText(operand);
        first = false;
    }
    return text;
}

std::string InstructionsText(const std::vector<ir::Instruction*>& instructions) {
    std::string text;
    for (const ir::Instruction* instruction : instructions) {
        if (!text.empty()) {
            text += "; ";
        }
        text += InstructionText(instruction);
    }
    return text;
}

}  // namespace tw::translator::testing

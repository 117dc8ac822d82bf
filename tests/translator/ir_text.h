#pragma once

// A compact, one-line text of translated IR for table-driven expectations:
//   "%3 Add:U64 #2:U64=0x1, #1:U32=0xf"
// an instruction is "%" id, opcode ":" type, then its operands; a constant
// operand is "#" id ":" type "=" value in hexadecimal (V128 as lo/hi), an
// instruction operand is "%" id. Instructions are separated by "; ".

#include <string>
#include <vector>

#include "ir/ir.h"

namespace tw::translator::testing {

std::string ValueText(const ir::Value* value);
std::string InstructionText(const ir::Instruction* instruction);
std::string InstructionsText(const std::vector<ir::Instruction*>& instructions);

}  // namespace tw::translator::testing

#pragma once

#include "shader/exact_program.h"
#include "shader/spirv_generator.h"

namespace gomra::shader::exact {

// SPIR-V 1.3 for the Vulkan 1.1 environment: registers are typed variables
// (integers, bitcast for float work; predicates are booleans), guarded
// instructions sit in selections, and the blocks of the program run inside one
// structured loop that switches on the next block's number, so any branch
// graph of the code is structured control flow. Never fails.
spirv::SpvCode translate_to_spirv(const ExactProgram& program);

}  // namespace gomra::shader::exact

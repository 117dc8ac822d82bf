#include "ir/ir.h"

#include <unordered_set>

namespace tw::ir {

bool Module::verify() const {
    for (const Function* function : functions) {
        if (function == nullptr) {
            return false;
        }
        if (function->blocks.empty()) {
            continue;
        }
        // Ids are unique per function only: two functions may share ids.
        std::unordered_set<uint64_t> ids;
        for (const BasicBlock* block : function->blocks) {
            if (block == nullptr) {
                return false;
            }
            for (const Instruction* instruction : block->instructions) {
                if (instruction == nullptr || instruction->id == 0) {
                    return false;
                }
                if (!ids.insert(instruction->id).second) {
                    return false;
                }
                for (const Value* operand : instruction->operands) {
                    if (operand == nullptr) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

}  // namespace tw::ir

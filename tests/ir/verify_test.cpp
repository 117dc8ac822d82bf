/*
 * Runs Module::verify() on small hand-made IR graphs and compares its answer with the expected
 * one. Each table row carries a callback that fills an empty module through a helper, which can
 * set ids and push null pointers that normal building would not give. One parameterised test runs
 * every row with a new helper and module. A last test keeps the ids that IRBuilder assigned, to
 * show that plain builder output is accepted.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "ir/ir.h"

namespace tw::ir {
namespace {

// Builds modules by hand so that every field, ids included, can be set freely.
class ModuleMaker {
public:
    // The visible list and the owning list are filled separately, so a row can push a null into
    // `functions` without touching ownership. The raw pointer is taken first because the
    // unique_ptr is empty after the move.
    Function* AddFunction(Module& module) {
        auto function = std::make_unique<Function>();
        Function* raw = function.get();
        module.functions.push_back(raw);
        module.owned_functions.push_back(std::move(function));
        return raw;
    }
    BasicBlock* AddBlock(Function& function) {
        auto block = std::make_unique<BasicBlock>();
        BasicBlock* raw = block.get();
        function.blocks.push_back(raw);
        function.owned_blocks.push_back(std::move(block));
        return raw;
    }
    // The id given by the builder is overwritten, which lets rows force an id of zero or a
    // repeated id.
    Instruction* AddInstruction(BasicBlock& block, uint64_t id, OperandList operands = {}) {
        Instruction* instruction = builder.CreateInstruction(Opcode::Nop, Type::Void, std::move(operands));
        instruction->id = id;
        block.instructions.push_back(instruction);
        return instruction;
    }

    // Public so that rows can create constants and returns that are used as operands but placed in
    // no block.
    IRBuilder builder;
};

struct VerifyCase {
    // Becomes the test name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    std::function<void(Module&, ModuleMaker&)> build;
    bool expected;
};

class VerifyTest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTest, Rules) {
    const VerifyCase& c = GetParam();
    // Declared before the module, and so destroyed after it: the blocks hold raw pointers to
    // instructions made by this object's builder.
    ModuleMaker maker;
    Module module;
    c.build(module, maker);
    EXPECT_EQ(module.verify(), c.expected);
}

const VerifyCase kVerifyCases[] = {
    {"EmptyModule", [](Module&, ModuleMaker&) {}, true},
    {"FunctionWithoutBlocks", [](Module& m, ModuleMaker& k) { k.AddFunction(m); }, true},
    {"BlockWithoutInstructions", [](Module& m, ModuleMaker& k) { k.AddBlock(*k.AddFunction(m)); }, true},
    {"NullFunction", [](Module& m, ModuleMaker&) { m.functions.push_back(nullptr); }, false},
    {"NullFunctionAfterAGoodOne",
     [](Module& m, ModuleMaker& k) {
         k.AddInstruction(*k.AddBlock(*k.AddFunction(m)), 1);
         // The null comes second, so a check that stopped after the first function would miss it.
         m.functions.push_back(nullptr);
     },
     false},
    {"NullBlock", [](Module& m, ModuleMaker& k) { k.AddFunction(m)->blocks.push_back(nullptr); }, false},
    {"NullInstruction",
     [](Module& m, ModuleMaker& k) { k.AddBlock(*k.AddFunction(m))->instructions.push_back(nullptr); }, false},
    {"IdZeroAlone", [](Module& m, ModuleMaker& k) { k.AddInstruction(*k.AddBlock(*k.AddFunction(m)), 0); }, false},
    {"SameIdInOneBlock",
     [](Module& m, ModuleMaker& k) {
         BasicBlock* block = k.AddBlock(*k.AddFunction(m));
         k.AddInstruction(*block, 7);
         k.AddInstruction(*block, 7);
     },
     false},
    {"SameIdInTwoBlocksOfOneFunction",
     [](Module& m, ModuleMaker& k) {
         Function* function = k.AddFunction(m);
         k.AddInstruction(*k.AddBlock(*function), 7);
         // Ids must be unique across the whole function, not just inside one block.
         k.AddInstruction(*k.AddBlock(*function), 7);
     },
     false},
    {"SameInstructionListedTwice",
     [](Module& m, ModuleMaker& k) {
         BasicBlock* block = k.AddBlock(*k.AddFunction(m));
         // AddInstruction has already listed the instruction, so this push makes the block hold
         // the same pointer twice.
         block->instructions.push_back(k.AddInstruction(*block, 3));
     },
     false},
    {"SameIdInTwoFunctions",
     [](Module& m, ModuleMaker& k) {
         k.AddInstruction(*k.AddBlock(*k.AddFunction(m)), 7);
         // The same id is fine here, as uniqueness is counted per function.
         k.AddInstruction(*k.AddBlock(*k.AddFunction(m)), 7);
     },
     true},
    {"NullOperand",
     [](Module& m, ModuleMaker& k) {
         Constant* constant = k.builder.CreateConstant(1, Type::U64);
         // The first operand is valid, so the check has to go through the whole operand list to
         // find the null.
         k.AddInstruction(*k.AddBlock(*k.AddFunction(m)), 5, {constant, nullptr});
     },
     false},
    {"ConstantSharesIdWithInstruction",
     [](Module& m, ModuleMaker& k) {
         Constant* constant = k.builder.CreateConstant(1, Type::U64);
         // Matches the instruction's id on purpose: ids of constant operands do not count against
         // those of instructions.
         constant->id = 4;
         k.AddInstruction(*k.AddBlock(*k.AddFunction(m)), 4, {constant});
     },
     true},
    {"OperandFromAnotherModule",
     [](Module& m, ModuleMaker& k) {
         // Static, because verify() runs after this callback has returned and the operand must
         // still exist then.
         static IRBuilder other_builder;
         Instruction* foreign = other_builder.CreateReturn();
         k.AddInstruction(*k.AddBlock(*k.AddFunction(m)), 1, {foreign});
     },
     true},
    {"OperandDefinedLaterAndUnplacedOperand",
     [](Module& m, ModuleMaker& k) {
         BasicBlock* block = k.AddBlock(*k.AddFunction(m));
         Instruction* first = k.AddInstruction(*block, 1);
         Instruction* second = k.AddInstruction(*block, 2);
         // One operand is defined later in the block and the other sits in no block. Both pass, so
         // verify() enforces neither definition order nor placement.
         first->operands = {second, k.builder.CreateReturn()};
     },
     true},
    {"EmptyFunctionBeforeDuplicate",
     [](Module& m, ModuleMaker& k) {
         // A function without blocks comes first, so returning early on it would hide the
         // duplicate in the next one.
         k.AddFunction(m);
         BasicBlock* block = k.AddBlock(*k.AddFunction(m));
         k.AddInstruction(*block, 2);
         k.AddInstruction(*block, 2);
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Table, VerifyTest, ::testing::ValuesIn(kVerifyCases),
                         [](const ::testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

TEST(Verify, BuilderMadeModuleVerifies) {
    IRBuilder builder;
    Module module;
    ModuleMaker maker;
    BasicBlock* block = maker.AddBlock(*maker.AddFunction(module));
    Constant* x1 = builder.CreateConstant(1, Type::U64);
    Constant* x2 = builder.CreateConstant(2, Type::U64);
    // The constants appear only as operands and are not listed in the block.
    block->instructions.push_back(builder.CreateAdd(x1, x2));
    block->instructions.push_back(builder.CreateCall(0x7100000000));
    block->instructions.push_back(builder.CreateSvc(1));
    block->instructions.push_back(builder.CreateReturn());
    EXPECT_TRUE(module.verify());
}

}  // namespace
}  // namespace tw::ir

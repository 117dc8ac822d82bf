/*
 * Pins the JSON form of a module in both directions. Written text is compared character by
 * character, while reading is checked through the resulting objects, through writing them out
 * again and through exact error messages. SampleModule and kSampleText describe the same module,
 * one as builder calls and one as text, so a change to either needs the matching change in the
 * other. For the reader, small helpers wrap a fragment in the surrounding document, and
 * ReadAndCatch turns a thrown exception into a value that the error tables can compare.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ir/ir.h"

namespace tw::ir {
namespace {

// Adds a function to both lists of the module: the raw pointer list that gives the order and the
// owning list that keeps the object alive. The returned pointer is valid as long as the module
// owns the function.
Function* AddFunction(Module& module, uint64_t guest_address) {
    auto function = std::make_unique<Function>();
    function->guest_address = guest_address;
    // Taken before the move below, after which the unique_ptr is null.
    Function* raw = function.get();
    module.functions.push_back(raw);
    module.owned_functions.push_back(std::move(function));
    return raw;
}

// Does for a block what AddFunction does for a function. Earlier block pointers stay valid when
// the owning list grows, because the unique_ptrs move and the blocks do not.
BasicBlock* AddBlock(Function& function) {
    auto block = std::make_unique<BasicBlock>();
    BasicBlock* raw = block.get();
    function.blocks.push_back(raw);
    function.owned_blocks.push_back(std::move(block));
    return raw;
}

// A module with every operand kind (scalar constant, vector constant with and
// without lanes, instruction), a constant used twice, two blocks, an empty
// block and a function without blocks.
struct SampleModule {
    // Owns the constants and instructions that the module's blocks point to. Members are destroyed
    // in reverse order, so declaring the builder first keeps those values alive until the module
    // is gone.
    IRBuilder builder;
    Module module;

    // The order of creation fixes the ids in kSampleText: x8 is 1, maximum 2, add 3, ones 4, plain
    // 5, vector_add 6, store 7 and the return 8. Reordering these lines changes the expected text.
    SampleModule() {
        Function* main = AddFunction(module, 0x7100000000);
        BasicBlock* first = AddBlock(*main);
        Constant* x8 = builder.CreateConstant(8, Type::U64);
        // The largest 64-bit value shows that numbers are written and read as integers. A detour
        // through double would round it up to 18446744073709551616.
        Constant* maximum = builder.CreateConstant(std::numeric_limits<uint64_t>::max(), Type::U64);
        Instruction* add = builder.CreateAdd(x8, maximum);
        Constant* ones = builder.CreateConstant(0x3F8000003F800000, 0x3F8000003F800000, kV128F32x4);
        // The nonzero half is the high one, so swapped halves would show in the text.
        Constant* plain = builder.CreateConstant(0, 0xDEADBEEF, Type::V128);
        // Mixes a vector with lanes, a vector without and an instruction, and so covers the
        // different ways an operand is written.
        Instruction* vector_add = builder.CreateInstruction(Opcode::Add, kV128F32x4, {ones, plain, add});
        Instruction* store = builder.CreateStore(add, x8);
        // Fills just the raw pointer list. The builder owns these instructions, so the block's
        // owned_instructions stays empty, unlike in a module read from text.
        first->instructions = {add, vector_add, store};
        BasicBlock* second = AddBlock(*main);
        second->instructions = {builder.CreateReturn()};

        // A function at address 0 whose single block has no instructions. The next line adds one
        // with no blocks.
        AddBlock(*AddFunction(module, 0));
        AddFunction(module, 16);
    }
};

// Spaces and line breaks are part of the expected output. The address 0x7100000000 appears in
// decimal as 485331304448. A constant is written out in full wherever it is used, scalars as a
// decimal number and vectors as two strings of 16 hex digits, while an instruction operand is just
// its id and kind. An empty list still puts its closing bracket on a line of its own.
const char* const kSampleText = R"({
  "functions": [
    {
      "guest_address": 485331304448,
      "blocks": [
        {
          "instructions": [
            {"id": 3, "opcode": "Add", "type": "U64", "operands": [{"id": 1, "kind": "constant", "type": "U64", "value": 8}, {"id": 2, "kind": "constant", "type": "U64", "value": 18446744073709551615}]},
            {"id": 6, "opcode": "Add", "type": "V128:F32x4", "operands": [{"id": 4, "kind": "constant", "type": "V128:F32x4", "value_lo": "0x3f8000003f800000", "value_hi": "0x3f8000003f800000"}, {"id": 5, "kind": "constant", "type": "V128", "value_lo": "0x0000000000000000", "value_hi": "0x00000000deadbeef"}, {"id": 3, "kind": "instruction"}]},
            {"id": 7, "opcode": "Store", "type": "Void", "operands": [{"id": 3, "kind": "instruction"}, {"id": 1, "kind": "constant", "type": "U64", "value": 8}]}
          ]
        },
        {
          "instructions": [
            {"id": 8, "opcode": "Return", "type": "Void", "operands": []}
          ]
        }
      ]
    },
    {
      "guest_address": 0,
      "blocks": [
        {
          "instructions": [
          ]
        }
      ]
    },
    {
      "guest_address": 16,
      "blocks": [
      ]
    }
  ]
})";

TEST(ToJson, SampleModuleTextInFull) {
    SampleModule sample;
    EXPECT_EQ(sample.module.to_json(), kSampleText);
}

TEST(ToJson, EmptyModule) {
    Module module;
    EXPECT_EQ(module.to_json(), "{\n  \"functions\": [\n  ]\n}");
}

TEST(ToJson, NullOperandIsWrittenAsIdZeroAndReadBackAsUnresolved) {
    IRBuilder builder;
    Module module;
    Constant* constant = builder.CreateConstant(3, Type::U32);
    // The constant has id 1 and the add id 2. The add copies its type from the constant, hence U32
    // in the text.
    AddBlock(*AddFunction(module, 4))->instructions = {builder.CreateAdd(constant, nullptr)};
    const std::string text = module.to_json();
    EXPECT_EQ(text,
              "{\n  \"functions\": [\n    {\n      \"guest_address\": 4,\n      \"blocks\": [\n        {\n"
              "          \"instructions\": [\n            {\"id\": 2, \"opcode\": \"Add\", \"type\": \"U32\", "
              "\"operands\": [{\"id\": 1, \"kind\": \"constant\", \"type\": \"U32\", \"value\": 3}, "
              "{\"id\": 0, \"kind\": \"instruction\"}]}\n          ]\n        }\n      ]\n    }\n  ]\n}");
    // The writer accepts a null operand, but the text does not read back: no value in the function
    // has id 0, so resolving that operand fails. FAIL reports the case where nothing is thrown.
    try {
        Module::from_json(text);
        FAIL() << "expected an error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "unresolved operand id: 0");
    }
}

TEST(ToJson, TypeTextsOfUnusualTypes) {
    IRBuilder builder;
    Module module;
    // For a scalar the upper byte of the type does not reach the text, so 0x0103 is written as
    // plain U32.
    Constant* high_byte = builder.CreateConstant(1, static_cast<Type>(0x0103));
    // The low byte of 0x020C selects V128 and the upper byte a lane kind that has no name, which
    // gives "V128:Unknown". The vector base also switches the value to the value_lo and value_hi
    // form.
    Constant* unknown_lanes = builder.CreateConstant(1, 2, static_cast<Type>(0x020C));
    // Neither the opcode number nor the type has a name. Both are written as "Unknown" instead of
    // making the writer fail.
    Instruction* unknown = builder.CreateInstruction(static_cast<Opcode>(40), static_cast<Type>(0x0042),
                                                     {high_byte, unknown_lanes});
    AddBlock(*AddFunction(module, 0))->instructions = {unknown};
    const std::string text = module.to_json();
    // Searches for the instruction alone, so the layout around it does not matter here. The whole
    // text is printed if the search fails.
    EXPECT_NE(text.find("{\"id\": 3, \"opcode\": \"Unknown\", \"type\": \"Unknown\", \"operands\": [{\"id\": 1, "
                        "\"kind\": \"constant\", \"type\": \"U32\", \"value\": 1}, {\"id\": 2, \"kind\": "
                        "\"constant\", \"type\": \"V128:Unknown\", \"value_lo\": \"0x0000000000000001\", "
                        "\"value_hi\": \"0x0000000000000002\"}]}"),
              std::string::npos)
        << text;
}

// ---------------------------------------------------------------------------
// Round trips

TEST(FromJson, SampleRoundTripKeepsEverything) {
    // Checks the result twice, first by writing it back to the same text and then object by
    // object, which also covers ownership and shared pointers that the text cannot show.
    std::unique_ptr<Module> module = Module::from_json(kSampleText);
    ASSERT_TRUE(module->verify());
    EXPECT_EQ(module->to_json(), kSampleText);

    // The ASSERT checks on sizes guard the indexing that follows them.
    ASSERT_EQ(module->functions.size(), 3u);
    ASSERT_EQ(module->owned_functions.size(), 3u);
    const Function& main = *module->functions[0];
    EXPECT_EQ(main.guest_address, 0x7100000000u);
    ASSERT_EQ(main.blocks.size(), 2u);
    EXPECT_EQ(module->functions[1]->blocks.size(), 1u);
    EXPECT_TRUE(module->functions[1]->blocks[0]->instructions.empty());
    EXPECT_EQ(module->functions[2]->guest_address, 16u);
    EXPECT_TRUE(module->functions[2]->blocks.empty());

    const BasicBlock& first = *main.blocks[0];
    ASSERT_EQ(first.instructions.size(), 3u);
    // Instructions of a module read from text belong to their block.
    ASSERT_EQ(first.owned_instructions.size(), 3u);
    // Both lists must hold the same objects in the same order, since one gives the sequence and
    // the other the ownership.
    for (std::size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(first.owned_instructions[index].get(), first.instructions[index]);
    }

    const Instruction& add = *first.instructions[0];
    // The ids come from the text and are not handed out anew: the first instruction keeps 3,
    // because 1 and 2 belong to its constants.
    EXPECT_EQ(add.id, 3u);
    EXPECT_EQ(add.opcode, Opcode::Add);
    EXPECT_EQ(add.type, Type::U64);
    ASSERT_EQ(add.operands.size(), 2u);
    // Operands are stored as base pointers, so the casts prove that the kind "constant" produced
    // Constant objects.
    auto* x8 = dynamic_cast<const Constant*>(add.operands[0]);
    auto* maximum = dynamic_cast<const Constant*>(add.operands[1]);
    ASSERT_NE(x8, nullptr);
    ASSERT_NE(maximum, nullptr);
    EXPECT_EQ(x8->id, 1u);
    EXPECT_EQ(x8->value_lo, 8u);
    EXPECT_EQ(maximum->value_lo, std::numeric_limits<uint64_t>::max());
    // A scalar constant has a single "value" in the text, and the high word reads as 0.
    EXPECT_EQ(maximum->value_hi, 0u);

    const Instruction& vector_add = *first.instructions[1];
    EXPECT_EQ(vector_add.type, kV128F32x4);
    ASSERT_EQ(vector_add.operands.size(), 3u);
    auto* ones = dynamic_cast<const Constant*>(vector_add.operands[0]);
    auto* plain = dynamic_cast<const Constant*>(vector_add.operands[1]);
    ASSERT_NE(ones, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(ones->type, kV128F32x4);
    EXPECT_EQ(ones->value_lo, 0x3F8000003F800000u);
    EXPECT_EQ(ones->value_hi, 0x3F8000003F800000u);
    EXPECT_EQ(plain->type, Type::V128);
    EXPECT_EQ(plain->value_lo, 0u);
    EXPECT_EQ(plain->value_hi, 0xDEADBEEFu);
    // The reference by id 3 must lead to the instruction object in the block itself, not to a copy
    // of it.
    EXPECT_EQ(vector_add.operands[2], &add);

    const Instruction& store = *first.instructions[2];
    EXPECT_EQ(store.opcode, Opcode::Store);
    // The constant used twice is one object.
    EXPECT_EQ(store.operands, (std::vector<Value*>{first.instructions[0], add.operands[0]}));

    EXPECT_EQ(main.blocks[1]->instructions[0]->opcode, Opcode::Return);

    // Its constants live in the process-wide record, one per function.
    const auto* records = FindJsonOwnedData(module.get());
    ASSERT_NE(records, nullptr);
    // One record for each of the three functions, including the two that use no constants.
    ASSERT_EQ(records->size(), 3u);
    // Four constants, those with ids 1, 2, 4 and 5. Constant 1 appears twice in the text but is
    // stored once.
    ASSERT_EQ((*records)[0]->constants.size(), 4u);
    // The constants are stored in the order they first appear in the text, so x8 comes first.
    EXPECT_EQ((*records)[0]->constants[0].get(), x8);
    EXPECT_TRUE((*records)[1]->constants.empty());
}

// The first read starts from text written for a builder's module, the second from text written for
// a module that was itself read. Anything lost on the way in would show in the final comparison.
TEST(FromJson, BuilderModuleRoundTripsTwice) {
    SampleModule sample;
    const std::string text = sample.module.to_json();
    std::unique_ptr<Module> once = Module::from_json(text);
    std::unique_ptr<Module> twice = Module::from_json(once->to_json());
    EXPECT_EQ(twice->to_json(), text);
}

// The pointer is taken inside the scope and used after the module's destruction. It stays valid
// because the record that holds the constants is not released together with the module.
TEST(FromJson, ConstantsOutliveTheModule) {
    const Value* constant = nullptr;
    {
        std::unique_ptr<Module> module = Module::from_json(kSampleText);
        constant = module->functions[0]->blocks[0]->instructions[0]->operands[1];
    }
    EXPECT_EQ(dynamic_cast<const Constant*>(constant)->value_lo, std::numeric_limits<uint64_t>::max());
}

TEST(FromJson, EmptyDocumentsAndStoredRecords) {
    // Here the "functions" key is present but its list is empty, so a record exists and holds
    // nothing. The documents in the loop below lack the key, or are not objects at all, and leave
    // no record.
    std::unique_ptr<Module> written_empty = Module::from_json("{\n  \"functions\": [\n  ]\n}");
    EXPECT_TRUE(written_empty->functions.empty());
    const auto* records = FindJsonOwnedData(written_empty.get());
    ASSERT_NE(records, nullptr);
    EXPECT_TRUE(records->empty());

    // A missing "functions" key is not an error, whatever the root value is: an array, a number or
    // a bare string also gives an empty module.
    for (const char* text : {"{}", "[]", "  {\"other\": 1}  ", "7", "\"functions\""}) {
        SCOPED_TRACE(text);
        std::unique_ptr<Module> module = Module::from_json(text);
        EXPECT_TRUE(module->functions.empty());
        EXPECT_EQ(FindJsonOwnedData(module.get()), nullptr);
    }
}

// One function whose first block holds the given instruction objects.
std::string OneFunction(const std::string& instructions) {
    return R"({"functions": [{"guest_address": 1, "blocks": [{"instructions": [)" + instructions + "]}]}]}";
}

// Each row is read and written back, and the output shows how the reader took the input. Rows are
// compared in full, so a change in the writer's layout affects them as well.
TEST(FromJson, ReaderRulesTable) {
    struct Case {
        const char* label;
        std::string text;
        // The text is the writer's form of the result, so it can differ from the input in spacing,
        // number format and operand kind.
        std::string expected;  // to_json of what was read
    };
    // An expected text is put together as head, then line and an instruction for each one with
    // commas between them, then tail. The head ends right after the opening bracket of the
    // instruction list, and line supplies the break and indent.
    const std::string head =
        "{\n  \"functions\": [\n    {\n      \"guest_address\": 1,\n      \"blocks\": [\n        {\n"
        "          \"instructions\": [";
    const std::string tail = "\n          ]\n        }\n      ]\n    }\n  ]\n}";
    const std::string line = "\n            ";
    const Case cases[] = {
        {"lane suffix after a scalar base reads and writes back plain",
         OneFunction(R"({"id": 1, "opcode": "Nop", "type": "U32:F32x4", "operands": []})"),
         head + line + R"({"id": 1, "opcode": "Nop", "type": "U32", "operands": []})" + tail},
        {"forward reference and kind ignored in the second pass",
         OneFunction(R"({"id": 1, "opcode": "Mov", "type": "U64", "operands": [{"id": 2, "kind": "instruction"}, )"
                     R"({"id": 5, "kind": "constant", "type": "U64", "value": 3}, {"id": 5, "kind": "instruction"}]},)"
                     R"({"id": 2, "opcode": "Return", "type": "Void", "operands": []})"),
         head + line +
             R"({"id": 1, "opcode": "Mov", "type": "U64", "operands": [{"id": 2, "kind": "instruction"}, )"
             R"({"id": 5, "kind": "constant", "type": "U64", "value": 3}, {"id": 5, "kind": "constant", "type": "U64", "value": 3}]},)" +
             line + R"({"id": 2, "opcode": "Return", "type": "Void", "operands": []})" + tail},
        {"a repeated constant id keeps the first constant",
         OneFunction(R"({"id": 1, "opcode": "Add", "type": "U64", "operands": [)"
                     R"({"id": 9, "kind": "constant", "type": "U64", "value": 3}, )"
                     R"({"id": 9, "kind": "constant", "type": "F32", "value": 4}]})"),
         head + line +
             R"({"id": 1, "opcode": "Add", "type": "U64", "operands": [{"id": 9, "kind": "constant", "type": "U64", "value": 3}, )"
             R"({"id": 9, "kind": "constant", "type": "U64", "value": 3}]})" + tail},
        {"a constant with the instruction's own id is the instruction",
         OneFunction(R"({"id": 4, "opcode": "Not", "type": "U32", "operands": [{"id": 4, "kind": "constant"}]})"),
         head + line + R"({"id": 4, "opcode": "Not", "type": "U32", "operands": [{"id": 4, "kind": "instruction"}]})" +
             tail},
        {"non-integer and string numbers read as 0, minus wraps, trailing run ignored",
         R"({"functions": [{"guest_address": 1.5e3, "blocks": [{"instructions": [)"
         R"({"id": "7", "opcode": "Nop", "type": "Void", "operands": []},)"
         R"({"id": -1, "opcode": "Mov", "type": "U64", "operands": [{"id": 12-3, "kind": "constant", "type": "U64", "value": -2}]}]}]}]})",
         "{\n  \"functions\": [\n    {\n      \"guest_address\": 0,\n      \"blocks\": [\n        {\n"
         "          \"instructions\": [" +
             line + R"({"id": 0, "opcode": "Nop", "type": "Void", "operands": []},)" + line +
             R"({"id": 18446744073709551615, "opcode": "Mov", "type": "U64", "operands": [{"id": 12, "kind": "constant", "type": "U64", "value": 18446744073709551614}]})" +
             tail},
        {"vector words: hex, decimal, octal, junk and a number all convert like strtoull",
         OneFunction(R"({"id": 1, "opcode": "Mov", "type": "V128:F32x4", "operands": [)"
                     R"({"id": 2, "kind": "constant", "type": "V128:F32x4", "value_lo": "0x10", "value_hi": "17"}, )"
                     R"({"id": 3, "kind": "constant", "type": "V128", "value_lo": "010", "value_hi": "junk"}, )"
                     R"({"id": 4, "kind": "constant", "type": "V128", "value_lo": 5, "value_hi": "0XFFFFFFFFFFFFFFFF"}]})"),
         head + line +
             R"({"id": 1, "opcode": "Mov", "type": "V128:F32x4", "operands": [)"
             R"({"id": 2, "kind": "constant", "type": "V128:F32x4", "value_lo": "0x0000000000000010", "value_hi": "0x0000000000000011"}, )"
             R"({"id": 3, "kind": "constant", "type": "V128", "value_lo": "0x0000000000000008", "value_hi": "0x0000000000000000"}, )"
             R"({"id": 4, "kind": "constant", "type": "V128", "value_lo": "0x0000000000000000", "value_hi": "0xffffffffffffffff"}]})" +
             tail},
        {"a later instruction with the same id takes over the id",
         OneFunction(R"({"id": 1, "opcode": "Nop", "type": "Void", "operands": [{"id": 1, "kind": "instruction"}]},)"
                     R"({"id": 1, "opcode": "Return", "type": "Void", "operands": []})"),
         head + line + R"({"id": 1, "opcode": "Nop", "type": "Void", "operands": [{"id": 1, "kind": "instruction"}]},)" +
             line + R"({"id": 1, "opcode": "Return", "type": "Void", "operands": []})" + tail},
        {"trailing characters, duplicate keys, escapes and whitespace",
         " \t\r\n{\"functions\" : [ { \"guest_address\":1,\"guest_address\":2 , \"blocks\":[{\"instructions\":["
         "{\"id\":1,\"opcode\":\"\\Ret\\urn\",\"type\":\"\\V\\o\\id\",\"operands\":[], \"x\": [true, false, null, "
         "\"\\u0041\\\"\\\\\\/\\b\\f\\n\\t\"]}]}]}]} trailing ] garbage {",
         head + line + R"({"id": 1, "opcode": "Return", "type": "Void", "operands": []})" + tail},
    };
    for (const Case& c : cases) {
        // Adds the row's label to a failure message, since the rows share one test.
        SCOPED_TRACE(c.label);
        std::unique_ptr<Module> module;
        // Catching here keeps one throwing row from ending the test. The module pointer is still
        // null in that case, so the row is skipped after the failure is recorded.
        try {
            module = Module::from_json(c.text);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "threw " << error.what();
            continue;
        }
        EXPECT_EQ(module->to_json(), c.expected);
    }
}

// Ids are looked up per function. A branch may name an instruction in a later block of its own
// function, so operands cannot be resolved until the function's instructions have been read.
TEST(FromJson, OperandsResolveAcrossBlocksButNotAcrossFunctions) {
    const std::string across_blocks =
        R"({"functions": [{"guest_address": 1, "blocks": [)"
        R"({"instructions": [{"id": 1, "opcode": "Branch", "type": "Void", "operands": [{"id": 2, "kind": "instruction"}]}]},)"
        R"({"instructions": [{"id": 2, "opcode": "Return", "type": "Void", "operands": []}]}]}]})";
    // Compares pointers: the operand must be the instruction object held by the second block.
    std::unique_ptr<Module> module = Module::from_json(across_blocks);
    EXPECT_EQ(module->functions[0]->blocks[0]->instructions[0]->operands[0],
              module->functions[0]->blocks[1]->instructions[0]);

    // Id 2 exists in the first function, but the operand that names it is in the second, where the
    // lookup fails.
    const std::string across_functions =
        R"({"functions": [{"guest_address": 1, "blocks": [{"instructions": [{"id": 2, "opcode": "Return", "type": "Void", "operands": []}]}]},)"
        R"({"guest_address": 2, "blocks": [{"instructions": [{"id": 1, "opcode": "Branch", "type": "Void", "operands": [{"id": 2, "kind": "instruction"}]}]}]}]})";
    // The inner handler checks the message and rethrows, so that EXPECT_THROW still sees the
    // exception and can check its type.
    EXPECT_THROW(
        {
            try {
                Module::from_json(across_functions);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "unresolved operand id: 2");
                throw;
            }
        },
        std::runtime_error);
}

// ---------------------------------------------------------------------------
// Errors

enum class ErrorKind { RuntimeError, InvalidArgument, OutOfRange, None };

// The outcome of a read as plain data. The default, None with an empty message, means that nothing
// was thrown.
struct ReadError {
    ErrorKind kind = ErrorKind::None;
    std::string message;
};

// The order of the handlers does not matter: invalid_argument and out_of_range derive from
// logic_error, not from runtime_error. An exception of another type passes through and fails the
// test by itself.
ReadError ReadAndCatch(const std::string& text) {
    try {
        Module::from_json(text);
    } catch (const std::invalid_argument& error) {
        return {ErrorKind::InvalidArgument, error.what()};
    } catch (const std::out_of_range& error) {
        return {ErrorKind::OutOfRange, error.what()};
    } catch (const std::runtime_error& error) {
        return {ErrorKind::RuntimeError, error.what()};
    }
    // Reached when the text was read without an error. No table row expects None, so an input that
    // is accepted by mistake fails its row.
    return {};
}

// One row: a complete document, the exception type it must cause and the entire what() text.
struct ErrorCase {
    const char* name;
    std::string text;
    ErrorKind kind;
    std::string message;
};

// Shared by the syntax and the module tables below, which are added as separate instantiations.
// Their prefixes keep the test names apart, so row names need to be unique just within one table.
class ReaderErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReaderErrorTest, ThrowsTheExactMessage) {
    const ErrorCase& c = GetParam();
    const ReadError error = ReadAndCatch(c.text);
    // The type is compared apart from the message, because the same text "stoull" occurs with both
    // InvalidArgument and OutOfRange.
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
}

constexpr ErrorKind kRuntime = ErrorKind::RuntimeError;
constexpr ErrorKind kInvalid = ErrorKind::InvalidArgument;
constexpr ErrorKind kRange = ErrorKind::OutOfRange;

// Wraps operand objects in an instruction with id 1. Rows that need a missing or separate value
// use other ids, such as 2 or 42, since an operand with id 1 would name the instruction itself.
std::string Operand(const std::string& members) {
    return OneFunction(R"({"id": 1, "opcode": "Nop", "type": "Void", "operands": [)" + members + "]}");
}

// Text that starts like no other value is taken as a number, which is why "x", "-" and the bracket
// in "[1,]" end in a failed conversion and not in a syntax message. A full stop or an exponent
// selects stod, otherwise stoull is used, and 18446744073709551616 is one more than 64 bits can
// hold. The bare messages "stoull" and "stod" match what libstdc++ puts in what(), so another
// standard library may word them differently.
const ErrorCase kSyntaxErrors[] = {
    {"EmptyText", "", kRuntime, "unexpected end of json"},
    {"OnlyWhitespace", " \n\t ", kRuntime, "unexpected end of json"},
    {"OpenArray", "[", kRuntime, "unexpected end of json"},
    {"ArrayAfterValue", "[1", kRuntime, "unexpected end of json"},
    {"ArrayAfterComma", "[1,", kRuntime, "unexpected end of json"},
    {"OpenObject", "{", kRuntime, "unexpected end of json"},
    {"ObjectAfterComma", "{\"a\": 1,", kRuntime, "unexpected end of json"},
    {"ObjectAfterKey", "{\"a\"", kRuntime, "unexpected end of json"},
    {"ObjectAfterColon", "{\"a\":", kRuntime, "unexpected end of json"},
    {"ObjectAfterValue", "{\"a\": 1", kRuntime, "unexpected end of json"},
    {"OpenString", "\"abc", kRuntime, "unexpected end of json"},
    {"OpenKey", "{\"ab", kRuntime, "unexpected end of json"},
    {"BackslashAtEnd", "\"abc\\", kRuntime, "unexpected end of json"},
    {"EscapedQuoteDoesNotClose", "\"abc\\\"", kRuntime, "unexpected end of json"},
    {"UnquotedKey", "{a: 1}", kRuntime, "expected '\"'"},
    {"CommaBeforeBrace", "{\"a\": 1,}", kRuntime, "expected '\"'"},
    {"MissingArrayComma", "[1 2]", kRuntime, "expected ',' or ']' in json array"},
    {"ArrayClosedByBrace", "[1}", kRuntime, "expected ',' or ']' in json array"},
    {"MissingColon", "{\"a\" 1}", kRuntime, "expected ':' in json object"},
    {"MissingObjectComma", "{\"a\": 1 \"b\": 2}", kRuntime, "expected ',' or '}' in json object"},
    {"ObjectClosedByBracket", "{\"a\": 1]", kRuntime, "expected ',' or '}' in json object"},
    {"TruncatedTrue", "tru", kRuntime, "invalid bool literal"},
    {"BadTrue", "[trUe]", kRuntime, "invalid bool literal"},
    {"BadFalse", "fals e", kRuntime, "invalid bool literal"},
    {"BadNull", "nul", kRuntime, "invalid null literal"},
    {"NullCapital", "nUll", kRuntime, "invalid null literal"},
    {"NoDigits", "x", kInvalid, "stoull"},
    {"LoneMinus", "-", kInvalid, "stoull"},
    {"DoubleMinus", "--5", kInvalid, "stoull"},
    {"CommaBeforeBracket", "[1,]", kInvalid, "stoull"},
    {"IntegerTooLarge", "18446744073709551616", kRange, "stoull"},
    {"NoDigitsBeforeExponent", "e5", kInvalid, "stod"},
    {"LoneFullStop", "[.]", kInvalid, "stod"},
    {"DoubleTooLarge", "1e999", kRange, "stod"},
};

// The lambda uses the row's name as the test name, so names must be made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Syntax, ReaderErrorTest, ::testing::ValuesIn(kSyntaxErrors),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The first missing key is the one reported, so these rows also fix the order of the lookups: id,
// opcode, type and operands for an instruction, and kind, id, type and then the value for a
// constant operand. Looking up a key in something that is not an object gives the same message, as
// with a function written as 3. An opcode that is not a string reads as empty text, so nothing
// follows the colon in its message.
const ErrorCase kModuleErrors[] = {
    {"MissingGuestAddress", R"({"functions": [{"blocks": []}]})", kRuntime, "json key not found: guest_address"},
    {"FunctionNotAnObject", R"({"functions": [3]})", kRuntime, "json key not found: guest_address"},
    {"MissingBlocks", R"({"functions": [{"guest_address": 1}]})", kRuntime, "json key not found: blocks"},
    {"MissingInstructions", R"({"functions": [{"guest_address": 1, "blocks": [{}]}]})", kRuntime,
     "json key not found: instructions"},
    {"MissingId", OneFunction(R"({"opcode": "Nop"})"), kRuntime, "json key not found: id"},
    {"MissingOpcode", OneFunction(R"({"id": 1, "type": "Void"})"), kRuntime, "json key not found: opcode"},
    {"MissingType", OneFunction(R"({"id": 1, "opcode": "Nop"})"), kRuntime, "json key not found: type"},
    {"MissingOperands", OneFunction(R"({"id": 1, "opcode": "Nop", "type": "Void"})"), kRuntime,
     "json key not found: operands"},
    {"MissingKind", Operand(R"({"id": 1})"), kRuntime, "json key not found: kind"},
    {"MissingConstantId", Operand(R"({"kind": "constant"})"), kRuntime, "json key not found: id"},
    {"MissingConstantType", Operand(R"({"kind": "constant", "id": 2})"), kRuntime, "json key not found: type"},
    {"MissingValue", Operand(R"({"kind": "constant", "id": 2, "type": "U32"})"), kRuntime,
     "json key not found: value"},
    {"MissingValueLo", Operand(R"({"kind": "constant", "id": 2, "type": "V128", "value": 1})"), kRuntime,
     "json key not found: value_lo"},
    {"MissingValueHi", Operand(R"({"kind": "constant", "id": 2, "type": "V128:F32x4", "value_lo": "0"})"), kRuntime,
     "json key not found: value_hi"},
    {"MissingInstructionOperandId", Operand(R"({"kind": "instruction"})"), kRuntime, "json key not found: id"},
    {"UnknownOpcode", OneFunction(R"({"id": 1, "opcode": "Jump", "type": "Void", "operands": []})"), kRuntime,
     "unknown opcode: Jump"},
    {"OpcodeNotAString", OneFunction(R"({"id": 1, "opcode": 3, "type": "Void", "operands": []})"), kRuntime,
     "unknown opcode: "},
    {"BackslashUIsLiteral", OneFunction(R"({"id": 1, "opcode": "\u0041dd", "type": "Void", "operands": []})"),
     kRuntime, "unknown opcode: u0041dd"},
    {"EscapesDecoded", OneFunction(R"({"id": 1, "opcode": "a\tb\nc\"d\/e\\f\qg", "type": "Void", "operands": []})"),
     kRuntime, "unknown opcode: a\tb\nc\"d/e\\fqg"},
    {"UnknownType", OneFunction(R"({"id": 1, "opcode": "Nop", "type": "Unknown", "operands": []})"), kRuntime,
     "unknown type: Unknown"},
    {"UnknownConstantType", Operand(R"({"kind": "constant", "id": 2, "type": "I32", "value": 1})"), kRuntime,
     "unknown type: I32"},
    {"UnknownLaneKind", OneFunction(R"({"id": 1, "opcode": "Nop", "type": "V128:F64x2", "operands": []})"),
     kRuntime, "unknown lane kind: F64x2"},
    {"UnresolvedOperand", Operand(R"({"kind": "instruction", "id": 42})"), kRuntime, "unresolved operand id: 42"},
    {"UnresolvedLargeOperand", Operand(R"({"kind": "instruction", "id": 18446744073709551615})"), kRuntime,
     "unresolved operand id: 18446744073709551615"},
    {"BadNumberInsideModule", R"({"functions": [{"guest_address": 99999999999999999999}]})", kRange, "stoull"},
};

// Runs the same test body as the syntax table. These documents are mostly well-formed JSON that
// fails while the module is being built from it.
INSTANTIATE_TEST_SUITE_P(Module, ReaderErrorTest, ::testing::ValuesIn(kModuleErrors),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(FromJson, FailedReadStoresNothing) {
    // A document that fails in its second function: the first one's records
    // must not appear anywhere.
    const std::string text =
        R"({"functions": [{"guest_address": 1, "blocks": []}, {"guest_address": 2, "blocks": [{"instructions": [{"id": 1}]}]}]})";
    // The instruction has an id but neither opcode, type nor operands, and opcode is the first of
    // these to be looked up.
    EXPECT_EQ(ReadAndCatch(text).message, "json key not found: opcode");
}

// ---------------------------------------------------------------------------
// Nesting depth

std::string Nested(std::size_t depth, const std::string& open, const std::string& close, const std::string& inner) {
    // Repeats open depth times, then adds inner, then repeats close: depth 2 with "[", "]" and "1"
    // gives [[1]].
    std::string text;
    // This is the exact final length, for example 257 * 2 + 1 = 515 for the first deep array
    // below. It spares the million-level text repeated reallocation.
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t level = 0; level < depth; ++level) {
        text += open;
    }
    text += inner;
    for (std::size_t level = 0; level < depth; ++level) {
        text += close;
    }
    return text;
}

TEST(FromJson, NestingUpToTheLimitParses) {
    // Exactly 256 arrays, the deepest nesting accepted. The number inside adds no level.
    EXPECT_TRUE(Module::from_json(Nested(256, "[", "]", "1"))->functions.empty());
    // The inner {} is a level too, so 255 wrapping objects reach the same limit of 256. Neither
    // document has a "functions" key, so both give an empty module.
    EXPECT_TRUE(Module::from_json(Nested(255, "{\"a\": ", "}", "{}"))->functions.empty());
}

TEST(FromJson, DeepNestingIsRejectedNotOverflowingTheStack) {
    // The limit is part of the message, so changing it means changing this text, the depths of 255
    // and 256 above and the 257 below.
    const std::string message = "json nesting deeper than 256 levels";
    // The first two rows are one level too deep, once with arrays and once with objects. In the
    // last one each repetition opens an array and an object, two levels, so the limit is passed at
    // the array of repetition 129: 128 * 2 + 1 = 257.
    const std::string cases[] = {
        Nested(257, "[", "]", "1"),
        Nested(257, "{\"a\": ", "}", "1"),
        std::string(1000000, '['),  // unterminated: the depth limit comes first
        Nested(1000000, "[{\"k\":", "}]", "null"),
    };
    for (const std::string& text : cases) {
        const ReadError error = ReadAndCatch(text);
        // Too much depth must arrive as an ordinary runtime_error, the same type as the syntax
        // errors, so a caller can handle both in one place.
        EXPECT_EQ(error.kind, ErrorKind::RuntimeError);
        EXPECT_EQ(error.message, message);
    }
}

}  // namespace
}  // namespace tw::ir

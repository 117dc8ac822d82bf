/*
 * Checks the translation of decoded Maxwell shader instructions to SPIR-V by comparing whole
 * modules word for word. The expected side is assembled from a fixed preamble, a body written for
 * each case and a closing return and function end, with ids counted by hand from 10. The table
 * from body_cases feeds both the exact comparison and the spirv-dis run, so a new row is covered
 * by both. Other tests start from encoded bytes and go through ShaderTranslator, which adds
 * parsing and decoding to the path.
 */
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader/maxwell_decoder.h"
#include "shader/shader.h"
#include "shader/spirv_generator.h"
#include "tests/shader/spirv_test_helpers.h"

namespace {

using gomra::shader::MaxwellOpcode;
using gomra::shader::NvnShaderStage;
using gomra::shader::ParsedShader;
using gomra::shader::ShaderTranslator;
using gomra::shader::maxwell::DecodedInstruction;
using gomra::shader::maxwell::Operand;
using gomra::shader::maxwell::Register;
using gomra::shader::maxwell::RegisterType;
using gomra::shader::spirv::SpvCode;
using gomra::shader::spirv::TranslationContext;
using gomra::shader::spirv::translate_instruction;
using gomra::shader::spirv::translate_shader;
using spirv_test::append;
using spirv_test::make_instruction;
using spirv_test::make_string;
using spirv_test::Words;
using spirv_test::words_equal;

// Ids of the fixed preamble: void 1, bool 2, int 3, uint 4, float 5, vec4 6,
// function type 7, main 8, entry label 9; instructions start at 10.
constexpr uint32_t kVoid = 1, kBool = 2, kInt = 3, kUint = 4, kFloat = 5, kVec4 = 6, kFunctionType = 7, kMain = 8,
                   kEntryLabel = 9, kFirstFree = 10;

// These are uint16_t because an opcode shares its word with the instruction's word count, while
// the ids above are uint32_t since each fills a whole operand word.
constexpr uint16_t kOpName = 5, kOpCapability = 17, kOpMemoryModel = 14, kOpEntryPoint = 15,
                   kOpExecutionMode = 16, kOpTypeVoid = 19, kOpTypeBool = 20, kOpTypeInt = 21, kOpTypeFloat = 22,
                   kOpTypeVector = 23, kOpTypePointer = 32, kOpTypeFunction = 33, kOpConstantFalse = 42,
                   kOpConstant = 43, kOpFunction = 54, kOpFunctionEnd = 56, kOpVariable = 59, kOpLoad = 61,
                   kOpStore = 62, kOpIAdd = 128, kOpFAdd = 129, kOpIMul = 132, kOpFMul = 133, kOpConvertFToS = 110,
                   kOpConvertSToF = 111, kOpIEqual = 170, kOpControlBarrier = 224, kOpLabel = 248,
                   kOpReturn = 253;

// The bound is one more than the highest id in use: a module with only the preamble uses ids 1 to
// 9 and has bound 10. The second and third words are the version and generator that the
// empty-module test also checks as fields of the result.
Words expected_header(uint32_t bound) { return {0x07230203, 0x00010300, 0x00010000, bound, 0}; }

// Steps 1 to 12 of a translation, written out instruction by instruction.
Words expected_preamble(uint32_t bound, uint32_t execution_model, bool compute) {
    // The comparison is by position, so these lines must stay in the order in which the translator
    // emits them. Reordering two instructions here fails nearly all the tests, even if both are
    // still present.
    Words words = expected_header(bound);
    append(words, make_instruction(kOpCapability, {0}));
    // Compute adds two instructions, this capability and the execution mode further down. Neither
    // takes an id, so instruction ids start at 10 for compute as well.
    if (compute) append(words, make_instruction(kOpCapability, {10}));
    append(words, make_instruction(kOpMemoryModel, {0, 0}));
    append(words, make_instruction(kOpTypeVoid, {kVoid}));
    append(words, make_instruction(kOpTypeBool, {kBool}));
    append(words, make_instruction(kOpTypeInt, {kInt, 32, 1}));
    append(words, make_instruction(kOpTypeInt, {kUint, 32, 0}));
    append(words, make_instruction(kOpTypeFloat, {kFloat, 32}));
    append(words, make_instruction(kOpTypeVector, {kVec4, kFloat, 4}));
    append(words, make_instruction(kOpTypeFunction, {kFunctionType, kVoid}));
    append(words, make_instruction(kOpFunction, {kVoid, kMain, 0, kFunctionType}));
    // An instruction that mixes ids with a string needs the grouped form: each inner brace is one
    // run of words, and the packed string is another. Here that gives one id word plus two string
    // words, for a word count of 4.
    append(words, make_instruction(kOpName, {{kMain}, make_string("main")}));
    append(words, make_instruction(kOpEntryPoint, {{execution_model, kMain}, make_string("main")}));
    if (compute) append(words, make_instruction(kOpExecutionMode, {kMain, 52, 64, 1, 1}));
    append(words, make_instruction(kOpLabel, {kEntryLabel}));
    return words;
}

// The defaults belong to the Fragment stage, which is also the default of translate, so the two
// can be used together without naming a stage. The body must leave out the closing return, because
// it is appended here whatever the body ends with.
Words expected_module(const Words& body, uint32_t bound, uint32_t execution_model = 4, bool compute = false) {
    Words words = expected_preamble(bound, execution_model, compute);
    append(words, body);
    append(words, make_instruction(kOpReturn, Words{}));
    append(words, make_instruction(kOpFunctionEnd, Words{}));
    return words;
}

// First use of a register: its own pointer type, the variable, its name.
Words register_declaration(uint32_t pointer_type, const std::string& text) {
    // Uses two ids, the pointer type and, right after it, the variable. A declaration at 10
    // therefore gives variable 11 and leaves 12 as the next free id. The name instruction takes no
    // id of its own. The variable's type is a pointer to kInt for predicates and general registers
    // alike.
    Words words = make_instruction(kOpTypePointer, {pointer_type, 7, kInt});
    append(words, make_instruction(kOpVariable, {pointer_type, pointer_type + 1, 7}));
    append(words, make_instruction(kOpName, {{pointer_type + 1}, make_string(text)}));
    return words;
}

// The loaded type is kInt whatever the value is used for later, matching the pointee type in
// register_declaration.
Words load(uint32_t result, uint32_t pointer) { return make_instruction(kOpLoad, {kInt, result, pointer}); }
Words store(uint32_t pointer, uint32_t object) { return make_instruction(kOpStore, {pointer, object}); }

Register gpr(uint16_t index) { return Register{RegisterType::GPR, index}; }

// Predicate 7 is the unguarded default: cases that keep it expect no predicate load. Other
// numbers, 0 included, make the expected body begin with the declaration and load of that
// predicate.
DecodedInstruction make_decoded(MaxwellOpcode opcode, std::vector<Operand> sources, std::vector<Operand> dests,
                                uint16_t predicate = 7, bool negated = false) {
    DecodedInstruction instruction;
    instruction.opcode = opcode;
    instruction.sources = std::move(sources);
    instruction.dests = std::move(dests);
    instruction.predicate = Register{RegisterType::Predicate, predicate};
    instruction.predicate_negated = negated;
    return instruction;
}

Operand reg_operand(uint16_t index) { return Operand::make_register(gpr(index)); }

SpvCode translate(const std::vector<DecodedInstruction>& instructions,
                  NvnShaderStage stage = NvnShaderStage::Fragment) {
    std::optional<SpvCode> code = translate_shader(instructions, stage, {});
    // EXPECT is used because ASSERT cannot return from a function that yields a value. On failure
    // an empty SpvCode goes back, so the caller's comparison fails too instead of reading an empty
    // optional.
    EXPECT_TRUE(code.has_value());
    return code ? *code : SpvCode{};
}

// The empty module, spelled out word by word without the helpers above.
TEST(SpirvTranslationTest, EmptyCodeGivesThePreambleWithIdsOneToNine) {
    const SpvCode code = translate({});
    // This table guards the helpers themselves: a mistake shared by make_instruction and the
    // expected preamble would show up here. As an example, 0x00040005 is opcode 5 with a count of
    // 4, made up of the first word, the id, the four letters of "main" and a zero word that ends
    // the string.
    const Words expected = {
        0x07230203, 0x00010300, 0x00010000, 10, 0,
        0x00020011, 0,                                   // OpCapability 0
        0x0003000E, 0, 0,                                // OpMemoryModel 0 0
        0x00020013, 1,                                   // OpTypeVoid %1
        0x00020014, 2,                                   // OpTypeBool %2
        0x00040015, 3, 32, 1,                            // OpTypeInt %3 32 1
        0x00040015, 4, 32, 0,                            // OpTypeInt %4 32 0
        0x00030016, 5, 32,                               // OpTypeFloat %5 32
        0x00040017, 6, 5, 4,                             // OpTypeVector %6 %5 4
        0x00030021, 7, 1,                                // OpTypeFunction %7 %1
        0x00050036, 1, 8, 0, 7,                          // OpFunction %1 %8 None %7
        0x00040005, 8, 0x6E69616D, 0,                    // OpName %8 "main"
        0x0005000F, 4, 8, 0x6E69616D, 0,                 // OpEntryPoint Fragment %8 "main"
        0x000200F8, 9,                                   // OpLabel %9
        0x000100FD,                                      // OpReturn
        0x00010038,                                      // OpFunctionEnd
    };
    EXPECT_TRUE(words_equal(code.words, expected));
    EXPECT_EQ(code.version, 0x00010300u);
    EXPECT_EQ(code.generator, 0x00010000u);
}

TEST(SpirvTranslationTest, ExecutionModelAndComputeExtrasFollowTheStage) {
    // The stage is kept as a plain number so that the rows can include values beyond the known
    // stages. Stage 6 and 0xFFFFFFFF must give model 4, the one Fragment code gets, and only stage
    // 5 brings the compute extras.
    const struct {
        uint32_t stage;
        uint32_t model;
        bool compute;
    } cases[] = {
        {0, 0, false}, {1, 1, false}, {2, 2, false}, {3, 3, false},
        {4, 4, false}, {5, 5, true},  {6, 4, false}, {0xFFFFFFFF, 4, false},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.stage);
        const SpvCode code = translate({}, static_cast<NvnShaderStage>(test_case.stage));
        EXPECT_TRUE(words_equal(code.words, expected_module({}, kFirstFree, test_case.model, test_case.compute)));
    }
}

// Each row: decoded instructions and the body they must produce (ids from 10).
struct BodyCase {
    // Shown in failure traces, and also compared as text by the disassembly test, which picks out
    // the "BAR" row by this label.
    const char* label;
    std::vector<DecodedInstruction> instructions;
    // Holds just the instructions between the entry label and the closing return; expected_module
    // supplies the rest.
    Words body;
    // One past the last id the body uses, or kFirstFree if it uses none. It must be updated
    // together with the body, since it is written into the module header.
    uint32_t bound;
};

// Ids in each row follow the order of emission: a register's first use takes two for its
// declaration, and each load, constant or arithmetic result takes one. Stores, names and returns
// take none. To change a row, recount from the first altered instruction, then correct the bound.
std::vector<BodyCase> body_cases() {
    std::vector<BodyCase> cases;
    {
        // MOV R1 <- R2: load R2 (ptr 10, var 11, value 12), store to R1 (ptr 13, var 14).
        Words body = register_declaration(10, "R2");
        append(body, load(12, 11));
        append(body, register_declaration(13, "R1"));
        append(body, store(14, 12));
        // Source and destination are given in that order, the reverse of the assembly text. Ids 10
        // to 14 are used, hence the bound of 15.
        cases.push_back({"MOV register", {make_decoded(MaxwellOpcode::MOV, {reg_operand(2)}, {reg_operand(1)})},
                         body, 15});
    }
    {
        // MOV R1 <- -5: a one-word 32-bit constant.
        Words body = make_instruction(kOpConstant, {kInt, 10, 0xFFFFFFFB});
        // No register is read, so the constant has id 10 and the destination's declaration starts
        // at 11. The value -5 appears as 0xFFFFFFFB, its 32-bit two's complement form.
        append(body, register_declaration(11, "R1"));
        append(body, store(12, 10));
        cases.push_back({"MOV immediate",
                         {make_decoded(MaxwellOpcode::MOV, {Operand::make_immediate(-5)}, {reg_operand(1)})},
                         body, 13});
    }
    // The four rows share one body shape. Just the opcode and the result type change, while loads
    // and variables remain kInt.
    const struct {
        const char* label;
        MaxwellOpcode opcode;
        uint16_t spirv_opcode;
        uint32_t result_type;
    } binaries[] = {
        {"IADD", MaxwellOpcode::IADD, kOpIAdd, kInt},
        {"IMUL", MaxwellOpcode::IMUL, kOpIMul, kInt},
        {"FADD", MaxwellOpcode::FADD, kOpFAdd, kFloat},
        {"FMUL", MaxwellOpcode::FMUL, kOpFMul, kFloat},
    };
    for (const auto& binary : binaries) {
        // R1 <- R2 op R3 (the third source R0 is not used).
        Words body = register_declaration(10, "R2");
        // Each source is declared and loaded before the next one is touched, and the destination
        // is declared only after the operation. So R2 takes ids 10 to 12, R3 takes 13 to 15, the
        // result is 16, and R1 takes 17 and 18. Declaring R1 any earlier would shift the later ids
        // and break the match.
        append(body, load(12, 11));
        append(body, register_declaration(13, "R3"));
        append(body, load(15, 14));
        append(body, make_instruction(binary.spirv_opcode, {binary.result_type, 16, 12, 15}));
        append(body, register_declaration(17, "R1"));
        append(body, store(18, 16));
        cases.push_back({binary.label,
                         {make_decoded(binary.opcode, {reg_operand(2), reg_operand(3), reg_operand(0)},
                                       {reg_operand(1)})},
                         body, 19});
    }
    const struct {
        const char* label;
        MaxwellOpcode opcode;
        uint16_t spirv_opcode;
        uint32_t result_type;
    } conversions[] = {
        {"F2I", MaxwellOpcode::F2I, kOpConvertFToS, kInt},
        {"I2F", MaxwellOpcode::I2F, kOpConvertSToF, kFloat},
    };
    for (const auto& conversion : conversions) {
        // R4 <- convert(R4): the destination reuses the source's variable.
        Words body = register_declaration(10, "R4");
        append(body, load(12, 11));
        append(body, make_instruction(conversion.spirv_opcode, {conversion.result_type, 13, 12}));
        // The store goes back to variable 11 with no second declaration, because R4 was already
        // declared when it was read. That leaves 13 as the last id and 14 as the bound.
        append(body, store(11, 13));
        cases.push_back({conversion.label, {make_decoded(conversion.opcode, {reg_operand(4)}, {reg_operand(4)})},
                         body, 14});
    }
    {
        // LDG R1 <- [R2 + 4]: the address register's value is the pointer.
        Words body = register_declaration(10, "R2");
        append(body, load(12, 11));
        append(body, load(13, 12));
        append(body, register_declaration(14, "R1"));
        append(body, store(15, 13));
        cases.push_back({"LDG",
                         {make_decoded(MaxwellOpcode::LDG, {Operand::make_address(gpr(2)), Operand::make_immediate(4)},
                                       {reg_operand(1)})},
                         body, 16});
    }
    {
        // STG [R2 + 0] <- R1: the decoder puts the value first, so R1's value is the pointer.
        Words body = register_declaration(10, "R1");
        append(body, load(12, 11));
        append(body, register_declaration(13, "R2"));
        append(body, load(15, 14));
        append(body, store(12, 15));
        cases.push_back({"STG",
                         {make_decoded(MaxwellOpcode::STG,
                                       {reg_operand(1), Operand::make_address(gpr(2)), Operand::make_immediate(0)},
                                       {})},
                         body, 16});
    }
    for (const MaxwellOpcode texture : {MaxwellOpcode::TEX, MaxwellOpcode::TXF}) {
        // The three source registers are neither declared nor loaded, so the constant is id 10 and
        // R7 takes 11 and 12.
        Words body = make_instruction(kOpConstant, {kInt, 10, 0});
        append(body, register_declaration(11, "R7"));
        append(body, store(12, 10));
        cases.push_back({texture == MaxwellOpcode::TEX ? "TEX" : "TXF",
                         {make_decoded(texture, {reg_operand(4), reg_operand(5), reg_operand(6)}, {reg_operand(7)})},
                         body, 13});
    }
    {
        // expected_module adds its own return after the body, so the module for a single EXIT ends
        // with two returns and the one for RET then EXIT with three. Returns take no ids, which
        // keeps the bound at kFirstFree.
        Words body = make_instruction(kOpReturn, Words{});
        cases.push_back({"EXIT", {make_decoded(MaxwellOpcode::EXIT, {}, {})}, body, kFirstFree});
        Words twice = body;
        append(twice, body);
        cases.push_back({"RET then EXIT",
                         {make_decoded(MaxwellOpcode::RET, {}, {}), make_decoded(MaxwellOpcode::EXIT, {}, {})},
                         twice, kFirstFree});
    }
    // The barrier has no result id, so the bound does not move. Its three operands are the same
    // fixed words whatever immediate the instruction carries; the 3 given here does not appear in
    // the output.
    cases.push_back({"BAR", {make_decoded(MaxwellOpcode::BAR, {Operand::make_immediate(3)}, {})},
                     make_instruction(kOpControlBarrier, {1, 1, 0}), kFirstFree});
    {
        DecodedInstruction branch = make_decoded(MaxwellOpcode::BRA, {}, {});
        branch.branch_target = 12;
        cases.push_back({"BRA emits nothing", {branch}, {}, kFirstFree});
    }
    {
        // IADD guarded by P2: the predicate's variable is loaded first.
        Words body = register_declaration(10, "P2");
        // The guard's declaration and load take ids 10 to 12, so all that follows sits three
        // higher than in the unguarded IADD row: the sum is 19 instead of 16 and the bound 22
        // instead of 19.
        append(body, load(12, 11));
        append(body, register_declaration(13, "R2"));
        append(body, load(15, 14));
        append(body, register_declaration(16, "R3"));
        append(body, load(18, 17));
        append(body, make_instruction(kOpIAdd, {kInt, 19, 15, 18}));
        append(body, register_declaration(20, "R1"));
        append(body, store(21, 19));
        cases.push_back({"IADD guarded",
                         {make_decoded(MaxwellOpcode::IADD, {reg_operand(2), reg_operand(3), reg_operand(0)},
                                       {reg_operand(1)}, 2)},
                         body, 22});
    }
    {
        // Negated guard: also a false constant and an unused equality test.
        Words body = register_declaration(10, "P2");
        append(body, load(12, 11));
        // The constant and the comparison take ids 13 and 14, moving the rest two further than in
        // the plain guarded row: the sum is 21 and the bound 24. Both come before the first source
        // is declared.
        append(body, make_instruction(kOpConstantFalse, {kBool, 13}));
        append(body, make_instruction(kOpIEqual, {kBool, 14, 12, 13}));
        append(body, register_declaration(15, "R2"));
        append(body, load(17, 16));
        append(body, register_declaration(18, "R3"));
        append(body, load(20, 19));
        append(body, make_instruction(kOpIAdd, {kInt, 21, 17, 20}));
        append(body, register_declaration(22, "R1"));
        append(body, store(23, 21));
        cases.push_back({"IADD negated guard",
                         {make_decoded(MaxwellOpcode::IADD, {reg_operand(2), reg_operand(3), reg_operand(0)},
                                       {reg_operand(1)}, 2, true)},
                         body, 24});
    }
    // These rows are given a full set of operands on purpose of isolation: an empty body must then
    // come from the opcode itself and not from the operand-count checks tested further down.
    for (const MaxwellOpcode unsupported : {MaxwellOpcode::ISETP, MaxwellOpcode::SHF, MaxwellOpcode::TXQ,
                                            MaxwellOpcode::NOP, MaxwellOpcode::S2R}) {
        cases.push_back({"unsupported opcode",
                         {make_decoded(unsupported, {reg_operand(2), reg_operand(3), reg_operand(0)},
                                       {reg_operand(1)})},
                         {}, kFirstFree});
    }
    {
        // An unsupported opcode under a guard still loads the guard.
        Words body = register_declaration(10, "P0");
        // The guard is handled before the opcode is examined, so ids 10 to 12 are spent even
        // though no operation follows. The row also shows that predicate 0 counts as a real guard.
        append(body, load(12, 11));
        cases.push_back({"unsupported guarded", {make_decoded(MaxwellOpcode::SHF, {}, {}, 0)}, body, 13});
    }
    {
        // Too few operands: nothing is emitted.
        cases.push_back({"IADD with one source", {make_decoded(MaxwellOpcode::IADD, {reg_operand(2)}, {reg_operand(1)})},
                         {}, kFirstFree});
        // The source R2 is present here, yet the expected body is empty and the bound unchanged.
        // The operand counts therefore have to be checked before any register is declared or
        // loaded; checking later would leave a stray declaration behind.
        cases.push_back({"MOV without destination", {make_decoded(MaxwellOpcode::MOV, {reg_operand(2)}, {})}, {},
                         kFirstFree});
        cases.push_back({"TEX without destination", {make_decoded(MaxwellOpcode::TEX, {}, {})}, {}, kFirstFree});
        cases.push_back({"STG with one source", {make_decoded(MaxwellOpcode::STG, {reg_operand(1)}, {})}, {},
                         kFirstFree});
    }
    {
        // The second use of a register reuses its variable.
        Words body = register_declaration(10, "R5");
        append(body, load(12, 11));
        append(body, register_declaration(13, "R6"));
        append(body, store(14, 12));
        // The variable is reused but its value is not: R5 is loaded again from variable 11 under
        // the new id 15, since a store could have changed it between the two instructions. With
        // both registers declared already, the second MOV adds only that id, giving a bound of 16.
        append(body, load(15, 11));
        append(body, store(14, 15));
        cases.push_back({"register reuse",
                         {make_decoded(MaxwellOpcode::MOV, {reg_operand(5)}, {reg_operand(6)}),
                          make_decoded(MaxwellOpcode::MOV, {reg_operand(5)}, {reg_operand(6)})},
                         body, 16});
    }
    {
        // Registers are keyed by their text: P5 and R5 are different variables.
        Words body = register_declaration(10, "P5");
        append(body, load(12, 11));
        append(body, register_declaration(13, "R5"));
        append(body, store(14, 12));
        // The map key includes the register kind, so the P5 read and the R5 written have separate
        // variables, 11 and 14. Keying by number alone would turn this into a store back to
        // variable 11.
        cases.push_back({"predicate and GPR of one number",
                         {make_decoded(MaxwellOpcode::MOV, {Operand::make_register({RegisterType::Predicate, 5})},
                                       {reg_operand(5)})},
                         body, 15});
    }
    return cases;
}

TEST(SpirvTranslationTest, InstructionsTranslateToExactWords) {
    for (const BodyCase& test_case : body_cases()) {
        SCOPED_TRACE(test_case.label);
        const SpvCode code = translate(test_case.instructions);
        // All the rows run as Fragment code, through the matching defaults of translate and
        // expected_module.
        EXPECT_TRUE(words_equal(code.words, expected_module(test_case.body, test_case.bound)));
    }
}

// Calls the single-instruction step directly, without translate_shader, so the context has to be
// filled in by hand with the type ids the preamble would have assigned and with 10 as the next
// free id.
TEST(SpirvTranslationTest, TranslateInstructionAlwaysSucceedsAndRecordsRegisters) {
    TranslationContext context;
    context.builder.begin_module(0x00010300, 0x00010000);
    context.int_type = 3;
    context.bool_type = 2;
    context.float_type = 5;
    context.builder.next_id = 10;
    EXPECT_TRUE(translate_instruction(context, make_decoded(MaxwellOpcode::IADD,
                                                            {reg_operand(2), reg_operand(3)}, {reg_operand(1)})));
    // An opcode with no translation still returns true and leaves the register map alone, which is
    // why the count below stays at three.
    EXPECT_TRUE(translate_instruction(context, make_decoded(MaxwellOpcode::LEPC, {}, {})));
    // Stops the test if the count is wrong, before the lookups that follow. The map holds variable
    // ids, not pointer types: R2 is declared at 10 and 11, R3 at 13 and 14, and R1 at 17 and 18
    // after the sum takes 16.
    ASSERT_EQ(context.register_vars.size(), 3u);
    EXPECT_EQ(context.register_vars.at("R2"), 11u);
    EXPECT_EQ(context.register_vars.at("R3"), 14u);
    EXPECT_EQ(context.register_vars.at("R1"), 18u);
    EXPECT_TRUE(context.branch_labels.empty());
}

// --- whole shaders through the translator --------------------------------------

// Word of the register layout: opcode, guard, destination and three sources.
uint64_t encode_r(uint8_t opcode, uint16_t dest, uint16_t a, uint16_t b, uint16_t c, uint8_t guard = 7,
                  bool negated = false) {
    // The opcode fills bits 0 to 7, the guard 8 to 10 and its negation bit 11. The destination and
    // the first two sources start at bits 13, 26 and 39, 13 bits apart, and must fit that width
    // because only the last source is masked. For instance, opcode 0x10 with registers 1, 2, 3, 0
    // and guard 7 gives 0x0000018008002710.
    return uint64_t{opcode} | uint64_t{guard} << 8 | uint64_t{negated} << 11 | uint64_t{dest} << 13 |
           uint64_t{a} << 26 | uint64_t{b} << 39 | uint64_t{c & 0x7FFu} << 52;
}

std::vector<uint8_t> code_bytes(const std::vector<uint64_t>& words) {
    std::vector<uint8_t> bytes(words.size() * 8);
    for (size_t index = 0; index < words.size(); ++index) {
        // Each word is stored lowest byte first, independent of the host's byte order: 0x785
        // becomes 0x85, 0x07 and six zero bytes.
        for (int byte = 0; byte < 8; ++byte) bytes[index * 8 + byte] = static_cast<uint8_t>(words[index] >> (8 * byte));
    }
    return bytes;
}

TEST(SpirvTranslationTest, TranslateToSpirvDecodesTheParsedCode) {
    ShaderTranslator translator;
    // IADD R1 <- R2 + R3 (third source R0), then EXIT.
    const std::vector<uint8_t> bytes = code_bytes({encode_r(0x10, 1, 2, 3, 0), 0x785});
    std::optional<ParsedShader> shader =
        translator.parse_maxwell_bytecode({bytes.data(), bytes.size()}, NvnShaderStage::Fragment);
    ASSERT_TRUE(shader.has_value()) << translator.last_error;
    // Leaves a message behind so that the check below proves a successful translation clears it,
    // not merely that it was empty from the start.
    translator.last_error = "stale";
    const auto code = translator.translate_to_spirv(*shader, {true, true, NvnShaderStage::Fragment});
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(translator.last_error.empty());

    Words body = register_declaration(10, "R2");
    append(body, load(12, 11));
    append(body, register_declaration(13, "R3"));
    append(body, load(15, 14));
    append(body, make_instruction(kOpIAdd, {kInt, 16, 12, 15}));
    append(body, register_declaration(17, "R1"));
    append(body, store(18, 16));
    // This return comes from the EXIT word; expected_module adds the closing one. The other ids
    // match the IADD row of the table, so the bound is again 19.
    append(body, make_instruction(kOpReturn, Words{}));
    EXPECT_TRUE(words_equal(code->words, expected_module(body, 19)));
}

TEST(SpirvTranslationTest, TranslateToSpirvUsesTheHeaderStageNotTheOptions) {
    ShaderTranslator translator;
    // Empty input still parses and carries the stage passed here in its header, which gives a
    // shader with no instructions.
    std::optional<ParsedShader> shader = translator.parse_maxwell_bytecode({}, NvnShaderStage::Compute);
    ASSERT_TRUE(shader.has_value());
    // The options name Vertex while the header says Compute. The expected module has model 5 and
    // the compute extras, so it matches only if the header's stage is the one used.
    const auto code = translator.translate_to_spirv(*shader, {true, true, NvnShaderStage::Vertex});
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(words_equal(code->words, expected_module({}, kFirstFree, 5, true)));
}

// A hand-made record whose code range runs past its bytes decodes only what exists.
TEST(SpirvTranslationTest, TranslateToSpirvStaysInsideTheShaderBytes) {
    ShaderTranslator translator;
    ParsedShader shader;
    shader.header.stage = NvnShaderStage::Fragment;
    // The code starts right after 96 filler bytes and claims 0x10000 bytes, but just the eight
    // bytes of one EXIT word follow. Decoding has to be cut to the 104 bytes present, which yields
    // a single return.
    shader.header.code_offset = 96;
    shader.header.code_size = 0x10000;
    shader.data.assign(96, 0);
    const std::vector<uint8_t> exit_word = code_bytes({0x785});
    shader.data.insert(shader.data.end(), exit_word.begin(), exit_word.end());
    const auto code = translator.translate_to_spirv(shader, {true, true, NvnShaderStage::Fragment});
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(words_equal(code->words, expected_module(make_instruction(kOpReturn, Words{}), kFirstFree)));

    // Now the start itself lies past the data, so nothing is decoded, yet the translation still
    // succeeds with an empty body. Offset plus size is 0x10000FFF0, which a 32-bit sum would wrap
    // to 0xFFF0, so a bounds check relying on such a sum could be misled.
    shader.header.code_offset = 0xFFFFFFF0;
    const auto beyond = translator.translate_to_spirv(shader, {true, true, NvnShaderStage::Fragment});
    ASSERT_TRUE(beyond.has_value());
    EXPECT_TRUE(words_equal(beyond->words, expected_module({}, kFirstFree)));
}

// --- disassembly ----------------------------------------------------------------

// Constructs of the emitted layout that spirv-dis itself rejects, by name.
// Everything else the translation emits must disassemble.
TEST(SpirvTranslationTest, EveryModuleDisassemblesExceptTheNamedLayoutConstructs) {
    struct Module {
        const char* label;
        std::vector<DecodedInstruction> instructions;
        NvnShaderStage stage;
        const char* rejected_because;  // nullptr: must disassemble
        const char* diagnostic;        // what spirv-dis says when it rejects
    };
    std::vector<Module> modules;
    for (uint32_t stage = 0; stage <= 6; ++stage) {
        // The diagnostic is filled in for each stage but is read only if rejected_because is set,
        // which in this loop happens for stage 5 alone.
        modules.push_back({"empty module", {}, static_cast<NvnShaderStage>(stage),
                           stage == 5 ? "compute execution mode 52 is not a known execution mode" : nullptr,
                           "Invalid execution mode operand: 52"});
    }
    for (const BodyCase& test_case : body_cases()) {
        // Wrapping the literal in std::string compares the characters; two const char pointers
        // would be compared by address. Renaming the row in body_cases without changing this line
        // would make the barrier module count as one that must disassemble.
        const bool has_barrier = test_case.label == std::string("BAR");
        modules.push_back({test_case.label, test_case.instructions, NvnShaderStage::Fragment,
                           has_barrier ? "the barrier's scope and semantics operands are literals, not ids" : nullptr,
                           "memory semantics ID is 0"});
    }
    for (const Module& module : modules) {
        SCOPED_TRACE(module.label);
        const SpvCode code = translate(module.instructions, module.stage);
        const spirv_test::DisassemblyResult result = spirv_test::disassemble(code.words);
        if (module.rejected_because == nullptr) {
            EXPECT_EQ(result.exit_code, 0) << result.diagnostics << spirv_test::hex_words(code.words);
        } else {
            EXPECT_NE(result.exit_code, 0) << "expected rejection: " << module.rejected_because;
            // A nonzero exit code could also come from a tool that is not installed or a temporary
            // file that could not be created. Requiring the expected message ties the rejection to
            // the named construct, and a different complaint from the tool fails the test.
            EXPECT_NE(result.diagnostics.find(module.diagnostic), std::string::npos) << result.diagnostics;
        }
    }
}

}  // namespace

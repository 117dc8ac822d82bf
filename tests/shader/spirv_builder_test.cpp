/*
 * Checks the words that SpvBuilder writes for a SPIR-V module. A builder is opened with
 * begin_module, which writes a five-word header, then each call appends its instruction to the
 * shared word list, and end_module fills in the id bound and hands the words out. Most tests
 * compare the words after the header with an expected instruction, either written as hex or put
 * together by the test helpers. Result ids come from the public next_id counter, which the tests
 * also set or advance themselves. The last test builds a whole module and runs it through the
 * disassembler.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader/spirv_generator.h"
#include "tests/shader/spirv_test_helpers.h"

namespace {

using gomra::shader::spirv::ExecutionModel;
using gomra::shader::spirv::SpvBuilder;
using gomra::shader::spirv::SpvCode;
using gomra::shader::spirv::StorageClass;
using spirv_test::make_instruction;
using spirv_test::make_string;
using spirv_test::Words;
using spirv_test::words_equal;

// The SPIR-V version word holds the major number in bits 16 to 23 and the minor in bits 8 to 15,
// so this is 1.3.
constexpr uint32_t kVersion = 0x00010300;
constexpr uint32_t kGenerator = 0x00010000;
// Magic number, version, generator, id bound and a reserved zero, in that order.
constexpr size_t kHeaderWords = 5;

// Works only between begin_module and end_module: without the header, or after end_module has
// emptied the list, the start iterator would lie past the end.
Words body_of(const SpvBuilder& builder) { return Words(builder.words.begin() + kHeaderWords, builder.words.end()); }

// The bound is one more than the highest id in use, and ids start at 1, so a module without ids
// has bound 1. The check for empty words shows that end_module leaves nothing behind in the
// builder, so a caller must use the returned code.
TEST(SpvBuilderTest, EmptyModuleIsTheHeaderWithBoundOne) {
    SpvBuilder builder;
    builder.begin_module(kVersion, kGenerator);
    const SpvCode code = builder.end_module();
    EXPECT_TRUE(words_equal(code.words, {0x07230203, 0x00010300, 0x00010000, 1, 0}));
    EXPECT_EQ(code.version, kVersion);
    EXPECT_EQ(code.generator, kGenerator);
    EXPECT_TRUE(builder.words.empty());
    EXPECT_EQ(builder.next_id, 1u);
}

TEST(SpvBuilderTest, EndModuleWritesBoundAndKeepsNextIdUntilTheNextBegin) {
    SpvBuilder builder;
    builder.begin_module(kVersion, kGenerator);
    builder.type_void();
    builder.type_bool();
    const SpvCode code = builder.end_module();
    // Stops the test here if the header is short, since the next line indexes word 3, the bound.
    ASSERT_GE(code.words.size(), kHeaderWords);
    // The two types took ids 1 and 2, so the bound is 3. next_id keeps that value after end_module
    // and goes back to 1 only in begin_module.
    EXPECT_EQ(code.words[3], 3u);
    EXPECT_EQ(builder.next_id, 3u);

    builder.begin_module(kVersion, kGenerator);
    EXPECT_EQ(builder.next_id, 1u);
    EXPECT_EQ(builder.words.size(), kHeaderWords);
}

TEST(SpvBuilderTest, BeginModuleDiscardsEarlierWords) {
    SpvBuilder builder;
    builder.begin_module(1, 2);
    builder.capability(1);
    builder.begin_module(kVersion, kGenerator);
    // Just the second header is left, with its own version and generator. The bound word is 0 at
    // this point because end_module is what fills it in.
    EXPECT_TRUE(words_equal(builder.words, {0x07230203, kVersion, kGenerator, 0, 0}));
}

TEST(SpvBuilderTest, ReservedIdsCountTowardsTheBound) {
    SpvBuilder builder;
    builder.begin_module(kVersion, kGenerator);
    // Taking an id by hand through next_id++ is how a caller names something before it is emitted.
    // The counter has moved on to 2, so the next type cannot get the same id.
    const uint32_t reserved = builder.next_id++;
    // Opcode 19 is OpTypeVoid. A type of 0 means that no result type word is written, and the id
    // passed in is used as it is without touching next_id.
    builder.emit_with_result(19, 0, reserved, {});
    EXPECT_EQ(builder.type_bool(), 2u);
    EXPECT_EQ(builder.end_module().words[3], 3u);
}

// Literal strings: n bytes take n / 4 + 1 words, zero-terminated and zero-padded.
TEST(SpvBuilderTest, NamePacksStringsOfEveryLengthModuloFour) {
    // The first character goes into the lowest byte, so "ab" becomes 0x6261. A length that is a
    // multiple of four needs an extra word for the terminator: "main" has 4 bytes and 4 / 4 + 1 =
    // 2 words, the second one zero. The last row has bytes above 0x7F, which must be packed as
    // unsigned values; sign extension would fill the upper bytes with ones and give something
    // other than 0x80FF.
    const struct {
        std::string text;
        Words packed;
    } cases[] = {
        {"", {0}},
        {"a", {0x61}},
        {"ab", {0x6261}},
        {"abc", {0x636261}},
        {"main", {0x6E69616D, 0}},
        {"mains", {0x6E69616D, 0x73}},
        {"R255", {0x35353252, 0}},
        {std::string("\xFF\x80", 2), {0x80FF}},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.text);
        // The helper is checked against the written-out words first, because later tests use
        // make_string to build what they expect.
        EXPECT_TRUE(words_equal(make_string(test_case.text), test_case.packed));
        SpvBuilder builder;
        builder.begin_module(kVersion, kGenerator);
        builder.name(5, test_case.text);
        // The first 5 is the opcode of OpName and the second is the target id passed to name; they
        // are equal by chance.
        EXPECT_TRUE(words_equal(body_of(builder), make_instruction(5, {{5}, test_case.packed})));
    }
}

TEST(SpvBuilderTest, ExamplesWordForWord) {
    // Whole words are spelled out here, so these rows do not depend on make_instruction. The upper
    // half of the first word is the length including that word, the lower half the opcode:
    // 0x0004003D is four words of OpLoad (61). Optional parts show up in the length, as a load
    // with access 2 has five words and one with access 0 has four. The type_float row shows that
    // the builder does not merge equal types: each call emits again and takes a new id.
    const struct {
        const char* label;
        std::function<void(SpvBuilder&)> action;
        Words expected;
    } cases[] = {
        {"capability 1", [](SpvBuilder& b) { b.capability(1); }, {0x00020011, 1}},
        {"name main", [](SpvBuilder& b) { b.name(5, "main"); }, {0x00040005, 5, 0x6E69616D, 0}},
        {"name empty", [](SpvBuilder& b) { b.name(5, ""); }, {0x00030005, 5, 0}},
        {"type_int", [](SpvBuilder& b) { b.type_int(32, 1); }, {0x00040015, 1, 32, 1}},
        {"load without access", [](SpvBuilder& b) { b.load(3, 4, 0); }, {0x0004003D, 3, 1, 4}},
        {"load with access", [](SpvBuilder& b) { b.load(3, 4, 2); }, {0x0005003D, 3, 1, 4, 2}},
        {"emit_with_result type 0", [](SpvBuilder& b) { b.emit_with_result(248, 0, 7, {}); }, {0x000200F8, 7}},
        {"emit_with_result typed", [](SpvBuilder& b) { b.emit_with_result(54, 1, 8, {0, 7}); },
         {0x00050036, 1, 8, 0, 7}},
        {"phi without pairs", [](SpvBuilder& b) { b.phi(3, 9, {}); }, {0x000300F5, 3, 9}},
        {"function_end", [](SpvBuilder& b) { b.function_end(); }, {0x00010038}},
        {"return", [](SpvBuilder& b) { b.return_inst(); }, {0x000100FD}},
        {"type_float twice", [](SpvBuilder& b) { b.type_float(32); b.type_float(32); },
         {0x00030016, 1, 32, 0x00030016, 2, 32}},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.label);
        SpvBuilder builder;
        // A new module per row makes the first automatic id 1, which is the id seen in the load
        // and type rows.
        builder.begin_module(kVersion, kGenerator);
        test_case.action(builder);
        EXPECT_TRUE(words_equal(body_of(builder), test_case.expected));
    }
}

TEST(SpvBuilderTest, ResultIdsComeFromNextIdExceptPhiAndExtInstImport) {
    SpvBuilder builder;
    builder.begin_module(kVersion, kGenerator);
    EXPECT_EQ(builder.type_int(32, 1), 1u);
    EXPECT_EQ(builder.type_float(32), 2u);
    // Ids 40 and 41 are chosen by the caller and leave next_id at 3, so the label gets 3. Since
    // the bound is taken from next_id, real modules should reserve such ids with next_id++, as the
    // last test does.
    builder.phi(1, 40, {{5, 6}});
    builder.ext_inst_import(41, "GLSL.std.450");
    EXPECT_EQ(builder.next_id, 3u);
    EXPECT_EQ(builder.label(), 3u);
}

// The name follows directly after its variable, and the storage class is written as a number, 7
// for Function and 6 for Private. The unnamed variable has an initializer, 9, so the row also
// shows that the optional word comes last.
TEST(SpvBuilderTest, VariableWithNameAddsNameOnlyWhenNotEmpty) {
    SpvBuilder builder;
    builder.begin_module(kVersion, kGenerator);
    // Starting at 10 keeps the new ids apart from the type id 4 and the storage class numbers in
    // the expected words.
    builder.next_id = 10;
    EXPECT_EQ(builder.variable_with_name(4, StorageClass::Function, "R5"), 10u);
    EXPECT_EQ(builder.variable_with_name(4, StorageClass::Private, "", 9), 11u);
    Words expected = make_instruction(59, {4, 10, 7});
    spirv_test::append(expected, make_instruction(5, {{10}, make_string("R5")}));
    spirv_test::append(expected, make_instruction(59, {4, 11, 6, 9}));
    EXPECT_TRUE(words_equal(body_of(builder), expected));
}

// Integer literals follow the declared width of their type.
TEST(SpvBuilderTest, IntegerConstantLiteralWidthFollowsTheType) {
    // The builder has to remember the width given to type_int, because the constant call passes
    // only the type id. Widths up to 32 take one word and 64 takes two, low word first: -2 becomes
    // 0xFFFFFFFE, 0xFFFFFFFF. Narrow types still fill a word: a signed 16-bit -1 is extended to
    // 0xFFFFFFFF, while unsigned 0x12345 is cut to 0x2345. A value too wide for 32 bits keeps its
    // low half, so 0x123456789 gives 0x23456789.
    const struct {
        const char* label;
        uint32_t width;
        uint32_t signedness;
        // When false, the constant refers to type id 99, which the builder has never handed out,
        // so no width is known and both words of the 64-bit value are kept.
        bool declare_type;
        // Picks constant_int or constant_uint; the value field for the other call is left at 0 and
        // not read.
        bool use_signed_call;
        int64_t signed_value;
        uint64_t unsigned_value;
        Words literal;
    } cases[] = {
        {"int32 5", 32, 1, true, true, 5, 0, {5}},
        {"int32 -1", 32, 1, true, true, -1, 0, {0xFFFFFFFF}},
        {"int32 wraps", 32, 1, true, true, 0x123456789LL, 0, {0x23456789}},
        {"uint32 max", 32, 0, true, false, 0, 0xFFFFFFFFu, {0xFFFFFFFF}},
        {"int64 -2", 64, 1, true, true, -2, 0, {0xFFFFFFFE, 0xFFFFFFFF}},
        {"uint64", 64, 0, true, false, 0, 0x1122334455667788ull, {0x55667788, 0x11223344}},
        {"int16 -1 sign-extends", 16, 1, true, true, -1, 0, {0xFFFFFFFF}},
        {"uint16 truncates", 16, 0, true, false, 0, 0x12345, {0x2345}},
        {"int8 0x7F", 8, 1, true, true, 0x7F, 0, {0x7F}},
        {"undeclared type keeps two words", 32, 1, false, true, 7, 0, {7, 0}},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.label);
        SpvBuilder builder;
        builder.begin_module(kVersion, kGenerator);
        const uint32_t type = test_case.declare_type ? builder.type_int(test_case.width, test_case.signedness) : 99;
        // Marks where the constant begins, so that the OpTypeInt words, present only in rows that
        // declare the type, stay out of the comparison.
        const size_t before = builder.words.size();
        const uint32_t id = test_case.use_signed_call ? builder.constant_int(type, test_case.signed_value)
                                                      : builder.constant_uint(type, test_case.unsigned_value);
        // OpConstant (43) carries the result type before the result id, and the literal words
        // follow.
        Words operands{type, id};
        operands.insert(operands.end(), test_case.literal.begin(), test_case.literal.end());
        EXPECT_TRUE(words_equal(Words(builder.words.begin() + static_cast<long>(before), builder.words.end()),
                                make_instruction(43, operands)));
    }
}

// One row per operation: the opcode numbers are written out here so that the
// header's enumerators are checked against the SPIR-V numbering.
TEST(SpvBuilderTest, EveryOperationEncodesItsInstruction) {
    // No row passes 20 as an operand, so a result id written in the wrong place shows up in the
    // comparison.
    constexpr uint32_t id = 20;  // the first result id handed out in each row
    // Each row lists the operands in the order SPIR-V wants, which is not always the order of the
    // call. Type declarations start with the result id, while other instructions with a result
    // have the type first and the id second. function_begin(1, 7) gains a function control word of
    // 0 between its id and the function type. Optional words are absent when not given, as in the
    // rows for branch weights, initializers and access. Rows marked "number" pass a plain integer
    // where others pass an enumerator, and both must end up as the same kind of word.
    const struct {
        const char* label;
        std::function<uint32_t(SpvBuilder&)> action;  // returns the result id, or 0
        Words expected;
        // 0 stands for an operation that returns no id, which is unambiguous because 0 is not a
        // valid SPIR-V id.
        uint32_t expected_result;
    } cases[] = {
        {"extension", [](SpvBuilder& b) { b.extension("SPV_KHR_x"); return 0u; },
         make_instruction(10, {make_string("SPV_KHR_x")}), 0},
        {"ext_inst_import", [](SpvBuilder& b) { b.ext_inst_import(3, "GLSL.std.450"); return 0u; },
         make_instruction(11, {{3}, make_string("GLSL.std.450")}), 0},
        {"memory_model", [](SpvBuilder& b) { b.memory_model(0, 1); return 0u; }, make_instruction(14, {0, 1}), 0},
        {"entry_point", [](SpvBuilder& b) { b.entry_point(ExecutionModel::GLCompute, 8, "main", {4, 5}); return 0u; },
         make_instruction(15, {{5, 8}, make_string("main"), {4, 5}}), 0},
        {"entry_point number", [](SpvBuilder& b) { b.entry_point(4u, 8, "", {}); return 0u; },
         make_instruction(15, {4, 8, 0}), 0},
        {"execution_mode", [](SpvBuilder& b) { b.execution_mode(8, 17, {64, 1, 1}); return 0u; },
         make_instruction(16, {8, 17, 64, 1, 1}), 0},
        {"member_name", [](SpvBuilder& b) { b.member_name(6, 2, "pos"); return 0u; },
         make_instruction(6, {{6, 2}, make_string("pos")}), 0},
        {"type_void", [](SpvBuilder& b) { return b.type_void(); }, make_instruction(19, {id}), id},
        {"type_bool", [](SpvBuilder& b) { return b.type_bool(); }, make_instruction(20, {id}), id},
        {"type_int", [](SpvBuilder& b) { return b.type_int(64, 0); }, make_instruction(21, {id, 64, 0}), id},
        {"type_float", [](SpvBuilder& b) { return b.type_float(16); }, make_instruction(22, {id, 16}), id},
        {"type_vector", [](SpvBuilder& b) { return b.type_vector(5, 4); }, make_instruction(23, {id, 5, 4}), id},
        {"type_pointer", [](SpvBuilder& b) { return b.type_pointer(StorageClass::Input, 6); },
         make_instruction(32, {id, 1, 6}), id},
        {"type_pointer number", [](SpvBuilder& b) { return b.type_pointer(12u, 6); },
         make_instruction(32, {id, 12, 6}), id},
        {"type_function", [](SpvBuilder& b) { return b.type_function(1, {3, 4}); },
         make_instruction(33, {id, 1, 3, 4}), id},
        {"type_function no parameters", [](SpvBuilder& b) { return b.type_function(1, {}); },
         make_instruction(33, {id, 1}), id},
        {"type_array", [](SpvBuilder& b) { return b.type_array(3, 9); }, make_instruction(28, {id, 3, 9}), id},
        {"type_runtime_array", [](SpvBuilder& b) { return b.type_runtime_array(3); },
         make_instruction(29, {id, 3}), id},
        {"type_struct", [](SpvBuilder& b) { return b.type_struct({3, 4, 5}); },
         make_instruction(30, {id, 3, 4, 5}), id},
        {"type_struct empty", [](SpvBuilder& b) { return b.type_struct({}); }, make_instruction(30, {id}), id},
        {"type_image", [](SpvBuilder& b) { return b.type_image(5, 1, 0, 0, 0, 1, StorageClass::UniformConstant, 0); },
         make_instruction(25, {id, 5, 1, 0, 0, 0, 1, 0, 0}), id},
        {"type_image number format", [](SpvBuilder& b) { return b.type_image(5, 1, 2, 1, 1, 2, 4u, 2); },
         make_instruction(25, {id, 5, 1, 2, 1, 1, 2, 4, 2}), id},
        {"type_sampler", [](SpvBuilder& b) { return b.type_sampler(); }, make_instruction(26, {id}), id},
        {"constant_true", [](SpvBuilder& b) { return b.constant_true(2); }, make_instruction(41, {2, id}), id},
        {"constant_false", [](SpvBuilder& b) { return b.constant_false(2); }, make_instruction(42, {2, id}), id},
        {"constant_float 1.0", [](SpvBuilder& b) { return b.constant_float(5, 1.0); },
         make_instruction(43, {5, id, 0x3F800000}), id},
        {"constant_float -2.5", [](SpvBuilder& b) { return b.constant_float(5, -2.5); },
         make_instruction(43, {5, id, 0xC0200000}), id},
        {"constant_composite", [](SpvBuilder& b) { return b.constant_composite(6, {7, 7, 8, 9}); },
         make_instruction(44, {6, id, 7, 7, 8, 9}), id},
        {"variable", [](SpvBuilder& b) { return b.variable(4, StorageClass::Function); },
         make_instruction(59, {4, id, 7}), id},
        {"variable with initializer", [](SpvBuilder& b) { return b.variable(4, 6u, 11); },
         make_instruction(59, {4, id, 6, 11}), id},
        {"function_begin", [](SpvBuilder& b) { return b.function_begin(1, 7); },
         make_instruction(54, {1, id, 0, 7}), id},
        {"function_parameter", [](SpvBuilder& b) { return b.function_parameter(3); },
         make_instruction(55, {3, id}), id},
        {"label", [](SpvBuilder& b) { return b.label(); }, make_instruction(248, {id}), id},
        {"unreachable", [](SpvBuilder& b) { b.unreachable(); return 0u; }, Words{0x000100FF}, 0},
        {"kill", [](SpvBuilder& b) { b.kill(); return 0u; }, Words{0x000100FC}, 0},
        {"branch", [](SpvBuilder& b) { b.branch(12); return 0u; }, make_instruction(249, {12}), 0},
        {"branch_conditional", [](SpvBuilder& b) { b.branch_conditional(3, 4, 5, {}); return 0u; },
         make_instruction(250, {3, 4, 5}), 0},
        {"branch_conditional weights", [](SpvBuilder& b) { b.branch_conditional(3, 4, 5, {1, 9}); return 0u; },
         make_instruction(250, {3, 4, 5, 1, 9}), 0},
        {"selection_merge", [](SpvBuilder& b) { b.selection_merge(7, 0); return 0u; },
         make_instruction(247, {7, 0}), 0},
        {"loop_merge", [](SpvBuilder& b) { b.loop_merge(7, 8, 1); return 0u; }, make_instruction(246, {7, 8, 1}), 0},
        {"phi pairs", [](SpvBuilder& b) { b.phi(3, 30, {{4, 5}, {6, 7}}); return 0u; },
         make_instruction(245, {3, 30, 4, 5, 6, 7}), 0},
        {"store", [](SpvBuilder& b) { b.store(4, 5); return 0u; }, make_instruction(62, {4, 5}), 0},
        {"store with access", [](SpvBuilder& b) { b.store(4, 5, 1); return 0u; }, make_instruction(62, {4, 5, 1}), 0},
        {"control_barrier", [](SpvBuilder& b) { b.control_barrier(1, 1, 0); return 0u; },
         make_instruction(224, {1, 1, 0}), 0},
        {"memory_barrier", [](SpvBuilder& b) { b.memory_barrier(1, 0x48); return 0u; },
         make_instruction(225, {1, 0x48}), 0},
        {"function_call", [](SpvBuilder& b) { return b.function_call(3, 8, {4, 5}); },
         make_instruction(57, {3, id, 8, 4, 5}), id},
        {"access_chain", [](SpvBuilder& b) { return b.access_chain(4, 9, {10, 11}); },
         make_instruction(65, {4, id, 9, 10, 11}), id},
        {"in_bounds_access_chain", [](SpvBuilder& b) { return b.in_bounds_access_chain(4, 9, {10}); },
         make_instruction(66, {4, id, 9, 10}), id},
        {"composite_construct", [](SpvBuilder& b) { return b.composite_construct(6, {1, 2, 3, 4}); },
         make_instruction(80, {6, id, 1, 2, 3, 4}), id},
        {"composite_extract", [](SpvBuilder& b) { return b.composite_extract(5, 6, {2}); },
         make_instruction(81, {5, id, 6, 2}), id},
        {"vector_shuffle", [](SpvBuilder& b) { return b.vector_shuffle(6, 7, 8, {0, 5, 2, 7}); },
         make_instruction(79, {6, id, 7, 8, 0, 5, 2, 7}), id},
        {"sampled_image", [](SpvBuilder& b) { return b.sampled_image(6, 7, 8); },
         make_instruction(86, {6, id, 7, 8}), id},
        {"image_sample_implicit_lod", [](SpvBuilder& b) { return b.image_sample_implicit_lod(6, 7, 8, {1, 9}); },
         make_instruction(87, {6, id, 7, 8, 1, 9}), id},
        {"image_fetch", [](SpvBuilder& b) { return b.image_fetch(6, 7, 8); },
         make_instruction(95, {6, id, 7, 8}), id},
        {"image_query_size", [](SpvBuilder& b) { return b.image_query_size(6, 7); },
         make_instruction(104, {6, id, 7}), id},
        {"image_query_size extra", [](SpvBuilder& b) { return b.image_query_size(6, 7, 3); },
         make_instruction(104, {6, id, 7, 3}), id},
        {"iadd", [](SpvBuilder& b) { return b.iadd(3, 4, 5); }, make_instruction(128, {3, id, 4, 5}), id},
        {"isub", [](SpvBuilder& b) { return b.isub(3, 4, 5); }, make_instruction(130, {3, id, 4, 5}), id},
        {"imul", [](SpvBuilder& b) { return b.imul(3, 4, 5); }, make_instruction(132, {3, id, 4, 5}), id},
        {"sdiv", [](SpvBuilder& b) { return b.sdiv(3, 4, 5); }, make_instruction(135, {3, id, 4, 5}), id},
        {"udiv", [](SpvBuilder& b) { return b.udiv(3, 4, 5); }, make_instruction(134, {3, id, 4, 5}), id},
        {"fadd", [](SpvBuilder& b) { return b.fadd(3, 4, 5); }, make_instruction(129, {3, id, 4, 5}), id},
        {"fsub", [](SpvBuilder& b) { return b.fsub(3, 4, 5); }, make_instruction(131, {3, id, 4, 5}), id},
        {"fmul", [](SpvBuilder& b) { return b.fmul(3, 4, 5); }, make_instruction(133, {3, id, 4, 5}), id},
        {"fdiv", [](SpvBuilder& b) { return b.fdiv(3, 4, 5); }, make_instruction(136, {3, id, 4, 5}), id},
        {"fnegate", [](SpvBuilder& b) { return b.fnegate(3, 4); }, make_instruction(127, {3, id, 4}), id},
        {"bitwise_or", [](SpvBuilder& b) { return b.bitwise_or(3, 4, 5); }, make_instruction(197, {3, id, 4, 5}), id},
        {"bitwise_xor", [](SpvBuilder& b) { return b.bitwise_xor(3, 4, 5); }, make_instruction(198, {3, id, 4, 5}), id},
        {"bitwise_and", [](SpvBuilder& b) { return b.bitwise_and(3, 4, 5); }, make_instruction(199, {3, id, 4, 5}), id},
        {"bitwise_not", [](SpvBuilder& b) { return b.bitwise_not(3, 4); }, make_instruction(200, {3, id, 4}), id},
        {"shift_left_logical", [](SpvBuilder& b) { return b.shift_left_logical(3, 4, 5); },
         make_instruction(196, {3, id, 4, 5}), id},
        {"shift_right_logical", [](SpvBuilder& b) { return b.shift_right_logical(3, 4, 5); },
         make_instruction(194, {3, id, 4, 5}), id},
        {"shift_right_arithmetic", [](SpvBuilder& b) { return b.shift_right_arithmetic(3, 4, 5); },
         make_instruction(195, {3, id, 4, 5}), id},
        {"i_equal", [](SpvBuilder& b) { return b.i_equal(2, 4, 5); }, make_instruction(170, {2, id, 4, 5}), id},
        {"i_not_equal", [](SpvBuilder& b) { return b.i_not_equal(2, 4, 5); }, make_instruction(171, {2, id, 4, 5}), id},
        {"s_greater_than", [](SpvBuilder& b) { return b.s_greater_than(2, 4, 5); },
         make_instruction(173, {2, id, 4, 5}), id},
        {"s_less_than", [](SpvBuilder& b) { return b.s_less_than(2, 4, 5); }, make_instruction(177, {2, id, 4, 5}), id},
        {"u_greater_than", [](SpvBuilder& b) { return b.u_greater_than(2, 4, 5); },
         make_instruction(172, {2, id, 4, 5}), id},
        {"u_less_than", [](SpvBuilder& b) { return b.u_less_than(2, 4, 5); }, make_instruction(176, {2, id, 4, 5}), id},
        {"f_ord_equal", [](SpvBuilder& b) { return b.f_ord_equal(2, 4, 5); }, make_instruction(180, {2, id, 4, 5}), id},
        {"f_ord_less_than", [](SpvBuilder& b) { return b.f_ord_less_than(2, 4, 5); },
         make_instruction(184, {2, id, 4, 5}), id},
        {"f_ord_greater_than", [](SpvBuilder& b) { return b.f_ord_greater_than(2, 4, 5); },
         make_instruction(186, {2, id, 4, 5}), id},
        {"convert_f_to_u", [](SpvBuilder& b) { return b.convert_f_to_u(3, 4); }, make_instruction(109, {3, id, 4}), id},
        {"convert_f_to_s", [](SpvBuilder& b) { return b.convert_f_to_s(3, 4); }, make_instruction(110, {3, id, 4}), id},
        {"convert_s_to_f", [](SpvBuilder& b) { return b.convert_s_to_f(3, 4); }, make_instruction(111, {3, id, 4}), id},
        {"convert_u_to_f", [](SpvBuilder& b) { return b.convert_u_to_f(3, 4); }, make_instruction(112, {3, id, 4}), id},
        {"u_convert", [](SpvBuilder& b) { return b.u_convert(3, 4); }, make_instruction(113, {3, id, 4}), id},
        {"s_convert", [](SpvBuilder& b) { return b.s_convert(3, 4); }, make_instruction(114, {3, id, 4}), id},
        {"f_convert", [](SpvBuilder& b) { return b.f_convert(3, 4); }, make_instruction(115, {3, id, 4}), id},
        // GLSL.std.450: FAbs is 4, Sqrt is 31, reached through OpExtInst (12).
        {"fabs", [](SpvBuilder& b) { return b.fabs(5, 1, 4); }, make_instruction(12, {5, id, 1, 4, 4}), id},
        {"fsqrt", [](SpvBuilder& b) { return b.fsqrt(5, 1, 4); }, make_instruction(12, {5, id, 1, 31, 4}), id},
        {"emit", [](SpvBuilder& b) { b.emit(17, {1}); return 0u; }, Words{0x00020011, 1}, 0},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.label);
        SpvBuilder builder;
        builder.begin_module(kVersion, kGenerator);
        // Has to come after begin_module, which sets next_id back to 1.
        builder.next_id = id;
        // This is where the operation runs, so the word comparison below must stay after it.
        EXPECT_EQ(test_case.action(builder), test_case.expected_result);
        EXPECT_TRUE(words_equal(body_of(builder), test_case.expected));
        // An operation with a result must use exactly one id, and one without must use none. The
        // phi and ext_inst_import rows fall in the second group because their ids come from the
        // caller.
        EXPECT_EQ(builder.next_id, test_case.expected_result == 0 ? id : id + 1);
    }
}

// A module that uses declarations the disassembler can resolve (every
// constant's type declared before it) is accepted by spirv-dis.
TEST(SpvBuilderTest, BuiltModuleDisassembles) {
    SpvBuilder builder;
    builder.begin_module(kVersion, kGenerator);
    builder.capability(1);
    // Reserved by hand because ext_inst_import does not take an id itself; fabs and fsqrt need it
    // later to name the instruction set.
    const uint32_t glsl = builder.next_id++;
    builder.ext_inst_import(glsl, "GLSL.std.450");
    builder.memory_model(0, 1);
    const uint32_t void_type = builder.type_void();
    // The builder appends in call order, so each type here comes after the types it refers to.
    const uint32_t function_type = builder.type_function(void_type, {});
    const uint32_t int_type = builder.type_int(32, 1);
    const uint32_t long_type = builder.type_int(64, 0);
    const uint32_t short_type = builder.type_int(16, 1);
    const uint32_t float_type = builder.type_float(32);
    const uint32_t vec4_type = builder.type_vector(float_type, 4);
    // A pointer type carries a storage class of its own, and it has to agree with the Function
    // class given to the variable below.
    const uint32_t pointer_type = builder.type_pointer(StorageClass::Function, int_type);
    const uint32_t seven = builder.constant_int(int_type, 7);
    const uint32_t negative = builder.constant_int(int_type, -7);
    // One above the 32-bit range, so the literal takes two words, 0 and then 1. With a wrong width
    // the disassembler would misread the length of the instruction.
    const uint32_t wide = builder.constant_uint(long_type, 0x100000000ull);
    // A 16-bit type still uses one full word, here -3 extended to 0xFFFFFFFD.
    const uint32_t narrow = builder.constant_int(short_type, -3);
    const uint32_t one = builder.constant_float(float_type, 1.0);
    // The same constant id may be repeated, so a single 1.0 fills all four components.
    builder.constant_composite(vec4_type, {one, one, one, one});
    // The two constants exist only for their encoding, and the casts keep the compiler from
    // warning about unused variables.
    static_cast<void>(wide);
    static_cast<void>(narrow);
    const uint32_t main_function = builder.function_begin(void_type, function_type);
    // A function body consists of blocks, each opened by a label and closed by a terminator, so
    // this must come before the variable and return_inst must end the block.
    builder.label();
    const uint32_t variable = builder.variable_with_name(pointer_type, StorageClass::Function, "R0");
    // Every result feeds a later instruction by id: the loaded value plus 7 is multiplied by -7,
    // stored back, and also converted to float.
    const uint32_t loaded = builder.load(int_type, variable);
    const uint32_t sum = builder.iadd(int_type, loaded, seven);
    const uint32_t product = builder.imul(int_type, sum, negative);
    builder.store(variable, product);
    const uint32_t as_float = builder.convert_s_to_f(float_type, product);
    // Both take the float type, the id of the imported set and the operand, so the integer product
    // has to be converted first.
    builder.fabs(float_type, glsl, as_float);
    builder.fsqrt(float_type, glsl, as_float);
    builder.return_inst();
    builder.function_end();
    // Uses the id returned by function_begin, and the words land after the function because
    // nothing is reordered.
    builder.name(main_function, "main");
    // Must be last: it writes the bound, without which the header would still hold 0, and takes
    // the words out of the builder.
    const SpvCode code = builder.end_module();
    EXPECT_TRUE(spirv_test::disassembles(code.words));
}

}  // namespace

/*
 * Checks whole-module C generation: the fixed preamble, function headers, temporaries, labels and
 * the closing of function bodies. Hand-built modules come from ModuleBuilder and pass through
 * Generate, whose text is compared with the preamble plus the expected functions. Later tests run
 * larger translated modules through GenerateC and StreamC and compare text, function starts and
 * progress reports. There the two texts are compared after WithoutTemporaryNumbers, because the
 * numbers drawn while lowering differ between runs.
 */
#include "codegen/codegen.h"
#include "tests/codegen/translated_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using tw::ir::BasicBlock;
using tw::ir::Function;
using tw::ir::Instruction;
using tw::ir::IRBuilder;
using tw::ir::Module;
using tw::ir::Opcode;
using tw::ir::Type;
using tw::ir::Value;

// The generated text is laid out for both C and C++. C++ takes GuestContext from the runtime
// header, while C gets it spelled out here, so the fields and their order have to agree with that
// header for both to see the same layout. x has 31 elements, indices 0 to 30, with sp as a
// separate field.
const std::string kPreamble =
    "#include <stdint.h>\n"
    "#include <math.h>\n"
    "\n"
    "#ifdef __cplusplus\n"
    "#include \"tarnwick/runtime/runtime.h\"\n"
    "using tw::runtime::GuestContext;\n"
    "#else\n"
    "#include \"tarnwick/runtime/vreg.h\"\n"
    "typedef struct GuestContext {\n"
    "    uint64_t x[31];\n"
    "    uint64_t sp;\n"
    "    uint64_t pc;\n"
    "    uint32_t nzcv;\n"
    "    tw_vreg v[32];\n"
    "    uint32_t fpcr;\n"
    "    uint32_t fpsr;\n"
    "    uint64_t shared_counter;\n"
    "    uint64_t thread_handle;\n"
    "} GuestContext;\n"
    "#endif\n"
    "\n"
    "#ifdef __cplusplus\n"
    "extern \"C\" {\n"
    "#endif\n"
    "void* tw_rt_guest_to_host(GuestContext* ctx, uint64_t addr, uint64_t size, int write);\n"
    "void  tw_rt_call(GuestContext* ctx, uint64_t target);\n"
    "void  tw_rt_handle_svc(GuestContext* ctx, uint32_t svc_id);\n"
    "void  tw_rt_register_function(uint64_t guest_addr, void(*fn)(GuestContext*));\n"
    "#ifdef __cplusplus\n"
    "}\n"
    "#endif\n"
    "\n";

// A module under construction: functions and blocks owned by the module,
// values by the builder.
struct ModuleBuilder {
    IRBuilder builder;
    Module module;

    // Enters the function in both lists of the module: the unique_ptr in owned_functions for
    // lifetime, the raw pointer in functions. The returned pointer stays valid when the lists
    // grow, since the Function itself lives on the heap. The order of these calls becomes the
    // order of the generated functions.
    Function* AddFunction(uint64_t address) {
        module.owned_functions.push_back(std::make_unique<Function>());
        Function* function = module.owned_functions.back().get();
        function->guest_address = address;
        module.functions.push_back(function);
        return function;
    }
    // Works like AddFunction one level down. Blocks are numbered in the order of these calls, so
    // the first one is bb_0.
    BasicBlock* AddBlock(Function* function) {
        function->owned_blocks.push_back(std::make_unique<BasicBlock>());
        BasicBlock* block = function->owned_blocks.back().get();
        function->blocks.push_back(block);
        return block;
    }
    // An instruction's position in the whole function, counted across its blocks, becomes its
    // glabel number. Inserting one therefore shifts the labels after it, and branch operands that
    // name positions must follow.
    Instruction* Add(BasicBlock* block, Opcode opcode, Type type, std::vector<Value*> operands) {
        Instruction* instruction = builder.CreateInstruction(opcode, type, tw::ir::OperandList(operands));
        block->instructions.push_back(instruction);
        return instruction;
    }
    Value* X(uint64_t n) { return builder.CreateConstant(n, Type::U64); }
    Value* W(uint64_t n) { return builder.CreateConstant(n, Type::U32); }
};

// A failed generation is recorded and yields an empty string through value_or, so the caller's
// comparison still runs and no missing value is read.
std::string Generate(const Module& module, const std::string& name) {
    tw::codegen::CodegenOptions options;
    options.module_name = name;
    auto result = tw::codegen::GenerateC(module, options);
    EXPECT_TRUE(result.has_value());
    return result.value_or("");
}

TEST(ModuleEmission, OptionsDefaults) {
    tw::codegen::CodegenOptions options;
    EXPECT_EQ(options.module_name, "guest");
    EXPECT_TRUE(options.option_flag);
}

TEST(ModuleEmission, EmptyModuleIsThePreambleAlone) {
    Module module;
    std::string text = Generate(module, "main");
    EXPECT_EQ(text, kPreamble);
    // Independent of the comparison above: the number of lines is pinned even if kPreamble and the
    // generator change together.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 32);
}

struct NameCase {
    const char* name;
    // Joined to the address by an underscore; when empty, that underscore goes too, as in
    // fn_abcdef.
    std::string module_name;
    // Printed in lower-case hexadecimal without prefix or leading zeros: 0x10 gives 10, 0 gives 0,
    // UINT64_MAX gives sixteen f digits.
    uint64_t address;
    std::string header;
};

void PrintTo(const NameCase& row, std::ostream* out) { *out << row.name; }

class FunctionNames : public testing::TestWithParam<NameCase> {};

// The definition line carries exactly the name that the headers and the
// registration list take from FunctionName.
TEST_P(FunctionNames, HeaderLine) {
    ModuleBuilder m;
    m.AddFunction(GetParam().address);
    // A function without blocks has nothing between its header and the closing brace, so the
    // header can be checked alone.
    EXPECT_EQ(Generate(m.module, GetParam().module_name), kPreamble + GetParam().header + "}\n\n");
    const std::string name = tw::codegen::FunctionName(GetParam().module_name, GetParam().address);
    EXPECT_EQ("void " + name + "(GuestContext* ctx) {\n", GetParam().header);
    // The prefix shows that AppendFunctionName adds to its argument and does not replace it, while
    // agreeing with FunctionName.
    std::string appended = "prefix ";
    tw::codegen::AppendFunctionName(appended, GetParam().module_name, GetParam().address);
    EXPECT_EQ(appended, "prefix " + name);
}

const NameCase kNameCases[] = {
    {"MainAtLoadBase", "main", 0x7100000000ull, "void fn_main_7100000000(GuestContext* ctx) {\n"},
    {"MainAtZero", "main", 0, "void fn_main_0(GuestContext* ctx) {\n"},
    {"EmptyModuleName", "", 0xABCDEF, "void fn_abcdef(GuestContext* ctx) {\n"},
    {"DefaultName", "guest", 0x10, "void fn_guest_10(GuestContext* ctx) {\n"},
    {"HighAddress", "sdk", UINT64_MAX, "void fn_sdk_ffffffffffffffff(GuestContext* ctx) {\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, FunctionNames, testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Temporaries are declared at the top of the body, ahead of the labels. In C++ a goto may not jump
// over an initialized declaration, so placing them between statements could break the generated
// branches. The glabel count runs on from bb_0 into bb_1, where the first instruction is glabel2.
TEST(ModuleEmission, BlocksLabelsAndTemporaries) {
    ModuleBuilder m;
    Function* function = m.AddFunction(0x1000);
    BasicBlock* first = m.AddBlock(function);
    BasicBlock* second = m.AddBlock(function);
    Instruction* sum = m.Add(first, Opcode::Add, Type::U64, {m.X(1), m.X(2)});
    sum->id = 10;
    Instruction* other = m.Add(first, Opcode::Add, Type::U64, {m.X(3), m.X(4)});
    other->id = 33;
    Instruction* third = m.Add(second, Opcode::Load, Type::U64, {sum});
    third->id = 2;
    // Used twice, in two blocks: one temporary line. Ids 10, 2, 33 come out sorted.
    m.Add(second, Opcode::Store, Type::Void, {sum, other});
    m.Add(second, Opcode::Store, Type::Void, {third, m.X(0)});
    m.Add(second, Opcode::Return, Type::Void, {});

    EXPECT_EQ(Generate(m.module, "main"),
              kPreamble +
                  "void fn_main_1000(GuestContext* ctx) {\n"
                  "    uint64_t v2 = 0;\n"
                  "    uint64_t v10 = 0;\n"
                  "    uint64_t v33 = 0;\n"
                  "bb_0:\n"
                  "    glabel0:\n"
                  "    ctx->x[1] = ctx->x[1] + ctx->x[2];\n"
                  "    glabel1:\n"
                  "    ctx->x[3] = ctx->x[3] + ctx->x[4];\n"
                  "bb_1:\n"
                  "    glabel2:\n"
                  "    ctx->x[0] = *(uint64_t*)tw_rt_guest_to_host(ctx, v10, 8, 0);\n"
                  "    glabel3:\n"
                  "    *(uint64_t*)tw_rt_guest_to_host(ctx, v10, 8, 1) = ctx->x[0];\n"
                  "    glabel4:\n"
                  "    *(uint64_t*)tw_rt_guest_to_host(ctx, v2, 8, 1) = ctx->x[0];\n"
                  "    glabel5:\n"
                  "    return;\n"
                  "}\n\n");
}

// Ids far beyond the function's size (IR read from JSON may carry any) sort
// with the small ones: one line each, ascending, repeats dropped.
TEST(ModuleEmission, TemporaryIdsFarApartStayAscending) {
    ModuleBuilder m;
    Function* function = m.AddFunction(0);
    BasicBlock* block = m.AddBlock(function);
    // Out of order and at the extremes: 1 << 40 is 1099511627776, 4096 + 64 * 8 is 4608, and
    // UINT64_MAX has to sort last, where a signed comparison would put it first.
    const uint64_t ids[] = {uint64_t{1} << 40, 7, UINT64_MAX, 0, 4096 + 64 * 8};
    std::vector<Instruction*> used;
    for (uint64_t id : ids) {
        used.push_back(m.Add(block, Opcode::Add, Type::U64, {m.X(1), m.X(2)}));
        used.back()->id = id;
    }
    for (Instruction* value : used) m.Add(block, Opcode::Store, Type::Void, {value, value});
    m.Add(block, Opcode::Store, Type::Void, {used[0], used[2]});
    const std::string text = Generate(m.module, "m");
    const std::string expected = "void fn_m_0(GuestContext* ctx) {\n"
                                 "    uint64_t v0 = 0;\n"
                                 "    uint64_t v7 = 0;\n"
                                 "    uint64_t v4608 = 0;\n"
                                 "    uint64_t v1099511627776 = 0;\n"
                                 "    uint64_t v18446744073709551615 = 0;\n"
                                 "bb_0:\n";
    EXPECT_EQ(text.substr(kPreamble.size(), expected.size()), expected);
}

TEST(ModuleEmission, TwoFunctionsRestartNumbering) {
    ModuleBuilder m;
    // The higher address is added first and must come out first: generation keeps the module's
    // order and does not sort. Labels can start again at 0 because C labels are local to their
    // function.
    for (uint64_t address : {0x20ull, 0x10ull}) {
        Function* function = m.AddFunction(address);
        BasicBlock* block = m.AddBlock(function);
        m.Add(block, Opcode::Return, Type::Void, {});
    }
    EXPECT_EQ(Generate(m.module, "m"), kPreamble +
                                           "void fn_m_20(GuestContext* ctx) {\nbb_0:\n    glabel0:\n    return;\n}\n\n"
                                           "void fn_m_10(GuestContext* ctx) {\nbb_0:\n    glabel0:\n    return;\n}\n\n");
}

// Labels must not end the body: a trailing empty block or a trailing comment
// statement gets a null statement.
TEST(ModuleEmission, NullStatementAfterTrailingLabel) {
    {
        ModuleBuilder m;
        Function* function = m.AddFunction(0);
        m.AddBlock(function);
        EXPECT_EQ(Generate(m.module, "m"), kPreamble + "void fn_m_0(GuestContext* ctx) {\nbb_0:\n    ;\n}\n\n");
    }
    {
        ModuleBuilder m;
        Function* function = m.AddFunction(0);
        BasicBlock* block = m.AddBlock(function);
        m.Add(block, Opcode::Return, Type::Void, {});
        // A comment is no statement, so a label followed by just the placeholder comment still
        // needs the semicolon. Without it, C before C23 rejects a label directly in front of the
        // closing brace.
        m.Add(block, Opcode::Undefined, Type::Void, {});
        EXPECT_EQ(Generate(m.module, "m"), kPreamble +
                                               "void fn_m_0(GuestContext* ctx) {\nbb_0:\n    glabel0:\n    return;\n"
                                               "    glabel1:\n    /* unimplemented opcode */\n    ;\n}\n\n");
    }
    {
        // The comment under glabel0 needs no semicolon of its own, because the label bb_1 follows
        // it and both lead to the null statement at the end.
        ModuleBuilder m;
        Function* function = m.AddFunction(0);
        BasicBlock* block = m.AddBlock(function);
        m.Add(block, Opcode::Nop, Type::Void, {});
        m.AddBlock(function);
        EXPECT_EQ(Generate(m.module, "m"), kPreamble +
                                               "void fn_m_0(GuestContext* ctx) {\nbb_0:\n    glabel0:\n    /* nop */\n"
                                               "bb_1:\n    ;\n}\n\n");
    }
}

// A CondBranch with one operand jumps to bb_1 or bb_0, yet this function has just one block. The
// missing label is added at the end with a null statement, since a goto to an undefined label does
// not compile.
TEST(ModuleEmission, CompareAndBranchGetsItsMissingBlockLabel) {
    ModuleBuilder m;
    Function* function = m.AddFunction(0x7100000000ull);
    BasicBlock* block = m.AddBlock(function);
    m.Add(block, Opcode::CondBranch, Type::Void, {m.X(3)});
    m.Add(block, Opcode::Return, Type::Void, {});
    EXPECT_EQ(Generate(m.module, "main"), kPreamble +
                                              "void fn_main_7100000000(GuestContext* ctx) {\n"
                                              "bb_0:\n"
                                              "    glabel0:\n"
                                              "    if (ctx->x[3]) goto bb_1; else goto bb_0;\n"
                                              "    glabel1:\n"
                                              "    return;\n"
                                              "bb_1:\n"
                                              "    ;\n"
                                              "}\n\n");
}

// Targets without a block get labels at the end, ascending though asked for as 9 and then 4; bb_0
// is not repeated because that block exists. With two operands the first gives the number, and the
// second does not appear in the text.
TEST(ModuleEmission, BranchToMissingBlockNumbers) {
    ModuleBuilder m;
    Function* function = m.AddFunction(0);
    BasicBlock* block = m.AddBlock(function);
    m.Add(block, Opcode::Branch, Type::Void, {m.X(9), m.X(1)});
    m.Add(block, Opcode::Branch, Type::Void, {});
    m.Add(block, Opcode::Branch, Type::Void, {m.X(4), m.X(4)});
    m.Add(block, Opcode::Nop, Type::Void, {});
    EXPECT_EQ(Generate(m.module, "m"), kPreamble +
                                           "void fn_m_0(GuestContext* ctx) {\n"
                                           "bb_0:\n"
                                           "    glabel0:\n    goto bb_9;\n"
                                           "    glabel1:\n    goto bb_0;\n"
                                           "    glabel2:\n    goto bb_4;\n"
                                           "    glabel3:\n    /* nop */\n"
                                           "bb_4:\n    ;\n"
                                           "bb_9:\n    ;\n"
                                           "}\n\n");
}

TEST(ModuleEmission, BranchesInsideAndOutsideTheFunction) {
    ModuleBuilder m;
    Function* function = m.AddFunction(0x7100000000ull);
    BasicBlock* block = m.AddBlock(function);
    // Position 2 is a forward jump and position 0 further down a backward one; both exist among
    // the five instructions, so they stay plain gotos.
    m.Add(block, Opcode::Branch, Type::Void, {m.X(2)});
    // The translator marks a target outside the code with a U32-typed
    // constant holding the guest address.
    m.Add(block, Opcode::Branch, Type::Void, {m.W(0x7100001000ull)});
    // This address lies 4 below the function's start at 0x7100000000. A conditional exit needs
    // braces, so that both the call and the return depend on the condition; without the return,
    // control would run on into the next instruction.
    m.Add(block, Opcode::CondBranch, Type::Void, {m.W(0), m.W(0x70FFFFFFFCull)});
    m.Add(block, Opcode::CondBranch, Type::Void, {m.W(1), m.X(0)});
    // A position past the last instruction (IR from JSON) has no label either.
    m.Add(block, Opcode::Branch, Type::Void, {m.X(5)});
    EXPECT_EQ(Generate(m.module, "main"),
              kPreamble +
                  "void fn_main_7100000000(GuestContext* ctx) {\n"
                  "bb_0:\n"
                  "    glabel0:\n    goto glabel2;\n"
                  "    glabel1:\n    tw_rt_call(ctx, 485331308544ULL); return;\n"
                  "    glabel2:\n    if (((ctx->nzcv >> 30) & 1u)) { tw_rt_call(ctx, 485331304444ULL); return; }\n"
                  "    glabel3:\n    if ((((ctx->nzcv >> 30) & 1u) == 0)) goto glabel0;\n"
                  "    glabel4:\n    tw_rt_call(ctx, 5ULL); return;\n"
                  "}\n\n");
}

TEST(ModuleEmission, FunctionWithoutBlocks) {
    ModuleBuilder m;
    m.AddFunction(0x40);
    m.AddFunction(0x80);
    EXPECT_EQ(Generate(m.module, "x"), kPreamble + "void fn_x_40(GuestContext* ctx) {\n}\n\n" +
                                           "void fn_x_80(GuestContext* ctx) {\n}\n\n");
}

// An empty block in the middle gets no null statement, as labels may follow one another: bb_1,
// bb_2 and glabel1 all lead to the second return. It takes no glabel number either.
TEST(ModuleEmission, BlockWithoutInstructionsBetweenOthers) {
    ModuleBuilder m;
    Function* function = m.AddFunction(0);
    m.Add(m.AddBlock(function), Opcode::Return, Type::Void, {});
    m.AddBlock(function);
    m.Add(m.AddBlock(function), Opcode::Return, Type::Void, {});
    EXPECT_EQ(Generate(m.module, "m"), kPreamble +
                                           "void fn_m_0(GuestContext* ctx) {\n"
                                           "bb_0:\n    glabel0:\n    return;\n"
                                           "bb_1:\n"
                                           "bb_2:\n    glabel1:\n    return;\n"
                                           "}\n\n");
}

// The temporaries of the lowering are numbered by a process-wide counter, so
// two generations of one module differ in those numbers only.
std::string WithoutTemporaryNumbers(const std::string& text) {
    // Turns tw_t12 into tw_t and tw_u7 into tw_u, keeping the letter through $1. Digits of v
    // temporaries, labels and addresses stay, so differences there are still found.
    return std::regex_replace(text, std::regex("tw_([tu])[0-9]+"), "tw_$1");
}

// Starts as source splitting relies on them: each at a "void fn_" line, the
// first right after the preamble, and every function's text (up to the next
// start or the end) ending with its "}" line and one empty line.
void ExpectFunctionLayout(const std::string& text, const std::vector<uint64_t>& starts, size_t count) {
    // A failed ASSERT_EQ ends this helper, not the calling test. It also guards the front() below
    // against an empty list, given a count above 0.
    ASSERT_EQ(starts.size(), count);
    EXPECT_EQ(starts.front(), kPreamble.size());
    for (size_t index = 0; index < starts.size(); ++index) {
        EXPECT_EQ(text.compare(starts[index], 8, "void fn_"), 0) << index;
        const uint64_t end = index + 1 < starts.size() ? starts[index + 1] : text.size();
        EXPECT_EQ(text.compare(end - 3, 3, "}\n\n"), 0) << index;
    }
}

// The streaming form hands over GenerateC's text whatever the piece size,
// with every function start known before the piece that holds it.
TEST(ModuleEmission, StreamedTextAndFunctionStartsMatchGenerateC) {
    halvarn::testing_files::TranslatedModule translated(4, 3000);
    ASSERT_EQ(translated.module.functions.size(), 5u);
    tw::codegen::CodegenOptions options;
    options.module_name = "main";
    std::vector<uint64_t> starts;
    options.function_starts = &starts;
    const std::string whole = tw::codegen::GenerateC(translated.module, options).value();
    ExpectFunctionLayout(whole, starts, 5);

    // Even a size of 1 has to give whole lines, as pieces_end_lines checks, so the number acts as
    // a threshold and not as an upper limit.
    for (size_t piece_bytes : {size_t{1}, size_t{97}, size_t{4096}, tw::codegen::kDefaultPieceBytes}) {
        std::vector<uint64_t> streamed_starts = {12345};  // cleared by the call
        options.function_starts = &streamed_starts;
        std::string buffer = "left over";
        std::string streamed;
        size_t pieces = 0;
        bool pieces_end_lines = true;
        // After each piece: where it ends and how many starts were known.
        std::vector<std::pair<uint64_t, size_t>> piece_ends;
        auto length = tw::codegen::StreamC(
            translated.module, options, buffer,
            [&](std::string_view piece) {
                ++pieces;
                pieces_end_lines = pieces_end_lines && !piece.empty() && piece.back() == '\n';
                streamed.append(piece);
                // Records how many starts the sink could see at this moment, since streamed_starts
                // is filled while the call is running.
                piece_ends.emplace_back(streamed.size(), streamed_starts.size());
            },
            piece_bytes);
        ASSERT_TRUE(length.has_value());
        EXPECT_EQ(*length, streamed.size());
        // Temporary numbers with more digits can shift offsets between the two runs, which is why
        // the streamed starts are checked against the streamed text and not against those of
        // GenerateC.
        EXPECT_EQ(WithoutTemporaryNumbers(streamed), WithoutTemporaryNumbers(whole)) << piece_bytes;
        ExpectFunctionLayout(streamed, streamed_starts, 5);
        for (size_t index = 0; index < streamed_starts.size(); ++index) {
            // Finds the first piece that ends beyond the start. With pieces ending at 800 and
            // 1200, a start with index 1 at offset 1000 belongs to the second, and at least two
            // starts must have been known when it arrived.
            auto holder = std::find_if(piece_ends.begin(), piece_ends.end(),
                                       [&](const auto& end) { return end.first > streamed_starts[index]; });
            ASSERT_NE(holder, piece_ends.end());
            EXPECT_GT(holder->second, index) << "start " << index << " reported after its piece";
        }
        EXPECT_TRUE(pieces_end_lines);
        if (piece_bytes < whole.size()) {
            EXPECT_GT(pieces, 1u);
        }
    }
}

TEST(ModuleEmission, StreamedProgressMatchesGenerateC) {
    halvarn::testing_files::TranslatedModule translated(2, 20000);
    using Count = std::pair<uint64_t, uint64_t>;
    std::vector<Count> whole_counts;
    std::vector<Count> streamed_counts;
    uint64_t last_whole_bytes = 0;
    uint64_t last_streamed_bytes = 0;
    tw::codegen::CodegenOptions options;
    options.progress = [&](uint64_t done, uint64_t total, uint64_t bytes) {
        // Counts are kept for the comparison, bytes just for the last report, because byte figures
        // may differ with the digits of the temporary numbers.
        whole_counts.emplace_back(done, total);
        last_whole_bytes = bytes;
    };
    const std::string whole = tw::codegen::GenerateC(translated.module, options).value();
    std::string streamed;
    options.progress = [&](uint64_t done, uint64_t total, uint64_t bytes) {
        streamed_counts.emplace_back(done, total);
        // The text so far: what the sink has plus the piece under construction.
        EXPECT_GE(bytes, streamed.size());
        last_streamed_bytes = bytes;
    };
    std::string buffer;
    ASSERT_TRUE(tw::codegen::StreamC(
        translated.module, options, buffer, [&](std::string_view piece) { streamed.append(piece); }, 4096));
    // Guards against two lists that agree merely because hardly anything was reported.
    EXPECT_GT(whole_counts.size(), 3u);
    EXPECT_EQ(streamed_counts, whole_counts);
    // The final report comes once the text is complete, so its byte count equals the full length.
    EXPECT_EQ(last_whole_bytes, whole.size());
    EXPECT_EQ(last_streamed_bytes, streamed.size());
}

// With no functions the starts list must stay empty, yet the preamble is still sent. The piece
// size is left at its default, and the returned length counts the preamble's bytes.
TEST(ModuleEmission, EmptyModuleStreamsThePreambleWithoutStarts) {
    Module module;
    tw::codegen::CodegenOptions options;
    std::vector<uint64_t> starts;
    options.function_starts = &starts;
    std::string buffer;
    std::string streamed;
    auto length = tw::codegen::StreamC(module, options, buffer, [&](std::string_view piece) { streamed.append(piece); });
    ASSERT_TRUE(length.has_value());
    EXPECT_EQ(streamed, kPreamble);
    EXPECT_EQ(*length, kPreamble.size());
    EXPECT_TRUE(starts.empty());
}

}  // namespace

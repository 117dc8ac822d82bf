/*
 * Lowers hand-built or JSON-read IR to C and lets the host's gcc and g++ judge the text, then in
 * some tests runs the resulting program. EveryForm feeds the tests that only need broad coverage
 * of the generated text, while the runtime test builds small functions with known results and
 * checks registers, memory and counters from a host program. Each test keeps its sources, objects
 * and log in its own temporary directory. Linking generated code needs the runtime library to be
 * built already under HALVARN_BINARY_DIR. RunCommand overwrites the log, so a failure message must
 * read it before the next command runs.
 */
#include "codegen/codegen.h"
#include "gen/generator.h"
#include "tests/codegen/test_files.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <sys/wait.h>
#include <limits>
#include <string>
#include <vector>

namespace {

using halvarn::testing_files::kHostLinkFlags;
using halvarn::testing_files::ReadText;
using halvarn::testing_files::TempDir;
using tw::ir::Instruction;
using tw::ir::Opcode;
using tw::ir::Type;
using tw::ir::Value;

// Runs a shell command; returns its exit status and leaves its output in `log`.
int RunCommand(const std::string& command, const std::string& log) {
    // The order of the redirections matters: standard error is pointed at the log only after
    // standard output is, so compiler messages and program output both end up there.
    int status = std::system((command + " >" + log + " 2>&1").c_str());
    // -1 means the shell could not be started at all, which no exit status (0 to 255) can be
    // confused with.
    return status == -1 ? -1 : WEXITSTATUS(status);
}

const std::string kRuntimeInclude = std::string(HALVARN_SOURCE_DIR) + "/runtime/include";

// One function holding every lowering form, the edge forms that only IR read
// from JSON can hold included (missing operands, non-finite and negated
// negative literals, zero-register conversion destinations, branches leaving
// the function, a compare-and-branch, a trailing label).
struct EveryForm {
    tw::ir::IRBuilder b;
    tw::ir::Module module;
    tw::ir::BasicBlock* block = nullptr;

    // A constant stands for a register number or a plain number depending on opcode and position.
    // In a U64 Mov, {X(0), X(40)} means x0 = 40: the first names a register, the second is the
    // value.
    Value* X(uint64_t n) { return b.CreateConstant(n, Type::U64); }
    Value* W(uint64_t n) { return b.CreateConstant(n, Type::U32); }
    Value* S(uint64_t n) { return b.CreateConstant(n, Type::F32); }
    Value* D(uint64_t n) { return b.CreateConstant(n, Type::F64); }
    Value* Q(uint64_t n) { return b.CreateConstant(n, tw::ir::kV128F32x4); }
    // For the types without a helper of their own, and for floating-point literals given as bit
    // patterns.
    Value* Of(Type type, uint64_t n) { return b.CreateConstant(n, type); }
    // Appends to the single block and returns the instruction, so that a later one can take its
    // result as an operand. Position matters: branch targets are indexes into this list.
    Instruction* Add(Opcode opcode, Type type, std::vector<Value*> operands) {
        Instruction* instruction = b.CreateInstruction(opcode, type, tw::ir::OperandList(operands));
        block->instructions.push_back(instruction);
        return instruction;
    }

    // `integer_conversion_sources` adds conversions to integer whose source is
    // not a floating-point operand; their isnan() of an integer compiles as
    // C++ (how generated code is built) but not as C.
    explicit EveryForm(bool integer_conversion_sources = true) {
        // The owned_ lists hold the objects and the plain lists hold raw pointers to them, so
        // every function and block is entered in both. Growth of a list moves only the unique_ptr,
        // so the raw pointers stay valid.
        module.owned_functions.push_back(std::make_unique<tw::ir::Function>());
        tw::ir::Function* function = module.owned_functions.back().get();
        // Together with the module name this gives the generated function its name: "main" yields
        // fn_main_7100000000, which the link test below declares and registers.
        function->guest_address = 0x7100000000ull;
        module.functions.push_back(function);
        function->owned_blocks.push_back(std::make_unique<tw::ir::BasicBlock>());
        block = function->owned_blocks.back().get();
        function->blocks.push_back(block);

        // Floating-point constants carry their IEEE 754 bits, not a converted number: infinity is
        // 0x7F800000 here.
        const uint64_t inf32 = std::bit_cast<uint32_t>(std::numeric_limits<float>::infinity());
        // A quiet NaN with the sign bit set.
        const uint64_t nan64 = 0xFFF8000000000000ull;
        // Kept for reuse: the Xor, Load, Store and Convert below take it as an operand that is an
        // instruction result and not a constant.
        Instruction* address = Add(Opcode::Add, Type::U64, {X(1), Of(Type::U64, 16)});
        Add(Opcode::Nop, Type::Void, {});
        Add(Opcode::Sub, Type::U64, {X(2), W(1)});
        Add(Opcode::Mul, Type::U64, {X(2), X(3)});
        // From here to the V128 Div, floating-point and vector arithmetic appears with three, two,
        // one and no operands, so each operand count has to yield text that compiles.
        Add(Opcode::Add, Type::F32, {S(0), S(1), S(2)});
        Add(Opcode::Div, Type::F64, {D(0), D(1)});
        Add(Opcode::Mul, Type::F64, {D(0), D(1), Of(Type::F64, nan64)});
        Add(Opcode::Add, tw::ir::kV128F32x4, {Q(0), Q(1), Q(2)});
        Add(Opcode::Sub, tw::ir::kV128F32x4, {Q(3)});
        Add(Opcode::Div, Type::V128, {});
        Add(Opcode::And, Type::U64, {X(1), Of(Type::U64, UINT64_MAX)});
        Add(Opcode::Or, Type::U64, {X(1), X(2)});
        Add(Opcode::Xor, Type::U64, {X(1), address});
        Add(Opcode::Not, Type::U64, {X(4)});
        Add(Opcode::Shl, Type::U64, {X(1), W(3)});
        Add(Opcode::Shr, Type::U64, {X(1), W(3)});
        Add(Opcode::Sar, Type::U64, {X(1), W(3)});
        Add(Opcode::Cast, Type::U32, {X(1)});
        Add(Opcode::Load, Type::F32, {address});
        Add(Opcode::Load, Type::F64, {X(2)});
        Add(Opcode::Load, Type::U8, {X(2)});
        Add(Opcode::Store, Type::Void, {address, S(1)});
        Add(Opcode::Store, Type::Void, {X(3), D(1)});
        Add(Opcode::Store, Type::Void, {X(3), X(4)});
        Add(Opcode::Store, Type::Void, {});
        // Index 0 is inside the function. The next two targets are not instruction indexes of it,
        // as 100000 lies far beyond the last one; such a branch has to become a call through the
        // runtime followed by a return, the text the JSON test checks for target 99.
        Add(Opcode::Branch, Type::Void, {X(0)});
        Add(Opcode::Branch, Type::Void, {W(0x7100010000ull)});
        Add(Opcode::Branch, Type::Void, {X(100000)});
        Add(Opcode::Branch, Type::Void, {});
        Add(Opcode::Branch, Type::Void, {X(5), X(6)});
        // The first operand is the condition and the second the target, here instruction 1. The
        // next line aims at 0x70FFFFFFF0, just below this function's own address, and so leaves
        // it.
        Add(Opcode::CondBranch, Type::Void, {W(11), X(1)});
        Add(Opcode::CondBranch, Type::Void, {W(0), W(0x70FFFFFFF0ull)});
        Add(Opcode::CondBranch, Type::Void, {X(7)});
        Add(Opcode::CondBranch, Type::Void, {});
        Add(Opcode::Return, Type::Void, {});
        Add(Opcode::Call, Type::Void, {W(0x7100000040ull)});
        Add(Opcode::IndirectBranch, Type::Void, {X(16)});
        Add(Opcode::Svc, Type::Void, {W(0x27)});
        Add(Opcode::Undefined, Type::Void, {});
        Add(static_cast<Opcode>(99), Type::Void, {});
        Add(Opcode::Mov, Type::U64, {X(0), Of(Type::U64, 0xFFFFFFFFFFFFull)});
        Add(Opcode::Mov, Type::U64, {});
        // Infinity has no decimal spelling in C, so the generated text has to use the INFINITY
        // macro; the JSON test checks the exact form for this same bit pattern.
        Add(Opcode::Mov, Type::F32, {S(1), Of(Type::F32, inf32)});
        Add(Opcode::Mov, Type::F64, {D(1), Of(Type::F64, std::bit_cast<uint64_t>(-0.125))});
        // Each 64-bit half packs two F32 lanes. The first holds 0.0 in its low bits and infinity
        // in its high bits; the second holds 1.0 (0x3F800000) and a quiet NaN (0x7FC00000), so one
        // constant mixes finite and non-finite lanes.
        Add(Opcode::Mov, tw::ir::kV128F32x4, {Q(2), b.CreateConstant(inf32 << 32, 0x7FC000003F800000ull, tw::ir::kV128F32x4)});
        Add(Opcode::Mov, tw::ir::kV128F32x4, {Q(2)});
        Add(Opcode::Compare, Type::U64, {X(1), X(2)});
        Add(Opcode::Compare, Type::U32, {X(1), W(4095)});
        Add(Opcode::Compare, Type::Void, {S(1), S(2)});
        Add(Opcode::Compare, Type::Void, {D(1), W(0)});
        Add(Opcode::Compare, Type::Void, {D(1)});
        // The conversions vary the source: another float width, signed constants, a U64 constant
        // and an instruction result.
        Add(Opcode::Convert, Type::F64, {D(1), S(2)});
        Add(Opcode::Convert, Type::F32, {S(1), Of(Type::S32, 3)});
        Add(Opcode::Convert, Type::F64, {D(1), Of(Type::S64, 31)});
        Add(Opcode::Convert, Type::F64, {D(1), X(5)});
        Add(Opcode::Convert, Type::F64, {D(32), X(5)});
        Add(Opcode::Convert, Type::F32, {S(1), address});
        Add(Opcode::Convert, Type::S32, {X(1), S(2)});
        Add(Opcode::Convert, Type::S64, {X(1), D(2)});
        // As a conversion destination, 31 is the zero register: the value is computed and dropped,
        // which the JSON test sees as a cast to void.
        Add(Opcode::Convert, Type::S64, {X(31), D(2)});
        Add(Opcode::Convert, Type::S32, {X(40), S(2)});
        if (integer_conversion_sources) {
            Add(Opcode::Convert, Type::S64, {X(2)});
            Add(Opcode::Convert, Type::S32, {X(2), address});
        }
        Add(Opcode::Neg, Type::F32, {S(1), S(2)});
        // The literal is already negative, so its sign must be kept apart from the negation:
        // "--2.5" would be read as a decrement and rejected, while "-(-2.5)" compiles.
        Add(Opcode::Neg, Type::F64, {D(1), Of(Type::F64, std::bit_cast<uint64_t>(-2.5))});
        Add(Opcode::Neg, Type::F64, {D(1), Of(Type::F64, nan64)});
        Add(Opcode::Abs, Type::F32, {S(1), S(2)});
        Add(Opcode::Abs, Type::F64, {D(1), D(2)});
        Add(Opcode::Select, Type::F64, {D(1), W(12), D(2), D(3)});
        Add(Opcode::Select, Type::F32, {S(1)});
        for (Opcode rounding : {Opcode::Sqrt, Opcode::FrintN, Opcode::FrintP, Opcode::FrintM, Opcode::FrintZ,
                                Opcode::FrintA}) {
            Add(rounding, Type::F32, {S(1), S(2)});
            Add(rounding, Type::F64, {D(1), D(2)});
        }
        Add(Opcode::Broadcast, tw::ir::kV128F32x4, {Q(1), S(2)});
        Add(Opcode::InsertLane, tw::ir::kV128F32x4, {Q(1), W(3), S(2)});
        // Lane 77 does not exist in a four-lane vector, whose last lane is the 3 used above; the
        // text must compile all the same.
        Add(Opcode::InsertLane, tw::ir::kV128F32x4, {Q(1), W(77), S(2)});
        Add(Opcode::ExtractLane, Type::U32, {X(1), Q(2), W(1)});
        Add(Opcode::ExtractLane, Type::U32, {X(1)});
        Add(Opcode::Nop, Type::Void, {});
    }
};

// The header the generator writes for a module, for compiling part files.
std::string ModuleHeader(const std::string& name, const std::vector<std::string>& functions) {
    std::string text = "// Module header for " + name +
                       "\n// Auto-generated by Halvarn Generator\n\n#pragma once\n\n#ifdef __cplusplus\nextern \"C\" {\n"
                       "#endif\n\n#include \"gomra/runtime.h\"\nusing gm::TwCpuState;\n\n";
    // The names must equal the generated ones, fn_, module name, underscore and hexadecimal
    // address: module "t" at 0x1000 gives fn_t_1000.
    for (const std::string& function : functions) text += "void " + function + "(TwCpuState* ctx);\n";
    return text + "\n#ifdef __cplusplus\n}\n#endif\n";
}

TEST(GeneratedCode, EveryFormCompilesAsOneFileInCAndCxx) {
    EveryForm module;
    // The C compile gets its own module, without the conversions that only C++ accepts.
    EveryForm module_for_c(false);
    tw::codegen::CodegenOptions options;
    options.module_name = "main";
    std::string code = tw::codegen::GenerateC(module.module, options).value();
    TempDir dir;
    ASSERT_TRUE(tw::common::write_file(dir.path() + "/whole.c", code));
    ASSERT_TRUE(tw::common::write_file(dir.path() + "/whole_c.c", tw::codegen::GenerateC(module_for_c.module, options).value()));
    std::string log = dir.path() + "/log.txt";
    // The -x option sets the language whatever the file's extension, which is how one kind of .c
    // text is built as C++. With -c nothing is linked, so the runtime library is not needed.
    EXPECT_EQ(RunCommand("g++ -std=c++20 -c -I" + kRuntimeInclude + " -x c++ " + dir.path() + "/whole.c -o " + dir.path() +
                      "/whole_cxx.o",
                  log),
              0)
        << ReadText(log) << code;
    EXPECT_EQ(RunCommand("gcc -std=c11 -c -I" + kRuntimeInclude + " -x c " + dir.path() + "/whole_c.c -o " + dir.path() +
                      "/whole_c.o",
                  log),
              0)
        << ReadText(log);
}

// The preamble declares the guest context for C; C++ takes the runtime's
// struct. Both layouts are compiled, each by its own compiler, into one
// program that compares every field's offset and size and the whole size.
// The field names come from the preamble itself, so a field added there
// is checked without touching this test.
TEST(GeneratedCode, PreambleContextMatchesTheRuntimeStruct) {
    // With no functions in the module, the output can serve as the head of another C file, to
    // which the measuring code is appended.
    tw::ir::Module empty;
    const std::string preamble = tw::codegen::GenerateC(empty, {}).value();
    const std::string open = "typedef struct GuestContext {\n";
    const size_t begin = preamble.find(open);
    const size_t end = preamble.find("} GuestContext;\n");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::vector<std::string> fields;
    // Walks the struct body one line at a time and relies on each line declaring exactly one
    // field.
    for (size_t line = begin + open.size(); line < end;) {
        const size_t line_end = preamble.find('\n', line);
        std::string declaration = preamble.substr(line, line_end - line);
        // Cutting at the first bracket or semicolon and then taking what follows the last space
        // turns a line such as "uint64_t x[31];" into "x".
        declaration = declaration.substr(0, declaration.find_first_of("[;"));
        fields.push_back(declaration.substr(declaration.rfind(' ') + 1));
        line = line_end + 1;
    }
    // Catches a parse that found too few or too many names, which would otherwise shrink the
    // comparison unnoticed. When the number of preamble fields changes, this count changes with
    // it.
    ASSERT_EQ(fields.size(), 9u) << preamble;

    // The same expressions are compiled on both sides, and the labels are built in step with them,
    // so one index selects a value and its description. Nine fields give 2 + 9 * 2 = 20 entries.
    std::string measures = "sizeof(GuestContext), _Alignof(GuestContext)";
    std::string labels = "\"size\", \"alignment\"";
    for (const std::string& field : fields) {
        // The operand of sizeof is never evaluated, so the null pointer here is not followed.
        measures += ", offsetof(GuestContext, " + field + "), sizeof(((GuestContext*)0)->" + field + ")";
        labels += ", \"" + field + " offset\", \"" + field + " size\"";
    }
    const std::string c_side = preamble +
                               "#include <stddef.h>\n"
                               "const unsigned long preamble_layout[] = {" + measures + "};\n"
                               "const unsigned long preamble_layout_count = sizeof preamble_layout / sizeof preamble_layout[0];\n";
    std::string cxx_measures = measures;
    // C11 spells the operator _Alignof and C++ spells it alignof; 8 is the length of the C
    // spelling. The rest of the list is valid in both languages.
    cxx_measures.replace(cxx_measures.find("_Alignof"), 8, "alignof");
    // The extern "C" declarations let the C++ program link to the tables of the C object. The
    // program returns 2 when the tables differ in length and 1 when any entry differs, after
    // printing each mismatch for the log.
    const std::string cxx_side = "#include \"tarnwick/runtime/runtime.h\"\n"
                                 "#include <cstddef>\n"
                                 "#include <cstdio>\n"
                                 "using tw::runtime::GuestContext;\n"
                                 "extern \"C\" const unsigned long preamble_layout[];\n"
                                 "extern \"C\" const unsigned long preamble_layout_count;\n"
                                 "const unsigned long runtime_layout[] = {" + cxx_measures + "};\n"
                                 "const char* const labels[] = {" + labels + "};\n"
                                 "int main() {\n"
                                 "    const unsigned long count = sizeof runtime_layout / sizeof runtime_layout[0];\n"
                                 "    if (preamble_layout_count != count) return 2;\n"
                                 "    int status = 0;\n"
                                 "    for (unsigned long i = 0; i < count; ++i) {\n"
                                 "        if (preamble_layout[i] == runtime_layout[i]) continue;\n"
                                 "        std::printf(\"%s: preamble %lu, runtime %lu\\n\", labels[i], preamble_layout[i], runtime_layout[i]);\n"
                                 "        status = 1;\n"
                                 "    }\n"
                                 "    return status;\n"
                                 "}\n";
    TempDir dir;
    ASSERT_TRUE(tw::common::write_file(dir.path() + "/preamble_layout.c", c_side));
    ASSERT_TRUE(tw::common::write_file(dir.path() + "/runtime_layout.cpp", cxx_side));
    const std::string log = dir.path() + "/log.txt";
    // Compiled first, because the C++ command below links this object into the comparison program.
    ASSERT_EQ(RunCommand("gcc -std=c11 -c -I" + kRuntimeInclude + " " + dir.path() + "/preamble_layout.c -o " +
                             dir.path() + "/preamble_layout.o",
                         log),
              0)
        << ReadText(log) << c_side;
    ASSERT_EQ(RunCommand("g++ -std=c++20 -I" + kRuntimeInclude + " " + dir.path() + "/runtime_layout.cpp " + dir.path() +
                             "/preamble_layout.o -o " + dir.path() + "/compare" + kHostLinkFlags,
                         log),
              0)
        << ReadText(log) << cxx_side;
    EXPECT_EQ(RunCommand(dir.path() + "/compare", log), 0) << ReadText(log);
}

TEST(GeneratedCode, PartFilesCompileAgainstTheModuleHeaderAndLink) {
    EveryForm module;
    tw::codegen::CodegenOptions options;
    options.module_name = "main";
    std::string code = tw::codegen::GenerateC(module.module, options).value();
    TempDir dir;
    // Exactly one part is expected, since the compile command below names only 0_main.c.
    ASSERT_EQ(gomra::gen::Generator::SplitAndWriteCCode(code, "main", dir.path(), 5000), 1u);
    ASSERT_TRUE(tw::common::write_file(dir.path() + "/main.h", ModuleHeader("main", {"fn_main_7100000000"})));
    // A host program: the module header before the registration code, then a
    // call through the runtime's function table.
    std::string host =
        "#include \"main.h\"\n"
        "#include \"gomra/runtime.h\"\n"
        "void fn_main_7100000000(TwCpuState* ctx);\n"
        "int main() {\n"
        "    tw_rt_register_function(0x7100000000ULL, fn_main_7100000000);\n"
        "    gm::TwCpuState ctx = {0};\n"
        "    gm::tw_cpu_init(&ctx);\n"
        "    return tw::runtime::find_function(0x7100000000ULL) == fn_main_7100000000 ? 0 : 1;\n"
        "}\n";
    ASSERT_TRUE(tw::common::write_file(dir.path() + "/host.cpp", host));
    std::string log = dir.path() + "/log.txt";
    std::string runtime_library = std::string(HALVARN_BINARY_DIR) + "/libhalvarn_runtime.a";
    // An -x option stays in force for all later files, so "-x none" is needed before the archive;
    // otherwise g++ would try to compile the library as C++ source. The library also follows the
    // sources that use it, as the linker resolves symbols from left to right.
    EXPECT_EQ(RunCommand("g++ -std=c++20 -I" + kRuntimeInclude + " -x c++ " + dir.path() + "/0_main.c -x c++ " +
                      dir.path() + "/host.cpp -x none " + runtime_library + kHostLinkFlags + " -o " + dir.path() + "/host",
                  log),
              0)
        << ReadText(log);
    // The program returns 0 only if looking up the address gives back the very function that was
    // registered.
    EXPECT_EQ(RunCommand(dir.path() + "/host", log), 0) << ReadText(log);
}

// Generated code run against the runtime: registers, memory through
// tw_rt_guest_to_host, flags and a conditional jump, calls through the
// function table, supervisor calls, and the counted faults.
TEST(GeneratedCode, RunsAgainstTheRuntime) {
    tw::ir::IRBuilder b;
    tw::ir::Module module;
    // Creates a function with one empty block at the given address and returns that block, ready
    // for instructions.
    auto function_at = [&](uint64_t address) {
        module.owned_functions.push_back(std::make_unique<tw::ir::Function>());
        tw::ir::Function* function = module.owned_functions.back().get();
        function->guest_address = address;
        module.functions.push_back(function);
        function->owned_blocks.push_back(std::make_unique<tw::ir::BasicBlock>());
        function->blocks.push_back(function->owned_blocks.back().get());
        return function->blocks.back();
    };
    auto X = [&](uint64_t n) { return b.CreateConstant(n, Type::U64); };
    auto W = [&](uint64_t n) { return b.CreateConstant(n, Type::U32); };
    auto add = [&](tw::ir::BasicBlock* block, Opcode opcode, Type type, std::vector<Value*> operands) {
        block->instructions.push_back(b.CreateInstruction(opcode, type, tw::ir::OperandList(operands)));
    };

    // The trailing numbers are instruction indexes, and the conditional branch uses one as its
    // target. Inserting or removing an instruction before the Return means renumbering that
    // target.
    tw::ir::BasicBlock* main_block = function_at(0x1000);
    add(main_block, Opcode::Svc, Type::Void, {W(0x27)});                        // 0
    add(main_block, Opcode::Mov, Type::U64, {X(0), X(40)});                     // 1: x0 = 40
    add(main_block, Opcode::Add, Type::U64, {X(0), W(2)});                      // 2: x0 += 2
    // Expected arithmetic: x0 is set to 40 and raised by 2, so 42 is stored at 0x80000, the
    // address the host puts in x1.
    add(main_block, Opcode::Store, Type::Void, {X(1), X(0)});                   // 3: [x1] = x0
    add(main_block, Opcode::Load, Type::U64, {X(2)});                           // 4: x2 = [x2]
    // The host sets x3 to 0x90000, past its one mapping of 0x80000 to 0x80FFF. The load has to
    // give 0.0, count one memory fault and let the function go on.
    add(main_block, Opcode::Load, Type::F64, {X(3)});                           // 5: unmapped
    add(main_block, Opcode::Call, Type::Void, {W(0x2000)});                     // 6
    // Nothing is registered at 0x3000, so this adds one unresolved call, and execution must
    // continue for the comparison below to happen.
    add(main_block, Opcode::Call, Type::Void, {W(0x3000)});                     // 7: no function
    add(main_block, Opcode::Compare, Type::U64, {X(0), X(42)});                 // 8
    // x0 is 42, so the comparison sets the zero flag, bit 30 of nzcv, and the branch is taken. If
    // it were not, x6 would become 1000 instead of staying 0.
    add(main_block, Opcode::CondBranch, Type::Void, {W(0), X(11)});             // 9: EQ -> 11
    add(main_block, Opcode::Mov, Type::U64, {X(6), X(1000)});                   // 10: skipped
    add(main_block, Opcode::Return, Type::Void, {});                            // 11

    tw::ir::BasicBlock* callee = function_at(0x2000);
    // Gives the call a visible effect: x5 is 99 afterwards only if the call really reached this
    // function.
    add(callee, Opcode::Mov, Type::U64, {X(5), X(99)});
    add(callee, Opcode::Return, Type::Void, {});

    tw::ir::BasicBlock* recursive = function_at(0x4000);
    // Calls itself without any condition, so only the runtime's depth limit ends it. The host
    // expects exactly one hit: the refused call returns, and every level above then returns
    // without calling again.
    add(recursive, Opcode::Call, Type::Void, {W(0x4000)});
    add(recursive, Opcode::Return, Type::Void, {});

    tw::codegen::CodegenOptions options;
    options.module_name = "t";
    std::string code = tw::codegen::GenerateC(module, options).value();
    TempDir dir;
    ASSERT_EQ(gomra::gen::Generator::SplitAndWriteCCode(code, "t", dir.path(), 5000), 1u);
    ASSERT_TRUE(tw::common::write_file(dir.path() + "/t.h", ModuleHeader("t", {"fn_t_1000", "fn_t_2000", "fn_t_4000"})));
    // The host registers the functions, maps and fills guest memory, and only then calls in. The
    // counters in stats() accumulate, so the checks depend on their order: memory faults are 1
    // after the first function and 2 after the final bad load. A failed CHECK prints its condition
    // and returns 1, which puts the reason in the log.
    std::string host = R"(#include "t.h"
#include <cstdio>
#include <cstring>
#define CHECK(condition) do { if (!(condition)) { std::printf("failed: %s\n", #condition); return 1; } } while (0)
int main() {
    using namespace tw::runtime;
    tw_rt_register_function(0x1000, fn_t_1000);
    tw_rt_register_function(0x2000, fn_t_2000);
    tw_rt_register_function(0x4000, fn_t_4000);
    CHECK(guest_memory().map(0x80000, 0x1000));
    uint64_t seven = 7;
    CHECK(guest_memory().write(0x80010, &seven, 8));
    gm::TwCpuState ctx = {0};
    gm::tw_cpu_init(&ctx);
    CHECK(ctx.sp == kStackBase + kStackSize);
    ctx.x[0] = 5;
    ctx.x[1] = 0x80000;
    ctx.x[2] = 0x80010;
    ctx.x[3] = 0x90000;
    tw_rt_call(&ctx, 0x1000);
    CHECK(ctx.x[0] == 42);
    uint64_t stored = 0;
    CHECK(guest_memory().read(0x80000, &stored, 8) && stored == 42);
    CHECK(ctx.x[2] == 7);
    CHECK(ctx.x[5] == 99);
    CHECK(ctx.x[6] == 0);
    CHECK(((ctx.nzcv >> 30) & 1u) == 1);
    CHECK(tw_v_get_d(&ctx.v[3]) == 0.0);
    CHECK(stats().memory_faults == 1 && stats().last_fault_address == 0x90000);
    CHECK(stats().unresolved_calls == 1 && stats().last_unresolved_target == 0x3000);
    CHECK(stats().svc_calls == 1 && stats().last_svc == 0x27);
    tw_rt_call(&ctx, 0x4000);
    CHECK(stats().depth_limit_hits == 1);
    CHECK(tw_ldr64(&ctx, nullptr, 0x80010) == 7);
    CHECK(tw_ldr64(&ctx, &guest_memory(), 0x7) == 0 && stats().memory_faults == 2);
    std::puts("ok");
    return 0;
}
)";
    ASSERT_TRUE(tw::common::write_file(dir.path() + "/host.cpp", host));
    std::string log = dir.path() + "/log.txt";
    std::string runtime_library = std::string(HALVARN_BINARY_DIR) + "/libhalvarn_runtime.a";
    ASSERT_EQ(RunCommand("g++ -std=c++20 -I" + kRuntimeInclude + " -x c++ " + dir.path() + "/0_t.c -x c++ " +
                             dir.path() + "/host.cpp -x none " + runtime_library + kHostLinkFlags + " -o " + dir.path() + "/host",
                         log),
              0)
        << ReadText(log);
    EXPECT_EQ(RunCommand(dir.path() + "/host", log), 0) << ReadText(log) << code;
    // Shows that the program got past its last check and printed nothing else.
    EXPECT_EQ(ReadText(log), "ok\n");
}

// IR read from JSON may hold forms the translator never makes; the generated
// text must still compile.
TEST(GeneratedCode, FormsOnlyJsonCanHoldCompile) {
    // An operand with just an id and a kind refers back to a value defined earlier: id 2 is the
    // destination of the Neg and later the source of the Convert. The two placeholders stand where
    // bit patterns are filled in below.
    const std::string json = R"({"functions": [{"guest_address": 4096, "blocks": [{"instructions": [
        {"id": 1, "opcode": "Neg", "type": "F64", "operands": [
            {"id": 2, "kind": "constant", "type": "F64", "value": 1},
            {"id": 3, "kind": "constant", "type": "F64", "value": %NEG%}]},
        {"id": 4, "opcode": "Mov", "type": "F32", "operands": [
            {"id": 5, "kind": "constant", "type": "F32", "value": 2},
            {"id": 6, "kind": "constant", "type": "F32", "value": %INF%}]},
        {"id": 7, "opcode": "ExtractLane", "type": "U32", "operands": [
            {"id": 8, "kind": "constant", "type": "U64", "value": 3}]},
        {"id": 9, "opcode": "Add", "type": "V128:F32x4", "operands": []},
        {"id": 10, "opcode": "Convert", "type": "S64", "operands": [
            {"id": 11, "kind": "constant", "type": "U64", "value": 31},
            {"id": 2, "kind": "constant"}]},
        {"id": 12, "opcode": "CondBranch", "type": "Void", "operands": [
            {"id": 8, "kind": "constant"}]},
        {"id": 13, "opcode": "Branch", "type": "Void", "operands": [
            {"id": 14, "kind": "constant", "type": "U64", "value": 99}]},
        {"id": 15, "opcode": "Nop", "type": "Void", "operands": []}
    ]}]}]})";
    std::string text = json;
    // This is 0xBFF8000000000000, the bits of -1.5. It is above the signed 64-bit maximum, so the
    // reader has to keep it as an unsigned number.
    text.replace(text.find("%NEG%"), 5, "13832806255468478464");
    // This is 0x7F800000, the F32 bits of positive infinity.
    text.replace(text.find("%INF%"), 5, "2139095040");
    std::unique_ptr<tw::ir::Module> module = tw::ir::Module::from_json(text);
    tw::codegen::CodegenOptions options;
    options.module_name = "json";
    std::string code = tw::codegen::GenerateC(*module, options).value();
    // Destination constant 1 selects v[1], and the negative literal stays in parentheses under the
    // minus sign.
    EXPECT_NE(code.find("tw_v_set_d(&ctx->v[1], -(-1.5));"), std::string::npos) << code;
    EXPECT_NE(code.find("tw_v_set_s(&ctx->v[2], (float)INFINITY);"), std::string::npos) << code;
    // The destination is 31, the zero register, so the converted value is discarded instead of
    // being stored.
    EXPECT_NE(code.find("(void)(uint64_t)(isnan("), std::string::npos) << code;
    // The function has no instruction 99, so the branch is treated as leaving it: a call to that
    // address, then a return.
    EXPECT_NE(code.find("tw_rt_call(ctx, 99ULL); return;"), std::string::npos) << code;
    // The lone semicolon is required, because neither C11 nor C++20 allows a label directly before
    // a closing brace.
    EXPECT_NE(code.find("bb_1:\n    ;\n}"), std::string::npos) << code;

    TempDir dir;
    ASSERT_TRUE(tw::common::write_file(dir.path() + "/json.c", code));
    std::string log = dir.path() + "/log.txt";
    EXPECT_EQ(RunCommand("g++ -std=c++20 -c -I" + kRuntimeInclude + " -x c++ " + dir.path() + "/json.c -o " +
                             dir.path() + "/json.o",
                         log),
              0)
        << ReadText(log) << code;
}

}  // namespace

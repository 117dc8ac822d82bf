// Function discovery and control flow on real programs built at test time:
// a stripped static-PIE glibc program (every function the unstripped symbol
// table names must be found without it), jump tables from gcc and clang,
// part-file bounds and function chunks.

#include "recomp/c_writer.h"
#include "recomp/control_flow.h"
#include "recomp/discovery.h"
#include "recomp/elf_image.h"
#include "recomp/module_image.h"
#include "tests/recomp/cross_build.h"
#include "tests/recomp/jump_table_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace {

using tw::recomp::ModuleImage;

// Cross-compiles small AArch64 programs, loads each binary into a ModuleImage and checks what the
// analysis makes of it; the guest programs are not run. The common path is load(), then
// discover_functions(), then explore_function() on a start with its extent and a callback for
// strong addresses. recovered_tables() and explore_assembled() wrap that path for the jump-table
// tests. The writer test passes the discovered functions on to write_module(), while the
// random-code test fills a ModuleImage by hand and needs no toolchain. Results are looked up by
// binary search, so the checks depend on sorted address lists.
const char* const kProgram = R"(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
__attribute__((noinline)) static int square(int x) { return x * x; }
__attribute__((noinline)) static int cube(int x) { return x * x * x; }
static int (*const operations[])(int) = {square, cube};
__attribute__((noinline)) int pick(int selector, int value) {
    switch (selector) {
        case 0: return value + 11; case 1: return value * 3; case 2: return value - 7;
        case 3: return value ^ 0x55; case 4: return value << 2; case 5: return value / 3;
        case 6: return value % 5; case 7: return ~value; case 8: return value * value - 1;
        case 9: return value | 0x100; default: return -1;
    }
}
static int compare(const void* a, const void* b) { return *(const int*)a - *(const int*)b; }
int main(int argc, char** argv) {
    int values[8] = {5, 3, 9, 1, 7, 2, 8, 4};
    qsort(values, 8, sizeof values[0], compare);
    int total = 0;
    for (int i = 0; i < 12; ++i) total += pick(i, values[i % 8]) + operations[i & 1](i);
    printf("%d %s\n", total, argc > 1 ? argv[1] : "-");
    return 0;
}
)";

// A failed load is recorded with EXPECT_TRUE and still returned as an empty optional, because
// gtest's ASSERT macros need a function returning void; callers must test the result before using
// it. The module name "main" matters too: the writer test searches for it in file names and
// generated function names.
std::optional<ModuleImage> load(const std::string& path) {
    auto file = tw::common::read_file(path);
    std::string error;
    auto image = tw::recomp::load_module("main", {file.bytes.data(), file.bytes.size()}, {}, error);
    EXPECT_TRUE(image) << path << ": " << error;
    return image;
}

// STT_FUNC symbols with a size, from the unstripped file's .symtab, relocated as the image is.
std::set<uint64_t> symbol_functions(const std::string& path, const ModuleImage& image) {
    // Reads symbol entries straight from the file bytes at their ELF64 offsets. The set sorts the
    // addresses and folds aliases of one function into one entry. A file that does not parse gives
    // an empty set, which the caller's minimum count turns into a failure.
    auto file = tw::common::read_file(path);
    std::string error;
    auto elf = tw::recomp::parse_elf({file.bytes.data(), file.bytes.size()}, error);
    std::set<uint64_t> functions;
    if (!elf) return functions;
    for (const auto& section : elf->sections) {
        if (section.type != tw::recomp::kSectionSymbols) continue;
        // An entry is 24 bytes and entry 0 is the reserved null symbol, so the walk starts at 24.
        // The condition stops it before an incomplete last entry: with a size of 72, offsets 24
        // and 48 are read.
        for (uint64_t offset = 24; offset + 24 <= section.size; offset += 24) {
            const uint8_t* entry = file.bytes.data() + section.offset + offset;
            uint64_t value = 0, size = 0;
            std::memcpy(&value, entry + 8, 8);
            std::memcpy(&size, entry + 16, 8);
            const uint16_t index = static_cast<uint16_t>(entry[6] | entry[7] << 8);
            // Type 2 is STT_FUNC; section index 0 marks a symbol defined elsewhere, which has no
            // code here. The bias comes from the stripped image and fits these values because
            // stripping leaves the link addresses alone.
            if ((entry[4] & 0xF) == 2 && size != 0 && index != 0) functions.insert(value + image.load_bias);
        }
    }
    return functions;
}

// Discovery sees the stripped copy while the expected addresses come from the unstripped one, so
// the symbol table serves as an answer key. Starts beyond the expected ones are allowed; a missing
// one fails the test.
TEST(Discovery, StrippedStaticPieFindsEveryFunctionTheSymbolsName) {
    if (!recomp_test::have_tool("aarch64-linux-gnu-gcc")) GTEST_SKIP() << "no aarch64-linux-gnu-gcc";
    const std::string unstripped =
        recomp_test::cross_build("discovery_spie", kProgram, "aarch64-linux-gnu-gcc -O2 -static-pie");
    ASSERT_FALSE(unstripped.empty());
    const std::string stripped = unstripped + ".stripped";
    ASSERT_EQ(halvarn::testing_programs::run_shell("aarch64-linux-gnu-strip -o '" + stripped + "' '" + unstripped + "'",
                                                   stripped + ".log"),
              0);
    auto image = load(stripped);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->symbol_addresses.empty() || image->symbol_addresses.size() < 16);  // nothing from .symtab
    const auto functions = tw::recomp::discover_functions(*image);
    const auto expected = symbol_functions(unstripped, *image);
    // Without this floor an empty or nearly empty symbol set would leave nothing to miss, and the
    // check below would pass for no reason.
    ASSERT_GT(expected.size(), 300u);
    std::vector<uint64_t> missing;
    for (uint64_t address : expected) {
        if (!std::binary_search(functions.starts.begin(), functions.starts.end(), address)) missing.push_back(address);
    }
    // Subtracting the bias prints a link-time address, which can be looked up directly in the
    // unstripped file's symbol table.
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << expected.size() << " functions not found, first at 0x"
                                 << std::hex << (missing.empty() ? 0 : missing.front() - image->load_bias);
    EXPECT_TRUE(std::binary_search(functions.starts.begin(), functions.starts.end(), image->entry_point));
    // Every start is an instruction of the code.
    for (uint64_t start : functions.starts) ASSERT_TRUE(image->word(start)) << std::hex << start;
}

// Every jump table that exploring each discovered function recovers.
struct RecoveredTable {
    uint64_t branch;
    std::vector<uint64_t> targets;
    bool targets_explored;  // every target is an instruction of the function's body
};

// A table is listed once for each explored body that reports it. A test that expects one table
// thus also checks that no second function start has claimed the same branch.
std::vector<RecoveredTable> recovered_tables(const ModuleImage& image) {
    const auto functions = tw::recomp::discover_functions(image);
    std::vector<RecoveredTable> tables;
    for (uint64_t start : functions.starts) {
        const auto body = tw::recomp::explore_function(
            image, start, [&functions](uint64_t address) { return functions.is_strong(address); },
            functions.extent_of(start), 100000);
        for (const auto& [branch, targets] : body.jump_tables) {
            // all_of is true for an empty list, so a table with no targets would count as
            // explored; the tests therefore check the number of targets too.
            const bool explored = std::all_of(targets.begin(), targets.end(), [&body](uint64_t target) {
                return std::binary_search(body.instructions.begin(), body.instructions.end(), target);
            });
            tables.push_back({branch, targets, explored});
        }
    }
    return tables;
}

// A dense switch in a freestanding program: sixteen cases, sixteen distinct bodies.
const char* const kSwitchProgram = R"(
volatile int sink;
__attribute__((noinline)) int pick(int selector, int value) {
    switch (selector) {
        case 0: sink = value * 3; break; case 1: sink = value * 10 + 1; break; case 2: sink = value * 17 + 2; break;
        case 3: sink = value * 24 + 3; break; case 4: sink = value * 31 + 4; break; case 5: sink = value * 38 + 5; break;
        case 6: sink = value * 45 + 6; break; case 7: sink = value * 52 + 7; break; case 8: sink = value * 59 + 8; break;
        case 9: sink = value * 66 + 9; break; case 10: sink = value * 73 + 10; break; case 11: sink = value * 80 + 11; break;
        case 12: sink = value * 87 + 12; break; case 13: sink = value * 94 + 13; break; case 14: sink = value * 101 + 14; break;
        case 15: sink = value * 108 + 15; break; default: return -1;
    }
    return sink;
}
void _start(void) {
    int total = 0;
    for (int i = 0; i < 18; ++i) total += pick(i, i + 40);
    register long x0 __asm__("x0") = total & 0x7f;
    register long x8 __asm__("x8") = 93;
    __asm__ volatile("svc 0" : : "r"(x0), "r"(x8));
    for (;;) {}
}
)";

// One row per compiler. The command has to begin with the program named in tool, because tool is
// what the test looks up before the build, and a missing one skips the row.
struct Compiler {
    const char* name;
    const char* tool;
    const char* command;
};

class JumpTables : public testing::TestWithParam<Compiler> {};

// The guest loop runs selectors 0 to 17, so 16 and 17 go to the default and the compiler cannot
// drop the range check that bounds the table.
TEST_P(JumpTables, DenseSwitchIsRecovered) {
    if (!recomp_test::have_tool(GetParam().tool)) GTEST_SKIP() << "no " << GetParam().tool;
    const std::string binary =
        recomp_test::cross_build(std::string("switch_") + GetParam().name, kSwitchProgram, GetParam().command);
    ASSERT_FALSE(binary.empty());
    auto image = load(binary);
    ASSERT_TRUE(image);
    const auto tables = recovered_tables(*image);
    ASSERT_EQ(tables.size(), 1u);
    // Cases 0 to 15 give one entry each. The default is taken by the range check and adds none.
    EXPECT_EQ(tables[0].targets.size(), 16u) << std::hex << tables[0].branch;
    EXPECT_TRUE(tables[0].targets_explored);
}

INSTANTIATE_TEST_SUITE_P(
    Compilers, JumpTables,
    testing::Values(Compiler{"gcc", "aarch64-linux-gnu-gcc",
                             "aarch64-linux-gnu-gcc -O2 -fno-pie -no-pie -nostdlib -static -ffreestanding"},
                    Compiler{"clang", "clang",
                             "clang --target=aarch64-linux-gnu -fuse-ld=lld -O2 -fno-pie -no-pie -nostdlib -static "
                             "-ffreestanding"}),
    [](const testing::TestParamInfo<Compiler>& info) { return std::string(info.param.name); });

// A switch whose table address the register allocator spilled: formed once
// in the prologue, stored to a stack slot and reloaded before the BR (as gcc
// does in OpenSSL's format parser). Cases 0..3, each its own body.
const char* const kSpilledTableProgram = R"(
    .text
    .globl _start
    .type pick, %function
pick:
    .cfi_startproc
    sub sp, sp, #64
    .cfi_def_cfa_offset 64
    adrp x2, table
    add x2, x2, :lo12:table
    str x2, [sp, #48]
    mov w3, w0
    b 1f
0:  ldr w4, [sp, #8]
    b 2f
1:  cmp w3, #3
    b.hi 3f
    ldr x1, [sp, #48]
    ldrh w0, [x1, w3, uxtw #1]
    adr x1, 4f
    add x0, x1, w0, sxth #2
    br x0
4:  mov w0, #10
    b 2f
    mov w0, #11
    b 2f
    mov w0, #12
    b 2f
    mov w0, #13
    b 2f
3:  mov w0, #0
2:  add sp, sp, #64
    ret
    .cfi_endproc
    .size pick, .-pick
_start:
    mov w0, #2
    bl pick
    mov x8, #93
    svc #0
    .section .rodata
    .p2align 1
table:
    .hword 0, 2, 4, 6
)";

// The same function as lld links it when the table is near: ADRP + ADD relaxed to NOP + ADR.
std::string relaxed_to_adr(std::string program) {
    // Swaps two instructions for two, so the code after them keeps its distances. The text must
    // match kSpilledTableProgram to the space: if it is not found, at is npos and replace() throws
    // std::out_of_range.
    const std::string adrp = "    adrp x2, table\n    add x2, x2, :lo12:table\n";
    const auto at = program.find(adrp);
    return program.replace(at, adrp.size(), "    nop\n    adr x2, table\n");
}

class SpilledTable : public testing::TestWithParam<bool> {};

// In pick, the compare with 3 and the b.hi bound the index, which gives four entries. Each
// halfword is scaled by 4 and added to the address of label 4, so entries 0, 2, 4 and 6 lead to
// offsets 0, 8, 16 and 24, one two-instruction case apart.
TEST_P(SpilledTable, TableAddressReloadedFromItsStackSlotIsRecovered) {
    if (!recomp_test::have_tool("aarch64-linux-gnu-gcc")) GTEST_SKIP() << "no aarch64-linux-gnu-gcc";
    const bool adr = GetParam();
    // Each form has its own cache name; with a shared one the two would overwrite each other and
    // be rebuilt on every run.
    const std::string binary = recomp_test::cross_build(
        adr ? "spilled_table_adr" : "spilled_table", adr ? relaxed_to_adr(kSpilledTableProgram) : kSpilledTableProgram,
        "aarch64-linux-gnu-gcc -nostdlib -static -no-pie", ".s");
    ASSERT_FALSE(binary.empty());
    auto image = load(binary);
    ASSERT_TRUE(image);
    const auto tables = recovered_tables(*image);
    ASSERT_EQ(tables.size(), 1u);
    const auto& targets = tables[0].targets;
    ASSERT_EQ(targets.size(), 4u) << std::hex << tables[0].branch;
    EXPECT_EQ(targets[1] - targets[0], 8u);
    EXPECT_EQ(targets[3] - targets[0], 24u);
}

INSTANTIATE_TEST_SUITE_P(AddressForms, SpilledTable, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "adr" : "adrp_add"; });

// The explored bodies of every function of a hand-written program that calls `function`.
struct AssembledBodies {
    // Empty when the build or the load failed; tests assert on it before they look at the bodies.
    std::optional<ModuleImage> image;
    std::vector<tw::recomp::FunctionBody> bodies;
};

// Adds a _start that calls the function with x0 = 1 and then exits through system call 93, so the
// function is a direct call target. On failure the test is marked failed and the result comes back
// without an image.
AssembledBodies explore_assembled(const std::string& name, const std::string& assembly, const std::string& function) {
    AssembledBodies result;
    const std::string binary = recomp_test::cross_build(
        name, assembly + "\n    .text\n    .globl _start\n_start:\n    mov x0, #1\n    bl " + function +
                  "\n    mov x8, #93\n    svc #0\n",
        "aarch64-linux-gnu-gcc -nostdlib -static -no-pie", ".s");
    EXPECT_FALSE(binary.empty()) << name;
    if (binary.empty()) return result;
    result.image = load(binary);
    if (!result.image) return result;
    const auto functions = tw::recomp::discover_functions(*result.image);
    for (uint64_t start : functions.starts) {
        result.bodies.push_back(tw::recomp::explore_function(
            *result.image, start, [&functions](uint64_t address) { return functions.is_strong(address); },
            functions.extent_of(start), 100000));
    }
    return result;
}

class TableForms : public testing::TestWithParam<recomp_test::TableForm> {};

TEST_P(TableForms, EveryTargetIsRecoveredAndNoBranchFallsBack) {
    if (!recomp_test::have_tool("aarch64-linux-gnu-gcc")) GTEST_SKIP() << "no aarch64-linux-gnu-gcc";
    const auto& form = GetParam();
    const auto explored =
        explore_assembled(std::string("form_") + form.name, std::string(recomp_test::kTableHelpers) + form.assembly, form.name);
    ASSERT_TRUE(explored.image);
    // Counted over all bodies, so a table wrongly seen in _start or in a helper fails the test as
    // much as a missing one.
    size_t tables = 0;
    for (const auto& body : explored.bodies) {
        EXPECT_TRUE(body.fallback_branches.empty()) << std::hex << body.start;
        for (const auto& [branch, targets] : body.jump_tables) {
            ++tables;
            EXPECT_EQ(targets.size(), form.cases) << std::hex << branch;
            for (uint64_t target : targets) {
                EXPECT_TRUE(std::binary_search(body.instructions.begin(), body.instructions.end(), target))
                    << std::hex << target;
            }
        }
    }
    EXPECT_EQ(tables, 1u);
}

INSTANTIATE_TEST_SUITE_P(Forms, TableForms, testing::ValuesIn(recomp_test::kTableForms),
                         [](const testing::TestParamInfo<recomp_test::TableForm>& info) {
                             return std::string(info.param.name);
                         });

// A BR without a table dispatches over every instruction start of its
// function's extent, including the cases no flow reaches; a BR to a pointer
// read from memory leaves the function without that switch.
TEST(Fallback, CoversTheExtentOnlyWhereNoTableIsKnown) {
    if (!recomp_test::have_tool("aarch64-linux-gnu-gcc")) GTEST_SKIP() << "no aarch64-linux-gnu-gcc";
    const auto explored = explore_assembled("fallback_forms", recomp_test::all_table_forms(), "computed_branch");
    ASSERT_TRUE(explored.image);
    size_t fallbacks = 0;
    for (const auto& body : explored.bodies) {
        if (body.fallback_branches.empty()) continue;
        ++fallbacks;
        // adr, add, br, then three cases of two instructions.
        EXPECT_EQ(body.fallback_branches.size(), 1u);
        EXPECT_EQ(body.fallback_targets.size(), 9u) << std::hex << body.start;
        EXPECT_EQ(body.instructions, body.fallback_targets);
        for (uint64_t target : body.fallback_targets) {
            EXPECT_TRUE(std::binary_search(body.labels.begin(), body.labels.end(), target)) << std::hex << target;
        }
    }
    EXPECT_EQ(fallbacks, 1u);
}

// With no arguments argc is 1: guarded(-1) calls check(-1), which throws, the handler returns -1
// and main returns 0. noinline keeps check a real call that can throw, so guarded needs a landing
// pad for it.
const char* const kThrowingProgram = R"(
#include <cstdio>
#include <stdexcept>
__attribute__((noinline)) int check(int value) {
    if (value < 0) throw std::runtime_error("negative");
    return value * 2;
}
__attribute__((noinline)) int guarded(int value) {
    try { return check(value); } catch (const std::exception& error) { std::puts(error.what()); return -1; }
}
int main(int argc, char**) { return guarded(-argc) + 1; }
)";

// Code made of the instructions the table analysis reads (address forming,
// compares, conditional and register branches, loads, spills), with random
// registers and offsets: the exploration ends within its limit, and what it
// reports is consistent with the body.
TEST(Fallback, RandomTableCodeEndsWithinTheLimitsAndStaysConsistent) {
    // A fixed seed makes a failing round repeatable. It must not be zero, since the shifts and
    // xors below would then yield zero forever.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    const auto next = [&seed](uint32_t range) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<uint32_t>(seed % range);
    };
    constexpr uint64_t kBase = 0x400000;
    constexpr uint32_t kWords = 2048;
    for (int round = 0; round < 40; ++round) {
        ModuleImage image;
        image.name = "main";
        image.kind = tw::recomp::ModuleKind::elf;
        image.base = kBase;
        image.end = kBase + kWords * 4;
        tw::recomp::ImageSegment segment;
        segment.address = kBase;
        segment.memory_size = kWords * 4;
        segment.permissions = tw::recomp::kPermissionRead | tw::recomp::kPermissionExecute;
        for (uint32_t i = 0; i < kWords; ++i) {
            const uint32_t r1 = next(31), r2 = next(31), r3 = next(31);
            // Unsigned, so negative distances wrap and the masks below cut them to the field
            // width: 5 - 32 becomes 0x7FFE5 in 19 bits, which is -27 instructions.
            const uint32_t near = next(64) - 32;  // a few instructions either way
            // kMix and the first word refer to these entries by position, so a new encoding
            // belongs at the end; inserting one earlier would shift what those numbers select.
            const uint32_t words[] = {
                0x91000000 | next(4096) << 10 | r2 << 5 | r1,                          // ADD #imm
                0x10000000 | (near & 0x7FFFF) << 5 | r1,                               // ADR
                0x90000000 | r1,                                                       // ADRP
                0x7100001F | next(64) << 10 | r2 << 5,                                 // CMP Wn, #imm
                0x54000000 | (near & 0x7FFFF) << 5 | next(16),                         // B.cond
                0x14000000 | (near & 0x3FFFFFF),                                       // B
                0xD61F0000 | r2 << 5,                                                  // BR
                0x38606800 | r3 << 16 | r2 << 5 | r1,                                  // LDRB Wt, [Xn, Xm]
                0x8B200000 | r3 << 16 | next(8) << 13 | next(5) << 10 | r2 << 5 | r1,  // ADD (extended)
                0xF90003E0 | next(8) << 10 | r1,                                       // STR Xt, [SP, #imm]
                0xF94003E0 | next(8) << 10 | r1,                                       // LDR Xt, [SP, #imm]
                0xA9BF7BFD,                                                            // STP X29, X30, [SP, #-16]!
                0xD65F03C0,                                                            // RET
            };
            // Mostly straight-line code and conditional branches, so bodies grow;
            // the function opens a frame, so an unknown BR target is no tail call.
            static const uint8_t kMix[] = {0, 0, 1, 2, 3, 3, 4, 4, 4, 7, 7, 8, 8, 9, 10, 0, 1, 3, 4, 6, 5, 12};
            // Entry 11, the STP, is used for the first word and is absent from kMix. Repeats in
            // kMix act as weights: B.cond fills 4 of its 22 places, and BR, B and RET one each.
            // sizeof equals the number of entries because they are bytes.
            const uint32_t word = i == 0 ? words[11] : words[kMix[next(sizeof kMix)]];
            for (int byte = 0; byte < 4; ++byte) segment.bytes.push_back(static_cast<uint8_t>(word >> (8 * byte)));
        }
        image.segments.push_back(std::move(segment));
        image.code.push_back({kBase, image.end});
        tw::recomp::FunctionExtent extent{kBase, image.end, {}};
        // Lower than the 2048 words available, so a body that grows far enough has to be cut by
        // the limit.
        const size_t limit = 1500;
        const auto body = tw::recomp::explore_function(
            image, kBase, [](uint64_t) { return false; }, &extent, limit);
        ASSERT_LE(body.instructions.size(), limit);
        const auto holds = [&body](uint64_t address) {
            return std::binary_search(body.instructions.begin(), body.instructions.end(), address);
        };
        for (uint64_t branch : body.fallback_branches) EXPECT_TRUE(holds(branch)) << std::hex << branch;
        for (uint64_t target : body.fallback_targets) {
            EXPECT_TRUE(holds(target)) << std::hex << target;
            EXPECT_TRUE(std::binary_search(body.labels.begin(), body.labels.end(), target)) << std::hex << target;
        }
        for (const auto& [branch, targets] : body.jump_tables) {
            EXPECT_TRUE(holds(branch)) << std::hex << branch;
            // Table targets only have to be instruction words of the image here; unlike the
            // fallback targets, they may lie outside the explored body.
            for (uint64_t target : targets) EXPECT_TRUE(image.word(target)) << std::hex << target;
        }
    }
}

// A landing pad is entered by the unwinder, not by a branch in the function's own code, so
// following the flow from the start need not reach it. Listing it as a return site lets control
// come back into the function there.
TEST(Discovery, LandingPadsAreReturnSitesOfTheirFunction) {
    if (!recomp_test::have_tool("aarch64-linux-gnu-g++")) GTEST_SKIP() << "no aarch64-linux-gnu-g++";
    const std::string binary = recomp_test::cross_build("landing_pads", kThrowingProgram,
                                                        "aarch64-linux-gnu-g++ -O2 -static-pie -s", ".cpp");
    ASSERT_FALSE(binary.empty());
    auto image = load(binary);
    ASSERT_TRUE(image);
    const auto functions = tw::recomp::discover_functions(*image);
    size_t functions_with_pads = 0;
    for (const auto& extent : functions.extents) {
        if (extent.landing_pads.empty()) continue;
        ++functions_with_pads;
        // The extent passed in carries the pads. The limit of 1048576 instructions leaves room for
        // large library functions; a body cut short could lack a pad.
        const auto body = tw::recomp::explore_function(
            *image, extent.begin, [&functions](uint64_t address) { return functions.is_strong(address); }, &extent,
            1u << 20);
        for (uint64_t pad : extent.landing_pads) {
            ASSERT_TRUE(std::binary_search(body.return_sites.begin(), body.return_sites.end(), pad)) << std::hex << pad;
            ASSERT_TRUE(std::binary_search(body.instructions.begin(), body.instructions.end(), pad)) << std::hex << pad;
        }
    }
    // guarded() and many functions of the C++ library have cleanups or handlers.
    EXPECT_GT(functions_with_pads, 10u);
}

TEST(Writer, PartFilesHoldWholeFunctionsWithinTheLineBudget) {
    if (!recomp_test::have_tool("aarch64-linux-gnu-gcc")) GTEST_SKIP() << "no aarch64-linux-gnu-gcc";
    // Name, source and command equal those of the stripped static-PIE test, so whichever runs
    // second reuses the cached binary. Changing one call alone would make the two rebuild each
    // other's file.
    const std::string binary =
        recomp_test::cross_build("discovery_spie", kProgram, "aarch64-linux-gnu-gcc -O2 -static-pie");
    ASSERT_FALSE(binary.empty());
    auto image = load(binary);
    ASSERT_TRUE(image);
    const auto functions = tw::recomp::discover_functions(*image);
    halvarn::testing_files::TempDir directory;
    tw::recomp::WriterOptions options;
    // Low limits make this program fill several parts and have functions split into chunks; the
    // counts of parts and of chunked functions below fail if either stops happening.
    options.lines_per_part = 3000;
    options.instructions_per_chunk = 200;
    tw::recomp::WrittenModule written;
    std::string error;
    ASSERT_TRUE(tw::recomp::write_module(*image, functions, directory.path() + "/main", options, written, error)) << error;
    EXPECT_EQ(written.function_count, functions.starts.size());
    EXPECT_GT(written.chunked_functions, 0u);
    size_t parts = 0;
    size_t definitions = 0;
    for (const std::string& path : written.files) {
        // Picks the part files by name: the seven characters "_main.c" at the end, and no
        // /main/main_ in the path. The length test comes first because size() - 7 would wrap for a
        // shorter path and substr() would throw.
        if (path.size() < 7 || path.substr(path.size() - 7) != "_main.c" || path.find("/main/main_") != std::string::npos) {
            continue;
        }
        ++parts;
        const std::string text = halvarn::testing_files::ReadText(path);
        const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        // Guest functions defined here (a chunked one defines several C functions).
        std::set<std::string> guest_functions;
        // The leading newline ties the match to the start of a line, so a mention of the name
        // further along a line is not counted.
        const std::string marker = "\nvoid fn_main_";
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
            const size_t name = at + marker.size();
            // Cuts the name at the first underscore or parenthesis, so fn_main_401000( and
            // fn_main_401000_1( both give 401000 and the set counts the chunks of one function
            // once.
            guest_functions.insert(text.substr(name, text.find_first_of("_(", name) - name));
        }
        definitions += guest_functions.size();
        // Over the budget only when one guest function alone is bigger.
        if (lines > options.lines_per_part) {
            EXPECT_EQ(guest_functions.size(), 1u) << path;
        }
        EXPECT_EQ(text.back(), '\n');
    }
    EXPECT_GT(parts, 5u);
    // A lower bound: each part counts its own functions, so a name present in two parts adds two.
    EXPECT_GE(definitions, functions.starts.size());
    // A chunked function: the function enters its first chunk at its start.
    bool saw_chunk = false;
    for (uint64_t start : functions.starts) {
        const std::string text = tw::recomp::function_text(*image, functions, start, options);
        // A later chunk is entered through a switch on s->pc before its first label.
        const size_t chunk = text.find("_1(HvCpu *HV_RESTRICT s) {\n");
        if (chunk == std::string::npos) continue;
        // The switch has to come before the first label line after the chunk's opening. If there
        // is no such label, the second find() returns npos, larger than any position, so finding
        // the switch is enough.
        const size_t entry = text.find("switch (s->pc) {", chunk);
        if (entry != std::string::npos && entry < text.find("\nL_", chunk)) {
            saw_chunk = true;
            break;
        }
    }
    EXPECT_TRUE(saw_chunk);
}

}  // namespace

// End to end, fast: small freestanding AArch64 programs (no C library, built
// with -nostdlib -static) go through `halvarn-gen --exact`, the output is
// compiled with the host gcc against the runtime and run natively, and its
// standard output and exit status are compared with qemu-aarch64 running the
// original. Bad-input rows check the run-time failures name the guest address.

#include "common/file_io.h"
#include "tests/codegen/test_files.h"
#include "tests/recomp/cross_build.h"
#include "tests/recomp/jump_table_fixtures.h"
#include "tests/tools/run_program.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using halvarn::testing_programs::run_program;
using halvarn::testing_programs::run_shell;

// System calls and a few helpers shared by every program.
const std::string kPrelude = R"(
static long sys3(long n, long a, long b, long c) {
    register long x8 __asm__("x8") = n; register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b; register long x2 __asm__("x2") = c;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
}
static void put(const char* text) { long n = 0; while (text[n]) ++n; sys3(64, 1, (long)text, n); }
static void put_number(long value) {
    char digits[24]; int at = 23; digits[at] = 0;
    unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    do { digits[--at] = (char)('0' + magnitude % 10); magnitude /= 10; } while (magnitude);
    if (value < 0) digits[--at] = '-';
    put(digits + at); put("\n");
}
static void leave(long status) { sys3(93, status, 0, 0); for (;;) {} }
)";

// One row per guest program. The test body cross-builds it, translates it and runs the result
// natively; `failure` then picks the ending, either a comparison with qemu or a run that must stop
// with an error.
struct Program {
    // Doubles as the gtest case name and as part of the binary's name, so it has to be unique and
    // use letters, digits and underscores.
    const char* name;
    // Not owned. The table_forms row points into kTableFormsProgram, so that string must not
    // change once the table is built.
    const char* source;  // after the prelude; defines _start
    // Empty: output and status must equal qemu's. Otherwise the run must fail
    // with this text on standard error.
    const char* failure = "";
};

// Every hand-written table form, the computed BR only the fallback reaches
// and a tail call through a pointer, each called in and out of range.
// C has no raw strings: the assembly goes in as one literal per line.
std::string as_top_level_asm(const std::string& assembly) {
    // Each assembly line becomes one C string literal ending in an escaped line feed, and the
    // compiler joins the adjacent literals. Nothing is escaped here, so the assembly must hold no
    // double quotes or backslashes.
    std::string text = "__asm__(\n";
    size_t begin = 0;
    while (begin < assembly.size()) {
        size_t end = assembly.find('\n', begin);
        // A last line without a line feed runs to the end of the text. `begin` then becomes size +
        // 1, which the loop condition rejects, so no substr call starts past the end.
        if (end == std::string::npos) end = assembly.size();
        text += "\"" + assembly.substr(begin, end - begin) + "\\n\"\n";
        begin = end + 1;
    }
    // The fixtures end in .data, where the tail call's pointer sits. The compiler does not follow
    // section switches inside top-level assembly, so going back to .text keeps later code out of
    // the data section.
    return text + "\"    .text\\n\");\n";
}

// Seven forms take the indices -1 to 5 and computed_branch takes 0 to 2, 52 numbers in all.
// computed_branch has no bound check, so it is called in range only. loop_head(3) visits all its
// cases: 100 + 1000 + 10 + 1 = 1111. Out of range prints 4294967295, because writing w0 clears the
// upper half of x0 and the C declaration returns long.
const std::string kTableFormsProgram = as_top_level_asm(recomp_test::all_table_forms()) + R"(
long prologue_adrp(long), loop_head(long), compare_elsewhere(long), spilled_across_call(long);
long absolute_entries(long), word_entries(long), computed_branch(long), tail_through_pointer(long);
static long (*const forms[])(long) = {prologue_adrp, loop_head, compare_elsewhere, spilled_across_call,
                                      absolute_entries, word_entries, tail_through_pointer};
void _start(void) {
    for (unsigned form = 0; form < sizeof forms / sizeof forms[0]; ++form) {
        for (long index = -1; index <= 5; ++index) put_number(forms[form](index));
    }
    for (long index = 0; index < 3; ++index) put_number(computed_branch(index));
    leave(0);
}
)";

// Must follow kTableFormsProgram, whose c_str() it stores, since objects in one file are
// initialised in order. Worked values: in landing_pad, guarded(2) returns normally with 102 + 2 =
// 104, while guarded(3) comes back 8 bytes later, on the pad, with 103 + 3 * 16 + 1000 = 1151. In
// indirect_calls_and_longjmp, save_point's value prints as 0 once and then 42 twice.
const Program kPrograms[] = {
    {"switch_recursion_loops", R"(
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
__attribute__((noinline)) long fib(long n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
__attribute__((noinline)) unsigned long mix(unsigned long x) {
    for (int i = 0; i < 100; ++i) x = (x ^ (x >> 7)) * 0x9E3779B97F4A7C15ul + (unsigned long)i;
    return x;
}
void _start(void) {
    long total = 0;
    for (int i = 0; i < 20; ++i) total += pick(i, i + 40);
    put_number(total);
    put_number(fib(20));
    put_number((long)(mix(12345) >> 3));
    leave(total & 0x7f);
}
)"},
    {"indirect_calls_and_longjmp", R"(
__attribute__((noinline)) static long twice(long x) { return 2 * x; }
__attribute__((noinline)) static long square(long x) { return x * x; }
__attribute__((noinline)) static long negate(long x) { return -x; }
static long (*volatile table[])(long) = {twice, square, negate};
/* A hand-written setjmp/longjmp pair without unwind tables: the RET of
   jump_back lands on the return site of save_point's call, not on its own. */
long save_point(long* buffer);
void jump_back(long* buffer, long value);
__asm__(".text\n.globl save_point\n.type save_point, %function\nsave_point:\n"
        "stp x29, x30, [x0]\nmov x1, sp\nstp x1, x19, [x0, #16]\nmov x0, #0\nret\n"
        ".globl jump_back\n.type jump_back, %function\njump_back:\n"
        "ldp x29, x30, [x0]\nldp x2, x19, [x0, #16]\nmov sp, x2\nmov x0, x1\nret\n");
static long buffer[4];
__attribute__((noinline)) static void deep(int depth) {
    if (depth == 0) jump_back(buffer, 42);
    deep(depth - 1);
    put("never\n");
}
void _start(void) {
    long sum = 0;
    for (int i = 0; i < 9; ++i) sum += table[i % 3](i + 1);
    put_number(sum);
    volatile int rounds = 0;
    long value = save_point(buffer);
    put_number(value);
    if (rounds++ < 2) deep(5 + rounds);
    put("after\n");
    put_number(sys3(999, 0, 0, 0));  /* a system call nobody has: -ENOSYS both ways */
    leave(3);
}
)"},
    {"landing_pad", R"(
/* An unwinder in miniature: `thrower` returns two instructions past its
   return address, onto the landing pad its caller's LSDA names. The pad is
   entered with no call in front of it, so it must take the registers the
   call left in the state (x19 here) rather than run the function again. */
long guarded(long value);
__asm__(".text\n.globl fake_personality\n.type fake_personality, %function\nfake_personality:\nret\n"
        ".globl thrower\n.type thrower, %function\nthrower:\n"
        "cmp x0, #3\nb.lo 1f\nadd x30, x30, #8\n1:\nadd x0, x0, #100\nret\n"
        ".globl guarded\n.type guarded, %function\nguarded:\n.cfi_startproc\n"
        ".cfi_personality 0x0, fake_personality\n.cfi_lsda 0x0, .Lguarded_lsda\n"
        "stp x29, x30, [sp, #-32]!\n.cfi_def_cfa_offset 32\n.cfi_offset 29, -32\n.cfi_offset 30, -24\n"
        "mov x29, sp\nstr x19, [sp, #16]\n.cfi_offset 19, -16\nmov x19, x0\n"
        ".Lguarded_try:\nbl thrower\n.Lguarded_try_end:\n"
        "add x0, x0, x19\nb .Lguarded_done\n"
        ".Lguarded_pad:\nadd x0, x0, x19, lsl #4\nadd x0, x0, #1000\n"
        ".Lguarded_done:\nldr x19, [sp, #16]\nldp x29, x30, [sp], #32\nret\n.cfi_endproc\n"
        ".section .gcc_except_table,\"a\",@progbits\n.Lguarded_lsda:\n"
        ".byte 0xff\n.byte 0xff\n.byte 0x1\n.uleb128 .Lguarded_sites_end - .Lguarded_sites\n.Lguarded_sites:\n"
        ".uleb128 .Lguarded_try - guarded\n.uleb128 .Lguarded_try_end - .Lguarded_try\n"
        ".uleb128 .Lguarded_pad - guarded\n.uleb128 0\n.Lguarded_sites_end:\n.text\n");
void _start(void) {
    long total = 0;
    for (long value = 0; value < 6; ++value) {
        const long result = guarded(value);
        put_number(result);
        total += result;
    }
    leave(total & 0x7f);
}
)"},
    {"undefined_instruction", R"(
void _start(void) {
    put("before\n");
    __asm__ volatile(".inst 0x00000000");
    leave(0);
}
)", "guest instruction 0x00000000 at 0x"},
    {"table_forms", kTableFormsProgram.c_str()},
    {"branch_into_data", R"(
static const unsigned int data_words[4] = {0xd503201f, 0xd503201f, 0xd65f03c0, 0};
void _start(void) {
    put("before\n");
    __asm__ volatile("br %0" : : "r"(data_words));
    leave(0);
}
)", "no translated code at guest address 0x"},
    {"jump_into_data", R"(
static const unsigned int data_words[4] = {0xd503201f, 0xd503201f, 0xd65f03c0, 0};
void _start(void) {
    put("before\n");
    void (*target)(void) = (void (*)(void))(unsigned long)data_words;
    __asm__ volatile("" : "+r"(target));
    target();
    leave(0);
}
)", "no translated code at guest address 0x"},
};

class ExactEndToEnd : public testing::TestWithParam<Program> {};

// Every stage needs the files of the one before it, so the build stages use ASSERT and stop at
// once. The closing comparisons use EXPECT, so one failing row reports both its output and its
// status.
TEST_P(ExactEndToEnd, RunsLikeQemu) {
    for (const char* tool : {"aarch64-linux-gnu-gcc", "qemu-aarch64", "gcc"}) {
        if (!recomp_test::have_tool(tool)) GTEST_SKIP() << "no " << tool;
    }
    const Program& program = GetParam();
    // With -nostdlib the program's own _start is the entry point, and no library supplies the
    // stack protector's failure routine, hence -fno-stack-protector. Building without PIE makes
    // addresses final at link time, which the 8-byte table entries need.
    const std::string binary = recomp_test::cross_build(
        std::string("e2e_") + program.name, kPrelude + program.source,
        "aarch64-linux-gnu-gcc -O2 -fno-pie -no-pie -nostdlib -static -ffreestanding -fno-stack-protector");
    ASSERT_FALSE(binary.empty()) << "the test program does not compile";

    halvarn::testing_files::TempDir root;
    const std::string game = root.path() + "/game";
    tw::common::create_directories(game + "/exefs");
    tw::common::create_directories(game + "/romfs");
    ASSERT_EQ(run_shell("cp '" + binary + "' '" + game + "/exefs/main'", root.path() + "/cp.log"), 0);
    // Has to be in place before the generator starts: a key file that cannot be opened ends the
    // run with exit code 1.
    tw::common::write_file(game + "/prod.keys", "key_area_key_application_00 = 00000000000000000000000000000000\n");
    const std::string out = root.path() + "/out";
    const auto generated = run_program(HALVARN_GEN_PATH,
                                       {"--exefs", game + "/exefs", "--romfs", game + "/romfs", "--keys",
                                        game + "/prod.keys", "--out", out, "--exact"},
                                       root.path());
    ASSERT_EQ(generated.exit_code, 0) << generated.standard_error;
    // The line feeds on both sides pin the whole line. Without this check a run that ignored
    // --exact could still pass the comparisons below.
    EXPECT_NE(halvarn::testing_files::ReadText(out + "/provenance.toml").find("\nmode = \"exact\"\n"), std::string::npos);

    const std::string executable = root.path() + "/program";
    const std::string build_log = root.path() + "/build.log";
    // The wildcards sit outside the quotes so that the shell expands them; they reach C files one
    // directory below `out`, and main.c is named separately. The gcc driver does not add the C++
    // library by itself, hence -lstdc++ after the runtime.
    const int built = run_shell("gcc -std=c11 -O1 -w -I '" + std::string(HALVARN_SOURCE_DIR) + "/runtime/include' -I '" +
                                    out + "' '" + out + "'/*/*.c '" + out + "/main.c' '" + HALVARN_PLAIN_RUNTIME +
                                    "' -lstdc++ -lm -o '" + executable + "'",
                                build_log);
    ASSERT_EQ(built, 0) << halvarn::testing_files::ReadText(build_log);

    const auto native = run_program(executable, {}, root.path());
    // Rows with a failure text return before the qemu run, as they test the runtime's own message.
    // The exact match on "before" shows that execution got that far and that nothing later
    // printed.
    if (*program.failure != 0) {
        EXPECT_NE(native.exit_code, 0);
        EXPECT_NE(native.standard_error.find(program.failure), std::string::npos) << native.standard_error;
        EXPECT_EQ(native.standard_output, "before\n");
        return;
    }
    // The untouched AArch64 binary is the reference, so a new row needs no expected output written
    // down.
    const auto reference = run_program(recomp_test::tool_path("qemu-aarch64"), {binary}, root.path());
    EXPECT_EQ(native.standard_output, reference.standard_output) << native.standard_error;
    EXPECT_EQ(native.exit_code, reference.exit_code) << native.standard_error;
}

INSTANTIATE_TEST_SUITE_P(Programs, ExactEndToEnd, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

TEST(ExactGenerator, CorruptElfIsAClearError) {
    halvarn::testing_files::TempDir root;
    tw::common::create_directories(root.path() + "/exefs");
    tw::common::create_directories(root.path() + "/romfs");
    // ELF magic, 64-bit, little-endian, then an x86-64 machine number.
    std::string bytes(64, '\0');
    // 64 bytes is the full length of an ELF64 header, so length gives no reason to reject the
    // file. Byte 18 is the low byte of the machine number, and its 62 must come back in the
    // message.
    bytes[0] = 0x7F; bytes[1] = 'E'; bytes[2] = 'L'; bytes[3] = 'F'; bytes[4] = 2; bytes[5] = 1;
    bytes[16] = 2; bytes[18] = 62;
    tw::common::write_file(root.path() + "/exefs/main", bytes);
    tw::common::write_file(root.path() + "/keys", "a = 00\n");
    const auto result = run_program(HALVARN_GEN_PATH,
                                    {"--exefs", root.path() + "/exefs", "--romfs", root.path() + "/romfs", "--keys",
                                     root.path() + "/keys", "--out", root.path() + "/out", "--exact"},
                                    root.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.standard_error.find("[Generator] " + root.path() + "/exefs/main: not an AArch64 ELF file (machine 62)\n"),
              std::string::npos)
        << result.standard_error;
    EXPECT_EQ(result.standard_output.find("Generation complete"), std::string::npos);
}

}  // namespace

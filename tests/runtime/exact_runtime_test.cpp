// The exact runtime run on hand-written "translated" functions: what the
// generated code relies on (process start, system calls, dispatch, fatal
// errors) without needing the recompiler.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "halvarn/exact_runtime.h"

namespace {

// Below 2 GiB: free in every test process, the address sanitizer's included.
constexpr uint64_t kBase = 0x40000000;
constexpr uint64_t kEntry = kBase + 0x100;

void system_call(HvCpu* s, uint64_t number) {
    s->x[8] = number;
    hv_supervisor_call(s, 0);
}

// write(2, "hello from the guest\n") then exit_group(7).
void write_then_exit(HvCpu* s) {
    static const char text[] = "hello from the guest\n";
    s->x[0] = 2;
    s->x[1] = reinterpret_cast<uint64_t>(text);
    s->x[2] = sizeof text - 1;
    system_call(s, 64);
    s->x[0] = 7;
    system_call(s, 94);
}

// Returns argc (read from the start stack) as the exit status, by returning to X30 = 0.
void return_argc(HvCpu* s) {
    uint64_t argc;
    std::memcpy(&argc, reinterpret_cast<const void*>(s->x[31]), sizeof argc);
    s->x[0] = argc;
    s->pc = s->x[30];
}

void branch_nowhere(HvCpu* s) { hv_dispatch(s, kBase + 0x2000); }

void unknown_system_call(HvCpu* s) {
    system_call(s, 4000);
    s->x[0] = static_cast<uint64_t>(-static_cast<int64_t>(s->x[0]));  // ENOSYS as the status
    s->pc = s->x[30];
}

// brk grows the break and the new memory reads as zero; the status is the number of zero bytes found (capped).
void grow_break(HvCpu* s) {
    s->x[0] = 0;
    system_call(s, 214);
    const uint64_t start = s->x[0];
    s->x[0] = start + 100000;
    system_call(s, 214);
    uint64_t status = (s->x[0] == start + 100000) ? 1 : 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(start);
    for (int i = 0; i < 100000; ++i) {
        if (bytes[i] != 0) status = 0;
    }
    s->x[0] = status ? 42 : 1;
    s->pc = s->x[30];
}

// Reads the 64-bit word that a RELATIVE relocation of the module filled in.
void read_relocated(HvCpu* s) {
    uint64_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(kBase + 0x800), sizeof value);
    s->x[0] = value == kBase + 0x1234 ? 33 : 1;
    s->pc = s->x[30];
}

int run_with(HvFunction function, HvModuleKind kind = HV_MODULE_ELF, const HvSegment* segments = nullptr,
             size_t segment_count = 0, uint64_t dynamic = 0) {
    const HvEntry entries[] = {{kEntry, function}};
    HvModule module{};
    module.name = "test";
    module.kind = kind;
    module.base = kBase;
    module.end = kBase + 0x4000;
    module.segments = segments;
    module.segment_count = segment_count;
    module.entries = entries;
    module.entry_count = 1;
    module.entry_point = kEntry;
    module.dynamic = dynamic;
    module.runtime_relocates = dynamic != 0;
    char program[] = "guest";
    char first[] = "one";
    char second[] = "two";
    char* argv[] = {program, first, second, nullptr};
    char* envp[] = {nullptr};
    return hv_run(&module, 1, 3, argv, envp);
}

TEST(ExactRuntime, SystemCallsReachTheHostAndExitGroupEndsTheProgram) {
    EXPECT_EXIT(run_with(write_then_exit), ::testing::ExitedWithCode(7), "hello from the guest");
}

TEST(ExactRuntime, StartStackHoldsArgcAndAReturnToZeroEndsWithX0) {
    EXPECT_EXIT(std::exit(run_with(return_argc)), ::testing::ExitedWithCode(3), "");
}

TEST(ExactRuntime, AddressWithoutCodeIsAFatalErrorNamingAddressAndModule) {
    EXPECT_EXIT(run_with(branch_nowhere), ::testing::ExitedWithCode(134),
                "no translated code at guest address 0x40002000 \\(module test\\+0x2000\\)");
}

TEST(ExactRuntime, UnknownSystemCallReturnsEnosys) {
    EXPECT_EXIT(std::exit(run_with(unknown_system_call)), ::testing::ExitedWithCode(ENOSYS), "");
}

TEST(ExactRuntime, BreakGrowsWithZeroedMemory) {
    EXPECT_EXIT(std::exit(run_with(grow_break)), ::testing::ExitedWithCode(42), "");
}

TEST(ExactRuntime, RuntimeAppliesRelativeRelocations) {
    // A dynamic section at +0x400 naming one RELA entry at +0x600 that fills +0x800.
    alignas(8) static uint8_t image[0x1000] = {};
    const uint64_t dynamic[] = {7, 0x600, 8, 24, 9, 24, 0, 0};
    const uint64_t rela[] = {0x800, 1027, 0x1234};
    std::memcpy(image + 0x400, dynamic, sizeof dynamic);
    std::memcpy(image + 0x600, rela, sizeof rela);
    const HvSegment segment{kBase, 0x1000, image, sizeof image, HV_SEGMENT_READ | HV_SEGMENT_WRITE};
    EXPECT_EXIT(std::exit(run_with(read_relocated, HV_MODULE_NSO, &segment, 1, kBase + 0x400)),
                ::testing::ExitedWithCode(33), "");
}

TEST(ExactRuntime, TrapNamesTheWordAndAddress) {
    EXPECT_EXIT(
        {
            HvCpu s{};
            s.pc = 0x1234;
            hv_trap(&s, 0xd4200000);
        },
        ::testing::ExitedWithCode(134), "guest instruction 0xd4200000 at 0x1234");
}

}  // namespace

// The exact runtime run on hand-written "translated" functions: what the
// generated code relies on (process start, system calls, dispatch, fatal
// errors) without needing the recompiler.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "halvarn/a64_mem.h"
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
             size_t segment_count = 0, uint64_t dynamic = 0, const HvEntry* more = nullptr, size_t more_count = 0) {
    std::vector<HvEntry> entries = {{kEntry, function}};
    for (size_t i = 0; i < more_count; ++i) entries.push_back(more[i]);
    std::sort(entries.begin(), entries.end(), [](const HvEntry& a, const HvEntry& b) { return a.address < b.address; });
    HvModule module{};
    module.name = "test";
    module.kind = kind;
    module.base = kBase;
    module.end = kBase + 0x4000;
    module.segments = segments;
    module.segment_count = segment_count;
    module.entries = entries.data();
    module.entry_count = entries.size();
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


// Guest code the runtime itself follows: the clone wrapper after its SVC
// (glibc's sequence) and the exit call of a thread. Placed at kBase + 0x1000.
constexpr uint64_t kCloneSvc = kBase + 0x1000;
constexpr uint32_t kCloneWrapper[] = {
    0xd4000001,  // svc #0
    0xf100001f,  // cmp x0, #0
    0x54000040,  // b.eq +8
    0xd65f03c0,  // ret
    0xaa0c03e0,  // mov x0, x12
    0xd63f0140,  // blr x10
    0xd2800ba8,  // mov x8, #93 (exit)
    0xd4000001,  // svc #0
};
constexpr uint64_t kThreadFunction = kBase + 0x200;
constexpr uint64_t kHandler = kBase + 0x300;
constexpr uint64_t kRestorer = kBase + 0x400;

const HvSegment* code_segment() {
    alignas(16) static uint8_t image[0x2000] = {};
    std::memcpy(image + 0x1000, kCloneWrapper, sizeof kCloneWrapper);
    static const HvSegment segment{kBase, 0x2000, image, sizeof image, HV_SEGMENT_READ | HV_SEGMENT_EXECUTE};
    return &segment;
}

std::atomic<uint64_t> g_thread_sum{0};
alignas(16) uint8_t g_thread_stacks[4][1 << 16];
uint32_t g_thread_ids[4];

// The thread function: adds its argument and its TPIDR_EL0, then returns.
void thread_function(HvCpu* s) {
    g_thread_sum.fetch_add(s->x[0] + s->tpidr_el0);
    s->pc = s->x[30];
}

// Starts four threads as glibc's pthread_create does, waits for each through
// CLONE_CHILD_CLEARTID and a futex, and exits with 42 when every thread ran
// with its own argument and TLS and every id was reported.
void start_threads(HvCpu* s) {
    constexpr uint64_t kFlags = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x40000 | 0x80000 | 0x100000 | 0x200000;
    for (int i = 0; i < 4; ++i) {
        s->x[0] = kFlags;
        s->x[1] = reinterpret_cast<uint64_t>(g_thread_stacks[i] + sizeof g_thread_stacks[i]);
        s->x[2] = reinterpret_cast<uint64_t>(&g_thread_ids[i]);
        s->x[3] = 1000 * (i + 1);  // TLS
        s->x[4] = reinterpret_cast<uint64_t>(&g_thread_ids[i]);
        s->x[10] = kThreadFunction;
        s->x[12] = i + 1;
        s->x[8] = 220;
        s->pc = kCloneSvc;
        hv_supervisor_call(s, 0);
        if (static_cast<int64_t>(s->x[0]) <= 0) {
            s->x[0] = 1;
            system_call(s, 94);
        }
    }
    for (int i = 0; i < 4; ++i) {
        for (;;) {
            const uint32_t tid = __atomic_load_n(&g_thread_ids[i], __ATOMIC_SEQ_CST);
            if (tid == 0) break;
            s->x[0] = reinterpret_cast<uint64_t>(&g_thread_ids[i]);
            s->x[1] = 0;  // FUTEX_WAIT
            s->x[2] = tid;
            s->x[3] = 0;
            system_call(s, 98);
        }
    }
    s->x[0] = g_thread_sum.load() == (1 + 2 + 3 + 4) + 1000 * (1 + 2 + 3 + 4) ? 42 : 1;
    system_call(s, 94);
}

TEST(ExactRuntime, CloneThreadRunsOnAHostThreadAndClearsItsTid) {
    const HvEntry more[] = {{kThreadFunction, thread_function}};
    EXPECT_EXIT(run_with(start_threads, HV_MODULE_ELF, code_segment(), 1, 0, more, 1), ::testing::ExitedWithCode(42),
                "");
}

// A thread that never ends does not keep the process alive after exit_group.
void spin_forever(HvCpu*) {
    for (;;) std::this_thread::yield();
}
void start_spinner_then_exit(HvCpu* s) {
    s->x[0] = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000;
    s->x[1] = reinterpret_cast<uint64_t>(g_thread_stacks[0] + sizeof g_thread_stacks[0]);
    s->x[10] = kThreadFunction;
    s->x[8] = 220;
    s->pc = kCloneSvc;
    hv_supervisor_call(s, 0);
    s->x[0] = 3;
    system_call(s, 94);
}

TEST(ExactRuntime, ExitGroupEndsAThreadThatNeverEnds) {
    const HvEntry more[] = {{kThreadFunction, spin_forever}};
    EXPECT_EXIT(run_with(start_spinner_then_exit, HV_MODULE_ELF, code_segment(), 1, 0, more, 1),
                ::testing::ExitedWithCode(3), "");
}

// Signals: the handler sees the signal, siginfo and the interrupted state in
// the arm64 frame; rt_sigreturn brings back every register it changed.
struct SignalSeen {
    uint64_t signal, code, frame_x19, frame_pc, frame_sp;
    int handled;
};
SignalSeen g_seen;

void handler(HvCpu* s) {
    g_seen.signal = s->x[0];
    int32_t code;
    std::memcpy(&code, reinterpret_cast<const void*>(s->x[1] + 8), sizeof code);
    g_seen.code = static_cast<uint64_t>(code);
    const uint64_t mcontext = s->x[2] + 176;
    std::memcpy(&g_seen.frame_x19, reinterpret_cast<const void*>(mcontext + 8 + 19 * 8), 8);
    std::memcpy(&g_seen.frame_sp, reinterpret_cast<const void*>(mcontext + 256), 8);
    std::memcpy(&g_seen.frame_pc, reinterpret_cast<const void*>(mcontext + 264), 8);
    g_seen.handled++;
    s->x[19] = 0xdead;  // clobbered; the frame restores it
    s->pc = s->x[30];
}

void restorer(HvCpu* s) {
    s->pc = kRestorer;
    system_call(s, 139);
}

void install_and_raise(HvCpu* s, uint64_t flags, bool ignore_restorer) {
    alignas(8) static uint64_t action[4];
    action[0] = kHandler;
    action[1] = flags;
    action[2] = ignore_restorer ? 0 : kRestorer;  // without SA_RESTORER: the runtime's trampoline
    action[3] = 0;
    s->x[0] = SIGUSR1;
    s->x[1] = reinterpret_cast<uint64_t>(action);
    s->x[2] = 0;
    s->x[3] = 8;
    system_call(s, 134);
    s->x[19] = 0x1234;
    const uint64_t sp = s->x[31];
    s->x[0] = static_cast<uint64_t>(getpid());
    s->x[1] = SIGUSR1;
    s->pc = kBase + 0x1200;
    system_call(s, 129);
    const bool ok = s->x[0] == 0 && s->x[19] == 0x1234 && s->x[31] == sp && s->pc == kBase + 0x1200 &&
                    g_seen.handled == 1 && g_seen.signal == SIGUSR1 && g_seen.code == 0 /*SI_USER*/ &&
                    g_seen.frame_x19 == 0x1234 && g_seen.frame_pc == kBase + 0x1204 && g_seen.frame_sp == sp;
    s->x[0] = ok ? 42 : 1;
    system_call(s, 94);
}
void raise_with_restorer(HvCpu* s) { install_and_raise(s, 0x04000000 | 4, false); }
void raise_without_restorer_code(HvCpu* s) { install_and_raise(s, 4, true); }

TEST(ExactRuntime, SignalReachesTheGuestHandlerAndSigreturnRestores) {
    const HvEntry more[] = {{kHandler, handler}, {kRestorer, restorer}};
    EXPECT_EXIT(run_with(raise_with_restorer, HV_MODULE_ELF, code_segment(), 1, 0, more, 2),
                ::testing::ExitedWithCode(42), "");
    EXPECT_EXIT(run_with(raise_without_restorer_code, HV_MODULE_ELF, code_segment(), 1, 0, more, 2),
                ::testing::ExitedWithCode(42), "");
}

// A storm of timer signals (every 50 us) while the guest makes system calls:
// every one is delivered or merged, the program ends normally.
std::atomic<int> g_ticks{0};
void tick(HvCpu* s) {
    g_ticks.fetch_add(1);
    s->pc = s->x[30];
}
void storm(HvCpu* s) {
    alignas(8) static uint64_t action[4] = {kHandler, 0x04000000 | 0x10000000, kRestorer, 0};
    s->x[0] = SIGALRM;
    s->x[1] = reinterpret_cast<uint64_t>(action);
    s->x[2] = 0;
    s->x[3] = 8;
    system_call(s, 134);
    alignas(8) static int64_t timer[4] = {0, 50, 0, 50};
    s->x[0] = 0;  // ITIMER_REAL
    s->x[1] = reinterpret_cast<uint64_t>(timer);
    s->x[2] = 0;
    system_call(s, 103);
    for (int i = 0; i < 20000 && g_ticks.load() < 200; ++i) {
        alignas(8) static int64_t nap[2] = {0, 10000};
        s->x[0] = reinterpret_cast<uint64_t>(nap);
        s->x[1] = 0;
        system_call(s, 101);
    }
    s->x[0] = g_ticks.load() >= 200 ? 42 : 1;
    system_call(s, 94);
}

TEST(ExactRuntime, SignalStormEndsNormally) {
    const HvEntry more[] = {{kHandler, tick}, {kRestorer, restorer}};
    EXPECT_EXIT(run_with(storm, HV_MODULE_ELF, code_segment(), 1, 0, more, 2), ::testing::ExitedWithCode(42), "");
}

TEST(ExactRuntime, FaultInTranslatedCodeNamesTheGuestAddress) {
    EXPECT_EXIT(run_with([](HvCpu* s) {
                    s->pc = kEntry + 8;
                    hv_store32(0x10, 1);
                }),
                ::testing::KilledBySignal(SIGSEGV),
                "guest memory fault \\(SIGSEGV\\) at data address 0x10, guest code after pc 0x40000108");
}

// Several host threads, each with its own HvCpu, hammer the same words with
// load/store-exclusive loops and LSE operations; the totals are exact.
TEST(ExactAtomics, ExclusivesAndLseStayAtomicUnderContention) {
    constexpr int kThreads = 4, kRounds = 200000;
    alignas(8) static uint64_t words[6];
    std::memset(words, 0, sizeof words);
    const uint64_t base = reinterpret_cast<uint64_t>(words);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, base] {
            HvCpu cpu{};
            for (int i = 0; i < kRounds; ++i) {
                uint64_t old;
                do old = hv_load_exclusive64(&cpu, base); while (hv_store_exclusive64(&cpu, base, old + 1) != 0);
                uint32_t low;
                do low = hv_load_exclusive32(&cpu, base + 8); while (hv_store_exclusive32(&cpu, base + 8, low + 3) != 0);
                hv_atomic_add64(base + 16, 5);
                hv_atomic_set32(base + 24, 1u << (t * 8 + (i & 7)));
                uint16_t expected = hv_load16(base + 28), seen;
                while ((seen = hv_cas16(base + 28, expected, static_cast<uint16_t>(expected + 1))) != expected) expected = seen;
                hv_atomic_umax64(base + 32, static_cast<uint64_t>(t) * kRounds + i);
                hv_atomic_eor8(base + 40, 1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(words[0], uint64_t{kThreads} * kRounds);
    EXPECT_EQ(static_cast<uint32_t>(words[1]), 3u * kThreads * kRounds);
    EXPECT_EQ(words[2], 5ull * kThreads * kRounds);
    EXPECT_EQ(hv_load32(base + 24), 0xffffffffu);
    EXPECT_EQ(hv_load16(base + 28), static_cast<uint16_t>(kThreads * kRounds));
    EXPECT_EQ(words[4], uint64_t{kThreads - 1} * kRounds + kRounds - 1);
    EXPECT_EQ(hv_load8(base + 40), 0);  // an even number of flips
}

TEST(ExactAtomics, StoreExclusiveFailsWithoutItsLoadOrAfterAnotherStore) {
    alignas(8) static uint64_t word = 7;
    const uint64_t address = reinterpret_cast<uint64_t>(&word);
    HvCpu first{}, second{};
    EXPECT_EQ(hv_store_exclusive64(&first, address, 1), 1u);  // not armed
    hv_load_exclusive64(&first, address);
    hv_load_exclusive64(&second, address);
    EXPECT_EQ(hv_store_exclusive64(&second, address, 8), 0u);
    EXPECT_EQ(hv_store_exclusive64(&first, address, 9), 1u);  // the word changed under it
    EXPECT_EQ(word, 8u);
    EXPECT_EQ(hv_store_exclusive64(&second, address, 10), 1u);  // disarmed by its own store
}

// Calls of the table answered the way each row decided: passed through
// (getpgid, getgroups), refused on purpose (ptrace, seccomp, clone3), and
// /proc/self/auxv showing the guest its own auxiliary vector. The exit status
// is the number of the first row that went wrong, 42 when none did.
void table_rows(HvCpu* s) {
    struct Row {
        uint64_t number, a0, a1;
        int64_t expected;
    };
    const Row rows[] = {
        {155, 0, 0, static_cast<int64_t>(getpgid(0))},  // getpgid
        {158, 0, 0, static_cast<int64_t>(getgroups(0, nullptr))},  // getgroups(0) counts
        {117, 0, 0, -ENOSYS},  // ptrace
        {277, 0, 0, -ENOSYS},  // seccomp
        {435, 0, 0, -ENOSYS},  // clone3
        {293, 0, 0, -ENOSYS},  // rseq
        {244, 0, 0, -ENOSYS},  // reserved for other architectures
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        s->x[0] = rows[i].a0;
        s->x[1] = rows[i].a1;
        system_call(s, rows[i].number);
        if (static_cast<int64_t>(s->x[0]) != rows[i].expected) {
            s->x[0] = i + 1;
            system_call(s, 94);
        }
    }
    static const char path[] = "/proc/self/auxv";
    s->x[0] = static_cast<uint64_t>(-100);  // AT_FDCWD
    s->x[1] = reinterpret_cast<uint64_t>(path);
    s->x[2] = 0;
    s->x[3] = 0;
    system_call(s, 56);
    const int fd = static_cast<int>(s->x[0]);
    uint64_t auxv[64] = {};
    const ssize_t bytes = fd >= 0 ? read(fd, auxv, sizeof auxv) : -1;
    bool page_size = false;
    for (ssize_t i = 0; i + 1 < bytes / 8; i += 2) {
        if (auxv[i] == 6 /*AT_PAGESZ*/ && auxv[i + 1] == 4096) page_size = true;
    }
    s->x[0] = page_size && bytes % 16 == 0 ? 42 : 20;
    system_call(s, 94);
}

TEST(ExactRuntime, SystemCallTableRowsAnswerAsDecided) {
    EXPECT_EXIT(run_with(table_rows), ::testing::ExitedWithCode(42), "");
}

}  // namespace


// Guest threads. clone(CLONE_VM|CLONE_THREAD...) becomes a host thread with
// its own HvCpu (a copy of the parent's with X0 = 0, the new SP and, with
// CLONE_SETTLS, the new TPIDR_EL0), its own host stack for the translated
// code's C frames, and the kernel's per-task duties: CLONE_PARENT_SETTID,
// CLONE_CHILD_SETTID, and at exit CLONE_CHILD_CLEARTID / set_tid_address
// (store 0, wake one futex waiter). futex itself is the host's: guest
// addresses are host addresses.
//
// The child goes on after the SVC, in the middle of the guest's clone
// wrapper, where no translated function starts. The few instructions there
// (glibc and musl: compare X0, branch, move the function and argument, BLR,
// then the exit system call) are followed here one by one until a branch
// reaches an address with translated code.

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <linux/futex.h>

#include "exact_internal.h"

namespace halvarn::exact {
namespace {

thread_local GuestThread* t_thread = nullptr;
std::atomic<int> g_live_threads{1};
// Translated code keeps guest calls as C calls: a thread's host stack must
// hold the guest's deepest recursion, as the main thread's does.
constexpr size_t kThreadHostStack = 256ull << 20;
// More guest threads than this at once is a runaway program, not a workload.
constexpr int kMaxThreads = 4096;

struct Start {
    GuestThread* thread;
};

[[noreturn]] void unsupported(const HvCpu* s, uint32_t word) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "new thread: instruction 0x%08x at 0x%" PRIx64
                  " after clone is not one the thread start follows (", word, s->pc);
    fatal(std::string(text) + describe_address(s->pc) + ")");
}

uint64_t sign_extend(uint64_t value, unsigned bits) {
    const uint64_t sign = uint64_t{1} << (bits - 1);
    return (value ^ sign) - sign;
}

bool condition_holds(const HvCpu* s, unsigned condition) {
    const uint32_t nzcv = hv_state_nzcv(s);
    const bool n = nzcv & 8, z = nzcv & 4, c = nzcv & 2, v = nzcv & 1;
    bool result;
    switch (condition >> 1) {
        case 0: result = z; break;
        case 1: result = c; break;
        case 2: result = n; break;
        case 3: result = v; break;
        case 4: result = c && !z; break;
        case 5: result = n == v; break;
        case 6: result = n == v && !z; break;
        default: result = true; break;
    }
    if ((condition & 1) != 0 && condition != 15) result = !result;
    return result;
}

uint64_t read_register(const HvCpu* s, unsigned r, bool sp) { return r == 31 ? (sp ? s->x[31] : 0) : s->x[r]; }
void write_register(HvCpu* s, unsigned r, uint64_t value, bool sp) {
    if (r != 31 || sp) s->x[r] = value;
}

// Follows guest code from s->pc until the thread ends (its exit call leaves
// through exit_thread).
[[noreturn]] void follow(HvCpu* s) {
    for (int steps = 0;; ++steps) {
        if (HvFunction function = hv_lookup(s->pc)) {
            function(s);
            continue;
        }
        if (steps > 1000000) fatal("new thread: the thread start does not reach translated code");
        uint32_t word;
        std::memcpy(&word, reinterpret_cast<const void*>(s->pc), 4);
        const unsigned rd = word & 31, rn = (word >> 5) & 31;
        const uint64_t next = s->pc + 4;
        if ((word & 0xfffff01f) == 0xd503201f) {  // hints (NOP, BTI, ...)
            s->pc = next;
        } else if ((word & 0x7f800000) == 0x52800000) {  // MOVZ
            const uint64_t value = uint64_t{(word >> 5) & 0xffff} << (16 * ((word >> 21) & 3));
            write_register(s, rd, (word >> 31) ? value : static_cast<uint32_t>(value), false);
            s->pc = next;
        } else if ((word & 0x7fe0ffe0) == 0x2a0003e0) {  // MOV (ORR with XZR)
            const uint64_t value = read_register(s, (word >> 16) & 31, false);
            write_register(s, rd, (word >> 31) ? value : static_cast<uint32_t>(value), false);
            s->pc = next;
        } else if ((word & 0xff800000) == 0x91000000) {  // ADD immediate (MOV to or from SP)
            const uint64_t imm = uint64_t{(word >> 10) & 0xfff} << ((word >> 22) & 1 ? 12 : 0);
            write_register(s, rd, read_register(s, rn, true) + imm, true);
            s->pc = next;
        } else if ((word & 0x7f800000) == 0x71000000) {  // SUBS immediate (CMP)
            const bool wide = word >> 31;
            const uint64_t imm = uint64_t{(word >> 10) & 0xfff} << ((word >> 22) & 1 ? 12 : 0);
            uint64_t a = read_register(s, rn, true), result;
            uint32_t n, z, c, v;
            if (wide) {
                result = a - imm;
                n = result >> 63;
                z = result == 0;
                c = a >= imm;
                v = (((a ^ imm) & (a ^ result)) >> 63) & 1;
            } else {
                a = static_cast<uint32_t>(a);
                result = static_cast<uint32_t>(a - imm);
                n = (result >> 31) & 1;
                z = result == 0;
                c = a >= imm;
                v = (((a ^ imm) & (a ^ result)) >> 31) & 1;
            }
            hv_state_set_nzcv(s, (n << 3) | (z << 2) | (c << 1) | v);
            write_register(s, rd, result, false);
            s->pc = next;
        } else if ((word & 0x7e000000) == 0x34000000) {  // CBZ, CBNZ
            uint64_t value = read_register(s, rd, false);
            if ((word >> 31) == 0) value = static_cast<uint32_t>(value);
            const bool zero = value == 0;
            const bool taken = ((word >> 24) & 1) ? !zero : zero;
            s->pc = taken ? s->pc + (sign_extend((word >> 5) & 0x7ffff, 19) << 2) : next;
        } else if ((word & 0xff000010) == 0x54000000) {  // B.cond
            s->pc = condition_holds(s, word & 15) ? s->pc + (sign_extend((word >> 5) & 0x7ffff, 19) << 2) : next;
        } else if ((word & 0x7c000000) == 0x14000000) {  // B, BL
            if (word >> 31) s->x[30] = next;
            s->pc = s->pc + (sign_extend(word & 0x3ffffff, 26) << 2);
        } else if ((word & 0xfffffc1f) == 0xd63f0000) {  // BLR
            const uint64_t target = read_register(s, rn, false);
            s->x[30] = next;
            hv_dispatch(s, target);
            if (s->pc != next && hv_lookup(s->pc) == nullptr) {
                fatal("new thread: the thread function returned to an unexpected address");
            }
        } else if ((word & 0xfffffc1f) == 0xd61f0000 || (word & 0xfffffc1f) == 0xd65f0000) {  // BR, RET
            s->pc = read_register(s, rn, false);
        } else if ((word & 0xffe0001f) == 0xd4000001) {  // SVC
            hv_supervisor_call(s, (word >> 5) & 0xffff);
            s->pc = next;
        } else {
            unsupported(s, word);
        }
    }
}

void* thread_main(void* argument) {
    GuestThread* thread = static_cast<Start*>(argument)->thread;
    delete static_cast<Start*>(argument);
    set_current_thread(thread);
    if (setjmp(thread->exit_point) == 0) {
        // Goes on after the SVC, as the kernel's child does.
        thread->cpu->pc += 4;
        follow(thread->cpu);
    }
    delete thread->cpu;
    delete thread;
    return nullptr;
}

}  // namespace

GuestThread* current_thread() { return t_thread; }

void after_fork_in_child() { g_live_threads.store(1); }
void set_current_thread(GuestThread* thread) { t_thread = thread; }

int64_t start_thread(HvCpu* parent, uint64_t flags, uint64_t stack, uint64_t parent_tid, uint64_t tls,
                     uint64_t child_tid) {
    constexpr uint64_t kSettls = 0x80000, kParentSettid = 0x100000, kChildCleartid = 0x200000,
                       kChildSettid = 0x1000000, kSighand = 0x800;
    if ((flags & kSighand) == 0) return -EINVAL;
    if (g_live_threads.load() >= kMaxThreads) {
        std::fprintf(stderr, "halvarn: the guest starts more than %d threads at once; clone fails with EAGAIN\n",
                     kMaxThreads);
        return -EAGAIN;
    }
    auto* cpu = new HvCpu(*parent);
    cpu->x[0] = 0;
    if (stack != 0) cpu->x[31] = stack;
    if ((flags & kSettls) != 0) cpu->tpidr_el0 = tls;
    cpu->exclusive_armed = 0;
    cpu->signal_pending = 0;
    auto* thread = new GuestThread();
    thread->cpu = cpu;
    thread->clear_child_tid = (flags & kChildCleartid) != 0 ? child_tid : 0;

    // The child's id is needed before it runs (CLONE_PARENT_SETTID is
    // visible to the parent when clone returns): the child reports it.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kThreadHostStack);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    std::atomic<pid_t> tid{0};
    struct Handshake {
        Start start;
        std::atomic<pid_t>* tid;
        uint64_t parent_tid, child_tid;
        uint64_t flags;
        sigset_t mask;
    };
    // All signals stay blocked in the new host thread until it has taken the
    // guest mask the parent had (the kernel copies the mask at clone).
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    auto* handshake = new Handshake{{thread}, &tid, parent_tid, child_tid, flags, previous};
    pthread_t handle;
    g_live_threads.fetch_add(1);
    const int error = pthread_create(
        &handle, &attributes,
        [](void* argument) -> void* {
            auto* h = static_cast<Handshake*>(argument);
            const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
            if ((h->flags & kChildSettid) != 0 && h->child_tid != 0) std::memcpy(reinterpret_cast<void*>(h->child_tid), &self, sizeof self);
            if ((h->flags & kParentSettid) != 0 && h->parent_tid != 0) std::memcpy(reinterpret_cast<void*>(h->parent_tid), &self, sizeof self);
            Start* start = new Start(h->start);
            const sigset_t mask = h->mask;
            h->tid->store(self);
            syscall(SYS_futex, h->tid, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
            // The handshake belongs to the parent from here on.
            pthread_sigmask(SIG_SETMASK, &mask, nullptr);
            return thread_main(start);
        },
        handshake);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        g_live_threads.fetch_sub(1);
        delete handshake;
        delete cpu;
        delete thread;
        return -error;
    }
    pid_t child;
    while ((child = tid.load()) == 0) syscall(SYS_futex, &tid, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    delete handshake;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return child;
}

void exit_thread(int status) {
    GuestThread* thread = t_thread;
    if (g_live_threads.fetch_sub(1) == 1) _exit(status);  // the last thread ends the process
    if (thread != nullptr && thread->clear_child_tid != 0) {
        const uint32_t zero = 0;
        std::memcpy(reinterpret_cast<void*>(thread->clear_child_tid), &zero, sizeof zero);
        syscall(SYS_futex, thread->clear_child_tid, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    }
    if (thread == nullptr || thread->is_main) {
        // The host's main thread carries the process: it waits, signals
        // blocked, until the last guest thread ends it.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, nullptr);
        for (;;) pause();
    }
    std::longjmp(thread->exit_point, 1);
}

}  // namespace halvarn::exact

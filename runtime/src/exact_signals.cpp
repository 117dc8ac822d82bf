// Signals of exact-mode guests. The guest's signal numbers, masks and siginfo
// are the host's (both are generic Linux), so the host kernel keeps the masks
// and the pending sets: rt_sigprocmask sets the host thread's mask, and a
// guest handler is installed on the host as a recorder. The recorder notes
// the signal for the guest thread it arrived on and raises s->signal_pending;
// the guest handler runs later, at a point where the whole guest state is in
// HvCpu (a system call's return, or where generated code polls), on a guest
// signal frame laid out as the Linux arm64 kernel lays it out, and
// rt_sigreturn restores from that frame.
//
// A fault in translated code (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP raised
// by the host while running it) has no consistent guest state to hand a
// handler: it stops the program naming the guest address, then ends it with
// that signal as the kernel would.

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "exact_internal.h"

namespace halvarn::exact {
namespace {

constexpr uint64_t kSaNocldstop = 1, kSaNocldwait = 2, kSaSiginfo = 4, kSaRestorer = 0x04000000,
                   kSaOnstack = 0x08000000, kSaRestart = 0x10000000, kSaNodefer = 0x40000000,
                   kSaResethand = 0x80000000;
constexpr int kSsOnstack = 1, kSsDisable = 2;
constexpr uint64_t kMinSigstack = 5120;
// Nested deliveries beyond this wait until an outer handler returns: a storm
// of SA_NODEFER signals cannot recurse without bound.
constexpr int kMaxDeliveryDepth = 32;

// struct sigaction as the arm64 kernel reads it.
struct GuestAction {
    uint64_t handler;
    uint64_t flags;
    uint64_t restorer;
    uint64_t mask;
};

GuestAction g_actions[kSignalCount];

// Where a handler installed without SA_RESTORER returns: the arm64 kernel
// uses the vDSO's sigreturn trampoline, and so does the runtime with a page
// of its own holding the same two instructions (unwinders read them to
// recognise a signal frame). It has no translated code: reaching it is
// rt_sigreturn.
uint64_t g_trampoline = 0;

uint64_t return_address(const GuestAction& action) {
    return (action.flags & kSaRestorer) != 0 && action.restorer != 0 ? action.restorer : g_trampoline;
}

bool is_fault(int signal) {
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL || signal == SIGTRAP;
}

void write_text(const char* text) {
    size_t length = std::strlen(text);
    while (length > 0) {
        const ssize_t written = write(2, text, length);
        if (written <= 0) return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

void append_hex(char*& out, uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    *out++ = '0';
    *out++ = 'x';
    int shift = 60;
    while (shift > 0 && ((value >> shift) & 15) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) *out++ = digits[(value >> shift) & 15];
}

void append_text(char*& out, const char* text) {
    while (*text) *out++ = *text++;
}

// A fault in translated code: the data address is a guest address (identity
// mapping); the guest PC is the last one the code stored, the SVC, call or
// branch before the fault.
void on_fault(int signal, siginfo_t* info, void*) {
    char message[256];
    char* out = message;
    append_text(out, "halvarn: guest ");
    append_text(out, signal == SIGSEGV ? "memory fault (SIGSEGV)" : signal == SIGBUS ? "bus error (SIGBUS)"
                   : signal == SIGFPE  ? "arithmetic fault (SIGFPE)" : signal == SIGILL ? "illegal instruction (SIGILL)"
                                       : "trap (SIGTRAP)");
    if (signal == SIGSEGV || signal == SIGBUS) {
        append_text(out, " at data address ");
        append_hex(out, reinterpret_cast<uint64_t>(info->si_addr));
    }
    GuestThread* thread = current_thread();
    if (thread != nullptr && thread->cpu != nullptr) {
        append_text(out, ", guest code after pc ");
        append_hex(out, thread->cpu->pc);
    }
    append_text(out, "\n");
    *out = '\0';
    write_text(message);
    if (thread != nullptr && thread->cpu != nullptr) {
        const std::string where = "  (" + describe_address(thread->cpu->pc) + ")\n";
        write_text(where.c_str());
    }
    // Ends with the signal, as an unhandled fault ends the process.
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal);
    _exit(128 + signal);
}

void on_signal(int signal, siginfo_t* info, void*) {
    GuestThread* thread = current_thread();
    if (thread == nullptr) return;
    thread->info[signal] = *info;
    __atomic_fetch_or(&thread->pending, uint64_t{1} << (signal - 1), __ATOMIC_SEQ_CST);
    if (thread->cpu != nullptr) thread->cpu->signal_pending = 1;
}

void install_host(int signal, const GuestAction& guest) {
    struct sigaction host{};
    if (is_fault(signal) && guest.handler <= 1) {
        host.sa_sigaction = on_fault;
        host.sa_flags = SA_SIGINFO | SA_ONSTACK;
    } else if (guest.handler <= 1) {  // SIG_DFL, SIG_IGN
        host.sa_handler = guest.handler == 0 ? SIG_DFL : SIG_IGN;
        host.sa_flags = static_cast<int>(guest.flags & (kSaNocldstop | kSaNocldwait));
    } else {
        // No SA_RESTART on the host: the runtime restarts after the guest handler ran.
        host.sa_sigaction = on_signal;
        host.sa_flags = SA_SIGINFO | static_cast<int>(guest.flags & (kSaNocldstop | kSaNocldwait));
    }
    sigfillset(&host.sa_mask);
    sigaction(signal, &host, nullptr);
}

uint64_t host_mask() {
    uint64_t mask = 0;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, 8);
    return mask;
}

void set_host_mask(uint64_t mask) {
    // SIGKILL and SIGSTOP cannot be blocked.
    mask &= ~((uint64_t{1} << (SIGKILL - 1)) | (uint64_t{1} << (SIGSTOP - 1)));
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, nullptr, 8);
}

// Signals recorded and no longer blocked raise signal_pending again.
void recheck_pending(GuestThread* thread) {
    if ((thread->pending & ~host_mask()) != 0 && thread->cpu != nullptr) thread->cpu->signal_pending = 1;
}

// The arm64 signal frame: siginfo, then the ucontext whose mcontext holds the
// general registers and, in its reserved area, the FP/SIMD record and an end
// marker. A frame record {FP, LR} sits above it for unwinders.
constexpr uint64_t kSiginfoSize = 128;
constexpr uint64_t kUcontextOffset = kSiginfoSize;
constexpr uint64_t kUcFlags = 0, kUcLink = 8, kUcStack = 16, kUcSigmask = 40, kUcMcontext = 176;
constexpr uint64_t kMcFaultAddress = 0, kMcRegs = 8, kMcSp = 256, kMcPc = 264, kMcPstate = 272, kMcReserved = 288;
constexpr uint64_t kReservedSize = 4096;
constexpr uint64_t kFrameSize = kSiginfoSize + kUcMcontext + kMcReserved + kReservedSize;  // 4688
constexpr uint32_t kFpsimdMagic = 0x46508001, kFpsimdSize = 528;

void put64(uint64_t address, uint64_t value) { std::memcpy(reinterpret_cast<void*>(address), &value, 8); }
void put32(uint64_t address, uint32_t value) { std::memcpy(reinterpret_cast<void*>(address), &value, 4); }
uint64_t get64(uint64_t address) {
    uint64_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), 8);
    return value;
}
uint32_t get32(uint64_t address) {
    uint32_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), 4);
    return value;
}

bool on_altstack(const GuestThread* thread, uint64_t sp) {
    return thread->altstack_flags != kSsDisable && sp > thread->altstack_sp &&
           sp <= thread->altstack_sp + thread->altstack_size;
}

// Builds the frame and points the state at the handler. Returns the frame.
uint64_t build_frame(HvCpu* s, GuestThread* thread, int signal, const GuestAction& action, uint64_t saved_mask) {
    uint64_t sp = s->x[31];
    if ((action.flags & kSaOnstack) != 0 && thread->altstack_flags == 0 && !on_altstack(thread, sp)) {
        sp = thread->altstack_sp + thread->altstack_size;
    }
    const uint64_t record = (sp - 16) & ~uint64_t{15};
    const uint64_t frame = (record - kFrameSize) & ~uint64_t{15};
    std::memset(reinterpret_cast<void*>(frame), 0, kFrameSize);
    std::memcpy(reinterpret_cast<void*>(frame), &thread->info[signal], kSiginfoSize);
    const uint64_t uc = frame + kUcontextOffset;
    put64(uc + kUcFlags, 0);
    put64(uc + kUcLink, 0);
    put64(uc + kUcStack, thread->altstack_sp);
    put32(uc + kUcStack + 8, static_cast<uint32_t>(on_altstack(thread, s->x[31]) ? kSsOnstack : thread->altstack_flags));
    put64(uc + kUcStack + 16, thread->altstack_size);
    put64(uc + kUcSigmask, saved_mask);
    const uint64_t mc = uc + kUcMcontext;
    if (is_fault(signal)) put64(mc + kMcFaultAddress, reinterpret_cast<uint64_t>(thread->info[signal].si_addr));
    for (int i = 0; i < 31; ++i) put64(mc + kMcRegs + 8 * static_cast<uint64_t>(i), s->x[i]);
    put64(mc + kMcSp, s->x[31]);
    put64(mc + kMcPc, s->pc);
    put64(mc + kMcPstate, uint64_t{hv_state_nzcv(s)} << 28);
    const uint64_t fpsimd = mc + kMcReserved;
    put32(fpsimd, kFpsimdMagic);
    put32(fpsimd + 4, kFpsimdSize);
    put32(fpsimd + 8, s->fpsr);
    put32(fpsimd + 12, s->fpcr);
    std::memcpy(reinterpret_cast<void*>(fpsimd + 16), s->vreg, 512);
    // The end marker (magic 0, size 0) is already zero.
    put64(record, s->x[29]);
    put64(record + 8, s->x[30]);

    s->x[0] = static_cast<uint64_t>(signal);
    s->x[1] = frame;
    s->x[2] = uc;
    s->x[29] = record;
    s->x[30] = return_address(action);
    s->x[31] = frame;
    s->pc = action.handler;
    return frame;
}

void restore_frame(HvCpu* s, uint64_t frame) {
    const uint64_t uc = frame + kUcontextOffset;
    const uint64_t mc = uc + kUcMcontext;
    for (int i = 0; i < 31; ++i) s->x[i] = get64(mc + kMcRegs + 8 * static_cast<uint64_t>(i));
    s->x[31] = get64(mc + kMcSp);
    s->pc = get64(mc + kMcPc);
    hv_state_set_nzcv(s, static_cast<uint32_t>(get64(mc + kMcPstate) >> 28) & 15);
    // Walk the records of the reserved area for the FP/SIMD one.
    for (uint64_t at = mc + kMcReserved; at + 8 <= mc + kMcReserved + kReservedSize;) {
        const uint32_t magic = get32(at), size = get32(at + 4);
        if (magic == 0 || size < 8) break;
        if (magic == kFpsimdMagic && size >= kFpsimdSize) {
            s->fpsr = get32(at + 8);
            s->fpcr = get32(at + 12);
            std::memcpy(s->vreg, reinterpret_cast<const void*>(at + 16), 512);
        }
        at += size;
    }
    GuestThread* thread = current_thread();
    set_host_mask(get64(uc + kUcSigmask));
    if (thread != nullptr) recheck_pending(thread);
}

// Runs the handler the frame points at until rt_sigreturn comes back through
// `delivery`, or the handler leaves for an address without code of its own
// (a return site further up: siglongjmp). Returns true in the first case.
bool run_handler(HvCpu* s, GuestThread* thread, const GuestAction& action) {
    Delivery delivery;
    delivery.outer = thread->delivery;
    thread->delivery = &delivery;
    ++thread->delivery_depth;
    if (setjmp(delivery.back) != 0) {
        thread->delivery = delivery.outer;
        --thread->delivery_depth;
        return true;
    }
    const uint64_t restorer = return_address(action);
    for (;;) {
        const HvFunction function = hv_lookup(s->pc);
        if (function != nullptr) {
            function(s);
            continue;
        }
        if (s->pc == restorer) {
            // The trampoline, or a restorer without translated code: it is rt_sigreturn.
            signal_return(s);
        }
        break;
    }
    thread->delivery = delivery.outer;
    --thread->delivery_depth;
    return false;
}

}  // namespace

void initialise_signals() {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) fatal("cannot map the signal return trampoline");
    const uint32_t code[] = {0xd2801168 /* mov x8, #139 */, 0xd4000001 /* svc #0 */};
    std::memcpy(page, code, sizeof code);
    mprotect(page, 4096, PROT_READ);
    g_trampoline = reinterpret_cast<uint64_t>(page);
    for (int signal = 1; signal < kSignalCount; ++signal) {
        if (is_fault(signal)) install_host(signal, g_actions[signal]);
    }
}

int64_t signal_action(uint64_t signal, uint64_t action, uint64_t old_action, uint64_t size) {
    if (size != 8) return -EINVAL;
    if (signal < 1 || signal >= kSignalCount) return -EINVAL;
    if (old_action != 0) {
        struct sigaction host_old{};
        GuestAction old = g_actions[signal];
        // A disposition the guest did not set itself (inherited SIG_IGN) comes from the host.
        if (old.handler == 0 && sigaction(static_cast<int>(signal), nullptr, &host_old) == 0 &&
            host_old.sa_handler == SIG_IGN) {
            old.handler = 1;
        }
        std::memcpy(reinterpret_cast<void*>(old_action), &old, sizeof old);
    }
    if (action == 0) return 0;
    if (signal == SIGKILL || signal == SIGSTOP) return -EINVAL;
    GuestAction next;
    std::memcpy(&next, reinterpret_cast<const void*>(action), sizeof next);
    g_actions[signal] = next;
    install_host(static_cast<int>(signal), next);
    return 0;
}

int64_t signal_mask(uint64_t how, uint64_t set, uint64_t old_set, uint64_t size) {
    if (size != 8) return -EINVAL;
    const uint64_t old = host_mask();
    if (set != 0) {
        uint64_t value;
        std::memcpy(&value, reinterpret_cast<const void*>(set), 8);
        uint64_t next;
        switch (how) {
            case SIG_BLOCK: next = old | value; break;
            case SIG_UNBLOCK: next = old & ~value; break;
            case SIG_SETMASK: next = value; break;
            default: return -EINVAL;
        }
        set_host_mask(next);
    }
    if (old_set != 0) std::memcpy(reinterpret_cast<void*>(old_set), &old, 8);
    if (GuestThread* thread = current_thread()) recheck_pending(thread);
    return 0;
}

int64_t signal_stack(HvCpu* s, uint64_t stack, uint64_t old_stack) {
    GuestThread* thread = current_thread();
    if (thread == nullptr) return -EINVAL;
    const bool on = on_altstack(thread, s->x[31]);
    if (old_stack != 0) {
        const uint64_t words[3] = {thread->altstack_sp,
                                   static_cast<uint64_t>(on ? kSsOnstack : thread->altstack_flags),
                                   thread->altstack_size};
        std::memcpy(reinterpret_cast<void*>(old_stack), words, sizeof words);
    }
    if (stack != 0) {
        if (on) return -EPERM;
        uint64_t words[3];
        std::memcpy(words, reinterpret_cast<const void*>(stack), sizeof words);
        const int flags = static_cast<int>(words[1]);
        if (flags == kSsDisable) {
            thread->altstack_flags = kSsDisable;
            thread->altstack_sp = 0;
            thread->altstack_size = 0;
        } else if (flags == 0 || flags == static_cast<int>(0x80000000u) /*SS_AUTODISARM*/) {
            if (words[2] < kMinSigstack) return -ENOMEM;
            thread->altstack_flags = 0;
            thread->altstack_sp = words[0];
            thread->altstack_size = words[2];
        } else {
            return -EINVAL;
        }
    }
    return 0;
}

void signal_return(HvCpu* s) {
    GuestThread* thread = current_thread();
    restore_frame(s, s->x[31]);
    if (thread == nullptr || thread->delivery == nullptr) {
        fatal("rt_sigreturn at " + describe_address(s->pc) +
              " without a signal frame the runtime delivered; the program stops here");
    }
    std::longjmp(thread->delivery->back, 1);
}

// The kernel's sigsuspend cannot see a signal the host handler has already
// taken and recorded, and when it returns it has put back the mask that
// blocks the signal again, so the guest handler would never run. Here the
// wait looks at the recorded signals first (with everything blocked, so none
// slips in between), and the handler then runs under the waiting mask, as
// the kernel runs it; end_suspend restores the caller's mask afterwards.
int64_t signal_suspend(uint64_t set, uint64_t size) {
    if (size != 8) return -EINVAL;
    uint64_t waiting;
    std::memcpy(&waiting, reinterpret_cast<const void*>(set), 8);
    waiting &= ~((uint64_t{1} << (SIGKILL - 1)) | (uint64_t{1} << (SIGSTOP - 1)));
    GuestThread* thread = current_thread();
    const uint64_t before = host_mask();
    set_host_mask(~uint64_t{0});
    if (thread == nullptr || (thread->pending & ~waiting) == 0) syscall(SYS_rt_sigsuspend, &waiting, 8);
    if (thread == nullptr || (thread->pending & ~waiting) == 0) {
        // Woken by nothing the guest handles (or no guest thread to run it).
        set_host_mask(before);
        return -EINTR;
    }
    set_host_mask(waiting);
    thread->suspended = true;
    thread->mask_before_suspend = before;
    recheck_pending(thread);
    return -EINTR;
}

void end_suspend(bool restore_mask) {
    GuestThread* thread = current_thread();
    if (thread == nullptr || !thread->suspended) return;
    thread->suspended = false;
    if (!restore_mask) return;
    set_host_mask(thread->mask_before_suspend);
    recheck_pending(thread);
}

bool deliver_signals(HvCpu* s) {
    GuestThread* thread = current_thread();
    s->signal_pending = 0;
    if (thread == nullptr) return true;
    bool all_restart = true;
    for (;;) {
        if (thread->delivery_depth >= kMaxDeliveryDepth) {
            s->signal_pending = thread->pending != 0;
            return all_restart;
        }
        const uint64_t mask = host_mask();
        const uint64_t ready = thread->pending & ~mask;
        if (ready == 0) return all_restart;
        const int signal = __builtin_ctzll(ready) + 1;
        __atomic_fetch_and(&thread->pending, ~(uint64_t{1} << (signal - 1)), __ATOMIC_SEQ_CST);
        const GuestAction action = g_actions[signal];
        if (action.handler <= 1) {
            // The guest reset the disposition after the signal was recorded.
            if (action.handler == 0) {
                install_host(signal, action);
                raise(signal);
            }
            continue;
        }
        if ((action.flags & kSaRestart) == 0) all_restart = false;
        if ((action.flags & kSaResethand) != 0) {
            g_actions[signal] = GuestAction{};
            install_host(signal, g_actions[signal]);
        }
        uint64_t during = mask | action.mask;
        if ((action.flags & kSaNodefer) == 0) during |= uint64_t{1} << (signal - 1);
        const uint64_t resume = s->pc;
        build_frame(s, thread, signal, action, mask);
        set_host_mask(during);
        if (!run_handler(s, thread, action)) {
            // Left through a jump: the mask is what the guest made it.
            return all_restart;
        }
        if (s->pc != resume) return all_restart;
    }
}

}  // namespace halvarn::exact

extern "C" void hv_signal_point(HvCpu* s) { halvarn::exact::deliver_signals(s); }

#pragma once

// Shared by the exact runtime's translation units: the loaded modules, the
// program break, guest threads, signals and the fatal-error path.

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <string>

#include "halvarn/exact_runtime.h"

namespace halvarn::exact {

// "main+0x1234" for an address inside a loaded module, "no module" otherwise.
std::string describe_address(uint64_t address);

// Prints "halvarn: <message>" on standard error and ends the process with
// status 134 (as an abort would), without running the guest's exit handlers.
[[noreturn]] void fatal(const std::string& message);
// The same from a signal handler or a forked child: no allocation.
[[noreturn]] void fatal_raw(const char* message);

// The guest program break: starts at the page after the highest loaded ELF
// module and grows by mapping fresh zero pages at the guest addresses.
void initialise_break(uint64_t start);
uint64_t set_break(uint64_t requested);

// Linux system call `number` with arguments x0..x5; the result goes to x0.
void linux_system_call(HvCpu* s);

// The auxiliary vector the guest was started with (pairs up to AT_NULL), for
// /proc/self/auxv.
const uint64_t* start_auxv(size_t* words);

// One run of nested signal delivery: rt_sigreturn comes back here.
struct Delivery {
    std::jmp_buf back;
    Delivery* outer;
};

constexpr int kSignalCount = 65;  // 1..64

// Per guest thread: the CPU state, what the kernel keeps per task, and the
// signals the host handlers recorded for it.
struct GuestThread {
    HvCpu* cpu = nullptr;
    uint64_t clear_child_tid = 0;
    uint64_t altstack_sp = 0;
    uint64_t altstack_size = 0;
    int altstack_flags = 2;  // SS_DISABLE
    volatile uint64_t pending = 0;  // bit n-1 for signal n
    siginfo_t info[kSignalCount];
    Delivery* delivery = nullptr;
    int delivery_depth = 0;
    // rt_sigsuspend: the mask to put back once its handlers have run.
    bool suspended = false;
    uint64_t mask_before_suspend = 0;
    std::jmp_buf exit_point;
    bool is_main = false;
};

// The guest thread running on this host thread.
GuestThread* current_thread();
void set_current_thread(GuestThread* thread);

// clone with CLONE_VM|CLONE_THREAD: a host thread that goes on after the SVC
// with X0 = 0. Returns the new thread's id or -errno.
int64_t start_thread(HvCpu* parent, uint64_t flags, uint64_t stack, uint64_t parent_tid, uint64_t tls,
                     uint64_t child_tid);
// A forked child has one thread, whatever its parent had.
void after_fork_in_child();
// exit (not exit_group): ends the calling guest thread only.
[[noreturn]] void exit_thread(int status);

// Signals. Installs the runtime's fault reporters; called once at start.
void initialise_signals();
int64_t signal_action(uint64_t signal, uint64_t action, uint64_t old_action, uint64_t size);
int64_t signal_mask(uint64_t how, uint64_t set, uint64_t old_set, uint64_t size);
// rt_sigsuspend: returns -EINTR with the waiting mask in place and a signal
// recorded for delivery; end_suspend puts the caller's mask back after the
// handlers returned (not after one left through a jump: it set its own).
int64_t signal_suspend(uint64_t set, uint64_t size);
void end_suspend(bool restore_mask);
int64_t signal_stack(HvCpu* s, uint64_t stack, uint64_t old_stack);
// rt_sigreturn: restores the state from the frame at SP and goes back to the
// delivery that built it.
void signal_return(HvCpu* s);
// Delivers pending signals with s->pc as the interrupted instruction. Returns
// true when every handler run was installed with SA_RESTART.
bool deliver_signals(HvCpu* s);

}  // namespace halvarn::exact

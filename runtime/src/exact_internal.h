#pragma once

// Shared by the exact runtime's translation units: the loaded modules, the
// program break, and the fatal-error path.

#include <cstdint>
#include <string>

#include "halvarn/exact_runtime.h"

namespace halvarn::exact {

// "main+0x1234" for an address inside a loaded module, "no module" otherwise.
std::string describe_address(uint64_t address);

// Prints "halvarn: <message>" on standard error and ends the process with
// status 134 (as an abort would), without running the guest's exit handlers.
[[noreturn]] void fatal(const std::string& message);

// The guest program break: starts at the page after the highest loaded ELF
// module and grows by mapping fresh zero pages at the guest addresses.
void initialise_break(uint64_t start);
uint64_t set_break(uint64_t requested);

// Linux system call `number` with arguments x0..x5; the result goes to x0.
void linux_system_call(HvCpu* s);

}  // namespace halvarn::exact

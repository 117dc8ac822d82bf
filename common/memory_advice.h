#pragma once

#include <cstddef>

namespace tw::common {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages where it supports that on request. Large buffers that are
// filled once (the IR pool, a module's C text) then take one page fault per
// 2 MiB instead of one per 4 KiB. Only a hint: contents and sizes are
// unchanged, and it does nothing for small ranges or on other systems.
void AdviseHugePages(const void* data, std::size_t bytes);

}  // namespace tw::common

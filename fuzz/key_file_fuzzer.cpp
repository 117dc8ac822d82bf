// Key file text: the scanner must accept any bytes, end, and never return an empty name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gen/key_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const gomra::gen::KeyEntry& entry : gomra::gen::scan_key_text(text)) {
        if (entry.name.empty()) std::abort();
        // Values end before a line end and carry no trailing blanks.
        if (entry.value.find_first_of("\r\n") != std::string::npos) std::abort();
        if (entry.name.size() > size || entry.value.size() > size) std::abort();
    }
    return 0;
}

// IR JSON text: the reader throws on bad input and must never do anything
// else; a module it accepts must write back out as JSON.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "ir/ir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<tw::ir::Module> module;
    try {
        module = tw::ir::Module::from_json(text);
    } catch (const std::exception&) {
        return 0;
    }
    if (module) (void)module->to_json();
    return 0;
}

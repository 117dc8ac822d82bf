// IR JSON text: the reader throws on bad input and must never do anything
// else. A module it accepts must write back out as JSON that the reader
// takes again and that then writes out unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    if (!module) return 0;
    const std::string written = module->to_json();
    std::unique_ptr<tw::ir::Module> reread;
    try {
        reread = tw::ir::Module::from_json(written);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "written JSON does not read back: %s\n%s\n", error.what(), written.c_str());
        std::abort();
    }
    if (!reread || reread->to_json() != written) {
        std::fprintf(stderr, "JSON changes on its second round trip:\n%s\n", written.c_str());
        std::abort();
    }
    return 0;
}

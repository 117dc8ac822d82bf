// AArch64 code: Translate then GenerateC on arbitrary words. Every translated
// module must pass verify(), and code generation must not fail on it. The
// decode table's fast row lookup must agree with a plain first-match scan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codegen/codegen.h"
#include "common/span.h"
#include "ir/ir.h"
#include "translator/decoder.h"
#include "translator/translator.h"

namespace {

int first_matching_row(uint32_t word) {
    const auto rows = tw::translator::DecodeTableRows();
    for (size_t index = 0; index < rows.size(); ++index) {
        if ((word & rows[index].mask) == rows[index].value) return static_cast<int>(index);
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first eight bytes choose the base address, so branch targets fall
    // inside and outside the code and addresses near the top of the range wrap.
    uint64_t base_address = 0x7100000000ull;
    if (size >= 8) {
        std::memcpy(&base_address, data, 8);
        data += 8;
        size -= 8;
    }
    for (size_t offset = 0; offset + 4 <= size; offset += 4) {
        uint32_t word = 0;
        std::memcpy(&word, data + offset, 4);
        if (tw::translator::MatchDecodeRow(word) != first_matching_row(word)) std::abort();
    }

    tw::translator::TranslateOptions options;
    options.base_address = base_address;
    options.fail_on_unimplemented = false;

    auto module = tw::translator::Translate(tw::common::span(data, size), options);
    if (!module) std::abort();  // without fail_on_unimplemented every word translates
    if (!(*module)->verify()) std::abort();

    tw::codegen::CodegenOptions codegen_options;
    codegen_options.module_name = "main";
    auto text = tw::codegen::GenerateC(**module, codegen_options);
    if (!text) std::abort();

    // The builder would otherwise stay registered until the process ends.
    const tw::ir::Module* address = module->get();
    module->reset();
    tw::translator::BuilderStore().erase(address);
    return 0;
}

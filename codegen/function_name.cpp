/*
 * Builds the C name of a guest function from a module name and an address, either appended to a
 * buffer or as a new string.
 */
#include "codegen/codegen.h"
#include "common/text_append.h"

namespace tw::codegen {

void AppendFunctionName(std::string& text, std::string_view module_name, uint64_t guest_address) {
    text += "fn_";
    if (!module_name.empty()) {
        text += module_name;
        text += '_';
    }
    tw::common::append_hex(text, guest_address);
}

std::string FunctionName(std::string_view module_name, uint64_t guest_address) {
    std::string name;
    // Four covers "fn_" and the separator, sixteen a full 64-bit address.
    name.reserve(4 + module_name.size() + 16);
    AppendFunctionName(name, module_name, guest_address);
    return name;
}

}  // namespace tw::codegen

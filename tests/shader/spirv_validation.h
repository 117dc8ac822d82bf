#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <spirv-tools/libspirv.hpp>

namespace spirv_test {

// Runs the SPIR-V validator for the Vulkan 1.1 environment in process (the
// library behind spirv-val); returns the empty text when the module is valid,
// else every message it printed.
inline std::string vulkan_validation_errors(const std::vector<uint32_t>& words) {
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_1);
    std::string messages;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t& position, const char* text) {
        messages += "word ";
        messages += std::to_string(position.index);
        messages += ": ";
        messages += text;
        messages += '\n';
    });
    if (tools.Validate(words)) return {};
    return messages.empty() ? std::string("invalid module (no message)") : messages;
}

inline std::string disassemble(const std::vector<uint32_t>& words) {
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_1);
    std::string text;
    tools.Disassemble(words, &text, SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES);
    return text;
}

}  // namespace spirv_test

#include <algorithm>

#include "shader/shader.h"
#include "shader/spirv_generator.h"

namespace gomra::shader {

std::optional<spirv::SpvCode> ShaderTranslator::translate_to_spirv(const ParsedShader& shader,
                                                                   const ShaderTranslationOptions& options) {
    last_error.clear();
    const NvnShaderHeader& header = shader.header;

    // Parsed shaders always hold their code inside `data`; a hand-made record
    // that claims more is decoded only as far as its bytes go.
    const size_t offset = std::min<size_t>(header.code_offset, shader.data.size());
    const size_t size = std::min<size_t>(header.code_size, shader.data.size() - offset);
    maxwell::Decoder decoder;
    const std::vector<maxwell::DecodedInstruction> instructions =
        decoder.decode_instructions(shader.data.data() + offset, size, 0);

    spirv::ShaderTranslationOptions spirv_options;
    // The caller's options are not consulted; the translation gets fixed switches.
    static_cast<void>(options);
    spirv_options.switch_a = true;
    spirv_options.switch_b = true;
    spirv_options.switch_c = false;
    spirv_options.stage = header.stage;
    spirv_options.workgroup_size = shader.reflection.workgroup_size;

    std::optional<spirv::SpvCode> module = spirv::translate_shader(instructions, header.stage, spirv_options);
    if (!module) {
        last_error = "SPIR-V translation failed";
        return std::nullopt;
    }
    return module;
}

}  // namespace gomra::shader

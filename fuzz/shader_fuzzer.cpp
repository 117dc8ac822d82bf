// Shader files: container parsing, the raw-code fallback, reflection and the
// SPIR-V translation, as the shader stage runs them on each file; then exact
// mode's translation and one invocation of its CPU interpreter.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/span.h"
#include "shader/exact_interpreter.h"
#include "shader/exact_program.h"
#include "shader/exact_spirv.h"
#include "shader/shader.h"
#include "shader/spirv_generator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const tw::common::span bytes(data, size);
    gomra::shader::ShaderTranslator translator;

    std::optional<gomra::shader::ParsedShader> shader = translator.parse_shader_container(bytes);
    if (!shader) {
        const auto stage = static_cast<gomra::shader::NvnShaderStage>(size > 0 ? data[0] % 6 : 0);
        shader = translator.parse_maxwell_bytecode(bytes, stage);
    }
    if (!shader) return 0;

    (void)translator.extract_reflection(*shader);
    gomra::shader::ShaderTranslationOptions options;
    options.switch_a = true;
    options.switch_b = true;
    options.stage = shader->header.stage;
    (void)translator.translate_to_spirv(*shader, options);

    const gomra::shader::exact::ExactProgram program = gomra::shader::exact::build_program(*shader);
    (void)gomra::shader::exact::translate_to_spirv(program);
    gomra::shader::exact::Resources resources;
    (void)gomra::shader::exact::run_invocation(program, {}, resources);
    return 0;
}

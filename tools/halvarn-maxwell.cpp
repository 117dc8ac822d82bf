// halvarn-maxwell: lists the Maxwell code of a shader file (an NVN shader
// container or raw code, read the way halvarn-gen reads ".bfsha" files) one
// instruction a line, then the reflection summary of the shader.
#include "common/file_io.h"
#include "common/span.h"
#include "shader/maxwell_decoder.h"
#include "shader/shader.h"
#include "tools/tool_support.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace halvarn::tools;
using gomra::shader::NvnShaderStage;
using gomra::shader::ParsedShader;
using gomra::shader::ResourceKind;
using gomra::shader::ShaderTranslator;
namespace maxwell = gomra::shader::maxwell;

constexpr std::string_view kTool = "halvarn-maxwell";

constexpr const char* kUsage =
    "Usage: halvarn-maxwell [options] FILE\n"
    "Lists the Maxwell instructions of a shader file and its reflection summary\n"
    "(inputs, outputs, resources, push constants, workgroup size).\n"
    "\n"
    "The file is read as halvarn-gen reads a .bfsha file: as an NVN shader\n"
    "container (\"NVN8\" header) or, failing that, as raw Maxwell code.\n"
    "\n"
    "Options:\n"
    "  --raw          read the file as raw code even if it looks like a container\n"
    "  --stage NAME   stage of raw code: vertex, tess-control, tess-evaluation,\n"
    "                 geometry, fragment (default, as in halvarn-gen) or compute;\n"
    "                 a container names its own stage\n"
    "  -h, --help     this text\n"
    "\n"
    "Listing line: address, instruction word, the second word of a dual-issue pair\n"
    "in decimal, mnemonic, \"@P\" guard (\"!\" negated), \"CC\" when it sets the\n"
    "condition code, sources, then \"->\" and destinations.\n"
    "\n"
    "Exit code: 0 when the file parses as a shader, 1 otherwise.\n";

struct StageName {
    std::string_view name;
    NvnShaderStage stage;
    std::string_view title;
};

constexpr std::array<StageName, 6> kStages = {{
    {"vertex", NvnShaderStage::Vertex, "Vertex"},
    {"tess-control", NvnShaderStage::TessControl, "TessControl"},
    {"tess-evaluation", NvnShaderStage::TessEvaluation, "TessEvaluation"},
    {"geometry", NvnShaderStage::Geometry, "Geometry"},
    {"fragment", NvnShaderStage::Fragment, "Fragment"},
    {"compute", NvnShaderStage::Compute, "Compute"},
}};

std::string stage_text(NvnShaderStage stage) {
    std::string text = "Unknown";
    for (const StageName& entry : kStages) {
        if (entry.stage == stage) text = entry.title;
    }
    text += " (";
    text += std::to_string(static_cast<uint32_t>(stage));
    text += ')';
    return text;
}

std::string_view resource_kind_text(ResourceKind kind) {
    switch (kind) {
        case ResourceKind::UniformBuffer: return "uniform buffer";
        case ResourceKind::StorageBuffer: return "storage buffer";
        case ResourceKind::Texture: return "texture";
        case ResourceKind::Sampler: return "sampler";
        case ResourceKind::PushConstants: return "push constants";
    }
    return "unknown";
}

void append_count_title(std::string& text, std::string_view title, size_t count) {
    text += title;
    text += " (";
    text += std::to_string(count);
    text += "):";
    if (count == 0) text += " none";
    text += '\n';
}

void append_listing(std::string& text, const ParsedShader& shader) {
    const uint8_t* code = shader.data.data() + shader.header.code_offset;
    maxwell::Decoder decoder;
    std::vector<maxwell::DecodedInstruction> instructions =
        decoder.decode_instructions(code, shader.header.code_size, 0);
    text += "Listing, ";
    text += std::to_string(instructions.size());
    text += instructions.size() == 1 ? " instruction:\n" : " instructions:\n";
    for (const maxwell::DecodedInstruction& instruction : instructions) {
        text += instruction.to_string();
        text += '\n';
    }
    if (!decoder.last_error.empty()) {
        // Every record stands for one 8-byte word, so their count gives the offset.
        text += "(decoding stopped at ";
        text += hex(instructions.size() * 8, 8);
        text += ": ";
        text += decoder.last_error;
        text += ")\n";
    }
}

void append_reflection(std::string& text, const gomra::shader::ShaderReflection& reflection) {
    text += "Reflection:\n";
    append_count_title(text, "Inputs", reflection.inputs.size());
    for (const auto& input : reflection.inputs) {
        text += "  location ";
        text += std::to_string(input.location);
        text += "  ";
        text += input.name;
        text += "  ";
        text += std::to_string(input.components);
        text += " x ";
        text += std::to_string(input.bit_width);
        text += "-bit\n";
    }
    append_count_title(text, "Outputs", reflection.outputs.size());
    for (const auto& output : reflection.outputs) {
        text += "  location ";
        text += std::to_string(output.location);
        text += "  ";
        text += output.name;
        text += "  ";
        text += std::to_string(output.components);
        text += " x ";
        text += std::to_string(output.bit_width);
        text += "-bit\n";
    }
    append_count_title(text, "Resources", reflection.resources.size());
    for (const auto& resource : reflection.resources) {
        text += "  set ";
        text += std::to_string(resource.set);
        text += " binding ";
        text += std::to_string(resource.binding);
        text += "  ";
        text += resource.name;
        text += "  ";
        text += resource_kind_text(resource.kind);
        text += ", ";
        text += std::to_string(resource.size);
        text += " bytes, count ";
        text += std::to_string(resource.count);
        text += '\n';
    }
    text += "Push constants: ";
    if (reflection.push_constant_range.size() == 2) {
        text += "offset ";
        text += std::to_string(reflection.push_constant_range[0]);
        text += ", ";
        text += std::to_string(reflection.push_constant_range[1]);
        text += " bytes\n";
    } else {
        text += "none\n";
    }
    text += "Workgroup size: ";
    text += std::to_string(reflection.workgroup_size[0]);
    text += " x ";
    text += std::to_string(reflection.workgroup_size[1]);
    text += " x ";
    text += std::to_string(reflection.workgroup_size[2]);
    text += '\n';
}

int run(const std::string& path, bool force_raw, NvnShaderStage raw_stage) {
    std::optional<tw::common::ReadResult> file = read_input(kTool, path);
    if (!file) return 1;
    const tw::common::span bytes(file->bytes.data(), file->bytes.size());

    ShaderTranslator translator;
    std::optional<ParsedShader> shader;
    std::string container_error;
    if (!force_raw) {
        shader = translator.parse_shader_container(bytes);
        if (!shader) container_error = translator.last_error;
    }
    bool raw = false;
    if (!shader) {
        shader = translator.parse_maxwell_bytecode(bytes, raw_stage);
        raw = true;
    }
    if (!shader) {
        std::string message = path + ": not a shader: ";
        if (!force_raw) message += "not an NVN shader container (" + container_error + ") and ";
        message += "not raw Maxwell code (" + translator.last_error + ")";
        return fail(kTool, message);
    }

    std::string text;
    text.reserve(256 + 96 * (shader->header.code_size / 8));
    text += "File:          ";
    text += path;
    text += " (";
    text += std::to_string(file->bytes.size());
    text += " bytes)\nFormat:        ";
    if (!raw) {
        text += "NVN shader container";
    } else if (force_raw) {
        text += "raw Maxwell code";
    } else {
        text += "raw Maxwell code (not a container: ";
        text += container_error;
        text += ')';
    }
    text += "\nStage:         ";
    text += stage_text(shader->header.stage);
    text += "\nCode:          ";
    if (!raw) {
        text += "offset ";
        text += hex(shader->header.code_offset);
        text += ", ";
    }
    text += std::to_string(shader->header.code_size);
    text += " bytes, ";
    text += std::to_string(shader->header.code_size / 8);
    text += " words\n";
    if (!raw) {
        text += "Side sections: data ";
        text += std::to_string(shader->data_section.size());
        text += " bytes, words ";
        text += std::to_string(shader->word_section.size());
        text += '\n';
    }
    text += '\n';
    append_listing(text, *shader);
    text += '\n';
    append_reflection(text, shader->reflection);
    write_out(text);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail(kTool, "cannot write standard output");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> path;
    bool force_raw = false;
    NvnShaderStage stage = NvnShaderStage::Fragment;
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        if (argument == "-h" || argument == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argument == "--raw") {
            force_raw = true;
            continue;
        }
        if (argument == "--stage") {
            if (index + 1 >= argc) return fail(kTool, "missing stage name after --stage (see --help)");
            std::string_view name = argv[++index];
            const StageName* found = nullptr;
            for (const StageName& entry : kStages) {
                if (entry.name == name) found = &entry;
            }
            if (!found) return fail(kTool, "unknown stage " + std::string(name) + " (see --help)");
            stage = found->stage;
            continue;
        }
        if (argument.size() > 1 && argument[0] == '-') {
            return fail(kTool, "unknown option " + std::string(argument) + " (see --help)");
        }
        if (path) return fail(kTool, "one file at a time (see --help)");
        path = std::string(argument);
    }
    if (!path) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    return run(*path, force_raw, stage);
}

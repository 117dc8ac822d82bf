#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/file_io.h"
#include "common/span.h"
#include "gen/generator.h"
#include "shader/exact_program.h"
#include "shader/exact_spirv.h"
#include "shader/shader.h"
#include "shader/spirv_generator.h"

namespace gomra::gen {

namespace {

constexpr std::string_view kShaderSuffix = ".bfsha";

using DirectoryIdentity = std::pair<dev_t, ino_t>;

void find_shader_files(const std::string& directory, std::vector<std::string>& files,
                       std::set<DirectoryIdentity>& entered) {
    // A directory reached twice (a link cycle, or two links to one place) is
    // searched only the first time, so a cycle cannot recurse forever.
    struct stat directory_status {};
    if (::stat(directory.c_str(), &directory_status) != 0) return;
    if (!entered.emplace(directory_status.st_dev, directory_status.st_ino).second) return;

    const std::optional<std::vector<std::string>> names = tw::common::list_directory(directory);
    if (!names) return;
    for (const std::string& name : *names) {
        std::string path = directory + "/" + name;
        if (tw::common::path_kind(path) == tw::common::PathKind::Directory) {
            find_shader_files(path, files, entered);
        } else if (name.size() >= kShaderSuffix.size() && name.ends_with(kShaderSuffix)) {
            files.push_back(std::move(path));
        }
    }
}

enum class OutputStatus { Written, OpenFailed, WriteFailed };

// Writes the words as little-endian bytes; an error at any step after the
// open (write, flush, close) counts as a write failure.
OutputStatus write_words(const std::string& path, const std::vector<uint32_t>& words) {
    std::vector<unsigned char> bytes;
    bytes.reserve(words.size() * 4);
    for (const uint32_t word : words) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(word >> shift));
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return OutputStatus::OpenFailed;
    bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    written = std::fflush(file) == 0 && written;
    written = std::fclose(file) == 0 && written;
    return written ? OutputStatus::Written : OutputStatus::WriteFailed;
}

}  // namespace

void Generator::FindBfshaFilesRecursive(const std::string& directory, std::vector<std::string>& files) {
    std::set<DirectoryIdentity> entered;
    find_shader_files(directory, files, entered);
}

bool Generator::TranslateShaders() {
    std::fputs("[Generator] Translating shaders from RomFS\n", stdout);
    const std::string shader_directory = romfs_path + "/shader";

    std::vector<std::string> files;
    FindBfshaFilesRecursive(shader_directory, files);
    if (files.empty()) {
        std::fprintf(stdout, "[Generator] No shader files found in %s\n", shader_directory.c_str());
        return true;
    }
    std::fprintf(stdout, "[Generator] Found %zu shader file(s)\n", files.size());

    shader::ShaderTranslator translator;
    for (size_t position = 0; position < files.size(); ++position) {
        const std::string& path = files[position];
        const auto key = static_cast<uint64_t>(position);
        std::fprintf(stdout, "[Generator] Processing shader: %s\n", path.c_str());

        if (!tw::common::opens_for_reading(path)) {
            std::fprintf(stderr, "[Generator] Failed to open shader: %s\n", path.c_str());
            continue;
        }
        const tw::common::ReadResult read = tw::common::read_file(path);
        if (read.status == tw::common::ReadStatus::OpenFailed) {
            std::fprintf(stderr, "[Generator] Failed to open shader: %s\n", path.c_str());
            continue;
        }
        // A file too large for a signed 32-bit size is skipped without a message.
        if (read.status == tw::common::ReadStatus::SizeFailed) continue;
        if (read.status == tw::common::ReadStatus::ShortRead) {
            std::fprintf(stderr, "[Generator] Failed to read shader: %s\n", path.c_str());
            continue;
        }

        const tw::common::span bytes(read.bytes.data(), read.bytes.size());
        std::optional<shader::ParsedShader> parsed = translator.parse_shader_container(bytes);
        if (!parsed) {
            std::fputs("[Generator] NVN container parse failed, trying raw Maxwell bytecode\n", stdout);
            parsed = translator.parse_maxwell_bytecode(bytes, shader::NvnShaderStage::Fragment);
        }
        if (!parsed) {
            std::fprintf(stderr, "[Generator] Failed to parse shader: %s - %s\n", path.c_str(),
                         translator.last_error.c_str());
            continue;
        }

        const shader::ShaderTranslationOptions options{true, true, parsed->header.stage};
        // Exact mode replaces the default translation by one that Vulkan accepts;
        // it cannot fail.
        std::optional<shader::spirv::SpvCode> module;
        if (exact) {
            const shader::exact::ExactProgram program = shader::exact::build_program(*parsed);
            module = shader::exact::translate_to_spirv(program);
            std::string layout = "stage ";
            layout += std::to_string(static_cast<uint32_t>(program.stage));
            layout += '\n';
            layout += shader::exact::describe_bindings(program);
            shader_layouts[key] = std::move(layout);
        } else {
            module = translator.translate_to_spirv(*parsed, options);
        }
        if (!module) {
            std::fprintf(stderr, "[Generator] SPIR-V translation failed: %s\n", translator.last_error.c_str());
            continue;
        }

        const size_t word_count = module->words.size();
        if (!modules.empty()) modules.front().shaders[key] = module->words;
        shader_spirv[key] = std::move(module->words);
        std::fprintf(stdout, "[Generator] Translated shader %" PRIu64 " to SPIR-V (%zu words)\n", key, word_count);
    }

    if (!shader_spirv.empty()) {
        pipeline_cache = {1, 0, 0, 0, static_cast<uint32_t>(shader_spirv.size())};
    }
    return true;
}

bool Generator::WriteShaders() {
    std::fputs("[Generator] Writing shader SPIR-V and pipeline cache\n", stdout);
    const std::string shader_directory = output_dir + "/shaders";
    tw::common::create_directories(shader_directory);

    for (const NsoModule& module : modules) {
        for (const auto& [key, words] : module.shaders) {
            std::string path = shader_directory;
            path.append("/").append(module.name).append("_shader_").append(std::to_string(key)).append(".spv");
            const OutputStatus status = write_words(path, words);
            if (status == OutputStatus::OpenFailed) {
                std::fprintf(stderr, "[Generator] Failed to open shader output: %s\n", path.c_str());
                return false;
            }
            if (status == OutputStatus::WriteFailed) {
                std::fprintf(stderr, "[Generator] Failed to write shader output: %s\n", path.c_str());
                return false;
            }
            std::fprintf(stdout, "[Generator] Wrote shader: %s (%zu bytes)\n", path.c_str(), words.size() * 4);
            const auto layout = shader_layouts.find(key);
            if (layout != shader_layouts.end()) {
                const std::string layout_path = path.substr(0, path.size() - 4) + ".layout";
                if (!tw::common::write_file(layout_path, layout->second.data(), layout->second.size())) {
                    std::fprintf(stderr, "[Generator] Failed to write shader layout: %s\n", layout_path.c_str());
                    return false;
                }
            }
        }
    }

    if (!pipeline_cache.empty()) {
        const std::string path = output_dir + "/pipeline_cache.bin";
        const OutputStatus status = write_words(path, pipeline_cache);
        if (status == OutputStatus::OpenFailed) {
            std::fprintf(stderr, "[Generator] Failed to open pipeline cache output: %s\n", path.c_str());
            return false;
        }
        if (status == OutputStatus::WriteFailed) {
            std::fprintf(stderr, "[Generator] Failed to write pipeline cache output: %s\n", path.c_str());
            return false;
        }
        std::fprintf(stdout, "[Generator] Wrote pipeline cache: %s (%zu bytes)\n", path.c_str(),
                     pipeline_cache.size() * 4);
    }

    std::fprintf(stdout, "[Generator] Shaders written to %s\n", shader_directory.c_str());
    return true;
}

}  // namespace gomra::gen

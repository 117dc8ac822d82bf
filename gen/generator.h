#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "recomp/module_image.h"

namespace gomra::gen {

// The command line, as read by ParseArgs.
struct GeneratorOptions {
    std::string exefs_path;
    std::string romfs_path;
    std::string keys_path;
    std::string output_dir;
    bool verbose = false;
    bool exact = false;  // --exact: modules go through the exact path (a64/, recomp/)
};

// One executable module of the ExeFS directory and what its processing recorded.
struct NsoModule {
    std::string name;
    std::string path;
    bool is_main = false;
    std::vector<std::pair<uint64_t, std::string>> functions;
    std::unordered_map<uint64_t, std::vector<uint32_t>> shaders;
    uint64_t text_size = 0;
    uint64_t rodata_size = 0;
    uint64_t data_size = 0;
};

// All state of one generation run; every stage is a member and hands its
// results to later stages only through these fields.
class Generator {
public:
    explicit Generator(const GeneratorOptions& options);
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;

    bool Run();

    // Stages, in the order Run calls them.
    bool ParseKeys();
    bool ExtractNsoModules();
    bool LoadQelModules();
    bool ProcessModule(NsoModule& module);
    bool TranslateShaders();
    bool TranslateNvnCommands();
    bool WriteRegistrationHeader();
    bool WriteOutput();

    bool WriteShaders();
    bool WriteProvenance();
    bool WriteMainEntryPoint();
    static void FindBfshaFilesRecursive(const std::string& directory, std::vector<std::string>& files);
    static std::string GetCurrentTimestamp();
    uint64_t GetTotalShaderCount() const;

    // Exact mode (--exact): every module through recomp/, then the exact
    // registration header and main.c.
    bool ProcessModulesExact();
    bool WriteExactRegistrationHeader();
    bool WriteExactMainEntryPoint();

    // Writes one module's C text as a single file or as numbered part files.
    // Returns the number of files it tried to open; `failed_path`, when given,
    // receives the first file that could not be written completely.
    static uint64_t SplitAndWriteCCode(const std::string& code, const std::string& module_name,
                                       const std::string& directory, uint64_t max_lines_per_file,
                                       std::string* failed_path = nullptr);

    std::string exefs_path;
    std::string romfs_path;
    std::string keys_path;
    std::string output_dir;
    bool verbose = false;
    bool exact = false;

    std::vector<NsoModule> modules;
    // Exact mode: each module's image as placed in guest memory (segment bytes
    // dropped once written) and the number of its entry points, in load order.
    std::vector<std::pair<tw::recomp::ModuleImage, uint64_t>> exact_modules;
    std::unordered_map<std::string, std::string> keys;
    std::vector<uint32_t> pipeline_cache;
    std::unordered_map<uint64_t, std::vector<uint32_t>> shader_spirv;
    // Exact mode: per shader key, the stage and descriptor bindings its module
    // declares, written beside the .spv for the replay side.
    std::unordered_map<uint64_t, std::string> shader_layouts;
};

}  // namespace gomra::gen

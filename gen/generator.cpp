#include "gen/generator.h"

#include <cstdio>

namespace gomra::gen {

Generator::Generator(const GeneratorOptions& options)
    : exefs_path(options.exefs_path),
      romfs_path(options.romfs_path),
      keys_path(options.keys_path),
      output_dir(options.output_dir),
      verbose(options.verbose),
      exact(options.exact) {}

bool Generator::Run() {
    std::fputs("[Generator] Starting generation pipeline...\n", stdout);
    if (!ParseKeys()) {
        std::fputs("[Generator] Failed to parse prod.keys\n", stderr);
        return false;
    }
    if (!ExtractNsoModules()) {
        std::fputs("[Generator] Failed to extract NSO modules\n", stderr);
        return false;
    }
    if (!LoadQelModules()) {
        std::fputs("[Generator] Failed to load QEL modules\n", stderr);
        return false;
    }
    if (exact) {
        if (!ProcessModulesExact()) return false;
    } else {
        for (NsoModule& module : modules) {
            if (!ProcessModule(module)) {
                std::fprintf(stderr, "[Generator] Failed to process module: %s\n", module.name.c_str());
                return false;
            }
        }
    }
    TranslateShaders();
    TranslateNvnCommands();
    if (!WriteRegistrationHeader()) {
        std::fputs("[Generator] Failed to write registration header\n", stderr);
        return false;
    }
    if (!WriteOutput()) {
        std::fputs("[Generator] Failed to write output\n", stderr);
        return false;
    }
    std::fputs("[Generator] Generation complete!\n", stdout);
    return true;
}

uint64_t Generator::GetTotalShaderCount() const {
    uint64_t count = 0;
    for (const NsoModule& module : modules) count += module.shaders.size();
    return count;
}

}  // namespace gomra::gen

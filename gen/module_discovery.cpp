#include "common/file_io.h"
#include "gen/generator.h"

#include <array>
#include <cstdio>
#include <string>

namespace gomra::gen {

namespace {

// The module files looked up in the ExeFS directory, in processing order.
constexpr std::array<std::string_view, 4> kModuleNames = {"main", "rtld", "sdk", "subsdk0"};

}  // namespace

bool Generator::ExtractNsoModules() {
    std::fputs("[Generator] Extracting NSO modules from ExeFS\n", stdout);
    for (std::string_view name : kModuleNames) {
        std::string path;
        path.reserve(exefs_path.size() + 1 + name.size());
        path.append(exefs_path).append("/").append(name);
        // Only a regular file that opens is a module; a directory named "main" is not.
        if (!tw::common::opens_for_reading(path)) continue;
        NsoModule module;
        module.name = std::string(name);
        module.path = std::move(path);
        module.is_main = name == "main";
        modules.push_back(std::move(module));
        std::string line = "[Generator] Found NSO module: ";
        line.append(name).append("\n");
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    if (modules.empty()) {
        std::fputs("[Generator] No NSO modules found in ExeFS\n", stderr);
        return false;
    }
    return true;
}

}  // namespace gomra::gen

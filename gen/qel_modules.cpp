#include "common/file_io.h"
#include "gen/generator.h"
#include "loader/qel_nso.h"

#include <cstdio>
#include <vector>

namespace gomra::gen {

bool Generator::LoadQelModules() {
    std::fputs("[Generator] Loading QEL modules from ExeFS (Milestone 8)\n", stdout);
    // A directory does not count as a file that opens, whatever fopen says.
    if (!tw::common::opens_for_reading(exefs_path)) {
        std::fputs("[Generator] ExeFS is a directory, skipping QEL ExeFS parser "
                   "(modules already loaded via ExtractNsoModules)\n",
                   stdout);
        return true;
    }
    qel::QelModuleLoader loader;
    if (!loader.load_exefs(exefs_path)) {
        std::fprintf(stderr, "[Generator] Failed to load QEL ExeFS: %s\n", loader.last_error.c_str());
        return false;
    }
    std::vector<nso::NsoModule*> loaded = loader.get_modules();
    if (!loaded.empty()) {
        std::fprintf(stdout, "[Generator] Loaded %zu QEL modules\n", loaded.size());
    }
    return true;
}

}  // namespace gomra::gen

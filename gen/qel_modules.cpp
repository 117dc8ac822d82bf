#include "gen/generator.h"

#include <cstdio>

namespace gomra::gen {

bool Generator::LoadQelModules() {
    std::fputs("[Generator] The ExeFS module loader is not available in this build\n", stderr);
    return false;
}

}  // namespace gomra::gen

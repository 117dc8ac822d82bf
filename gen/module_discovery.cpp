#include "gen/generator.h"

#include <cstdio>

namespace gomra::gen {

bool Generator::ExtractNsoModules() {
    std::fputs("[Generator] Module discovery is not available in this build\n", stderr);
    return false;
}

}  // namespace gomra::gen

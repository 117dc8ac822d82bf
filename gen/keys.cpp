#include "gen/generator.h"

#include <cstdio>

namespace gomra::gen {

bool Generator::ParseKeys() {
    std::fputs("[Generator] Key file reading is not available in this build\n", stderr);
    return false;
}

}  // namespace gomra::gen

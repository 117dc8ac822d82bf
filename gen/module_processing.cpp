#include "gen/generator.h"

#include <cstdio>

namespace gomra::gen {

bool Generator::ProcessModule(NsoModule&) {
    std::fputs("[Generator] Module processing is not available in this build\n", stderr);
    return false;
}

}  // namespace gomra::gen

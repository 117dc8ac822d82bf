#include "gen/generator.h"

#include <cstdio>

namespace gomra::gen {

uint64_t Generator::SplitAndWriteCCode(const std::string&, const std::string&, const std::string&, uint64_t,
                                       std::string*) {
    return 0;
}

}  // namespace gomra::gen

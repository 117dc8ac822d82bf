#include "gen/generator.h"

#include <cstdio>

namespace gomra::gen {

bool Generator::WriteRegistrationHeader() {
    std::fputs("[Generator] Writing the registration header is not available in this build\n", stderr);
    return false;
}

bool Generator::WriteOutput() { return false; }
bool Generator::WriteProvenance() { return false; }
bool Generator::WriteMainEntryPoint() { return false; }
std::string Generator::GetCurrentTimestamp() { return {}; }

}  // namespace gomra::gen

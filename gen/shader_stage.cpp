#include "gen/generator.h"

#include <cstdio>

namespace gomra::gen {

void Generator::FindBfshaFilesRecursive(const std::string&, std::vector<std::string>&) {}

bool Generator::TranslateShaders() {
    std::fputs("[Generator] Shader translation is not available in this build; no shaders translated\n", stdout);
    return true;
}

bool Generator::WriteShaders() { return true; }

}  // namespace gomra::gen

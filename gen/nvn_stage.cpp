#include "gen/generator.h"

#include <cstdio>

namespace gomra::gen {

bool Generator::TranslateNvnCommands() {
    std::fputs("[Generator] NVN command translation is not available in this build; nothing translated\n", stdout);
    return true;
}

}  // namespace gomra::gen

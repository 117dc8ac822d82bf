#include "gen/generator.h"

int main() {
    return 1;
}

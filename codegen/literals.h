#pragma once

#include <cstdint>
#include <string>

namespace tw::codegen {

// "(float)" + "%.9g" of the single-precision number with these bits.
void AppendFloatLiteral(uint32_t bits, std::string& text);
// "%.17g" of the double with these bits, uncast.
void AppendDoubleLiteral(uint64_t bits, std::string& text);

}  // namespace tw::codegen

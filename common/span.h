#pragma once

#include <cstddef>
#include <cstdint>

namespace tw::common {

// A read-only view of bytes. Parsers take their input as a view and never keep it.
struct span {
    const uint8_t* data = nullptr;
    size_t size = 0;

    constexpr span() = default;
    constexpr span(const uint8_t* bytes, size_t length) : data(bytes), size(length) {}

    constexpr bool empty() const { return size == 0; }
    constexpr const uint8_t* begin() const { return data; }
    constexpr const uint8_t* end() const { return data + size; }
    constexpr uint8_t operator[](size_t index) const { return data[index]; }
};

}  // namespace tw::common

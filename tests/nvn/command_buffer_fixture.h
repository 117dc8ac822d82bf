#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace gomra::nvn::test {

// Builds recorded command buffers byte by byte, little-endian as on the console.
class CommandBufferBuilder {
public:
    // A command whose size field is 8 + payload size.
    CommandBufferBuilder& command(uint32_t opcode, const std::vector<uint8_t>& payload = {}) {
        return command_with_size(opcode, static_cast<uint32_t>(8 + payload.size()), payload);
    }

    // A command with a size field that need not match the bytes that follow.
    CommandBufferBuilder& command_with_size(uint32_t opcode, uint32_t size, const std::vector<uint8_t>& payload = {}) {
        append_u32(opcode);
        append_u32(size);
        bytes_.insert(bytes_.end(), payload.begin(), payload.end());
        return *this;
    }

    CommandBufferBuilder& raw(const std::vector<uint8_t>& stray) {
        bytes_.insert(bytes_.end(), stray.begin(), stray.end());
        return *this;
    }

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::string text() const { return std::string(bytes_.begin(), bytes_.end()); }

private:
    void append_u32(uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
    }

    std::vector<uint8_t> bytes_;
};

// Payload bytes of plain 32-bit values (floats by their bits), little-endian.
template <typename... Values>
std::vector<uint8_t> payload_of(Values... values) {
    std::vector<uint8_t> bytes;
    auto append = [&bytes](auto value) {
        static_assert(sizeof(value) == 4);
        uint32_t bits = 0;
        std::memcpy(&bits, &value, 4);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(bits >> shift));
    };
    (append(values), ...);
    return bytes;
}

inline std::vector<uint8_t> zero_bytes(size_t count) { return std::vector<uint8_t>(count, 0); }

constexpr uint32_t kEndMarker = 0xFFFFFFFFu;

}  // namespace gomra::nvn::test

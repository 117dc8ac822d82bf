#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/span.h"
// The opcodes, their minimum payloads and the end marker: one list, shared
// with the runtime that replayed commands are compiled against.
#include "runtime/include/gomra/nvn/command_opcodes.h"

namespace gomra::nvn {

// One command of a recorded NVN command buffer, framing only: the payload is
// kept as raw bytes and interpreted by whoever replays it.
struct ParsedCommand {
    uint32_t opcode = 0;
    uint32_t size = 0;          // the size field as read, 8 header bytes included
    std::vector<uint8_t> data;  // copy of the payload; empty when size is 8 or less
    uint64_t offset = 0;        // offset of the command's header in the buffer
};

inline constexpr uint32_t kCommandHeaderSize = 8;

// Cuts a recorded command buffer into commands, checking the framing and,
// for known opcodes, the minimum payload size.
class CommandBufferParser {
public:
    std::optional<std::vector<ParsedCommand>> parse(tw::common::span buffer);
    std::optional<ParsedCommand> parse_command(tw::common::span buffer, uint64_t offset);

    // Per-opcode checks: true when the payload is large enough for the
    // command, else last_error names the command. They leave `command` alone.
    bool parse_draw_arrays(const uint8_t* payload, uint32_t payload_size, ParsedCommand& command);
    bool parse_draw_elements(const uint8_t* payload, uint32_t payload_size, ParsedCommand& command);
    bool parse_dispatch(const uint8_t* payload, uint32_t payload_size, ParsedCommand& command);
    bool parse_bind_vertex_buffer(const uint8_t* payload, uint32_t payload_size, ParsedCommand& command);
    bool parse_bind_index_buffer(const uint8_t* payload, uint32_t payload_size, ParsedCommand& command);
    bool parse_bind_shader_resource(const uint8_t* payload, uint32_t payload_size, ParsedCommand& command);
    bool parse_set_viewport(const uint8_t* payload, uint32_t payload_size, ParsedCommand& command);
    bool parse_set_scissor(const uint8_t* payload, uint32_t payload_size, ParsedCommand& command);
    bool parse_barrier(const uint8_t* payload, uint32_t payload_size, ParsedCommand& command);
    bool parse_copy_buffer(const uint8_t* payload, uint32_t payload_size, ParsedCommand& command);
    bool parse_copy_texture(const uint8_t* payload, uint32_t payload_size, ParsedCommand& command);

    std::string last_error;

private:
    bool require_payload(uint32_t payload_size, const CommandRule& rule);
};

}  // namespace gomra::nvn

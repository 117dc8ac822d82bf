#include "nvn/command_buffer.h"
#include "common/little_endian.h"

#include <array>
#include <utility>

namespace gomra::nvn {

namespace {

using PayloadCheck = bool (CommandBufferParser::*)(const uint8_t*, uint32_t, ParsedCommand&);

struct KnownOpcode {
    uint32_t opcode;
    PayloadCheck check;
};

// Opcodes whose payload has a minimum size; every other opcode takes any payload.
constexpr std::array kKnownOpcodes{
    KnownOpcode{256, &CommandBufferParser::parse_draw_arrays},
    KnownOpcode{257, &CommandBufferParser::parse_draw_arrays},
    KnownOpcode{258, &CommandBufferParser::parse_draw_elements},
    KnownOpcode{259, &CommandBufferParser::parse_draw_elements},
    KnownOpcode{272, &CommandBufferParser::parse_dispatch},
    KnownOpcode{273, &CommandBufferParser::parse_dispatch},
    KnownOpcode{512, &CommandBufferParser::parse_bind_vertex_buffer},
    KnownOpcode{513, &CommandBufferParser::parse_bind_index_buffer},
    KnownOpcode{514, &CommandBufferParser::parse_bind_shader_resource},
    KnownOpcode{515, &CommandBufferParser::parse_bind_shader_resource},
    KnownOpcode{516, &CommandBufferParser::parse_bind_shader_resource},
    KnownOpcode{517, &CommandBufferParser::parse_bind_shader_resource},
    KnownOpcode{768, &CommandBufferParser::parse_set_viewport},
    KnownOpcode{769, &CommandBufferParser::parse_set_scissor},
    KnownOpcode{1280, &CommandBufferParser::parse_copy_buffer},
    KnownOpcode{1281, &CommandBufferParser::parse_copy_buffer},
    KnownOpcode{1536, &CommandBufferParser::parse_barrier},
};

using tw::common::read_u32_le;

}  // namespace

std::optional<std::vector<ParsedCommand>> CommandBufferParser::parse(tw::common::span buffer) {
    last_error.clear();
    if (buffer.size < kCommandHeaderSize) {
        last_error = "Buffer too small for command header";
        return std::nullopt;
    }
    std::vector<ParsedCommand> commands;
    uint64_t offset = 0;
    // Stray bytes after the last complete header (fewer than 8) are ignored.
    while (buffer.size - offset >= kCommandHeaderSize) {
        std::optional<ParsedCommand> command = parse_command(buffer, offset);
        if (!command) return std::nullopt;
        const uint32_t opcode = command->opcode;
        const uint32_t size = command->size;
        commands.push_back(std::move(*command));
        if (opcode == kEndOfBufferOpcode) break;
        // parse_command guarantees offset + size <= buffer.size and size >= 8.
        offset += size;
    }
    return commands;
}

std::optional<ParsedCommand> CommandBufferParser::parse_command(tw::common::span buffer, uint64_t offset) {
    last_error.clear();
    if (offset > buffer.size || buffer.size - offset < kCommandHeaderSize) {
        last_error = "Buffer too small for command header at offset " + std::to_string(offset);
        return std::nullopt;
    }
    const uint8_t* header = buffer.data + offset;
    ParsedCommand command;
    command.opcode = read_u32_le(header);
    command.size = read_u32_le(header + 4);
    command.offset = offset;
    if (buffer.size - offset < command.size) {
        last_error = "Command extends beyond buffer at offset " + std::to_string(offset);
        return std::nullopt;
    }
    // A size below the header would make the next header overlap this one,
    // or with 0 never advance. Only the end marker may carry it: nothing follows it.
    if (command.size < kCommandHeaderSize && command.opcode != kEndOfBufferOpcode) {
        last_error = "Command size " + std::to_string(command.size) +
                     " is smaller than the 8-byte header at offset " + std::to_string(offset);
        return std::nullopt;
    }
    const uint32_t payload_size = command.size > kCommandHeaderSize ? command.size - kCommandHeaderSize : 0;
    if (payload_size > 0) command.data.assign(header + kCommandHeaderSize, header + command.size);
    for (const KnownOpcode& known : kKnownOpcodes) {
        if (known.opcode != command.opcode) continue;
        if (!(this->*known.check)(command.data.data(), payload_size, command)) return std::nullopt;
        break;
    }
    return command;
}

bool CommandBufferParser::require_payload(uint32_t payload_size, uint32_t minimum, const char* name) {
    if (payload_size >= minimum) return true;
    last_error = name;
    last_error += " command too small";
    return false;
}

bool CommandBufferParser::parse_draw_arrays(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, 16, "DRAW_ARRAYS");
}

bool CommandBufferParser::parse_draw_elements(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, 20, "DRAW_ELEMENTS");
}

bool CommandBufferParser::parse_dispatch(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, 12, "DISPATCH");
}

bool CommandBufferParser::parse_bind_vertex_buffer(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, 20, "BIND_VERTEX_BUFFER");
}

bool CommandBufferParser::parse_bind_index_buffer(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, 16, "BIND_INDEX_BUFFER");
}

bool CommandBufferParser::parse_bind_shader_resource(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, 16, "BIND_SHADER_RESOURCE");
}

bool CommandBufferParser::parse_set_viewport(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, 24, "SET_VIEWPORT");
}

bool CommandBufferParser::parse_set_scissor(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, 16, "SET_SCISSOR");
}

bool CommandBufferParser::parse_barrier(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, 8, "BARRIER");
}

bool CommandBufferParser::parse_copy_buffer(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, 20, "COPY_BUFFER");
}

bool CommandBufferParser::parse_copy_texture(const uint8_t*, uint32_t, ParsedCommand&) {
    return true;
}

}  // namespace gomra::nvn

/*
 * Cuts a recorded command buffer into commands in one forward walk. parse asks parse_command for
 * the command at an offset and moves on by the size that command declares, so each header's
 * position depends on all sizes before it and the first failure drops the whole result. Failures
 * are reported as an empty optional or false, with the reason in last_error. The checks for single
 * opcodes at the end apply the same payload test to a size supplied by the caller.
 */
#include "nvn/command_buffer.h"
#include "common/little_endian.h"

#include <array>
#include <utility>

namespace gomra::nvn {

namespace {

using tw::common::read_u32_le;

}  // namespace

// For a 20-byte buffer holding commands of 12 and 8 bytes, offset goes 0, 12, 20; then no bytes
// are left and both commands are returned.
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
        // Taken out before the move, so that nothing is read from a moved-from command.
        const uint32_t opcode = command->opcode;
        const uint32_t size = command->size;
        commands.push_back(std::move(*command));
        // The end marker stays in the list as its last command; the bytes behind it are not looked
        // at.
        if (opcode == kEndOfBufferOpcode) break;
        // parse_command guarantees offset + size <= buffer.size and size >= 8.
        offset += size;
    }
    return commands;
}

std::optional<ParsedCommand> CommandBufferParser::parse_command(tw::common::span buffer, uint64_t offset) {
    last_error.clear();
    // The offset is tested first because the unsigned subtraction would wrap for an offset past
    // the end and let it through.
    if (offset > buffer.size || buffer.size - offset < kCommandHeaderSize) {
        last_error = "Buffer too small for command header at offset " + std::to_string(offset);
        return std::nullopt;
    }
    const uint8_t* header = buffer.data + offset;
    ParsedCommand command;
    command.opcode = read_u32_le(header);
    command.size = read_u32_le(header + 4);
    command.offset = offset;
    // Comparing with the bytes left avoids a sum that could overflow. With 20 bytes and offset 12,
    // 8 are left: a size of 8 fits, 9 fails.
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
    // An end marker may declare 0 to 7 bytes, for which the subtraction would wrap; it counts as
    // having no payload. A size of 24 gives 16.
    const uint32_t payload_size = command.size > kCommandHeaderSize ? command.size - kCommandHeaderSize : 0;
    if (payload_size > 0) command.data.assign(header + kCommandHeaderSize, header + command.size);
    // An opcode without a rule passes with whatever payload it has.
    if (const CommandRule* rule = find_command_rule(command.opcode)) {
        if (!require_payload(payload_size, *rule)) return std::nullopt;
    }
    return command;
}

// Success leaves last_error untouched, so a message from an earlier failure can still be there.
bool CommandBufferParser::require_payload(uint32_t payload_size, const CommandRule& rule) {
    if (payload_size >= rule.minimum_payload) return true;
    last_error = rule.name;
    last_error += " command too small";
    return false;
}

// This check and those below use the rule of a fixed kind, not the opcode of the command passed
// in, so the caller has to pick the matching one. The payload bytes are not read.
bool CommandBufferParser::parse_draw_arrays(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, command_rule(CommandKind::DrawArrays));
}

bool CommandBufferParser::parse_draw_elements(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, command_rule(CommandKind::DrawElements));
}

bool CommandBufferParser::parse_dispatch(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, command_rule(CommandKind::Dispatch));
}

bool CommandBufferParser::parse_bind_vertex_buffer(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, command_rule(CommandKind::BindVertexBuffer));
}

bool CommandBufferParser::parse_bind_index_buffer(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, command_rule(CommandKind::BindIndexBuffer));
}

bool CommandBufferParser::parse_bind_shader_resource(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, command_rule(CommandKind::BindShaderResource));
}

bool CommandBufferParser::parse_set_viewport(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, command_rule(CommandKind::SetViewport));
}

bool CommandBufferParser::parse_set_scissor(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, command_rule(CommandKind::SetScissor));
}

bool CommandBufferParser::parse_barrier(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, command_rule(CommandKind::Barrier));
}

bool CommandBufferParser::parse_copy_buffer(const uint8_t*, uint32_t payload_size, ParsedCommand&) {
    return require_payload(payload_size, command_rule(CommandKind::CopyBuffer));
}

// No minimum applies here, so any size passes.
bool CommandBufferParser::parse_copy_texture(const uint8_t*, uint32_t, ParsedCommand&) {
    return true;
}

}  // namespace gomra::nvn

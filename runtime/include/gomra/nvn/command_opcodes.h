#pragma once

// Recorded NVN commands: the opcodes whose payload has a minimum size, that
// size, and the name a failure gives. The generator's command parser checks
// payloads against this list, its replay stage picks the replayed opcodes
// from it, and the payload layouts below are held to its sizes, so the three
// cannot drift apart. Plain C++17 with no other include, so that the
// generator can use it without the rest of the runtime.

#include <cstddef>
#include <cstdint>

namespace gomra::nvn {

enum class CommandKind : uint8_t {
    DrawArrays,
    DrawElements,
    Dispatch,
    BindVertexBuffer,
    BindIndexBuffer,
    BindShaderResource,
    SetViewport,
    SetScissor,
    CopyBuffer,
    Barrier,
};

struct CommandRule {
    CommandKind kind;
    uint32_t first_opcode;  // the opcodes first_opcode..last_opcode share the rule
    uint32_t last_opcode;
    uint32_t minimum_payload;  // bytes after the 8-byte header
    const char* name;
};

// In the order of CommandKind; every opcode not listed takes any payload.
inline constexpr CommandRule kCommandRules[] = {
    {CommandKind::DrawArrays, 256, 257, 16, "DRAW_ARRAYS"},
    {CommandKind::DrawElements, 258, 259, 20, "DRAW_ELEMENTS"},
    {CommandKind::Dispatch, 272, 273, 12, "DISPATCH"},
    {CommandKind::BindVertexBuffer, 512, 512, 20, "BIND_VERTEX_BUFFER"},
    {CommandKind::BindIndexBuffer, 513, 513, 16, "BIND_INDEX_BUFFER"},
    {CommandKind::BindShaderResource, 514, 517, 16, "BIND_SHADER_RESOURCE"},
    {CommandKind::SetViewport, 768, 768, 24, "SET_VIEWPORT"},
    {CommandKind::SetScissor, 769, 769, 16, "SET_SCISSOR"},
    {CommandKind::CopyBuffer, 1280, 1281, 20, "COPY_BUFFER"},
    {CommandKind::Barrier, 1536, 1536, 8, "BARRIER"},
};

inline constexpr std::size_t kCommandRuleCount = sizeof kCommandRules / sizeof kCommandRules[0];

constexpr const CommandRule& command_rule(CommandKind kind) { return kCommandRules[static_cast<std::size_t>(kind)]; }

// The rule of an opcode, or null when it has none.
constexpr const CommandRule* find_command_rule(uint32_t opcode) {
    for (const CommandRule& rule : kCommandRules) {
        if (opcode >= rule.first_opcode && opcode <= rule.last_opcode) return &rule;
    }
    return nullptr;
}

constexpr bool command_rules_in_kind_order() {
    for (std::size_t index = 0; index < kCommandRuleCount; ++index) {
        if (static_cast<std::size_t>(kCommandRules[index].kind) != index) return false;
    }
    return true;
}
static_assert(command_rules_in_kind_order(), "command_rule() indexes the list by kind");

// The commands that replay code turns into Vulkan calls.
inline constexpr uint32_t kOpcodeDrawArrays = command_rule(CommandKind::DrawArrays).first_opcode;
inline constexpr uint32_t kOpcodeSetViewport = command_rule(CommandKind::SetViewport).first_opcode;
inline constexpr uint32_t kOpcodeSetScissor = command_rule(CommandKind::SetScissor).first_opcode;

// Opcode that ends a buffer; it is kept in the result and parsing stops after it.
inline constexpr uint32_t kEndOfBufferOpcode = 0xFFFFFFFFu;

}  // namespace gomra::nvn

#pragma once

// The part of the NVN layer that generated replay sources ("nvn_replay_N.cpp")
// compile against. Kept to C++17 so that replay sources build with -std=c++17.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <vulkan/vulkan.h>

#include "gomra/nvn/command_opcodes.h"
#include "gomra/nvn/resource_manager.h"

namespace gomra::nvn {

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "recorded payloads are little-endian and are copied into the layouts byte for byte");
#endif

// Payload of kOpcodeSetViewport; the fields go to the VkViewport members of the same names.
struct CmdSetViewport {
    float x;
    float y;
    float width;
    float height;
    float min_depth;
    float max_depth;
};

// Payload of kOpcodeSetScissor; x and y go to VkRect2D::offset, width and height to extent.
struct CmdSetScissor {
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
};

// Payload of kOpcodeDrawArrays, passed to vkCmdDraw in field order.
struct CmdDrawArrays {
    uint32_t vertex_count;
    uint32_t instance_count;
    uint32_t first_vertex;
    uint32_t first_instance;
};

// A layout may not be larger than the minimum payload that the parser
// guarantees for its opcode, or a replayed command would read past its payload.
static_assert(sizeof(CmdSetViewport) <= command_rule(CommandKind::SetViewport).minimum_payload,
              "SET_VIEWPORT layout larger than the smallest payload the parser accepts");
static_assert(sizeof(CmdSetScissor) <= command_rule(CommandKind::SetScissor).minimum_payload,
              "SET_SCISSOR layout larger than the smallest payload the parser accepts");
static_assert(sizeof(CmdDrawArrays) <= command_rule(CommandKind::DrawArrays).minimum_payload,
              "DRAW_ARRAYS layout larger than the smallest payload the parser accepts");

// A payload read as its layout: data() yields a real, suitably aligned
// Layout object, so replay code may use it as one without reinterpreting bytes.
template <typename Layout>
struct ReplayPayload {
    static_assert(std::is_trivially_copyable<Layout>::value, "payload layouts are plain data");
    Layout value;
    const Layout* data() const noexcept { return &value; }
};

// One recorded command as a replay block sees it, named `cmd` in generated code.
template <typename Layout>
struct ReplayCommand {
    uint32_t opcode;
    uint32_t size;    // size field as recorded, header included
    uint64_t offset;  // offset of the command in its recorded buffer
    ReplayPayload<Layout> data;
};

// Builds a command from its recorded payload bytes, which generated code
// embeds as a braced list. Bytes past the layout belong to fields the replay
// does not use; fewer bytes than the layout fail to compile.
template <typename Layout, std::size_t PayloadSize>
ReplayCommand<Layout> replay_command(uint32_t opcode, uint32_t size, uint64_t offset,
                                     const unsigned char (&payload)[PayloadSize]) noexcept {
    static_assert(PayloadSize >= sizeof(Layout), "recorded payload is smaller than its layout");
    ReplayCommand<Layout> command{opcode, size, offset, {}};
    std::memcpy(&command.data.value, payload, sizeof(Layout));
    return command;
}

// Records replayed commands into one Vulkan command buffer.
class CommandBufferTranslator {
public:
    CommandBufferTranslator(VkDevice device, VkCommandBuffer command_buffer, ResourceManager& resource_manager) noexcept;
    CommandBufferTranslator(const CommandBufferTranslator&) = delete;
    CommandBufferTranslator& operator=(const CommandBufferTranslator&) = delete;

    // Starts recording (vkBeginCommandBuffer, one-time submit). False when
    // there is no device or command buffer, when recording already started,
    // or when Vulkan refuses; the replay must then stop.
    bool begin_command_buffer() noexcept;

    // Ends the recording that begin_command_buffer started (vkEndCommandBuffer).
    // False when nothing was being recorded or Vulkan reports a failure.
    bool end_command_buffer() noexcept;

    bool is_recording() const noexcept { return recording_; }
    VkDevice device() const noexcept { return device_; }
    VkCommandBuffer command_buffer() const noexcept { return command_buffer_; }
    ResourceManager& resource_manager() const noexcept { return resource_manager_; }

private:
    VkDevice device_;
    VkCommandBuffer command_buffer_;
    ResourceManager& resource_manager_;
    bool recording_ = false;
};

}  // namespace gomra::nvn

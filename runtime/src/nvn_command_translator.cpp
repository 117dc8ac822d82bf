/*
 * Brackets the recording of one Vulkan command buffer: a begin that succeeds sets recording_, and
 * an end is accepted only while that flag is set, so a second begin without an end in between
 * returns false.
 */
#include "gomra/nvn/command_translator.h"

namespace gomra::nvn {

CommandBufferTranslator::CommandBufferTranslator(VkDevice device, VkCommandBuffer command_buffer,
                                                 ResourceManager& resource_manager) noexcept
    : device_(device), command_buffer_(command_buffer), resource_manager_(resource_manager) {}

bool CommandBufferTranslator::begin_command_buffer() noexcept {
    if (device_ == VK_NULL_HANDLE || command_buffer_ == VK_NULL_HANDLE || recording_) return false;
    VkCommandBufferBeginInfo begin_info{};
    begin_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // A replay records the buffer once for one submission.
    begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(command_buffer_, &begin_info) != VK_SUCCESS) return false;
    recording_ = true;
    return true;
}

bool CommandBufferTranslator::end_command_buffer() noexcept {
    if (!recording_) return false;
    // Cleared before the Vulkan call, so after a failed end the next end returns false without
    // reaching Vulkan.
    recording_ = false;
    return vkEndCommandBuffer(command_buffer_) == VK_SUCCESS;
}

}  // namespace gomra::nvn

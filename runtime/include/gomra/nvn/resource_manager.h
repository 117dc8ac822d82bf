#pragma once

#include <vulkan/vulkan.h>

namespace gomra::nvn {

// Owns nothing yet but the device that replayed command buffers record
// against. Generated replay code relies only on get_device().
class ResourceManager {
public:
    explicit ResourceManager(VkDevice device) noexcept : device_(device) {}
    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

    // The device handed first to every CommandBufferTranslator.
    VkDevice get_device() const noexcept { return device_; }

private:
    VkDevice device_;
};

}  // namespace gomra::nvn

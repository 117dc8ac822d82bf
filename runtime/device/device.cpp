/*
 * Runs SPIR-V compute dispatches and offscreen draws on a Vulkan device and copies the results
 * back into host vectors. Context::create builds the long-lived objects and keeps them in State;
 * dispatch and render each record one command buffer, submit it and block on a fence before they
 * read mapped memory. What a single call creates is registered with a local Scope, which releases
 * it on any return path. Recording must begin before create_descriptors, because that function
 * records the texture uploads into the same command buffer. Failures travel up as false plus an
 * error text, while validation errors gather separately in State.
 */
#include "halvarn/device.h"

#include <cstring>
#include <utility>

namespace halvarn::device {

// A null handle means "not created yet", which is how the destructor copes with a create that
// stopped halfway. The validation callback holds a raw pointer to this object, so it must not move
// in memory; Context keeps it behind a unique_ptr.
struct Context::State {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    // Cached when the device is chosen, so that find_memory need not query the driver for each
    // allocation.
    VkPhysicalDeviceMemoryProperties memory{};
    std::vector<std::string> errors;
    std::string name;
};

namespace {

using State = Context::State;

VKAPI_ATTR VkBool32 VKAPI_CALL on_validation_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                     VkDebugUtilsMessageTypeFlagsEXT,
                                                     const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    // Warnings are delivered too, since create subscribes to them, but they are dropped here; only
    // errors are recorded.
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        static_cast<State*>(user)->errors.emplace_back(data->pMessage != nullptr ? data->pMessage : "(no message)");
    }
    // VK_FALSE lets the Vulkan call that triggered the message carry on.
    return VK_FALSE;
}

// For example, failed("vkCreateDevice", result) with result -3 gives "vkCreateDevice failed
// (VkResult -3)".
std::string failed(const char* what, VkResult result) {
    return std::string(what) + " failed (VkResult " + std::to_string(static_cast<int>(result)) + ")";
}

// Everything one call creates, destroyed in reverse order when it ends,
// whichever way it ends.
class Scope {
public:
    explicit Scope(VkDevice device) : device_(device) {}
    ~Scope() {
        // Later objects are built on earlier ones, such as a view on its image or a framebuffer on
        // its render pass, so the newest has to go first.
        for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) (*it)();
    }
    // A copy would hold the same cleanups and destroy each handle a second time.
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // Call this right after a creation has succeeded, and capture handles by value: the cleanup
    // runs when the Scope ends, by which time the caller's local variables may be gone.
    template <typename Cleanup>
    void on_exit(Cleanup cleanup) { cleanups_.emplace_back(std::move(cleanup)); }
    VkDevice device() const { return device_; }

private:
    VkDevice device_;
    std::vector<std::function<void()>> cleanups_;
};

// Plain handles without ownership: the Scope passed to create_buffer destroys them, so a Buffer
// must not be used beyond that Scope. `size` is the requested size, not the possibly larger
// allocation, and serves as the descriptor range.
struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    VkDeviceSize size = 0;
};

// Bit n of type_bits says that memory type n is allowed for the resource. The first allowed type
// with all wanted flags wins: with type_bits 0b0110, wanted flags 6, type 1 having flags 1 and
// type 2 flags 7, the index is 2. Wanted flags of 0 accept any allowed type. On failure the index
// is left untouched.
bool find_memory(const State& state, uint32_t type_bits, VkMemoryPropertyFlags wanted, uint32_t& index) {
    for (uint32_t type = 0; type < state.memory.memoryTypeCount; ++type) {
        if ((type_bits & (1u << type)) && (state.memory.memoryTypes[type].propertyFlags & wanted) == wanted) {
            index = type;
            return true;
        }
    }
    return false;
}

bool allocate(const State& state, Scope& scope, const VkMemoryRequirements& requirements, VkMemoryPropertyFlags wanted,
              VkDeviceMemory& memory, std::string& error) {
    VkMemoryAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    info.allocationSize = requirements.size;
    if (!find_memory(state, requirements.memoryTypeBits, wanted, info.memoryTypeIndex)) {
        error = "no suitable memory type";
        return false;
    }
    const VkResult result = vkAllocateMemory(state.device, &info, nullptr, &memory);
    if (result != VK_SUCCESS) {
        error = failed("vkAllocateMemory", result);
        return false;
    }
    VkDevice device = state.device;
    // Registered after the cleanup of the buffer or image it backs, so the memory is freed first.
    // Vulkan permits this as long as the resource is merely destroyed afterwards.
    scope.on_exit([device, memory] { vkFreeMemory(device, memory, nullptr); });
    return true;
}

// Host-visible, coherent and mapped: small buffers that the host fills and reads.
bool create_buffer(const State& state, Scope& scope, VkDeviceSize size, VkBufferUsageFlags usage, Buffer& buffer,
                   std::string& error) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult result = vkCreateBuffer(state.device, &info, nullptr, &buffer.buffer);
    if (result != VK_SUCCESS) {
        error = failed("vkCreateBuffer", result);
        return false;
    }
    VkDevice device = state.device;
    VkBuffer handle = buffer.buffer;
    scope.on_exit([device, handle] { vkDestroyBuffer(device, handle, nullptr); });
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(state.device, buffer.buffer, &requirements);
    // Coherent memory spares the callers explicit flushes and invalidates around their memcpy
    // calls.
    if (!allocate(state, scope, requirements, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                  buffer.memory, error)) {
        return false;
    }
    vkBindBufferMemory(state.device, buffer.buffer, buffer.memory, 0);
    // The mapping stays for the buffer's whole life; freeing the memory ends it, so no unmap is
    // registered.
    result = vkMapMemory(state.device, buffer.memory, 0, VK_WHOLE_SIZE, 0, &buffer.mapped);
    if (result != VK_SUCCESS) {
        error = failed("vkMapMemory", result);
        return false;
    }
    // Fresh memory has undefined contents. Callers may copy in less than the full size, and the
    // shader then reads zeros in the rest.
    std::memset(buffer.mapped, 0, size);
    buffer.size = size;
    return true;
}

bool create_shader(const State& state, Scope& scope, const std::vector<uint32_t>& words, VkShaderModule& module,
                   std::string& error) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // The size is given in bytes: 5 words make 20.
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    const VkResult result = vkCreateShaderModule(state.device, &info, nullptr, &module);
    if (result != VK_SUCCESS) {
        error = failed("vkCreateShaderModule", result);
        return false;
    }
    VkDevice device = state.device;
    scope.on_exit([device, module] { vkDestroyShaderModule(device, module, nullptr); });
    return true;
}

// The backing memory is not kept here because nothing needs it after binding; the Scope frees it.
struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};

bool create_image(const State& state, Scope& scope, uint32_t width, uint32_t height, VkImageUsageFlags usage, Image& image,
                  std::string& error) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    // Optimal tiling has a layout private to the driver, so the host never maps these images:
    // texels enter through a staging buffer and pixels leave through a readback buffer.
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult result = vkCreateImage(state.device, &info, nullptr, &image.image);
    if (result != VK_SUCCESS) {
        error = failed("vkCreateImage", result);
        return false;
    }
    VkDevice device = state.device;
    VkImage handle = image.image;
    scope.on_exit([device, handle] { vkDestroyImage(device, handle, nullptr); });
    VkMemoryRequirements requirements;
    vkGetImageMemoryRequirements(state.device, image.image, &requirements);
    VkDeviceMemory memory;
    // Prefers device-local memory but falls back to any type the image allows, whether the first
    // attempt found no type or the allocation itself failed.
    if (!allocate(state, scope, requirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, memory, error) &&
        !allocate(state, scope, requirements, 0, memory, error)) {
        return false;
    }
    vkBindImageMemory(state.device, image.image, memory, 0);
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = image.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = VK_FORMAT_R8G8B8A8_UNORM;
    // Colour aspect, one mip level from 0 and one layer from 0, which is all the image has.
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    result = vkCreateImageView(state.device, &view, nullptr, &image.view);
    if (result != VK_SUCCESS) {
        error = failed("vkCreateImageView", result);
        return false;
    }
    VkImageView view_handle = image.view;
    scope.on_exit([device, view_handle] { vkDestroyImageView(device, view_handle, nullptr); });
    return true;
}

// Records a layout change together with the memory dependency around it: writes named by the
// source access and stage are finished and visible before the destination stage touches the image.
void transition(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags source_access,
                VkAccessFlags destination_access, VkPipelineStageFlags source_stage, VkPipelineStageFlags destination_stage) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = source_access;
    barrier.dstAccessMask = destination_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    // Everything runs on one queue family, so no ownership transfer takes place.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(commands, source_stage, destination_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Descriptor layout, pool, set, and the resources behind every binding:
// constant and storage buffers (always made, bound when named) and textures.
struct Descriptors {
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    // Stays null when there are no bindings; dispatch and render test for that before binding the
    // set.
    VkDescriptorSet set = VK_NULL_HANDLE;
    Buffer constants;
    // Shader-visible storage. dispatch fills it beforehand and reads it back; render leaves it
    // zeroed and does not return it.
    Buffer global;
};

bool create_descriptors(const State& state, Scope& scope, const std::vector<Binding>& bindings, VkShaderStageFlags stages,
                        const std::array<Texture, 4>* textures, VkCommandBuffer upload_commands,
                        Descriptors& descriptors, std::string& error) {
    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
    std::vector<VkDescriptorPoolSize> pool_sizes;
    // Indexed by the numeric value of BindingKind, so the order here has to match that
    // enumeration.
    static constexpr VkDescriptorType kTypes[] = {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                                  VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
    for (const Binding& binding : bindings) {
        const VkDescriptorType type = kTypes[static_cast<size_t>(binding.kind)];
        layout_bindings.push_back({binding.binding, type, 1, stages, nullptr});
        // One entry per binding even when a type repeats; Vulkan adds up the entries of the same
        // type.
        pool_sizes.push_back({type, 1});
    }
    VkDevice device = state.device;
    VkDescriptorSetLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    layout_info.bindingCount = static_cast<uint32_t>(layout_bindings.size());
    layout_info.pBindings = layout_bindings.data();
    // Made even for zero bindings, because the pipeline layout below refers to exactly one set
    // layout.
    VkResult result = vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &descriptors.layout);
    if (result != VK_SUCCESS) {
        error = failed("vkCreateDescriptorSetLayout", result);
        return false;
    }
    VkDescriptorSetLayout layout = descriptors.layout;
    scope.on_exit([device, layout] { vkDestroyDescriptorSetLayout(device, layout, nullptr); });
    VkPipelineLayoutCreateInfo pipeline_layout_info{};
    pipeline_layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pipeline_layout_info.setLayoutCount = 1;
    pipeline_layout_info.pSetLayouts = &descriptors.layout;
    result = vkCreatePipelineLayout(device, &pipeline_layout_info, nullptr, &descriptors.pipeline_layout);
    if (result != VK_SUCCESS) {
        error = failed("vkCreatePipelineLayout", result);
        return false;
    }
    VkPipelineLayout pipeline_layout = descriptors.pipeline_layout;
    scope.on_exit([device, pipeline_layout] { vkDestroyPipelineLayout(device, pipeline_layout, nullptr); });

    // Made regardless of the bindings, since the callers copy into the mapped memory without
    // checking whether a shader uses it. They may do so after this function returns, as the GPU
    // reads nothing before submission.
    if (!create_buffer(state, scope, kConstantBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, descriptors.constants, error) ||
        !create_buffer(state, scope, kGlobalBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, descriptors.global, error)) {
        return false;
    }
    // With nothing to bind, no pool or set is needed, and descriptors.set keeps its null handle.
    if (bindings.empty()) return true;

    VkDescriptorPoolCreateInfo pool_info{};

    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = static_cast<uint32_t>(pool_sizes.size());
    pool_info.pPoolSizes = pool_sizes.data();
    VkDescriptorPool pool;
    result = vkCreateDescriptorPool(device, &pool_info, nullptr, &pool);
    if (result != VK_SUCCESS) {
        error = failed("vkCreateDescriptorPool", result);
        return false;
    }
    // Destroying the pool also frees the set allocated from it, so the set needs no cleanup of its
    // own.
    scope.on_exit([device, pool] { vkDestroyDescriptorPool(device, pool, nullptr); });
    VkDescriptorSetAllocateInfo allocate_info{};
    allocate_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate_info.descriptorPool = pool;
    allocate_info.descriptorSetCount = 1;
    allocate_info.pSetLayouts = &descriptors.layout;
    result = vkAllocateDescriptorSets(device, &allocate_info, &descriptors.set);
    if (result != VK_SUCCESS) {
        error = failed("vkAllocateDescriptorSets", result);
        return false;
    }

    VkSamplerCreateInfo sampler_info{};

    sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // Nearest filtering returns stored texels without blending neighbours, and coordinates outside
    // the texture take the edge texel. The one sampler is shared by all texture bindings.
    sampler_info.magFilter = VK_FILTER_NEAREST;
    sampler_info.minFilter = VK_FILTER_NEAREST;
    sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkSampler sampler;
    result = vkCreateSampler(device, &sampler_info, nullptr, &sampler);
    if (result != VK_SUCCESS) {
        error = failed("vkCreateSampler", result);
        return false;
    }
    scope.on_exit([device, sampler] { vkDestroySampler(device, sampler, nullptr); });

    // Sized in full up front because each write keeps a pointer to its element until
    // vkUpdateDescriptorSets. Growing the vectors inside the loop could move the elements and
    // leave those pointers dangling.
    std::vector<VkDescriptorBufferInfo> buffer_infos(bindings.size());
    std::vector<VkDescriptorImageInfo> image_infos(bindings.size());
    std::vector<VkWriteDescriptorSet> writes;
    for (size_t index = 0; index < bindings.size(); ++index) {
        const Binding& binding = bindings[index];
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = descriptors.set;
        write.dstBinding = binding.binding;
        write.descriptorCount = 1;
        write.descriptorType = kTypes[static_cast<size_t>(binding.kind)];
        if (binding.kind == BindingKind::CombinedImageSampler) {
            // A unit without an image gets one transparent black texel.
            const uint32_t unit = binding.binding - kFirstTextureBinding;
            Texture fallback{1, 1, {0}};
            // The fallback covers three cases: no texture array at all (dispatch passes null), a
            // unit outside 0-3, and a texture of width 0. A binding below kFirstTextureBinding
            // wraps to a huge unsigned unit and so ends up in the second case.
            const Texture& texture = textures != nullptr && unit < 4 && (*textures)[unit].width != 0 ? (*textures)[unit] : fallback;
            Image image;
            if (!create_image(state, scope, texture.width, texture.height,
                              VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, image, error)) {
                return false;
            }
            Buffer staging;
            if (!create_buffer(state, scope, texture.texels.size() * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, staging, error)) {
                return false;
            }
            // The texels are copied now, so neither the fallback nor the caller's texture needs to
            // outlive this iteration. The staging buffer itself must last until the GPU has run
            // the copy, which the Scope ensures.
            std::memcpy(staging.mapped, texture.texels.data(), texture.texels.size() * 4);
            // Starting from the undefined layout discards old contents, which is fine for a new
            // image, and there is no earlier access to wait for.
            transition(upload_commands, image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                       VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
            // Row length and image height stay 0, which means the rows in the buffer are tightly
            // packed.
            VkBufferImageCopy copy{};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {texture.width, texture.height, 1};
            vkCmdCopyBufferToImage(upload_commands, staging.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
            // The destination covers all stages because the same code serves both compute and
            // graphics pipelines.
            transition(upload_commands, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
            // The layout given here must be the one the image is in when the shader runs, that is,
            // the target of the transition just recorded.
            image_infos[index] = {sampler, image.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            write.pImageInfo = &image_infos[index];
        } else {
            const Buffer& buffer = binding.kind == BindingKind::UniformBuffer ? descriptors.constants : descriptors.global;
            buffer_infos[index] = {buffer.buffer, 0, buffer.size};
            write.pBufferInfo = &buffer_infos[index];
        }
        writes.push_back(write);
    }
    // The info structures are read during this call, so the local vectors may go out of scope
    // afterwards.
    vkUpdateDescriptorSets(device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    return true;
}

bool begin_commands(const State& state, Scope& scope, VkCommandBuffer& commands, std::string& error) {
    VkCommandBufferAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    info.commandPool = state.pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkResult result = vkAllocateCommandBuffers(state.device, &info, &commands);
    if (result != VK_SUCCESS) {
        error = failed("vkAllocateCommandBuffers", result);
        return false;
    }
    VkDevice device = state.device;
    VkCommandPool pool = state.pool;
    VkCommandBuffer handle = commands;
    // Both callers run begin_commands first, so this cleanup runs last, after the objects recorded
    // in the command buffer are gone. That is allowed because by then the buffer is no longer
    // executing.
    scope.on_exit([device, pool, handle] { vkFreeCommandBuffers(device, pool, 1, &handle); });
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // Each call records a fresh command buffer and submits it at most once.
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    result = vkBeginCommandBuffer(commands, &begin);
    if (result != VK_SUCCESS) {
        error = failed("vkBeginCommandBuffer", result);
        return false;
    }
    return true;
}

// Ends recording, so nothing can be added to the command buffer after this call.
bool submit_and_wait(const State& state, Scope& scope, VkCommandBuffer commands, std::string& error) {
    VkResult result = vkEndCommandBuffer(commands);
    if (result != VK_SUCCESS) {
        error = failed("vkEndCommandBuffer", result);
        return false;
    }
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence;
    result = vkCreateFence(state.device, &fence_info, nullptr, &fence);
    if (result != VK_SUCCESS) {
        error = failed("vkCreateFence", result);
        return false;
    }
    VkDevice device = state.device;
    scope.on_exit([device, fence] { vkDestroyFence(device, fence, nullptr); });
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    result = vkQueueSubmit(state.queue, 1, &submit, fence);
    if (result != VK_SUCCESS) {
        error = failed("vkQueueSubmit", result);
        return false;
    }
    // The wait has no practical time limit, and success means the GPU is finished. Both callers
    // depend on that: they read mapped memory next, and then their Scope destroys the objects the
    // commands used.
    result = vkWaitForFences(state.device, 1, &fence, VK_TRUE, UINT64_MAX);
    if (result != VK_SUCCESS) {
        error = failed("vkWaitForFences", result);
        return false;
    }
    return true;
}

}  // namespace

Context::Context(std::unique_ptr<State> state) : state_(std::move(state)) {}

Context::~Context() {
    // Teardown runs from the device's children up to the instance. Each step checks its handle, so
    // this also cleans up after a create that failed at any point.
    State& state = *state_;
    if (state.device != VK_NULL_HANDLE) {
        // Destroying the pool or device while work is still running is not allowed.
        vkDeviceWaitIdle(state.device);
        if (state.pool != VK_NULL_HANDLE) vkDestroyCommandPool(state.device, state.pool, nullptr);
        vkDestroyDevice(state.device, nullptr);
    }
    // The messenger outlives the device, so errors reported while the device is destroyed still
    // reach the list in State, which is alive until this destructor body ends.
    if (state.messenger != VK_NULL_HANDLE) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(state.instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy != nullptr) destroy(state.instance, state.messenger, nullptr);
    }
    if (state.instance != VK_NULL_HANDLE) vkDestroyInstance(state.instance, nullptr);
}

// Returns the live list, not a snapshot: later calls can append to it, and nothing here clears it.
const std::vector<std::string>& Context::validation_errors() const { return state_->errors; }
std::string Context::device_name() const { return state_->name; }

std::unique_ptr<Context> Context::create(bool validation, std::string& error) {
    auto state = std::make_unique<State>();
    // The context owns what is created from here on, so every early return cleans up.
    std::unique_ptr<Context> context(new Context(std::move(state)));
    State& s = *context->state_;

    VkApplicationInfo application{};

    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "halvarn";
    application.apiVersion = VK_API_VERSION_1_1;
    const char* layer = "VK_LAYER_KHRONOS_validation";
    const char* extension = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &application;
    // Validation is opt-in and strict: when it is asked for but the layer is missing, creation
    // fails instead of going on without checks.
    if (validation) {
        uint32_t count = 0;
        // The usual two-step query: the first call yields the count, the second fills a vector of
        // that size.
        vkEnumerateInstanceLayerProperties(&count, nullptr);
        std::vector<VkLayerProperties> layers(count);
        vkEnumerateInstanceLayerProperties(&count, layers.data());
        bool found = false;
        for (const VkLayerProperties& properties : layers) found = found || std::strcmp(properties.layerName, layer) == 0;
        if (!found) {
            error = "the Khronos validation layer is not installed (Debian: vulkan-validationlayers)";
            return nullptr;
        }
        instance_info.enabledLayerCount = 1;
        instance_info.ppEnabledLayerNames = &layer;
        instance_info.enabledExtensionCount = 1;
        instance_info.ppEnabledExtensionNames = &extension;
    }
    VkResult result = vkCreateInstance(&instance_info, nullptr, &s.instance);
    if (result != VK_SUCCESS) {
        error = failed("vkCreateInstance", result);
        return nullptr;
    }
    if (validation) {
        VkDebugUtilsMessengerCreateInfoEXT messenger{};
        messenger.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        messenger.messageSeverity =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
        messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
        messenger.pfnUserCallback = on_validation_message;
        // Points at the heap object owned by the context, so the address stays valid when the
        // unique_ptr is handed to the caller.
        messenger.pUserData = &s;
        // Extension functions are not exported directly and have to be looked up through the
        // instance, which gives null when the extension is unavailable.
        auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(s.instance, "vkCreateDebugUtilsMessengerEXT"));
        if (create_messenger == nullptr || create_messenger(s.instance, &messenger, nullptr, &s.messenger) != VK_SUCCESS) {
            error = "the validation layer's message callback could not be installed";
            return nullptr;
        }
    }

    uint32_t device_count = 0;
    vkEnumeratePhysicalDevices(s.instance, &device_count, nullptr);
    std::vector<VkPhysicalDevice> devices(device_count);
    vkEnumeratePhysicalDevices(s.instance, &device_count, devices.data());
    for (VkPhysicalDevice candidate : devices) {
        uint32_t family_count = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &family_count, nullptr);
        std::vector<VkQueueFamilyProperties> families(family_count);
        vkGetPhysicalDeviceQueueFamilyProperties(candidate, &family_count, families.data());
        for (uint32_t family = 0; family < family_count; ++family) {
            // One queue serves both dispatch and render, so a single family has to offer both
            // abilities. Such a family also supports the transfer commands used for uploads and
            // readback.
            const VkQueueFlags needed = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
            // The null check makes the first match stick: the loops run on, but later devices and
            // families no longer replace the choice.
            if ((families[family].queueFlags & needed) == needed && s.physical == VK_NULL_HANDLE) {
                s.physical = candidate;
                s.queue_family = family;
            }
        }
    }
    if (s.physical == VK_NULL_HANDLE) {
        error = "no Vulkan device with a graphics and compute queue (Debian: mesa-vulkan-drivers provides lavapipe)";
        return nullptr;
    }
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(s.physical, &properties);
    s.name = properties.deviceName;
    vkGetPhysicalDeviceMemoryProperties(s.physical, &s.memory);
    VkPhysicalDeviceFeatures supported;
    vkGetPhysicalDeviceFeatures(s.physical, &supported);
    // Translated vertex and fragment shaders may store to global memory.
    VkPhysicalDeviceFeatures enabled{};
    // Recorded draws may reach past the vertices the frame provides.
    enabled.robustBufferAccess = supported.robustBufferAccess;
    // Each feature is copied from what the device supports rather than requested outright, because
    // vkCreateDevice fails when an unsupported feature is enabled.
    enabled.fragmentStoresAndAtomics = supported.fragmentStoresAndAtomics;
    enabled.vertexPipelineStoresAndAtomics = supported.vertexPipelineStoresAndAtomics;

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = s.queue_family;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.pEnabledFeatures = &enabled;
    result = vkCreateDevice(s.physical, &device_info, nullptr, &s.device);
    if (result != VK_SUCCESS) {
        error = failed("vkCreateDevice", result);
        return nullptr;
    }
    vkGetDeviceQueue(s.device, s.queue_family, 0, &s.queue);
    // No flags are set, so single command buffers from this pool cannot be reset; begin_commands
    // allocates a new one for each call instead.
    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool_info.queueFamilyIndex = s.queue_family;
    result = vkCreateCommandPool(s.device, &pool_info, nullptr, &s.pool);
    if (result != VK_SUCCESS) {
        error = failed("vkCreateCommandPool", result);
        return nullptr;
    }
    return context;
}

// `global` is both input and output. Its words are copied in, up to kGlobalBytes, with zeros after
// them, and on success it is resized to the whole buffer: a vector of 3 words comes back with
// kGlobalBytes / 4 words. On failure it is left unchanged.
bool Context::dispatch(const std::vector<uint32_t>& spirv, const std::vector<Binding>& bindings,
                       const std::vector<uint32_t>& constants, std::vector<uint32_t>& global,
                       std::array<uint32_t, 3> groups, std::string& error) {
    const State& state = *state_;
    Scope scope(state.device);
    VkCommandBuffer commands;
    // Must come before create_descriptors, which may record image uploads and needs an open
    // command buffer.
    if (!begin_commands(state, scope, commands, error)) return false;
    Descriptors descriptors;
    if (!create_descriptors(state, scope, bindings, VK_SHADER_STAGE_COMPUTE_BIT, nullptr, commands, descriptors, error)) {
        return false;
    }
    // The minimum guards the fixed-size mapping: excess input words are cut off.
    std::memcpy(descriptors.constants.mapped, constants.data(), std::min<size_t>(constants.size() * 4, kConstantBytes));
    std::memcpy(descriptors.global.mapped, global.data(), std::min<size_t>(global.size() * 4, kGlobalBytes));
    VkShaderModule module;
    if (!create_shader(state, scope, spirv, module, error)) return false;
    VkComputePipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    // The shader's entry point has to be called "main".
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                           module, "main", nullptr};
    pipeline_info.layout = descriptors.pipeline_layout;
    VkPipeline pipeline;
    VkResult result = vkCreateComputePipelines(state.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline);
    if (result != VK_SUCCESS) {
        error = failed("vkCreateComputePipelines", result);
        return false;
    }
    VkDevice device = state.device;
    scope.on_exit([device, pipeline] { vkDestroyPipeline(device, pipeline, nullptr); });
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    if (descriptors.set != VK_NULL_HANDLE) {
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, descriptors.pipeline_layout, 0, 1,
                                &descriptors.set, 0, nullptr);
    }
    vkCmdDispatch(commands, groups[0], groups[1], groups[2]);
    // Waiting on a fence does not by itself make shader writes visible to the host. This barrier
    // does, and without it the copy below could read stale data even from coherent memory.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                         nullptr, 0, nullptr);
    if (!submit_and_wait(state, scope, commands, error)) return false;
    global.resize(kGlobalBytes / 4);
    std::memcpy(global.data(), descriptors.global.mapped, kGlobalBytes);
    return true;
}

// Draws into a new image of draw.width by draw.height and returns one 32-bit word per pixel.
// `pixels` is written only after the GPU has finished, so a failure leaves it as it was.
bool Context::render(const Draw& draw, std::vector<uint32_t>& pixels, std::string& error) {
    const State& state = *state_;
    Scope scope(state.device);
    VkDevice device = state.device;
    // Vulkan does not allow images with a zero extent, so this is refused before anything is
    // created.
    if (draw.width == 0 || draw.height == 0) {
        error = "an empty render target";
        return false;
    }
    VkCommandBuffer commands;
    if (!begin_commands(state, scope, commands, error)) return false;
    Descriptors descriptors;
    if (!create_descriptors(state, scope, draw.bindings, VK_SHADER_STAGE_ALL_GRAPHICS, &draw.textures, commands,
                            descriptors, error)) {
        return false;
    }
    std::memcpy(descriptors.constants.mapped, draw.constants.data(), std::min<size_t>(draw.constants.size() * 4, kConstantBytes));

    Image target;
    if (!create_image(state, scope, draw.width, draw.height,
                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, target, error)) {
        return false;
    }
    // The render pass does the layout changes itself: old contents are dropped, the image is
    // cleared on load, and at the end it is already in the transfer source layout that the copy
    // into the readback buffer expects.
    VkAttachmentDescription attachment{};
    attachment.format = VK_FORMAT_R8G8B8A8_UNORM;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachment.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    // Makes the copy after the pass wait for the colour writes. With no dependency given, the
    // implicit one at the end of a pass would not cover the transfer read.
    VkSubpassDependency dependency{};
    dependency.srcSubpass = 0;
    dependency.dstSubpass = VK_SUBPASS_EXTERNAL;
    dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependency.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
    dependency.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    dependency.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    VkRenderPassCreateInfo pass_info{};
    pass_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    pass_info.attachmentCount = 1;
    pass_info.pAttachments = &attachment;
    pass_info.subpassCount = 1;
    pass_info.pSubpasses = &subpass;
    pass_info.dependencyCount = 1;
    pass_info.pDependencies = &dependency;
    VkRenderPass pass;
    VkResult result = vkCreateRenderPass(device, &pass_info, nullptr, &pass);
    if (result != VK_SUCCESS) {
        error = failed("vkCreateRenderPass", result);
        return false;
    }
    scope.on_exit([device, pass] { vkDestroyRenderPass(device, pass, nullptr); });
    VkFramebufferCreateInfo framebuffer_info{};
    framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    framebuffer_info.renderPass = pass;
    framebuffer_info.attachmentCount = 1;
    framebuffer_info.pAttachments = &target.view;
    framebuffer_info.width = draw.width;
    framebuffer_info.height = draw.height;
    framebuffer_info.layers = 1;
    VkFramebuffer framebuffer;
    result = vkCreateFramebuffer(device, &framebuffer_info, nullptr, &framebuffer);
    if (result != VK_SUCCESS) {
        error = failed("vkCreateFramebuffer", result);
        return false;
    }
    scope.on_exit([device, framebuffer] { vkDestroyFramebuffer(device, framebuffer, nullptr); });

    VkShaderModule vertex_module, fragment_module;
    if (!create_shader(state, scope, draw.vertex_spirv, vertex_module, error) ||
        !create_shader(state, scope, draw.fragment_spirv, fragment_module, error)) {
        return false;
    }
    VkPipelineShaderStageCreateInfo stages[2] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vertex_module, "main", nullptr},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, fragment_module, "main", nullptr},
    };
    std::vector<VkVertexInputAttributeDescription> attributes;
    // Set bits become vec4 float attributes, packed in ascending location order without gaps for
    // unused locations. A mask of 0b101 puts location 0 at offset 0 and location 2 at offset 16,
    // with a stride of 32. The data in draw.vertices must be interleaved the same way.
    for (uint32_t location = 0; location < 32; ++location) {
        if (draw.vertex_locations & (1u << location)) {
            attributes.push_back({location, 0, VK_FORMAT_R32G32B32A32_SFLOAT, static_cast<uint32_t>(attributes.size() * 16)});
        }
    }
    const VkVertexInputBindingDescription vertex_binding{0, static_cast<uint32_t>(attributes.size() * 16),
                                                          VK_VERTEX_INPUT_RATE_VERTEX};
    VkPipelineVertexInputStateCreateInfo vertex_input{};
    vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    // With no attributes the state stays empty and no vertex buffer is bound later, which suits
    // shaders that need no vertex input.
    if (!attributes.empty()) {
        vertex_input.vertexBindingDescriptionCount = 1;
        vertex_input.pVertexBindingDescriptions = &vertex_binding;
        vertex_input.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
        vertex_input.pVertexAttributeDescriptions = attributes.data();
    }
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // Only the counts are fixed here. The values are dynamic state and are not set in this
    // function, so draw.record has to set viewport and scissor before it draws.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Nothing is culled, so the winding order of the triangles does not decide whether they
    // appear.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Blending stays disabled through the zero initialisation, so fragment output replaces the
    // pixel; the mask is still needed, as a zero mask would write no channel.
    VkPipelineColorBlendAttachmentState blend{};
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blending{};
    blending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blending.attachmentCount = 1;
    blending.pAttachments = &blend;
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    // No depth-stencil state is given, which is valid because the subpass has no such attachment;
    // later triangles simply cover earlier ones.
    VkGraphicsPipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    pipeline_info.stageCount = 2;
    pipeline_info.pStages = stages;
    pipeline_info.pVertexInputState = &vertex_input;
    pipeline_info.pInputAssemblyState = &assembly;
    pipeline_info.pViewportState = &viewport;
    pipeline_info.pRasterizationState = &raster;
    pipeline_info.pMultisampleState = &multisample;
    pipeline_info.pColorBlendState = &blending;
    pipeline_info.pDynamicState = &dynamic;
    pipeline_info.layout = descriptors.pipeline_layout;
    pipeline_info.renderPass = pass;
    VkPipeline pipeline;
    result = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline);
    if (result != VK_SUCCESS) {
        error = failed("vkCreateGraphicsPipelines", result);
        return false;
    }
    scope.on_exit([device, pipeline] { vkDestroyPipeline(device, pipeline, nullptr); });

    Buffer vertices;
    // Vulkan rejects buffers of size 0, so an empty vertex list still gets 16 zeroed bytes.
    const size_t vertex_bytes = std::max<size_t>(draw.vertices.size() * 4, 16);
    if (!create_buffer(state, scope, vertex_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vertices, error)) return false;
    std::memcpy(vertices.mapped, draw.vertices.data(), draw.vertices.size() * 4);
    Buffer readback;
    // Widening the first factor makes the whole product 64-bit. At 32768 by 32768 pixels the byte
    // count is 2^32, which would wrap to 0 in 32 bits.
    if (!create_buffer(state, scope, VkDeviceSize{draw.width} * draw.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, readback,
                       error)) {
        return false;
    }

    // Zero-initialised, so pixels that no triangle touches come back as transparent black.
    VkClearValue clear{};
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = pass;
    begin.framebuffer = framebuffer;
    begin.renderArea = {{0, 0}, {draw.width, draw.height}};
    begin.clearValueCount = 1;
    begin.pClearValues = &clear;
    vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    if (descriptors.set != VK_NULL_HANDLE) {
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, descriptors.pipeline_layout, 0, 1,
                                &descriptors.set, 0, nullptr);
    }
    if (!attributes.empty()) {
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(commands, 0, 1, &vertices.buffer, &offset);
    }
    // The callback runs inside the render pass with pipeline, descriptors and vertex buffer
    // already bound, so it may record only commands allowed there. Without a callback the result
    // is the cleared image.
    if (draw.record) draw.record(commands);
    vkCmdEndRenderPass(commands);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {draw.width, draw.height, 1};
    // Copies are not allowed inside a render pass, hence the position after its end. The layout
    // named here has to equal the attachment's finalLayout.
    vkCmdCopyImageToBuffer(commands, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &copy);
    // As in dispatch, the host may read the mapped bytes only after the transfer writes have been
    // made visible to it.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr,
                         0, nullptr);
    if (!submit_and_wait(state, scope, commands, error)) return false;
    pixels.resize(size_t{draw.width} * draw.height);
    // Rows follow each other from y = 0 without padding. The bytes of a pixel are in the order
    // red, green, blue, alpha, so on a little-endian host red is the lowest byte of each word.
    std::memcpy(pixels.data(), readback.mapped, pixels.size() * 4);
    return true;
}

}  // namespace halvarn::device

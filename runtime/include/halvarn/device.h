#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

// Exact mode's replay device: a small Vulkan layer of our own that runs the
// translated shaders. It creates an instance and a device (with the Khronos
// validation layer when asked, counting every error it reports), builds
// pipelines and descriptor layouts from the bindings the translation
// recorded, runs compute dispatches and draws into an offscreen RGBA8 colour
// target, and reads results back. Any Vulkan 1.1 device works; tests use
// Mesa's lavapipe.
namespace halvarn::device {

enum class BindingKind : uint8_t { UniformBuffer, StorageBuffer, CombinedImageSampler };

// One descriptor of set 0 (as the translation records it).
struct Binding {
    uint32_t binding = 0;
    BindingKind kind = BindingKind::UniformBuffer;
};

// The fixed bindings of translated shaders and their buffer sizes.
inline constexpr uint32_t kConstantBinding = 0;
inline constexpr uint32_t kGlobalBinding = 1;
inline constexpr uint32_t kFirstTextureBinding = 2;
inline constexpr uint32_t kConstantBytes = 1024;
inline constexpr uint32_t kGlobalBytes = 16384;

struct Texture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> texels;  // RGBA8, R in bits 0-7
};

struct Draw {
    std::vector<uint32_t> vertex_spirv;
    std::vector<uint32_t> fragment_spirv;
    std::vector<Binding> bindings;            // of both stages together
    std::vector<uint32_t> constants;          // up to kConstantBytes / 4 words
    std::array<Texture, 4> textures;          // by texture unit
    // Per vertex, one vec4 per location set in `vertex_locations`, in location order.
    std::vector<float> vertices;
    uint32_t vertex_locations = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    // Records the draw's own commands (viewport, scissor, draws) into a
    // command buffer that is inside the render pass with the pipeline, the
    // descriptor set and the vertex buffer bound.
    std::function<void(VkCommandBuffer)> record;
};

class Context {
public:
    // Nothing on failure, with the reason in `error`.
    static std::unique_ptr<Context> create(bool validation, std::string& error);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Runs a compute module over `groups` workgroups with the constant buffer
    // and the storage buffer (`global`, kGlobalBytes, read back afterwards).
    bool dispatch(const std::vector<uint32_t>& spirv, const std::vector<Binding>& bindings,
                  const std::vector<uint32_t>& constants, std::vector<uint32_t>& global,
                  std::array<uint32_t, 3> groups, std::string& error);

    // Renders one draw into a cleared (transparent black) target and reads
    // it back, row by row.
    bool render(const Draw& draw, std::vector<uint32_t>& pixels, std::string& error);

    // Errors the validation layer reported since the context was created.
    const std::vector<std::string>& validation_errors() const;
    std::string device_name() const;

    struct State;

private:
    explicit Context(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace halvarn::device

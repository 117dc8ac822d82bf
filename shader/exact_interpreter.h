#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "shader/exact_program.h"

// The CPU reference for exact mode's shaders: runs one invocation of an
// ExactProgram with the meaning the SPIR-V translation gives each opcode,
// written independently of it, so tests can compare a Vulkan device's results
// with it. Invocations run one after another: a barrier waits for nothing,
// and programs whose invocations share memory they write are not comparable.
namespace gomra::shader::exact {

// An RGBA8 image sampled with nearest filtering and clamping to the edge.
struct Texture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> texels;  // R in bits 0-7, row by row
};

struct Resources {
    std::array<uint32_t, kConstantWords> constants{};
    std::vector<uint32_t> global = std::vector<uint32_t>(kGlobalWords, 0);
    std::vector<uint32_t> shared = std::vector<uint32_t>(kSharedWords, 0);
    std::array<const Texture*, kTextureUnits> textures{};
};

using Vec4 = std::array<float, 4>;

struct InvocationInputs {
    std::array<uint32_t, 3> global_id{};
    std::array<uint32_t, 3> workgroup_id{};
    std::array<uint32_t, 3> local_id{};
    std::array<Vec4, kAttributeLocations> inputs{};
    Vec4 frag_coord{};
};

struct InvocationOutputs {
    std::array<Vec4, kAttributeLocations> outputs{};
    Vec4 position{};
    uint32_t blocks_run = 0;
};

InvocationOutputs run_invocation(const ExactProgram& program, const InvocationInputs& inputs, Resources& resources);

// Every invocation of `groups` workgroups, in order (shared memory is
// cleared before each workgroup).
void run_compute(const ExactProgram& program, std::array<uint32_t, 3> groups, Resources& resources);

// The texel a sample at (u, v) reads: nearest, clamped to the edge, as
// normalised floats.
Vec4 sample_nearest(const Texture& texture, float u, float v);

}  // namespace gomra::shader::exact

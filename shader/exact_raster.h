#pragma once

#include <cstdint>
#include <vector>

#include "shader/exact_interpreter.h"

// The CPU reference for a draw: vertex invocations of the interpreter, the
// Vulkan rasterisation rules (pixel centres, top-left fill rule,
// perspective-correct interpolation of the varyings) and fragment
// invocations, into an RGBA8 target cleared to transparent black.
namespace gomra::shader::exact {

struct Viewport {
    float x = 0, y = 0, width = 0, height = 0;
};

struct RasterDraw {
    const ExactProgram* vertex = nullptr;
    const ExactProgram* fragment = nullptr;
    // Per vertex, one vec4 per input location the vertex program reads, in location order.
    std::vector<float> vertices;
    uint32_t vertex_locations = 0;
    uint32_t first_vertex = 0;
    uint32_t vertex_count = 0;  // triangle list
    Viewport viewport;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Pixels row by row, R in bits 0-7 (colour output location 0).
std::vector<uint32_t> rasterize(const RasterDraw& draw, Resources& resources);

}  // namespace gomra::shader::exact

/*
 * Draws a triangle list in software: it runs the vertex program for each vertex, projects the
 * result into the viewport, then runs the fragment program at each covered pixel centre and packs
 * colour output 0. Invocations run one after another on the same Resources object, with all
 * vertices done before the first fragment. There is no depth test or blending, so where triangles
 * overlap the later one wins.
 */
#include "shader/exact_raster.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace gomra::shader::exact {

namespace {

struct ScreenVertex {
    float x = 0, y = 0, inverse_w = 0;
    std::array<Vec4, kAttributeLocations> varyings{};
};

uint32_t to_unorm8(float value) {
    // The negated comparison also catches NaN, which becomes 0. Values in between round to
    // nearest: 0.5 scales to 127.5 and gives 128.
    if (!(value > 0.0f)) return 0;
    if (value >= 1.0f) return 255;
    return static_cast<uint32_t>(std::lround(value * 255.0f));
}

// Twice the signed area of (a, b, p); the sign tells the side of edge a-b.
double edge(double ax, double ay, double bx, double by, double px, double py) {
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
}

// Top-left rule in a y-down frame: a pixel centre exactly on an edge belongs
// to the triangle only for a top edge (horizontal, above) or a left edge.
bool owns_edge(double ax, double ay, double bx, double by, bool clockwise) {
    // Reversing the edge for the other winding lets one test serve both. Walking clockwise with y
    // down, a top edge runs right and a left edge runs up.
    const double dx = clockwise ? bx - ax : ax - bx;
    const double dy = clockwise ? by - ay : ay - by;
    return (dy == 0 && dx > 0) || dy < 0;
}

}  // namespace

std::vector<uint32_t> rasterize(const RasterDraw& draw, Resources& resources) {
    std::vector<uint32_t> pixels(size_t{draw.width} * draw.height, 0);
    // Counts the set bits, which gives the vertex stride. Mask 0b101 means two vec4s, so eight
    // floats per vertex, and location 2 is read from slot 1.
    uint32_t locations = 0;
    for (uint32_t bits = draw.vertex_locations; bits != 0; bits &= bits - 1) ++locations;

    std::vector<ScreenVertex> screen;
    for (uint32_t index = 0; index < draw.vertex_count; ++index) {
        InvocationInputs inputs;
        const size_t base = size_t{draw.first_vertex + index} * locations * 4;
        uint32_t slot = 0;
        for (uint32_t location = 0; location < kAttributeLocations; ++location) {
            if (!(draw.vertex_locations & (1u << location))) continue;
            for (uint32_t component = 0; component < 4; ++component) {
                const size_t at = base + slot * 4 + component;
                // Components past the end of the vertex data read as zero.
                inputs.inputs[location][component] = at < draw.vertices.size() ? draw.vertices[at] : 0.0f;
            }
            ++slot;
        }
        const InvocationOutputs outputs = run_invocation(*draw.vertex, inputs, resources);
        ScreenVertex vertex;
        const float w = outputs.position[3];
        vertex.inverse_w = w != 0.0f ? 1.0f / w : 0.0f;
        vertex.x = draw.viewport.x + (outputs.position[0] * vertex.inverse_w + 1.0f) * 0.5f * draw.viewport.width;
        vertex.y = draw.viewport.y + (outputs.position[1] * vertex.inverse_w + 1.0f) * 0.5f * draw.viewport.height;
        vertex.varyings = outputs.outputs;
        screen.push_back(vertex);
    }

    // One or two vertices left over after the last full triangle are ignored.
    for (size_t first = 0; first + 3 <= screen.size(); first += 3) {
        const ScreenVertex& a = screen[first];
        const ScreenVertex& b = screen[first + 1];
        const ScreenVertex& c = screen[first + 2];
        const double area = edge(a.x, a.y, b.x, b.y, c.x, c.y);
        // There is no clipping: a triangle with any w that is zero or negative is dropped whole,
        // as is one without area.
        if (area == 0 || a.inverse_w <= 0 || b.inverse_w <= 0 || c.inverse_w <= 0) continue;
        // NaN passes the comparisons above, and converting it to int further down would be
        // undefined.
        if (!std::isfinite(area)) continue;
        const bool clockwise = area > 0;
        // Clamped in floating point first: a far-off vertex must not overflow the conversion.
        const auto clamp_to = [](double value, uint32_t size) {
            return static_cast<int>(std::clamp(value, -1.0, static_cast<double>(size)));
        };
        // A triangle far to the left gives min_x 0 and max_x -1, so the loops do not run.
        const int min_x = std::max(0, clamp_to(std::floor(std::min({a.x, b.x, c.x})), draw.width));
        const int max_x = std::min(static_cast<int>(draw.width) - 1, clamp_to(std::ceil(std::max({a.x, b.x, c.x})), draw.width));
        const int min_y = std::max(0, clamp_to(std::floor(std::min({a.y, b.y, c.y})), draw.height));
        const int max_y = std::min(static_cast<int>(draw.height) - 1, clamp_to(std::ceil(std::max({a.y, b.y, c.y})), draw.height));
        for (int y = min_y; y <= max_y; ++y) {
            for (int x = min_x; x <= max_x; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                // Each weight comes from the edge opposite its vertex: w0 belongs to a, w1 to b
                // and w2 to c. Negating them for the other winding makes inside positive either
                // way.
                double w0 = edge(b.x, b.y, c.x, c.y, px, py);
                double w1 = edge(c.x, c.y, a.x, a.y, px, py);
                double w2 = edge(a.x, a.y, b.x, b.y, px, py);
                if (!clockwise) {
                    w0 = -w0;
                    w1 = -w1;
                    w2 = -w2;
                }
                if (w0 < 0 || w1 < 0 || w2 < 0) continue;
                if ((w0 == 0 && !owns_edge(b.x, b.y, c.x, c.y, clockwise)) ||
                    (w1 == 0 && !owns_edge(c.x, c.y, a.x, a.y, clockwise)) ||
                    (w2 == 0 && !owns_edge(a.x, a.y, b.x, b.y, clockwise))) {
                    continue;
                }
                const double sum = w0 + w1 + w2;
                // Perspective-correct weights.
                const double pa = w0 / sum * a.inverse_w, pb = w1 / sum * b.inverse_w, pc = w2 / sum * c.inverse_w;
                // This is 1/w interpolated at the pixel; dividing by it undoes the 1/w factor in
                // the weights.
                const double total = pa + pb + pc;
                InvocationInputs inputs;
                // Depth is not interpolated, so shaders see z 0 and w 1.
                inputs.frag_coord = {static_cast<float>(px), static_cast<float>(py), 0.0f, 1.0f};
                for (uint32_t location = 0; location < kAttributeLocations; ++location) {
                    for (uint32_t component = 0; component < 4; ++component) {
                        inputs.inputs[location][component] = static_cast<float>(
                            (pa * a.varyings[location][component] + pb * b.varyings[location][component] +
                             pc * c.varyings[location][component]) / total);
                    }
                }
                const InvocationOutputs outputs = run_invocation(*draw.fragment, inputs, resources);
                const Vec4& colour = outputs.outputs[0];
                pixels[size_t(y) * draw.width + x] = to_unorm8(colour[0]) | to_unorm8(colour[1]) << 8 |
                                                     to_unorm8(colour[2]) << 16 | to_unorm8(colour[3]) << 24;
            }
        }
    }
    return pixels;
}

}  // namespace gomra::shader::exact

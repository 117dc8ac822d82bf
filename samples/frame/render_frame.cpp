// Renders the sample game's frame from exact-mode output: the translated
// shaders (shaders/*.spv with their .layout files) and the generated replay
// function of the frame's command buffer, on a Vulkan device with the
// validation layer on. Writes the frame as a PNG and compares it with the CPU
// interpreter's rasterisation of the same draw.
//
// Usage: render_frame <exact-output-dir> <romfs-dir> <png-path>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/sample_frame.h"
#include "halvarn/device.h"
#include "shader/exact_program.h"
#include "shader/exact_raster.h"
#include "shader/shader.h"

// The generated replay of nvn/frame.bin (the only command file of the frame's RomFS).
void replay_nvn_commands_0(VkCommandBuffer cmd_buffer);

namespace {

namespace frame = halvarn::fixtures::frame;
namespace exact = gomra::shader::exact;

// Returns the exit code, so main can report an error and leave in one statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "render_frame: %s\n", message.c_str());
    return 1;
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct Stage {
    std::vector<uint32_t> spirv;
    std::vector<halvarn::device::Binding> bindings;
    bool found = false;
};

// Finds the module of each stage by its layout file ("stage N", then one
// "binding B kind [size]" line per descriptor).
bool load_stages(const std::string& output, Stage& vertex, Stage& fragment) {
    for (int key = 0; key < 16; ++key) {
        const std::string base = output + "/shaders/main_shader_" + std::to_string(key);
        std::ifstream layout(base + ".layout");
        // Keys without a layout file are skipped, so the numbering may have gaps.
        if (!layout) continue;
        std::string word;
        uint32_t stage_number = 0;
        layout >> word >> stage_number;
        Stage& stage = stage_number == 0 ? vertex : fragment;
        std::string line;
        // Takes the leading "binding" word of a line; the loop ends when no further word can be
        // read.
        while (layout >> word) {
            uint32_t binding = 0;
            std::string kind;
            layout >> binding >> kind;
            // Drops the optional size. For "binding 3 uniform_buffer 4096" the extractions stop
            // after the kind and this consumes " 4096", so the next word read starts the next
            // line.
            std::getline(layout, line);
            const auto type = kind == "uniform_buffer"   ? halvarn::device::BindingKind::UniformBuffer
                              : kind == "storage_buffer" ? halvarn::device::BindingKind::StorageBuffer
                                                         : halvarn::device::BindingKind::CombinedImageSampler;
            stage.bindings.push_back({binding, type});
        }
        const std::vector<uint8_t> bytes = read_bytes(base + ".spv");
        // SPIR-V is a stream of 32-bit words; the copy below is sized from the rounded-down word
        // count, so it cannot run past either buffer.
        stage.spirv.resize(bytes.size() / 4);
        std::memcpy(stage.spirv.data(), bytes.data(), stage.spirv.size() * 4);
        stage.found = true;
    }
    return vertex.found && fragment.found;
}

// A container that does not parse ends the process here, so a caller that gets a result has a
// built program.
exact::ExactProgram program_of(const std::string& path) {
    const std::vector<uint8_t> bytes = read_bytes(path);
    gomra::shader::ShaderTranslator translator;
    auto parsed = translator.parse_shader_container(tw::common::span(bytes.data(), bytes.size()));
    if (!parsed) {
        std::fprintf(stderr, "render_frame: %s: %s\n", path.c_str(), translator.last_error.c_str());
        std::exit(1);
    }
    return exact::build_program(*parsed);
}

// A PNG chunk is length, type, data and CRC, with both numbers big-endian. The length counts the
// data alone, while the CRC covers type and data: the 13-byte IHDR gets length 00 00 00 0D and a
// CRC over 17 bytes. For the empty IEND the length is 0 and the CRC covers just its four type
// letters.
void append_chunk(std::string& png, const char* type, const std::string& data) {
    const uint32_t length = static_cast<uint32_t>(data.size());
    for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>(length >> shift);
    std::string body = type;
    body += data;
    png += body;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
    for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>(crc >> shift);
}

bool write_png(const std::string& path, const std::vector<uint32_t>& pixels, uint32_t width, uint32_t height) {
    std::string raw;
    for (uint32_t y = 0; y < height; ++y) {
        // PNG wants a filter byte ahead of each row, so raw grows by 1 + 4 * width bytes per row.
        raw += '\0';  // filter: none
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t pixel = pixels[y * width + x];
            // The low byte goes out first and PNG reads it as red: 0xFF0000FF becomes FF 00 00 FF,
            // opaque red.
            for (int shift = 0; shift < 32; shift += 8) raw += static_cast<char>(pixel >> shift);
        }
    }
    uLongf compressed_size = compressBound(raw.size());
    std::string compressed(compressed_size, '\0');
    if (compress(reinterpret_cast<Bytef*>(compressed.data()), &compressed_size, reinterpret_cast<const Bytef*>(raw.data()),
                 raw.size()) != Z_OK) {
        return false;
    }
    // compress has replaced the upper bound in compressed_size with the real length; without the
    // cut, IDAT would end in unused zero bytes.
    compressed.resize(compressed_size);
    std::string header;
    for (const uint32_t value : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(value >> shift);
    }
    // The explicit length 5 is needed because the literal contains zero bytes; built from the
    // pointer alone, the string would stop after two.
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
    std::string png("\x89PNG\r\n\x1a\n", 8);
    append_chunk(png, "IHDR", header);
    append_chunk(png, "IDAT", compressed);
    append_chunk(png, "IEND", "");
    std::ofstream file(path, std::ios::binary);
    file.write(png.data(), static_cast<std::streamsize>(png.size()));
    // Flushing before the test brings out write errors that buffering would hide until the
    // destructor; a failed open also ends up false here.
    return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: render_frame <exact-output-dir> <romfs-dir> <png-path>");
    const std::string output = argv[1], romfs = argv[2], png_path = argv[3];
    Stage vertex, fragment;
    if (!load_stages(output, vertex, fragment)) return fail("no vertex and fragment module with layouts in " + output);

    std::string error;
    auto context = halvarn::device::Context::create(true, error);
    if (!context) return fail(error);
    halvarn::device::Draw draw;
    draw.vertex_spirv = vertex.spirv;
    draw.fragment_spirv = fragment.spirv;
    // Both stages share one list of descriptors. It starts with the fragment stage's and takes
    // from the vertex stage only binding numbers not yet present: fragment {0, 8} and vertex {0,
    // 3} give {0, 8, 3}. A number used by both keeps the fragment stage's kind.
    draw.bindings = fragment.bindings;
    for (const auto& binding : vertex.bindings) {
        bool present = false;
        for (const auto& known : draw.bindings) present = present || known.binding == binding.binding;
        if (!present) draw.bindings.push_back(binding);
    }
    draw.constants = frame::constants();
    draw.textures[0] = {frame::texture_size(), frame::texture_size(), frame::texture_texels()};
    draw.vertices = frame::vertices();
    draw.vertex_locations = frame::kVertexLocations;
    draw.width = frame::kWidth;
    draw.height = frame::kHeight;
    draw.record = replay_nvn_commands_0;
    std::vector<uint32_t> pixels;
    if (!context->render(draw, pixels, error)) return fail(error);
    // Written before the comparison, so a frame that fails it can still be looked at.
    if (!write_png(png_path, pixels, frame::kWidth, frame::kHeight)) return fail("cannot write " + png_path);

    // The reference comes from the shader containers in the RomFS, run on the CPU with the same
    // constants, texture and vertices as the Vulkan draw. Inputs changed for one side must be
    // changed for the other, or the comparison loses its meaning.
    const exact::ExactProgram vertex_program = program_of(romfs + "/shader/frame/quad_vertex.bfsha");
    const exact::ExactProgram fragment_program = program_of(romfs + "/shader/frame/quad_fragment.bfsha");
    exact::Resources resources;
    const std::vector<uint32_t> constants = frame::constants();
    // std::copy does not check the destination, so resources.constants must have room for all the
    // fixture's words.
    std::copy(constants.begin(), constants.end(), resources.constants.begin());
    const exact::Texture texture{frame::texture_size(), frame::texture_size(), frame::texture_texels()};
    // Only the address is stored, as with the two programs below, so these locals must outlive the
    // rasterize call.
    resources.textures[0] = &texture;
    exact::RasterDraw raster;
    raster.vertex = &vertex_program;
    raster.fragment = &fragment_program;
    raster.vertices = frame::vertices();
    raster.vertex_locations = frame::kVertexLocations;
    raster.vertex_count = 6;
    raster.viewport = {0, 0, static_cast<float>(frame::kWidth), static_cast<float>(frame::kHeight)};
    raster.width = frame::kWidth;
    raster.height = frame::kHeight;
    const std::vector<uint32_t> reference = exact::rasterize(raster, resources);

    size_t differing = 0;
    int largest = 0;
    // The bounds come from pixels alone, so reference must hold at least as many entries, in the
    // same row order and channel layout.
    for (size_t index = 0; index < pixels.size(); ++index) {
        if (pixels[index] != reference[index]) ++differing;
        for (int shift = 0; shift < 32; shift += 8) {
            // The casts to int keep the subtraction signed; unsigned, 0x20 - 0x21 would wrap. For
            // 0xFF102030 against 0xFF102131 two channels are off by one: differing rises by one
            // and largest is 1, which still passes.
            largest = std::max(largest, std::abs(int((pixels[index] >> shift) & 0xFF) - int((reference[index] >> shift) & 0xFF)));
        }
    }
    // Printed ahead of the checks, so a failing run shows its figures too.
    std::printf("   %s: %ux%u on %s, %zu validation errors\n", png_path.c_str(), frame::kWidth, frame::kHeight,
                context->device_name().c_str(), context->validation_errors().size());
    std::printf("   CPU interpreter's rasterisation: %zu of %zu pixels differ, largest channel difference %d (tolerance 1)\n",
                differing, pixels.size(), largest);
    for (const std::string& message : context->validation_errors()) std::fprintf(stderr, "validation: %s\n", message.c_str());
    if (!context->validation_errors().empty()) return fail("the validation layer reported errors");
    // Only the largest channel difference decides; the number of differing pixels is reported but
    // does not fail the run.
    if (largest > 1) return fail("the frame differs from the CPU interpreter's rasterisation");
    return 0;
}

/*
 * Runs the same shader programs on a Vulkan device and in a CPU interpreter, and fails where the
 * two disagree. Maxwell code is parsed and built into an exact program, which feeds both sides:
 * translated to SPIR-V for the device, and executed directly on the CPU. One test compares the
 * buffer left by random compute programs, the other the pixels of a sample draw. Both share one
 * lazily created device context, and both also fail on messages its validation layer recorded.
 */
#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/maxwell_fixtures.h"
#include "fixtures/sample_frame.h"
#include "fixtures/shader_corpus.h"
#include "halvarn/device.h"
#include "shader/exact_interpreter.h"
#include "shader/exact_program.h"
#include "shader/exact_raster.h"
#include "shader/exact_spirv.h"
#include "shader/shader.h"

namespace {

namespace mx = halvarn::fixtures::maxwell;
namespace exact = gomra::shader::exact;
using gomra::shader::NvnShaderStage;

#if defined(HALVARN_SANITIZED)
// A constant rather than an #if around the tests, so the test bodies are compiled in both kinds of
// build.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// One device for the whole file: creating an instance with the validation
// layer costs far more than the work itself.
halvarn::device::Context* device_context() {
    // Both statics are initialised on the first call only. A failed creation is not retried: the
    // pointer stays null, and each later call reports the stored error again. ADD_FAILURE does not
    // stop the test, so callers must check for null themselves.
    static std::string error;
    static std::unique_ptr<halvarn::device::Context> context = halvarn::device::Context::create(true, error);
    if (!context) ADD_FAILURE() << "no Vulkan device: " << error;
    return context.get();
}

std::vector<halvarn::device::Binding> device_bindings(const exact::ExactProgram& program) {
    std::vector<halvarn::device::Binding> bindings;
    for (const exact::DescriptorBinding& binding : program.bindings) {
        // The cast carries the number over unchanged, so the two kind enumerations must keep
        // matching values.
        bindings.push_back({binding.binding, static_cast<halvarn::device::BindingKind>(binding.kind)});
    }
    return bindings;
}

exact::ExactProgram compute_program(const std::vector<uint64_t>& words) {
    gomra::shader::ShaderTranslator translator;
    const std::vector<uint8_t> bytes = mx::code_bytes(words);
    auto parsed = translator.parse_maxwell_bytecode(tw::common::span(bytes.data(), bytes.size()), NvnShaderStage::Compute);
    return exact::build_program(*parsed);
}

// Float results agree within 1e-4 times the larger of 1 and their
// magnitude: a device may leave FFMA unfused and flush denormals, and after a
// cancellation such a difference is large relative to a small result; NaN
// matches NaN.
bool floats_agree(uint32_t device_bits, uint32_t cpu_bits) {
    // Equal infinities must be accepted here, since subtracting them below would give NaN and
    // compare as false. After this line an infinity on either side is a mismatch. A NaN on one
    // side only also fails, through the final comparison.
    if (device_bits == cpu_bits) return true;
    const float device = std::bit_cast<float>(device_bits), cpu = std::bit_cast<float>(cpu_bits);
    if (std::isnan(device) && std::isnan(cpu)) return true;
    if (std::isinf(device) || std::isinf(cpu)) return false;
    const float scale = std::max(std::fabs(device), std::fabs(cpu));
    // For 1000.05 against 1000 the allowance is about 0.1, so they agree; for 0.00005 against 0 it
    // is the floor of 0.0001, so they agree too.
    return std::fabs(device - cpu) <= 1e-4f * std::max(1.0f, scale);
}

// Random compute programs (integer and float) run on the device and in the
// CPU interpreter with the same buffers; integer results are bit-exact.
TEST(Device, ComputeCorpusMatchesTheInterpreter) {
    // The skip returns from the test before device_context() is called, so no Vulkan instance is
    // created in such a build.
    if (kSanitized) GTEST_SKIP() << "lavapipe and the validation layer are not built with the sanitizers; the "
                                    "driver's own allocations would be reported as leaks";
    halvarn::device::Context* context = device_context();
    ASSERT_NE(context, nullptr);
    const char* requested = std::getenv("HALVARN_DEVICE_CORPUS");
    const int count = requested != nullptr ? std::atoi(requested) : 24;
    // The fixed seed makes runs repeatable. Programs and buffer contents draw from this one
    // generator in turn, so adding or reordering a draw changes every program after it.
    std::mt19937_64 random(0xD1FF);
    std::uniform_real_distribution<float> small_float(-4.0f, 4.0f);
    int compared_words = 0;
    for (int index = 0; index < count; ++index) {
        // Even indices give integer programs and odd ones float programs: 12 of each with the
        // default 24.
        const bool floating = index % 2 == 1;
        const std::vector<uint64_t> words = mx::random_compute_program(random, 24, floating);
        const exact::ExactProgram program = compute_program(words);
        const std::vector<uint32_t> spirv = exact::translate_to_spirv(program).words;

        exact::Resources cpu;
        for (uint32_t& word : cpu.constants) word = floating ? std::bit_cast<uint32_t>(small_float(random)) : static_cast<uint32_t>(random());
        // Overwrites the random value with the integer 5, in float programs too, where the word
        // holds the bits of 5 and not 5.0f.
        cpu.constants[0] = 5;
        for (uint32_t& word : cpu.global) word = floating ? std::bit_cast<uint32_t>(small_float(random)) : static_cast<uint32_t>(random());
        // Copied before the interpreter runs, because run_compute writes its results into
        // cpu.global. Copied later, the device would start from the interpreter's output.
        std::vector<uint32_t> device_global = cpu.global;
        const std::vector<uint32_t> constants(cpu.constants.begin(), cpu.constants.end());

        exact::run_compute(program, {1, 1, 1}, cpu);
        std::string error;
        ASSERT_TRUE(context->dispatch(spirv, device_bindings(program), constants, device_global, {1, 1, 1}, error)) << error;

        for (uint32_t word = 0; word < 64 * 8; ++word) {
            const bool agree = floating ? floats_agree(device_global[word], cpu.global[word])
                                        : device_global[word] == cpu.global[word];
            ASSERT_TRUE(agree) << "program " << index << ", word " << word << ": device 0x" << std::hex
                               << device_global[word] << ", interpreter 0x" << cpu.global[word] << std::dec << "\n"
                               << mx::listing(words);
            ++compared_words;
        }
    }
    // 64 * 8 is 512 words a program, so 24 programs give 12288. A change to the loop bound above
    // must be made here as well.
    EXPECT_EQ(compared_words, count * 512);
    for (const std::string& message : context->validation_errors()) ADD_FAILURE() << message;
}

}  // namespace

namespace {

// Same steps as compute_program, with the stage chosen by the caller.
exact::ExactProgram stage_program(const std::vector<uint64_t>& words, NvnShaderStage stage) {
    gomra::shader::ShaderTranslator translator;
    const std::vector<uint8_t> bytes = mx::code_bytes(words);
    auto parsed = translator.parse_maxwell_bytecode(tw::common::span(bytes.data(), bytes.size()), stage);
    return exact::build_program(*parsed);
}

// The sample frame's draw on the device equals the CPU interpreter's
// rasterisation: the same pixels covered, every channel within 1 of 255.
TEST(Device, SampleFrameMatchesTheRasterizer) {
    if (kSanitized) GTEST_SKIP() << "lavapipe and the validation layer are not built with the sanitizers";
    namespace frame = halvarn::fixtures::frame;
    halvarn::device::Context* context = device_context();
    ASSERT_NE(context, nullptr);
    const exact::ExactProgram vertex = stage_program(frame::vertex_shader(), NvnShaderStage::Vertex);
    const exact::ExactProgram fragment = stage_program(frame::fragment_shader(), NvnShaderStage::Fragment);

    halvarn::device::Draw draw;
    draw.vertex_spirv = exact::translate_to_spirv(vertex).words;
    draw.fragment_spirv = exact::translate_to_spirv(fragment).words;
    // Only the fragment program's bindings are passed; a vertex shader that came to use a
    // descriptor would need its own added.
    draw.bindings = device_bindings(fragment);
    draw.constants = frame::constants();
    draw.textures[0] = {frame::texture_size(), frame::texture_size(), frame::texture_texels()};
    draw.vertices = frame::vertices();
    draw.vertex_locations = frame::kVertexLocations;
    draw.width = frame::kWidth;
    draw.height = frame::kHeight;
    // The viewport, scissor and vertex count here must stay equal to those given to the CPU
    // rasteriser below, or the images are not comparable.
    draw.record = [](VkCommandBuffer commands) {
        const VkViewport viewport{0, 0, frame::kWidth, frame::kHeight, 0, 1};
        const VkRect2D scissor{{0, 0}, {frame::kWidth, frame::kHeight}};
        vkCmdSetViewport(commands, 0, 1, &viewport);
        vkCmdSetScissor(commands, 0, 1, &scissor);
        vkCmdDraw(commands, 6, 1, 0, 0);
    };
    std::vector<uint32_t> device_pixels;
    std::string error;
    ASSERT_TRUE(context->render(draw, device_pixels, error)) << error;

    exact::Resources resources;
    const std::vector<uint32_t> constants = frame::constants();
    // Fills only the front of the interpreter's constants, so the frame's list must not be longer
    // than that array.
    std::copy(constants.begin(), constants.end(), resources.constants.begin());
    const exact::Texture texture{frame::texture_size(), frame::texture_size(), frame::texture_texels()};
    // Resources and the raster draw hold plain pointers to the texture and the two programs, which
    // must therefore outlive the rasterize call.
    resources.textures[0] = &texture;
    exact::RasterDraw raster;
    raster.vertex = &vertex;
    raster.fragment = &fragment;
    raster.vertices = frame::vertices();
    raster.vertex_locations = frame::kVertexLocations;
    raster.vertex_count = 6;
    raster.viewport = {0, 0, frame::kWidth, frame::kHeight};
    raster.width = frame::kWidth;
    raster.height = frame::kHeight;
    const std::vector<uint32_t> cpu_pixels = exact::rasterize(raster, resources);

    // Must be fatal: the loop indexes device_pixels with positions taken from cpu_pixels.
    ASSERT_EQ(device_pixels.size(), cpu_pixels.size());
    int covered = 0;
    for (size_t index = 0; index < cpu_pixels.size(); ++index) {
        covered += cpu_pixels[index] != 0;
        // Channels are compared one byte at a time, as a difference of 1 in a high byte is huge in
        // the whole word. 0x80FF0040 against 0x80FE0041 passes, with differences of 1, 0, 1 and 0
        // from the lowest byte up.
        for (int shift = 0; shift < 32; shift += 8) {
            const int device_channel = (device_pixels[index] >> shift) & 0xFF;
            const int cpu_channel = (cpu_pixels[index] >> shift) & 0xFF;
            ASSERT_LE(std::abs(device_channel - cpu_channel), 1)
                << "pixel (" << index % frame::kWidth << ", " << index / frame::kWidth << "): device 0x" << std::hex
                << device_pixels[index] << ", interpreter 0x" << cpu_pixels[index];
        }
    }
    // Two blank images would pass the comparison above, so this requires exactly 9216 non-zero
    // pixels from the CPU.
    EXPECT_EQ(covered, 96 * 96);
    for (const std::string& message : context->validation_errors()) ADD_FAILURE() << message;
}

}  // namespace

#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/maxwell_fixtures.h"
#include "fixtures/shader_corpus.h"
#include "halvarn/device.h"
#include "shader/exact_interpreter.h"
#include "shader/exact_program.h"
#include "shader/exact_spirv.h"
#include "shader/shader.h"

namespace {

namespace mx = halvarn::fixtures::maxwell;
namespace exact = gomra::shader::exact;
using gomra::shader::NvnShaderStage;

#if defined(HALVARN_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// One device for the whole file: creating an instance with the validation
// layer costs far more than the work itself.
halvarn::device::Context* device_context() {
    static std::string error;
    static std::unique_ptr<halvarn::device::Context> context = halvarn::device::Context::create(true, error);
    if (!context) ADD_FAILURE() << "no Vulkan device: " << error;
    return context.get();
}

std::vector<halvarn::device::Binding> device_bindings(const exact::ExactProgram& program) {
    std::vector<halvarn::device::Binding> bindings;
    for (const exact::DescriptorBinding& binding : program.bindings) {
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

// Float results agree within a relative 1e-5 (the device may use a
// different but allowed rounding for division and square root, and flush
// denormals); NaN matches NaN.
bool floats_agree(uint32_t device_bits, uint32_t cpu_bits) {
    if (device_bits == cpu_bits) return true;
    const float device = std::bit_cast<float>(device_bits), cpu = std::bit_cast<float>(cpu_bits);
    if (std::isnan(device) && std::isnan(cpu)) return true;
    if (std::isinf(device) || std::isinf(cpu)) return false;
    const float scale = std::max(std::fabs(device), std::fabs(cpu));
    return std::fabs(device - cpu) <= 1e-5f * scale + 1e-30f;
}

// Random compute programs (integer and float) run on the device and in the
// CPU interpreter with the same buffers; integer results are bit-exact.
TEST(Device, ComputeCorpusMatchesTheInterpreter) {
    if (kSanitized) GTEST_SKIP() << "lavapipe and the validation layer are not built with the sanitizers; the "
                                    "driver's own allocations would be reported as leaks";
    halvarn::device::Context* context = device_context();
    ASSERT_NE(context, nullptr);
    const char* requested = std::getenv("HALVARN_DEVICE_CORPUS");
    const int count = requested != nullptr ? std::atoi(requested) : 24;
    std::mt19937_64 random(0xD1FF);
    std::uniform_real_distribution<float> small_float(-4.0f, 4.0f);
    int compared_words = 0;
    for (int index = 0; index < count; ++index) {
        const bool floating = index % 2 == 1;
        const std::vector<uint64_t> words = mx::random_compute_program(random, 24, floating);
        const exact::ExactProgram program = compute_program(words);
        const std::vector<uint32_t> spirv = exact::translate_to_spirv(program).words;

        exact::Resources cpu;
        for (uint32_t& word : cpu.constants) word = floating ? std::bit_cast<uint32_t>(small_float(random)) : static_cast<uint32_t>(random());
        cpu.constants[0] = 5;
        for (uint32_t& word : cpu.global) word = floating ? std::bit_cast<uint32_t>(small_float(random)) : static_cast<uint32_t>(random());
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
    EXPECT_EQ(compared_words, count * 512);
    for (const std::string& message : context->validation_errors()) ADD_FAILURE() << message;
}

}  // namespace

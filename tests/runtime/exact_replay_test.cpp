// halvarn-gen --exact on a RomFS holding the sample frame next to shader and
// command files of random bytes: each bad file gets its message, every module
// written passes the validator, and every replay written runs on the device
// with the frame's pipeline without a validation error.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../shader/spirv_validation.h"
#include "common/file_io.h"
#include "fixtures/command_buffer_fixture.h"
#include "fixtures/nso_writer.h"

namespace {

#if defined(HALVARN_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Returns the command's exit code, or -1 when the shell did not exit normally or could not be
// started: the -1 that std::system gives on failure also fails WIFEXITED. Callers compare with 0,
// so both cases count as failure.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened yields an empty string and no error, so a missing log shows up as a
// failed search in the caller.
std::string read_text(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Copies the bytes in host order and drops a trailing partial word: 10 bytes give 2 words. The
// memcpy avoids reading the char buffer through a uint32_t pointer.
std::vector<uint32_t> read_words(const std::string& path) {
    const std::string bytes = read_text(path);
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Draws with the frame's pipeline, recording each replay in turn.
constexpr const char* kDriver = R"(#include <cstdio>
#include "fixtures/sample_frame.h"
#include "halvarn/device.h"
#include "shader/exact_program.h"
#include "shader/exact_spirv.h"
#include "shader/shader.h"
#include "fixtures/maxwell_fixtures.h"
REPLAY_DECLARATIONS
namespace frame = halvarn::fixtures::frame;
static std::vector<uint32_t> module_of(const std::vector<uint64_t>& words, gomra::shader::NvnShaderStage stage) {
    gomra::shader::ShaderTranslator translator;
    const auto bytes = halvarn::fixtures::maxwell::code_bytes(words);
    auto parsed = translator.parse_maxwell_bytecode(tw::common::span(bytes.data(), bytes.size()), stage);
    return gomra::shader::exact::translate_to_spirv(gomra::shader::exact::build_program(*parsed)).words;
}
int main() {
    std::string error;
    auto context = halvarn::device::Context::create(true, error);
    if (!context) { std::printf("no device: %s\n", error.c_str()); return 1; }
    halvarn::device::Draw draw;
    draw.vertex_spirv = module_of(frame::vertex_shader(), gomra::shader::NvnShaderStage::Vertex);
    draw.fragment_spirv = module_of(frame::fragment_shader(), gomra::shader::NvnShaderStage::Fragment);
    draw.bindings = {{0, halvarn::device::BindingKind::UniformBuffer}, {2, halvarn::device::BindingKind::CombinedImageSampler}};
    draw.constants = frame::constants();
    draw.textures[0] = {frame::texture_size(), frame::texture_size(), frame::texture_texels()};
    draw.vertices = frame::vertices();
    draw.vertex_locations = frame::kVertexLocations;
    draw.width = frame::kWidth;
    draw.height = frame::kHeight;
    int replayed = 0;
    for (void (*replay)(VkCommandBuffer) : {REPLAY_LIST}) {
        draw.record = [replay](VkCommandBuffer commands) {
            // A replay that sets no viewport or scissor still draws validly.
            const VkViewport viewport{0, 0, frame::kWidth, frame::kHeight, 0, 1};
            const VkRect2D scissor{{0, 0}, {frame::kWidth, frame::kHeight}};
            vkCmdSetViewport(commands, 0, 1, &viewport);
            vkCmdSetScissor(commands, 0, 1, &scissor);
            replay(commands);
        };
        std::vector<uint32_t> pixels;
        if (!context->render(draw, pixels, error)) { std::printf("render failed: %s\n", error.c_str()); return 1; }
        ++replayed;
    }
    for (const auto& message : context->validation_errors()) std::printf("validation: %s\n", message.c_str());
    std::printf("%d replays, %zu validation errors\n", replayed, context->validation_errors().size());
    return context->validation_errors().empty() ? 0 : 1;
}
)";

// Each stage reads what the one before left in a single temporary directory: input tree, generator
// output, driver source, driver output. ASSERT guards the steps whose results later code needs,
// while EXPECT lets the remaining checks run and report too.
TEST(ExactReplay, BadShaderAndCommandFilesLeaveTheRestValidAndReplayable) {
    // Returns before the temporary directory exists, so a skipped run leaves nothing to remove.
    if (kSanitized) GTEST_SKIP() << "lavapipe and the validation layer are not built with the sanitizers";
    // mkdtemp overwrites the X characters in place, so this must be a writable array, and dir may
    // be copied from it only after the call succeeds.
    char pattern[] = "/tmp/halvarn-exact-replay-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string binary = HALVARN_BINARY_DIR;
    ASSERT_EQ(run(binary + "/mkframe-romfs " + dir + "/romfs > /dev/null"), 0);
    tw::common::create_directories(dir + "/exefs");
    halvarn::support::NsoFixture fixture;
    fixture.segments[0].bytes = {0xc0, 0x03, 0x5f, 0xd6};  // ret
    fixture.segments[1].memory_offset = 0x1000;
    fixture.segments[2].memory_offset = 0x2000;
    ASSERT_TRUE(halvarn::support::write_nso_file(dir + "/exefs/main", fixture));
    tw::common::write_file(dir + "/prod.keys", "# no keys\n");

    // The fixed seed gives the same bytes on every run. All the random files draw from this one
    // generator in turn, so changing one size or the order of creation changes the contents of
    // every file made after it.
    std::mt19937_64 random(0xBAD);
    const auto random_bytes = [&](size_t size) {
        std::vector<uint8_t> bytes(size);
        for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
        return bytes;
    };
    tw::common::create_directories(dir + "/romfs/shader/bad");
    // 10 bytes: neither a container nor whole code words, so it is reported.
    const std::vector<size_t> shader_sizes{10, 96, 200, 512, 1000};
    for (size_t index = 0; index < shader_sizes.size(); ++index) {
        // For index 0 this is 10 / 8 * 8 + 10 = 18 bytes, two 8-byte words with 2 bytes left over.
        // The other sizes are already multiples of 8 and stay as listed.
        const auto bytes = random_bytes(shader_sizes[index] / 8 * 8 + (index == 0 ? 10 : 0));
        tw::common::write_file(dir + "/romfs/shader/bad/random_" + std::to_string(index) + ".bfsha", bytes.data(), bytes.size());
    }
    using gomra::nvn::test::CommandBufferBuilder;
    using gomra::nvn::test::payload_of;
    // The first two files are raw noise. The third gets its framing from the builder, so its
    // commands can be read one by one while their payloads carry NaN, negative and maximum values
    // or random bytes.
    const std::vector<std::vector<uint8_t>> command_files{
        random_bytes(5),
        random_bytes(300),
        CommandBufferBuilder()
            .command(768, payload_of(std::numeric_limits<float>::quiet_NaN(), 0.0f, -5.0f, 0.0f, 2.0f, -1.0f))
            .command(769, payload_of(int32_t{-4}, int32_t{0}, uint32_t{0xFFFFFFFF}, uint32_t{7}))
            .command(256, payload_of(uint32_t{0xFFFFFFFF}, uint32_t{0xFFFF}, uint32_t{0}, uint32_t{0}))
            .command(257, payload_of(uint32_t{3}, uint32_t{1}, uint32_t{0xFFFFFFF0}, uint32_t{0}))
            .command(272, random_bytes(12))
            .command(0x12345, random_bytes(40))
            .bytes(),
    };
    for (size_t index = 0; index < command_files.size(); ++index) {
        tw::common::write_file(dir + "/romfs/nvn/zz_random_" + std::to_string(index) + ".bin", command_files[index].data(),
                               command_files[index].size());
    }

    // Exit status 0 is required although some inputs cannot be parsed: a bad file must be reported
    // without failing the whole run. stderr goes to its own file because the message checks below
    // search only that.
    ASSERT_EQ(run(std::string(HALVARN_GEN_PATH) + " --exefs " + dir + "/exefs --romfs " + dir + "/romfs --keys " + dir +
                  "/prod.keys --out " + dir + "/out --exact > " + dir + "/gen.out 2> " + dir + "/gen.err"),
              0);
    const std::string errors = read_text(dir + "/gen.err");
    // The match stops at the dash, so the path is fixed but the wording of the reason is free to
    // change.
    EXPECT_NE(errors.find("[Generator] Failed to parse shader: " + dir + "/romfs/shader/bad/random_0.bfsha - "),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("[Generator] Failed to parse NVN commands: "), std::string::npos) << errors;

    const auto shaders = tw::common::list_directory(dir + "/out/shaders");
    ASSERT_TRUE(shaders.has_value());
    int modules = 0;
    for (const std::string& name : *shaders) {
        if (!name.ends_with(".spv")) continue;
        ++modules;
        const std::string report = spirv_test::vulkan_validation_errors(read_words(dir + "/out/shaders/" + name));
        EXPECT_TRUE(report.empty()) << name << ": " << report;
    }
    // Four random shaders plus the frame's two make 2 + 5 - 1 = 6; only random_0 may produce no
    // module. Without this count, an empty directory would pass the loop above.
    EXPECT_EQ(modules, 2 + static_cast<int>(shader_sizes.size()) - 1);

    std::string declarations, list, sources;
    const auto outputs = tw::common::list_directory(dir + "/out");
    ASSERT_TRUE(outputs.has_value());
    int replays = 0;
    for (const std::string& name : *outputs) {
        if (!name.starts_with("nvn_replay_")) continue;
        // The prefix is 11 characters and a four-character suffix such as .cpp makes up the 15:
        // nvn_replay_3.cpp has 16, leaving the single character 3. The result must match the
        // ending of the function name defined in that file, or the driver will not link.
        const std::string number = name.substr(11, name.size() - 15);
        declarations += "void replay_nvn_commands_" + number + "(VkCommandBuffer);\n";
        // The counter is tested before it is incremented, so the first name gets no comma and each
        // later one does.
        list += (replays++ > 0 ? ", " : "") + std::string("replay_nvn_commands_") + number;
        sources += " " + dir + "/out/" + name;
    }
    EXPECT_GE(replays, 2);  // the frame and the file of unacceptable commands
    std::string driver = kDriver;
    // 19 and 11 are the lengths of the two placeholders and must change with them. Each appears
    // once in the driver text, and the inserted declarations are lower case where the second
    // placeholder is upper case, so they cannot be mistaken for it.
    driver.replace(driver.find("REPLAY_DECLARATIONS"), 19, declarations);
    driver.replace(driver.find("REPLAY_LIST"), 11, list);
    tw::common::write_file(dir + "/driver.cpp", driver);
    const std::string source = HALVARN_SOURCE_DIR;
    // The linker takes archive members only for symbols still undefined at that point, so the
    // sources come first and each library precedes those it depends on. A replay that is not valid
    // C++ fails here, with the compiler's messages shown.
    ASSERT_EQ(run("g++ -std=c++23 -O0 -I " + source + " -I " + source + "/runtime/include " + dir + "/driver.cpp" + sources +
                  " " + binary + "/libhalvarn_fixtures.a " + binary + "/libhalvarn_shader.a " + binary +
                  "/libhalvarn_device.a " + binary + "/libhalvarn_common.a -lvulkan -llz4 -lcrypto -o " + dir +
                  "/driver 2> " + dir + "/compile.err"),
              0)
        << read_text(dir + "/compile.err");
    EXPECT_EQ(run(dir + "/driver > " + dir + "/driver.out"), 0) << read_text(dir + "/driver.out");
    // The exit status alone does not say how many replays ran; matching the count ties the
    // driver's loop to the files found above.
    EXPECT_NE(read_text(dir + "/driver.out").find(std::to_string(replays) + " replays, 0 validation errors"),
              std::string::npos)
        << read_text(dir + "/driver.out");
    // Reached even after a failed EXPECT, but a failed ASSERT returns earlier and leaves the
    // directory with its logs in place.
    run("rm -rf " + dir);
}

}  // namespace

/*
 * Checks that a generated replay source makes the Vulkan calls its recorded commands describe. A
 * command file is fed through the generator stage, the resulting C++ is compiled together with a
 * driver that supplies its own Vulkan entry points, and the program's printed call log is compared
 * as a whole. The steps build on each other, so a stage that reports errors or a failed build ends
 * the test early. The driver goes through success, a failing begin and a missing device, then
 * tries the translator's begin and end calls out of order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fixtures/command_buffer_fixture.h"
#include "tests/gen/nvn_stage_fixture.h"

namespace gomra::nvn {
namespace {

using test::CommandBufferBuilder;
using test::payload_of;
using test::run_command;
using test::run_nvn_stage;
using test::StageDirectories;
using test::zero_bytes;

// Stand-ins for the Vulkan entry points a replay reaches, each printing what
// it was called with, and a driver that replays the buffer three times: with a
// working command buffer, with vkBeginCommandBuffer failing, without a device;
// then drives one translator directly through its begin/end rules.
constexpr const char* kRecordingDriver = R"(#include <vulkan/vulkan.h>
#include <cstdio>
#include "gomra/nvn/command_translator.h"
#include "gomra/nvn/resource_manager.h"

void replay_nvn_commands_0(VkCommandBuffer cmd_buffer, gomra::nvn::ResourceManager& resource_manager);

namespace {
VkCommandBuffer expected_buffer = VK_NULL_HANDLE;
VkResult begin_result = VK_SUCCESS;
const char* which(VkCommandBuffer buffer) { return buffer == expected_buffer ? "replayed" : "OTHER"; }
}  // namespace

VKAPI_ATTR VkResult VKAPI_CALL vkBeginCommandBuffer(VkCommandBuffer buffer, const VkCommandBufferBeginInfo* info) {
    std::printf("begin %s sType=%d flags=%u\n", which(buffer), static_cast<int>(info->sType), info->flags);
    return begin_result;
}

VKAPI_ATTR VkResult VKAPI_CALL vkEndCommandBuffer(VkCommandBuffer buffer) {
    std::printf("end %s\n", which(buffer));
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetViewport(VkCommandBuffer buffer, uint32_t first, uint32_t count, const VkViewport* viewports) {
    for (uint32_t index = 0; index < count; ++index) {
        const VkViewport& v = viewports[index];
        std::printf("viewport %s first=%u x=%g y=%g width=%g height=%g min=%g max=%g\n", which(buffer), first + index,
                    v.x, v.y, v.width, v.height, v.minDepth, v.maxDepth);
    }
}

VKAPI_ATTR void VKAPI_CALL vkCmdSetScissor(VkCommandBuffer buffer, uint32_t first, uint32_t count, const VkRect2D* rects) {
    for (uint32_t index = 0; index < count; ++index) {
        const VkRect2D& r = rects[index];
        std::printf("scissor %s first=%u x=%d y=%d width=%u height=%u\n", which(buffer), first + index, r.offset.x,
                    r.offset.y, r.extent.width, r.extent.height);
    }
}

VKAPI_ATTR void VKAPI_CALL vkCmdDraw(VkCommandBuffer buffer, uint32_t vertex_count, uint32_t instance_count,
                                     uint32_t first_vertex, uint32_t first_instance) {
    std::printf("draw %s vertices=%u instances=%u first_vertex=%u first_instance=%u\n", which(buffer), vertex_count,
                instance_count, first_vertex, first_instance);
}

int main() {
    static int device_object = 0;
    static int buffer_object = 0;
    VkDevice device = reinterpret_cast<VkDevice>(&device_object);
    expected_buffer = reinterpret_cast<VkCommandBuffer>(&buffer_object);
    gomra::nvn::ResourceManager resources(device);
    replay_nvn_commands_0(expected_buffer, resources);
    std::printf("--\n");
    begin_result = VK_ERROR_OUT_OF_HOST_MEMORY;
    replay_nvn_commands_0(expected_buffer, resources);
    std::printf("--\n");
    gomra::nvn::ResourceManager no_device(VK_NULL_HANDLE);
    replay_nvn_commands_0(expected_buffer, no_device);
    std::printf("--\n");
    begin_result = VK_SUCCESS;
    gomra::nvn::CommandBufferTranslator direct(device, expected_buffer, resources);
    std::printf("end before begin: %d\n", direct.end_command_buffer());
    std::printf("begin: %d\n", direct.begin_command_buffer());
    std::printf("begin again: %d\n", direct.begin_command_buffer());
    std::printf("end: %d\n", direct.end_command_buffer());
    std::printf("recording after end: %d\n", direct.is_recording());
    return 0;
}
)";

// Only calls that reach one of the driver's Vulkan functions are visible here, so a command that
// issues no call shows up as a missing line, and a changed call order fails the comparison just as
// a changed value does.
TEST(NvnReplayRun, RecordedCallsCarryThePayloadValues) {
    StageDirectories directories;
    // The second viewport command follows the odd-sized one on purpose. Its payload carries seven
    // floats and the expected log shows the first six, so the trailing 99 must be ignored.
    // Commands 512, 9 and 0xFFFFFFFF leave no line in the log, and the last one is given no
    // payload argument.
    directories.write_nvn_file(
        "frame", CommandBufferBuilder()
                     .command(768, payload_of(10.5f, 20.0f, 1280.0f, 720.0f, 0.0f, 1.0f))
                     .command(769, payload_of(int32_t{-4}, int32_t{8}, uint32_t{640}, uint32_t{360}))
                     .command(256, payload_of(uint32_t{3}, uint32_t{2}, uint32_t{7}, uint32_t{1}))
                     .command(512, zero_bytes(20))
                     // Odd sizes shift later payloads off 4-byte alignment in the recorded buffer.
                     .command(9, zero_bytes(1))
                     .command(768, payload_of(-1.25f, 0.5f, 64.0f, 32.0f, 0.25f, 0.75f, 99.0f))
                     .command(0xFFFFFFFFu)
                     .text());
    const test::StageRun run = run_nvn_stage(directories);
    // After an error the replay source may be absent or incomplete, so there is no point in
    // compiling it.
    ASSERT_EQ(run.err, "");

    const std::string driver = directories.root + "/driver.cpp";
    {
        // The inner scope closes the stream, which flushes the driver to disk before g++ opens it.
        std::ofstream file(driver, std::ios::binary);
        file << kRecordingDriver;
    }
    const std::string program = directories.root + "/replay";
    // Sanitized, so a misaligned or out-of-bounds payload read fails the run.
    const test::CommandResult built = run_command(
        "g++ -std=c++17 -Wall -Wextra -pedantic -Werror -fsanitize=address,undefined -fno-sanitize-recover=all "
        "-I'" + test::runtime_include_dir() + "' '" + directories.replay_path(0) + "' '" + driver + "' '" +
        std::string(HALVARN_BINARY_DIR) + "/libhalvarn_runtime.a' -o '" + program + "'");
    // With -Werror a mere warning in the generated code also ends up here, and the compiler's
    // output is shown as the reason.
    ASSERT_EQ(built.status, 0) << built.output;

    const test::CommandResult ran = run_command("'" + program + "'");
    // -fno-sanitize-recover makes undefined behaviour end the program with a failure status
    // instead of only printing a report.
    EXPECT_EQ(ran.status, 0);
    // The three -- lines split the runs. After a failed begin, neither the commands nor an end
    // call may follow, and without a device not even begin is reached. In the last part, an end
    // before begin and a second begin return 0 without calling Vulkan, so no call line is printed
    // for them. sType 42 is VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO and flags 1 is the
    // one-time-submit bit.
    EXPECT_EQ(ran.output,
              "begin replayed sType=42 flags=1\n"
              "viewport replayed first=0 x=10.5 y=20 width=1280 height=720 min=0 max=1\n"
              "scissor replayed first=0 x=-4 y=8 width=640 height=360\n"
              "draw replayed vertices=3 instances=2 first_vertex=7 first_instance=1\n"
              "viewport replayed first=0 x=-1.25 y=0.5 width=64 height=32 min=0.25 max=0.75\n"
              "end replayed\n"
              "--\n"
              "begin replayed sType=42 flags=1\n"
              "--\n"
              "--\n"
              "end before begin: 0\n"
              "begin replayed sType=42 flags=1\n"
              "begin: 1\n"
              "begin again: 0\n"
              "end replayed\n"
              "end: 1\n"
              "recording after end: 0\n");
}

}  // namespace
}  // namespace gomra::nvn

// Recorded NVN command buffers: the parser and the replay stage that writes
// one source file per buffer. The stage runs on a scratch RomFS whose only
// command file is the input; a replay file must exist exactly when the
// buffer parses.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/span.h"
#include "gen/generator.h"
#include "nvn/command_buffer.h"

namespace {

std::string g_scratch;
std::string g_romfs;
std::string g_output;
std::string g_input_path;
std::string g_replay_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/halvarn_nvn_fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_scratch = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_scratch, ignored);
    });
    g_romfs = pattern + "/romfs";
    g_output = pattern + "/out";
    if (!tw::common::create_directories(g_romfs + "/nvn") || !tw::common::create_directories(g_output)) std::abort();
    g_input_path = g_romfs + "/nvn/buffer.bin";
    g_replay_path = g_output + "/nvn_replay_0.cpp";
    // The stage's progress lines would drown the fuzzer's own output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gomra::nvn::CommandBufferParser parser;
    const std::optional<std::vector<gomra::nvn::ParsedCommand>> commands = parser.parse(tw::common::span(data, size));
    if (commands) {
        uint64_t previous_end = 0;
        for (const gomra::nvn::ParsedCommand& command : *commands) {
            if (command.offset < previous_end || command.offset + gomra::nvn::kCommandHeaderSize > size) std::abort();
            if (command.offset + gomra::nvn::kCommandHeaderSize + command.data.size() > size) std::abort();
            previous_end = command.offset + gomra::nvn::kCommandHeaderSize;
        }
    }

    if (!tw::common::write_file(g_input_path, data, size)) std::abort();
    unlink(g_replay_path.c_str());
    gomra::gen::GeneratorOptions options;
    options.romfs_path = g_romfs;
    options.output_dir = g_output;
    gomra::gen::Generator generator(options);
    if (!generator.TranslateNvnCommands()) std::abort();  // the stage itself never fails
    const bool replay_written = tw::common::path_kind(g_replay_path) == tw::common::PathKind::RegularFile;
    if (replay_written != commands.has_value()) std::abort();
    return 0;
}

// mksample-romfs: writes the sample game's RomFS data, shader files and recorded
// NVN command buffers, so that the demo never needs committed binaries.
#include "common/file_io.h"
#include "fixtures/command_buffer_fixture.h"
#include "fixtures/maxwell_fixtures.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace mx = halvarn::fixtures::maxwell;
using gomra::nvn::test::CommandBufferBuilder;
using gomra::nvn::test::kEndMarker;
using gomra::nvn::test::payload_of;
using gomra::shader::MaxwellOpcode;
using gomra::shader::NvnShaderStage;
using mx::R;
using mx::S;
using mx::T;

constexpr const char* kUsage =
    "Usage: mksample-romfs ROMFS_DIR\n"
    "Writes the sample game's RomFS files below ROMFS_DIR:\n"
    "  shader/  NVN shader containers and raw Maxwell code (.bfsha), one in a subdirectory\n"
    "  nvn/     recorded NVN command buffers (viewport, scissor, draws, other commands)\n"
    "Existing files of the same names are replaced; nothing else is touched.\n";

// Opcodes of the recorded command buffers.
constexpr uint32_t kDrawArrays = 256;
constexpr uint32_t kBindVertexBuffer = 512;
constexpr uint32_t kSetViewport = 768;
constexpr uint32_t kSetScissor = 769;
constexpr uint32_t kBarrier = 1536;

// A shader file: an NVN container, or bare code when `raw_code` is set (the
// generator then falls back to raw Maxwell code with the Fragment stage).
// Compute shaders and BAR are left out: their SPIR-V (execution mode 52, a
// barrier with literal operands) is something spirv-dis rejects, and the demo
// disassembles every module it gets.
struct ShaderFile {
    const char* path;
    bool raw_code;
    NvnShaderStage stage;
    std::vector<uint64_t> code;
    std::vector<uint8_t> data_section;
    std::vector<uint32_t> word_section;
};

std::vector<ShaderFile> shader_files() {
    return {
        {"shader/scene.bfsha",
         false,
         NvnShaderStage::Vertex,
         {
             mx::word(MaxwellOpcode::MOV).dest(R(1)).sources({R(0)}),
             mx::word(MaxwellOpcode::IADD).dest(R(2)).sources({R(0), R(1)}),
             mx::word(MaxwellOpcode::IMUL).dest(R(3)).sources({R(2), R(1)}),
             mx::word(MaxwellOpcode::I2F).dest(R(4)).sources({R(3)}),
             mx::word(MaxwellOpcode::FMUL).dest(R(5)).sources({R(4), R(4)}),
             mx::word(MaxwellOpcode::EXIT),
         },
         {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80},
         {0x00000001, 0x00000004}},
        // Bare code, no container header, in a subdirectory.
        {"shader/post/bloom.bfsha",
         true,
         NvnShaderStage::Fragment,
         {
             mx::word(MaxwellOpcode::LDG).dest(R(1)).address(R(0)).offset(16),
             mx::word(MaxwellOpcode::FADD).dest(R(2)).sources({R(1), R(1)}),
             mx::word(MaxwellOpcode::F2I).dest(R(3)).sources({R(2)}),
             mx::word(MaxwellOpcode::TEX).dest(R(4)).sources({T(0), S(0), R(2)}),
             mx::word(MaxwellOpcode::IADD).guard(1, true).dest(R(5)).sources({R(3), R(4)}),
             mx::word(MaxwellOpcode::STG).dest(R(5)).address(R(0)).offset(32),
             mx::word(MaxwellOpcode::EXIT),
         },
         {},
         {}},
        // A dual-issue pair, a branch and an instruction the translation skips.
        {"shader/post/tonemap.bfsha",
         false,
         NvnShaderStage::Fragment,
         {
             mx::word(MaxwellOpcode::ISETP).sources({R(0), R(1)}),
             mx::word(MaxwellOpcode::FMUL).dual_issue().dest(R(2)).sources({R(0), R(1)}),
             mx::word(MaxwellOpcode::FADD).dest(R(3)).sources({R(2), R(0)}),
             mx::word(MaxwellOpcode::BRA).target(0x28),
             mx::word(MaxwellOpcode::TXF).dest(R(6)).sources({T(1), R(3)}),
             mx::word(MaxwellOpcode::RET),
         },
         {},
         {0xCAFE0001}},
    };
}

struct CommandFile {
    const char* path;
    CommandBufferBuilder commands;
};

std::vector<CommandFile> command_files() {
    std::vector<CommandFile> files;
    files.push_back({"nvn/title_frame.bin",
                     CommandBufferBuilder()
                         .command(kSetViewport, payload_of(0.0f, 0.0f, 1280.0f, 720.0f, 0.0f, 1.0f))
                         .command(kSetScissor, payload_of(int32_t{0}, int32_t{0}, uint32_t{1280}, uint32_t{720}))
                         // buffer handle, offset, size, stride, binding: replayed as a comment
                         .command(kBindVertexBuffer,
                                  payload_of(uint32_t{0x1000}, uint32_t{0}, uint32_t{0x300}, uint32_t{32}, uint32_t{0}))
                         .command(kDrawArrays, payload_of(uint32_t{3}, uint32_t{1}, uint32_t{0}, uint32_t{0}))
                         .command(kEndMarker)});
    files.push_back({"nvn/hud_frame.bin",
                     CommandBufferBuilder()
                         .command(kSetViewport, payload_of(0.0f, 0.0f, 640.0f, 360.0f, 0.0f, 1.0f))
                         .command(kSetScissor, payload_of(int32_t{16}, int32_t{16}, uint32_t{608}, uint32_t{328}))
                         .command(kDrawArrays, payload_of(uint32_t{6}, uint32_t{2}, uint32_t{0}, uint32_t{0}))
                         .command(kBarrier, payload_of(uint32_t{1}, uint32_t{0}))
                         .command(kDrawArrays, payload_of(uint32_t{4}, uint32_t{1}, uint32_t{6}, uint32_t{0}))
                         .command(kEndMarker)});
    return files;
}

std::vector<uint8_t> shader_bytes(const ShaderFile& file) {
    if (file.raw_code) return mx::code_bytes(file.code);
    mx::ContainerDescription description;
    description.stage = file.stage;
    description.code = file.code;
    description.data_section = file.data_section;
    description.word_section = file.word_section;
    return mx::build_container(description);
}

int fail(const std::string& message) {
    std::fprintf(stderr, "mksample-romfs: %s\n", message.c_str());
    return 1;
}

bool write_one(const std::string& root, std::string_view relative_path, const std::vector<uint8_t>& bytes) {
    const std::string path = root + "/" + std::string(relative_path);
    const std::string directory = path.substr(0, path.rfind('/'));
    if (!tw::common::create_directories(directory)) {
        std::fprintf(stderr, "mksample-romfs: cannot create directory %s\n", directory.c_str());
        return false;
    }
    if (!tw::common::write_file(path, bytes.data(), bytes.size())) {
        std::fprintf(stderr, "mksample-romfs: cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("   %.*s (%zu bytes)\n", static_cast<int>(relative_path.size()), relative_path.data(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-') {
        std::fputs(kUsage, stderr);
        return fail("expected exactly one argument, the RomFS directory");
    }
    std::string root = argv[1];
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (tw::common::path_kind(root) != tw::common::PathKind::Directory && !tw::common::create_directories(root)) {
        return fail("cannot create directory " + root);
    }

    for (const ShaderFile& file : shader_files()) {
        if (!write_one(root, file.path, shader_bytes(file))) return 1;
    }
    for (const CommandFile& file : command_files()) {
        if (!write_one(root, file.path, file.commands.bytes())) return 1;
    }
    return 0;
}

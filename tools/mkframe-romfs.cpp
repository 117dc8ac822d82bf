// mkframe-romfs: writes the sample game's frame into a RomFS directory: the
// vertex and fragment shader of the textured quad (NVN containers) and the
// recorded command buffer that draws it. The demo's exact-mode part renders it.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "fixtures/maxwell_fixtures.h"
#include "fixtures/sample_frame.h"

namespace {

namespace mx = halvarn::fixtures::maxwell;
namespace frame = halvarn::fixtures::frame;

constexpr const char* kUsage =
    "Usage: mkframe-romfs ROMFS_DIR\n"
    "Writes shader/frame/quad_vertex.bfsha, shader/frame/quad_fragment.bfsha and\n"
    "nvn/frame.bin below ROMFS_DIR (files of the same names are replaced).\n";

bool write_one(const std::string& root, const std::string& relative_path, const std::vector<uint8_t>& bytes) {
    const std::string path = root + "/" + relative_path;
    const std::string directory = path.substr(0, path.rfind('/'));
    if (!tw::common::create_directories(directory) || !tw::common::write_file(path, bytes.data(), bytes.size())) {
        std::fprintf(stderr, "mkframe-romfs: cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("   %s (%zu bytes)\n", relative_path.c_str(), bytes.size());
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
        return 1;
    }
    const std::string root = argv[1];
    mx::ContainerDescription vertex;
    vertex.stage = gomra::shader::NvnShaderStage::Vertex;
    vertex.code = frame::vertex_shader();
    mx::ContainerDescription fragment;
    fragment.stage = gomra::shader::NvnShaderStage::Fragment;
    fragment.code = frame::fragment_shader();
    const bool written = write_one(root, "shader/frame/quad_vertex.bfsha", mx::build_container(vertex)) &&
                         write_one(root, "shader/frame/quad_fragment.bfsha", mx::build_container(fragment)) &&
                         write_one(root, "nvn/frame.bin", frame::command_buffer());
    return written ? 0 : 1;
}

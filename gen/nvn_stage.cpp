#include "gen/generator.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/span.h"
#include "nvn/command_buffer.h"

namespace gomra::gen {

namespace {

constexpr uint32_t kOpcodeSetViewport = 768;
constexpr uint32_t kOpcodeSetScissor = 769;
constexpr uint32_t kOpcodeDrawArrays = 256;

void append_decimal(std::string& text, uint64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    text.append(digits, result.ptr);
}

void append_hex_byte(std::string& text, uint8_t value) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    text += "0x";
    text += kHexDigits[value >> 4];
    text += kHexDigits[value & 0x0F];
}

// A file name is outside input placed in a // comment: a line feed or carriage
// return would start a line of code and a trailing backslash would splice the
// next line into the comment. Control characters and every backslash become
// \xHH, and "*/" is broken up, so the comment stays one inert line.
void append_comment_safe(std::string& text, std::string_view name) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    for (size_t index = 0; index < name.size(); ++index) {
        const auto byte = static_cast<unsigned char>(name[index]);
        const bool closes_comment = byte == '/' && index > 0 && name[index - 1] == '*';
        if (byte < 0x20 || byte == 0x7F || byte == '\\' || closes_comment) {
            text += "\\x";
            text += kHexDigits[byte >> 4];
            text += kHexDigits[byte & 0x0F];
        } else {
            text += static_cast<char>(byte);
        }
    }
}

// The declaration that gives the block after it its command as `cmd`; the
// if-statement's init scopes it to exactly that block.
void append_command_declaration(std::string& text, const char* layout, const nvn::ParsedCommand& command) {
    text += "    if (const auto cmd = gomra::nvn::replay_command<gomra::nvn::";
    text += layout;
    text += ">(";
    append_decimal(text, command.opcode);
    text += "u, ";
    append_decimal(text, command.size);
    text += "u, ";
    append_decimal(text, command.offset);
    text += "u, {";
    for (size_t index = 0; index < command.data.size(); ++index) {
        if (index > 0) text += ", ";
        append_hex_byte(text, command.data[index]);
    }
    text += "}); true)\n";
}

void append_command_block(std::string& text, const nvn::ParsedCommand& command) {
    switch (command.opcode) {
    case kOpcodeSetViewport:
        append_command_declaration(text, "CmdSetViewport", command);
        text +=
            "    {\n"
            "        const auto* vp = reinterpret_cast<const gomra::nvn::CmdSetViewport*>(cmd.data.data());\n"
            "        VkViewport viewport{};\n"
            "        viewport.x = vp->x;\n"
            "        viewport.y = vp->y;\n"
            "        viewport.width = vp->width;\n"
            "        viewport.height = vp->height;\n"
            "        viewport.minDepth = vp->min_depth;\n"
            "        viewport.maxDepth = vp->max_depth;\n"
            "        vkCmdSetViewport(cmd_buffer, 0, 1, &viewport);\n"
            "    }\n";
        return;
    case kOpcodeSetScissor:
        append_command_declaration(text, "CmdSetScissor", command);
        text +=
            "    {\n"
            "        const auto* sc = reinterpret_cast<const gomra::nvn::CmdSetScissor*>(cmd.data.data());\n"
            "        VkRect2D rect{};\n"
            "        rect.offset.x = sc->x;\n"
            "        rect.offset.y = sc->y;\n"
            "        rect.extent.width = sc->width;\n"
            "        rect.extent.height = sc->height;\n"
            "        vkCmdSetScissor(cmd_buffer, 0, 1, &rect);\n"
            "    }\n";
        return;
    case kOpcodeDrawArrays:
        append_command_declaration(text, "CmdDrawArrays", command);
        text +=
            "    {\n"
            "        const auto* draw = reinterpret_cast<const gomra::nvn::CmdDrawArrays*>(cmd.data.data());\n"
            "        vkCmdDraw(cmd_buffer, draw->vertex_count, draw->instance_count, draw->first_vertex, "
            "draw->first_instance);\n"
            "    }\n";
        return;
    default:
        text += "    // Unhandled opcode: ";
        append_decimal(text, command.opcode);
        text += '\n';
        return;
    }
}

std::string build_replay_text(uint64_t file_index, const std::string& input_path, uint64_t byte_count,
                              const std::vector<nvn::ParsedCommand>& commands) {
    std::string text;
    uint64_t payload_bytes = 0;
    for (const nvn::ParsedCommand& command : commands) payload_bytes += command.data.size();
    // Roughly: fixed lines, a block per command, six characters per embedded byte.
    text.reserve(1024 + commands.size() * 640 + payload_bytes * 6);
    text +=
        "// Auto-generated NVN command replay\n"
        "// Generated by Halvarn Generator\n"
        "\n"
        "#include <vulkan/vulkan.h>\n"
        "#include <vector>\n"
        "#include \"gomra/nvn/command_translator.h\"\n"
        "#include \"gomra/nvn/resource_manager.h\"\n"
        "\n"
        "void replay_nvn_commands_";
    append_decimal(text, file_index);
    text += "(VkCommandBuffer cmd_buffer, gomra::nvn::ResourceManager& resource_manager) {\n";
    text += "    // NVN command buffer replay for ";
    append_comment_safe(text, input_path);
    text += "\n    // Size: ";
    append_decimal(text, byte_count);
    text += " bytes\n    // Parsed ";
    append_decimal(text, commands.size());
    text +=
        " commands\n"
        "\n"
        "    gomra::nvn::CommandBufferTranslator translator(resource_manager.get_device(), cmd_buffer, "
        "resource_manager);\n"
        "    if (!translator.begin_command_buffer()) {\n"
        "        return;\n"
        "    }\n"
        "\n";
    for (const nvn::ParsedCommand& command : commands) append_command_block(text, command);
    text +=
        "\n"
        "    translator.end_command_buffer();\n"
        "}\n"
        "\n";
    return text;
}

// Strips the line ends that a line-oriented listing would leave on a name.
std::string_view without_trailing_line_ends(std::string_view name) {
    while (!name.empty() && (name.back() == '\r' || name.back() == '\n')) name.remove_suffix(1);
    return name;
}

}  // namespace

bool Generator::TranslateNvnCommands() {
    std::fputs("[Generator] Translating NVN command buffers from RomFS\n", stdout);
    const std::string directory = romfs_path + "/nvn";

    // A missing or unreadable directory lists as empty.
    std::vector<std::string> files;
    if (std::optional<std::vector<std::string>> names = tw::common::list_directory(directory)) {
        for (const std::string& listed : *names) {
            const std::string_view name = without_trailing_line_ends(listed);
            if (name.empty()) continue;
            std::string path = directory;
            path += '/';
            path += name;
            files.push_back(std::move(path));
        }
    }
    if (files.empty()) {
        std::fprintf(stdout, "[Generator] No NVN command files found in %s\n", directory.c_str());
        return true;
    }
    std::fprintf(stdout, "[Generator] Found %zu NVN command file(s)\n", files.size());

    for (size_t file_index = 0; file_index < files.size(); ++file_index) {
        const std::string& path = files[file_index];
        std::fprintf(stdout, "[Generator] Processing NVN commands: %s\n", path.c_str());

        tw::common::ReadResult read = tw::common::read_file(path);
        if (read.status == tw::common::ReadStatus::OpenFailed) {
            std::fprintf(stderr, "[Generator] Failed to open NVN file: %s\n", path.c_str());
            continue;
        }
        // A size that is unknown or beyond a signed 32-bit count is skipped silently.
        if (read.status == tw::common::ReadStatus::SizeFailed ||
            read.bytes.size() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            continue;
        }
        if (read.status == tw::common::ReadStatus::ShortRead) {
            std::fprintf(stderr, "[Generator] Failed to read NVN file: %s\n", path.c_str());
            continue;
        }

        nvn::CommandBufferParser parser;
        const std::optional<std::vector<nvn::ParsedCommand>> commands =
            parser.parse(tw::common::span(read.bytes.data(), read.bytes.size()));
        if (!commands) {
            std::fprintf(stderr, "[Generator] Failed to parse NVN commands: %s\n", parser.last_error.c_str());
            continue;
        }

        std::string output_path = output_dir;
        output_path += "/nvn_replay_";
        append_decimal(output_path, file_index);
        output_path += ".cpp";
        const std::string text = build_replay_text(file_index, path, read.bytes.size(), *commands);
        // A file that opens but cannot be written completely fails like one that never opens.
        if (!tw::common::write_file(output_path, text)) {
            std::fprintf(stderr, "[Generator] Failed to open NVN replay output: %s\n", output_path.c_str());
            continue;
        }
        std::fprintf(stdout, "[Generator] Generated NVN replay: %s (%zu commands parsed)\n", output_path.c_str(),
                     commands->size());
    }
    return true;
}

}  // namespace gomra::gen

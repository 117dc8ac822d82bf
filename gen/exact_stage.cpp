// Exact mode: modules go through recomp/ (function discovery, control flow,
// exact C per instruction) instead of the IR path; the registration header
// and main.c then describe the modules to the exact runtime.

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "codegen/codegen.h"
#include "common/file_io.h"
#include "common/span.h"
#include "common/text_append.h"
#include "gen/generator.h"
#include "recomp/c_writer.h"
#include "recomp/discovery.h"

namespace gomra::gen {
namespace {

constexpr std::string_view kKeyName = "key_area_key_application_00";

void Print(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The module key when the key file has one that begins with 32 hexadecimal digits.
bool ModuleKey(const std::unordered_map<std::string, std::string>& keys, std::array<uint8_t, 16>& key) {
    auto found = keys.find(std::string(kKeyName));
    if (found == keys.end() || found->second.size() < 32) return false;
    for (size_t index = 0; index < key.size(); ++index) {
        const int high = HexValue(found->second[2 * index]);
        const int low = HexValue(found->second[2 * index + 1]);
        if (high < 0 || low < 0) return false;
        key[index] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

std::string Hex(uint64_t value) {
    std::string text = "0x";
    tw::common::append_hex(text, value);
    return text;
}

}  // namespace

bool Generator::ProcessModulesExact() {
    tw::recomp::LoadOptions load_options;
    load_options.has_key = ModuleKey(keys, load_options.key);
    for (NsoModule& module : modules) {
        Print(stdout, "[Generator] Processing module (exact): " + module.name + "\n");
        auto file = tw::common::read_file(module.path);
        if (file.status != tw::common::ReadStatus::Ok) {
            Print(stderr, "[Generator] Failed to read module file: " + module.path + "\n");
            return false;
        }
        std::string error;
        auto image = tw::recomp::load_module(module.name, tw::common::span(file.bytes.data(), file.bytes.size()),
                                             load_options, error);
        file.bytes = {};
        if (!image) {
            Print(stderr, "[Generator] " + module.path + ": " + error + "\n");
            return false;
        }
        if (image->base >= tw::recomp::kModuleBase) {
            load_options.next_base = tw::recomp::align_up(image->end, tw::recomp::kModuleAlignment);
        }
        for (const tw::recomp::ImageSegment& segment : image->segments) {
            if (segment.permissions & tw::recomp::kPermissionExecute) module.text_size += segment.bytes.size();
            else if (segment.permissions & tw::recomp::kPermissionWrite) module.data_size += segment.bytes.size();
            else module.rodata_size += segment.bytes.size();
        }
        Print(stdout, std::string("[Generator] Loaded ") + (image->kind == tw::recomp::ModuleKind::elf ? "ELF" : "NSO") +
                          " module " + module.name + " at " + Hex(image->base) + "-" + Hex(image->end) + ", entry " +
                          Hex(image->entry_point) + "\n");

        const tw::recomp::ModuleFunctions functions = tw::recomp::discover_functions(*image);
        std::string line = "[Generator] Discovered ";
        tw::common::append_decimal(line, functions.starts.size());
        line += " functions (";
        tw::common::append_decimal(line, functions.extents.size());
        line += " unwind entries, ";
        tw::common::append_decimal(line, functions.weak_accepted);
        line += " of ";
        tw::common::append_decimal(line, functions.weak_candidates);
        line += " address candidates taken)\n";
        Print(stdout, line);

        tw::recomp::WrittenModule written;
        const std::string directory = output_dir + "/" + module.name;
        if (!tw::recomp::write_module(*image, functions, directory, {}, written, error)) {
            Print(stderr, "[Generator] " + error + "\n");
            return false;
        }
        for (uint64_t start : functions.starts) {
            module.functions.emplace_back(start, tw::codegen::FunctionName(module.name, start));
        }
        line = "[Generator] Generated exact C for module: " + module.name + " (";
        tw::common::append_decimal(line, written.instruction_count);
        line += " instructions, ";
        tw::common::append_decimal(line, written.jump_table_count);
        line += " jump tables, ";
        tw::common::append_decimal(line, written.undefined_count);
        line += " undefined words, ";
        tw::common::append_decimal(line, written.files.size());
        line += " files)\n";
        Print(stdout, line);
        for (tw::recomp::ImageSegment& segment : image->segments) segment.bytes = {};
        exact_modules.emplace_back(std::move(*image), functions.starts.size());
    }
    return true;
}

bool Generator::WriteExactRegistrationHeader() {
    std::fputs("[Generator] Writing registration header\n", stdout);
    const std::string path = output_dir + "/registration.h";
    std::string text =
        "// Exact-mode module table: every module's segments and entry points\n"
        "// Generated by Halvarn Generator (--exact)\n"
        "\n"
        "#pragma once\n"
        "\n"
        "#include \"halvarn/exact_runtime.h\"\n"
        "\n"
        "#ifdef __cplusplus\n"
        "extern \"C\" {\n"
        "#endif\n";
    for (const auto& [image, entry_count] : exact_modules) tw::recomp::append_module_declarations(text, image);
    text +=
        "#ifdef __cplusplus\n"
        "}\n"
        "#endif\n"
        "\n"
        "// In load order; hv_run starts the first one with an entry point.\n"
        "static const HvModule hv_modules[] = {\n";
    for (const auto& [image, entry_count] : exact_modules) {
        tw::recomp::append_module_initializer(text, image, entry_count);
    }
    text += "};\n\n#define HV_MODULE_COUNT (sizeof hv_modules / sizeof hv_modules[0])\n";
    if (!tw::common::write_file(path, text)) {
        Print(stderr, "[Generator] Failed to write " + path + "\n");
        return false;
    }
    Print(stdout, "[Generator] Registration header: " + path + "\n");
    return true;
}

bool Generator::WriteExactMainEntryPoint() {
    std::fputs("[Generator] Writing main entry point\n", stdout);
    const std::string path = output_dir + "/main.c";
    const std::string text =
        "// Halvarn Main Entry Point (exact mode)\n"
        "// Auto-generated by Halvarn Generator\n"
        "\n"
        "#include \"registration.h\"\n"
        "\n"
        "int main(int argc, char **argv, char **envp) {\n"
        "    return hv_run(hv_modules, HV_MODULE_COUNT, argc, argv, envp);\n"
        "}\n";
    if (!tw::common::write_file(path, text)) {
        Print(stderr, "[Generator] Failed to write " + path + "\n");
        return false;
    }
    Print(stdout, "[Generator] Wrote main entry point: " + path + "\n");
    return true;
}

}  // namespace gomra::gen

#include "common/file_io.h"
#include "gen/generator.h"
#include "common/text_append.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace gomra::gen {

namespace {

void write_text(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

void write_line(std::FILE* stream, std::string_view first, std::string_view second = {}) {
    std::string line;
    line.reserve(first.size() + second.size() + 1);
    line.append(first).append(second).append("\n");
    write_text(stream, line);
}

using tw::common::append_decimal;

using tw::common::append_hex;

// Length of the well-formed UTF-8 sequence that starts `text` (1 to 4), or 0
// when its first byte does not start one: a stray continuation byte, an
// overlong form, a surrogate, a value above U+10FFFF or a cut-off sequence.
size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&text](size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    if (byte(1) < second_low || byte(1) > second_high) return 0;
    for (size_t index = 2; index < length; ++index) {
        if (byte(index) < 0x80 || byte(index) > 0xBF) return 0;
    }
    return length;
}

void append_unicode_escape(std::string& out, unsigned char byte) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    out.append("\\u00");
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0xF]);
}

// A TOML basic string. Besides backslash and quote, every control character
// is escaped so that a path can never end the line or start a new key. A TOML
// file must be UTF-8, but a path is any bytes: well-formed UTF-8 is copied, and
// each byte outside it is written as the character of the same number (its
// Latin-1 reading, \u0080 to \u00FF), so the file always parses.
void append_toml_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (size_t index = 0; index < text.size();) {
        const char c = text[index];
        const size_t length = utf8_sequence_length(text.substr(index));
        if (length > 1) {
            out.append(text.substr(index, length));
            index += length;
            continue;
        }
        ++index;
        switch (c) {
        case '\\': out.append("\\\\"); break;
        case '"': out.append("\\\""); break;
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        default: {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x7F) {
                append_unicode_escape(out, byte);
            } else {
                out.push_back(c);
            }
        }
        }
    }
    out.push_back('"');
}

size_t total_function_count(const std::vector<NsoModule>& modules) {
    size_t count = 0;
    for (const NsoModule& module : modules) count += module.functions.size();
    return count;
}

// Declarations shared by registration.h and main.c.
constexpr std::string_view kRuntimeDeclarations =
    "void* tw_rt_guest_to_host(gm::TwCpuState* ctx, uint64_t addr, uint64_t size, int write);\n"
    "void  tw_rt_call(gm::TwCpuState* ctx, uint64_t target);\n"
    "void  tw_rt_handle_svc(gm::TwCpuState* ctx, uint32_t svc_id);\n"
    "uint64_t tw_ldr64(gm::TwCpuState* ctx, gm::TwMemory* mem, uint64_t addr);\n";

// Writes a finished text; an open failure gets the writer's own message,
// any later failure (write, flush, close) the common one.
bool write_metadata_file(const std::string& path, std::string_view text, std::string_view open_failure) {
    switch (tw::common::write_file_status(path, text)) {
    case tw::common::WriteStatus::Ok:
        return true;
    case tw::common::WriteStatus::OpenFailed:
        write_text(stderr, open_failure);
        return false;
    case tw::common::WriteStatus::WriteFailed:
        write_line(stderr, "[Generator] Failed to write ", path);
        return false;
    }
    return false;
}

}  // namespace

bool Generator::WriteRegistrationHeader() {
    if (exact) return WriteExactRegistrationHeader();
    std::fputs("[Generator] Writing registration header\n", stdout);
    const std::string path = output_dir + "/registration.h";

    std::string text;
    text.reserve(1024 + total_function_count(modules) * 96);
    text.append(
        "// Auto-generated function registration header\n"
        "// Generated by Halvarn Generator\n"
        "\n"
        "#pragma once\n"
        "\n"
        "#ifdef __cplusplus\n"
        "#include \"gomra/runtime.h\"\n"
        "using gm::TwCpuState;\n"
        "extern \"C\" {\n"
        "#else\n"
        "#include \"gomra/runtime.h\"\n"
        "extern \"C\" {\n"
        "#endif\n"
        "\n");
    text.append(kRuntimeDeclarations);
    text.append(
        "\n"
        "#ifdef __cplusplus\n"
        "}\n"
        "#endif\n"
        "\n");
    for (const NsoModule& module : modules) {
        for (const auto& [address, name] : module.functions) {
            text.append("void ").append(name).append("(TwCpuState* ctx);\n");
        }
    }
    text.append("\nstatic inline void RegisterAllFunctions() {\n");
    for (const NsoModule& module : modules) {
        for (const auto& [address, name] : module.functions) {
            text.append("    tw_rt_register_function(0x");
            append_hex(text, address);
            text.append("ULL, ").append(name).append(");\n");
        }
    }
    text.append("}\n");

    std::string open_failure = "[Generator] Failed to open registration header: " + path + "\n";
    if (!write_metadata_file(path, text, open_failure)) return false;
    write_line(stdout, "[Generator] Registration header: ", path);
    return true;
}

bool Generator::WriteOutput() {
    write_line(stdout, "[Generator] Writing output to ", output_dir);
    // Failures here surface when the files inside are written.
    tw::common::create_directories(output_dir);
    tw::common::create_directories(output_dir + "/modules");
    tw::common::create_directories(output_dir + "/shaders");

    if (!WriteShaders()) {
        std::fputs("[Generator] Failed to write shaders\n", stderr);
        return false;
    }
    if (!WriteProvenance()) {
        std::fputs("[Generator] Failed to write provenance.toml\n", stderr);
        return false;
    }
    write_line(stdout, "[Generator] Output written to ", output_dir);
    return WriteMainEntryPoint();
}

bool Generator::WriteMainEntryPoint() {
    if (exact) return WriteExactMainEntryPoint();
    std::fputs("[Generator] Writing main entry point\n", stdout);
    const std::string path = output_dir + "/main.c";

    std::string text;
    text.reserve(2048 + total_function_count(modules) * 48);
    text.append(
        "// Halvarn Main Entry Point\n"
        "// Auto-generated by Halvarn Generator\n"
        "\n"
        "#include <stdint.h>\n"
        "#include <stdio.h>\n"
        "\n"
        "#ifdef __cplusplus\n"
        "#include \"gomra/runtime.h\"\n"
        "using gm::TwCpuState;\n"
        "using gm::TwMemory;\n"
        "#else\n"
        "#include \"gomra/runtime.h\"\n"
        "#endif\n"
        "\n"
        "#ifdef __cplusplus\n"
        "extern \"C\" {\n"
        "#endif\n");
    text.append(kRuntimeDeclarations);
    text.append(
        "#ifdef __cplusplus\n"
        "}\n"
        "#endif\n"
        "\n");
    for (const NsoModule& module : modules) {
        for (const auto& [address, name] : module.functions) {
            text.append("void ").append(name).append("(gm::TwCpuState* ctx);\n");
        }
    }
    text.append(
        "\n"
        "int main(int argc, char** argv) {\n"
        "    (void)argc; (void)argv;\n"
        "\n"
        "    printf(\"Halvarn - Starting...\\n\");\n"
        "\n"
        "    printf(\"Halvarn execution would start here.\\n\");\n"
        "\n"
        "    // Initialize CPU state\n"
        "    gm::TwCpuState ctx = {0};\n"
        "    gm::tw_cpu_init(&ctx);\n"
        "    ctx.pc = 0x15729FFED30ULL; // Main module entry point\n"
        "\n"
        "    // Call the main module entry function\n"
        "    // In a real implementation, this would be the actual entry point\n"
        "    printf(\"Halvarn execution would start here.\\n\");\n"
        "\n"
        "    return 0;\n"
        "}\n");

    if (!write_metadata_file(path, text, "[Generator] Failed to open main.c\n")) return false;
    write_line(stdout, "[Generator] Wrote main entry point: ", path);
    return true;
}

bool Generator::WriteProvenance() {
    std::fputs("[Generator] Writing provenance.toml\n", stdout);
    const std::string path = output_dir + "/provenance.toml";

    std::string text;
    text.reserve(1024 + exefs_path.size() + romfs_path.size() + keys_path.size() + modules.size() * 256);
    text.append("# Halvarn Provenance Information\n# Generated on: ").append(GetCurrentTimestamp());
    text.append(
        "\n"
        "\n"
        "[build]\n"
        "generator_version = \"0.1.0\"\n"
        "tarnwick_version = \"0.1.0\"\n"
        "build_timestamp = \"");
    text.append(GetCurrentTimestamp());
    // The exact path records itself; the default output stays as it always was.
    if (exact) text.append("\"\nmode = \"exact");
    text.append(
        "\"\n"
        "\n"
        "[game]\n"
        "title_id = \"0100F3A95C21D000\"\n"
        "title_name = \"Harrowmere Chronicles\"\n"
        "region = \"ALL\"\n"
        "\n"
        "[source]\n"
        "exefs_path = ");
    append_toml_string(text, exefs_path);
    text.append("\nromfs_path = ");
    append_toml_string(text, romfs_path);
    text.append("\nkeys_path = ");
    append_toml_string(text, keys_path);
    text.append("\n\n");

    for (const NsoModule& module : modules) {
        text.append("[[modules]]\nname = ");
        append_toml_string(text, module.name);
        text.append("\npath = ");
        append_toml_string(text, module.path);
        text.append("\nis_main = ").append(module.is_main ? "true" : "false");
        text.append("\ntext_size = ");
        append_decimal(text, module.text_size);
        text.append("\nrodata_size = ");
        append_decimal(text, module.rodata_size);
        text.append("\ndata_size = ");
        append_decimal(text, module.data_size);
        text.append("\nfunction_count = ");
        append_decimal(text, module.functions.size());
        text.append("\n\n");
    }

    text.append("[shaders]\ncount = ");
    append_decimal(text, GetTotalShaderCount());
    text.append("\npipeline_cache_size = ");
    append_decimal(text, pipeline_cache.size());
    text.append(
        "\n"
        "\n"
        "[legal]\n"
        "disclaimer = \"This file is generated for educational/research purposes. No Nintendo copyrighted code is "
        "included.\"\n"
        "user_must_own_game = true\n");

    if (!write_metadata_file(path, text, "[Generator] Failed to open provenance.toml\n")) return false;
    write_line(stdout, "[Generator] Provenance written to ", path);
    return true;
}

std::string Generator::GetCurrentTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    char buffer[64];
    if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local)) return {};
    const size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, length);
}

}  // namespace gomra::gen

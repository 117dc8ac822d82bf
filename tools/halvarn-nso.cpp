// halvarn-nso: shows what an NSO executable holds and whether halvarn-gen can
// read it: header fields, each segment with its offsets, sizes, compression,
// encryption and digest status, and the module name.
#include "common/file_io.h"
#include "common/span.h"
#include "common/little_endian.h"
#include "loader/nso_parser.h"
#include "tools/tool_support.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace halvarn::tools;
using gomra::nso::NsoHeader;
using gomra::nso::NsoModule;
using gomra::nso::NsoParser;
using gomra::nso::Section;

constexpr std::string_view kTool = "halvarn-nso";

constexpr const char* kUsage =
    "Usage: halvarn-nso [options] FILE\n"
    "Shows the header and segments of an NSO executable (an ExeFS module such as\n"
    "\"main\") and whether halvarn-gen can read it.\n"
    "\n"
    "Options:\n"
    "  --keys FILE   key file in prod.keys syntax; its key_area_key_application_00\n"
    "                decrypts encrypted segments, as in halvarn-gen\n"
    "  --key HEX     the same key given directly as 32 hexadecimal digits\n"
    "  -h, --help    this text\n"
    "\n"
    "Digest column: .text is checked against the header digest at 0xA0 and\n"
    ".rodata against the one at 0xC0, as the generator does; .data and empty\n"
    "segments are not checked.\n"
    "\n"
    "Exit code: 0 when the file reads completely (segments decrypted, decompressed\n"
    "and their digests matching), 1 otherwise; the reason goes to standard error.\n";

constexpr std::array<std::string_view, 3> kSegmentNames = {".text", ".rodata", ".data"};

// The module name the parser takes from a "MOD0" block at the start of .text.
std::string module_name(const std::vector<uint8_t>& text) {
    auto word = [&](size_t at) { return tw::common::read_u32_le(text.data() + at); };
    if (text.size() < 16 || word(0) != 0x30444F4D || word(4) != 0) return {};
    uint32_t length = word(8);
    if (length > 256 || text.size() < 12 + static_cast<uint64_t>(length)) return {};
    return std::string(reinterpret_cast<const char*>(text.data()) + 12, length);
}

void append_padded(std::string& text, std::string_view cell, size_t width) {
    text += cell;
    for (size_t pad = cell.size(); pad < width; ++pad) text += ' ';
}

std::string hex_bytes(const uint8_t* bytes, size_t count) {
    std::string text;
    for (size_t index = 0; index < count; ++index) append_hex(text, bytes[index], 2);
    return text;
}

std::string flag_names(const NsoHeader& header) {
    std::string names;
    for (size_t kind = 0; kind < 3; ++kind) {
        bool encrypted = kind == 0 ? header.text_encrypted : kind == 1 ? header.rodata_encrypted : header.data_encrypted;
        if (!encrypted) continue;
        names += names.empty() ? " (" : ", ";
        names += kSegmentNames[kind];
        names += " encrypted";
    }
    if (!names.empty()) names += ')';
    return names;
}

struct SegmentReport {
    const NsoHeader::SectionInfo* info = nullptr;
    uint32_t file_size = 0;
    bool encrypted = false;
    bool read = false;
    std::string error;
    Section section;
};

std::string digest_status(const SegmentReport& segment, size_t kind, const NsoHeader& header) {
    if (kind == 2) return "not checked";
    if (!segment.read) return "unknown (unreadable)";
    if (segment.section.data.empty()) return "not checked (empty)";
    const auto& expected = kind == 0 ? header.rodata_hash : header.data_hash;
    tw::common::span bytes(segment.section.data.data(), segment.section.data.size());
    return NsoParser::compute_sha256(bytes) == expected ? "ok" : "MISMATCH";
}

int run(const std::string& path, const std::optional<AesKey>& key) {
    std::optional<tw::common::ReadResult> file = read_input(kTool, path);
    if (!file) return 1;
    const tw::common::span bytes(file->bytes.data(), file->bytes.size());

    NsoParser parser;
    if (key) {
        parser.key = *key;
        parser.has_key = true;
    }
    NsoModule module;
    uint64_t offset = 0;
    if (!parser.read_header(bytes, module, offset)) {
        return fail(kTool, path + ": not a readable NSO file: " + parser.last_error);
    }
    const NsoHeader& header = module.header;

    std::array<SegmentReport, 3> segments;
    segments[0].info = &header.text;
    segments[0].file_size = header.text_file_size;
    segments[0].encrypted = header.text_encrypted;
    segments[1].info = &header.rodata;
    segments[1].file_size = header.rodata_file_size;
    segments[1].encrypted = header.rodata_encrypted;
    segments[2].info = &header.data;
    segments[2].file_size = header.data_file_size;
    segments[2].encrypted = header.data_encrypted;
    for (size_t index = 0; index < 3; ++index) {
        SegmentReport& segment = segments[index];
        segment.section.kind = static_cast<uint8_t>(index);
        segment.read = parser.read_section(bytes, *segment.info, segment.file_size, segment.section, offset);
        if (!segment.read) segment.error = parser.last_error;
    }

    std::string text;
    text.reserve(2048);
    text += "File:          ";
    text += path;
    text += " (";
    text += std::to_string(file->bytes.size());
    text += " bytes)\n";
    text += "Magic:         NSO0\n";
    text += "Version:       ";
    text += std::to_string(header.version);
    text += "\nFlags:         ";
    text += hex(header.flags, 8);
    text += flag_names(header);
    text += "\nModule name:   ";
    std::string name = segments[0].read ? module_name(segments[0].section.data) : std::string();
    text += segments[0].read ? (name.empty() ? "(none)" : name) : "(unknown: .text unreadable)";
    text += "\nModule id:     ";
    text += hex_bytes(header.module_id.data(), header.module_id.size());
    text += "\nDigest 0x80:   ";
    text += hex_bytes(header.text_hash.data(), header.text_hash.size());
    text += " (stored, never compared)\nDigest 0xA0:   ";
    text += hex_bytes(header.rodata_hash.data(), header.rodata_hash.size());
    text += " (compared with .text)\nDigest 0xC0:   ";
    text += hex_bytes(header.data_hash.data(), header.data_hash.size());
    text += " (compared with .rodata)\nBSS size:      ";
    text += std::to_string(header.bss_size);
    text += " bytes\nKey:           ";
    text += key ? "given" : "none";
    text += "\n\n";

    constexpr size_t kWidths[] = {9, 13, 12, 15, 12, 13, 21};
    const std::string_view titles[] = {"Segment", "File offset", "File size", "Memory offset",
                                       "Size",    "Compression", "Encryption"};
    for (size_t column = 0; column < 7; ++column) append_padded(text, titles[column], kWidths[column]);
    text += "Digest\n";
    for (size_t index = 0; index < 3; ++index) {
        const SegmentReport& segment = segments[index];
        const bool compressed = segment.file_size != segment.info->size && segment.file_size != 0;
        std::string encryption = segment.encrypted ? (key ? "AES-128-CTR" : "AES-128-CTR, no key") : "none";
        append_padded(text, kSegmentNames[index], kWidths[0]);
        append_padded(text, hex(segment.info->file_offset, 8), kWidths[1]);
        append_padded(text, std::to_string(segment.file_size), kWidths[2]);
        append_padded(text, hex(segment.info->memory_offset, 8), kWidths[3]);
        append_padded(text, std::to_string(segment.info->size), kWidths[4]);
        append_padded(text, compressed ? "LZ4" : "none", kWidths[5]);
        append_padded(text, encryption, kWidths[6]);
        text += digest_status(segment, index, header);
        text += '\n';
    }
    for (size_t index = 0; index < 3; ++index) {
        if (segments[index].read) continue;
        text += kSegmentNames[index];
        text += ": ";
        text += segments[index].error;
        text += '\n';
    }

    // The verdict is the generator's own reading of the file, so both agree.
    NsoParser full_parser;
    full_parser.key = parser.key;
    full_parser.has_key = parser.has_key;
    const bool readable = full_parser.parse_buffer(bytes).has_value();
    text += "\nStatus:        ";
    text += readable ? "readable by halvarn-gen" : "not readable: " + full_parser.last_error;
    text += '\n';
    write_out(text);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail(kTool, "cannot write standard output");
    if (!readable) return fail(kTool, path + ": " + full_parser.last_error);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> path;
    std::optional<AesKey> key;
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        if (argument == "-h" || argument == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argument == "--key" || argument == "--keys") {
            if (index + 1 >= argc) return fail(kTool, "missing value after " + std::string(argument) + " (see --help)");
            std::string_view value = argv[++index];
            if (argument == "--key") {
                key = value.size() == 32 ? parse_key(value) : std::nullopt;
                if (!key) return fail(kTool, "--key expects 32 hexadecimal digits");
            } else {
                KeyFileResult result = read_key_file(std::string(value));
                if (!result.key) return fail(kTool, result.error);
                key = result.key;
            }
            continue;
        }
        if (argument.size() > 1 && argument[0] == '-') {
            return fail(kTool, "unknown option " + std::string(argument) + " (see --help)");
        }
        if (path) return fail(kTool, "one file at a time (see --help)");
        path = std::string(argument);
    }
    if (!path) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    return run(*path, key);
}

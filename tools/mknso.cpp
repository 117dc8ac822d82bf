// mknso: writes an NSO executable from raw segment files.
#include "common/file_io.h"
#include "fixtures/nso_writer.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage =
    "Usage: mknso --text FILE [options] -o OUT\n"
    "Writes an NSO executable: a 256-byte header, then .text, .rodata and .data.\n"
    "\n"
    "Segments (raw bytes, as the loaded module should hold them):\n"
    "  --text FILE            .text contents (required)\n"
    "  --rodata FILE          .rodata contents (default: empty)\n"
    "  --data FILE            .data contents (default: empty)\n"
    "\n"
    "Memory offsets (decimal or 0x-prefixed hexadecimal):\n"
    "  --text-offset N        default 0\n"
    "  --rodata-offset N      default: end of .text rounded up to 0x1000\n"
    "  --data-offset N        default: end of .rodata rounded up to 0x1000\n"
    "  --bss N                bss size (default 0)\n"
    "\n"
    "Storage:\n"
    "  --compress             LZ4-compress every non-empty segment\n"
    "  --compress-text, --compress-rodata, --compress-data\n"
    "                         LZ4-compress one segment (kept raw if LZ4 gains nothing)\n"
    "  --encrypt-text KEYHEX, --encrypt-rodata KEYHEX, --encrypt-data KEYHEX\n"
    "                         AES-128-CTR encrypt a segment under a 32-digit hex key\n"
    "                         (the same key for every encrypted segment)\n"
    "  --wrong-digest SEGMENT store a wrong digest for text, rodata or data\n"
    "  --name NAME            put a module-name block (\"MOD0\", 0, length, name, zero\n"
    "                         padding to 4 bytes) in front of .text; the code moves\n"
    "                         up by the block's size\n"
    "  -o, --output OUT       file to write (required)\n"
    "  -h, --help             this text\n";

constexpr uint32_t kPageSize = 0x1000;

std::optional<uint32_t> parse_number(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<uint32_t> align_up(uint64_t value) {
    uint64_t aligned = (value + kPageSize - 1) / kPageSize * kPageSize;
    if (aligned > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(aligned);
}

int fail(const std::string& message) {
    std::fprintf(stderr, "mknso: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr size_t kText = 0, kRodata = 1, kData = 2;
    const std::string_view segment_names[3] = {"text", "rodata", "data"};
    std::optional<std::string> segment_paths[3];
    std::optional<uint32_t> memory_offsets[3];
    std::optional<halvarn::support::AesKey> key;
    std::optional<std::string> module_name;
    std::string output_path;
    halvarn::support::NsoFixture fixture;

    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        if (argument == "-h" || argument == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        auto value = [&]() -> std::optional<std::string_view> {
            if (index + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++index]);
        };
        bool matched = false;
        for (size_t kind = 0; kind < 3 && !matched; ++kind) {
            std::string name(segment_names[kind]);
            if (argument == "--" + name) {
                auto path = value();
                if (!path) return fail("missing file after " + std::string(argument));
                segment_paths[kind] = std::string(*path);
                matched = true;
            } else if (argument == "--" + name + "-offset") {
                auto text = value();
                auto number = text ? parse_number(*text) : std::nullopt;
                if (!number) return fail("expected a 32-bit number after " + std::string(argument));
                memory_offsets[kind] = number;
                matched = true;
            } else if (argument == "--compress-" + name) {
                fixture.segments[kind].compress = true;
                matched = true;
            } else if (argument == "--encrypt-" + name) {
                auto text = value();
                auto parsed = text ? halvarn::support::parse_key_hex(*text) : std::nullopt;
                if (!parsed) return fail("expected 32 hexadecimal digits after " + std::string(argument));
                if (key && *key != *parsed) return fail("every encrypted segment needs the same key");
                key = parsed;
                fixture.segments[kind].encrypt = true;
                matched = true;
            }
        }
        if (matched) continue;
        if (argument == "--compress") {
            for (auto& segment : fixture.segments) segment.compress = true;
        } else if (argument == "--bss") {
            auto text = value();
            auto number = text ? parse_number(*text) : std::nullopt;
            if (!number) return fail("expected a 32-bit number after --bss");
            fixture.bss_size = *number;
        } else if (argument == "--wrong-digest") {
            auto text = value();
            size_t kind = 0;
            while (text && kind < 3 && segment_names[kind] != *text) ++kind;
            if (!text || kind == 3) return fail("expected text, rodata or data after --wrong-digest");
            fixture.segments[kind].wrong_digest = true;
        } else if (argument == "--name") {
            auto text = value();
            if (!text) return fail("missing name after --name");
            module_name = std::string(*text);
        } else if (argument == "-o" || argument == "--output") {
            auto text = value();
            if (!text) return fail("missing file after " + std::string(argument));
            output_path = std::string(*text);
        } else {
            std::fputs(kUsage, stderr);
            return fail("unknown argument: " + std::string(argument));
        }
    }
    if (!segment_paths[kText]) return fail("--text is required (see --help)");
    if (output_path.empty()) return fail("-o is required (see --help)");

    for (size_t kind = 0; kind < 3; ++kind) {
        if (!segment_paths[kind]) continue;
        tw::common::ReadResult file = tw::common::read_file(*segment_paths[kind]);
        if (file.status != tw::common::ReadStatus::Ok) return fail("cannot read " + *segment_paths[kind]);
        if (file.bytes.size() > UINT32_MAX) return fail(*segment_paths[kind] + " exceeds 4 GiB");
        fixture.segments[kind].bytes = std::move(file.bytes);
    }
    if (module_name) {
        std::vector<uint8_t> text = halvarn::support::module_name_block(*module_name);
        text.insert(text.end(), fixture.segments[kText].bytes.begin(), fixture.segments[kText].bytes.end());
        fixture.segments[kText].bytes = std::move(text);
    }
    if (key) fixture.key = *key;

    uint64_t next_offset = 0;
    for (size_t kind : {kText, kRodata, kData}) {
        std::optional<uint32_t> offset = memory_offsets[kind];
        if (!offset) offset = kind == kText ? std::optional<uint32_t>(0) : align_up(next_offset);
        if (!offset) return fail("default memory offsets exceed 32 bits; give them explicitly");
        fixture.segments[kind].memory_offset = *offset;
        next_offset = static_cast<uint64_t>(*offset) + fixture.segments[kind].bytes.size();
    }

    try {
        if (!halvarn::support::write_nso_file(output_path, fixture)) return fail("cannot write " + output_path);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    return 0;
}

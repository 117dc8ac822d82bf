// halvarn-ir: shows the IR that halvarn-gen makes of AArch64 code, as JSON
// text, and reads such text back to check it.
#include "common/file_io.h"
#include "common/span.h"
#include "ir/ir.h"
#include "loader/nso_parser.h"
#include "tools/tool_support.h"
#include "translator/translator.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace halvarn::tools;

constexpr std::string_view kTool = "halvarn-ir";
// Where halvarn-gen loads a module's .text (plus the segment's memory offset).
constexpr uint64_t kLoadBase = 0x7100000000ULL;

constexpr const char* kUsage =
    "Usage: halvarn-ir [options] FILE\n"
    "       halvarn-ir --check FILE.json\n"
    "Translates AArch64 code into the generator's IR and writes it as JSON: the\n"
    ".text segment of an NSO executable, or a file of raw code with --raw. With\n"
    "--check, reads IR JSON back and checks its structure.\n"
    "\n"
    "Options:\n"
    "  --raw              FILE holds raw AArch64 code (little-endian 32-bit words)\n"
    "  --base ADDR        guest address of the first code byte, decimal or 0x hex\n"
    "                     (default: 0x7100000000 plus the .text memory offset, as\n"
    "                     in halvarn-gen; 0x7100000000 for raw code)\n"
    "  --keys FILE        key file in prod.keys syntax, for an encrypted .text\n"
    "  --key HEX          the key as 32 hexadecimal digits\n"
    "  --strict           fail at the first word that no decoder accepts (by\n"
    "                     default it becomes an Undefined instruction)\n"
    "  -o, --output OUT   write the JSON to OUT instead of standard output\n"
    "  --check FILE.json  read IR JSON, verify it and print a summary\n"
    "  -h, --help         this text\n"
    "\n"
    "Exit code: 0 on success, 1 on any failure (the reason goes to standard error).\n";

struct Options {
    std::optional<std::string> path;
    std::optional<std::string> check_path;
    std::optional<std::string> output_path;
    std::optional<uint64_t> base;
    std::optional<AesKey> key;
    bool raw = false;
    bool strict = false;
};

int check(const std::string& path) {
    std::optional<tw::common::ReadResult> file = read_input(kTool, path);
    if (!file) return 1;
    std::unique_ptr<tw::ir::Module> module;
    try {
        module = tw::ir::Module::from_json(std::string(file->bytes.begin(), file->bytes.end()));
    } catch (const std::exception& error) {
        return fail(kTool, path + ": not valid IR JSON: " + error.what());
    }
    if (!module->verify()) {
        return fail(kTool, path + ": IR does not verify (a null entry, an instruction id of 0, or an id repeated "
                                  "within a function)");
    }
    uint64_t blocks = 0;
    uint64_t instructions = 0;
    for (const tw::ir::Function* function : module->functions) {
        blocks += function->blocks.size();
        for (const tw::ir::BasicBlock* block : function->blocks) instructions += block->instructions.size();
    }
    std::string text = path;
    text += ": valid IR: ";
    text += std::to_string(module->functions.size());
    text += module->functions.size() == 1 ? " function, " : " functions, ";
    text += std::to_string(blocks);
    text += blocks == 1 ? " block, " : " blocks, ";
    text += std::to_string(instructions);
    text += instructions == 1 ? " instruction\n" : " instructions\n";
    write_out(text);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail(kTool, "cannot write standard output");
    return 0;
}

int translate(const Options& options) {
    const std::string& path = *options.path;
    std::optional<tw::common::ReadResult> file = read_input(kTool, path);
    if (!file) return 1;

    std::vector<uint8_t> code;
    uint64_t base = kLoadBase;
    if (options.raw) {
        code = std::move(file->bytes);
    } else {
        gomra::nso::NsoParser parser;
        if (options.key) {
            parser.key = *options.key;
            parser.has_key = true;
        }
        std::optional<gomra::nso::NsoModule> module =
            parser.parse_buffer(tw::common::span(file->bytes.data(), file->bytes.size()));
        if (!module) {
            const bool has_magic = file->bytes.size() >= 4 && std::equal(file->bytes.begin(), file->bytes.begin() + 4,
                                                                        std::string_view("NSO0").begin());
            return fail(kTool, path + ": not a readable NSO file: " + parser.last_error +
                                   (has_magic ? "" : " (use --raw for a file of raw code)"));
        }
        base = kLoadBase + module->sections[0].memory_offset;
        code = std::move(module->sections[0].data);
        if (code.empty()) {
            std::fprintf(stderr, "%s: warning: %s has an empty .text; halvarn-gen stops at such a module\n",
                         kTool.data(), path.c_str());
        }
    }
    if (options.base) base = *options.base;
    if (code.size() % 4 != 0) {
        std::fprintf(stderr, "%s: warning: the last %zu byte(s) do not fill a word and are ignored\n", kTool.data(),
                     code.size() % 4);
    }

    tw::translator::TranslateOptions translate_options;
    translate_options.base_address = base;
    translate_options.fail_on_unimplemented = options.strict;
    auto module = tw::translator::Translate(tw::common::span(code.data(), code.size()), translate_options);
    if (!module) return fail(kTool, path + ": " + module.error());
    std::string json = (*module)->to_json();
    json += '\n';

    if (options.output_path) {
        if (!tw::common::write_file(*options.output_path, json)) {
            return fail(kTool, "cannot write " + *options.output_path);
        }
        return 0;
    }
    write_out(json);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail(kTool, "cannot write standard output");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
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
        if (argument == "--raw") {
            options.raw = true;
        } else if (argument == "--strict") {
            options.strict = true;
        } else if (argument == "--base") {
            auto text = value();
            options.base = text ? parse_number(*text) : std::nullopt;
            if (!options.base) return fail(kTool, "--base expects an address, decimal or 0x hexadecimal");
        } else if (argument == "--key") {
            auto text = value();
            options.key = text && text->size() == 32 ? parse_key(*text) : std::nullopt;
            if (!options.key) return fail(kTool, "--key expects 32 hexadecimal digits");
        } else if (argument == "--keys") {
            auto text = value();
            if (!text) return fail(kTool, "missing key file after --keys (see --help)");
            KeyFileResult result = read_key_file(std::string(*text));
            if (!result.key) return fail(kTool, result.error);
            options.key = result.key;
        } else if (argument == "-o" || argument == "--output") {
            auto text = value();
            if (!text) return fail(kTool, "missing file after " + std::string(argument) + " (see --help)");
            options.output_path = std::string(*text);
        } else if (argument == "--check") {
            auto text = value();
            if (!text) return fail(kTool, "missing JSON file after --check (see --help)");
            options.check_path = std::string(*text);
        } else if (argument.size() > 1 && argument[0] == '-') {
            return fail(kTool, "unknown option " + std::string(argument) + " (see --help)");
        } else {
            if (options.path) return fail(kTool, "one file at a time (see --help)");
            options.path = std::string(argument);
        }
    }
    if (options.check_path) {
        if (options.path) return fail(kTool, "--check takes the JSON file alone (see --help)");
        return check(*options.check_path);
    }
    if (!options.path) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    return translate(options);
}

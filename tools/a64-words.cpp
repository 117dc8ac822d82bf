// a64-words: what the exact-mode decode table makes of given words: their
// rows and emitted C, and how much of a real program's code it defines
// (scripts/a64-coverage.sh feeds it objdump's listing).
#include "a64/emit.h"
#include "a64/instruction_table.h"
#include "tools/tool_support.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using namespace tw::a64;
using halvarn::tools::fail;
using halvarn::tools::parse_number;

constexpr std::string_view kTool = "a64-words";

constexpr const char* kUsage =
    "Usage: a64-words rows\n"
    "       a64-words show [--pc ADDR] WORD...\n"
    "       a64-words coverage [--top N] [--name NAME] < objdump-listing\n"
    "rows      prints every decode row: index, mask, value, name\n"
    "show      prints each word's row and the C emitted for it (hexadecimal words)\n"
    "coverage  reads `aarch64-linux-gnu-objdump -d` output and counts, of the words\n"
    "          objdump shows as an instruction (not .inst, not UDF), those the\n"
    "          table leaves undefined, with the most frequent of their mnemonics\n";

int list_rows() {
    size_t index = 0;
    for (const TableRow& row : table_rows()) {
        std::printf("%4zu %08x %08x %.*s\n", index++, row.mask, row.value, static_cast<int>(row.name.size()),
                    row.name.data());
    }
    return 0;
}

int show(const std::vector<std::string_view>& args) {
    uint64_t pc = 0x1000;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--pc" && i + 1 < args.size()) {
            const auto value = parse_number(args[++i]);
            if (!value) return fail(kTool, "--pc needs an address");
            pc = *value;
            continue;
        }
        std::string text(args[i]);
        if (!text.starts_with("0x")) text = "0x" + text;
        const auto word = parse_number(text);
        if (!word || *word > 0xFFFFFFFFu) return fail(kTool, "not a 32-bit hexadecimal word: " + std::string(args[i]));
        const uint32_t w = static_cast<uint32_t>(*word);
        const Op op = decode(w);
        std::string code;
        Flow flow;
        const bool defined = emit_instruction(w, pc, code, flow);
        const std::string_view name = op_name(op);
        std::printf("%08x: row %.*s, %s\n", w, static_cast<int>(name.size()), name.data(),
                    defined ? "defined" : "undefined");
        if (defined) {
            append_flow_as_pc_update(code, flow, pc, w);
            std::printf("%s", code.c_str());
        }
    }
    return 0;
}

// Words of extensions outside the target ISA (ARMv8.2-A with crypto, LSE,
// CRC): SVE and SME (scalable vector, predicate or ZA operands, and the
// vector-length counters) and MTE (tags). In libcrypto these are mostly
// constant tables in .text that happen to look like instructions.
bool outside_target_isa(std::string_view mnemonic, std::string_view operands) {
    static constexpr std::string_view kMnemonics[] = {
        "stg",   "stgp",  "stzg",   "st2g",   "stz2g", "ldg",   "ldgm",  "stgm",  "stzgm",   "irg",    "gmi",
        "subp",  "subps", "addg",   "subg",   "cntb",  "cnth",  "cntw",  "cntd",  "incb",    "inch",   "incw",
        "incd",  "decb",  "dech",   "decw",   "decd",  "rdvl",  "addvl", "addpl", "setffr",  "smstart", "smstop",
        "sqincb", "sqinch", "sqincw", "sqincd", "sqdecb", "sqdech", "sqdecw", "sqdecd", "uqincb", "uqinch",
        "uqincw", "uqincd", "uqdecb", "uqdech", "uqdecw", "uqdecd", "addsvl", "addspl", "rdsvl",
    };
    if (std::find(std::begin(kMnemonics), std::end(kMnemonics), mnemonic) != std::end(kMnemonics)) return true;
    // DC GVA, GZVA, CGVAC, CGDVAC, CIGVAC, ...: the tag-setting cache operations.
    if (mnemonic == "dc") {
        const size_t start = operands.find_first_not_of(" \t");
        if (start != std::string_view::npos) {
            const std::string_view op = operands.substr(start);
            if (op.starts_with("g") || op.starts_with("cg") || op.starts_with("cig")) return true;
        }
    }
    // Operand tokens z<n>, p<n>, za...
    for (size_t i = 0; i < operands.size(); ++i) {
        const bool token_start = i == 0 || !std::isalnum(static_cast<unsigned char>(operands[i - 1]));
        if (!token_start) continue;
        const char c = operands[i];
        if ((c == 'z' || c == 'p') && i + 1 < operands.size() && std::isdigit(static_cast<unsigned char>(operands[i + 1]))) {
            return true;
        }
        if (c == 'z' && i + 1 < operands.size() && operands[i + 1] == 'a') return true;
    }
    return false;
}

struct MnemonicCount {
    uint64_t count = 0;
    uint32_t example_word = 0;
    std::string example_text;
    bool outside_target = false;
};

// Lines of objdump -d: "  4005d0:\t8b020020 \tadd\tx0, x1, x2" (the word as
// objdump prints it: its value, in hexadecimal).
int coverage(const std::vector<std::string_view>& args) {
    size_t top = 25;
    std::string name = "input";
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--top" && i + 1 < args.size()) {
            const auto value = parse_number(args[++i]);
            if (!value) return fail(kTool, "--top needs a number");
            top = static_cast<size_t>(*value);
        } else if (args[i] == "--name" && i + 1 < args.size()) {
            name = std::string(args[++i]);
        } else {
            return fail(kTool, "unknown coverage option: " + std::string(args[i]));
        }
    }
    std::unordered_map<uint32_t, bool> defined_cache;
    std::map<std::string, MnemonicCount> undefined_mnemonics;
    uint64_t instructions = 0, undefined = 0, udf = 0, not_instructions = 0, outside_target = 0,
             undefined_outside_target = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        const size_t colon = line.find(":\t");
        if (colon == std::string::npos || colon == 0) continue;
        const std::string_view address(line.data(), colon);
        if (address.find_first_not_of(" 0123456789abcdef") != std::string_view::npos) continue;
        const size_t word_start = colon + 2;
        const size_t word_end = line.find(' ', word_start);
        if (word_end == std::string::npos || word_end - word_start != 8) continue;
        uint32_t word = 0;
        bool hex = true;
        for (size_t i = word_start; i < word_end; ++i) {
            const char c = line[i];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) {
                hex = false;
                break;
            }
            word = (word << 4) | static_cast<uint32_t>(digit);
        }
        if (!hex) continue;
        const size_t text_start = line.find('\t', word_end);
        if (text_start == std::string::npos) continue;
        std::string text = line.substr(text_start + 1);
        if (text.starts_with(".inst") || text.find("undefined") != std::string::npos) {
            ++not_instructions;
            continue;
        }
        const std::string mnemonic = text.substr(0, text.find_first_of("\t "));
        if (mnemonic == "udf") {
            ++udf;
            continue;
        }
        ++instructions;
        const size_t operands_start = text.find_first_of("\t ");
        const bool outside = outside_target_isa(
            mnemonic, operands_start == std::string::npos ? std::string_view{} : std::string_view(text).substr(operands_start));
        if (outside) ++outside_target;
        auto [it, inserted] = defined_cache.try_emplace(word, false);
        if (inserted) it->second = is_defined(word);
        if (it->second) continue;
        ++undefined;
        if (outside) ++undefined_outside_target;
        MnemonicCount& count = undefined_mnemonics[mnemonic + (outside ? " *" : "")];
        count.outside_target = outside;
        if (count.count++ == 0) {
            count.example_word = word;
            std::replace(text.begin(), text.end(), '\t', ' ');
            count.example_text = text;
        }
    }
    const double percent = instructions ? 100.0 * static_cast<double>(undefined) / static_cast<double>(instructions) : 0;
    std::printf("%s: %llu instruction words, %llu undefined by the table (%.4f%%; target at most 0.1%%)\n",
                name.c_str(), static_cast<unsigned long long>(instructions), static_cast<unsigned long long>(undefined),
                percent);
    const uint64_t target_words = instructions - outside_target;
    const uint64_t target_undefined = undefined - undefined_outside_target;
    const double target_percent =
        target_words ? 100.0 * static_cast<double>(target_undefined) / static_cast<double>(target_words) : 0;
    std::printf("  without SVE/SME/MTE words (outside the target ISA): %llu words, %llu undefined (%.4f%%)\n",
                static_cast<unsigned long long>(target_words), static_cast<unsigned long long>(target_undefined),
                target_percent);
    std::printf("  not counted: %llu UDF words, %llu words objdump does not decode\n",
                static_cast<unsigned long long>(udf), static_cast<unsigned long long>(not_instructions));
    std::vector<std::pair<std::string, MnemonicCount>> ranked(undefined_mnemonics.begin(), undefined_mnemonics.end());
    std::sort(ranked.begin(), ranked.end(),
              [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
    for (const bool outside : {false, true}) {
        std::printf("  most frequent undefined mnemonics, %s:\n",
                    outside ? "SVE/SME/MTE" : "within the target ISA");
        size_t shown = 0;
        for (const auto& [mnemonic, count] : ranked) {
            if (count.outside_target != outside) continue;
            if (shown++ == (outside ? std::min<size_t>(top, 10) : top)) break;
            std::printf("  %10llu %-24s e.g. %08x %s\n", static_cast<unsigned long long>(count.count),
                        mnemonic.c_str(), count.example_word, count.example_text.c_str());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string_view command = argv[1];
    std::vector<std::string_view> args(argv + 2, argv + argc);
    if (command == "rows") return list_rows();
    if (command == "show") return show(args);
    if (command == "coverage") return coverage(args);
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
}

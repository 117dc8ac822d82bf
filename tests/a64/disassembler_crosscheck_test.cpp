// The decode table against an independent disassembler: every row's words
// (its value, and its value with random free bits, when defined) go through
// llvm-mc. A word we define must be one llvm-mc knows (or, for the few later
// extensions llvm-mc's feature list leaves out, one objdump knows), and the
// mnemonic it prints must be one of the row's names or an alias of one.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "a64/emit.h"
#include "a64/instruction_table.h"

namespace tw::a64 {
namespace {

// The features llvm_disassembly switches on through -mattr. A word from an extension left out here
// counts as invalid to llvm-mc, so it is judged by objdump's text instead. The two literals join
// into one list, so the comma that ends the first must stay.
constexpr const char* kLlvmFeatures =
    "+v8.2a,+crypto,+lse,+crc,+aes,+sha2,+fullfp16,+rcpc,+dotprod,+rcpc-immo,+sb,+ccpp,+jsconv,+flagm,+sha3,+sm4,"
    "+fp16fml,+predres,+ssbs,+bti,+pauth";

// The shell's own "command -v" exits with 0 only when it finds the name. The name goes into the
// command unquoted, so pass a plain program name.
bool have_program(const char* name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A file that cannot be opened gives an empty string, which the callers read as no output at all.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names are fixed, so each run overwrites the files of the one before, and the last run's
// files stay in the build directory to look at after a failure.
std::string scratch_path(const char* name) { return std::string(HALVARN_BINARY_DIR) + "/a64-crosscheck-" + name; }

// llvm-mc's text per word, empty where it calls the word invalid. Each word
// is one input line; invalid lines are named in its warnings by line number
// and every valid one prints exactly one line, in order.
std::vector<std::string> llvm_disassembly(const std::vector<uint32_t>& words) {
    const std::string input = scratch_path("llvm.txt"), output = scratch_path("llvm.out"),
                      errors = scratch_path("llvm.err");
    {
        // The inner block closes the stream, which flushes it, before llvm-mc reads the file.
        std::ofstream file(input);
        for (uint32_t word : words) {
            char line[64];
            // Lowest byte first, the order of an A64 instruction in memory: 0xd65f03c0 becomes
            // "0xc0 0x03 0x5f 0xd6".
            std::snprintf(line, sizeof line, "0x%02x 0x%02x 0x%02x 0x%02x\n", word & 0xFF, (word >> 8) & 0xFF,
                          (word >> 16) & 0xFF, word >> 24);
            file << line;
        }
    }
    const std::string command = std::string("llvm-mc -disassemble -triple=aarch64 -mattr=") + kLlvmFeatures + " <" +
                                input + " >" + output + " 2>" + errors;
    // The status is not judged: what counts is the text each word gets, and a word left without
    // text here still has objdump's answer.
    [[maybe_unused]] const int status = std::system(command.c_str());
    std::set<size_t> invalid;
    {
        const std::string text = read_text(errors);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // A warning may be followed by lines that quote the input; only the line with this
            // phrase carries the number we need.
            if (line.find("invalid instruction encoding") == std::string::npos) continue;
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            // The input comes from stdin, so a warning starts like "<stdin>:3:1:". After the first
            // colon std::stoul reads 3 and stops at the next colon; lines count from 1, so this is
            // word 2.
            invalid.insert(std::stoul(line.substr(colon + 1)) - 1);
        }
    }
    std::vector<std::string> texts(words.size());
    std::istringstream lines(read_text(output));
    std::string line;
    size_t next = 0;
    // Hands the printed lines out in order, stepping over the invalid words. With four words and
    // word 1 invalid, the three lines go to words 0, 2 and 3.
    while (std::getline(lines, line)) {
        // Instructions are printed with a leading tab. Taking a directive or a blank line for one
        // would shift the text of every later word.
        if (line.empty() || line.find(".text") != std::string::npos || line[0] != '\t') continue;
        while (next < words.size() && invalid.contains(next)) ++next;
        if (next >= words.size()) break;
        // first_token cuts at a space, so tabs become spaces, and the leading one is dropped:
        // "\tadd\tx0, x1, x2" ends as "add x0, x1, x2".
        std::replace(line.begin(), line.end(), '\t', ' ');
        texts[next++] = line.substr(1);
    }
    return texts;
}

// objdump's text per word, empty where it prints the word as undefined.
std::vector<std::string> objdump_disassembly(const std::vector<uint32_t>& words) {
    const std::string input = scratch_path("objdump.bin"), output = scratch_path("objdump.out");
    {
        std::ofstream file(input, std::ios::binary);
        // The words are written as they lie in host memory, while objdump reads the file as
        // little-endian, so this relies on a little-endian host.
        file.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    }
    const std::string command = "aarch64-linux-gnu-objdump -D -b binary -m aarch64 " + input + " >" + output;
    [[maybe_unused]] const int status = std::system(command.c_str());
    std::vector<std::string> texts(words.size());
    std::istringstream lines(read_text(output));
    std::string line;
    while (std::getline(lines, line)) {
        // A code line looks like "   4:\td65f03c0 \tret"; the header lines have no colon followed
        // by a tab.
        const size_t colon = line.find(":\t");
        if (colon == std::string::npos) continue;
        // The offset is in hex, and offset / 4 is the word's index. Placing text by offset, not by
        // counting lines, means a skipped line shifts nothing.
        const size_t offset = std::stoul(line.substr(0, colon), nullptr, 16);
        if (offset % 4 != 0 || offset / 4 >= words.size()) continue;
        std::string rest = line.substr(colon + 2);
        const size_t tab = rest.find('\t');
        if (tab == std::string::npos) continue;
        // Drops the column with the word's own hex digits, leaving the mnemonic and its operands.
        rest = rest.substr(tab + 1);
        // objdump prints words it does not know as .inst data; their text stays empty, which the
        // test reads as unknown.
        if (rest.starts_with(".inst") || rest.find("undefined") != std::string::npos) continue;
        std::replace(rest.begin(), rest.end(), '\t', ' ');
        texts[offset / 4] = rest;
    }
    return texts;
}

// The cast to unsigned char matters: std::tolower is undefined for a negative char other than EOF.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The mnemonics a row's manual name lists: "LDADD, LDADDA (vector)" gives
// ldadd and ldadda; "FCVTNS/MS/AS" gives fcvtns, fcvtms and fcvtas (a short
// piece after a slash replaces the end of the first).
std::set<std::string> row_mnemonics(std::string_view name) {
    std::set<std::string> names;
    std::string group;
    // Splits the collected group at its slashes, adds the names it gives and empties it for the
    // next one. An empty group adds nothing, so separators in a row such as ", " do no harm.
    auto flush_group = [&] {
        std::vector<std::string> pieces;
        size_t start = 0;
        // With no slash left, end is the group's size and start moves one past it, which ends the
        // loop.
        while (start <= group.size()) {
            const size_t slash = group.find('/', start);
            const size_t end = slash == std::string::npos ? group.size() : slash;
            if (end > start) pieces.push_back(lower(group.substr(start, end - start)));
            start = end + 1;
        }
        for (size_t i = 0; i < pieces.size(); ++i) {
            names.insert(pieces[i]);
            // For "FCVTNS/MS/AS" the first piece has 6 letters and "ms" has 2, so the first 4
            // letters, "fcvt", are kept and give "fcvtms". A piece at least as long as the first
            // counts as a full name.
            if (i > 0 && pieces[i].size() < pieces[0].size()) {
                names.insert(pieces[0].substr(0, pieces[0].size() - pieces[i].size()) + pieces[i]);
            }
        }
        group.clear();
    };
    for (char c : name) {
        // The dot stays inside a name so that "B.cond" gives "b.cond", the form
        // mnemonic_fits_exactly looks for.
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/') {
            group += c;
        } else {
            flush_group();
        }
    }
    // The last name has no separator after it to flush it.
    flush_group();
    return names;
}

// Aliases the disassemblers prefer, and the instructions they stand for.
const std::map<std::string, std::vector<std::string>>& aliases() {
    // Keys and bases are lower case, like the output of first_token and row_mnemonics. An alias
    // fits when the row names any one of its bases: "lsl" needs both, since the immediate form is
    // UBFM and the register form is LSLV.
    static const std::map<std::string, std::vector<std::string>> table = {
        {"mov", {"orr", "add", "movz", "movn", "ins", "umov", "dup"}},
        {"cmp", {"subs"}},
        {"cmn", {"adds"}},
        {"tst", {"ands"}},
        {"neg", {"sub"}},
        {"negs", {"subs"}},
        {"ngc", {"sbc"}},
        {"ngcs", {"sbcs"}},
        {"mvn", {"orn", "not"}},
        {"lsl", {"ubfm", "lslv"}},
        {"lsr", {"ubfm", "lsrv"}},
        {"asr", {"sbfm", "asrv"}},
        {"ror", {"extr", "rorv"}},
        {"ubfx", {"ubfm"}},
        {"ubfiz", {"ubfm"}},
        {"uxtb", {"ubfm"}},
        {"uxth", {"ubfm"}},
        {"sbfx", {"sbfm"}},
        {"sbfiz", {"sbfm"}},
        {"sxtb", {"sbfm"}},
        {"sxth", {"sbfm"}},
        {"sxtw", {"sbfm"}},
        {"bfi", {"bfm"}},
        {"bfxil", {"bfm"}},
        {"bfc", {"bfm"}},
        {"cset", {"csinc"}},
        {"cinc", {"csinc"}},
        {"csetm", {"csinv"}},
        {"cinv", {"csinv"}},
        {"cneg", {"csneg"}},
        {"mul", {"madd"}},
        {"mneg", {"msub"}},
        {"smull", {"smaddl"}},
        {"smnegl", {"smsubl"}},
        {"umull", {"umaddl"}},
        {"umnegl", {"umsubl"}},
        {"sxtl", {"sshll"}},
        {"sxtl2", {"sshll2", "sshll"}},
        {"uxtl", {"ushll"}},
        {"uxtl2", {"ushll2", "ushll"}},
        {"dc", {"sys"}},
        {"ic", {"sys"}},
        {"at", {"sys"}},
        {"tlbi", {"sys"}},
        {"cfp", {"sys"}},
        {"dvp", {"sys"}},
        {"cpp", {"sys"}},
        {"ssbb", {"dsb"}},
        {"pssbb", {"dsb"}},
    };
    return table;
}

// The hint space: every NOP-like mnemonic is the HINT row's.
const std::set<std::string>& hint_mnemonics() {
    static const std::set<std::string> names = {
        "nop",      "yield",    "wfe",      "wfi",      "sev",      "sevl",     "esb",      "psb",
        "csdb",     "bti",      "dgh",      "hint",     "paciaz",   "paciasp",  "pacibz",   "pacibsp",
        "autiaz",   "autiasp",  "autibz",   "autibsp",  "pacia1716", "pacib1716", "autia1716", "autib1716",
        "xpaclri",  "tsb",      "clrbhb",
    };
    return names;
}

// The mnemonic and what it is with size and ordering suffixes taken off
// ("ldaddalh" -> "ldaddal" -> "ldadd"), as row names list a family once.
std::set<std::string> stems(const std::string& mnemonic) {
    static constexpr std::string_view kSuffixes[] = {"al", "a", "l", "b", "h", "sb", "sh", "sw", "2", "p"};
    std::set<std::string> found = {mnemonic};
    // A worklist: every new stem is stripped again by every suffix, so the order of kSuffixes does
    // not matter. The found set keeps a stem from being queued twice.
    std::vector<std::string> pending = {mnemonic};
    while (!pending.empty()) {
        const std::string current = pending.back();
        pending.pop_back();
        for (std::string_view suffix : kSuffixes) {
            // At least three letters must remain: "ldrb" gives "ldr", but "ldp" is left alone.
            if (current.size() > suffix.size() + 2 && current.ends_with(suffix)) {
                const std::string stem = current.substr(0, current.size() - suffix.size());
                if (found.insert(stem).second) pending.push_back(stem);
            }
        }
    }
    return found;
}

bool mnemonic_fits_exactly(const std::string& mnemonic, const std::set<std::string>& names) {
    if (names.contains(mnemonic)) return true;
    if (mnemonic.starts_with("b.") && names.contains("b.cond")) return true;
    if (hint_mnemonics().contains(mnemonic) && names.contains("hint")) return true;
    if (const auto alias = aliases().find(mnemonic); alias != aliases().end()) {
        for (const std::string& base : alias->second) {
            if (names.contains(base)) return true;
        }
    }
    // STADD and friends are LDADD with the result discarded.
    if (mnemonic.starts_with("st") && names.contains("ld" + mnemonic.substr(2))) return true;
    return false;
}

// The stems include the mnemonic itself, and the alias and store rules apply to each of them:
// "staddlh" goes to "staddl", then "stadd", which fits a row naming "ldadd".
bool mnemonic_fits(const std::string& mnemonic, const std::set<std::string>& names) {
    for (const std::string& stem : stems(mnemonic)) {
        if (mnemonic_fits_exactly(stem, names)) return true;
    }
    return false;
}

std::string first_token(const std::string& text) {
    // Without operands, as in "ret", find gives npos and substr takes the whole text.
    const size_t end = text.find(' ');
    return lower(text.substr(0, end));
}

std::string hex_word(uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", word);
    return text;
}

// Collects words for every row first, then runs each disassembler once over the whole batch.
// Failures are gathered into two lists, so one run shows them all.
TEST(DisassemblerCrossCheck, DefinedWordsAreKnownAndNamedAsTheirRow) {
    if (!have_program("llvm-mc") || !have_program("aarch64-linux-gnu-objdump")) {
        GTEST_SKIP() << "llvm-mc or aarch64-linux-gnu-objdump is not installed; scripts/install-deps.sh installs them";
    }
    // The fixed seed gives the same words on each run, so a failure can be repeated.
    std::mt19937_64 random(20261215);
    std::vector<uint32_t> words;
    std::vector<Op> ops;
    for (const TableRow& row : table_rows()) {
        int accepted = 0;
        // Aims at 12 words a row. The cap of 200 attempts ends the search in rows where few random
        // words are accepted.
        for (int attempt = 0; attempt < 200 && accepted < 12; ++attempt) {
            // The first attempt is the bare value. Later ones add random bits only where the mask
            // is 0, so the row's fixed bits still match.
            const uint32_t word =
                attempt == 0 ? row.value : row.value | (static_cast<uint32_t>(random()) & ~row.mask);
            // A more specific row may win the word, or it may be a reserved encoding; neither says
            // anything about this row.
            if (decode(word) != row.op || !is_defined(word)) continue;
            words.push_back(word);
            // Runs parallel to words: ops[i] is the row that words[i] was drawn from.
            ops.push_back(row.op);
            ++accepted;
        }
    }
    // With no words, both checks below would pass without testing anything.
    ASSERT_FALSE(words.empty());
    const std::vector<std::string> llvm = llvm_disassembly(words);
    const std::vector<std::string> objdump = objdump_disassembly(words);
    std::vector<std::string> unknown, misnamed;
    for (size_t i = 0; i < words.size(); ++i) {
        // objdump is asked only where llvm-mc gave no text, so its spelling matters only for those
        // words.
        const std::string& text = !llvm[i].empty() ? llvm[i] : objdump[i];
        const std::string row_name(op_name(ops[i]));
        if (text.empty()) {
            unknown.push_back(hex_word(words[i]) + " [" + row_name + "]");
            continue;
        }
        const std::string mnemonic = first_token(text);
        if (!mnemonic_fits(mnemonic, row_mnemonics(row_name))) {
            misnamed.push_back(hex_word(words[i]) + " `" + text + "` [" + row_name + "]");
        }
    }
    // Shows at most 60 entries and the number left out, so that one broken rule does not flood the
    // log.
    auto listing = [](const std::vector<std::string>& lines) {
        std::string text;
        for (size_t i = 0; i < lines.size() && i < 60; ++i) text += "  " + lines[i] + "\n";
        if (lines.size() > 60) text += "  (" + std::to_string(lines.size() - 60) + " more)\n";
        return text;
    };
    EXPECT_TRUE(unknown.empty()) << unknown.size() << " of " << words.size()
                                 << " words we define are undefined to llvm-mc and objdump:\n"
                                 << listing(unknown);
    EXPECT_TRUE(misnamed.empty()) << misnamed.size() << " of " << words.size()
                                  << " words disassemble to a mnemonic their row does not name:\n"
                                  << listing(misnamed);
}

}  // namespace
}  // namespace tw::a64

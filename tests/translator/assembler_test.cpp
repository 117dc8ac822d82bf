// Re-assembles the assembly column of the instruction cases with the real
// assembler, so no word in the table is made up. Reserved encodings (written
// ".inst") are instead disassembled and must be reported invalid.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/translator/instruction_cases.h"

namespace tw::translator {
namespace {

using testing::kInstructionCases;

// Asks the shell for each name in turn and returns the first one found. The bare name is enough,
// since the callers put it into shell commands that search the same path. Without a result both
// tests are skipped, not failed.
std::optional<std::string> FindLlvmMc() {
    for (const char* name : {"llvm-mc", "llvm-mc-14"}) {
        const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) {
            return std::string(name);
        }
    }
    return std::nullopt;
}

// Runs a shell command and returns what it printed on standard output and
// standard error together.
std::string RunCommand(const std::string& command) {
    std::string output;
    // The redirection is added at the end, so in a pipeline it applies to the last command only.
    // That is the one whose messages the tests need. If the command cannot be started the result
    // is empty, which then fails the callers' checks.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    size_t count = 0;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, count);
    }
    pclose(pipe);
    return output;
}

// Divides the table between the two tests: each case is either assembled or disassembled.
bool IsReserved(std::string_view assembly) { return assembly.starts_with(".inst"); }

std::filesystem::path ScratchFile(const char* name) {
    // The process id keeps test processes that run at the same time from writing to the same file.
    return std::filesystem::path(::testing::TempDir()) / (std::to_string(getpid()) + "_" + name);
}

// The words of every "encoding: [0x.., 0x.., 0x.., 0x..]" comment, in order.
std::vector<uint32_t> EncodedWords(const std::string& listing) {
    std::vector<uint32_t> words;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t start = line.find("encoding: [");
        if (start == std::string::npos) {
            continue;
        }
        unsigned bytes[4] = {};
        if (std::sscanf(line.c_str() + start, "encoding: [0x%x,0x%x,0x%x,0x%x]", &bytes[0], &bytes[1], &bytes[2],
                        &bytes[3]) != 4) {
            // Skipping the line instead would shift all later words against the cases they are
            // compared with.
            words.push_back(0xFFFFFFFFu);  // an encoding that is not one word never matches
            continue;
        }
        // The listing gives the bytes in memory order, lowest first: 0x00,0x04,0x00,0x91 becomes
        // 0x91000400.
        words.push_back(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (bytes[3] << 24));
    }
    return words;
}

TEST(TranslatorAssembler, EveryAssemblyLineEncodesToItsWord) {
    const auto llvm_mc = FindLlvmMc();
    if (!llvm_mc) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    // The cases in the order their lines are written. The assembler's words come back in that
    // order, so an index in one list fits the other.
    std::vector<const testing::InstructionCase*> assembled;
    const auto source = ScratchFile("cases.s");
    {
        // The block closes the file, so all its text is on disk before the assembler reads it.
        std::ofstream out(source);
        for (const auto& instruction_case : kInstructionCases) {
            if (!IsReserved(instruction_case.assembly)) {
                out << instruction_case.assembly << "\n";
                assembled.push_back(&instruction_case);
            }
        }
    }
    const std::string listing = RunCommand(*llvm_mc + " -triple=aarch64 -show-encoding " + source.string());
    // Removed before the first assertion, which could leave the test early and the file behind.
    std::filesystem::remove(source);
    ASSERT_EQ(listing.find("error"), std::string::npos) << listing;

    const std::vector<uint32_t> words = EncodedWords(listing);
    // Must stop the test on a mismatch, as the loop uses one index for both lists.
    ASSERT_EQ(words.size(), assembled.size()) << listing;
    for (size_t index = 0; index < words.size(); ++index) {
        EXPECT_EQ(words[index], assembled[index]->word)
            << assembled[index]->assembly << ": assembler gives 0x" << std::hex << words[index];
    }
}

TEST(TranslatorAssembler, ReservedWordsDisassembleAsInvalid) {
    const auto llvm_mc = FindLlvmMc();
    if (!llvm_mc) {
        GTEST_SKIP() << "llvm-mc is not installed";
    }
    for (const auto& instruction_case : kInstructionCases) {
        if (!IsReserved(instruction_case.assembly)) {
            continue;
        }
        char expected[32];
        // The text of a reserved case must spell its own word as eight lower-case digits, so the
        // word 0x1 requires ".inst 0x00000001".
        std::snprintf(expected, sizeof expected, ".inst 0x%08x", instruction_case.word);
        EXPECT_EQ(instruction_case.assembly, expected);

        char bytes[64];
        const uint32_t word = instruction_case.word;
        // The reverse of the step in EncodedWords: the disassembler takes bytes in memory order,
        // so the lowest byte of the word goes first.
        std::snprintf(bytes, sizeof bytes, "0x%02x 0x%02x 0x%02x 0x%02x", word & 0xFF, (word >> 8) & 0xFF,
                      (word >> 16) & 0xFF, word >> 24);
        const std::string output =
            RunCommand("echo '" + std::string(bytes) + "' | " + *llvm_mc + " -triple=aarch64 -disassemble");
        // The disassembler reports this as a message, not as part of its listing, which is why
        // RunCommand has to collect standard error too.
        EXPECT_NE(output.find("invalid instruction encoding"), std::string::npos)
            << instruction_case.assembly << " disassembles as: " << output;
    }
}

}  // namespace
}  // namespace tw::translator

/*
 * Builds SPIR-V word sequences by hand and checks generated ones, either against them or with the
 * external spirv-dis tool. Strings and operands are packed into instructions, these are appended
 * to one Words vector, and words_equal compares that vector with the generated words. disassemble
 * writes the words to a temporary file, runs the tool on it and keeps its exit code and messages.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace spirv_test {

using Words = std::vector<uint32_t>;

// The literal-string encoding, packed here independently of the builder.
inline Words make_string(std::string_view text) {
    // The extra word leaves room for the terminating zero: "main" fills one word exactly and so
    // takes two.
    Words words(text.size() / 4 + 1, 0u);
    for (size_t index = 0; index < text.size(); ++index) {
        // The first character goes into the lowest byte, so "main" gives 0x6E69616D. The unsigned
        // char step stops bytes above 0x7F from sign-extending into their neighbours.
        words[index / 4] |= static_cast<uint32_t>(static_cast<unsigned char>(text[index])) << (8 * (index % 4));
    }
    return words;
}

// One instruction: count-and-opcode word, then the operands (strings already packed).
inline Words make_instruction(uint16_t opcode, std::initializer_list<Words> operand_groups) {
    Words operands;
    for (const Words& group : operand_groups) operands.insert(operands.end(), group.begin(), group.end());
    // The count includes this word itself, so three operands give a count of 4.
    Words words{(static_cast<uint32_t>(operands.size() + 1) << 16) | opcode};
    words.insert(words.end(), operands.begin(), operands.end());
    return words;
}

inline Words make_instruction(uint16_t opcode, Words operands) {
    // The inner braces select the initializer_list overload; without them this function would call
    // itself without end.
    return make_instruction(opcode, {operands});
}

inline void append(Words& target, const Words& more) { target.insert(target.end(), more.begin(), more.end()); }

inline std::string hex_words(const Words& words) {
    std::string text;
    char buffer[16];
    for (size_t index = 0; index < words.size(); ++index) {
        std::snprintf(buffer, sizeof buffer, "%s0x%08X", index % 8 == 0 ? "\n  " : " ", words[index]);
        text += buffer;
    }
    return text;
}

// Word-for-word comparison that prints both sequences in hex on a mismatch.
inline ::testing::AssertionResult words_equal(const Words& actual, const Words& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t first_difference = 0;
    // If one sequence is a prefix of the other, this stops at the shorter length.
    while (first_difference < actual.size() && first_difference < expected.size() &&
           actual[first_difference] == expected[first_difference]) {
        ++first_difference;
    }
    return ::testing::AssertionFailure() << "first difference at word " << first_difference << "\nactual:"
                                         << hex_words(actual) << "\nexpected:" << hex_words(expected);
}

struct DisassemblyResult {
    // Stays -1 if the tool could not be started or did not exit normally, so 0 means that it ran
    // and accepted the module.
    int exit_code = -1;
    std::string diagnostics;
};

// Runs the Debian spirv-dis on the words; its exit code and error text.
inline DisassemblyResult disassemble(const Words& words) {
    char module_path[] = "/tmp/halvarn_spirv_XXXXXX";
    const int descriptor = ::mkstemp(module_path);
    DisassemblyResult result;
    if (descriptor < 0) {
        result.diagnostics = "cannot create a temporary file";
        return result;
    }
    const auto* bytes = reinterpret_cast<const char*>(words.data());
    size_t remaining = words.size() * sizeof(uint32_t);
    while (remaining > 0) {
        const ssize_t written = ::write(descriptor, bytes, remaining);
        if (written <= 0) break;
        bytes += written;
        remaining -= static_cast<size_t>(written);
    }
    ::close(descriptor);
    // popen reads only standard output, so the error stream is merged into it while the listing
    // itself is discarded.
    const std::string command = std::string("spirv-dis --no-color -o /dev/null ") + module_path + " 2>&1";
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) result.diagnostics += buffer;
        const int status = ::pclose(pipe);
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::unlink(module_path);
    return result;
}

inline ::testing::AssertionResult disassembles(const Words& words) {
    const DisassemblyResult result = disassemble(words);
    if (result.exit_code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "spirv-dis exit " << result.exit_code << ": " << result.diagnostics
                                         << hex_words(words);
}

}  // namespace spirv_test

/*
 * Runs the mknso command-line tool as a child process and checks its exit code, its printed text
 * and the module it writes. The fixture puts three known segment files in a temporary directory,
 * and the tests build command lines from those paths. Written modules are read back through
 * NsoParser and compared with the bytes kept in memory, while rejected command lines are compared
 * by message. The tool has to be built beforehand, since SetUp fails without it.
 */
#include "loader/nso_parser.h"

#include "common/file_io.h"
#include "tests/loader/loader_test_util.h"
#include "fixtures/nso_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using gomra::nso::NsoModule;
using gomra::nso::NsoParser;
using halvarn::test::TempDirectory;

const std::string kTool = std::string(HALVARN_BINARY_DIR) + "/mknso";
// The tool receives this key as text and parse_output gives the parser the same one, so both sides
// agree. It has 32 digits for 16 bytes.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f";

struct ToolRun {
    // Stays -1 when the pipe cannot be opened or the command did not exit normally.
    int exit_code;
    std::string output;  // standard output and standard error together
};

// The arguments go to the shell as they are, so spaces separate words and the paths must contain
// no characters special to the shell.
ToolRun run_tool(const std::string& arguments) {
    std::string command = kTool + " " + arguments + " 2>&1";
    ToolRun run{-1, {}};
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) run.output.append(buffer, got);
    // Called only after the read loop has reached end of file: closing earlier could cut off a
    // child that is still writing. The result is a wait status, which has to be unpacked before it
    // is an exit code.
    int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class MknsoTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tw::common::path_kind(kTool) == tw::common::PathKind::RegularFile)
            << kTool << " is missing: build the mknso target";
        text = halvarn::test::random_bytes(5000, 1);
        // One repeated byte, so this segment shrinks well under LZ4, unlike the random text.
        rodata = std::vector<uint8_t>(3000, 0x41);
        data = halvarn::test::random_bytes(100, 3);
        write("text.bin", text);
        write("rodata.bin", rodata);
        write("data.bin", data);
    }

    // A failed ASSERT leaves only this helper, but gtest skips the test body once SetUp has
    // recorded a fatal failure.
    void write(const std::string& name, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(tw::common::write_file(path(name), bytes.data(), bytes.size()));
    }
    std::string path(const std::string& name) const { return directory.path() + "/" + name; }

    // The caller passes the parser in so that it can still read last_error after a failure. The
    // key is set even for modules that turn out to be unencrypted.
    std::optional<NsoModule> parse_output(NsoParser& parser) {
        parser.key = *halvarn::support::parse_key_hex(kKeyHex);
        parser.has_key = true;
        return parser.parse_file(path("out.nso"));
    }

    TempDirectory directory;
    std::vector<uint8_t> text, rodata, data;
};

TEST_F(MknsoTest, WritesModulesTheParserReadsBack) {
    struct WriteCase {
        const char* name;
        std::string options;
        bool compressed[3];
        uint32_t flags;
        uint64_t memory_offsets[3];
    };
    // Default offsets follow the previous segment, rounded up to 0x1000. Text is 5000 bytes
    // (0x1388), so rodata starts at 0x2000; its 3000 bytes (0xBB8) end at 0x2BB8, so data starts
    // at 0x3000. With text moved to 0x1800 it ends at 0x2B88, which gives 0x3000 and 0x4000. The
    // flags are 0x08 for encrypted text and 0x38 for all three segments.
    const WriteCase cases[] = {
        {"raw, default offsets", "", {false, false, false}, 0, {0, 0x2000, 0x3000}},
        {"all compressed", "--compress", {true, true, true}, 0, {0, 0x2000, 0x3000}},
        {"rodata compressed only", "--compress-rodata", {false, true, false}, 0, {0, 0x2000, 0x3000}},
        {"text encrypted and compressed", "--compress-text --encrypt-text " + kKeyHex, {true, false, false}, 0x08,
         {0, 0x2000, 0x3000}},
        {"everything encrypted", "--encrypt-text " + kKeyHex + " --encrypt-rodata " + kKeyHex +
                                     " --encrypt-data " + kKeyHex,
         {false, false, false}, 0x38, {0, 0x2000, 0x3000}},
        {"explicit offsets", "--text-offset 0x100 --rodata-offset 8192 --data-offset 0x10000", {false, false, false},
         0, {0x100, 0x2000, 0x10000}},
        {"rodata after a moved text", "--text-offset 0x1800", {false, false, false}, 0, {0x1800, 0x3000, 0x4000}},
    };
    for (const WriteCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        ToolRun run = run_tool("--text " + path("text.bin") + " --rodata " + path("rodata.bin") + " --data " +
                               path("data.bin") + " --bss 0x80 " + test_case.options + " -o " + path("out.nso"));
        ASSERT_EQ(run.exit_code, 0) << run.output;
        // Standard error is captured too, so a successful run must print nothing at all.
        EXPECT_EQ(run.output, "");
        NsoParser parser;
        std::optional<NsoModule> module = parse_output(parser);
        ASSERT_TRUE(module.has_value()) << parser.last_error;
        EXPECT_EQ(module->header.flags, test_case.flags);
        EXPECT_EQ(module->header.bss_size, 0x80u);
        const std::vector<uint8_t>* expected[3] = {&text, &rodata, &data};
        for (size_t kind = 0; kind < 3; ++kind) {
            EXPECT_EQ(module->sections[kind].data, *expected[kind]);
            EXPECT_EQ(module->sections[kind].memory_offset, test_case.memory_offsets[kind]);
            // Random bytes do not shrink, but LZ4 output of another length still counts as compressed.
            EXPECT_EQ(module->sections[kind].compressed, test_case.compressed[kind]);
        }
    }
}

TEST_F(MknsoTest, NameBlockAndWrongDigest) {
    ToolRun run = run_tool("--text " + path("text.bin") + " --name subsdk0 -o " + path("out.nso"));
    ASSERT_EQ(run.exit_code, 0) << run.output;
    NsoParser parser;
    std::optional<NsoModule> module = parse_output(parser);
    ASSERT_TRUE(module.has_value()) << parser.last_error;
    EXPECT_EQ(module->name, "subsdk0");
    // 12-byte prefix plus seven name bytes, padded to 20: the code follows word-aligned.
    ASSERT_EQ(module->sections[0].data.size(), 20 + text.size());
    // The name block is put in front of the given text, which must follow unchanged.
    EXPECT_TRUE(std::equal(text.begin(), text.end(), module->sections[0].data.begin() + 20));
    EXPECT_TRUE(module->sections[1].data.empty());

    struct DigestCase {
        const char* segment;
        bool parses;
    };
    // A wrong data digest still parses, because the parser checks only those of text and rodata.
    for (const DigestCase& test_case : {DigestCase{"text", false}, DigestCase{"rodata", false},
                                        DigestCase{"data", true}}) {
        SCOPED_TRACE(test_case.segment);
        run = run_tool("--text " + path("text.bin") + " --rodata " + path("rodata.bin") + " --data " +
                       path("data.bin") + " --wrong-digest " + test_case.segment + " -o " + path("out.nso"));
        // Writing a wrong digest on request is a success for the tool; only the parser objects.
        ASSERT_EQ(run.exit_code, 0) << run.output;
        NsoParser checker;
        EXPECT_EQ(parse_output(checker).has_value(), test_case.parses);
    }
}

TEST_F(MknsoTest, RejectsBadCommandLines) {
    struct UsageCase {
        const char* name;
        std::string arguments;
        std::string message;
    };
    const std::string text_option = "--text " + path("text.bin");
    // Messages are compared whole, final newline included. Four rows omit -o yet expect a message
    // about another option, so those checks come before the one for a missing output. The value
    // 0x100000000 is one more than 32 bits can hold.
    const UsageCase cases[] = {
        {"no text", "-o " + path("out.nso"), "mknso: --text is required (see --help)\n"},
        {"no output", text_option, "mknso: -o is required (see --help)\n"},
        {"missing segment file", "--text " + path("none.bin") + " -o " + path("out.nso"),
         "mknso: cannot read " + path("none.bin") + "\n"},
        {"short key", text_option + " --encrypt-text 0011 -o " + path("out.nso"),
         "mknso: expected 32 hexadecimal digits after --encrypt-text\n"},
        {"two keys", text_option + " --encrypt-text " + kKeyHex + " --encrypt-data ffffffffffffffffffffffffffffffff",
         "mknso: every encrypted segment needs the same key\n"},
        {"bad number", text_option + " --rodata-offset 12q", "mknso: expected a 32-bit number after --rodata-offset\n"},
        {"number too wide", text_option + " --bss 0x100000000", "mknso: expected a 32-bit number after --bss\n"},
        {"bad digest segment", text_option + " --wrong-digest bss",
         "mknso: expected text, rodata or data after --wrong-digest\n"},
        {"output not writable", text_option + " -o " + path("no/such/dir/out.nso"),
         "mknso: cannot write " + path("no/such/dir/out.nso") + "\n"},
    };
    for (const UsageCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        ToolRun run = run_tool(test_case.arguments);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.output, test_case.message);
    }
    // The usage text is printed along with the error here, so the test searches for the two parts
    // instead of comparing everything.
    ToolRun unknown = run_tool("--frobnicate");
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_NE(unknown.output.find("Usage: mknso"), std::string::npos);
    EXPECT_NE(unknown.output.find("mknso: unknown argument: --frobnicate\n"), std::string::npos);
}

TEST_F(MknsoTest, HelpDescribesEveryOption) {
    ToolRun run = run_tool("--help");
    EXPECT_EQ(run.exit_code, 0);
    for (const char* option : {"--text", "--rodata", "--data", "--text-offset", "--rodata-offset", "--data-offset",
                               "--bss", "--compress", "--compress-text", "--encrypt-text", "--encrypt-rodata",
                               "--encrypt-data", "--wrong-digest", "--name", "-o"}) {
        // Names the option on failure, as the loop sets no trace.
        EXPECT_NE(run.output.find(option), std::string::npos) << option;
    }
}

}  // namespace

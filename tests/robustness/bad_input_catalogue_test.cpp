// The catalogue of bad inputs: one row per broken input, each run through the
// built halvarn-gen in its own scratch directory. A row fixes the exit code,
// the lines printed (each a whole line, in the given order), and which files
// exist afterwards. Every row also checks what no input may cause: a crash,
// a hang, memory without bound, a sanitizer report, or a success line for a
// file that is not on disk.

#include "catalogue_runner.h"
#include "fixtures/command_buffer_fixture.h"
#include "fixtures/maxwell_fixtures.h"
#include "fixtures/nso_writer.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace maxwell = halvarn::fixtures::maxwell;
using gomra::nvn::test::CommandBufferBuilder;
using gomra::nvn::test::payload_of;
using gomra::nvn::test::zero_bytes;
using gomra::shader::MaxwellOpcode;
using robustness::RunResult;

// Has to spell the same 16 bytes as kKeyHex: the fixture encrypts with this array while the
// generator reads the text form from the key file. Change both together.
constexpr halvarn::support::AesKey kKey{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
constexpr std::string_view kKeyHex = "00112233445566778899aabbccddeeff";
// As long as the right key and all hexadecimal, so key parsing accepts it and the mistake shows
// only when the decrypted segment fails its hash.
constexpr std::string_view kWrongKeyHex = "ffeeddccbbaa99887766554433221100";
// Generous: the sanitizer build runs several times slower than a plain one.
constexpr std::chrono::seconds kTimeLimit{120};
// 1 GiB in KiB, half the size of the 2 GiB sparse files, so a run that held such a file in memory
// would exceed it.
constexpr uint64_t kPeakRssLimitKib = 1024 * 1024;
// 2147483648, one more than a signed 32-bit integer can hold.
constexpr uint64_t kTwoGiB = uint64_t{1} << 31;

// mov x0, #1; ret
const std::vector<uint8_t> kSmallText{0x20, 0x00, 0x80, 0xd2, 0xc0, 0x03, 0x5f, 0xd6};

// An empty argument leaves the application key line out altogether, which is how a row sets up "no
// key" as opposed to a malformed one. The other entries stay the same for every row.
std::string key_file(std::string_view application_key) {
    std::string text =
        "master_key_00 = 00\nmaster_key_01 = 01\nmaster_key_02 = 02\nmaster_key_03 = 03\n"
        "master_key_04 = 04\nmaster_key_05 = 05\nmaster_key_06 = 06\nmaster_key_07 = 07\n"
        "master_key_08 = 08\nmaster_key_09 = 09\nmaster_key_0A = 0a\nmaster_key_0B = 0b\n"
        "master_key_0C = 0c\nmaster_key_0D = 0d\nmaster_key_0E = 0e\nmaster_key_0F = 0f\n"
        "titlekek_source = 10\nheader_key_source = 11\n";
    if (!application_key.empty()) {
        text += "key_area_key_application_00 = ";
        text += application_key;
        text += '\n';
    }
    return text;
}

// A valid module with tiny segments: 8 bytes of text, then 4 bytes each at memory offsets 0x1000
// and 0x2000, so the three do not overlap. Rows change the returned fixture, or the built image,
// to break one thing.
halvarn::support::NsoFixture small_module(bool encrypt = false) {
    halvarn::support::NsoFixture fixture;
    fixture.key = kKey;
    fixture.segments[0].bytes = kSmallText;
    fixture.segments[1].bytes = {1, 2, 3, 4};
    fixture.segments[1].memory_offset = 0x1000;
    fixture.segments[2].bytes = {5, 6, 7, 8};
    fixture.segments[2].memory_offset = 0x2000;
    // Encryption is all or nothing here. The key is set in either case, so a row can switch
    // encryption on without further setup.
    for (auto& segment : fixture.segments) segment.encrypt = encrypt;
    return fixture;
}

// The input files of one run, laid out in a scratch directory that is also
// the working directory of the run: "exefs", "romfs", "prod.keys", "out".
class Scene {
public:
    // Starts from input the generator accepts, so a row has to introduce only its own defect and
    // an unexpected failure points at that defect. The directories come first and `root_` is set
    // before the first write.
    explicit Scene(fs::path root) : root_(std::move(root)) {
        fs::create_directories(root_ / "exefs");
        fs::create_directories(root_ / "romfs");
        write("prod.keys", key_file(kKeyHex));
        write("exefs/main", halvarn::support::build_nso(small_module()));
    }

    const fs::path& root() const { return root_; }
    // Pass relative names only: joining with an absolute path would drop the scratch root and
    // touch the real file system.
    fs::path path(const std::string& relative) const { return root_ / relative; }

    // Creates missing parent directories and replaces what an earlier write left. The method is
    // const because it changes the disk, not the object. An existing symbolic link would be
    // written through, not replaced.
    void write(const std::string& relative, const std::vector<uint8_t>& bytes) const {
        fs::create_directories(path(relative).parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, well before the generator opens it.
        std::ofstream(path(relative), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Goes through the byte overload, so null bytes and line feeds in the text reach the file
    // unchanged.
    void write(const std::string& relative, std::string_view text) const {
        write(relative, std::vector<uint8_t>(text.begin(), text.end()));
    }
    void directory(const std::string& relative) const { fs::create_directories(path(relative)); }
    // A named pipe nobody writes to: opening it for reading would wait forever.
    void fifo(const std::string& relative) const {
        // mkfifo refuses a path that already exists, and the constructor has already written
        // exefs/main and prod.keys, so any old file is removed first. Having nothing to remove is
        // fine, hence the ignored error. The ASSERT leaves only this helper, not the test.
        fs::create_directories(path(relative).parent_path());
        std::error_code ignored;
        fs::remove(path(relative), ignored);
        ASSERT_EQ(mkfifo(path(relative).c_str(), 0644), 0) << relative;
    }
    // A file of `size` bytes that takes no disk space: all holes.
    void sparse(const std::string& relative, uint64_t size) const {
        fs::create_directories(path(relative).parent_path());
        // resize_file works only on a file that exists, so this empties or creates it first.
        // Growing it from zero then leaves a hole that reads as zero bytes.
        std::ofstream(path(relative), std::ios::binary | std::ios::trunc);
        fs::resize_file(path(relative), size);
    }
    // The target is stored as written and resolved from the link's own directory; it need not
    // exist. Creation throws if the path is taken, so rows remove a file of the standard scene
    // before linking over it. Linking below "out" also creates the output directories before the
    // run.
    void link(const std::string& relative, const fs::path& target) const {
        fs::create_directories(path(relative).parent_path());
        fs::create_symlink(target, path(relative));
    }
    // The main module rebuilt from `fixture` and then patched.
    void main_module(const halvarn::support::NsoFixture& fixture,
                     const std::function<void(std::vector<uint8_t>&)>& patch = {}) const {
        // The patch sees the finished image, after sizes and digests have been filled in. A row
        // can therefore falsify one header field and leave the rest consistent.
        std::vector<uint8_t> image = halvarn::support::build_nso(fixture);
        // The default is an empty std::function, and calling that would throw.
        if (patch) patch(image);
        write("exefs/main", image);
    }

    // Rows replace values by position: [1] is the ExeFS path, [3] the RomFS path, [5] the key
    // file, and back() the output directory. A new option must not shift these, and nothing may
    // follow the output path.
    std::vector<std::string> arguments{"--exefs", "exefs", "--romfs", "romfs", "--keys", "prod.keys", "--out", "out"};

private:
    fs::path root_;
};

// Rows are written as positional aggregates, so the order of these fields is part of every entry
// in kCases. The two trailing fields have defaults, which lets most rows leave them out.
struct CatalogueCase {
    // Becomes the gtest case name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* label;
    // Runs after the Scene constructor and before the generator. It may change files as well as
    // `arguments`.
    std::function<void(Scene&)> arrange;
    int exit_code;
    std::vector<std::string> stdout_lines;  // whole lines, in this order, others may come between
    // An empty list makes no demand on the stream; it does not mean that nothing was printed.
    // Extra lines are accepted between and around the listed ones.
    std::vector<std::string> stderr_lines;
    // Looked up without following links, so a link counts as present whatever it points to. The
    // same holds for `absent`.
    std::vector<std::string> existing;      // relative to the scene
    std::vector<std::string> absent;
    // Further checks of what the run wrote, for rows that need them.
    std::function<void(const Scene&)> inspect = {};
    // Lines that must appear in neither stream, for failures that are meant to stay silent.
    std::vector<std::string> unprinted = {};
};

// Rows print as their label in failure messages.
void PrintTo(const CatalogueCase& row, std::ostream* stream) { *stream << row.label; }

// A final line feed does not produce an extra empty line: "a\nb\n" and "a\nb" both give {"a",
// "b"}. Empty lines in the middle are kept, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The first expected line that is missing, or missing from its place in the order; empty when all are there.
std::string first_missing_line(const std::string& text, const std::vector<std::string>& expected) {
    // Matches the expected lines as a subsequence of the printed ones. With A, B, C printed, {A,
    // C} gives an empty result, while {C, A} returns A, because the search does not go back once C
    // is found.
    const std::vector<std::string> lines = lines_of(text);
    size_t position = 0;
    for (const std::string& wanted : expected) {
        while (position < lines.size() && lines[position] != wanted) ++position;
        if (position == lines.size()) return wanted;
        // Each printed line satisfies one expected line at most, so listing a line twice demands
        // that it was printed twice.
        ++position;
    }
    return {};
}

// Every "wrote this file" line must name a file that is on disk with the
// size it claims, and a successful run must have written its final files.
void expect_claimed_files_exist(const Scene& scene, const RunResult& run) {
    // Describes one kind of success line: fixed prefix, file name, then a remark in parentheses.
    struct Claim {
        std::string_view prefix;
        std::string_view size_suffix;  // text after the size, or empty when no size is printed
    };
    // The replay line's parentheses hold a count of parsed commands, not a byte size, so it has no
    // suffix and only the file's existence is checked.
    const Claim kClaims[] = {
        {"[Generator] Wrote shader: ", " bytes)"},
        {"[Generator] Wrote pipeline cache: ", " bytes)"},
        {"[Generator] Generated NVN replay: ", ""},
    };
    for (const std::string& line : lines_of(run.standard_output)) {
        for (const Claim& claim : kClaims) {
            // rfind with position 0 tries only the start of the line, so this is a prefix test
            // that does not scan the rest.
            if (line.rfind(claim.prefix, 0) != 0) continue;
            // Taking the last " (" keeps a file name that itself contains that sequence in one
            // piece. For "[Generator] Wrote shader: out/shaders/main_shader_0.spv (400 bytes)" the
            // name is everything between the prefix and this point.
            const size_t open = line.rfind(" (");
            ASSERT_NE(open, std::string::npos) << line;
            const std::string file = line.substr(claim.prefix.size(), open - claim.prefix.size());
            // The run's working directory is the scene root, so relative names in its messages are
            // resolved there and not against the test's own directory.
            const fs::path on_disk = fs::path(file).is_absolute() ? fs::path(file) : scene.path(file);
            std::error_code error;
            EXPECT_TRUE(fs::is_regular_file(on_disk, error)) << "claimed but not written: " << line;
            // Asks again whether the file exists, so a missing file is reported once and not a
            // second time as a wrong size.
            if (!claim.size_suffix.empty() && fs::is_regular_file(on_disk, error)) {
                // Skips the 2 characters of " (" and leaves off the 7 of " bytes)": from " (400
                // bytes)", 12 characters long, 3 remain, "400".
                const std::string size_text = line.substr(open + 2, line.size() - open - 2 - claim.size_suffix.size());
                EXPECT_EQ(std::to_string(fs::file_size(on_disk, error)), size_text) << line;
            }
        }
    }
    std::error_code error;
    const std::string kModuleDone = "[Generator] Generated C code for module: ";
    for (const std::string& line : lines_of(run.standard_output)) {
        if (line.rfind(kModuleDone, 0) != 0) continue;
        const std::string name = line.substr(kModuleDone.size());
        // A module's header repeats the module name as directory and file, as in out/main/main.h.
        // The lookup uses the scene's own "out", not the --out argument.
        EXPECT_TRUE(fs::is_regular_file(scene.path("out") / name / (name + ".h"), error)) << "claimed: " << line;
    }
    // Applies to successful runs only; a failing run may well leave files from its earlier steps,
    // as SecondModuleBroken shows.
    if (run.exit_code == 0) {
        for (const char* name : {"registration.h", "provenance.toml", "main.c"}) {
            EXPECT_TRUE(fs::is_regular_file(scene.path("out") / name, error)) << name << " missing after success";
            // file_size reports the largest possible value when it fails, so a missing file is
            // caught by the check above and an empty one by this check.
            EXPECT_GT(fs::file_size(scene.path("out") / name, error), 0u) << name << " empty after success";
        }
    }
}

// Gives each row a fresh temporary directory, so rows share no files and can run in any order or
// at the same time.
class BadInputCatalogue : public ::testing::TestWithParam<CatalogueCase> {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/halvarn_robustness_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        // The captured output goes beside the scene and not into it, so it can't turn up among the
        // files the generator reads or the rows look for.
        fs::create_directories(base_ / "scene");
        fs::create_directories(base_ / "capture");
    }
    void TearDown() override {
        // Cleanup problems are dropped on purpose: they say nothing about the generator and should
        // not fail a row.
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }
    fs::path base_;
};

// Checks run from general to specific: first what holds for any input, then the row's own
// expectations, then the files the output claims to have written. Only the time limit is an
// ASSERT, because a run that did not finish has no result to judge; the others report together.
TEST_P(BadInputCatalogue, EndsAsCatalogued) {
    const CatalogueCase& row = GetParam();
    Scene scene(base_ / "scene");
    row.arrange(scene);

    const RunResult run = robustness::run_generator(scene.arguments, scene.root(), base_ / "capture", kTimeLimit);
    // Attached to nearly every check, so a failure shows both streams without a second run.
    const std::string printed = "\n--- stdout\n" + run.standard_output + "--- stderr\n" + run.standard_error;

    ASSERT_FALSE(run.timed_out) << "no result within the time limit" << printed;
    // Codes from 128 up stand for death by a signal, 128 plus its number: 139 would mean signal
    // 11. Checking this apart from the expected code gives a crash its own message.
    EXPECT_LT(run.exit_code, 128) << "killed by signal " << run.exit_code - 128 << printed;
    // Sanitizer reports name their tool, such as AddressSanitizer, while the undefined-behaviour
    // checker marks findings with "runtime error:". Such a finding need not change the exit code,
    // so the text is searched as well.
    EXPECT_EQ(run.standard_error.find("Sanitizer"), std::string::npos) << printed;
    EXPECT_EQ(run.standard_error.find("runtime error:"), std::string::npos) << printed;
    EXPECT_LT(run.peak_rss_kib, kPeakRssLimitKib) << printed;
    EXPECT_EQ(run.exit_code, row.exit_code) << printed;
    // Comparing with an empty string, where a plain boolean would do, makes gtest print the line
    // that was missing or out of order.
    EXPECT_EQ(first_missing_line(run.standard_output, row.stdout_lines), "") << printed;
    EXPECT_EQ(first_missing_line(run.standard_error, row.stderr_lines), "") << printed;
    for (const std::string& relative : row.existing) {
        std::error_code error;
        // symlink_status looks at the link itself. A plain exists() would follow it and call a
        // dangling link absent, which could hide a leftover in the `absent` list.
        EXPECT_TRUE(fs::exists(fs::symlink_status(scene.path(relative), error))) << relative << " missing" << printed;
    }
    for (const std::string& relative : row.absent) {
        std::error_code error;
        EXPECT_FALSE(fs::exists(fs::symlink_status(scene.path(relative), error))) << relative << " exists" << printed;
    }
    for (const std::string& line : row.unprinted) {
        // The helper returns its argument when the line is missing, so equality here means that
        // the line was not printed.
        EXPECT_EQ(first_missing_line(run.standard_output + run.standard_error, {line}), line)
            << "printed: " << line << printed;
    }
    expect_claimed_files_exist(scene, run);
    // Most rows have no extra check, and calling an empty std::function would throw.
    if (row.inspect) row.inspect(scene);
}

// Rows that stop in module processing leave no output directory at all.
const std::vector<std::string> kNoOutput{"out"};
// Comes after the specific reason in the rows' error lists, and the matcher insists on that order.
const std::string kFailedMain = "[Generator] Failed to process module: main";
// The adjacent literals form one line, and lines are compared whole, so any change of wording in
// the generator has to be repeated here.
const std::string kNonHexKeyWarning =
    "[Generator] Warning: key_area_key_application_00 does not begin with 32 hexadecimal digits; it is not used as a "
    "key";

void store_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    halvarn::support::store_u32(bytes, offset, value);
}

std::vector<uint8_t> container_bytes(const maxwell::ContainerBuilder& builder) { return builder.bytes(); }

// Two 8-byte instructions, 16 bytes of code. Where the container parses, the rows expect 100
// SPIR-V words of 4 bytes each, which is the 400 bytes claimed in the pipeline cache row.
const std::vector<uint64_t> kShaderCode{
    maxwell::word(MaxwellOpcode::IADD).dest(maxwell::R(2)).sources({maxwell::R(0), maxwell::R(1)}),
    maxwell::word(MaxwellOpcode::EXIT),
};

// One shader file "romfs/shader/s.bfsha": either it is translated (the
// words count given) and written with the pipeline cache, or the parse
// failure `outcome` is reported and no shader output appears.
CatalogueCase shader_row(const char* label, std::vector<uint8_t> bytes, bool translated, std::string outcome) {
    // The lambda keeps its own copy of the bytes, because rows are built at start-up and arranged
    // much later. The exit code is 0 in both variants: a shader that can't be parsed is reported
    // but does not stop the generation.
    CatalogueCase row{label, [bytes](Scene& scene) { scene.write("romfs/shader/s.bfsha", bytes); }, 0, {}, {}, {}, {}};
    row.stdout_lines.push_back("[Generator] Processing shader: romfs/shader/s.bfsha");
    // `outcome` has two meanings: the word count in parentheses for a translated shader, the
    // parser's reason otherwise. Files of 95 and 13 bytes leave remainders of 7 and 5 when divided
    // by 8 and are refused, while an empty file has remainder 0 and is translated.
    if (translated) {
        row.stdout_lines.push_back("[Generator] Translated shader 0 to SPIR-V " + outcome);
        row.existing = {"out/shaders/main_shader_0.spv", "out/pipeline_cache.bin"};
    } else {
        row.stderr_lines.push_back("[Generator] Failed to parse shader: romfs/shader/s.bfsha - " + outcome);
        row.absent = {"out/shaders/main_shader_0.spv", "out/pipeline_cache.bin"};
    }
    // Added last because the order matters: the closing line must come after the lines about the
    // shader.
    row.stdout_lines.push_back("[Generator] Generation complete!");
    row.existing.push_back("out/main.c");
    return row;
}

// One command file "romfs/nvn/commands": either the parser's message
// `failure` and no replay file, or the replay file and the `parsed` count.
CatalogueCase nvn_row(const char* label, std::string bytes, std::string failure, std::string parsed = {}) {
    // The commands travel as std::string, which may contain null bytes. A literal with such bytes
    // needs an explicit length, as in CommandHeaderCutShort, or it would end at the first one.
    CatalogueCase row{label, [bytes](Scene& scene) { scene.write("romfs/nvn/commands", bytes); }, 0, {}, {}, {}, {}};
    row.stdout_lines.push_back("[Generator] Processing NVN commands: romfs/nvn/commands");
    // An empty `failure` means success, and only then is `parsed` used. The replay is number 0
    // because the scene holds a single command file.
    if (failure.empty()) {
        row.stdout_lines.push_back("[Generator] Generated NVN replay: out/nvn_replay_0.cpp " + parsed);
        row.existing = {"out/nvn_replay_0.cpp"};
    } else {
        row.stderr_lines.push_back("[Generator] Failed to parse NVN commands: " + failure);
        row.absent = {"out/nvn_replay_0.cpp"};
    }
    row.stdout_lines.push_back("[Generator] Generation complete!");
    row.existing.push_back("out/main.c");
    return row;
}

// Built at start-up, so the constants and helpers it uses must be defined above it. Exit codes
// follow a pattern: broken modules and unreadable key files give 1, as does failing to write
// required output or shaders. Broken shaders, broken command files and replay files that cannot be
// written are reported and the run still ends with 0.
const CatalogueCase kCases[] = {
    // ---- NSO modules
    {"TruncatedHeader",
     [](Scene& scene) {
         std::vector<uint8_t> image = halvarn::support::build_nso(small_module());
         // 100 bytes end inside the 256-byte NSO header. SegmentsCutOff keeps 260 bytes instead, a
         // whole header plus 4 bytes, and so gets as far as the check of the segment data.
         image.resize(100);
         scene.write("exefs/main", image);
     },
     1, {"[Generator] Processing module: main"},
     {"[Generator] Failed to parse NSO: Buffer too small for NSO header", kFailedMain}, {}, kNoOutput},
    {"EmptyModuleFile", [](Scene& scene) { scene.write("exefs/main", ""); },
     1, {}, {"[Generator] Failed to parse NSO: Buffer too small for NSO header", kFailedMain}, {}, kNoOutput},
    {"CorruptMagic",
     [](Scene& scene) { scene.main_module(small_module(), [](auto& image) { image[0] = 'X'; }); },
     1, {}, {"[Generator] Failed to parse NSO: Invalid NSO magic", kFailedMain}, {}, kNoOutput},
    {"UnsupportedVersion",
     [](Scene& scene) { scene.main_module(small_module(), [](auto& image) { store_u32(image, 4, 1); }); },
     1, {}, {"[Generator] Failed to parse NSO: Unsupported NSO version", kFailedMain}, {}, kNoOutput},
    {"SegmentsCutOff",
     [](Scene& scene) { scene.main_module(small_module(), [](auto& image) { image.resize(260); }); },
     1, {}, {"[Generator] Failed to parse NSO: Section data exceeds buffer size", kFailedMain}, {}, kNoOutput},
    {"SegmentOffsetNearTopOfRange",
     [](Scene& scene) {
         // 0x10 holds the text segment's file offset. With 8 bytes of text the end is 0xFFFFFFF8 +
         // 8 = 0x100000000, which 32-bit arithmetic would wrap to 0 and accept; the row demands a
         // range error instead.
         scene.main_module(small_module(), [](auto& image) { store_u32(image, 0x10, 0xFFFFFFF8u); });
     },
     1, {}, {"[Generator] Failed to parse NSO: Section data exceeds buffer size", kFailedMain}, {}, kNoOutput},
    {"HugeDeclaredSizeOfCompressedText",
     [](Scene& scene) {
         auto fixture = small_module();
         // 4096 equal bytes compress well. The patch then raises the declared decompressed size at
         // 0x18 to almost 4 GiB while the stored data stays intact, so the mismatch has to be
         // noticed within the peak memory limit.
         fixture.segments[0].bytes.assign(4096, 0);
         fixture.segments[0].compress = true;
         scene.main_module(fixture, [](auto& image) { store_u32(image, 0x10 + 8, 0xFFFFFFF0u); });
     },
     1, {}, {"[Generator] Failed to parse NSO: Decompressed size mismatch", kFailedMain}, {}, kNoOutput},
    {"HugeDeclaredSizeOfStoredText",
     [](Scene& scene) {
         // Here the text is not compressed, and the field at 0x60 is its size in the file. The
         // claim reaches far past the end of the image, so it fails the range check and no
         // decompression is involved.
         scene.main_module(small_module(), [](auto& image) { store_u32(image, 0x60, 0xFFFFFFF0u); });
     },
     1, {}, {"[Generator] Failed to parse NSO: Section data exceeds buffer size", kFailedMain}, {}, kNoOutput},
    {"CorruptCompressedText",
     [](Scene& scene) {
         auto fixture = small_module();
         fixture.segments[0].bytes.assign(4096, 0);
         fixture.segments[0].compress = true;
         halvarn::support::NsoImageLayout layout;
         std::vector<uint8_t> image = halvarn::support::build_nso(fixture, &layout);
         // The layout tells where the compressed text landed. Only those bytes are overwritten, so
         // the header stays consistent. In LZ4 a length byte of 0xFF means that another follows,
         // so the first literal length never ends within the block.
         std::fill_n(image.begin() + layout.file_offsets[0], layout.file_sizes[0], 0xFF);
         scene.write("exefs/main", image);
     },
     1, {}, {"[Generator] Failed to parse NSO: LZ4 decompression failed", kFailedMain}, {}, kNoOutput},
    {"TextDigestMismatch",
     [](Scene& scene) {
         auto fixture = small_module();
         // The stored digest is wrong while sizes and offsets are right, so the hash check alone
         // can reject the file.
         fixture.segments[0].wrong_digest = true;
         scene.main_module(fixture);
     },
     1, {}, {"[Generator] Failed to parse NSO: Section hash verification failed", kFailedMain}, {}, kNoOutput},
    {"EncryptedTextWithoutKey",
     [](Scene& scene) {
         scene.write("prod.keys", key_file(""));
         scene.main_module(small_module(true));
     },
     1, {"[Generator] No NSO decryption key available (key_area_key_application_00 not found)"},
     {"[Generator] Warning: Required key not found: key_area_key_application_00",
      "[Generator] Failed to parse NSO: Section is encrypted but no decryption key provided", kFailedMain},
     {}, kNoOutput},
    {"EncryptedTextWithShortKey",
     [](Scene& scene) {
         // 31 digits, one short of a 16-byte key. The generator is expected to treat the key as
         // not there, and not to pad it.
         scene.write("prod.keys", key_file(kKeyHex.substr(0, 31)));
         scene.main_module(small_module(true));
     },
     1, {"[Generator] No NSO decryption key available (key_area_key_application_00 not found)"},
     {"[Generator] Failed to parse NSO: Section is encrypted but no decryption key provided", kFailedMain}, {},
     kNoOutput},
    {"EncryptedTextWithWrongKey",
     [](Scene& scene) {
         scene.write("prod.keys", key_file(kWrongKeyHex));
         scene.main_module(small_module(true));
     },
     1, {"[Generator] Set NSO decryption key from key_area_key_application_00"},
     {"[Generator] Failed to parse NSO: Section hash verification failed", kFailedMain}, {}, kNoOutput},
    {"KeyWithNonHexDigits",
     [](Scene& scene) {
         // 32 characters with the invalid ones at both ends, so a check of only the beginning or
         // only the length would not be enough to produce the expected warning.
         scene.write("prod.keys", key_file("zz112233445566778899aabbccddeeXY"));
         scene.main_module(small_module(true));
     },
     1, {"[Generator] No NSO decryption key available (key_area_key_application_00 not found)"},
     {kNonHexKeyWarning, "[Generator] Failed to parse NSO: Section is encrypted but no decryption key provided",
      kFailedMain},
     {}, kNoOutput},
    {"KeyWithNonHexDigitsAndPlainModule",
     [](Scene& scene) { scene.write("prod.keys", key_file("not a key at all, but long enough!")); },
     0, {"[Generator] Generated C code for module: main", "[Generator] Generation complete!"}, {kNonHexKeyWarning},
     {"out/main/main.h", "out/registration.h"}, {}},
    {"ModuleIsDirectory",
     [](Scene& scene) {
         // The standard module has to go first, because a directory can't be created where a
         // regular file stands.
         fs::remove(scene.path("exefs/main"));
         scene.directory("exefs/main");
     },
     1, {}, {"[Generator] No NSO modules found in ExeFS", "[Generator] Failed to extract NSO modules"}, {},
     kNoOutput},
    {"ModuleIsDanglingLink",
     [](Scene& scene) {
         fs::remove(scene.path("exefs/main"));
         scene.link("exefs/main", "nowhere");
     },
     1, {}, {"[Generator] No NSO modules found in ExeFS", "[Generator] Failed to extract NSO modules"}, {},
     kNoOutput},
    {"ExefsIsAFile",
     [](Scene& scene) {
         // The content is a valid module, so the only thing wrong is that --exefs names a file
         // where a directory belongs.
         scene.write("exefs.bin", halvarn::support::build_nso(small_module()));
         scene.arguments[1] = "exefs.bin";
     },
     1, {}, {"[Generator] No NSO modules found in ExeFS", "[Generator] Failed to extract NSO modules"}, {},
     kNoOutput},
    {"ModuleIsNamedPipe", [](Scene& scene) { scene.fifo("exefs/main"); },
     1, {}, {"[Generator] No NSO modules found in ExeFS", "[Generator] Failed to extract NSO modules"}, {},
     kNoOutput},
    {"ModuleLinksToCharacterDevice",
     [](Scene& scene) {
         fs::remove(scene.path("exefs/main"));
         // /dev/zero never reaches an end, so reading it would run into the time or memory limit.
         // The row expects the entry to be passed over, as if no module were there.
         scene.link("exefs/main", "/dev/zero");
     },
     1, {}, {"[Generator] No NSO modules found in ExeFS", "[Generator] Failed to extract NSO modules"}, {},
     kNoOutput},
    {"KeyFileIsNamedPipe", [](Scene& scene) { scene.fifo("prod.keys"); },
     1, {}, {"[Generator] Failed to open prod.keys", "[Generator] Failed to parse prod.keys"}, {}, kNoOutput},
    {"KeyFileIsCharacterDevice", [](Scene& scene) { scene.arguments[5] = "/dev/zero"; },
     1, {}, {"[Generator] Failed to open prod.keys", "[Generator] Failed to parse prod.keys"}, {}, kNoOutput},
    {"SecondModuleBroken",
     [](Scene& scene) { scene.write("exefs/sdk", "NSO0 but nothing else"); },
     1, {"[Generator] Generated C code for module: main", "[Generator] Processing module: sdk"},
     {"[Generator] Failed to parse NSO: Buffer too small for NSO header",
      "[Generator] Failed to process module: sdk"},
     {"out/main/main.h"}, {"out/sdk", "out/registration.h"}},
    {"KeyFileIsDirectory",
     [](Scene& scene) {
         fs::remove(scene.path("prod.keys"));
         scene.directory("prod.keys");
     },
     1, {}, {"[Generator] Failed to open prod.keys", "[Generator] Failed to parse prod.keys"}, {}, kNoOutput},

    // ---- output directory
    {"OutputIsAFile", [](Scene& scene) { scene.write("out", "a file"); },
     1, {}, {"[Generator] Failed to write out/main/0_main.c", kFailedMain}, {}, {"out/main"}},
    {"OutputCannotBeCreated",
     [](Scene& scene) { scene.arguments.back() = "/proc/halvarn-no-such-directory/out"; },
     1, {}, {"[Generator] Failed to write /proc/halvarn-no-such-directory/out/main/0_main.c", kFailedMain},
     {}, {}},
    {"ModuleSourceOnFullDevice",
     [](Scene& scene) { scene.link("out/main/0_main.c", "/dev/full"); },
     1, {}, {"[Generator] Failed to write out/main/0_main.c", kFailedMain}, {}, {"out/main/main.h", "out/registration.h"}},
    {"ModuleHeaderOnFullDevice",
     [](Scene& scene) { scene.link("out/main/main.h", "/dev/full"); },
     1, {}, {"[Generator] Failed to write out/main/main.h", kFailedMain}, {"out/main/0_main.c"},
     {"out/registration.h"}},
    {"RegistrationOnFullDevice",
     [](Scene& scene) { scene.link("out/registration.h", "/dev/full"); },
     1, {"[Generator] Generated C code for module: main"},
     {"[Generator] Failed to write out/registration.h", "[Generator] Failed to write registration header"},
     {"out/main/0_main.c"}, {"out/provenance.toml", "out/main.c"}},
    {"ProvenanceOnFullDevice",
     [](Scene& scene) { scene.link("out/provenance.toml", "/dev/full"); },
     1, {}, {"[Generator] Failed to write out/provenance.toml", "[Generator] Failed to write provenance.toml",
             "[Generator] Failed to write output"},
     {"out/registration.h"}, {"out/main.c"}},
    {"MainEntryPointOnFullDevice",
     [](Scene& scene) { scene.link("out/main.c", "/dev/full"); },
     1, {}, {"[Generator] Failed to write out/main.c", "[Generator] Failed to write output"},
     {"out/registration.h", "out/provenance.toml"}, {}},
    {"ShaderOutputOnFullDevice",
     [](Scene& scene) {
         scene.write("romfs/shader/a.bfsha", container_bytes(maxwell::container().code(kShaderCode)));
         // Opening /dev/full succeeds and every write to it fails with "no space left". The link
         // thus tests the handling of failed writes, which a path that cannot be opened would not
         // reach. The other full-device rows work the same way.
         scene.link("out/shaders/main_shader_0.spv", "/dev/full");
     },
     1, {"[Generator] Translated shader 0 to SPIR-V (100 words)"},
     {"[Generator] Failed to write shader output: out/shaders/main_shader_0.spv",
      "[Generator] Failed to write shaders", "[Generator] Failed to write output"},
     {"out/registration.h"}, {"out/pipeline_cache.bin", "out/main.c"}},
    {"PipelineCacheOnFullDevice",
     [](Scene& scene) {
         scene.write("romfs/shader/a.bfsha", container_bytes(maxwell::container().code(kShaderCode)));
         // The shader itself is written before the cache fails, so its file must exist and match
         // its claimed size even though the run ends with 1.
         scene.link("out/pipeline_cache.bin", "/dev/full");
     },
     1, {"[Generator] Wrote shader: out/shaders/main_shader_0.spv (400 bytes)"},
     {"[Generator] Failed to write pipeline cache output: out/pipeline_cache.bin",
             "[Generator] Failed to write shaders", "[Generator] Failed to write output"},
     {"out/shaders/main_shader_0.spv"}, {"out/main.c"}},
    {"ReplayOutputOnFullDevice",
     [](Scene& scene) {
         scene.write("romfs/nvn/commands", CommandBufferBuilder().command(gomra::nvn::test::kEndMarker).text());
         scene.link("out/nvn_replay_0.cpp", "/dev/full");
     },
     0, {"[Generator] Generation complete!"},
     {"[Generator] Failed to write NVN replay output: out/nvn_replay_0.cpp"}, {"out/main.c"}, {}},
    {"ReplayOutputIsDirectory",
     [](Scene& scene) {
         scene.write("romfs/nvn/commands", CommandBufferBuilder().command(gomra::nvn::test::kEndMarker).text());
         // A directory in the file's place makes the open itself fail, so the expected message
         // differs from the full-device row, where opening works and writing does not.
         scene.directory("out/nvn_replay_0.cpp");
     },
     0, {"[Generator] Generation complete!"},
     {"[Generator] Failed to open NVN replay output: out/nvn_replay_0.cpp"}, {"out/main.c"}, {}},

    // ---- RomFS layout
    {"ShaderDirectoryLinkCycle",
     [](Scene& scene) {
         scene.write("romfs/shader/inner/a.bfsha", container_bytes(maxwell::container().code(kShaderCode)));
         // Resolved from inner/, ".." is romfs/shader again, and the next link leads from
         // romfs/shader to itself. A search that followed them would meet a.bfsha again under ever
         // longer paths; exactly one shader must be found.
         scene.link("romfs/shader/inner/loop", "..");
         scene.link("romfs/shader/self", ".");
     },
     0, {"[Generator] Found 1 shader file(s)", "[Generator] Generation complete!"}, {},
     {"out/shaders/main_shader_0.spv", "out/pipeline_cache.bin"}, {"out/shaders/main_shader_1.spv"}},
    {"ShaderDirectoryIsAFile", [](Scene& scene) { scene.write("romfs/shader", "not a directory"); },
     0, {"[Generator] No shader files found in romfs/shader", "[Generator] Generation complete!"}, {},
     {"out/main.c"}, {"out/pipeline_cache.bin"}},
    {"NvnDirectoryIsAFile", [](Scene& scene) { scene.write("romfs/nvn", "not a directory"); },
     0, {"[Generator] No NVN command files found in romfs/nvn", "[Generator] Generation complete!"}, {},
     {"out/main.c"}, {"out/nvn_replay_0.cpp"}},
    {"RomfsIsAFile", [](Scene& scene) { scene.write("romfs-file", "x"); scene.arguments[3] = "romfs-file"; },
     0, {"[Generator] Generation complete!"}, {}, {"out/main.c"}, {}},

    // ---- shader files, one per broken shape. A container the parser rejects is read again as raw
    // code, which takes any multiple of 8 bytes (header bytes included); side sections out of range are dropped.
    shader_row("EmptyShader", {}, true, "(50 words)"),
    shader_row("ShaderHeaderCutShort", container_bytes(maxwell::container().code(kShaderCode).file_size(95)), false,
               "Shader code size not multiple of 8 bytes"),
    shader_row("RawShaderCodeOfOddLength", std::vector<uint8_t>(13, 0x11), false,
               "Shader code size not multiple of 8 bytes"),
    shader_row("ShaderCodeOffsetPastEnd",
               container_bytes(maxwell::container().code(kShaderCode).code_offset(0xFFFFFFF0u)), true, "(236 words)"),
    shader_row("ShaderCodeSizeNotWhole", container_bytes(maxwell::container().code(kShaderCode).code_size(12)), true,
               "(240 words)"),
    shader_row("ShaderCodeSizeHuge", container_bytes(maxwell::container().code(kShaderCode).code_size(0xFFFFFFF8u)),
               true, "(240 words)"),
    shader_row("ShaderDataSectionPastEnd",
               container_bytes(
                   maxwell::container().code(kShaderCode).data_section_offset(96).data_section_size(0xFFFFFFFFu)),
               true, "(100 words)"),
    shader_row("ShaderWordSectionPastEnd",
               container_bytes(
                   maxwell::container().code(kShaderCode).word_section_offset(96).word_section_count(0x40000000u)),
               true, "(100 words)"),
    shader_row("ShaderStageOutOfRange",
               container_bytes(maxwell::container().code(kShaderCode).stage(
                   static_cast<gomra::shader::NvnShaderStage>(0xFFFFFFFFu))),
               true, "(100 words)"),
    {"ShaderFileIsDirectory", [](Scene& scene) { scene.directory("romfs/shader/directory.bfsha"); },
     0, {"[Generator] No shader files found in romfs/shader", "[Generator] Generation complete!"}, {}, {"out/main.c"},
     {"out/pipeline_cache.bin"}},

    {"ShaderFileIsNamedPipe", [](Scene& scene) { scene.fifo("romfs/shader/s.bfsha"); },
     0, {"[Generator] Found 1 shader file(s)", "[Generator] Generation complete!"},
     {"[Generator] Failed to open shader: romfs/shader/s.bfsha"}, {"out/main.c"}, {"out/pipeline_cache.bin"}},

    // ---- command buffers, one per broken shape
    nvn_row("EmptyCommandBuffer", "", "Buffer too small for command header"),
    nvn_row("CommandHeaderCutShort", std::string("\x00\x01\x00", 3), "Buffer too small for command header"),
    nvn_row("CommandSizeBelowHeader", CommandBufferBuilder().command_with_size(256, 4).text(),
            "Command size 4 is smaller than the 8-byte header at offset 0"),
    nvn_row("CommandSizePastEnd", CommandBufferBuilder().command_with_size(256, 0xFFFFFFFFu).text(),
            "Command extends beyond buffer at offset 0"),
    nvn_row("CommandPayloadTooShort", CommandBufferBuilder().command(768, zero_bytes(4)).text(),
            "SET_VIEWPORT command too small"),
    nvn_row("CommandBufferWithoutEndMarker", CommandBufferBuilder().command(1536, zero_bytes(16)).text(), "",
            "(1 commands parsed)"),
    nvn_row("CommandBufferWithTrailingBytes",
            CommandBufferBuilder()
                .command(256, payload_of(3u, 1u, 0u, 0u))
                .command(gomra::nvn::test::kEndMarker)
                .raw({1, 2, 3})
                .text(),
            "", "(2 commands parsed)"),
    {"CommandFileIsDirectory", [](Scene& scene) { scene.directory("romfs/nvn/commands"); },
     0, {"[Generator] Found 1 NVN command file(s)", "[Generator] Generation complete!"},
     {"[Generator] Failed to open NVN file: romfs/nvn/commands"}, {"out/main.c"}, {"out/nvn_replay_0.cpp"}},

    {"CommandFileIsNamedPipe", [](Scene& scene) { scene.fifo("romfs/nvn/commands"); },
     0, {"[Generator] Found 1 NVN command file(s)", "[Generator] Generation complete!"},
     {"[Generator] Failed to open NVN file: romfs/nvn/commands"}, {"out/main.c"}, {"out/nvn_replay_0.cpp"}},

    // ---- files of 2 GiB: a signed 32-bit size is negative, so nothing of them is read
    {"CommandFileOf2GiB",
     [](Scene& scene) {
         scene.sparse("romfs/nvn/big", kTwoGiB);
         // A good file next to the huge one shows that skipping the first does not stop the second
         // from being processed.
         scene.write("romfs/nvn/ok", CommandBufferBuilder().command(gomra::nvn::test::kEndMarker).text());
     },
     0, {"[Generator] Found 2 NVN command file(s)", "[Generator] Generation complete!"}, {},
     {"out/registration.h", "out/provenance.toml", "out/main.c"}, {},
     [](const Scene& scene) {
         // One replay file, for "ok", under the number of its place in the listing.
         size_t replays = 0;
         // Counts by prefix and does not ask for a fixed name, because the number depends on
         // whether "big" or "ok" is listed first.
         for (const auto& entry : fs::directory_iterator(scene.path("out"))) {
             if (entry.path().filename().string().rfind("nvn_replay_", 0) == 0) ++replays;
         }
         EXPECT_EQ(replays, 1u);
     },
     {"[Generator] Failed to read NVN file: romfs/nvn/big", "[Generator] Failed to open NVN file: romfs/nvn/big"}},
    {"ShaderFileOf2GiB", [](Scene& scene) { scene.sparse("romfs/shader/big.bfsha", kTwoGiB); },
     0, {"[Generator] Processing shader: romfs/shader/big.bfsha", "[Generator] Generation complete!"}, {},
     {"out/main.c"}, {"out/pipeline_cache.bin"}, {},
     {"[Generator] Failed to read shader: romfs/shader/big.bfsha"}},
    {"KeyFileOf2GiB", [](Scene& scene) { scene.sparse("prod.keys", kTwoGiB); },
     1, {"[Generator] Parsing prod.keys from prod.keys"}, {"[Generator] Failed to parse prod.keys"}, {}, kNoOutput,
     {}, {"[Generator] Failed to read prod.keys"}},
    {"ModuleFileOf2GiB", [](Scene& scene) { scene.sparse("exefs/main", kTwoGiB); },
     1, {"[Generator] Processing module: main"},
     {"[Generator] Failed to parse NSO: Failed to read file: exefs/main", kFailedMain}, {}, kNoOutput},

    // ---- names that could break generated text or messages
    {"ExefsPathNotUtf8",
     [](Scene& scene) {
         // The literal is split because a hex escape takes every hex digit after it: without the
         // gap the "f" of "fs" would become part of the escape.
         fs::rename(scene.path("exefs"), scene.path("ex\xe9" "fs"));
         scene.arguments[1] = "ex\xe9" "fs";
     },
     0, {"[Generator] Generation complete!"}, {}, {"out/provenance.toml", "out/main.c"}, {},
     [](const Scene& scene) {
         // The stray byte is written as the character of its Latin-1 reading, and the file stays TOML.
         const std::string provenance = robustness::read_text(scene.path("out/provenance.toml"));
         EXPECT_NE(provenance.find("exefs_path = \"ex\\u00E9fs\"\n"), std::string::npos) << provenance;
         EXPECT_NE(provenance.find("path = \"ex\\u00E9fs/main\"\n"), std::string::npos) << provenance;
         // An independent TOML parser reads the file as bytes, so a stray non-UTF-8 byte or a
         // broken escape anywhere in it would be caught, not just in the two lines above. The row
         // needs python3 with tomllib; if either is missing, the command fails and so does the
         // row.
         const std::string command =
             "python3 -c 'import sys, tomllib; tomllib.load(open(sys.argv[1], \"rb\"))' '" +
             scene.path("out/provenance.toml").string() + "'";
         EXPECT_EQ(std::system(command.c_str()), 0) << provenance;
     }},
    {"NamesWithLineFeedsQuotesAndBackslashes",
     [](Scene& scene) {
         const auto code = container_bytes(maxwell::container().code(kShaderCode));
         scene.write("romfs/shader/line\nfeed\".bfsha", code);
         scene.write("romfs/shader/back\\slash.bfsha", code);
         scene.write("romfs/nvn/quote\"and\\backslash", CommandBufferBuilder().command(gomra::nvn::test::kEndMarker).text());
         // lines_of splits the error text at this line feed, which is why the expected line stops
         // right before it.
         scene.write("romfs/nvn/ends_in_line_feed\n", CommandBufferBuilder().command(gomra::nvn::test::kEndMarker).text());
         fs::rename(scene.path("exefs"), scene.path("ex\"e\\fs\nx"));
         // Has to match the rename above, raw line feed included; the argument reaches the
         // generator without any escaping.
         scene.arguments[1] = "ex\"e\\fs\nx";
     },
     0, {"[Generator] Found 2 shader file(s)", "[Generator] Generation complete!"},
     {"[Generator] Failed to open NVN file: romfs/nvn/ends_in_line_feed"},
     {"out/main.c", "out/provenance.toml", "out/shaders/main_shader_0.spv", "out/shaders/main_shader_1.spv"}, {},
     [](const Scene& scene) {
         // The names stay inside their TOML string and their C++ comment line.
         const std::string provenance = robustness::read_text(scene.path("out/provenance.toml"));
         // The raw literal holds the escaped form: the quote, the backslash and the line feed of
         // the directory name each appear as a TOML escape on a single line.
         EXPECT_NE(provenance.find(R"("ex\"e\\fs\nx")"), std::string::npos) << provenance;
         // An unescaped line feed would leave x and the closing quote on a line of their own,
         // which is the text searched for here.
         EXPECT_EQ(provenance.find("\nx\"\n"), std::string::npos) << provenance;
         const std::string replay = robustness::read_text(scene.path("out/nvn_replay_0.cpp"));
         // In a C++ line comment a quote is harmless, but a backslash before the line's end would
         // pull the next line into the comment. The expected text therefore keeps the quote and
         // spells the backslash as \x5c.
         EXPECT_NE(replay.find("    // NVN command buffer replay for romfs/nvn/quote\"and\\x5cbackslash\n"),
                   std::string::npos)
             << replay;
     }},
};

// Naming cases by label keeps test names stable when rows are added or moved, which gtest's
// default numbering would not.
INSTANTIATE_TEST_SUITE_P(Rows, BadInputCatalogue, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CatalogueCase>& info) { return info.param.label; });

}  // namespace

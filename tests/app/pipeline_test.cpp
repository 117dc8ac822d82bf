// Whole runs of halvarn-gen over small ExeFS directories: the stage order,
// where a failure stops the run, what stays unwritten, and the exit code.

#include "run_generator.h"
#include "fixtures/nso_writer.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using app_test::ProcessResult;
using app_test::read_text;
using app_test::run_generator;

// mov x0, #1; ret
std::vector<uint8_t> small_text() { return {0x20, 0x00, 0x80, 0xd2, 0xc0, 0x03, 0x5f, 0xd6}; }

// Builds a minimal three-segment NSO: eight bytes of code first, then four data bytes each at
// 0x1000 and 0x2000. The first segment keeps the fixture's own memory offset. The result must be
// asserted by the caller, because a run over a missing module would fail for an unrelated reason.
bool write_small_nso(const fs::path& path) {
    halvarn::support::NsoFixture fixture;
    fixture.segments[0].bytes = small_text();
    fixture.segments[1].bytes = {1, 2, 3, 4};
    fixture.segments[1].memory_offset = 0x1000;
    fixture.segments[2].bytes = {5, 6, 7, 8};
    fixture.segments[2].memory_offset = 0x2000;
    return halvarn::support::write_nso_file(path.string(), fixture);
}

// The entry count is tied to kFullRun: sixteen master keys, two sources and one application key
// make the 19 that the "Parsed 19 keys" line expects. Adding or removing a line here means
// changing that text too.
const std::string kKeyFile =
    "master_key_00 = 00\nmaster_key_01 = 01\nmaster_key_02 = 02\nmaster_key_03 = 03\n"
    "master_key_04 = 04\nmaster_key_05 = 05\nmaster_key_06 = 06\nmaster_key_07 = 07\n"
    "master_key_08 = 08\nmaster_key_09 = 09\nmaster_key_0A = 0a\nmaster_key_0B = 0b\n"
    "master_key_0C = 0c\nmaster_key_0D = 0d\nmaster_key_0E = 0e\nmaster_key_0F = 0f\n"
    "titlekek_source = 10\nheader_key_source = 11\n"
    "key_area_key_application_00 = 00112233445566778899aabbccddeeff\n";

// Good is written by write_small_nso; Garbage is a short plain text that has no NSO structure.
enum class Module { Good, Garbage };
// Each obstacle is planted in the output directory before the run, so the matching write fails
// while earlier stages work normally.
enum class OutputObstacle { None, RegistrationOnFullDevice, MainCIsDirectory };

// "@OUT@" in expected texts stands for the output directory.
struct PipelineCase {
    const char* label;
    // File name inside the ExeFS directory, paired with the kind of content written there.
    std::vector<std::pair<std::string, Module>> modules;
    OutputObstacle obstacle;
    int exit_code;
    // Matched in this order, but other lines may stand between them, so a row lists just the lines
    // it cares about.
    std::vector<std::string> stdout_lines_in_order;
    // Compared with the tail of standard error only; earlier messages there do not fail the row.
    std::string stderr_ending;
    // Paths relative to the output directory. Directories count as well, since the check is plain
    // existence.
    std::vector<std::string> written;
    std::vector<std::string> not_written;
};

// Must stay defined above kCases, which copies it during static initialization; within one source
// file that runs in definition order.
const std::vector<std::string> kFullRun = {
    "[Generator] Starting generation pipeline...",
    "[Generator] Parsed 19 keys from prod.keys",
    "[Generator] Extracting NSO modules from ExeFS",
    "[Generator] Found NSO module: main",
    "[Generator] Processing module: main",
    "[Generator] Generated C code for module: main",
    "[Generator] Writing registration header",
    "[Generator] Registration header: @OUT@/registration.h",
    "[Generator] Writing output to @OUT@",
    "[Generator] Writing provenance.toml",
    "[Generator] Provenance written to @OUT@/provenance.toml",
    "[Generator] Output written to @OUT@",
    "[Generator] Writing main entry point",
    "[Generator] Wrote main entry point: @OUT@/main.c",
    "[Generator] Generation complete!",
};

// In the rows with a bad module, modules before it leave their files and those after it leave
// none. The sdk row also expects subsdk0 to be found before main is generated, so discovery
// finishes before processing starts. In the obstacle rows the obstructed path itself is in neither
// list, because the planted symlink or directory exists whatever the generator does.
const std::vector<PipelineCase> kCases = {
    {"main_only_completes", {{"main", Module::Good}}, OutputObstacle::None, 0, kFullRun, "",
     {"main/main.h", "registration.h", "provenance.toml", "main.c", "modules", "shaders"}, {}},
    {"failing_module_stops_the_run",
     {{"main", Module::Good}, {"sdk", Module::Garbage}, {"subsdk0", Module::Good}}, OutputObstacle::None, 1,
     {"[Generator] Found NSO module: subsdk0", "[Generator] Generated C code for module: main",
      "[Generator] Processing module: sdk"},
     "[Generator] Failed to process module: sdk\n",
     {"main/main.h"},
     {"subsdk0", "registration.h", "provenance.toml", "main.c", "modules"}},
    {"first_module_failing", {{"main", Module::Garbage}, {"rtld", Module::Good}}, OutputObstacle::None, 1,
     {"[Generator] Processing module: main"}, "[Generator] Failed to process module: main\n", {},
     {"rtld", "registration.h", "main.c"}},
    {"registration_header_not_written_completely", {{"main", Module::Good}}, OutputObstacle::RegistrationOnFullDevice,
     1, {"[Generator] Writing registration header"},
     "[Generator] Failed to write @OUT@/registration.h\n[Generator] Failed to write registration header\n",
     {"main/main.h"}, {"provenance.toml", "main.c", "modules"}},
    {"main_c_cannot_be_opened", {{"main", Module::Good}}, OutputObstacle::MainCIsDirectory, 1,
     {"[Generator] Output written to @OUT@", "[Generator] Writing main entry point"},
     "[Generator] Failed to open main.c\n[Generator] Failed to write output\n",
     {"registration.h", "provenance.toml"}, {}},
};

// Gives each test a private directory tree with the inputs of a run. The TEST_F tests below share
// this fixture and have no parameter, so SetUp and the helpers must not call GetParam().
class PipelineTest : public ::testing::TestWithParam<PipelineCase> {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/halvarn_pipeline_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directory(dir_ / "exefs");
        fs::create_directory(dir_ / "romfs");
        // Working directory of the child and home of its captured output, kept apart from the
        // output directory. That directory is not created here, so a run without an obstacle also
        // shows that the generator makes it.
        fs::create_directory(dir_ / "scratch");
        std::ofstream(dir_ / "prod.keys", std::ios::binary) << kKeyFile;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Absolute, because the child changes to the scratch directory before it starts the generator.
    std::string out() const { return (dir_ / "out").string(); }
    std::string substitute(std::string text) const {
        // The search resumes at the start of the inserted path, not after it. The loop ends
        // because that path never contains the marker itself.
        for (size_t at = text.find("@OUT@"); at != std::string::npos; at = text.find("@OUT@", at)) {
            text.replace(at, 5, out());
        }
        return text;
    }

    fs::path dir_;
};

TEST_P(PipelineTest, RunsStagesInOrderAndStopsAtTheFirstFailure) {
    const PipelineCase& row = GetParam();
    for (const auto& [name, kind] : row.modules) {
        if (kind == Module::Good) {
            ASSERT_TRUE(write_small_nso(dir_ / "exefs" / name));
        } else {
            std::ofstream(dir_ / "exefs" / name, std::ios::binary) << "not an executable";
        }
    }
    // The symlink and the blocking directory need their parent to exist first, so in these rows
    // the generator meets an output directory that is already there.
    if (row.obstacle != OutputObstacle::None) fs::create_directory(out());
    // /dev/full opens normally but refuses every write with "no space left", so the failure shows
    // up only if the generator checks the stream after writing or flushing.
    if (row.obstacle == OutputObstacle::RegistrationOnFullDevice) fs::create_symlink("/dev/full", out() + "/registration.h");
    // A directory cannot be opened for writing even by root, so this works where removing
    // permission bits would not.
    if (row.obstacle == OutputObstacle::MainCIsDirectory) fs::create_directory(out() + "/main.c");

    const ProcessResult result =
        run_generator("halvarn-gen",
                      {"--exefs", (dir_ / "exefs").string(), "--romfs", (dir_ / "romfs").string(), "--keys",
                       (dir_ / "prod.keys").string(), "--out", out()},
                      dir_ / "scratch");

    EXPECT_EQ(result.exit_code, row.exit_code) << result.standard_error;
    size_t from = 0;
    for (const std::string& line : row.stdout_lines_in_order) {
        // The newline keeps a module name from matching a longer one that begins with it.
        const std::string wanted = substitute(line) + "\n";
        const size_t at = result.standard_output.find(wanted, from);
        // Has to be fatal: with npos the next start position would wrap around and later searches
        // would mean nothing.
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << wanted << result.standard_output;
        // Continuing after the match is what enforces the order; a line that was printed too early
        // is not found again.
        from = at + wanted.size();
    }
    const std::string ending = substitute(row.stderr_ending);
    // Protects the subtraction below, which would wrap on a shorter text and make substr throw.
    ASSERT_GE(result.standard_error.size(), ending.size());
    EXPECT_EQ(result.standard_error.substr(result.standard_error.size() - ending.size()), ending)
        << result.standard_error;
    if (row.exit_code == 0) {
        // Completion must be the very last line, not merely present.
        EXPECT_TRUE(result.standard_output.ends_with("[Generator] Generation complete!\n"));
        EXPECT_EQ(result.standard_error.find("Failed"), std::string::npos) << result.standard_error;
    } else {
        EXPECT_EQ(result.standard_output.find("[Generator] Generation complete!"), std::string::npos);
    }
    for (const std::string& name : row.written) EXPECT_TRUE(fs::exists(out() + "/" + name)) << name;
    for (const std::string& name : row.not_written) EXPECT_FALSE(fs::exists(out() + "/" + name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Runs, PipelineTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PipelineCase>& info) {
                             // Becomes part of the test name, so labels must be unique and use
                             // only letters, digits and underscores.
                             return std::string(info.param.label);
                         });

// The metadata files of a finished run name the function that module
// processing recorded for the first instruction of main's .text.
TEST_F(PipelineTest, MetadataNamesTheRecordedFunctions) {
    ASSERT_TRUE(write_small_nso(dir_ / "exefs" / "main"));
    const ProcessResult result =
        run_generator("halvarn-gen",
                      {"--exefs", (dir_ / "exefs").string(), "--romfs", (dir_ / "romfs").string(), "--keys",
                       (dir_ / "prod.keys").string(), "--out", out()},
                      dir_ / "scratch");
    ASSERT_EQ(result.exit_code, 0) << result.standard_error;

    const std::string registration = read_text(out() + "/registration.h");
    // The surrounding newlines pin the whole line. The address in the name is where the first code
    // byte is loaded, 0x7100000000.
    EXPECT_NE(registration.find("\nvoid fn_main_7100000000(TwCpuState* ctx);\n"), std::string::npos) << registration;
    EXPECT_NE(registration.find("\n    tw_rt_register_function(0x7100000000ULL, fn_main_7100000000);\n"),
              std::string::npos);
    // main.c spells the context type with its namespace, unlike the registration header above.
    EXPECT_NE(read_text(out() + "/main.c").find("\nvoid fn_main_7100000000(gm::TwCpuState* ctx);\n"),
              std::string::npos);
    const std::string provenance = read_text(out() + "/provenance.toml");
    // The recorded path is the --exefs argument joined with the file name, so it is compared in
    // full.
    EXPECT_NE(provenance.find("[[modules]]\nname = \"main\"\npath = \"" + (dir_ / "exefs" / "main").string() +
                              "\"\nis_main = true\n"),
              std::string::npos)
        << provenance;
    EXPECT_NE(provenance.find("\n[shaders]\ncount = 0\npipeline_cache_size = 0\n"), std::string::npos);
}

// With both streams in one file, lines keep the order in which they were written.
TEST_F(PipelineTest, MergedStreamsKeepLineOrder) {
    // The directory itself is passed as the key file, so the run stops at its first stage. Both
    // streams share one open file and thus one write position; progress lines held in a buffer
    // would land after the error lines and break the comparison.
    const ProcessResult result = run_generator(
        "halvarn-gen",
        {"-v", "--exefs", (dir_ / "exefs").string(), "--romfs", (dir_ / "romfs").string(), "--keys",
         dir_.string(), "--out", out()},
        dir_ / "scratch", /*merge_streams=*/true);
    EXPECT_EQ(result.exit_code, 1);
    // The whole output is compared, so any added, missing or reordered line fails here.
    EXPECT_EQ(result.combined, "Halvarn Generator v0.1.0\n"
                               "Static recompilation pipeline for Harrowmere Chronicles\n\n"
                               "ExeFS: " + (dir_ / "exefs").string() + "\nRomFS: " + (dir_ / "romfs").string() +
                                   "\nKeys:  " + dir_.string() + "\nOut:   " + out() +
                                   "\n\n"
                                   "[Generator] Starting generation pipeline...\n"
                                   "[Generator] Parsing prod.keys from " + dir_.string() +
                                   "\n"
                                   "[Generator] Failed to open prod.keys\n"
                                   "[Generator] Failed to parse prod.keys\n");
}

}  // namespace

// Runs the real halvarn-gen binary with each row's arguments and compares
// standard output, standard error and the exit code in full.

#include "run_generator.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using app_test::ProcessResult;
using app_test::run_generator;

// Each row expects this text at the start of standard output, even when the arguments are
// rejected, so errors and usage are told apart from it by stream.
const std::string kBanner =
    "Halvarn Generator v0.1.0\n"
    "Static recompilation pipeline for Harrowmere Chronicles\n\n";

// The program name is a parameter because the usage line repeats the name the program was started
// with; the usage_names_argv0 row checks that with a path containing a space.
std::string usage(const std::string& program_name) {
    return "Usage: " + program_name +
           " [options]\n"
           "Options:\n"
           "  --exefs <path>    Path to ExeFS directory\n"
           "  --romfs <path>    Path to RomFS directory\n"
           "  --keys <path>     Path to prod.keys file\n"
           "  --out <path>      Output directory for generated C code\n"
           "  --exact           Exact mode: translate every instruction with its exact semantics\n"
           "  -v, --verbose     Verbose output\n"
           "  -h, --help        Show this help\n";
}

// Must be built with the same name as the default program_name in CliCase, or rows that use both
// would disagree.
const std::string kUsage = usage("halvarn-gen");

// The key file holds every required key, so a run that gets past validation
// prints no warnings and stops at discovery in the empty ExeFS directory.
const std::string kKeyFile =
    "master_key_00 = 00\nmaster_key_01 = 01\nmaster_key_02 = 02\nmaster_key_03 = 03\n"
    "master_key_04 = 04\nmaster_key_05 = 05\nmaster_key_06 = 06\nmaster_key_07 = 07\n"
    "master_key_08 = 08\nmaster_key_09 = 09\nmaster_key_0A = 0a\nmaster_key_0B = 0b\n"
    "master_key_0C = 0c\nmaster_key_0D = 0d\nmaster_key_0E = 0e\nmaster_key_0F = 0f\n"
    "titlekek_source = 10\nheader_key_source = 11\nkey_area_key_application_00 = 12\n";

// The count of 19 is the sixteen master keys plus the three other entries of kKeyFile, so adding
// or removing a key there means changing it here.
const std::string kRunUntilDiscovery =
    "[Generator] Starting generation pipeline...\n"
    "[Generator] Parsing prod.keys from @KEYS@\n"
    "[Generator] Parsed 19 keys from prod.keys\n"
    "[Generator] Extracting NSO modules from ExeFS\n";
// Goes to standard error, while the progress lines above go to standard output. Rows that pass
// validation with the good key file end with this text.
const std::string kDiscoveryFailure =
    "[Generator] No NSO modules found in ExeFS\n"
    "[Generator] Failed to extract NSO modules\n";

// Placeholders in arguments and expected texts:
// @EXEFS@ and @ROMFS@ empty directories, @KEYS@ the key file, @DIR@ the
// fixture directory itself, @MISSING@ a path that does not exist, @OUT@ an
// output directory that no row may create, @PIPE@ a named pipe.
struct CliCase {
    // Becomes part of the test name, so it must be unique within the table and hold only letters,
    // digits and underscores.
    const char* label;
    std::vector<std::string> arguments;
    std::string expected_stdout;
    std::string expected_stderr;
    int exit_code;
    std::string program_name = "halvarn-gen";
};

// A complete argument list that passes validation. Rows vary it through with_valid instead of
// repeating it.
const std::vector<std::string> kValid = {"--exefs", "@EXEFS@", "--romfs", "@ROMFS@", "--keys", "@KEYS@", "--out", "@OUT@"};

// Puts extra arguments around the valid ones. Since the last occurrence of an option wins, an
// option in after overrides the valid value, while one in before is itself overridden: a missing
// ExeFS path placed before still reaches discovery, and placed after it is an error.
std::vector<std::string> with_valid(std::vector<std::string> before, std::vector<std::string> after) {
    before.insert(before.end(), kValid.begin(), kValid.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

// The rows fix the order in which problems are reported: the first bad or help argument ends
// parsing, then absent options are named, then paths are checked for existence in the order ExeFS,
// RomFS, keys. A missing --romfs is thus reported even when the ExeFS path does not exist. Help
// also exits with 1. The strings used here must stay defined above the table, because objects at
// namespace scope in one file are initialized in order of definition.
const std::vector<CliCase> kCases = {
    {"no_arguments", {}, kBanner, "Error: --exefs is required\n", 1},
    {"long_help", {"--help"}, kBanner, kUsage, 1},
    {"short_help", {"-h"}, kBanner, kUsage, 1},
    {"help_after_valid_options", with_valid({}, {"--help"}), kBanner, kUsage, 1},
    {"help_before_unknown_stops_there", {"-h", "--bogus"}, kBanner, kUsage, 1},
    {"usage_names_argv0", {"--help"}, kBanner, usage("./some dir/gen"), 1, "./some dir/gen"},
    {"unknown_before_help_reported_first", {"--bogus", "--help"}, kBanner, "Unknown argument: --bogus\n" + kUsage, 1},
    {"option_without_value_is_unknown", {"--exefs", "@EXEFS@", "--out"}, kBanner, "Unknown argument: --out\n" + kUsage, 1},
    {"lone_keys_option", {"--keys"}, kBanner, "Unknown argument: --keys\n" + kUsage, 1},
    {"empty_argument", {""}, kBanner, "Unknown argument: \n" + kUsage, 1},
    {"equals_form_not_accepted", {"--exefs=@EXEFS@"}, kBanner, "Unknown argument: --exefs=@EXEFS@\n" + kUsage, 1},
    {"names_are_case_sensitive", {"--Verbose"}, kBanner, "Unknown argument: --Verbose\n" + kUsage, 1},
    {"no_bundled_short_options", {"-vh"}, kBanner, "Unknown argument: -vh\n" + kUsage, 1},
    {"no_end_of_options_marker", {"--"}, kBanner, "Unknown argument: --\n" + kUsage, 1},
    {"no_abbreviation", {"--exe", "@EXEFS@"}, kBanner, "Unknown argument: --exe\n" + kUsage, 1},
    {"value_taken_verbatim_then_next_is_unknown",
     {"--exefs", "--romfs", "@ROMFS@", "--keys", "@KEYS@", "--out", "@OUT@"}, kBanner,
     "Unknown argument: @ROMFS@\n" + kUsage, 1},
    {"option_name_as_value", {"--exefs", "--romfs", "--romfs", "@ROMFS@", "--keys", "@KEYS@", "--out", "@OUT@"},
     kBanner, "Error: ExeFS path does not exist: --romfs\n", 1},
    {"missing_romfs_before_existence_checks", {"--exefs", "@MISSING@", "--keys", "@KEYS@", "--out", "@OUT@"}, kBanner,
     "Error: --romfs is required\n", 1},
    {"missing_keys", {"--exefs", "@EXEFS@", "--romfs", "@ROMFS@", "--out", "@OUT@"}, kBanner,
     "Error: --keys is required\n", 1},
    {"missing_out", {"--exefs", "@EXEFS@", "--romfs", "@ROMFS@", "--keys", "@KEYS@"}, kBanner,
     "Error: --out is required\n", 1},
    {"empty_value_counts_as_missing", with_valid({}, {"--exefs", ""}), kBanner, "Error: --exefs is required\n", 1},
    {"missing_exefs_path", with_valid({}, {"--exefs", "@MISSING@"}), kBanner,
     "Error: ExeFS path does not exist: @MISSING@\n", 1},
    {"missing_romfs_path", with_valid({}, {"--romfs", "@MISSING@"}), kBanner,
     "Error: RomFS path does not exist: @MISSING@\n", 1},
    {"missing_keys_path", with_valid({}, {"--keys", "@MISSING@"}), kBanner,
     "Error: prod.keys path does not exist: @MISSING@\n", 1},
    {"existence_checked_in_order", with_valid({}, {"--romfs", "@MISSING@", "--keys", "@MISSING@"}), kBanner,
     "Error: RomFS path does not exist: @MISSING@\n", 1},
    {"last_exefs_wins", with_valid({"--exefs", "@MISSING@"}, {}), kBanner + kRunUntilDiscovery, kDiscoveryFailure, 1},
    {"last_exefs_wins_when_missing", with_valid({}, {"--exefs", "@MISSING@"}), kBanner,
     "Error: ExeFS path does not exist: @MISSING@\n", 1},
    {"keys_directory_passes_validation_then_fails", with_valid({}, {"--keys", "@DIR@"}),
     kBanner + "[Generator] Starting generation pipeline...\n[Generator] Parsing prod.keys from @DIR@\n",
     "[Generator] Failed to open prod.keys\n[Generator] Failed to parse prod.keys\n", 1},
    // The pipe exists, so validation passes; reading it would block, so it is never opened.
    {"keys_pipe_is_not_read", with_valid({}, {"--keys", "@PIPE@"}),
     kBanner + "[Generator] Starting generation pipeline...\n[Generator] Parsing prod.keys from @PIPE@\n",
     "[Generator] Failed to open prod.keys\n[Generator] Failed to parse prod.keys\n", 1},
    {"plain_file_passes_exefs_check", with_valid({}, {"--exefs", "@KEYS@"}), kBanner + kRunUntilDiscovery,
     kDiscoveryFailure, 1},
    {"verbose_echo", with_valid({"--verbose"}, {}),
     kBanner + "ExeFS: @EXEFS@\nRomFS: @ROMFS@\nKeys:  @KEYS@\nOut:   @OUT@\n\n" + kRunUntilDiscovery,
     kDiscoveryFailure, 1},
    {"short_verbose_paths_as_typed", with_valid({}, {"--exefs", "@EXEFS@/", "-v"}),
     kBanner + "ExeFS: @EXEFS@/\nRomFS: @ROMFS@\nKeys:  @KEYS@\nOut:   @OUT@\n\n" + kRunUntilDiscovery,
     kDiscoveryFailure, 1},
    {"value_starting_with_dash", with_valid({}, {"--out", "-v"}), kBanner + kRunUntilDiscovery, kDiscoveryFailure, 1},
};

// Gives each row its own temporary directory, so rows cannot see each other's files.
class CliTest : public ::testing::TestWithParam<CliCase> {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/halvarn_cli_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directory(dir_ / "exefs");
        fs::create_directory(dir_ / "romfs");
        fs::create_directory(dir_ / "scratch");
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before the generator is started.
        std::ofstream(dir_ / "prod.keys", std::ios::binary) << kKeyFile;
        // Nothing opens the write end, so a generator that did open this pipe for reading would
        // block and the test would hang.
        ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0644), 0);
    }
    // GoogleTest calls this even after a fatal failure in SetUp, when dir_ may still be empty and
    // there is nothing to remove.
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces placeholders anywhere in the text, not just as whole arguments, since rows embed
    // them as in --exefs=@EXEFS@ or @EXEFS@/. The missing and out paths are only named here and
    // must not be created by SetUp.
    std::string substitute(std::string text) const {
        const std::pair<std::string, std::string> replacements[] = {
            {"@EXEFS@", (dir_ / "exefs").string()}, {"@ROMFS@", (dir_ / "romfs").string()},
            {"@KEYS@", (dir_ / "prod.keys").string()}, {"@DIR@", dir_.string()},
            {"@MISSING@", (dir_ / "missing").string()}, {"@OUT@", (dir_ / "out").string()},
            {"@PIPE@", (dir_ / "pipe").string()},
        };
        for (const auto& [from, to] : replacements) {
            // The search resumes after the inserted path, so the same placeholder is replaced at
            // each place it occurs and inserted text is not scanned again for it.
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
                text.replace(at, from.size(), to);
            }
        }
        return text;
    }

    fs::path dir_;
};

// Arguments and expected texts go through the same substitution, so messages that echo a path can
// be compared in full although the directory name differs on each run.
TEST_P(CliTest, PrintsExactlyAndExits) {
    const CliCase& row = GetParam();
    std::vector<std::string> arguments;
    for (const std::string& argument : row.arguments) arguments.push_back(substitute(argument));

    const ProcessResult result = run_generator(row.program_name, arguments, dir_ / "scratch");

    EXPECT_EQ(result.standard_output, substitute(row.expected_stdout));
    EXPECT_EQ(result.standard_error, substitute(row.expected_stderr));
    EXPECT_EQ(result.exit_code, row.exit_code);
    // None of these runs gets far enough to write anything.
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    // The value_starting_with_dash row passes -v as the output path. That is a relative path, so
    // the scratch directory is checked for it in addition to the absolute path above.
    EXPECT_FALSE(fs::exists(dir_ / "scratch" / "-v"));
}

// Names each instance after its label, so a failure shows the row by name instead of by index.
INSTANTIATE_TEST_SUITE_P(Arguments, CliTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.label); });

}  // namespace

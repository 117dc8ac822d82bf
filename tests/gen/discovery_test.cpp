/*
 * Checks which entries of an ExeFS directory ExtractNsoModules reports as modules. Each table row
 * lists what to create in a scratch directory and which modules should come out; the test builds
 * that directory, runs the generator with its output captured, and compares the printed text, the
 * return value and the module list. A separate test points the generator at a directory that does
 * not exist.
 */
#include "gen/generator.h"

#include "driver_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using gomra::gen::Generator;
using gomra::gen::GeneratorOptions;
using gomra::gen::NsoModule;

struct DiscoveryCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* label;
    std::vector<std::string> files;
    std::vector<std::string> directories;
    std::vector<std::string> expected_modules;
    // Appended to the ExeFS directory as typed on the command line.
    std::string path_suffix = "";
    std::vector<std::string> pipes = {};
};

// Expected modules stand in the order main, rtld, sdk, subsdk0, whatever order the files are
// created in. Names must match exactly, case included, and neither a directory nor a pipe counts.
const std::vector<DiscoveryCase> kCases = {
    {"main_only", {"main"}, {}, {"main"}},
    {"main_and_subsdk0", {"subsdk0", "main"}, {}, {"main", "subsdk0"}},
    {"rtld_only", {"rtld"}, {}, {"rtld"}},
    {"all_four_in_fixed_order", {"sdk", "subsdk0", "rtld", "main"}, {}, {"main", "rtld", "sdk", "subsdk0"}},
    {"empty_directory", {}, {}, {}},
    {"names_matched_without_extension", {"main.nso", "Main", "sdk.bak"}, {}, {}},
    {"other_module_names_ignored", {"subsdk1", "subsdk9", "main.npdm"}, {}, {}},
    {"directory_named_main_is_no_module", {"rtld"}, {"main"}, {"rtld"}},
    {"only_directories", {}, {"main", "sdk"}, {}},
    {"path_used_as_typed", {"main"}, {}, {"main"}, "/"},
    // A pipe is never opened: without a writer that would block the run.
    {"pipe_named_main_is_no_module", {"sdk"}, {}, {"sdk"}, "", {"main"}},
};

class DiscoveryTest : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(DiscoveryTest, FindsModulesInTableOrder) {
    const DiscoveryCase& row = GetParam();
    driver_test::ScratchDirectory scratch;
    for (const std::string& name : row.files) driver_test::write_text(scratch.path() / name, "NSO0");
    for (const std::string& name : row.directories) driver_test::fs::create_directory(scratch.path() / name);
    for (const std::string& name : row.pipes) ASSERT_EQ(mkfifo((scratch.path() / name).c_str(), 0644), 0);

    GeneratorOptions options;
    options.exefs_path = scratch.path().string() + row.path_suffix;
    Generator generator(options);
    bool result = false;
    const driver_test::Printed printed = driver_test::capture([&] { result = generator.ExtractNsoModules(); });

    std::string expected_stdout = "[Generator] Extracting NSO modules from ExeFS\n";
    for (const std::string& name : row.expected_modules) expected_stdout += "[Generator] Found NSO module: " + name + "\n";
    EXPECT_EQ(printed.standard_output, expected_stdout);
    EXPECT_EQ(printed.standard_error, row.expected_modules.empty() ? "[Generator] No NSO modules found in ExeFS\n" : "");
    EXPECT_EQ(result, !row.expected_modules.empty());

    // Stops here on a wrong count, since the loop indexes both lists together.
    ASSERT_EQ(generator.modules.size(), row.expected_modules.size());
    for (size_t index = 0; index < row.expected_modules.size(); ++index) {
        const NsoModule& module = generator.modules[index];
        const std::string& name = row.expected_modules[index];
        EXPECT_EQ(module.name, name);
        // The name is joined on with a plain slash: for the row whose path already ends in one,
        // the expected path has two, as in dir//main.
        EXPECT_EQ(module.path, options.exefs_path + "/" + name);
        EXPECT_EQ(module.is_main, name == "main");
        EXPECT_TRUE(module.functions.empty());
        EXPECT_TRUE(module.shaders.empty());
        // Discovery alone must leave the sizes at 0, even though the files have contents.
        EXPECT_EQ(module.text_size, 0u);
        EXPECT_EQ(module.rodata_size, 0u);
        EXPECT_EQ(module.data_size, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Directories, DiscoveryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DiscoveryCase>& info) {
                             return std::string(info.param.label);
                         });

TEST(DiscoveryMissingDirectory, FindsNothing) {
    driver_test::ScratchDirectory scratch;
    GeneratorOptions options;
    options.exefs_path = scratch / "does-not-exist";
    Generator generator(options);
    // Starts as true so that the false expected below can only come from the call.
    bool result = true;
    const driver_test::Printed printed = driver_test::capture([&] { result = generator.ExtractNsoModules(); });
    EXPECT_FALSE(result);
    EXPECT_EQ(printed.standard_error, "[Generator] No NSO modules found in ExeFS\n");
    EXPECT_TRUE(generator.modules.empty());
}

}  // namespace

/*
 * Exercises module loading from a directory of .nso files or an ExeFS container file, then the
 * generator stage built on top of it. The directory tests write small modules into a temporary
 * directory, run a loader over it and compare its entries, slots and error text. A module's slot
 * comes from its file name, while the checks read back the name embedded in its contents, so a
 * test can tell which file ended up in a slot. Directory listing order is not fixed, so the
 * expectations either ignore it or work it out from the recorded entries. Container files are
 * checked for size and magic, and the accepted ones here yield no modules.
 */
#include "loader/qel_nso.h"

#include "common/file_io.h"
#include "gen/generator.h"
#include "tests/loader/loader_test_util.h"
#include "fixtures/nso_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using gomra::qel::ExeFsModuleEntry;
using gomra::qel::ModuleType;
using gomra::qel::QelModuleLoader;
using halvarn::test::TempDirectory;

// A small valid module whose MOD0 name tells the tests which file it came from.
halvarn::support::NsoFixture named_module(const std::string& name, bool encrypt_text = false) {
    // The name block goes in first and the code bytes are appended behind it, so the block stays
    // at the start of segment 0. The seed is the length of the name: "main" and "rtld" both seed
    // with 4 and get the same 64 code bytes, which leaves the name block as the part that tells
    // them apart. Encryption, when asked for, is set on segment 0 alone.
    halvarn::support::NsoFixture fixture;
    fixture.segments[0].bytes = halvarn::support::module_name_block(name);
    std::vector<uint8_t> code = halvarn::test::random_bytes(64, static_cast<uint32_t>(name.size()));
    fixture.segments[0].bytes.insert(fixture.segments[0].bytes.end(), code.begin(), code.end());
    fixture.segments[0].encrypt = encrypt_text;
    fixture.segments[1].bytes = halvarn::test::random_bytes(32, 77);
    return fixture;
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves just this helper. The
// calling test is marked as failed but carries on with the file absent.
void write_module(const std::string& path, const std::string& name, bool encrypt_text = false) {
    ASSERT_TRUE(halvarn::support::write_nso_file(path, named_module(name, encrypt_text)));
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(tw::common::write_file(path, bytes.data(), bytes.size()));
}

std::vector<uint8_t> container(size_t length, const char* magic = "ExeFS") {
    std::vector<uint8_t> bytes(length, 0);
    // Copying the smaller of the two lengths keeps the write inside the buffer when the container
    // is shorter than the magic. The terminator is not copied, so container(64, "PFS0") is four
    // magic bytes followed by 60 zeros.
    std::memcpy(bytes.data(), magic, std::min(length, std::strlen(magic)));
    return bytes;
}

// Reads the names embedded in the modules rather than the file names, in the order get_modules()
// returns them. Comparing the whole vector therefore checks both which modules survived and their
// order.
std::vector<std::string> loaded_names(const QelModuleLoader& loader) {
    std::vector<std::string> names;
    for (const gomra::nso::NsoModule* module : loader.get_modules()) names.push_back(module->name);
    return names;
}

// ---------------------------------------------------------------------------
// Module types

TEST(QelModuleType, FirstMatchingFragmentDecides) {
    // The rows with two fragments pin the order of the tests: "sdk_main.nso" gives Main,
    // "rtld_sdk.nso" gives Rtld and "dynsys_sdk.nso" gives Sdk. Since "subsdk0" contains "sdk",
    // the numbered subsdk names have to be tried before plain "sdk", or they would all become Sdk.
    struct TypeCase {
        const char* name;
        ModuleType type;
    };
    const TypeCase cases[] = {
        {"main.nso", gomra::qel::Main},
        {"rtld.nso", gomra::qel::Rtld},
        {"sdk.nso", gomra::qel::Sdk},
        {"subsdk0.nso", gomra::qel::Subsdk0},
        {"subsdk1.nso", gomra::qel::Subsdk1},
        {"subsdk2.nso", gomra::qel::Subsdk2},
        {"subsdk3.nso", gomra::qel::Sdk},  // only "sdk" matches
        {"dynsys.nso", gomra::qel::Dynsys},
        {"dynaudio.nso", gomra::qel::Dynaudio},
        {"dyngfx.nso", gomra::qel::Dyngfx},
        {"dynnvn.nso", gomra::qel::Dynnvn},
        {"other.nso", gomra::qel::Main},
        {"", gomra::qel::Main},
        {"MAIN.nso", gomra::qel::Main},   // no fragment matches: Main by default
        {"SDK.nso", gomra::qel::Main},    // case-sensitive
        {"rtld_sdk.nso", gomra::qel::Rtld},
        {"sdk_main.nso", gomra::qel::Main},  // "main" is tested first
        {"dynsys_sdk.nso", gomra::qel::Sdk},
        {"x.subsdk2.nso", gomra::qel::Subsdk2},
    };
    for (const TypeCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        EXPECT_EQ(QelModuleLoader::identify_module_type(test_case.name), test_case.type);
    }
    // The numeric values matter because the type also indexes the loader's module slots, so
    // renumbering the enum would move modules and change the order in which they are returned.
    EXPECT_EQ(static_cast<uint32_t>(gomra::qel::Sdk), 2u);
    EXPECT_EQ(static_cast<uint32_t>(gomra::qel::Subsdk0), 3u);
    EXPECT_EQ(static_cast<uint32_t>(gomra::qel::Dynnvn), 9u);
}

// ---------------------------------------------------------------------------
// Directories

TEST(QelDirectory, ModulesComeBackInSlotOrderWhateverTheListing) {
    // The files are created in the reverse of slot order and the system may list them in yet
    // another. The names must still come back by slot: main, rtld, subsdk0. For the entries just
    // the count is checked, as their order follows the listing.
    TempDirectory directory;
    write_module(directory.path() + "/subsdk0.nso", "subsdk0");
    write_module(directory.path() + "/rtld.nso", "rtld");
    write_module(directory.path() + "/main.nso", "main");
    QelModuleLoader loader;
    ASSERT_TRUE(loader.load_exefs(directory.path())) << loader.last_error;
    EXPECT_EQ(loader.last_error, "");
    EXPECT_EQ(loader.entries.size(), 3u);
    EXPECT_EQ(loaded_names(loader), (std::vector<std::string>{"main", "rtld", "subsdk0"}));
}

// The expected size and digest come from reading the file back, so they cover the complete file as
// stored on disk. A module in a directory is a whole file of its own, hence offset 0 and equal
// size and file_size.
TEST(QelDirectory, EntriesRecordNameTypeSizeAndDigest) {
    TempDirectory directory;
    std::string path = directory.path() + "/sdk.nso";
    write_module(path, "sdk");
    tw::common::ReadResult file = tw::common::read_file(path);
    QelModuleLoader loader;
    ASSERT_TRUE(loader.load_exefs_directory(directory.path())) << loader.last_error;
    ASSERT_EQ(loader.entries.size(), 1u);
    const ExeFsModuleEntry& entry = loader.entries[0];
    EXPECT_EQ(entry.name, "sdk.nso");
    EXPECT_EQ(entry.type, gomra::qel::Sdk);
    EXPECT_EQ(entry.offset, 0u);
    EXPECT_EQ(entry.size, file.bytes.size());
    EXPECT_EQ(entry.file_size, file.bytes.size());
    EXPECT_EQ(entry.sha256, halvarn::support::sha256(file.bytes));
    ASSERT_NE(loader.modules[gomra::qel::Sdk], nullptr);
    EXPECT_EQ(loader.modules[gomra::qel::Sdk]->name, "sdk");
}

// Both file names contain "sdk". If the shorter fragment won, the two would share one slot and one
// module would be lost.
TEST(QelDirectory, SdkAndSubsdk0TakeDifferentSlots) {
    TempDirectory directory;
    write_module(directory.path() + "/sdk.nso", "sdk");
    write_module(directory.path() + "/subsdk0.nso", "subsdk0");
    QelModuleLoader loader;
    ASSERT_TRUE(loader.load_exefs(directory.path())) << loader.last_error;
    EXPECT_EQ(loaded_names(loader), (std::vector<std::string>{"sdk", "subsdk0"}));
}

// "other.nso" matches no fragment and falls back to Main, so it competes with "main.nso" for the
// same slot. The entries keep a record of both files, while the slot holds a single module.
TEST(QelDirectory, LaterMainReplacesEarlierButBothStayInEntries) {
    TempDirectory directory;
    write_module(directory.path() + "/main.nso", "main");
    write_module(directory.path() + "/other.nso", "other");
    QelModuleLoader loader;
    ASSERT_TRUE(loader.load_exefs(directory.path())) << loader.last_error;
    ASSERT_EQ(loader.entries.size(), 2u);
    EXPECT_EQ(loader.entries[0].type, gomra::qel::Main);
    EXPECT_EQ(loader.entries[1].type, gomra::qel::Main);
    // Listing order is the system's; the entry loaded last owns the slot.
    std::string last = loader.entries[1].name == "main.nso" ? "main" : "other";
    EXPECT_EQ(loaded_names(loader), std::vector<std::string>{last});
}

// Each decoy carries its own embedded name, so one that slipped through would show up in the final
// list. The suffix match is case-sensitive and must sit at the end of the name, and "x.nso" has
// the right suffix but is a directory.
TEST(QelDirectory, SkipsWhatIsNotARegularDotNsoFile) {
    TempDirectory directory;
    write_module(directory.path() + "/MAIN.NSO", "upper");
    write_module(directory.path() + "/main", "bare");
    write_module(directory.path() + "/main.nso.bak", "backup");
    write_bytes(directory.path() + "/.nso", {1, 2, 3});  // four characters, not a module
    ASSERT_TRUE(tw::common::create_directories(directory.path() + "/x.nso"));
    write_module(directory.path() + "/rtld.nso", "rtld");
    QelModuleLoader loader;
    // ".nso" itself ends with ".nso" and is a regular file, so it is parsed and fails.
    EXPECT_FALSE(loader.load_exefs(directory.path()));
    EXPECT_EQ(loader.last_error, "Failed to load module: .nso - Buffer too small for NSO header");
    ASSERT_TRUE(std::filesystem::remove(directory.path() + "/.nso"));

    // A fresh loader is used because the first one stopped at ".nso", and whether it had already
    // loaded rtld.nso depends on the listing order.
    QelModuleLoader second;
    ASSERT_TRUE(second.load_exefs(directory.path())) << second.last_error;
    ASSERT_EQ(second.entries.size(), 1u);
    EXPECT_EQ(second.entries[0].name, "rtld.nso");
    EXPECT_EQ(loaded_names(second), std::vector<std::string>{"rtld"});
}

TEST(QelDirectory, FailuresCarryTheirMessages) {
    struct DirectoryFailureCase {
        const char* name;
        std::vector<std::pair<std::string, std::string>> modules;  // file, MOD0 name ("!enc" prefix: encrypted)
        std::vector<std::string> subdirectories;
        bool missing;
        std::string message_after_path;  // message with "<dir>" standing for the directory
    };
    const DirectoryFailureCase cases[] = {
        {"missing directory", {}, {}, true, "Failed to open directory: <dir>"},
        {"empty directory", {}, {}, false, "No .nso files found in directory: <dir>"},
        {"only skipped entries", {{"MAIN.NSO", "m"}, {"rtld", "r"}}, {"x.nso"}, false,
         "No .nso files found in directory: <dir>"},
        {"encrypted module", {{"main.nso", "!encmain"}}, {}, false,
         "Failed to load module: main.nso - Section is encrypted but no decryption key provided"},
    };
    for (const DirectoryFailureCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        TempDirectory scratch;
        // The tested path is a child of the scratch directory, so the missing case can leave it
        // uncreated while cleanup still works on the parent.
        std::string path = scratch.path() + "/exefs";
        if (!test_case.missing) {
            ASSERT_TRUE(tw::common::create_directories(path));
        }
        for (const auto& [file, name] : test_case.modules) {
            // The prefix is a marker for this table and is stripped before writing: "!encmain"
            // becomes an encrypted module named "main".
            bool encrypt = name.rfind("!enc", 0) == 0;
            write_module(path + "/" + file, encrypt ? name.substr(4) : name, encrypt);
        }
        for (const std::string& subdirectory : test_case.subdirectories) {
            ASSERT_TRUE(tw::common::create_directories(path + "/" + subdirectory));
        }
        std::string expected = test_case.message_after_path;
        // The scratch path is known only at run time, so the placeholder is filled in here. The
        // encrypted row has no placeholder, and the npos check leaves its message as it is.
        if (size_t at = expected.find("<dir>"); at != std::string::npos) expected.replace(at, 5, path);

        QelModuleLoader loader;
        EXPECT_FALSE(loader.load_exefs_directory(path));
        EXPECT_EQ(loader.last_error, expected);
        EXPECT_TRUE(loader.get_modules().empty());
    }
}

// There are two valid outcomes. If main.nso is listed first, it leaves one entry and one loaded
// module; if rtld.nso comes first, there are none of either. The error text is the same both ways.
TEST(QelDirectory, StopsAtTheFirstBadModuleKeepingWhatLoaded) {
    TempDirectory directory;
    write_module(directory.path() + "/main.nso", "main");
    write_module(directory.path() + "/rtld.nso", "rtld", true);
    QelModuleLoader loader;
    EXPECT_FALSE(loader.load_exefs(directory.path()));
    EXPECT_EQ(loader.last_error,
              "Failed to load module: rtld.nso - Section is encrypted but no decryption key provided");
    // Whatever was listed before the bad module stays loaded.
    bool main_first = loader.entries.size() == 1;
    EXPECT_EQ(loaded_names(loader).size(), main_first ? 1u : 0u);
}

// ---------------------------------------------------------------------------
// Container files

TEST(QelContainer, AcceptsByMagicAloneAndRejectsWithMessages) {
    // The 47 and 48 byte rows mark the smallest accepted size. The 47 byte row has a correct magic
    // and is still rejected for its length, and "ExeFs" differs from the accepted magic just in
    // the case of its last letter. An empty file gets a different message from one that is merely
    // short.
    struct ContainerCase {
        const char* name;
        std::vector<uint8_t> bytes;
        bool create;
        bool ok;
        const char* message;  // "<path>" stands for the file
    };
    const ContainerCase cases[] = {
        {"48 bytes with the magic", container(48), true, true, ""},
        {"4 KiB with the magic", container(4096), true, true, ""},
        {"47 bytes", container(47), true, false, "ExeFS header too small"},
        {"48 bytes, wrong magic", container(48, "ExeFs"), true, false, "Invalid ExeFS magic"},
        {"an NSO is no container", halvarn::support::build_nso(named_module("main")), true, false,
         "Invalid ExeFS magic"},
        {"empty file", {}, true, false, "ExeFS file empty or invalid"},
        {"missing file", {}, false, false, "Failed to open ExeFS: <path>"},
    };
    for (const ContainerCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        TempDirectory directory;
        std::string path = directory.path() + "/exefs.bin";
        if (test_case.create) write_bytes(path, test_case.bytes);
        std::string expected = test_case.message;
        if (size_t at = expected.find("<path>"); at != std::string::npos) expected.replace(at, 6, path);

        QelModuleLoader loader;
        // Planting an old message proves that a successful load clears last_error, since the
        // accepted rows expect an empty string.
        loader.last_error = "stale";
        EXPECT_EQ(loader.load_exefs(path), test_case.ok);
        EXPECT_EQ(loader.last_error, expected);
        EXPECT_TRUE(loader.entries.empty());
        EXPECT_TRUE(loader.get_modules().empty());
    }
}

TEST(QelContainer, ParseExefsHeaderClearsEntries) {
    QelModuleLoader loader;
    // A leftover entry from an earlier load is simulated with a default one, so the empty list
    // afterwards can be credited to the header parse.
    loader.entries.push_back({});
    std::vector<uint8_t> bytes = container(48);
    EXPECT_TRUE(loader.parse_exefs_header(halvarn::test::view(bytes)));
    EXPECT_TRUE(loader.entries.empty());
    EXPECT_TRUE(loader.parse_exefs_entries(halvarn::test::view(bytes)));
}

TEST(QelContainer, LoadNsoFromEntryResolvesAgainstTheBaseDirectory) {
    TempDirectory directory;
    write_module(directory.path() + "/subsdk1.nso", "subsdk1");
    // Just the name is filled in; together with the base directory it is enough to find the file.
    ExeFsModuleEntry entry;
    entry.name = "subsdk1.nso";

    QelModuleLoader loader;
    std::optional<gomra::nso::NsoModule> module = loader.load_nso_from_entry(entry, directory.path());
    ASSERT_TRUE(module.has_value()) << loader.last_error;
    EXPECT_EQ(module->name, "subsdk1");

    // A base that is no directory leaves the bare name, relative to the working directory.
    EXPECT_FALSE(loader.load_nso_from_entry(entry, directory.path() + "/subsdk1.nso").has_value());
    EXPECT_EQ(loader.last_error, "Failed to parse NSO: Failed to read file: subsdk1.nso");

    // This overload takes a complete path and uses it as given. A read failure is reported under
    // the same "Failed to parse NSO: " prefix as above.
    EXPECT_FALSE(loader.load_nso_from_entry(directory.path() + "/none.nso").has_value());
    EXPECT_EQ(loader.last_error, "Failed to parse NSO: Failed to read file: " + directory.path() + "/none.nso");
}

// ---------------------------------------------------------------------------
// The pipeline stage

struct StageRun {
    bool result;
    std::string out;
    std::string err;
};

// The generator is built before capturing starts, so the captured text belongs to the stage alone.
// Nothing returns early between starting and collecting the captures; one left open would break
// the next call, because gtest allows a single capture per stream at a time.
StageRun run_stage(const std::string& exefs_path) {
    gomra::gen::GeneratorOptions options;
    options.exefs_path = exefs_path;
    gomra::gen::Generator generator(options);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool result = generator.LoadQelModules();
    // Pushes out text still held in C stdio buffers before the captured output is collected.
    std::fflush(nullptr);
    StageRun run{result, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    EXPECT_TRUE(generator.modules.empty());  // the stage never adds records
    return run;
}

// Output is compared in full, so an extra line on either stream fails the case. The start line is
// printed even when the stage fails, and the failure text goes to stderr with the loader's message
// inside it.
TEST(QelStage, PrintsWhatItDidForEachKindOfPath) {
    const std::string kStart = "[Generator] Loading QEL modules from ExeFS (Milestone 8)\n";
    const std::string kSkip =
        "[Generator] ExeFS is a directory, skipping QEL ExeFS parser (modules already loaded via "
        "ExtractNsoModules)\n";
    TempDirectory directory;
    std::string exefs_directory = directory.path() + "/exefs";
    ASSERT_TRUE(tw::common::create_directories(exefs_directory));
    write_module(exefs_directory + "/main.nso", "main");
    std::string good_container = directory.path() + "/good.exefs";
    write_bytes(good_container, container(48));
    std::string short_container = directory.path() + "/short.exefs";
    write_bytes(short_container, container(20));
    std::string wrong_magic = directory.path() + "/wrong.exefs";
    // At 64 bytes the file passes the 48 byte size check, so the magic is what gets it rejected.
    // The 20 byte file above has the right magic and fails on size instead.
    write_bytes(wrong_magic, container(64, "PFS0"));

    struct StageCase {
        const char* name;
        std::string path;
        bool result;
        std::string out;
        std::string err;
    };
    // A missing path gives the same success and skip message as a directory, although the loader
    // itself reports an error when asked to open a missing file. The directory row contains a real
    // main.nso, yet the stage still adds no module to the generator.
    const StageCase cases[] = {
        {"directory", exefs_directory, true, kStart + kSkip, ""},
        {"missing path opens as nothing", directory.path() + "/none", true, kStart + kSkip, ""},
        {"container with no modules", good_container, true, kStart, ""},
        {"short container", short_container, false, kStart,
         "[Generator] Failed to load QEL ExeFS: ExeFS header too small\n"},
        {"wrong magic", wrong_magic, false, kStart, "[Generator] Failed to load QEL ExeFS: Invalid ExeFS magic\n"},
    };
    for (const StageCase& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        StageRun run = run_stage(test_case.path);
        EXPECT_EQ(run.result, test_case.result);
        EXPECT_EQ(run.out, test_case.out);
        EXPECT_EQ(run.err, test_case.err);
    }
}

}  // namespace

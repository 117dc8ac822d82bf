#include "common/file_io.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tw::common;

// A scratch directory holding one of each kind of entry the tests ask about.
class FileIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/halvarn_file_io_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ / "file", std::ios::binary) << "contents\n";
        std::ofstream(dir_ / "empty", std::ios::binary);
        fs::create_directory(dir_ / "directory");
        fs::create_symlink(dir_ / "file", dir_ / "link_to_file");
        fs::create_symlink(dir_ / "directory", dir_ / "link_to_directory");
        fs::create_symlink(dir_ / "nowhere", dir_ / "dangling_link");
        // Opening a pipe without a writer would block: it must never be opened.
        ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0644), 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Names starting with "/" are absolute; the rest live in the scratch directory.
    std::string at(const std::string& name) const { return name.starts_with("/") ? name : (dir_ / name).string(); }

    static std::string read_text(const std::string& path) {
        std::ifstream stream(path, std::ios::binary);
        std::ostringstream text;
        text << stream.rdbuf();
        return text.str();
    }

    fs::path dir_;
};

TEST_F(FileIoTest, ClassifiesEveryKindOfPath) {
    const struct {
        const char* name;
        PathKind kind;
        bool entry_exists;
        bool opens_for_reading;
    } cases[] = {
        {"file", PathKind::RegularFile, true, true},
        {"empty", PathKind::RegularFile, true, true},
        {"directory", PathKind::Directory, true, false},
        {"link_to_file", PathKind::RegularFile, true, true},
        {"link_to_directory", PathKind::Directory, true, false},
        {"dangling_link", PathKind::Missing, true, false},
        {"missing", PathKind::Missing, false, false},
        {"file/below_a_file", PathKind::Missing, false, false},
        {"/dev/null", PathKind::Other, true, false},
        {"pipe", PathKind::Other, true, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(path_kind(at(row.name)), row.kind);
        EXPECT_EQ(path_entry_exists(at(row.name)), row.entry_exists);
        EXPECT_EQ(opens_for_reading(at(row.name)), row.opens_for_reading);
    }
}

TEST_F(FileIoTest, ReadsRegularFilesOnly) {
    const struct {
        const char* name;
        ReadStatus status;
        std::string bytes;
    } cases[] = {
        {"file", ReadStatus::Ok, "contents\n"},
        {"empty", ReadStatus::Ok, ""},
        {"link_to_file", ReadStatus::Ok, "contents\n"},
        {"directory", ReadStatus::OpenFailed, ""},
        {"missing", ReadStatus::OpenFailed, ""},
        {"dangling_link", ReadStatus::OpenFailed, ""},
        {"pipe", ReadStatus::OpenFailed, ""},
        // A device that never ends must not be read.
        {"/dev/zero", ReadStatus::OpenFailed, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const ReadResult result = read_file(at(row.name));
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(std::string(result.bytes.begin(), result.bytes.end()), row.bytes);
    }
}

// The size is checked before anything is allocated: files of 2 GiB and more
// (all holes here, so they cost no disk) fail at once without a read.
TEST_F(FileIoTest, ReadRefusesFilesAboveTheSizeLimit) {
    const struct {
        const char* label;
        uint64_t size;
        uint64_t limit;
        ReadStatus status;
    } cases[] = {
        {"at_the_limit", 9, 9, ReadStatus::Ok},
        {"one_above_the_limit", 10, 9, ReadStatus::SizeFailed},
        {"empty_with_limit_zero", 0, 0, ReadStatus::Ok},
        {"two_gib_default_limit", uint64_t{1} << 31, kMaxWholeFileSize, ReadStatus::SizeFailed},
        {"four_gib_default_limit", uint64_t{1} << 32, kMaxWholeFileSize, ReadStatus::SizeFailed},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        const std::string path = at(row.label);
        std::ofstream(path, std::ios::binary);
        std::error_code error;
        fs::resize_file(path, row.size, error);
        if (error) GTEST_SKIP() << "file system cannot hold a sparse file of " << row.size << " bytes";
        const ReadResult result = read_file(path, row.limit);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.bytes.size(), row.status == ReadStatus::Ok ? row.size : 0u);
        fs::remove(path);
    }
    EXPECT_EQ(kMaxWholeFileSize, uint64_t{0x7FFFFFFF});
}

TEST_F(FileIoTest, WriteReportsEveryFailure) {
    const std::string long_text(100000, 'x');
    const struct {
        const char* name;
        std::string contents;
        WriteStatus status;
    } cases[] = {
        {"new_file", "hello", WriteStatus::Ok},
        {"file", "replaced", WriteStatus::Ok},
        {"empty_result", "", WriteStatus::Ok},
        {"large", long_text, WriteStatus::Ok},
        {"directory", "x", WriteStatus::OpenFailed},
        {"missing/file", "x", WriteStatus::OpenFailed},
        {"file/below_a_file", "x", WriteStatus::OpenFailed},
        // Opens, but the data never fits.
        {"/dev/full", "x", WriteStatus::WriteFailed},
        {"/dev/full", long_text, WriteStatus::WriteFailed},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string path = at(row.name);
        EXPECT_EQ(write_file_status(path, row.contents), row.status);
        if (row.status == WriteStatus::Ok) {
            EXPECT_EQ(read_text(path), row.contents);
        }
        EXPECT_EQ(write_file(path, row.contents), row.status == WriteStatus::Ok);
        EXPECT_EQ(write_file(path, row.contents.data(), row.contents.size()), row.status == WriteStatus::Ok);
    }
}

TEST_F(FileIoTest, CreatesDirectoriesWithParents) {
    const struct {
        const char* name;
        bool result;
    } cases[] = {
        {"directory", true},
        {"a/b/c", true},
        {"trailing/slash/", true},
        {"double//slash", true},
        {"directory/inside", true},
        {"file", false},
        {"file/below_a_file", false},
        {"/", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(create_directories(at(row.name)), row.result);
        EXPECT_EQ(path_kind(at(row.name)) == PathKind::Directory, row.result);
    }
    EXPECT_FALSE(create_directories(""));
}

TEST_F(FileIoTest, ListsNamesWithoutDotEntries) {
    auto names = list_directory(dir_.string());
    ASSERT_TRUE(names.has_value());
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"dangling_link", "directory", "empty", "file", "link_to_directory",
                                                "link_to_file", "pipe"}));

    names = list_directory(at("directory"));
    ASSERT_TRUE(names.has_value());
    EXPECT_TRUE(names->empty());

    EXPECT_FALSE(list_directory(at("missing")).has_value());
    EXPECT_FALSE(list_directory(at("file")).has_value());
}

}  // namespace

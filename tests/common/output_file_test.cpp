#include "common/output_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using tw::common::OutputFile;
using tw::common::WriteStatus;

class OutputFileTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "halvarn-output-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string Read(const std::string& file) {
        auto result = tw::common::read_file(file);
        return std::string(result.bytes.begin(), result.bytes.end());
    }

    std::string dir_;
};

// Appends of every size, below, at and far above the buffer, land in order,
// and a file ends where its bytes end: at a block boundary or inside one, at
// the buffer's size or far past it (large files are written straight to the
// disk, their last block padded and cut back).
TEST_F(OutputFileTest, AppendsOfEverySizeLandInOrder) {
    const std::vector<size_t> sizes = {0, 1, 4095, 4096, 4097, 2047, 2048, 300000, 3, 1000000};
    for (size_t extra : {size_t{0}, size_t{1}, size_t{4095}}) {
        std::string expected;
        OutputFile file(4096);
        ASSERT_TRUE(file.open(path("a")));
        for (int round = 0; round < 3; ++round) {
            for (size_t size : sizes) {
                // Bytes that differ from their neighbours, so a misplaced piece shows.
                std::string piece(size, '\0');
                for (size_t index = 0; index < size; ++index) {
                    piece[index] = static_cast<char>('a' + (expected.size() + index) * 7 % 23);
                }
                expected += piece;
                file.append(piece);
            }
        }
        // Round the length to the block, then add `extra`.
        const std::string fill((4096 - expected.size() % 4096) % 4096 + extra, 'z');
        expected += fill;
        file.append(fill);
        EXPECT_EQ(file.close(), WriteStatus::Ok);
        EXPECT_FALSE(file.is_open());
        EXPECT_TRUE(Read(path("a")) == expected) << "extra " << extra;
    }
    for (size_t size : {size_t{4096}, size_t{8192}, size_t{4095}, size_t{1}}) {
        OutputFile file(4096);
        ASSERT_TRUE(file.open(path("b")));
        file.append(std::string(size, 'q'));
        EXPECT_EQ(file.close(), WriteStatus::Ok);
        EXPECT_EQ(Read(path("b")), std::string(size, 'q'));
    }
}

// One writer serves file after file; each holds only its own bytes, and
// opening an existing file truncates it.
TEST_F(OutputFileTest, ReusedForFileAfterFile) {
    OutputFile file(4096);
    ASSERT_TRUE(file.open(path("b")));
    file.append(std::string(10000, 'x'));
    file.append("tail");
    // Opening the next file closes this one first.
    ASSERT_TRUE(file.open(path("c")));
    file.append("second");
    EXPECT_EQ(file.close(), WriteStatus::Ok);
    ASSERT_TRUE(file.open(path("b")));
    file.append("short");
    EXPECT_EQ(file.close(), WriteStatus::Ok);
    EXPECT_EQ(Read(path("b")), "short");
    EXPECT_EQ(Read(path("c")), "second");
}

TEST_F(OutputFileTest, FileThatDoesNotOpen) {
    OutputFile file;
    EXPECT_FALSE(file.open(dir_));  // a directory
    EXPECT_FALSE(file.open(path("missing/file")));
    EXPECT_FALSE(file.is_open());
    file.append("dropped");
    EXPECT_EQ(file.close(), WriteStatus::OpenFailed);
    // The writer is still usable.
    ASSERT_TRUE(file.open(path("d")));
    file.append("kept");
    EXPECT_EQ(file.close(), WriteStatus::Ok);
    EXPECT_EQ(Read(path("d")), "kept");
}

TEST_F(OutputFileTest, WriteFailureIsReported) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    OutputFile file(4096);
    ASSERT_TRUE(file.open("/dev/full"));
    file.append("small, failing at close");
    EXPECT_EQ(file.close(), WriteStatus::WriteFailed);
    ASSERT_TRUE(file.open("/dev/full"));
    file.append(std::string(100000, 'z'));  // fails on the direct write
    file.append("more");
    EXPECT_EQ(file.close(), WriteStatus::WriteFailed);
}

}  // namespace

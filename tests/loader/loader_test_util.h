/*
 * Gives the loader tests a scratch directory that cleans up after itself, repeatable pseudo-random
 * bytes and a span over a vector.
 */
#pragma once

#include "common/span.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvarn::test {

// A fresh directory under the system temporary directory, removed with its contents.
class TempDirectory {
public:
    TempDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "halvarn-loader-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so it needs a writable buffer and
        // the path is stored afterwards.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDirectory() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would delete the same directory twice.
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Fixed seeds keep every failure reproducible.
inline std::vector<uint8_t> random_bytes(size_t length, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(length);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator());
    return bytes;
}

// Borrows the bytes: the vector must outlive the span and not be resized meanwhile.
inline tw::common::span view(const std::vector<uint8_t>& bytes) { return {bytes.data(), bytes.size()}; }

}  // namespace halvarn::test

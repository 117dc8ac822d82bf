#pragma once

#include "common/file_io.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace halvarn::testing_files {

// Host programs linked against a sanitizer build of the runtime library need
// the sanitizer runtimes too.
#if defined(__SANITIZE_ADDRESS__)
inline const std::string kHostLinkFlags = " -fsanitize=address,undefined";
#else
inline const std::string kHostLinkFlags;
#endif

// A fresh directory under the system temporary directory, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "halvarn-test-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data())) path_ = buffer.data();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::string ReadText(const std::string& path) {
    auto result = tw::common::read_file(path);
    return std::string(result.bytes.begin(), result.bytes.end());
}

// Names of the entries of a directory, sorted.
inline std::vector<std::string> ListSorted(const std::string& directory) {
    std::vector<std::string> names = tw::common::list_directory(directory).value_or(std::vector<std::string>{});
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace halvarn::testing_files

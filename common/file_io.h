#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one place where stages touch the file system. On Linux fopen() and
// ifstream open directories too, so every "open for reading" here checks the
// kind of the path first: only a regular file (or a link to one) is readable.
namespace tw::common {

enum class PathKind { Missing, RegularFile, Directory, Other };

PathKind path_kind(const std::string& path);

// True when a directory lookup of the path finds an entry of any kind.
bool path_entry_exists(const std::string& path);

// True when the path is a regular file that opens for binary reading.
bool opens_for_reading(const std::string& path);

// Every stage takes a file's size as a signed 32-bit count, so a file of 2 GiB
// or more has a negative size: it is refused before any memory is set aside.
inline constexpr uint64_t kMaxWholeFileSize = 0x7FFFFFFF;

// SizeFailed: the size is unknown or above the limit. ShortRead: fewer bytes
// arrived than the size, or the memory for them was refused.
enum class ReadStatus { Ok, OpenFailed, SizeFailed, ShortRead };

struct ReadResult {
    ReadStatus status = ReadStatus::OpenFailed;
    std::vector<uint8_t> bytes;
};

// Reads a regular file whole: size by seeking to the end, checked against
// `max_size`, then one read.
ReadResult read_file(const std::string& path, uint64_t max_size = kMaxWholeFileSize);

// Creates or truncates the file and writes all bytes; false when opening,
// writing, flushing or closing fails.
bool write_file(const std::string& path, std::string_view contents);
bool write_file(const std::string& path, const void* data, size_t size);

enum class WriteStatus { Ok, OpenFailed, WriteFailed };

// The same as write_file, telling a file that never opened apart from one
// that opened but could not be written, flushed or closed completely.
WriteStatus write_file_status(const std::string& path, std::string_view contents);
WriteStatus write_file_status(const std::string& path, const void* data, size_t size);
// Writes the pieces one after another into one file, without joining them first.
WriteStatus write_file_status(const std::string& path, std::initializer_list<std::string_view> pieces);

// Creates the directory and any missing parents; an existing directory is
// success. Returns false when the directory does not exist afterwards.
bool create_directories(const std::string& path);

// Lists the names in a directory (without "." and ".."), in the order the
// system returns them. std::nullopt when the directory cannot be opened.
std::optional<std::vector<std::string>> list_directory(const std::string& path);

}  // namespace tw::common

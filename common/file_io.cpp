/*
 * Wraps stdio and POSIX calls for probing paths, reading and writing whole files, and creating or
 * listing directories. Failures come back as status values, bools or an empty optional. Reads
 * check path_kind before opening, so only regular files get that far. The write_file overloads
 * reduce the status of write_file_status to a bool, and each call opens and closes its own handle.
 */
#include "common/file_io.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw::common {

// stat follows symbolic links, so a link reports the kind of its target. Any stat failure counts
// as Missing, including a dangling link or a parent directory that may not be searched.
PathKind path_kind(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return PathKind::Missing;
    if (S_ISREG(info.st_mode)) return PathKind::RegularFile;
    if (S_ISDIR(info.st_mode)) return PathKind::Directory;
    return PathKind::Other;
}

// lstat looks at the link itself, so a dangling link exists here although path_kind calls it
// Missing.
bool path_entry_exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool opens_for_reading(const std::string& path) {
    // Checked before fopen because opening a FIFO for reading could block until a writer appears.
    if (path_kind(path) != PathKind::RegularFile) return false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    std::fclose(file);
    return true;
}

ReadResult read_file(const std::string& path, uint64_t max_size) {
    ReadResult result;
    if (path_kind(path) != PathKind::RegularFile) return result;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return result;
    // Stays -1 if seeking fails, and ftell also reports failure as -1, so one test below covers
    // both.
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
    // The sign test must come first: -1 cast to unsigned would become a huge size. The limit is
    // inclusive, and the last seek rewinds for the read.
    if (size < 0 || static_cast<uint64_t>(size) > max_size || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        result.status = ReadStatus::SizeFailed;
        return result;
    }
    try {
        result.bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        // A size within the limit can still be more than the process may
        // allocate; that is a read that delivered nothing.
        std::fclose(file);
        result.status = ReadStatus::ShortRead;
        return result;
    } catch (const std::length_error&) {
        std::fclose(file);
        result.status = ReadStatus::ShortRead;
        return result;
    }
    size_t got = size > 0 ? std::fread(result.bytes.data(), 1, result.bytes.size(), file) : 0;
    std::fclose(file);
    if (got != result.bytes.size()) {
        // The bytes that did arrive are kept, so a ShortRead result may hold a partial file.
        result.bytes.resize(got);
        result.status = ReadStatus::ShortRead;
        return result;
    }
    result.status = ReadStatus::Ok;
    return result;
}

WriteStatus write_file_status(const std::string& path, const void* data, size_t size) {
    // Mode "wb" empties an existing file at once, so a later failure leaves it truncated or partly
    // written.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return WriteStatus::OpenFailed;
    bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
    // Buffered data may fail to reach the file only at flush or close, so both results count. The
    // call stands left of && so that it runs even after an earlier failure; otherwise the handle
    // would leak.
    ok = (std::fflush(file) == 0) && ok;
    ok = (std::fclose(file) == 0) && ok;
    return ok ? WriteStatus::Ok : WriteStatus::WriteFailed;
}

WriteStatus write_file_status(const std::string& path, std::initializer_list<std::string_view> pieces) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return WriteStatus::OpenFailed;
    bool ok = true;
    for (std::string_view piece : pieces) {
        // After the first failed piece the rest are skipped, but the loop still falls through to
        // the flush and close.
        if (ok && !piece.empty()) ok = std::fwrite(piece.data(), 1, piece.size(), file) == piece.size();
    }
    ok = (std::fflush(file) == 0) && ok;
    ok = (std::fclose(file) == 0) && ok;
    return ok ? WriteStatus::Ok : WriteStatus::WriteFailed;
}

WriteStatus write_file_status(const std::string& path, std::string_view contents) {
    return write_file_status(path, contents.data(), contents.size());
}

bool write_file(const std::string& path, const void* data, size_t size) {
    return write_file_status(path, data, size) == WriteStatus::Ok;
}

bool write_file(const std::string& path, std::string_view contents) {
    return write_file(path, contents.data(), contents.size());
}

// For "a/b" the prefixes tried are "a" and then "a/b". The search starts at index 1 so that the
// leading slash of an absolute path does not produce an empty prefix.
bool create_directories(const std::string& path) {
    if (path.empty()) return false;
    if (path_kind(path) == PathKind::Directory) return true;
    // Walk the path, creating each missing component in turn.
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && path_kind(prefix) != PathKind::Directory) {
            // EEXIST is tolerated because another process may create the directory between the
            // check and mkdir. If a non-directory holds the name instead, a later mkdir or the
            // final check fails.
            if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
        }
        if (slash == std::string::npos) break;
    }
    return path_kind(path) == PathKind::Directory;
}

// An empty optional means the directory could not be opened; an empty list means it had no
// entries. Names come in readdir order, unsorted and without the directory path.
std::optional<std::vector<std::string>> list_directory(const std::string& path) {
    DIR* directory = ::opendir(path.c_str());
    if (!directory) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Copies the name, since the entry's storage may be overwritten by the next readdir.
        names.emplace_back(name);
    }
    ::closedir(directory);
    return names;
}

}  // namespace tw::common

#include "common/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace tw::common {

namespace {

// Write-back is started for every this many bytes written.
constexpr uint64_t kWriteBackStep = uint64_t{8} << 20;
// Bytes written but still in the page cache; older ones are given back once
// the disk has them, so a large file holds about this much cache at a time.
constexpr uint64_t kCachedBehind = uint64_t{32} << 20;

}  // namespace

OutputFile::OutputFile(size_t buffer_bytes)
    : buffer_(std::make_unique<char[]>(std::max<size_t>(buffer_bytes, 4096))),
      capacity_(std::max<size_t>(buffer_bytes, 4096)) {}

OutputFile::~OutputFile() {
    if (is_open()) close();
}

bool OutputFile::open(const std::string& path) {
    if (is_open()) close();
    used_ = 0;
    failed_ = false;
    written_ = 0;
    handed_to_disk_ = 0;
    released_ = 0;
    // The flags and mode of fopen(path, "wb").
    do {
        descriptor_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (descriptor_ < 0 && errno == EINTR);
    opened_ = descriptor_ >= 0;
    return opened_;
}

void OutputFile::append(std::string_view bytes) {
    if (!is_open() || failed_ || bytes.empty()) return;
    if (used_ + bytes.size() <= capacity_) {
        std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return;
    }
    flush_buffer();
    if (bytes.size() >= capacity_ / 2) {
        write_through(bytes.data(), bytes.size());
        return;
    }
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
}

WriteStatus OutputFile::close() {
    if (!opened_) return WriteStatus::OpenFailed;
    flush_buffer();
    if (descriptor_ >= 0 && ::close(descriptor_) != 0 && errno != EINTR) failed_ = true;
    descriptor_ = -1;
    opened_ = false;
    return failed_ ? WriteStatus::WriteFailed : WriteStatus::Ok;
}

void OutputFile::flush_buffer() {
    if (used_ > 0 && !failed_) write_through(buffer_.get(), used_);
    used_ = 0;
}

void OutputFile::write_through(const char* data, size_t size) {
    while (size > 0 && !failed_) {
        const ssize_t count = ::write(descriptor_, data, size);
        if (count < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            return;
        }
        if (count == 0) {
            failed_ = true;
            return;
        }
        data += count;
        size -= static_cast<size_t>(count);
        written_ += static_cast<uint64_t>(count);
    }
    release_written_pages();
}

void OutputFile::release_written_pages() {
#if defined(__linux__)
    // Both calls are hints: where they are not supported the file is written
    // the same and only stays in the cache.
    if (written_ - handed_to_disk_ >= kWriteBackStep) {
        ::sync_file_range(descriptor_, static_cast<off_t>(handed_to_disk_),
                          static_cast<off_t>(written_ - handed_to_disk_), SYNC_FILE_RANGE_WRITE);
        handed_to_disk_ = written_;
    }
    if (handed_to_disk_ < released_ + kCachedBehind + kWriteBackStep) return;
    const uint64_t end = handed_to_disk_ - kCachedBehind;
    const auto offset = static_cast<off_t>(released_);
    const auto length = static_cast<off_t>(end - released_);
    ::sync_file_range(descriptor_, offset, length,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(descriptor_, offset, length, POSIX_FADV_DONTNEED);
    released_ = end;
#endif
}

}  // namespace tw::common

#include "common/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

namespace tw::common {

namespace {

// Offset, length and address alignment that direct writes need on every
// common file system and disk.
constexpr size_t kDirectBlock = 4096;

// Through the cache: write-back is started for every this many bytes
// written, and bytes more than kCachedBehind behind the end are given back
// once the disk has them, so a large file holds about that much cache.
constexpr uint64_t kWriteBackStep = uint64_t{8} << 20;
constexpr uint64_t kCachedBehind = uint64_t{32} << 20;

size_t RoundUp(size_t size) { return (size + kDirectBlock - 1) / kDirectBlock * kDirectBlock; }

}  // namespace

void OutputFile::AlignedDelete::operator()(char* buffer) const {
    ::operator delete[](buffer, std::align_val_t{kDirectBlock});
}

OutputFile::OutputFile(size_t buffer_bytes)
    : capacity_(RoundUp(std::max<size_t>(buffer_bytes, kDirectBlock))) {
    buffer_.reset(static_cast<char*>(::operator new[](capacity_, std::align_val_t{kDirectBlock})));
}

OutputFile::~OutputFile() {
    if (is_open()) close();
}

bool OutputFile::open(const std::string& path) {
    if (is_open()) close();
    used_ = 0;
    failed_ = false;
    direct_ = false;
    direct_tried_ = false;
    length_ = 0;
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
    if (!is_open()) return;
    while (!bytes.empty() && !failed_) {
        const size_t count = std::min(bytes.size(), capacity_ - used_);
        std::memcpy(buffer_.get() + used_, bytes.data(), count);
        used_ += count;
        length_ += count;
        bytes.remove_prefix(count);
        if (used_ == capacity_) write_full_buffer();
    }
}

WriteStatus OutputFile::close() {
    if (!opened_) return WriteStatus::OpenFailed;
    if (!failed_) write_last_buffer();
    if (descriptor_ >= 0 && ::close(descriptor_) != 0 && errno != EINTR) failed_ = true;
    descriptor_ = -1;
    opened_ = false;
    used_ = 0;
    return failed_ ? WriteStatus::WriteFailed : WriteStatus::Ok;
}

void OutputFile::write_full_buffer() {
    // The file has outgrown the buffer: from here on it goes straight to the
    // disk if the file system lets it. Nothing has been written yet, so every
    // write starts at a multiple of the block.
    if (!direct_tried_) {
        direct_tried_ = true;
        const int flags = ::fcntl(descriptor_, F_GETFL);
        direct_ = flags >= 0 && ::fcntl(descriptor_, F_SETFL, flags | O_DIRECT) == 0;
    }
    if (!write_all(buffer_.get(), used_)) failed_ = true;
    used_ = 0;
    if (!direct_) release_written_pages();
}

void OutputFile::write_last_buffer() {
    if (used_ == 0) return;
    if (!direct_) {
        if (!write_all(buffer_.get(), used_)) failed_ = true;
        used_ = 0;
        return;
    }
    // A direct write covers whole blocks: the padding past the end is cut off
    // again by setting the file's length.
    const size_t padded = RoundUp(used_);
    std::memset(buffer_.get() + used_, 0, padded - used_);
    if (!write_all(buffer_.get(), padded)) failed_ = true;
    used_ = 0;
    if (!failed_ && written_ != length_ && ::ftruncate(descriptor_, static_cast<off_t>(length_)) != 0) {
        failed_ = true;
    }
}

bool OutputFile::write_all(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(descriptor_, data, size);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno == EINVAL && direct_) {
            // Direct writes refused after all (alignment the disk does not
            // take): the rest goes through the cache.
            stop_direct();
            if (!direct_) continue;
        }
        if (count <= 0) return false;
        data += count;
        size -= static_cast<size_t>(count);
        written_ += static_cast<uint64_t>(count);
        // A short direct write leaves the next one off the block: go on
        // through the cache.
        if (size > 0 && direct_) stop_direct();
    }
    return true;
}

void OutputFile::stop_direct() {
    const int flags = ::fcntl(descriptor_, F_GETFL);
    if (flags >= 0 && ::fcntl(descriptor_, F_SETFL, flags & ~O_DIRECT) == 0) direct_ = false;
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

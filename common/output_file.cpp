#include "common/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tw::common {

namespace {

// Offset, length and address alignment that direct writes need on every
// common file system and disk.
constexpr size_t kDirectBlock = 4096;

// An asynchronous write that lengthens the file is finished before it is
// even queued, so the length is set this far ahead of the writes.
constexpr uint64_t kLengthAhead = uint64_t{64} << 20;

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

OutputFile::OutputFile(size_t buffer_bytes) : capacity_(RoundUp(std::max<size_t>(buffer_bytes, kDirectBlock))) {}

OutputFile::~OutputFile() {
    if (is_open()) close();
    if (async_context_ != 0) ::syscall(SYS_io_destroy, static_cast<aio_context_t>(async_context_));
}

char* OutputFile::buffer(size_t index) {
    if (!buffers_[index]) {
        buffers_[index].reset(static_cast<char*>(::operator new[](capacity_, std::align_val_t{kDirectBlock})));
    }
    return buffers_[index].get();
}

bool OutputFile::open(const std::string& path) {
    if (is_open()) close();
    current_ = 0;
    used_ = 0;
    failed_ = false;
    direct_ = false;
    direct_tried_ = false;
    length_ = 0;
    written_ = 0;
    reserved_length_ = 0;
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
        std::memcpy(buffer(current_) + used_, bytes.data(), count);
        used_ += count;
        length_ += count;
        bytes.remove_prefix(count);
        if (used_ == capacity_) write_full_buffer();
    }
}

WriteStatus OutputFile::close() {
    if (!opened_) return WriteStatus::OpenFailed;
    // No buffer may be left to the kernel once the file is closed.
    wait_for_all();
    if (!failed_) write_last_buffer();
    if (descriptor_ >= 0 && ::close(descriptor_) != 0 && errno != EINTR) failed_ = true;
    descriptor_ = -1;
    opened_ = false;
    used_ = 0;
    return failed_ ? WriteStatus::WriteFailed : WriteStatus::Ok;
}

void OutputFile::write_full_buffer() {
    // The file has outgrown a buffer: from here on it goes straight to the
    // disk if the file system lets it. Every write so far covered whole
    // buffers, so each starts at a multiple of the block.
    if (!direct_tried_) {
        direct_tried_ = true;
        const int flags = ::fcntl(descriptor_, F_GETFL);
        direct_ = flags >= 0 && ::fcntl(descriptor_, F_SETFL, flags | O_DIRECT) == 0;
    }
    if (direct_ && !async_tried_) {
        async_tried_ = true;
        aio_context_t context = 0;
        if (::syscall(SYS_io_setup, static_cast<long>(kBuffers), &context) == 0) async_context_ = context;
    }
    if (direct_ && async_context_ != 0 && submit(current_)) {
        written_ += capacity_;
        // The next buffer is filled only once the disk has its last contents.
        current_ = (current_ + 1) % kBuffers;
        wait_for(current_);
    } else {
        if (!write_all(buffer(current_), used_, written_)) failed_ = true;
        written_ += used_;
        if (!direct_) release_written_pages();
    }
    used_ = 0;
}

bool OutputFile::submit(size_t index) {
    const uint64_t offset = written_;
    if (offset + capacity_ > reserved_length_) {
        const uint64_t length = offset + capacity_ + kLengthAhead;
        if (::ftruncate(descriptor_, static_cast<off_t>(length)) != 0) return false;
        reserved_length_ = length;
    }
    iocb request{};
    request.aio_data = index;
    request.aio_lio_opcode = IOCB_CMD_PWRITE;
    request.aio_fildes = static_cast<uint32_t>(descriptor_);
    request.aio_buf = reinterpret_cast<uintptr_t>(buffer(index));
    request.aio_nbytes = capacity_;
    request.aio_offset = static_cast<int64_t>(offset);
    iocb* requests[1] = {&request};
    long queued = 0;
    do {
        queued = ::syscall(SYS_io_submit, static_cast<aio_context_t>(async_context_), 1L, requests);
    } while (queued < 0 && errno == EINTR);
    if (queued != 1) return false;
    pending_[index] = Pending{true, offset};
    return true;
}

void OutputFile::wait_for(size_t index) {
    while (pending_[index].in_flight) {
        io_event events[kBuffers];
        const long count = ::syscall(SYS_io_getevents, static_cast<aio_context_t>(async_context_), 1L,
                                     static_cast<long>(kBuffers), events, nullptr);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            // The queue cannot be asked: nothing is known about the writes.
            failed_ = true;
            for (Pending& pending : pending_) pending.in_flight = false;
            return;
        }
        for (long event = 0; event < count; ++event) {
            const auto done = static_cast<size_t>(events[event].data);
            if (done >= kBuffers) continue;
            pending_[done].in_flight = false;
            if (events[event].res == static_cast<int64_t>(capacity_)) continue;
            // Refused or cut short: the buffer is still intact, so it is
            // written again, through the cache.
            stop_direct();
            if (!write_all(buffer(done), capacity_, pending_[done].offset)) failed_ = true;
        }
    }
}

void OutputFile::wait_for_all() {
    if (async_context_ == 0) return;
    for (size_t index = 0; index < kBuffers; ++index) wait_for(index);
}

void OutputFile::write_last_buffer() {
    if (used_ > 0) {
        // A direct write covers whole blocks: the padding past the end is cut
        // off again by setting the file's length.
        const size_t size = direct_ ? RoundUp(used_) : used_;
        std::memset(buffer(current_) + used_, 0, size - used_);
        if (!write_all(buffer(current_), size, written_)) failed_ = true;
        written_ += size;
        used_ = 0;
    }
    const bool longer = written_ != length_ || reserved_length_ > length_;
    if (!failed_ && longer && ::ftruncate(descriptor_, static_cast<off_t>(length_)) != 0) failed_ = true;
}

bool OutputFile::write_all(const char* data, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t count = ::pwrite(descriptor_, data, size, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno == EINVAL && direct_) {
            // Direct writes refused after all (an alignment the disk does not
            // take): the rest goes through the cache.
            stop_direct();
            if (!direct_) continue;
        }
        if (count <= 0) return false;
        data += count;
        size -= static_cast<size_t>(count);
        offset += static_cast<uint64_t>(count);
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

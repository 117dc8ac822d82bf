#pragma once

#include "common/file_io.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tw::common {

// Writes files one after another, each from start to end, through buffers
// that are reused for every file: appends are gathered into writes of a
// whole buffer.
//
// A file that outgrows a buffer goes past the page cache: each full buffer is
// written straight to the disk (O_DIRECT) and, where the kernel offers
// asynchronous writes, the next buffer fills while the disk takes the last
// one; the last, partial buffer is padded to the disk's block and the file
// cut back to its length. Filling the page cache with a gigabyte of output
// costs more system time than producing it, takes fresh memory, and leaves
// write-back work competing with the writer. Where the file system refuses
// direct writes, the file is written through the cache instead and its
// written pages are given back once they are on the disk. Either way the
// bytes in the file are the same, and no thread is started.
class OutputFile {
public:
    // The buffers are rounded up to a multiple of the direct-write block.
    explicit OutputFile(size_t buffer_bytes = size_t{1} << 20);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Closes a file still open; its outcome is lost.
    ~OutputFile();

    // Creates or truncates the file (closing one still open). False when it
    // does not open; appends are then dropped until the next open.
    bool open(const std::string& path);
    bool is_open() const { return descriptor_ >= 0; }

    // Bytes after the ones appended before. A failed write is remembered and
    // what follows for this file is dropped.
    void append(std::string_view bytes);

    // Writes what is buffered and closes the file: Ok when every byte reached
    // it, OpenFailed when it never opened, WriteFailed otherwise.
    WriteStatus close();

private:
    static constexpr size_t kBuffers = 3;

    struct AlignedDelete {
        void operator()(char* buffer) const;
    };
    struct Pending {
        bool in_flight = false;
        uint64_t offset = 0;
    };

    char* buffer(size_t index);
    void write_full_buffer();
    bool submit(size_t index);
    void wait_for(size_t index);
    void wait_for_all();
    void write_last_buffer();
    bool write_all(const char* data, size_t size, uint64_t offset);
    void stop_direct();
    void release_written_pages();

    std::array<std::unique_ptr<char[], AlignedDelete>, kBuffers> buffers_;
    std::array<Pending, kBuffers> pending_{};
    size_t capacity_ = 0;
    size_t current_ = 0;
    size_t used_ = 0;
    int descriptor_ = -1;
    bool opened_ = false;
    bool failed_ = false;
    bool direct_ = false;  // full buffers go straight to the disk
    bool direct_tried_ = false;
    unsigned long async_context_ = 0;  // the kernel's asynchronous write queue; 0 when there is none
    bool async_tried_ = false;
    uint64_t length_ = 0;          // bytes appended to the file
    uint64_t written_ = 0;         // bytes handed to the kernel, in order
    uint64_t reserved_length_ = 0; // the file's length set ahead of asynchronous writes
    uint64_t handed_to_disk_ = 0;  // through the cache: bytes whose write-back has been started
    uint64_t released_ = 0;        // through the cache: bytes whose pages have been given back
};

}  // namespace tw::common

#pragma once

#include "common/file_io.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tw::common {

// Writes files one after another, each from start to end, through one buffer
// that is reused for every file: small appends are gathered into large
// writes, large ones go straight to the file.
//
// A file that grows large is not left to fill the page cache: the written
// part is handed to the disk as it goes, and once it is on the disk its pages
// are given back, so a file of a gigabyte passes through a few megabytes of
// cache that are used again and again. Fresh memory is what writing costs
// most on a virtual machine; the bytes on disk are the same.
class OutputFile {
public:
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
    void flush_buffer();
    void write_through(const char* data, size_t size);
    void release_written_pages();

    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
    size_t used_ = 0;
    int descriptor_ = -1;
    bool opened_ = false;
    bool failed_ = false;
    uint64_t written_ = 0;      // bytes in the file
    uint64_t handed_to_disk_ = 0;  // bytes whose write-back has been started
    uint64_t released_ = 0;     // bytes whose pages have been given back
};

}  // namespace tw::common

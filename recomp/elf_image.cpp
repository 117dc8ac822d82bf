/*
 * Turns the bytes of an ELF file into an ElfFile, or into one line of error text. parse_elf goes
 * from the magic through the file header and the program headers to the loadable segments as a
 * group, and reads the sections last; later steps rely on earlier checks, so the order matters.
 * Fields are read at fixed offsets of the 64-bit ELF layout, after inside() has accepted the table
 * that holds them. The result keeps offsets and addresses rather than segment contents, so a user
 * still needs the file's bytes.
 */
#include "recomp/elf_image.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

#include "common/little_endian.h"
#include "common/text_append.h"

namespace tw::recomp {
namespace {

// Header sizes and the machine number come from <elf.h>.
constexpr uint16_t kMachineAarch64 = EM_AARCH64;
// These are 64, 56 and 64 bytes. The error texts below spell the numbers out, and the field
// offsets assume the same layout.
constexpr size_t kFileHeaderSize = sizeof(Elf64_Ehdr);
constexpr size_t kProgramHeaderSize = sizeof(Elf64_Phdr);
constexpr size_t kSectionHeaderSize = sizeof(Elf64_Shdr);
// Loaded images span at most this much address space: more is not a program
// this system can map, and a corrupt size must not look like one.
constexpr uint64_t kMaxSpan = uint64_t{1} << 36;

// The file's fields, read through the one little-endian reader of common/.
uint16_t u16(const uint8_t* p) { return common::read_u16_le(p); }
uint32_t u32(const uint8_t* p) { return common::read_u32_le(p); }
uint64_t u64(const uint8_t* p) { return common::read_u64_le(p); }

// True when [offset, offset + size) lies inside a file of file_size bytes.
bool inside(uint64_t offset, uint64_t size, uint64_t file_size) {
    // Subtracting after the first test cannot wrap, while offset + size could: 0x10 plus
    // UINT64_MAX is 0xF, which would seem to fit.
    return offset <= file_size && size <= file_size - offset;
}

// Takes the text by value and returns it longer, so calls can be nested and joined with + inside
// one message.
std::string with_hex(std::string text, uint64_t value) {
    text += "0x";
    common::append_hex(text, value);
    return text;
}

std::string with_decimal(std::string text, uint64_t value) {
    common::append_decimal(text, value);
    return text;
}

bool read_sections(common::span bytes, uint64_t offset, uint16_t count, uint16_t entry_size, uint16_t names_index,
                   std::vector<ElfSection>& sections, std::string& error) {
    // Section headers are optional in a program that can run, so their absence is a success with
    // an empty list.
    if (offset == 0 || count == 0) return true;
    // The loop below steps by the constant, so a file with another stride would be read out of
    // place.
    if (entry_size != kSectionHeaderSize) {
        error = with_decimal("section header size is ", entry_size) + " bytes, not 64";
        return false;
    }
    // Widened to 64 bits before multiplying; the largest table, 65535 entries, is 4194240 bytes.
    if (!inside(offset, uint64_t{count} * kSectionHeaderSize, bytes.size)) {
        error = with_decimal("the ", count) + " section headers at " + with_hex("", offset) +
                " run past the end of the file";
        return false;
    }
    // The index is used directly on the vector below, so it must be in range.
    if (names_index >= count) {
        error = with_decimal("section name table index ", names_index) + " is not below the section count";
        return false;
    }
    sections.resize(count);
    // Names wait for a second pass, because the header of the name table may come after those of
    // the sections that use it.
    std::vector<uint32_t> name_offsets(count);
    for (uint16_t index = 0; index < count; ++index) {
        const uint8_t* p = bytes.data + offset + uint64_t{index} * kSectionHeaderSize;
        ElfSection& section = sections[index];
        name_offsets[index] = u32(p);
        section.type = u32(p + 4);
        section.flags = u64(p + 8);
        section.address = u64(p + 16);
        section.offset = u64(p + 24);
        section.size = u64(p + 32);
        section.link = u32(p + 40);
        section.entry_size = u64(p + 56);
        // A NOBITS section takes no space in the file and type 0 marks an unused entry, so neither
        // has a file range to check.
        if (section.type != kSectionNoBits && section.type != 0 && !inside(section.offset, section.size, bytes.size)) {
            error = with_decimal("section ", index) + " (" + with_hex("offset ", section.offset) +
                    with_hex(", size ", section.size) + ") runs past the end of the file";
            return false;
        }
    }
    const ElfSection& names = sections[names_index];
    for (uint16_t index = 0; index < count; ++index) {
        const uint64_t at = name_offsets[index];
        if (names.type == kSectionNoBits || at >= names.size) continue;  // nameless rather than wrong
        const uint8_t* begin = bytes.data + names.offset + at;
        // A name without a terminator ends with the table: at offset 7 of a 10-byte table at most
        // 3 bytes are taken.
        const size_t limit = static_cast<size_t>(names.size - at);
        const void* end = std::memchr(begin, 0, limit);
        const size_t length = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - begin) : limit;
        sections[index].name.assign(reinterpret_cast<const char*>(begin), length);
    }
    return true;
}

}  // namespace

bool ElfFile::has_interpreter() const {
    return std::any_of(program_headers.begin(), program_headers.end(),
                       [](const ElfProgramHeader& header) { return header.type == kProgramInterpreter; });
}

uint64_t ElfFile::program_headers_address() const {
    // A PT_PHDR entry states the address outright and wins over the search below.
    for (const ElfProgramHeader& header : program_headers) {
        if (header.type == kProgramHeaders) return header.address;
    }
    // Otherwise looks for a loadable segment whose file bytes hold the whole table. With the table
    // at offset 64 and a segment mapping offset 0 at 0x400000, the answer is 0x400040.
    const uint64_t size = uint64_t{program_header_count} * program_header_size;
    for (const ElfProgramHeader& header : program_headers) {
        if (header.type != kProgramLoad) continue;
        if (program_header_offset >= header.offset && program_header_offset + size <= header.offset + header.file_size) {
            return header.address + (program_header_offset - header.offset);
        }
    }
    return 0;
}

bool is_elf(common::span bytes) {
    // The size test comes first, so input shorter than four bytes is refused without being
    // indexed.
    return bytes.size >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
}

std::optional<ElfFile> parse_elf(common::span bytes, std::string& error) {
    if (!is_elf(bytes)) {
        error = "not an ELF file (no ELF magic)";
        return std::nullopt;
    }
    if (bytes.size < kFileHeaderSize) {
        error = with_decimal("ELF file of ", bytes.size) + " bytes is shorter than its 64-byte header";
        return std::nullopt;
    }
    // Class and byte order are settled before any wider field is read, since they decide where the
    // fields lie and how their bytes combine.
    if (bytes[4] != 2) {
        error = "not a 64-bit ELF file (class " + with_decimal("", bytes[4]) + ")";
        return std::nullopt;
    }
    if (bytes[5] != 1) {
        error = "not a little-endian ELF file (data encoding " + with_decimal("", bytes[5]) + ")";
        return std::nullopt;
    }
    const uint8_t* header = bytes.data;
    ElfFile file;
    file.type = u16(header + 16);
    const uint16_t machine = u16(header + 18);
    if (machine != kMachineAarch64) {
        error = "not an AArch64 ELF file (machine " + with_decimal("", machine) + ")";
        return std::nullopt;
    }
    if (file.type != kElfTypeExecutable && file.type != kElfTypeShared) {
        error = "ELF type " + with_decimal("", file.type) + " is not an executable (ET_EXEC or ET_DYN)";
        return std::nullopt;
    }
    file.entry = u64(header + 24);
    file.program_header_offset = u64(header + 32);
    const uint64_t section_offset = u64(header + 40);
    file.program_header_size = u16(header + 54);
    file.program_header_count = u16(header + 56);
    const uint16_t section_size = u16(header + 58);
    const uint16_t section_count = u16(header + 60);
    const uint16_t section_names = u16(header + 62);

    if (file.program_header_count == 0) {
        error = "ELF file has no program headers";
        return std::nullopt;
    }
    if (file.program_header_size != kProgramHeaderSize) {
        error = with_decimal("program header size is ", file.program_header_size) + " bytes, not 56";
        return std::nullopt;
    }
    // Covers the whole table at once, so the loop can read each entry without further tests.
    if (!inside(file.program_header_offset, uint64_t{file.program_header_count} * kProgramHeaderSize, bytes.size)) {
        error = with_decimal("the ", file.program_header_count) + " program headers at " +
                with_hex("", file.program_header_offset) + " run past the end of the file";
        return std::nullopt;
    }
    bool has_load = false;
    for (uint16_t index = 0; index < file.program_header_count; ++index) {
        const uint8_t* p = bytes.data + file.program_header_offset + uint64_t{index} * kProgramHeaderSize;
        ElfProgramHeader program;
        program.type = u32(p);
        program.flags = u32(p + 4);
        program.offset = u64(p + 8);
        program.address = u64(p + 16);
        program.file_size = u64(p + 32);
        program.memory_size = u64(p + 40);
        program.alignment = u64(p + 48);
        if (program.type == kProgramLoad) {
            const std::string which = with_decimal("loadable segment ", index);
            // A segment with no file bytes, such as one that is all zero-filled data, may carry
            // any offset.
            if (program.file_size != 0 && !inside(program.offset, program.file_size, bytes.size)) {
                error = which + " (" + with_hex("offset ", program.offset) + with_hex(", size ", program.file_size) +
                        ") runs past the end of the file";
                return std::nullopt;
            }
            // The file bytes are the front part of the segment's memory and the rest is
            // zero-filled, so they can never be the larger count.
            if (program.file_size > program.memory_size) {
                error = which + " has more file bytes than memory bytes";
                return std::nullopt;
            }
            // The two limits together keep address + memory_size from wrapping, which the overlap
            // test and loaded_span rely on.
            if (program.memory_size > kMaxSpan || program.address > UINT64_MAX - kMaxSpan) {
                error = which + with_hex(" at ", program.address) + with_hex(" of ", program.memory_size) +
                        " bytes is outside the address space a program can use";
                return std::nullopt;
            }
            has_load = true;
        }
        // Entries of other types are stored too, as read: the range tests above apply to loadable
        // ones only.
        file.program_headers.push_back(program);
    }
    if (!has_load) {
        error = "ELF file has no loadable segment";
        return std::nullopt;
    }
    // Loadable segments must not overlap: the image holds one byte per address.
    std::vector<ElfProgramHeader> loads;
    for (const ElfProgramHeader& program : file.program_headers) {
        // Works on a copy, so the program headers keep their file order. Empty segments occupy no
        // address and cannot overlap.
        if (program.type == kProgramLoad && program.memory_size != 0) loads.push_back(program);
    }
    std::sort(loads.begin(), loads.end(),
              [](const ElfProgramHeader& a, const ElfProgramHeader& b) { return a.address < b.address; });
    // Once sorted, comparing neighbours is enough. A segment at 0x1000 of 0x800 bytes may be
    // followed by one at 0x1800, but not by one at 0x17FF.
    for (size_t index = 1; index < loads.size(); ++index) {
        if (loads[index].address < loads[index - 1].address + loads[index - 1].memory_size) {
            error = with_hex("loadable segments at ", loads[index - 1].address) + with_hex(" and ", loads[index].address) +
                    " overlap";
            return std::nullopt;
        }
    }
    const AddressSpan span = loaded_span(file);
    // Segments that are small by themselves can still lie far apart: two pages at 0 and 1 << 40
    // pass the tests above and fail here.
    if (span.end - span.begin > kMaxSpan) {
        error = with_hex("loadable segments span ", span.end - span.begin) + " bytes, more than a program can use";
        return std::nullopt;
    }
    if (!read_sections(bytes, section_offset, section_count, section_size, section_names, file.sections, error)) {
        return std::nullopt;
    }
    return file;
}

AddressSpan loaded_span(const ElfFile& file) {
    // Starts inverted, so the first segment that counts sets both ends through min and max.
    AddressSpan span{UINT64_MAX, 0};
    for (const ElfProgramHeader& program : file.program_headers) {
        if (program.type != kProgramLoad || program.memory_size == 0) continue;
        span.begin = std::min(span.begin, program.address);
        span.end = std::max(span.end, program.address + program.memory_size);
    }
    // Still inverted means no segment had any memory; the result is then the empty span 0 to 0.
    if (span.begin > span.end) span = {};
    return span;
}

}  // namespace tw::recomp

#pragma once

// A bounds-checked reader for 64-bit little-endian AArch64 ELF files: the
// file header, the program headers and (when present) the section headers.
// Nothing is trusted: every offset and size is checked against the file
// before it is used, and a failure names what is wrong.

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/span.h"

namespace tw::recomp {

inline constexpr uint16_t kElfTypeExecutable = 2;  // ET_EXEC
inline constexpr uint16_t kElfTypeShared = 3;      // ET_DYN (PIE, static-PIE)

inline constexpr uint32_t kProgramLoad = 1;        // PT_LOAD
inline constexpr uint32_t kProgramDynamic = 2;     // PT_DYNAMIC
inline constexpr uint32_t kProgramInterpreter = 3; // PT_INTERP
inline constexpr uint32_t kProgramHeaders = 6;     // PT_PHDR
inline constexpr uint32_t kProgramEhFrame = 0x6474e550;  // PT_GNU_EH_FRAME

inline constexpr uint32_t kSegmentExecute = PF_X, kSegmentWrite = PF_W, kSegmentRead = PF_R;  // p_flags

inline constexpr uint32_t kSectionSymbols = 2;     // SHT_SYMTAB
inline constexpr uint32_t kSectionRela = 4;        // SHT_RELA
inline constexpr uint32_t kSectionNoBits = 8;      // SHT_NOBITS
inline constexpr uint32_t kSectionDynamicSymbols = 11;  // SHT_DYNSYM
inline constexpr uint64_t kSectionExecutable = 4;  // SHF_EXECINSTR
inline constexpr uint64_t kSectionAllocated = 2;   // SHF_ALLOC

struct ElfProgramHeader {
    uint32_t type = 0;
    uint32_t flags = 0;
    uint64_t offset = 0;
    uint64_t address = 0;
    uint64_t file_size = 0;
    uint64_t memory_size = 0;
    uint64_t alignment = 0;
};

struct ElfSection {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t address = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
    uint64_t entry_size = 0;
};

struct ElfFile {
    uint16_t type = 0;
    uint64_t entry = 0;
    uint64_t program_header_offset = 0;
    uint16_t program_header_count = 0;
    uint16_t program_header_size = 0;
    std::vector<ElfProgramHeader> program_headers;
    std::vector<ElfSection> sections;  // empty when the file has none

    bool position_independent() const { return type == kElfTypeShared; }
    bool has_interpreter() const;
    // Guest address (before relocation) of the program headers, or 0 when no
    // loaded segment holds them.
    uint64_t program_headers_address() const;
};

// True when the bytes start with the ELF magic.
bool is_elf(common::span bytes);

// Parses and checks the headers. On failure returns nothing and sets `error`
// to one line saying what is wrong (e.g. "not an AArch64 ELF file (machine 62)").
std::optional<ElfFile> parse_elf(common::span bytes, std::string& error);

// The address span a loaded image of the file covers: lowest and one past the
// highest byte of its PT_LOAD segments.
struct AddressSpan {
    uint64_t begin = 0;
    uint64_t end = 0;
};
AddressSpan loaded_span(const ElfFile& file);

}  // namespace tw::recomp

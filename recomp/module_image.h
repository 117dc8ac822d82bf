#pragma once

// One executable module as it lies in guest memory: its segments at guest
// addresses, where its code is, and what the file tells about code
// addresses (entry point, unwind tables, symbols, relocations). Built from an
// NSO file or an AArch64 ELF executable; the C writer and the function
// discovery read the code and data through it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/span.h"

namespace tw::recomp {

enum class ModuleKind : uint8_t { nso, elf };

// The first module of the NSO and position-independent kind starts here;
// later ones follow, each at the next aligned address.
inline constexpr uint64_t kModuleBase = 0x7100000000ULL;

inline constexpr uint32_t kPermissionRead = 1, kPermissionWrite = 2, kPermissionExecute = 4;

struct ImageSegment {
    uint64_t address = 0;
    uint64_t memory_size = 0;
    std::vector<uint8_t> bytes;  // the first bytes.size() bytes; the rest is zero
    uint32_t permissions = 0;
};

struct AddressRange {
    uint64_t begin = 0;
    uint64_t end = 0;
    bool contains(uint64_t address) const { return address >= begin && address < end; }
};

struct ModuleImage {
    std::string name;
    ModuleKind kind = ModuleKind::nso;
    uint64_t base = 0;  // lowest guest address of the module
    uint64_t end = 0;   // one past its last byte, page aligned
    uint64_t load_bias = 0;  // added to every link-time address of the file
    std::vector<ImageSegment> segments;  // in address order, not overlapping
    uint64_t entry_point = 0;            // 0: the module is not started
    uint64_t program_headers = 0;        // ELF: guest address of the program headers
    uint32_t program_header_count = 0;
    uint32_t program_header_size = 0;
    uint64_t dynamic = 0;                // guest address of the dynamic section, or 0
    bool runtime_relocates = false;      // the runtime applies the dynamic relocations

    // Where instructions may be: executable sections when the file names them,
    // else executable segments. Sorted, not overlapping.
    std::vector<AddressRange> code;
    // Unwind tables (guest addresses, 0 when absent).
    uint64_t eh_frame = 0;
    uint64_t eh_frame_end = 0;  // end of the segment or section holding it
    uint64_t eh_frame_hdr = 0;
    // Code addresses the file names: exported and local function symbols,
    // relocation results (relative and symbolic), both relocated.
    std::vector<uint64_t> symbol_addresses;
    std::vector<uint64_t> relocation_targets;

    bool in_code(uint64_t address) const;
    // The segment holding the address, or null.
    const ImageSegment* segment_at(uint64_t address) const;
    // Copies `size` bytes at a guest address (zero past the file bytes);
    // false when any of them lies outside every segment.
    bool read(uint64_t address, void* out, size_t size) const;
    std::optional<uint32_t> read_u32(uint64_t address) const;
    std::optional<uint64_t> read_u64(uint64_t address) const;
    // The instruction word at an address inside `code`, 4-aligned.
    std::optional<uint32_t> word(uint64_t address) const;
};

struct LoadOptions {
    // The first address free for a module that may go anywhere (NSO, PIE).
    uint64_t next_base = kModuleBase;
    // NSO decryption key for encrypted segments.
    bool has_key = false;
    std::array<uint8_t, 16> key{};
};

// Loads a module file: an AArch64 ELF executable (detected by its magic) or an
// NSO. NSO and position-independent modules go to options.next_base; a
// fixed-address ELF to its link addresses. On failure returns nothing and
// sets `error` (one line).
std::optional<ModuleImage> load_module(const std::string& name, common::span bytes, const LoadOptions& options,
                                       std::string& error);

// The alignment between modules placed one after another.
inline constexpr uint64_t kModuleAlignment = 0x10000;
uint64_t align_up(uint64_t value, uint64_t alignment);

}  // namespace tw::recomp

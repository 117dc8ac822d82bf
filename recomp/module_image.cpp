/*
 * Turns the bytes of an ELF or NSO file into a ModuleImage. load_module picks the loader by the
 * file's magic, and each loader first copies the segments to guest addresses and sorts them,
 * because what it reads afterwards through ModuleImage::read is found by binary search over the
 * sorted segments. Both then hand the dynamic section to read_dynamic, which follows it to
 * relocations and symbols and appends code address candidates to two lists in the image. Those
 * lists may collect the same address from several sources, so load_module sorts and deduplicates
 * them once loading has succeeded.
 */
#include "recomp/module_image.h"

#include <elf.h>

#include <algorithm>
#include <cstring>

#include "common/little_endian.h"
#include "common/text_append.h"
#include "loader/nso_parser.h"
#include "recomp/elf_image.h"

namespace tw::recomp {
namespace {

constexpr uint32_t kMod0Magic = 0x30444F4D;  // "MOD0"

// Dynamic tags, relocation types and the symbol layout come from <elf.h>.
constexpr uint64_t kSymbolSize = sizeof(Elf64_Sym), kRelaSize = sizeof(Elf64_Rela);
// A dynamic section or symbol table longer than this is corrupt: it is read
// no further (the module still loads; discovery just learns less from it).
constexpr uint64_t kMaxTableEntries = 1u << 22;

std::string hex(uint64_t value) {
    std::string text = "0x";
    common::append_hex(text, value);
    return text;
}

// The bits must be mapped one by one because the two encodings differ: ELF has execute 1, write 2,
// read 4, while the image has read 1, write 2, execute 4. ELF flags 6 (read and write) become 3.
uint32_t to_permissions(uint32_t elf_flags) {
    uint32_t permissions = 0;
    if (elf_flags & kSegmentRead) permissions |= kPermissionRead;
    if (elf_flags & kSegmentWrite) permissions |= kPermissionWrite;
    if (elf_flags & kSegmentExecute) permissions |= kPermissionExecute;
    return permissions;
}

void sort_unique(std::vector<uint64_t>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// Leaves the ranges sorted and disjoint, as the binary search in ModuleImage::in_code needs, since
// that search tests a single candidate range. For example 0x1000-0x2000, 0x2000-0x3000 and an
// empty 0x5000-0x5000 become one range, 0x1000-0x3000.
void merge_ranges(std::vector<AddressRange>& ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const AddressRange& a, const AddressRange& b) { return a.begin < b.begin; });
    std::vector<AddressRange> merged;
    for (const AddressRange& range : ranges) {
        if (range.begin >= range.end) continue;
        if (!merged.empty() && range.begin <= merged.back().end) {
            // The maximum matters when the new range lies wholly inside the previous one: taking
            // its end as it is would shorten the merged range.
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    ranges = std::move(merged);
}

// Symbol value of entry `index` of a table at guest address `table`, when it is
// a defined function.
std::optional<uint64_t> function_symbol(const ModuleImage& image, uint64_t table, uint64_t index, uint64_t bias) {
    Elf64_Sym symbol;  // little-endian, as the host reads it
    if (!image.read(table + index * kSymbolSize, &symbol, sizeof symbol)) return std::nullopt;
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    // An undefined symbol is an import, so its value is no address in this module. For an indirect
    // function the value is that of its resolver, which is code as well.
    if (symbol.st_shndx == SHN_UNDEF || (type != STT_FUNC && type != STT_GNU_IFUNC)) return std::nullopt;
    return symbol.st_value + bias;
}

// Relocation results that are addresses in this module: relative ones
// (base + addend) and symbolic ones whose symbol the module defines.
void read_relocations(ModuleImage& image, uint64_t table, uint64_t size, uint64_t symbols, uint64_t bias) {
    // The division drops a trailing partial entry, and a size of zero reads nothing.
    const uint64_t count = std::min(size / kRelaSize, kMaxTableEntries);
    for (uint64_t index = 0; index < count; ++index) {
        Elf64_Rela rela;
        // The first entry outside the segments ends the walk; targets gathered up to there are
        // kept.
        if (!image.read(table + index * kRelaSize, &rela, sizeof rela)) return;
        const uint64_t info = rela.r_info;
        const auto addend = static_cast<uint64_t>(rela.r_addend);
        const auto type = static_cast<uint32_t>(ELF64_R_TYPE(info));
        // Both types ignore the symbol. For IRELATIVE, base plus addend is the address of the
        // resolver function, not of what it returns, and that is still a code address worth
        // knowing. The sum wraps modulo 2^64, so a negative addend works too.
        if (type == R_AARCH64_RELATIVE || type == R_AARCH64_IRELATIVE) {
            image.relocation_targets.push_back(bias + addend);
        } else if ((type == R_AARCH64_ABS64 || type == R_AARCH64_GLOB_DAT || type == R_AARCH64_JUMP_SLOT) && symbols != 0) {
            if (auto value = function_symbol(image, symbols, ELF64_R_SYM(info), bias)) {
                image.relocation_targets.push_back(*value + addend);
            }
        }
    }
}

// The number of entries of a dynamic symbol table, from DT_HASH or DT_GNU_HASH.
uint64_t dynamic_symbol_count(const ModuleImage& image, uint64_t hash, uint64_t gnu_hash) {
    if (hash != 0) {
        // The second word of a DT_HASH table is its chain count, which equals the number of
        // symbols, so no walk is needed.
        if (auto chains = image.read_u32(hash + 4)) return std::min<uint64_t>(*chains, kMaxTableEntries);
    }
    if (gnu_hash == 0) return 0;
    const auto buckets = image.read_u32(gnu_hash);
    const auto symbol_offset = image.read_u32(gnu_hash + 4);
    const auto bloom_size = image.read_u32(gnu_hash + 8);
    if (!buckets || !symbol_offset || !bloom_size || *buckets > kMaxTableEntries || *bloom_size > kMaxTableEntries) {
        return 0;
    }
    // The header is four 32-bit words, followed by 8-byte bloom filter words and then the buckets.
    // With a bloom size of 2 the buckets start at gnu_hash + 32.
    const uint64_t bucket_table = gnu_hash + 16 + uint64_t{*bloom_size} * 8;
    uint64_t last = 0;
    for (uint32_t bucket = 0; bucket < *buckets; ++bucket) {
        // A bucket holds the index of the first symbol of its chain, or 0 when empty. The highest
        // start belongs to the chain that holds the last symbol.
        if (auto start = image.read_u32(bucket_table + uint64_t{bucket} * 4)) last = std::max<uint64_t>(last, *start);
    }
    // With no chain in use, what remains are the symbols below the offset, which the hash table
    // leaves out.
    if (last < *symbol_offset) return *symbol_offset;
    const uint64_t chains = bucket_table + uint64_t{*buckets} * 4;
    // Walks the last chain to its end, marked by a set low bit. With symbol offset 5, highest
    // start 9 and the mark on the word for symbol 10, the loop reads chain words 4 and 5, stops at
    // 10 and the count is 11.
    for (uint64_t steps = 0; steps < kMaxTableEntries; ++steps, ++last) {
        const auto value = image.read_u32(chains + (last - *symbol_offset) * 4);
        if (!value || (*value & 1)) break;
    }
    return last + 1;
}

// Symbols and relocations named by the dynamic section at guest address `dynamic`.
void read_dynamic(ModuleImage& image, uint64_t dynamic, uint64_t bias) {
    // The tags may come in any order, so they are all collected before use: relocations need the
    // symbol table address, which may follow them in the section. Zero means the tag was absent.
    uint64_t rela = 0, rela_size = 0, jmprel = 0, plt_size = 0, symtab = 0, hash = 0, gnu_hash = 0;
    for (uint64_t index = 0; index < kMaxTableEntries; ++index) {
        const auto tag = image.read_u64(dynamic + index * 16);
        const auto value = image.read_u64(dynamic + index * 16 + 8);
        if (!tag || !value || static_cast<int64_t>(*tag) == DT_NULL) break;
        switch (static_cast<int64_t>(*tag)) {
            // Addresses in the section are link-time values and get the bias; sizes are stored as
            // they are.
            case DT_RELA: rela = *value + bias; break;
            case DT_RELASZ: rela_size = *value; break;
            case DT_JMPREL: jmprel = *value + bias; break;
            case DT_PLTRELSZ: plt_size = *value; break;
            case DT_SYMTAB: symtab = *value + bias; break;
            case DT_HASH: hash = *value + bias; break;
            case DT_GNU_HASH: gnu_hash = *value + bias; break;
            default: break;
        }
    }
    if (rela != 0) read_relocations(image, rela, rela_size, symtab, bias);
    if (jmprel != 0) read_relocations(image, jmprel, plt_size, symtab, bias);
    if (symtab != 0) {
        // Without either hash table the count is 0 and no symbols are taken from here.
        const uint64_t count = dynamic_symbol_count(image, hash, gnu_hash);
        for (uint64_t index = 0; index < count; ++index) {
            if (auto value = function_symbol(image, symtab, index, bias)) image.symbol_addresses.push_back(*value);
        }
    }
}

bool load_elf(ModuleImage& image, common::span bytes, const LoadOptions& options, std::string& error) {
    auto parsed = parse_elf(bytes, error);
    if (!parsed) return false;
    const ElfFile& file = *parsed;
    const AddressSpan span = loaded_span(file);
    uint64_t bias = 0;
    if (file.position_independent()) {
        uint64_t alignment = kModuleAlignment;
        for (const ElfProgramHeader& program : file.program_headers) {
            // align_up works with powers of two, so other alignments are passed over, as are those
            // above 2 MiB.
            if (program.type == kProgramLoad && program.alignment > alignment && program.alignment <= 0x200000 &&
                (program.alignment & (program.alignment - 1)) == 0) {
                alignment = program.alignment;
            }
        }
        // Moves the block that holds the lowest address to the next free aligned one and keeps the
        // offset within it. With next_base 0x7100004000, alignment 0x10000 and a span from
        // 0x11000, the bias is 0x7100010000 - 0x10000, and the first byte lands at 0x7100011000.
        // Fixed-address files keep a bias of 0.
        bias = align_up(options.next_base, alignment) - (span.begin & ~(alignment - 1));
    } else if (span.begin < 0x10000) {
        error = "fixed-address ELF executable loads at " + hex(span.begin) + ", below the lowest usable address 0x10000";
        return false;
    }
    image.kind = ModuleKind::elf;
    image.load_bias = bias;
    image.base = (span.begin & ~uint64_t{0xFFF}) + bias;
    image.end = align_up(span.end + bias, 0x1000);
    image.entry_point = file.entry + bias;
    image.program_header_count = file.program_header_count;
    image.program_header_size = file.program_header_size;
    if (const uint64_t headers = file.program_headers_address()) image.program_headers = headers + bias;

    for (const ElfProgramHeader& program : file.program_headers) {
        if (program.type == kProgramLoad && program.memory_size != 0) {
            ImageSegment segment;
            segment.address = program.address + bias;
            segment.memory_size = program.memory_size;
            segment.permissions = to_permissions(program.flags);
            // Stores just the bytes present in the file. With file_size 0x200 and memory_size
            // 0x1000, ModuleImage::read supplies zeros for the other 0xE00.
            segment.bytes.assign(bytes.data + program.offset, bytes.data + program.offset + program.file_size);
            image.segments.push_back(std::move(segment));
        } else if (program.type == kProgramDynamic) {
            image.dynamic = program.address + bias;
        } else if (program.type == kProgramEhFrame) {
            image.eh_frame_hdr = program.address + bias;
        }
    }
    std::sort(image.segments.begin(), image.segments.end(),
              [](const ImageSegment& a, const ImageSegment& b) { return a.address < b.address; });
    // A static-PIE's start code relocates the program itself (glibc, musl);
    // a PIE with an interpreter expects the loader, here the runtime, to do it.
    image.runtime_relocates = file.position_independent() && image.dynamic != 0 && file.has_interpreter();

    for (const ElfSection& section : file.sections) {
        if (!(section.flags & kSectionAllocated)) continue;
        if (section.flags & kSectionExecutable) {
            image.code.push_back({section.address + bias, section.address + bias + section.size});
        }
        if (section.name == ".eh_frame" && section.size != 0) {
            image.eh_frame = section.address + bias;
            image.eh_frame_end = image.eh_frame + section.size;
        }
    }
    // Without usable section headers, whole executable segments count as code. This is coarser,
    // since such a segment can hold read-only data too.
    if (image.code.empty()) {
        for (const ImageSegment& segment : image.segments) {
            if (segment.permissions & kPermissionExecute) {
                image.code.push_back({segment.address, segment.address + segment.memory_size});
            }
        }
    }
    merge_ranges(image.code);

    // Symbol tables and relocation sections named by section headers (a
    // static executable has no dynamic section but keeps its IRELATIVE
    // relocations and, unless stripped, a symbol table).
    for (const ElfSection& section : file.sections) {
        if (section.type == kSectionSymbols || section.type == kSectionDynamicSymbols) {
            const uint64_t count = std::min(section.size / kSymbolSize, kMaxTableEntries);
            for (uint64_t index = 1; index < count; ++index) {
                // Read from the file rather than from guest memory, because a plain symbol table
                // is normally not part of a loaded segment. The loop starts at 1 since entry 0 is
                // the reserved null symbol. In an entry, byte 4 holds the type, bytes 6-7 the
                // section index and bytes 8-15 the value.
                const uint8_t* entry = bytes.data + section.offset + index * kSymbolSize;
                const uint8_t type = entry[4] & 0xF;
                const uint16_t shndx = static_cast<uint16_t>(entry[6] | entry[7] << 8);
                uint64_t value = 0;
                std::memcpy(&value, entry + 8, 8);
                if (shndx != 0 && (type == STT_FUNC || type == STT_GNU_IFUNC)) {
                    image.symbol_addresses.push_back(value + bias);
                }
            }
        } else if (section.type == kSectionRela && (section.flags & kSectionAllocated) && section.address != 0) {
            // Stays 0 when the linked symbol table has no address in memory; read_relocations then
            // skips the symbolic entries and still takes the relative ones.
            uint64_t symbols = 0;
            if (section.link != 0 && section.link < file.sections.size()) {
                symbols = file.sections[section.link].address;
                if (symbols != 0) symbols += bias;
            }
            read_relocations(image, section.address + bias, section.size, symbols, bias);
        }
    }
    if (image.dynamic != 0) read_dynamic(image, image.dynamic, bias);
    return true;
}

bool load_nso(ModuleImage& image, common::span bytes, const LoadOptions& options, std::string& error) {
    gomra::nso::NsoParser parser;
    parser.has_key = options.has_key;
    parser.key = options.key;
    auto parsed = parser.parse_buffer(bytes);
    if (!parsed) {
        error = "not a readable NSO or ELF file: " + parser.last_error;
        return false;
    }
    image.kind = ModuleKind::nso;
    image.base = align_up(options.next_base, kModuleAlignment);
    image.load_bias = image.base;
    // Indexed like the parsed sections: code, read-only data, writable data. The last one also
    // gets the zero-filled bss added to its memory size.
    constexpr uint32_t kPermissions[3] = {kPermissionRead | kPermissionExecute, kPermissionRead,
                                          kPermissionRead | kPermissionWrite};
    uint64_t end = image.base;
    for (size_t index = 0; index < 3; ++index) {
        gomra::nso::Section& section = parsed->sections[index];
        uint64_t memory_size = section.data.size();
        if (index == 2) memory_size += parsed->header.bss_size;
        if (memory_size == 0) continue;
        ImageSegment segment;
        segment.address = image.base + section.memory_offset;
        segment.memory_size = memory_size;
        segment.permissions = kPermissions[index];
        // Moves the data out of the parser's result, so the size has to be taken before this line.
        segment.bytes = std::move(section.data);
        end = std::max(end, segment.address + memory_size);
        image.segments.push_back(std::move(segment));
    }
    std::sort(image.segments.begin(), image.segments.end(),
              [](const ImageSegment& a, const ImageSegment& b) { return a.address < b.address; });
    // Comparing neighbours is enough once the segments are sorted by address: if two non-empty
    // ranges overlap at all, some adjacent pair does.
    for (size_t index = 1; index < image.segments.size(); ++index) {
        const ImageSegment& before = image.segments[index - 1];
        if (image.segments[index].address < before.address + before.memory_size) {
            error = "NSO segments at " + hex(before.address - image.base) + " and " +
                    hex(image.segments[index].address - image.base) + " overlap";
            return false;
        }
    }
    // The lowest segment must be executable because its address becomes the entry point.
    if (image.segments.empty() || !(image.segments.front().permissions & kPermissionExecute)) {
        error = "NSO module has no code";
        return false;
    }
    image.end = align_up(end, 0x1000);
    image.entry_point = image.segments.front().address;
    for (const ImageSegment& segment : image.segments) {
        if (segment.permissions & kPermissionExecute) {
            image.code.push_back({segment.address, segment.address + segment.bytes.size()});
        }
    }
    // MOD0: the word at offset 4 of the code is the header's offset; the
    // header's fields are offsets from the header itself.
    if (auto offset = image.read_u32(image.base + 4)) {
        const uint64_t mod0 = image.base + *offset;
        uint32_t fields[7] = {};
        if (*offset != 0 && image.read(mod0, fields, sizeof fields) && fields[0] == kMod0Magic) {
            // The fields are signed 32-bit offsets and must be sign-extended before the addition:
            // 0xFFFFFFF0 means 16 bytes below the header.
            const auto at = [mod0](uint32_t field) { return mod0 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(field))); };
            if (fields[1] != 0) image.dynamic = at(fields[1]);
            // Equal start and end fields mean an empty table, and eh_frame_hdr keeps its 0 for
            // absent.
            if (fields[4] != fields[5]) image.eh_frame_hdr = at(fields[4]);
        }
    }
    image.runtime_relocates = image.dynamic != 0;
    if (image.dynamic != 0) read_dynamic(image, image.dynamic, image.base);
    return true;
}

}  // namespace

// Needs a power of two as alignment. 0x12345 aligned to 0x1000 gives 0x13000, and an aligned value
// stays the same.
uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

bool ModuleImage::in_code(uint64_t address) const {
    // Finds the first range that begins above the address; only the one before it can contain the
    // address.
    auto it = std::upper_bound(code.begin(), code.end(), address,
                               [](uint64_t value, const AddressRange& range) { return value < range.begin; });
    return it != code.begin() && std::prev(it)->contains(address);
}

const ImageSegment* ModuleImage::segment_at(uint64_t address) const {
    auto it = std::upper_bound(segments.begin(), segments.end(), address,
                               [](uint64_t value, const ImageSegment& segment) { return value < segment.address; });
    if (it == segments.begin()) return nullptr;
    const ImageSegment& segment = *std::prev(it);
    // The search guarantees address >= segment.address, so the subtraction cannot wrap, and this
    // form also avoids overflow in address plus size.
    return address - segment.address < segment.memory_size ? &segment : nullptr;
}

bool ModuleImage::read(uint64_t address, void* out, size_t size) const {
    auto* bytes = static_cast<uint8_t*>(out);
    // Each round copies what one segment can give, so a read may cross from one segment into
    // another that directly follows it. When a later part is unmapped the result is false,
    // although the start of `out` has already been written.
    while (size != 0) {
        const ImageSegment* segment = segment_at(address);
        if (!segment) return false;
        const uint64_t offset = address - segment->address;
        const uint64_t available = std::min<uint64_t>(size, segment->memory_size - offset);
        for (uint64_t index = 0; index < available; ++index) {
            bytes[index] = offset + index < segment->bytes.size() ? segment->bytes[offset + index] : 0;
        }
        bytes += available;
        address += available;
        size -= available;
    }
    return true;
}

std::optional<uint32_t> ModuleImage::read_u32(uint64_t address) const {
    uint8_t bytes[4];
    if (!read(address, bytes, 4)) return std::nullopt;
    return common::read_u32_le(bytes);
}

std::optional<uint64_t> ModuleImage::read_u64(uint64_t address) const {
    uint8_t bytes[8];
    if (!read(address, bytes, 8)) return std::nullopt;
    return common::read_u64_le(bytes);
}

std::optional<uint32_t> ModuleImage::word(uint64_t address) const {
    // Instructions are 4 bytes long and aligned, so a misaligned address yields nothing, just as
    // one outside the code ranges does.
    if ((address & 3) != 0 || !in_code(address)) return std::nullopt;
    return read_u32(address);
}

std::optional<ModuleImage> load_module(const std::string& name, common::span bytes, const LoadOptions& options,
                                       std::string& error) {
    ModuleImage image;
    image.name = name;
    const bool loaded = is_elf(bytes) ? load_elf(image, bytes, options, error) : load_nso(image, bytes, options, error);
    if (!loaded) return std::nullopt;
    // Both the section headers and the dynamic section can name the same table, so duplicates are
    // normal here.
    sort_unique(image.symbol_addresses);
    sort_unique(image.relocation_targets);
    return image;
}

}  // namespace tw::recomp

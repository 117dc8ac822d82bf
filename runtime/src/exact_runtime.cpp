// The exact runtime: guest memory, the process start, dispatch from a guest
// address to its translated function, and the fatal-error path.
//
// Guest memory is identity mapped: every segment is mapped at its guest
// address in this process, so generated code reaches guest memory with plain
// host loads and stores. The first guest thread runs on a host stack of its
// own; further threads are host threads (exact_threads.cpp).

#include <elf.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exact_internal.h"

namespace halvarn::exact {
namespace {

// Turns a table of translated modules into a running guest process. hv_run hashes the entry
// points, maps, relocates and protects the modules, builds the guest's first stack, then switches
// to a separate host stack where run_guest dispatches from s->pc until it becomes zero. That order
// matters: each step reads memory or globals an earlier one prepared, above all g_loaded, which
// symbol search and address descriptions share. hv_dispatch and hv_lookup then serve calls by
// guest address from the finished hash table. Setup errors and addresses without translated code
// end in fatal.
constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kGuestStackSize = 8ull << 20;
// Generated functions keep guest registers in C locals; deep guest recursion
// is deep C recursion, so the guest runs on a stack far larger than a thread's.
constexpr size_t kHostStackSize = 1ull << 30;

// What the instruction library implements: FP, ASIMD, AES, PMULL, SHA1,
// SHA2, CRC32, LSE atomics, SQRDMLAH, LDAPR, SHA3, dot product, SHA512.
// Programs choose their code paths by these bits (OpenSSL its SHA-512 and
// Keccak code). Not announced: half-precision arithmetic, JSCVT, FCMA, DC
// CVAP, SVE, which the library leaves undefined.
constexpr uint64_t kHwcap = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 7) |
                            (1u << 8) | (1u << 12) | (1u << 15) | (1u << 17) | (1u << 20) | (1u << 21);
constexpr uint64_t kHwcap2 = 0;

// Clearing the low twelve bits works because kPageSize is a power of two: 0x1234 becomes 0x1000.
uint64_t page_down(uint64_t value) { return value & ~(kPageSize - 1); }
// An address already on a page boundary stays put: 0x1000 gives 0x1000, 0x1001 gives 0x2000.
uint64_t page_up(uint64_t value) { return (value + kPageSize - 1) & ~(kPageSize - 1); }

// Borrows the caller's module array without copying it, so that array has to outlive the guest.
struct Loaded {
    const HvModule* modules = nullptr;
    size_t count = 0;
};
Loaded g_loaded;

// An empty slot for hv_lookup to stop at: with a mask of zero every hash lands here and the answer
// is null.
const HvEntry g_no_entries[1] = {{0, nullptr}};

// Builds an open-addressing table with linear probing. hv_lookup repeats the same hash, mask and
// step, so a change to one must be made in the other. The table is never freed.
void build_entry_table(const HvModule* modules, size_t count) {
    size_t entries = 0;
    for (size_t i = 0; i < count; ++i) entries += modules[i].entry_count;
    // The size stays a power of two so that a mask can replace the modulo, and at least twice the
    // entry count, so half the slots or more stay empty and each probe ends. 100 entries need 200
    // slots and get 256, with mask 255.
    uint64_t size = 16;
    while (size < entries * 2) size <<= 1;
    auto* slots = static_cast<HvEntry*>(std::calloc(size, sizeof(HvEntry)));
    if (slots == nullptr) fatal("cannot allocate the table of translated entry points");
    const uint64_t mask = size - 1;
    for (size_t i = 0; i < count; ++i) {
        for (size_t e = 0; e < modules[i].entry_count; ++e) {
            const HvEntry& entry = modules[i].entries[e];
            // A null function marks a free slot, so such an entry cannot be stored; looking up its
            // address reports no code.
            if (entry.function == nullptr) continue;
            uint64_t at = hv_entry_hash(entry.address) & mask;
            while (slots[at].function != nullptr && slots[at].address != entry.address) at = (at + 1) & mask;
            // The probe also stops at an equal address, so when two entries share one, the later
            // replaces the earlier.
            slots[at] = {entry.address, entry.function};
        }
    }
    hv_entry_slots = slots;
    hv_entry_mask = mask;
}

// Copy of the auxiliary vector for start_auxv. The 19 pairs built below take 38 of the 64 words;
// adding pairs must keep within that size.
uint64_t g_auxv[64];
size_t g_auxv_words = 0;

std::string hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// The range is half open: module.end itself belongs to no module unless another one starts there.
const HvModule* module_containing(uint64_t address) {
    for (size_t i = 0; i < g_loaded.count; ++i) {
        const HvModule& module = g_loaded.modules[i];
        if (address >= module.base && address < module.end) return &module;
    }
    return nullptr;
}

// MAP_FIXED_NOREPLACE refuses to map over something already in this process, such as the host
// program or its libraries, where plain MAP_FIXED would silently replace it.
void* map_fixed(uint64_t address, uint64_t size, const char* what) {
    void* mapped = mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // Kernels that do not know MAP_FIXED_NOREPLACE treat the address as a hint and may map
    // elsewhere, so the result is compared with the request too.
    if (mapped == MAP_FAILED || reinterpret_cast<uint64_t>(mapped) != address) {
        // Saved at once, since munmap and the string building below may change errno.
        const int error = errno;
        if (mapped != MAP_FAILED) munmap(mapped, size);
        fatal(std::string("cannot map ") + what + " at guest address " + hex(address) + " (" + hex(size) +
              " bytes): " + std::strerror(error));
    }
    return mapped;
}

// Maps one range covering the whole module, gaps between segments included, and copies the
// segments into it. Everything stays writable until protect_module, because relocation still has
// to patch it.
void map_module(const HvModule& module) {
    if (module.end <= module.base) fatal(std::string("module ") + module.name + " has an empty address range");
    const uint64_t base = page_down(module.base);
    map_fixed(base, page_up(module.end) - base, module.name);
    for (size_t i = 0; i < module.segment_count; ++i) {
        const HvSegment& segment = module.segments[i];
        if (segment.address < module.base || segment.memory_size > module.end - segment.address ||
            segment.file_size > segment.memory_size) {
            fatal(std::string("segment ") + hex(segment.address) + " lies outside module " + module.name);
        }
        // Only the file part is copied. The rest, up to memory_size, is already zero because the
        // mapping is anonymous, which is what .bss needs.
        if (segment.file_size != 0) {
            std::memcpy(reinterpret_cast<void*>(segment.address), segment.data, segment.file_size);
        }
    }
}

// Read-only segments become read-only once relocations are in, as the
// original program would see them.
void protect_module(const HvModule& module) {
    for (size_t i = 0; i < module.segment_count; ++i) {
        const HvSegment& segment = module.segments[i];
        if ((segment.permissions & HV_SEGMENT_WRITE) != 0 || segment.memory_size == 0) continue;
        // Rounds inwards, so a page shared with a neighbouring segment stays writable. A segment
        // at 0x10200 of size 0x2000 ends at 0x12200, and only 0x11000 to 0x12000 is protected; one
        // that covers no full page is left alone.
        const uint64_t start = page_up(segment.address);
        const uint64_t end = page_down(segment.address + segment.memory_size);
        if (end > start) mprotect(reinterpret_cast<void*>(start), end - start, PROT_READ);
    }
}

// Going through memcpy allows any alignment and keeps the access clear of aliasing rules.
template <typename T>
T read_guest(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

void write_guest64(uint64_t address, uint64_t value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

// The dynamic section's tables of one module, as guest addresses.
struct DynamicTables {
    // The default entry size of 24 is sizeof(Elf64_Rela), used when the module has no DT_RELAENT.
    // A table address of zero means the tag was absent.
    uint64_t rela = 0, rela_size = 0, rela_entry = 24;
    uint64_t jmprel = 0, jmprel_size = 0;
    uint64_t symtab = 0, strtab = 0, strtab_size = 0, hash = 0, gnu_hash = 0;
};

// Comparing the size with the space left, after address <= module.end is known, avoids an overflow
// that address + size could have. With the end at 0x2000, 8 bytes at 0x1ff8 fit and 8 bytes at
// 0x1ffc do not.
bool inside(const HvModule& module, uint64_t address, uint64_t size) {
    return address >= module.base && address <= module.end && size <= module.end - address;
}

// Stops at DT_NULL or at the module's edge, whichever comes first. module.dynamic is already a
// guest address, while the table addresses in the entries are offsets to which the base is added;
// sizes are taken as they are.
DynamicTables read_dynamic(const HvModule& module) {
    DynamicTables tables;
    for (uint64_t entry = module.dynamic; inside(module, entry, sizeof(Elf64_Dyn)); entry += sizeof(Elf64_Dyn)) {
        const auto dyn = read_guest<Elf64_Dyn>(entry);
        if (dyn.d_tag == DT_NULL) break;
        const uint64_t value = dyn.d_un.d_val;
        switch (dyn.d_tag) {
            case DT_RELA: tables.rela = module.base + value; break;
            case DT_RELASZ: tables.rela_size = value; break;
            case DT_RELAENT: tables.rela_entry = value; break;
            case DT_JMPREL: tables.jmprel = module.base + value; break;
            case DT_PLTRELSZ: tables.jmprel_size = value; break;
            case DT_SYMTAB: tables.symtab = module.base + value; break;
            case DT_STRTAB: tables.strtab = module.base + value; break;
            case DT_STRSZ: tables.strtab_size = value; break;
            case DT_HASH: tables.hash = module.base + value; break;
            case DT_GNU_HASH: tables.gnu_hash = module.base + value; break;
            default: break;
        }
    }
    return tables;
}

// Symbol `index` of the module's dynamic symbol table, when it lies inside the module.
bool read_symbol(const HvModule& module, const DynamicTables& tables, uint64_t index, Elf64_Sym& symbol) {
    const uint64_t entry = tables.symtab + index * sizeof(Elf64_Sym);
    if (!inside(module, entry, sizeof(Elf64_Sym))) return false;
    symbol = read_guest<Elf64_Sym>(entry);
    return true;
}

// Returns an empty string when the symbol entry lies outside the module. The module's end and the
// 4096-character limit bound the walk if no terminator turns up.
std::string symbol_name(const HvModule& module, const DynamicTables& tables, uint32_t index) {
    Elf64_Sym symbol;
    if (!read_symbol(module, tables, index, symbol)) return {};
    std::string name;
    for (uint64_t at = tables.strtab + symbol.st_name; inside(module, at, 1) && name.size() < 4096; ++at) {
        const char c = read_guest<char>(at);
        if (c == '\0') break;
        name.push_back(c);
    }
    return name;
}

// Looks a symbol up by name among the defined dynamic symbols of every
// module, walking each symbol table up to its string table (where the
// linkers place it).
bool find_symbol(const std::string& name, uint64_t& address) {
    // Modules are searched in array order and the first definition wins. Neither symbol versions
    // nor binding are compared.
    for (size_t m = 0; m < g_loaded.count; ++m) {
        const HvModule& module = g_loaded.modules[m];
        if (module.dynamic == 0) continue;
        const DynamicTables tables = read_dynamic(module);
        if (tables.symtab == 0 || tables.strtab <= tables.symtab) continue;
        // The distance between the tables gives the symbol count: 432 bytes hold 18 entries of 24.
        // Index 0 is the reserved null symbol, so the walk starts at 1.
        const uint64_t count = (tables.strtab - tables.symtab) / sizeof(Elf64_Sym);
        for (uint64_t i = 1; i < count; ++i) {
            Elf64_Sym symbol;
            if (!read_symbol(module, tables, i, symbol)) break;
            if (symbol.st_shndx == SHN_UNDEF) continue;
            if (symbol_name(module, tables, static_cast<uint32_t>(i)) == name) {
                address = module.base + symbol.st_value;
                return true;
            }
        }
    }
    return false;
}

// Applies one RELA table by reading it from guest memory, so the module must be mapped and still
// writable. An absent or empty table is no error, but an unknown relocation type is fatal, as
// skipping it would leave a wrong pointer behind.
void apply_relocations(const HvModule& module, uint64_t table, uint64_t size, uint64_t entry_size,
                       const DynamicTables& tables) {
    if (table == 0 || size == 0) return;
    // A stride below the record size would make entries overlap, and zero would never advance the
    // loop.
    if (entry_size < sizeof(Elf64_Rela)) entry_size = sizeof(Elf64_Rela);
    for (uint64_t at = table; at + entry_size <= table + size; at += entry_size) {
        if (!inside(module, at, sizeof(Elf64_Rela))) {
            fatal(std::string("relocation table of ") + module.name + " is out of range");
        }
        const auto rela = read_guest<Elf64_Rela>(at);
        const uint32_t type = ELF64_R_TYPE(rela.r_info);
        const uint32_t symbol_index = ELF64_R_SYM(rela.r_info);
        const uint64_t addend = static_cast<uint64_t>(rela.r_addend);
        const uint64_t place = module.base + rela.r_offset;
        // Checked before the type is looked at, since the writes below store 8 bytes at this
        // address.
        if (!inside(module, place, 8)) fatal(std::string("relocation outside module ") + module.name);
        switch (type) {
            case R_AARCH64_NONE: break;
            case R_AARCH64_RELATIVE:
                write_guest64(place, module.base + addend);
                break;
            case R_AARCH64_ABS64:
            case R_AARCH64_GLOB_DAT:
            case R_AARCH64_JUMP_SLOT: {
                uint64_t value = 0;
                Elf64_Sym symbol;
                // A symbol the module defines itself binds to that definition without a search, so
                // another module's symbol of the same name does not override it. Only undefined
                // ones go through find_symbol.
                if (symbol_index != 0 && read_symbol(module, tables, symbol_index, symbol) &&
                    symbol.st_shndx != SHN_UNDEF) {
                    value = module.base + symbol.st_value;
                } else if (symbol_index != 0) {
                    const std::string name = symbol_name(module, tables, symbol_index);
                    if (!find_symbol(name, value)) {
                        // An unresolved weak reference stays zero, as the dynamic linker leaves it.
                        value = 0;
                    }
                }
                // With symbol index 0 the value is still zero here, so ABS64 and GLOB_DAT store
                // the bare addend. JUMP_SLOT stores the function address alone.
                write_guest64(place, value + (type == R_AARCH64_JUMP_SLOT ? 0 : addend));
                break;
            }
            default:
                fatal(std::string("relocation type ") + std::to_string(type) + " in module " + module.name +
                      " is not supported");
        }
    }
}

void relocate(const HvModule& module) {
    // Modules not marked for runtime relocation keep the bytes map_module copied.
    if (!module.runtime_relocates || module.dynamic == 0) return;
    const DynamicTables tables = read_dynamic(module);
    apply_relocations(module, tables.rela, tables.rela_size, tables.rela_entry, tables);
    // The PLT table has no entry size tag of its own and shares the stride of the main one.
    apply_relocations(module, tables.jmprel, tables.jmprel_size, tables.rela_entry, tables);
}

// Pushes the Linux process start state onto the guest stack and returns the
// initial SP: argc, argv[], NULL, envp[], NULL, auxv pairs, AT_NULL.
uint64_t build_start_stack(uint64_t stack_top, const HvModule& program, int argc, char** argv, char** envp) {
    // The cursor moves down from the top: strings and random bytes first, at whatever alignment
    // results, then the word block, which needs their final addresses.
    uint64_t cursor = stack_top;
    auto push_bytes = [&](const void* bytes, size_t size) {
        cursor -= size;
        std::memcpy(reinterpret_cast<void*>(cursor), bytes, size);
        return cursor;
    };
    std::vector<uint64_t> argument_addresses;
    std::vector<uint64_t> environment_addresses;
    for (int i = argc - 1; i >= 0; --i) argument_addresses.push_back(push_bytes(argv[i], std::strlen(argv[i]) + 1));
    // The strings were pushed last to first, so the list is turned round to make index 0 argv[0]
    // again.
    std::reverse(argument_addresses.begin(), argument_addresses.end());
    size_t environment_count = 0;
    while (envp != nullptr && envp[environment_count] != nullptr) ++environment_count;
    for (size_t i = environment_count; i-- > 0;) {
        environment_addresses.push_back(push_bytes(envp[i], std::strlen(envp[i]) + 1));
    }
    std::reverse(environment_addresses.begin(), environment_addresses.end());
    const char platform[] = "aarch64";
    const uint64_t platform_address = push_bytes(platform, sizeof platform);
    uint8_t random_bytes[16];
    if (getentropy(random_bytes, sizeof random_bytes) != 0) {
        for (size_t i = 0; i < sizeof random_bytes; ++i) random_bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    const uint64_t random_address = push_bytes(random_bytes, sizeof random_bytes);
    const uint64_t execfn_address = argument_addresses.empty() ? 0 : argument_addresses[0];

    // The block is assembled in ascending address order and copied in one go, so argc ends up
    // exactly at the returned SP.
    std::vector<uint64_t> words;
    words.push_back(static_cast<uint64_t>(argc));
    for (uint64_t address : argument_addresses) words.push_back(address);
    words.push_back(0);
    for (uint64_t address : environment_addresses) words.push_back(address);
    words.push_back(0);
    const uint64_t auxv[][2] = {
        {AT_PHDR, program.program_headers},
        {AT_PHENT, program.program_header_size},
        {AT_PHNUM, program.program_header_count},
        {AT_PAGESZ, kPageSize},
        {AT_BASE, 0},
        {AT_FLAGS, 0},
        {AT_ENTRY, program.entry_point},
        {AT_UID, getuid()},
        {AT_EUID, geteuid()},
        {AT_GID, getgid()},
        {AT_EGID, getegid()},
        {AT_PLATFORM, platform_address},
        {AT_HWCAP, kHwcap},
        {AT_CLKTCK, 100},
        {AT_SECURE, 0},
        {AT_RANDOM, random_address},
        {AT_HWCAP2, kHwcap2},
        {AT_EXECFN, execfn_address},
        {AT_NULL, 0},
    };
    // Restarts the saved copy, which receives the same pairs as the guest's stack, the closing
    // AT_NULL included.
    g_auxv_words = 0;
    for (const auto& pair : auxv) {
        words.push_back(pair[0]);
        words.push_back(pair[1]);
        g_auxv[g_auxv_words++] = pair[0];
        g_auxv[g_auxv_words++] = pair[1];
    }
    // Space is reserved before rounding down, so padding falls above the block and SP is 16-byte
    // aligned as AArch64 requires. One argument and two environment strings make 44 words, 352
    // bytes: a cursor of 0x7ff5 drops to 0x7e95, then to 0x7e90.
    cursor = (cursor - words.size() * 8) & ~uint64_t{15};
    std::memcpy(reinterpret_cast<void*>(cursor), words.data(), words.size() * 8);
    return cursor;
}

struct RunState {
    HvCpu cpu;
    ucontext_t host_context;
    ucontext_t guest_context;
};
// run_guest finds its state here because makecontext portably passes only int arguments.
RunState* g_run = nullptr;

// Each translated function must leave the next guest address in s->pc before it returns, or the
// same one runs again. Returning from here resumes hv_run through uc_link.
void run_guest() {
    HvCpu* s = &g_run->cpu;
    while (s->pc != 0) hv_dispatch(s, s->pc);
}

}  // namespace

// With module "main" based at 0x10000, address 0x11234 gives "module main+0x1234".
std::string describe_address(uint64_t address) {
    const HvModule* module = module_containing(address);
    if (module == nullptr) return "outside every module";
    return std::string("module ") + module->name + "+" + hex(address - module->base);
}

void fatal(const std::string& message) {
    std::fprintf(stderr, "halvarn: %s\n", message.c_str());
    std::fflush(stderr);
    _exit(134);
}

// Uses only write and _exit, which are async-signal-safe, where fatal goes through stdio and a
// std::string.
void fatal_raw(const char* message) {
    const char prefix[] = "halvarn: ";
    ssize_t ignored = write(2, prefix, sizeof prefix - 1);
    ignored = write(2, message, std::strlen(message));
    ignored = write(2, "\n", 1);
    (void)ignored;
    _exit(134);
}

// The count is zero until build_start_stack has run, and stays zero for a program that is not an
// ELF module. The array remains the runtime's.
const uint64_t* start_auxv(size_t* words) {
    *words = g_auxv_words;
    return g_auxv;
}

}  // namespace halvarn::exact

using namespace halvarn::exact;

// Built before the guest runs and only read afterwards, so threads look up
// without locks; until then, one empty slot.
extern "C" {
const HvEntry* hv_entry_slots = g_no_entries;
uint64_t hv_entry_mask = 0;
}

extern "C" HvFunction hv_lookup(uint64_t address) {
    // Probes from the hashed slot, wrapping at the mask: with mask 15, slot 15 is followed by slot
    // 0. The first empty slot proves the address absent, which holds because entries are never
    // removed.
    for (uint64_t at = hv_entry_hash(address) & hv_entry_mask;; at = (at + 1) & hv_entry_mask) {
        const HvEntry& slot = hv_entry_slots[at];
        if (slot.address == address && slot.function != nullptr) return slot.function;
        if (slot.function == nullptr) return nullptr;
    }
}

namespace {
// Kept out of line so that the string building does not burden hv_dispatch, which runs for every
// dispatched call.
[[noreturn, gnu::noinline, gnu::cold]] void no_code_at(uint64_t target) {
    fatal("no translated code at guest address " + hex(target) + " (" + describe_address(target) + ")");
}
}  // namespace

extern "C" void hv_dispatch(HvCpu* s, uint64_t target) {
    const HvFunction function = hv_lookup(target);
    if (HV_UNLIKELY(function == nullptr)) no_code_at(target);
    // Stored before the call so that fault reports and hv_trap can name where the guest was, even
    // if the function has not updated it yet.
    s->pc = target;
    function(s);
}

// The message takes the location from s->pc, so the caller must have stored the instruction's
// address there. Control does not come back.
extern "C" void hv_trap(HvCpu* s, uint32_t word) {
    char text[96];
    std::snprintf(text, sizeof text, "guest instruction 0x%08x at ", word);
    fatal(std::string(text) + hex(s->pc) + " (" + describe_address(s->pc) +
          ") is undefined or a breakpoint; the program stops here");
}

extern "C" int hv_run(const HvModule* modules, size_t module_count, int argc, char** argv, char** envp) {
    // Set first, because relocation and the error messages look modules up through it.
    g_loaded = {modules, module_count};
    build_entry_table(modules, module_count);
    const HvModule* program = nullptr;
    uint64_t highest_elf_end = 0;
    for (size_t i = 0; i < module_count; ++i) {
        map_module(modules[i]);
        // The first module with an entry point is the program, even if later ones have one too.
        if (program == nullptr && modules[i].entry_point != 0) program = &modules[i];
        if (modules[i].kind == HV_MODULE_ELF) highest_elf_end = std::max(highest_elf_end, page_up(modules[i].end));
    }
    // An empty module list also ends here, before modules[module_count - 1] is read below.
    if (program == nullptr) fatal("no module has an entry point");
    // A separate loop after all mapping, since find_symbol reads the symbol tables of every
    // module, including those later in the array.
    for (size_t i = 0; i < module_count; ++i) relocate(modules[i]);
    for (size_t i = 0; i < module_count; ++i) protect_module(modules[i]);
    initialise_break(highest_elf_end != 0 ? highest_elf_end : page_up(modules[module_count - 1].end));

    // The guest stack, with a guard page below it.
    void* stack = mmap(nullptr, kGuestStackSize + kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (stack == MAP_FAILED) fatal("cannot map the guest stack");
    mprotect(stack, kPageSize, PROT_NONE);
    const uint64_t stack_top = reinterpret_cast<uint64_t>(stack) + kGuestStackSize + kPageSize;

    // Static, so that the state and both contexts lie on neither of the stacks being switched. It
    // also means one guest per process.
    static RunState run;
    g_run = &run;
    HvCpu& s = run.cpu;
    std::memset(&s, 0, sizeof s);
    static GuestThread main_thread;
    main_thread.cpu = &s;
    main_thread.is_main = true;
    // Done before the fault handlers are installed, so that they can report the guest pc from the
    // start.
    set_current_thread(&main_thread);
    initialise_signals();
    if (program->kind == HV_MODULE_ELF) {
        s.x[31] = build_start_stack(stack_top, *program, argc, argv, envp);
    } else {
        // A module of another kind gets no argc, argv or auxiliary vector, just an aligned SP
        // below the top of the stack.
        s.x[31] = stack_top - 16;
    }
    s.x[30] = 0;  // returning to address 0 ends the program
    s.pc = program->entry_point;

    // MAP_NORESERVE makes the 1 GiB mostly address space: pages take memory only once the
    // recursion touches them.
    void* host_stack = mmap(nullptr, kHostStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                            -1, 0);
    if (host_stack == MAP_FAILED) fatal("cannot map the host stack for guest code");
    // makecontext needs a context that getcontext has filled in, with its stack and uc_link set
    // beforehand.
    getcontext(&run.guest_context);
    run.guest_context.uc_stack.ss_sp = host_stack;
    run.guest_context.uc_stack.ss_size = kHostStackSize;
    run.guest_context.uc_link = &run.host_context;
    makecontext(&run.guest_context, run_guest, 0);
    // Saves this point in host_context, the context uc_link names, so execution continues below
    // once run_guest returns.
    swapcontext(&run.host_context, &run.guest_context);
    // Only the low byte of X0 becomes the exit status, as with exit on Linux: 256 gives 0 and -1
    // gives 255.
    return static_cast<int>(s.x[0] & 0xff);
}

#pragma once

#include "common/span.h"
#include "loader/nso_parser.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Loads the executable modules of an ExeFS, given as a directory of ".nso"
// files or as a container file, keeping one parsed module per module type.
namespace gomra::qel {

// The value is the module's slot in QelModuleLoader::modules.
enum ModuleType : uint32_t {
    Main = 0,
    Rtld = 1,
    Sdk = 2,
    Subsdk0 = 3,
    Subsdk1 = 4,
    Subsdk2 = 5,
    Dynsys = 6,
    Dynaudio = 7,
    Dyngfx = 8,
    Dynnvn = 9,
};

inline constexpr size_t kModuleSlotCount = 10;

struct ExeFsModuleEntry {
    std::string name;  // file name as listed, extension included
    ModuleType type = Main;
    uint64_t offset = 0;  // position inside the container; 0 for a file of a directory
    uint64_t size = 0;
    uint64_t file_size = 0;
    std::array<uint8_t, 32> sha256{};  // digest of the whole file; stored, never compared
};

class QelModuleLoader {
public:
    bool load_exefs(const std::string& path);
    bool load_exefs_directory(const std::string& path);
    bool load_exefs_file(const std::string& path);
    bool parse_exefs_header(tw::common::span buffer);
    // The container's entry table has no defined layout; nothing is read from it.
    bool parse_exefs_entries(tw::common::span buffer);

    static ModuleType identify_module_type(const std::string& name);

    // Non-owning pointers to the loaded modules in slot order, empty slots skipped.
    std::vector<nso::NsoModule*> get_modules() const;

    std::optional<nso::NsoModule> load_nso_from_entry(const std::string& path);
    std::optional<nso::NsoModule> load_nso_from_entry(const ExeFsModuleEntry& entry, const std::string& base);

    std::string last_error;
    std::vector<ExeFsModuleEntry> entries;
    std::array<std::unique_ptr<nso::NsoModule>, kModuleSlotCount> modules;
    nso::NsoParser parser;
};

}  // namespace gomra::qel

#include "loader/qel_nso.h"

#include "common/file_io.h"

#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace gomra::qel {

namespace {

constexpr uint64_t kExeFsHeaderSize = 48;
constexpr std::string_view kExeFsMagic = "ExeFS";
constexpr std::string_view kModuleExtension = ".nso";

// Checked in this order, first match wins: the "subsdk" names come before
// "sdk", which they contain. A name matching none of them is Main.
struct ModuleNameRule {
    std::string_view fragment;
    ModuleType type;
};
constexpr ModuleNameRule kModuleNameRules[] = {
    {"main", Main},         {"rtld", Rtld},         {"subsdk0", Subsdk0}, {"subsdk1", Subsdk1},
    {"subsdk2", Subsdk2},   {"sdk", Sdk},           {"dynsys", Dynsys},   {"dynaudio", Dynaudio},
    {"dyngfx", Dyngfx},     {"dynnvn", Dynnvn},
};

bool ends_with_module_extension(std::string_view name) {
    return name.size() >= kModuleExtension.size() &&
           name.substr(name.size() - kModuleExtension.size()) == kModuleExtension;
}

uint64_t file_size_or_zero(const std::string& path) {
    std::error_code error;
    uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

}  // namespace

bool QelModuleLoader::load_exefs(const std::string& path) {
    last_error.clear();
    if (tw::common::path_kind(path) == tw::common::PathKind::Directory) return load_exefs_directory(path);
    return load_exefs_file(path);
}

bool QelModuleLoader::load_exefs_directory(const std::string& path) {
    last_error.clear();
    entries.clear();
    std::optional<std::vector<std::string>> names = tw::common::list_directory(path);
    if (!names) {
        last_error = "Failed to open directory: " + path;
        return false;
    }
    for (const std::string& name : *names) {
        std::string full_path = path + "/" + name;
        if (tw::common::path_kind(full_path) != tw::common::PathKind::RegularFile ||
            !ends_with_module_extension(name)) {
            continue;
        }
        ExeFsModuleEntry entry;
        entry.name = name;
        entry.type = identify_module_type(name);
        entry.offset = 0;
        entry.size = file_size_or_zero(full_path);
        entry.file_size = entry.size;

        tw::common::ReadResult file = tw::common::read_file(full_path);
        if (file.status == tw::common::ReadStatus::OpenFailed) continue;
        // A file that opens but cannot be read whole is left to the parser,
        // whose read failure then names it.
        if (file.status == tw::common::ReadStatus::Ok) {
            entry.sha256 = nso::NsoParser::compute_sha256(tw::common::span(file.bytes.data(), file.bytes.size()));
        }

        std::optional<nso::NsoModule> module = load_nso_from_entry(full_path);
        if (!module) {
            last_error = "Failed to load module: " + name + " - " + parser.last_error;
            return false;
        }
        modules[entry.type] = std::make_unique<nso::NsoModule>(std::move(*module));
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) {
        last_error = "No .nso files found in directory: " + path;
        return false;
    }
    return true;
}

bool QelModuleLoader::load_exefs_file(const std::string& path) {
    last_error.clear();
    tw::common::ReadResult file = tw::common::read_file(path);
    switch (file.status) {
        case tw::common::ReadStatus::OpenFailed:
            last_error = "Failed to open ExeFS: " + path;
            return false;
        case tw::common::ReadStatus::SizeFailed:
            last_error = "ExeFS file empty or invalid";
            return false;
        case tw::common::ReadStatus::ShortRead:
            last_error = "Failed to read ExeFS file completely";
            return false;
        case tw::common::ReadStatus::Ok:
            break;
    }
    if (file.bytes.empty()) {
        last_error = "ExeFS file empty or invalid";
        return false;
    }
    if (!parse_exefs_header(tw::common::span(file.bytes.data(), file.bytes.size()))) return false;

    size_t separator = path.find_last_of("/\\");
    std::string base = separator == std::string::npos ? std::string() : path.substr(0, separator);
    for (const ExeFsModuleEntry& entry : entries) {
        std::optional<nso::NsoModule> module = load_nso_from_entry(entry, base);
        if (!module) {
            last_error = "Failed to load module: " + entry.name + " - " + parser.last_error;
            return false;
        }
        modules[entry.type] = std::make_unique<nso::NsoModule>(std::move(*module));
    }
    return true;
}

bool QelModuleLoader::parse_exefs_header(tw::common::span buffer) {
    if (buffer.size < kExeFsHeaderSize) {
        last_error = "ExeFS header too small";
        return false;
    }
    if (std::memcmp(buffer.data, kExeFsMagic.data(), kExeFsMagic.size()) != 0) {
        last_error = "Invalid ExeFS magic";
        return false;
    }
    entries.clear();
    return true;
}

bool QelModuleLoader::parse_exefs_entries(tw::common::span) { return true; }

ModuleType QelModuleLoader::identify_module_type(const std::string& name) {
    for (const ModuleNameRule& rule : kModuleNameRules) {
        if (name.find(rule.fragment) != std::string::npos) return rule.type;
    }
    return Main;
}

std::vector<nso::NsoModule*> QelModuleLoader::get_modules() const {
    std::vector<nso::NsoModule*> loaded;
    for (const std::unique_ptr<nso::NsoModule>& module : modules) {
        if (module) loaded.push_back(module.get());
    }
    return loaded;
}

std::optional<nso::NsoModule> QelModuleLoader::load_nso_from_entry(const std::string& path) {
    std::optional<nso::NsoModule> module = parser.parse_file(path);
    if (!module) last_error = "Failed to parse NSO: " + parser.last_error;
    return module;
}

std::optional<nso::NsoModule> QelModuleLoader::load_nso_from_entry(const ExeFsModuleEntry& entry,
                                                                    const std::string& base) {
    if (tw::common::path_kind(base) == tw::common::PathKind::Directory) {
        return load_nso_from_entry(base + "/" + entry.name);
    }
    return load_nso_from_entry(entry.name);
}

}  // namespace gomra::qel

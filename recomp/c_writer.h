#pragma once

// Writes a module's exact C: one C function per discovered guest function,
// in part files of bounded size (whole functions each), the module header,
// the segment and entry tables, and the segment image with the small C file
// that links it in.

#include <cstdint>
#include <string>
#include <vector>

#include "recomp/discovery.h"
#include "recomp/module_image.h"

namespace tw::recomp {

struct WriterOptions {
    // A part file is closed once it holds this many lines (functions are never cut).
    uint64_t lines_per_part = 20000;
    // A function of more instructions is written as several C functions of at
    // most this many, which enter each other through the guest address.
    size_t instructions_per_chunk = 4000;
};

struct WrittenModule {
    std::vector<std::string> files;   // paths written, in order
    uint64_t function_count = 0;      // guest functions (entry points)
    uint64_t instruction_count = 0;   // instructions translated (with repeats across functions)
    uint64_t undefined_count = 0;     // undefined words reached (they trap at run time)
    uint64_t jump_table_count = 0;
    uint64_t chunked_functions = 0;
};

// Writes everything for the module into `directory` (created when needed).
// False with `error` naming the file on a write failure.
bool write_module(const ModuleImage& image, const ModuleFunctions& functions, const std::string& directory,
                  const WriterOptions& options, WrittenModule& written, std::string& error);

// The C text of one function (and its chunks), as write_module writes it;
// for tests.
std::string function_text(const ModuleImage& image, const ModuleFunctions& functions, uint64_t start,
                          const WriterOptions& options = {});

// The HvModule initialiser of the module for registration.h, e.g.
// `{"main", HV_MODULE_ELF, ...}`, and the declarations it names.
void append_module_declarations(std::string& text, const ModuleImage& image);
void append_module_initializer(std::string& text, const ModuleImage& image, uint64_t entry_count);

}  // namespace tw::recomp

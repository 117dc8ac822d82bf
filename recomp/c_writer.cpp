#include "recomp/c_writer.h"

#include <algorithm>

#include "a64/emit.h"
#include "a64/spelling.h"
#include "codegen/codegen.h"
#include "common/file_io.h"
#include "common/text_append.h"
#include "recomp/control_flow.h"

namespace tw::recomp {
namespace {

using common::append_decimal;
using common::append_hex;

void append_constant(std::string& text, uint64_t value) {
    text += "UINT64_C(0x";
    append_hex(text, value);
    text += ')';
}

void append_label(std::string& text, uint64_t address) {
    text += "L_";
    append_hex(text, address);
}

size_t count_lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Writes the C functions of one guest function body.
class FunctionWriter {
public:
    FunctionWriter(const ModuleImage& image, const ModuleFunctions& functions, const FunctionBody& body,
                   const WriterOptions& options, WrittenModule& stats)
        : image_(image), functions_(functions), body_(body), stats_(stats) {
        const size_t count = body.instructions.size();
        chunk_size_ = std::max<size_t>(options.instructions_per_chunk, 16);
        chunk_count_ = count > chunk_size_ ? (count + chunk_size_ - 1) / chunk_size_ : 1;
        labels_ = body.labels;
        labels_.push_back(body.start);
        if (chunked()) {
            for (size_t chunk = 0; chunk < chunk_count_; ++chunk) labels_.push_back(body.instructions[chunk * chunk_size_]);
        }
        std::sort(labels_.begin(), labels_.end());
        labels_.erase(std::unique(labels_.begin(), labels_.end()), labels_.end());
    }

    bool chunked() const { return chunk_count_ > 1; }
    size_t chunk_count() const { return chunk_count_; }

    void append_name(std::string& text, size_t chunk) const {
        codegen::AppendFunctionName(text, image_.name, body_.start);
        if (chunked()) {
            text += '_';
            append_decimal(text, chunk);
        }
    }

    void append_declarations(std::string& text) const {
        text += "void ";
        codegen::AppendFunctionName(text, image_.name, body_.start);
        text += "(HvCpu *HV_RESTRICT s);\n";
        for (size_t chunk = 0; chunked() && chunk < chunk_count_; ++chunk) {
            text += "void ";
            append_name(text, chunk);
            text += "(HvCpu *HV_RESTRICT s);\n";
        }
    }

    void append_definitions(std::string& text) {
        if (chunked()) {
            // The function is its first chunk entered at its start.
            text += "void ";
            codegen::AppendFunctionName(text, image_.name, body_.start);
            text += "(HvCpu *HV_RESTRICT s) {\ns->pc = ";
            append_constant(text, body_.start);
            text += ";\n";
            append_name(text, chunk_of(body_.start));
            text += "(s);\n}\n\n";
            ++stats_.chunked_functions;
        }
        for (size_t chunk = 0; chunk < chunk_count_; ++chunk) append_chunk(text, chunk);
    }

private:
    bool is_label(uint64_t address) const { return std::binary_search(labels_.begin(), labels_.end(), address); }
    bool is_function(uint64_t address) const {
        return std::binary_search(functions_.starts.begin(), functions_.starts.end(), address);
    }
    // The chunk holding an instruction of the body, or SIZE_MAX.
    size_t chunk_of(uint64_t address) const {
        auto it = std::lower_bound(body_.instructions.begin(), body_.instructions.end(), address);
        if (it == body_.instructions.end() || *it != address) return SIZE_MAX;
        return static_cast<size_t>(it - body_.instructions.begin()) / chunk_size_;
    }

    // Control continues at `target` (a direct branch or a fallthrough).
    void append_continue(std::string& text, uint64_t target, size_t chunk) const {
        const size_t target_chunk = chunk_of(target);
        if (target_chunk == chunk) {
            text += "goto ";
            append_label(text, target);
            text += ";\n";
        } else if (target_chunk != SIZE_MAX) {
            text += "s->pc = ";
            append_constant(text, target);
            text += "; ";
            append_name(text, target_chunk);
            text += "(s); return;\n";
        } else if (is_function(target)) {
            codegen::AppendFunctionName(text, image_.name, target);
            text += "(s); return;\n";
        } else {
            text += "hv_dispatch(s, ";
            append_constant(text, target);
            text += "); return;\n";
        }
    }

    void append_return_check(std::string& text, uint64_t return_address) {
        text += "if (HV_UNLIKELY(s->pc != ";
        append_constant(text, return_address);
        text += ")) goto hv_resume;\n";
        has_resume_ = true;
    }

    void append_chunk(std::string& text, size_t chunk) {
        const size_t first = chunk * chunk_size_;
        const size_t last = std::min(first + chunk_size_, body_.instructions.size());
        has_resume_ = false;
        text += "void ";
        append_name(text, chunk);
        text += "(HvCpu *HV_RESTRICT s) {\n";
        if (chunked()) {
            // Entered with s->pc naming where to go on.
            text += "switch (s->pc) {\n";
            for (size_t index = first; index < last; ++index) {
                const uint64_t address = body_.instructions[index];
                if (!is_label(address)) continue;
                text += "case ";
                append_constant(text, address);
                text += ": goto ";
                append_label(text, address);
                text += ";\n";
            }
            text += "default: hv_dispatch(s, s->pc); return;\n}\n";
        } else if (body_.instructions.front() != body_.start) {
            text += "goto ";
            append_label(text, body_.start);
            text += ";\n";
        }
        std::string code;
        for (size_t index = first; index < last; ++index) {
            const uint64_t address = body_.instructions[index];
            if (is_label(address)) {
                append_label(text, address);
                text += ":;\n";
            }
            const uint32_t word = *image_.word(address);
            code.clear();
            a64::Flow flow;
            ++stats_.instruction_count;
            if (!a64::emit_instruction(word, address, code, flow)) {
                ++stats_.undefined_count;
                a64::put(text, "s->pc = ", a64::Hex{address}, "; hv_trap(s, ", a64::Hex{word}, ");\n");
                continue;
            }
            text += code;
            bool falls_through = true;
            switch (flow.kind) {
                case a64::FlowKind::next:
                    break;
                case a64::FlowKind::branch:
                    if (flow.condition.empty()) {
                        append_continue(text, flow.target, chunk);
                        falls_through = false;
                    } else {
                        text += "if (";
                        text += flow.condition;
                        text += ") { ";
                        append_continue(text, flow.target, chunk);
                        text += "}\n";
                    }
                    break;
                case a64::FlowKind::call:
                    a64::put(text, "s->x[30] = ", a64::Hex{address + 4}, ";\n");
                    if (is_function(flow.target)) {
                        codegen::AppendFunctionName(text, image_.name, flow.target);
                        text += "(s);\n";
                    } else {
                        a64::put(text, "hv_dispatch(s, ", a64::Hex{flow.target}, ");\n");
                    }
                    append_return_check(text, address + 4);
                    break;
                case a64::FlowKind::call_register:
                    a64::put(text, "{ uint64_t target = ", a64::x_read(flow.reg, true), "; s->x[30] = ",
                             a64::Hex{address + 4}, "; hv_dispatch(s, target); }\n");
                    append_return_check(text, address + 4);
                    break;
                case a64::FlowKind::branch_register: {
                    falls_through = false;
                    // A BR the analysis leaves open dispatches through one switch
                    // per chunk over the function's instruction starts (labelled
                    // after the chunk's first such BR), then at run time.
                    const auto& fallbacks = body_.fallback_branches;
                    const bool fallback = std::binary_search(fallbacks.begin(), fallbacks.end(), address);
                    const char* const leave = fallback ? "goto hv_fallback;\n" : "return;\n";
                    auto table = body_.jump_tables.find(address);
                    if (table == body_.jump_tables.end()) {
                        if (fallback) a64::put(text, "s->pc = ", a64::x_read(flow.reg, true), "; ", leave);
                        else a64::put(text, "hv_branch(s, ", a64::x_read(flow.reg, true), "); return;\n");
                    } else {
                        ++stats_.jump_table_count;
                        a64::put(text, "switch (", a64::x_read(flow.reg, true), ") {\n");
                        for (uint64_t target : table->second) {
                            text += "case ";
                            append_constant(text, target);
                            text += ": ";
                            append_continue(text, target, chunk);
                        }
                        if (fallback) a64::put(text, "default: s->pc = ", a64::x_read(flow.reg, true), "; ", leave, "}\n");
                        else a64::put(text, "default: hv_branch(s, ", a64::x_read(flow.reg, true), "); return;\n}\n");
                    }
                    const auto first_in_chunk = std::find_if(fallbacks.begin(), fallbacks.end(),
                                                             [&](uint64_t branch) { return chunk_of(branch) == chunk; });
                    if (!fallback || *first_in_chunk != address) break;
                    text += "hv_fallback:\nswitch (s->pc) {\n";
                    for (uint64_t target : body_.fallback_targets) {
                        text += "case ";
                        append_constant(text, target);
                        text += ": ";
                        append_continue(text, target, chunk);
                    }
                    text += "default: hv_branch(s, s->pc); return;\n}\n";
                    break;
                }
                case a64::FlowKind::ret:
                    a64::put(text, "s->pc = ", a64::x_read(flow.reg, true), "; return;\n");
                    falls_through = false;
                    break;
                case a64::FlowKind::supervisor_call:
                    a64::put(text, "s->pc = ", a64::Hex{address}, "; hv_supervisor_call(s, ", flow.imm, ");\n");
                    break;
                case a64::FlowKind::trap:
                    a64::put(text, "s->pc = ", a64::Hex{address}, "; hv_trap(s, ", a64::Hex{word}, ");\n");
                    falls_through = false;
                    break;
            }
            if (falls_through && (index + 1 == last || body_.instructions[index + 1] != address + 4)) {
                append_continue(text, address + 4, chunk);
            }
        }
        if (has_resume_) {
            // A callee returned somewhere other than its return address (longjmp,
            // hand-written returns): go on here when it is one of this function's
            // return sites, else hand it up to the caller.
            text += "hv_resume:\nswitch (s->pc) {\n";
            for (uint64_t site : body_.return_sites) {
                if (chunk_of(site) == SIZE_MAX) continue;
                text += "case ";
                append_constant(text, site);
                text += ": ";
                append_continue(text, site, chunk);  // another chunk's site: through that chunk
            }
            text += "default: return;\n}\n";
        }
        text += "}\n\n";
    }

    const ModuleImage& image_;
    const ModuleFunctions& functions_;
    const FunctionBody& body_;
    WrittenModule& stats_;
    size_t chunk_size_ = 0;
    size_t chunk_count_ = 1;
    std::vector<uint64_t> labels_;
    bool has_resume_ = false;
};

FunctionBody build_body(const ModuleImage& image, const ModuleFunctions& functions, uint64_t start) {
    const IsFunctionStart is_start = [&functions](uint64_t address) { return functions.is_strong(address); };
    return explore_function(image, start, is_start, functions.extent_of(start), SIZE_MAX);
}

std::string module_symbol(std::string_view prefix, const std::string& module) {
    std::string name(prefix);
    name += module;
    return name;
}

bool write(const std::string& path, std::string_view text, WrittenModule& written, std::string& error) {
    if (!common::write_file(path, text)) {
        error = "failed to write " + path;
        return false;
    }
    written.files.push_back(path);
    return true;
}

constexpr std::string_view kGeneratedNote = "/* Generated by halvarn-gen --exact. */\n";

}  // namespace

std::string function_text(const ModuleImage& image, const ModuleFunctions& functions, uint64_t start,
                          const WriterOptions& options) {
    WrittenModule stats;
    const FunctionBody body = build_body(image, functions, start);
    FunctionWriter writer(image, functions, body, options, stats);
    std::string text;
    writer.append_definitions(text);
    return text;
}

bool write_module(const ModuleImage& image, const ModuleFunctions& functions, const std::string& directory,
                  const WriterOptions& options, WrittenModule& written, std::string& error) {
    if (!common::create_directories(directory)) {
        error = "failed to create " + directory;
        return false;
    }
    const std::string& name = image.name;
    std::string header;
    header.reserve(256 + functions.starts.size() * 48);
    header += kGeneratedNote;
    header += "#pragma once\n#include \"halvarn/exact_runtime.h\"\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n";

    std::string part;
    size_t part_lines = 0;
    uint64_t part_index = 0;
    const auto start_part = [&]() {
        part.clear();
        part += kGeneratedNote;
        part += "#include \"halvarn/exact_runtime.h\"\n#include \"";
        part += name;
        part += ".h\"\n\n";
        part_lines = 4;
    };
    const auto flush_part = [&]() {
        std::string path = directory + "/";
        append_decimal(path, part_index++);
        path += "_" + name + ".c";
        return write(path, part, written, error);
    };
    start_part();
    std::string function;
    for (uint64_t start : functions.starts) {
        const FunctionBody body = build_body(image, functions, start);
        FunctionWriter writer(image, functions, body, options, written);
        writer.append_declarations(header);
        function.clear();
        writer.append_definitions(function);
        const size_t lines = count_lines(function);
        if (part_lines > 4 && part_lines + lines > options.lines_per_part) {
            if (!flush_part()) return false;
            start_part();
        }
        part += function;
        part_lines += lines;
        ++written.function_count;
    }
    if (part_lines > 4 || part_index == 0) {
        if (!flush_part()) return false;
    }
    header += "#ifdef __cplusplus\n}\n#endif\n";
    if (!write(directory + "/" + name + ".h", header, written, error)) return false;

    // The segment image: every segment's file bytes, each at a 16-byte aligned offset.
    std::string image_bytes;
    std::vector<uint64_t> offsets;
    for (const ImageSegment& segment : image.segments) {
        image_bytes.resize((image_bytes.size() + 15) & ~size_t{15});
        offsets.push_back(image_bytes.size());
        image_bytes.append(reinterpret_cast<const char*>(segment.bytes.data()), segment.bytes.size());
    }
    if (!write(directory + "/" + name + ".image.bin", image_bytes, written, error)) return false;
    const std::string image_symbol = module_symbol("hv_image_", name);
    std::string image_source;
    image_source += kGeneratedNote;
    image_source += "/* The segment bytes of module " + name +
                    ", linked in from " + name + ".image.bin (the output directory must be on the include path). */\n";
    image_source += "__asm__(\".section .rodata\\n.balign 16\\n.globl " + image_symbol + "\\n" + image_symbol + ":\\n";
    if (!image_bytes.empty()) image_source += ".incbin \\\"" + name + "/" + name + ".image.bin\\\"\\n";
    image_source += ".byte 0\\n.previous\\n\");\n";
    if (!write(directory + "/" + name + "_image.c", image_source, written, error)) return false;

    std::string tables;
    tables.reserve(1024 + functions.starts.size() * 64);
    tables += kGeneratedNote;
    tables += "#include \"halvarn/exact_runtime.h\"\n#include \"" + name + ".h\"\n\n";
    tables += "extern const uint8_t " + image_symbol + "[];\n\n";
    tables += "const HvSegment " + module_symbol("hv_segments_", name) + "[] = {\n";
    for (size_t index = 0; index < image.segments.size(); ++index) {
        const ImageSegment& segment = image.segments[index];
        tables += "    {";
        append_constant(tables, segment.address);
        tables += ", ";
        append_constant(tables, segment.memory_size);
        tables += ", " + image_symbol + " + ";
        append_decimal(tables, offsets[index]);
        tables += ", ";
        append_constant(tables, segment.bytes.size());
        tables += ", ";
        append_decimal(tables, segment.permissions);
        tables += "},\n";
    }
    tables += "};\n\nconst HvEntry " + module_symbol("hv_entries_", name) + "[] = {\n";
    for (uint64_t start : functions.starts) {
        tables += "    {";
        append_constant(tables, start);
        tables += ", ";
        codegen::AppendFunctionName(tables, name, start);
        tables += "},\n";
    }
    if (functions.starts.empty()) tables += "    {0, 0},\n";
    tables += "};\n";
    return write(directory + "/" + name + "_tables.c", tables, written, error);
}

void append_module_declarations(std::string& text, const ModuleImage& image) {
    text += "extern const HvSegment " + module_symbol("hv_segments_", image.name) + "[];\n";
    text += "extern const HvEntry " + module_symbol("hv_entries_", image.name) + "[];\n";
}

void append_module_initializer(std::string& text, const ModuleImage& image, uint64_t entry_count) {
    text += "    {\"" + image.name + "\", ";
    text += image.kind == ModuleKind::elf ? "HV_MODULE_ELF, " : "HV_MODULE_NSO, ";
    append_constant(text, image.base);
    text += ", ";
    append_constant(text, image.end);
    text += ", " + module_symbol("hv_segments_", image.name) + ", ";
    append_decimal(text, image.segments.size());
    text += ", " + module_symbol("hv_entries_", image.name) + ", ";
    append_decimal(text, entry_count);
    text += ", ";
    append_constant(text, image.entry_point);
    text += ", ";
    append_constant(text, image.program_headers);
    text += ", ";
    append_decimal(text, image.program_header_count);
    text += ", ";
    append_decimal(text, image.program_header_size);
    text += ", ";
    append_constant(text, image.dynamic);
    text += image.runtime_relocates ? ", 1},\n" : ", 0},\n";
}

}  // namespace tw::recomp

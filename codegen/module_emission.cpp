#include "codegen/codegen.h"
#include "common/text_append.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <charconv>
#include <string_view>
#include <vector>

namespace tw::codegen {

namespace {

using ir::BasicBlock;
using ir::Constant;
using ir::Function;
using ir::Instruction;
using ir::Opcode;
using ir::Type;

constexpr std::string_view kPreamble =
    "#include <stdint.h>\n"
    "#include <math.h>\n"
    "\n"
    "#ifdef __cplusplus\n"
    "#include \"tarnwick/runtime/runtime.h\"\n"
    "using tw::runtime::GuestContext;\n"
    "#else\n"
    "#include \"tarnwick/runtime/vreg.h\"\n"
    "typedef struct GuestContext {\n"
    "    uint64_t x[31];\n"
    "    uint64_t sp;\n"
    "    uint64_t pc;\n"
    "    uint32_t nzcv;\n"
    "    tw_vreg v[32];\n"
    "    uint32_t fpcr;\n"
    "    uint32_t fpsr;\n"
    "    uint64_t shared_counter;\n"
    "    uint64_t thread_handle;\n"
    "} GuestContext;\n"
    "#endif\n"
    "\n"
    "#ifdef __cplusplus\n"
    "extern \"C\" {\n"
    "#endif\n"
    "void* tw_rt_guest_to_host(GuestContext* ctx, uint64_t addr, uint64_t size, int write);\n"
    "void  tw_rt_call(GuestContext* ctx, uint64_t target);\n"
    "void  tw_rt_handle_svc(GuestContext* ctx, uint32_t svc_id);\n"
    "void  tw_rt_register_function(uint64_t guest_addr, void(*fn)(GuestContext*));\n"
    "#ifdef __cplusplus\n"
    "}\n"
    "#endif\n"
    "\n";

using tw::common::append_hex;

// Statements that are only a comment leave their label without a statement.
bool LowersToComment(const Instruction& instruction) {
    return instruction.opcode == Opcode::Nop || instruction.opcode == Opcode::Undefined ||
           static_cast<size_t>(instruction.opcode) >= ir::kOpcodeCount;
}

uint64_t ConstantNumber(const Instruction& instruction, size_t k) {
    if (k >= instruction.operands.size()) return 0;
    const auto* constant = ir::CastToConstant(instruction.operands[k]);
    return constant ? constant->value_lo : 0;
}

// A target outside the function has no label: the translator keeps such a
// target as the whole guest address, and a position past the last
// instruction (possible only in IR read from JSON) has none either.
bool LeavesFunction(const Instruction& instruction, uint64_t instruction_count, uint64_t& target) {
    const ir::BranchShape shape = ir::ClassifyBranch(instruction, instruction_count);
    if (shape.form != ir::BranchForm::Outside) return false;
    target = ConstantNumber(instruction, shape.target_operand);
    return true;
}

// The "goto bb_" forms name block numbers.
void CollectBlockTargets(const Instruction& instruction, std::vector<uint64_t>& targets) {
    const ir::BranchForm form = ir::ClassifyBranch(instruction).form;
    if (form == ir::BranchForm::Block) {
        targets.push_back(ConstantNumber(instruction, 0));
    } else if (form == ir::BranchForm::RegisterTest) {
        targets.push_back(1);
        targets.push_back(0);
    }
}

// A branch that leaves the function hands control to the runtime at the guest
// address and ends this function there (a tail call).
void LowerOutsideBranch(const Instruction& instruction, uint64_t target, std::string& text) {
    if (instruction.opcode == Opcode::CondBranch) {
        text += "if (";
        AppendCondExpr(ConstantNumber(instruction, 0), text);
        text += ") { tw_rt_call(ctx, ";
        AppendDec(text, target);
        text += "ULL); return; }";
        return;
    }
    text += "tw_rt_call(ctx, ";
    AppendDec(text, target);
    text += "ULL); return;";
}

// The ids of the instruction values used as operands, ascending and without
// repeats. The builder numbers values densely from 1, so one bit per possible
// id stands in for a list of every use that would have to be sorted; ids far
// beyond the function's size (possible in IR read from JSON) go to a list
// that is sorted instead, and all of them are above the bits' range.
class TemporaryIds {
public:
    explicit TemporaryIds(uint64_t dense_limit) : dense_limit_(dense_limit) {}

    void add(uint64_t id) {
        if (id >= dense_limit_) {
            sparse_.push_back(id);
            return;
        }
        const size_t word = static_cast<size_t>(id / 64);
        if (word >= bits_.size()) bits_.resize(std::max(word + 1, bits_.size() * 2));
        bits_[word] |= uint64_t{1} << (id % 64);
    }

    template <typename Visit>
    void for_each(Visit&& visit) {
        for (size_t word = 0; word < bits_.size(); ++word) {
            for (uint64_t bits = bits_[word]; bits != 0; bits &= bits - 1) {
                visit(word * 64 + static_cast<uint64_t>(std::countr_zero(bits)));
            }
        }
        std::sort(sparse_.begin(), sparse_.end());
        sparse_.erase(std::unique(sparse_.begin(), sparse_.end()), sparse_.end());
        for (uint64_t id : sparse_) visit(id);
    }

private:
    uint64_t dense_limit_;
    std::vector<uint64_t> bits_;
    std::vector<uint64_t> sparse_;
};

// Instructions between two progress reports.
constexpr uint64_t kProgressStride = 16384;

struct EmissionProgress {
    const CodegenOptions::ProgressCallback* report = nullptr;  // null: nobody listens
    uint64_t done = 0;
    uint64_t total = 0;
};

// Where the text goes: one buffer, either kept whole (GenerateC) or handed to
// a sink whenever it has grown past a piece (StreamC). Pieces are handed over
// only at line ends.
struct TextOutput {
    std::string& text;
    const TextSink* sink = nullptr;
    size_t piece_bytes = SIZE_MAX;
    uint64_t handed_over = 0;
    std::vector<uint64_t>* function_starts = nullptr;

    uint64_t size() const { return handed_over + text.size(); }
    void end_of_line() {
        if (text.size() >= piece_bytes) hand_over();
    }
    void hand_over() {
        if (!sink || text.empty()) return;
        (*sink)(text);
        handed_over += text.size();
        text.clear();
    }
};

void EmitFunction(const Function& function, std::string_view module_name, TextOutput& out,
                  EmissionProgress& progress) {
    std::string& text = out.text;
    if (out.function_starts) out.function_starts->push_back(out.size());
    text += "void ";
    AppendFunctionName(text, module_name, function.guest_address);
    text += "(GuestContext* ctx) {\n";
    if (function.blocks.empty()) {
        text += "}\n\n";
        return;
    }

    // Room for ids up to 64 per instruction: at most a word of bits per
    // instruction, never more than a list of the uses would take.
    uint64_t list_entries = 0;
    for (const BasicBlock* block : function.blocks) {
        if (block) list_entries += block->instructions.size();
    }
    TemporaryIds temporaries(64 * list_entries + 4096);
    uint64_t instruction_count = 0;
    std::vector<uint64_t> block_targets;
    for (const BasicBlock* block : function.blocks) {
        if (!block) continue;
        for (const Instruction* instruction : block->instructions) {
            if (!instruction) continue;
            ++instruction_count;
            for (const ir::Value* operand : instruction->operands) {
                if (const auto* used = ir::CastToInstruction(operand)) temporaries.add(used->id);
            }
            CollectBlockTargets(*instruction, block_targets);
        }
    }
    temporaries.for_each([&](uint64_t id) {
        text += "    uint64_t v";
        AppendDec(text, id);
        text += " = 0;\n";
        out.end_of_line();
    });

    uint64_t block_number = 0;
    uint64_t instruction_number = 0;
    bool ends_with_label = false;
    for (const BasicBlock* block : function.blocks) {
        text += "bb_";
        AppendDec(text, block_number);
        text += ":\n";
        ends_with_label = true;
        if (block) {
            for (const Instruction* instruction : block->instructions) {
                if (!instruction) continue;
                text += "    glabel";
                AppendDec(text, instruction_number);
                text += ":\n    ";
                uint64_t target = 0;
                if (LeavesFunction(*instruction, instruction_count, target)) {
                    LowerOutsideBranch(*instruction, target, text);
                } else {
                    LowerInstruction(instruction, text);
                }
                text += '\n';
                out.end_of_line();
                ends_with_label = LowersToComment(*instruction);
                ++instruction_number;
                if (progress.report && ++progress.done % kProgressStride == 0) {
                    (*progress.report)(progress.done, progress.total, out.size());
                }
            }
        }
        ++block_number;
    }

    // Block labels named by a branch but not present (the compare-and-branch
    // form names bb_1 and bb_0 in a one-block function) go at the end, each
    // with a null statement, so every goto has its label.
    std::sort(block_targets.begin(), block_targets.end());
    block_targets.erase(std::unique(block_targets.begin(), block_targets.end()), block_targets.end());
    for (uint64_t target : block_targets) {
        if (target < block_number) continue;
        text += "bb_";
        AppendDec(text, target);
        text += ":\n    ;\n";
        ends_with_label = false;
    }
    // A label must be followed by a statement before the closing brace.
    if (ends_with_label) text += "    ;\n";
    text += "}\n\n";
}

size_t CountInstructions(const ir::Module& module) {
    size_t count = 0;
    for (const Function* function : module.functions) {
        if (!function) continue;
        for (const BasicBlock* block : function->blocks) {
            if (block) count += block->instructions.size();
        }
    }
    return count;
}

void EmitModule(const ir::Module& module, const CodegenOptions& options, uint64_t instruction_count,
                TextOutput& out) {
    if (options.function_starts) options.function_starts->clear();
    out.function_starts = options.function_starts;
    out.text += kPreamble;
    out.end_of_line();
    EmissionProgress progress;
    if (options.progress) {
        progress.report = &options.progress;
        progress.total = instruction_count;
        options.progress(0, instruction_count, out.size());
    }
    for (const Function* function : module.functions) {
        if (function) EmitFunction(*function, options.module_name, out, progress);
    }
    if (options.progress) options.progress(instruction_count, instruction_count, out.size());
}

}  // namespace

std::expected<std::string, std::string> GenerateC(const ir::Module& module, const CodegenOptions& options) {
    std::string text;
    // A lowered instruction with its label and its share of the temporaries
    // takes 60-90 bytes on real code. Reserving well above that means the text
    // never regrows (a regrowth copies it and briefly holds it twice); pages
    // of the reserve that are never written are never made resident.
    const size_t instruction_count = CountInstructions(module);
    try {
        text.reserve(2048 + 160 * instruction_count);
    } catch (const std::bad_alloc&) {
        // Only a hint: where address space is short the text grows as needed.
    } catch (const std::length_error&) {
    }
    TextOutput out{text};
    EmitModule(module, options, instruction_count, out);
    return text;
}

std::expected<uint64_t, std::string> StreamC(const ir::Module& module, const CodegenOptions& options,
                                             std::string& buffer, const TextSink& sink, size_t piece_bytes) {
    buffer.clear();
    piece_bytes = std::max<size_t>(piece_bytes, 1);
    // One piece plus the longest line that can end it; a longer line only
    // makes the buffer grow once.
    try {
        buffer.reserve(piece_bytes + 4096);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    TextOutput out{buffer, &sink, piece_bytes};
    EmitModule(module, options, CountInstructions(module), out);
    out.hand_over();
    return out.handed_over;
}

}  // namespace tw::codegen

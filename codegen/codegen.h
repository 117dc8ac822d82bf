#pragma once

#include "ir/ir.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// C code generation: IR operands, condition codes and instructions rendered as
// C text over the guest context `ctx`, and whole modules emitted as one
// translation unit. Every function appends to a caller's text buffer.
namespace tw::codegen {

struct CodegenOptions {
    std::string module_name = "guest";  // forms the function names
    bool option_flag = true;            // read by nothing
    // Optional, for progress displays: called with the instructions emitted so
    // far, the module's instruction count and the length of the C text so far,
    // every few thousand instructions and once at the end with the counts
    // equal. It never changes the text.
    using ProgressCallback =
        std::function<void(uint64_t instructions_done, uint64_t instruction_count, uint64_t text_bytes)>;
    ProgressCallback progress = nullptr;
    // Optional: receives, in function order, the offset in the text at which
    // each function's definition begins (its "void " line). Every function's
    // text ends with its closing "}" line and one empty line, so these offsets
    // are where source splitting cuts the text; it never has to scan for them.
    std::vector<uint64_t>* function_starts = nullptr;
};

// Register number of a register constant: U64 0..30, F32/F64/V128 0..31;
// 0 for everything else (null included).
uint64_t RegIndex(const ir::Value* value);

// Unsigned decimal, no padding.
void AppendDec(std::string& text, uint64_t number);

// The C expression of an operand: a register read, a literal or a temporary.
void Stringify(const ir::Value* value, std::string& text);

// prefix + "(" + Stringify(value) + ")".
void AppendWrapped(const ir::Value* value, std::string_view prefix, std::string& text);

// The operand as a float (or double) expression.
void FpStringify(const ir::Value* value, std::string& text, bool as_double);

// The C condition over ctx->nzcv of an A64 condition code (15 and above: "0").
void AppendCondExpr(uint64_t code, std::string& text);

// The statement text of one instruction, without indentation or line end.
void LowerInstruction(const ir::Instruction* instruction, std::string& text);

// The C name of the guest function at `guest_address`: "fn_", the module name
// and "_" (both left out when the name is empty), then the address in
// lower-case hexadecimal. Definitions, module headers, registration.h and
// main.c all take their names from here, so they cannot disagree.
void AppendFunctionName(std::string& text, std::string_view module_name, uint64_t guest_address);
std::string FunctionName(std::string_view module_name, uint64_t guest_address);

// Process-wide temporary counter: 1, 2, 3 ... over the whole run, never reset.
uint64_t NextTempId();

// One C translation unit for the module: the fixed preamble, then one
// function per IR function. Always succeeds; the caller still checks.
std::expected<std::string, std::string> GenerateC(const ir::Module& module, const CodegenOptions& options);

// Takes the text of StreamC piece by piece.
using TextSink = std::function<void(std::string_view piece)>;

inline constexpr size_t kDefaultPieceBytes = size_t{1} << 20;

// The streaming form of GenerateC: the same text, handed to `sink` in
// consecutive pieces of about `piece_bytes` (each ending at a line end) rather
// than returned whole, so a large module's text is never held in memory at
// once. `buffer` holds the piece under construction: it is cleared first and
// keeps its capacity, so a caller that passes the same buffer for every module
// writes through memory it has already touched. Function starts, when asked
// for, are reported before the piece holding them reaches the sink. Returns
// the length of the whole text. Always succeeds; the caller still checks.
std::expected<uint64_t, std::string> StreamC(const ir::Module& module, const CodegenOptions& options,
                                             std::string& buffer, const TextSink& sink,
                                             size_t piece_bytes = kDefaultPieceBytes);

}  // namespace tw::codegen

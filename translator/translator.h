#pragma once

// AArch64 translation: a linear walk over a run of machine code, one 32-bit
// word at a time, into an IR module with one function holding one block.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/span.h"
#include "ir/ir.h"

namespace tw::translator {

struct TranslateOptions {
    // Guest virtual address of the first byte of the code.
    uint64_t base_address = 0;
    // True: a word that no handler accepts ends the translation with the error
    // "unimplemented opcode: 0x" followed by the word as eight lower-case
    // hexadecimal digits. False: it becomes one Undefined instruction.
    bool fail_on_unimplemented = false;
    // Optional, for progress displays: called with the words translated so far
    // and the word count every few thousand words, and once at the end with
    // both equal. It never changes the result.
    std::function<void(uint64_t words_done, uint64_t word_count)> progress = nullptr;
};

// Translates `code` (read during the call, never kept) into a module with one
// function at `base_address` holding one block with every instruction in
// guest order. Trailing bytes that do not fill a word are ignored.
//
// Branch targets. After translation the target operand of a Branch, and
// operand 1 of a two-operand CondBranch, is in one of two forms:
//   * a U64 constant: the target lies inside the translated code; the value is
//     the position in the block's instruction list of the first instruction
//     translated from the target word (a jump to that instruction's label);
//   * a U32-typed constant holding the whole 64-bit guest address: the target
//     lies outside the translated code (before `base_address` or at or beyond
//     its end). No position exists for it, so the branch leaves this code: it
//     is to be rendered as a call of the guest address followed by a return
//     (a tail call), never as a jump to a label.
// The single-operand CondBranch of CBZ/CBNZ carries no target, and a Call
// always keeps its guest address in a U32-typed constant.
//
// On success the module's values are owned by the translation's builder,
// which stays registered in BuilderStore() under the module's address until
// the process ends or another module is registered at the same address.
std::expected<std::unique_ptr<ir::Module>, std::string> Translate(common::span code,
                                                                   const TranslateOptions& options);

// The process-wide registry of translation builders, keyed by module address.
std::unordered_map<const ir::Module*, std::unique_ptr<ir::IRBuilder>>& BuilderStore();

}  // namespace tw::translator

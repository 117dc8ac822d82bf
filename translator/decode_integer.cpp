// Integer arithmetic, logic, moves, bit-field shifts and address formation.
// Each handler looks its operands up in the order that fixes the value ids;
// locals keep that order explicit (argument evaluation order is unspecified).

#include "translator/decoder.h"
#include "translator/fields.h"

namespace tw::translator {

using ir::Opcode;
using ir::Type;

namespace {

// Operand width for compares, taken from the sf bit. X() yields U64 register constants for W and X
// forms alike, so the type of the Compare instruction is the only place where the difference
// survives.
ir::Type CompareWidth(uint32_t word) { return field::sf(word) ? Type::U64 : Type::U32; }

// Bit position of the 16-bit slot that a move-wide instruction addresses: hw 0, 1, 2, 3 gives 0,
// 16, 32, 48.
uint32_t MoveWideShift(uint32_t word) { return 16 * field::hw(word); }

}  // namespace

bool DecodeAddImm(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    // The immediate is looked up before the register although it is the second operand of the Add.
    // Swapping the two lookups would keep the arithmetic but change the value ids.
    ir::Constant* immediate = I(cache, field::imm12_shifted(word));
    ir::Constant* source = X(cache, field::rn(word));
    Append(block, cache.builder->CreateAdd(source, immediate));
    return true;
}

bool DecodeSubImm(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    // Same lookup order as DecodeAddImm; the operands of the Sub stay Rn, then immediate, since
    // subtraction does not commute.
    ir::Constant* immediate = I(cache, field::imm12_shifted(word));
    ir::Constant* source = X(cache, field::rn(word));
    Append(block, cache.builder->CreateSub(source, immediate));
    return true;
}

// SUBS (immediate) with Rd = 31 is CMP, the one form that sets the flags.
bool DecodeCmpImm(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    if (field::rd(word) != 31) {
        ir::Constant* immediate = I(cache, field::imm12_shifted(word));
        ir::Constant* source = X(cache, field::rn(word));
        Append(block, cache.builder->CreateSub(source, immediate));
        return true;
    }
    // The compare path looks Rn up first, the reverse of the subtraction path above. Hoisting the
    // lookups out of the two branches would therefore renumber the values of one of them.
    ir::Constant* source = X(cache, field::rn(word));
    ir::Constant* immediate = I(cache, field::imm12_shifted(word));
    Append(block, cache.builder->CreateInstruction(Opcode::Compare, CompareWidth(word), {source, immediate}));
    return true;
}

bool DecodeMovz(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    // The field is widened to 64 bits before the shift, because shifting a 32-bit value by 32 or
    // 48 is undefined. For imm16 0x1234 and hw 2 the constant is 0x123400000000, which I() keeps
    // whole.
    ir::Constant* immediate = I(cache, uint64_t{field::imm16(word)} << MoveWideShift(word));
    ir::Constant* destination = X(cache, field::rd(word));
    Append(block, cache.builder->CreateMov(destination, immediate));
    return true;
}

bool DecodeMovn(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    // The inversion is not folded into the constant: this holds the shifted immediate as encoded,
    // and the Not instruction below inverts it.
    ir::Constant* immediate = I(cache, uint64_t{field::imm16(word)} << MoveWideShift(word));
    Append(block, cache.builder->CreateNot(immediate));
    return true;
}

// MOVK clears the 16-bit slot and ORs the new bits into it.
bool DecodeMovk(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    const uint32_t shift = MoveWideShift(word);
    // All ones except the addressed slot. With hw 1 the mask is 0xFFFFFFFF0000FFFF; for imm16
    // 0xABCD, a register holding 0x11112222 becomes 0x2222 after the And and 0xABCD2222 after the
    // Or.
    ir::Constant* keep_mask = Q(cache, ~(uint64_t{0xFFFF} << shift));
    // Rd is read as a source here, since the bits outside the slot must survive.
    ir::Constant* destination = X(cache, field::rd(word));
    ir::Instruction* cleared = Append(block, cache.builder->CreateAnd(destination, keep_mask));
    ir::Constant* inserted = Q(cache, uint64_t{field::imm16(word)} << shift);
    // The Or takes the And's result, not the register, so the And has to be appended first.
    Append(block, cache.builder->CreateOr(cleared, inserted));
    return true;
}

bool DecodeAdrp(uint32_t word, uint64_t pc, ConstantCache& cache, ir::BasicBlock* block) {
    // The 21-bit page count is split in the word: immhi supplies the upper bits and immlo the
    // lowest two.
    const uint64_t page_immediate = (uint64_t{field::immhi(word)} << 2) | field::immlo(word);
    // Sign extension comes before the shift, while bit 20 is still the sign bit. A field of
    // 0x1FFFFF means -1 page and becomes 0xFFFFFFFFFFFFF000.
    const uint64_t page_offset = static_cast<uint64_t>(sign_extend<21>(page_immediate)) << 12;
    ir::Constant* offset = Q(cache, page_offset);
    // The low 12 bits of pc are dropped because the offset counts from the start of the 4 KiB
    // page. At pc 0x2A34 the page is 0x2000, and an offset of -1 page makes the Add wrap to
    // 0x1000.
    ir::Constant* page = Q(cache, pc & ~uint64_t{0xFFF});
    Append(block, cache.builder->CreateAdd(page, offset));
    return true;
}

bool DecodeSbfm(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* amount = I(cache, field::immr(word));
    ir::Constant* source = X(cache, field::rn(word));
    Append(block, cache.builder->CreateSar(source, amount));
    return true;
}

bool DecodeUbfm(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    // N = 0 with imms >= 32 is reserved (met when the sweep crosses data); the
    // left-shift amount 31 - imms would wrap to about 2^32 and make undefined C.
    if (field::n(word) == 0 && field::imms(word) >= 32) {
        // Rejecting before any lookup keeps the handler contract that a false return has created
        // nothing.
        return false;
    }
    if (field::immr(word) != 0) {
        ir::Constant* amount = I(cache, field::immr(word));
        ir::Constant* source = X(cache, field::rn(word));
        Append(block, cache.builder->CreateShr(source, amount));
        return true;
    }
    // With the reserved case rejected above, the result stays within 0 to 31 for N = 0 and 0 to 63
    // for N = 1.
    const uint32_t left_shift = 32 * field::n(word) + 31 - field::imms(word);
    ir::Constant* amount = I(cache, left_shift);
    ir::Constant* source = X(cache, field::rn(word));
    Append(block, cache.builder->CreateShl(source, amount));
    return true;
}

bool DecodeAddReg(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    const uint32_t shift = field::shift(word);
    // Tested before the first lookup, so a rejected word leaves neither constants nor instructions
    // behind. It also means the default case of the switch below can only be type 2, the
    // arithmetic right shift.
    if (shift == 3) {
        return false;  // reserved shift type
    }
    if (field::imm6(word) != 0) {
        ir::Constant* amount = I(cache, field::imm6(word));
        ir::Constant* shifted_source = X(cache, field::rm(word));
        ir::Instruction* shifted = nullptr;
        switch (shift) {
            case 0: shifted = cache.builder->CreateShl(shifted_source, amount); break;
            case 1: shifted = cache.builder->CreateShr(shifted_source, amount); break;
            default: shifted = cache.builder->CreateSar(shifted_source, amount); break;
        }
        // The shift must enter the block before the Add that consumes it. Rn is looked up only
        // afterwards, which is part of the fixed id order.
        Append(block, shifted);
        ir::Constant* source = X(cache, field::rn(word));
        Append(block, cache.builder->CreateAdd(source, shifted));
        return true;
    }
    // A shift amount of zero leaves Rm unchanged for each of the three types, so no shift
    // instruction or amount constant is made.
    ir::Constant* second = X(cache, field::rm(word));
    ir::Constant* first = X(cache, field::rn(word));
    Append(block, cache.builder->CreateAdd(first, second));
    return true;
}

bool DecodeSubReg(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    // Rm is looked up first, yet Rn is the left operand: the lookup order sets ids, the argument
    // order sets the meaning.
    ir::Constant* second = X(cache, field::rm(word));
    ir::Constant* first = X(cache, field::rn(word));
    Append(block, cache.builder->CreateSub(first, second));
    return true;
}

bool DecodeAnd(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* second = X(cache, field::rm(word));
    ir::Constant* first = X(cache, field::rn(word));
    Append(block, cache.builder->CreateAnd(first, second));
    return true;
}

bool DecodeOrr(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* second = X(cache, field::rm(word));
    ir::Constant* first = X(cache, field::rn(word));
    Append(block, cache.builder->CreateOr(first, second));
    return true;
}

bool DecodeEor(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    // When Rn and Rm are the same register, both lookups return the same interned constant.
    ir::Constant* second = X(cache, field::rm(word));
    ir::Constant* first = X(cache, field::rn(word));
    Append(block, cache.builder->CreateXor(first, second));
    return true;
}

// SUBS with a real destination is a plain subtraction; only CMP sets flags.
bool DecodeSubsReg(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* second = X(cache, field::rm(word));
    ir::Constant* first = X(cache, field::rn(word));
    Append(block, cache.builder->CreateSub(first, second));
    return true;
}

bool DecodeCmpReg(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    // Rn comes first here, unlike in the arithmetic handlers above. The Compare has no destination
    // operand, only the two registers.
    ir::Constant* first = X(cache, field::rn(word));
    ir::Constant* second = X(cache, field::rm(word));
    Append(block, cache.builder->CreateInstruction(Opcode::Compare, CompareWidth(word), {first, second}));
    return true;
}

bool DecodeMadd(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* second = X(cache, field::rm(word));
    ir::Constant* first = X(cache, field::rn(word));
    ir::Instruction* product = Append(block, cache.builder->CreateMul(first, second));
    // Ra is looked up after the product has been appended, so its constant, if new, is created
    // later than the Mul. Moving this line up with the other lookups would change the ids.
    ir::Constant* addend = X(cache, field::ra(word));
    Append(block, cache.builder->CreateAdd(product, addend));
    return true;
}

bool DecodeMsub(uint32_t word, uint64_t, ConstantCache& cache, ir::BasicBlock* block) {
    ir::Constant* second = X(cache, field::rm(word));
    ir::Constant* first = X(cache, field::rn(word));
    ir::Instruction* product = Append(block, cache.builder->CreateMul(first, second));
    ir::Constant* minuend = X(cache, field::ra(word));
    // The product is subtracted from Ra, not the other way round: Ra 100, Rn 6 and Rm 7 give 58.
    Append(block, cache.builder->CreateSub(minuend, product));
    return true;
}

}  // namespace tw::translator

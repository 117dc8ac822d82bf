// Integer data processing. Every value is computed at the instruction's
// width: 32-bit forms read W registers (uint32_t) and put_x_write
// zero-extends their results. Immediates, bit masks and shift amounts are
// decoded here, so the C holds only constants and register reads.

#include <optional>

#include "a64/emit.h"
#include "a64/fields.h"
#include "a64/spelling.h"

namespace tw::a64 {
namespace {

// The data width of a word with an sf bit.
struct Width {
    bool is64;
    uint32_t bits() const { return is64 ? 64 : 32; }
    // Complementing a uint64_t sets the upper 32 bits too, so 32-bit forms AND with this value to
    // bring the constant back to W range.
    uint64_t all_ones() const { return is64 ? ~uint64_t{0} : 0xFFFFFFFFu; }
    // For a 32-bit form the cast drops bits 63..32 of the value before it is spelled.
    std::string constant(uint64_t value) const {
        return is64 ? constant64(value) : constant32(static_cast<uint32_t>(value));
    }
    // Helper names carry the width: hv_adds64, hv_asr32.
    const char* suffix() const { return is64 ? "64" : "32"; }
};

Width width_of(uint32_t word) { return Width{field::sf(word) != 0}; }

// Shifting a uint64_t by 64 is undefined in C++, so a count of 64 or more takes its own path.
// ones(8) is 0xFF and ones(0) is 0.
uint64_t ones(uint32_t count) { return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

// Rotates within the low width bits, and value must already fit in them, since higher bits would
// be shifted down into the result. rotate_right(7, 1, 8) joins 7 >> 1 = 3 with 7 << 7 = 0x380, and
// the mask leaves 0x83.
uint64_t rotate_right(uint64_t value, uint32_t amount, uint32_t width) {
    amount %= width;
    // With amount 0 the left shift below would be by the full width, which is undefined when width
    // is 64.
    if (amount == 0) return value;
    return ((value >> amount) | (value << (width - amount))) & ones(width);
}

// The architecture's DecodeBitMasks for logical immediates: nothing for the
// reserved combinations of N, imms and the width.
std::optional<uint64_t> logical_immediate(uint32_t n, uint32_t imms, uint32_t immr, uint32_t width) {
    // The highest set bit of N:NOT(imms) gives the log2 of the element size. N = 1 yields length 6
    // and a 64-bit element; N = 0 with imms = 110011 yields 001100, so length 3 and an 8-bit
    // element.
    const uint32_t combined = (n << 6) | (~imms & 0x3F);
    // __builtin_clz is undefined for 0, so this test must come before it.
    if (combined == 0) return std::nullopt;
    uint32_t length = 31 - static_cast<uint32_t>(__builtin_clz(combined));
    if (length < 1) return std::nullopt;
    const uint32_t element = 1u << length;
    // Only N = 1 gives a 64-bit element, which cannot fit a 32-bit form.
    if (element > width) return std::nullopt;
    const uint32_t levels = element - 1;
    // The imms bits above the element size only encode that size; the low bits left by levels hold
    // the run length minus one.
    const uint32_t s = imms & levels;
    const uint32_t r = immr & levels;
    // A run that fills the whole element would make the mask all ones, which this encoding
    // reserves. The check also keeps s + 1 below the element size.
    if (s == levels) return std::nullopt;
    // Builds one element: s + 1 ones rotated right by r. With imms = 110011 and immr = 1, s is 3,
    // so 0x0F rotated within 8 bits becomes 0x87.
    uint64_t pattern = rotate_right(ones(s + 1), r, element);
    // Each pass doubles the filled part, so 0x87 grows to 0x8787 and then to 0x87878787 for a
    // 32-bit form. size stays below width, so the shift never reaches 64.
    for (uint32_t size = element; size < width; size *= 2) pattern |= pattern << size;
    return pattern & ones(width);
}

// Stores the finished expression in Rd at the instruction's width. The default treats register 31
// as the zero register; forms that may write the stack pointer must pass Reg31::sp.
void write(Emission& e, Width w, std::string_view value, Reg31 r31 = Reg31::zero) {
    put_x_write(e.code, field::rd(e.word), w.is64, value, r31);
}

// The width suffix is joined straight to the name, so name must come without one: "hv_subs"
// becomes hv_subs32 or hv_subs64.
std::string call(std::string_view name, Width w, std::string_view arguments) {
    std::string text;
    put(text, name, w.suffix(), '(', arguments, ')');
    return text;
}

// "(left op amount)"
std::string parenthesized(std::string_view left, std::string_view op, uint32_t amount) {
    // The outer parentheses keep the shift in one piece when callers paste it next to & or another
    // shift, both of which would otherwise regroup under C precedence.
    std::string text;
    put(text, '(', left, op, amount, ')');
    return text;
}

// ---- Data processing, immediate ----

bool pc_relative(Emission& e, uint64_t base, uint32_t scale) {
    // immhi supplies the upper 19 bits and immlo the lower 2 of a signed 21-bit offset. All ones
    // in both therefore means -1.
    const uint64_t immediate = (uint64_t{field::immhi(e.word)} << 2) | field::immlo(e.word);
    // The cast to unsigned comes before the shift, so a negative offset scales and adds modulo
    // 2^64. An immediate of -1 with scale 12 moves the base back by 4096.
    const uint64_t offset = static_cast<uint64_t>(sign_extend<21>(immediate)) << scale;
    // The width is fixed at 64 because bit 31 of these words tells ADR from ADRP and is not a data
    // width.
    put_x_write(e.code, field::rd(e.word), true, constant64(base + offset));
    return true;
}

// ADD/SUB (immediate): register 31 is SP as source, and as destination
// unless the flags are set.
bool add_sub_immediate(Emission& e, bool subtract, bool set_flags) {
    const Width w = width_of(e.word);
    // With sh set the 12-bit value counts units of 4096, so imm12 = 1 gives 0x1000.
    const uint64_t immediate = uint64_t{field::imm12(e.word)} << (field::sh(e.word) ? 12 : 0);
    const std::string source = x_read(field::rn(e.word), w.is64, Reg31::sp);
    if (set_flags) {
        // Leaving out the last argument of write makes register 31 the zero register here, which
        // is how CMP and CMN appear: the call is still built for its flags.
        write(e, w, call(subtract ? "hv_subs" : "hv_adds", w, flags_written() + ", " + source + ", " + w.constant(immediate)));
        return true;
    }
    std::string value;
    // Adding zero is the form used to move to or from SP, so the source is written as a plain
    // copy.
    if (immediate == 0) {
        value = source;
    } else {
        put(value, source, subtract ? " - " : " + ", w.constant(immediate));
    }
    write(e, w, value, Reg31::sp);
    return true;
}

// The underscore is needed because `and` is a reserved alternative token in C++.
enum class Logic : uint8_t { and_, orr, eor };

const char* logic_operator(Logic logic) {
    switch (logic) {
        case Logic::and_: return " & ";
        case Logic::orr: return " | ";
        case Logic::eor: return " ^ ";
    }
    // Reached only for a value outside the three enumerators.
    return " & ";
}

// AND/ORR/EOR (immediate) may write SP; ANDS writes XZR. ORR from XZR is MOV.
bool logical_immediate_form(Emission& e, Logic logic, bool set_flags) {
    const Width w = width_of(e.word);
    // A 32-bit form has no 64-bit elements, so N must be 0.
    if (!w.is64 && field::n(e.word) != 0) return false;
    const auto mask = logical_immediate(field::n(e.word), field::imms(e.word), field::immr(e.word), w.bits());
    // Reserved masks are refused here, before any text is appended to e.code.
    if (!mask) return false;
    const uint32_t rn = field::rn(e.word);
    std::string value;
    if (logic == Logic::orr && rn == 31) {
        value = w.constant(*mask);
    } else {
        // This text has no outer parentheses. That is enough because it is used only as a whole
        // value or as the last argument of a call.
        put(value, x_read(rn, w.is64), logic_operator(logic), w.constant(*mask));
    }
    if (set_flags) {
        // ANDS takes the default zero-register destination, so TST, its alias with Rd = 31, does
        // not touch SP.
        write(e, w, call("hv_logical_flags", w, flags_written() + ", " + value));
    } else {
        write(e, w, value, Reg31::sp);
    }
    return true;
}

enum class MoveWide : uint8_t { not_, zero, keep };

bool move_wide(Emission& e, MoveWide kind) {
    const Width w = width_of(e.word);
    // hw picks one of four 16-bit lanes, and a W register has only lanes 0 and 1.
    if (!w.is64 && field::hw(e.word) >= 2) return false;
    const uint32_t shift = field::hw(e.word) * 16;
    const uint64_t immediate = uint64_t{field::imm16(e.word)} << shift;
    switch (kind) {
        case MoveWide::not_:
            // The complement is taken over 64 bits and then trimmed to the width: imm16 = 0 gives
            // 0xFFFFFFFF for W and all 64 bits set for X.
            write(e, w, w.constant(~immediate & w.all_ones()));
            break;
        case MoveWide::zero:
            write(e, w, w.constant(immediate));
            break;
        case MoveWide::keep: {
            std::string value;
            // Clears just the lane being replaced, so the OR can drop the immediate in. With hw =
            // 1 in a 32-bit form the kept mask is 0x0000FFFF.
            const uint64_t kept = ~(uint64_t{0xFFFF} << shift) & w.all_ones();
            // Rd is read here as well as written, since the other lanes keep their old contents.
            put(value, '(', x_read(field::rd(e.word), w.is64), " & ", w.constant(kept), ") | ", w.constant(immediate));
            write(e, w, value);
            break;
        }
    }
    return true;
}

enum class Bitfield : uint8_t { signed_, insert, unsigned_ };

// SBFM, BFM, UBFM and their aliases (ASR, LSL, LSR, SBFX, UBFX, SBFIZ,
// UBFIZ, BFI, BFXIL, SXT*, UXT*). With imms >= immr the field imms..immr
// moves down to bit 0; otherwise bits imms..0 move up to bit width-immr.
bool bitfield(Emission& e, Bitfield kind) {
    const Width w = width_of(e.word);
    // The encoding requires N to match sf; any other pairing is unallocated.
    if (field::n(e.word) != field::sf(e.word)) return false;
    const uint32_t r = field::immr(e.word);
    const uint32_t s = field::imms(e.word);
    const uint32_t width = w.bits();
    // Both fields are 6 bits wide and can hold up to 63, so 32-bit forms must turn down 32 and
    // above. The shift counts built below rely on this to stay under the width.
    if (r >= width || s >= width) return false;
    const std::string source = x_read(field::rn(e.word), w.is64);
    const bool extract = s >= r;
    std::string value;
    switch (kind) {
        case Bitfield::unsigned_:
            // UBFX with immr = 4 and imms = 11 becomes ((x >> 4) & 0xFF).
            if (extract) {
                std::string shifted = source;
                if (r != 0) shifted = parenthesized(source, " >> ", r);
                // The field reaches the top bit, so the logical shift has already cleared
                // everything above it and no mask is needed. This is the LSR case.
                if (s == width - 1) {
                    value = shifted;
                } else {
                    put(value, '(', shifted, " & ", w.constant(ones(s - r + 1)), ')');
                }
            } else {
                // Here s < r, so r is at least 1 and the shift stays below the width. LSL by 4 on
                // a W register arrives as immr = 28, imms = 27: keep the low 28 bits, then shift
                // left by 32 - 28 = 4.
                put(value, '(', '(', source, " & ", w.constant(ones(s + 1)), ") << ", width - r, ')');
            }
            break;
        case Bitfield::signed_: {
            // Move the field's top bit to the sign bit, then shift right arithmetically.
            const uint32_t up = width - 1 - s;
            std::string raised = source;
            if (up != 0) raised = parenthesized(source, " << ", up);
            const std::string asr = std::string("hv_asr") + w.suffix();
            // One right shift both undoes the raise and moves the field down by r. SXTB on W has r
            // = 0, s = 7, so up is 24 and the result is hv_asr32((x << 24), 24). As r <= s, up + r
            // is at most width - 1.
            if (extract) {
                put(value, asr, '(', raised, ", ", up + r, ')');
            } else {
                // The field is first sign-extended in place at bit 0, then moved up. For W with r
                // = 28 and s = 7, a byte is extended by shifts of 24 and ends up at bit 4.
                put(value, '(', asr, '(', raised, ", ", up, ") << ", width - r, ')');
            }
            break;
        }
        case Bitfield::insert: {
            // Unlike the other two kinds, an insert merges into the old Rd, so that register is
            // also a source.
            const std::string destination = x_read(field::rd(e.word), w.is64);
            uint64_t mask;
            std::string moved;
            if (extract) {
                // The mask marks the destination bits to replace. In the extract case they start
                // at bit 0, whatever position the field had in Rn.
                mask = ones(s - r + 1);
                moved = r == 0 ? source : parenthesized(source, " >> ", r);
            } else {
                // For W with r = 24 and s = 7 the mask is 0xFF << 8 = 0xFF00 and the source moves
                // left by 8, so its low byte replaces bits 15..8 of Rd.
                mask = (ones(s + 1) << (width - r)) & w.all_ones();
                moved = parenthesized(source, " << ", width - r);
            }
            put(value, '(', destination, " & ", w.constant(~mask & w.all_ones()), ") | (", moved, " & ",
                w.constant(mask), ')');
            break;
        }
    }
    write(e, w, value);
    return true;
}

// ---- Data processing, register ----

// Rm shifted by imm6 as the shifted-register forms use it; nothing for the
// reserved amounts of 32-bit forms.
std::optional<std::string> shifted_register(uint32_t word, Width w, bool allow_ror) {
    const uint32_t amount = field::imm6(word);
    if (amount >= w.bits()) return std::nullopt;
    const uint32_t type = field::shift(word);
    // Type 3 is a rotate, which the logical forms accept but the add and subtract forms reserve.
    if (type == 3 && !allow_ror) return std::nullopt;
    const std::string source = x_read(field::rm(word), w.is64);
    // A zero amount leaves the operand unchanged for each of the four types, so the bare register
    // read is returned.
    if (amount == 0) return source;
    std::string text;
    switch (type) {
        case 0: put(text, '(', source, " << ", amount, ')'); break;
        // The register values are unsigned, so C's >> shifts in zeros. The arithmetic shift below
        // needs a helper for that reason.
        case 1: put(text, '(', source, " >> ", amount, ')'); break;
        case 2: put(text, "hv_asr", w.suffix(), '(', source, ", ", amount, ')'); break;
        default: put(text, "hv_ror", w.suffix(), '(', source, ", ", amount, ')'); break;
    }
    return text;
}

// Register-form logical operations: invert selects BIC, ORN, EON, BICS.
// ORR from XZR with an unshifted operand is MOV, MVN is ORN from XZR.
bool logical_register(Emission& e, Logic logic, bool invert, bool set_flags) {
    const Width w = width_of(e.word);
    auto operand = shifted_register(e.word, w, true);
    if (!operand) return false;
    // The inversion applies after the shift: BIC with LSL 4 uses ~(x << 4), and the parentheses
    // from shifted_register keep that grouping.
    if (invert) operand = "~" + *operand;
    const uint32_t rn = field::rn(e.word);
    std::string value;
    if (logic == Logic::orr && rn == 31) {
        value = *operand;
    } else {
        put(value, '(', x_read(rn, w.is64), logic_operator(logic), *operand, ')');
    }
    // The logical result becomes the helper's last argument, so the flags and Rd both come from
    // one expression.
    if (set_flags) value = call("hv_logical_flags", w, flags_written() + ", " + value);
    write(e, w, value);
    return true;
}

// Common tail of the shifted and extended forms. The caller decides through destination31 what
// register 31 means as Rd, because the two forms differ there.
bool add_sub_result(Emission& e, Width w, bool subtract, bool set_flags, const std::string& left,
                    const std::string& right, Reg31 destination31) {
    std::string value;
    if (set_flags) {
        value = call(subtract ? "hv_subs" : "hv_adds", w, flags_written() + ", " + left + ", " + right);
    } else {
        put(value, '(', left, subtract ? " - " : " + ", right, ')');
    }
    write(e, w, value, destination31);
    return true;
}

bool add_sub_shifted(Emission& e, bool subtract, bool set_flags) {
    const Width w = width_of(e.word);
    const auto operand = shifted_register(e.word, w, false);
    if (!operand) return false;
    // Register 31 is the zero register on both sides in this form, so NEG is a subtraction from
    // XZR and CMP a SUBS into it.
    return add_sub_result(e, w, subtract, set_flags, x_read(field::rn(e.word), w.is64), *operand, Reg31::zero);
}

// ADD/SUB (extended register): Rn is SP, Rd is SP unless the flags are
// set, Rm is XZR. The operand is Rm extended from its option's width, then
// shifted left by 0..4.
bool add_sub_extended(Emission& e, bool subtract, bool set_flags) {
    const Width w = width_of(e.word);
    const uint32_t amount = field::imm3(e.word);
    // imm3 can hold up to 7, but shifts of 5 to 7 are reserved.
    if (amount > 4) return false;
    const uint32_t rm = field::rm(e.word);
    const uint32_t option = field::option(e.word);
    std::string extended;
    switch (option) {
        case 0: put(extended, '(', x_read(rm, w.is64), " & ", w.constant(0xFF), ')'); break;
        case 1: put(extended, '(', x_read(rm, w.is64), " & ", w.constant(0xFFFF), ')'); break;
        case 2:
            // The cast widens the W value before the later left shift, so bits pushed past bit 31
            // are kept in a 64-bit form. The cast binds tighter than <<.
            extended = w.is64 ? "(uint64_t)" + x_read(rm, false) : x_read(rm, false);
            break;
        case 3: extended = x_read(rm, w.is64); break;
        case 4: case 5: case 6: {
            // Options 4, 5 and 6 give source widths of 8, 16 and 32 bits; option 5 is 8 << 1 = 16.
            const uint32_t from = 8u << (option - 4);
            // A W register is already 32 bits wide, so extending from 32 changes nothing.
            if (!w.is64 && from == 32) {
                extended = x_read(rm, false);
            } else {
                // The helper works on 64 bits, so a 32-bit form casts its result back to uint32_t.
                // That makes the shift and the addition that follow wrap at 32 bits.
                put(extended, w.is64 ? "hv_sext64(" : "(uint32_t)hv_sext64(", x_read(rm, true), ", ", from, ')');
            }
            break;
        }
        default: extended = x_read(rm, w.is64); break;
    }
    std::string operand = extended;
    if (amount != 0) {
        operand.clear();
        put(operand, '(', extended, " << ", amount, ')');
    }
    const std::string source = x_read(field::rn(e.word), w.is64, Reg31::sp);
    return add_sub_result(e, w, subtract, set_flags, source, operand, set_flags ? Reg31::zero : Reg31::sp);
}

// ADC, ADCS, SBC, SBCS: a + b + C, with b inverted for the subtractions.
bool add_sub_carry(Emission& e, bool subtract, bool set_flags) {
    const Width w = width_of(e.word);
    const std::string left = x_read(field::rn(e.word), w.is64);
    std::string right = x_read(field::rm(e.word), w.is64);
    // As ~b equals -b - 1, a + ~b + C is a - b when C is 1 and a - b - 1 when C is 0. For 5 and 3
    // that gives 2 with the carry set and 1 without it.
    if (subtract) right = "~" + right;
    const std::string carry = "hv_flag_c(" + flags_read() + ")";
    std::string value;
    if (set_flags) {
        // The incoming carry and the place for the new flags go into the same call, so the old C
        // is an input to the flags that replace it.
        value = call("hv_adcs", w, flags_written() + ", " + left + ", " + right + ", " + carry);
    } else {
        put(value, '(', left, " + ", right, " + ", carry, ')');
    }
    write(e, w, value);
    return true;
}

bool conditional_compare(Emission& e, bool negative, bool immediate) {
    const Width w = width_of(e.word);
    const std::string right =
        immediate ? w.constant(field::imm5(e.word)) : x_read(field::rm(e.word), w.is64);
    // The condition is passed to the helper as an argument, together with the literal nzcv value
    // that the instruction sets when the condition fails.
    const std::string condition = condition_expression(field::cond(e.word));
    // There is no destination register, so this appends a complete statement to e.code itself and
    // does not go through write.
    put(e.code, negative ? "hv_ccmn" : "hv_ccmp", w.suffix(), '(', flags_written(), ", ", condition, ", ",
        x_read(field::rn(e.word), w.is64), ", ", right, ", ", field::nzcv(e.word), ");\n");
    return true;
}

// CSEL, CSINC, CSINV, CSNEG: Rn when the condition holds, else Rm changed by `otherwise`.
bool conditional_select(Emission& e, std::string_view prefix, std::string_view suffix) {
    const Width w = width_of(e.word);
    std::string value;
    // prefix and suffix wrap only the Rm arm. CSINC with both registers 31 gives (cond) ? 0 : (0 +
    // 1), the CSET alias, which tests the inverted condition.
    put(value, '(', condition_expression(field::cond(e.word)), ") ? ", x_read(field::rn(e.word), w.is64), " : (",
        prefix, x_read(field::rm(e.word), w.is64), suffix, ')');
    write(e, w, value);
    return true;
}

// Pass width_suffix as false when the helper name already ends in its width; otherwise the suffix
// would be added twice.
bool one_source(Emission& e, std::string_view helper, bool width_suffix = true) {
    const Width w = width_of(e.word);
    std::string value;
    put(value, helper, width_suffix ? w.suffix() : "", '(', x_read(field::rn(e.word), w.is64), ')');
    write(e, w, value);
    return true;
}

// Used where a plain C operator does not match the instruction. A64 division by zero yields 0, for
// example, while C leaves it undefined.
bool two_source_call(Emission& e, std::string_view helper) {
    const Width w = width_of(e.word);
    write(e, w,
          call(helper, w, x_read(field::rn(e.word), w.is64) + ", " + x_read(field::rm(e.word), w.is64)));
    return true;
}

// LSLV, LSRV: the amount is Rm modulo the width.
bool variable_shift(Emission& e, std::string_view shift) {
    const Width w = width_of(e.word);
    std::string value;
    // The mask keeps the count inside the width, since C leaves larger shifts undefined. A 32-bit
    // shift by 33 uses 33 & 31 = 1.
    put(value, '(', x_read(field::rn(e.word), w.is64), ' ', shift, " (", x_read(field::rm(e.word), w.is64), " & ",
        w.bits() - 1, "))");
    write(e, w, value);
    return true;
}

bool crc(Emission& e, std::string_view helper, uint32_t bytes) {
    std::string value;
    // The running checksum in Rn is a W register for each size; only the 8-byte form reads its
    // data from an X register. The byte count tells the helper how much of Rm to consume.
    put(value, helper, '(', x_read(field::rn(e.word), false), ", ", x_read(field::rm(e.word), bytes == 8), ", ", bytes,
        ')');
    put_x_write(e.code, field::rd(e.word), false, value);
    return true;
}

// MADD, MSUB: Ra + / - Rn * Rm at the data width; MUL and MNEG when Ra is XZR.
bool multiply_add(Emission& e, bool subtract) {
    const Width w = width_of(e.word);
    std::string product;
    put(product, x_read(field::rn(e.word), w.is64), " * ", x_read(field::rm(e.word), w.is64));
    std::string value;
    // Only the addition can drop a zero Ra. With subtract set, Ra must stay in the text so that
    // MNEG comes out as zero minus the product.
    if (field::ra(e.word) == 31 && !subtract) {
        put(value, '(', product, ')');
    } else {
        put(value, '(', x_read(field::ra(e.word), w.is64), subtract ? " - " : " + ", product, ')');
    }
    write(e, w, value);
    return true;
}

// SMADDL, SMSUBL, UMADDL, UMSUBL: the 64-bit product of two extended W
// registers (it cannot wrap) added to or subtracted from Xa.
bool multiply_add_long(Emission& e, bool is_signed, bool subtract) {
    // Both operands must be 64 bits wide before the multiplication, because a product of two
    // uint32_t values would wrap at 32 bits. The signed case reads the X register and extends from
    // its low 32 bits.
    auto operand = [&](uint32_t r) {
        std::string text;
        if (is_signed) {
            put(text, "hv_sext64(", x_read(r, true), ", 32)");
        } else {
            put(text, "(uint64_t)", x_read(r, false));
        }
        return text;
    };
    std::string value;
    const std::string product = operand(field::rn(e.word)) + " * " + operand(field::rm(e.word));
    if (field::ra(e.word) == 31 && !subtract) {
        put(value, '(', product, ')');
    } else {
        put(value, '(', x_read(field::ra(e.word), true), subtract ? " - " : " + ", product, ')');
    }
    put_x_write(e.code, field::rd(e.word), true, value);
    return true;
}

}  // namespace

// These entry points each bind one instruction to a shared emitter and its options. A result of
// false means the encoding was refused before anything was appended to e.code.
bool emit_adr(Emission& e) { return pc_relative(e, e.pc, 0); }
// ADRP counts 4 KiB pages from the page holding the instruction. At pc 0x1234 an immediate of 1
// gives 0x1000 + 0x1000 = 0x2000.
bool emit_adrp(Emission& e) { return pc_relative(e, e.pc & ~uint64_t{0xFFF}, 12); }
bool emit_add_imm(Emission& e) { return add_sub_immediate(e, false, false); }
bool emit_adds_imm(Emission& e) { return add_sub_immediate(e, false, true); }
bool emit_sub_imm(Emission& e) { return add_sub_immediate(e, true, false); }
bool emit_subs_imm(Emission& e) { return add_sub_immediate(e, true, true); }
bool emit_and_imm(Emission& e) { return logical_immediate_form(e, Logic::and_, false); }
bool emit_orr_imm(Emission& e) { return logical_immediate_form(e, Logic::orr, false); }
bool emit_eor_imm(Emission& e) { return logical_immediate_form(e, Logic::eor, false); }
bool emit_ands_imm(Emission& e) { return logical_immediate_form(e, Logic::and_, true); }
bool emit_movn(Emission& e) { return move_wide(e, MoveWide::not_); }
bool emit_movz(Emission& e) { return move_wide(e, MoveWide::zero); }
bool emit_movk(Emission& e) { return move_wide(e, MoveWide::keep); }
bool emit_sbfm(Emission& e) { return bitfield(e, Bitfield::signed_); }
bool emit_bfm(Emission& e) { return bitfield(e, Bitfield::insert); }
bool emit_ubfm(Emission& e) { return bitfield(e, Bitfield::unsigned_); }

// EXTR: bits lsb.. of the concatenation Rn:Rm; ROR (immediate) when Rn == Rm.
bool emit_extr(Emission& e) {
    const Width w = width_of(e.word);
    if (field::n(e.word) != field::sf(e.word)) return false;
    const uint32_t lsb = field::imms(e.word);
    // imms can reach 63, but a 32-bit form has no bit position above 31.
    if (lsb >= w.bits()) return false;
    const std::string low = x_read(field::rm(e.word), w.is64);
    std::string value;
    // With lsb 0 the result is Rm alone, and the general form would shift Rn by the full width,
    // which is undefined in C.
    if (lsb == 0) {
        value = low;
    } else {
        // For W with lsb = 8 this is (Rm >> 8) | (Rn << 24): the upper 24 bits of Rm move down and
        // the low byte of Rn fills the top.
        put(value, "((", low, " >> ", lsb, ") | (", x_read(field::rn(e.word), w.is64), " << ", w.bits() - lsb, "))");
    }
    write(e, w, value);
    return true;
}

bool emit_and_reg(Emission& e) { return logical_register(e, Logic::and_, false, false); }
bool emit_bic_reg(Emission& e) { return logical_register(e, Logic::and_, true, false); }
bool emit_orr_reg(Emission& e) { return logical_register(e, Logic::orr, false, false); }
bool emit_orn_reg(Emission& e) { return logical_register(e, Logic::orr, true, false); }
bool emit_eor_reg(Emission& e) { return logical_register(e, Logic::eor, false, false); }
bool emit_eon_reg(Emission& e) { return logical_register(e, Logic::eor, true, false); }
bool emit_ands_reg(Emission& e) { return logical_register(e, Logic::and_, false, true); }
bool emit_bics_reg(Emission& e) { return logical_register(e, Logic::and_, true, true); }
bool emit_add_reg(Emission& e) { return add_sub_shifted(e, false, false); }
bool emit_adds_reg(Emission& e) { return add_sub_shifted(e, false, true); }
bool emit_sub_reg(Emission& e) { return add_sub_shifted(e, true, false); }
bool emit_subs_reg(Emission& e) { return add_sub_shifted(e, true, true); }
bool emit_add_ext(Emission& e) { return add_sub_extended(e, false, false); }
bool emit_adds_ext(Emission& e) { return add_sub_extended(e, false, true); }
bool emit_sub_ext(Emission& e) { return add_sub_extended(e, true, false); }
bool emit_subs_ext(Emission& e) { return add_sub_extended(e, true, true); }
bool emit_adc(Emission& e) { return add_sub_carry(e, false, false); }
bool emit_adcs(Emission& e) { return add_sub_carry(e, false, true); }
bool emit_sbc(Emission& e) { return add_sub_carry(e, true, false); }
bool emit_sbcs(Emission& e) { return add_sub_carry(e, true, true); }
bool emit_ccmn_reg(Emission& e) { return conditional_compare(e, true, false); }
bool emit_ccmn_imm(Emission& e) { return conditional_compare(e, true, true); }
bool emit_ccmp_reg(Emission& e) { return conditional_compare(e, false, false); }
bool emit_ccmp_imm(Emission& e) { return conditional_compare(e, false, true); }
bool emit_csel(Emission& e) { return conditional_select(e, "", ""); }
bool emit_csinc(Emission& e) { return conditional_select(e, "", " + 1"); }
bool emit_csinv(Emission& e) { return conditional_select(e, "~", ""); }
bool emit_csneg(Emission& e) { return conditional_select(e, "0 - ", ""); }
bool emit_rbit(Emission& e) { return one_source(e, "hv_rbit"); }
// These helper names separate the width with an underscore, so the full name is chosen here and
// the automatic suffix is turned off.
bool emit_rev16(Emission& e) { return one_source(e, width_of(e.word).is64 ? "hv_rev16_64" : "hv_rev16_32", false); }
bool emit_rev_w(Emission& e) { return one_source(e, "hv_bswap"); }
// REV32 exists only in a 64-bit form, so its helper name is fixed.
bool emit_rev32(Emission& e) { return one_source(e, "hv_rev32_64", false); }
bool emit_rev_x(Emission& e) { return one_source(e, "hv_bswap"); }
bool emit_clz(Emission& e) { return one_source(e, "hv_clz"); }
bool emit_cls(Emission& e) { return one_source(e, "hv_cls"); }
bool emit_udiv(Emission& e) { return two_source_call(e, "hv_udiv"); }
bool emit_sdiv(Emission& e) { return two_source_call(e, "hv_sdiv"); }
bool emit_lslv(Emission& e) { return variable_shift(e, "<<"); }
bool emit_lsrv(Emission& e) { return variable_shift(e, ">>"); }
// Unlike LSLV and LSRV, this form and RORV hand Rm to the helper without a mask in the emitted
// text.
bool emit_asrv(Emission& e) { return two_source_call(e, "hv_asr"); }
bool emit_rorv(Emission& e) { return two_source_call(e, "hv_ror"); }
bool emit_crc32b(Emission& e) { return crc(e, "hv_crc32", 1); }
bool emit_crc32h(Emission& e) { return crc(e, "hv_crc32", 2); }
bool emit_crc32w(Emission& e) { return crc(e, "hv_crc32", 4); }
bool emit_crc32x(Emission& e) { return crc(e, "hv_crc32", 8); }
bool emit_crc32cb(Emission& e) { return crc(e, "hv_crc32c", 1); }
bool emit_crc32ch(Emission& e) { return crc(e, "hv_crc32c", 2); }
bool emit_crc32cw(Emission& e) { return crc(e, "hv_crc32c", 4); }
bool emit_crc32cx(Emission& e) { return crc(e, "hv_crc32c", 8); }
bool emit_madd(Emission& e) { return multiply_add(e, false); }
bool emit_msub(Emission& e) { return multiply_add(e, true); }
bool emit_smaddl(Emission& e) { return multiply_add_long(e, true, false); }
bool emit_smsubl(Emission& e) { return multiply_add_long(e, true, true); }
bool emit_umaddl(Emission& e) { return multiply_add_long(e, false, false); }
bool emit_umsubl(Emission& e) { return multiply_add_long(e, false, true); }

// Yields bits 127..64 of the signed product, which no plain 64-bit multiplication in C provides.
// For -1 times 1 the high half is all ones.
bool emit_smulh(Emission& e) {
    put_x_write(e.code, field::rd(e.word), true,
                "hv_smulh64(" + x_read(field::rn(e.word), true) + ", " + x_read(field::rm(e.word), true) + ')');
    return true;
}

// The same bit patterns give a different high half when read as unsigned: 2^64 - 1 times 1 leaves
// 0 there, so the two instructions need separate helpers.
bool emit_umulh(Emission& e) {
    put_x_write(e.code, field::rd(e.word), true,
                "hv_umulh64(" + x_read(field::rn(e.word), true) + ", " + x_read(field::rm(e.word), true) + ')');
    return true;
}

}  // namespace tw::a64

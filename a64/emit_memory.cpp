// Loads and stores of general and SIMD&FP registers: single registers in
// every addressing form, pairs, literals, exclusives, ordered accesses and
// LSE atomics. Advanced SIMD structures are in emit_memory_structures.cpp.
//
// An access that uses its address once is one statement; the others are
//   { uint64_t a = <address>; <access> <write-back> }
// The address is computed first, the access reads its source registers
// before writing its destination, and write-back comes last, so a load into
// the base register ends with the written-back address, and a store of the
// base register stores its old value (what qemu does with these
// constrained-unpredictable cases).

#include "a64/emit.h"
#include "a64/emit_memory.h"
#include "a64/fields.h"
#include "a64/spelling.h"

namespace tw::a64 {
namespace {

// The same bit separates general from SIMD&FP registers in the single-register and the pair
// encodings, so single_transfer() and pair() both read it here.
constexpr uint32_t vector_bit(uint32_t w) { return bits<26, 26>(w); }
constexpr uint32_t opc_ls(uint32_t w) { return bits<23, 22>(w); }  // load/store opc
// Only the pair forms have a plain load/store bit. Single-register forms take the direction from
// opc as a whole.
constexpr uint32_t load_bit(uint32_t w) { return bits<22, 22>(w); }
// In register-offset forms this bit asks for the index to be scaled by the access size. See
// single_register().
constexpr uint32_t shift_bit(uint32_t w) { return bits<12, 12>(w); }
// The top two bits are opc in both pair and literal encodings, and literal() reads them through
// this helper too.
constexpr uint32_t pair_opc(uint32_t w) { return bits<31, 30>(w); }

// What a single-register access moves.
struct Transfer {
    enum Kind : uint8_t { store, load, load_signed, prefetch } kind;
    uint32_t size_log2;  // bytes moved, as a power of two (0..4)
    bool vector;         // a SIMD&FP register
    bool wide;           // an X register (general registers)
};

// Decodes size:V:opc of the single-register forms; false for unallocated
// combinations. Prefetch is size 3, opc 2 of general registers.
bool single_transfer(uint32_t w, Transfer& t) {
    const uint32_t size = field::size(w);
    const uint32_t opc = opc_ls(w);
    t.vector = vector_bit(w) != 0;
    if (t.vector) {
        // The high opc bit acts as an extra size bit for SIMD&FP registers and is valid only with
        // size 0. Size 0 with opc 3 is therefore a 16-byte load (size_log2 4), while size 0 with
        // opc 1 loads one byte.
        if ((opc & 2) != 0) {
            if (size != 0) return false;
            t.size_log2 = 4;
        } else {
            t.size_log2 = size;
        }
        t.kind = (opc & 1) != 0 ? Transfer::load : Transfer::store;
        // Width in the sense of W or X has no meaning for a vector register. It is set so that
        // every field has a value when the function returns true.
        t.wide = false;
        return true;
    }
    t.size_log2 = size;
    switch (opc) {
        case 0:
            t.kind = Transfer::store;
            t.wide = size == 3;
            return true;
        case 1:
            t.kind = Transfer::load;
            t.wide = size == 3;
            return true;
        case 2:
            // Sign-extending 8 bytes into an X register would change nothing, so the encoding uses
            // that slot for prefetch. Sizes 0 to 2 sign-extend to X.
            t.kind = size == 3 ? Transfer::prefetch : Transfer::load_signed;
            t.wide = true;
            return true;
        default:
            t.kind = Transfer::load_signed;
            t.wide = false;
            // Sign extension to W needs a source narrower than 32 bits, so only bytes and
            // halfwords are allocated. The fields of t are already filled when this returns false,
            // so callers must look at the result first.
            return size < 2;
    }
}

// This table and the ones below are indexed by size_log2 and end at 3. A 16-byte access has to be
// branched off before indexing, as the vector functions do with their test for 4.
const char* const kLoadNames[] = {"hv_load8", "hv_load16", "hv_load32", "hv_load64"};
const char* const kStoreNames[] = {"hv_store8", "hv_store16", "hv_store32", "hv_store64"};
const char* const kVectorLoadNames[] = {"hv_vload8", "hv_vload16", "hv_vload32", "hv_vload64"};
// Suffixes for a vreg() expression that select the lowest lane of the stored width. A 4-byte store
// of register 5 reads s->vreg[5].u32[0].
const char* const kLaneViews[] = {".u8[0]", ".u16[0]", ".u32[0]", ".u64[0]"};
// Narrows a 64-bit register expression to the access width. The 8-byte entry is empty because
// nothing has to be cut off.
const char* const kUnsignedCasts[] = {"(uint8_t)", "(uint16_t)", "(uint32_t)", ""};

// Register 31 needs no special case here: it is an ordinary SIMD&FP register, unlike general
// register 31.
std::string vreg(uint32_t r) {
    std::string text;
    put(text, "s->vreg[", r, ']');
    return text;
}

// The C expression of a signed byte offset added to an address expression.
void put_plus_offset(std::string& out, int64_t offset) {
    // A zero offset appends nothing, so an access at the bare base gets no needless addition.
    if (offset > 0) put(out, " + ", Hex{static_cast<uint64_t>(offset)});
    // The magnitude is formed in unsigned arithmetic, which is defined even for the most negative
    // value. An offset of -16 is emitted as a subtraction of hexadecimal 10.
    if (offset < 0) put(out, " - ", Hex{static_cast<uint64_t>(0) - static_cast<uint64_t>(offset)});
}

// With an empty address the result is only the suffix, which is the form put_address_block()
// expects as its increment.
std::string plus_offset(std::string_view address, int64_t offset) {
    std::string text(address);
    put_plus_offset(text, offset);
    return text;
}

}  // namespace

void put_load_to_general(std::string& out, uint32_t rt, uint32_t size_log2, bool sign, bool wide,
                         std::string_view address) {
    // A load into register 31 discards the value, but the access itself can still fault. It is
    // therefore emitted as a touch of the same number of bytes, for example 8 for size_log2 3.
    if (rt == 31) {
        put(out, "hv_touch(", address, ", ", 1u << size_log2, ");\n");
        return;
    }
    std::string value;
    if (sign) {
        // The helper name carries the loaded width and then the result width: a halfword extended
        // to X (size_log2 1, wide) calls hv_load_sext16_64.
        put(value, "hv_load_sext", 8u << size_log2, wide ? "_64(" : "_32(", address, ')');
    } else {
        put(value, kLoadNames[size_log2], '(', address, ')');
    }
    // The helper's C type is the loaded width, already zero-extended as a W write needs.
    put_x_write(out, rt, true, value);
}

void put_store_from_general(std::string& out, uint32_t rt, uint32_t size_log2, std::string_view address) {
    // The register is read at full width and cast down, so only its low bytes reach the helper. A
    // byte store of a register holding 0x1234 passes 0x34.
    put(out, kStoreNames[size_log2], '(', address, ", ", kUnsignedCasts[size_log2], x_read(rt, true), ");\n");
}

void put_load_to_vector(std::string& out, uint32_t rt, uint32_t size_log2, std::string_view address) {
    // The 16-byte helper takes the address first and the register second. The narrower load
    // helpers take them the other way round, so the two calls cannot share one argument list.
    if (size_log2 == 4) {
        put(out, "hv_load128(", address, ", &", vreg(rt), ");\n");
    } else {
        put(out, kVectorLoadNames[size_log2], "(&", vreg(rt), ", ", address, ");\n");
    }
}

void put_store_from_vector(std::string& out, uint32_t rt, uint32_t size_log2, std::string_view address) {
    if (size_log2 == 4) {
        put(out, "hv_store128(", address, ", &", vreg(rt), ");\n");
    } else {
        // Stores below 16 bytes reuse the general-register helpers, because once the lowest lane
        // has been read the value is a plain integer.
        put(out, kStoreNames[size_log2], '(', address, ", ", vreg(rt), kLaneViews[size_log2], ");\n");
    }
}

void put_address_block(Emission& e, std::string_view address, Indexing indexing, std::string_view increment,
                       const std::string& access) {
    const uint32_t rn = field::rn(e.word);
    // Register 31 as a base means the stack pointer, not the zero register, hence Reg31::sp here
    // and wherever a caller builds an address.
    const std::string base = x_read(rn, true, Reg31::sp);
    std::string& out = e.code;
    switch (indexing) {
        case Indexing::offset:
            // The braces keep `a` local, so code emitted for consecutive instructions can declare
            // the name again. The increment is not used in this form.
            put(out, "{\nuint64_t a = ", address, ";\n", access, "}\n");
            break;
        case Indexing::post:
            // The address argument is ignored here: `a` is the unmodified base, and the increment
            // is added only in the write-back. For a load through X1 with post-index 16, the
            // access uses the old X1 and X1 then becomes a + 16.
            put(out, "{\nuint64_t a = ", base, ";\n", access, x_lvalue(rn), " = a", increment, ";\n}\n");
            break;
        case Indexing::pre:
            // The address already includes the offset, so `a` is written back as it stands and the
            // increment is not used.
            put(out, "{\nuint64_t a = ", address, ";\n", access, x_lvalue(rn), " = a;\n}\n");
            break;
    }
}

namespace {

// One register moved at `address` as t describes.
std::string single_access(uint32_t rt, const Transfer& t, std::string_view address) {
    std::string access;
    if (t.kind == Transfer::prefetch) return access;
    if (t.vector) {
        // For a vector transfer the kind is either load or store, as single_transfer() sets
        // nothing else, so a two-way choice is enough.
        if (t.kind == Transfer::load) put_load_to_vector(access, rt, t.size_log2, address);
        else put_store_from_vector(access, rt, t.size_log2, address);
    } else if (t.kind == Transfer::store) {
        put_store_from_general(access, rt, t.size_log2, address);
    } else {
        put_load_to_general(access, rt, t.size_log2, t.kind == Transfer::load_signed, t.wide, address);
    }
    return access;
}

// A single access: without write-back the address expression is used in
// place (one statement), else in a block.
void put_single(Emission& e, const Transfer& t, std::string_view address, Indexing indexing, int64_t offset) {
    const uint32_t rt = field::rt(e.word);
    if (indexing == Indexing::offset) {
        e.code += single_access(rt, t, address);
    } else {
        // The access is built around the name `a` that the block declares, not around the address
        // expression. After a load that overwrites the base register, the write-back thus still
        // works from the old base. The offset is needed only for the post-index suffix.
        put_address_block(e, address, indexing, plus_offset("", offset), single_access(rt, t, "a"));
    }
}

// Single register at base + signed immediate (unscaled, unprivileged) or
// with pre/post-index write-back.
bool single_immediate9(Emission& e, Indexing indexing) {
    Transfer t{};
    if (!single_transfer(e.word, t)) return false;
    // Prefetch has no write-back forms, so its size and opc are unallocated with pre- or
    // post-indexing.
    if (t.kind == Transfer::prefetch && indexing != Indexing::offset) return false;
    // The range is -256 to 255 bytes and, unlike imm12, the value is not scaled by the access
    // size. A field of 0x1F0 gives -16.
    const int64_t offset = sign_extend<9>(field::imm9(e.word));
    // Prefetch is a hint without an architectural result. Returning true with no code added
    // reports a valid instruction that does nothing.
    if (t.kind == Transfer::prefetch) return true;
    const std::string base = x_read(field::rn(e.word), true, Reg31::sp);
    put_single(e, t, plus_offset(base, offset), indexing, offset);
    return true;
}

bool single_unsigned(Emission& e) {
    Transfer t{};
    if (!single_transfer(e.word, t)) return false;
    if (t.kind == Transfer::prefetch) return true;
    // The unsigned immediate counts in units of the access size. A field of 3 means 48 bytes for a
    // Q register (size_log2 4) but 3 bytes for a byte load, so the transfer must be decoded first.
    const int64_t offset = static_cast<int64_t>(uint64_t{field::imm12(e.word)} << t.size_log2);
    const std::string base = x_read(field::rn(e.word), true, Reg31::sp);
    put_single(e, t, plus_offset(base, offset), Indexing::offset, 0);
    return true;
}

bool single_register(Emission& e) {
    Transfer t{};
    if (!single_transfer(e.word, t)) return false;
    if (t.kind == Transfer::prefetch) return true;
    const uint32_t option = field::option(e.word);
    // The shift is either the access size or nothing. For a byte access both cases give 0, and the
    // bit makes no difference.
    const uint32_t amount = shift_bit(e.word) != 0 ? t.size_log2 : 0;
    const uint32_t rm = field::rm(e.word);
    std::string index;
    switch (option) {
        case 2:  // UXTW
            // The index must be 64 bits wide before the shift below. Without the cast, 0x40000000
            // << 3 would be computed in 32 bits and give 0 instead of 0x200000000.
            put(index, "(uint64_t)", x_read(rm, false));
            break;
        case 6:  // SXTW
            put(index, "hv_mem_sxtw(", x_read(rm, false), ')');
            break;
        default:  // LSL (UXTX), SXTX
            // Extending a 64-bit register to 64 bits changes nothing, so the shifted and the
            // sign-extended X forms need the same code.
            index = x_read(rm, true);
            break;
    }
    std::string address;
    put(address, x_read(field::rn(e.word), true, Reg31::sp), " + ");
    // In C, + binds tighter than <<, so without the parentheses the base would be shifted together
    // with the index.
    if (amount != 0) put(address, '(', index, " << ", amount, ')');
    else address += index;
    put_single(e, t, address, Indexing::offset, 0);
    return true;
}

// Pairs: opc selects W/X/LDPSW (general) or S/D/Q (SIMD&FP).
bool pair(Emission& e, Indexing indexing, bool no_allocate) {
    const uint32_t opc = pair_opc(e.word);
    const bool vector = vector_bit(e.word) != 0;
    const bool load = load_bit(e.word) != 0;
    if (opc == 3) return false;
    // For general registers opc 1 is the sign-extending pair load, which reads two 32-bit values
    // into X registers. For SIMD&FP registers the same opc selects D registers.
    const bool sign = !vector && opc == 1;
    // The sign-extending pair exists only as a load, and it has no non-temporal form.
    if (sign && (!load || no_allocate)) return false;
    // Vector opc 0, 1 and 2 give 4, 8 and 16 bytes per register. General opc 2 gives 8, while 0
    // and the sign-extending 1 both give 4.
    const uint32_t size_log2 = vector ? 2 + opc : (opc == 2 ? 3 : 2);
    // The immediate counts registers, not bytes: a field of 0x7E is -2, which is -16 bytes for X
    // registers. It is a multiplication because left-shifting a negative value is undefined before
    // C++20.
    const int64_t offset = sign_extend<7>(field::imm7(e.word)) * (int64_t{1} << size_log2);
    const uint32_t rt = field::rt(e.word);
    const uint32_t rt2 = field::rt2(e.word);
    std::string second;
    put(second, "a + ", 1u << size_log2);

    std::string access;
    if (vector) {
        // The second register is written last, so with Rt == Rt2 it holds the second value, as in qemu.
        if (load) {
            put_load_to_vector(access, rt, size_log2, "a");
            put_load_to_vector(access, rt2, size_log2, second);
        } else {
            put_store_from_vector(access, rt, size_log2, "a");
            put_store_from_vector(access, rt2, size_log2, second);
        }
    } else if (load) {
        // The first register is written last, so with Rt == Rt2 it holds the first value, as in qemu.
        const bool wide = size_log2 == 3 || sign;
        // With Rt 31 there is no first value to hold back, so the load becomes a touch and the
        // second load follows it in address order.
        if (rt == 31) {
            put_load_to_general(access, rt, size_log2, sign, wide, "a");
            put_load_to_general(access, rt2, size_log2, sign, wide, second);
        } else {
            // The first value waits in a local until the second load is done. Memory is still read
            // in address order, and neither destination changes before both reads have been made.
            // The local's type matches the loading helper's result, 64 bits when sign-extending.
            put(access, wide ? "uint64_t" : "uint32_t", " first = ",
                sign ? "hv_load_sext32_64(a)" : (size_log2 == 3 ? "hv_load64(a)" : "hv_load32(a)"), ";\n");
            put_load_to_general(access, rt2, size_log2, sign, wide, second);
            put_x_write(access, rt, true, "first");
        }
    } else {
        put_store_from_general(access, rt, size_log2, "a");
        put_store_from_general(access, rt2, size_log2, second);
    }
    const std::string base = x_read(field::rn(e.word), true, Reg31::sp);
    // Offset and pre-index forms use the summed address, the post-index form only the suffix.
    // Passing both lets one call serve all three.
    put_address_block(e, plus_offset(base, offset), indexing, plus_offset("", offset), access);
    return true;
}

bool literal(Emission& e, bool vector) {
    const uint32_t opc = pair_opc(e.word);
    // The target is known when the code is emitted, so it becomes a constant. The word offset is
    // scaled by 4 before sign extension from 21 bits: imm19 of 0x7FFFF becomes 0x1FFFFC and then
    // -4, the word just before this instruction.
    const uint64_t address = e.pc + static_cast<uint64_t>(sign_extend<21>(uint64_t{field::imm19(e.word)} << 2));
    const uint32_t rt = field::rt(e.word);
    const std::string a = constant64(address);
    if (vector) {
        if (opc == 3) return false;
        // Opc 0, 1 and 2 load 4, 8 and 16 bytes. Opc 3 is unallocated for SIMD&FP registers and
        // was rejected above.
        put_load_to_vector(e.code, rt, 2 + opc, a);
    } else if (opc == 2) {
        // This is the sign-extending form: a 4-byte value widened to an X register.
        put_load_to_general(e.code, rt, 2, true, true, a);
    } else if (opc != 3) {
        // Opc 0 loads 4 bytes and opc 1 loads 8. The remaining opc 3 is prefetch, which emits
        // nothing and still returns true.
        put_load_to_general(e.code, rt, 2 + opc, false, opc == 1, a);
    }
    return true;
}

// The address of the exclusive, ordered and atomic forms: base register only.
std::string base_only(const Emission& e) { return x_read(field::rn(e.word), true, Reg31::sp); }

// The size field alone decides the width: 8 bytes fill an X register, and anything smaller is
// zero-extended. These forms have no offset and no write-back, so no address block is needed.
bool plain_load(Emission& e) {
    const uint32_t size_log2 = field::size(e.word);
    put_load_to_general(e.code, field::rt(e.word), size_log2, false, size_log2 == 3, base_only(e));
    return true;
}

bool plain_store(Emission& e) {
    put_store_from_general(e.code, field::rt(e.word), field::size(e.word), base_only(e));
    return true;
}

// Size 2 with "add" builds hv_atomic_add32(base, (uint32_t)Rs). The whole read-modify-write is one
// helper call, and its arguments are evaluated before the result is assigned, so Rt may be the
// same register as Rs or the base.
bool atomic(Emission& e, const char* operation) {
    const uint32_t size_log2 = field::size(e.word);
    const uint32_t bits_count = 8u << size_log2;
    std::string value;
    put(value, "hv_atomic_", operation, bits_count, '(', base_only(e), ", ", kUnsignedCasts[size_log2],
        x_read(field::rs(e.word), true), ')');
    // These instructions return the old memory value in Rt, so that is what the helper's result
    // stands for here.
    put_x_write(e.code, field::rt(e.word), true, value);
    return true;
}

}  // namespace

// The general-register literal forms can share one call because literal() tells them apart by opc.
// Only the register file has to be passed in.
bool emit_ldr_literal(Emission& e) { return literal(e, false); }
bool emit_ldrsw_literal(Emission& e) { return literal(e, false); }
bool emit_prfm_literal(Emission& e) { return literal(e, false); }
bool emit_ldr_literal_fp(Emission& e) { return literal(e, true); }

// Loads, stores and prefetch all go the same way, since single_transfer() decodes the direction
// and kind again from the instruction word.
bool emit_prfm_unsigned(Emission& e) { return single_unsigned(e); }
bool emit_str_unsigned(Emission& e) { return single_unsigned(e); }
bool emit_ldr_unsigned(Emission& e) { return single_unsigned(e); }
bool emit_ldrs_unsigned(Emission& e) { return single_unsigned(e); }
bool emit_ldst_unsigned_fp(Emission& e) { return single_unsigned(e); }

bool emit_prfum(Emission& e) { return single_immediate9(e, Indexing::offset); }
bool emit_stur(Emission& e) { return single_immediate9(e, Indexing::offset); }
bool emit_ldur(Emission& e) { return single_immediate9(e, Indexing::offset); }
bool emit_ldurs(Emission& e) { return single_immediate9(e, Indexing::offset); }
bool emit_ldst_unscaled_fp(Emission& e) { return single_immediate9(e, Indexing::offset); }

bool emit_str_post(Emission& e) { return single_immediate9(e, Indexing::post); }
bool emit_ldr_post(Emission& e) { return single_immediate9(e, Indexing::post); }
bool emit_ldrs_post(Emission& e) { return single_immediate9(e, Indexing::post); }
bool emit_ldst_post_fp(Emission& e) { return single_immediate9(e, Indexing::post); }

// The unprivileged forms keep their immediate where the unscaled ones do and are emitted as the
// same ordinary accesses.
bool emit_sttr(Emission& e) { return single_immediate9(e, Indexing::offset); }
bool emit_ldtr(Emission& e) { return single_immediate9(e, Indexing::offset); }
bool emit_ldtrs(Emission& e) {
    // Unprivileged forms have no prefetch.
    return field::size(e.word) != 3 && single_immediate9(e, Indexing::offset);
}

bool emit_str_pre(Emission& e) { return single_immediate9(e, Indexing::pre); }
bool emit_ldr_pre(Emission& e) { return single_immediate9(e, Indexing::pre); }
bool emit_ldrs_pre(Emission& e) { return single_immediate9(e, Indexing::pre); }
bool emit_ldst_pre_fp(Emission& e) { return single_immediate9(e, Indexing::pre); }

bool emit_prfm_register(Emission& e) { return single_register(e); }
bool emit_str_register(Emission& e) { return single_register(e); }
bool emit_ldr_register(Emission& e) { return single_register(e); }
bool emit_ldrs_register(Emission& e) { return single_register(e); }
bool emit_ldst_register_fp(Emission& e) { return single_register(e); }

// The non-temporal hint changes nothing in the emitted access. The last argument serves only to
// reject the sign-extending pair.
bool emit_stnp(Emission& e) { return pair(e, Indexing::offset, true); }
bool emit_ldnp(Emission& e) { return pair(e, Indexing::offset, true); }
bool emit_stp_post(Emission& e) { return pair(e, Indexing::post, false); }
bool emit_ldp_post(Emission& e) { return pair(e, Indexing::post, false); }
bool emit_stp_offset(Emission& e) { return pair(e, Indexing::offset, false); }
bool emit_ldp_offset(Emission& e) { return pair(e, Indexing::offset, false); }
bool emit_stp_pre(Emission& e) { return pair(e, Indexing::pre, false); }
bool emit_ldp_pre(Emission& e) { return pair(e, Indexing::pre, false); }
bool emit_ldstnp_fp(Emission& e) { return pair(e, Indexing::offset, true); }
bool emit_ldstp_post_fp(Emission& e) { return pair(e, Indexing::post, false); }
bool emit_ldstp_offset_fp(Emission& e) { return pair(e, Indexing::offset, false); }
bool emit_ldstp_pre_fp(Emission& e) { return pair(e, Indexing::pre, false); }

// LDXR/STXR are host atomics: the load remembers the value it saw, the store
// is a compare-and-swap against it, so guest threads on several host cores
// see one winner as on the hardware.
bool emit_ldxr(Emission& e) {
    const uint32_t size_log2 = field::size(e.word);
    std::string access;
    std::string value;
    // The helper receives s as well as the address because the remembered value has to last until
    // a later store-exclusive, which is emitted as a separate statement.
    put(value, "hv_load_exclusive", 8u << size_log2, "(s, a)");
    put_x_write(access, field::rt(e.word), true, value);
    put_address_block(e, base_only(e), Indexing::offset, {}, access);
    return true;
}

bool emit_ldxp(Emission& e) {
    // Rt is written first, so with Rt == Rt2 it ends with the second value, as in qemu.
    const uint32_t pair_size = field::op(e.word) != 0 ? 3 : 2;
    // The pair form arms the monitor for the address and then uses two ordinary loads. emit_stxp()
    // asks about the same address through hv_exclusive_fail.
    std::string access = "hv_exclusive_arm(s, a);\n";
    std::string second;
    put(second, "a + ", 1u << pair_size);
    put_load_to_general(access, field::rt(e.word), pair_size, false, pair_size == 3, "a");
    put_load_to_general(access, field::rt2(e.word), pair_size, false, pair_size == 3, second);
    put_address_block(e, base_only(e), Indexing::offset, {}, access);
    return true;
}

bool emit_stxr(Emission& e) {
    const uint32_t size_log2 = field::size(e.word);
    std::string access;
    // The status goes into a local first. Rt is read for the store before Rs is written, so if
    // both name one register the old value is what gets stored.
    put(access, "uint32_t fail = hv_store_exclusive", 8u << size_log2, "(s, a, ", kUnsignedCasts[size_log2],
        x_read(field::rt(e.word), true), ");\n");
    put_x_write(access, field::rs(e.word), true, "fail");
    put_address_block(e, base_only(e), Indexing::offset, {}, access);
    return true;
}

bool emit_stxp(Emission& e) {
    const uint32_t pair_size = field::op(e.word) != 0 ? 3 : 2;
    std::string second;
    put(second, "a + ", 1u << pair_size);
    // The monitor is checked before either store, so a failed attempt leaves memory unchanged.
    // Zero means success, as the emitted test shows.
    std::string access = "uint32_t fail = hv_exclusive_fail(s, a);\nif (!fail) {\n";
    put_store_from_general(access, field::rt(e.word), pair_size, "a");
    put_store_from_general(access, field::rt2(e.word), pair_size, second);
    access += "}\n";
    // The status write stands after the closing brace so that Rs is set on both paths.
    put_x_write(access, field::rs(e.word), true, "fail");
    put_address_block(e, base_only(e), Indexing::offset, {}, access);
    return true;
}

bool emit_stllr(Emission& e) { return plain_store(e); }
bool emit_stlr(Emission& e) { return plain_store(e); }
bool emit_ldlar(Emission& e) { return plain_load(e); }
bool emit_ldar(Emission& e) { return plain_load(e); }
bool emit_ldapr(Emission& e) { return plain_load(e); }

bool emit_cas(Emission& e) {
    const uint32_t size_log2 = field::size(e.word);
    const uint32_t rs = field::rs(e.word);
    const char* cast = kUnsignedCasts[size_log2];
    std::string value;
    // Both the expected value (Rs) and the new value (Rt) are cut to the access width. In the byte
    // form an Rs of 0x1FF compares as 0xFF, so stale upper bits cannot spoil the match.
    put(value, "hv_cas", 8u << size_log2, '(', base_only(e), ", ", cast, x_read(rs, true), ", ", cast,
        x_read(field::rt(e.word), true), ')');
    // Rs receives the value found in memory whether or not the swap happened. Guest code compares
    // it with what it expected to learn the outcome.
    put_x_write(e.code, rs, true, value);
    return true;
}

bool emit_casp(Emission& e) {
    const uint32_t rs = field::rs(e.word);
    const uint32_t rt = field::rt(e.word);
    // Each operand is an even register and the one after it, and odd numbers are unallocated. The
    // check also keeps rs + 1 and rt + 1 within 31.
    if ((rs & 1) != 0 || (rt & 1) != 0) return false;
    const bool wide = field::op(e.word) != 0;
    const uint32_t size_log2 = wide ? 3 : 2;
    const char* type = wide ? "uint64_t" : "uint32_t";
    std::string second;
    put(second, "a + ", 1u << size_log2);
    std::string access;
    // Both halves are loaded before the comparison, and the registers are read at the element
    // width, so the 32-bit form ignores the upper halves of the X registers. Both halves must
    // match for anything to be stored.
    put(access, type, " low = ", kLoadNames[size_log2], "(a);\n", type, " high = ", kLoadNames[size_log2], '(', second,
        ");\nif (low == ", x_read(rs, wide), " && high == ", x_read(rs + 1, wide), ") {\n");
    put_store_from_general(access, rt, size_log2, "a");
    put_store_from_general(access, rt + 1, size_log2, second);
    access += "}\n";
    // The loaded values are written after the stores and on both paths. If Rs and Rt are the same
    // pair, the stores have already read the old contents.
    put_x_write(access, rs, true, "low");
    put_x_write(access, rs + 1, true, "high");
    put_address_block(e, base_only(e), Indexing::offset, {}, access);
    return true;
}

bool emit_ldapur(Emission& e) {
    const uint32_t size_log2 = field::size(e.word);
    const uint32_t opc = opc_ls(e.word);
    // Sign extension must widen the value: to X it excludes 8-byte accesses, and to W it excludes
    // 4-byte ones as well.
    if ((opc == 2 && size_log2 == 3) || (opc == 3 && size_log2 >= 2)) return false;
    const int64_t offset = sign_extend<9>(field::imm9(e.word));
    const uint32_t rt = field::rt(e.word);
    const std::string address = plus_offset(base_only(e), offset);
    // Opc 0 stores, 1 zero-extends, 2 sign-extends to X and 3 to W. Size 1 with opc 3 thus loads a
    // signed halfword into a W register.
    if (opc == 0) put_store_from_general(e.code, rt, size_log2, address);
    else if (opc == 1) put_load_to_general(e.code, rt, size_log2, false, size_log2 == 3, address);
    else put_load_to_general(e.code, rt, size_log2, true, opc == 2, address);
    return true;
}

// The string becomes part of a helper name, so it must match the runtime's spelling exactly. The
// byte form of "add" calls hv_atomic_add8.
bool emit_ldadd(Emission& e) { return atomic(e, "add"); }
bool emit_ldclr(Emission& e) { return atomic(e, "clr"); }
bool emit_ldeor(Emission& e) { return atomic(e, "eor"); }
bool emit_ldset(Emission& e) { return atomic(e, "set"); }
bool emit_ldsmax(Emission& e) { return atomic(e, "smax"); }
bool emit_ldsmin(Emission& e) { return atomic(e, "smin"); }
bool emit_ldumax(Emission& e) { return atomic(e, "umax"); }
bool emit_ldumin(Emission& e) { return atomic(e, "umin"); }
bool emit_swp(Emission& e) { return atomic(e, "swp"); }

}  // namespace tw::a64

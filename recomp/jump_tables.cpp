#include "recomp/jump_tables.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <queue>

#include "a64/fields.h"

namespace tw::recomp {
namespace {

namespace field = a64::field;
using a64::bits;

// Entries read from a table whose index has no bound in sight, at most.
constexpr uint64_t kUnboundedEntries = 1024;
// A bound larger than this is no jump table.
constexpr uint64_t kMostEntries = 65536;
// Evaluations of one block before the analysis stops refining it.
constexpr uint32_t kVisitsPerBlock = 16;
// Blocks before an open BR the first, local fixed point covers: most tables
// have their bound, address and entry within a few blocks.
constexpr size_t kNearBlocks = 4;
// A body with more blocks gets only the local fixed point (memory and time).
constexpr size_t kMostBlocks = 1u << 16;
// Sentinel register number for the stack pointer in `State::regs`.
constexpr uint32_t kSp = 31;

struct Value {
    enum Kind : uint8_t { unknown, constant, stack, indexed, entry, target } kind = unknown;
    bool foreign = false;    // unknown: from memory, a call or the caller (a tail call or return target)
    bool is_signed = false;  // entry
    uint8_t size = 0;        // entry: bytes of an entry
    uint8_t shift = 0;       // entry, target: the entry is shifted left by this
    uint32_t stride = 0;     // indexed, entry, target: bytes between entries
    uint32_t count = 0;      // unknown: largest value + 1 (0: no bound); others: entries (0: no bound)
    uint64_t a = 0;          // constant; stack offset from the entry SP; table address; unknown: identity (0: none)
    uint64_t base = 0;       // target: what the shifted entry is added to

    bool operator==(const Value& o) const {
        return kind == o.kind && foreign == o.foreign && is_signed == o.is_signed && size == o.size &&
               shift == o.shift && stride == o.stride && count == o.count && a == o.a && base == o.base;
    }
    bool operator!=(const Value& o) const { return !(*this == o); }

    static Value constant_of(uint64_t value) {
        Value v;
        v.kind = constant;
        v.a = value;
        return v;
    }
    static Value stack_at(uint64_t offset) {
        Value v;
        v.kind = stack;
        v.a = offset;
        return v;
    }
    static Value fresh(uint64_t identity, bool foreign = false) {
        Value v;
        v.a = identity;
        v.foreign = foreign;
        return v;
    }
};

// The identity of the value an instruction writes to a register.
uint64_t identity(uint64_t address, uint32_t reg) { return address << 5 | reg; }

uint32_t merge_bound(uint32_t x, uint32_t y) { return x && y ? std::max(x, y) : 0; }

Value join(const Value& x, const Value& y) {
    if (x == y) return x;
    if (x.kind == y.kind && x.kind != Value::unknown && x.kind != Value::constant && x.kind != Value::stack) {
        Value same = x;
        same.count = y.count;
        if (same == y) {
            same.count = merge_bound(x.count, y.count);
            return same;
        }
    }
    Value result;
    if (x.kind == Value::unknown && y.kind == Value::unknown) {
        result.a = x.a == y.a ? x.a : 0;
        result.count = merge_bound(x.count, y.count);
        result.foreign = x.foreign && y.foreign;
    }
    return result;
}

// What a compare left in the flags: an unknown value against a constant.
struct Flags {
    bool valid = false;
    uint64_t identity = 0;
    uint64_t immediate = 0;
    bool operator==(const Flags& o) const { return valid == o.valid && identity == o.identity && immediate == o.immediate; }
};

struct State {
    bool reached = false;
    Value regs[32];
    std::map<int64_t, Value> slots;  // 8-byte stack slots by offset from the entry SP
    Flags flags;
};

bool join_into(State& into, const State& from) {
    if (!from.reached) return false;
    if (!into.reached) {
        into = from;
        return true;
    }
    bool changed = false;
    for (uint32_t r = 0; r < 32; ++r) {
        const Value joined = join(into.regs[r], from.regs[r]);
        if (joined != into.regs[r]) {
            into.regs[r] = joined;
            changed = true;
        }
    }
    // A slot no path wrote holds nothing a correct program reads as a table
    // address, so a slot written on one path only keeps that path's value.
    for (const auto& [offset, value] : from.slots) {
        const auto [it, inserted] = into.slots.emplace(offset, value);
        if (inserted) {
            changed = true;
            continue;
        }
        const Value joined = join(it->second, value);
        if (joined != it->second) {
            it->second = joined;
            changed = true;
        }
    }
    if (!(into.flags == from.flags) && into.flags.valid) {
        into.flags = {};
        changed = true;
    }
    return changed;
}

// Narrows every copy of the compared value to at most `largest`.
void bound_value(State& state, uint64_t value_identity, uint64_t largest) {
    if (largest + 1 > kMostEntries) return;
    const auto narrow = [&](Value& v) {
        if (v.kind != Value::unknown || v.a != value_identity) return;
        const auto count = static_cast<uint32_t>(largest + 1);
        v.count = v.count ? std::min(v.count, count) : count;
    };
    for (auto& reg : state.regs) narrow(reg);
    for (auto& slot : state.slots) narrow(slot.second);
}

// Applies what a B.cond teaches about the compared value on one of its edges.
void refine(State& state, uint32_t word, bool taken) {
    if ((word & 0xFF000010) != 0x54000000 || !state.flags.valid) return;
    const uint32_t condition = field::branch_cond(word);
    const uint64_t imm = state.flags.immediate;
    const uint64_t id = state.flags.identity;
    if ((condition == 8 && !taken) || (condition == 9 && taken)) bound_value(state, id, imm);  // not HI / LS
    if (((condition == 2 && !taken) || (condition == 3 && taken)) && imm > 0) {
        bound_value(state, id, imm - 1);  // not HS / LO
    }
}

class Evaluator {
public:
    // Applies one instruction (not its control flow) to the state.
    void step(State& state, uint32_t w, uint64_t address, bool is_call) const {
        // Branches keep the flags for the B.cond that ends the block; anything
        // else may set them.
        if (bits<28, 26>(w) != 5 || is_call) state.flags = {};
        if (is_call) {
            for (uint32_t r = 0; r <= 18; ++r) state.regs[r] = Value::fresh(identity(address, r), true);
            state.regs[30] = Value::fresh(identity(address, 30), true);
            return;
        }
        if ((w & 0x9F000000) == 0x10000000 || (w & 0x9F000000) == 0x90000000) {  // ADR, ADRP
            const uint64_t imm = static_cast<uint64_t>(a64::sign_extend<21>(field::immhi(w) << 2 | field::immlo(w)));
            const uint64_t value = (w >> 31) ? (address & ~uint64_t{0xFFF}) + (imm << 12) : address + imm;
            write(state, field::rd(w), Value::constant_of(value), false);
            return;
        }
        if ((w & 0x1F800000) == 0x11000000) {  // ADD, ADDS, SUB, SUBS (immediate)
            add_sub_immediate(state, w, address);
            return;
        }
        if ((w & 0x1F800000) == 0x12000000) {  // AND, ORR, EOR, ANDS (immediate)
            logical_immediate(state, w, address);
            return;
        }
        if ((w & 0x1F800000) == 0x12800000) {  // MOVN, MOVZ, MOVK
            move_wide(state, w, address);
            return;
        }
        if ((w & 0x1F800000) == 0x13000000) {  // SBFM, BFM, UBFM
            bitfield(state, w, address);
            return;
        }
        if ((w & 0x1F000000) == 0x0A000000) {  // logical (shifted register)
            const bool sf = field::sf(w);
            if ((w & 0x7FE0FFE0) == 0x2A0003E0) {  // MOV Rd, Rm
                Value v = read(state, field::rm(w));
                if (!sf) v = narrow32(v, identity(address, field::rd(w)));
                write(state, field::rd(w), v, false);
                return;
            }
            write(state, field::rd(w), Value::fresh(identity(address, field::rd(w))), false);
            return;
        }
        if ((w & 0x1F200000) == 0x0B000000) {  // ADD, SUB (shifted register)
            add_sub_shifted(state, w, address);
            return;
        }
        if ((w & 0x1FE00000) == 0x0B200000) {  // ADD, SUB (extended register)
            add_sub_extended(state, w, address);
            return;
        }
        if ((w & 0x3B000000) == 0x39000000 || (w & 0x3B200000) == 0x38000000 || (w & 0x3B200C00) == 0x38200800) {
            load_store(state, w, address);
            return;
        }
        if ((w & 0x3A000000) == 0x28000000) {
            load_store_pair(state, w, address);
            return;
        }
        other(state, w, address);
    }

private:
    static Value read(const State& state, uint32_t reg) { return reg == 31 ? Value::constant_of(0) : state.regs[reg]; }
    static Value read_sp(const State& state, uint32_t reg) { return state.regs[reg]; }
    static void write(State& state, uint32_t reg, const Value& value, bool sp) {
        if (reg == 31 && !sp) return;
        state.regs[reg] = value;
    }
    // A value as a W register holds it.
    static Value narrow32(const Value& v, uint64_t id) {
        if (v.kind == Value::constant) return Value::constant_of(v.a & 0xFFFFFFFF);
        if (v.kind == Value::unknown || v.kind == Value::entry) return v;
        return Value::fresh(id);
    }

    void add_sub_immediate(State& state, uint32_t w, uint64_t address) const {
        const bool sf = field::sf(w), sub = field::op(w), sets_flags = field::s(w);
        const uint64_t imm = uint64_t{field::imm12(w)} << (field::sh(w) * 12);
        const Value in = read_sp(state, field::rn(w));
        if (sets_flags && sub && in.kind == Value::unknown) {
            // CMP/SUBS against an immediate: the flags name the value compared.
            Value& source = state.regs[field::rn(w)];
            if (source.a == 0) source.a = identity(address, field::rn(w));
            state.flags = {true, source.a, imm};
        }
        Value out = Value::fresh(identity(address, field::rd(w)));
        if (in.kind == Value::constant) {
            out = Value::constant_of(sub ? in.a - imm : in.a + imm);
            if (!sf) out.a &= 0xFFFFFFFF;
        } else if (in.kind == Value::stack && sf) {
            out = Value::stack_at(sub ? in.a - imm : in.a + imm);
        } else if (in.kind == Value::indexed && sf && !sub) {
            out = in;
            out.a += imm;
        } else if (in.kind == Value::unknown && imm == 0 && !sets_flags) {
            out = in;  // MOV to or from SP
        }
        write(state, field::rd(w), out, !sets_flags);
    }

    void logical_immediate(State& state, uint32_t w, uint64_t address) const {
        const bool sf = field::sf(w);
        const uint32_t opc = bits<30, 29>(w);
        const uint32_t rd = field::rd(w);
        Value out = Value::fresh(identity(address, rd));
        // AND with a mask of the low bits bounds an index.
        if ((opc == 0 || opc == 3) && field::immr(w) == 0) {
            const uint32_t imms = field::imms(w);
            uint32_t ones = 0;
            if (sf && field::n(w)) ones = imms + 1;
            else if (!field::n(w) && (imms & 0x20) == 0) ones = imms + 1;
            if (ones > 0 && ones <= 16) out.count = 1u << ones;
        }
        write(state, rd, out, opc != 3);
    }

    void move_wide(State& state, uint32_t w, uint64_t address) const {
        const uint32_t opc = bits<30, 29>(w);
        const uint32_t rd = field::rd(w);
        const uint64_t imm = uint64_t{field::imm16(w)} << (field::hw(w) * 16);
        const uint64_t mask = field::sf(w) ? ~uint64_t{0} : 0xFFFFFFFF;
        Value out = Value::fresh(identity(address, rd));
        if (opc == 2) out = Value::constant_of(imm);
        else if (opc == 0) out = Value::constant_of(~imm & mask);
        else if (opc == 3 && read(state, rd).kind == Value::constant) {
            const uint64_t keep = ~(uint64_t{0xFFFF} << (field::hw(w) * 16));
            out = Value::constant_of(((read(state, rd).a & keep) | imm) & mask);
        }
        write(state, rd, out, false);
    }

    void bitfield(State& state, uint32_t w, uint64_t address) const {
        const uint32_t opc = bits<30, 29>(w);
        const uint32_t width = field::sf(w) ? 64 : 32;
        const uint32_t immr = field::immr(w), imms = field::imms(w);
        const uint32_t rd = field::rd(w);
        const Value in = read(state, field::rn(w));
        Value out = Value::fresh(identity(address, rd));
        if (opc == 2 && imms + 1 == immr && in.kind == Value::entry) {  // LSL #k
            out = in;
            out.shift = static_cast<uint8_t>(in.shift + width - immr);
        } else if (opc != 1 && immr == 0 && (imms == 7 || imms == 15 || imms == 31) && in.kind == Value::entry &&
                   in.shift == 0) {
            // UXTB/UXTH, SXTB/SXTH/SXTW of an entry: its width and signedness.
            out = in;
            const auto bytes = static_cast<uint8_t>((imms + 1) / 8);
            if (bytes <= in.size) {
                out.size = bytes;
                out.is_signed = opc == 0;
            }
        } else if (opc == 2 && imms >= immr && imms - immr < 16 && in.kind == Value::unknown) {
            out.count = 1u << (imms - immr + 1);  // UBFX, UXTB, UXTH: a bounded field
        }
        write(state, rd, out, false);
    }

    void add_sub_shifted(State& state, uint32_t w, uint64_t address) const {
        const bool sf = field::sf(w), sub = field::op(w), sets_flags = field::s(w);
        const uint32_t rd = field::rd(w);
        const Value left = read(state, field::rn(w));
        const Value right = read(state, field::rm(w));
        const uint32_t amount = field::imm6(w);
        const bool lsl = field::shift(w) == 0;
        if (sets_flags && sub && left.kind == Value::unknown && right.kind == Value::constant && lsl && amount == 0) {
            Value& source = state.regs[field::rn(w)];
            if (source.a == 0) source.a = identity(address, field::rn(w));
            state.flags = {true, source.a, right.a};
        }
        Value out = Value::fresh(identity(address, rd));
        if (sf && !sub && lsl && !sets_flags) out = add(left, right, amount, 8, false, address, rd);
        write(state, rd, out, false);
    }

    void add_sub_extended(State& state, uint32_t w, uint64_t address) const {
        const bool sf = field::sf(w), sub = field::op(w), sets_flags = field::s(w);
        const uint32_t rd = field::rd(w);
        const uint32_t option = field::option(w);
        const Value left = read_sp(state, field::rn(w));
        Value out = Value::fresh(identity(address, rd));
        if (sf && !sub && !sets_flags && field::imm3(w) <= 4) {
            const uint32_t bytes = 1u << (option & 3);
            out = add(left, read(state, field::rm(w)), field::imm3(w), bytes, option >= 4, address, rd);
        }
        write(state, rd, out, !sets_flags);
    }

    // left + (right extended from `bytes` and shifted by `amount`).
    static Value add(const Value& left, const Value& right, uint32_t amount, uint32_t bytes, bool extend_signed,
                     uint64_t address, uint32_t rd) {
        if (left.kind == Value::constant && right.kind == Value::entry) {
            Value out = right;
            out.kind = Value::target;
            out.base = left.a;
            out.shift = static_cast<uint8_t>(right.shift + amount);
            if (bytes <= right.size) {
                out.size = static_cast<uint8_t>(bytes);
                out.is_signed = extend_signed;
            }
            return out;
        }
        if (left.kind == Value::entry && right.kind == Value::constant && amount == 0 && bytes == 8) {
            Value out = left;
            out.kind = Value::target;
            out.base = right.a;
            return out;
        }
        if (left.kind == Value::constant && right.kind == Value::unknown && amount <= 3) {
            Value out;
            out.kind = Value::indexed;
            out.a = left.a;
            out.stride = 1u << amount;
            out.count = right.count;
            return out;
        }
        if (left.kind == Value::unknown && right.kind == Value::constant && amount == 0 && bytes == 8) {
            Value out;
            out.kind = Value::indexed;
            out.a = right.a;
            out.stride = 1;
            out.count = left.count;
            return out;
        }
        if (left.kind == Value::constant && right.kind == Value::constant && bytes == 8) {
            return Value::constant_of(left.a + (right.a << amount));
        }
        return Value::fresh(identity(address, rd));
    }

    // A table entry read at `index` from `table`.
    static Value entry_of(uint64_t table, uint32_t stride, uint32_t count, uint32_t size, bool is_signed) {
        Value out;
        out.kind = Value::entry;
        out.a = table;
        out.stride = stride;
        out.count = count;
        out.size = static_cast<uint8_t>(size);
        out.is_signed = is_signed;
        return out;
    }

    static void forget_slots(State& state, int64_t offset, uint32_t bytes) {
        auto it = state.slots.lower_bound(offset - 7);
        while (it != state.slots.end() && it->first < offset + static_cast<int64_t>(bytes)) it = state.slots.erase(it);
    }

    static void store(State& state, const Value& base, int64_t offset, uint32_t bytes, const Value* value) {
        if (base.kind != Value::stack) return;
        const int64_t at = static_cast<int64_t>(base.a) + offset;
        forget_slots(state, at, bytes);
        // What overwrites a slot other than whole is unknown there, not unwritten.
        state.slots[at] = value && bytes == 8 ? *value : Value{};
    }

    Value load(const State& state, const Value& base, int64_t offset, uint32_t bytes, bool is_signed, uint64_t id) const {
        if (base.kind == Value::stack) {
            const auto slot = state.slots.find(static_cast<int64_t>(base.a) + offset);
            if (slot != state.slots.end() && bytes == 8) return slot->second;
            return Value::fresh(id, true);
        }
        if (base.kind == Value::indexed) {
            return entry_of(base.a + static_cast<uint64_t>(offset), base.stride, base.count, bytes, is_signed);
        }
        return Value::fresh(id, true);
    }

    void load_store(State& state, uint32_t w, uint64_t address) const {
        const uint32_t size = field::size(w);
        const uint32_t opc = bits<23, 22>(w);
        const bool vector = bits<26, 26>(w);
        const uint32_t rt = field::rt(w), rn = field::rn(w);
        uint32_t bytes = 1u << size;
        if (vector && opc >= 2) bytes = 16;  // Q registers
        const bool is_load = opc != 0 && !(vector && opc == 2);
        const bool is_signed = !vector && opc >= 2;
        if (!vector && size == 3 && opc == 2) return;  // PRFM
        if (!vector && size == 2 && opc == 3) return;  // unallocated
        const Value base = read_sp(state, rn);
        const uint64_t id = identity(address, rt);
        if ((w & 0x3B200C00) == 0x38200800) {  // register offset
            if (vector || !is_load) return;  // no stack slot through an index
            const Value index = read(state, field::rm(w));
            Value out = Value::fresh(id, true);
            const uint32_t option = field::option(w);
            const uint32_t shift = bits<12, 12>(w) ? size : 0;
            if (base.kind == Value::constant && index.kind == Value::unknown && (option & 2)) {
                out = entry_of(base.a, 1u << shift, index.count, bytes, is_signed);
            }
            write(state, rt, out, false);
            return;
        }
        int64_t offset = 0;
        bool writeback = false, post = false;
        if ((w & 0x3B000000) == 0x39000000) {
            offset = static_cast<int64_t>(uint64_t{field::imm12(w)} * (vector && opc >= 2 ? 16 : bytes));
        } else {
            offset = a64::sign_extend<9>(field::imm9(w));
            const uint32_t mode = bits<11, 10>(w);
            writeback = mode == 1 || mode == 3;
            post = mode == 1;
        }
        const int64_t at = post ? 0 : offset;
        if (is_load) {
            if (!vector) write(state, rt, load(state, base, at, bytes, is_signed, id), false);
        } else {
            const Value value = vector ? Value{} : read(state, rt);
            store(state, base, at, bytes, vector ? nullptr : &value);
        }
        if (writeback) {
            Value moved = Value::fresh(identity(address, rn));
            if (base.kind == Value::stack) moved = Value::stack_at(base.a + static_cast<uint64_t>(offset));
            write(state, rn, moved, true);
        }
    }

    void load_store_pair(State& state, uint32_t w, uint64_t address) const {
        const uint32_t opc = field::opc(w);
        const bool vector = bits<26, 26>(w);
        const bool is_load = bits<22, 22>(w);
        const uint32_t mode = bits<24, 23>(w);  // 0 no-allocate, 1 post, 2 offset, 3 pre
        const uint32_t rt = field::rt(w), rt2 = field::rt2(w), rn = field::rn(w);
        const uint32_t bytes = vector ? 4u << opc : (opc == 2 ? 8 : 4);
        const int64_t offset = a64::sign_extend<7>(field::imm7(w)) * static_cast<int64_t>(bytes);
        const Value base = read_sp(state, rn);
        const int64_t at = mode == 1 ? 0 : offset;
        if (is_load) {
            if (!vector) {
                const bool is_signed = opc == 1;
                write(state, rt, load(state, base, at, bytes, is_signed, identity(address, rt)), false);
                write(state, rt2, load(state, base, at + bytes, bytes, is_signed, identity(address, rt2)), false);
            }
        } else {
            const Value first = vector ? Value{} : read(state, rt);
            const Value second = vector ? Value{} : read(state, rt2);
            store(state, base, at, bytes, vector ? nullptr : &first);
            store(state, base, at + bytes, bytes, vector ? nullptr : &second);
        }
        if (mode == 1 || mode == 3) {
            Value moved = Value::fresh(identity(address, rn));
            if (base.kind == Value::stack) moved = Value::stack_at(base.a + static_cast<uint64_t>(offset));
            write(state, rn, moved, true);
        }
    }

    // Instructions the analysis does not follow: whatever general register
    // they write becomes unknown.
    void other(State& state, uint32_t w, uint64_t address) const {
        const auto clobber = [&](uint32_t reg, bool foreign = false) {
            if (reg != 31) state.regs[reg] = Value::fresh(identity(address, reg), foreign);
        };
        const uint32_t op0 = bits<28, 25>(w);
        if ((op0 & 0xE) == 0x8 || (op0 & 0x7) == 0x5) {  // data processing (immediate, register)
            clobber(field::rd(w));
            return;
        }
        if ((op0 & 0x7) == 0x7) {  // SIMD and floating point: only moves to general registers
            if ((w & 0x5F20FC00) == 0x1E200000 || (w & 0x5F200000) == 0x1E000000 ||
                (w & 0xBFE0FC00) == 0x0E003C00 || (w & 0xBFE0FC00) == 0x0E002C00) {
                clobber(field::rd(w));
            }
            return;
        }
        if ((op0 & 0x5) == 0x4) {  // loads and stores not followed above
            const bool vector = bits<26, 26>(w);
            if ((w & 0x3F000000) == 0x08000000) {  // exclusive, ordered, compare-and-swap
                if (bits<22, 22>(w)) {
                    clobber(field::rt(w), true);
                    if (bits<21, 21>(w)) clobber(field::rt2(w), true);
                }
                clobber(field::rs(w), true);
                return;
            }
            if ((w & 0x3B000000) == 0x18000000) {  // LDR (literal)
                if (!vector) clobber(field::rt(w), true);
                return;
            }
            if ((w & 0x3B200C00) == 0x38200000 && !vector) {  // atomic memory operations
                clobber(field::rt(w), true);
                return;
            }
            if ((w & 0xBE000000) == 0x0C000000 && bits<23, 23>(w)) {  // SIMD structures with write-back
                clobber(field::rn(w));
                if (field::rn(w) == 31) state.regs[kSp] = Value::fresh(identity(address, kSp));
                return;
            }
            if (!vector) clobber(field::rt(w), true);  // anything else may load
            return;
        }
        // Branches, exceptions, system.
        if ((w & 0xFFE0001F) == 0xD4000001) clobber(0, true);               // SVC
        if ((w & 0xFFF00000) == 0xD5300000) clobber(field::rt(w), true);    // MRS
        if ((w & 0xFFF80000) == 0xD5280000) clobber(field::rt(w), true);    // SYSL
    }
};

// What the value a BR jumps to says about its targets.
BranchAnswer classify(const ModuleImage& image, const State& state, uint32_t branch, const FunctionExtent* extent) {
    BranchAnswer answer;
    const Value v = state.regs[field::rn(branch)];
    if (v.kind == Value::unknown) {
        // A pointer from outside, or any target once the frame is gone (the
        // stack back at entry level, or replaced as longjmp does): a tail
        // call or a return into another frame, which the run-time lookup serves.
        const Value& sp = state.regs[kSp];
        const bool frame_gone = sp.kind == Value::unknown || (sp.kind == Value::stack && sp.a == 0);
        if (v.foreign || frame_gone) answer.kind = BranchAnswer::leaves;
        return answer;
    }
    if (v.kind == Value::constant) {
        if (image.word(v.a)) answer = {BranchAnswer::table, {v.a}, true};
        return answer;
    }
    const bool absolute = v.kind == Value::entry && v.size == 8 && v.shift == 0;
    if (v.kind != Value::target && !absolute) return answer;
    const bool bounded = v.count != 0;
    // An unbounded 8-byte entry is a pointer from a table in memory (a
    // function pointer array): the run-time lookup serves it.
    if (absolute && !bounded) answer.kind = BranchAnswer::leaves;
    if (!bounded && !extent) return answer;
    const uint64_t count = bounded ? v.count : kUnboundedEntries;
    std::vector<uint64_t> targets;
    for (uint64_t index = 0; index < count; ++index) {
        uint8_t bytes[8] = {};
        if (!image.read(v.a + index * v.stride, bytes, v.size)) {
            if (bounded) return answer;
            break;
        }
        uint64_t raw = 0;
        for (uint32_t byte = v.size; byte-- > 0;) raw = raw << 8 | bytes[byte];
        if (v.is_signed && v.size < 8) {
            const unsigned unused = 64 - v.size * 8;
            raw = static_cast<uint64_t>(static_cast<int64_t>(raw << unused) >> unused);
        }
        uint64_t target = absolute ? raw : v.base + (raw << v.shift);
        // An absolute entry a position-independent module's relocation fills in holds the link-time address.
        if (absolute && !image.word(target) && image.word(target + image.load_bias)) target += image.load_bias;
        if (!bounded && (target < extent->begin || target >= extent->end)) break;
        if (!image.word(target)) {
            if (bounded) return answer;
            break;
        }
        targets.push_back(target);
    }
    if (targets.empty()) return answer;
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    return {BranchAnswer::table, std::move(targets), bounded};
}

}  // namespace

std::unordered_map<uint64_t, BranchAnswer> analyse_branches(const ModuleImage& image, const FunctionGraph& graph,
                                                            const FunctionExtent* extent) {
    std::unordered_map<uint64_t, BranchAnswer> answers;
    const auto& code = graph.instructions;
    const size_t n = code.size();
    if (n == 0) return answers;
    const auto index_of = [&code](uint64_t address) -> size_t {
        const auto it = std::lower_bound(code.begin(), code.end(), address);
        return it != code.end() && *it == address ? static_cast<size_t>(it - code.begin()) : SIZE_MAX;
    };
    const auto flow_of = [&graph](uint64_t address) -> const FlowEdge* {
        const auto it = graph.flow.find(address);
        return it == graph.flow.end() ? nullptr : &it->second;
    };

    // Blocks: runs of consecutive instructions entered only at their first.
    std::vector<char> leader(n, 0);
    const auto mark = [&](uint64_t address) {
        const size_t at = index_of(address);
        if (at != SIZE_MAX) leader[at] = 1;
    };
    mark(graph.start);
    for (uint64_t entry : graph.entries) mark(entry);
    for (size_t i = 0; i < n; ++i) {
        if (i == 0 || code[i] != code[i - 1] + 4) leader[i] = 1;
        const FlowEdge* edge = flow_of(code[i]);
        if (!edge) continue;
        if (edge->kind != FlowEdge::call && i + 1 < n) leader[i + 1] = 1;
        if (edge->has_target) mark(edge->target);
    }
    for (const auto& [branch, targets] : graph.tables) {
        for (uint64_t target : targets) mark(target);
    }
    std::vector<size_t> block_begin;
    std::vector<uint32_t> block_at(n, UINT32_MAX);
    for (size_t i = 0; i < n; ++i) {
        if (!leader[i]) continue;
        block_at[i] = static_cast<uint32_t>(block_begin.size());
        block_begin.push_back(i);
    }
    const size_t block_count = block_begin.size();
    const auto block_end = [&](size_t b) { return b + 1 < block_count ? block_begin[b + 1] : n; };
    const auto block_of = [&](uint64_t address) -> uint32_t {
        const size_t at = index_of(address);
        return at == SIZE_MAX ? UINT32_MAX : block_at[at];
    };

    // The words, and which are calls, by instruction index.
    std::vector<uint32_t> words(n);
    std::vector<char> calls(n, 0);
    for (size_t i = 0; i < n; ++i) {
        words[i] = *image.word(code[i]);
        const FlowEdge* edge = flow_of(code[i]);
        calls[i] = edge && edge->kind == FlowEdge::call;
    }
    // Edges of each block: the branch target, the fallthrough, table targets.
    struct Successors {
        uint32_t taken = UINT32_MAX;
        uint32_t next = UINT32_MAX;
        std::vector<uint32_t> table;
    };
    std::vector<Successors> successors(block_count);
    std::vector<std::vector<uint32_t>> predecessors(block_count);
    std::vector<char> wanted(block_count, 0);  // ends in a BR without known targets
    for (size_t b = 0; b < block_count; ++b) {
        const size_t end = block_end(b);
        const uint64_t last = code[end - 1];
        const FlowEdge* edge = flow_of(last);
        Successors& out = successors[b];
        if (edge && (edge->kind == FlowEdge::jump || edge->kind == FlowEdge::conditional) && edge->has_target) {
            out.taken = block_of(edge->target);
        }
        if (edge && edge->kind == FlowEdge::branch_register) {
            const auto table = graph.tables.find(last);
            if (table == graph.tables.end()) wanted[b] = 1;
            else for (uint64_t target : table->second) out.table.push_back(block_of(target));
        }
        const bool falls = !edge || edge->kind == FlowEdge::call || edge->kind == FlowEdge::conditional;
        if (falls && end < n && code[end] == last + 4) out.next = block_at[end];
        for (uint32_t to : {out.taken, out.next}) {
            if (to != UINT32_MAX) predecessors[to].push_back(static_cast<uint32_t>(b));
        }
        for (uint32_t to : out.table) {
            if (to != UINT32_MAX) predecessors[to].push_back(static_cast<uint32_t>(b));
        }
    }
    const Evaluator evaluator;
    const auto run_block = [&](size_t b, State& state, size_t stop) {
        for (size_t i = block_begin[b]; i < stop; ++i) evaluator.step(state, words[i], code[i], calls[i]);
    };
    std::vector<char> open = wanted;
    // One fixed point over the blocks at most `depth` blocks before an open
    // BR. Short of the whole function, blocks entered from outside that
    // region start with nothing known, and only answers that need no more
    // (a bounded table, a pointer loaded inside the region) are kept.
    const auto solve = [&](size_t depth) {
        const bool whole = depth == SIZE_MAX;
        std::vector<uint32_t> distance(block_count, UINT32_MAX);
        std::vector<uint32_t> stack;
        for (uint32_t b = 0; b < block_count; ++b) {
            if (!open[b]) continue;
            distance[b] = 0;
            stack.push_back(b);
        }
        for (size_t head = 0; head < stack.size(); ++head) {  // breadth first: distances are shortest
            const uint32_t b = stack[head];
            if (distance[b] >= depth) continue;
            for (uint32_t from : predecessors[b]) {
                if (distance[from] != UINT32_MAX) continue;
                distance[from] = distance[b] + 1;
                stack.push_back(from);
            }
        }
        const auto relevant = [&](uint32_t b) { return b != UINT32_MAX && distance[b] != UINT32_MAX; };

        if (whole && block_count > kMostBlocks) return;
        // States only for blocks evaluated: a region may be small in a huge body.
        std::vector<std::unique_ptr<State>> in(block_count);
        std::vector<uint32_t> visits(block_count, 0);
        std::vector<char> queued(block_count, 0);
        // Lowest block first: mostly the order of the code, so a block tends to
        // be evaluated after its predecessors.
        std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>> work;
        const auto push = [&](uint32_t b, const State& state) {
            if (!relevant(b)) return;
            if (!in[b]) in[b] = std::make_unique<State>();
            if (join_into(*in[b], state) && !queued[b]) {
                queued[b] = 1;
                work.push(b);
            }
        };
        State entry;
        entry.reached = true;
        for (uint32_t r = 0; r < 31; ++r) entry.regs[r] = Value::fresh(r + 1, true);
        entry.regs[kSp] = Value::stack_at(0);
        push(block_of(graph.start), entry);
        // A landing pad is entered from the unwinder, a region's border from
        // blocks not evaluated: nothing is known there.
        State top;
        top.reached = true;
        for (uint32_t r = 0; r < 32; ++r) top.regs[r] = Value::fresh(0, whole && r != kSp);
        for (uint64_t address : graph.entries) push(block_of(address), top);
        if (!whole) {
            for (uint32_t b : stack) {
                for (uint32_t from : predecessors[b]) {
                    if (!relevant(from)) {
                        push(b, top);
                        break;
                    }
                }
            }
        }
        while (!work.empty()) {
            const uint32_t b = work.top();
            work.pop();
            queued[b] = 0;
            if (++visits[b] > kVisitsPerBlock) continue;
            State state = *in[b];
            const size_t end = block_end(b);
            run_block(b, state, end);
            const uint32_t word = words[end - 1];
            const Successors& out = successors[b];
            if (relevant(out.taken)) {
                State taken = state;
                refine(taken, word, true);
                push(out.taken, taken);
            }
            for (uint32_t to : out.table) push(to, state);
            if (out.next != UINT32_MAX) {
                refine(state, word, false);
                push(out.next, state);
            }
        }
        // Each open BR's target as the fixed point leaves it.
        for (uint32_t b = 0; b < block_count; ++b) {
            if (!open[b] || !in[b] || !in[b]->reached) continue;
            const size_t end = block_end(b);
            State state = *in[b];
            run_block(b, state, end - 1);
            BranchAnswer answer = classify(image, state, words[end - 1], extent);
            if (!whole && !(answer.kind == BranchAnswer::table && answer.bounded) &&
                !(answer.kind == BranchAnswer::leaves && state.regs[field::rn(words[end - 1])].foreign)) {
                continue;
            }
            answers[code[end - 1]] = std::move(answer);
            open[b] = 0;
        }
    };
    solve(kNearBlocks);
    if (std::find(open.begin(), open.end(), 1) != open.end()) solve(SIZE_MAX);
    for (uint32_t b = 0; b < block_count; ++b) {
        if (open[b]) answers[code[block_end(b) - 1]];  // never reached: unknown
    }
    return answers;
}

}  // namespace tw::recomp

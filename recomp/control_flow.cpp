#include "recomp/control_flow.h"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace tw::recomp {
namespace {

// Instruction patterns the analysis reads itself (the emitters are for C):
// address formation, table loads and adds, and the bounds check.
namespace pattern {

constexpr uint32_t rd(uint32_t word) { return word & 31; }
constexpr uint32_t rn(uint32_t word) { return (word >> 5) & 31; }
constexpr uint32_t rm(uint32_t word) { return (word >> 16) & 31; }

constexpr int64_t sign_extend(uint64_t value, unsigned bits) {
    const unsigned shift = 64 - bits;
    return static_cast<int64_t>(value << shift) >> shift;
}

constexpr bool is_adrp(uint32_t w) { return (w & 0x9F000000) == 0x90000000; }
constexpr bool is_adr(uint32_t w) { return (w & 0x9F000000) == 0x10000000; }
constexpr uint64_t adr_immediate(uint32_t w) {
    return static_cast<uint64_t>(sign_extend(((w >> 29) & 3) | ((w >> 5) & 0x7FFFF) << 2, 21));
}
constexpr uint64_t adrp_value(uint32_t w, uint64_t pc) { return (pc & ~uint64_t{0xFFF}) + (adr_immediate(w) << 12); }
constexpr uint64_t adr_value(uint32_t w, uint64_t pc) { return pc + adr_immediate(w); }

// ADD Xd|SP, Xn|SP, #imm{, LSL #12}
constexpr bool is_add_immediate64(uint32_t w) { return (w & 0xFF800000) == 0x91000000; }
constexpr uint64_t add_immediate(uint32_t w) { return uint64_t{(w >> 10) & 0xFFF} << (((w >> 22) & 1) * 12); }
// LDR Xt, label
constexpr bool is_load_literal64(uint32_t w) { return (w & 0xFF000000) == 0x58000000; }
constexpr uint64_t load_literal_address(uint32_t w, uint64_t pc) {
    return pc + static_cast<uint64_t>(sign_extend((w >> 5) & 0x7FFFF, 19) * 4);
}
// LDR{B,H,SB,SH,SW,} Rt, [Xn, Rm{, extend {#amount}}]: integer loads with a register offset.
constexpr bool is_load_register_offset(uint32_t w) {
    if ((w & 0x3F200C00) != 0x38200800) return false;
    const uint32_t opc = (w >> 22) & 3;
    const uint32_t size = w >> 30;
    return opc != 0 && !(size == 3 && opc != 1) && !(size == 2 && opc == 3);
}
// LDR Xt, [SP, #imm] / STR Xt, [SP, #imm]: a spill slot, by its byte offset.
constexpr bool is_load_stack_slot64(uint32_t w) { return (w & 0xFFC003E0) == 0xF94003E0; }
constexpr bool is_store_stack_slot64(uint32_t w) { return (w & 0xFFC003E0) == 0xF90003E0; }
constexpr uint32_t stack_slot(uint32_t w) { return ((w >> 10) & 0xFFF) * 8; }
// STP Xt1, Xt2, [SP, #imm] (signed offset, no write-back): two slots from pair_slot.
constexpr bool is_store_pair_stack64(uint32_t w) { return (w & 0xFFC003E0) == 0xA90003E0; }
constexpr uint32_t pair_slot(uint32_t w) { return static_cast<uint32_t>(sign_extend((w >> 15) & 0x7F, 7) * 8); }
// ADD Xd, Xn, Rm, extend #amount
constexpr bool is_add_extended64(uint32_t w) { return (w & 0xFFE00000) == 0x8B200000; }
// ADD Xd, Xn, Xm, LSL #amount
constexpr bool is_add_shifted64(uint32_t w) { return (w & 0xFFE00000) == 0x8B000000; }
// MOV Wd, Wm / MOV Xd, Xm (ORR with the zero register)
constexpr bool is_move_register(uint32_t w) { return (w & 0x7FE0FFE0) == 0x2A0003E0; }
// CMP Rn, #imm (SUBS with the zero register as destination)
constexpr bool is_compare_immediate(uint32_t w) { return (w & 0x7F80001F) == 0x7100001F; }
constexpr bool is_branch_conditional(uint32_t w) { return (w & 0xFF000010) == 0x54000000; }
// B.cond and LDR literal share the 19-bit word offset at bit 5.
constexpr uint64_t branch_conditional_target(uint32_t w, uint64_t pc) { return load_literal_address(w, pc); }
constexpr bool is_unconditional_flow(uint32_t w) {
    return (w & 0x7C000000) == 0x14000000 ||  // B, BL
           (w & 0xFE000000) == 0xD6000000;    // BR, BLR, RET and their authenticated forms
}

}  // namespace pattern

// Entries read from a table whose bound is not known, at most.
constexpr uint64_t kUnboundedEntries = 1024;

// A value the jump-table matcher tracks through the instructions before a BR.
struct Symbol {
    enum Kind : uint8_t { unknown, constant, value_of, entry, target } kind = unknown;
    uint64_t value = 0;     // constant; the base for target
    uint32_t origin = 0;    // which register value (see below) an index is
    uint64_t table = 0;     // entry / target: the table address
    uint32_t stride = 0;      // bytes between table entries
    uint32_t entry_size = 0;  // bytes of an entry the target uses
    bool entry_signed = false;
    uint32_t index_origin = 0;
    uint32_t index_shift = 0;
    uint32_t target_shift = 0;
};

}  // namespace

Decoded decode_flow(uint32_t word, uint64_t address) {
    thread_local std::string scratch;
    scratch.clear();
    Decoded decoded;
    decoded.defined = a64::emit_instruction(word, address, scratch, decoded.flow);
    return decoded;
}

namespace {

std::optional<uint64_t> spilled_address(const ModuleImage& image, uint32_t slot, const FunctionExtent* extent,
                                        int depth);

// The address a register holds at `before` when an earlier ADRP (+ ADD) or ADR of the
// same function set it and nothing after that names it as a destination (a
// table address the compiler hoisted out of a loop), or when it was reloaded
// from a stack slot that only ever receives that address.
std::optional<uint64_t> hoisted_address(const ModuleImage& image, uint64_t before, uint32_t reg,
                                        const FunctionExtent* extent, int depth = 0) {
    using namespace pattern;
    constexpr int kReach = 1024;
    if (depth > 2) return std::nullopt;
    uint64_t address = before;
    for (int count = 0; count < kReach; ++count) {
        address -= 4;
        if (extent && address < extent->begin) return std::nullopt;
        const auto word = image.word(address);
        if (!word) return std::nullopt;
        if (rd(*word) != reg) continue;
        if (is_adrp(*word)) return adrp_value(*word, address);
        if (is_adr(*word)) return adr_value(*word, address);  // lld relaxes ADRP + ADD to NOP + ADR
        if (is_load_stack_slot64(*word)) return spilled_address(image, stack_slot(*word), extent, depth + 1);
        if (!is_add_immediate64(*word)) return std::nullopt;
        const auto base = hoisted_address(image, address, rn(*word), extent, depth + 1);
        if (!base) return std::nullopt;
        return *base + add_immediate(*word);
    }
    return std::nullopt;
}

// The address a function keeps in the stack slot [SP, #slot] (a register
// allocator's spill of a table address): every STR or STP of the function's
// extent that writes the slot must store the same address, found by walking
// back from the store. A wrong guess only adds switch cases, since the switch
// compares the computed target; the fallback stays the run-time dispatch.
std::optional<uint64_t> spilled_address(const ModuleImage& image, uint32_t slot, const FunctionExtent* extent,
                                        int depth) {
    using namespace pattern;
    if (!extent || depth > 2) return std::nullopt;
    constexpr uint64_t kScanLimit = 64 * 1024;  // instructions of the extent searched for stores
    std::optional<uint64_t> value;
    const uint64_t end = std::min(extent->end, extent->begin + kScanLimit * 4);
    for (uint64_t address = extent->begin; address < end; address += 4) {
        const auto word = image.word(address);
        if (!word) continue;
        uint32_t source = 32;
        if (is_store_stack_slot64(*word) && stack_slot(*word) == slot) {
            source = rd(*word);
        } else if (is_store_pair_stack64(*word)) {
            const uint32_t first = pair_slot(*word);
            if (first == slot) source = rd(*word);
            else if (first + 8 == slot) source = (*word >> 10) & 31;
        }
        if (source == 32) continue;
        if (source == 31) return std::nullopt;  // XZR
        const auto stored = hoisted_address(image, address, source, extent, depth);
        if (!stored || (value && *value != *stored)) return std::nullopt;
        value = stored;
    }
    return value;
}

}  // namespace

std::optional<std::vector<uint64_t>> recover_jump_table(const ModuleImage& image, uint64_t branch,
                                                        const FunctionExtent* extent) {
    using namespace pattern;
    const auto branch_word = image.word(branch);
    if (!branch_word || (*branch_word & 0xFFFFFC1F) != 0xD61F0000) return std::nullopt;
    // The straight run of instructions before the BR.
    constexpr int kWindow = 24;
    uint64_t first = branch;
    for (int count = 0; count < kWindow; ++count) {
        const auto word = image.word(first - 4);
        if (!word || is_unconditional_flow(*word)) break;
        first -= 4;
    }
    Symbol registers[32];
    uint32_t next_origin = 32;
    for (uint32_t r = 0; r < 32; ++r) registers[r] = {Symbol::value_of, 0, r};
    // A table load whose base register the run does not set: the base may be
    // an address formed earlier in the function.
    for (uint64_t address = first; address < branch; address += 4) {
        const uint32_t w = *image.word(address);
        if (!is_load_register_offset(w)) continue;
        bool set_in_run = false;
        for (uint64_t before = first; before < address; before += 4) set_in_run |= rd(*image.word(before)) == rn(w);
        if (set_in_run) continue;
        if (auto value = hoisted_address(image, first, rn(w), extent)) registers[rn(w)] = {Symbol::constant, *value};
    }
    uint32_t bound_origin = UINT32_MAX;
    uint64_t bound_immediate = 0;
    uint64_t entry_count = 0;
    for (uint64_t address = first; address < branch; address += 4) {
        const uint32_t w = *image.word(address);
        const uint32_t d = rd(w);
        Symbol result{Symbol::unknown};
        if (is_adrp(w)) {
            result = {Symbol::constant, adrp_value(w, address)};
        } else if (is_adr(w)) {
            result = {Symbol::constant, adr_value(w, address)};
        } else if (is_add_immediate64(w) && registers[rn(w)].kind == Symbol::constant) {
            result = {Symbol::constant, registers[rn(w)].value + add_immediate(w)};
        } else if (is_move_register(w)) {
            result = registers[rm(w)];
        } else if (is_load_stack_slot64(w)) {
            if (auto value = spilled_address(image, stack_slot(w), extent, 0)) result = {Symbol::constant, *value};
        } else if (is_compare_immediate(w)) {
            if (registers[rn(w)].kind == Symbol::value_of && ((w >> 22) & 1) == 0) {
                bound_origin = registers[rn(w)].origin;
                bound_immediate = (w >> 10) & 0xFFF;
            }
            continue;  // writes no register
        } else if (is_branch_conditional(w)) {
            const uint32_t condition = w & 0xF;
            if (bound_origin != UINT32_MAX) {
                if (condition == 8) entry_count = bound_immediate + 1;  // B.HI past the table
                else if (condition == 2) entry_count = bound_immediate;  // B.HS past the table
            }
            continue;
        } else if (is_load_register_offset(w) && registers[rn(w)].kind == Symbol::constant &&
                   registers[rm(w)].kind == Symbol::value_of) {
            const uint32_t size = w >> 30;
            const uint32_t opc = (w >> 22) & 3;
            result.kind = Symbol::entry;
            result.table = registers[rn(w)].value;
            result.stride = 1u << size;
            result.entry_size = 1u << size;
            result.entry_signed = opc >= 2;
            result.index_origin = registers[rm(w)].origin;
            result.index_shift = ((w >> 12) & 1) ? size : 0;
        } else if (is_add_extended64(w) || is_add_shifted64(w)) {
            const Symbol& left = registers[rn(w)];
            const Symbol& right = registers[rm(w)];
            const uint32_t shift = is_add_extended64(w) ? (w >> 10) & 7 : (w >> 10) & 63;
            if (is_add_shifted64(w) && ((w >> 22) & 3) != 0) {
                // a shift other than LSL: not a table pattern
            } else if (left.kind == Symbol::constant && right.kind == Symbol::entry) {
                result = right;
                result.kind = Symbol::target;
                result.value = left.value;
                result.target_shift = shift;
                if (is_add_extended64(w)) {
                    const uint32_t option = (w >> 13) & 7;
                    const uint32_t width = 1u << (option & 3);
                    // An extend at most as wide as the entry decides its width and signedness.
                    if (width <= result.entry_size) {
                        result.entry_size = width;
                        result.entry_signed = option >= 4;
                    }
                }
            } else if (left.kind == Symbol::entry && right.kind == Symbol::constant && shift == 0) {
                result = left;
                result.kind = Symbol::target;
                result.value = right.value;
            }
        }
        if (result.kind == Symbol::unknown) result = {Symbol::value_of, 0, next_origin++};
        if (d != 31 || is_add_immediate64(w)) registers[d] = result;
    }
    if (entry_count == 0) {
        // The table code may be the target of the bounds check (CMP + B.LS or
        // B.LO into the run) rather than its fallthrough.
        for (uint64_t address = first - 4; address + 64 > first && address != 0; address -= 4) {
            const auto word = image.word(address);
            if (!word) break;
            if (!is_branch_conditional(*word) || branch_conditional_target(*word, address) != first) continue;
            const uint32_t condition = *word & 0xF;
            const auto compare = image.word(address - 4);
            if (!compare || !is_compare_immediate(*compare) || ((*compare >> 22) & 1) != 0) break;
            bound_origin = rn(*compare);  // the register as it enters the run
            bound_immediate = (*compare >> 10) & 0xFFF;
            if (condition == 9) entry_count = bound_immediate + 1;  // B.LS into the table
            else if (condition == 3) entry_count = bound_immediate;  // B.LO into the table
            break;
        }
    }
    const Symbol& target = registers[rn(*branch_word)];
    if (target.kind != Symbol::target || (target.index_shift != 0 && (1u << target.index_shift) != target.stride)) {
        return std::nullopt;
    }
    // Without a bounds check in sight (the check sits in another block, or the
    // index comes from a classification table, as in computed gotos), the
    // table is read while its entries land inside the function's extent.
    const bool bounded = entry_count != 0 && target.index_origin == bound_origin;
    if (!bounded) {
        if (!extent) return std::nullopt;
        entry_count = kUnboundedEntries;
    }
    if (entry_count > 65536) return std::nullopt;
    std::vector<uint64_t> targets;
    targets.reserve(entry_count);
    for (uint64_t index = 0; index < entry_count; ++index) {
        uint8_t bytes[8] = {};
        if (!image.read(target.table + index * target.stride, bytes, target.entry_size)) return std::nullopt;
        uint64_t entry = 0;
        for (uint32_t byte = target.entry_size; byte-- > 0;) entry = entry << 8 | bytes[byte];
        if (target.entry_signed && target.entry_size < 8) {
            entry = static_cast<uint64_t>(sign_extend(entry, target.entry_size * 8));
        }
        const uint64_t address = target.value + (entry << target.target_shift);
        if (!bounded && (address < extent->begin || address >= extent->end)) break;
        if (!image.word(address)) {
            if (bounded) return std::nullopt;
            break;
        }
        targets.push_back(address);
    }
    if (targets.empty()) return std::nullopt;
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    return targets;
}

FunctionBody explore_function(const ModuleImage& image, uint64_t start, const IsFunctionStart& is_start,
                              const FunctionExtent* extent, size_t limit, const ExplorationEvents* events) {
    using namespace pattern;
    FunctionBody body;
    body.start = start;
    std::unordered_set<uint64_t> visited;
    std::vector<uint64_t> worklist{start};
    std::vector<uint64_t> labels;
    // Landing pads: entered when the unwinder returns into this function, so
    // they are return sites of it (the resume switch goes there).
    if (extent) {
        for (uint64_t pad : extent->landing_pads) {
            if (!image.word(pad) || pad < extent->begin || pad >= extent->end) continue;
            worklist.push_back(pad);
            labels.push_back(pad);
            body.return_sites.push_back(pad);
        }
    }
    // Register values of ADRP (page addresses) along the current straight run.
    uint64_t pages[32];
    uint32_t page_valid = 0;
    const auto report_computed = [&](uint64_t value) {
        if (events && events->computed_address && (value & 3) == 0 && image.in_code(value)) events->computed_address(value);
    };
    // A direct branch target: a goto inside the body, a tail call, or a wild branch.
    const auto branch_to = [&](uint64_t target) {
        if (!image.word(target)) {
            if (events && events->saw_wild_branch) *events->saw_wild_branch = true;
            return;
        }
        if (target != start && is_start(target)) return;
        if (target != start && extent && (target < extent->begin || target >= extent->end)) {
            if (events && events->tail_target) events->tail_target(target);
            return;
        }
        labels.push_back(target);
        worklist.push_back(target);
    };
    while (!worklist.empty()) {
        uint64_t address = worklist.back();
        worklist.pop_back();
        page_valid = 0;
        while (true) {
            if (visited.count(address)) break;
            if (address != start && is_start(address)) break;  // falls into the next function
            const auto word = image.word(address);
            if (!word) {
                if (events && events->saw_wild_branch) *events->saw_wild_branch = true;
                break;
            }
            if (body.instructions.size() >= limit) {
                body.truncated = true;
                worklist.clear();
                break;
            }
            visited.insert(address);
            body.instructions.push_back(address);
            const Decoded decoded = decode_flow(*word, address);
            if (!decoded.defined) {
                if (events && events->saw_undefined) *events->saw_undefined = true;
                break;
            }
            const uint32_t w = *word;
            if (events) {
                if (is_adrp(w)) {
                    pages[rd(w)] = adrp_value(w, address);
                    page_valid |= 1u << rd(w);
                } else if (is_add_immediate64(w) && (page_valid >> rn(w) & 1)) {
                    const uint64_t value = pages[rn(w)] + add_immediate(w);
                    report_computed(value);
                    page_valid &= ~(1u << rd(w));
                } else {
                    if (is_adr(w)) {
                        // ADR inside the function's own extent forms a local
                        // label (a jump-table base), not an entry point.
                        const uint64_t value = adr_value(w, address);
                        if (!extent || value < extent->begin || value >= extent->end) report_computed(value);
                    }
                    if (is_load_literal64(w)) {
                        if (auto value = image.read_u64(load_literal_address(w, address))) report_computed(*value);
                    }
                    page_valid &= ~(1u << rd(w));
                }
            }
            const a64::Flow& flow = decoded.flow;
            bool ends = false;
            switch (flow.kind) {
                case a64::FlowKind::next:
                case a64::FlowKind::supervisor_call:
                    break;
                case a64::FlowKind::branch:
                    branch_to(flow.target);
                    ends = flow.condition.empty();
                    break;
                case a64::FlowKind::call:
                    if (image.word(flow.target)) {
                        if (events && events->call_target) events->call_target(flow.target);
                    } else if (events && events->saw_wild_branch) {
                        *events->saw_wild_branch = true;
                    }
                    [[fallthrough]];
                case a64::FlowKind::call_register:
                    body.return_sites.push_back(address + 4);
                    labels.push_back(address + 4);
                    page_valid = 0;
                    break;
                case a64::FlowKind::branch_register:
                    if (auto targets = recover_jump_table(image, address, extent)) {
                        for (uint64_t target : *targets) {
                            labels.push_back(target);
                            worklist.push_back(target);
                        }
                        body.jump_tables.emplace(address, std::move(*targets));
                    }
                    ends = true;
                    break;
                case a64::FlowKind::ret:
                case a64::FlowKind::trap:
                    ends = true;
                    break;
            }
            if (ends) break;
            address += 4;
        }
    }
    std::sort(body.instructions.begin(), body.instructions.end());
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    body.labels = std::move(labels);
    std::sort(body.return_sites.begin(), body.return_sites.end());
    body.return_sites.erase(std::unique(body.return_sites.begin(), body.return_sites.end()), body.return_sites.end());
    return body;
}

}  // namespace tw::recomp

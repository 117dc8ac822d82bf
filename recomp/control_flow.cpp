#include "recomp/control_flow.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "recomp/jump_tables.h"

namespace tw::recomp {
namespace {

// Address formation the exploration reports as entry candidates.
namespace pattern {

constexpr uint32_t rd(uint32_t word) { return word & 31; }
constexpr uint32_t rn(uint32_t word) { return (word >> 5) & 31; }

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

}  // namespace pattern

// Rounds of table recovery and exploration, at most: each round's targets
// may hold BRs of their own.
constexpr int kTableRounds = 8;
// A fallback sweeps an unwind extent of at most this many instructions.
constexpr uint64_t kSweepLimit = 1u << 16;

}  // namespace

Decoded decode_flow(uint32_t word, uint64_t address) {
    thread_local std::string scratch;
    scratch.clear();
    Decoded decoded;
    decoded.defined = a64::emit_instruction(word, address, scratch, decoded.flow);
    return decoded;
}

namespace {

// One function's exploration: the walk from its entries, the flow the table
// analysis reads, and the BRs still to settle.
class Explorer {
public:
    Explorer(const ModuleImage& image, uint64_t start, const IsFunctionStart& is_start, const FunctionExtent* extent,
             size_t limit, const ExplorationEvents* events)
        : image_(image), is_start_(is_start), extent_(extent), limit_(limit), events_(events) {
        body_.start = start;
        graph_.start = start;
        worklist_.push_back(start);
        // Landing pads: entered when the unwinder returns into this function, so
        // they are return sites of it (the resume switch goes there).
        if (extent) {
            for (uint64_t pad : extent->landing_pads) {
                if (!image.word(pad) || pad < extent->begin || pad >= extent->end) continue;
                worklist_.push_back(pad);
                labels_.push_back(pad);
                body_.return_sites.push_back(pad);
                graph_.entries.push_back(pad);
            }
        }
    }

    FunctionBody run() {
        walk();
        std::unordered_map<uint64_t, BranchAnswer> answers;
        for (int round = 0; round < kTableRounds && !body_.truncated; ++round) {
            if (unsettled_.empty()) break;
            graph_.instructions = body_.instructions;
            std::sort(graph_.instructions.begin(), graph_.instructions.end());
            auto found = analyse_branches(image_, graph_, extent_);
            bool grew = false;
            for (auto it = unsettled_.begin(); it != unsettled_.end();) {
                BranchAnswer& answer = found[*it];
                if (answer.kind == BranchAnswer::table) {
                    for (uint64_t target : answer.targets) {
                        labels_.push_back(target);
                        if (!visited_.count(target)) {
                            worklist_.push_back(target);
                            grew = true;
                        }
                    }
                    graph_.tables[*it] = answer.targets;
                    body_.jump_tables[*it] = answer.targets;
                    if (!answer.bounded) body_.fallback_branches.push_back(*it);
                    it = unsettled_.erase(it);
                    continue;
                }
                answers[*it] = std::move(answer);
                ++it;
            }
            if (!grew) break;
            walk();
        }
        for (uint64_t branch : unsettled_) {
            const auto answer = answers.find(branch);
            if (answer == answers.end() || answer->second.kind != BranchAnswer::leaves) {
                body_.fallback_branches.push_back(branch);
            }
        }
        if (!body_.fallback_branches.empty()) add_fallback();
        flush_computed();
        return finish();
    }

private:
    // Held until the body is known: an address that turns out to be one of
    // its jump-table targets (the base an entry is added to) is a label of
    // this function, reached by goto, not an entry point.
    void report_computed(uint64_t value) {
        if (events_ && events_->computed_address && (value & 3) == 0 && image_.in_code(value)) {
            computed_.push_back(value);
        }
    }
    void flush_computed() {
        if (computed_.empty()) return;
        std::unordered_set<uint64_t> case_labels;
        for (const auto& [branch, targets] : body_.jump_tables) case_labels.insert(targets.begin(), targets.end());
        for (uint64_t value : computed_) {
            if (!case_labels.count(value)) events_->computed_address(value);
        }
    }
    bool in_extent(uint64_t address) const { return extent_ && address >= extent_->begin && address < extent_->end; }

    // A direct branch target: a goto inside the body, a tail call, or a wild branch.
    bool branch_to(uint64_t target) {
        if (!image_.word(target)) {
            if (events_ && events_->saw_wild_branch) *events_->saw_wild_branch = true;
            return false;
        }
        if (target != body_.start && is_start_(target)) return false;
        if (target != body_.start && extent_ && !in_extent(target)) {
            if (events_ && events_->tail_target) events_->tail_target(target);
            return false;
        }
        labels_.push_back(target);
        worklist_.push_back(target);
        return true;
    }

    // Reports ADRP + ADD, ADR and LDR literal addresses along a straight run.
    void track_addresses(uint32_t w, uint64_t address) {
        using namespace pattern;
        if (is_adrp(w)) {
            pages_[rd(w)] = adrp_value(w, address);
            page_valid_ |= 1u << rd(w);
        } else if (is_add_immediate64(w) && (page_valid_ >> rn(w) & 1)) {
            report_computed(pages_[rn(w)] + add_immediate(w));
            page_valid_ &= ~(1u << rd(w));
        } else {
            if (is_adr(w)) {
                // ADR inside the function's own extent forms a local
                // label (a jump-table base), not an entry point.
                // So is an ADR of the word after a nearby BR: gcc's base for
                // the entries of the table that BR indexes.
                const uint64_t value = adr_value(w, address);
                const auto before = image_.word(value - 4);
                const bool table_base = value > address && value - address <= 64 && before &&
                                        (*before & 0xFFFFFC1F) == 0xD61F0000;
                if (!in_extent(value) && !table_base) report_computed(value);
            }
            if (is_load_literal64(w)) {
                if (auto value = image_.read_u64(load_literal_address(w, address))) report_computed(*value);
            }
            page_valid_ &= ~(1u << rd(w));
        }
    }

    void walk() {
        while (!worklist_.empty()) {
            uint64_t address = worklist_.back();
            worklist_.pop_back();
            page_valid_ = 0;
            while (step(address)) address += 4;
        }
    }

    // Takes one instruction into the body; false when the straight run ends.
    bool step(uint64_t address) {
        if (visited_.count(address)) return false;
        if (address != body_.start && is_start_(address)) return false;  // falls into the next function
        const auto word = image_.word(address);
        if (!word) {
            if (events_ && events_->saw_wild_branch) *events_->saw_wild_branch = true;
            return false;
        }
        if (body_.instructions.size() >= limit_) {
            body_.truncated = true;
            worklist_.clear();
            return false;
        }
        visited_.insert(address);
        body_.instructions.push_back(address);
        const Decoded decoded = decode_flow(*word, address);
        if (!decoded.defined) {
            if (events_ && events_->saw_undefined) *events_->saw_undefined = true;
            graph_.flow[address] = {FlowEdge::end};
            return false;
        }
        if (events_) track_addresses(*word, address);
        const a64::Flow& flow = decoded.flow;
        switch (flow.kind) {
            case a64::FlowKind::next:
            case a64::FlowKind::supervisor_call:
                return true;
            case a64::FlowKind::branch: {
                const bool inside = branch_to(flow.target);
                const bool conditional = !flow.condition.empty();
                graph_.flow[address] = {conditional ? FlowEdge::conditional : FlowEdge::jump, flow.target, inside};
                return conditional;
            }
            case a64::FlowKind::call:
                if (image_.word(flow.target)) {
                    if (events_ && events_->call_target) events_->call_target(flow.target);
                } else if (events_ && events_->saw_wild_branch) {
                    *events_->saw_wild_branch = true;
                }
                [[fallthrough]];
            case a64::FlowKind::call_register:
                body_.return_sites.push_back(address + 4);
                labels_.push_back(address + 4);
                graph_.flow[address] = {FlowEdge::call};
                page_valid_ = 0;
                return true;
            case a64::FlowKind::branch_register:
                graph_.flow[address] = {FlowEdge::branch_register};
                unsettled_.insert(address);
                return false;
            case a64::FlowKind::ret:
            case a64::FlowKind::trap:
                graph_.flow[address] = {FlowEdge::end};
                return false;
        }
        return false;
    }

    // Every instruction start of the extent joins the body, quietly: what the
    // sweep decodes may be data, so it reports nothing and stops at whatever
    // would end a walk; such words become code only if a BR lands on them.
    void add_fallback() {
        if (extent_ && extent_->end > extent_->begin && (extent_->end - extent_->begin) / 4 <= kSweepLimit) {
            const std::unordered_set<uint64_t> before = unsettled_;
            const ExplorationEvents* events = events_;
            events_ = nullptr;
            for (uint64_t address = extent_->begin & ~uint64_t{3}; address < extent_->end; address += 4) {
                if (body_.truncated) break;
                if (visited_.count(address) || !image_.word(address) || is_start_(address)) continue;
                worklist_.push_back(address);
                walk();
            }
            events_ = events;
            // BRs the sweep met go through the same switch.
            for (uint64_t branch : unsettled_) {
                if (!before.count(branch)) body_.fallback_branches.push_back(branch);
            }
        }
        std::vector<uint64_t> targets;
        for (uint64_t address : body_.instructions) {
            if (!extent_ || in_extent(address)) targets.push_back(address);
        }
        std::sort(targets.begin(), targets.end());
        labels_.insert(labels_.end(), targets.begin(), targets.end());
        body_.fallback_targets = std::move(targets);
    }

    FunctionBody finish() {
        const auto sort_unique = [](std::vector<uint64_t>& values) {
            std::sort(values.begin(), values.end());
            values.erase(std::unique(values.begin(), values.end()), values.end());
        };
        std::sort(body_.instructions.begin(), body_.instructions.end());
        sort_unique(labels_);
        body_.labels = std::move(labels_);
        sort_unique(body_.return_sites);
        sort_unique(body_.fallback_branches);
        return std::move(body_);
    }

    const ModuleImage& image_;
    const IsFunctionStart& is_start_;
    const FunctionExtent* extent_;
    size_t limit_;
    const ExplorationEvents* events_;
    FunctionBody body_;
    FunctionGraph graph_;
    std::unordered_set<uint64_t> visited_;
    std::vector<uint64_t> worklist_;
    std::vector<uint64_t> labels_;
    std::unordered_set<uint64_t> unsettled_;  // BRs neither a table nor known to leave
    std::vector<uint64_t> computed_;           // code addresses formed by the body, to report
    // Register values of ADRP (page addresses) along the current straight run.
    uint64_t pages_[32] = {};
    uint32_t page_valid_ = 0;
};

}  // namespace

FunctionBody explore_function(const ModuleImage& image, uint64_t start, const IsFunctionStart& is_start,
                              const FunctionExtent* extent, size_t limit, const ExplorationEvents* events) {
    return Explorer(image, start, is_start, extent, limit, events).run();
}

}  // namespace tw::recomp

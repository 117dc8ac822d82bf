/*
 * Turns the functions of a guest module into C source and writes the tables that describe the
 * module to the runtime. write_module explores each function, lets a FunctionWriter append its C
 * to numbered part files, and then writes the header, the segment image and the tables. A
 * FunctionWriter works chunk by chunk: it translates the instructions and links them into a graph,
 * runs the register analysis over that graph, and then writes the text. That order is fixed,
 * because each store and load in the text is taken from the finished analysis. Between generated
 * functions the guest state travels in s, with s->pc telling a caller where control came back.
 */
#include "recomp/c_writer.h"

#include <algorithm>
#include <utility>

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

// The macro gives the literal a 64-bit type whatever its value, so arithmetic and comparisons in
// the generated C are not done in a narrower type.
void append_constant(std::string& text, uint64_t value) {
    text += "UINT64_C(0x";
    append_hex(text, value);
    text += ')';
}

// An L_ label stands in front of an instruction and expects the locals to be valid. The R_ labels
// of append_return_check stand behind a call, before its reload.
void append_label(std::string& text, uint64_t address) {
    text += "L_";
    append_hex(text, address);
}

size_t count_lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// One instruction of a chunk as the writer sees it: its C, how control
// leaves it, which guest registers it uses, and what the register analysis
// says around it.
struct Site {
    uint64_t address = 0;
    uint32_t word = 0;
    // False when the emitter could not translate the word; the site then becomes a trap at run
    // time instead of stopping the generation.
    bool defined = false;
    std::string code;
    a64::Flow flow;
    // Register sets as bit masks, like the four masks below, so that the analysis can join and
    // subtract them with plain bit operations.
    a64::RegisterUse use;
    std::vector<size_t> successors;  // indices in the chunk
    bool exits = false;              // some path leaves the chunk right after it
    bool poll = false;               // a loop head: a cycle without a call runs through it
    uint64_t dirty_in = 0;           // registers whose local may differ from s
    uint64_t dirty_out = 0;
    uint64_t live_in = 0;            // locals read later, by the guest or by a store to s
};

// Guest registers live in C locals inside a generated function, so that the C
// compiler can keep them in host registers. They are written back to `s`
// only where something outside the function can look (a call, a system
// call, a return, a branch out, a trap, a signal), and only those written
// since the last write-back; after a call, only those still needed are read
// back.
class FunctionWriter {
public:
    // The image, functions, body and stats are kept as references and must outlive the writer.
    FunctionWriter(const ModuleImage& image, const ModuleFunctions& functions, const FunctionBody& body,
                   const WriterOptions& options, WrittenModule& stats)
        : image_(image), functions_(functions), body_(body), stats_(stats) {
        const size_t count = body.instructions.size();
        // The floor of 16 also keeps the divisions by chunk_size_ away from zero when the option
        // is 0.
        chunk_size_ = std::max<size_t>(options.instructions_per_chunk, 16);
        // Rounds up: 1000 instructions at 400 per chunk give 1399 / 400 = 3 chunks, the last one
        // with 200.
        chunk_count_ = count > chunk_size_ ? (count + chunk_size_ - 1) / chunk_size_ : 1;
        // Each chunk start becomes a label because the chunk before it may fall through into it.
        // Such an entry goes through the switch on s->pc, which lists labels only. is_label
        // searches by halves, hence the sort.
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

    // A function that fits one chunk keeps its plain name; otherwise the chunks get the suffixes
    // _0, _1 and so on, and the plain name is left for the wrapper written by append_definitions.
    void append_name(std::string& text, size_t chunk) const {
        codegen::AppendFunctionName(text, image_.name, body_.start);
        if (chunked()) {
            text += '_';
            append_decimal(text, chunk);
        }
    }

    // Chunks are declared beside the function itself because they call each other in both
    // directions, whatever the order of their definitions.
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
            // s->pc has to be set before the chunk is entered, since the chunk's entry switch
            // chooses the label by it. The chunk is looked up because instructions at lower
            // addresses can push the start out of chunk 0.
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
        // The index is divided, not the address, so gaps between instructions do not matter: with
        // 400 per chunk, index 850 is in chunk 2.
        return static_cast<size_t>(it - body_.instructions.begin()) / chunk_size_;
    }
    // The index in the current chunk's sites, or SIZE_MAX.
    size_t site_of(uint64_t address) const {
        // This also turns away addresses outside the body, for which chunk_of gives SIZE_MAX, a
        // value no chunk number has. The search below is therefore sure to find the address.
        if (chunk_of(address) != chunk_) return SIZE_MAX;
        auto it = std::lower_bound(body_.instructions.begin(), body_.instructions.end(), address);
        return static_cast<size_t>(it - body_.instructions.begin()) - first_;
    }

    // Control continues at `target` (a direct branch or a fallthrough) with
    // `dirty` registers not yet in s.
    void append_continue(std::string& text, uint64_t target, uint64_t dirty) const {
        const size_t target_chunk = chunk_of(target);
        // Inside the chunk the locals remain valid, so a goto is enough and nothing is stored.
        if (target_chunk == chunk_) {
            text += "goto ";
            append_label(text, target);
            text += ";\n";
            return;
        }
        // The function is left from here on, and the code that runs next takes the registers from
        // s.
        a64::append_locals(text, dirty, a64::LocalsForm::store);
        if (target_chunk != SIZE_MAX) {
            text += "s->pc = ";
            append_constant(text, target);
            text += "; ";
            append_name(text, target_chunk);
            // No s->pc is needed for another function's start: an unchunked function has its
            // address as a constant, and the wrapper of a chunked one sets it.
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

    // Translates the chunk's instructions and links them up.
    void collect_sites(size_t first, size_t last) {
        sites_.assign(last - first, Site{});
        back_edges_.clear();
        for (size_t index = first; index < last; ++index) {
            Site& site = sites_[index - first];
            site.address = body_.instructions[index];
            site.word = *image_.word(site.address);
            ++stats_.instruction_count;
            {
                // While this scope is open, the registers that the a64 helpers spell are noted in
                // site.use.
                a64::LocalsScope scope(site.use);
                site.defined = a64::emit_instruction(site.word, site.address, site.code, site.flow);
                if (site.defined) {
                    const a64::FlowKind kind = site.flow.kind;
                    // Called for the note in site.use; the text is dropped. append_site spells
                    // this read later, under a scope whose notes are thrown away, so without this
                    // line the analysis would not know that the target register is needed.
                    if (kind == a64::FlowKind::call_register || kind == a64::FlowKind::branch_register ||
                        kind == a64::FlowKind::ret) {
                        (void)a64::x_read(site.flow.reg, true);
                    }
                    // Likewise for the return address that append_site puts into x30. The noted
                    // write puts x30 among the registers stored to s before the call.
                    if (kind == a64::FlowKind::call || kind == a64::FlowKind::call_register) {
                        std::string link_write;
                        a64::put_x_write(link_write, 30, true, "0");
                    }
                }
            }
            if (!site.defined) ++stats_.undefined_count;
        }
        for (size_t i = 0; i < sites_.size(); ++i) {
            Site& site = sites_[i];
            // A target outside the chunk gives no edge but marks the site as an exit, which makes
            // analyse keep its dirty registers alive for the write-back. A target at or below the
            // branch's own address is a back edge, so a branch to itself counts as a loop.
            const auto link = [&](uint64_t target) {
                const size_t to = site_of(target);
                if (to == SIZE_MAX) {
                    site.exits = true;
                    return;
                }
                site.successors.push_back(to);
                if (target <= site.address) back_edges_.emplace_back(i, to);
            };
            bool falls_through = site.defined;
            if (site.defined) {
                switch (site.flow.kind) {
                    case a64::FlowKind::next:
                    case a64::FlowKind::call:
                    case a64::FlowKind::call_register:
                    case a64::FlowKind::supervisor_call:
                        break;
                    case a64::FlowKind::branch:
                        link(site.flow.target);
                        // An empty condition means the branch is unconditional.
                        falls_through = !site.flow.condition.empty();
                        break;
                    case a64::FlowKind::branch_register: {
                        falls_through = false;
                        auto table = body_.jump_tables.find(site.address);
                        if (table != body_.jump_tables.end()) {
                            for (uint64_t target : table->second) link(target);
                        }
                        if (is_fallback(site.address)) {
                            // The fallback switch checks for signals itself.
                            has_fallback_ = true;
                            site.exits = true;
                            // For that reason these edges are not noted as back edges, even where
                            // they lead backwards.
                            for (uint64_t target : body_.fallback_targets) {
                                const size_t to = site_of(target);
                                if (to != SIZE_MAX) site.successors.push_back(to);
                            }
                        }
                        break;
                    }
                    case a64::FlowKind::ret:
                    case a64::FlowKind::trap:
                        falls_through = false;
                        break;
                }
            }
            // A64 instructions are 4 bytes long. The fallthrough uses link as well, so that the
            // last site of a chunk is marked as an exit when the code goes on in the next one.
            if (falls_through) link(site.address + 4);
        }
        // Comes last because the search follows the successors of all sites.
        place_polls();
    }

    // A loop needs a signal poll at its head only when it can go round
    // without a call: every generated function polls on entry, so a cycle
    // through a call is already covered.
    void place_polls() {
        // For each back edge, searches forward from the loop head for the branch that closes the
        // loop, without going past a call. Take a branch at 0x110 back to 0x100 with a call at
        // 0x108: the search stops at 0x108 and no poll is placed. If a branch at 0x104 can skip to
        // 0x10c, 0x110 is reached and the head polls.
        std::vector<size_t> stack;
        std::vector<char> seen;
        for (const auto& [from, head] : back_edges_) {
            // Several branches can share a head, and one poll serves them all.
            if (sites_[head].poll) continue;
            seen.assign(sites_.size(), 0);
            stack.assign(1, head);
            seen[head] = 1;
            while (!stack.empty() && !sites_[head].poll) {
                const size_t at = stack.back();
                stack.pop_back();
                // Tested before the successors are followed, so a branch to itself is found at
                // once.
                if (at == from) {
                    sites_[head].poll = true;
                    break;
                }
                if (returns_synced(sites_[at])) continue;
                for (size_t to : sites_[at].successors) {
                    if (!seen[to]) {
                        seen[to] = 1;
                        stack.push_back(to);
                    }
                }
            }
        }
    }

    bool is_fallback(uint64_t branch) const {
        return std::binary_search(body_.fallback_branches.begin(), body_.fallback_branches.end(), branch);
    }

    // Sites that store the dirty locals themselves and after which no old local is read: control
    // leaves, or the locals are reloaded. Wider than returns_synced, which leaves out returns and
    // traps. The backward pass of analyse stops at these sites.
    static bool is_sync(const Site& site) {
        if (!site.defined) return true;
        switch (site.flow.kind) {
            case a64::FlowKind::call:
            case a64::FlowKind::call_register:
            case a64::FlowKind::supervisor_call:
            case a64::FlowKind::ret:
            case a64::FlowKind::trap:
                return true;
            default:
                return false;
        }
    }
    // Calls and system calls store, hand control out, and read back: after
    // them every local agrees with s.
    static bool returns_synced(const Site& site) {
        return site.defined && (site.flow.kind == a64::FlowKind::call || site.flow.kind == a64::FlowKind::call_register ||
                                site.flow.kind == a64::FlowKind::supervisor_call);
    }

    // Two fixed-point passes over the chunk's graph. The forward one must finish first, as the
    // backward one treats dirty registers as read wherever they are stored. The masks only gain
    // bits from round to round, so both loops end.
    void analyse() {
        // Forward: which locals may hold a value s does not have.
        for (bool changed = true; changed;) {
            changed = false;
            for (Site& site : sites_) {
                // Where two paths meet, a register written on just one of them counts as dirty,
                // because the local may then differ from s.
                const uint64_t out = returns_synced(site) ? 0 : site.dirty_in | site.use.written;
                if (out != site.dirty_out) {
                    site.dirty_out = out;
                    changed = true;
                }
                for (size_t to : site.successors) {
                    const uint64_t merged = sites_[to].dirty_in | out;
                    if (merged != sites_[to].dirty_in) {
                        sites_[to].dirty_in = merged;
                        changed = true;
                    }
                }
            }
        }
        // Backward: which locals are read later, by an instruction or by a
        // store to s (a stale local must never be stored).
        for (bool changed = true; changed;) {
            changed = false;
            // Running from the last site to the first lets a fact travel up straight code in one
            // round; loops need more.
            for (size_t i = sites_.size(); i-- > 0;) {
                Site& site = sites_[i];
                uint64_t live;
                if (is_sync(site)) {
                    // What the code behind the site needs is left out, since that is loaded again
                    // from s. The dirty registers are in, because storing them reads the locals.
                    live = site.use.read | site.dirty_in;
                } else {
                    // Leaving the chunk stores the dirty registers, so they are needed here. A
                    // register dirty on one path to the store is thereby live on the other path
                    // too, which loads it, and the store then writes back the value s already has.
                    uint64_t out = site.exits || site.flow.kind == a64::FlowKind::branch_register ? site.dirty_out : 0;
                    for (size_t to : site.successors) out |= sites_[to].live_in;
                    // A register written here need not hold a value beforehand, unless the
                    // instruction also reads it.
                    live = site.use.read | (out & ~site.use.written);
                }
                // The poll in front of the instruction stores these before anything else happens.
                if (site.poll) live |= site.dirty_in;
                if (live != site.live_in) {
                    site.live_in = live;
                    changed = true;
                }
            }
        }
    }

    // After a call or a system call at `i`: back into the locals what the
    // code after it reads.
    uint64_t reload_after(size_t i) const {
        // When the next instruction is outside the chunk nothing is loaded, because control leaves
        // right away and the code there does its own loading.
        const size_t next = site_of(sites_[i].address + 4);
        return next == SIZE_MAX ? 0 : sites_[next].live_in;
    }

    // Written behind each call and system call. After a call at 0x1000 the expected value is
    // 0x1004, which the callee's return puts into s->pc; any other value means control was sent
    // elsewhere and goes to the switch at hv_resume.
    void append_return_check(std::string& text, size_t i, uint64_t expected) {
        text += "if (HV_UNLIKELY(s->pc != ";
        append_constant(text, expected);
        text += ")) goto hv_resume;\n";
        has_resume_ = true;
        const Site& site = sites_[i];
        const uint64_t return_site = site.address + 4;
        // The R_ label stands before the reload, so that a jump from hv_resume gets the locals
        // filled as well. A system call is no return site and gets none.
        if (site.flow.kind != a64::FlowKind::supervisor_call && site_of(return_site) != SIZE_MAX) {
            text += "R_";
            append_hex(text, return_site);
            text += ":;\n";
            resumable_.push_back(return_site);
        }
        a64::append_locals(text, reload_after(i), a64::LocalsForm::load);
    }

    void append_site(std::string& text, size_t i) {
        const Site& site = sites_[i];
        const uint64_t address = site.address;
        // The label comes before the poll, so each trip round the loop passes the poll.
        if (is_label(address) || site.poll) {
            append_label(text, address);
            text += ":;\n";
        }
        if (site.poll) {
            // A loop: signals that arrived meanwhile are handled here.
            text += "if (HV_UNLIKELY(s->signal_pending)) {\n";
            // The handler works on s, so the dirty locals go out first. If s->pc is unchanged
            // afterwards, the live ones are read back and the loop goes on with whatever the
            // handler left in s.
            a64::append_locals(text, site.dirty_in, a64::LocalsForm::store);
            a64::put(text, "s->pc = ", a64::Hex{address}, "; hv_signal_point(s);\nif (s->pc != ", a64::Hex{address},
                     ") goto hv_resume;\n");
            a64::append_locals(text, site.live_in, a64::LocalsForm::load);
            text += "}\n";
            has_resume_ = true;
        }
        if (!site.defined) {
            // No code of this instruction was emitted, so what was dirty before it is all there is
            // to store.
            a64::append_locals(text, site.dirty_in, a64::LocalsForm::store);
            a64::put(text, "s->pc = ", a64::Hex{address}, "; hv_trap(s, ", a64::Hex{site.word}, ");\n");
            return;
        }
        text += site.code;
        const a64::Flow& flow = site.flow;
        bool falls_through = true;
        switch (flow.kind) {
            case a64::FlowKind::next:
                break;
            case a64::FlowKind::branch:
                if (flow.condition.empty()) {
                    append_continue(text, flow.target, site.dirty_out);
                    falls_through = false;
                } else {
                    text += "if (";
                    text += flow.condition;
                    // The stores belong to the taken path only; on the other path the locals stay
                    // dirty and are written back later.
                    text += ") { ";
                    append_continue(text, flow.target, site.dirty_out);
                    text += "}\n";
                }
                break;
            case a64::FlowKind::call:
                // The local x30 is set before the stores, so that the callee finds its return
                // address in s.
                a64::put(text, "x30 = ", a64::Hex{address + 4}, ";\n");
                // dirty_out cannot be used here: it is 0 for calls, because it describes the state
                // after the reload.
                a64::append_locals(text, site.dirty_in | site.use.written, a64::LocalsForm::store);
                if (is_function(flow.target)) {
                    codegen::AppendFunctionName(text, image_.name, flow.target);
                    text += "(s);\n";
                } else {
                    a64::put(text, "hv_dispatch(s, ", a64::Hex{flow.target}, ");\n");
                }
                append_return_check(text, i, address + 4);
                break;
            case a64::FlowKind::call_register:
                // The target is copied before x30 is overwritten; a call through x30 itself would
                // otherwise go to its own return address. The braces keep the name target local,
                // so several such calls fit in one function.
                a64::put(text, "{ uint64_t target = ", a64::x_read(flow.reg, true), ";\nx30 = ", a64::Hex{address + 4},
                         ";\n");
                a64::append_locals(text, site.dirty_in | site.use.written, a64::LocalsForm::store);
                text += "hv_call_register(s, target); }\n";
                append_return_check(text, i, address + 4);
                break;
            case a64::FlowKind::branch_register: {
                falls_through = false;
                const std::string target = a64::x_read(flow.reg, true);
                auto table = body_.jump_tables.find(address);
                if (table != body_.jump_tables.end()) {
                    ++stats_.jump_table_count;
                    a64::put(text, "switch (", target, ") {\n");
                    // No break is needed, as append_continue ends in a goto or a return in each of
                    // its forms. A value missing from the table reaches default and takes the
                    // general way below.
                    for (uint64_t case_target : table->second) {
                        text += "case ";
                        append_constant(text, case_target);
                        text += ": ";
                        append_continue(text, case_target, site.dirty_out);
                    }
                    text += "default:;\n";
                }
                if (is_fallback(address)) {
                    // Handing the target over in hv_target lets all such branches of the chunk
                    // share one switch, instead of repeating a long list of cases at each of them.
                    a64::put(text, "hv_target = ", target, "; goto hv_fallback;\n");
                } else {
                    a64::put(text, "{ uint64_t target = ", target, ";\n");
                    a64::append_locals(text, site.dirty_out, a64::LocalsForm::store);
                    text += "hv_branch(s, target); return; }\n";
                }
                if (table != body_.jump_tables.end()) text += "}\n";
                break;
            }
            case a64::FlowKind::ret:
                // This is the value that the caller's return check compares with the address
                // behind its call.
                a64::put(text, "s->pc = ", a64::x_read(flow.reg, true), ";\n");
                a64::append_locals(text, site.dirty_in, a64::LocalsForm::store);
                text += "return;\n";
                falls_through = false;
                break;
            case a64::FlowKind::supervisor_call:
                a64::append_locals(text, site.dirty_in | site.use.written, a64::LocalsForm::store);
                // s->pc names the instruction itself and the check expects the same address, so an
                // unchanged s->pc means carrying on with the next instruction.
                a64::put(text, "s->pc = ", a64::Hex{address}, "; hv_supervisor_call(s, ", flow.imm, ");\n");
                append_return_check(text, i, address);
                break;
            case a64::FlowKind::trap:
                a64::append_locals(text, site.dirty_in | site.use.written, a64::LocalsForm::store);
                a64::put(text, "s->pc = ", a64::Hex{address}, "; hv_trap(s, ", a64::Hex{site.word}, ");\n");
                falls_through = false;
                break;
        }
        // The C text follows the address order of the sites, so an explicit jump is needed only at
        // the end of the chunk or before a gap, as when 0x200 comes directly after 0x100.
        if (falls_through && (i + 1 == sites_.size() || sites_[i + 1].address != address + 4)) {
            // After a call or system call the locals agree with s, so nothing is left to store.
            append_continue(text, address + 4, returns_synced(site) ? 0 : site.dirty_out);
        }
    }

    // The one switch of the chunk's BRs whose target no analysis pins down:
    // every instruction start of the function, then the run-time lookup.
    void append_fallback(std::string& text) {
        // The shared code cannot tell which branch jumped to it, so it works with the union of the
        // registers of all of them.
        uint64_t stored = 0, loaded = 0;
        for (const Site& site : sites_) {
            if (site.defined && site.flow.kind == a64::FlowKind::branch_register && is_fallback(site.address)) {
                stored |= site.dirty_out;
            }
        }
        // The stored registers are reloaded too, because they may be stored again below; old
        // locals would then overwrite what a signal handler put into s.
        loaded = stored;
        for (uint64_t target : body_.fallback_targets) {
            const size_t to = site_of(target);
            if (to != SIZE_MAX) loaded |= sites_[to].live_in;
        }
        text += "hv_fallback:\nif (HV_UNLIKELY(s->signal_pending)) {\n";
        a64::append_locals(text, stored, a64::LocalsForm::store);
        // A handler that changes s->pc simply changes the target, and the switch below then acts
        // on the new one. That is why no comparison and no hv_resume is needed here.
        text += "s->pc = hv_target; hv_signal_point(s); hv_target = s->pc;\n";
        a64::append_locals(text, loaded, a64::LocalsForm::load);
        text += "}\nswitch (hv_target) {\n";
        for (uint64_t target : body_.fallback_targets) {
            text += "case ";
            append_constant(text, target);
            text += ": ";
            append_continue(text, target, stored);
        }
        text += "default:\n";
        a64::append_locals(text, stored, a64::LocalsForm::store);
        text += "hv_branch(s, hv_target); return;\n}\n";
    }

    // Sets up the state that site_of, append_continue and append_site rely on, so it all has to be
    // reset for each chunk. has_fallback_ is known once the sites are collected, has_resume_ only
    // after their text is written, which is why the resume switch comes at the end.
    void append_chunk(std::string& text, size_t chunk) {
        chunk_ = chunk;
        first_ = chunk * chunk_size_;
        const size_t last = std::min(first_ + chunk_size_, body_.instructions.size());
        has_resume_ = false;
        has_fallback_ = false;
        resumable_.clear();
        collect_sites(first_, last);
        analyse();

        text += "void ";
        append_name(text, chunk);
        text += "(HvCpu *HV_RESTRICT s) {\n";
        // Signals that arrived meanwhile are handled on the way in, before
        // anything of the guest state is in locals.
        if (chunked()) {
            // The caller has put the entry address into s->pc. If the handler moves it, the
            // function returns without having touched the state, and the new s->pc is left for the
            // caller to deal with.
            text += "if (HV_UNLIKELY(s->signal_pending)) { const uint64_t hv_pc = s->pc; hv_signal_point(s); "
                    "if (s->pc != hv_pc) return; }\n";
        } else {
            // Callers do not set s->pc for an unchunked function, so its start address is filled
            // in before the handler can look at it.
            a64::put(text, "if (HV_UNLIKELY(s->signal_pending)) { s->pc = ", a64::Hex{body_.start},
                     "; hv_signal_point(s); if (s->pc != ", a64::Hex{body_.start}, ") return; }\n");
        }
        uint64_t used = 0;
        for (const Site& site : sites_) used |= site.use.read | site.use.written;
        // A chunk may be entered at any of its labels; a whole function only
        // at its start, where only what is live needs loading.
        const size_t start = chunked() ? SIZE_MAX : site_of(body_.start);
        // The registers that are used but not live at the start are declared without a load, as
        // they are written or reloaded before they are read.
        const uint64_t loaded = start == SIZE_MAX ? used : sites_[start].live_in;
        a64::append_locals(text, used & loaded, a64::LocalsForm::declare_loaded);
        a64::append_locals(text, used & ~loaded, a64::LocalsForm::declare);
        if (has_fallback_) text += "uint64_t hv_target;\n";
        if (chunked()) {
            // Entered with s->pc naming where to go on.
            text += "switch (s->pc) {\n";
            for (const Site& site : sites_) {
                if (!is_label(site.address)) continue;
                text += "case ";
                append_constant(text, site.address);
                text += ": goto ";
                append_label(text, site.address);
                text += ";\n";
            }
            // An address that is no label of this chunk is handed to the run-time lookup.
            text += "default: hv_dispatch(s, s->pc); return;\n}\n";
        } else if (body_.instructions.front() != body_.start) {
            text += "goto ";
            append_label(text, body_.start);
            text += ";\n";
        }
        {
            // The writer's own reads of registers (branch targets) are locals too.
            a64::RegisterUse ignored;
            a64::LocalsScope scope(ignored);
            for (size_t i = 0; i < sites_.size(); ++i) append_site(text, i);
            if (has_fallback_) append_fallback(text);
        }
        if (has_resume_) {
            // Control came back to somewhere other than where it was left
            // (longjmp, hand-written returns, a signal handler): go on here
            // when it is one of this chunk's return sites, else hand it up.
            // Everything is in s at this point.
            std::sort(resumable_.begin(), resumable_.end());
            text += "hv_resume:\nswitch (s->pc) {\n";
            for (uint64_t site : body_.return_sites) {
                const size_t target_chunk = chunk_of(site);
                // A return site that is not an instruction of this body gets no case.
                if (target_chunk == SIZE_MAX) continue;
                text += "case ";
                append_constant(text, site);
                // An R_ label exists only for the sites in resumable_; a goto to any other would
                // not compile.
                if (target_chunk == chunk_ && std::binary_search(resumable_.begin(), resumable_.end(), site)) {
                    text += ": goto R_";
                    append_hex(text, site);
                    text += ";\n";
                } else if (target_chunk == chunk_) {
                    // A landing pad: no call in front of it reloads the locals.
                    text += ": ";
                    a64::append_locals(text, sites_[site_of(site)].live_in, a64::LocalsForm::load);
                    text += "goto ";
                    append_label(text, site);
                    text += ";\n";
                } else {
                    // Through the chunk's entry, which takes s->pc.
                    text += ": ";
                    append_name(text, target_chunk);
                    text += "(s); return;\n";
                }
            }
            // Returning leaves s->pc as it is, so a generated caller's own return check sees the
            // mismatch and tries its return sites in turn.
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
    // The chunk being written and the index of its first instruction in the body. site_of and
    // append_continue give their answers relative to these two.
    size_t chunk_ = 0;
    size_t first_ = 0;
    std::vector<Site> sites_;
    std::vector<std::pair<size_t, size_t>> back_edges_;  // (branch, loop head) in the chunk
    // Addresses in this chunk that have an R_ label.
    std::vector<uint64_t> resumable_;
    bool has_resume_ = false;
    bool has_fallback_ = false;
};

FunctionBody build_body(const ModuleImage& image, const ModuleFunctions& functions, uint64_t start) {
    // The exploration is told about strong starts only, whereas the writer's is_function accepts
    // each address in functions.starts.
    const IsFunctionStart is_start = [&functions](uint64_t address) { return functions.is_strong(address); };
    return explore_function(image, start, is_start, functions.extent_of(start), SIZE_MAX);
}

// The one place where these symbol names are built, so the definitions in the tables and the
// declarations for other sources agree. The module name is used unchanged and must therefore be
// valid inside a C identifier.
std::string module_symbol(std::string_view prefix, const std::string& module) {
    std::string name(prefix);
    name += module;
    return name;
}

// A path is listed in written.files only after its write succeeded. Files from before a failure
// stay on disk and in the list.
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

// Gives the definitions of one function without includes or declarations; the counts gathered on
// the way are dropped.
std::string function_text(const ModuleImage& image, const ModuleFunctions& functions, uint64_t start,
                          const WriterOptions& options) {
    WrittenModule stats;
    const FunctionBody body = build_body(image, functions, start);
    FunctionWriter writer(image, functions, body, options, stats);
    std::string text;
    writer.append_definitions(text);
    return text;
}

// Stops at the first failure with the reason in error. The header text grows while the functions
// are written, so its file can be written only after the last of them.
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
        // The note, the two includes and the blank line make 4 lines. The tests for part_lines > 4
        // below take this number to mean a part without functions, so it must change together with
        // the text above.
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
        // A function is not split between parts. With a limit of 1000, a part at 704 lines and a
        // function of 400 make 1104, so a new part is started; a function longer than the limit
        // gets a part to itself.
        if (part_lines > 4 && part_lines + lines > options.lines_per_part) {
            if (!flush_part()) return false;
            start_part();
        }
        part += function;
        part_lines += lines;
        ++written.function_count;
    }
    // A module without functions still gets one part, holding just the includes.
    if (part_lines > 4 || part_index == 0) {
        if (!flush_part()) return false;
    }
    header += "#ifdef __cplusplus\n}\n#endif\n";
    if (!write(directory + "/" + name + ".h", header, written, error)) return false;

    // The segment image: every segment's file bytes, each at a 16-byte aligned offset.
    std::string image_bytes;
    std::vector<uint64_t> offsets;
    for (const ImageSegment& segment : image.segments) {
        // Rounds the size up to a multiple of 16, with zero bytes as filler: 20 becomes 35 and,
        // with the low four bits cleared, 32. The offset is taken after that, and the segment
        // table refers to it.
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
    // The symbol itself is aligned to 16 bytes, without which the aligned offsets inside the image
    // would not give aligned addresses in memory.
    image_source += "__asm__(\".section .rodata\\n.balign 16\\n.globl " + image_symbol + "\\n" + image_symbol + ":\\n";
    // Left out for an empty image; the single byte written after it still gives the symbol
    // something to point at.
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
        tables += "    {.address = ";
        append_constant(tables, segment.address);
        tables += ", .memory_size = ";
        append_constant(tables, segment.memory_size);
        tables += ", .data = " + image_symbol + " + ";
        append_decimal(tables, offsets[index]);
        tables += ", .file_size = ";
        append_constant(tables, segment.bytes.size());
        tables += ", .permissions = ";
        // The runtime's named flags (exact_runtime.h), not bare numbers.
        static constexpr std::pair<uint32_t, const char*> kFlags[] = {
            {kPermissionRead, "HV_SEGMENT_READ"}, {kPermissionWrite, "HV_SEGMENT_WRITE"},
            {kPermissionExecute, "HV_SEGMENT_EXECUTE"}};
        // Puts the separator before each flag but the first: read and execute give HV_SEGMENT_READ
        // | HV_SEGMENT_EXECUTE, and no known flag gives 0.
        bool any = false;
        for (const auto& [bit, flag] : kFlags) {
            if ((segment.permissions & bit) == 0) continue;
            if (any) tables += " | ";
            tables += flag;
            any = true;
        }
        if (!any) tables += "0";
        tables += "},\n";
    }
    tables += "};\n\nconst HvEntry " + module_symbol("hv_entries_", name) + "[] = {\n";
    // The entries keep the order of functions.starts, which is ascending, as is_function relies on
    // when it searches that list.
    for (uint64_t start : functions.starts) {
        tables += "    {.address = ";
        append_constant(tables, start);
        tables += ", .function = ";
        codegen::AppendFunctionName(tables, name, start);
        tables += "},\n";
    }
    // Standard C has no arrays of length zero, so an empty list gets one placeholder entry.
    if (functions.starts.empty()) tables += "    {0, 0},\n";
    tables += "};\n";
    return write(directory + "/" + name + "_tables.c", tables, written, error);
}

void append_module_declarations(std::string& text, const ModuleImage& image) {
    text += "extern const HvSegment " + module_symbol("hv_segments_", image.name) + "[];\n";
    text += "extern const HvEntry " + module_symbol("hv_entries_", image.name) + "[];\n";
}

// Writes one element of an array of module descriptions. entry_count is taken as given and is not
// compared with the entry table.
void append_module_initializer(std::string& text, const ModuleImage& image, uint64_t entry_count) {
    text += "    {.name = \"" + image.name + "\", .kind = ";
    text += image.kind == ModuleKind::elf ? "HV_MODULE_ELF" : "HV_MODULE_NSO";
    text += ", .base = ";
    append_constant(text, image.base);
    text += ", .end = ";
    append_constant(text, image.end);
    text += ", .segments = " + module_symbol("hv_segments_", image.name) + ", .segment_count = ";
    append_decimal(text, image.segments.size());
    text += ", .entries = " + module_symbol("hv_entries_", image.name) + ", .entry_count = ";
    append_decimal(text, entry_count);
    text += ", .entry_point = ";
    append_constant(text, image.entry_point);
    text += ", .program_headers = ";
    append_constant(text, image.program_headers);
    text += ", .program_header_count = ";
    append_decimal(text, image.program_header_count);
    text += ", .program_header_size = ";
    append_decimal(text, image.program_header_size);
    text += ", .dynamic = ";
    append_constant(text, image.dynamic);
    // Both alternatives also close the initializer.
    text += image.runtime_relocates ? ", .runtime_relocates = 1},\n" : ", .runtime_relocates = 0},\n";
}

}  // namespace tw::recomp

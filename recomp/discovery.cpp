/*
 * Splits a module's code into functions by following control flow from two grades of starting
 * address. Strong starts go through a worklist: each walk marks the instructions it reached in a
 * bitmap and reports call and tail targets, which join the list until it runs dry. Addresses found
 * in data or formed by code gather in a second queue, judged in batches only after that, because
 * the test consults the bitmap and the strong set. An accepted one is walked again with reporting
 * on and can feed both queues, so the outer loop ends when no batch is left.
 */
#include "recomp/discovery.h"

#include <algorithm>
#include <unordered_set>

#include "recomp/control_flow.h"

namespace tw::recomp {
namespace {

// One bit per instruction slot of the module's code: the instruction
// boundaries that some exploration reached.
class CodeBitmap {
public:
    // Ranges are laid end to end, each rounded up to whole 4-byte slots: ranges of 10 and 8 bytes
    // take 3 and 2 slots, so offsets_ becomes {0, 3} and there are five bits.
    explicit CodeBitmap(const ModuleImage& image) : image_(image) {
        for (const AddressRange& range : image.code) {
            offsets_.push_back(bits_.size());
            bits_.resize(bits_.size() + (range.end - range.begin + 3) / 4);
        }
    }
    bool test(uint64_t address) const {
        const size_t index = slot(address);
        return index != SIZE_MAX && bits_[index];
    }
    void set(uint64_t address) {
        const size_t index = slot(address);
        if (index != SIZE_MAX) bits_[index] = true;
    }

private:
    // Finds the first range that begins after the address and tests the one before it, which
    // relies on image.code being sorted. SIZE_MAX means outside the code or not a multiple of 4;
    // test() reads that as unset and set() ignores it.
    size_t slot(uint64_t address) const {
        auto it = std::upper_bound(image_.code.begin(), image_.code.end(), address,
                                   [](uint64_t value, const AddressRange& range) { return value < range.begin; });
        if (it == image_.code.begin() || !std::prev(it)->contains(address) || (address & 3) != 0) return SIZE_MAX;
        const auto range = static_cast<size_t>(std::prev(it) - image_.code.begin());
        return offsets_[range] + (address - std::prev(it)->begin) / 4;
    }
    // Held by reference, so the image must outlive the bitmap.
    const ModuleImage& image_;
    std::vector<size_t> offsets_;
    std::vector<bool> bits_;
};

void sort_unique(std::vector<uint64_t>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

}  // namespace

bool ModuleFunctions::is_strong(uint64_t address) const { return std::binary_search(strong.begin(), strong.end(), address); }

const FunctionExtent* ModuleFunctions::extent_of(uint64_t start) const {
    // Needs extents sorted by begin. The pointer returned leads into that vector and is good only
    // until the vector changes.
    auto it = std::lower_bound(extents.begin(), extents.end(), start,
                               [](const FunctionExtent& extent, uint64_t value) { return extent.begin < value; });
    return it != extents.end() && it->begin == start ? &*it : nullptr;
}

ModuleFunctions discover_functions(const ModuleImage& image, const DiscoveryOptions& options) {
    ModuleFunctions result;
    result.extents = read_unwind_extents(image);
    // Only extents that start at code count (a corrupt table names anything).
    std::erase_if(result.extents, [&image](const FunctionExtent& extent) { return !image.word(extent.begin); });

    std::unordered_set<uint64_t> strong;
    std::vector<uint64_t> worklist;
    const auto add_strong = [&](uint64_t address) {
        // The insert doubles as the visited check: an address enters the worklist at most once, so
        // recursive calls cannot keep the loop going.
        if (image.word(address) && strong.insert(address).second) worklist.push_back(address);
    };
    if (image.entry_point != 0) add_strong(image.entry_point);
    for (const FunctionExtent& extent : result.extents) add_strong(extent.begin);
    for (uint64_t address : image.symbol_addresses) add_strong(address);

    std::vector<uint64_t> candidates;
    for (uint64_t address : image.relocation_targets) candidates.push_back(address);
    // Pointer-sized values in data that point into the module's code.
    for (const ImageSegment& segment : image.segments) {
        // Rounds up to a multiple of 8, so a segment at 0x1004 is scanned from 0x1008; pointers
        // stored off that alignment are not seen.
        const uint64_t first = (segment.address + 7) & ~uint64_t{7};
        for (uint64_t address = first; address + 8 <= segment.address + segment.bytes.size(); address += 8) {
            if (image.in_code(address)) {
                continue;  // instructions are not data
            }
            uint64_t value = 0;
            const uint8_t* bytes = segment.bytes.data() + (address - segment.address);
            for (int index = 7; index >= 0; --index) value = value << 8 | bytes[index];
            if ((value & 3) == 0 && image.in_code(value)) candidates.push_back(value);
        }
    }

    CodeBitmap known(image);
    ExplorationEvents events;
    events.call_target = add_strong;
    events.tail_target = add_strong;
    events.computed_address = [&candidates](uint64_t address) { candidates.push_back(address); };
    // Looks into the live set, so a start found by one walk already counts in the next. Accepted
    // weak candidates are not in it.
    const IsFunctionStart is_start = [&strong](uint64_t address) { return strong.count(address) != 0; };
    const auto explore_all = [&]() {
        while (!worklist.empty()) {
            const uint64_t start = worklist.back();
            worklist.pop_back();
            const FunctionBody body =
                explore_function(image, start, is_start, result.extent_of(start), options.function_limit, &events);
            for (uint64_t address : body.instructions) known.set(address);
        }
    };
    explore_all();

    // Weak candidates, until no accepted one brings more.
    std::unordered_set<uint64_t> accepted;
    std::unordered_set<uint64_t> rejected;
    while (!candidates.empty()) {
        std::vector<uint64_t> batch;
        // Walks below push new addresses into candidates, so the batch is taken out first and the
        // additions form the next round.
        batch.swap(candidates);
        sort_unique(batch);
        for (uint64_t address : batch) {
            if (strong.count(address) || accepted.count(address) || rejected.count(address)) continue;
            ++result.weak_candidates;
            // An instruction boundary that an earlier walk reached needs no trial.
            bool clean = known.test(address);
            if (!clean) {
                bool undefined = false;
                bool wild = false;
                // No target callbacks are set here, so a rejected trial leaves nothing in the
                // worklist or the candidates.
                ExplorationEvents trial;
                trial.saw_undefined = &undefined;
                trial.saw_wild_branch = &wild;
                const FunctionBody body = explore_function(image, address, is_start, nullptr, options.candidate_limit, &trial);
                clean = !undefined && !wild && !body.truncated;
            }
            if (!clean) {
                rejected.insert(address);
                continue;
            }
            accepted.insert(address);
            ++result.weak_accepted;
            // Its code is explored like a function's, for the calls and addresses it holds.
            const FunctionBody body = explore_function(image, address, is_start, nullptr, options.function_limit, &events);
            for (uint64_t instruction : body.instructions) known.set(instruction);
            // Drained before the next candidate, which is then judged with the new boundaries and
            // strong starts in place.
            explore_all();
        }
    }

    result.strong.assign(strong.begin(), strong.end());
    sort_unique(result.strong);
    // A candidate accepted early can later turn out to be a call target and sit in both sets,
    // hence the second removal of duplicates.
    result.starts = result.strong;
    result.starts.insert(result.starts.end(), accepted.begin(), accepted.end());
    sort_unique(result.starts);
    return result;
}

}  // namespace tw::recomp

// a64-diff: differential execution of the exact-mode instruction library.
// Random words of every decode row, each from a random register, flag, FP and
// memory state, run twice: the original word under qemu-aarch64 (the AArch64
// runner in tools/a64-diff/) and the C our emitters write for it, compiled
// for the host. Both runs start from the same state at the same addresses and
// must end in the same state; every difference is printed with the word, its
// disassembly, the seed and the differing fields.
#include "a64/emit.h"
#include "a64/instruction_table.h"
#include "common/file_io.h"
#include "common/text_append.h"
#include "tools/a64-diff/harness_abi.h"
#include "tools/tool_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tw::a64;
using halvarn::tools::fail;
using halvarn::tools::parse_number;

constexpr std::string_view kTool = "a64-diff";

constexpr const char* kUsage =
    "Usage: a64-diff [options]\n"
    "Runs random words of the decode table under qemu-aarch64 and through the\n"
    "emitted C, from the same state, and compares the states they end in.\n"
    "\n"
    "Options:\n"
    "  --family NAME      branch, system, integer, memory, fp, simd or all (repeatable;\n"
    "                     default all)\n"
    "  --row ID           only rows whose id is ID (repeatable)\n"
    "  --words W,W,...    only these words (hexadecimal), each --count times\n"
    "  --count N          cases per family, at least one per row (default 300; with\n"
    "                     --words, per word)\n"
    "  --seed S           random seed (default: from the clock; always printed)\n"
    "  --case K           run only case K of the generated batch (replay)\n"
    "  --batch N          cases per compiled batch (default 2000)\n"
    "  --source-dir DIR   the source tree (default: found upwards from the current directory)\n"
    "  --work-dir DIR     scratch files and the cache of built runners (default ./a64-diff-work)\n"
    "  --cpu MODEL        qemu -cpu value (default neoverse-n1)\n"
    "  --fallback-cpu M   qemu -cpu value for the words the first model calls undefined\n"
    "                     (default max,pauth=off,sve=off; none: no second run)\n"
    "  --strict-alignment count qemu's alignment faults as mismatches (default: not compared)\n"
    "  --host-cc CC       C compiler for the emitted C: gcc or clang (default gcc)\n"
    "  --host-flags F     more options for it, e.g. the host instructions the generated\n"
    "                     build uses: \"-maes -mpclmul -msha -msse4.2 -mssse3\"\n"
    "  --fpsr-flags       also compare FPSR's cumulative IEEE flags (QC is always compared)\n"
    "  --fpcr-modes       also start from FPCR with FZ, DN and AHP set at random\n"
    "  --check-warnings   compile every batch also as C11 and C++20 with gcc and clang\n"
    "                     at -Wall -Wextra; any warning fails the run\n"
    "  --report N         print details of at most N mismatches (default 20)\n"
    "  --corpus FILE      raw code (e.g. a .text section) whose words of the family are\n"
    "                     run too, --corpus-count of them per family (default: --count)\n"
    "  --status-file F    write a markdown summary per family to F\n"
    "  --list-rows        print the rows (family, id, mask, value, name) and exit\n"
    "Exit status: 0 all cases agree, 1 mismatches, 2 the harness could not run.\n";

// ---- The table, by family ------------------------------------------------

struct RowInfo {
    // The row's identifier as the table spells it, turned into a string by the macro; --row is
    // compared with this text.
    const char* id;
    const char* family;
};

// The tables are included again with A64_ROW redefined to keep just the id and a family name.
// row_info indexes the result with the Op value, so the order of the includes and of the rows in
// them has to match the order of Op's enumerators; a family moved here alone would give rows the
// wrong names.
constexpr RowInfo kRowInfo[] = {
#define A64_ROW(id, mask, value, name) {#id, "branch"},
#include "a64/table_branch.inc"
#undef A64_ROW
#define A64_ROW(id, mask, value, name) {#id, "system"},
#include "a64/table_system.inc"
#undef A64_ROW
#define A64_ROW(id, mask, value, name) {#id, "integer"},
#include "a64/table_integer.inc"
#undef A64_ROW
#define A64_ROW(id, mask, value, name) {#id, "memory"},
#include "a64/table_memory.inc"
#undef A64_ROW
#define A64_ROW(id, mask, value, name) {#id, "fp"},
#include "a64/table_fp.inc"
#undef A64_ROW
#define A64_ROW(id, mask, value, name) {#id, "simd"},
#include "a64/table_simd.inc"
#undef A64_ROW
};

// These names have to equal the strings in kRowInfo, because run_family selects rows by comparing
// the two. The order here is the order of a default run.
constexpr std::array<std::string_view, 6> kFamilies = {"branch", "system", "integer", "memory", "fp", "simd"};

// Only for an op that names a row. Callers test for Op::undefined first, since nothing here checks
// the index.
const RowInfo& row_info(Op op) { return kRowInfo[static_cast<size_t>(op)]; }

// ---- Options ---------------------------------------------------------------

struct Options {
    // Empty until the options are parsed; main then fills in the whole list.
    std::vector<std::string> families;
    // An empty set means no restriction. The filter applies to random rows and to corpus words,
    // but not to words given with --words.
    std::set<std::string> rows;
    // When this is not empty, the words replace both the row generation and the corpus for the
    // run.
    std::vector<uint32_t> words;
    uint64_t count = 300;
    uint64_t seed = 0;
    // An index into the family's complete case list, counted before the list is cut into batches.
    std::optional<uint64_t> only_case;
    uint64_t batch = 2000;
    std::string source_dir;
    std::string work_dir = "a64-diff-work";
    // A v8.2 core first (its DC ZVA block is the 64 bytes DCZID_EL0 reports);
    // words it lacks run on qemu's "max" model without pointer authentication.
    std::string cpu = "neoverse-n1";
    // The word "none" is compared literally and turns the second run off.
    std::string fallback_cpu = "max,pauth=off,sve=off";
    bool strict_alignment = false;
    std::string host_cc = "gcc";
    std::string host_flags;
    bool fpsr_flags = false;
    bool fpcr_modes = false;
    bool check_warnings = false;
    uint64_t report = 20;
    std::string corpus;
    // Without --corpus-count, main replaces this with the final value of count, or with 0 when no
    // corpus is given.
    uint64_t corpus_count = 0;
    std::string status_file;
    bool list_rows = false;
};

// ---- Random state ----------------------------------------------------------

class Random {
public:
    // The C++ standard fixes the output of mt19937_64, and the helpers reduce it with plain
    // arithmetic instead of a standard distribution, whose algorithm differs between libraries.
    // The numbers a seed yields therefore do not depend on the library.
    explicit Random(uint64_t seed) : engine_(seed) {}
    uint64_t next() { return engine_(); }
    // A bound of 0 gives 0 and consumes no draw. The remainder favours small results slightly,
    // which does not matter for bounds this far below 2^64.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
    // True for `percent` of the 100 possible draws: 0 is never true, 100 always is, and both still
    // consume a draw.
    bool chance(unsigned percent) { return below(100) < percent; }

private:
    std::mt19937_64 engine_;
};

// Multiplying b by an odd constant before the xor keeps equal arguments from cancelling to a zero
// state and makes the order of the arguments count.
uint64_t mix(uint64_t a, uint64_t b) {
    uint64_t state = a ^ (b * 0x9E3779B97F4A7C15ull);
    return hd_splitmix64(&state);
}

// Where the static AArch64 runner's image lies (its link address and well past its end).
constexpr uint64_t kRunnerImageBegin = 0x400000;
// The end is exclusive: the range runs from 4 MiB up to, but not including, 256 MiB.
constexpr uint64_t kRunnerImageEnd = 0x10000000;

// Two draws in five take a listed edge value; one each goes to small signed numbers, to numbers of
// random width and to plain 64-bit noise. Uniform draws alone would hardly ever reach the values
// where carries, overflows and sign changes happen.
uint64_t random_integer(Random& random) {
    static constexpr uint64_t kEdges[] = {
        0,
        1,
        2,
        ~0ull,
        0x80000000ull,
        0x7FFFFFFFull,
        0xFFFFFFFFull,
        0xFFFFFFFF80000000ull,
        0x8000000000000000ull,
        0x7FFFFFFFFFFFFFFFull,
        0x100000000ull,
        0xFFFFFFFF00000000ull,
        0x00000000FFFFFFFEull,
        31,
        32,
        63,
        64,
        0x7F,
        0x80,
        0xFF,
        0x7FFF,
        0x8000,
        0xFFFF,
        0x8000000000000001ull,
        0xFFFFFFFFFFFFFFFEull,
    };
    switch (random.below(5)) {
        case 0:
        case 1:
            return kEdges[random.below(std::size(kEdges))];
        case 2: {
            const uint64_t small = random.below(2001);
            // Gives -1000 to 1000 in two's complement through unsigned wrap-around: a draw of 0
            // becomes 0xFFFFFFFFFFFFFC18, which is -1000.
            return small - 1000;
        }
        case 3:
            // A shift of 0 to 63 spreads the results over all bit lengths. The bound of 64 also
            // keeps the shift below the width of the type, where it would be undefined.
            return random.next() >> random.below(64);
        default:
            return random.next();
    }
}

// Returns the bit pattern rather than a float, so that a signalling NaN reaches the register
// unchanged instead of passing through host floating-point code. A third of the draws are listed
// edges; the rest are split between NaNs, tiny values, small numbers and noise.
uint32_t random_float_bits(Random& random) {
    static constexpr uint32_t kEdges[] = {
        0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x7F800001, 0xFF800001,
        0x00000001, 0x807FFFFF, 0x00800000, 0x80800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x3F800000, 0xBF800000,
        0x3F000000, 0x3FC00000, 0x40200000, 0xC0200000, 0x4F000000, 0xCF000000, 0x4F800000, 0x5F000000,
        0x5F800000, 0xDF000000, 0x4EFFFFFF, 0x3EFFFFFF, 0x3F7FFFFF, 0x40400000, 0x447A0000, 0x4B800000,
    };
    switch (random.below(6)) {
        case 0:
        case 1:
            return kEdges[random.below(std::size(kEdges))];
        case 2:  // a NaN with a payload, quiet or signalling
            // Setting the lowest bit keeps the fraction from being zero, which with this exponent
            // would be an infinity and not a NaN. Bit 22 stays random and decides between quiet
            // and signalling.
            return (static_cast<uint32_t>(random.below(2)) << 31) | 0x7F800000u |
                   (static_cast<uint32_t>(random.next()) & 0x7FFFFFu) | 1u;
        case 3:  // a denormal
            // The exponent field stays zero. A fraction that happens to be zero gives a signed
            // zero instead.
            return (static_cast<uint32_t>(random.below(2)) << 31) | (static_cast<uint32_t>(random.next()) & 0x7FFFFFu);
        case 4: {  // an integer or half-integer value
            // The range is -500 to 500 in steps of one half, all exact in a float: a draw of 1003
            // becomes 3 and then 1.5. The halves exercise the ties in conversions to integer.
            const float value = static_cast<float>(static_cast<int64_t>(random.below(2001)) - 1000) / 2.0f;
            uint32_t bits;
            std::memcpy(&bits, &value, 4);
            return bits;
        }
        default:
            return static_cast<uint32_t>(random.next());
    }
}

// The same mix as random_float_bits in the double layout: an 11-bit exponent and a 52-bit
// fraction. The lowest bit is set in the NaN case for the same reason as there.
uint64_t random_double_bits(Random& random) {
    static constexpr uint64_t kEdges[] = {
        0x0000000000000000ull, 0x8000000000000000ull, 0x7FF0000000000000ull, 0xFFF0000000000000ull,
        0x7FF8000000000000ull, 0xFFF8000000000000ull, 0x7FF0000000000001ull, 0xFFF0000000000001ull,
        0x0000000000000001ull, 0x800FFFFFFFFFFFFFull, 0x0010000000000000ull, 0x8010000000000000ull,
        0x7FEFFFFFFFFFFFFFull, 0xFFEFFFFFFFFFFFFFull, 0x3FF0000000000000ull, 0xBFF0000000000000ull,
        0x3FE0000000000000ull, 0x3FF8000000000000ull, 0x4004000000000000ull, 0xC004000000000000ull,
        0x41E0000000000000ull, 0xC1E0000000000000ull, 0x41F0000000000000ull, 0x43E0000000000000ull,
        0x43F0000000000000ull, 0xC3E0000000000000ull, 0x41DFFFFFFFC00000ull, 0x47EFFFFFE0000000ull,
        0x3810000000000000ull, 0x36A0000000000000ull, 0x40F0000000000000ull, 0x4330000000000000ull,
    };
    switch (random.below(6)) {
        case 0:
        case 1:
            return kEdges[random.below(std::size(kEdges))];
        case 2:
            return (random.below(2) << 63) | 0x7FF0000000000000ull | (random.next() & 0xFFFFFFFFFFFFFull) | 1u;
        case 3:
            return (random.below(2) << 63) | (random.next() & 0xFFFFFFFFFFFFFull);
        case 4: {
            const double value = static_cast<double>(static_cast<int64_t>(random.below(2001)) - 1000) / 2.0;
            uint64_t bits;
            std::memcpy(&bits, &value, 8);
            return bits;
        }
        default:
            return random.next();
    }
}

// Sixteen bits leave so few patterns that half edges and half noise are enough; noise alone
// already produces NaNs and denormals regularly.
uint16_t random_half_bits(Random& random) {
    static constexpr uint16_t kEdges[] = {0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0x7C01, 0x0001, 0x03FF,
                                          0x0400, 0x7BFF, 0x3C00, 0xBC00, 0x3800, 0x3E00, 0x4100, 0xFBFF};
    if (random.chance(50)) return kEdges[random.below(std::size(kEdges))];
    return static_cast<uint16_t>(random.next());
}

// Picks one of six lane layouts with equal chance and fills the whole register with it. The layout
// is chosen without regard to the instruction, so an operation also sees data laid out for another
// lane width, such as doubles read as bytes.
void random_vector(Random& random, uint8_t (&v)[16]) {
    switch (random.below(6)) {
        case 0:
            for (int i = 0; i < 4; ++i) {
                const uint32_t lane = random_float_bits(random);
                std::memcpy(v + 4 * i, &lane, 4);
            }
            break;
        case 1:
            for (int i = 0; i < 2; ++i) {
                const uint64_t lane = random_double_bits(random);
                std::memcpy(v + 8 * i, &lane, 8);
            }
            break;
        case 2:
            for (int i = 0; i < 8; ++i) {
                const uint16_t lane = random_half_bits(random);
                std::memcpy(v + 2 * i, &lane, 2);
            }
            break;
        case 3:  // integer edges in every lane width
            for (int i = 0; i < 2; ++i) {
                const uint64_t lane = random_integer(random);
                std::memcpy(v + 8 * i, &lane, 8);
            }
            break;
        case 4: {  // small byte lanes: edges of saturating and narrowing forms
            static constexpr uint8_t kBytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, 0x81, 0x40};
            for (int i = 0; i < 16; ++i) v[i] = kBytes[random.below(std::size(kBytes))];
            break;
        }
        default:
            for (int i = 0; i < 2; ++i) {
                const uint64_t lane = random.next();
                std::memcpy(v + 8 * i, &lane, 8);
            }
            break;
    }
}

// ---- Cases -----------------------------------------------------------------

struct Case {
    // The word after fitting, which can differ from the one handed to CaseMaker::make in its
    // displacement or literal offset.
    uint32_t word = 0;
    Op op = Op::undefined;
    // Written unchanged into the records of both runners, so it is the one source of the initial
    // memory contents and no memory image has to be stored.
    uint64_t memory_seed = 0;
    HdState in{};
    std::string code;  // the emitted C, with the pc update
};

constexpr uint64_t kWordAddress = HD_WORD_ADDRESS;

// Extracts bits hi down to lo, both included, as a number: bits_of(0xD61F0020, 9, 5) is 1. The
// field must be narrower than 32 bits, because the mask is made by shifting 1 by its width.
uint32_t bits_of(uint32_t word, unsigned hi, unsigned lo) { return (word >> lo) & ((1u << (hi - lo + 1)) - 1); }

// Replaces bits hi to lo and leaves the others as they were. A value too large for the field loses
// its upper bits instead of spilling into the neighbours; a 32-bit field has its own mask, as a
// shift by 32 would be undefined.
uint32_t with_field(uint32_t word, unsigned hi, unsigned lo, uint32_t value) {
    const uint32_t mask = ((hi - lo + 1 == 32) ? ~0u : ((1u << (hi - lo + 1)) - 1)) << lo;
    return (word & ~mask) | ((value << lo) & mask);
}

// Words whose result is not a function of the state: the generic timer, the
// random number registers.
bool nondeterministic(uint32_t word) {
    // The mask leaves bit 21 out, the one that separates a read from a write, so both directions
    // pass this test.
    if ((word & 0xFFD00000u) != 0xD5100000u) return false;  // MRS / MSR (register)
    const uint32_t op1 = bits_of(word, 18, 16), crn = bits_of(word, 15, 12), crm = bits_of(word, 11, 8),
                   op2 = bits_of(word, 7, 5);
    if (op1 == 3 && crn == 14) return true;
    // op2 0 and 1 are RNDR and RNDRRS.
    if (op1 == 3 && crn == 2 && crm == 4 && op2 <= 1) return true;
    return false;
}

// Differences from qemu that a64/README.md lists as deliberate: such cases
// still run, and a difference in them is counted apart, not as a mismatch.
struct KnownDifference {
    // An entry applies when (word & mask) == value, so a bit that is clear in the mask may have
    // either value.
    uint32_t mask;
    uint32_t value;
    // Serves as the key of the per-family count as well as the printed text, so two entries with
    // the same reason would be added together.
    const char* reason;
};
// The first mask leaves bits 9 to 0 free and so covers CRm 4 to 7 with every op2 and every
// destination register. The second leaves just the register in bits 4 to 0.
constexpr KnownDifference kKnownDifferences[] = {
    {0xFFFFFC00u, 0xD5380400u, "MRS ID_AA64*: the library describes what it implements, not qemu's model"},
    {0xFFFFFFE0u, 0xD50B7C20u, "DC CVAP: qemu's user mode rejects it; exact mode treats it as the cache clean it is"},
};

// Gives the first matching entry or null. run_batch asks only after a case has differed, so a
// listed word that agrees is counted as an ordinary case.
const KnownDifference* known_difference(uint32_t word) {
    for (const KnownDifference& known : kKnownDifferences) {
        if ((word & known.mask) == known.value) return &known;
    }
    return nullptr;
}

// A pointer into the data region for a memory operand's base: room for the
// largest scaled offsets above it and the pair and writeback offsets below.
uint64_t data_pointer(Random& random) { return HD_DATA_ADDRESS + 0x1000 + random.below(0xE000 / 16) * 16; }

// A register offset: small, and for the 32-bit extends with random upper bits
// (UXTW reads the low half as unsigned, so it stays non-negative there).
uint64_t offset_register_value(Random& random, uint32_t word) {
    // The extend option of the register-offset forms: 2 is UXTW and 6 is SXTW. Both use just the
    // low half of the register.
    const uint32_t option = bits_of(word, 15, 13);
    // UXTW gets 0 to 512; the others get -256 to 256. A negative number read as unsigned 32 bits
    // would put the access almost 4 GiB above the base.
    const uint64_t low = option == 2 ? random.below(513)
                                     : static_cast<uint64_t>(static_cast<int64_t>(random.below(513)) - 256);
    // The noise in the upper half has to be ignored by correct code. With SXTW an offset of -1
    // keeps 0xFFFFFFFF in the low half, which extends back to -1 whatever lies above it.
    if ((option == 2 || option == 6) && random.chance(30)) return (random.next() << 32) | (low & 0xFFFFFFFFu);
    return low;
}

// The pointer-authenticating branches are plain branches in exact mode; qemu
// runs the plain branch on the same register in their place.
uint32_t reference_word(uint32_t word) {
    // The register number stays at its bit position, so it can be combined with the plain branch's
    // encoding by a simple OR.
    const uint32_t rn = bits_of(word, 9, 5) << 5;
    if ((word & 0xFFFFFB1Fu) == 0xD61F081Fu || (word & 0xFFFFF800u) == 0xD71F0800u) return 0xD61F0000u | rn;  // BR
    if ((word & 0xFFFFFB1Fu) == 0xD63F081Fu || (word & 0xFFFFF800u) == 0xD73F0800u) return 0xD63F0000u | rn;  // BLR
    // The authenticating returns have no register field and return through x30, which is the
    // register 0xD65F03C0 names.
    if ((word & 0xFFFFFBFFu) == 0xD65F0BFFu) return 0xD65F03C0u;                                                // RET
    return word;
}

// Bits 31, 30 and 26 are not tested, so the integer, vector and prefetch forms all match.
bool is_literal_load(uint32_t word) { return (word & 0x3B000000u) == 0x18000000u; }

// Branch displacements that land on the stubs: pc + 4 or pc + 8.
std::optional<uint32_t> branch_to_stub(uint32_t word, Op op, uint64_t offset) {
    struct Form {
        unsigned hi, lo;
    };
    // The displacement fields of A64's immediate branches, widest first: 26 bits for B and BL, 19
    // for the conditional and compare branches, 14 for the test-bit branches. The right one is
    // found by trying them in turn.
    static constexpr Form kForms[] = {{25, 0}, {23, 5}, {18, 5}};
    for (const Form& form : kForms) {
        // Displacements count words, so 4 and 8 become 1 and 2.
        const uint32_t candidate = with_field(word, form.hi, form.lo, static_cast<uint32_t>(offset / 4));
        // Writing a field of the wrong width can change the opcode, which this comparison catches.
        if (decode(candidate) != op) continue;
        std::string code;
        Flow flow;
        if (!emit_instruction(candidate, kWordAddress, code, flow)) continue;
        // The decode test alone is not enough. Writing 1 into bits 25 to 0 of a CBZ leaves a CBZ,
        // but with register 1 and a displacement of 0, so it would branch to itself; only the
        // target shows that the 19-bit form is needed.
        if ((flow.kind == FlowKind::branch || flow.kind == FlowKind::call) && flow.target == kWordAddress + offset) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Turns table rows into words and words into runnable cases. Both steps and the caller's corpus
// picks draw from one random stream, so a case depends on everything drawn before it: an added,
// removed or reordered draw changes what an old seed and case number mean.
class CaseMaker {
public:
    CaseMaker(const Options& options, uint64_t seed) : options_(options), random_(seed) {}

    // A random state; then the word's operands are fitted to the harness.
    std::optional<Case> make(uint32_t word) {
        Case c;
        // The whole state is drawn before the word is examined, so a rejected word advances the
        // stream as well. The fitting further down overwrites only the registers the word needs.
        for (uint64_t& x : c.in.x) x = random_integer(random_);
        // Both alternatives clear the low four bits, because AArch64 can fault on an access
        // through an SP that is not 16-byte aligned.
        c.in.sp = random_.chance(50) ? (random_integer(random_) & ~15ull) : random_.next() & ~15ull;
        // An SP inside the AArch64 runner's own image (a static binary linked
        // at 4 MiB) lets qemu's signal delivery scribble over the runner, which
        // then never finishes: keep such values out of that range.
        if (c.in.sp >= kRunnerImageBegin && c.in.sp < kRunnerImageEnd) c.in.sp |= uint64_t{1} << 46;
        c.in.pc = kWordAddress;
        c.in.tpidr = random_integer(random_);
        // The four flags occupy bits 31 to 28, so 0 to 15 shifted there covers each combination.
        c.in.nzcv = static_cast<uint32_t>(random_.below(16)) << 28;
        c.in.fpcr = 0;
        // Bits 23 and 22 hold the rounding mode. About 70% of the cases stay at round to nearest,
        // and more because the draw itself can be 0.
        if (random_.chance(30)) c.in.fpcr |= static_cast<uint32_t>(random_.below(4)) << 22;
        // Three random bits from bit 24 upwards: FZ, DN and AHP in that order.
        if (options_.fpcr_modes) c.in.fpcr |= static_cast<uint32_t>(random_.below(8)) << 24;
        // The mask keeps QC (bit 27) and the cumulative exception flags (bits 7 and 4 to 0).
        // Starting with some of them already set shows an instruction that clears a sticky flag.
        c.in.fpsr = random_.chance(70) ? 0 : static_cast<uint32_t>(random_.next()) & 0x0800009Fu;
        for (auto& v : c.in.v) random_vector(random_, v);
        c.memory_seed = random_.next();

        const Op op = decode(word);
        if (op == Op::undefined) return std::nullopt;
        const std::string_view family = row_info(op).family;
        Flow flow;
        std::string code;
        // This first emission serves to learn whether the emitter accepts the word and where its
        // control flow goes. Its text is dropped, since fitting may still change the word.
        if (!emit_instruction(word, kWordAddress, code, flow)) return std::nullopt;
        if (nondeterministic(word)) return std::nullopt;
        // Execution has to end on one of the two stubs behind the word, at pc + 4 or pc + 8, or
        // the runners could not take control again. Words that leave through a system call or a
        // trap are rejected, and branches are redirected.
        switch (flow.kind) {
            case FlowKind::supervisor_call:
            case FlowKind::trap:
                return std::nullopt;
            case FlowKind::branch:
            case FlowKind::call:
                if (flow.target != kWordAddress + 4 && flow.target != kWordAddress + 8) {
                    // With pc + 8 as the target, a conditional branch ends at pc + 8 when taken
                    // and at pc + 4 when not, so a wrong decision shows in the final pc. With pc +
                    // 4 both outcomes end in the same place.
                    const auto fitted = branch_to_stub(word, op, random_.chance(50) ? 4 : 8);
                    if (!fitted) return std::nullopt;
                    word = *fitted;
                }
                break;
            case FlowKind::branch_register:
            case FlowKind::call_register:
            case FlowKind::ret:
                // Number 31 is the zero register here, so the branch would go to address 0 and no
                // register value could lead it to a stub.
                if (flow.reg == 31) return std::nullopt;
                c.in.x[flow.reg] = kWordAddress + (random_.chance(50) ? 4 : 8);
                break;
            case FlowKind::next:
                break;
        }
        if (family == "memory") {
            if (is_literal_load(word)) {
                // The literal lies 0x1000 to 0x1EFFC bytes ahead of the word, on a multiple of
                // four; the field holds that distance in words.
                const uint32_t offset = 0x1000 + static_cast<uint32_t>(random_.below(0x1E000 / 4)) * 4;
                word = with_field(word, 23, 5, offset / 4);
            } else {
                const uint32_t rn = bits_of(word, 9, 5), rm = bits_of(word, 20, 16);
                // One register cannot hold both a pointer and a small offset. The test looks at
                // the raw bits, so an immediate form whose bits 20 to 16 happen to equal the base
                // number is passed over too.
                if (rn == rm) return std::nullopt;
                // For forms without an offset register this merely gives some other register a
                // small value, which does no harm to the case.
                if (rm != 31) c.in.x[rm] = offset_register_value(random_, word);
                // The pointer lies 0x1000 to 0xEFF0 bytes into the data region and is a multiple
                // of 16, so it is also a valid SP when the base is register 31.
                const uint64_t pointer = data_pointer(random_);
                if (rn == 31) {
                    c.in.sp = pointer;
                } else {
                    c.in.x[rn] = pointer;
                }
            }
        } else if (family == "system" && (word & 0xFFF80000u) == 0xD5080000u) {
            // SYS (cache maintenance, DC ZVA): the address operand into the data region.
            const uint32_t rt = bits_of(word, 4, 0);
            if (rt != 31) c.in.x[rt] = data_pointer(random_);
        }
        // Fitting edits bits of the word, so it is decoded once more; a case filed under one row
        // while running another would make the counts per row wrong.
        if (decode(word) != op) return std::nullopt;
        c.word = word;
        c.op = op;
        c.code.clear();
        Flow final_flow;
        // The text that is compiled comes from this second emission, for the fitted word. The pc
        // update appended after it turns the control flow into a value that can be compared with
        // the stub qemu reached.
        if (!emit_instruction_on_locals(word, kWordAddress, c.code, final_flow)) return std::nullopt;
        append_flow_as_pc_update(c.code, final_flow, kWordAddress, word);
        return c;
    }

    // A word of the row with random free bits that the table and its emitter
    // accept. Rows that allocate few of their free-bit values (MSR of the
    // few user registers, say) are searched once, bits 4:0 aside, and then
    // drawn from what the search found.
    std::optional<uint32_t> word_of(const TableRow& row) {
        const size_t index = static_cast<size_t>(row.op);
        // An entry exists only for a row whose random attempts failed once. An empty list is kept
        // as well and means the search found nothing, so a hopeless row is not searched again.
        if (const auto found = searched_.find(index); found != searched_.end()) {
            if (found->second.empty()) return std::nullopt;
            // The search leaves bits 4 to 0 as the row has them, so they are varied here, limited
            // to those the row leaves free. If the combination is refused, the base word is
            // returned, which was accepted when it was found.
            const uint32_t base = found->second[random_.below(found->second.size())];
            const uint32_t low = static_cast<uint32_t>(random_.next()) & ~row.mask & 0x1Fu;
            const uint32_t word = base | low;
            if (decode(word) == row.op && is_defined(word)) return word;
            return base;
        }
        // Plain rejection sampling is quick for rows that accept a fair part of their words. A row
        // that accepts one word in 16384 gets through these 256 attempts only about 1.6% of the
        // time and needs the search below.
        for (int attempt = 0; attempt < 256; ++attempt) {
            const uint32_t word = row.value | (static_cast<uint32_t>(random_.next()) & ~row.mask);
            if (decode(word) == row.op && is_defined(word)) return word;
        }
        // The subscript creates the entry before anything is found, and that is what records an
        // unsuccessful search.
        std::vector<uint32_t>& found = searched_[index];
        std::vector<unsigned> free_bits;
        for (unsigned bit = 5; bit < 32; ++bit) {
            if (!((row.mask >> bit) & 1)) free_bits.push_back(bit);
        }
        // Eighteen bits limit the search to 262144 patterns. With more free bits than that, the
        // remaining ones are drawn at random for each pattern, so the search is then a sample and
        // can miss words.
        const unsigned searched_bits = std::min<unsigned>(static_cast<unsigned>(free_bits.size()), 18);
        // Starting at a random pattern and wrapping around matters because the search stops at 64
        // words; from a fixed start it would collect the same lowest ones under every seed.
        const uint64_t start = random_.next();
        for (uint64_t k = 0; k < (1ull << searched_bits) && found.size() < 64; ++k) {
            uint64_t pattern = (start + k) & ((1ull << searched_bits) - 1);
            uint32_t word = row.value;
            for (unsigned b = 0; b < free_bits.size(); ++b) {
                const uint64_t bit = b < searched_bits ? (pattern >> b) & 1 : random_.below(2);
                word |= static_cast<uint32_t>(bit) << free_bits[b];
            }
            if (decode(word) == row.op && is_defined(word)) found.push_back(word);
        }
        if (found.empty()) return std::nullopt;
        return found[random_.below(found.size())];
    }

    // Hands out the stream itself, not a copy, so a draw through it moves the following cases as
    // well.
    Random& random() { return random_; }

private:
    // Refers to the caller's object, which has to outlive the CaseMaker.
    const Options& options_;
    Random random_;
    // Accepted words per row, keyed by the Op value, for rows that random attempts did not reach.
    std::map<size_t, std::vector<uint32_t>> searched_;
};

// ---- Running commands ------------------------------------------------------

std::string quote(std::string_view text) {
    // Inside single quotes a POSIX shell interprets nothing, so only the quote itself needs care:
    // the string is closed, an escaped quote is added and the string is reopened. The text it's
    // becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

// Runs a shell command; its standard error goes to `log`.
int run(const std::string& command, const std::string& log) {
    // The braces make the redirection cover the whole command, including a part after &&. The log
    // is appended to, so callers delete it first when they want the output of one command alone.
    const std::string full = "{ " + command + "; } 2>>" + quote(log);
    const int status = std::system(full.c_str());
    if (status == -1) return -1;
    // A process ended by a signal is reported as 128 plus the signal number, as shells do, so that
    // it cannot look like success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Like run, but standard error is left to the command, for callers that redirect it themselves.
int run_plain(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool have_program(const std::string& name) {
    return run_plain("command -v " + quote(name) + " >/dev/null 2>&1") == 0;
}

// A file that cannot be read gives an empty string, the same as an empty file. That is good enough
// for logs and content hashes; code that must tell the two apart calls read_file itself.
std::string read_text(const std::string& path) {
    auto result = tw::common::read_file(path);
    if (result.status != tw::common::ReadStatus::Ok) return {};
    return std::string(result.bytes.begin(), result.bytes.end());
}

// 64-bit FNV-1a. Passing an earlier result as `hash` continues it, so hashing a and then b gives
// the hash of the two joined together.
uint64_t fnv1a(std::string_view text, uint64_t hash = 0xCBF29CE484222325ull) {
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

std::string hex(uint64_t value, size_t digits = 0) {
    std::string text;
    tw::common::append_hex(text, value, digits);
    return text;
}

// ---- Building the runners ----------------------------------------------------

// Runs in parallel share the cache: each builds under its own name and renames.
std::string temporary_suffix() { return ".tmp" + std::to_string(getpid()); }

// Builds the two runners' fixed parts and keeps them in the work directory under names that
// contain a hash of their inputs. An existing file is taken as current because of its name alone,
// with no time stamps involved, so each input that affects the result belongs in the hash.
class Builder {
public:
    Builder(const Options& options) : options_(options) {
        cache_dir_ = options.work_dir + "/cache";
        tw::common::create_directories(cache_dir_);
        harness_dir_ = options.source_dir + "/tools/a64-diff";
        include_dir_ = options.source_dir + "/runtime/include";
    }

    std::optional<std::string> guest_runner(std::string& error) {
        const std::string source = harness_dir_ + "/guest_runner.c";
        // Covers the contents of the runner's source and of the shared header, but not the command
        // line below; after a change to those options the cached file has to be deleted by hand.
        const uint64_t hash =
            fnv1a(read_text(harness_dir_ + "/harness_abi.h"), fnv1a(read_text(source)));
        const std::string output = cache_dir_ + "/guest-runner-" + hex(hash);
        if (tw::common::opens_for_reading(output)) return output;
        const std::string log = cache_dir_ + "/guest-runner.log";
        std::remove(log.c_str());
        // Linked statically so that qemu needs no AArch64 loader or C library on the host. The
        // move runs only after a successful build, so the final name never refers to a partial
        // file.
        const std::string command = "aarch64-linux-gnu-gcc -static -O2 -std=gnu11 -Wall -Wextra -fno-stack-protector "
                                    "-U_FORTIFY_SOURCE -I" + quote(harness_dir_) + " " + quote(source) + " -o " +
                                    quote(output + temporary_suffix()) + " && mv " + quote(output + temporary_suffix()) +
                                    " " + quote(output);
        if (run(command, log) != 0) {
            error = "building the AArch64 runner failed:\n" + read_text(log);
            return std::nullopt;
        }
        return output;
    }

    // The runtime's instruction helpers and the host runner's main, compiled
    // once per content of their sources and headers.
    std::optional<std::vector<std::string>> host_objects(std::string& error) {
        // Kept for the life of the Builder, because run_batch asks for every batch and the hashes
        // would otherwise be computed from all the sources each time.
        if (objects_) return objects_;
        // Compiler and options go in first, so objects built with different --host-cc or
        // --host-flags values stay side by side in the cache.
        uint64_t header_hash = fnv1a(options_.host_cc + " " + options_.host_flags);
        std::vector<std::string> headers;
        for (const auto& entry : std::filesystem::directory_iterator(include_dir_ + "/halvarn")) {
            headers.push_back(entry.path().string());
        }
        // Directory iteration has no defined order; without the sort the same headers could hash
        // differently from one run to the next.
        std::sort(headers.begin(), headers.end());
        for (const std::string& header : headers) header_hash = fnv1a(read_text(header), header_hash);
        header_hash = fnv1a(read_text(harness_dir_ + "/harness_abi.h"), header_hash);

        std::vector<std::string> sources;
        for (const auto& entry : std::filesystem::directory_iterator(options_.source_dir + "/runtime/src")) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("a64_") && name.ends_with(".cpp")) sources.push_back(entry.path().string());
        }
        std::sort(sources.begin(), sources.end());
        sources.push_back(harness_dir_ + "/host_main.c");

        std::vector<std::string> objects;
        const std::string cxx = options_.host_cc == "clang" ? "clang++" : "g++";
        for (const std::string& source : sources) {
            // Each object's hash continues the common one with its own source. Editing one source
            // rebuilds that object; editing a header or changing the options rebuilds all of them.
            const uint64_t hash = fnv1a(read_text(source), header_hash);
            const std::string stem = std::filesystem::path(source).stem().string();
            const std::string object = cache_dir_ + "/" + stem + "-" + hex(hash) + ".o";
            if (!tw::common::opens_for_reading(object)) {
                const bool is_c = source.ends_with(".c");
                const std::string log = cache_dir_ + "/" + stem + ".log";
                std::remove(log.c_str());
                const std::string command = (is_c ? options_.host_cc + " -std=gnu11" : cxx + " -std=c++20") +
                                            " -O1 -g " + options_.host_flags + " -I" + quote(include_dir_) +
                                            " -I" + quote(harness_dir_) +
                                            " -c " + quote(source) + " -o " + quote(object + temporary_suffix()) +
                                            " && mv " + quote(object + temporary_suffix()) + " " + quote(object);
                if (run(command, log) != 0) {
                    error = "compiling " + source + " failed:\n" + read_text(log);
                    return std::nullopt;
                }
            }
            objects.push_back(object);
        }
        objects_ = objects;
        return objects_;
    }

    const std::string& include_dir() const { return include_dir_; }

private:
    const Options& options_;
    std::string cache_dir_, harness_dir_, include_dir_;
    std::optional<std::vector<std::string>> objects_;
};

// ---- The emitted C of a batch ------------------------------------------------

struct CFile {
    std::string text;
    // The numbers start at 1, as in compiler messages; a case that was left out keeps {0, 0}.
    std::vector<std::pair<size_t, size_t>> lines;  // per case: first and last line
};

// Writes one function per case and a switch that calls them by index. An excluded case has neither
// function nor label, but the count still includes it and its index falls through to the empty
// default, so the results of the others keep their positions.
CFile write_cases_c(const std::vector<Case>& cases, const std::vector<bool>& excluded) {
    CFile file;
    std::string& t = file.text;
    size_t line = 1;
    // Text reaches the file through this function so that `line` stays correct; a direct append
    // would shift the range of each later case.
    auto add = [&](std::string_view piece) {
        t.append(piece);
        line += static_cast<size_t>(std::count(piece.begin(), piece.end(), '\n'));
    };
    add("/* Generated by a64-diff: one function per case. */\n#include <halvarn/a64.h>\n\n"
        "HV_EXTERN_C uint32_t hv_case_count(void);\n"
        "HV_EXTERN_C void hv_run_case(uint32_t index, HvCpu *HV_RESTRICT s);\n\n");
    file.lines.resize(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        if (excluded[i]) continue;
        const size_t first = line;
        std::string head = "static void case_";
        tw::common::append_decimal(head, i);
        head += "(HvCpu *HV_RESTRICT s) {\n";
        add(head);
        add(cases[i].code);
        add("}\n");
        file.lines[i] = {first, line - 1};
    }
    std::string tail = "\nuint32_t hv_case_count(void) { return ";
    tw::common::append_decimal(tail, cases.size());
    tail += "; }\n\nvoid hv_run_case(uint32_t index, HvCpu *HV_RESTRICT s) {\n    switch (index) {\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        if (excluded[i]) continue;
        tail += "        case ";
        tw::common::append_decimal(tail, i);
        tail += ": case_";
        tw::common::append_decimal(tail, i);
        tail += "(s); break;\n";
    }
    tail += "        default: (void)s; break;\n    }\n}\n";
    add(tail);
    return file;
}

// Cases whose lines a compiler's diagnostics name ("file:LINE:COL: ...").
std::map<size_t, std::string> cases_named_in(const std::string& log, const std::string& file_name, const CFile& file) {
    // Maps each case to the messages that fall into its line range. The match goes by position and
    // not by severity, and a message outside all the ranges, for example in the common head of the
    // file, belongs to no case.
    std::map<size_t, std::string> named;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + pos, end - pos);
        pos = end + 1;
        const size_t at = line.find(file_name + ":");
        if (at == std::string_view::npos) continue;
        std::string_view rest = line.substr(at + file_name.size() + 1);
        size_t number = 0, digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
            number = number * 10 + static_cast<size_t>(rest[digits] - '0');
            ++digits;
        }
        // Lines such as "cases.c: In function ..." name the file without a number and are skipped.
        if (digits == 0) continue;
        for (size_t i = 0; i < file.lines.size(); ++i) {
            // A first line of 0 marks a case that was not written, whose empty range must not
            // match.
            if (file.lines[i].first != 0 && number >= file.lines[i].first && number <= file.lines[i].second) {
                named[i] += std::string(line) + "\n";
            }
        }
    }
    return named;
}

// Cases whose code names a function the linker found undefined.
std::map<size_t, std::string> cases_calling_undefined(const std::string& log, const std::vector<Case>& cases,
                                                      const std::vector<bool>& excluded) {
    std::set<std::string> names;
    // The wording of GNU ld, which puts a backquote before the symbol and an apostrophe after it.
    static constexpr std::string_view kMarker = "undefined reference to `";
    for (size_t at = log.find(kMarker); at != std::string::npos; at = log.find(kMarker, at + 1)) {
        const size_t start = at + kMarker.size();
        const size_t end = log.find('\'', start);
        if (end != std::string::npos) names.insert(log.substr(start, end - start));
    }
    std::map<size_t, std::string> named;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (excluded[i]) continue;
        for (const std::string& name : names) {
            // The linker knows no line numbers of the cases, so the call is looked for in their
            // text. Every case that contains the name followed by a parenthesis is marked, since
            // each of them would stop the next link.
            if (cases[i].code.find(name + "(") != std::string::npos) named[i] += "    undefined: " + name + "\n";
        }
    }
    return named;
}

// The lines of a compiler's output that carry a diagnostic, at most a dozen,
// each followed by the source line it points at.
std::string diagnostic_lines(const std::string& output) {
    std::string kept;
    int count = 0;
    size_t pos = 0;
    bool keep_next = false;
    while (pos < output.size() && count < 12) {
        size_t end = output.find('\n', pos);
        if (end == std::string::npos) end = output.size();
        const std::string_view line(output.data() + pos, end - pos);
        pos = end + 1;
        if (line.find("warning:") != std::string_view::npos || line.find("error:") != std::string_view::npos) {
            kept += "  ";
            kept += line;
            kept += '\n';
            ++count;
            keep_next = true;
        } else if (keep_next) {
            kept += "  ";
            kept += line;
            kept += '\n';
            keep_next = false;
        }
    }
    // Output without a recognised diagnostic, such as the shell's message about a missing
    // compiler, is passed on cut to 2000 characters rather than lost.
    if (kept.empty()) kept = output.substr(0, 2000);
    return kept;
}

// ---- Results ---------------------------------------------------------------

struct Result {
    HdResult head{};
    // Offset within the data region and new value of each byte the runner reported as changed.
    // Being sorted, two maps can be compared directly whatever order the runners wrote their
    // changes in.
    std::map<uint32_t, uint8_t> memory;
};

// Parses a stream of fixed headers, each followed by as many change records as it announces. The
// number of results has to match the number of cases, because results are matched to cases by
// position alone.
std::optional<std::vector<Result>> read_results(const std::string& path, size_t count, std::string& error) {
    auto file = tw::common::read_file(path);
    if (file.status != tw::common::ReadStatus::Ok) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::vector<Result> results;
    size_t pos = 0;
    const auto& bytes = file.bytes;
    while (pos + sizeof(HdResult) <= bytes.size()) {
        Result r;
        // Copied out because the position in the byte buffer need not suit the alignment of the
        // structure.
        std::memcpy(&r.head, bytes.data() + pos, sizeof r.head);
        pos += sizeof r.head;
        // The magic and the bound on the change count are tested before the count is used for a
        // size, so a stream that has lost its place is reported instead of being read past its
        // end.
        if (r.head.magic != HD_RESULT_MAGIC || r.head.memory_changes > HD_DATA_SIZE ||
            pos + size_t{r.head.memory_changes} * sizeof(HdMemoryChange) > bytes.size()) {
            error = path + ": malformed result stream";
            return std::nullopt;
        }
        for (uint32_t i = 0; i < r.head.memory_changes; ++i) {
            HdMemoryChange change;
            std::memcpy(&change, bytes.data() + pos, sizeof change);
            pos += sizeof change;
            r.memory[change.offset] = static_cast<uint8_t>(change.value);
        }
        results.push_back(std::move(r));
    }
    // Also catches a runner that stopped in the middle of a header: the loop ends at the
    // incomplete piece and the count falls short.
    if (results.size() != count) {
        error = path + ": " + std::to_string(results.size()) + " results for " + std::to_string(count) +
                " cases (the runner stopped early)";
        return std::nullopt;
    }
    return results;
}

std::string describe_end(const HdResult& r) {
    switch (r.end) {
        case HD_END_STUB:
            return "reached pc 0x" + hex(r.out.pc);
        case HD_END_SIGNAL:
            return "signal " + std::to_string(r.signal) + " (" + strsignal(r.signal) + ") at pc 0x" + hex(r.out.pc) +
                   ", address 0x" + hex(r.fault_address);
        case HD_END_TRAP:
            return "hv_trap";
        case HD_END_SUPERVISOR:
            return "hv_supervisor_call";
    }
    return "end " + std::to_string(r.end);
}

// Starts at byte 15, so the text reads as one 128-bit number with lane 0 at the right: a register
// whose first byte is 1 and the rest 0 ends in 01.
std::string vector_hex(const uint8_t (&v)[16]) {
    std::string text;
    for (int i = 15; i >= 0; --i) tw::common::append_hex(text, v[i], 2);
    return text;
}

// The differing fields as lines "field: in=… qemu=… ours=…"; empty when equal.
std::string compare(const Case& c, const Result& guest, const Result& host, const Options& options) {
    // The comparison has three stages. Identical faults agree at once; ends that differ or are not
    // a stub yield one line about the end, as registers at such points are not comparable; only
    // two runs that both reached a stub are compared field by field.
    std::string diff;
    const HdState& in = c.in;
    const HdState& g = guest.head.out;
    const HdState& h = host.head.out;
    auto line = [&](std::string_view name, const std::string& before, const std::string& ours_qemu,
                    const std::string& ours) {
        diff += "    ";
        diff += name;
        diff += ": in=" + before + " qemu=" + ours_qemu + " ours=" + ours + "\n";
    };
    const bool guest_stub = guest.head.end == HD_END_STUB;
    // Signal number and address have to match; the registers at the time of the fault are not
    // looked at.
    if (guest.head.end == HD_END_SIGNAL && host.head.end == HD_END_SIGNAL && guest.head.signal == host.head.signal &&
        guest.head.fault_address == host.head.fault_address) {
        return {};  // the same fault in both worlds
    }
    // The second condition also reports two ends of the same kind that are not stubs, for example
    // the same signal at two different addresses.
    if (guest.head.end != host.head.end || !guest_stub) {
        diff += "    end: qemu " + describe_end(guest.head) + "; ours " + describe_end(host.head) + "\n";
        if (guest.head.end == HD_END_SIGNAL && guest.head.signal == SIGILL && g.pc == kWordAddress) {
            diff += "    (qemu treats the word as undefined)\n";
        }
        return diff;
    }
    if (g.pc != h.pc) line("pc", "0x" + hex(in.pc), "0x" + hex(g.pc), "0x" + hex(h.pc));
    for (int i = 0; i < 31; ++i) {
        if (g.x[i] != h.x[i]) line("x" + std::to_string(i), "0x" + hex(in.x[i]), "0x" + hex(g.x[i]), "0x" + hex(h.x[i]));
    }
    if (g.sp != h.sp) line("sp", "0x" + hex(in.sp), "0x" + hex(g.sp), "0x" + hex(h.sp));
    if (g.nzcv != h.nzcv) {
        // A capital letter is a set flag, so 0x60000000 prints as nZCv.
        auto flags = [](uint32_t nzcv) {
            std::string text;
            text += (nzcv >> 31) & 1 ? 'N' : 'n';
            text += (nzcv >> 30) & 1 ? 'Z' : 'z';
            text += (nzcv >> 29) & 1 ? 'C' : 'c';
            text += (nzcv >> 28) & 1 ? 'V' : 'v';
            return text;
        };
        line("nzcv", flags(in.nzcv), flags(g.nzcv), flags(h.nzcv));
    }
    if (g.fpcr != h.fpcr) line("fpcr", "0x" + hex(in.fpcr), "0x" + hex(g.fpcr), "0x" + hex(h.fpcr));
    // QC always counts; the six cumulative IEEE flags join in with --fpsr-flags. The line printed
    // below shows the registers unmasked, so with the option off it can show differing bits that
    // played no part in the decision.
    const uint32_t fpsr_mask = 0x08000000u | (options.fpsr_flags ? 0x9Fu : 0u);
    if ((g.fpsr & fpsr_mask) != (h.fpsr & fpsr_mask)) {
        line("fpsr", "0x" + hex(in.fpsr), "0x" + hex(g.fpsr), "0x" + hex(h.fpsr));
    }
    if (g.tpidr != h.tpidr) line("tpidr_el0", "0x" + hex(in.tpidr), "0x" + hex(g.tpidr), "0x" + hex(h.tpidr));
    for (int i = 0; i < 32; ++i) {
        if (std::memcmp(g.v[i], h.v[i], 16) != 0) {
            line("v" + std::to_string(i), vector_hex(in.v[i]), vector_hex(g.v[i]), vector_hex(h.v[i]));
        }
    }
    if (guest.memory != host.memory) {
        // Differing bytes, as runs of consecutive addresses.
        std::set<uint32_t> offsets;
        // The union is needed because a byte may have changed in only one of the two runs; the
        // other side then prints as "..", which cannot equal two hexadecimal digits.
        for (const auto& [offset, value] : guest.memory) offsets.insert(offset);
        for (const auto& [offset, value] : host.memory) offsets.insert(offset);
        auto byte_text = [](const std::map<uint32_t, uint8_t>& changes, uint32_t offset) {
            const auto it = changes.find(offset);
            return it == changes.end() ? std::string("..") : hex(it->second, 2);
        };
        std::vector<uint32_t> differing;
        for (uint32_t offset : offsets) {
            if (byte_text(guest.memory, offset) != byte_text(host.memory, offset)) differing.push_back(offset);
        }
        int runs = 0;
        // Groups neighbouring offsets into runs of at most 32 bytes and prints no more than eight
        // runs. Differences at 16, 17, 18 and 40 give one run of three bytes and one of a single
        // byte.
        for (size_t i = 0; i < differing.size();) {
            size_t j = i + 1;
            while (j < differing.size() && differing[j] == differing[j - 1] + 1 && j - i < 32) ++j;
            if (++runs > 8) {
                diff += "    (more memory differences)\n";
                break;
            }
            std::string qemu_bytes, our_bytes, initial;
            for (size_t k = i; k < j; ++k) {
                qemu_bytes += byte_text(guest.memory, differing[k]);
                our_bytes += byte_text(host.memory, differing[k]);
            }
            diff += "    memory 0x" + hex(HD_DATA_ADDRESS + differing[i]) + " (" + std::to_string(j - i) +
                    " bytes, .. = unchanged): qemu=" + qemu_bytes + " ours=" + our_bytes + "\n";
            i = j;
        }
    }
    return diff;
}

// objdump's text for each word ("add x0, x1, x2").
std::vector<std::string> disassemble(const std::vector<uint32_t>& words, const std::string& work_dir) {
    // Each word starts as "?" and keeps that if objdump is missing, fails or prints no line for
    // it. The result always has as many entries as there are words, so callers may index it
    // without a check.
    std::vector<std::string> texts(words.size(), "?");
    if (words.empty() || !have_program("aarch64-linux-gnu-objdump")) return texts;
    const std::string bin = work_dir + "/disassemble.bin";
    const std::string out = work_dir + "/disassemble.txt";
    if (!tw::common::write_file(bin, words.data(), words.size() * 4)) return texts;
    if (run_plain("aarch64-linux-gnu-objdump -D -b binary -m aarch64 " + quote(bin) + " >" + quote(out) +
                  " 2>/dev/null") != 0) {
        return texts;
    }
    const std::string text = read_text(out);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        // A useful line has the address, a colon and a tab, the raw word, another tab and then the
        // instruction. Headings lack the colon followed by a tab.
        const size_t colon = line.find(":\t");
        if (colon == std::string_view::npos) continue;
        std::string_view address = line.substr(0, colon);
        while (!address.empty() && address.front() == ' ') address.remove_prefix(1);
        const auto offset = parse_number("0x" + std::string(address));
        // The address is the byte offset in the file, so a quarter of it is the word's index. The
        // tests keep a line that merely resembles an instruction from writing outside the vector.
        if (!offset || *offset % 4 != 0 || *offset / 4 >= words.size()) continue;
        std::string_view rest = line.substr(colon + 2);
        const size_t tab = rest.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string instruction(rest.substr(tab + 1));
        std::replace(instruction.begin(), instruction.end(), '\t', ' ');
        texts[*offset / 4] = instruction;
    }
    return texts;
}

// ---- One run ---------------------------------------------------------------

struct RowTally {
    uint64_t cases = 0;
    uint64_t mismatches = 0;
    // These cases are included in `cases` too, though nothing was compared for them.
    uint64_t alignment_faults = 0;
    uint32_t example = 0;
    std::string example_detail;  // the first mismatch's fields and emitted C
};

struct FamilyTally {
    uint64_t cases = 0;
    uint64_t mismatches = 0;
    uint64_t alignment_faults = 0;
    uint64_t fallback_cases = 0;
    std::map<std::string, uint64_t> known_differences;  // by reason
    // Set only when words are generated from the rows; it stays 0 with --words.
    uint64_t rows = 0;
    // Rows for which no word was accepted by both the decoder and the emitter. A row whose words
    // the harness could not fit is not listed here.
    std::vector<std::string> rows_without_words;
    std::map<std::string, RowTally> by_row;
};

struct Mismatch {
    size_t index;  // within the family's run
    Case c;
    std::string detail;
};

// Runs one family at a time: make the cases, cut them into batches, and for each batch build, run
// under both worlds and compare. The builder lives as long as the Harness, so the fixed objects
// are prepared once for all families. A corpus has to be loaded before the first run_family.
class Harness {
public:
    Harness(const Options& options) : options_(options), builder_(options) {}

    // Words of a real program's code (raw little-endian words); false when unreadable.
    bool load_corpus(const std::string& path) {
        auto file = tw::common::read_file(path);
        if (file.status != tw::common::ReadStatus::Ok) return false;
        // One to three bytes left over at the end are ignored.
        corpus_.resize(file.bytes.size() / 4);
        std::memcpy(corpus_.data(), file.bytes.data(), corpus_.size() * 4);
        return true;
    }

    // 0 agree, 1 mismatches, 2 harness failure.
    int run_family(std::string_view family, uint64_t seed, FamilyTally& tally, std::vector<Mismatch>& mismatches,
                   std::vector<std::string>& warnings) {
        // The family's name is part of the seed, so a family gets the same cases whether it runs
        // alone or after others. The replay line printed by main depends on this.
        CaseMaker maker(options_, mix(seed, fnv1a(family)));
        std::vector<const TableRow*> rows;
        for (const TableRow& row : table_rows()) {
            if (row_info(row.op).family != family) continue;
            if (!options_.rows.empty() && !options_.rows.contains(row_info(row.op).id)) continue;
            rows.push_back(&row);
        }
        std::vector<Case> cases;
        if (!options_.words.empty()) {
            for (uint32_t word : options_.words) {
                const Op op = decode(word);
                // A word given on the command line is run by the family that owns it and skipped
                // by the others.
                if (op == Op::undefined || row_info(op).family != family) continue;
                for (uint64_t i = 0; i < options_.count; ++i) {
                    if (auto c = maker.make(word)) cases.push_back(std::move(*c));
                }
            }
        } else {
            tally.rows = rows.size();
            // Reached when --row names rows of other families only; such a family counts as
            // agreeing.
            if (rows.empty()) return 0;
            std::vector<std::optional<uint32_t>> any_word(rows.size());
            std::vector<unsigned> failures(rows.size());
            std::vector<bool> attempted(rows.size());
            // Every row gets at least one case, however small the count.
            const uint64_t count = std::max<uint64_t>(options_.count, rows.size());
            for (uint64_t i = 0; i < count; ++i) {
                // Goes around the rows in turn, so their shares differ by at most one: 300 cases
                // over 7 rows give six rows 43 turns and the last one 42.
                const size_t r = static_cast<size_t>(i % rows.size());
                attempted[r] = true;
                // A row that has failed in four turns is given up. Its later turns are not passed
                // to other rows, so the family can end with fewer cases than asked for.
                if (failures[r] >= 4) continue;
                std::optional<Case> made;
                // Up to 16 different words per turn, since make may reject one for its operands
                // alone. No word at all ends the turn immediately, because further attempts would
                // find none either.
                for (int attempt = 0; attempt < 16 && !made; ++attempt) {
                    const auto word = maker.word_of(*rows[r]);
                    if (!word) break;
                    // Noted before make has its say, which keeps "no valid word exists" apart from
                    // "the harness cannot run it".
                    any_word[r] = word;
                    made = maker.make(*word);
                }
                if (made) {
                    cases.push_back(std::move(*made));
                } else {
                    ++failures[r];
                }
            }
            for (size_t r = 0; r < rows.size(); ++r) {
                if (attempted[r] && !any_word[r]) tally.rows_without_words.push_back(row_info(rows[r]->op).id);
            }
            // Words of real code as well: the operand combinations compilers pick.
            std::vector<uint32_t> corpus_words;
            for (uint32_t word : corpus_) {
                const Op op = decode(word);
                if (op == Op::undefined || row_info(op).family != family) continue;
                if (!options_.rows.empty() && !options_.rows.contains(row_info(op).id)) continue;
                corpus_words.push_back(word);
            }
            // Drawn with replacement, so a word frequent in the corpus is frequent here too. These
            // cases follow the random ones, so adding a corpus leaves the earlier case numbers as
            // they were.
            for (uint64_t i = 0; i < options_.corpus_count && !corpus_words.empty(); ++i) {
                const uint32_t word = corpus_words[maker.random().below(corpus_words.size())];
                if (auto made = maker.make(word)) cases.push_back(std::move(*made));
            }
        }
        // The full list has to be generated first, since every case depends on the draws before
        // it. An index beyond the end runs nothing and counts as agreement.
        if (options_.only_case) {
            if (*options_.only_case >= cases.size()) return 0;
            Case only = std::move(cases[*options_.only_case]);
            cases.clear();
            cases.push_back(std::move(only));
        }
        for (size_t start = 0; start < cases.size(); start += options_.batch) {
            const size_t end = std::min(cases.size(), static_cast<size_t>(start + options_.batch));
            std::vector<Case> batch(cases.begin() + static_cast<ptrdiff_t>(start), cases.begin() + static_cast<ptrdiff_t>(end));
            const int status = run_batch(family, batch, start, tally, mismatches, warnings);
            // Mismatches do not stop the family; a batch that could not be run does, and the
            // batches after it are not attempted.
            if (status == 2) return 2;
        }
        return tally.mismatches == 0 && warnings.empty() ? 0 : 1;
    }

private:
    // Builds, runs and compares one batch. The result is 0 even when cases differ, as those are
    // reported through the tally and `mismatches`; 2 means that the batch could not be carried
    // out. `first_index` is the position of the batch in the family's list.
    int run_batch(std::string_view family, const std::vector<Case>& cases, size_t first_index, FamilyTally& tally,
                  std::vector<Mismatch>& mismatches, std::vector<std::string>& warnings) {
        std::string error;
        const auto guest = builder_.guest_runner(error);
        if (!guest) return harness_error(error);
        const auto objects = builder_.host_objects(error);
        if (!objects) return harness_error(error);

        const std::string dir = options_.work_dir + "/" + std::string(family);
        tw::common::create_directories(dir);
        const std::string c_path = dir + "/cases.c";
        const std::string host = dir + "/host-runner";
        const std::string log = dir + "/build.log";
        std::vector<bool> excluded(cases.size(), false);
        std::map<size_t, std::string> compile_errors;
        // Cases whose C does not compile or link are set aside and the rest rebuilt.
        for (int round = 0;; ++round) {
            const CFile file = write_cases_c(cases, excluded);
            if (!tw::common::write_file(c_path, file.text)) return harness_error("cannot write " + c_path);
            std::remove(log.c_str());
            // An undeclared function is made an error so that it is reported with a line number
            // here, where it can be traced to its case, rather than later by the linker. Other
            // warnings do not stop the build.
            const std::string command = options_.host_cc +
                                        " -std=c11 -O1 " + options_.host_flags +
                                        " -Wall -Wextra -Werror=implicit-function-declaration -I" +
                                        quote(builder_.include_dir()) + " -c " + quote(c_path) + " -o " +
                                        quote(dir + "/cases.o");
            const int status = run(command, log);
            // Taken before the link step deletes the log, since the compiler's warnings are still
            // needed after a successful link.
            const std::string output = read_text(log);
            std::map<size_t, std::string> failed;
            if (status == 0) {
                // Linked with the C++ driver because the runtime helpers are C++ objects, although
                // the cases themselves are compiled as C.
                std::string link = "g++ -o " + quote(host) + " " + quote(dir + "/cases.o");
                for (const std::string& object : *objects) link += " " + quote(object);
                link += " -lm";
                std::remove(log.c_str());
                if (run(link, log) == 0) {
                    // Only the compile that leads to a working runner contributes warnings; rounds
                    // that had to be repeated do not.
                    if (!output.empty()) {
                        warnings.push_back(std::string(family) + ": " + options_.host_cc + ":\n" + diagnostic_lines(output));
                    }
                    if (options_.check_warnings) check_warnings(family, c_path, warnings);
                    break;
                }
                failed = cases_calling_undefined(read_text(log), cases, excluded);
                // With no case to blame, another round would fail in the same way.
                if (failed.empty()) return harness_error("linking the host runner failed:\n" + read_text(log));
            } else {
                failed = cases_named_in(output, "cases.c", file);
                if (failed.empty()) return harness_error("the emitted C does not compile:\n" + output);
            }
            // Every round sets aside at least one more case, because excluded ones have no text
            // left to be named, so the loop would end anyway. The limit stops a batch whose errors
            // surface a few at a time from being rebuilt at great length.
            if (round > 8) return harness_error("the emitted C still fails to build after 8 rounds:\n" + output);
            for (const auto& [index, text] : failed) {
                excluded[index] = true;
                compile_errors[index] = text;
            }
        }

        // The list includes the excluded cases, so that result i belongs to case i in both runs.
        std::vector<size_t> all(cases.size());
        for (size_t i = 0; i < cases.size(); ++i) all[i] = i;
        auto guest_results = run_guest(dir, cases, all, options_.cpu, error);
        if (!guest_results) return harness_error(error);
        // Words the first model lacks (qemu's SIGILL at the word) run again
        // under the fallback model.
        std::vector<size_t> undefined;
        for (size_t i = 0; i < cases.size(); ++i) {
            const HdResult& r = (*guest_results)[i].head;
            // The pc has to be that of the tested word: an illegal instruction reported elsewhere
            // says nothing about whether the model knows the word.
            if (r.end == HD_END_SIGNAL && r.signal == SIGILL && r.out.pc == kWordAddress) undefined.push_back(i);
        }
        if (!undefined.empty() && options_.fallback_cpu != "none") {
            auto again = run_guest(dir, cases, undefined, options_.fallback_cpu, error);
            if (!again) return harness_error(error);
            // The second run returns its results in the order of `undefined`, so entry k goes back
            // to case undefined[k]. A word that the fallback model lacks as well keeps an
            // illegal-instruction result and is reported by compare.
            for (size_t k = 0; k < undefined.size(); ++k) (*guest_results)[undefined[k]] = std::move((*again)[k]);
            tally.fallback_cases += undefined.size();
        }
        // The host needs the complete list in a file of its own, as run_guest may have just
        // overwritten its file with the fallback cases.
        const std::string case_path = dir + "/cases.bin";
        if (!write_case_file(case_path, cases, all)) return harness_error("cannot write " + case_path);
        const std::string host_out = dir + "/host.out";
        const std::string run_log = dir + "/run.log";
        std::remove(run_log.c_str());
        // After 600 seconds timeout ends the runner, and kills it 10 seconds later if it is still
        // there. Both give a nonzero status, so a hanging case becomes a harness failure instead
        // of a run without end.
        if (run("timeout -k 10 600 " + quote(host) + " <" + quote(case_path) + " >" + quote(host_out), run_log) != 0) {
            return harness_error("the host runner failed:\n" + read_text(run_log));
        }
        const auto host_results = read_results(host_out, cases.size(), error);
        if (!host_results) return harness_error(error);

        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            RowTally& row = tally.by_row[row_info(c.op).id];
            ++tally.cases;
            ++row.cases;
            std::string detail;
            const HdResult& guest_head = (*guest_results)[i].head;
            // Tested first because the host result of an excluded case comes from the empty
            // default branch and must not be compared.
            if (excluded[i]) {
                detail = "    the emitted C does not build:\n" + compile_errors[i];
            } else if (guest_head.end == HD_END_SIGNAL && guest_head.signal == SIGBUS &&
                       guest_head.out.pc == kWordAddress && !options_.strict_alignment) {
                // An alignment fault (exclusive, acquire/release, atomic
                // access): exact mode does not model it.
                ++tally.alignment_faults;
                ++row.alignment_faults;
                continue;
            } else {
                detail = compare(c, (*guest_results)[i], (*host_results)[i], options_);
            }
            if (detail.empty()) continue;
            // Looked up after a difference is established, so a listed word is taken out of the
            // mismatches only when it really differs.
            if (const KnownDifference* known = known_difference(c.word)) {
                ++tally.known_differences[known->reason];
                continue;
            }
            ++tally.mismatches;
            // The first mismatch of a row becomes its example. This has to happen before `detail`
            // is moved into the list below, which leaves the string without its text.
            if (row.mismatches++ == 0) {
                row.example = c.word;
                row.example_detail = detail + "    emitted C:\n" + c.code;
            }
            mismatches.push_back({first_index + i, c, std::move(detail)});
        }
        return 0;
    }

    static bool write_case_file(const std::string& path, const std::vector<Case>& cases,
                                const std::vector<size_t>& which) {
        std::string bytes;
        // The header states the number of records that follow, which is the size of `which` and
        // not of the batch.
        const HdCaseFileHeader header{HD_CASE_MAGIC, static_cast<uint32_t>(which.size())};
        bytes.append(reinterpret_cast<const char*>(&header), sizeof header);
        for (size_t i : which) {
            HdCase record{};
            // Only the guest executes this word. The host calls its compiled function by index,
            // and that was emitted from the original word, so replacing it here does not change
            // what is tested.
            record.word = reference_word(cases[i].word);
            record.memory_seed = cases[i].memory_seed;
            record.in = cases[i].in;
            bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
        }
        return tw::common::write_file(path, bytes);
    }

    // The cases `which` under qemu-aarch64 -cpu `cpu`, in that order.
    std::optional<std::vector<Result>> run_guest(const std::string& dir, const std::vector<Case>& cases,
                                                 const std::vector<size_t>& which, const std::string& cpu,
                                                 std::string& error) {
        // A cache lookup by now, as run_batch has already made sure the runner exists.
        const auto guest = builder_.guest_runner(error);
        if (!guest) return std::nullopt;
        const std::string case_path = dir + "/guest-cases.bin";
        const std::string out = dir + "/qemu.out", log = dir + "/qemu.log";
        if (!write_case_file(case_path, cases, which)) {
            error = "cannot write " + case_path;
            return std::nullopt;
        }
        std::remove(log.c_str());
        if (run("timeout -k 10 600 qemu-aarch64 -cpu " + quote(cpu) + " " + quote(*guest) + " <" + quote(case_path) + " >" +
                    quote(out),
                log) != 0) {
            error = "the AArch64 runner failed under qemu-aarch64 -cpu " + cpu + ":\n" + read_text(log);
            return std::nullopt;
        }
        return read_results(out, which.size(), error);
    }

    void check_warnings(std::string_view family, const std::string& c_path, std::vector<std::string>& warnings) {
        struct Compiler {
            const char* command;
            const char* language;
        };
        static constexpr Compiler kCompilers[] = {
            {"gcc", "-x c -std=c11"},
            {"clang", "-x c -std=c11"},
            {"g++", "-x c++ -std=c++20"},
            {"clang++", "-x c++ -std=c++20"},
        };
        const std::string log = options_.work_dir + "/" + std::string(family) + "/warnings.log";
        for (const Compiler& compiler : kCompilers) {
            // A compiler that is not installed is skipped without a message, so what this check
            // covers depends on the machine.
            if (!have_program(compiler.command)) continue;
            std::remove(log.c_str());
            const int status = run(std::string(compiler.command) + " " + compiler.language + " -O1 -Wall -Wextra -I" +
                                       quote(builder_.include_dir()) + " -c " + quote(c_path) + " -o /dev/null",
                                   log);
            const std::string output = read_text(log);
            // Any output counts, even without the word "warning", and so does a failing status
            // with no output.
            if (status != 0 || !output.empty()) {
                warnings.push_back(std::string(family) + ": " + compiler.command + " " + compiler.language + ":\n" +
                                   diagnostic_lines(output));
            }
        }
    }

    // Returns the status for a harness failure, so callers can print and leave in one statement.
    int harness_error(const std::string& message) {
        std::fprintf(stderr, "a64-diff: %s\n", message.c_str());
        return 2;
    }

    const Options& options_;
    Builder builder_;
    std::vector<uint32_t> corpus_;
};

std::optional<std::string> find_source_dir() {
    std::filesystem::path dir = std::filesystem::current_path();
    for (;;) {
        if (std::filesystem::exists(dir / "tools/a64-diff/harness_abi.h")) return dir.string();
        // The parent of a root directory is the root itself, so without this test the loop would
        // never end.
        if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
        dir = dir.parent_path();
    }
}

std::optional<std::vector<uint32_t>> parse_words(std::string_view text) {
    std::vector<uint32_t> words;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        std::string piece(text.substr(0, comma));
        // The last piece leaves an empty view and ends the loop. A trailing comma is therefore
        // accepted, and an empty argument gives an empty list.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        // The prefix makes parse_number read the piece as hexadecimal, so d503201f and 0xd503201f
        // mean the same.
        if (!piece.starts_with("0x")) piece = "0x" + piece;
        const auto value = parse_number(piece);
        if (!value || *value > 0xFFFFFFFFu) return std::nullopt;
        words.push_back(static_cast<uint32_t>(*value));
    }
    return words;
}

int list_rows() {
    for (const TableRow& row : table_rows()) {
        const RowInfo& info = row_info(row.op);
        std::printf("%-8s %-24s %08x %08x %.*s\n", info.family, info.id, row.mask, row.value,
                    static_cast<int>(row.name.size()), row.name.data());
    }
    return 0;
}

}  // namespace

// Parses the options, checks the tools, then runs the families in turn, printing results and
// collecting the markdown summary as it goes. The exit status is the worst one seen among the
// families.
int main(int argc, char** argv) {
    Options options;
    bool corpus_count_given = false;
    // The process id is mixed in so that runs started at the same clock reading get different
    // seeds. The remainder below keeps the seed to at most twelve digits, short enough to copy
    // into --seed.
    options.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                   (static_cast<uint64_t>(getpid()) << 32);
    options.seed %= 1000000000000ull;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument and advances the loop past it. At the end of the line it gives
        // nothing, which each option turns into its own message.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        auto number = [&]() -> std::optional<uint64_t> {
            const auto text = value();
            return text ? parse_number(*text) : std::nullopt;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--family") {
            const auto text = value();
            if (!text) return fail(kTool, "--family needs a name");
            // Replaces whatever was named before, while a single name is added to the list; naming
            // a family twice runs it twice.
            if (*text == "all") {
                options.families.assign(kFamilies.begin(), kFamilies.end());
            } else if (std::find(kFamilies.begin(), kFamilies.end(), *text) != kFamilies.end()) {
                options.families.emplace_back(*text);
            } else {
                return fail(kTool, "unknown family: " + std::string(*text));
            }
        } else if (arg == "--row") {
            const auto text = value();
            if (!text) return fail(kTool, "--row needs an id");
            options.rows.emplace(*text);
        } else if (arg == "--words") {
            const auto text = value();
            const auto words = text ? parse_words(*text) : std::nullopt;
            if (!words) return fail(kTool, "--words needs hexadecimal words separated by commas");
            options.words.insert(options.words.end(), words->begin(), words->end());
        } else if (arg == "--corpus-count") {
            const auto n = number();
            if (!n) return fail(kTool, "--corpus-count needs a number");
            options.corpus_count = *n;
            // Remembered separately so that an explicit 0 differs from an option that was not
            // given.
            corpus_count_given = true;
        } else if (arg == "--count" || arg == "--seed" || arg == "--case" || arg == "--batch" || arg == "--report") {
            const auto n = number();
            if (!n) return fail(kTool, std::string(arg) + " needs a number");
            if (arg == "--count") options.count = *n;
            if (arg == "--seed") options.seed = *n;
            if (arg == "--case") options.only_case = *n;
            // At least 1, because the batch loop advances by this number and would never end with
            // 0.
            if (arg == "--batch") options.batch = std::max<uint64_t>(1, *n);
            if (arg == "--report") options.report = *n;
        } else if (arg == "--strict-alignment") {
            options.strict_alignment = true;
        } else if (arg == "--source-dir" || arg == "--work-dir" || arg == "--cpu" || arg == "--fallback-cpu" ||
                   arg == "--host-cc" || arg == "--host-flags" || arg == "--corpus" ||
                   arg == "--status-file") {
            const auto text = value();
            if (!text) return fail(kTool, std::string(arg) + " needs a value");
            if (arg == "--source-dir") options.source_dir = *text;
            if (arg == "--work-dir") options.work_dir = *text;
            if (arg == "--cpu") options.cpu = *text;
            if (arg == "--fallback-cpu") options.fallback_cpu = *text;
            if (arg == "--corpus") options.corpus = *text;
            if (arg == "--host-cc") options.host_cc = *text;
            if (arg == "--host-flags") options.host_flags = *text;
            if (arg == "--status-file") options.status_file = *text;
        } else if (arg == "--fpsr-flags") {
            options.fpsr_flags = true;
        } else if (arg == "--fpcr-modes") {
            options.fpcr_modes = true;
        } else if (arg == "--check-warnings") {
            options.check_warnings = true;
        } else if (arg == "--list-rows") {
            options.list_rows = true;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    // Placed before the checks for qemu and the cross compiler, so the table can be listed on a
    // machine without them.
    if (options.list_rows) return list_rows();
    if (options.host_cc != "gcc" && options.host_cc != "clang") return fail(kTool, "--host-cc is gcc or clang");
    if (options.families.empty()) options.families.assign(kFamilies.begin(), kFamilies.end());
    if (options.source_dir.empty()) {
        const auto found = find_source_dir();
        if (!found) return fail(kTool, "cannot find the source tree; give --source-dir");
        options.source_dir = *found;
    }
    for (const char* program : {"qemu-aarch64", "aarch64-linux-gnu-gcc"}) {
        if (!have_program(program)) {
            std::fprintf(stderr, "a64-diff: %s is not installed (scripts/install-deps.sh installs it)\n", program);
            return 2;
        }
    }
    if (!tw::common::create_directories(options.work_dir)) return fail(kTool, "cannot create " + options.work_dir);
    options.work_dir = std::filesystem::absolute(options.work_dir).string();

    std::printf("a64-diff: seed %llu, %llu cases per family, cpu %s\n", static_cast<unsigned long long>(options.seed),
                static_cast<unsigned long long>(options.count), options.cpu.c_str());
    std::fflush(stdout);
    // Done after the loop, so that a --count that follows --corpus still sets the default.
    if (!corpus_count_given) options.corpus_count = options.corpus.empty() ? 0 : options.count;
    // The options must be complete by now: the builder copies its directories out of them here,
    // and the Harness keeps a reference to the rest.
    Harness harness(options);
    if (!options.corpus.empty() && !harness.load_corpus(options.corpus)) {
        return fail(kTool, "cannot read the corpus " + options.corpus);
    }
    int exit_status = 0;
    std::string status_text = "# a64 differential harness status\n\nseed " + std::to_string(options.seed) + ", " +
                              std::to_string(options.count) + " cases per family, qemu cpu " + options.cpu +
                              " (fallback " + options.fallback_cpu + ")" +
                              (options.fpsr_flags ? ", FPSR IEEE flags compared" : ", FPSR QC compared") +
                              (options.fpcr_modes ? ", FPCR FZ/DN/AHP random" : "") +
                              ". Usage: tests/a64/README.md.\n\n";
    uint64_t reported = 0;
    for (const std::string& family : options.families) {
        FamilyTally tally;
        std::vector<Mismatch> mismatches;
        std::vector<std::string> warnings;
        const int status = harness.run_family(family, options.seed, tally, mismatches, warnings);
        // Works because the statuses are ordered by severity: 2 for a harness failure outranks 1
        // for mismatches. Such a failure does not stop the families that follow.
        exit_status = std::max(exit_status, status);
        if (status == 2) {
            std::printf("a64-diff: %-8s the harness could not run this family (see the message above)\n",
                        family.c_str());
            status_text += "## " + family + ": the harness could not run (build failure, see a64-diff output)\n\n";
            continue;
        }
        std::vector<uint32_t> words;
        for (const Mismatch& m : mismatches) words.push_back(m.c.word);
        // All the mismatching words go through a single objdump run; texts[i] then belongs to
        // mismatches[i].
        const auto texts = disassemble(words, options.work_dir);
        // `reported` is shared by the families, so --report limits the details of the whole run.
        // The counts in the summaries are not affected.
        for (size_t i = 0; i < mismatches.size() && reported < options.report; ++i, ++reported) {
            const Mismatch& m = mismatches[i];
            std::printf("MISMATCH %s case %zu: %08x  %s  [row %s]\n", family.c_str(), m.index, m.c.word,
                        texts[i].c_str(), row_info(m.c.op).id);
            std::printf("%s", m.detail.c_str());
            std::printf("  emitted C:\n%s", m.c.code.c_str());
            std::printf("  replay: a64-diff --family %s --seed %llu --count %llu --case %zu%s\n", family.c_str(),
                        static_cast<unsigned long long>(options.seed), static_cast<unsigned long long>(options.count),
                        m.index, options.rows.empty() ? "" : " (with the same --row options)");
        }
        for (const std::string& warning : warnings) std::printf("WARNINGS %s\n", warning.c_str());
        std::string summary = std::to_string(tally.rows) + " rows, " + std::to_string(tally.cases) + " cases, " +
                              std::to_string(tally.mismatches) + " mismatches";
        if (tally.fallback_cases) {
            summary += ", " + std::to_string(tally.fallback_cases) + " run on " + options.fallback_cpu;
        }
        if (tally.alignment_faults) {
            summary += ", " + std::to_string(tally.alignment_faults) + " alignment faults in qemu not compared";
        }
        if (!tally.rows_without_words.empty()) {
            summary += ", " + std::to_string(tally.rows_without_words.size()) + " rows without a defined word";
        }
        std::printf("a64-diff: %-8s %s\n", family.c_str(), summary.c_str());
        status_text += "## " + family + ": " + summary + "\n";
        for (const auto& [reason, count] : tally.known_differences) {
            std::printf("    known difference, %llu cases: %s\n", static_cast<unsigned long long>(count), reason.c_str());
            status_text += "- known difference, " + std::to_string(count) + " cases: " + reason + "\n";
        }
        for (const auto& [id, row] : tally.by_row) {
            if (row.mismatches == 0) continue;
            const std::string example_text = disassemble({row.example}, options.work_dir)[0];
            std::printf("    %s: %llu of %llu cases differ (e.g. %08x %s)\n", id.c_str(),
                        static_cast<unsigned long long>(row.mismatches), static_cast<unsigned long long>(row.cases),
                        row.example, example_text.c_str());
            status_text += "- " + id + ": " + std::to_string(row.mismatches) + " of " + std::to_string(row.cases) +
                           " cases differ, e.g. " + hex(row.example, 8) + " `" + example_text + "`\n```\n";
            // Vector registers and long memory runs make the file unreadable: the first lines suffice.
            size_t lines = 0, cut = 0;
            // Finds the end of the twelfth line, or of the text if it is shorter. Stepping past
            // each newline makes the cut fall at the start of a line, where the closing fence has
            // to stand.
            while (cut < row.example_detail.size() && lines < 12) {
                cut = row.example_detail.find('\n', cut);
                if (cut == std::string::npos) {
                    cut = row.example_detail.size();
                } else {
                    ++cut;
                }
                ++lines;
            }
            status_text += row.example_detail.substr(0, cut) + "```\n";
        }
        // Each family can take long, so its results are pushed out before the next one starts,
        // even when the output goes to a file.
        std::fflush(stdout);
        if (!tally.rows_without_words.empty()) {
            status_text += "- rows where no random word was accepted:";
            for (const std::string& id : tally.rows_without_words) status_text += " " + id;
            status_text += "\n";
        }
        for (const std::string& warning : warnings) status_text += "- compiler warnings:\n```\n" + warning + "```\n";
        status_text += "\n";
    }
    if (!options.status_file.empty() && !tw::common::write_file(options.status_file, status_text)) {
        return fail(kTool, "cannot write " + options.status_file);
    }
    return exit_status;
}

// Advanced SIMD structure loads and stores: LD1-LD4/ST1-ST4 of multiple
// structures, of one lane, and LD1R-LD4R. The element loops live in the
// runtime helpers (hv_vld_* / hv_vst_*); an emission names the registers,
// the element size and the address, and writes the base back for
// post-indexed forms (by the bytes moved when Rm is 31, else by Xm).

#include "a64/emit.h"
#include "a64/emit_memory.h"
#include "a64/fields.h"
#include "a64/spelling.h"

namespace tw::a64 {
namespace {

constexpr uint32_t load_bit(uint32_t w) { return bits<22, 22>(w); }
constexpr uint32_t structure_opcode(uint32_t w) { return bits<15, 12>(w); }
constexpr uint32_t single_opcode(uint32_t w) { return bits<15, 13>(w); }
// Together with the low opcode bit this gives the number of registers in a single-structure
// access. See single().
constexpr uint32_t r_bit(uint32_t w) { return bits<21, 21>(w); }
constexpr uint32_t s_bit(uint32_t w) { return bits<12, 12>(w); }
constexpr uint32_t element_size(uint32_t w) { return bits<11, 10>(w); }

std::string post_increment(uint32_t word, uint32_t bytes) {
    std::string text;
    const uint32_t rm = field::rm(word);
    // Register 31 marks the immediate form, whose step is the number of bytes moved. Any other
    // number names the X register that holds the step.
    if (rm == 31) put(text, " + ", bytes);
    else put(text, " + ", x_read(rm, true));
    return text;
}

void put_structure_block(Emission& e, bool post, uint32_t bytes, const std::string& access) {
    put_address_block(e, x_read(field::rn(e.word), true, Reg31::sp), post ? Indexing::post : Indexing::offset,
                      post ? post_increment(e.word, bytes) : std::string{}, access);
}

bool multiple(Emission& e, bool post) {
    // Members are the registers interleaved within one structure, and repeats counts consecutive
    // registers filled without interleaving. Opcode 0 is one set of four interleaved registers,
    // and opcode 2 is four separate ones.
    uint32_t repeats = 0;
    uint32_t members = 0;
    switch (structure_opcode(e.word)) {
        case 0x0: repeats = 1, members = 4; break;
        case 0x2: repeats = 4, members = 1; break;
        case 0x4: repeats = 1, members = 3; break;
        case 0x6: repeats = 3, members = 1; break;
        case 0x7: repeats = 1, members = 1; break;
        case 0x8: repeats = 1, members = 2; break;
        case 0xA: repeats = 2, members = 1; break;
        default: return false;
    }
    const uint32_t q = field::q(e.word);
    const uint32_t size = element_size(e.word);
    // A 64-bit register holds a single 64-bit element, so there is nothing to interleave, and only
    // the one-member forms allow it.
    if (size == 3 && q == 0 && members != 1) return false;
    const bool load = load_bit(e.word) != 0;
    const uint32_t rt = field::rt(e.word);
    std::string access;
    // Without interleaving the registers are copied whole, so the element size is not passed on.
    if (members == 1) {
        put(access, load ? "hv_vld1_multiple" : "hv_vst1_multiple", "(s, a, ", rt, ", ", repeats, ", ", q, ");\n");
    } else {
        put(access, load ? "hv_vld_structures" : "hv_vst_structures", "(s, a, ", rt, ", ", members, ", ", size, ", ", q,
            ");\n");
    }
    // The total is the step for immediate post-indexing: three interleaved 16-byte registers
    // advance the base by 48.
    put_structure_block(e, post, (q != 0 ? 16u : 8u) * repeats * members, access);
    return true;
}

bool single(Emission& e, bool post) {
    const uint32_t opcode = single_opcode(e.word);
    const uint32_t q = field::q(e.word);
    const uint32_t s = s_bit(e.word);
    const uint32_t size = element_size(e.word);
    // The low opcode bit and R form a number from 0 to 3, one less than the register count. Opcode
    // bit 1 with R 0 gives 3.
    const uint32_t members = ((opcode & 1) << 1 | r_bit(e.word)) + 1;
    const bool load = load_bit(e.word) != 0;
    uint32_t scale = opcode >> 1;
    // Q, S and size together form a byte-lane number from 0 to 15. Wider elements shift out the
    // low bits, which then carry no index: 1100 in binary is lane 3 of the 32-bit elements.
    uint32_t index = q << 3 | s << 2 | size;
    bool replicate = false;
    switch (scale) {
        case 3:
            // The replicating form exists only as a load. It takes its element size from the size
            // field and has no lane index.
            if (!load || s != 0) return false;
            scale = size;
            replicate = true;
            break;
        case 0:
            break;
        case 1:
            if ((size & 1) != 0) return false;
            index >>= 1;
            break;
        default:
            if ((size & 2) != 0) return false;
            if ((size & 1) == 0) {
                index >>= 2;
            } else {
                // 64-bit lanes share the 32-bit opcode and are marked by size 1. Only Q is left as
                // the index, so S must be 0.
                if (s != 0) return false;
                index >>= 3;
                scale = 3;
            }
            break;
    }
    const uint32_t rt = field::rt(e.word);
    std::string access;
    if (replicate) {
        put(access, "hv_vld_replicate(s, a, ", rt, ", ", members, ", ", scale, ", ", q, ");\n");
    } else {
        put(access, load ? "hv_vld_lane" : "hv_vst_lane", "(s, a, ", rt, ", ", members, ", ", scale, ", ", index, ");\n");
    }
    // One element per register is moved, also when it is replicated: three halfwords make 3 << 1,
    // or 6 bytes.
    put_structure_block(e, post, members << scale, access);
    return true;
}

}  // namespace

// Loads and stores share one path because the direction is read from the instruction word. Only
// post-indexing has to be passed in.
bool emit_st_multiple(Emission& e) { return multiple(e, false); }
bool emit_ld_multiple(Emission& e) { return multiple(e, false); }
bool emit_st_multiple_post(Emission& e) { return multiple(e, true); }
bool emit_ld_multiple_post(Emission& e) { return multiple(e, true); }
bool emit_st_single(Emission& e) { return single(e, false); }
bool emit_ld_single(Emission& e) { return single(e, false); }
bool emit_st_single_post(Emission& e) { return single(e, true); }
bool emit_ld_single_post(Emission& e) { return single(e, true); }

}  // namespace tw::a64

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one list of Maxwell opcodes: name (also the mnemonic), opcode value,
// operand layout, source count, has-destination flag, the two descriptive
// flags and the English description. It gives both the opcode enumeration and
// the instruction table, so the two cannot drift apart.
#define HALVARN_MAXWELL_OPCODES(X)                                                   \
    X(MOV, 0x00, R, 1, 1, 1, 0, "Move register to register")                         \
    X(SELP, 0x01, R, 2, 1, 1, 0, "Select based on predicate")                        \
    X(SHF, 0x02, R, 3, 1, 1, 0, "Shift and fold")                                    \
    X(PRMT, 0x03, R, 3, 1, 1, 0, "Permute bytes")                                    \
    X(IADD, 0x10, R, 2, 1, 1, 1, "Integer add")                                      \
    X(IADD3, 0x11, R, 3, 1, 1, 1, "Integer add 3-operand")                           \
    X(IMAD, 0x12, R, 3, 1, 1, 1, "Integer multiply-add")                             \
    X(IMADSP, 0x13, R, 3, 1, 1, 1, "Integer multiply-add (special)")                 \
    X(IMUL, 0x14, R, 2, 1, 1, 1, "Integer multiply")                                 \
    X(IMULH, 0x15, R, 2, 1, 1, 1, "Integer multiply high")                           \
    X(IDIV, 0x16, R, 2, 1, 1, 1, "Integer divide")                                   \
    X(IREM, 0x17, R, 2, 1, 1, 1, "Integer remainder")                                \
    X(ISETP, 0x18, R, 2, 0, 1, 1, "Integer compare and set predicate")               \
    X(ISAD, 0x19, R, 3, 1, 1, 1, "Integer sum of absolute differences")              \
    X(AND, 0x20, R, 2, 1, 1, 0, "Bitwise AND")                                       \
    X(OR, 0x21, R, 2, 1, 1, 0, "Bitwise OR")                                         \
    X(XOR, 0x22, R, 2, 1, 1, 0, "Bitwise XOR")                                       \
    X(NOT, 0x23, R, 1, 1, 1, 0, "Bitwise NOT")                                       \
    X(BFI, 0x24, R, 3, 1, 1, 0, "Bit field insert")                                  \
    X(BFE, 0x25, R, 2, 1, 1, 0, "Bit field extract")                                 \
    X(SHL, 0x26, R, 2, 1, 1, 0, "Shift left")                                        \
    X(SHR, 0x27, R, 2, 1, 1, 0, "Shift right")                                       \
    X(SHF_R, 0x28, R, 3, 1, 1, 0, "Shift and fold reverse")                          \
    X(FADD, 0x30, R, 2, 1, 1, 1, "Float add")                                        \
    X(FMUL, 0x31, R, 2, 1, 1, 1, "Float multiply")                                   \
    X(FMAD, 0x32, R, 3, 1, 1, 1, "Float multiply-add")                               \
    X(FFMA, 0x33, R, 3, 1, 1, 1, "Float fused multiply-add")                         \
    X(FDIV, 0x34, R, 2, 1, 1, 1, "Float divide")                                     \
    X(FSETP, 0x35, R, 2, 0, 1, 1, "Float compare and set predicate")                 \
    X(FMIN, 0x36, R, 2, 1, 1, 1, "Float minimum")                                    \
    X(FMAX, 0x37, R, 2, 1, 1, 1, "Float maximum")                                    \
    X(FSQRT, 0x38, R, 1, 1, 1, 1, "Float square root")                               \
    X(FRCP, 0x39, R, 1, 1, 1, 1, "Float reciprocal")                                 \
    X(FRSQ, 0x3A, R, 1, 1, 1, 1, "Float reciprocal square root")                     \
    X(FSIN, 0x3B, R, 1, 1, 1, 1, "Float sine")                                       \
    X(FCOS, 0x3C, R, 1, 1, 1, 1, "Float cosine")                                     \
    X(F2F, 0x3D, R, 1, 1, 1, 0, "Float to float conversion")                         \
    X(F2I, 0x3E, R, 1, 1, 1, 0, "Float to int conversion")                           \
    X(I2F, 0x3F, R, 1, 1, 1, 0, "Int to float conversion")                           \
    X(F2I_RZ, 0x40, R, 1, 1, 1, 0, "Float to int (round toward zero)")               \
    X(F2I_RN, 0x41, R, 1, 1, 1, 0, "Float to int (round nearest)")                   \
    X(F2I_RU, 0x42, R, 1, 1, 1, 0, "Float to int (round up)")                        \
    X(F2I_RD, 0x43, R, 1, 1, 1, 0, "Float to int (round down)")                      \
    X(SEL, 0x50, R, 3, 1, 1, 0, "Select")                                            \
    X(SLCT, 0x51, R, 3, 1, 1, 0, "Select with predicate")                            \
    X(CMP, 0x52, R, 2, 0, 1, 1, "Compare")                                           \
    X(LD, 0x60, LDST, 1, 1, 1, 0, "Load local/shared")                               \
    X(ST, 0x61, LDST, 2, 0, 1, 0, "Store local/shared")                              \
    X(LDG, 0x62, LDST, 1, 1, 1, 0, "Load global")                                    \
    X(STG, 0x63, LDST, 2, 0, 1, 0, "Store global")                                   \
    X(LDS, 0x64, LDST, 1, 1, 1, 0, "Load shared")                                    \
    X(STS, 0x65, LDST, 2, 0, 1, 0, "Store shared")                                   \
    X(LDU, 0x66, LDST, 1, 1, 1, 0, "Load uniform/constant")                          \
    X(ATOM, 0x67, LDST, 2, 1, 1, 0, "Atomic operation")                              \
    X(RED, 0x68, LDST, 2, 1, 1, 0, "Reduction operation")                            \
    X(TEX, 0x70, TEX, 3, 1, 1, 0, "Texture sample")                                  \
    X(TXD, 0x71, TEX, 4, 1, 1, 0, "Texture sample with derivatives")                 \
    X(TXL, 0x72, TEX, 3, 1, 1, 0, "Texture sample LOD")                              \
    X(TXQ, 0x73, TEX, 2, 1, 1, 0, "Texture query")                                   \
    X(TXF, 0x74, TEX, 2, 1, 1, 0, "Texture fetch")                                   \
    X(TXB, 0x75, TEX, 3, 1, 1, 0, "Texture sample with bias")                        \
    X(TEXS, 0x76, TEX, 2, 1, 1, 0, "Texture sample (sparse)")                        \
    X(BRA, 0x80, CTRL, 0, 0, 1, 0, "Branch")                                         \
    X(BRX, 0x81, CTRL, 1, 0, 1, 0, "Branch indirect")                                \
    X(JMP, 0x82, CTRL, 0, 0, 0, 0, "Jump")                                           \
    X(CALL, 0x83, CTRL, 0, 0, 1, 0, "Call")                                          \
    X(RET, 0x84, CTRL, 0, 0, 0, 0, "Return")                                         \
    X(EXIT, 0x85, CTRL, 0, 0, 0, 0, "Exit thread")                                   \
    X(BRK, 0x86, CTRL, 0, 0, 1, 0, "Break")                                          \
    X(CONT, 0x87, CTRL, 0, 0, 1, 0, "Continue")                                      \
    X(PBRK, 0x88, CTRL, 0, 0, 1, 0, "Pre-break")                                     \
    X(PCONT, 0x89, CTRL, 0, 0, 1, 0, "Pre-continue")                                 \
    X(BAR, 0x90, SYNC, 1, 0, 0, 0, "Barrier")                                        \
    X(SYNC, 0x91, SYNC, 0, 0, 0, 0, "Synchronize")                                   \
    X(MEMBAR, 0x92, SYNC, 0, 0, 0, 0, "Memory barrier")                              \
    X(NOP, 0xF0, MISC, 0, 0, 0, 0, "No operation")                                   \
    X(SSY, 0xF1, MISC, 0, 0, 0, 0, "Set synchronization")                            \
    X(S2R, 0xF2, MISC, 0, 1, 0, 0, "Special register read")                          \
    X(R2S, 0xF3, MISC, 1, 0, 0, 0, "Special register write")                         \
    X(VOTE, 0xF4, MISC, 1, 1, 1, 0, "Warp vote")                                     \
    X(LEPC, 0xF5, MISC, 0, 1, 0, 0, "Load EPC")

namespace gomra::shader {

// Opcode byte of a Maxwell instruction word, one enumerator per table row.
enum class MaxwellOpcode : uint8_t {
#define HALVARN_MAXWELL_ENUMERATOR(name, value, format, sources, dest, flag_a, flag_b, text) name = value,
    HALVARN_MAXWELL_OPCODES(HALVARN_MAXWELL_ENUMERATOR)
#undef HALVARN_MAXWELL_ENUMERATOR
};

}  // namespace gomra::shader

namespace gomra::shader::maxwell {

using gomra::shader::MaxwellOpcode;

// Operand layout of an opcode; selects the field decoder.
enum class InstructionFormat : uint8_t {
    R = 0,     // one destination, three register sources
    I = 1,     // register source and an immediate
    C = 2,     // register source and a constant-buffer offset
    LDST = 3,  // loads and stores: address register and offset
    TEX = 4,   // decoded exactly as R
    CTRL = 5,  // branch target only
    SYNC = 6,  // optional immediate
    MISC = 7,  // special-register moves; other opcodes get no operands
};

// One row of the instruction table. The four count and flag bytes are copied
// into every decoded instruction; nothing decodes or translates by them.
struct InstructionInfo {
    MaxwellOpcode opcode;
    const char* mnemonic;
    InstructionFormat format;
    uint8_t source_count;
    uint8_t has_dest;
    uint8_t aux_flag_a;
    uint8_t aux_flag_b;
    std::string_view description;
};

inline constexpr size_t kInstructionCount = 81;

// Ascending opcode order; lookups take the first row whose opcode matches.
inline constexpr std::array<InstructionInfo, kInstructionCount> kInstructionInfoTable{{
#define HALVARN_MAXWELL_ROW(name, value, layout, sources, dest, flag_a, flag_b, text) \
    {MaxwellOpcode::name, #name, InstructionFormat::layout, sources, dest, flag_a, flag_b, text},
    HALVARN_MAXWELL_OPCODES(HALVARN_MAXWELL_ROW)
#undef HALVARN_MAXWELL_ROW
}};

// The row for every opcode the table does not know. Its opcode equals NOP's;
// the mnemonic tells the two apart.
inline constexpr InstructionInfo kUnknown{MaxwellOpcode::NOP, "UNKNOWN", InstructionFormat::MISC, 0, 0, 0, 0,
                                          "Unknown opcode"};

// First row of the table with this opcode, or kUnknown. Never fails.
const InstructionInfo& get_instruction_info(MaxwellOpcode opcode);
const InstructionInfo& get_instruction_info(uint8_t opcode_byte);

enum class RegisterType : uint8_t {
    GPR = 0,
    Predicate = 1,
    ConditionCode = 2,
    Special = 3,
    Uniform = 4,
    Constant = 5,
    Texture = 6,
    Sampler = 7,
    Attribute = 8,
};

struct Register {
    RegisterType type = RegisterType::GPR;
    uint16_t index = 0;

    bool operator==(const Register&) const = default;

    // Type prefix and decimal number, e.g. "R5", "P0", "SR33", "A2053".
    std::string to_string() const;
};

enum class OperandKind : uint8_t {
    Register = 0,
    Immediate = 1,
    ConstantBuffer = 2,
    Address = 3,
};

// Components x, y, z, w in order, two bits each.
inline constexpr uint32_t kIdentitySwizzle = 0xE4;

struct Operand {
    OperandKind kind = OperandKind::Register;
    Register reg{};
    int64_t imm = 0;
    uint32_t cbuf_offset = 0;
    uint32_t swizzle = kIdentitySwizzle;
    bool negate = false;
    bool absolute = false;
    uint8_t mask = 0xF;

    static Operand make_register(Register reg);
    static Operand make_immediate(int64_t value);
    static Operand make_constant_buffer(uint32_t offset);
    static Operand make_address(Register reg);

    std::string to_string() const;
};

struct DecodedInstruction {
    uint64_t address = 0;
    uint64_t raw = 0;
    uint64_t raw2 = 0;
    MaxwellOpcode opcode = MaxwellOpcode::NOP;
    const char* mnemonic = nullptr;
    InstructionFormat format = InstructionFormat::MISC;
    uint8_t source_count = 0;
    uint8_t has_dest = 0;
    uint8_t aux_flag_a = 0;
    uint8_t aux_flag_b = 0;
    bool extended_opcode = false;
    std::string description;
    std::vector<Operand> sources;
    std::vector<Operand> dests;
    // P7 is "no guard".
    Register predicate{RegisterType::Predicate, 7};
    bool predicate_negated = false;
    bool sets_cc = false;
    bool dual_issue = false;
    uint32_t branch_target = 0;

    // One listing line, e.g. "00000010:  0000000000001710  IADD CC R0, R0, R0 -> R0".
    std::string to_string() const;
};

// Turns 64-bit Maxwell instruction words into DecodedInstruction records.
// Every decode call clears last_error first; a failing call leaves its message.
class Decoder {
public:
    std::string last_error;

    // Decodes every whole word of the code; stops at the first failure and
    // returns what came before it. Fewer than 8 trailing bytes are ignored.
    std::vector<DecodedInstruction> decode_instructions(const uint8_t* code, size_t size, uint64_t base_address);

    // Decodes the word at `bytes`; `size` is the number of bytes readable from there.
    std::optional<DecodedInstruction> decode_instruction(uint64_t address, const uint8_t* bytes, size_t size);

    // Decodes the second word of a dual-issue pair.
    std::optional<DecodedInstruction> decode_dual_issue_second(uint64_t address, uint64_t word);

    // Reads a register field of `width` bits at `start_bit`; always has a value.
    std::optional<Register> decode_register(uint64_t word, unsigned start_bit, unsigned width);

    // `value` shifted right by `start_bit`, masked to `width` bits (64: no mask).
    static uint64_t extract_bits(uint64_t value, unsigned start_bit, unsigned width);

    // Field decoders by operand layout. `word` points at the instruction word;
    // the word after it is raw2. Each appends its operands and returns true.
    bool decode_fmt_r(const uint64_t* word, DecodedInstruction& instruction);
    bool decode_fmt_i(const uint64_t* word, DecodedInstruction& instruction);
    bool decode_fmt_c(const uint64_t* word, DecodedInstruction& instruction);
    bool decode_fmt_ldst(const uint64_t* word, DecodedInstruction& instruction);
    bool decode_fmt_tex(const uint64_t* word, DecodedInstruction& instruction);
    bool decode_fmt_ctrl(const uint64_t* word, DecodedInstruction& instruction);
    bool decode_fmt_sync(const uint64_t* word, DecodedInstruction& instruction);
    bool decode_fmt_misc(const uint64_t* word, DecodedInstruction& instruction);

    // Runs the field decoder of `instruction.format`; false for a format
    // that has none (above MISC), with nothing appended.
    bool decode_operands(const uint64_t* words, DecodedInstruction& instruction);

private:
    // Copies the table row and the guard bits, then decodes the operands.
    bool fill_instruction(const uint64_t* words, uint8_t opcode_byte, DecodedInstruction& instruction);
};

}  // namespace gomra::shader::maxwell

// The list has served the enumeration and the table; keep it out of includers.
#undef HALVARN_MAXWELL_OPCODES

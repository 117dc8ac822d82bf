/*
 * Turns raw 64-bit instruction words into DecodedInstruction records and renders them as listing
 * text. decode_instructions walks a code buffer; decode_instruction reads one word, plus a second
 * when bit 63 is set, finds the opcode byte and passes it to fill_instruction, which copies the
 * table row and guard bits and lets decode_operands pick a field decoder by format. The second
 * word of a pair takes the same path through decode_dual_issue_second. The only state kept between
 * calls is last_error, so threads must not share a Decoder without locking. An unknown opcode does
 * not stop a run; it becomes a record named UNKNOWN.
 */
#include "shader/maxwell_decoder.h"
#include "common/text_append.h"

#include <charconv>

namespace gomra::shader::maxwell {

namespace {

// Instruction word fields shared by every layout.
constexpr unsigned kOpcodeBit = 0;
constexpr unsigned kExtendedOpcodeBit = 8;
constexpr uint8_t kExtendedOpcodeMarker = 0xFF;
constexpr unsigned kPredicateBit = 8;
constexpr unsigned kPredicateNegatedBit = 11;
constexpr unsigned kSetsCcBit = 12;
constexpr unsigned kDualIssueBit = 63;

// Operand fields.
constexpr unsigned kRegisterFieldWidth = 13;
// Source C starts at bit 52, so 11 bits end at bit 62 and leave bit 63 to the dual-issue flag. The
// three wider fields fill bits 13-25, 26-38 and 39-51 without gaps.
constexpr unsigned kNarrowRegisterFieldWidth = 11;
constexpr unsigned kDestField = 13;
constexpr unsigned kSourceAField = 26;
constexpr unsigned kSourceBField = 39;
constexpr unsigned kSourceCField = 52;
// Shares its bits with source B, so a layout reads either a register or an immediate there.
constexpr unsigned kImmediate13Field = 39;
constexpr unsigned kBranchTargetField = 13;
constexpr unsigned kBranchTargetWidth = 27;
constexpr unsigned kLongImmediateFlagBit = 62;

// Highest RegisterType value. A four-bit type can also hold 9 to 15, which decode_register must
// not cast to the enumeration.
constexpr uint8_t kAttributeType = 8;

static_assert(kInstructionInfoTable.size() == kInstructionCount);

// First-match lookup only gives the unique row when opcodes ascend strictly.
constexpr bool opcodes_strictly_ascend() {
    for (size_t row = 1; row < kInstructionInfoTable.size(); ++row) {
        // Using >= rejects two rows with the same opcode as well as rows out of order, and the
        // static_assert below turns either into a build error.
        if (kInstructionInfoTable[row - 1].opcode >= kInstructionInfoTable[row].opcode) return false;
    }
    return true;
}
static_assert(opcodes_strictly_ascend());

// Assembles the word byte by byte, lowest address least significant, so the result depends on
// neither the host's byte order nor the alignment of `bytes`. Bytes 10 17 followed by six zeros
// give 0x1710. The caller must have checked that 8 bytes are readable.
uint64_t read_word(const uint8_t* bytes) {
    uint64_t word = 0;
    for (int byte = 7; byte >= 0; --byte) word = (word << 8) | bytes[byte];
    return word;
}

// Needs `value` to have no bits above `width`, and `width` to be 1 to 64. Flipping the sign bit
// and subtracting it again moves the upper half of the range below zero: for width 13, 0x1FFF
// becomes 0x0FFF, less 0x1000 is -1, while 0x0FFF stays 4095.
int64_t sign_extend(uint64_t value, unsigned width) {
    const uint64_t sign = uint64_t{1} << (width - 1);
    return static_cast<int64_t>((value ^ sign) - sign);
}

// Decides in decode_fmt_ldst whether the value register is read or written. A new store opcode
// must be added here, or its data register is listed as a destination.
bool is_store(MaxwellOpcode opcode) {
    return opcode == MaxwellOpcode::ST || opcode == MaxwellOpcode::STG || opcode == MaxwellOpcode::STS;
}

template <typename Integer>
void append_decimal(std::string& text, Integer value) {
    // The longest 64-bit decimal takes 20 characters, sign included, so to_chars cannot run out of
    // room. It writes no terminator, hence the append by pointer range.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    text.append(buffer, result.ptr);
}

using tw::common::append_hex;

const char* register_prefix(RegisterType type) {
    switch (type) {
        case RegisterType::GPR: return "R";
        case RegisterType::Predicate: return "P";
        case RegisterType::ConditionCode: return "CC";
        case RegisterType::Special: return "SR";
        case RegisterType::Uniform: return "UR";
        case RegisterType::Constant: return "c";
        case RegisterType::Texture: return "T";
        case RegisterType::Sampler: return "S";
        case RegisterType::Attribute: return "A";
    }
    // Reached only by a value outside the enumeration; decode_register does not produce one.
    return "?";
}

void append_operand_list(std::string& text, const std::vector<Operand>& operands) {
    for (size_t position = 0; position < operands.size(); ++position) {
        if (position != 0) text += ", ";
        text += operands[position].to_string();
    }
}

}  // namespace

const InstructionInfo& get_instruction_info(MaxwellOpcode opcode) {
    for (const InstructionInfo& row : kInstructionInfoTable) {
        if (row.opcode == opcode) return row;
    }
    // kUnknown has static storage like the table rows, so callers may keep the returned reference
    // in either case.
    return kUnknown;
}

const InstructionInfo& get_instruction_info(uint8_t opcode_byte) {
    // The cast is well defined for any byte because the enumeration has a fixed uint8_t base. A
    // byte without a row, such as 0x04, simply matches nothing and gives kUnknown.
    return get_instruction_info(static_cast<MaxwellOpcode>(opcode_byte));
}

std::string Register::to_string() const {
    std::string text = register_prefix(type);
    append_decimal(text, index);
    return text;
}

Operand Operand::make_register(Register reg) {
    Operand operand;
    operand.kind = OperandKind::Register;
    operand.reg = reg;
    return operand;
}

Operand Operand::make_immediate(int64_t value) {
    Operand operand;
    operand.kind = OperandKind::Immediate;
    operand.imm = value;
    // A literal has no components to select, so the identity default is cleared.
    operand.swizzle = 0;
    return operand;
}

Operand Operand::make_constant_buffer(uint32_t offset) {
    Operand operand;
    operand.kind = OperandKind::ConstantBuffer;
    operand.cbuf_offset = offset;
    operand.swizzle = 0;
    return operand;
}

Operand Operand::make_address(Register reg) {
    Operand operand;
    operand.kind = OperandKind::Address;
    operand.reg = reg;
    operand.swizzle = 0;
    return operand;
}

std::string Operand::to_string() const {
    std::string text;
    switch (kind) {
        case OperandKind::Register:
            text = reg.to_string();
            if (swizzle != kIdentitySwizzle) {
                text += '.';
                if (swizzle & 0x1) text += 'x';
                if (swizzle & 0x2) text += 'y';
                if (swizzle & 0x4) text += 'z';
                if (swizzle & 0x8) text += 'w';
            }
            if (negate) text += " (neg)";
            if (absolute) text += " (abs)";
            break;
        case OperandKind::Immediate: append_decimal(text, imm); break;
        case OperandKind::ConstantBuffer:
            text = "c[";
            append_decimal(text, cbuf_offset);
            text += ']';
            break;
        // Prints a fixed text; the base register is held only in `reg`. The offset of a load or
        // store is a separate immediate operand and prints after it.
        case OperandKind::Address: text = "[addr]"; break;
    }
    return text;
}

std::string DecodedInstruction::to_string() const {
    std::string text;
    text.reserve(64);
    append_hex(text, address, 8);
    text += ":  ";
    append_hex(text, raw, 16);
    // The second record of a pair also has this flag set, with raw2 at 0, so its line shows a 0
    // here.
    if (dual_issue) {
        text += ' ';
        append_decimal(text, raw2);
    }
    text += "  ";
    if (mnemonic) text += mnemonic;
    // Index 7 means the instruction is unguarded, so the listing shows a guard only for P0 to P6.
    // A negated guard reads "@P0!".
    if (predicate.index != 7) {
        text += " @";
        text += predicate.to_string();
        if (predicate_negated) text += '!';
    }
    if (sets_cc) text += " CC";
    if (!sources.empty()) {
        text += ' ';
        append_operand_list(text, sources);
    }
    if (!dests.empty()) {
        text += " -> ";
        append_operand_list(text, dests);
    }
    return text;
}

uint64_t Decoder::extract_bits(uint64_t value, unsigned start_bit, unsigned width) {
    // Shifting a 64-bit value by 64 or more is undefined in C++, so both such cases are handled
    // before the shifts. A width of 0 makes an empty mask and gives 0.
    if (start_bit >= 64) return 0;
    const uint64_t shifted = value >> start_bit;
    if (width >= 64) return shifted;
    return shifted & ((uint64_t{1} << width) - 1);
}

// The low 8 bits are the number and the next bits the type: field 0x103 is type 1, number 3, so
// P3. Bit 12 of a 13-bit field is ignored. An 11-bit field has only three type bits, so source C
// can reach type 7 but not Attribute. Every path returns a value, which is why the field decoders
// dereference the result unchecked.
std::optional<Register> Decoder::decode_register(uint64_t word, unsigned start_bit, unsigned width) {
    const uint64_t field = extract_bits(word, start_bit, width);
    const uint16_t number = static_cast<uint16_t>(field & 0xFF);
    // The type sits in bits 8-11 of the field; a narrower field keeps only the bits it has.
    const unsigned type_width = width > 12 ? 4 : (width > 8 ? width - 8 : 0);
    const uint8_t type = static_cast<uint8_t>(extract_bits(field, 8, type_width));
    // Types 9 to 15 have no enumerator and fall back to a general register with the same number.
    if (type > kAttributeType) return Register{RegisterType::GPR, number};
    const auto register_type = static_cast<RegisterType>(type);
    switch (register_type) {
        case RegisterType::Predicate: return Register{register_type, static_cast<uint16_t>(field & 0x7)};
        // The index keeps all 12 bits, type bits included, so attribute numbers start at 2048:
        // field 0x805 gives A2053.
        case RegisterType::Attribute: return Register{register_type, static_cast<uint16_t>(field & 0xFFF)};
        default: return Register{register_type, number};
    }
}

// Appends one destination and three sources whatever source_count and has_dest say, so the
// positions are fixed: sources[0] is A, sources[1] is B and sources[2] is C, even for a two-source
// opcode such as IADD.
bool Decoder::decode_fmt_r(const uint64_t* word, DecodedInstruction& instruction) {
    const uint64_t raw = word[0];
    instruction.dests.push_back(Operand::make_register(*decode_register(raw, kDestField, kRegisterFieldWidth)));
    instruction.sources.push_back(Operand::make_register(*decode_register(raw, kSourceAField, kRegisterFieldWidth)));
    instruction.sources.push_back(Operand::make_register(*decode_register(raw, kSourceBField, kRegisterFieldWidth)));
    instruction.sources.push_back(
        Operand::make_register(*decode_register(raw, kSourceCField, kNarrowRegisterFieldWidth)));
    return true;
}

// Both wide forms need a nonzero raw2. It is 0 for a word that is not dual-issue and for the
// second word of a pair, so those take the 13-bit field.
bool Decoder::decode_fmt_i(const uint64_t* word, DecodedInstruction& instruction) {
    const uint64_t raw = word[0];
    const uint64_t raw2 = word[1];
    instruction.dests.push_back(Operand::make_register(*decode_register(raw, kDestField, kRegisterFieldWidth)));
    instruction.sources.push_back(Operand::make_register(*decode_register(raw, kSourceAField, kRegisterFieldWidth)));
    int64_t immediate;
    if (extract_bits(raw, kLongImmediateFlagBit, 1) != 0 && raw2 != 0) {
        immediate = static_cast<int32_t>(static_cast<uint32_t>(raw >> 32));
    } else if (instruction.opcode == MaxwellOpcode::MOV && (raw & 0xFF) == kExtendedOpcodeMarker && raw2 != 0) {
        immediate = static_cast<int64_t>(raw2);
    } else {
        // Signed 13-bit range, -4096 to 4095.
        immediate = sign_extend(extract_bits(raw, kImmediate13Field, 13), 13);
    }
    instruction.sources.push_back(Operand::make_immediate(immediate));
    return true;
}

bool Decoder::decode_fmt_c(const uint64_t* word, DecodedInstruction& instruction) {
    const uint64_t raw = word[0];
    instruction.dests.push_back(Operand::make_register(*decode_register(raw, kDestField, kRegisterFieldWidth)));
    instruction.sources.push_back(Operand::make_register(*decode_register(raw, kSourceAField, kRegisterFieldWidth)));
    // The offset is kept as encoded, unsigned and unscaled, from 0 to 8191.
    instruction.sources.push_back(
        Operand::make_constant_buffer(static_cast<uint32_t>(extract_bits(raw, kSourceBField, 13))));
    return true;
}

bool Decoder::decode_fmt_ldst(const uint64_t* word, DecodedInstruction& instruction) {
    const uint64_t raw = word[0];
    const Register value = *decode_register(raw, kDestField, kRegisterFieldWidth);
    // A load yields dests {value} and sources {address, offset}; a store yields sources {value,
    // address, offset}. The address is therefore sources[0] for loads but sources[1] for stores.
    // ATOM and RED take the load shape.
    if (is_store(instruction.opcode)) {
        instruction.sources.push_back(Operand::make_register(value));
    } else {
        instruction.dests.push_back(Operand::make_register(value));
    }
    instruction.sources.push_back(Operand::make_address(*decode_register(raw, kSourceAField, kRegisterFieldWidth)));
    instruction.sources.push_back(Operand::make_immediate(sign_extend(extract_bits(raw, kImmediate13Field, 13), 13)));
    return true;
}

bool Decoder::decode_fmt_tex(const uint64_t* word, DecodedInstruction& instruction) {
    return decode_fmt_r(word, instruction);
}

bool Decoder::decode_fmt_ctrl(const uint64_t* word, DecodedInstruction& instruction) {
    // The field counts 4-byte units and is read as unsigned: 3 gives 12. The largest 27-bit value
    // times 4 is 536870908, so the cast to 32 bits loses nothing. The target goes into
    // branch_target, and no operand is appended.
    instruction.branch_target =
        static_cast<uint32_t>(extract_bits(word[0], kBranchTargetField, kBranchTargetWidth) * 4);
    return true;
}

bool Decoder::decode_fmt_sync(const uint64_t* word, DecodedInstruction& instruction) {
    const uint64_t value = extract_bits(word[0], kDestField, kRegisterFieldWidth);
    // Zero stands for "no operand", so readers must check that sources is not empty before using
    // sources[0]. Other values are unsigned, 1 to 8191.
    if (value != 0) instruction.sources.push_back(Operand::make_immediate(static_cast<int64_t>(value)));
    return true;
}

bool Decoder::decode_fmt_misc(const uint64_t* word, DecodedInstruction& instruction) {
    const uint64_t raw = word[0];
    const Register special{RegisterType::Special,
                           static_cast<uint16_t>(extract_bits(raw, kDestField, kRegisterFieldWidth))};
    const Register field = *decode_register(raw, kDestField, kRegisterFieldWidth);
    if (instruction.opcode == MaxwellOpcode::S2R) {
        instruction.dests.push_back(Operand::make_register(field));
        instruction.sources.push_back(Operand::make_register(special));
    } else if (instruction.opcode == MaxwellOpcode::R2S) {
        instruction.dests.push_back(Operand::make_register(special));
        instruction.sources.push_back(Operand::make_register(field));
    }
    // Opcodes other than S2R and R2S succeed with empty operand lists. kUnknown has the MISC
    // format, so unknown bytes end here too and decoding goes on.
    return true;
}

bool Decoder::fill_instruction(const uint64_t* words, uint8_t opcode_byte, DecodedInstruction& instruction) {
    const uint64_t raw = words[0];
    const InstructionInfo& info = get_instruction_info(opcode_byte);
    // Taken from the row, not from the byte: an unknown byte is stored as NOP, and its original
    // value survives only in `raw`.
    instruction.opcode = info.opcode;
    instruction.mnemonic = info.mnemonic;
    instruction.format = info.format;
    instruction.source_count = info.source_count;
    instruction.has_dest = info.has_dest;
    instruction.aux_flag_a = info.aux_flag_a;
    instruction.aux_flag_b = info.aux_flag_b;
    instruction.description = std::string(info.description);
    // In word 0x1710, byte 0x10 is IADD, bits 8-10 hold 7 (no guard), bit 11 is 0 (not negated)
    // and bit 12 is 1 (sets CC).
    instruction.predicate =
        Register{RegisterType::Predicate, static_cast<uint16_t>(extract_bits(raw, kPredicateBit, 3))};
    instruction.predicate_negated = extract_bits(raw, kPredicateNegatedBit, 1) != 0;
    instruction.sets_cc = extract_bits(raw, kSetsCcBit, 1) != 0;
    // Must come last: the dispatch reads `format`, and several field decoders read `opcode`, both
    // set above.
    return decode_operands(words, instruction);
}

bool Decoder::decode_operands(const uint64_t* words, DecodedInstruction& instruction) {
    switch (instruction.format) {
        case InstructionFormat::R: return decode_fmt_r(words, instruction);
        case InstructionFormat::I: return decode_fmt_i(words, instruction);
        case InstructionFormat::C: return decode_fmt_c(words, instruction);
        case InstructionFormat::LDST: return decode_fmt_ldst(words, instruction);
        case InstructionFormat::TEX: return decode_fmt_tex(words, instruction);
        case InstructionFormat::CTRL: return decode_fmt_ctrl(words, instruction);
        case InstructionFormat::SYNC: return decode_fmt_sync(words, instruction);
        case InstructionFormat::MISC: return decode_fmt_misc(words, instruction);
    }
    // The switch has no default, so a format outside the enumerators leaves it and reports
    // failure.
    return false;
}

std::optional<DecodedInstruction> Decoder::decode_instruction(uint64_t address, const uint8_t* bytes, size_t size) {
    last_error.clear();
    if (size < 8) {
        last_error = "Insufficient bytes for instruction (need 8, got ";
        append_decimal(last_error, size);
        last_error += ')';
        return std::nullopt;
    }
    // The second word stays 0 unless the pair flag is set; decode_fmt_i relies on that to
    // recognise a single word.
    uint64_t words[2] = {read_word(bytes), 0};
    const bool dual_issue = extract_bits(words[0], kDualIssueBit, 1) != 0;
    if (dual_issue) {
        // Checked before the second read, which would otherwise run past the end of the buffer
        // when a pair is cut short.
        if (size < 16) {
            last_error = "Dual-issue instruction needs 16 bytes";
            return std::nullopt;
        }
        words[1] = read_word(bytes + 8);
    }

    DecodedInstruction instruction;
    instruction.address = address;
    instruction.raw = words[0];
    instruction.raw2 = words[1];
    instruction.dual_issue = dual_issue;
    uint8_t opcode_byte = static_cast<uint8_t>(extract_bits(words[0], kOpcodeBit, 8));
    // No table row uses 0xFF, so the marker cannot hide a real opcode. The opcode is then the next
    // byte, looked up in the same table.
    if (opcode_byte == kExtendedOpcodeMarker) {
        opcode_byte = static_cast<uint8_t>(extract_bits(words[0], kExtendedOpcodeBit, 8));
        instruction.extended_opcode = true;
    }
    if (!fill_instruction(words, opcode_byte, instruction)) {
        last_error = "Failed to decode instruction format";
        return std::nullopt;
    }
    return instruction;
}

std::optional<DecodedInstruction> Decoder::decode_dual_issue_second(uint64_t address, uint64_t word) {
    last_error.clear();
    const uint64_t words[2] = {word, 0};
    DecodedInstruction instruction;
    instruction.address = address;
    instruction.raw = word;
    instruction.raw2 = 0;
    // Set here rather than read from bit 63, so both records of a pair carry the flag. With raw2
    // at 0, a second word never starts another pair.
    instruction.dual_issue = true;
    if (!fill_instruction(words, static_cast<uint8_t>(extract_bits(word, kOpcodeBit, 8)), instruction)) {
        last_error = "Failed to decode second instruction of dual-issue pair";
        return std::nullopt;
    }
    return instruction;
}

std::vector<DecodedInstruction> Decoder::decode_instructions(const uint8_t* code, size_t size, uint64_t base_address) {
    std::vector<DecodedInstruction> instructions;
    if (code == nullptr) return instructions;
    // Each 8 bytes yield at most one record, so the vector does not need to grow.
    instructions.reserve(size / 8);
    size_t offset = 0;
    // The subtraction cannot wrap: offset grows by 16 only after decode_instruction has found 16
    // bytes available, and by 8 only after this test.
    while (size - offset >= 8) {
        std::optional<DecodedInstruction> instruction =
            decode_instruction(base_address + offset, code + offset, size - offset);
        // last_error still holds the reason here. A pair flag on the last 8 bytes ends the run
        // this way, and that word gets no record.
        if (!instruction) break;
        // Both values are saved before the record is moved into the vector, after which it should
        // not be read.
        const bool dual_issue = instruction->dual_issue;
        const uint64_t second_word = instruction->raw2;
        instructions.push_back(std::move(*instruction));
        if (dual_issue) {
            if (std::optional<DecodedInstruction> second =
                    decode_dual_issue_second(base_address + offset + 8, second_word)) {
                instructions.push_back(std::move(*second));
            }
            // A pair takes up 16 bytes whether or not its second word decoded. With 24 bytes and
            // the flag on the first word only, the records lie at base, base + 8 and base + 16.
            offset += 16;
        } else {
            offset += 8;
        }
    }
    return instructions;
}

}  // namespace gomra::shader::maxwell

/*
 * Interprets a decoded shader program on the CPU, one invocation at a time, by walking its basic
 * blocks. run_invocation builds a fresh Machine around the caller's program, inputs and resources,
 * and Machine::run steps through the blocks, passing each instruction whose guard holds to
 * execute. Registers hold raw 32-bit words, so float operations convert their bits on the way in
 * and out. Registers, predicates, local memory and the call stack last for one invocation, while
 * global and shared memory live in Resources and carry over to the next. run_compute builds on
 * this by looping over workgroups and local positions.
 */
#include "shader/exact_interpreter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace gomra::shader::exact {

namespace {

using maxwell::Operand;
using maxwell::OperandKind;
using maxwell::Register;
using maxwell::RegisterType;

// Attribute registers are numbered from here, so get and set subtract it before the slot lookup:
// register 0x805 is attribute number 5.
constexpr uint32_t kAttributeBase = 0x800;

float as_float(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t as_bits(float value) { return std::bit_cast<uint32_t>(value); }

// The range checks must come before the cast, because converting an out-of-range float to int32_t
// is undefined. NaN gives 0, 3e9 gives 0x7FFFFFFF, and exactly -2^31 passes the checks because it
// fits.
uint32_t saturating_int(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return 0x7FFFFFFF;
    if (value < -2147483648.0f) return 0x80000000;
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

// All state of one invocation. The three references are borrowed and must outlive the machine. The
// first four fields are filled by position in run_invocation, so their order matters; the rest
// start at zero.
struct Machine {
    const ExactProgram& program;
    const InvocationInputs& inputs;
    Resources& resources;
    InvocationOutputs outputs;
    std::array<uint32_t, kGprCount> gpr{};
    // The last index stands for a constant true: get and guard never look it up here and set drops
    // writes to it.
    std::array<bool, kPredicateCount> predicates{};
    std::array<uint32_t, kConditionCodeCount> condition_codes{};
    // Backs the attribute numbers that attribute_slot maps to no stage input or output, so a
    // shader can store a value there and read it back.
    std::array<uint32_t, 256> private_attributes{};
    std::array<uint32_t, kLocalWords> local{};
    // Holds block indices to return to, not instruction addresses; call_depth counts the entries
    // in use.
    std::array<uint32_t, kCallDepth> call_stack{};
    uint32_t call_depth = 0;

    uint32_t special(uint32_t number) const {
        const SpecialSlot slot = special_slot(program.stage, number);
        switch (slot.value) {
            case SpecialValue::GlobalId: return inputs.global_id[slot.component];
            case SpecialValue::WorkgroupId: return inputs.workgroup_id[slot.component];
            case SpecialValue::LocalId: return inputs.local_id[slot.component];
            case SpecialValue::Zero: break;
        }
        return 0;
    }
    uint32_t attribute(uint32_t number) const {
        // The last argument tells a read (false) from a write (true), so one number may map to
        // different slots in the two directions.
        const AttributeSlot slot = attribute_slot(program.stage, number, false);
        switch (slot.kind) {
            case AttributeSlotKind::Input: return as_bits(inputs.inputs[slot.location][slot.component]);
            case AttributeSlotKind::FragCoord: return as_bits(inputs.frag_coord[slot.component]);
            default: return private_attributes[number % 256];
        }
    }
    void set_attribute(uint32_t number, uint32_t value) {
        const AttributeSlot slot = attribute_slot(program.stage, number, true);
        switch (slot.kind) {
            case AttributeSlotKind::Output: outputs.outputs[slot.location][slot.component] = as_float(value); break;
            case AttributeSlotKind::Position: outputs.position[slot.component] = as_float(value); break;
            default: private_attributes[number % 256] = value; break;
        }
    }
    uint32_t get(const Register& reg) const {
        switch (reg.type) {
            case RegisterType::Predicate: return reg.index >= kPredicateCount - 1 ? 1 : predicates[reg.index];
            case RegisterType::ConditionCode: return condition_codes[reg.index % kConditionCodeCount];
            case RegisterType::Special: return special(reg.index);
            case RegisterType::Uniform:
            case RegisterType::Constant: return resources.constants[reg.index % kConstantWords];
            case RegisterType::Texture:
            // Texture and sampler registers have no stored contents; reading one gives its own
            // number.
            case RegisterType::Sampler: return reg.index;
            case RegisterType::Attribute: return attribute(reg.index - kAttributeBase);
            default: return gpr[reg.index % kGprCount];
        }
    }
    void set(const Register& reg, uint32_t value) {
        switch (reg.type) {
            case RegisterType::Predicate:
                if (reg.index < kPredicateCount - 1) predicates[reg.index] = value != 0;
                break;
            case RegisterType::ConditionCode: condition_codes[reg.index % kConditionCodeCount] = value; break;
            case RegisterType::Attribute: set_attribute(reg.index - kAttributeBase, value); break;
            case RegisterType::GPR: gpr[reg.index % kGprCount] = value; break;
            default: break;  // special, uniform, constant, texture and sampler registers are read-only
        }
    }
    uint32_t read(const Operand& operand) const {
        switch (operand.kind) {
            case OperandKind::Register:
            case OperandKind::Address: return get(operand.reg);
            case OperandKind::Immediate: return static_cast<uint32_t>(operand.imm);
            // The offset is in bytes and the constants are words, so offset 16 reads word 4; the
            // modulo keeps it inside the array.
            case OperandKind::ConstantBuffer: return resources.constants[(operand.cbuf_offset / 4) % kConstantWords];
        }
        return 0;
    }
    // A missing operand reads as 0, which lets execute fetch three sources for every opcode,
    // however many it has.
    uint32_t source(const DecodedInstruction& instruction, size_t index) const {
        return index < instruction.sources.size() ? read(instruction.sources[index]) : 0;
    }
    // Only the first destination is written, and the result is dropped if there is none or it
    // isn't a register.
    void write(const DecodedInstruction& instruction, uint32_t value) {
        if (!instruction.dests.empty() && instruction.dests[0].kind == OperandKind::Register) set(instruction.dests[0].reg, value);
    }
    // A GPR destination receives the values in consecutive registers, wrapping past the last one.
    // Another register type has room for the first value only.
    void write_vector(const DecodedInstruction& instruction, const std::array<uint32_t, 4>& values, size_t count) {
        if (instruction.dests.empty() || instruction.dests[0].kind != OperandKind::Register) return;
        const Register& first = instruction.dests[0].reg;
        if (first.type != RegisterType::GPR) {
            set(first, values[0]);
            return;
        }
        for (size_t index = 0; index < count; ++index) gpr[(first.index + index) % kGprCount] = values[index];
    }
    // Adds two neighbouring sources, base and offset, as a byte address and turns it into a word
    // index: 0x10 + 0x4 gives word 5. The low two bits are dropped, so unaligned addresses round
    // down. The mask wraps the index into the memory, which holds only while words is a power of
    // two.
    uint32_t word_index(const DecodedInstruction& instruction, size_t address_index, uint32_t words) const {
        return ((source(instruction, address_index) + source(instruction, address_index + 1)) >> 2) & (words - 1);
    }
    // The constant-true predicate returns before the array is read. Otherwise a plain guard runs
    // on true and a negated one on false.
    bool guard(const DecodedInstruction& instruction) const {
        if (instruction.predicate.index >= kPredicateCount - 1) return true;
        return predicates[instruction.predicate.index] != instruction.predicate_negated;
    }

    void texture(const DecodedInstruction& instruction);
    void execute(const DecodedInstruction& instruction);
    InvocationOutputs run();
};

// Unpacks position from bits 0-7 and width from bits 8-15, clamped so that their sum never exceeds
// 32. Control 0x0804 gives position 4, width 8; 0x1018 asks for 16 bits at 24 and gets 8.
std::pair<uint32_t, uint32_t> bit_field(uint32_t control) {
    const uint32_t position = std::min<uint32_t>(control & 0xFF, 32);
    const uint32_t width = std::min<uint32_t>((control >> 8) & 0xFF, 32 - position);
    return {position, width};
}

// Width 32 needs its own case because shifting a 32-bit value by 32 is undefined.
uint32_t field_mask(uint32_t width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1; }

// Shifts a and fills the vacated bits from b, with the amount taken modulo 32. For a = 0x12345678,
// b = 0x9ABCDEF0 and amount 8, left gives 0x3456789A and right gives 0xF0123456. Amount 0 returns
// early, since b would otherwise be shifted by 32.
uint32_t funnel(uint32_t a, uint32_t b, uint32_t amount, bool right) {
    const uint32_t shift = amount & 31;
    if (shift == 0) return a;
    return right ? (a >> shift) | (b << (32 - shift)) : (a << shift) | (b >> (32 - shift));
}

// Each selector nibble picks one result byte, lowest first: 0-3 take a byte of a, 4-7 a byte of b,
// and the nibble's top bit is ignored. Selector 0x0123 reverses a, turning 0x11223344 into
// 0x44332211.
uint32_t permute(uint32_t a, uint32_t b, uint32_t selector) {
    uint32_t result = 0;
    for (uint32_t byte = 0; byte < 4; ++byte) {
        const uint32_t nibble = (selector >> (4 * byte)) & 7;
        const uint32_t word = nibble >= 4 ? b : a;
        result |= ((word >> ((nibble & 3) * 8)) & 0xFF) << (8 * byte);
    }
    return result;
}

// Signed division that truncates toward zero, so -7 by 2 gives -3 with remainder -1. The two early
// returns cover the cases C++ leaves undefined: a zero divisor, and the most negative integer
// divided by -1, whose quotient doesn't fit.
uint32_t divide(uint32_t a, uint32_t b, bool remainder) {
    if (b == 0) return remainder ? a : 0;
    if (a == 0x80000000u && b == 0xFFFFFFFFu) return remainder ? 0 : a;
    const int32_t x = static_cast<int32_t>(a), y = static_cast<int32_t>(b);
    return static_cast<uint32_t>(remainder ? x % y : x / y);
}

// fmin and fmax return the other operand when one is NaN, which std::min and std::max don't
// guarantee.
float nan_aware_min(float a, float b, bool maximum) {
    return maximum ? std::fmax(a, b) : std::fmin(a, b);
}

}  // namespace

Vec4 sample_nearest(const Texture& texture, float u, float v) {
    if (texture.width == 0 || texture.height == 0) return {};
    const auto clamp_axis = [](float coordinate, uint32_t size) {
        const float scaled = std::floor(coordinate * static_cast<float>(size));
        // Written as a negation so that NaN, which fails every comparison, goes to texel 0 along
        // with negative coordinates.
        if (!(scaled >= 0.0f)) return uint32_t{0};
        // Capping at 65536 first keeps huge or infinite coordinates within what the integer
        // conversion can represent. With size 4, coordinate 0.6 selects texel 2, and 1.0 scales to
        // 4 and is pulled back to 3.
        return std::min<uint32_t>(static_cast<uint32_t>(std::min(scaled, 65536.0f)), size - 1);
    };
    const uint32_t texel = texture.texels[clamp_axis(v, texture.height) * texture.width + clamp_axis(u, texture.width)];
    Vec4 value;
    for (uint32_t component = 0; component < 4; ++component) {
        value[component] = static_cast<float>((texel >> (8 * component)) & 0xFF) / 255.0f;
    }
    return value;
}

void Machine::texture(const DecodedInstruction& instruction) {
    const Texture* image = resources.textures[texture_unit(instruction)];
    // Stands in for an unbound unit: one zero texel, so samples and fetches give zeros and a size
    // query reports 1 by 1.
    static const Texture kEmpty{1, 1, {0}};
    const Texture& bound = image != nullptr ? *image : kEmpty;
    const uint32_t first = coordinate_register(instruction);
    switch (texture_op(instruction.opcode)) {
        // The size is written as plain integers, while the other operations write float bits.
        case TextureOp::QuerySize: write_vector(instruction, {bound.width, bound.height, 0, 0}, 2); return;
        case TextureOp::Fetch: {
            // Fetch coordinates are unsigned texel indices, so a negative one such as 0xFFFFFFFF
            // clamps to the last column, not the first.
            const uint32_t x = std::min(gpr[first], bound.width - 1);
            const uint32_t y = std::min(gpr[(first + 1) % kGprCount], bound.height - 1);
            const uint32_t texel = bound.texels[y * bound.width + x];
            std::array<uint32_t, 4> values{};
            for (uint32_t component = 0; component < 4; ++component) {
                values[component] = as_bits(static_cast<float>((texel >> (8 * component)) & 0xFF) / 255.0f);
            }
            write_vector(instruction, values, 4);
            return;
        }
        default: {
            // One level: every level of detail samples level 0.
            const Vec4 texel = sample_nearest(bound, as_float(gpr[first]), as_float(gpr[(first + 1) % kGprCount]));
            write_vector(instruction, {as_bits(texel[0]), as_bits(texel[1]), as_bits(texel[2]), as_bits(texel[3])}, 4);
            return;
        }
    }
}

// Sources are read in full before anything is written, so a destination may be the same register
// as a source. The caller has already checked the guard.
void Machine::execute(const DecodedInstruction& instruction) {
    const uint32_t a = source(instruction, 0);
    const uint32_t b = source(instruction, 1);
    const uint32_t c = source(instruction, 2);
    const float fa = as_float(a), fb = as_float(b), fc = as_float(c);
    switch (instruction.opcode) {
        case MaxwellOpcode::MOV: write(instruction, a); break;
        case MaxwellOpcode::SELP:
        case MaxwellOpcode::SEL: write(instruction, c != 0 ? a : b); break;
        // Selects by the sign bit of c: 0 picks a, 0x80000000 picks b.
        case MaxwellOpcode::SLCT: write(instruction, static_cast<int32_t>(c) >= 0 ? a : b); break;
        case MaxwellOpcode::SHF: write(instruction, funnel(a, b, c, false)); break;
        case MaxwellOpcode::SHF_R: write(instruction, funnel(a, b, c, true)); break;
        case MaxwellOpcode::PRMT: write(instruction, permute(a, b, c)); break;
        case MaxwellOpcode::IADD: write(instruction, a + b); break;
        case MaxwellOpcode::IADD3: write(instruction, a + b + c); break;
        case MaxwellOpcode::IMAD:
        case MaxwellOpcode::IMADSP: write(instruction, a * b + c); break;
        case MaxwellOpcode::IMUL: write(instruction, a * b); break;
        // Upper half of the signed 64-bit product: 0x40000000 times 8 is 2^33, which gives 2.
        case MaxwellOpcode::IMULH: {
            const int64_t product = int64_t{static_cast<int32_t>(a)} * int64_t{static_cast<int32_t>(b)};
            write(instruction, static_cast<uint32_t>(static_cast<uint64_t>(product) >> 32));
            break;
        }
        case MaxwellOpcode::IDIV: write(instruction, divide(a, b, false)); break;
        case MaxwellOpcode::IREM: write(instruction, divide(a, b, true)); break;
        case MaxwellOpcode::ISETP: write(instruction, static_cast<int32_t>(a) < static_cast<int32_t>(b)); break;
        // The absolute value is taken from the wrapped 32-bit difference: a = 3, b = 5 gives 2,
        // and c is then added.
        case MaxwellOpcode::ISAD: {
            const uint32_t difference = a - b;
            const uint32_t magnitude = static_cast<int32_t>(difference) < 0 ? 0u - difference : difference;
            write(instruction, magnitude + c);
            break;
        }
        case MaxwellOpcode::AND: write(instruction, a & b); break;
        case MaxwellOpcode::OR: write(instruction, a | b); break;
        case MaxwellOpcode::XOR: write(instruction, a ^ b); break;
        case MaxwellOpcode::NOT: write(instruction, ~a); break;
        // Inserts the low bits of a into c. With a = 0xAB, control 0x0808 and c = 0x11111111, the
        // mask is 0xFF00 and the result 0x1111AB11. Position 32 leaves c unchanged and must skip
        // both shifts.
        case MaxwellOpcode::BFI: {
            const auto [position, width] = bit_field(b);
            const uint32_t mask = position >= 32 ? 0 : field_mask(width) << position;
            write(instruction, (c & ~mask) | (position >= 32 ? 0 : (a << position) & mask));
            break;
        }
        case MaxwellOpcode::BFE: {
            const auto [position, width] = bit_field(b);
            // The width test also guards the shift, because bit_field returns width 0 whenever
            // position is 32. The field is zero-extended: 0xAB00 with control 0x0808 gives 0xAB.
            write(instruction, width == 0 ? 0 : (a >> position) & field_mask(width));
            break;
        }
        // Amounts of 32 or more give 0, unlike the funnel shifts, which wrap the amount.
        case MaxwellOpcode::SHL: write(instruction, b < 32 ? a << b : 0); break;
        case MaxwellOpcode::SHR: write(instruction, b < 32 ? a >> b : 0); break;
        case MaxwellOpcode::FADD: write(instruction, as_bits(fa + fb)); break;
        case MaxwellOpcode::FMUL: write(instruction, as_bits(fa * fb)); break;
        case MaxwellOpcode::FDIV: write(instruction, as_bits(fa / fb)); break;
        case MaxwellOpcode::FMAD: {
            // The volatile store stops the compiler from contracting the multiply and add into one
            // fused operation, which would round once, as FFMA does.
            volatile float product = fa * fb;  // rounded on its own: FMAD is not fused
            write(instruction, as_bits(product + fc));
            break;
        }
        case MaxwellOpcode::FFMA: write(instruction, as_bits(std::fma(fa, fb, fc))); break;
        case MaxwellOpcode::FSETP: write(instruction, fa < fb); break;
        case MaxwellOpcode::FMIN: write(instruction, as_bits(nan_aware_min(fa, fb, false))); break;
        case MaxwellOpcode::FMAX: write(instruction, as_bits(nan_aware_min(fa, fb, true))); break;
        case MaxwellOpcode::FSQRT: write(instruction, as_bits(std::sqrt(fa))); break;
        case MaxwellOpcode::FRCP: write(instruction, as_bits(1.0f / fa)); break;
        case MaxwellOpcode::FRSQ: write(instruction, as_bits(1.0f / std::sqrt(fa))); break;
        case MaxwellOpcode::FSIN: write(instruction, as_bits(std::sin(fa))); break;
        case MaxwellOpcode::FCOS: write(instruction, as_bits(std::cos(fa))); break;
        // nearbyint follows the current rounding mode, by default ties to even, so 2.5 becomes 2
        // and 3.5 becomes 4.
        case MaxwellOpcode::F2F: write(instruction, as_bits(std::nearbyint(fa))); break;
        case MaxwellOpcode::F2I:
        case MaxwellOpcode::F2I_RZ: write(instruction, saturating_int(std::trunc(fa))); break;
        case MaxwellOpcode::F2I_RN: write(instruction, saturating_int(std::nearbyint(fa))); break;
        case MaxwellOpcode::F2I_RU: write(instruction, saturating_int(std::ceil(fa))); break;
        case MaxwellOpcode::F2I_RD: write(instruction, saturating_int(std::floor(fa))); break;
        case MaxwellOpcode::I2F: write(instruction, as_bits(static_cast<float>(static_cast<int32_t>(a)))); break;
        case MaxwellOpcode::CMP: write(instruction, a == b); break;
        case MaxwellOpcode::LD: write(instruction, local[word_index(instruction, 0, kLocalWords)]); break;
        // Stores carry the value in source 0, so their address starts at source 1; loads have it
        // at source 0.
        case MaxwellOpcode::ST: local[word_index(instruction, 1, kLocalWords)] = a; break;
        case MaxwellOpcode::LDS: write(instruction, resources.shared[word_index(instruction, 0, kSharedWords)]); break;
        case MaxwellOpcode::STS: resources.shared[word_index(instruction, 1, kSharedWords)] = a; break;
        case MaxwellOpcode::LDG: write(instruction, resources.global[word_index(instruction, 0, kGlobalWords)]); break;
        case MaxwellOpcode::STG: resources.global[word_index(instruction, 1, kGlobalWords)] = a; break;
        // Adds to a word of global memory. The addend is read from the destination operand, so
        // that must happen before ATOM overwrites it with the old value: word 10 and register 5
        // leave 15 in memory and 10 in the register. RED returns nothing.
        case MaxwellOpcode::ATOM:
        case MaxwellOpcode::RED: {
            if (instruction.dests.empty()) break;
            uint32_t& target = resources.global[word_index(instruction, 0, kGlobalWords)];
            const uint32_t old = target;
            target = old + read(instruction.dests[0]);
            if (instruction.opcode == MaxwellOpcode::ATOM) write(instruction, old);
            break;
        }
        case MaxwellOpcode::LDU: write(instruction, resources.constants[word_index(instruction, 0, kConstantWords)]); break;
        // The special register was already resolved when source 0 was read.
        case MaxwellOpcode::S2R: write(instruction, a); break;
        // With one invocation at a time, the vote is just this invocation's own condition.
        case MaxwellOpcode::VOTE: write(instruction, a != 0); break;
        case MaxwellOpcode::LEPC: write(instruction, static_cast<uint32_t>(instruction.address)); break;
        // An opcode that is neither listed above nor a texture operation has no effect.
        default:
            if (is_texture_op(instruction.opcode)) texture(instruction);
            break;
    }
}

InvocationOutputs Machine::run() {
    uint32_t next = program.blocks.empty() ? ExactProgram::kExit : 0;
    // The step limit ends programs that loop without end; their outputs are then whatever was
    // written so far.
    while (next != ExactProgram::kExit && outputs.blocks_run < kMaxBlockSteps) {
        ++outputs.blocks_run;
        const Block& block = program.blocks[next];
        for (size_t index = block.first; index < block.end; ++index) {
            const DecodedInstruction& instruction = program.instructions[index];
            // Block-ending instructions are left out here, since their effect is the choice of
            // next block below.
            if (!ends_block(instruction.opcode) && guard(instruction)) execute(instruction);
        }
        // Evaluated after the block body, so a predicate set inside the block decides its own
        // branch. When the guard fails, control goes to the fall-through block whatever the exit
        // kind.
        const bool taken = guard(program.instructions[block.end - 1]);
        next = block.fallthrough_block;
        if (!taken) continue;
        switch (block.exit) {
            case BlockExit::FallThrough: break;
            case BlockExit::Branch: next = block.target_block; break;
            case BlockExit::Exit: next = ExactProgram::kExit; break;
            case BlockExit::Call:
                // A call with the stack full still jumps, but its return block isn't saved.
                if (call_depth < kCallDepth) call_stack[call_depth++] = block.fallthrough_block;
                next = block.target_block;
                break;
            // Returning with an empty stack ends the invocation.
            case BlockExit::Return: next = call_depth > 0 ? call_stack[--call_depth] : ExactProgram::kExit; break;
        }
    }
    return outputs;
}

InvocationOutputs run_invocation(const ExactProgram& program, const InvocationInputs& inputs, Resources& resources) {
    Machine machine{program, inputs, resources, {}};
    return machine.run();
}

// Runs with x varying fastest, then y, then z, for groups and for positions inside them. Any zero
// group count runs nothing.
void run_compute(const ExactProgram& program, std::array<uint32_t, 3> groups, Resources& resources) {
    const auto& size = program.workgroup_size;
    // Reused for every invocation: only the three ids change, and the stage inputs stay zero.
    InvocationInputs inputs;
    for (uint32_t gz = 0; gz < groups[2]; ++gz)
        for (uint32_t gy = 0; gy < groups[1]; ++gy)
            for (uint32_t gx = 0; gx < groups[0]; ++gx) {
                std::fill(resources.shared.begin(), resources.shared.end(), 0u);
                inputs.workgroup_id = {gx, gy, gz};
                for (uint32_t z = 0; z < size[2]; ++z)
                    for (uint32_t y = 0; y < size[1]; ++y)
                        for (uint32_t x = 0; x < size[0]; ++x) {
                            inputs.local_id = {x, y, z};
                            // Group index times group size plus local position: group 2 of size 8
                            // at local 3 is global 19.
                            inputs.global_id = {gx * size[0] + x, gy * size[1] + y, gz * size[2] + z};
                            // The returned outputs are discarded, so a compute program's results
                            // are visible only through resources.
                            run_invocation(program, inputs, resources);
                        }
            }
}

}  // namespace gomra::shader::exact

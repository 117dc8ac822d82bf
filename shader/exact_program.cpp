/*
 * Cuts a decoded instruction list into basic blocks and records which constants, memories,
 * textures and stage slots the code touches. build_program finds the block starts, forms the
 * blocks, resolves branch targets through block_at and scans the operands with note_uses; the
 * descriptor list is derived from the resulting flags, so these steps must keep their order. The
 * small classifiers for attributes, special registers and texture fields depend only on their
 * arguments. The SPIR-V translator calls them too, so a change to one alters both the recorded
 * usage and the generated code.
 */
#include "shader/exact_program.h"

#include <algorithm>
#include <unordered_map>

namespace gomra::shader::exact {

namespace {

using maxwell::Operand;
using maxwell::OperandKind;
using maxwell::RegisterType;

constexpr uint32_t kAttributeBase = 0x800;

// The write flag matters because one attribute number can mean two slots: in a vertex shader,
// reading A2048 marks input location 0 while writing it marks the position. Register types that
// end in the default case need no module-level declaration, so nothing is recorded for them.
void note_register(ExactProgram& program, const Operand& operand, bool write) {
    if (operand.kind == OperandKind::ConstantBuffer) {
        program.uses_constants = true;
        return;
    }
    if (operand.kind != OperandKind::Register && operand.kind != OperandKind::Address) return;
    switch (operand.reg.type) {
        case RegisterType::Uniform:
        case RegisterType::Constant:
            if (!write) program.uses_constants = true;
            break;
        case RegisterType::Special:
            if (!write) {
                const SpecialSlot slot = special_slot(program.stage, operand.reg.index);
                program.reads_special[static_cast<size_t>(slot.value)] = true;
            }
            break;
        case RegisterType::Attribute: {
            const AttributeSlot slot = attribute_slot(program.stage, operand.reg.index - kAttributeBase, write);
            switch (slot.kind) {
                case AttributeSlotKind::Input: program.input_locations |= 1u << slot.location; break;
                case AttributeSlotKind::Output: program.output_locations |= 1u << slot.location; break;
                case AttributeSlotKind::Position: program.writes_position = true; break;
                case AttributeSlotKind::FragCoord: program.reads_frag_coord = true; break;
                case AttributeSlotKind::Private: break;
            }
            break;
        }
        default:
            break;
    }
}

// The translator declares buffers, memories and textures only where a flag is set here. A new
// opcode that touches one of them needs a case in this switch, or the generated code would refer
// to id 0.
void note_uses(ExactProgram& program, const DecodedInstruction& instruction) {
    for (const Operand& source : instruction.sources) note_register(program, source, false);
    for (const Operand& dest : instruction.dests) note_register(program, dest, true);
    switch (instruction.opcode) {
        case MaxwellOpcode::LD:
        case MaxwellOpcode::ST: program.uses_local = true; break;
        case MaxwellOpcode::LDS:
        case MaxwellOpcode::STS: program.uses_shared = true; break;
        case MaxwellOpcode::LDG:
        case MaxwellOpcode::STG: program.uses_global = true; break;
        case MaxwellOpcode::ATOM:
        case MaxwellOpcode::RED:
            program.uses_global = true;
            // The register field is also the value these add.
            for (const Operand& dest : instruction.dests) note_register(program, dest, false);
            break;
        case MaxwellOpcode::LDU: program.uses_constants = true; break;
        default: break;
    }
    if (is_texture_op(instruction.opcode) && !instruction.sources.empty()) {
        program.uses_texture[texture_unit(instruction)] = true;
    }
}

}  // namespace

// The result never exceeds Compute's value, which lets the translator index its table of six
// execution models with it.
NvnShaderStage effective_stage(NvnShaderStage stage) {
    return static_cast<uint32_t>(stage) <= static_cast<uint32_t>(NvnShaderStage::Compute) ? stage
                                                                                          : NvnShaderStage::Fragment;
}

AttributeSlot attribute_slot(NvnShaderStage stage, uint32_t attribute, bool write) {
    const uint32_t location_of_slot = (attribute / 4) % kAttributeLocations;
    // Varyings sit one slot below their attribute because attributes 0 to 3 are the position or
    // the fragment coordinate. Attribute 5 gives (1 + 8 - 1) % 8 = location 0, component 1, both
    // when a vertex shader writes it and when a fragment shader reads it, so the two stages line
    // up. Adding the location count first keeps the unsigned subtraction from wrapping.
    const uint32_t varying_location = ((attribute / 4) + kAttributeLocations - 1) % kAttributeLocations;
    const uint32_t component = attribute % 4;
    switch (stage) {
        case NvnShaderStage::Vertex:
            if (!write) return {AttributeSlotKind::Input, location_of_slot, component};
            if (attribute < 4) return {AttributeSlotKind::Position, 0, component};
            return {AttributeSlotKind::Output, varying_location, component};
        case NvnShaderStage::Fragment:
            if (write) return {AttributeSlotKind::Output, location_of_slot, component};
            if (attribute < 4) return {AttributeSlotKind::FragCoord, 0, component};
            return {AttributeSlotKind::Input, varying_location, component};
        default:
            // For private slots the location field carries the register number modulo 256 instead
            // of an interface location.
            return {AttributeSlotKind::Private, attribute % 256, 0};
    }
}

SpecialSlot special_slot(NvnShaderStage stage, uint32_t number) {
    // The upper bound keeps number / 3 inside the three-entry table. SR5, for example, gives entry
    // 1 and component 2, the z of the workgroup id.
    if (stage != NvnShaderStage::Compute || number > 8) return {};
    static constexpr SpecialValue kValues[3] = {SpecialValue::GlobalId, SpecialValue::WorkgroupId,
                                                SpecialValue::LocalId};
    return {kValues[number / 3], number % 3};
}

bool ends_block(MaxwellOpcode opcode) {
    return is_branch(opcode) || opcode == MaxwellOpcode::CALL || opcode == MaxwellOpcode::RET ||
           opcode == MaxwellOpcode::EXIT;
}

bool is_branch(MaxwellOpcode opcode) {
    switch (opcode) {
        case MaxwellOpcode::BRA:
        case MaxwellOpcode::BRX:
        case MaxwellOpcode::JMP:
        case MaxwellOpcode::BRK:
        case MaxwellOpcode::CONT: return true;
        default: return false;
    }
}

bool is_texture_op(MaxwellOpcode opcode) {
    // Tests the numeric value, so a texture opcode given a number outside this range would not be
    // recorded in uses_texture.
    return static_cast<uint8_t>(opcode) >= 0x70 && static_cast<uint8_t>(opcode) <= 0x76;
}

TextureOp texture_op(MaxwellOpcode opcode) {
    switch (opcode) {
        case MaxwellOpcode::TXF: return TextureOp::Fetch;
        case MaxwellOpcode::TXQ: return TextureOp::QuerySize;
        case MaxwellOpcode::TXL:
        case MaxwellOpcode::TXD: return TextureOp::SampleLod;
        default: return TextureOp::Sample;
    }
}

uint32_t texture_unit(const DecodedInstruction& instruction) {
    return instruction.sources.empty() ? 0 : instruction.sources[0].reg.index % kTextureUnits;
}

uint32_t coordinate_register(const DecodedInstruction& instruction) {
    // With fewer than three sources the coordinates are taken from R0 onwards.
    return instruction.sources.size() < 3 ? 0 : instruction.sources[2].reg.index % kGprCount;
}

uint32_t ExactProgram::block_at(uint64_t address) const {
    // Blocks are in address order; the code is small, a binary search suffices.
    const auto found = std::lower_bound(blocks.begin(), blocks.end(), address, [&](const Block& block, uint64_t value) {
        return instructions[block.first].address < value;
    });
    // The search yields the first block at or after the address, so an address in the middle of a
    // block lands on the next one and is turned away by the equality test. The search relies on
    // instructions being in ascending address order.
    if (found == blocks.end() || instructions[found->first].address != address) return kExit;
    return static_cast<uint32_t>(found - blocks.begin());
}

ExactProgram build_program(std::vector<DecodedInstruction> instructions, NvnShaderStage stage,
                           std::array<uint32_t, 3> workgroup_size) {
    ExactProgram program;
    program.instructions = std::move(instructions);
    program.stage = effective_stage(stage);
    // Zero becomes 1 and anything above 1024 becomes 1024, so each dimension is a usable local
    // size.
    for (uint32_t& size : workgroup_size) size = std::clamp<uint32_t>(size, 1, 1024);
    program.workgroup_size = workgroup_size;
    const std::vector<DecodedInstruction>& code = program.instructions;

    std::unordered_map<uint64_t, size_t> index_of_address;
    // If an address occurs twice, emplace keeps the first index.
    for (size_t index = 0; index < code.size(); ++index) index_of_address.emplace(code[index].address, index);

    // A leader starts a block: the first instruction, each branch or call target, and whatever
    // follows a control transfer. With five instructions and a BRA at index 1 aimed at index 3,
    // the leaders are 0, 2 and 3, giving blocks [0,2), [2,3) and [3,5).
    std::vector<bool> leader(code.size(), false);
    if (!code.empty()) leader[0] = true;
    for (size_t index = 0; index < code.size(); ++index) {
        const MaxwellOpcode opcode = code[index].opcode;
        if (is_branch(opcode) || opcode == MaxwellOpcode::CALL) {
            const auto target = index_of_address.find(code[index].branch_target);
            // A target that is no instruction's address starts no block; block_at later returns
            // kExit for it, so taking that branch ends the invocation.
            if (target != index_of_address.end()) leader[target->second] = true;
        }
        if (ends_block(opcode) && index + 1 < code.size()) leader[index + 1] = true;
    }
    for (size_t index = 0; index < code.size(); ++index) {
        // The first instruction is a leader, so blocks is not empty when the else branch calls
        // back().
        if (leader[index]) program.blocks.push_back(Block{index, index + 1});
        else program.blocks.back().end = index + 1;
    }
    for (size_t block_index = 0; block_index < program.blocks.size(); ++block_index) {
        Block& block = program.blocks[block_index];
        block.fallthrough_block =
            block_index + 1 < program.blocks.size() ? static_cast<uint32_t>(block_index + 1) : ExactProgram::kExit;
        const DecodedInstruction& last = code[block.end - 1];
        if (is_branch(last.opcode)) block.exit = BlockExit::Branch;
        else if (last.opcode == MaxwellOpcode::CALL) block.exit = BlockExit::Call;
        else if (last.opcode == MaxwellOpcode::RET) block.exit = BlockExit::Return;
        else if (last.opcode == MaxwellOpcode::EXIT) block.exit = BlockExit::Exit;
    }
    // Needs a second pass because a forward branch refers to a block that does not exist until all
    // of them are cut.
    for (Block& block : program.blocks) {
        if (block.exit == BlockExit::Branch || block.exit == BlockExit::Call) {
            block.target_block = program.block_at(code[block.end - 1].branch_target);
        }
    }

    for (const DecodedInstruction& instruction : code) note_uses(program, instruction);
    if (program.uses_constants) {
        program.bindings.push_back({kConstantBinding, DescriptorKind::UniformBuffer, kConstantWords * 4});
    }
    if (program.uses_global) {
        program.bindings.push_back({kGlobalBinding, DescriptorKind::StorageBuffer, kGlobalWords * 4});
    }
    for (uint32_t unit = 0; unit < kTextureUnits; ++unit) {
        if (program.uses_texture[unit]) {
            program.bindings.push_back({kFirstTextureBinding + unit, DescriptorKind::CombinedImageSampler, 0});
        }
    }
    return program;
}

ExactProgram build_program(const ParsedShader& shader) {
    // Both values are cut to the data that is there. Since offset cannot exceed the data size, the
    // subtraction on the next line cannot wrap.
    const size_t offset = std::min<size_t>(shader.header.code_offset, shader.data.size());
    const size_t size = std::min<size_t>(shader.header.code_size, shader.data.size() - offset);
    maxwell::Decoder decoder;
    std::vector<DecodedInstruction> instructions = decoder.decode_instructions(shader.data.data() + offset, size, 0);
    std::array<uint32_t, 3> workgroup = shader.reflection.workgroup_size;
    if (effective_stage(shader.header.stage) != NvnShaderStage::Compute) workgroup = {1, 1, 1};
    return build_program(std::move(instructions), shader.header.stage, workgroup);
}

std::string describe_bindings(const ExactProgram& program) {
    // Indexed by DescriptorKind, so the names must follow the order of that enum. Samplers have
    // size 0 and print no size, while the constant buffer prints as "binding 0 uniform_buffer
    // 1024".
    static constexpr const char* kKindNames[] = {"uniform_buffer", "storage_buffer", "combined_image_sampler"};
    std::string text;
    for (const DescriptorBinding& binding : program.bindings) {
        text += "binding ";
        text += std::to_string(binding.binding);
        text += ' ';
        text += kKindNames[static_cast<size_t>(binding.kind)];
        if (binding.size != 0) {
            text += ' ';
            text += std::to_string(binding.size);
        }
        text += '\n';
    }
    return text;
}

}  // namespace gomra::shader::exact

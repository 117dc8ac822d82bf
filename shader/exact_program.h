#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shader/maxwell_decoder.h"
#include "shader/shader.h"

// Exact mode's view of a shader: the decoded instructions cut into basic
// blocks, plus the facts both executors of that code need (where a branch
// goes, which resources and interface slots the code touches). The SPIR-V
// translation and the CPU interpreter read the same ExactProgram, and each
// implements the meaning of every opcode on its own, so one checks the other.
//
// The machine both implement, per invocation:
// - 256 general registers R0-R255, 256 condition-code registers, predicates
//   P0-P6 (P7 reads as true, writes to it are dropped), all starting at zero.
// - Uniform and constant registers (URn, cn) and LDU read word n of the
//   constant buffer (kConstantWords words, descriptor binding 0).
// - LDG/STG/ATOM/RED address the storage buffer (kGlobalWords words, binding
//   1), LD/ST a per-invocation local array, LDS/STS shared memory; addresses
//   are bytes (register plus offset), taken as a word index modulo the size.
// - Texture units 0-3 are combined image samplers at bindings 2-5.
// - Attribute registers are the stage interface (see attribute_slot).
// - Control flow runs block by block; an invocation ends at EXIT, at a RET
//   with an empty call stack, when it leaves the code, or after
//   kMaxBlockSteps blocks, so no shader can hang a device.
namespace gomra::shader::exact {

using maxwell::DecodedInstruction;

inline constexpr uint32_t kGprCount = 256;
inline constexpr uint32_t kPredicateCount = 8;  // P7 is the constant true
inline constexpr uint32_t kConditionCodeCount = 256;
inline constexpr uint32_t kConstantWords = 256;
inline constexpr uint32_t kGlobalWords = 4096;
inline constexpr uint32_t kLocalWords = 256;
inline constexpr uint32_t kSharedWords = 1024;
inline constexpr uint32_t kTextureUnits = 4;
inline constexpr uint32_t kAttributeLocations = 8;
inline constexpr uint32_t kCallDepth = 8;
inline constexpr uint32_t kMaxBlockSteps = 4096;

inline constexpr uint32_t kConstantBinding = 0;
inline constexpr uint32_t kGlobalBinding = 1;
inline constexpr uint32_t kFirstTextureBinding = 2;

// The stage the code runs as: a container's stage above Compute runs as
// Fragment, as the default translation's execution model does.
NvnShaderStage effective_stage(NvnShaderStage stage);

enum class DescriptorKind : uint8_t { UniformBuffer, StorageBuffer, CombinedImageSampler };

// One descriptor of set 0 that the translated module declares; the replay
// side builds its descriptor set layout from these.
struct DescriptorBinding {
    uint32_t binding = 0;
    DescriptorKind kind = DescriptorKind::UniformBuffer;
    uint32_t size = 0;  // bytes, for buffers
};

// Where an attribute register (A2048 + n) goes in a stage.
enum class AttributeSlotKind : uint8_t {
    Input,       // location input (vertex attribute or fragment varying)
    Output,      // location output (vertex varying or fragment colour)
    Position,    // vertex position output
    FragCoord,   // fragment coordinate input
    Private,     // an ordinary per-invocation register (other stages)
};
struct AttributeSlot {
    AttributeSlotKind kind = AttributeSlotKind::Private;
    uint32_t location = 0;
    uint32_t component = 0;
};
// Vertex: reading A(n) reads input location n/4, writing A(0-3) writes the
// position and A(n>=4) varying location n/4-1. Fragment: reading A(0-3) reads
// the fragment coordinate, A(n>=4) varying location n/4-1; writing A(n)
// writes colour output n/4. Locations wrap at kAttributeLocations.
AttributeSlot attribute_slot(NvnShaderStage stage, uint32_t attribute, bool write);

// Special registers: in compute, SR0-SR8 are the global invocation id,
// workgroup id and local invocation id (x, y, z each); every other special
// register reads as zero and writes to special registers are dropped.
enum class SpecialValue : uint8_t { Zero, GlobalId, WorkgroupId, LocalId };
struct SpecialSlot {
    SpecialValue value = SpecialValue::Zero;
    uint32_t component = 0;
};
SpecialSlot special_slot(NvnShaderStage stage, uint32_t number);

// How a block hands over control after its last instruction.
enum class BlockExit : uint8_t { FallThrough, Branch, Call, Return, Exit };

struct Block {
    size_t first = 0;  // instruction indexes [first, end)
    size_t end = 0;
    BlockExit exit = BlockExit::FallThrough;
    uint32_t target_block = 0;       // Branch and Call; kExit when it leaves the code
    uint32_t fallthrough_block = 0;  // kExit after the last block
};

// The texture operation of an instruction and what it reads.
enum class TextureOp : uint8_t { Sample, SampleLod, Fetch, QuerySize };

// Opcodes that transfer control and so end a block. PBRK, PCONT, SSY and SYNC
// only set up reconvergence for divergent threads; one invocation running
// alone has nothing to reconverge, so they do nothing here.
bool ends_block(MaxwellOpcode opcode);
// BRA, BRX, JMP, BRK and CONT go to their encoded target.
bool is_branch(MaxwellOpcode opcode);
// The texture unit an instruction names (its first source's number).
uint32_t texture_unit(const DecodedInstruction& instruction);
// First coordinate register (R of the third source's number); the second
// coordinate is the register after it.
uint32_t coordinate_register(const DecodedInstruction& instruction);
bool is_texture_op(MaxwellOpcode opcode);
TextureOp texture_op(MaxwellOpcode opcode);

struct ExactProgram {
    std::vector<DecodedInstruction> instructions;
    std::vector<Block> blocks;
    NvnShaderStage stage = NvnShaderStage::Fragment;  // effective stage
    std::array<uint32_t, 3> workgroup_size{1, 1, 1};

    bool uses_constants = false;
    bool uses_global = false;
    bool uses_local = false;
    bool uses_shared = false;
    std::array<bool, kTextureUnits> uses_texture{};
    // Bit i: location i read (inputs) or written (outputs).
    uint32_t input_locations = 0;
    uint32_t output_locations = 0;
    bool writes_position = false;
    bool reads_frag_coord = false;
    std::array<bool, 4> reads_special{};  // indexed by SpecialValue

    std::vector<DescriptorBinding> bindings;

    static constexpr uint32_t kExit = 0xFFFFFFFFu;
    // The block that starts at a byte address, or kExit.
    uint32_t block_at(uint64_t address) const;
};

// Cuts decoded code into blocks and records what it uses. Never fails: every
// decoded list is a program.
ExactProgram build_program(std::vector<DecodedInstruction> instructions, NvnShaderStage stage,
                           std::array<uint32_t, 3> workgroup_size);

// Decodes a parsed shader's code (as the reflection pass does) into a program.
ExactProgram build_program(const ParsedShader& shader);

// One line per binding, e.g. "binding 2 combined_image_sampler", for listings
// and the replay side's layout files.
std::string describe_bindings(const ExactProgram& program);

}  // namespace gomra::shader::exact

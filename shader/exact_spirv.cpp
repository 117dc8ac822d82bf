/*
 * Turns an ExactProgram into a SPIR-V module that emulates its register machine. Registers become
 * zero-initialised function variables, each instruction loads what it reads and stores what it
 * writes, and control flow becomes one loop around a switch over block numbers, with end_block
 * storing the number to run next. Translator::run declares the basic types, then the module state,
 * then emits the loop; helpers add further types, constants and registers on first use. The
 * sections are joined only at the end, so a late declaration still precedes the code that needs
 * it.
 */
#include "shader/exact_spirv.h"

#include <spirv/unified1/GLSL.std.450.h>

#include <bit>
#include <limits>
#include <map>
#include <utility>

namespace gomra::shader::exact {

namespace {

using maxwell::Operand;
using maxwell::OperandKind;
using maxwell::Register;
using maxwell::RegisterType;
using spirv::SpvBuilder;
using Op = spv::Op;

constexpr uint32_t kAttributeBase = 0x800;
constexpr uint32_t kGeneratorWord = 0x00010000;
constexpr uint32_t kSpirv13 = 0x00010300;

// One translation. Declarations, names, decorations, function-local variables
// and the body are collected in separate sections that share one id counter,
// and joined in the order a module requires at the end.
class Translator {
public:
    // Only a reference is kept, so the program must outlive the translator. A translator serves
    // for one run, since the sections and caches keep what was added to them.
    explicit Translator(const ExactProgram& program) : program_(program), stage_(program.stage) {}

    spirv::SpvCode run();

private:
    const ExactProgram& program_;
    NvnShaderStage stage_;
    // Starts at 1 because 0 is not a valid SPIR-V id. The members below use 0 for "not declared".
    uint32_t next_id_ = 1;

    SpvBuilder annotations_, names_, globals_, variables_, body_;
    // Ids of the Input and Output variables, which the entry point has to list.
    std::vector<uint32_t> interface_;

    // Keyed by storage class and pointee type id. This map and the ones below return the id made
    // earlier, so asking again adds nothing to the module.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> pointer_types_;
    std::map<uint32_t, uint32_t> uint_constants_, float_constants_;
    // Keyed by register type and index. Attribute registers appear here only where they are
    // private to the invocation; those on the stage interface are in the two maps below.
    std::map<std::pair<uint8_t, uint32_t>, uint32_t> register_variables_;
    std::map<uint32_t, uint32_t> input_variables_, output_variables_;

    uint32_t glsl_ = 0;
    uint32_t void_ = 0, bool_ = 0, uint_ = 0, float_ = 0, vec2_ = 0, vec4_ = 0, uvec2_ = 0, uvec3_ = 0;
    uint32_t true_ = 0, false_ = 0;
    uint32_t constants_ = 0, global_ = 0, local_ = 0, shared_ = 0, call_stack_ = 0;
    uint32_t position_ = 0, frag_coord_ = 0;
    std::array<uint32_t, 4> special_{};
    std::array<uint32_t, kTextureUnits> textures_{};
    uint32_t sampled_image_type_ = 0, image_type_ = 0;
    uint32_t pc_ = 0, steps_ = 0, stack_pointer_ = 0;

    uint32_t take() { return next_id_++; }

    // ---- types and constants ----
    uint32_t declare(Op op, std::vector<uint32_t> operands) {
        const uint32_t id = take();
        // Type declarations have a result id but no result type, which the 0 stands for. Constants
        // do have a type and go through declare_typed or the cached helpers.
        globals_.emit_with_result(op, 0, id, operands);
        return id;
    }
    uint32_t pointer(spv::StorageClass storage, uint32_t pointee) {
        const auto key = std::make_pair(static_cast<uint32_t>(storage), pointee);
        auto found = pointer_types_.find(key);
        if (found != pointer_types_.end()) return found->second;
        const uint32_t id = declare(spv::OpTypePointer, {key.first, pointee});
        pointer_types_.emplace(key, id);
        return id;
    }
    // Returns the id of a constant, not its value. Most helpers below take and return ids, so a
    // plain number has to pass through here before it can be an operand, except where SPIR-V
    // expects a literal. uint_ must already be declared.
    uint32_t constant(uint32_t value) {
        auto found = uint_constants_.find(value);
        if (found != uint_constants_.end()) return found->second;
        const uint32_t id = take();
        globals_.emit_with_result(spv::OpConstant, uint_, id, {value});
        uint_constants_.emplace(value, id);
        return id;
    }
    uint32_t float_constant(float value) {
        // Keyed by bit pattern because 0.0 and -0.0 compare equal yet are different constants, and
        // a NaN key would break the ordering that a map needs.
        const uint32_t bits = std::bit_cast<uint32_t>(value);
        auto found = float_constants_.find(bits);
        if (found != float_constants_.end()) return found->second;
        const uint32_t id = take();
        globals_.emit_with_result(spv::OpConstant, float_, id, {bits});
        float_constants_.emplace(bits, id);
        return id;
    }
    void decorate(uint32_t target, spv::Decoration decoration, std::vector<uint32_t> literals = {}) {
        std::vector<uint32_t> operands{target, static_cast<uint32_t>(decoration)};
        operands.insert(operands.end(), literals.begin(), literals.end());
        annotations_.emit(spv::OpDecorate, operands);
    }
    uint32_t global_variable(uint32_t pointee, spv::StorageClass storage, std::string_view name,
                             uint32_t initializer = 0) {
        const uint32_t id = take();
        std::vector<uint32_t> operands{static_cast<uint32_t>(storage)};
        if (initializer != 0) operands.push_back(initializer);
        // The pointer type is requested while the arguments are evaluated, so it is written to
        // globals_ ahead of the variable that names it, even though the variable's id was taken
        // first.
        globals_.emit_with_result(spv::OpVariable, pointer(storage, pointee), id, operands);
        if (!name.empty()) names_.name(id, name);
        // In SPIR-V 1.3 the entry point lists its Input and Output variables only; from 1.4 on it
        // would have to list the other global variables as well.
        if (storage == spv::StorageClassInput || storage == spv::StorageClassOutput) interface_.push_back(id);
        return id;
    }
    uint32_t function_variable(uint32_t pointee, std::string_view name, uint32_t initializer) {
        const uint32_t id = take();
        // SPIR-V wants a function's variables at the start of its first block. Writing them to
        // their own section lets a register first met deep inside the loop be declared there, and
        // its initialiser then runs once per invocation instead of on each pass through the block.
        variables_.emit_with_result(spv::OpVariable, pointer(spv::StorageClassFunction, pointee), id,
                                    {spv::StorageClassFunction, initializer});
        if (!name.empty()) names_.name(id, name);
        return id;
    }
    // Not cached: each call adds another constant, which SPIR-V allows.
    uint32_t null_of(uint32_t type) { return declare_typed(spv::OpConstantNull, type, {}); }
    uint32_t declare_typed(Op op, uint32_t type, std::vector<uint32_t> operands) {
        const uint32_t id = take();
        globals_.emit_with_result(op, type, id, operands);
        return id;
    }

    // ---- body ----
    uint32_t op(Op opcode, uint32_t type, std::vector<uint32_t> operands) {
        const uint32_t id = take();
        body_.emit_with_result(opcode, type, id, operands);
        return id;
    }
    void emit(Op opcode, std::vector<uint32_t> operands) { body_.emit(opcode, operands); }
    uint32_t glsl(GLSLstd450 instruction, uint32_t type, std::vector<uint32_t> arguments) {
        std::vector<uint32_t> operands{glsl_, static_cast<uint32_t>(instruction)};
        operands.insert(operands.end(), arguments.begin(), arguments.end());
        return op(spv::OpExtInst, type, operands);
    }
    // Starts a new SPIR-V block, so the code emitted before it must have ended with a branch.
    void place(uint32_t label) { body_.emit_with_result(spv::OpLabel, 0, label, {}); }
    uint32_t load(uint32_t type, uint32_t pointer_id) { return op(spv::OpLoad, type, {pointer_id}); }
    void store(uint32_t pointer_id, uint32_t value) { emit(spv::OpStore, {pointer_id, value}); }
    // Registers hold raw 32-bit words. Float operations reinterpret the bits and do not convert
    // the number: the word 0x3F800000 is 1.0. Numeric conversion is left to I2F and the F2I
    // opcodes.
    uint32_t to_float(uint32_t value) { return op(spv::OpBitcast, float_, {value}); }
    uint32_t from_float(uint32_t value) { return op(spv::OpBitcast, uint_, {value}); }
    // Both values are computed before the choice is made, so select cannot hide an operation that
    // is undefined for some input. divide and float_to_int therefore swap in a harmless operand
    // first and correct the result afterwards.
    uint32_t select(uint32_t condition, uint32_t a, uint32_t b, uint32_t type = 0) {
        return op(spv::OpSelect, type == 0 ? uint_ : type, {condition, a, b});
    }
    uint32_t bool_to_uint(uint32_t value) { return select(value, constant(1), constant(0)); }
    uint32_t nonzero(uint32_t value) { return op(spv::OpINotEqual, bool_, {value, constant(0)}); }
    uint32_t umin(uint32_t a, uint32_t b) { return glsl(GLSLstd450UMin, uint_, {a, b}); }

    // ---- machine state ----
    uint32_t register_variable(RegisterType type, uint32_t index, std::string_view name, bool is_bool) {
        const auto key = std::make_pair(static_cast<uint8_t>(type), index);
        auto found = register_variables_.find(key);
        if (found != register_variables_.end()) return found->second;
        const uint32_t id =
            is_bool ? function_variable(bool_, name, false_) : function_variable(uint_, name, constant(0));
        register_variables_.emplace(key, id);
        return id;
    }
    // Wraps the number, so the register after R255 is R0. Callers that step through consecutive
    // registers rely on this.
    uint32_t gpr(uint32_t index) {
        return register_variable(RegisterType::GPR, index % kGprCount, Register{RegisterType::GPR,
                                 static_cast<uint16_t>(index % kGprCount)}.to_string(), false);
    }
    uint32_t location_variable(std::map<uint32_t, uint32_t>& variables, spv::StorageClass storage, uint32_t location) {
        auto found = variables.find(location);
        if (found != variables.end()) return found->second;
        std::string name = storage == spv::StorageClassInput ? "in_" : "out_";
        name += std::to_string(location);
        // Outputs start at zero, so components the shader does not write still have a defined
        // value. Inputs are filled by the pipeline and get no initialiser.
        const uint32_t id = global_variable(vec4_, storage, name,
                                            storage == spv::StorageClassOutput ? null_of(vec4_) : 0);
        decorate(id, spv::DecorationLocation, {location});
        variables.emplace(location, id);
        return id;
    }
    // Builds a new access chain for each use. An id made inside a guarded instruction's block may
    // not be used after that block, so caching these pointers would produce an invalid module.
    uint32_t component_pointer(uint32_t variable, spv::StorageClass storage, uint32_t component) {
        return op(spv::OpAccessChain, pointer(storage, float_), {variable, constant(component)});
    }

    uint32_t read_special(uint32_t number) {
        const SpecialSlot slot = special_slot(stage_, number);
        if (slot.value == SpecialValue::Zero) return constant(0);
        // The variable exists because note_uses set reads_special for the same slot, using the
        // same special_slot mapping.
        const uint32_t variable = special_[static_cast<size_t>(slot.value)];
        const uint32_t vector = load(uvec3_, variable);
        return op(spv::OpCompositeExtract, uint_, {vector, slot.component});
    }
    uint32_t read_attribute(uint32_t attribute) {
        const AttributeSlot slot = attribute_slot(stage_, attribute, false);
        switch (slot.kind) {
            case AttributeSlotKind::Input: {
                const uint32_t variable = location_variable(input_variables_, spv::StorageClassInput, slot.location);
                return from_float(load(float_, component_pointer(variable, spv::StorageClassInput, slot.component)));
            }
            case AttributeSlotKind::FragCoord:
                return from_float(load(float_, component_pointer(frag_coord_, spv::StorageClassInput, slot.component)));
            // For reads only private slots are left here.
            default:
                return load(uint_, attribute_variable(attribute));
        }
    }
    uint32_t attribute_variable(uint32_t attribute) {
        // The number wraps at 256 before it becomes the key, so A2048 and A2304 share one
        // variable.
        const uint16_t index = static_cast<uint16_t>(kAttributeBase + attribute % 256);
        return register_variable(RegisterType::Attribute, index, Register{RegisterType::Attribute, index}.to_string(),
                                 false);
    }
    void write_attribute(uint32_t attribute, uint32_t value) {
        const AttributeSlot slot = attribute_slot(stage_, attribute, true);
        switch (slot.kind) {
            case AttributeSlotKind::Output: {
                const uint32_t variable = location_variable(output_variables_, spv::StorageClassOutput, slot.location);
                store(component_pointer(variable, spv::StorageClassOutput, slot.component), to_float(value));
                break;
            }
            case AttributeSlotKind::Position:
                store(component_pointer(position_, spv::StorageClassOutput, slot.component), to_float(value));
                break;
            default:
                store(attribute_variable(attribute), value);
                break;
        }
    }
    // Takes the id of a word index that the caller has already brought into range. The buffer is
    // declared as an array of four-word vectors, so word 6 is element 6 >> 2 = 1, component 6 & 3
    // = 2.
    uint32_t constant_word(uint32_t word_index) {
        const uint32_t pointer_id = op(spv::OpAccessChain, pointer(spv::StorageClassUniform, uint_),
                                       {constants_, constant(0), op(spv::OpShiftRightLogical, uint_, {word_index, constant(2)}),
                                        op(spv::OpBitwiseAnd, uint_, {word_index, constant(3)})});
        return load(uint_, pointer_id);
    }

    uint32_t read_register(const Register& reg) {
        switch (reg.type) {
            case RegisterType::Predicate:
                // P7 and any higher number read as true without a variable.
                if (reg.index >= kPredicateCount - 1) return constant(1);
                return bool_to_uint(load(bool_, predicate_variable(reg.index)));
            case RegisterType::ConditionCode:
                return load(uint_, register_variable(RegisterType::ConditionCode, reg.index, reg.to_string(), false));
            case RegisterType::Special: return read_special(reg.index);
            case RegisterType::Uniform:
            case RegisterType::Constant: return constant_word(constant(reg.index % kConstantWords));
            case RegisterType::Texture:
            // Texture and sampler registers hold nothing to load; reading one gives its number.
            case RegisterType::Sampler: return constant(reg.index);
            case RegisterType::Attribute: return read_attribute(reg.index - kAttributeBase);
            default: return load(uint_, gpr(reg.index));
        }
    }
    uint32_t predicate_variable(uint32_t index) {
        return register_variable(RegisterType::Predicate, index,
                                 Register{RegisterType::Predicate, static_cast<uint16_t>(index)}.to_string(), true);
    }
    // Emits the load at the point of the call, so the value is the one the register holds just
    // then. Nothing is remembered between instructions.
    uint32_t read(const Operand& operand) {
        switch (operand.kind) {
            case OperandKind::Register:
            case OperandKind::Address: return read_register(operand.reg);
            // Only the low 32 bits of an immediate are kept.
            case OperandKind::Immediate: return constant(static_cast<uint32_t>(operand.imm));
            // The offset is in bytes and wraps around the buffer: 0x404 is word 257, which reads
            // word 1.
            case OperandKind::ConstantBuffer: return constant_word(constant((operand.cbuf_offset / 4) % kConstantWords));
        }
        return constant(0);
    }
    uint32_t source(const DecodedInstruction& instruction, size_t index) {
        // An operand the instruction does not have reads as zero, so translate needs no check of
        // the operand count.
        return index < instruction.sources.size() ? read(instruction.sources[index]) : constant(0);
    }
    void write_register(const Register& reg, uint32_t value) {
        switch (reg.type) {
            case RegisterType::Predicate:
                // Any nonzero word sets a predicate. Writes to P7 are dropped, which keeps it
                // true.
                if (reg.index < kPredicateCount - 1) store(predicate_variable(reg.index), nonzero(value));
                break;
            case RegisterType::ConditionCode:
                store(register_variable(RegisterType::ConditionCode, reg.index, reg.to_string(), false), value);
                break;
            case RegisterType::Special:
            case RegisterType::Uniform:
            case RegisterType::Constant:
            case RegisterType::Texture:
            case RegisterType::Sampler: break;  // read-only
            case RegisterType::Attribute: write_attribute(reg.index - kAttributeBase, value); break;
            default: store(gpr(reg.index), value); break;
        }
    }
    // Stores to the first destination only, and does nothing if there is none or it is not a
    // register.
    void write_dest(const DecodedInstruction& instruction, uint32_t value) {
        if (!instruction.dests.empty() && instruction.dests[0].kind == OperandKind::Register) {
            write_register(instruction.dests[0].reg, value);
        }
    }
    // Several results go to consecutive registers from a GPR destination; any
    // other destination takes the first result only.
    void write_dest_vector(const DecodedInstruction& instruction, const std::vector<uint32_t>& values) {
        if (instruction.dests.empty() || instruction.dests[0].kind != OperandKind::Register) return;
        const Register& first = instruction.dests[0].reg;
        if (first.type != RegisterType::GPR) {
            write_register(first, values[0]);
            return;
        }
        // The values are ids of results already computed, so these stores cannot disturb the
        // inputs even when the destination overlaps the coordinate registers.
        for (size_t index = 0; index < values.size(); ++index) store(gpr(first.index + index), values[index]);
    }

    // ---- semantics ----
    uint32_t guard(const DecodedInstruction& instruction) {
        // Call this only when guarded() is true. P7 has no variable of its own, so asking for it
        // here would create one that starts false and is never written.
        uint32_t value = load(bool_, predicate_variable(instruction.predicate.index));
        if (instruction.predicate_negated) value = op(spv::OpLogicalNot, bool_, {value});
        return value;
    }
    static bool guarded(const DecodedInstruction& instruction) {
        return instruction.predicate.index != kPredicateCount - 1;
    }
    uint32_t float_binary(Op opcode, uint32_t a, uint32_t b) {
        return from_float(op(opcode, float_, {to_float(a), to_float(b)}));
    }
    uint32_t float_unary(GLSLstd450 instruction, uint32_t a) {
        return from_float(glsl(instruction, float_, {to_float(a)}));
    }
    // Out-of-range conversions are undefined in SPIR-V: NaN gives 0 and
    // values beyond the int range saturate.
    uint32_t float_to_int(uint32_t value, GLSLstd450 rounding) {
        // Rounding comes first, so the range tests see the number that will be converted. For 3e9
        // too_big is set, 0.0 is converted in its place and the select below puts in 0x7FFFFFFF.
        // The comparisons are false for NaN, which leaves the converted 0.
        const uint32_t rounded = glsl(rounding, float_, {to_float(value)});
        const uint32_t is_nan = op(spv::OpIsNan, bool_, {rounded});
        const uint32_t too_big = op(spv::OpFOrdGreaterThanEqual, bool_, {rounded, float_constant(2147483648.0f)});
        // The test is strict because -2147483648 fits in an int, while the upper limit 2147483648
        // does not.
        const uint32_t too_small = op(spv::OpFOrdLessThan, bool_, {rounded, float_constant(-2147483648.0f)});
        const uint32_t safe = select(op(spv::OpLogicalOr, bool_, {is_nan, op(spv::OpLogicalOr, bool_, {too_big, too_small})}),
                                     float_constant(0.0f), rounded, float_);
        uint32_t result = op(spv::OpConvertFToS, uint_, {safe});
        result = select(too_big, constant(0x7FFFFFFF), result);
        result = select(too_small, constant(0x80000000), result);
        return result;
    }
    // Offset and count from bits 0-7 and 8-15, clamped to the word.
    std::pair<uint32_t, uint32_t> bit_field(uint32_t control) {
        // The position is clamped first so that 32 - position cannot wrap. Control 0x101C asks for
        // 16 bits from bit 28 and gets 4. Without the limit, offset plus count could pass 32,
        // which SPIR-V leaves undefined for bit field operations.
        const uint32_t position = umin(op(spv::OpBitwiseAnd, uint_, {control, constant(0xFF)}), constant(32));
        const uint32_t width_field =
            op(spv::OpBitwiseAnd, uint_, {op(spv::OpShiftRightLogical, uint_, {control, constant(8)}), constant(0xFF)});
        const uint32_t width = umin(width_field, op(spv::OpISub, uint_, {constant(32), position}));
        return {position, width};
    }
    uint32_t funnel(uint32_t a, uint32_t b, uint32_t amount, bool right) {
        // Shifts a and fills the vacated bits from b. A left shift by 8 of a = 0x12345678 with b =
        // 0xABCDEF01 takes 0x34567800 and the top byte 0xAB, giving 0x345678AB.
        const uint32_t shift = op(spv::OpBitwiseAnd, uint_, {amount, constant(31)});
        const uint32_t back = op(spv::OpBitwiseAnd, uint_, {op(spv::OpISub, uint_, {constant(32), shift}), constant(31)});
        const uint32_t main = op(right ? spv::OpShiftRightLogical : spv::OpShiftLeftLogical, uint_, {a, shift});
        const uint32_t carried = op(right ? spv::OpShiftLeftLogical : spv::OpShiftRightLogical, uint_, {b, back});
        const uint32_t combined = op(spv::OpBitwiseOr, uint_, {main, carried});
        // With a shift of 0 the masked back amount is also 0, so all of b would be merged in; a is
        // returned unchanged instead.
        return select(op(spv::OpIEqual, bool_, {shift, constant(0)}), a, combined);
    }
    uint32_t shift(uint32_t a, uint32_t amount, bool right) {
        // SPIR-V leaves shifts by 32 or more undefined, so the amount is masked for the
        // instruction and the result is replaced by 0 when the real amount was too large. For 33
        // the masked shift is by 1, but the select returns 0.
        const uint32_t masked = op(spv::OpBitwiseAnd, uint_, {amount, constant(31)});
        const uint32_t shifted = op(right ? spv::OpShiftRightLogical : spv::OpShiftLeftLogical, uint_, {a, masked});
        return select(op(spv::OpULessThan, bool_, {amount, constant(32)}), shifted, constant(0));
    }
    uint32_t permute(uint32_t a, uint32_t b, uint32_t selector) {
        uint32_t result = constant(0);
        for (uint32_t byte = 0; byte < 4; ++byte) {
            // Each selector nibble picks one result byte, lowest first: 0 to 3 name bytes of a, 4
            // to 7 bytes of b, and the nibble's top bit is ignored. Selector 0x3210 returns a,
            // 0x7654 returns b, and 0x0123 reverses the bytes of a.
            const uint32_t nibble = op(spv::OpBitwiseAnd, uint_,
                                       {op(spv::OpShiftRightLogical, uint_, {selector, constant(4 * byte)}), constant(7)});
            const uint32_t from_b = op(spv::OpUGreaterThanEqual, bool_, {nibble, constant(4)});
            const uint32_t word = select(from_b, b, a);
            const uint32_t amount = op(spv::OpShiftLeftLogical, uint_, {op(spv::OpBitwiseAnd, uint_, {nibble, constant(3)}), constant(3)});
            const uint32_t value =
                op(spv::OpBitwiseAnd, uint_, {op(spv::OpShiftRightLogical, uint_, {word, amount}), constant(0xFF)});
            result = op(spv::OpBitwiseOr, uint_, {result, op(spv::OpShiftLeftLogical, uint_, {value, constant(8 * byte)})});
        }
        return result;
    }
    // Signed division with the undefined cases given values: x/0 = 0,
    // x%0 = x, INT_MIN/-1 = INT_MIN, INT_MIN%-1 = 0.
    uint32_t divide(uint32_t a, uint32_t b, bool remainder) {
        const uint32_t zero = op(spv::OpIEqual, bool_, {b, constant(0)});
        const uint32_t overflow = op(spv::OpLogicalAnd, bool_, {op(spv::OpIEqual, bool_, {a, constant(0x80000000)}),
                                                              op(spv::OpIEqual, bool_, {b, constant(0xFFFFFFFF)})});
        // Both undefined cases divide by 1 instead. For INT_MIN and -1 that already gives the
        // wanted quotient INT_MIN and remainder 0, so only a zero divisor needs the select at the
        // end.
        const uint32_t safe = select(op(spv::OpLogicalOr, bool_, {zero, overflow}), constant(1), b);
        const uint32_t result = op(remainder ? spv::OpSRem : spv::OpSDiv, uint_, {a, safe});
        return select(zero, remainder ? a : constant(0), result);
    }
    uint32_t memory_pointer(uint32_t base, spv::StorageClass storage, uint32_t words, const DecodedInstruction& instruction,
                            size_t address_index, bool member) {
        // address_index is 0 for loads and atomics and 1 for stores, whose source 0 is the value
        // to store. The operand after the address is an offset and counts as zero when absent.
        const uint32_t address = source(instruction, address_index);
        const uint32_t offset = source(instruction, address_index + 1);
        const uint32_t byte_address = op(spv::OpIAdd, uint_, {address, offset});
        // The mask acts as a modulo only because the sizes passed in are powers of two; another
        // size would skip words. In the 4096-word buffer, byte address 0x4004 is word 4097 and
        // wraps to word 1. The low two address bits are dropped, so unaligned addresses round
        // down.
        const uint32_t word = op(spv::OpBitwiseAnd, uint_,
                                 {op(spv::OpShiftRightLogical, uint_, {byte_address, constant(2)}), constant(words - 1)});
        // The storage buffer keeps its array inside a block struct, which needs the extra index 0;
        // local and shared memory are plain arrays.
        if (member) return op(spv::OpAccessChain, pointer(storage, uint_), {base, constant(0), word});
        return op(spv::OpAccessChain, pointer(storage, uint_), {base, word});
    }
    uint32_t constant_address_word(const DecodedInstruction& instruction) {
        // Uses the same address arithmetic as memory_pointer, but the result goes through
        // constant_word because the constant buffer is made of vectors, not single words.
        const uint32_t byte_address = op(spv::OpIAdd, uint_, {source(instruction, 0), source(instruction, 1)});
        return constant_word(op(spv::OpBitwiseAnd, uint_,
                                {op(spv::OpShiftRightLogical, uint_, {byte_address, constant(2)}), constant(kConstantWords - 1)}));
    }
    void texture(const DecodedInstruction& instruction);
    void translate(const DecodedInstruction& instruction);

    void declare_module_state();
    void end_block(const Block& block);
};

void Translator::texture(const DecodedInstruction& instruction) {
    // Handles the size query, the texel fetch and sampling in turn. The coordinates are loaded
    // from general registers by number, not through the operand list, and results return through
    // write_dest_vector.
    const uint32_t sampled = load(sampled_image_type_, textures_[texture_unit(instruction)]);
    const uint32_t first = coordinate_register(instruction);
    const TextureOp kind = texture_op(instruction.opcode);
    if (kind == TextureOp::QuerySize || kind == TextureOp::Fetch) {
        // Size queries and fetches work on the bare image, so it is taken out of the combined
        // sampler first.
        const uint32_t image = op(spv::OpImage, image_type_, {sampled});
        // The size is that of level 0, the same level the fetch below reads, so the clamped
        // coordinates fit it.
        const uint32_t size = op(spv::OpImageQuerySizeLod, uvec2_, {image, constant(0)});
        if (kind == TextureOp::QuerySize) {
            write_dest_vector(instruction, {op(spv::OpCompositeExtract, uint_, {size, 0}),
                                            op(spv::OpCompositeExtract, uint_, {size, 1})});
            return;
        }
        // Texels outside the image are undefined to fetch; coordinates are
        // clamped to the edge (negative ones, as unsigned, to the far edge).
        std::vector<uint32_t> coordinates;
        for (uint32_t axis = 0; axis < 2; ++axis) {
            const uint32_t limit = op(spv::OpISub, uint_, {op(spv::OpCompositeExtract, uint_, {size, axis}), constant(1)});
            coordinates.push_back(umin(load(uint_, gpr(first + axis)), limit));
        }
        const uint32_t coordinate = op(spv::OpCompositeConstruct, uvec2_, coordinates);
        const uint32_t texel = op(spv::OpImageFetch, vec4_, {image, coordinate, spv::ImageOperandsLodMask, constant(0)});
        std::vector<uint32_t> values;
        for (uint32_t component = 0; component < 4; ++component) {
            values.push_back(from_float(op(spv::OpCompositeExtract, float_, {texel, component})));
        }
        write_dest_vector(instruction, values);
        return;
    }
    const uint32_t u = to_float(load(uint_, gpr(first)));
    const uint32_t v = to_float(load(uint_, gpr(first + 1)));
    const uint32_t coordinate = op(spv::OpCompositeConstruct, vec2_, {u, v});
    uint32_t texel = 0;
    // Implicit level selection relies on derivatives between neighbouring pixels, so it is emitted
    // for fragment shaders only. TXL and TXD take the explicit path there as well.
    if (stage_ == NvnShaderStage::Fragment && kind == TextureOp::Sample) {
        if (instruction.opcode == MaxwellOpcode::TXB) {
            // TXB counts as a plain sample in texture_op, so its bias, held in the register after
            // the two coordinates, has to be picked up here.
            const uint32_t bias = to_float(load(uint_, gpr(first + 2)));
            texel = op(spv::OpImageSampleImplicitLod, vec4_, {sampled, coordinate, spv::ImageOperandsBiasMask, bias});
        } else {
            texel = op(spv::OpImageSampleImplicitLod, vec4_, {sampled, coordinate});
        }
    } else {
        // Outside fragment shaders there are no derivatives: level 0, or the
        // level of the register after the coordinates for TXL/TXD.
        const uint32_t level = kind == TextureOp::SampleLod ? to_float(load(uint_, gpr(first + 2))) : float_constant(0.0f);
        texel = op(spv::OpImageSampleExplicitLod, vec4_, {sampled, coordinate, spv::ImageOperandsLodMask, level});
    }
    std::vector<uint32_t> values;
    for (uint32_t component = 0; component < 4; ++component) {
        // Colours are stored as float bits, one component per register.
        values.push_back(from_float(op(spv::OpCompositeExtract, float_, {texel, component})));
    }
    write_dest_vector(instruction, values);
}

void Translator::translate(const DecodedInstruction& instruction) {
    // Each call emits a load for that operand, so one that is not called costs nothing. The loads
    // come before write_dest stores the result, which lets an instruction use one register as both
    // source and destination.
    const auto a = [&] { return source(instruction, 0); };
    const auto b = [&] { return source(instruction, 1); };
    const auto c = [&] { return source(instruction, 2); };
    const auto integer = [&](Op opcode) { write_dest(instruction, op(opcode, uint_, {a(), b()})); };
    const auto floating = [&](Op opcode) { write_dest(instruction, float_binary(opcode, a(), b())); };
    const auto unary_float = [&](GLSLstd450 function) { write_dest(instruction, float_unary(function, a())); };
    // Produces the word 1 or 0. When the destination is a predicate, write_register turns that
    // back into a boolean.
    const auto compare = [&](Op opcode, bool as_float) {
        uint32_t x = a(), y = b();
        if (as_float) {
            x = to_float(x);
            y = to_float(y);
        }
        write_dest(instruction, bool_to_uint(op(opcode, bool_, {x, y})));
    };
    switch (instruction.opcode) {
        case MaxwellOpcode::MOV: write_dest(instruction, a()); break;
        case MaxwellOpcode::SELP:
        case MaxwellOpcode::SEL: {
            const uint32_t x = a(), y = b();
            write_dest(instruction, select(nonzero(c()), x, y));
            break;
        }
        case MaxwellOpcode::SLCT: {
            const uint32_t x = a(), y = b();
            // The choice depends on the sign of the third operand read as an integer: zero and
            // positive values take the first, negative ones the second.
            write_dest(instruction, select(op(spv::OpSGreaterThanEqual, bool_, {c(), constant(0)}), x, y));
            break;
        }
        // The flag picks the direction: SHF shifts left and SHF_R shifts right.
        case MaxwellOpcode::SHF: write_dest(instruction, funnel(a(), b(), c(), false)); break;
        case MaxwellOpcode::SHF_R: write_dest(instruction, funnel(a(), b(), c(), true)); break;
        case MaxwellOpcode::PRMT: write_dest(instruction, permute(a(), b(), c())); break;
        case MaxwellOpcode::IADD: integer(spv::OpIAdd); break;
        case MaxwellOpcode::IADD3: write_dest(instruction, op(spv::OpIAdd, uint_, {op(spv::OpIAdd, uint_, {a(), b()}), c()})); break;
        case MaxwellOpcode::IMAD:
        case MaxwellOpcode::IMADSP:
            write_dest(instruction, op(spv::OpIAdd, uint_, {op(spv::OpIMul, uint_, {a(), b()}), c()}));
            break;
        case MaxwellOpcode::IMUL: integer(spv::OpIMul); break;
        case MaxwellOpcode::IMULH: {
            // The extended multiply returns a struct of low and high word. The type is declared
            // anew for each IMULH, which SPIR-V permits for structs. Member 1 is the high half:
            // 0x40000000 times 8 is 2^33, so the result is 2.
            const uint32_t pair_type = declare(spv::OpTypeStruct, {uint_, uint_});
            const uint32_t product = op(spv::OpSMulExtended, pair_type, {a(), b()});
            write_dest(instruction, op(spv::OpCompositeExtract, uint_, {product, 1}));
            break;
        }
        case MaxwellOpcode::IDIV: write_dest(instruction, divide(a(), b(), false)); break;
        case MaxwellOpcode::IREM: write_dest(instruction, divide(a(), b(), true)); break;
        case MaxwellOpcode::ISETP: compare(spv::OpSLessThan, false); break;
        case MaxwellOpcode::ISAD: {
            // Absolute difference plus the third operand: 3, 10 and 5 give 7 + 5 = 12.
            const uint32_t difference = glsl(GLSLstd450SAbs, uint_, {op(spv::OpISub, uint_, {a(), b()})});
            write_dest(instruction, op(spv::OpIAdd, uint_, {difference, c()}));
            break;
        }
        case MaxwellOpcode::AND: integer(spv::OpBitwiseAnd); break;
        case MaxwellOpcode::OR: integer(spv::OpBitwiseOr); break;
        case MaxwellOpcode::XOR: integer(spv::OpBitwiseXor); break;
        case MaxwellOpcode::NOT: write_dest(instruction, op(spv::OpNot, uint_, {a()})); break;
        case MaxwellOpcode::BFI: {
            // Places the low bits of the first operand into the third at the field given by the
            // second. Inserting 0xFF into 0 with control 0x0808 gives 0xFF00.
            const uint32_t insert = a();
            const auto [position, width] = bit_field(b());
            write_dest(instruction, op(spv::OpBitFieldInsert, uint_, {c(), insert, position, width}));
            break;
        }
        case MaxwellOpcode::BFE: {
            const uint32_t base = a();
            const auto [position, width] = bit_field(b());
            // The extraction is unsigned, so the upper bits of the result are zero.
            write_dest(instruction, op(spv::OpBitFieldUExtract, uint_, {base, position, width}));
            break;
        }
        case MaxwellOpcode::SHL: write_dest(instruction, shift(a(), b(), false)); break;
        case MaxwellOpcode::SHR: write_dest(instruction, shift(a(), b(), true)); break;
        case MaxwellOpcode::FADD: floating(spv::OpFAdd); break;
        case MaxwellOpcode::FMUL: floating(spv::OpFMul); break;
        case MaxwellOpcode::FDIV: floating(spv::OpFDiv); break;
        case MaxwellOpcode::FMAD: {
            const uint32_t product = op(spv::OpFMul, float_, {to_float(a()), to_float(b())});
            write_dest(instruction, from_float(op(spv::OpFAdd, float_, {product, to_float(c())})));
            break;
        }
        case MaxwellOpcode::FFMA:
            write_dest(instruction, from_float(glsl(GLSLstd450Fma, float_, {to_float(a()), to_float(b()), to_float(c())})));
            break;
        // The ordered comparison is false when either operand is NaN.
        case MaxwellOpcode::FSETP: compare(spv::OpFOrdLessThan, true); break;
        // NMin, like NMax below, returns the other operand when one is NaN.
        case MaxwellOpcode::FMIN: write_dest(instruction, from_float(glsl(GLSLstd450NMin, float_, {to_float(a()), to_float(b())}))); break;
        case MaxwellOpcode::FMAX: write_dest(instruction, from_float(glsl(GLSLstd450NMax, float_, {to_float(a()), to_float(b())}))); break;
        case MaxwellOpcode::FSQRT: {
            // Vulkan leaves the square root of a negative number undefined; it is NaN here, as in IEEE.
            const uint32_t value = to_float(a());
            const uint32_t root = glsl(GLSLstd450Sqrt, float_, {value});
            // Negative zero is not less than zero, so it keeps the result of the square root
            // itself.
            const uint32_t negative = op(spv::OpFOrdLessThan, bool_, {value, float_constant(0.0f)});
            write_dest(instruction, from_float(select(negative, float_constant(std::numeric_limits<float>::quiet_NaN()), root, float_)));
            break;
        }
        case MaxwellOpcode::FRCP:
            write_dest(instruction, from_float(op(spv::OpFDiv, float_, {float_constant(1.0f), to_float(a())})));
            break;
        case MaxwellOpcode::FRSQ: unary_float(GLSLstd450InverseSqrt); break;
        case MaxwellOpcode::FSIN: unary_float(GLSLstd450Sin); break;
        case MaxwellOpcode::FCOS: unary_float(GLSLstd450Cos); break;
        // Rounds to a whole number with ties going to even: 2.5 gives 2.0 and 3.5 gives 4.0.
        case MaxwellOpcode::F2F: unary_float(GLSLstd450RoundEven); break;
        case MaxwellOpcode::F2I:
        case MaxwellOpcode::F2I_RZ: write_dest(instruction, float_to_int(a(), GLSLstd450Trunc)); break;
        case MaxwellOpcode::F2I_RN: write_dest(instruction, float_to_int(a(), GLSLstd450RoundEven)); break;
        case MaxwellOpcode::F2I_RU: write_dest(instruction, float_to_int(a(), GLSLstd450Ceil)); break;
        case MaxwellOpcode::F2I_RD: write_dest(instruction, float_to_int(a(), GLSLstd450Floor)); break;
        case MaxwellOpcode::I2F: write_dest(instruction, from_float(op(spv::OpConvertSToF, float_, {a()}))); break;
        // Compares the raw words, so as float bits 0.0 and -0.0 count as different.
        case MaxwellOpcode::CMP: compare(spv::OpIEqual, false); break;
        case MaxwellOpcode::LD:
            write_dest(instruction, load(uint_, memory_pointer(local_, spv::StorageClassFunction, kLocalWords, instruction, 0, false)));
            break;
        case MaxwellOpcode::ST: {
            const uint32_t value = a();
            store(memory_pointer(local_, spv::StorageClassFunction, kLocalWords, instruction, 1, false), value);
            break;
        }
        case MaxwellOpcode::LDS:
        case MaxwellOpcode::STS: {
            // Must agree with the storage class that declare_module_state chose for shared_, since
            // the pointer type is built from it.
            const spv::StorageClass storage =
                stage_ == NvnShaderStage::Compute ? spv::StorageClassWorkgroup : spv::StorageClassPrivate;
            if (instruction.opcode == MaxwellOpcode::LDS) {
                write_dest(instruction, load(uint_, memory_pointer(shared_, storage, kSharedWords, instruction, 0, false)));
            } else {
                const uint32_t value = a();
                store(memory_pointer(shared_, storage, kSharedWords, instruction, 1, false), value);
            }
            break;
        }
        case MaxwellOpcode::LDG:
            write_dest(instruction, load(uint_, memory_pointer(global_, spv::StorageClassStorageBuffer, kGlobalWords, instruction, 0, true)));
            break;
        case MaxwellOpcode::STG: {
            const uint32_t value = a();
            store(memory_pointer(global_, spv::StorageClassStorageBuffer, kGlobalWords, instruction, 1, true), value);
            break;
        }
        case MaxwellOpcode::ATOM:
        case MaxwellOpcode::RED: {
            if (instruction.dests.empty()) break;
            // The destination register supplies the number to add and, for ATOM, then receives the
            // old memory word. RED performs the same addition but leaves the register alone.
            const uint32_t value = read(instruction.dests[0]);
            const uint32_t target = memory_pointer(global_, spv::StorageClassStorageBuffer, kGlobalWords, instruction, 0, true);
            // The 0 means relaxed semantics: the addition itself is atomic but does not order any
            // other memory access.
            const uint32_t old = op(spv::OpAtomicIAdd, uint_, {target, constant(spv::ScopeDevice), constant(0), value});
            if (instruction.opcode == MaxwellOpcode::ATOM) write_dest(instruction, old);
            break;
        }
        case MaxwellOpcode::LDU: write_dest(instruction, constant_address_word(instruction)); break;
        case MaxwellOpcode::TEX:
        case MaxwellOpcode::TXD:
        case MaxwellOpcode::TXL:
        case MaxwellOpcode::TXQ:
        case MaxwellOpcode::TXF:
        case MaxwellOpcode::TXB:
        case MaxwellOpcode::TEXS: texture(instruction); break;
        case MaxwellOpcode::BAR:
            // Only compute invocations run in a workgroup with shared memory to wait on; in other
            // stages the instruction does nothing.
            if (stage_ == NvnShaderStage::Compute) {
                emit(spv::OpControlBarrier, {constant(spv::ScopeWorkgroup), constant(spv::ScopeWorkgroup),
                                             constant(spv::MemorySemanticsAcquireReleaseMask |
                                                      spv::MemorySemanticsWorkgroupMemoryMask)});
            }
            break;
        case MaxwellOpcode::MEMBAR: {
            // Uniform memory semantics cover storage buffers, which is where LDG, STG and the
            // atomics go. Workgroup memory is added only for compute, because shared_ is private
            // to the invocation in the other stages.
            uint32_t semantics = spv::MemorySemanticsAcquireReleaseMask | spv::MemorySemanticsUniformMemoryMask;
            if (stage_ == NvnShaderStage::Compute) semantics |= spv::MemorySemanticsWorkgroupMemoryMask;
            emit(spv::OpMemoryBarrier, {constant(spv::ScopeDevice), constant(semantics)});
            break;
        }
        case MaxwellOpcode::S2R: write_dest(instruction, a()); break;
        case MaxwellOpcode::R2S: a(); break;  // special registers are read-only
        case MaxwellOpcode::VOTE: write_dest(instruction, bool_to_uint(nonzero(a()))); break;
        // Yields the low 32 bits of the instruction's own address.
        case MaxwellOpcode::LEPC: write_dest(instruction, constant(static_cast<uint32_t>(instruction.address))); break;
        default: break;  // control flow is the block's; NOP, SSY, SYNC, PBRK, PCONT and unknown words do nothing
    }
}

// Declares only what the flags in the program ask for. It needs the basic types to exist already,
// and it must run before any instruction is translated, because the code emitted later uses the
// ids stored here.
void Translator::declare_module_state() {
    if (program_.uses_constants) {
        // Uniform arrays need a stride of 16 bytes, so 256 words are declared as 64 vectors of
        // four. This packs them without gaps into the 1024 bytes that build_program states for the
        // binding.
        const uint32_t array = declare(spv::OpTypeArray, {declare(spv::OpTypeVector, {uint_, 4}), constant(kConstantWords / 4)});
        decorate(array, spv::DecorationArrayStride, {16});
        const uint32_t block = declare(spv::OpTypeStruct, {array});
        decorate(block, spv::DecorationBlock);
        annotations_.emit(spv::OpMemberDecorate, {block, 0, spv::DecorationOffset, 0});
        names_.name(block, "Constants");
        constants_ = global_variable(block, spv::StorageClassUniform, "constants");
        decorate(constants_, spv::DecorationDescriptorSet, {0});
        decorate(constants_, spv::DecorationBinding, {kConstantBinding});
    }
    if (program_.uses_global) {
        // The array has no length of its own. memory_pointer keeps indexes below kGlobalWords, so
        // a bound buffer of 16384 bytes covers each access.
        const uint32_t array = declare(spv::OpTypeRuntimeArray, {uint_});
        decorate(array, spv::DecorationArrayStride, {4});
        const uint32_t block = declare(spv::OpTypeStruct, {array});
        decorate(block, spv::DecorationBlock);
        annotations_.emit(spv::OpMemberDecorate, {block, 0, spv::DecorationOffset, 0});
        names_.name(block, "Global");
        global_ = global_variable(block, spv::StorageClassStorageBuffer, "global");
        decorate(global_, spv::DecorationDescriptorSet, {0});
        decorate(global_, spv::DecorationBinding, {kGlobalBinding});
    }
    if (program_.uses_shared) {
        const uint32_t array = declare(spv::OpTypeArray, {uint_, constant(kSharedWords)});
        // Workgroup variables take no initialiser here, so their starting contents are not set by
        // the module. The private copy used by other stages starts at zero.
        if (stage_ == NvnShaderStage::Compute) {
            shared_ = global_variable(array, spv::StorageClassWorkgroup, "shared");
        } else {
            shared_ = global_variable(array, spv::StorageClassPrivate, "shared", null_of(array));
        }
    }
    bool any_texture = false;
    for (bool used : program_.uses_texture) any_texture = any_texture || used;
    if (any_texture) {
        // The operands after the dimension say not a depth image, not arrayed, not multisampled,
        // and used with a sampler.
        image_type_ = declare(spv::OpTypeImage, {float_, spv::Dim2D, 0, 0, 0, 1, spv::ImageFormatUnknown});
        sampled_image_type_ = declare(spv::OpTypeSampledImage, {image_type_});
        for (uint32_t unit = 0; unit < kTextureUnits; ++unit) {
            if (!program_.uses_texture[unit]) continue;
            textures_[unit] = global_variable(sampled_image_type_, spv::StorageClassUniformConstant,
                                              "texture" + std::to_string(unit));
            decorate(textures_[unit], spv::DecorationDescriptorSet, {0});
            decorate(textures_[unit], spv::DecorationBinding, {kFirstTextureBinding + unit});
        }
    }
    if (program_.writes_position) {
        position_ = global_variable(vec4_, spv::StorageClassOutput, "position", null_of(vec4_));
        decorate(position_, spv::DecorationBuiltIn, {spv::BuiltInPosition});
    }
    if (program_.reads_frag_coord) {
        frag_coord_ = global_variable(vec4_, spv::StorageClassInput, "frag_coord");
        decorate(frag_coord_, spv::DecorationBuiltIn, {spv::BuiltInFragCoord});
    }
    // Indexed by SpecialValue. Entry 0 only fills the place of Zero, which needs no variable, so
    // the loop starts at 1.
    static constexpr std::pair<spv::BuiltIn, const char*> kSpecials[4] = {
        {spv::BuiltInMax, ""},
        {spv::BuiltInGlobalInvocationId, "global_invocation_id"},
        {spv::BuiltInWorkgroupId, "workgroup_id"},
        {spv::BuiltInLocalInvocationId, "local_invocation_id"},
    };
    for (size_t value = 1; value < 4; ++value) {
        if (!program_.reads_special[value]) continue;
        special_[value] = global_variable(uvec3_, spv::StorageClassInput, kSpecials[value].second);
        decorate(special_[value], spv::DecorationBuiltIn, {static_cast<uint32_t>(kSpecials[value].first)});
    }
    // Locations are declared up front so the interface is complete even where
    // only some components are touched.
    for (uint32_t location = 0; location < kAttributeLocations; ++location) {
        if (program_.input_locations & (1u << location)) {
            location_variable(input_variables_, spv::StorageClassInput, location);
        }
        if (program_.output_locations & (1u << location)) {
            location_variable(output_variables_, spv::StorageClassOutput, location);
        }
    }
}

void Translator::end_block(const Block& block) {
    const DecodedInstruction& last = program_.instructions[block.end - 1];
    const uint32_t fallthrough = constant(block.fallthrough_block);
    // A guard that is false turns any exit into a fall-through. An unguarded transfer uses the
    // constant true, so the selects below need no separate case.
    const uint32_t taken = guarded(last) ? guard(last) : true_;
    switch (block.exit) {
        case BlockExit::FallThrough: store(pc_, fallthrough); break;
        case BlockExit::Branch: store(pc_, select(taken, constant(block.target_block), fallthrough)); break;
        case BlockExit::Exit: store(pc_, select(taken, constant(ExactProgram::kExit), fallthrough)); break;
        case BlockExit::Call: {
            // A full call stack keeps its entries: the call still jumps, and
            // the return that has no entry ends the invocation.
            const uint32_t depth = load(uint_, stack_pointer_);
            const uint32_t push = op(spv::OpLogicalAnd, bool_, {taken, op(spv::OpULessThan, bool_, {depth, constant(kCallDepth)})});
            // With a full stack depth is 8, one past the last entry, so the index is held at 7.
            // The store below then writes that entry's old value back, which changes nothing.
            const uint32_t slot_index = umin(depth, constant(kCallDepth - 1));
            const uint32_t slot = op(spv::OpAccessChain, pointer(spv::StorageClassFunction, uint_), {call_stack_, slot_index});
            // Pushes the block after the call as the return point. A call from block 2 at depth 0
            // stores 3 in slot 0 and raises the depth to 1; if the guard is false, both keep their
            // values.
            store(slot, select(push, fallthrough, load(uint_, slot)));
            store(stack_pointer_, select(push, op(spv::OpIAdd, uint_, {depth, constant(1)}), depth));
            store(pc_, select(taken, constant(block.target_block), fallthrough));
            break;
        }
        case BlockExit::Return: {
            const uint32_t depth = load(uint_, stack_pointer_);
            const uint32_t has_entry = op(spv::OpUGreaterThan, bool_, {depth, constant(0)});
            const uint32_t pop = op(spv::OpLogicalAnd, bool_, {taken, has_entry});
            // At depth 0 the index stays 0 instead of wrapping, so the load below remains inside
            // the array. Its value is then ignored in favour of kExit.
            const uint32_t top = select(has_entry, op(spv::OpISub, uint_, {depth, constant(1)}), constant(0));
            const uint32_t slot = op(spv::OpAccessChain, pointer(spv::StorageClassFunction, uint_), {call_stack_, top});
            const uint32_t return_block = select(has_entry, load(uint_, slot), constant(ExactProgram::kExit));
            // The depth drops only when the return is taken and an entry exists.
            store(stack_pointer_, select(pop, top, depth));
            store(pc_, select(taken, return_block, fallthrough));
            break;
        }
    }
}

spirv::SpvCode Translator::run() {
    // These come first because constant(), float_constant() and the variable helpers use the ids
    // of the types and of false_.
    void_ = declare(spv::OpTypeVoid, {});
    bool_ = declare(spv::OpTypeBool, {});
    uint_ = declare(spv::OpTypeInt, {32, 0});
    float_ = declare(spv::OpTypeFloat, {32});
    vec2_ = declare(spv::OpTypeVector, {float_, 2});
    vec4_ = declare(spv::OpTypeVector, {float_, 4});
    uvec2_ = declare(spv::OpTypeVector, {uint_, 2});
    uvec3_ = declare(spv::OpTypeVector, {uint_, 3});
    true_ = declare_typed(spv::OpConstantTrue, bool_, {});
    false_ = declare_typed(spv::OpConstantFalse, bool_, {});
    const uint32_t function_type = declare(spv::OpTypeFunction, {void_});
    // Both ids are reserved now because the body and the names refer to them, while the import and
    // the entry point are written at the end.
    glsl_ = take();
    const uint32_t entry = take();
    names_.name(entry, "main");

    declare_module_state();
    // The first pass runs block 0. A program without blocks starts at the exit value, so the loop
    // ends before its first switch.
    pc_ = function_variable(uint_, "next_block", program_.blocks.empty() ? constant(ExactProgram::kExit) : constant(0));
    steps_ = function_variable(uint_, "blocks_run", constant(0));
    stack_pointer_ = function_variable(uint_, "call_depth", constant(0));
    const uint32_t stack_type = declare(spv::OpTypeArray, {uint_, constant(kCallDepth)});
    call_stack_ = function_variable(stack_type, "call_stack", null_of(stack_type));
    if (program_.uses_local) {
        const uint32_t local_type = declare(spv::OpTypeArray, {uint_, constant(kLocalWords)});
        local_ = function_variable(local_type, "local", null_of(local_type));
    }

    // while (next_block != exit && blocks_run < limit) { switch (next_block) { case i: block i } }
    const uint32_t header = take(), body = take(), continue_target = take(), merge = take(), switch_merge = take();
    // The branch closes the function's first block. SPIR-V does not allow a jump back to that
    // block, so the loop header has to be a separate one.
    emit(spv::OpBranch, {header});
    place(header);
    const uint32_t next = load(uint_, pc_);
    const uint32_t count = load(uint_, steps_);
    const uint32_t running = op(spv::OpLogicalAnd, bool_, {op(spv::OpINotEqual, bool_, {next, constant(ExactProgram::kExit)}),
                                                          op(spv::OpULessThan, bool_, {count, constant(kMaxBlockSteps)})});
    // A merge instruction must stand directly before its branch, so the loads and the condition
    // are emitted ahead of it.
    emit(spv::OpLoopMerge, {merge, continue_target, spv::LoopControlMaskNone});
    emit(spv::OpBranchConditional, {running, body, merge});
    place(body);
    // Counts blocks, not instructions. Once 4096 have run the header leaves the loop, whatever
    // block is next.
    store(steps_, op(spv::OpIAdd, uint_, {count, constant(1)}));
    std::vector<uint32_t> block_labels;
    std::vector<uint32_t> switch_operands{next, switch_merge};
    for (uint32_t index = 0; index < program_.blocks.size(); ++index) {
        block_labels.push_back(take());
        // The case value is the block's index, the same number that target_block and
        // fallthrough_block hold. Those and kExit are the values stored in pc_, so the default
        // label only satisfies the form of the switch.
        switch_operands.push_back(index);
        switch_operands.push_back(block_labels.back());
    }
    emit(spv::OpSelectionMerge, {switch_merge, spv::SelectionControlMaskNone});
    emit(spv::OpSwitch, switch_operands);
    for (size_t index = 0; index < program_.blocks.size(); ++index) {
        const Block& block = program_.blocks[index];
        place(block_labels[index]);
        for (size_t position = block.first; position < block.end; ++position) {
            const DecodedInstruction& instruction = program_.instructions[position];
            if (ends_block(instruction.opcode)) continue;  // handled by end_block
            if (!guarded(instruction)) {
                translate(instruction);
                continue;
            }
            // A guarded instruction gets a small conditional block of its own. Its results reach
            // later code through variables in memory, so no phi is needed where the paths join.
            const uint32_t then_label = take(), after = take();
            const uint32_t condition = guard(instruction);
            emit(spv::OpSelectionMerge, {after, spv::SelectionControlMaskNone});
            emit(spv::OpBranchConditional, {condition, then_label, after});
            place(then_label);
            translate(instruction);
            emit(spv::OpBranch, {after});
            place(after);
        }
        end_block(block);
        // Cases do not run into each other. Even a plain fall-through goes round the loop, so it
        // also counts as a step.
        emit(spv::OpBranch, {switch_merge});
    }
    place(switch_merge);
    emit(spv::OpBranch, {continue_target});
    place(continue_target);
    emit(spv::OpBranch, {header});
    place(merge);
    emit(spv::OpReturn, {});
    emit(spv::OpFunctionEnd, {});

    // From here on the order follows the SPIR-V module layout: capabilities, imports, memory
    // model, entry point, execution modes, then names, decorations and declarations, and last the
    // function.
    SpvBuilder module;
    module.begin_module(kSpirv13, kGeneratorWord);
    module.capability(spv::CapabilityShader);
    if (stage_ == NvnShaderStage::Geometry) module.capability(spv::CapabilityGeometry);
    if (stage_ == NvnShaderStage::TessControl || stage_ == NvnShaderStage::TessEvaluation) {
        module.capability(spv::CapabilityTessellation);
    }
    // Requested whenever a texture is declared, since fetches and size queries both ask for the
    // image size.
    if (image_type_ != 0) module.capability(spv::CapabilityImageQuery);
    module.ext_inst_import(glsl_, "GLSL.std.450");
    module.memory_model(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
    // Indexed by the effective stage, so the entries must keep the order of NvnShaderStage.
    static constexpr spirv::ExecutionModel kModels[6] = {
        spirv::ExecutionModel::Vertex,   spirv::ExecutionModel::TessellationControl,
        spirv::ExecutionModel::TessellationEvaluation, spirv::ExecutionModel::Geometry,
        spirv::ExecutionModel::Fragment, spirv::ExecutionModel::GLCompute};
    module.entry_point(kModels[static_cast<size_t>(stage_)], entry, "main", interface_);
    switch (stage_) {
        case NvnShaderStage::Fragment: module.execution_mode(entry, spv::ExecutionModeOriginUpperLeft, {}); break;
        case NvnShaderStage::Compute:
            module.execution_mode(entry, spv::ExecutionModeLocalSize,
                                  {program_.workgroup_size[0], program_.workgroup_size[1], program_.workgroup_size[2]});
            break;
        case NvnShaderStage::Geometry:
            // These stages must state their primitive types and output counts to be valid. The
            // smallest fixed choices are used, one point in and at most one vertex out.
            module.execution_mode(entry, spv::ExecutionModeInputPoints, {});
            module.execution_mode(entry, spv::ExecutionModeInvocations, {1});
            module.execution_mode(entry, spv::ExecutionModeOutputPoints, {});
            module.execution_mode(entry, spv::ExecutionModeOutputVertices, {1});
            break;
        case NvnShaderStage::TessControl: module.execution_mode(entry, spv::ExecutionModeOutputVertices, {1}); break;
        case NvnShaderStage::TessEvaluation:
            module.execution_mode(entry, spv::ExecutionModeTriangles, {});
            module.execution_mode(entry, spv::ExecutionModeSpacingEqual, {});
            module.execution_mode(entry, spv::ExecutionModeVertexOrderCcw, {});
            break;
        default: break;
    }
    for (SpvBuilder* section : {&names_, &annotations_, &globals_}) {
        module.words.insert(module.words.end(), section->words.begin(), section->words.end());
    }
    module.emit_with_result(spv::OpFunction, void_, entry, {spv::FunctionControlMaskNone, function_type});
    // This block is the function's first, so the variable declarations must follow the label
    // directly, before any code from body_.
    module.emit_with_result(spv::OpLabel, 0, take(), {});
    module.words.insert(module.words.end(), variables_.words.begin(), variables_.words.end());
    module.words.insert(module.words.end(), body_.words.begin(), body_.words.end());
    // Ids were handed out by the translator, not by this builder, so the builder needs the final
    // counter. It is copied after the last take(), which keeps it above each id in use, as the
    // bound in a SPIR-V header requires.
    module.next_id = next_id_;
    return module.end_module();
}

}  // namespace

spirv::SpvCode translate_to_spirv(const ExactProgram& program) {
    // Each call uses a new translator, so no ids or cached declarations carry over between
    // modules.
    Translator translator(program);
    return translator.run();
}

}  // namespace gomra::shader::exact

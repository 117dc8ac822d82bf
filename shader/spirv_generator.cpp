/*
 * Builds SPIR-V modules as a flat list of 32-bit words and uses that to translate decoded Maxwell
 * instructions. SpvBuilder appends instruction after instruction to `words` and numbers results
 * from next_id; begin_module comes first and end_module last, since the header's id bound is known
 * only at the end. On top of it, translate_shader emits the declarations and a single function,
 * then hands the instructions in order to translate_instruction, which finds a handler in a table.
 * Handlers pass values to one another through Maxwell registers, modelled as SPIR-V variables that
 * TranslationContext::register_vars keeps by name.
 */
#include <spirv/unified1/GLSL.std.450.h>

#include <bit>
#include <cstring>

#include "shader/spirv_generator.h"

namespace gomra::shader::spirv {

namespace {

constexpr uint32_t kMagicNumber = spv::MagicNumber;
// Magic, version, generator, id bound and schema, in that order.
constexpr size_t kHeaderWords = 5;
// Index of the header word that end_module patches.
constexpr size_t kBoundWord = 3;

}  // namespace

// ---- lifecycle and raw emission --------------------------------------------

void SpvBuilder::begin_module(uint32_t module_version, uint32_t module_generator) {
    // Clearing makes the builder reusable. integer_types_ has to go as well: ids restart at 1, so
    // an old entry would describe an unrelated id of the new module.
    words.clear();
    integer_types_.clear();
    version = module_version;
    generator = module_generator;
    // Id 0 is not valid in SPIR-V, which lets methods here use 0 to mean "no result type" or "no
    // initializer".
    next_id = 1;
    words.reserve(256);
    // The fourth word is a placeholder for the bound, the fifth is the schema, which is 0.
    words.insert(words.end(), {kMagicNumber, version, generator, 0u, 0u});
}

SpvCode SpvBuilder::end_module() {
    // SPIR-V wants a bound greater than the ids in use, and next_id is exactly one past the last
    // one: with ids 1 to 9 the bound is 10. The size test keeps the patch from writing outside
    // `words` when no header was begun.
    if (words.size() >= kHeaderWords) words[kBoundWord] = next_id;
    SpvCode code;
    code.words = std::move(words);
    code.version = version;
    code.generator = generator;
    // A moved-from vector has an unspecified content, so it is cleared explicitly. Another
    // begin_module is needed before the builder is used again.
    words.clear();
    integer_types_.clear();
    return code;
}

// Writes the opcode with a word count of 0 and returns its position for close_instruction. It is
// an index, not a pointer, because appending operands may reallocate `words`.
size_t SpvBuilder::open_instruction(uint16_t opcode) {
    words.push_back(opcode);
    return words.size() - 1;
}

// The count is known only once every operand is in place.
void SpvBuilder::close_instruction(size_t start, uint16_t opcode) {
    // The count includes the opcode word itself. OpTypeInt (21) with three operands spans four
    // words, so its first word becomes 0x00040015. The count field has 16 bits, which limits one
    // instruction to 65535 words.
    const auto count = static_cast<uint32_t>(words.size() - start);
    words[start] = (count << 16) | opcode;
}

void SpvBuilder::append_string(std::string_view text) {
    // n bytes plus the terminating zero, padded with zeros to whole words.
    const size_t word_count = text.size() / 4 + 1;
    // "abc" takes one word, 0x00636261. "main" takes two, 0x6E69616D and 0, because the
    // terminating zero needs a word of its own.
    const size_t first = words.size();
    // The new words must start as zero: the loop ORs bytes into them, and the untouched bytes form
    // the terminator and padding.
    words.resize(first + word_count, 0u);
    for (size_t index = 0; index < text.size(); ++index) {
        // Going through unsigned char keeps bytes from 0x80 up from being sign-extended, which
        // would set the higher bytes of the word too.
        const auto byte = static_cast<uint32_t>(static_cast<unsigned char>(text[index]));
        words[first + index / 4] |= byte << (8 * (index % 4));
    }
}

void SpvBuilder::append_all(const std::vector<uint32_t>& operands) {
    words.insert(words.end(), operands.begin(), operands.end());
}

// Writes the operands exactly as given, so a caller whose instruction has a result puts the type
// and id into the list itself.
void SpvBuilder::emit(uint16_t opcode, const std::vector<uint32_t>& operands) {
    const size_t start = open_instruction(opcode);
    append_all(operands);
    close_instruction(start, opcode);
}

// For callers that reserve the id themselves, usually with next_id++. A result_type of 0 is left
// out, as type declarations and labels have none: OpLabel with id 7 becomes 0x000200F8, 7.
void SpvBuilder::emit_with_result(uint16_t opcode, uint32_t result_type, uint32_t result_id,
                                  const std::vector<uint32_t>& operands) {
    const size_t start = open_instruction(opcode);
    if (result_type != 0) words.push_back(result_type);
    words.push_back(result_id);
    append_all(operands);
    close_instruction(start, opcode);
}

// The shared shape of one-operand instructions, four words long: opcode, type, result id, operand.
// It returns the new id, which later instructions use to refer to the value.
uint32_t SpvBuilder::unary(uint16_t opcode, uint32_t type, uint32_t a) {
    const uint32_t id = take_id();
    const size_t start = open_instruction(opcode);
    words.insert(words.end(), {type, id, a});
    close_instruction(start, opcode);
    return id;
}

// Same shape with two operands, so OpIAdd (128) starts with 0x00050080. Operand types are not
// compared with `type`; matching them is up to the caller.
uint32_t SpvBuilder::binary(uint16_t opcode, uint32_t type, uint32_t a, uint32_t b) {
    const uint32_t id = take_id();
    const size_t start = open_instruction(opcode);
    words.insert(words.end(), {type, id, a, b});
    close_instruction(start, opcode);
    return id;
}

// For instructions with a variable tail. The `fixed` operands precede the list, as in an access
// chain, where the base pointer comes before its indexes; both parts may be empty.
uint32_t SpvBuilder::with_operand_list(uint16_t opcode, uint32_t type, std::initializer_list<uint32_t> fixed,
                                       const std::vector<uint32_t>& operands) {
    const uint32_t id = take_id();
    const size_t start = open_instruction(opcode);
    words.insert(words.end(), {type, id});
    words.insert(words.end(), fixed);
    append_all(operands);
    close_instruction(start, opcode);
    return id;
}

// ---- module-level declarations ---------------------------------------------

void SpvBuilder::capability(uint32_t capability) { emit(spv::OpCapability, {capability}); }

// Has no result id, so the string follows the opcode directly.
void SpvBuilder::extension(std::string_view name) {
    const size_t start = open_instruction(spv::OpExtension);
    append_string(name);
    close_instruction(start, spv::OpExtension);
}

// The caller chooses the id, which later goes to fabs or fsqrt as their instruction set. It should
// come from next_id, or the bound written by end_module may not cover it.
void SpvBuilder::ext_inst_import(uint32_t id, std::string_view name) {
    const size_t start = open_instruction(spv::OpExtInstImport);
    words.push_back(id);
    append_string(name);
    close_instruction(start, spv::OpExtInstImport);
}

void SpvBuilder::memory_model(uint32_t addressing, uint32_t memory) {
    emit(spv::OpMemoryModel, {addressing, memory});
}

// The interface ids follow the name without a count of their own. A reader finds their start by
// the zero byte that append_string puts at the end of the name.
void SpvBuilder::entry_point(ExecutionModel model, uint32_t id, std::string_view name,
                             const std::vector<uint32_t>& interface) {
    const size_t start = open_instruction(spv::OpEntryPoint);
    words.push_back(static_cast<uint32_t>(model));
    words.push_back(id);
    append_string(name);
    append_all(interface);
    close_instruction(start, spv::OpEntryPoint);
}

void SpvBuilder::entry_point(uint32_t model, uint32_t id, std::string_view name,
                             const std::vector<uint32_t>& interface) {
    // The cast selects the ExecutionModel overload; with the plain number this method would call
    // itself.
    entry_point(static_cast<ExecutionModel>(model), id, name, interface);
}

// How many literals belong here depends on the mode; a workgroup size, for instance, takes three.
void SpvBuilder::execution_mode(uint32_t entry, uint32_t mode, const std::vector<uint32_t>& literals) {
    const size_t start = open_instruction(spv::OpExecutionMode);
    words.insert(words.end(), {entry, mode});
    append_all(literals);
    close_instruction(start, spv::OpExecutionMode);
}

// Names are debug information and do not change what the module computes.
void SpvBuilder::name(uint32_t id, std::string_view name) {
    const size_t start = open_instruction(spv::OpName);
    words.push_back(id);
    append_string(name);
    close_instruction(start, spv::OpName);
}

// `member` is the zero-based position in the list that was given to type_struct.
void SpvBuilder::member_name(uint32_t struct_type, uint32_t member, std::string_view name) {
    const size_t start = open_instruction(spv::OpMemberName);
    words.insert(words.end(), {struct_type, member});
    append_string(name);
    close_instruction(start, spv::OpMemberName);
}

// ---- types -------------------------------------------------------------------

uint32_t SpvBuilder::type_void() {
    // Type declarations carry no result type, so the id is the first operand. SPIR-V does not
    // allow a plain type such as this to be declared twice with the same operands, so callers keep
    // the id and reuse it.
    const uint32_t id = take_id();
    emit(spv::OpTypeVoid, {id});
    return id;
}

uint32_t SpvBuilder::type_bool() {
    const uint32_t id = take_id();
    emit(spv::OpTypeBool, {id});
    return id;
}

uint32_t SpvBuilder::type_int(uint32_t width, uint32_t signedness) {
    const uint32_t id = take_id();
    emit(spv::OpTypeInt, {id, width, signedness});
    // Remembered for integer_constant, which needs width and signedness to lay out a literal. An
    // integer type emitted by other means is missing from this map.
    integer_types_[id] = IntegerType{width, signedness != 0};
    return id;
}

uint32_t SpvBuilder::type_float(uint32_t width) {
    const uint32_t id = take_id();
    emit(spv::OpTypeFloat, {id, width});
    return id;
}

// The count is a literal number here, unlike the length in type_array.
uint32_t SpvBuilder::type_vector(uint32_t component_type, uint32_t count) {
    const uint32_t id = take_id();
    emit(spv::OpTypeVector, {id, component_type, count});
    return id;
}

// A variable made with this pointer type has to name the same storage class again in its own
// instruction.
uint32_t SpvBuilder::type_pointer(StorageClass storage, uint32_t pointee) {
    const uint32_t id = take_id();
    emit(spv::OpTypePointer, {id, static_cast<uint32_t>(storage), pointee});
    return id;
}

uint32_t SpvBuilder::type_pointer(uint32_t storage, uint32_t pointee) {
    // As in entry_point, the cast is what leads to the other overload.
    return type_pointer(static_cast<StorageClass>(storage), pointee);
}

// The return type comes first, then the parameters. A void function without parameters takes three
// words, beginning with 0x00030021.
uint32_t SpvBuilder::type_function(uint32_t return_type, const std::vector<uint32_t>& parameter_types) {
    const uint32_t id = take_id();
    const size_t start = open_instruction(spv::OpTypeFunction);
    words.insert(words.end(), {id, return_type});
    append_all(parameter_types);
    close_instruction(start, spv::OpTypeFunction);
    return id;
}

// length_id is the id of a constant, not the length itself, so that constant must be declared
// earlier.
uint32_t SpvBuilder::type_array(uint32_t element, uint32_t length_id) {
    const uint32_t id = take_id();
    emit(spv::OpTypeArray, {id, element, length_id});
    return id;
}

// Carries no length, because the size is known only at run time from the buffer bound behind it.
uint32_t SpvBuilder::type_runtime_array(uint32_t element) {
    const uint32_t id = take_id();
    emit(spv::OpTypeRuntimeArray, {id, element});
    return id;
}

// The order of member_types is the layout order, and the positions are what member_name and struct
// indexes in access chains refer to.
uint32_t SpvBuilder::type_struct(const std::vector<uint32_t>& member_types) {
    const uint32_t id = take_id();
    const size_t start = open_instruction(spv::OpTypeStruct);
    words.push_back(id);
    append_all(member_types);
    close_instruction(start, spv::OpTypeStruct);
    return id;
}

uint32_t SpvBuilder::type_image(uint32_t sampled_type, uint32_t dim, uint32_t depth, uint32_t arrayed, uint32_t ms,
                                uint32_t sampled, StorageClass format, uint32_t access) {
    const uint32_t id = take_id();
    emit(spv::OpTypeImage,
         {id, sampled_type, dim, depth, arrayed, ms, sampled, static_cast<uint32_t>(format), access});
    return id;
}

uint32_t SpvBuilder::type_image(uint32_t sampled_type, uint32_t dim, uint32_t depth, uint32_t arrayed, uint32_t ms,
                                uint32_t sampled, uint32_t format, uint32_t access) {
    // The cast selects the overload above.
    return type_image(sampled_type, dim, depth, arrayed, ms, sampled, static_cast<StorageClass>(format), access);
}

uint32_t SpvBuilder::type_sampler() {
    const uint32_t id = take_id();
    emit(spv::OpTypeSampler, {id});
    return id;
}

// ---- constants ---------------------------------------------------------------

uint32_t SpvBuilder::constant_true(uint32_t type) {
    // The opcode itself carries the truth value, so no literal follows the id.
    const uint32_t id = take_id();
    emit(spv::OpConstantTrue, {type, id});
    return id;
}

uint32_t SpvBuilder::constant_false(uint32_t type) {
    const uint32_t id = take_id();
    emit(spv::OpConstantFalse, {type, id});
    return id;
}

// SPIR-V ties a literal's width to its type: one word up to 32 bits (narrower
// values sign- or zero-extended as the type's signedness says), two above.
// A type this builder did not declare with type_int keeps the two-word form.
uint32_t SpvBuilder::integer_constant(uint32_t type, uint64_t bits) {
    const uint32_t id = take_id();
    const auto found = integer_types_.find(type);
    if (found == integer_types_.end() || found->second.width > 32) {
        // Low word first: 0x100000002 is written as 2, then 1.
        emit(spv::OpConstant, {type, id, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)});
        return id;
    }
    const uint32_t width = found->second.width;
    auto word = static_cast<uint32_t>(bits);
    // Width 32 needs no narrowing and must be kept out, since 1u << 32 is undefined. Width 0 is
    // kept out because the sign test shifts by width - 1.
    if (width > 0 && width < 32) {
        const uint32_t mask = (1u << width) - 1u;
        word &= mask;
        // For a signed 16-bit type, -1 is masked to 0xFFFF, has bit 15 set and is widened to
        // 0xFFFFFFFF. With an unsigned type it stays 0x0000FFFF.
        if (found->second.is_signed && (word >> (width - 1)) != 0) word |= ~mask;
    }
    emit(spv::OpConstant, {type, id, word});
    return id;
}

uint32_t SpvBuilder::constant_int(uint32_t type, int64_t value) {
    // The cast preserves the two's complement bits, so -1 arrives as 64 one bits and
    // integer_constant cuts them to the type's width.
    return integer_constant(type, static_cast<uint64_t>(value));
}

uint32_t SpvBuilder::constant_uint(uint32_t type, uint64_t value) { return integer_constant(type, value); }

// Rounds to single precision and writes one literal word, 0x3F800000 for 1.0, so `type` has to be
// a 32-bit float type.
uint32_t SpvBuilder::constant_float(uint32_t type, double value) {
    const uint32_t id = take_id();
    emit(spv::OpConstant, {type, id, std::bit_cast<uint32_t>(static_cast<float>(value))});
    return id;
}

// The constituents are ids of constants declared earlier, one per component or member and in that
// order.
uint32_t SpvBuilder::constant_composite(uint32_t type, const std::vector<uint32_t>& constituents) {
    return with_operand_list(spv::OpConstantComposite, type, {}, constituents);
}

// ---- variables and functions -------------------------------------------------

uint32_t SpvBuilder::variable(uint32_t pointer_type, StorageClass storage, uint32_t initializer) {
    // The storage class must agree with the one in pointer_type. The returned id is a pointer, so
    // the content is reached through load and store.
    const uint32_t id = take_id();
    const size_t start = open_instruction(spv::OpVariable);
    words.insert(words.end(), {pointer_type, id, static_cast<uint32_t>(storage)});
    // Without an initializer the operand is omitted, not written as 0, because 0 is no valid id.
    // The instruction is then four words long instead of five.
    if (initializer != 0) words.push_back(initializer);
    close_instruction(start, spv::OpVariable);
    return id;
}

uint32_t SpvBuilder::variable(uint32_t pointer_type, uint32_t storage, uint32_t initializer) {
    return variable(pointer_type, static_cast<StorageClass>(storage), initializer);
}

// An empty name gives the plain variable without an OpName.
uint32_t SpvBuilder::variable_with_name(uint32_t pointer_type, StorageClass storage, std::string_view variable_name,
                                        uint32_t initializer) {
    const uint32_t id = variable(pointer_type, storage, initializer);
    if (!variable_name.empty()) name(id, variable_name);
    return id;
}

uint32_t SpvBuilder::variable_with_name(uint32_t pointer_type, uint32_t storage, std::string_view variable_name,
                                        uint32_t initializer) {
    return variable_with_name(pointer_type, static_cast<StorageClass>(storage), variable_name, initializer);
}

// function_type must have been built with the same return type. The function's parameters, its
// first label and its body follow, and function_end closes it.
uint32_t SpvBuilder::function_begin(uint32_t return_type, uint32_t function_type) {
    const uint32_t id = take_id();
    emit(spv::OpFunction, {return_type, id, spv::FunctionControlMaskNone, function_type});
    return id;
}

// Called once per parameter of the function type, in the same order and before the first label.
uint32_t SpvBuilder::function_parameter(uint32_t type) {
    const uint32_t id = take_id();
    emit(spv::OpFunctionParameter, {type, id});
    return id;
}

// Opens a new block and returns the id that branches aim at. To branch forward to a block that is
// not emitted yet, take an id beforehand and write the label with emit_with_result.
uint32_t SpvBuilder::label() {
    const uint32_t id = take_id();
    emit(spv::OpLabel, {id});
    return id;
}

// A bare opcode word, 0x00010038.
void SpvBuilder::function_end() { emit(spv::OpFunctionEnd, {}); }

// ---- control flow ----------------------------------------------------------------

void SpvBuilder::return_inst() { emit(spv::OpReturn, {}); }
// Like the other terminators here, this ends the current block, and SPIR-V expects a label before
// more instructions of the same function.
void SpvBuilder::unreachable() { emit(spv::OpUnreachable, {}); }
// SPIR-V permits this terminator in fragment shaders only.
void SpvBuilder::kill() { emit(spv::OpKill, {}); }
void SpvBuilder::branch(uint32_t target) { emit(spv::OpBranch, {target}); }

// `weights` is either empty or holds two literals, one for the true and one for the false branch.
void SpvBuilder::branch_conditional(uint32_t condition, uint32_t true_label, uint32_t false_label,
                                    const std::vector<uint32_t>& weights) {
    const size_t start = open_instruction(spv::OpBranchConditional);
    words.insert(words.end(), {condition, true_label, false_label});
    append_all(weights);
    close_instruction(start, spv::OpBranchConditional);
}

// Must directly precede the conditional branch or switch of its block, and names the block where
// the paths meet again.
void SpvBuilder::selection_merge(uint32_t merge_block, uint32_t control) {
    emit(spv::OpSelectionMerge, {merge_block, control});
}

// Belongs in the loop's header block, directly before its branch. continue_target is the block
// from which the loop goes back to that header.
void SpvBuilder::loop_merge(uint32_t merge_block, uint32_t continue_target, uint32_t control) {
    emit(spv::OpLoopMerge, {merge_block, continue_target, control});
}

// The caller supplies the id, so an instruction emitted earlier can already refer to it, as loops
// need. Pairs go out as value, then the block it comes from; two pairs make seven words. A phi
// must stand at the start of its block.
void SpvBuilder::phi(uint32_t type, uint32_t result_id, const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    const size_t start = open_instruction(spv::OpPhi);
    words.insert(words.end(), {type, result_id});
    for (const auto& [value, parent] : pairs) words.insert(words.end(), {value, parent});
    close_instruction(start, spv::OpPhi);
}

// ---- memory, barriers and calls --------------------------------------------------

uint32_t SpvBuilder::load(uint32_t type, uint32_t pointer, uint32_t memory_access) {
    // `type` is the type that the pointer points to, not the pointer type.
    const uint32_t id = take_id();
    const size_t start = open_instruction(spv::OpLoad);
    words.insert(words.end(), {type, id, pointer});
    // 0 stands for no special memory access, which SPIR-V also assumes when the operand is absent.
    if (memory_access != 0) words.push_back(memory_access);
    close_instruction(start, spv::OpLoad);
    return id;
}

// Produces no result, so nothing is returned; the pointer comes before the value, and
// memory_access works as in load.
void SpvBuilder::store(uint32_t pointer, uint32_t object, uint32_t memory_access) {
    const size_t start = open_instruction(spv::OpStore);
    words.insert(words.end(), {pointer, object});
    if (memory_access != 0) words.push_back(memory_access);
    close_instruction(start, spv::OpStore);
}

void SpvBuilder::control_barrier(uint32_t execution_scope, uint32_t memory_scope, uint32_t semantics) {
    emit(spv::OpControlBarrier, {execution_scope, memory_scope, semantics});
}

void SpvBuilder::memory_barrier(uint32_t memory_scope, uint32_t semantics) {
    emit(spv::OpMemoryBarrier, {memory_scope, semantics});
}

// The callee's id precedes the arguments, which must match its parameters in number and order. A
// call has a result id even when its type is void.
uint32_t SpvBuilder::function_call(uint32_t type, uint32_t function, const std::vector<uint32_t>& arguments) {
    return with_operand_list(spv::OpFunctionCall, type, {function}, arguments);
}

// `type` is a pointer to the selected part, and the indexes are ids. An index into a struct has to
// be the id of a constant.
uint32_t SpvBuilder::access_chain(uint32_t type, uint32_t base, const std::vector<uint32_t>& indexes) {
    return with_operand_list(spv::OpAccessChain, type, {base}, indexes);
}

// Same layout as access_chain, but it also promises that the indexes stay in bounds; breaking the
// promise makes the result undefined.
uint32_t SpvBuilder::in_bounds_access_chain(uint32_t type, uint32_t base, const std::vector<uint32_t>& indexes) {
    return with_operand_list(spv::OpInBoundsAccessChain, type, {base}, indexes);
}

// ---- composites and images -------------------------------------------------------

uint32_t SpvBuilder::composite_construct(uint32_t type, const std::vector<uint32_t>& constituents) {
    return with_operand_list(spv::OpCompositeConstruct, type, {}, constituents);
}

// The indexes are literal numbers here, whereas access_chain takes ids.
uint32_t SpvBuilder::composite_extract(uint32_t type, uint32_t composite, const std::vector<uint32_t>& indexes) {
    return with_operand_list(spv::OpCompositeExtract, type, {composite}, indexes);
}

// Components are literals that count through both vectors in a row: with two 4-component inputs, 5
// picks component 1 of vector_2.
uint32_t SpvBuilder::vector_shuffle(uint32_t type, uint32_t vector_1, uint32_t vector_2,
                                    const std::vector<uint32_t>& components) {
    return with_operand_list(spv::OpVectorShuffle, type, {vector_1, vector_2}, components);
}

// Pairs an image with a sampler for the sampling instructions. The layout is that of a two-operand
// instruction, so binary can write it.
uint32_t SpvBuilder::sampled_image(uint32_t type, uint32_t image, uint32_t sampler) {
    return binary(spv::OpSampledImage, type, image, sampler);
}

// image_operands is empty, or a mask literal followed by the ids which that mask calls for.
uint32_t SpvBuilder::image_sample_implicit_lod(uint32_t type, uint32_t sampled_image, uint32_t coordinate,
                                               const std::vector<uint32_t>& image_operands) {
    return with_operand_list(spv::OpImageSampleImplicitLod, type, {sampled_image, coordinate}, image_operands);
}

// Reads a texel by integer coordinates without filtering, so it takes the image itself instead of
// a sampled image.
uint32_t SpvBuilder::image_fetch(uint32_t type, uint32_t image, uint32_t coordinate,
                                 const std::vector<uint32_t>& image_operands) {
    return with_operand_list(spv::OpImageFetch, type, {image, coordinate}, image_operands);
}

uint32_t SpvBuilder::image_query_size(uint32_t type, uint32_t image, uint32_t extra) {
    const uint32_t id = take_id();
    const size_t start = open_instruction(spv::OpImageQuerySize);
    words.insert(words.end(), {type, id, image});
    if (extra != 0) words.push_back(extra);
    close_instruction(start, spv::OpImageQuerySize);
    return id;
}

// ---- arithmetic, logic, comparison and conversion ------------------------------

uint32_t SpvBuilder::iadd(uint32_t type, uint32_t a, uint32_t b) { return binary(spv::OpIAdd, type, a, b); }
// Addition, subtraction and multiplication give the same low bits for signed and unsigned
// integers, so one method each is enough. Division, right shifts and order comparisons come in
// separate forms.
uint32_t SpvBuilder::isub(uint32_t type, uint32_t a, uint32_t b) { return binary(spv::OpISub, type, a, b); }
uint32_t SpvBuilder::imul(uint32_t type, uint32_t a, uint32_t b) { return binary(spv::OpIMul, type, a, b); }
// Rounds toward zero; a zero divisor gives an undefined result, here and in udiv, since SPIR-V
// does not trap.
uint32_t SpvBuilder::sdiv(uint32_t type, uint32_t a, uint32_t b) { return binary(spv::OpSDiv, type, a, b); }
uint32_t SpvBuilder::udiv(uint32_t type, uint32_t a, uint32_t b) { return binary(spv::OpUDiv, type, a, b); }
uint32_t SpvBuilder::fadd(uint32_t type, uint32_t a, uint32_t b) { return binary(spv::OpFAdd, type, a, b); }
uint32_t SpvBuilder::fsub(uint32_t type, uint32_t a, uint32_t b) { return binary(spv::OpFSub, type, a, b); }
uint32_t SpvBuilder::fmul(uint32_t type, uint32_t a, uint32_t b) { return binary(spv::OpFMul, type, a, b); }
uint32_t SpvBuilder::fdiv(uint32_t type, uint32_t a, uint32_t b) { return binary(spv::OpFDiv, type, a, b); }
uint32_t SpvBuilder::fnegate(uint32_t type, uint32_t a) { return unary(spv::OpFNegate, type, a); }
uint32_t SpvBuilder::bitwise_or(uint32_t type, uint32_t a, uint32_t b) {
    return binary(spv::OpBitwiseOr, type, a, b);
}
uint32_t SpvBuilder::bitwise_xor(uint32_t type, uint32_t a, uint32_t b) {
    return binary(spv::OpBitwiseXor, type, a, b);
}
uint32_t SpvBuilder::bitwise_and(uint32_t type, uint32_t a, uint32_t b) {
    return binary(spv::OpBitwiseAnd, type, a, b);
}
// Flips the bits of an integer; SPIR-V has a separate opcode for negating booleans.
uint32_t SpvBuilder::bitwise_not(uint32_t type, uint32_t a) { return unary(spv::OpNot, type, a); }
uint32_t SpvBuilder::shift_left_logical(uint32_t type, uint32_t a, uint32_t b) {
    return binary(spv::OpShiftLeftLogical, type, a, b);
}
// Fills with zeros, while the arithmetic form below copies the sign bit: 0x80000000 shifted by 4
// gives 0x08000000 here and 0xF8000000 there.
uint32_t SpvBuilder::shift_right_logical(uint32_t type, uint32_t a, uint32_t b) {
    return binary(spv::OpShiftRightLogical, type, a, b);
}
uint32_t SpvBuilder::shift_right_arithmetic(uint32_t type, uint32_t a, uint32_t b) {
    return binary(spv::OpShiftRightArithmetic, type, a, b);
}
// For comparisons `type` is the boolean result type, not the type of the operands.
uint32_t SpvBuilder::i_equal(uint32_t type, uint32_t a, uint32_t b) { return binary(spv::OpIEqual, type, a, b); }
uint32_t SpvBuilder::i_not_equal(uint32_t type, uint32_t a, uint32_t b) {
    return binary(spv::OpINotEqual, type, a, b);
}
// Signed and unsigned forms can disagree on the same bits: 0xFFFFFFFF is less than 1 when signed,
// but greater when unsigned.
uint32_t SpvBuilder::s_greater_than(uint32_t type, uint32_t a, uint32_t b) {
    return binary(spv::OpSGreaterThan, type, a, b);
}
uint32_t SpvBuilder::s_less_than(uint32_t type, uint32_t a, uint32_t b) {
    return binary(spv::OpSLessThan, type, a, b);
}
uint32_t SpvBuilder::u_greater_than(uint32_t type, uint32_t a, uint32_t b) {
    return binary(spv::OpUGreaterThan, type, a, b);
}
uint32_t SpvBuilder::u_less_than(uint32_t type, uint32_t a, uint32_t b) {
    return binary(spv::OpULessThan, type, a, b);
}
// Ordered comparisons, this one and the two below, are false as soon as one operand is NaN, so a
// NaN is not equal even to itself.
uint32_t SpvBuilder::f_ord_equal(uint32_t type, uint32_t a, uint32_t b) {
    return binary(spv::OpFOrdEqual, type, a, b);
}
uint32_t SpvBuilder::f_ord_less_than(uint32_t type, uint32_t a, uint32_t b) {
    return binary(spv::OpFOrdLessThan, type, a, b);
}
uint32_t SpvBuilder::f_ord_greater_than(uint32_t type, uint32_t a, uint32_t b) {
    return binary(spv::OpFOrdGreaterThan, type, a, b);
}
// Drops the fraction, so 2.9 becomes 2. A value that the target type cannot hold gives an
// undefined result.
uint32_t SpvBuilder::convert_f_to_u(uint32_t type, uint32_t a) { return unary(spv::OpConvertFToU, type, a); }
uint32_t SpvBuilder::convert_f_to_s(uint32_t type, uint32_t a) { return unary(spv::OpConvertFToS, type, a); }
uint32_t SpvBuilder::convert_s_to_f(uint32_t type, uint32_t a) { return unary(spv::OpConvertSToF, type, a); }
uint32_t SpvBuilder::convert_u_to_f(uint32_t type, uint32_t a) { return unary(spv::OpConvertUToF, type, a); }
// Changes the width of an integer and fills with zeros, whereas s_convert repeats the sign: 16-bit
// 0xFFFF widens to 0x0000FFFF here and to 0xFFFFFFFF there.
uint32_t SpvBuilder::u_convert(uint32_t type, uint32_t a) { return unary(spv::OpUConvert, type, a); }
uint32_t SpvBuilder::s_convert(uint32_t type, uint32_t a) { return unary(spv::OpSConvert, type, a); }
uint32_t SpvBuilder::f_convert(uint32_t type, uint32_t a) { return unary(spv::OpFConvert, type, a); }

// The function lives in an extended instruction set, so glsl_instruction_set must be the id that
// ext_inst_import was given for "GLSL.std.450". Set id and function number come before the
// argument.
uint32_t SpvBuilder::fabs(uint32_t type, uint32_t glsl_instruction_set, uint32_t a) {
    const uint32_t id = take_id();
    emit(spv::OpExtInst, {type, id, glsl_instruction_set, static_cast<uint32_t>(GLSLstd450FAbs), a});
    return id;
}

// Built like fabs; a negative argument gives an undefined result.
uint32_t SpvBuilder::fsqrt(uint32_t type, uint32_t glsl_instruction_set, uint32_t a) {
    const uint32_t id = take_id();
    emit(spv::OpExtInst, {type, id, glsl_instruction_set, static_cast<uint32_t>(GLSLstd450Sqrt), a});
    return id;
}

}  // namespace gomra::shader::spirv

// ============================================================================
// Maxwell to SPIR-V translation
// ============================================================================

namespace gomra::shader::spirv {

namespace {

using maxwell::DecodedInstruction;
using maxwell::Operand;
using maxwell::OperandKind;
using maxwell::Register;
using maxwell::RegisterType;

constexpr uint32_t kModuleVersion = 0x00010300;  // SPIR-V 1.3
constexpr uint32_t kModuleGenerator = 0x00010000;
// The module declares capability 0 (Matrix), not Shader; compute shaders add 10 (Float64).
constexpr uint32_t kBaseCapability = spv::CapabilityMatrix;
constexpr uint32_t kComputeCapability = spv::CapabilityFloat64;
// The compute workgroup size goes out under execution mode 52, a number the
// SPIR-V headers do not name; the value is part of the emitted layout.
constexpr uint32_t kWorkgroupSizeMode = 52;
// Stage numbers up to this one double as SPIR-V execution models; translate_shader replaces higher
// ones.
constexpr uint32_t kLastExecutionModel = static_cast<uint32_t>(NvnShaderStage::Compute);
// P7 as a guard means the instruction always executes.
constexpr uint16_t kNoGuardPredicate = 7;
constexpr uint32_t kBarrierScope = spv::ScopeDevice;

// Maps a register to its variable, creating it on first mention. The key is the register's text
// form, so two mentions share a variable exactly when their texts are equal.
uint32_t get_or_create_register(TranslationContext& context, const Register& reg) {
    std::string key = reg.to_string();
    if (const auto found = context.register_vars.find(key); found != context.register_vars.end()) {
        return found->second;
    }
    SpvBuilder& builder = context.builder;
    // Every register gets its own pointer type; nothing is shared or merged.
    const uint32_t pointer_type = builder.next_id++;
    builder.emit_with_result(spv::OpTypePointer, 0, pointer_type,
                             {static_cast<uint32_t>(StorageClass::Function), context.int_type});
    const uint32_t variable = builder.variable(pointer_type, StorageClass::Function);
    // Has to happen before the key is moved into the map on the next step.
    builder.name(variable, key);
    context.register_vars.emplace(std::move(key), variable);
    return variable;
}

// Emits a fresh load on each call and caches nothing, so an instruction sees whatever the latest
// store left in the register.
uint32_t load_register(TranslationContext& context, const Register& reg) {
    const uint32_t variable = get_or_create_register(context, reg);
    return context.builder.load(context.int_type, variable, 0);
}

// Later load_register calls for the same register find the value through the variable, which is
// how one Maxwell instruction passes its result to the next.
void store_register(TranslationContext& context, const Register& reg, uint32_t value) {
    const uint32_t variable = get_or_create_register(context, reg);
    context.builder.store(variable, value, 0);
}

// Loads the guard predicate; the result is computed but not yet applied.
void translate_guard(TranslationContext& context, const DecodedInstruction& instruction) {
    // An unguarded instruction adds no words here.
    if (instruction.predicate.index == kNoGuardPredicate) return;
    const uint32_t predicate =
        load_register(context, Register{RegisterType::Predicate, instruction.predicate.index});
    if (!instruction.predicate_negated) return;
    const uint32_t false_constant = context.builder.next_id++;
    context.builder.emit_with_result(spv::OpConstantFalse, context.bool_type, false_constant, {});
    context.builder.i_equal(context.bool_type, predicate, false_constant);
}

using BinaryOperation = uint32_t (SpvBuilder::*)(uint32_t, uint32_t, uint32_t);
using UnaryOperation = uint32_t (SpvBuilder::*)(uint32_t, uint32_t);
using ContextType = uint32_t TranslationContext::*;

// Builder method and result type are template arguments, so one table row needs no code of its own
// and still yields a plain function pointer of type Handler. Both sources are loaded before the
// store, so a destination that is also a source, as in adding R2 to R1, works. The operand counts
// are checked before the call.
template <BinaryOperation Operation, ContextType ResultType>
void translate_binary(TranslationContext& context, const DecodedInstruction& instruction) {
    const uint32_t a = load_register(context, instruction.sources[0].reg);
    const uint32_t b = load_register(context, instruction.sources[1].reg);
    const uint32_t value = (context.builder.*Operation)(context.*ResultType, a, b);
    store_register(context, instruction.dests[0].reg, value);
}

// The one-source counterpart: load, operation, store.
template <UnaryOperation Operation, ContextType ResultType>
void translate_unary(TranslationContext& context, const DecodedInstruction& instruction) {
    const uint32_t a = load_register(context, instruction.sources[0].reg);
    const uint32_t value = (context.builder.*Operation)(context.*ResultType, a);
    store_register(context, instruction.dests[0].reg, value);
}

void translate_mov(TranslationContext& context, const DecodedInstruction& instruction) {
    const Operand& source = instruction.sources[0];
    uint32_t value = 0;
    switch (source.kind) {
        case OperandKind::Register:
        case OperandKind::Address:  // the register holding the address
            value = load_register(context, source.reg);
            break;
        case OperandKind::Immediate:
            // int_type is 32 bits wide, so an immediate with more bits keeps its low 32.
            value = context.builder.constant_int(context.int_type, source.imm);
            break;
        case OperandKind::ConstantBuffer:
            // No constant buffer is bound to read from; the destination is left as it was.
            return;
    }
    store_register(context, instruction.dests[0].reg, value);
}

void translate_global_load(TranslationContext& context, const DecodedInstruction& instruction) {
    const uint32_t pointer = load_register(context, instruction.sources[0].reg);
    const uint32_t value = context.builder.load(context.int_type, pointer, 0);
    store_register(context, instruction.dests[0].reg, value);
}

// The first source holds the address and the second the value. There is no destination, hence the
// 2 and 0 in its table row.
void translate_global_store(TranslationContext& context, const DecodedInstruction& instruction) {
    const uint32_t pointer = load_register(context, instruction.sources[0].reg);
    const uint32_t object = load_register(context, instruction.sources[1].reg);
    context.builder.store(pointer, object, 0);
}

// Texture reads are not sampled yet: the destination receives 0.
void translate_texture(TranslationContext& context, const DecodedInstruction& instruction) {
    // The sources are not looked at, which is why the table asks for none.
    const uint32_t zero = context.builder.constant_int(context.int_type, 0);
    store_register(context, instruction.dests[0].reg, zero);
}

// RET and EXIT both lead here, as the module has just one function to return from.
void translate_return(TranslationContext& context, const DecodedInstruction&) {
    context.builder.emit(spv::OpReturn, {});
}

void translate_barrier(TranslationContext& context, const DecodedInstruction&) {
    context.builder.control_barrier(kBarrierScope, kBarrierScope, spv::MemorySemanticsMaskNone);
}

// Nothing records branch labels yet, so a branch finds no label and emits nothing.
void translate_branch(TranslationContext& context, const DecodedInstruction& instruction) {
    // A target of 0 is taken to mean that the instruction has none.
    if (instruction.branch_target == 0) return;
    const auto found = context.branch_labels.find(instruction.branch_target);
    if (found != context.branch_labels.end()) context.builder.branch(found->second);
}

using Handler = void (*)(TranslationContext&, const DecodedInstruction&);

// The required counts are minimums that translate_instruction checks before the call. They are
// what allows handlers to index sources and dests directly, so a row must demand at least as many
// operands as its handler touches.
struct OpcodeTranslation {
    MaxwellOpcode opcode;
    uint8_t required_sources;
    uint8_t required_dests;
    Handler handler;
};

// Holds one row per supported opcode. An opcode without a row, such as S2R or LDU, is passed over
// without an error, and at most its guard leaves words in the module.
constexpr OpcodeTranslation kTranslationTable[] = {
    {MaxwellOpcode::MOV, 1, 1, translate_mov},
    {MaxwellOpcode::IADD, 2, 1, translate_binary<&SpvBuilder::iadd, &TranslationContext::int_type>},
    {MaxwellOpcode::IMUL, 2, 1, translate_binary<&SpvBuilder::imul, &TranslationContext::int_type>},
    {MaxwellOpcode::FADD, 2, 1, translate_binary<&SpvBuilder::fadd, &TranslationContext::float_type>},
    {MaxwellOpcode::FMUL, 2, 1, translate_binary<&SpvBuilder::fmul, &TranslationContext::float_type>},
    {MaxwellOpcode::F2I, 1, 1, translate_unary<&SpvBuilder::convert_f_to_s, &TranslationContext::int_type>},
    {MaxwellOpcode::I2F, 1, 1, translate_unary<&SpvBuilder::convert_s_to_f, &TranslationContext::float_type>},
    {MaxwellOpcode::LDG, 1, 1, translate_global_load},
    {MaxwellOpcode::STG, 2, 0, translate_global_store},
    {MaxwellOpcode::TEX, 0, 1, translate_texture},
    {MaxwellOpcode::TXF, 0, 1, translate_texture},
    {MaxwellOpcode::BRA, 0, 0, translate_branch},
    {MaxwellOpcode::RET, 0, 0, translate_return},
    {MaxwellOpcode::EXIT, 0, 0, translate_return},
    {MaxwellOpcode::BAR, 0, 0, translate_barrier},
};

}  // namespace

// Emits the guard's load first, then the instruction itself. The result is true in all cases,
// including an unknown opcode or too few operands.
bool translate_instruction(TranslationContext& context, const DecodedInstruction& instruction) {
    translate_guard(context, instruction);
    for (const OpcodeTranslation& row : kTranslationTable) {
        if (row.opcode != instruction.opcode) continue;
        // Surplus operands are accepted and ignored: an IADD with three sources adds the first
        // two. With too few, the handler is skipped.
        if (instruction.sources.size() >= row.required_sources && instruction.dests.size() >= row.required_dests) {
            row.handler(context, instruction);
        }
        break;
    }
    return true;
}

// Emits in a fixed order: header, capabilities, memory model, types, function, entry point, then
// the body. The context is local, so registers and ids from one shader cannot leak into the next.
// There is no path that returns an empty optional.
std::optional<SpvCode> translate_shader(const std::vector<DecodedInstruction>& instructions, NvnShaderStage stage,
                                        const ShaderTranslationOptions& /*options*/) {
    TranslationContext context;
    context.stage = stage;
    SpvBuilder& builder = context.builder;
    const bool is_compute = stage == NvnShaderStage::Compute;

    builder.begin_module(kModuleVersion, kModuleGenerator);
    builder.capability(kBaseCapability);
    if (is_compute) builder.capability(kComputeCapability);
    builder.emit(spv::OpMemoryModel, {spv::AddressingModelLogical, spv::MemoryModelSimple});

    // Ids are taken straight from next_id, which begin_module set to 1: void becomes 1 and bool 2.
    context.void_type = builder.next_id++;
    builder.emit_with_result(spv::OpTypeVoid, 0, context.void_type, {});
    context.bool_type = builder.next_id++;
    builder.emit_with_result(spv::OpTypeBool, 0, context.bool_type, {});
    // Integer types go through type_int, which records their width. Without that record,
    // integer_constant would write a 32-bit immediate as two words.
    context.int_type = builder.type_int(32, 1);
    context.uint_type = builder.type_int(32, 0);
    context.float_type = builder.type_float(32);
    // Comes after float_type, whose id it uses as the component type.
    context.vec4_type = builder.next_id++;
    builder.emit_with_result(spv::OpTypeVector, 0, context.vec4_type, {context.float_type, 4});
    const uint32_t function_type = builder.type_function(context.void_type, {});

    context.entry_function = builder.next_id++;
    builder.emit_with_result(spv::OpFunction, context.void_type, context.entry_function,
                             {spv::FunctionControlMaskNone, function_type});
    builder.name(context.entry_function, "main");
    const auto stage_number = static_cast<uint32_t>(stage);
    // The stage is an unchecked header number, so values above 5 are possible; a stage of 9, for
    // example, is emitted as Fragment.
    const uint32_t model = stage_number <= kLastExecutionModel ? stage_number : static_cast<uint32_t>(spv::ExecutionModelFragment);
    builder.entry_point(static_cast<ExecutionModel>(model), context.entry_function, "main", {});
    if (is_compute) {
        builder.execution_mode(context.entry_function, kWorkgroupSizeMode,
                               {context.workgroup_size[0], context.workgroup_size[1], context.workgroup_size[2]});
    }
    // A function body must start with a label. The translated instructions all go into the block
    // opened here, since no handler emits another label.
    const uint32_t entry_label = builder.next_id++;
    builder.emit_with_result(spv::OpLabel, 0, entry_label, {});

    // Runs in program order, which matters because registers are variables and a later load must
    // follow the store it depends on.
    for (const DecodedInstruction& instruction : instructions) translate_instruction(context, instruction);

    // Ends the block and then the function, so an empty instruction list still gives a function
    // with a label and a return.
    builder.emit(spv::OpReturn, {});
    builder.emit(spv::OpFunctionEnd, {});
    return builder.end_module();
}

}  // namespace gomra::shader::spirv

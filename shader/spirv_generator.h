#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spirv/unified1/spirv.hpp>

#include "shader/maxwell_decoder.h"
#include "shader/shader.h"

namespace gomra::shader::spirv {

// Storage classes, numbered as SPIR-V numbers them.
enum class StorageClass : uint32_t {
    UniformConstant = spv::StorageClassUniformConstant,
    Input = spv::StorageClassInput,
    Uniform = spv::StorageClassUniform,
    Output = spv::StorageClassOutput,
    Workgroup = spv::StorageClassWorkgroup,
    CrossWorkgroup = spv::StorageClassCrossWorkgroup,
    Private = spv::StorageClassPrivate,
    Function = spv::StorageClassFunction,
    Generic = spv::StorageClassGeneric,
    PushConstant = spv::StorageClassPushConstant,
    AtomicCounter = spv::StorageClassAtomicCounter,
    Image = spv::StorageClassImage,
    StorageBuffer = spv::StorageClassStorageBuffer,
};

// Execution models, numbered as SPIR-V numbers them.
enum class ExecutionModel : uint32_t {
    Vertex = spv::ExecutionModelVertex,
    TessellationControl = spv::ExecutionModelTessellationControl,
    TessellationEvaluation = spv::ExecutionModelTessellationEvaluation,
    Geometry = spv::ExecutionModelGeometry,
    Fragment = spv::ExecutionModelFragment,
    GLCompute = spv::ExecutionModelGLCompute,
    Kernel = spv::ExecutionModelKernel,
};

// A finished module.
struct SpvCode {
    std::vector<uint32_t> words;
    uint32_t version = 0;
    uint32_t generator = 0;
};

// Appends SPIR-V instructions to one module in call order. It neither checks,
// reorders nor merges anything: the caller decides the module's layout.
class SpvBuilder {
public:
    std::vector<uint32_t> words;
    uint32_t version = 0;
    uint32_t generator = 0;
    // Next result id; callers may take ids from here for emit_with_result.
    uint32_t next_id = 1;

    // Lifecycle and raw emission.
    void begin_module(uint32_t module_version, uint32_t module_generator);
    SpvCode end_module();
    void emit(uint16_t opcode, const std::vector<uint32_t>& operands);
    void emit_with_result(uint16_t opcode, uint32_t result_type, uint32_t result_id,
                          const std::vector<uint32_t>& operands);

    // Module-level declarations.
    void capability(uint32_t capability);
    void extension(std::string_view name);
    void ext_inst_import(uint32_t id, std::string_view name);
    void memory_model(uint32_t addressing, uint32_t memory);
    void entry_point(ExecutionModel model, uint32_t id, std::string_view name,
                     const std::vector<uint32_t>& interface);
    void entry_point(uint32_t model, uint32_t id, std::string_view name, const std::vector<uint32_t>& interface);
    void execution_mode(uint32_t entry, uint32_t mode, const std::vector<uint32_t>& literals);
    void name(uint32_t id, std::string_view name);
    void member_name(uint32_t struct_type, uint32_t member, std::string_view name);

    // Types.
    uint32_t type_void();
    uint32_t type_bool();
    uint32_t type_int(uint32_t width, uint32_t signedness);
    uint32_t type_float(uint32_t width);
    uint32_t type_vector(uint32_t component_type, uint32_t count);
    uint32_t type_pointer(StorageClass storage, uint32_t pointee);
    uint32_t type_pointer(uint32_t storage, uint32_t pointee);
    uint32_t type_function(uint32_t return_type, const std::vector<uint32_t>& parameter_types);
    uint32_t type_array(uint32_t element, uint32_t length_id);
    uint32_t type_runtime_array(uint32_t element);
    uint32_t type_struct(const std::vector<uint32_t>& member_types);
    uint32_t type_image(uint32_t sampled_type, uint32_t dim, uint32_t depth, uint32_t arrayed, uint32_t ms,
                        uint32_t sampled, StorageClass format, uint32_t access);
    uint32_t type_image(uint32_t sampled_type, uint32_t dim, uint32_t depth, uint32_t arrayed, uint32_t ms,
                        uint32_t sampled, uint32_t format, uint32_t access);
    uint32_t type_sampler();

    // Constants. An integer constant of a type declared by type_int takes one
    // literal word up to 32 bits and two above; of any other type, two words.
    uint32_t constant_true(uint32_t type);
    uint32_t constant_false(uint32_t type);
    uint32_t constant_int(uint32_t type, int64_t value);
    uint32_t constant_uint(uint32_t type, uint64_t value);
    uint32_t constant_float(uint32_t type, double value);
    uint32_t constant_composite(uint32_t type, const std::vector<uint32_t>& constituents);

    // Variables and functions.
    uint32_t variable(uint32_t pointer_type, StorageClass storage, uint32_t initializer = 0);
    uint32_t variable(uint32_t pointer_type, uint32_t storage, uint32_t initializer = 0);
    uint32_t variable_with_name(uint32_t pointer_type, StorageClass storage, std::string_view name,
                                uint32_t initializer = 0);
    uint32_t variable_with_name(uint32_t pointer_type, uint32_t storage, std::string_view name,
                                uint32_t initializer = 0);
    uint32_t function_begin(uint32_t return_type, uint32_t function_type);
    uint32_t function_parameter(uint32_t type);
    uint32_t label();
    void function_end();

    // Control flow.
    void return_inst();
    void unreachable();
    void kill();
    void branch(uint32_t target);
    void branch_conditional(uint32_t condition, uint32_t true_label, uint32_t false_label,
                            const std::vector<uint32_t>& weights = {});
    void selection_merge(uint32_t merge_block, uint32_t control);
    void loop_merge(uint32_t merge_block, uint32_t continue_target, uint32_t control);
    void phi(uint32_t type, uint32_t result_id, const std::vector<std::pair<uint32_t, uint32_t>>& pairs);

    // Memory, barriers and calls.
    uint32_t load(uint32_t type, uint32_t pointer, uint32_t memory_access = 0);
    void store(uint32_t pointer, uint32_t object, uint32_t memory_access = 0);
    void control_barrier(uint32_t execution_scope, uint32_t memory_scope, uint32_t semantics);
    void memory_barrier(uint32_t memory_scope, uint32_t semantics);
    uint32_t function_call(uint32_t type, uint32_t function, const std::vector<uint32_t>& arguments);
    uint32_t access_chain(uint32_t type, uint32_t base, const std::vector<uint32_t>& indexes);
    uint32_t in_bounds_access_chain(uint32_t type, uint32_t base, const std::vector<uint32_t>& indexes);

    // Composites and images.
    uint32_t composite_construct(uint32_t type, const std::vector<uint32_t>& constituents);
    uint32_t composite_extract(uint32_t type, uint32_t composite, const std::vector<uint32_t>& indexes);
    uint32_t vector_shuffle(uint32_t type, uint32_t vector_1, uint32_t vector_2,
                            const std::vector<uint32_t>& components);
    uint32_t sampled_image(uint32_t type, uint32_t image, uint32_t sampler);
    uint32_t image_sample_implicit_lod(uint32_t type, uint32_t sampled_image, uint32_t coordinate,
                                       const std::vector<uint32_t>& image_operands = {});
    uint32_t image_fetch(uint32_t type, uint32_t image, uint32_t coordinate,
                         const std::vector<uint32_t>& image_operands = {});
    uint32_t image_query_size(uint32_t type, uint32_t image, uint32_t extra = 0);

    // Arithmetic, logic, comparison and conversion.
    uint32_t iadd(uint32_t type, uint32_t a, uint32_t b);
    uint32_t isub(uint32_t type, uint32_t a, uint32_t b);
    uint32_t imul(uint32_t type, uint32_t a, uint32_t b);
    uint32_t sdiv(uint32_t type, uint32_t a, uint32_t b);
    uint32_t udiv(uint32_t type, uint32_t a, uint32_t b);
    uint32_t fadd(uint32_t type, uint32_t a, uint32_t b);
    uint32_t fsub(uint32_t type, uint32_t a, uint32_t b);
    uint32_t fmul(uint32_t type, uint32_t a, uint32_t b);
    uint32_t fdiv(uint32_t type, uint32_t a, uint32_t b);
    uint32_t fnegate(uint32_t type, uint32_t a);
    uint32_t bitwise_or(uint32_t type, uint32_t a, uint32_t b);
    uint32_t bitwise_xor(uint32_t type, uint32_t a, uint32_t b);
    uint32_t bitwise_and(uint32_t type, uint32_t a, uint32_t b);
    uint32_t bitwise_not(uint32_t type, uint32_t a);
    uint32_t shift_left_logical(uint32_t type, uint32_t a, uint32_t b);
    uint32_t shift_right_logical(uint32_t type, uint32_t a, uint32_t b);
    uint32_t shift_right_arithmetic(uint32_t type, uint32_t a, uint32_t b);
    uint32_t i_equal(uint32_t type, uint32_t a, uint32_t b);
    uint32_t i_not_equal(uint32_t type, uint32_t a, uint32_t b);
    uint32_t s_greater_than(uint32_t type, uint32_t a, uint32_t b);
    uint32_t s_less_than(uint32_t type, uint32_t a, uint32_t b);
    uint32_t u_greater_than(uint32_t type, uint32_t a, uint32_t b);
    uint32_t u_less_than(uint32_t type, uint32_t a, uint32_t b);
    uint32_t f_ord_equal(uint32_t type, uint32_t a, uint32_t b);
    uint32_t f_ord_less_than(uint32_t type, uint32_t a, uint32_t b);
    uint32_t f_ord_greater_than(uint32_t type, uint32_t a, uint32_t b);
    uint32_t convert_f_to_u(uint32_t type, uint32_t a);
    uint32_t convert_f_to_s(uint32_t type, uint32_t a);
    uint32_t convert_s_to_f(uint32_t type, uint32_t a);
    uint32_t convert_u_to_f(uint32_t type, uint32_t a);
    uint32_t u_convert(uint32_t type, uint32_t a);
    uint32_t s_convert(uint32_t type, uint32_t a);
    uint32_t f_convert(uint32_t type, uint32_t a);

    // Core SPIR-V has no absolute value or square root; these reach the
    // GLSL.std.450 instructions through OpExtInst, so the caller passes the id
    // it gave that set with ext_inst_import.
    uint32_t fabs(uint32_t type, uint32_t glsl_instruction_set, uint32_t a);
    uint32_t fsqrt(uint32_t type, uint32_t glsl_instruction_set, uint32_t a);

private:
    struct IntegerType {
        uint32_t width;
        bool is_signed;
    };

    size_t open_instruction(uint16_t opcode);
    void close_instruction(size_t start, uint16_t opcode);
    void append_string(std::string_view text);
    void append_all(const std::vector<uint32_t>& operands);
    uint32_t take_id() { return next_id++; }
    uint32_t unary(uint16_t opcode, uint32_t type, uint32_t a);
    uint32_t binary(uint16_t opcode, uint32_t type, uint32_t a, uint32_t b);
    // Result type, a fresh result id, the fixed operands, then a list of any length.
    uint32_t with_operand_list(uint16_t opcode, uint32_t type, std::initializer_list<uint32_t> fixed,
                               const std::vector<uint32_t>& operands);
    uint32_t integer_constant(uint32_t type, uint64_t bits);

    // Integer types declared by type_int, so constants get literals of the right width.
    std::unordered_map<uint32_t, IntegerType> integer_types_;
};

// Options of translate_shader; the translation reads none of them today.
struct ShaderTranslationOptions {
    bool switch_a = false;
    bool switch_b = false;
    bool switch_c = false;
    NvnShaderStage stage = NvnShaderStage::Vertex;
    std::array<uint32_t, 3> workgroup_size{0, 0, 0};
};

// State of one shader translation.
struct TranslationContext {
    SpvBuilder builder;
    // Register text (R5, P0, SR33) to the id of its function-local variable.
    std::unordered_map<std::string, uint32_t> register_vars;
    std::unordered_map<uint32_t, uint32_t> branch_labels;
    NvnShaderStage stage = NvnShaderStage::Vertex;
    std::array<uint32_t, 3> workgroup_size{64, 1, 1};
    uint32_t void_type = 0;
    uint32_t bool_type = 0;
    uint32_t int_type = 0;
    uint32_t uint_type = 0;
    uint32_t float_type = 0;
    uint32_t vec4_type = 0;
    uint32_t entry_function = 0;
};

// Builds one SPIR-V module with a single entry function "main" from decoded
// Maxwell code. Always returns a module.
std::optional<SpvCode> translate_shader(const std::vector<maxwell::DecodedInstruction>& instructions,
                                        NvnShaderStage stage, const ShaderTranslationOptions& options);

// Emits the code of one instruction; opcodes without a translation emit
// nothing beyond the guard-predicate load. Never fails.
bool translate_instruction(TranslationContext& context, const maxwell::DecodedInstruction& instruction);

}  // namespace gomra::shader::spirv

#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

// The guest IR: translated AArch64 code as typed values, instructions, blocks,
// functions and modules, with the builder that creates and owns translated
// values, a structural verifier and the JSON text form.
namespace tw::ir {

// ---------------------------------------------------------------------------
// Types

// One list of base types: the enum, the text names and the reverse lookup all
// come from it.
#define TW_IR_BASE_TYPE_LIST(X) \
    X(Void, 0)                  \
    X(U8, 1)                    \
    X(U16, 2)                   \
    X(U32, 3)                   \
    X(U64, 4)                   \
    X(S8, 5)                    \
    X(S16, 6)                   \
    X(S32, 7)                   \
    X(S64, 8)                   \
    X(F32, 9)                   \
    X(F64, 10)                  \
    X(Ptr, 11)                  \
    X(V128, 12)

// A value's type: the low byte is the base type, the high byte the LaneKind.
// The enumerators are the base types with lane kind None; a vector type with
// lanes is made by MakeType (or kV128F32x4).
enum class Type : uint16_t {
#define TW_IR_DECLARE_TYPE(name, number) name = number,
    TW_IR_BASE_TYPE_LIST(TW_IR_DECLARE_TYPE)
#undef TW_IR_DECLARE_TYPE
};

inline constexpr std::size_t kBaseTypeCount = 13;

// How a V128 value is divided into lanes.
enum class LaneKind : uint8_t {
    None = 0,
    F32x4 = 1,
};

struct LaneInfo {
    uint32_t lane_count = 0;
    uint32_t lane_bits = 0;
    Type lane_type = Type::Void;  // always a base type (high byte zero)
};

// F32x4 gives 4 lanes of 32-bit F32; every other kind gives 0, 0, Void.
LaneInfo GetLaneInfo(LaneKind lane_kind);

constexpr Type MakeType(Type base, LaneKind lane_kind) {
    return static_cast<Type>((static_cast<uint16_t>(base) & 0x00FFu) |
                             (static_cast<uint16_t>(lane_kind) << 8));
}

// The type with its high byte cleared.
constexpr Type GetBaseType(Type type) {
    return static_cast<Type>(static_cast<uint16_t>(type) & 0x00FFu);
}

constexpr LaneKind GetLaneKind(Type type) {
    return static_cast<LaneKind>(static_cast<uint16_t>(type) >> 8);
}

// The type of every vector value the translator creates (0x010C).
inline constexpr Type kV128F32x4 = MakeType(Type::V128, LaneKind::F32x4);

// ---------------------------------------------------------------------------
// Opcodes

#define TW_IR_OPCODE_LIST(X) \
    X(Nop)                   \
    X(Add)                   \
    X(Sub)                   \
    X(And)                   \
    X(Or)                    \
    X(Xor)                   \
    X(Not)                   \
    X(Shl)                   \
    X(Shr)                   \
    X(Sar)                   \
    X(Mul)                   \
    X(Div)                   \
    X(Load)                  \
    X(Store)                 \
    X(Branch)                \
    X(CondBranch)            \
    X(Return)                \
    X(Call)                  \
    X(IndirectBranch)        \
    X(Cast)                  \
    X(Svc)                   \
    X(Undefined)             \
    X(Mov)                   \
    X(Compare)               \
    X(Convert)               \
    X(Neg)                   \
    X(Abs)                   \
    X(Select)                \
    X(Sqrt)                  \
    X(FrintN)                \
    X(FrintP)                \
    X(FrintM)                \
    X(FrintZ)                \
    X(FrintA)                \
    X(Broadcast)             \
    X(InsertLane)            \
    X(ExtractLane)

enum class Opcode : uint16_t {
#define TW_IR_DECLARE_OPCODE(name) name,
    TW_IR_OPCODE_LIST(TW_IR_DECLARE_OPCODE)
#undef TW_IR_DECLARE_OPCODE
};

inline constexpr std::size_t kOpcodeCount = 37;

// ---------------------------------------------------------------------------
// Text names (the spelling of the JSON form)

// Base type name ("Void" .. "V128"); the high byte is ignored; "Unknown" for
// any other base value.
std::string TypeToString(Type type);
// As TypeToString, plus ":F32x4" (or ":Unknown") for a V128 with lanes.
std::string TypeToStringFull(Type type);
// Opcode name, "Unknown" for any value outside the table.
std::string OpcodeToString(Opcode opcode);

// Reverse lookups; each throws std::runtime_error ("unknown opcode: ",
// "unknown type: ", "unknown lane kind: " followed by the text).
Opcode StringToOpcode(std::string_view text);
Type StringToType(std::string_view text);
Type StringToTypeFull(std::string_view text);

// ---------------------------------------------------------------------------
// Values

class Value;

// The operands of an instruction: a compact list of Value pointers (not
// owned). Up to kInlineCapacity operands live inside the instruction itself,
// which covers every shape the translator emits; longer lists spill to the
// heap. Behaves like a std::vector<Value*> for reading and appending.
class OperandList {
public:
    using value_type = Value*;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = Value*&;
    using const_reference = Value* const&;
    using pointer = Value**;
    using const_pointer = Value* const*;
    using iterator = Value**;
    using const_iterator = Value* const*;

    static constexpr uint32_t kInlineCapacity = 4;

    OperandList() noexcept : size_(0), capacity_(kInlineCapacity), inline_{} {}
    OperandList(std::initializer_list<Value*> operands);
    OperandList(const std::vector<Value*>& operands);  // NOLINT: implicit on purpose
    OperandList(const OperandList& other);
    OperandList(OperandList&& other) noexcept;
    OperandList& operator=(const OperandList& other);
    OperandList& operator=(OperandList&& other) noexcept;
    OperandList& operator=(std::initializer_list<Value*> operands);
    ~OperandList();

    size_type size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_type capacity() const { return capacity_; }

    Value** data() { return is_inline() ? inline_ : heap_; }
    Value* const* data() const { return is_inline() ? inline_ : heap_; }

    Value*& operator[](size_type index) { return data()[index]; }
    Value* operator[](size_type index) const { return data()[index]; }
    // Bounds-checked access; throws std::out_of_range.
    Value*& at(size_type index);
    Value* at(size_type index) const;
    Value*& front() { return data()[0]; }
    Value* front() const { return data()[0]; }
    Value*& back() { return data()[size_ - 1]; }
    Value* back() const { return data()[size_ - 1]; }

    iterator begin() { return data(); }
    iterator end() { return data() + size_; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size_; }
    const_iterator cbegin() const { return data(); }
    const_iterator cend() const { return data() + size_; }

    void push_back(Value* operand);
    void pop_back() { --size_; }
    void clear() { size_ = 0; }
    void reserve(size_type count);
    void resize(size_type count);

    std::vector<Value*> to_vector() const { return std::vector<Value*>(begin(), end()); }
    // Lets code written against a plain vector of operands keep working.
    operator std::vector<Value*>() const { return to_vector(); }  // NOLINT: implicit on purpose

    friend bool operator==(const OperandList& left, const OperandList& right);
    friend bool operator==(const OperandList& left, const std::vector<Value*>& right);

private:
    bool is_inline() const { return capacity_ == kInlineCapacity; }
    void grow_to(size_type count);
    void release();

    uint32_t size_;
    uint32_t capacity_;
    union {
        Value* inline_[kInlineCapacity];
        Value** heap_;
    };
};

// Base of constants and instructions. Consumers tell the two apart with
// dynamic_cast; there is no tag field.
class Value {
public:
    Value() = default;
    virtual ~Value();

    // id first: the padding after type then holds Instruction::opcode.
    uint64_t id = 0;
    Type type = Type::Void;
};

// An immediate or a register constant. Scalars keep their bits in value_lo
// (value_hi 0); a 128-bit constant holds lanes 0-1 in value_lo, 2-3 in value_hi.
class Constant : public Value {
public:
    Constant() = default;
    ~Constant() override;

    uint64_t value_lo = 0;
    uint64_t value_hi = 0;
};

class Instruction : public Value {
public:
    Instruction() = default;
    // Releases the operand list's storage, never the operands.
    ~Instruction() override;

    Opcode opcode = Opcode::Nop;
    OperandList operands;
};

// What dynamic_cast to Constant or Instruction gives (null for null), made
// cheap for the two classes the IR itself creates: their type records are
// compared by address, and only a value of some other class derived from
// Value goes through dynamic_cast. Code generation asks this per operand.
inline const Constant* CastToConstant(const Value* value) {
    if (value == nullptr) return nullptr;
    const std::type_info& type = typeid(*value);
    if (&type == &typeid(Constant)) return static_cast<const Constant*>(value);
    if (&type == &typeid(Instruction)) return nullptr;
    return dynamic_cast<const Constant*>(value);
}

inline const Instruction* CastToInstruction(const Value* value) {
    if (value == nullptr) return nullptr;
    const std::type_info& type = typeid(*value);
    if (&type == &typeid(Instruction)) return static_cast<const Instruction*>(value);
    if (&type == &typeid(Constant)) return nullptr;
    return dynamic_cast<const Instruction*>(value);
}

// What a branch instruction's operands mean. The translator, instruction
// lowering and module emission all ask this one function.
enum class BranchForm : uint8_t {
    NotABranch,    // no jump target of its own (calls, returns and indirect branches included)
    Instruction,   // jumps to the instruction at the position in its target operand
    Outside,       // target is a guest address outside the function: a tail call
    Block,         // a Branch without a single target operand: "goto bb_" operand 0
    RegisterTest,  // a CondBranch without (condition, target): the CBZ/CBNZ test of a register
};

struct BranchShape {
    BranchForm form = BranchForm::NotABranch;
    bool conditional = false;   // Instruction, Outside: operand 0 is a condition code
    size_t target_operand = 0;  // Instruction, Outside: the operand that holds the target
};

inline constexpr uint64_t kUnknownInstructionCount = UINT64_MAX;

// A Branch with one operand and a CondBranch whose operands are a U32-typed
// constant condition and a target have a target operand. A constant target
// typed U32 holds a guest address outside the code (see the translator); any
// other target is a position, Outside too when the function's
// `instruction_count` is given and the position is not below it (possible
// only in IR read from JSON).
BranchShape ClassifyBranch(const Instruction& instruction, uint64_t instruction_count = kUnknownInstructionCount);

// ---------------------------------------------------------------------------
// Containers. The plain pointer lists give the order and are what consumers
// walk; the owning lists keep objects alive. A producer appends to both.

class BasicBlock {
public:
    std::vector<Instruction*> instructions;
    // Empty for translated code (the builder owns its values); filled for a
    // module read from JSON.
    std::vector<std::unique_ptr<Instruction>> owned_instructions;
};

class Function {
public:
    uint64_t guest_address = 0;
    std::vector<BasicBlock*> blocks;
    std::vector<std::unique_ptr<BasicBlock>> owned_blocks;
};

class Module {
public:
    std::vector<Function*> functions;
    std::vector<std::unique_ptr<Function>> owned_functions;

    // True when no function, block or instruction entry is null, no
    // instruction has id 0 or an id repeated within its function, and no
    // operand is null.
    bool verify() const;

    std::string to_json() const;

    // Rebuilds a module from its JSON text. Throws std::runtime_error (and the
    // standard conversion errors of stoull/stod) on bad input; nothing is left
    // behind then. The constants of a module read this way live in a
    // process-wide record keyed by the module's address.
    static std::unique_ptr<Module> from_json(const std::string& text);
};

// The per-function record of a module read from JSON: its owned constants and
// the id lookup used to resolve operands.
struct FunctionData {
    std::vector<std::unique_ptr<Constant>> constants;
    std::unordered_map<uint64_t, Value*> by_id;
};

// The records stored for a module by its last successful from_json, or null
// when nothing is stored under its address.
const std::vector<std::unique_ptr<FunctionData>>* FindJsonOwnedData(const Module* module);

// ---------------------------------------------------------------------------
// Builder

// Destroys a builder-owned value. All builder-owned values are released
// through this one point. Their storage belongs to the builder's value pool
// and is returned when the builder goes, so the deleter only runs the
// destructor.
struct ValueDeleter {
    void operator()(Value* value) const noexcept;
};

using OwnedValue = std::unique_ptr<Value, ValueDeleter>;

// Creates and owns the values of one translation. Every Create operation
// gives the new value the next id (1, 2, 3 ... in creation order) and returns
// a plain pointer that stays valid for the builder's lifetime. Operands are
// taken as given: nothing is checked.
class IRBuilder {
public:
    IRBuilder() = default;
    IRBuilder(const IRBuilder&) = delete;
    IRBuilder& operator=(const IRBuilder&) = delete;
    ~IRBuilder();

    uint64_t next_id = 1;
    std::vector<OwnedValue> values;

    // General forms.
    Instruction* CreateInstruction(Opcode opcode, Type type, OperandList operands);
    Constant* CreateConstant(uint64_t value, Type type);
    Constant* CreateConstant(uint64_t lo, uint64_t hi, Type type);

    // Two operands, result type of the first (a null first operand gives Void).
    Instruction* CreateAdd(Value* a, Value* b);
    Instruction* CreateSub(Value* a, Value* b);
    Instruction* CreateAnd(Value* a, Value* b);
    Instruction* CreateOr(Value* a, Value* b);
    Instruction* CreateXor(Value* a, Value* b);
    Instruction* CreateShl(Value* a, Value* b);
    Instruction* CreateShr(Value* a, Value* b);
    Instruction* CreateSar(Value* a, Value* b);
    Instruction* CreateMul(Value* a, Value* b);
    Instruction* CreateMov(Value* dest, Value* source);
    Instruction* CreateNeg(Value* dest, Value* source);
    Instruction* CreateAbs(Value* dest, Value* source);
    Instruction* CreateSqrt(Value* dest, Value* source);
    Instruction* CreateFrintN(Value* dest, Value* source);
    Instruction* CreateFrintP(Value* dest, Value* source);
    Instruction* CreateFrintM(Value* dest, Value* source);
    Instruction* CreateFrintZ(Value* dest, Value* source);
    Instruction* CreateFrintA(Value* dest, Value* source);
    Instruction* CreateBroadcast(Value* dest, Value* source);

    Instruction* CreateNot(Value* a);
    Instruction* CreateLoad(Value* address, Type type);
    Instruction* CreateCast(Value* a, Type type);
    Instruction* CreateStore(Value* address, Value* value);
    Instruction* CreateSelect(Value* dest, Value* cond, Value* if_true, Value* if_false);
    Instruction* CreateInsertLane(Value* dest, Value* lane, Value* source);
    // Result type U32 (lane kind None) whatever the operands.
    Instruction* CreateExtractLane(Value* dest, Value* source, Value* lane);
    Instruction* CreateIndirectBranch(Value* target);
    // The block arguments are not recorded: the instruction's only operand is cond.
    Instruction* CreateCondBranch(Value* cond, BasicBlock* taken, BasicBlock* not_taken);
    // The block argument is not recorded: the instruction has no operands.
    Instruction* CreateBranch(BasicBlock* block);
    Instruction* CreateReturn();
    // Create a U32-typed constant holding the whole target (or number) first,
    // then the instruction with that constant as its one operand.
    Instruction* CreateCall(uint64_t target);
    Instruction* CreateSvc(uint64_t number);

private:
    // Bump allocator for the builder's values: a translation creates millions
    // of small values that all live exactly as long as the builder, so one
    // heap block per value would only add allocator overhead and headers.
    class ValuePool {
    public:
        ValuePool() = default;
        ValuePool(const ValuePool&) = delete;
        ValuePool& operator=(const ValuePool&) = delete;
        // Storage for one object; valid until the pool goes.
        void* allocate(std::size_t size, std::size_t alignment);

    private:
        std::vector<std::unique_ptr<std::byte[]>> chunks_;
        std::byte* next_ = nullptr;
        std::size_t remaining_ = 0;
        std::size_t next_chunk_size_ = 4096;
    };

    template <typename T>
    T* Adopt(T* value);
    template <typename T>
    T* NewValue();
    Instruction* CreateWithOperands(Opcode opcode, Type type, std::initializer_list<Value*> operands);

    ValuePool pool_;
};

}  // namespace tw::ir

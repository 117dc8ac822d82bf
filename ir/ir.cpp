/*
 * Converts IR types and opcodes to and from their text names, and implements the storage behind
 * OperandList. The name tables are expanded from the same macro lists as the enums, so an
 * enumerator's value is its table index and both lookup directions share one table. OperandList
 * keeps up to four pointers inline and uses a heap array beyond that. capacity_ alone tells which
 * union member is live, so storage and capacity_ must change together.
 */
#include "ir/ir.h"

#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace tw::ir {

namespace {

// Indexing by type number works because the list's numbers run from 0 without gaps, in list order.
constexpr std::array<std::string_view, kBaseTypeCount> kBaseTypeNames = {
#define TW_IR_TYPE_NAME(name, number) #name,
    TW_IR_BASE_TYPE_LIST(TW_IR_TYPE_NAME)
#undef TW_IR_TYPE_NAME
};

constexpr std::array<std::string_view, kOpcodeCount> kOpcodeNames = {
#define TW_IR_OPCODE_NAME(name) #name,
    TW_IR_OPCODE_LIST(TW_IR_OPCODE_NAME)
#undef TW_IR_OPCODE_NAME
};

constexpr std::string_view kUnknownName = "Unknown";
constexpr std::string_view kF32x4Name = "F32x4";

}  // namespace

LaneInfo GetLaneInfo(LaneKind lane_kind) {
    if (lane_kind == LaneKind::F32x4) {
        return LaneInfo{4, 32, Type::F32};
    }
    return LaneInfo{0, 0, Type::Void};
}

std::string TypeToString(Type type) {
    const auto base = static_cast<uint16_t>(type) & 0x00FFu;
    if (base >= kBaseTypeNames.size()) {
        return std::string(kUnknownName);
    }
    return std::string(kBaseTypeNames[base]);
}

// For kV128F32x4, 0x010C, the low byte 12 gives "V128" and the high byte 1 adds ":F32x4". A lane
// kind on another base type is not printed.
std::string TypeToStringFull(Type type) {
    std::string text = TypeToString(type);
    if (GetBaseType(type) == Type::V128) {
        const LaneKind lane_kind = GetLaneKind(type);
        if (lane_kind == LaneKind::F32x4) {
            text += ':';
            text += kF32x4Name;
        } else if (lane_kind != LaneKind::None) {
            text += ':';
            text += kUnknownName;
        }
    }
    return text;
}

std::string OpcodeToString(Opcode opcode) {
    const auto index = static_cast<uint16_t>(opcode);
    if (index >= kOpcodeNames.size()) {
        return std::string(kUnknownName);
    }
    return std::string(kOpcodeNames[index]);
}

Opcode StringToOpcode(std::string_view text) {
    for (std::size_t index = 0; index < kOpcodeNames.size(); ++index) {
        if (kOpcodeNames[index] == text) {
            return static_cast<Opcode>(index);
        }
    }
    throw std::runtime_error("unknown opcode: " + std::string(text));
}

Type StringToType(std::string_view text) {
    for (std::size_t index = 0; index < kBaseTypeNames.size(); ++index) {
        if (kBaseTypeNames[index] == text) {
            return static_cast<Type>(index);
        }
    }
    throw std::runtime_error("unknown type: " + std::string(text));
}

Type StringToTypeFull(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return StringToType(text);
    }
    // "V128:F32x4" splits at index 4, and base 0x000C with lane kind 1 becomes 0x010C.
    const Type base = StringToType(text.substr(0, colon));
    const std::string_view lanes = text.substr(colon + 1);
    if (lanes != kF32x4Name) {
        throw std::runtime_error("unknown lane kind: " + std::string(lanes));
    }
    return MakeType(base, LaneKind::F32x4);
}

// ---------------------------------------------------------------------------
// OperandList

OperandList::OperandList(std::initializer_list<Value*> operands) : OperandList() {
    // The delegated default constructor has already made a valid empty inline list, which reserve
    // needs. size_ is still 0, so growth copies nothing; it is set only once the pointers are in
    // place.
    reserve(operands.size());
    if (operands.size() != 0) {
        std::memcpy(data(), operands.begin(), operands.size() * sizeof(Value*));
    }
    size_ = static_cast<uint32_t>(operands.size());
}

OperandList::OperandList(const std::vector<Value*>& operands) : OperandList() {
    reserve(operands.size());
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!operands.empty()) {
        std::memcpy(data(), operands.data(), operands.size() * sizeof(Value*));
    }
    size_ = static_cast<uint32_t>(operands.size());
}

OperandList::OperandList(const OperandList& other) : OperandList() {
    reserve(other.size_);
    if (other.size_ != 0) {
        std::memcpy(data(), other.data(), other.size_ * sizeof(Value*));
    }
    size_ = other.size_;
}

OperandList::OperandList(OperandList&& other) noexcept : OperandList() {
    *this = std::move(other);
}

OperandList& OperandList::operator=(const OperandList& other) {
    if (this != &other) {
        // Copying first means a failed allocation throws before this list has changed.
        OperandList copy(other);
        *this = std::move(copy);
    }
    return *this;
}

OperandList& OperandList::operator=(OperandList&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    // The old heap array has to go before heap_ is overwritten. Once other's array is taken over,
    // other must be reset to inline and empty, or both destructors would delete it.
    release();
    size_ = other.size_;
    capacity_ = other.capacity_;
    if (other.is_inline()) {
        std::memcpy(inline_, other.inline_, sizeof(inline_));
    } else {
        heap_ = other.heap_;
    }
    other.size_ = 0;
    other.capacity_ = kInlineCapacity;
    std::memset(other.inline_, 0, sizeof(other.inline_));
    return *this;
}

OperandList& OperandList::operator=(std::initializer_list<Value*> operands) {
    OperandList copy(operands);
    *this = std::move(copy);
    return *this;
}

OperandList::~OperandList() { release(); }

void OperandList::release() {
    if (!is_inline()) {
        delete[] heap_;
        capacity_ = kInlineCapacity;
        std::memset(inline_, 0, sizeof(inline_));
    }
}

Value*& OperandList::at(size_type index) {
    if (index >= size_) {
        throw std::out_of_range("operand index out of range");
    }
    return data()[index];
}

Value* OperandList::at(size_type index) const {
    if (index >= size_) {
        throw std::out_of_range("operand index out of range");
    }
    return data()[index];
}

// count must exceed kInlineCapacity, since a heap list with capacity 4 would be taken for an
// inline one; reserve and push_back both ensure this.
void OperandList::grow_to(size_type count) {
    if (count > std::numeric_limits<uint32_t>::max()) {
        throw std::length_error("operand list too long");
    }
    Value** storage = new Value*[count];
    if (size_ != 0) {
        std::memcpy(storage, data(), size_ * sizeof(Value*));
    }
    if (!is_inline()) {
        delete[] heap_;
    }
    // heap_ shares its bytes with inline_, so this store must come after the old pointers have
    // been copied out.
    heap_ = storage;
    capacity_ = static_cast<uint32_t>(count);
}

void OperandList::reserve(size_type count) {
    if (count > capacity_) {
        grow_to(count);
    }
}

void OperandList::push_back(Value* operand) {
    if (size_ == capacity_) {
        // Capacity goes 4, 8, 16 and so on. operand was passed by value, so it stays usable even
        // if it was read from the array that growth frees.
        grow_to(static_cast<size_type>(capacity_) * 2);
    }
    data()[size_] = operand;
    ++size_;
}

void OperandList::resize(size_type count) {
    // A smaller count skips the fill loop and only lowers size_; the capacity stays.
    reserve(count);
    for (size_type index = size_; index < count; ++index) {
        data()[index] = nullptr;
    }
    size_ = static_cast<uint32_t>(count);
}

bool operator==(const OperandList& left, const OperandList& right) {
    if (left.size() != right.size()) {
        return false;
    }
    // Compares the pointers themselves, in order: two distinct constants with equal bits differ.
    return left.size() == 0 || std::memcmp(left.data(), right.data(), left.size() * sizeof(Value*)) == 0;
}

bool operator==(const OperandList& left, const std::vector<Value*>& right) {
    if (left.size() != right.size()) {
        return false;
    }
    return left.size() == 0 || std::memcmp(left.data(), right.data(), left.size() * sizeof(Value*)) == 0;
}

// ---------------------------------------------------------------------------
// Values

Value::~Value() = default;
Constant::~Constant() = default;
Instruction::~Instruction() = default;

}  // namespace tw::ir

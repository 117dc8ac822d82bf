/*
 * Writes a module as JSON text and rebuilds one from it. Writing walks the plain pointer lists and
 * appends to one string. Reading first parses the whole text into a JsonValue tree, then builds
 * each function in two passes: the first creates instructions and constants and records them by
 * id, the second turns operand ids into pointers. Instructions end up owned by their blocks, while
 * constants go into a process-wide map keyed by module address, filled by from_json and read by
 * FindJsonOwnedData.
 */
#include "ir/ir.h"
#include "common/text_append.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tw::ir {

namespace {

// ---------------------------------------------------------------------------
// Writing

using tw::common::append_decimal;

// "0x" and 16 lower-case hexadecimal digits.
void AppendHexWord(std::string& out, uint64_t word) {
    // Digits go from the top nibble down: index 0 shifts by 60, index 15 by 0, so 0x2A becomes
    // "0x000000000000002a". The buffer has no terminating zero, hence the append with an explicit
    // size.
    static constexpr char kHexDigits[] = "0123456789abcdef";
    char text[18];
    text[0] = '0';
    text[1] = 'x';
    for (int index = 0; index < 16; ++index) {
        text[2 + index] = kHexDigits[(word >> (60 - 4 * index)) & 0xFu];
    }
    out.append(text, sizeof(text));
}

void AppendOperand(std::string& out, const Value* operand) {
    out += "{\"id\": ";
    // A null operand (the builder accepts them) is written as id 0, which the
    // reader then rejects as unresolved.
    append_decimal(out, operand != nullptr ? operand->id : 0);
    out += ", ";
    // The cast of a null operand gives null, so it takes the instruction branch. An instruction
    // operand needs only its id, because its definition is written where its block lists it.
    const auto* constant = dynamic_cast<const Constant*>(operand);
    if (constant == nullptr) {
        out += "\"kind\": \"instruction\"";
        out += '}';
        return;
    }
    out += "\"kind\": \"constant\", ";
    out += "\"type\": \"";
    out += TypeToStringFull(constant->type);
    out += "\", ";
    // Scalars use one decimal number from value_lo alone. Vectors need both words, written as
    // hexadecimal strings that ParseVectorWord converts back.
    if (GetBaseType(constant->type) != Type::V128) {
        out += "\"value\": ";
        append_decimal(out, constant->value_lo);
    } else {
        out += "\"value_lo\": \"";
        AppendHexWord(out, constant->value_lo);
        out += "\", ";
        out += "\"value_hi\": \"";
        AppendHexWord(out, constant->value_hi);
        out += '"';
    }
    out += '}';
}

void AppendInstruction(std::string& out, const Instruction& instruction) {
    out += "\n            {";
    out += "\"id\": ";
    append_decimal(out, instruction.id);
    out += ", ";
    out += "\"opcode\": \"";
    out += OpcodeToString(instruction.opcode);
    out += "\", ";
    out += "\"type\": \"";
    out += TypeToStringFull(instruction.type);
    out += "\", ";
    out += "\"operands\": [";
    bool first = true;
    for (const Value* operand : instruction.operands) {
        if (!first) {
            out += ", ";
        }
        first = false;
        AppendOperand(out, operand);
    }
    out += "]}";
}

// ---------------------------------------------------------------------------
// Parsing

// Deeper documents are refused before the recursive parser could exhaust the
// stack; a module document nests nine levels.
constexpr int kMaxJsonDepth = 256;

// Tells which field of a JsonValue the parser filled.
enum class JsonKind : uint8_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

// Declared ahead because JsonValue and JsonMember contain each other; std::vector accepts the
// incomplete type as long as it is complete before the members are used.
struct JsonMember;

// One node of the parsed tree. Fields that do not belong to the node's kind keep their defaults,
// and the module readers take a field without testing kind: a quoted "5" used as an id reads as
// integer 0, and a number used as an opcode reads as empty text.
struct JsonValue {
    JsonKind kind = JsonKind::Null;
    bool bool_value = false;
    double number = 0.0;
    uint64_t integer = 0;
    bool is_integer = false;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;

    // The first member with this key; duplicates stay but are never found.
    const JsonValue* Find(std::string_view key) const;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

// Defined after JsonMember because the loop needs the complete type. A value that is not an object
// has no members, so the result is null.
const JsonValue* JsonValue::Find(std::string_view key) const {
    for (const JsonMember& member : members) {
        if (member.key == key) {
            return &member.value;
        }
    }
    return nullptr;
}

[[noreturn]] void ThrowUnexpectedEnd() { throw std::runtime_error("unexpected end of json"); }

// Accepts signs and exponent letters at any place in the run; judging the form is left to the
// conversions in ParseNumber.
bool IsNumberCharacter(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

// Recursive descent over one string with a single cursor, position_. Each parse method starts at
// the first character of its value and leaves the cursor just past the last. The text is held by
// reference, so it must outlive the parser.
class JsonParser {
public:
    explicit JsonParser(const std::string& text) : text_(text) {}

    void SkipWhitespace() {
        // isspace is undefined for negative values, which a plain char can give for bytes above
        // 0x7F, hence the cast.
        while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_]))) {
            ++position_;
        }
    }

    // depth is the number of arrays and objects already open around this value. Scalars do not add
    // to it, so only the two container cases pass depth + 1.
    JsonValue ParseValue(int depth) {
        SkipWhitespace();
        if (position_ >= text_.size()) {
            ThrowUnexpectedEnd();
        }
        const char c = text_[position_];
        switch (c) {
            case '"': {
                JsonValue value;
                value.kind = JsonKind::String;
                value.text = ParseString();
                return value;
            }
            case '[':
                return ParseArray(depth + 1);
            case '{':
                return ParseObject(depth + 1);
            case 't':
            case 'f':
                return ParseBool();
            case 'n':
                return ParseNull();
            default:
                // Any other character lands here, a stray letter or bracket included. ParseNumber
                // then takes an empty run, and std::stoull throws std::invalid_argument.
                return ParseNumber();
        }
    }

private:
    static void CheckDepth(int depth) {
        // With the top-level value parsed at depth 0, 256 nested containers are accepted and the
        // 257th throws before its contents are read.
        if (depth > kMaxJsonDepth) {
            throw std::runtime_error("json nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        }
    }

    char PeekOrThrow() const {
        if (position_ >= text_.size()) {
            ThrowUnexpectedEnd();
        }
        return text_[position_];
    }

    std::string ParseString() {
        if (PeekOrThrow() != '"') {
            throw std::runtime_error("expected '\"'");
        }
        ++position_;
        std::string result;
        while (true) {
            if (position_ >= text_.size()) {
                ThrowUnexpectedEnd();
            }
            // The cursor moves past the character at once, so on the closing quote it already
            // stands behind the string.
            const char c = text_[position_++];
            if (c == '"') {
                return result;
            }
            if (c != '\\') {
                result += c;
                continue;
            }
            if (position_ >= text_.size()) {
                ThrowUnexpectedEnd();
            }
            // Only the single-character escapes are decoded; anything else,
            // \u included, stands for the character after the backslash.
            const char escaped = text_[position_++];
            switch (escaped) {
                case 'b': result += '\b'; break;
                case 'f': result += '\f'; break;
                case 'n': result += '\n'; break;
                case 'r': result += '\r'; break;
                case 't': result += '\t'; break;
                default: result += escaped; break;
            }
        }
    }

    JsonValue ParseArray(int depth) {
        CheckDepth(depth);
        ++position_;  // '['
        JsonValue value;
        value.kind = JsonKind::Array;
        SkipWhitespace();
        // If the text ends right after the bracket, this test fails and ParseValue reports the
        // unexpected end.
        if (position_ < text_.size() && text_[position_] == ']') {
            ++position_;
            return value;
        }
        while (true) {
            value.items.push_back(ParseValue(depth));
            SkipWhitespace();
            const char c = PeekOrThrow();
            ++position_;
            if (c == ',') {
                // A comma must be followed by another value: in "[1,]" the next ParseValue meets
                // the bracket and fails in ParseNumber.
                continue;
            }
            if (c == ']') {
                return value;
            }
            throw std::runtime_error("expected ',' or ']' in json array");
        }
    }

    JsonValue ParseObject(int depth) {
        CheckDepth(depth);
        ++position_;  // '{'
        JsonValue value;
        value.kind = JsonKind::Object;
        SkipWhitespace();
        if (position_ < text_.size() && text_[position_] == '}') {
            ++position_;
            return value;
        }
        while (true) {
            SkipWhitespace();
            JsonMember member;
            // Keys must be quoted strings. After a trailing comma this call meets the closing
            // brace and throws.
            member.key = ParseString();
            SkipWhitespace();
            if (PeekOrThrow() != ':') {
                throw std::runtime_error("expected ':' in json object");
            }
            ++position_;
            member.value = ParseValue(depth);
            value.members.push_back(std::move(member));
            SkipWhitespace();
            const char c = PeekOrThrow();
            ++position_;
            if (c == ',') {
                continue;
            }
            if (c == '}') {
                return value;
            }
            throw std::runtime_error("expected ',' or '}' in json object");
        }
    }

    bool LiteralFollows(std::string_view literal) const {
        // compare clamps the length at the end of the text, so a cut-off "tru" is simply unequal
        // to "true".
        return text_.compare(position_, literal.size(), literal) == 0;
    }

    JsonValue ParseBool() {
        JsonValue value;
        value.kind = JsonKind::Bool;
        // Only the literal's own characters are matched. In "[truex]" the value is accepted and
        // the x then fails the array's separator check.
        if (LiteralFollows("true")) {
            value.bool_value = true;
            position_ += 4;
        } else if (LiteralFollows("false")) {
            position_ += 5;
        } else {
            throw std::runtime_error("invalid bool literal");
        }
        return value;
    }

    JsonValue ParseNull() {
        if (!LiteralFollows("null")) {
            throw std::runtime_error("invalid null literal");
        }
        position_ += 4;
        return JsonValue{};
    }

    // Takes an optional minus and the longest run of number characters; the
    // standard conversions then read their longest valid prefix of it.
    JsonValue ParseNumber() {
        const std::size_t start = position_;
        if (text_[position_] == '-') {
            ++position_;
        }
        while (position_ < text_.size() && IsNumberCharacter(text_[position_])) {
            ++position_;
        }
        const std::string taken = text_.substr(start, position_ - start);
        JsonValue value;
        value.kind = JsonKind::Number;
        // Without a dot or exponent the run is an integer. stoull throws std::out_of_range above
        // 64 bits and wraps a minus sign, so -1 reads as 18446744073709551615. With a dot or
        // exponent only number is set and integer stays 0.
        if (taken.find_first_of(".Ee") == std::string::npos) {
            // Integers never pass through a double, so every 64-bit value survives.
            value.integer = std::stoull(taken);
            value.is_integer = true;
        } else {
            value.number = std::stod(taken);
        }
        return value;
    }

    const std::string& text_;
    std::size_t position_ = 0;
};

// ---------------------------------------------------------------------------
// Reading a module

using FunctionDataList = std::vector<std::unique_ptr<FunctionData>>;

// Keeps the constants of modules read from JSON alive, keyed by module address.
std::unordered_map<const Module*, FunctionDataList>& OwnedRecords() {
    // Built on first use and shared by from_json and FindJsonOwnedData.
    static std::unordered_map<const Module*, FunctionDataList> s_owned;
    return s_owned;
}

// The returned reference points into the parsed tree and lasts as long as the tree does. A key
// that is present with the value null counts as found and reads as defaults.
const JsonValue& Require(const JsonValue& object, const char* key) {
    const JsonValue* member = object.Find(key);
    if (member == nullptr) {
        throw std::runtime_error(std::string("json key not found: ") + key);
    }
    return *member;
}

// Vector words are written as "0x..." strings; base 0 reads them back, and a
// string that does not convert reads as 0.
uint64_t ParseVectorWord(const JsonValue& value) { return std::strtoull(value.text.c_str(), nullptr, 0); }

// First pass over one instruction: creates it (operands still empty) and the
// constants among its operands that the function has not seen yet.
std::unique_ptr<Instruction> ReadInstruction(const JsonValue& element, FunctionData& data) {
    const uint64_t id = Require(element, "id").integer;
    const Opcode opcode = StringToOpcode(Require(element, "opcode").text);
    const Type type = StringToTypeFull(Require(element, "type").text);

    auto instruction = std::make_unique<Instruction>();
    instruction->id = id;
    instruction->opcode = opcode;
    instruction->type = type;
    // Registered before the operands are looked at, so a constant operand carrying this same id is
    // skipped and resolves to the instruction. If an id repeats among instructions, the later one
    // replaces the earlier in the lookup.
    data.by_id[id] = instruction.get();

    for (const JsonValue& operand : Require(element, "operands").items) {
        if (Require(operand, "kind").text != "constant") {
            continue;
        }
        const uint64_t constant_id = Require(operand, "id").integer;
        // A constant used by several instructions is written out at each use. The first occurrence
        // creates the object and later ones share it, whatever type or value they state.
        if (data.by_id.contains(constant_id)) {
            continue;
        }
        const Type constant_type = StringToTypeFull(Require(operand, "type").text);
        auto constant = std::make_unique<Constant>();
        constant->id = constant_id;
        constant->type = constant_type;
        if (GetBaseType(constant_type) != Type::V128) {
            constant->value_lo = Require(operand, "value").integer;
        } else {
            constant->value_lo = ParseVectorWord(Require(operand, "value_lo"));
            constant->value_hi = ParseVectorWord(Require(operand, "value_hi"));
        }
        data.constants.push_back(std::move(constant));
        // The local pointer is empty after the move, so the address comes from the list. Growth of
        // the list moves the unique_ptrs but not the constants, so by_id stays valid.
        data.by_id[constant_id] = data.constants.back().get();
    }
    return instruction;
}

// Second pass over one instruction: resolves its operands by id.
void ResolveOperands(const JsonValue& element, Instruction& instruction, const FunctionData& data) {
    const JsonValue& operands = Require(element, "operands");
    OperandList resolved;
    resolved.reserve(operands.items.size());
    for (const JsonValue& operand : operands.items) {
        const uint64_t id = Require(operand, "id").integer;
        const auto found = data.by_id.find(id);
        if (found == data.by_id.end()) {
            throw std::runtime_error("unresolved operand id: " + std::to_string(id));
        }
        resolved.push_back(found->second);
    }
    // Assigned only after every id was found, so a throw leaves the instruction's operand list as
    // it was.
    instruction.operands = std::move(resolved);
}

// Two passes are needed because an operand may name an instruction defined later: if instruction 2
// uses id 5 from a following block, 5 is not in by_id until the first pass is done. Ids are
// resolved within one function, each having its own FunctionData.
void ReadFunction(const JsonValue& element, Module& module, FunctionDataList& records) {
    auto owned_function = std::make_unique<Function>();
    Function& function = *owned_function;
    module.functions.push_back(owned_function.get());
    // Handing the function to the module before it is filled lets the module free the partial
    // result if a later step throws. The function reference stays valid because only the
    // unique_ptr moves.
    module.owned_functions.push_back(std::move(owned_function));
    function.guest_address = Require(element, "guest_address").integer;
    records.push_back(std::make_unique<FunctionData>());
    FunctionData& data = *records.back();

    const JsonValue& blocks = Require(element, "blocks");
    for (const JsonValue& block_element : blocks.items) {
        auto owned_block = std::make_unique<BasicBlock>();
        BasicBlock& block = *owned_block;
        function.blocks.push_back(owned_block.get());
        function.owned_blocks.push_back(std::move(owned_block));
        for (const JsonValue& instruction_element : Require(block_element, "instructions").items) {
            std::unique_ptr<Instruction> instruction = ReadInstruction(instruction_element, data);
            block.owned_instructions.push_back(std::move(instruction));
            block.instructions.push_back(block.owned_instructions.back().get());
        }
    }

    // The first pass appended one block per element and one instruction per entry, in order, so
    // the same indexes pair each JSON element with the object made from it.
    for (std::size_t block_index = 0; block_index < blocks.items.size(); ++block_index) {
        const JsonValue& instructions = Require(blocks.items[block_index], "instructions");
        BasicBlock& block = *function.blocks[block_index];
        for (std::size_t index = 0; index < instructions.items.size(); ++index) {
            ResolveOperands(instructions.items[index], *block.instructions[index], data);
        }
    }
}

}  // namespace

// Function, block and instruction entries must not be null, since they are dereferenced without a
// test; only operands may be.
std::string Module::to_json() const {
    std::string out;
    std::size_t instruction_count = 0;
    for (const Function* function : functions) {
        for (const BasicBlock* block : function->blocks) {
            instruction_count += block->instructions.size();
        }
    }
    // A size estimate that saves reallocations, not a limit: one function with 10 instructions
    // reserves 64 + 96 + 1600 = 1760 bytes.
    out.reserve(64 + functions.size() * 96 + instruction_count * 160);

    out += "{\n  \"functions\": [";
    bool first_function = true;
    for (const Function* function : functions) {
        if (!first_function) {
            out += ',';
        }
        first_function = false;
        out += "\n    {\n";
        out += "      \"guest_address\": ";
        append_decimal(out, function->guest_address);
        out += ",\n";
        out += "      \"blocks\": [";
        bool first_block = true;
        for (const BasicBlock* block : function->blocks) {
            if (!first_block) {
                out += ',';
            }
            first_block = false;
            out += "\n        {\n          \"instructions\": [";
            bool first_instruction = true;
            for (const Instruction* instruction : block->instructions) {
                if (!first_instruction) {
                    out += ',';
                }
                first_instruction = false;
                AppendInstruction(out, *instruction);
            }
            out += "\n          ]\n        }";
        }
        out += "\n      ]\n    }";
    }
    out += "\n  ]\n}";
    return out;
}

std::unique_ptr<Module> Module::from_json(const std::string& text) {
    JsonParser parser(text);
    parser.SkipWhitespace();
    const JsonValue root = parser.ParseValue(0);
    // Whatever follows the top-level value is ignored.

    auto module = std::make_unique<Module>();
    // A missing key, or a top-level value that is not an object, gives an empty module and stores
    // no record.
    const JsonValue* functions = root.Find("functions");
    if (functions == nullptr) {
        return module;
    }
    // Collected locally and stored only after all functions are read, so a throw on the way leaves
    // the shared map untouched and frees the constants made so far.
    FunctionDataList records;
    for (const JsonValue& element : functions->items) {
        ReadFunction(element, *module, records);
    }
    // Replaces (and destroys) the records of an earlier module at this address.
    OwnedRecords()[module.get()] = std::move(records);
    return module;
}

const std::vector<std::unique_ptr<FunctionData>>* FindJsonOwnedData(const Module* module) {
    auto& owned = OwnedRecords();
    const auto found = owned.find(module);
    // The pointer leads into the map's own element, which stays in place when other modules are
    // added; a later from_json storing under the same address replaces its contents.
    return found != owned.end() ? &found->second : nullptr;
}

}  // namespace tw::ir

/*
 * Checks the textual and numeric forms of the IR's types, lane kinds and opcodes, in both
 * directions where a reverse lookup exists. Types are handled as raw 16-bit values with the base
 * in the low byte and the lane kind in the high byte, so the tables can also hold combinations
 * that have no name. Two parameterized suites turn table rows into separate tests, while the
 * remaining tests loop over their own data or check directly. Printing falls back to "Unknown" for
 * values it can't name, whereas parsing throws, and the error tests compare the exact message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "ir/ir.h"

namespace tw::ir {
namespace {

// Lets the tables use bit patterns with no named constant, such as 0xFF0C, which the printing
// functions must still handle.
Type RawType(uint16_t bits) { return static_cast<Type>(bits); }

// Four upper-case hexadecimal digits, for test names.
std::string HexName(uint16_t bits) {
    // The shift runs 12, 8, 4, 0, so the highest digit comes first and leading zeros stay: 0x010C
    // gives "010C".
    std::string name;
    for (int shift = 12; shift >= 0; shift -= 4) name += "0123456789ABCDEF"[(bits >> shift) & 0xF];
    return name;
}

struct TypeTextCase {
    uint16_t bits;
    const char* base_text;
    // Expected result once the lane kind is included; it differs from base_text only for a V128
    // whose high byte is nonzero.
    const char* full_text;
};

class TypeTextTest : public ::testing::TestWithParam<TypeTextCase> {};

TEST_P(TypeTextTest, PrintsBaseAndFullNames) {
    const TypeTextCase& c = GetParam();
    EXPECT_EQ(TypeToString(RawType(c.bits)), c.base_text);
    EXPECT_EQ(TypeToStringFull(RawType(c.bits)), c.full_text);
}

// 0x000C is the last valid base and 0x000D the first beyond it. In 0x01FF the high byte holds a
// valid lane kind, yet the low byte 0xFF alone makes the result "Unknown". The generator derives
// test names from the bits, so each row needs distinct bits, because GoogleTest requires unique
// names made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    AllBaseTypesAndLaneKinds, TypeTextTest,
    ::testing::Values(TypeTextCase{0x0000, "Void", "Void"}, TypeTextCase{0x0001, "U8", "U8"},
                      TypeTextCase{0x0002, "U16", "U16"}, TypeTextCase{0x0003, "U32", "U32"},
                      TypeTextCase{0x0004, "U64", "U64"}, TypeTextCase{0x0005, "S8", "S8"},
                      TypeTextCase{0x0006, "S16", "S16"}, TypeTextCase{0x0007, "S32", "S32"},
                      TypeTextCase{0x0008, "S64", "S64"}, TypeTextCase{0x0009, "F32", "F32"},
                      TypeTextCase{0x000A, "F64", "F64"}, TypeTextCase{0x000B, "Ptr", "Ptr"},
                      TypeTextCase{0x000C, "V128", "V128"},
                      // Lane kinds 1 and 2 on a vector.
                      TypeTextCase{0x010C, "V128", "V128:F32x4"}, TypeTextCase{0x020C, "V128", "V128:Unknown"},
                      TypeTextCase{0xFF0C, "V128", "V128:Unknown"},
                      // The high byte is ignored for every other base.
                      TypeTextCase{0x0103, "U32", "U32"}, TypeTextCase{0x7F09, "F32", "F32"},
                      // Base values outside the table.
                      TypeTextCase{0x000D, "Unknown", "Unknown"}, TypeTextCase{0x01FF, "Unknown", "Unknown"}),
    [](const ::testing::TestParamInfo<TypeTextCase>& info) { return "bits_" + HexName(info.param.bits); });

// Pins the layout to numbers: lane kind 1 in the high byte and base 12 in the low byte give 1 *
// 256 + 12 = 268, or 0x010C. A bare V128 has a zero high byte, which reads back as LaneKind::None.
// The size checks matter because the tests cast these enums to and from integers of the same
// width.
TEST(TypeHelpers, ComposeAndSplitTheTwoBytes) {
    EXPECT_EQ(static_cast<uint16_t>(kV128F32x4), 0x010C);
    EXPECT_EQ(static_cast<uint16_t>(MakeType(Type::V128, LaneKind::F32x4)), 268);
    EXPECT_EQ(GetBaseType(kV128F32x4), Type::V128);
    EXPECT_EQ(GetLaneKind(kV128F32x4), LaneKind::F32x4);
    EXPECT_EQ(GetLaneKind(Type::V128), LaneKind::None);
    EXPECT_EQ(sizeof(Type), 2u);
    EXPECT_EQ(sizeof(LaneKind), 1u);
    EXPECT_EQ(sizeof(Opcode), 2u);
}

struct LaneInfoCase {
    // Kept as a raw number so that rows can hold kinds without a name, such as 2 and 255.
    uint8_t kind;
    uint32_t lane_count;
    uint32_t lane_bits;
    Type lane_type;
};

class LaneInfoTest : public ::testing::TestWithParam<LaneInfoCase> {};

TEST_P(LaneInfoTest, DescribesLanes) {
    const LaneInfoCase& c = GetParam();
    const LaneInfo info = GetLaneInfo(static_cast<LaneKind>(c.kind));
    EXPECT_EQ(info.lane_count, c.lane_count);
    EXPECT_EQ(info.lane_bits, c.lane_bits);
    EXPECT_EQ(info.lane_type, c.lane_type);
}

// Kind 1 describes four 32-bit F32 lanes, 128 bits in total. None and unnamed kinds share one
// answer: zero counts and a Void lane type.
INSTANTIATE_TEST_SUITE_P(KindsZeroOneTwoAndMax, LaneInfoTest,
                         ::testing::Values(LaneInfoCase{0, 0, 0, Type::Void}, LaneInfoCase{1, 4, 32, Type::F32},
                                           LaneInfoCase{2, 0, 0, Type::Void}, LaneInfoCase{255, 0, 0, Type::Void}),
                         [](const ::testing::TestParamInfo<LaneInfoCase>& info) {
                             // std::to_string promotes the uint8_t to an integer, so 255 becomes
                             // the digits "255" and not a single character.
                             return "kind_" + std::to_string(info.param.kind);
                         });

struct OpcodeNameCase {
    uint16_t value;
    const char* name;
};

// Values are written out instead of taken from the enum, so renumbering or reordering opcodes
// fails the test.
constexpr OpcodeNameCase kOpcodeNames[] = {
    {0, "Nop"},         {1, "Add"},         {2, "Sub"},        {3, "And"},           {4, "Or"},
    {5, "Xor"},         {6, "Not"},         {7, "Shl"},        {8, "Shr"},           {9, "Sar"},
    {10, "Mul"},        {11, "Div"},        {12, "Load"},      {13, "Store"},        {14, "Branch"},
    {15, "CondBranch"}, {16, "Return"},     {17, "Call"},      {18, "IndirectBranch"}, {19, "Cast"},
    {20, "Svc"},        {21, "Undefined"},  {22, "Mov"},       {23, "Compare"},      {24, "Convert"},
    {25, "Neg"},        {26, "Abs"},        {27, "Select"},    {28, "Sqrt"},         {29, "FrintN"},
    {30, "FrintP"},     {31, "FrintM"},     {32, "FrintZ"},    {33, "FrintA"},       {34, "Broadcast"},
    {35, "InsertLane"}, {36, "ExtractLane"},
};

TEST(OpcodeNames, EveryOpcodeHasItsNameBothWays) {
    // A new opcode that raises kOpcodeCount without a row here stops the test at once, before a
    // partial table could pass.
    ASSERT_EQ(std::size(kOpcodeNames), kOpcodeCount);
    for (const OpcodeNameCase& c : kOpcodeNames) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OpcodeToString(static_cast<Opcode>(c.value)), c.name);
        EXPECT_EQ(static_cast<uint16_t>(StringToOpcode(c.name)), c.value);
    }
}

TEST(OpcodeNames, ValuesOutsideTheTablePrintUnknown) {
    // 37 is the first value past the table, whose last entry is 36.
    for (uint16_t value : {uint16_t{37}, uint16_t{100}, uint16_t{0xFFFF}}) {
        EXPECT_EQ(OpcodeToString(static_cast<Opcode>(value)), "Unknown");
    }
}

TEST(TypeNames, BaseNamesReadBack) {
    // These values have a zero high byte, so the plain and the full parser must agree on them.
    for (uint16_t bits = 0; bits < kBaseTypeCount; ++bits) {
        const std::string name = TypeToString(RawType(bits));
        EXPECT_EQ(StringToType(name), RawType(bits)) << name;
        EXPECT_EQ(StringToTypeFull(name), RawType(bits)) << name;
    }
}

struct LookupCase {
    const char* label;
    std::string text;
    bool ok;
    uint16_t bits;          // expected result when ok
    std::string message;    // expected error otherwise
};

// Turns a throw into a comparable string. Only std::runtime_error and its subclasses are caught;
// another exception type, such as std::invalid_argument, escapes and fails the test. The marker
// returned when nothing is thrown matches none of the expected messages.
std::string ThrownMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "<no error>";
}

// The full parser splits at the first colon, so everything after it, further colons included, is
// the lane name quoted in the error. "U32:F32x4" yields base 3 with lane kind 1, 0x0103, although
// printing that value gives just "U32". A failing base is reported without its suffix, as "Vec"
// shows.
TEST(TypeNames, FullLookupTable) {
    const LookupCase cases[] = {
        {"vector with lanes", "V128:F32x4", true, 0x010C, ""},
        {"suffix accepted after any base", "U32:F32x4", true, 0x0103, ""},
        {"plain vector", "V128", true, 0x000C, ""},
        {"unknown lane name", "V128:F64x2", false, 0, "unknown lane kind: F64x2"},
        {"empty lane name", "V128:", false, 0, "unknown lane kind: "},
        {"second colon belongs to the lane part", "V128:F32x4:F32x4", false, 0, "unknown lane kind: F32x4:F32x4"},
        {"Unknown is not a lane name", "V128:Unknown", false, 0, "unknown lane kind: Unknown"},
        {"bad base before colon", "Vec:F32x4", false, 0, "unknown type: Vec"},
        {"empty base before colon", ":F32x4", false, 0, "unknown type: "},
        {"Unknown is not a type", "Unknown", false, 0, "unknown type: Unknown"},
        {"case matters", "u32", false, 0, "unknown type: u32"},
        {"empty text", "", false, 0, "unknown type: "},
        {"surrounding space", " U32", false, 0, "unknown type:  U32"},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.ok) {
            EXPECT_EQ(StringToTypeFull(c.text), RawType(c.bits));
        } else {
            EXPECT_EQ(ThrownMessage([&] { StringToTypeFull(c.text); }), c.message);
        }
    }
}

// The message quotes the whole text, because the plain parser treats the colon as part of the
// name.
TEST(TypeNames, PlainLookupRejectsLaneSuffix) {
    EXPECT_EQ(ThrownMessage([] { StringToType("V128:F32x4"); }), "unknown type: V128:F32x4");
}

// Matching is exact: case, a trailing space or an extra letter each cause a failure. "Unknown" is
// printed for unnamed values but can't be parsed back into an opcode.
TEST(OpcodeNames, LookupErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"add", "unknown opcode: add"},
        {"Unknown", "unknown opcode: Unknown"},
        {"", "unknown opcode: "},
        {"Add ", "unknown opcode: Add "},
        {"ExtractLanes", "unknown opcode: ExtractLanes"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(ThrownMessage([&] { StringToOpcode(text); }), message);
    }
}

}  // namespace
}  // namespace tw::ir

/*
 * Checks how CommandBufferParser cuts a byte buffer into commands of an 8-byte header plus
 * payload, which errors it leaves in last_error, and how its rule list matches a table held here.
 * Buffers come from CommandBufferBuilder, and tables of cases feed parameterised tests that
 * compare either the exact message or each command's fields. Whole-buffer parsing, parsing at one
 * offset and the per-opcode checks are each driven separately. The kThresholds table serves twice:
 * it generates the payload-size cases and acts as the reference for find_command_rule.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nvn/command_buffer.h"
#include "fixtures/command_buffer_fixture.h"

namespace gomra::nvn {
namespace {

using test::CommandBufferBuilder;
using test::kEndMarker;
using test::payload_of;
using test::zero_bytes;

// What one parsed command must look like. The payload is compared by length alone here; its bytes
// are compared in CopiesPayloadBytesExactly.
struct ExpectedCommand {
    uint32_t opcode;
    // The size field as stored in the header, so it counts the 8 header bytes: a 24-byte payload
    // gives 32.
    uint32_t size;
    // Normally size - 8, but an end marker with size 0 still has a payload of 0, so the two are
    // listed separately.
    size_t payload_size;
    // Position of the command's header, counted in bytes from the start of the buffer.
    uint64_t offset;
};

// One whole-buffer parse. The name also becomes part of the test's name, so it may hold only
// letters, digits and underscores and must be unique within its instantiation.
struct ParseCase {
    std::string name;
    std::vector<uint8_t> buffer;
    std::string error;  // empty: the parse succeeds with `commands`
    // In buffer order, the end marker included. Failing cases leave it empty, as the test returns
    // before reading it.
    std::vector<ExpectedCommand> commands;
};

// Lets GoogleTest print a failing parameter by its name.
std::ostream& operator<<(std::ostream& out, const ParseCase& parse_case) { return out << parse_case.name; }

// Opcode families with their minimum payload and the name their error carries.
struct Threshold {
    uint32_t opcode;
    // Counts payload bytes without the header, so 16 for opcode 256 means a size field of at least
    // 24.
    uint32_t minimum;
    const char* name;
};

// Keep one row per opcode and keep opcodes below 0x1000: the rule list test scans just that range,
// and with a repeated opcode it would compare against the last row.
constexpr Threshold kThresholds[] = {
    {256, 16, "DRAW_ARRAYS"},          {257, 16, "DRAW_ARRAYS"},
    {258, 20, "DRAW_ELEMENTS"},        {259, 20, "DRAW_ELEMENTS"},
    {272, 12, "DISPATCH"},             {273, 12, "DISPATCH"},
    {512, 20, "BIND_VERTEX_BUFFER"},   {513, 16, "BIND_INDEX_BUFFER"},
    {514, 16, "BIND_SHADER_RESOURCE"}, {515, 16, "BIND_SHADER_RESOURCE"},
    {516, 16, "BIND_SHADER_RESOURCE"}, {517, 16, "BIND_SHADER_RESOURCE"},
    {768, 24, "SET_VIEWPORT"},         {769, 16, "SET_SCISSOR"},
    {1280, 20, "COPY_BUFFER"},         {1281, 20, "COPY_BUFFER"},
    {1536, 8, "BARRIER"},
};

std::vector<ParseCase> framing_cases() {
    std::vector<ParseCase> cases;
    // Lengths 0 to 7 cannot hold a header. Here the message carries no offset, unlike the one
    // parse_command gives.
    for (size_t length = 0; length < 8; ++length) {
        cases.push_back({"buffer_of_" + std::to_string(length) + "_bytes", zero_bytes(length),
                         "Buffer too small for command header", {}});
    }
    // The end marker is itself returned as a command, not dropped.
    cases.push_back({"only_end_marker", CommandBufferBuilder().command(kEndMarker).bytes(), "",
                     {{kEndMarker, 8, 0, 0}}});
    cases.push_back({"end_marker_with_payload", CommandBufferBuilder().command(kEndMarker, zero_bytes(12)).bytes(), "",
                     {{kEndMarker, 20, 12, 0}}});
    // The end marker may carry any size, even one below the header: nothing follows it.
    cases.push_back({"end_marker_with_size_zero", CommandBufferBuilder().command_with_size(kEndMarker, 0).bytes(), "",
                     {{kEndMarker, 0, 0, 0}}});
    // Both trailing commands would fail if they were read: 256 lacks its 16 payload bytes and 9
    // claims 999 bytes. Success shows that parsing stops at the marker.
    cases.push_back({"commands_after_end_marker_not_parsed",
                     CommandBufferBuilder().command(7).command(kEndMarker).command(256).command_with_size(9, 999).bytes(),
                     "",
                     {{7, 8, 0, 0}, {kEndMarker, 8, 0, 8}}});
    cases.push_back({"unknown_opcode_without_payload", CommandBufferBuilder().command(7).bytes(), "", {{7, 8, 0, 0}}});
    // An opcode without a rule has no minimum, and sizes need not be multiples of four: 8 + 3
    // gives 11.
    cases.push_back({"unknown_opcode_with_odd_payload", CommandBufferBuilder().command(1282, zero_bytes(3)).bytes(), "",
                     {{1282, 11, 3, 0}}});
    // The commands end at 32 + 8 = 40, leaving 5 bytes, too few for a header. After a complete
    // command such a rest is ignored, while a buffer that short from the start is an error.
    cases.push_back({"five_stray_bytes_after_last_command",
                     CommandBufferBuilder().command(768, zero_bytes(24)).command(7).raw(zero_bytes(5)).bytes(),
                     "",
                     {{768, 32, 24, 0}, {7, 8, 0, 32}}});
    cases.push_back({"no_end_marker_exact_end",
                     CommandBufferBuilder().command(769, zero_bytes(16)).command(256, zero_bytes(16)).bytes(), "",
                     {{769, 24, 16, 0}, {256, 24, 16, 24}}});
    // The commands before it take 32 + 8 bytes, so the last one starts at 40. It claims 64 bytes
    // but only 16 are there.
    cases.push_back({"second_command_extends_beyond_buffer",
                     CommandBufferBuilder().command(768, zero_bytes(24)).command(9).command_with_size(7, 64, zero_bytes(8)).bytes(),
                     "Command extends beyond buffer at offset 40",
                     {}});
    cases.push_back({"size_field_of_all_ones", CommandBufferBuilder().command_with_size(7, 0xFFFFFFFFu).bytes(),
                     "Command extends beyond buffer at offset 0", {}});
    // Sizes below the header would overlap the next header or, with 0, never advance.
    cases.push_back({"size_zero_fails", CommandBufferBuilder().command_with_size(7, 0).bytes(),
                     "Command size 0 is smaller than the 8-byte header at offset 0", {}});
    // The 8 extra bytes make sure that enough data follows, so the size of 7 is the sole reason to
    // fail. The barrier before it takes 8 + 8 bytes, hence offset 16.
    cases.push_back({"size_seven_fails_naming_offset",
                     CommandBufferBuilder().command(1536, zero_bytes(8)).command_with_size(7, 7).raw(zero_bytes(8)).bytes(),
                     "Command size 7 is smaller than the 8-byte header at offset 16", {}});
    // The header size has to be checked before the payload minimum: 1 - 8 in unsigned 32-bit
    // arithmetic wraps to 4294967289, which would pass the minimum of 16.
    cases.push_back({"size_one_on_known_opcode",
                     CommandBufferBuilder().command_with_size(256, 1).bytes(),
                     "Command size 1 is smaller than the 8-byte header at offset 0", {}});
    // The viewport is one byte short of 24. The valid command before it is not handed back, since
    // a failed parse has no value at all.
    cases.push_back({"failure_drops_earlier_commands",
                     CommandBufferBuilder().command(7).command(768, zero_bytes(23)).bytes(),
                     "SET_VIEWPORT command too small", {}});
    return cases;
}

// Makes three cases for each row: exactly the minimum, one byte less, and no payload. For opcode
// 256 these are payloads of 16, 15 and 0 bytes. The opcode goes into the case name because several
// opcodes share an error name.
std::vector<ParseCase> threshold_cases() {
    std::vector<ParseCase> cases;
    for (const Threshold& threshold : kThresholds) {
        const std::string opcode = std::to_string(threshold.opcode);
        cases.push_back({"opcode_" + opcode + "_at_minimum",
                         CommandBufferBuilder().command(threshold.opcode, zero_bytes(threshold.minimum)).bytes(), "",
                         {{threshold.opcode, 8 + threshold.minimum, threshold.minimum, 0}}});
        // The smallest minimum is 8, so subtracting one cannot wrap below zero.
        cases.push_back({"opcode_" + opcode + "_one_byte_below",
                         CommandBufferBuilder().command(threshold.opcode, zero_bytes(threshold.minimum - 1)).bytes(),
                         std::string(threshold.name) + " command too small", {}});
        cases.push_back({"opcode_" + opcode + "_without_payload",
                         CommandBufferBuilder().command(threshold.opcode).bytes(),
                         std::string(threshold.name) + " command too small", {}});
    }
    return cases;
}

class ParseTest : public testing::TestWithParam<ParseCase> {};

// A non-empty error selects the failure branch, which compares the message in full, so rewording a
// parser message breaks these cases.
TEST_P(ParseTest, ResultOrMessage) {
    const ParseCase& parse_case = GetParam();
    CommandBufferParser parser;
    const auto commands = parser.parse(tw::common::span(parse_case.buffer.data(), parse_case.buffer.size()));
    if (!parse_case.error.empty()) {
        EXPECT_FALSE(commands.has_value());
        EXPECT_EQ(parser.last_error, parse_case.error);
        return;
    }
    // Must be an ASSERT: going on would dereference a result that holds no value.
    ASSERT_TRUE(commands.has_value()) << parser.last_error;
    EXPECT_EQ(parser.last_error, "");
    // Also an ASSERT, because the loop below indexes both lists with the same index.
    ASSERT_EQ(commands->size(), parse_case.commands.size());
    for (size_t index = 0; index < commands->size(); ++index) {
        const ParsedCommand& actual = (*commands)[index];
        const ExpectedCommand& expected = parse_case.commands[index];
        EXPECT_EQ(actual.opcode, expected.opcode) << "command " << index;
        EXPECT_EQ(actual.size, expected.size) << "command " << index;
        EXPECT_EQ(actual.data.size(), expected.payload_size) << "command " << index;
        EXPECT_EQ(actual.offset, expected.offset) << "command " << index;
    }
}

std::string case_name(const testing::TestParamInfo<ParseCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Framing, ParseTest, testing::ValuesIn(framing_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(PayloadMinimum, ParseTest, testing::ValuesIn(threshold_cases()), case_name);

TEST(CommandBufferParser, CopiesPayloadBytesExactly) {
    // Seven 32-bit values make 28 bytes, four more than a viewport needs, so the test also shows
    // that bytes past the minimum are kept.
    const std::vector<uint8_t> payload = payload_of(1.5f, -2.0f, 640.0f, 480.0f, 0.0f, 1.0f, 0xDEADBEEFu);
    // The bytes are copied out by value. bytes() returns a reference into the temporary builder,
    // so binding it with auto& would dangle after this statement.
    const auto bytes = CommandBufferBuilder().command(7, {0xAA}).command(768, payload).bytes();
    CommandBufferParser parser;
    const auto commands = parser.parse(tw::common::span(bytes.data(), bytes.size()));
    ASSERT_TRUE(commands.has_value()) << parser.last_error;
    ASSERT_EQ(commands->size(), 2u);
    EXPECT_EQ((*commands)[0].data, std::vector<uint8_t>{0xAA});
    EXPECT_EQ((*commands)[1].data, payload);
    EXPECT_EQ((*commands)[1].offset, 9u);  // commands are not aligned
}

// One parse_command call at a given offset. The opcode is compared on success only, so error rows
// put 0 there.
struct CommandAtCase {
    std::string name;
    uint64_t offset;
    std::string error;
    uint32_t opcode;
};

std::ostream& operator<<(std::ostream& out, const CommandAtCase& command_case) { return out << command_case.name; }

class ParseCommandTest : public testing::TestWithParam<CommandAtCase> {};

TEST_P(ParseCommandTest, AtOffset) {
    // Bytes: an unknown command at 0 (size 8), a scissor at 8 (size 24), 4 stray bytes.
    const auto bytes = CommandBufferBuilder().command(7).command(769, zero_bytes(16)).raw(zero_bytes(4)).bytes();
    // The buffer is 8 + 24 + 4 = 36 bytes long, which makes 36 the first offset past its end.
    const CommandAtCase& command_case = GetParam();
    CommandBufferParser parser;
    const auto command = parser.parse_command(tw::common::span(bytes.data(), bytes.size()), command_case.offset);
    if (!command_case.error.empty()) {
        EXPECT_FALSE(command.has_value());
        EXPECT_EQ(parser.last_error, command_case.error);
        return;
    }
    ASSERT_TRUE(command.has_value()) << parser.last_error;
    EXPECT_EQ(command->opcode, command_case.opcode);
    EXPECT_EQ(command->offset, command_case.offset);
}

// The offsets cover both commands, a rest of 4 bytes, the exact end and beyond. The last one is
// 2^64 - 4: adding the 8 header bytes in 64 bits wraps to 4, which would look as if it lay inside
// the buffer, yet the header must be reported as missing.
INSTANTIATE_TEST_SUITE_P(
    Offsets, ParseCommandTest,
    testing::Values(CommandAtCase{"first", 0, "", 7}, CommandAtCase{"second", 8, "", 769},
                    CommandAtCase{"stray_bytes", 32, "Buffer too small for command header at offset 32", 0},
                    CommandAtCase{"end_of_buffer", 36, "Buffer too small for command header at offset 36", 0},
                    CommandAtCase{"past_end", 1000, "Buffer too small for command header at offset 1000", 0},
                    CommandAtCase{"offset_near_overflow", std::numeric_limits<uint64_t>::max() - 3,
                                  "Buffer too small for command header at offset 18446744073709551612", 0}),
    [](const testing::TestParamInfo<CommandAtCase>& info) { return info.param.name; });

// Uses one parser for a failing and then a successful parse, since a message left from the first
// would make the second look failed.
TEST(CommandBufferParser, LastErrorClearedByNextParse) {
    CommandBufferParser parser;
    const std::vector<uint8_t> short_buffer = zero_bytes(3);
    EXPECT_FALSE(parser.parse(tw::common::span(short_buffer.data(), short_buffer.size())).has_value());
    EXPECT_FALSE(parser.last_error.empty());
    const auto bytes = CommandBufferBuilder().command(kEndMarker).bytes();
    EXPECT_TRUE(parser.parse(tw::common::span(bytes.data(), bytes.size())).has_value());
    EXPECT_EQ(parser.last_error, "");
}

// The one list of rules that parser, replay stage and runtime layouts share
// holds exactly the specified opcodes, with their minimums and names.
TEST(CommandRules, ListHoldsExactlyTheSpecifiedOpcodes) {
    // Walks listed and unlisted opcodes alike, so an extra rule in this range is caught as well as
    // a missing one.
    for (uint32_t opcode = 0; opcode < 0x1000; ++opcode) {
        const Threshold* expected = nullptr;
        for (const Threshold& threshold : kThresholds) {
            if (threshold.opcode == opcode) expected = &threshold;
        }
        const CommandRule* rule = find_command_rule(opcode);
        // After this line the two pointers are both null or both set, so the check of rule alone
        // also covers the use of expected below.
        ASSERT_EQ(rule != nullptr, expected != nullptr) << opcode;
        if (!rule) continue;
        EXPECT_EQ(rule->minimum_payload, expected->minimum) << opcode;
        EXPECT_STREQ(rule->name, expected->name) << opcode;
        // Compares addresses, not contents: looking a rule up by its kind must lead back to the
        // same object.
        EXPECT_EQ(&command_rule(rule->kind), rule) << opcode;
    }
    EXPECT_EQ(find_command_rule(kEndOfBufferOpcode), nullptr);
    EXPECT_EQ(kOpcodeDrawArrays, 256u);
    EXPECT_EQ(kOpcodeSetViewport, 768u);
    EXPECT_EQ(kOpcodeSetScissor, 769u);
}

using Check = bool (CommandBufferParser::*)(const uint8_t*, uint32_t, ParsedCommand&);

// One per-opcode check, called through a member pointer. The minimum is written out again here
// rather than taken from kThresholds.
struct CheckCase {
    const char* name;
    Check check;
    uint32_t minimum;
    const char* message;
};

TEST(CommandBufferParser, PerOpcodeChecksAtThresholdLeaveCommandAlone) {
    const CheckCase cases[] = {
        {"draw_arrays", &CommandBufferParser::parse_draw_arrays, 16, "DRAW_ARRAYS command too small"},
        {"draw_elements", &CommandBufferParser::parse_draw_elements, 20, "DRAW_ELEMENTS command too small"},
        {"dispatch", &CommandBufferParser::parse_dispatch, 12, "DISPATCH command too small"},
        {"bind_vertex_buffer", &CommandBufferParser::parse_bind_vertex_buffer, 20, "BIND_VERTEX_BUFFER command too small"},
        {"bind_index_buffer", &CommandBufferParser::parse_bind_index_buffer, 16, "BIND_INDEX_BUFFER command too small"},
        {"bind_shader_resource", &CommandBufferParser::parse_bind_shader_resource, 16,
         "BIND_SHADER_RESOURCE command too small"},
        {"set_viewport", &CommandBufferParser::parse_set_viewport, 24, "SET_VIEWPORT command too small"},
        {"set_scissor", &CommandBufferParser::parse_set_scissor, 16, "SET_SCISSOR command too small"},
        {"barrier", &CommandBufferParser::parse_barrier, 8, "BARRIER command too small"},
        {"copy_buffer", &CommandBufferParser::parse_copy_buffer, 20, "COPY_BUFFER command too small"},
    };
    // Larger than the biggest minimum, 24, so the stated sizes stay within real storage. Just the
    // size argument changes between the passing and failing call.
    const std::vector<uint8_t> payload = zero_bytes(32);
    for (const CheckCase& check_case : cases) {
        SCOPED_TRACE(check_case.name);
        // A new parser for each row keeps the previous row's message from reaching the empty
        // last_error check.
        CommandBufferParser parser;
        // Arbitrary marker values that do not fit together, such as size 99 with three bytes of
        // data, so that a check writing to the command would show up below.
        ParsedCommand command{42, 99, {1, 2, 3}, 5};
        EXPECT_TRUE((parser.*check_case.check)(payload.data(), check_case.minimum, command));
        EXPECT_EQ(parser.last_error, "");
        EXPECT_FALSE((parser.*check_case.check)(payload.data(), check_case.minimum - 1, command));
        EXPECT_EQ(parser.last_error, check_case.message);
        EXPECT_EQ(command.opcode, 42u);
        EXPECT_EQ(command.size, 99u);
        // The extra parentheses keep the commas in the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(command.data, (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(command.offset, 5u);
    }
    CommandBufferParser parser;
    ParsedCommand command;
    // This check has no minimum: it accepts a null pointer with size 0, which is why it stands
    // outside the table.
    EXPECT_TRUE(parser.parse_copy_texture(nullptr, 0, command));
    EXPECT_EQ(parser.last_error, "");
}

}  // namespace
}  // namespace gomra::nvn

#include <gtest/gtest.h>

#include "a64/emit.h"
#include "a64/instruction_table.h"

namespace tw::a64 {
namespace {

// Every row must win its own canonical word (its value with all free bits
// clear) unless an earlier, more specific row is meant to take it.
TEST(DecodeTable, EveryRowDecodesItsOwnValue) {
    for (const TableRow& row : table_rows()) {
        EXPECT_EQ(decode(row.value), row.op) << row.name;
    }
}

TEST(DecodeTable, AllZeroWordIsUndefined) {
    EXPECT_EQ(decode(0x00000000u), Op::undefined);
    EXPECT_FALSE(is_defined(0x00000000u));
}

struct FlowCase {
    const char* assembly;
    uint32_t word;
    FlowKind kind;
    uint64_t target;
};

// Words from llvm-mc at pc 0x1000.
const FlowCase kFlowCases[] = {
    {"b #0x40", 0x14000010, FlowKind::branch, 0x1040},
    {"bl #-0x8", 0x97fffffe, FlowKind::call, 0xff8},
    {"b.ne #0x8", 0x54000041, FlowKind::branch, 0x1008},
    {"cbz x3, #0x10", 0xb4000083, FlowKind::branch, 0x1010},
    {"tbnz w1, #3, #0x8", 0x37180041, FlowKind::branch, 0x1008},
    {"ret", 0xd65f03c0, FlowKind::ret, 0},
    {"blr x8", 0xd63f0100, FlowKind::call_register, 0},
    {"retaa", 0xd65f0bff, FlowKind::ret, 0},
};

TEST(BranchFlow, KindAndTarget) {
    for (const FlowCase& c : kFlowCases) {
        std::string code;
        Flow flow;
        ASSERT_TRUE(emit_instruction(c.word, 0x1000, code, flow)) << c.assembly;
        EXPECT_EQ(flow.kind, c.kind) << c.assembly;
        if (c.kind == FlowKind::branch || c.kind == FlowKind::call) {
            EXPECT_EQ(flow.target, c.target) << c.assembly;
        }
    }
}

}  // namespace
}  // namespace tw::a64

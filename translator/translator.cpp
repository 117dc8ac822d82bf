#include "translator/translator.h"

#include <array>
#include <charconv>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "translator/decoder.h"
#include "common/little_endian.h"

namespace tw::translator {

namespace {

using ir::Opcode;

// Words between two progress reports: frequent enough for a smooth display,
// rare enough to cost nothing measurable.
constexpr uint64_t kProgressStride = 16384;

// First match wins: a word is decoded by the first row whose masked bits equal
// the row's value, and a handler that rejects the word does not hand it on.
// Rows 39-40 (CMP) precede the SUBS rows 41-42 they overlap.
constexpr std::array<DecodeEntry, 83> kDecodeTable = {{
    {0xFFFFFFFF, 0xD503201F, Opcode::Nop, DecodeNop},                         // 0  NOP
    {0xFFFFFC1F, 0xD65F0000, Opcode::Return, DecodeRet},                      // 1  RET Xn
    {0xFFFFFC00, 0x1E204000, Opcode::Mov, DecodeFmovReg},                     // 2  FMOV Sd, Sn
    {0xFFFFFC00, 0x1E604000, Opcode::Mov, DecodeFmovRegD},                    // 3  FMOV Dd, Dn
    {0xFFFFFC00, 0x1E20C000, Opcode::Abs, DecodeFAbs},                        // 4  FABS Sd, Sn
    {0xFFFFFC00, 0x1E60C000, Opcode::Abs, DecodeFAbs},                        // 5  FABS Dd, Dn
    {0xFFFFFC00, 0x1E214000, Opcode::Neg, DecodeFNeg},                        // 6  FNEG Sd, Sn
    {0xFFFFFC00, 0x1E614000, Opcode::Neg, DecodeFNeg},                        // 7  FNEG Dd, Dn
    {0xFFE00C00, 0x1E200C00, Opcode::Select, DecodeFCsel},                    // 8  FCSEL S
    {0xFFE00C00, 0x1E600C00, Opcode::Select, DecodeFCsel},                    // 9  FCSEL D
    {0xFFFFFC00, 0x1E22C000, Opcode::Convert, DecodeFcvtSToD},                // 10 FCVT Dd, Sn
    {0xFFFFFC00, 0x1E624000, Opcode::Convert, DecodeFcvtDToS},                // 11 FCVT Sd, Dn
    {0xFFFFFC00, 0x1E21C000, Opcode::Sqrt, DecodeFSqrt},                      // 12 FSQRT S
    {0xFFFFFC00, 0x1E61C000, Opcode::Sqrt, DecodeFSqrt},                      // 13 FSQRT D
    {0xFFFFFC00, 0x1E244000, Opcode::FrintN, DecodeFrint<Opcode::FrintN>},    // 14 FRINTN S
    {0xFFFFFC00, 0x1E644000, Opcode::FrintN, DecodeFrint<Opcode::FrintN>},    // 15 FRINTN D
    {0xFFFFFC00, 0x1E24C000, Opcode::FrintP, DecodeFrint<Opcode::FrintP>},    // 16 FRINTP S
    {0xFFFFFC00, 0x1E64C000, Opcode::FrintP, DecodeFrint<Opcode::FrintP>},    // 17 FRINTP D
    {0xFFFFFC00, 0x1E254000, Opcode::FrintM, DecodeFrint<Opcode::FrintM>},    // 18 FRINTM S
    {0xFFFFFC00, 0x1E654000, Opcode::FrintM, DecodeFrint<Opcode::FrintM>},    // 19 FRINTM D
    {0xFFFFFC00, 0x1E25C000, Opcode::FrintZ, DecodeFrint<Opcode::FrintZ>},    // 20 FRINTZ S
    {0xFFFFFC00, 0x1E65C000, Opcode::FrintZ, DecodeFrint<Opcode::FrintZ>},    // 21 FRINTZ D
    {0xFFFFFC00, 0x1E264000, Opcode::FrintA, DecodeFrint<Opcode::FrintA>},    // 22 FRINTA S
    {0xFFFFFC00, 0x1E664000, Opcode::FrintA, DecodeFrint<Opcode::FrintA>},    // 23 FRINTA D
    {0xFFE01FE0, 0x1E201000, Opcode::Mov, DecodeFmovImm},                     // 24 FMOV Sd, #imm
    {0xFFE0FC00, 0x1E202800, Opcode::Add, DecodeFaddS},                       // 25 FADD S
    {0xFFE0FC00, 0x1E203800, Opcode::Sub, DecodeFsubS},                       // 26 FSUB S
    {0xFFE0FC00, 0x1E200800, Opcode::Mul, DecodeFmulS},                       // 27 FMUL S
    {0xFFE0FC00, 0x1E602800, Opcode::Add, DecodeFaddD},                       // 28 FADD D
    {0xFFE0FC00, 0x1E603800, Opcode::Sub, DecodeFsubD},                       // 29 FSUB D
    {0xFFE0FC00, 0x1E600800, Opcode::Mul, DecodeFmulD},                       // 30 FMUL D
    {0xFFE0FC00, 0x1E601800, Opcode::Div, DecodeFdivD},                       // 31 FDIV D
    {0xFFF8FC00, 0x4F00F400, Opcode::Mov, DecodeMovi4S},                      // 32 FMOV Vd.4S, #imm
    {0xFFE7FF00, 0x4E040400, Opcode::Broadcast, DecodeFdup4S},                // 33 DUP Vd.4S, Vn.S[i]
    {0xFFE7FC00, 0x6E040400, Opcode::InsertLane, DecodeInsS},                 // 34 INS Vd.S[i], Vn.S[0]
    {0xFFE7FC00, 0x0E043C00, Opcode::ExtractLane, DecodeUmovS},               // 35 UMOV Wd, Vn.S[i]
    {0xFFE0FC00, 0x4E20D400, Opcode::Add, DecodeFadd4S},                      // 36 FADD 4S
    {0xFFE0FC00, 0x1E202000, Opcode::Compare, DecodeFCmp},                    // 37 FCMP(E) S
    {0xFFE0FC00, 0x1E602000, Opcode::Compare, DecodeFCmp},                    // 38 FCMP(E) D
    {0xFFE0FC1F, 0xEB00001F, Opcode::Compare, DecodeCmpReg},                  // 39 CMP Xn, Xm
    {0xFFE0FC1F, 0x6B00001F, Opcode::Compare, DecodeCmpReg},                  // 40 CMP Wn, Wm
    {0xFFE0FC00, 0xEB000000, Opcode::Sub, DecodeSubsReg},                     // 41 SUBS X
    {0xFFE0FC00, 0x6B000000, Opcode::Sub, DecodeSubsReg},                     // 42 SUBS W
    {0xFFC00000, 0xBD400000, Opcode::Load, DecodeLdrS},                       // 43 LDR St
    {0xFFC00000, 0xBD000000, Opcode::Store, DecodeStrS},                      // 44 STR St
    {0xFFC00000, 0xFD400000, Opcode::Load, DecodeLdrD},                       // 45 LDR Dt
    {0xFFC00000, 0xFD000000, Opcode::Store, DecodeStrD},                      // 46 STR Dt
    {0xFFFFFC00, 0x9E780000, Opcode::Convert, DecodeFcvtzs},                  // 47 FCVTZS Xd, Dn
    {0xFFFFFC00, 0x1E780000, Opcode::Convert, DecodeFcvtzs},                  // 48 FCVTZS Wd, Dn
    {0xFFFFFC00, 0x9E220000, Opcode::Convert, DecodeScvtf},                   // 49 SCVTF Sd, Xn
    {0xFFFFFC00, 0x1E220000, Opcode::Convert, DecodeScvtf},                   // 50 SCVTF Sd, Wn
    {0xFFFFFC00, 0x9E790000, Opcode::Convert, DecodeFcvtzs},                  // 51 FCVTZU Xd, Dn
    {0xFFFFFC00, 0x1E790000, Opcode::Convert, DecodeFcvtzs},                  // 52 FCVTZU Wd, Dn
    {0xFFFFFC00, 0x9E230000, Opcode::Convert, DecodeScvtf},                   // 53 UCVTF Sd, Xn
    {0xFFFFFC00, 0x1E230000, Opcode::Convert, DecodeScvtf},                   // 54 UCVTF Sd, Wn
    {0xFFE0001F, 0xD4000001, Opcode::Svc, DecodeSvc},                         // 55 SVC #imm16
    // The pair rows take only the signed-offset form: pre- and post-index
    // forms write back or address differently, which the pair handlers do not
    // model, so those stay Undefined rather than silently wrong.
    {0xFFC00000, 0xA9400000, Opcode::Load, DecodeLdp},                        // 56 LDP Xt, Xt2, [Xn, #imm]
    {0xFFC00000, 0xA9000000, Opcode::Store, DecodeStp},                       // 57 STP Xt, Xt2, [Xn, #imm]
    {0xFF000010, 0x54000000, Opcode::CondBranch, DecodeBCond},                // 58 B.cond
    {0x7FE08000, 0x1B000000, Opcode::Mul, DecodeMadd},                        // 59 MADD
    {0x7FE08000, 0x1B008000, Opcode::Mul, DecodeMsub},                        // 60 MSUB
    {0x3FC00000, 0x38400000, Opcode::Load, DecodeLdrReg},                     // 61 loads, bits 29:22 = 11100001
    {0x3FC00000, 0x38000000, Opcode::Store, DecodeStrReg},                    // 62 stores, bits 29:22 = 11100000
    {0x3FC00000, 0x39400000, Opcode::Load, DecodeLdr},                        // 63 LDR (unsigned offset)
    {0x3FC00000, 0x39000000, Opcode::Store, DecodeStr},                       // 64 STR (unsigned offset)
    {0xFC000000, 0x14000000, Opcode::Branch, DecodeB},                        // 65 B
    {0xFC000000, 0x94000000, Opcode::Call, DecodeBl},                         // 66 BL
    {0x7F000000, 0x34000000, Opcode::CondBranch, DecodeCbz},                  // 67 CBZ
    {0x7F000000, 0x35000000, Opcode::CondBranch, DecodeCbnz},                 // 68 CBNZ
    {0x7F800000, 0x72800000, Opcode::And, DecodeMovk},                        // 69 MOVK
    {0x7F800000, 0x11000000, Opcode::Add, DecodeAddImm},                      // 70 ADD (immediate)
    {0x7F800000, 0x51000000, Opcode::Sub, DecodeSubImm},                      // 71 SUB (immediate)
    {0x7F800000, 0x52800000, Opcode::Add, DecodeMovz},                        // 72 MOVZ
    {0x7F800000, 0x12800000, Opcode::Not, DecodeMovn},                        // 73 MOVN
    {0x7F800000, 0x71000000, Opcode::Sub, DecodeCmpImm},                      // 74 SUBS/CMP (immediate)
    {0x7F800000, 0x53000000, Opcode::Shl, DecodeUbfm},                        // 75 UBFM
    {0x7F800000, 0x13000000, Opcode::Sar, DecodeSbfm},                        // 76 SBFM
    {0x9F000000, 0x90000000, Opcode::Add, DecodeAdrp},                        // 77 ADRP
    {0x7F200000, 0x0B000000, Opcode::Add, DecodeAddReg},                      // 78 ADD (shifted register)
    {0x7F200000, 0x4B000000, Opcode::Sub, DecodeSubReg},                      // 79 SUB (shifted register)
    {0x7F200000, 0x0A000000, Opcode::And, DecodeAnd},                         // 80 AND (shifted register)
    {0x7F200000, 0x2A000000, Opcode::Or, DecodeOrr},                          // 81 ORR (shifted register)
    {0x7F200000, 0x4A000000, Opcode::Xor, DecodeEor},                         // 82 EOR (shifted register)
}};

ir::Constant* Interned(ConstantCache& cache, ir::Constant*& slot, uint64_t value, ir::Type type) {
    if (slot == nullptr) {
        slot = cache.builder->CreateConstant(value, type);
    }
    return slot;
}

using tw::common::read_u32_le;

std::string UnimplementedMessage(uint32_t word) {
    char digits[8];
    for (int index = 7; index >= 0; --index) {
        digits[index] = "0123456789abcdef"[word & 0xF];
        word >>= 4;
    }
    std::string message = "unimplemented opcode: 0x";
    message.append(digits, sizeof digits);
    return message;
}

// Rewrites one branch target from a guest address into the position of the
// target word's first instruction. Targets outside the code have no position:
// they keep their guest address in a U32-typed constant (see translator.h).
ir::Constant* FixedTarget(ir::IRBuilder& builder, const std::vector<uint64_t>& instruction_index,
                          uint64_t base_address, uint64_t target) {
    // Unsigned wrap-around sends targets below the base out of range too.
    const uint64_t byte_offset = target - base_address;
    const uint64_t word = byte_offset / 4;
    if (byte_offset % 4 == 0 && word < instruction_index.size()) {
        return builder.CreateConstant(instruction_index[word], ir::Type::U64);
    }
    return builder.CreateConstant(target, ir::Type::U32);
}

// Before this pass a U64 target is still the guest address the decoder read,
// which the IR's branch classification sees as a position.
void FixBranchTargets(ir::IRBuilder& builder, ir::BasicBlock& block,
                      const std::vector<uint64_t>& instruction_index, uint64_t base_address) {
    for (ir::Instruction* instruction : block.instructions) {
        const ir::BranchShape shape = ir::ClassifyBranch(*instruction);
        if (shape.form != ir::BranchForm::Instruction) continue;
        ir::Value*& target_operand = instruction->operands[shape.target_operand];
        const ir::Constant* target = ir::CastToConstant(target_operand);
        if (target != nullptr) {
            target_operand = FixedTarget(builder, instruction_index, base_address, target->value_lo);
        }
    }
}

}  // namespace

ir::Constant* X(ConstantCache& cache, uint32_t r) { return Interned(cache, cache.x_regs[r & 31], r & 31, ir::Type::U64); }
ir::Constant* S(ConstantCache& cache, uint32_t r) { return Interned(cache, cache.s_regs[r & 31], r & 31, ir::Type::F32); }
ir::Constant* D(ConstantCache& cache, uint32_t r) { return Interned(cache, cache.d_regs[r & 31], r & 31, ir::Type::F64); }
ir::Constant* V(ConstantCache& cache, uint32_t r) { return Interned(cache, cache.q_regs[r & 31], r & 31, ir::kV128F32x4); }

ir::Constant* I(ConstantCache& cache, uint64_t value) {
    if (value < 16) {
        return Interned(cache, cache.small_imms[value], value, ir::Type::U32);
    }
    return cache.builder->CreateConstant(value, ir::Type::U32);
}

ir::Constant* Q(ConstantCache& cache, uint64_t value) { return cache.builder->CreateConstant(value, ir::Type::U64); }

std::span<const DecodeEntry> DecodeTableRows() { return kDecodeTable; }

namespace {

// The decode table's rows grouped by the word's top bits: bucket b lists, in
// table order, every row that some word with top bits b can match. Matching a
// word then tests only its bucket's rows, and since a word matches no row
// outside its bucket, the first match is the same row the full scan finds.
constexpr unsigned kBucketShift = 21;
constexpr size_t kBucketCount = size_t{1} << (32 - kBucketShift);

constexpr bool RowFitsBucket(const DecodeEntry& row, size_t bucket) {
    const uint32_t top_mask = row.mask >> kBucketShift;
    return (static_cast<uint32_t>(bucket) & top_mask) == ((row.value >> kBucketShift) & top_mask);
}

constexpr size_t CountBucketRows() {
    size_t count = 0;
    for (size_t bucket = 0; bucket < kBucketCount; ++bucket) {
        for (const DecodeEntry& row : kDecodeTable) {
            if (RowFitsBucket(row, bucket)) ++count;
        }
    }
    return count;
}

struct DecodeBuckets {
    std::array<uint16_t, kBucketCount + 1> first{};  // bucket b: rows[first[b], first[b + 1])
    std::array<uint8_t, CountBucketRows()> rows{};
};

constexpr DecodeBuckets MakeDecodeBuckets() {
    static_assert(kDecodeTable.size() <= 255 && CountBucketRows() <= 65535);
    DecodeBuckets buckets;
    size_t next = 0;
    for (size_t bucket = 0; bucket < kBucketCount; ++bucket) {
        buckets.first[bucket] = static_cast<uint16_t>(next);
        for (size_t row = 0; row < kDecodeTable.size(); ++row) {
            if (RowFitsBucket(kDecodeTable[row], bucket)) buckets.rows[next++] = static_cast<uint8_t>(row);
        }
    }
    buckets.first[kBucketCount] = static_cast<uint16_t>(next);
    return buckets;
}

constexpr DecodeBuckets kDecodeBuckets = MakeDecodeBuckets();

}  // namespace

int MatchDecodeRow(uint32_t word) {
    const size_t bucket = word >> kBucketShift;
    for (size_t slot = kDecodeBuckets.first[bucket]; slot < kDecodeBuckets.first[bucket + 1]; ++slot) {
        const DecodeEntry& entry = kDecodeTable[kDecodeBuckets.rows[slot]];
        if ((word & entry.mask) == entry.value) {
            return kDecodeBuckets.rows[slot];
        }
    }
    return -1;
}

std::unordered_map<const ir::Module*, std::unique_ptr<ir::IRBuilder>>& BuilderStore() {
    // Never destroyed: the builders are kept until the process ends anyway,
    // and tearing down a large module's millions of values at exit would only
    // cost time. The memory goes back with the process.
    static auto* store = new std::unordered_map<const ir::Module*, std::unique_ptr<ir::IRBuilder>>();
    return *store;
}

std::expected<std::unique_ptr<ir::Module>, std::string> Translate(common::span code,
                                                                   const TranslateOptions& options) {
    auto module = std::make_unique<ir::Module>();
    auto function = std::make_unique<ir::Function>();
    function->guest_address = options.base_address;
    auto block_owner = std::make_unique<ir::BasicBlock>();
    ir::BasicBlock* block = block_owner.get();
    function->blocks.push_back(block);
    function->owned_blocks.push_back(std::move(block_owner));
    module->functions.push_back(function.get());
    module->owned_functions.push_back(std::move(function));

    auto builder = std::make_unique<ir::IRBuilder>();
    ConstantCache cache{};
    cache.builder = builder.get();

    const uint64_t word_count = code.size / 4;
    std::vector<uint64_t> instruction_index;
    instruction_index.reserve(word_count);
    // Real code gives about 1.2 instructions and 1.8 values per word. Reserving
    // above that spares a large translation the regrowth copies; the unused
    // tail of a reserve is never touched, so it costs address space only.
    try {
        block->instructions.reserve(2 * word_count);
        builder->values.reserve(3 * word_count);
    } catch (const std::bad_alloc&) {
        // Only a hint: where address space is short the lists grow as needed.
    } catch (const std::length_error&) {
    }

    const bool report_progress = static_cast<bool>(options.progress);
    for (uint64_t j = 0; j < word_count; ++j) {
        if (report_progress && j % kProgressStride == 0) options.progress(j, word_count);
        const uint32_t word = read_u32_le(code.data + 4 * j);
        const uint64_t pc = options.base_address + 4 * j;
        instruction_index.push_back(block->instructions.size());

        const int row = MatchDecodeRow(word);
        if (row >= 0 && kDecodeTable[static_cast<size_t>(row)].handler(word, pc, cache, block)) {
            continue;
        }
        if (options.fail_on_unimplemented) {
            return std::unexpected(UnimplementedMessage(word));
        }
        Append(block, builder->CreateInstruction(Opcode::Undefined, ir::Type::Void, {}));
    }

    if (report_progress) options.progress(word_count, word_count);
    FixBranchTargets(*builder, *block, instruction_index, options.base_address);

    BuilderStore()[module.get()] = std::move(builder);
    return module;
}

}  // namespace tw::translator

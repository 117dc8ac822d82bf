/*
 * Walks the .eh_frame records of a loaded module and turns FDEs into begin and end addresses, plus
 * the landing pads their LSDAs list. The table's start comes from the image's section address or,
 * failing that, from the pointer in .eh_frame_hdr. A bounded cursor does the reading and keeps a
 * failure flag, so several fields can be read in a row and tested once. An FDE points back to a
 * CIE whose encodings decide how its fields are read; parsed CIEs are kept by address because FDEs
 * can share one.
 */
#include "recomp/eh_frame.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

namespace tw::recomp {
namespace {

constexpr uint8_t kOmit = 0xFF;
// Bounds the walk at 4194304 records, whatever the table's size.
constexpr size_t kMaxRecords = 1u << 22;

// Reads bytes of guest memory one after another, failing once past the limit.
class Cursor {
public:
    // The limit is exclusive: the last readable byte is at limit - 1.
    Cursor(const ModuleImage& image, uint64_t address, uint64_t limit) : image_(image), at_(address), limit_(limit) {}

    uint64_t address() const { return at_; }
    bool ok() const { return ok_; }
    // Moves to another address and forgets an earlier failure.
    void seek(uint64_t address) {
        // Needed between records: one that failed to parse would otherwise stop the reads of all
        // that follow.
        at_ = address;
        ok_ = true;
    }

    uint64_t unsigned_bytes(size_t size) {
        uint8_t bytes[8] = {};
        // Comparing size with limit_ - at_ cannot wrap once at_ is known not to exceed limit_,
        // while at_ + size could. After a failure the position stays put and further reads give 0.
        // The buffer allows a size of at most 8.
        if (!ok_ || at_ > limit_ || size > limit_ - at_ || !image_.read(at_, bytes, size)) {
            ok_ = false;
            return 0;
        }
        at_ += size;
        uint64_t value = 0;
        // Little-endian, built from the last byte down: 34 12 gives 0x1234.
        for (size_t index = size; index-- > 0;) value = value << 8 | bytes[index];
        return value;
    }
    int64_t signed_bytes(size_t size) {
        const uint64_t value = unsigned_bytes(size);
        // Moves the sign bit up to bit 63 and shifts back arithmetically: for two bytes 0xFFFE the
        // shift is 48 and the result -2. The size must be 1 to 8.
        const unsigned shift = static_cast<unsigned>(64 - 8 * size);
        return static_cast<int64_t>(value << shift) >> shift;
    }
    uint64_t uleb() {
        uint64_t value = 0;
        // Seven bits per byte, lowest first: E5 8E 26 gives 0x65 + (0x0E << 7) + (0x26 << 14) =
        // 624485. A failed read returns 0, whose clear top bit ends the loop, and an endless run
        // of continuation bytes is cut off as a failure.
        for (unsigned shift = 0; ok_; shift += 7) {
            const uint64_t byte = unsigned_bytes(1);
            if (shift < 64) value |= (byte & 0x7F) << shift;
            if (!(byte & 0x80)) break;
            if (shift > 70) ok_ = false;
        }
        return value;
    }
    int64_t sleb() {
        uint64_t value = 0;
        unsigned shift = 0;
        uint64_t byte = 0;
        do {
            byte = unsigned_bytes(1);
            if (shift < 64) value |= (byte & 0x7F) << shift;
            shift += 7;
            if (shift > 70) ok_ = false;
        } while (ok_ && (byte & 0x80));
        // Bit 6 of the last byte is the sign, so the bits above are filled with ones: a single 7E
        // becomes -2.
        if (shift < 64 && (byte & 0x40)) value |= ~uint64_t{0} << shift;
        return static_cast<int64_t>(value);
    }
    // A pointer in DWARF exception-header encoding; `bias` relocates absolute values.
    std::optional<uint64_t> pointer(uint8_t encoding, uint64_t bias) {
        if (encoding == kOmit) return std::nullopt;
        // Taken before the read moves on, because a pc-relative value counts from its own field:
        // -0x1000 stored at 0x5000 means 0x4000.
        const uint64_t field = at_;
        uint64_t value = 0;
        // The low four bits choose the stored size and signedness, the next three what is added to
        // the value.
        switch (encoding & 0x0F) {
            case 0x00: value = unsigned_bytes(8); break;
            case 0x01: value = uleb(); break;
            case 0x02: value = unsigned_bytes(2); break;
            case 0x03: value = unsigned_bytes(4); break;
            case 0x04: value = unsigned_bytes(8); break;
            case 0x09: value = static_cast<uint64_t>(sleb()); break;
            case 0x0A: value = static_cast<uint64_t>(signed_bytes(2)); break;
            case 0x0B: value = static_cast<uint64_t>(signed_bytes(4)); break;
            case 0x0C: value = unsigned_bytes(8); break;
            default: ok_ = false; return std::nullopt;
        }
        switch (encoding & 0x70) {
            case 0x00: value += bias; break;
            case 0x10: value += field; break;
            default: ok_ = false; return std::nullopt;  // text- or data-relative: not used by AArch64 Linux code
        }
        if (encoding & 0x80) ok_ = false;  // indirect: a pointer to the pointer, never used for code addresses
        return ok_ ? std::optional<uint64_t>(value) : std::nullopt;
    }

private:
    const ModuleImage& image_;
    uint64_t at_;
    uint64_t limit_;
    bool ok_ = true;
};

// What a CIE says about its FDEs: the pointer encoding ('R', absolute 8 bytes
// when none), whether they carry augmentation data ('z') and the encoding of
// their LSDA pointer ('L', omitted when none).
struct CieFormat {
    uint8_t pointer_encoding = 0;
    bool has_augmentation_data = false;
    uint8_t lsda_encoding = kOmit;
};

std::optional<CieFormat> cie_format(const ModuleImage& image, uint64_t cie, uint64_t limit) {
    Cursor cursor(image, cie, limit);
    uint64_t length = cursor.unsigned_bytes(4);
    if (length == 0xFFFFFFFF) length = cursor.unsigned_bytes(8);
    // Zero marks a CIE; anything else means the FDE's back reference led to some other record.
    if (cursor.unsigned_bytes(4) != 0 || !cursor.ok()) return std::nullopt;  // CIE id
    const uint64_t version = cursor.unsigned_bytes(1);
    std::string augmentation;
    for (uint64_t c = cursor.unsigned_bytes(1); c != 0 && cursor.ok() && augmentation.size() < 16; c = cursor.unsigned_bytes(1)) {
        augmentation.push_back(static_cast<char>(c));
    }
    // The old "eh" augmentation puts an 8-byte pointer here, which must be skipped to reach the
    // alignment factors.
    if (augmentation.find("eh") != std::string::npos) cursor.unsigned_bytes(8);
    cursor.uleb();  // code alignment
    cursor.sleb();  // data alignment
    // Version 1 stores the register as one byte, later versions as ULEB128.
    if (version == 1) cursor.unsigned_bytes(1); else cursor.uleb();  // return register
    CieFormat format;
    uint8_t& encoding = format.pointer_encoding;
    if (!augmentation.empty() && augmentation[0] == 'z') {
        format.has_augmentation_data = true;
        cursor.uleb();
        // The letters after 'z' give the order of the stored data, so each must consume its own
        // bytes or the next is misread. For "zPLR" that is the personality encoding and pointer,
        // then one byte each for L and R. An unknown letter has data of unknown size, so parsing
        // stops with what was found before it.
        for (size_t index = 1; index < augmentation.size() && cursor.ok(); ++index) {
            switch (augmentation[index]) {
                case 'L': format.lsda_encoding = static_cast<uint8_t>(cursor.unsigned_bytes(1)); break;
                case 'P': {
                    const auto personality = static_cast<uint8_t>(cursor.unsigned_bytes(1));
                    if ((personality & 0x70) > 0x10) return std::nullopt;
                    // Read only to step over it. The indirect bit is masked because pointer()
                    // fails on it, though it does not change the size: 0x9B is read as 0x1B.
                    cursor.pointer(static_cast<uint8_t>(personality & 0x7F), 0);
                    break;
                }
                case 'R': encoding = static_cast<uint8_t>(cursor.unsigned_bytes(1)); break;
                // These letters are flags with no data to consume.
                case 'S': case 'B': break;
                default: return cursor.ok() ? std::optional<CieFormat>(format) : std::nullopt;
            }
        }
    }
    if (!cursor.ok()) return std::nullopt;
    return format;
}

// Landing pads of the call-site table in the LSDA at `lsda` (the
// .gcc_except_table format) of the function starting at `function`.
void read_landing_pads(const ModuleImage& image, uint64_t lsda, uint64_t function, uint64_t bias,
                       std::vector<uint64_t>& pads) {
    const ImageSegment* segment = image.segment_at(lsda);
    if (!segment) return;
    // The LSDA usually lies outside .eh_frame, so its own segment sets the bound here.
    Cursor cursor(image, lsda, segment->address + segment->memory_size);
    const auto start_encoding = static_cast<uint8_t>(cursor.unsigned_bytes(1));
    // Pads count from the function's start unless the LSDA names another base.
    uint64_t start = function;
    if (start_encoding != kOmit) {
        const auto value = cursor.pointer(start_encoding, bias);
        if (!value) return;
        start = *value;
    }
    if (static_cast<uint8_t>(cursor.unsigned_bytes(1)) != kOmit) cursor.uleb();  // type table offset
    const auto site_encoding = static_cast<uint8_t>(cursor.unsigned_bytes(1));
    const uint64_t table_size = cursor.uleb();
    if (!cursor.ok() || table_size > 1u << 24) return;
    // The size counts from the byte after the size field, so the end can be fixed only now.
    const uint64_t table_end = cursor.address() + table_size;
    // Call-site fields are offsets: read without any application (pcrel etc.).
    const auto field_encoding = static_cast<uint8_t>(site_encoding & 0x0F);
    for (size_t entry = 0; cursor.ok() && cursor.address() < table_end && entry < (1u << 20); ++entry) {
        // With no application bits and a bias of 0, pointer() returns the bare offset. The unused
        // fields are still read, since their widths lead to the next one.
        cursor.pointer(field_encoding, 0);                    // region start
        cursor.pointer(field_encoding, 0);                    // region length
        const auto pad = cursor.pointer(field_encoding, 0);  // landing pad offset
        cursor.uleb();                                        // action
        // An offset of 0 means the region has no landing pad; 0x38 with a base of 0x4000 gives
        // 0x4038.
        if (pad && cursor.ok() && *pad != 0) pads.push_back(start + *pad);
    }
}

}  // namespace

std::vector<FunctionExtent> read_unwind_extents(const ModuleImage& image) {
    std::vector<FunctionExtent> extents;
    uint64_t start = image.eh_frame;
    uint64_t limit = image.eh_frame_end;
    const uint64_t bias = image.load_bias;
    if (start == 0 && image.eh_frame_hdr != 0) {
        Cursor header(image, image.eh_frame_hdr, image.end);
        header.unsigned_bytes(1);
        const auto encoding = static_cast<uint8_t>(header.unsigned_bytes(1));
        // Skips the encodings of the FDE count and the search table, which precede the frame
        // pointer.
        header.unsigned_bytes(2);
        if (auto frame = header.pointer(encoding, bias); frame && header.ok()) start = *frame;
    }
    if (start == 0) return extents;
    // The header gives only the start, so the segment's file bytes bound the walk and a zero
    // length normally ends it.
    if (limit == 0) {
        const ImageSegment* segment = image.segment_at(start);
        if (!segment) return extents;
        limit = segment->address + segment->bytes.size();
    }
    std::unordered_map<uint64_t, std::optional<CieFormat>> formats;
    Cursor cursor(image, start, limit);
    for (size_t record = 0; record < kMaxRecords && cursor.ok() && cursor.address() < limit; ++record) {
        uint64_t length = cursor.unsigned_bytes(4);
        if (length == 0 || !cursor.ok()) break;
        if (length == 0xFFFFFFFF) length = cursor.unsigned_bytes(8);
        const uint64_t body = cursor.address();
        // A record that claims to pass the limit leaves no way to find the next one, so the walk
        // stops with what it has.
        if (length > limit - body) break;
        const uint64_t next = body + length;
        const uint64_t id = cursor.unsigned_bytes(4);
        if (id != 0 && cursor.ok()) {
            // The id of an FDE is the distance back from the id field itself: 0x20 stored at
            // 0x1020 names the CIE at 0x1000.
            const uint64_t cie = body - id;
            auto found = formats.find(cie);
            // A failed parse is stored too, so an unusable CIE is tried once and its FDEs are
            // skipped.
            if (found == formats.end()) found = formats.emplace(cie, cie_format(image, cie, limit)).first;
            if (found->second) {
                const CieFormat& format = *found->second;
                const uint8_t encoding = format.pointer_encoding;
                const auto begin = cursor.pointer(encoding, bias);
                // This is a length, so only the storage format applies, without the pc-relative
                // part or the bias.
                const auto size = cursor.pointer(static_cast<uint8_t>(encoding & 0x0F), 0);
                // Drops empty extents and those whose end would wrap past the top of the address
                // space.
                if (begin && size && cursor.ok() && *size != 0 && *begin + *size > *begin) {
                    FunctionExtent extent{*begin, *begin + *size, {}};
                    if (format.has_augmentation_data && format.lsda_encoding != kOmit) {
                        cursor.uleb();  // augmentation data length
                        const auto lsda = cursor.pointer(format.lsda_encoding, bias);
                        if (lsda && *lsda != 0 && cursor.ok()) {
                            read_landing_pads(image, *lsda, extent.begin, bias, extent.landing_pads);
                        }
                    }
                    extents.push_back(std::move(extent));
                }
            }
        }
        // The next record is found from the length alone, wherever this one's fields stopped.
        cursor.seek(next);
    }
    // For equal starts the longer extent comes first, which is the one a lower_bound search by
    // start finds.
    std::sort(extents.begin(), extents.end(), [](const FunctionExtent& a, const FunctionExtent& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
    });
    return extents;
}

}  // namespace tw::recomp

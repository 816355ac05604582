// How the CA PMT builder gets there: a bounded reader over the section up
// to its CRC and a bounded writer over the caller's buffer, one pass over
// the program-level descriptors and one over the stream entries. No
// allocation, no state. A loop whose CA descriptors are copied is walked
// twice, once to size them and once to copy them: the length field comes
// before them, and program-level ones past 255 bytes are not carried at all,
// so nothing is written that the object then leaves out.
#include "ci/ca_pmt_builder.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "psi/psi_reader.h"

namespace {

constexpr int32_t kFixedBytes = 9;  // program_number .. program_info_length
constexpr int32_t kCrcBytes = 4;
constexpr size_t kMaxProgramCa = 255;
constexpr size_t kMaxInfoLength = 0x0FFF;
constexpr uint8_t kCaDescriptorTag = 0x09;
constexpr uint8_t kListManagementOnly = 0x03;
constexpr uint8_t kOkDescrambling = 0x01;
constexpr uint16_t kNoProgramInfo = 0xF000;  // length 0, its reserved bits set

// Appends to the caller's buffer, never past its capacity: a write that does
// not fit writes nothing and fails the writer for good, so the caller checks
// Ok() once at the end.
class ObjectWriter {
public:
    ObjectWriter(uint8_t* object, size_t capacity) : object_(object), capacity_(capacity) {}

    bool Ok() const { return ok_; }
    size_t Size() const { return size_; }

    void U8(uint8_t value) {
        if (Have(1)) object_[size_++] = value;
    }
    void U16(uint16_t value) {
        if (!Have(2)) return;
        object_[size_++] = static_cast<uint8_t>(value >> 8);
        object_[size_++] = static_cast<uint8_t>(value);
    }
    void Bytes(std::span<const uint8_t> bytes) {
        if (!Have(bytes.size())) return;
        for (const uint8_t byte : bytes) object_[size_++] = byte;
    }

private:
    bool Have(size_t n) {
        if (ok_ && capacity_ - size_ >= n) return true;
        ok_ = false;
        return false;
    }

    uint8_t* object_;
    size_t capacity_;
    size_t size_ = 0;
    bool ok_ = true;
};

// The bytes that the CA descriptors of a loop take, tag and length byte
// included; nullopt when a descriptor's length byte or body leaves the loop.
std::optional<size_t> CaDescriptorBytes(std::span<const uint8_t> loop) {
    psi::DescriptorIterator walk(loop);
    psi::Descriptor descriptor;
    size_t total = 0;
    while (walk.Next(descriptor)) {
        if (descriptor.tag == kCaDescriptorTag) total += 2 + descriptor.body.size();
    }
    if (!walk.Ok()) return std::nullopt;
    return total;
}

// The length field (counting the command byte), ca_pmt_cmd_id and the CA
// descriptors of a loop already sized, whole and in section order.
void WriteCaLoop(std::span<const uint8_t> loop, size_t caBytes, ObjectWriter& out) {
    out.U16(static_cast<uint16_t>(caBytes + 1));
    out.U8(kOkDescrambling);
    psi::DescriptorIterator walk(loop);
    psi::Descriptor descriptor;
    while (walk.Next(descriptor)) {
        if (descriptor.tag != kCaDescriptorTag) continue;
        out.U8(descriptor.tag);
        out.U8(static_cast<uint8_t>(descriptor.body.size()));
        out.Bytes(descriptor.body);
    }
}

// 03, program_number and the version byte as they stand, then the
// program-level CA descriptors when they take 1 to 255 bytes, or F0 00.
bool WriteProgramPart(std::span<const uint8_t> numberAndVersion, std::span<const uint8_t> loop,
                      ObjectWriter& out) {
    const std::optional<size_t> caBytes = CaDescriptorBytes(loop);
    if (!caBytes) return false;
    out.U8(kListManagementOnly);
    out.Bytes(numberAndVersion);
    if (*caBytes == 0 || *caBytes > kMaxProgramCa) {
        out.U16(kNoProgramInfo);
    } else {
        WriteCaLoop(loop, *caBytes, out);
    }
    return true;
}

// stream_type and elementary_PID as they stand (reserved bits included),
// then the stream's CA descriptors, or an ES_info_length of 0.
bool WriteStreamPart(std::span<const uint8_t> typeAndPid, std::span<const uint8_t> loop,
                     ObjectWriter& out) {
    const std::optional<size_t> caBytes = CaDescriptorBytes(loop);
    if (!caBytes || *caBytes + 1 > kMaxInfoLength) return false;
    out.Bytes(typeAndPid);
    if (*caBytes == 0) {
        out.U16(0);
    } else {
        WriteCaLoop(loop, *caBytes, out);
    }
    return true;
}

// Every entry up to the CRC, each one's lengths checked whether it is taken
// or not, so that a true result always stands for a sound section; only a
// taken entry's descriptors are read. A wanted PID outside 13 bits matches
// no entry.
bool WriteStreamParts(psi::Reader entries, int32_t firstPid, int32_t secondPid,
                      ObjectWriter& out) {
    while (!entries.AtEnd()) {
        const std::span<const uint8_t> typeAndPid = entries.Bytes(3);
        const uint16_t esInfoLength = entries.Length12();
        const std::span<const uint8_t> loop = entries.Bytes(esInfoLength);
        if (!entries.Ok()) return false;
        const int32_t pid = psi::Pid13(typeAndPid.data() + 1);
        if ((pid == firstPid || pid == secondPid) && !WriteStreamPart(typeAndPid, loop, out)) {
            return false;
        }
    }
    return true;
}

bool Fail(int32_t* objectLength) {
    *objectLength = 0;
    return false;
}

}  // namespace

bool BuildCaPmt(const uint8_t* section, int32_t length, int32_t firstPid, int32_t secondPid,
                uint8_t* object, int32_t* objectLength, int32_t objectCapacity) {
    if (objectLength == nullptr) return false;
    if (section == nullptr || object == nullptr) return Fail(objectLength);
    if (length < kFixedBytes + kCrcBytes || objectCapacity < 0) return Fail(objectLength);

    psi::Reader in(section, static_cast<size_t>(length - kCrcBytes));
    const std::span<const uint8_t> numberAndVersion = in.Bytes(3);
    in.Skip(4);  // section_number, last_section_number, PCR_PID
    const uint16_t programInfoLength = in.Length12();
    const std::span<const uint8_t> programLoop = in.Bytes(programInfoLength);
    if (!in.Ok()) return Fail(objectLength);

    ObjectWriter out(object, static_cast<size_t>(objectCapacity));
    if (!WriteProgramPart(numberAndVersion, programLoop, out) ||
        !WriteStreamParts(in, firstPid, secondPid, out) || !out.Ok()) {
        return Fail(objectLength);
    }
    *objectLength = static_cast<int32_t>(out.Size());
    return true;
}

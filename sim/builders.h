// Builders for what a host hands the plug-in: satellite commands and PSI
// sections (written through the PSI writer, big-endian, with a real CRC), so
// the simulator and the tests state only the fields they are about.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "include/bda_ext_records.h"
#include "psi/psi_writer.h"

namespace testkit {

using Bytes = std::vector<uint8_t>;

// CRC-32 of MPEG-2 sections: polynomial 0x04C11DB7, initial value all ones,
// no reflection, no final inversion. A whole section, CRC included, gives 0.
uint32_t crc32Mpeg2(const uint8_t* data, size_t size);
uint32_t crc32Mpeg2(const Bytes& data);
// Rewrites a section's last four bytes with the CRC of the bytes before
// them (after a test has corrupted a field on purpose).
void updateCrc(Bytes& section);

class SatCommandBuilder {
public:
    SatCommandBuilder();
    SatCommandBuilder& kind(int32_t value);
    // The first 12 bytes go into Message; MessageLength = the full count.
    SatCommandBuilder& message(const Bytes& bytes);
    SatCommandBuilder& messageLength(int32_t value);
    SatCommandBuilder& option1(uint8_t value);
    SatCommandBuilder& frequencies(uint32_t first, uint32_t second, uint32_t third);
    SatCommandBuilder& power(uint8_t value);
    SatCommandBuilder& singleFrequency(int32_t value);
    SatCommandBuilder& option2(uint8_t value);
    SatCommandBuilder& repeat(int32_t count, uint32_t delayMs);
    // The bytes the plug-in does not read.
    SatCommandBuilder& fill(uint8_t value);
    SatCommand build() const { return command_; }

private:
    SatCommand command_;
};

// What `write` puts through the PSI writer into at most `bound` bytes;
// nothing when it did not fit.
template <class Write>
Bytes written(size_t bound, const Write& write) {
    Bytes out(bound);
    psi::Writer w(out);
    write(w);
    out.resize(w.Ok() ? w.Position() : 0);
    return out;
}

// A descriptor: tag, length, body (at most 255 bytes of it).
Bytes descriptor(uint8_t tag, const Bytes& body);
// CA_descriptor (tag 9): CA_system_ID, reserved bits and CA_PID, private bytes.
Bytes caDescriptor(uint16_t caSystemId, uint16_t caPid, const Bytes& privateData = {});

// The fields every long-form section has, set the same way on each builder.
// sectionLength, versionReserved and crc are raw overrides for odd or corrupt
// cases: written as given instead of the true length, the ones an encoder
// writes and the true CRC (which covers the other two).
template <class Builder>
class LongSectionFields {
public:
    Builder& version(uint8_t value) {  // 5 bits
        version_ = value & 0x1F;
        return self();
    }
    Builder& currentNext(bool value) {
        currentNext_ = value;
        return self();
    }
    Builder& sectionNumbers(uint8_t section, uint8_t last) {
        sectionNumber_ = section;
        lastSectionNumber_ = last;
        return self();
    }
    Builder& sectionLength(uint16_t value) {  // 12 bits
        sectionLength_ = value;
        return self();
    }
    Builder& versionReserved(uint8_t bits) {  // the 2 bits above version_number
        versionReserved_ = bits & 0x03;
        return self();
    }
    Builder& crc(uint32_t value) {
        crc_ = value;
        return self();
    }

protected:
    uint8_t version_ = 0;
    bool currentNext_ = true;
    uint8_t sectionNumber_ = 0;
    uint8_t lastSectionNumber_ = 0;
    std::optional<uint16_t> sectionLength_;
    uint8_t versionReserved_ = 0x03;
    std::optional<uint32_t> crc_;

private:
    Builder& self() { return static_cast<Builder&>(*this); }
};

// A PMT section (table_id 2 by default) with section_length and CRC_32
// computed; reserved bits are ones, as an encoder writes them. Lengths are
// not limited, so a test can build oversized sections.
class PmtBuilder : public LongSectionFields<PmtBuilder> {
public:
    PmtBuilder& tableId(uint8_t value);
    PmtBuilder& programNumber(uint16_t value);
    PmtBuilder& pcrPid(uint16_t value);
    PmtBuilder& programDescriptor(const Bytes& descriptorBytes);
    PmtBuilder& stream(uint8_t type, uint16_t pid, const std::vector<Bytes>& descriptors = {});
    // Raw-length overrides, as sectionLength.
    PmtBuilder& programInfoLength(uint16_t value);  // 12 bits
    PmtBuilder& streamInfoLength(uint16_t value);   // of the last stream added
    // The reserved bits of the last stream added, as versionReserved: the 3
    // above its PID and the 4 above ES_info_length.
    PmtBuilder& streamReserved(uint8_t pidBits, uint8_t infoLengthBits);
    Bytes build() const;

private:
    struct Stream {
        uint8_t type;
        uint16_t pid;
        Bytes descriptors;
        std::optional<uint16_t> infoLength;
        uint8_t pidReserved = 0x07;
        uint8_t infoLengthReserved = 0x0F;
    };

    uint8_t tableId_ = 2;
    uint16_t programNumber_ = 1;
    uint16_t pcrPid_ = 0x1FFF;
    Bytes programInfo_;
    std::vector<Stream> streams_;
    std::optional<uint16_t> programInfoLength_;
};

// Any long-form section: table_id, section_length, then `body` (every byte
// after section_length, the CRC excepted) and the CRC_32.
Bytes longSection(uint8_t tableId, const Bytes& body);

// A PAT section: an optional network entry first, then the programs.
class PatBuilder : public LongSectionFields<PatBuilder> {
public:
    PatBuilder& transportStreamId(uint16_t value);
    PatBuilder& networkPid(uint16_t pid);
    PatBuilder& program(uint16_t number, uint16_t pmtPid);
    Bytes build() const;

private:
    uint16_t transportStreamId_ = 1;
    Bytes entries_;
};

// An SDT section of the actual stream (table 0x42): each service running,
// not scrambled, no EIT flags, with one service descriptor of its type,
// provider and name (bytes as given).
class SdtBuilder : public LongSectionFields<SdtBuilder> {
public:
    SdtBuilder& transportStreamId(uint16_t value);
    SdtBuilder& originalNetworkId(uint16_t value);
    SdtBuilder& service(uint16_t serviceId, uint8_t type, const std::string& provider,
                        const std::string& name);
    Bytes build() const;

private:
    uint16_t transportStreamId_ = 1;
    uint16_t originalNetworkId_ = 1;
    Bytes services_;
};

}  // namespace testkit

#include "sim/builders.h"

#include <cstring>

#include "psi/crc32_mpeg2.h"
#include "psi/psi_writer.h"

namespace testkit {

namespace {

// A section's last four bytes: its CRC_32, big-endian.
void putCrc(Bytes& section, uint32_t crc) {
    psi::Writer w(std::span<uint8_t>(section).last(4));
    w.U32(crc);
}

// Appends without vector::insert, whose inlined copy GCC 12 at -O3 takes
// for an overread when the range may be empty.
void append(Bytes& out, const Bytes& more) {
    if (more.empty()) return;
    const size_t at = out.size();
    out.resize(at + more.size());
    std::memcpy(out.data() + at, more.data(), more.size());
}

Bytes joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts) append(all, part);
    return all;
}

}  // namespace

uint32_t crc32Mpeg2(const uint8_t* data, size_t size) { return psi::Crc32Mpeg2(data, size); }

uint32_t crc32Mpeg2(const Bytes& data) { return crc32Mpeg2(data.data(), data.size()); }

void updateCrc(Bytes& section) {
    if (section.size() < 4) return;
    putCrc(section, crc32Mpeg2(section.data(), section.size() - 4));
}

// --- SatCommandBuilder ---

SatCommandBuilder::SatCommandBuilder() { std::memset(&command_, 0, sizeof command_); }

SatCommandBuilder& SatCommandBuilder::kind(int32_t value) {
    command_.Kind = value;
    return *this;
}

SatCommandBuilder& SatCommandBuilder::message(const Bytes& bytes) {
    std::memset(command_.Message, 0, sizeof command_.Message);
    const size_t n =
        bytes.size() < sizeof command_.Message ? bytes.size() : sizeof command_.Message;
    if (n != 0) std::memcpy(command_.Message, bytes.data(), n);
    command_.MessageLength = static_cast<int32_t>(bytes.size());
    return *this;
}

SatCommandBuilder& SatCommandBuilder::messageLength(int32_t value) {
    command_.MessageLength = value;
    return *this;
}

SatCommandBuilder& SatCommandBuilder::option1(uint8_t value) {
    command_.Option1 = value;
    return *this;
}

SatCommandBuilder& SatCommandBuilder::frequencies(uint32_t first, uint32_t second, uint32_t third) {
    command_.Frequency1 = first;
    command_.Frequency2 = second;
    command_.Frequency3 = third;
    return *this;
}

SatCommandBuilder& SatCommandBuilder::power(uint8_t value) {
    command_.Power = value;
    return *this;
}

SatCommandBuilder& SatCommandBuilder::singleFrequency(int32_t value) {
    command_.SingleFrequency = value;
    return *this;
}

SatCommandBuilder& SatCommandBuilder::option2(uint8_t value) {
    command_.Option2 = value;
    return *this;
}

SatCommandBuilder& SatCommandBuilder::repeat(int32_t count, uint32_t delayMs) {
    command_.RepeatCount = count;
    command_.RepeatDelay = delayMs;
    return *this;
}

SatCommandBuilder& SatCommandBuilder::fill(uint8_t value) {
    std::memset(command_.Fill0, value, sizeof command_.Fill0);
    std::memset(command_.Fill25, value, sizeof command_.Fill25);
    std::memset(command_.Fill41, value, sizeof command_.Fill41);
    command_.Fill48 = value;
    std::memset(command_.Fill50, value, sizeof command_.Fill50);
    return *this;
}

// --- Descriptors and PMT sections ---

Bytes descriptor(uint8_t tag, const Bytes& body) {
    const size_t n = body.size() < 255 ? body.size() : 255;
    return written(n + 2, [&](psi::Writer& w) {
        w.U8(tag);
        w.U8(static_cast<uint8_t>(n));
        w.Bytes(std::span<const uint8_t>(body).first(n));
    });
}

Bytes caDescriptor(uint16_t caSystemId, uint16_t caPid, const Bytes& privateData) {
    return descriptor(9, written(4 + privateData.size(), [&](psi::Writer& w) {
                          w.U16(caSystemId);
                          w.Pid(caPid);
                          w.Bytes(privateData);
                      }));
}

PmtBuilder& PmtBuilder::tableId(uint8_t value) {
    tableId_ = value;
    return *this;
}

PmtBuilder& PmtBuilder::programNumber(uint16_t value) {
    programNumber_ = value;
    return *this;
}

PmtBuilder& PmtBuilder::pcrPid(uint16_t value) {
    pcrPid_ = value;
    return *this;
}

PmtBuilder& PmtBuilder::programDescriptor(const Bytes& descriptorBytes) {
    append(programInfo_, descriptorBytes);
    return *this;
}

PmtBuilder& PmtBuilder::stream(uint8_t type, uint16_t pid, const std::vector<Bytes>& descriptors) {
    streams_.push_back({type, pid, joined(descriptors), std::nullopt});
    return *this;
}

PmtBuilder& PmtBuilder::programInfoLength(uint16_t value) {
    programInfoLength_ = value;
    return *this;
}

PmtBuilder& PmtBuilder::streamInfoLength(uint16_t value) {
    if (!streams_.empty()) streams_.back().infoLength = value;
    return *this;
}

PmtBuilder& PmtBuilder::streamReserved(uint8_t pidBits, uint8_t infoLengthBits) {
    if (!streams_.empty()) {
        streams_.back().pidReserved = pidBits & 0x07;
        streams_.back().infoLengthReserved = infoLengthBits & 0x0F;
    }
    return *this;
}

namespace {

// The bytes of a long-form section besides its loops: table_id, the two
// length bytes, the five of the header, the CRC.
constexpr size_t kLongSectionOverhead = 3 + 5 + 4;

// table_id, the section_syntax_indicator and its neighbours (`syntaxBits`,
// the top four bits) with a section_length to come, and the header every
// long-form section shares (id, version byte, section numbers). Returns
// where section_length is.
size_t longSectionHead(psi::Writer& w, uint8_t tableId, uint8_t syntaxBits, uint16_t id,
                       uint8_t versionReserved, uint8_t version, bool currentNext, uint8_t section,
                       uint8_t last) {
    w.U8(tableId);
    const size_t lengthAt = w.Position();
    w.Length12(0, syntaxBits >> 4);
    w.U16(id);
    w.U8(static_cast<uint8_t>((versionReserved << 6) | (version << 1) | (currentNext ? 1 : 0)));
    w.U8(section);
    w.U8(last);
    return lengthAt;
}

// section_length and the CRC_32, each true or overridden.
void finishLongSection(psi::Writer& w, size_t lengthAt, std::optional<uint16_t> lengthOverride,
                       std::optional<uint32_t> crcOverride = std::nullopt) {
    w.Length12At(lengthAt, lengthOverride.value_or(w.LengthSince(lengthAt, 4)));
    w.U32(crcOverride.value_or(psi::Crc32Mpeg2(w.Written())));
}

}  // namespace

Bytes longSection(uint8_t tableId, const Bytes& body) {
    return written(3 + body.size() + 4, [&](psi::Writer& w) {
        w.U8(tableId);
        const size_t lengthAt = w.Position();
        w.Length12(0, 0xB);
        w.Bytes(body);
        finishLongSection(w, lengthAt, std::nullopt);
    });
}

Bytes PmtBuilder::build() const {
    size_t bound = kLongSectionOverhead + 4 + programInfo_.size();
    for (const Stream& stream : streams_) bound += 5 + stream.descriptors.size();
    return written(bound, [&](psi::Writer& w) {
        // section_syntax_indicator 1, '0', two reserved ones.
        const size_t lengthAt =
            longSectionHead(w, tableId_, 0xB0, programNumber_, versionReserved_, version_,
                            currentNext_, sectionNumber_, lastSectionNumber_);
        w.Pid(pcrPid_);
        w.Length12(programInfoLength_.value_or(static_cast<uint16_t>(programInfo_.size())));
        w.Bytes(programInfo_);
        for (const Stream& stream : streams_) {
            w.U8(stream.type);
            w.Pid(stream.pid, stream.pidReserved);
            w.Length12(stream.infoLength.value_or(static_cast<uint16_t>(stream.descriptors.size())),
                       stream.infoLengthReserved);
            w.Bytes(stream.descriptors);
        }
        finishLongSection(w, lengthAt, sectionLength_, crc_);
    });
}

PatBuilder& PatBuilder::transportStreamId(uint16_t value) {
    transportStreamId_ = value;
    return *this;
}

PatBuilder& PatBuilder::networkPid(uint16_t pid) { return program(0, pid); }

PatBuilder& PatBuilder::program(uint16_t number, uint16_t pmtPid) {
    append(entries_, written(4, [&](psi::Writer& w) {
               w.U16(number);
               w.Pid(pmtPid);
           }));
    return *this;
}

Bytes PatBuilder::build() const {
    return written(kLongSectionOverhead + entries_.size(), [&](psi::Writer& w) {
        const size_t lengthAt =
            longSectionHead(w, 0x00, 0xB0, transportStreamId_, versionReserved_, version_,
                            currentNext_, sectionNumber_, lastSectionNumber_);
        w.Bytes(entries_);
        finishLongSection(w, lengthAt, sectionLength_, crc_);
    });
}

SdtBuilder& SdtBuilder::transportStreamId(uint16_t value) {
    transportStreamId_ = value;
    return *this;
}

SdtBuilder& SdtBuilder::originalNetworkId(uint16_t value) {
    originalNetworkId_ = value;
    return *this;
}

SdtBuilder& SdtBuilder::service(uint16_t serviceId, uint8_t type, const std::string& provider,
                                const std::string& name) {
    const auto text = [](const std::string& t) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    };
    const Bytes serviceDescriptor =
        descriptor(0x48, written(3 + provider.size() + name.size(), [&](psi::Writer& w) {
                       w.U8(type);
                       w.U8(static_cast<uint8_t>(provider.size()));
                       w.Bytes(text(provider));
                       w.U8(static_cast<uint8_t>(name.size()));
                       w.Bytes(text(name));
                   }));
    append(services_, written(5 + serviceDescriptor.size(), [&](psi::Writer& w) {
               w.U16(serviceId);
               w.U8(0xFC);  // reserved bits, no EIT flags
               // running_status 4 (running), free_CA_mode 0, descriptors_loop_length.
               w.Length12(static_cast<uint16_t>(serviceDescriptor.size()), 0x8);
               w.Bytes(serviceDescriptor);
           }));
    return *this;
}

Bytes SdtBuilder::build() const {
    return written(kLongSectionOverhead + 3 + services_.size(), [&](psi::Writer& w) {
        // section_syntax_indicator 1, reserved_future_use 1, two reserved ones.
        const size_t lengthAt =
            longSectionHead(w, 0x42, 0xF0, transportStreamId_, versionReserved_, version_,
                            currentNext_, sectionNumber_, lastSectionNumber_);
        w.U16(originalNetworkId_);
        w.U8(0xFF);  // reserved_future_use
        w.Bytes(services_);
        finishLongSection(w, lengthAt, sectionLength_, crc_);
    });
}

}  // namespace testkit

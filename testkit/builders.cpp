/*
 * Builds the inputs that tests feed to the plug-in: service records, satellite commands and PSI
 * sections. Setters mostly store values, and a const build() lays them out, so one builder can
 * produce several results. The PMT, PAT and SDT take the same path: longSectionHead writes eight
 * bytes with an empty length, the builder appends its own fields and loops, and finishLongSection
 * adds the CRC room, patches the length and computes the CRC last. Lengths and CRC can be
 * overridden there, which yields sections that are wrong in one chosen place.
 */
#include "testkit/builders.h"

#include <array>
#include <cstring>

#include "psi/crc32_mpeg2.h"

namespace testkit {

namespace {

// Low byte first, whatever the machine's own order: 0x1234 is stored as 34 12. Service records use
// this order, PSI sections the opposite one.
void putLe16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void putBe16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// A 13-bit PID or a 12-bit length under the given reserved bits above it.
uint16_t underReserved(uint16_t value, int bits, unsigned reserved) {
    // Value bits above the width are dropped, so they can't spill into the reserved ones: 0x0100
    // in 13 bits under 7 gives 0xE100, and so does 0x2100. The cast cuts whatever reserved bits
    // pass bit 15, so the 0xFFFF of reservedOnes serves both widths.
    return static_cast<uint16_t>((reserved << bits) | (value & ((1u << bits) - 1)));
}

// The same under ones, as an encoder writes them.
uint16_t reservedOnes(uint16_t value, int bits) { return underReserved(value, bits, 0xFFFFu); }

// A section's last four bytes: its CRC_32, big-endian.
void putCrc(Bytes& section, uint32_t crc) {
    // Overwrites the last four bytes and appends nothing, so the section must already hold at
    // least four; otherwise this subtraction wraps.
    const size_t at = section.size() - 4;
    for (int i = 0; i < 4; ++i) section[at + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

// Appends without vector::insert, whose inlined copy GCC 12 at -O3 takes
// for an overread when the range may be empty.
void append(Bytes& out, const Bytes& more) {
    // An empty vector may hand out a null pointer, which memcpy must not get. The two arguments
    // must be different vectors, because the size and data of the second are read again after the
    // resize.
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

// For a section edited after it was built: the CRC is taken over all but the last four bytes and
// replaces those. section_length stays as it is, and a section under four bytes is left alone.
void updateCrc(Bytes& section) {
    if (section.size() < 4) return;
    putCrc(section, crc32Mpeg2(section.data(), section.size() - 4));
}

// Neighbouring bytes differ, so a shifted or partial copy shows up. Values wrap at 256: seed 0xFE
// gives FE FF 00 01 and so on.
ServiceCookie cookiePattern(uint8_t seed) {
    ServiceCookie cookie;
    for (size_t i = 0; i < sizeof cookie.Bytes; ++i)
        cookie.Bytes[i] = static_cast<uint8_t>(seed + i);
    return cookie;
}

// --- ServiceRecordBuilder ---

ServiceRecordBuilder& ServiceRecordBuilder::programNumber(uint16_t value) {
    programNumber_ = value;
    return *this;
}

ServiceRecordBuilder& ServiceRecordBuilder::pmtPid(uint16_t value) {
    pmtPid_ = value;
    return *this;
}

ServiceRecordBuilder& ServiceRecordBuilder::primaryPid(uint16_t value) {
    primaryPid_ = value;
    return *this;
}

// An index outside 0 to 127 is silently ignored. build() writes to the computed offset without a
// check of its own, so this is where the range is enforced. Setting an index again replaces its
// PID.
ServiceRecordBuilder& ServiceRecordBuilder::trackPid(int index, uint16_t pid) {
    if (index >= 0 && index <= 127) trackPids_[index] = pid;
    return *this;
}

ServiceRecordBuilder& ServiceRecordBuilder::selectedTrack(int8_t index) {
    selectedTrack_ = index;
    return *this;
}

ServiceRecordBuilder& ServiceRecordBuilder::cookie(const ServiceCookie& value) {
    cookie_ = value;
    return *this;
}

ServiceRecordBuilder& ServiceRecordBuilder::fill(uint8_t value) {
    fill_ = value;
    return *this;
}

ServiceRecord ServiceRecordBuilder::build() const {
    ServiceRecord record;
    // The fill must come first: bytes that nothing below sets keep it, so a non-zero fill makes
    // stray reads of them visible.
    std::memset(&record, fill_, sizeof record);
    record.ProgramNumber = programNumber_;
    record.PrimaryPid = primaryPid_;
    record.PmtPid = pmtPid_;
    record.SelectedTrack = selectedTrack_;
    record.Cookie = cookie_;
    // Track PIDs are patched in bytewise at their offsets, and just those that were set; the other
    // track entries keep the fill.
    auto* bytes = reinterpret_cast<uint8_t*>(&record);
    for (const auto& [index, pid] : trackPids_) putLe16(bytes + ServiceTrackPidOffset(index), pid);
    return record;
}

// --- SatCommandBuilder ---

SatCommandBuilder::SatCommandBuilder() { std::memset(&command_, 0, sizeof command_); }

SatCommandBuilder& SatCommandBuilder::kind(int32_t value) {
    command_.Kind = value;
    return *this;
}

// Clears the array first, so a shorter message leaves no tail of a longer one set before.
SatCommandBuilder& SatCommandBuilder::message(const Bytes& bytes) {
    std::memset(command_.Message, 0, sizeof command_.Message);
    const size_t n =
        bytes.size() < sizeof command_.Message ? bytes.size() : sizeof command_.Message;
    if (n != 0) std::memcpy(command_.Message, bytes.data(), n);
    // Records the full size even when the copy was cut, so an oversized message claims more bytes
    // than the record carries. It also overwrites an earlier messageLength(), which therefore has
    // to be called after message().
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

// The count is the total number of transmissions, the first included: SendSatCommand sends three
// messages with two pauses for 3, and none for 0.
SatCommandBuilder& SatCommandBuilder::repeat(int32_t count, uint32_t delayMs) {
    command_.RepeatCount = count;
    command_.RepeatDelay = delayMs;
    return *this;
}

// Takes effect at once and touches just the filler members, so its order among the other setters
// doesn't matter.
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
    // The length field is one byte, so a longer body is cut to match it: 300 bytes give a length
    // of 255 and 257 bytes in all.
    const size_t n = body.size() < 255 ? body.size() : 255;
    Bytes out(n + 2);
    out[0] = tag;
    out[1] = static_cast<uint8_t>(n);
    if (n != 0) std::memcpy(out.data() + 2, body.data(), n);
    return out;
}

// System 0x0B00 with PID 0x0100 and no private data gives 09 04 0B 00 E1 00. The four fixed bytes
// count towards the 255 that descriptor() keeps, so private data past 251 bytes is cut.
Bytes caDescriptor(uint16_t caSystemId, uint16_t caPid, const Bytes& privateData) {
    const uint16_t pidField = reservedOnes(caPid, 13);
    Bytes body(4 + privateData.size());
    body[0] = static_cast<uint8_t>(caSystemId >> 8);
    body[1] = static_cast<uint8_t>(caSystemId);
    body[2] = static_cast<uint8_t>(pidField >> 8);
    body[3] = static_cast<uint8_t>(pidField);
    if (!privateData.empty()) std::memcpy(body.data() + 4, privateData.data(), privateData.size());
    return descriptor(9, body);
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

// Bytes are appended unchecked, in call order, so a deliberately broken descriptor goes through as
// given.
PmtBuilder& PmtBuilder::programDescriptor(const Bytes& descriptorBytes) {
    append(programInfo_, descriptorBytes);
    return *this;
}

PmtBuilder& PmtBuilder::stream(uint8_t type, uint16_t pid, const std::vector<Bytes>& descriptors) {
    // With no length override, build() writes the true size of the joined descriptors.
    streams_.push_back({type, pid, joined(descriptors), std::nullopt});
    return *this;
}

PmtBuilder& PmtBuilder::programInfoLength(uint16_t value) {
    programInfoLength_ = value;
    return *this;
}

PmtBuilder& PmtBuilder::streamInfoLength(uint16_t value) {
    // Changes the stream added last, so it must follow its stream() call; before the first stream
    // it does nothing.
    if (!streams_.empty()) streams_.back().infoLength = value;
    return *this;
}

PmtBuilder& PmtBuilder::streamReserved(uint8_t pidBits, uint8_t infoLengthBits) {
    if (!streams_.empty()) {
        // Three bits sit above a 13-bit PID and four above a 12-bit length, hence the two masks.
        streams_.back().pidReserved = pidBits & 0x07;
        streams_.back().infoLengthReserved = infoLengthBits & 0x0F;
    }
    return *this;
}

namespace {

// table_id, a section_length to come, and the header every long-form
// section shares (id, version byte, section numbers).
Bytes longSectionHead(uint8_t tableId, uint8_t syntaxByte, uint16_t id, uint8_t versionReserved,
                      uint8_t version, bool currentNext, uint8_t section, uint8_t last) {
    Bytes out = {tableId, syntaxByte, 0};
    putBe16(out, id);
    // Reserved bits 3, version 5 and current give 0xCB. The version has five bits here, so it
    // should stay within 0 to 31.
    out.push_back(
        static_cast<uint8_t>((versionReserved << 6) | (version << 1) | (currentNext ? 1 : 0)));
    out.push_back(section);
    out.push_back(last);
    return out;
}

// Room for the CRC, section_length and the CRC itself, each true or overridden.
void finishLongSection(Bytes& section, std::optional<uint16_t> lengthOverride,
                       std::optional<uint32_t> crcOverride = std::nullopt) {
    // The room for the CRC is added before the length is taken, because section_length counts it.
    section.resize(section.size() + 4);
    // Counts what follows the first three bytes: a PAT with one program has 8 + 4 + 4 = 16 bytes,
    // so 13, and its second and third bytes become B0 0D.
    const auto length =
        lengthOverride ? *lengthOverride : static_cast<uint16_t>(section.size() - 3);
    section[1] = static_cast<uint8_t>((section[1] & 0xF0) | ((length >> 8) & 0x0F));
    section[2] = static_cast<uint8_t>(length);
    // Comes after the length is in place, since the CRC covers it. A section with an overridden
    // length thus still has a matching CRC unless that is overridden too.
    putCrc(section, crcOverride ? *crcOverride : crc32Mpeg2(section.data(), section.size() - 4));
}

}  // namespace

// The body starts right after section_length, so the caller supplies the id, version and section
// numbers itself. An empty body gives a length of 4, the CRC alone.
Bytes longSection(uint8_t tableId, const Bytes& body) {
    Bytes section = {tableId, 0xB0, 0};
    append(section, body);
    finishLongSection(section, std::nullopt);
    return section;
}

Bytes PmtBuilder::build() const {
    // section_syntax_indicator 1, '0', two reserved ones.
    Bytes section = longSectionHead(tableId_, 0xB0, programNumber_, versionReserved_, version_,
                                    currentNext_, sectionNumber_, lastSectionNumber_);
    putBe16(section, reservedOnes(pcrPid_, 13));
    // An override changes the stated length but not the bytes appended next, so the two can
    // disagree on purpose.
    putBe16(
        section,
        reservedOnes(programInfoLength_.value_or(static_cast<uint16_t>(programInfo_.size())), 12));
    append(section, programInfo_);
    for (const Stream& stream : streams_) {
        section.push_back(stream.type);
        putBe16(section, underReserved(stream.pid, 13, stream.pidReserved));
        // The same holds per stream: three descriptor bytes under an override of 10 claim seven
        // bytes that belong to what follows.
        putBe16(section, underReserved(stream.infoLength.value_or(
                                           static_cast<uint16_t>(stream.descriptors.size())),
                                       12, stream.infoLengthReserved));
        append(section, stream.descriptors);
    }
    finishLongSection(section, sectionLength_, crc_);
    return section;
}

PatBuilder& PatBuilder::transportStreamId(uint16_t value) {
    transportStreamId_ = value;
    return *this;
}

// Program number 0 marks the network PID in a PAT, so it is an ordinary entry.
PatBuilder& PatBuilder::networkPid(uint16_t pid) { return program(0, pid); }

// Encodes the entry at once, four bytes each: program 1 on PID 0x0100 gives 00 01 E1 00. Repeated
// numbers are kept as separate entries.
PatBuilder& PatBuilder::program(uint16_t number, uint16_t pmtPid) {
    putBe16(entries_, number);
    putBe16(entries_, reservedOnes(pmtPid, 13));
    return *this;
}

Bytes PatBuilder::build() const {
    Bytes section = longSectionHead(0x00, 0xB0, transportStreamId_, versionReserved_, version_,
                                    currentNext_, sectionNumber_, lastSectionNumber_);
    append(section, entries_);
    finishLongSection(section, sectionLength_, crc_);
    return section;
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
    // Both text lengths are single bytes, and the type and the two lengths use three of the 255
    // body bytes, so provider and name together must stay within 252.
    Bytes body = {type, static_cast<uint8_t>(provider.size())};
    for (char c : provider) body.push_back(static_cast<uint8_t>(c));
    body.push_back(static_cast<uint8_t>(name.size()));
    for (char c : name) body.push_back(static_cast<uint8_t>(c));
    // Built before the entry because the loop length counts the whole descriptor, tag and length
    // byte included: provider "A" and name "B" make a body of 5, a descriptor of 7 and the field
    // 0x8007.
    const Bytes serviceDescriptor = descriptor(0x48, body);
    putBe16(services_, serviceId);
    services_.push_back(0xFC);  // reserved bits, no EIT flags
    // running_status 4 (running), free_CA_mode 0, descriptors_loop_length.
    putBe16(services_, static_cast<uint16_t>(0x8000u | serviceDescriptor.size()));
    append(services_, serviceDescriptor);
    return *this;
}

Bytes SdtBuilder::build() const {
    // section_syntax_indicator 1, reserved_future_use 1, two reserved ones.
    Bytes section = longSectionHead(0x42, 0xF0, transportStreamId_, versionReserved_, version_,
                                    currentNext_, sectionNumber_, lastSectionNumber_);
    // These three bytes stand between the common head and the service loop. With no services the
    // section is 15 bytes long and its length field reads 12.
    putBe16(section, originalNetworkId_);
    section.push_back(0xFF);  // reserved_future_use
    append(section, services_);
    finishLongSection(section, sectionLength_, crc_);
    return section;
}

}  // namespace testkit

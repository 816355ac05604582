#include "testkit/ca_pmt_cases.h"

#include <initializer_list>

#include "testkit/reference_pmt.h"

namespace testkit {

namespace {

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A descriptor of `size` bytes in all (tag and length byte included), its
// body counting up from `seed`.
Bytes Sized(uint8_t tag, int size, uint8_t seed = 0x40) {
    Bytes body;
    for (int i = 0; i < size - 2; ++i) body.push_back(static_cast<uint8_t>(seed + i));
    return descriptor(tag, body);
}
Bytes Ca(int size, uint8_t seed = 0x40) { return Sized(0x09, size, seed); }

// A descriptor whose length byte says `length`, whatever its body.
Bytes WithLength(Bytes d, uint8_t length) {
    d[1] = length;
    return d;
}

const Bytes kLanguage = descriptor(0x0A, {0x65, 0x6E, 0x67, 0x00});
const Bytes kCaA = descriptor(0x09, {0x12, 0x34, 0xE2, 0x00});
const Bytes kCaB = descriptor(0x09, {0x05, 0x00, 0xE3, 0x00, 0xAA, 0xBB});  // 8 bytes
const Bytes kCa6 = descriptor(0x09, {0x06, 0x04, 0xE4, 0x00});              // 6 bytes
const Bytes kExampleStreamCa = descriptor(0x09, {0x12, 0x34, 0xE2, 0x01});

constexpr uint32_t kExampleCrc = 0xA0435D4C;
constexpr uint8_t kVersionByte = 0xC7;  // reserved 11, version 3, current

PmtBuilder Program() {
    return PmtBuilder().programNumber(0x0012).version(3).pcrPid(0x101).crc(kExampleCrc);
}

Bytes Input(const PmtBuilder& builder) {
    const Bytes section = builder.build();
    return Bytes(section.begin() + 3, section.end());
}

// The program part of an object: 03, program_number, version byte, then
// program_info_length and the CA descriptors.
Bytes Head(const Bytes& ca, uint8_t versionByte = kVersionByte) {
    const Bytes out{0x03, 0x00, 0x12, versionByte};
    if (ca.empty()) return Cat({out, {0xF0, 0x00}});
    const size_t n = ca.size() + 1;
    return Cat({out, {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x01}, ca});
}

// A stream part: its 3 bytes as in the section, ES_info_length, 01 and the CA
// descriptors.
Bytes Part(uint8_t type, int pid, const Bytes& ca, uint8_t pidReserved = 0xE0) {
    const Bytes out{type, static_cast<uint8_t>(pidReserved | ((pid >> 8) & 0x1F)),
                    static_cast<uint8_t>(pid & 0xFF)};
    if (ca.empty()) return Cat({out, {0x00, 0x00}});
    const size_t n = ca.size() + 1;
    return Cat({out, {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0x01}, ca});
}

// The reference example with one of its fields changed: a descriptor, the
// program_info_length, or the ES_info_length of stream 1 to 3 (`esStream`).
struct ExampleFields {
    Bytes programCa = kCaA;
    Bytes streamCa = kExampleStreamCa;  // on 0x101
    Bytes language = kLanguage;         // on 0x102
    std::optional<uint16_t> programInfoLength = {};
    int esStream = 0;
    uint16_t esInfoLength = 0;
};

PmtBuilder ExampleBuilder(const ExampleFields& f = {}) {
    PmtBuilder b = Program().programDescriptor(f.programCa);
    if (f.programInfoLength) b.programInfoLength(*f.programInfoLength);
    const auto esInfoLength = [&](int stream) {
        if (f.esStream == stream) b.streamInfoLength(f.esInfoLength);
    };
    b.stream(0x02, 0x101, {f.streamCa});
    esInfoLength(1);
    b.stream(0x04, 0x102, {f.language});
    esInfoLength(2);
    b.stream(0x06, 0x103);
    esInfoLength(3);
    return b;
}

Bytes Example(const ExampleFields& f = {}) { return Input(ExampleBuilder(f)); }

// 16 CA descriptors of 255 bytes: 4080 bytes of a stream's loop.
Bytes Ca4080() {
    Bytes es;
    for (int i = 0; i < 16; ++i) es = Cat({es, Ca(255, uint8_t(i))});
    return es;
}

// Entries up to the largest section (1,021 bytes after section_length),
// after mixed program descriptors with 255 bytes of CA among them; the PIDs
// cycle through a list with repeats, 0x1FFF and 0.
CaPmtCase LargestSectionMixed(const std::string& name, int32_t first, int32_t second) {
    const int pids[] = {0x101, 0x102, 0x103, 0x101, 0x1FFF, 0x000, 0x102};
    PmtBuilder b = Program()
                       .programDescriptor(Ca(100, 0x10))
                       .programDescriptor(kLanguage)
                       .programDescriptor(Ca(155, 0x80))
                       .programDescriptor(descriptor(0x05, {'C', 'U', 'E', 'I'}));
    size_t size = 9 + 100 + 6 + 155 + 6 + 4;
    Bytes parts;
    for (int i = 0;; ++i) {
        const int pid = pids[i % 7];
        const auto type = static_cast<uint8_t>(0x02 + i % 5);
        const Bytes ca = i % 3 ? Cat({Ca(6, uint8_t(i)), Ca(8, uint8_t(i + 1))}) : Bytes{};
        const Bytes es =
            i % 3 ? Cat({Ca(6, uint8_t(i)), kLanguage, Ca(8, uint8_t(i + 1))}) : kLanguage;
        if (size + 5 + es.size() > 1021) break;
        size += 5 + es.size();
        b.stream(type, static_cast<uint16_t>(pid), {es});
        if (pid == first || pid == second) parts = Cat({parts, Part(type, pid, ca)});
    }
    return {name, Input(b), first, second, Cat({Head(Cat({Ca(100, 0x10), Ca(155, 0x80)})), parts})};
}

// Around 64 taken entries and past them (where a builder that noted the
// taken ones in a table of 64 would run out), with untaken ones between
// them and after the last.
CaPmtCase ManyTakenEntries(int takenWanted) {
    PmtBuilder b = Program();
    Bytes parts;
    int taken = 0;
    for (int i = 0; taken < takenWanted; ++i) {
        const int pid = i % 3 == 2 ? 0x200 + i : (i % 2 ? 0x101 : 0x102);
        const Bytes ca = i % 4 == 0 ? Bytes{} : Ca(6, uint8_t(i));
        b.stream(uint8_t(i), static_cast<uint16_t>(pid),
                 i % 4 == 0 ? std::vector<Bytes>{} : std::vector<Bytes>{kLanguage, ca});
        if (pid < 0x200) {
            parts = Cat({parts, Part(uint8_t(i), pid, ca)});
            ++taken;
        }
    }
    b.stream(0x06, 0x300, {Ca(6)}).stream(0x06, 0x301);
    return {"ManyTakenEntries" + std::to_string(takenWanted), Input(b), 0x101, 0x102,
            Cat({Head({}), parts})};
}

// 70 taken entries, then a taken one whose CA descriptor runs one past its
// loop, then an untaken one.
Bytes BrokenLoopPastTheFirst64() {
    PmtBuilder b = Program();
    for (int i = 0; i < 70; ++i) b.stream(0x02, 0x101, {Ca(6)});
    return Input(b.stream(0x02, 0x101, {WithLength(Ca(6), 5)}).stream(0x02, 0x103));
}

}  // namespace

Bytes caPmtExampleSection() { return ExampleBuilder().build(); }

std::vector<CaPmtCase> caPmtObjectCases() {
    std::vector<CaPmtCase> cases;
    cases.push_back({"ProgramInfoLength0",
                     Input(Program().stream(0x02, 0x101, {kCaA}).stream(0x04, 0x102)),
                     0x101,
                     0x102,
                     Cat({Head({}), Part(0x02, 0x101, kCaA), Part(0x04, 0x102, {})}),
                     {{4, 0xF0}, {5, 0x00}, {6, 0x02}, {7, 0xE1}, {8, 0x01}}});
    cases.push_back({"NoCaDescriptorAtProgramLevel",
                     Input(Program()
                               .programDescriptor(kLanguage)
                               .programDescriptor(descriptor(0x05, {'C', 'U', 'E', 'I'}))
                               .programDescriptor(descriptor(0x52, {0x01}))
                               .stream(0x02, 0x101, {kCaA})),
                     0x101, 0x102, Cat({Head({}), Part(0x02, 0x101, kCaA)})});
    cases.push_back({"ProgramCaExactly255Bytes",
                     Input(Program().programDescriptor(Ca(255)).stream(0x02, 0x101)),
                     0x101,
                     0x102,
                     Cat({Head(Ca(255)), Part(0x02, 0x101, {})}),
                     {{4, 0x01}, {5, 0x00}, {6, 0x01}, {7, 0x09}, {8, 253}, {262, 0x02}}});
    cases.push_back({"ProgramCa255BytesInTwoAroundAnother",
                     Input(Program()
                               .programDescriptor(Ca(100, 0x10))
                               .programDescriptor(kLanguage)
                               .programDescriptor(Ca(155, 0x80))
                               .stream(0x02, 0x101)),
                     0x101, 0x102,
                     Cat({Head(Cat({Ca(100, 0x10), Ca(155, 0x80)})), Part(0x02, 0x101, {})})});
    cases.push_back({"ProgramCa256BytesCarriesNone",
                     Input(Program().programDescriptor(Ca(256)).stream(0x02, 0x101, {kCaA})),
                     0x101,
                     0x102,
                     Cat({Head({}), Part(0x02, 0x101, kCaA)}),
                     {{4, 0xF0}, {5, 0x00}, {6, 0x02}}});
    cases.push_back({"ProgramCa256BytesInTwoCarriesNone",
                     Input(Program()
                               .programDescriptor(Ca(200, 0x10))
                               .programDescriptor(Ca(56, 0x90))
                               .programDescriptor(kLanguage)
                               .stream(0x02, 0x101, {kCaA})),
                     0x101, 0x102, Cat({Head({}), Part(0x02, 0x101, kCaA)})});
    cases.push_back({"ProgramCaFarAbove255CarriesNone",
                     Input(Program()
                               .programDescriptor(Ca(200, 0x10))
                               .programDescriptor(Ca(200, 0x90))
                               .programDescriptor(Ca(200, 0x20))
                               .programDescriptor(Ca(6, 0x30))
                               .stream(0x02, 0x101, {kCaA})),
                     0x101, 0x102, Cat({Head({}), Part(0x02, 0x101, kCaA)})});
    cases.push_back({"MixedProgramDescriptorsOnlyCaCopied",
                     Input(Program()
                               .programDescriptor(kLanguage)
                               .programDescriptor(kCaA)
                               .programDescriptor(descriptor(0x0E, {0xC0, 0x00, 0x10}))
                               .programDescriptor(kCa6)
                               .programDescriptor(descriptor(0x09, {}))
                               .stream(0x02, 0x101)),
                     0x101,
                     0x102,
                     Cat({Head(Cat({kCaA, kCa6, descriptor(0x09, {})})), Part(0x02, 0x101, {})}),
                     {{4, 0x00}, {5, 6 + 6 + 2 + 1}, {6, 0x01}, {7, 0x09}}});
    cases.push_back({"TakenStreamsWithoutCaDescriptors",
                     Input(Program()
                               .programDescriptor(kCaA)
                               .stream(0x02, 0x101)
                               .stream(0x04, 0x102, {kLanguage, Sized(0x52, 3)})),
                     0x101, 0x102,
                     Cat({Head(kCaA), Part(0x02, 0x101, {}), Part(0x04, 0x102, {})})});
    cases.push_back({"TwoCaDescriptorsOnOneStream",
                     Input(Program().stream(0x02, 0x101, {kCa6, kLanguage, kCaB})),
                     0x101,
                     0x102,
                     Cat({Head({}), Part(0x02, 0x101, Cat({kCa6, kCaB}))}),
                     {{4, 0xF0},
                      {5, 0x00},
                      {9, 0x00},
                      {10, 0x0F},
                      {11, 0x01},
                      {12, 0x09},
                      {13, 4},
                      {18, 0x09},
                      {19, 6}}});
    cases.push_back({"EqualPidsOnePartPerEntry",
                     Input(Program().stream(0x02, 0x101, {kCaA}).stream(0x04, 0x102, {kCa6})),
                     0x101, 0x101, Cat({Head({}), Part(0x02, 0x101, kCaA)})});
    cases.push_back(
        {"RepeatedPidTwoPartsInSectionOrder",
         Input(
             Program().stream(0x02, 0x101, {kCaA}).stream(0x04, 0x102).stream(0x03, 0x101, {kCa6})),
         0x101, 0x777, Cat({Head({}), Part(0x02, 0x101, kCaA), Part(0x03, 0x101, kCa6)})});
    cases.push_back({"PartsInSectionOrderNotPidOrder",
                     Input(Program().stream(0x02, 0x101, {kCaA}).stream(0x04, 0x102, {kCa6})),
                     0x102, 0x101,
                     Cat({Head({}), Part(0x02, 0x101, kCaA), Part(0x04, 0x102, kCa6)})});
    cases.push_back({"ProgramInfoReachesTheCrcNoEntry",
                     Input(Program().programDescriptor(kCaA).programDescriptor(kLanguage)), 0x101,
                     0x102, Head(kCaA)});
    cases.push_back({"MinimalSection13Bytes", Input(Program()), 0x101, 0x102, Head({})});
    cases.push_back(
        {"NoEntryCarriesEitherPid",
         Input(Program().programDescriptor(kCaA).stream(0x02, 0x101, {kCaA}).stream(0x04, 0x102)),
         0x201, 0x202, Head(kCaA)});
    // A CRC that would look like a stream entry or a CA descriptor.
    cases.push_back({"CrcLookingLikeData",
                     Input(Program().stream(0x02, 0x101, {kCaA}).crc(0x09020101)), 0x101, 0x0902,
                     Cat({Head({}), Part(0x02, 0x101, kCaA)})});
    cases.push_back(
        {"CurrentNextIndicator0",
         Input(Program().currentNext(false).sectionNumbers(0x05, 0x07).stream(0x02, 0x101, {kCaA})),
         0x101,
         0x102,
         Cat({Head({}, 0xC6), Part(0x02, 0x101, kCaA)}),
         {{3, 0xC6}}});
    // Reserved bits 00 above version 31, the PID and ES_info_length: copied
    // as they stand.
    cases.push_back({"ReservedBitsOfInputCopiedUnchanged",
                     Input(Program()
                               .versionReserved(0x0)
                               .version(0x1F)
                               .stream(0x02, 0x101, {kCaA})
                               .streamReserved(0x0, 0x0)),
                     0x101, 0x102, Cat({Head({}, 0x3F), Part(0x02, 0x101, kCaA, 0x00)})});
    cases.push_back({"OddReservedBitsAbovePid",
                     Input(Program().stream(0x02, 0x101, {kCaA}).streamReserved(0x2, 0xF)), 0x101,
                     0x102, Cat({Head({}), Part(0x02, 0x101, kCaA, 0x40)})});
    {
        const Bytes in =
            Input(Program().stream(0x02, 0x101, {kCaA}).stream(0x04, 0x1FFF).stream(0x06, 0x0000));
        cases.push_back(
            {"PidsOutsideRangeMatchNothing_LowBitsEqual", in, 0x2101, 0x10101, Head({})});
        cases.push_back({"PidsOutsideRangeMatchNothing_Negative", in, -1, -8191, Head({})});
        cases.push_back({"PidsOutsideRangeMatchNothing_8192", in, 8192, 0x7FFFFFFF, Head({})});
        cases.push_back({"PidRangeEnds0And8191", in, 8191, 0,
                         Cat({Head({}), Part(0x04, 0x1FFF, {}), Part(0x06, 0x0000, {})})});
        cases.push_back({"PidsOutsideRangeMatchNothing_NegativeLowBitsEqual", in,
                         static_cast<int32_t>(0xFFFF0101u), static_cast<int32_t>(0x80001FFFu),
                         Head({})});
        cases.push_back(
            {"OneInRangeOneOutside", in, -1, 0x101, Cat({Head({}), Part(0x02, 0x101, kCaA)})});
    }
    // ES_info_length exactly up to the CRC, and a CA descriptor of length 0.
    cases.push_back({"StreamLoopEndsAtTheCrc",
                     Input(Program().stream(0x02, 0x101, {descriptor(0x09, {}), Ca(255)})), 0x101,
                     0x102,
                     Cat({Head({}), Part(0x02, 0x101, Cat({descriptor(0x09, {}), Ca(255)}))})});
    // Descriptor loops of untaken streams are not read, so a broken one there
    // does not matter (the entry's own lengths are still checked).
    cases.push_back({"BrokenLoopOfUntakenStreamNotRead",
                     Input(Program()
                               .stream(0x02, 0x101, {kCaA})
                               .stream(0x04, 0x102, {WithLength(kLanguage, 0x20)})),
                     0x101, 0x103, Cat({Head({}), Part(0x02, 0x101, kCaA)})});
    cases.push_back({"BrokenLoopOfAnUntakenEntryPastTheFirst64", BrokenLoopPastTheFirst64(), 0x103,
                     0x102, Cat({Head({}), Part(0x02, 0x103, {})})});
    // A stream whose CA descriptors fill 4094 bytes: ES_info_length 0x0FFF,
    // the most the field holds (only inputs longer than a PMT can be).
    {
        const Bytes es = Cat({Ca4080(), Ca(14)});
        cases.push_back({"LongInputEsInfoLength0FFF",
                         Input(Program().stream(0x02, 0x101, {es})),
                         0x101,
                         0x102,
                         Cat({Head({}), Part(0x02, 0x101, es)}),
                         {{9, 0x0F}, {10, 0xFF}}});
    }
    // A loop of 4095 bytes whose last descriptor is not a CA one (made one,
    // the object's ES_info_length would be 4096).
    cases.push_back({"LongInputEsInfoLength4095LastNotCa",
                     Input(Program().stream(0x02, 0x101, {Ca4080(), Sized(0x0A, 15, 0)})),
                     0x101,
                     0x102,
                     Cat({Head({}), Part(0x02, 0x101, Ca4080())}),
                     {{9, 0x0F}, {10, 0xF1}}});
    cases.push_back(LargestSectionMixed("LargestSectionMixed", 0x101, 0x102));
    cases.push_back(LargestSectionMixed("LargestSectionMixed_Pids1FFFAnd0", 0x1FFF, 0x0000));
    return cases;
}

std::vector<CaPmtCase> caPmtCapacityCases() {
    std::vector<CaPmtCase> cases;
    cases.push_back({"ReferenceExample",
                     Bytes(kReferencePmt.begin() + 3, kReferencePmt.end()),
                     0x101,
                     0x102,
                     kReferenceCaPmt,
                     {},
                     -5});
    // 256 bytes of program CA descriptors are not carried, so an object of
    // 6 + 5 bytes fits 11 bytes, although the descriptors alone would not.
    cases.push_back(
        {"ProgramCaOver255NeedsNoRoomForThem",
         Input(Program().programDescriptor(Ca(200)).programDescriptor(Ca(56)).stream(0x02, 0x101)),
         0x101,
         0x102,
         Cat({Head({}), Part(0x02, 0x101, {})}),
         {},
         6});
    cases.push_back({"ProgramCaOf255NeedsItsRoom",
                     Input(Program().programDescriptor(Ca(255))),
                     0x101,
                     0x102,
                     Head(Ca(255)),
                     {{4, 0x01}, {5, 0x00}}});
    for (int taken : {63, 64, 65, 66, 100}) cases.push_back(ManyTakenEntries(taken));
    // A section of the largest size, every entry taken: still far below the
    // 20,000-byte buffer.
    {
        PmtBuilder b = Program();
        Bytes parts;
        for (size_t size = 9 + 4; size + 11 <= 1021; size += 11) {
            b.stream(0x02, 0x101, {Ca(6)});
            parts = Cat({parts, Part(0x02, 0x101, Ca(6))});
        }
        cases.push_back(
            {"RepeatedPartsOfAMaximalSection", Input(b), 0x101, 0x101, Cat({Head({}), parts})});
    }
    return cases;
}

std::vector<CaPmtRefusal> caPmtRefusals() {
    std::vector<CaPmtRefusal> cases;
    const Bytes ex = Example();
    // The section's own length: shorter than 9 fixed bytes + CRC.
    for (int n : {-1000, -1, 0, 1, 4, 8, 9, 12}) {
        Bytes in(static_cast<size_t>(n > 0 ? n : 0), 0x00);
        cases.push_back({"TooShort_" + std::to_string(n < 0 ? -n : n) + (n < 0 ? "neg" : ""),
                         in.empty() ? ex : in, n, 0x101, 0x102});
    }
    // program_info_length: one past the CRC's start, far past.
    cases.push_back({"ProgramInfoLengthOnePastCrc", Example({.programInfoLength = 42 - 9 + 1}),
                     kWholeInput, 0x101, 0x102});
    cases.push_back({"ProgramInfoLengthIntoCrcEnd", Example({.programInfoLength = 46 - 9}),
                     kWholeInput, 0x101, 0x102});
    cases.push_back(
        {"ProgramInfoLengthFFF", Example({.programInfoLength = 0xFFF}), kWholeInput, 0x101, 0x102});
    // A program-level descriptor's length: past program info only, and past
    // the CRC.
    cases.push_back({"ProgramDescriptorPastItsLoop", Example({.programCa = WithLength(kCaA, 0x05)}),
                     kWholeInput, 0x101, 0x102});
    cases.push_back({"ProgramDescriptorPastCrc", Example({.programCa = WithLength(kCaA, 0xFF)}),
                     kWholeInput, 0x101, 0x102});
    cases.push_back(
        {"ProgramLoopEndsInATagByte",
         Input(Program().programDescriptor(kCaA).programDescriptor({0x0A}).stream(0x02, 0x101)),
         kWholeInput, 0x101, 0x102});
    // ES_info_length of each entry.
    cases.push_back({"EsInfoLength1PastCrc", Example({.esStream = 1, .esInfoLength = 0xFF}),
                     kWholeInput, 0x101, 0x102});
    cases.push_back({"EsInfoLength1Max", Example({.esStream = 1, .esInfoLength = 0xFFF}),
                     kWholeInput, 0x101, 0x102});
    cases.push_back({"EsInfoLength2PastCrc", Example({.esStream = 2, .esInfoLength = 13}),
                     kWholeInput, 0x101, 0x102});
    cases.push_back({"EsInfoLength3OnePastCrc", Example({.esStream = 3, .esInfoLength = 1}),
                     kWholeInput, 0x101, 0x102});
    // Entries after the last taken one are checked too, whatever the PIDs.
    cases.push_back({"EsInfoLength3PastCrcNothingTaken",
                     Example({.esStream = 3, .esInfoLength = 1}), kWholeInput, 0x201, 0x202});
    // A descriptor in a taken stream: past its loop, past the CRC; a CA
    // descriptor and a skipped one alike.
    cases.push_back({"StreamDescriptorPastItsLoop",
                     Example({.streamCa = WithLength(kExampleStreamCa, 0x05)}), kWholeInput, 0x101,
                     0x102});
    cases.push_back({"StreamDescriptorPastCrc",
                     Example({.streamCa = WithLength(kExampleStreamCa, 0xF0)}), kWholeInput, 0x101,
                     0x102});
    cases.push_back({"NonCaStreamDescriptorPastItsLoop",
                     Example({.language = WithLength(kLanguage, 0x05)}), kWholeInput, 0x101,
                     0x102});
    // A stream loop that ends with a tag byte and no length byte.
    cases.push_back({"StreamLoopEndsInATagByte",
                     Input(Program().stream(0x02, 0x101, {kExampleStreamCa, {0x52}})), kWholeInput,
                     0x101, 0x102});
    // A taken entry past the first 64 whose loop is broken.
    cases.push_back({"BrokenLoopOfATakenEntryPastTheFirst64", BrokenLoopPastTheFirst64(),
                     kWholeInput, 0x101, 0x102});
    // A cut entry header: 1 to 4 bytes before the CRC.
    for (int extra = 1; extra <= 4; ++extra) {
        Bytes b(ex.begin(), ex.end() - 4);
        for (int i = 0; i < extra; ++i) b.push_back(0xE1);
        b.insert(b.end(), ex.end() - 4, ex.end());
        cases.push_back({"CutEntryHeader" + std::to_string(extra), b, kWholeInput, 0x101, 0x102});
    }
    // The declared length cut into the last entry: its loop then ends past
    // the new CRC start.
    cases.push_back({"LengthCutsTheLastEntry", ex, 45, 0x101, 0x102});
    cases.push_back({"LengthCutsTheFirstEntry", ex, 25, 0x101, 0x102});
    cases.push_back({"LengthCutsTheProgramInfo", ex, 18, 0x101, 0x102});
    // A stream whose CA descriptors fill 4095 bytes: ES_info_length 4096
    // cannot be written in 12 bits.
    cases.push_back({"EsInfoLength4096", Input(Program().stream(0x02, 0x101, {Ca4080(), Ca(15)})),
                     kWholeInput, 0x101, 0x102});
    return cases;
}

}  // namespace testkit

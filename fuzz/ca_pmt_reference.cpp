/*
 * Builds the expected CA PMT straight from the bytes of a section, and separately walks a finished
 * object to judge its shape. Reference checks the program descriptors first, then the lengths of
 * the whole stream loop, and only then looks into the descriptors of the streams asked for.
 * ParseBack shares no code with it: it reads an object front to back and stops at the first broken
 * rule, which it names through why.
 */
#include "fuzz/ca_pmt_reference.h"

#include <cstddef>

namespace zuvi_fuzz {

std::optional<Bytes> Reference(const uint8_t* in, int32_t length, int32_t first, int32_t second) {
    // Nine bytes lead up to the program descriptors and four hold the CRC, so 13 is the least that
    // keeps bound at 9. A negative length ends here too, before the cast to size_t.
    if (length < 13) return std::nullopt;
    const size_t bound = static_cast<size_t>(length) - 4;
    const size_t pil = static_cast<size_t>(((in[7] & 0x0F) << 8) | in[8]);
    if (9 + pil > bound) return std::nullopt;

    // A descriptor loop [from, to): its CA descriptors, or nullopt if broken.
    auto caOf = [&](size_t from, size_t to) -> std::optional<Bytes> {
        Bytes ca;
        size_t i = from;
        while (i < to) {
            // The size byte may be read only when two bytes are left. With 3 bytes left and a size
            // byte of 2 the descriptor needs 4, and the loop is broken.
            if (i + 2 > to) return std::nullopt;
            const size_t size = static_cast<size_t>(in[i + 1]) + 2;
            if (i + size > to) return std::nullopt;
            if (in[i] == 0x09) ca.insert(ca.end(), in + i, in + i + size);
            i += size;
        }
        return ca;
    };

    const std::optional<Bytes> programCa = caOf(9, 9 + pil);
    if (!programCa) return std::nullopt;
    Bytes out{0x03, in[0], in[1], in[2]};
    // Program descriptors of more than 255 bytes in all are left out, not refused: the object then
    // says F0 00, just as with none.
    if (!programCa->empty() && programCa->size() <= 255) {
        // The length also counts the command byte 0x01: 255 descriptor bytes give 256, written 01
        // 00.
        const size_t n = programCa->size() + 1;
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n & 0xFF));
        out.push_back(0x01);
        out.insert(out.end(), programCa->begin(), programCa->end());
    } else {
        out.push_back(0xF0);
        out.push_back(0x00);
    }

    std::vector<size_t> entries;
    // A first pass over the lengths, so that a stream entry running past bound refuses the section
    // even when the wanted streams come before it.
    for (size_t g = 9 + pil; g < bound;) {
        if (g + 5 > bound) return std::nullopt;
        const size_t esl = static_cast<size_t>(((in[g + 3] & 0x0F) << 8) | in[g + 4]);
        if (g + 5 + esl > bound) return std::nullopt;
        entries.push_back(g);
        g += 5 + esl;
    }
    for (size_t g : entries) {
        const int32_t pid = ((in[g + 1] & 0x1F) << 8) | in[g + 2];
        // Dropped before its descriptors are looked at: a broken descriptor loop in a stream
        // nobody asked for does not refuse the section.
        if (pid != first && pid != second) continue;
        const size_t esl = static_cast<size_t>(((in[g + 3] & 0x0F) << 8) | in[g + 4]);
        const std::optional<Bytes> ca = caOf(g + 5, g + 5 + esl);
        if (!ca) return std::nullopt;
        out.insert(out.end(), in + g, in + g + 3);
        if (ca->empty()) {
            out.push_back(0x00);
            out.push_back(0x00);
            continue;
        }
        const size_t n = ca->size() + 1;
        // A stream's descriptors take at most 4095 bytes, so just the full 4095 bytes of CA
        // descriptors, 4096 with the command byte, overflow the 12-bit length.
        if (n > 0x0FFF) return std::nullopt;
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n & 0xFF));
        out.push_back(0x01);
        out.insert(out.end(), ca->begin(), ca->end());
    }
    return out;
}

// A CA descriptor loop [from, to) of the object: whole descriptors, tag 9.
static bool CaLoopWellFormed(const uint8_t* o, int32_t from, int32_t to) {
    int32_t i = from;
    while (i < to) {
        if (to - i < 2 || o[i] != 0x09) return false;
        i += o[i + 1] + 2;
    }
    // A last descriptor that claims too much leaves i beyond to, and this comparison rejects it.
    // An empty loop passes.
    return i == to;
}

static int32_t Fail(const char** why, const char* what) {
    *why = what;
    return -1;
}

// The object parses back as a CA PMT; returns the number of stream parts,
// or -1 (with *why set) if it does not.
int32_t ParseBack(const uint8_t* o, int32_t n, int32_t first, int32_t second, const char** why) {
    if (n < 6) return Fail(why, "object shorter than 6 bytes");
    if (o[0] != 0x03) return Fail(why, "ca_pmt_list_management is not 0x03");
    int32_t pos = 6;
    if (!(o[4] == 0xF0 && o[5] == 0x00)) {
        if (o[4] & 0xF0)
            return Fail(why, "program_info_length reserved bits neither 1111 nor 0000");
        const int32_t pil = ((o[4] & 0x0F) << 8) | o[5];
        // The least is the command byte and a two-byte descriptor, the most the command byte and
        // 255 bytes.
        if (pil < 3 || pil > 256) return Fail(why, "program_info_length outside 3..256");
        if (6 + pil > n) return Fail(why, "program_info_length past the object");
        if (o[6] != 0x01) return Fail(why, "program ca_pmt_cmd_id is not 0x01");
        if (!CaLoopWellFormed(o, 7, 6 + pil)) return Fail(why, "bad program CA loop");
        pos = 6 + pil;
    }
    int32_t parts = 0;
    while (pos < n) {
        if (n - pos < 5) return Fail(why, "stream part header cut");
        const int32_t pid = ((o[pos + 1] & 0x1F) << 8) | o[pos + 2];
        if (pid != first && pid != second) return Fail(why, "stream part of a PID not asked for");
        if (o[pos + 3] & 0xF0) return Fail(why, "ES_info_length upper bits not 0");
        const int32_t esl = ((o[pos + 3] & 0x0F) << 8) | o[pos + 4];
        if (esl > n - pos - 5) return Fail(why, "ES_info_length past the object");
        if (esl != 0) {
            if (esl < 3) return Fail(why, "ES_info_length 1 or 2");
            if (o[pos + 5] != 0x01) return Fail(why, "stream ca_pmt_cmd_id is not 0x01");
            if (!CaLoopWellFormed(o, pos + 6, pos + 5 + esl))
                return Fail(why, "bad stream CA loop");
        }
        pos += 5 + esl;
        ++parts;
    }
    return parts;
}

}  // namespace zuvi_fuzz

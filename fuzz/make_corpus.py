#!/usr/bin/env python3
"""Writes the seed corpus of ca_pmt_fuzzer into fuzz/corpus/ca_pmt/.

Each file: firstPid selector (2 bytes, big-endian), secondPid selector
(2 bytes), capacity selector (1 byte; 0x80 = the instance's 20,000 bytes,
0x00-0x07 = the object's size - 4 to + 3), then the PMT section from
program_number on, CRC included. See fuzz/ca_pmt_fuzzer.cpp.

The files are committed; run this only to change them.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "ca_pmt")
CRC = bytes([0xA0, 0x43, 0x5D, 0x4C])


def desc(tag, body):
    return bytes([tag, len(body)]) + bytes(body)


def ca(size, seed=0x40):
    return desc(0x09, [(seed + i) & 0xFF for i in range(size - 2)])


def entry(stype, pid, es):
    return bytes([stype, 0xE0 | (pid >> 8), pid & 0xFF, 0xF0 | (len(es) >> 8), len(es) & 0xFF]) + es


def section(prog_desc, entries, number=0x0012, version=0xC7):
    head = struct.pack(">HBBBH", number, version, 0, 0, 0xE101)
    pil = struct.pack(">H", 0xF000 | len(prog_desc))
    return head + pil + prog_desc + b"".join(entries) + CRC


def seed(first, second, cap, body):
    return struct.pack(">HHB", first, second, cap) + body


LANG = desc(0x0A, [0x65, 0x6E, 0x67, 0x00])
EXAMPLE = section(desc(0x09, [0x12, 0x34, 0xE2, 0x00]), [
    entry(0x02, 0x101, desc(0x09, [0x12, 0x34, 0xE2, 0x01])),
    entry(0x04, 0x102, LANG),
    entry(0x06, 0x103, b""),
])
assert len(EXAMPLE) == 46


def large():
    # Mixed program descriptors with 255 bytes of CA among them, then
    # streams up to a 1,021-byte section, several taken, some repeated.
    prog = ca(100, 0x10) + LANG + ca(155, 0x80) + desc(0x05, b"CUEI")
    entries = []
    pids = [0x101, 0x102, 0x103, 0x101, 0x1FFF, 0x000, 0x102]
    i = 0
    while True:
        pid = pids[i % len(pids)]
        es = ca(6, i) + LANG + ca(8, i + 1) if i % 3 else LANG
        e = entry(0x02 + i % 5, pid, es)
        if 9 + len(prog) + sum(map(len, entries)) + len(e) + 4 > 1021:
            break
        entries.append(e)
        i += 1
    return section(prog, entries)


def with_bytes(body, changes):
    b = bytearray(body)
    for at, v in changes.items():
        b[at] = v
    return bytes(b)


SEEDS = {
    "example": seed(0x101, 0x102, 0x80, EXAMPLE),
    "example_one_stream": seed(0x103, 0x104, 0x80, EXAMPLE),
    "example_no_match": seed(0x104, 0x105, 0x80, EXAMPLE),
    "example_cap_short_by_one": seed(0x101, 0x102, 0x03, EXAMPLE),
    "large": seed(0x101, 0x102, 0x80, large()),
    "large_cap_exact": seed(0x1FFF, 0x000, 0x04, large()),
    # More taken entries (repeated PIDs) than the builder notes on its first
    # walk, between untaken ones.
    "many_taken": seed(0x101, 0x102, 0x80, section(ca(6), [
        entry(0x02, [0x101, 0x102, 0x333][i % 3], ca(6, i) if i % 2 else LANG)
        for i in range(110)])),
    "program_ca_256": seed(0x101, 0x101, 0x80,
                           section(ca(200) + ca(56), [entry(0x02, 0x101, ca(6))])),
    "two_ca_on_stream": seed(0x101, 0x102, 0x80,
                             section(b"", [entry(0x02, 0x101, ca(6) + LANG + ca(8))])),
    # Longer than a PMT can be: ES_info_length 0x0FFF, the most its 12 bits
    # hold (one byte more must be refused).
    "long_es_info_0fff": seed(0x101, 0x102, 0x80, section(b"", [
        entry(0x02, 0x101, b"".join(ca(255, i) for i in range(16)) + ca(14))])),
    # ES_info_length 4095 with a last descriptor that is not a CA one: made a
    # CA descriptor (one byte), the object's ES_info_length would be 4096.
    "long_es_info_4095": seed(0x101, 0x102, 0x80, section(b"", [
        entry(0x02, 0x101, b"".join(ca(255, i) for i in range(16)) + desc(0x0A, range(13)))])),
    "broken_short": seed(0x101, 0x102, 0x80, EXAMPLE[:12]),
    "broken_pil": seed(0x101, 0x102, 0x80, with_bytes(EXAMPLE, {8: 34})),
    "broken_prog_desc": seed(0x101, 0x102, 0x80, with_bytes(EXAMPLE, {10: 5})),
    "broken_esl": seed(0x101, 0x102, 0x80, with_bytes(EXAMPLE, {41: 1})),
    "broken_stream_desc": seed(0x101, 0x102, 0x80, with_bytes(EXAMPLE, {21: 5})),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

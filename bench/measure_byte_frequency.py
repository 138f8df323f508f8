#!/usr/bin/env python3
"""Counts how often each byte value occurs in the executable sections of ELF x86-64 files
and prints the table that src/host/PatternSearchByteFrequency.h holds (parts per million,
at least 1). Run once by hand; the table is committed, so builds never depend on the files.

    python3 bench/measure_byte_frequency.py /usr/lib/x86_64-linux-gnu/libLLVM-15.so.1
"""
import struct
import sys

SHF_EXECINSTR = 0x4


def executable_bytes(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise SystemExit(f"{path}: not a 64-bit ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    for i in range(shnum):
        _, kind, flags, _, offset, size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
        if kind == 1 and flags & SHF_EXECINSTR:  # SHT_PROGBITS, executable
            yield data[offset:offset + size]


def main():
    counts = [0] * 256
    total = 0
    for path in sys.argv[1:]:
        for section in executable_bytes(path):
            for value in range(256):
                counts[value] += section.count(value)
            total += len(section)
    if total == 0:
        raise SystemExit("no executable bytes found")
    ppm = [max(1, round(c * 1_000_000 / total)) for c in counts]
    print(f"// {total} bytes of code measured")
    for row in range(0, 256, 16):
        cells = ", ".join(f"{v:6d}" for v in ppm[row:row + 16])
        print(f"    {cells},  // {row:02X}")


if __name__ == "__main__":
    main()

// Twelve bytes in the test program's code section, found only there: HostProcessTest.cpp
// builds the pattern at run time, so no copy of it lies in the image's data.
    .text
    .globl kestruneTextMarker
    .p2align 4
kestruneTextMarker:
    .byte 0x4B, 0x65, 0x73, 0x74, 0x00, 0x72, 0x75, 0x6E, 0x65, 0xC3, 0x00, 0x9E

#if defined(__linux__)
    .section .note.GNU-stack, "", @progbits
#endif

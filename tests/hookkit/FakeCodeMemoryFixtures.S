// The fake address space for FakeCodeMemory.cpp, writable and executable for real so the
// kit's copies land whatever protection the fake reports: sixteen 512-byte fake pages
// where blocks can be mapped, then three fake pages of fixtures that the fake's writes can
// patch without the system's help.
    .intel_syntax noprefix
#if defined(_WIN32)
    .section .kfake, "dwx"
#elif defined(__linux__)
    .section .kestrune_fake_code, "awx", @progbits
#else
#error "The fake code area exists for x86-64 Linux and Win64 only"
#endif
    .p2align 12
    .globl fakeCodeArea
fakeCodeArea:
    .fill 8 * 1024, 1, 0xCC

// The first fixture page ends with the first instruction of FakeFixtureAdd, so its patch
// and its decoding cross into the second page.
    .fill 512 - 3, 1, 0xCC

// 8D 04 11 (lea eax, [rcx+rdx]) | 83 C0 01 (add eax, 1): six bytes displaced, the first
// three on one fake page, the rest on the next.
    .globl FakeFixtureAdd
FakeFixtureAdd:
    lea eax, [rcx + rdx]
    add eax, 1
    ret

// B8 78 56 34 12 (mov eax, 0x12345678): exactly the patch, alone on the third page.
    .p2align 9, 0xCC
    .globl FakeFixtureConstant
FakeFixtureConstant:
    mov eax, 0x12345678
    ret

    .p2align 9, 0xCC
    .globl fakeCodeEnd
fakeCodeEnd:

#if defined(__linux__)
    .section .note.GNU-stack, "", @progbits
#endif

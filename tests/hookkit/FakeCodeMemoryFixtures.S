// A writable, executable area for FakeCodeMemory.cpp: eight 1024-byte blocks, then two
// fixtures that the fake's writes can patch without the system's help.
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

// 8D 04 11 (lea eax, [rcx+rdx]), 83 C0 01 (add eax, 1): six bytes displaced.
    .globl FakeFixtureAdd
    .p2align 4
FakeFixtureAdd:
    lea eax, [rcx + rdx]
    add eax, 1
    ret

// B8 78 56 34 12 (mov eax, 0x12345678): exactly the patch.
    .globl FakeFixtureConstant
    .p2align 4
FakeFixtureConstant:
    mov eax, 0x12345678
    ret

#if defined(__linux__)
    .section .note.GNU-stack, "", @progbits
#endif

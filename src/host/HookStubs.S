// Tail-transfer hooks. The host calls them with the Windows x64 convention and expects
// the host function's own behaviour: every argument register (rcx, rdx, r8, r9,
// xmm0-xmm3) and the stack as they came, the callee-saved registers kept, and the host
// function's result in rax/xmm0. Each stub saves the argument registers, calls its work
// on an aligned stack, restores them and jumps through its slot; the host function then
// returns straight to the host's caller.
//
// The work functions use the host's convention on both systems (ms_abi on Linux), so
// they keep rbx, rbp, rdi, rsi, r12-r15 and xmm6-xmm15 themselves and the stub is the
// same everywhere; it gives the work the 32-byte home area that convention promises.
//
// Frame (rsp at entry = 16k + 8; 8 - 136 = -128, aligned for the call):
//   [rsp +  0] home area of the work call (32 bytes)
//   [rsp + 32] rcx   [rsp + 40] rdx   [rsp + 48] r8   [rsp + 56] r9
//   [rsp + 64] xmm0  ... [rsp + 112] xmm3               (128 bytes, 8 bytes pad)

    .intel_syntax noprefix

#if defined(__linux__) && defined(__x86_64__)

#define STUB_BEGIN(name)  \
    .text;                \
    .globl name;          \
    .hidden name;         \
    .type name, @function;\
    .p2align 4;           \
name:
#define STUB_STACKALLOC(size)
#define STUB_END_PROLOGUE
#define STUB_END(name) .size name, . - name
#define WORK(work) work@PLT

    .hidden hostLoadAudioSettings
    .hidden hostOnResume
    .hidden hostOnSilence

#elif defined(_WIN64)

// Windows' unwinder needs unwind data for every function that moves rsp: without it, a
// stack walk during the work call (a crash report, an exception the host handles) takes
// the stub for a leaf and reads the work's home area as its return address. The epilogue,
// `add rsp` and then `jmp [rip + disp32]`, is one of the forms the unwinder recognises.
#define STUB_BEGIN(name)                 \
    .text;                               \
    .globl name;                         \
    .def name; .scl 2; .type 32; .endef; \
    .p2align 4;                          \
name:                                    \
    .seh_proc name
#define STUB_STACKALLOC(size) .seh_stackalloc size
#define STUB_END_PROLOGUE .seh_endprologue
#define STUB_END(name) .seh_endproc
#define WORK(work) work

#else
#error "The hook stubs exist for x86-64 Linux and Win64 only"
#endif

.macro TAIL_STUB name, work, slot
STUB_BEGIN(\name)
    sub     rsp, 136
    STUB_STACKALLOC(136)
    STUB_END_PROLOGUE
    mov     [rsp + 32], rcx
    mov     [rsp + 40], rdx
    mov     [rsp + 48], r8
    mov     [rsp + 56], r9
    movups  [rsp + 64], xmm0
    movups  [rsp + 80], xmm1
    movups  [rsp + 96], xmm2
    movups  [rsp + 112], xmm3
    call    WORK(\work)                 // rcx is already the work's first argument
    movups  xmm3, [rsp + 112]
    movups  xmm2, [rsp + 96]
    movups  xmm1, [rsp + 80]
    movups  xmm0, [rsp + 64]
    mov     r9, [rsp + 56]
    mov     r8, [rsp + 48]
    mov     rdx, [rsp + 40]
    mov     rcx, [rsp + 32]
    add     rsp, 136
    jmp     qword ptr [rip + \slot]     // FF 25 disp32: to the trampoline, as the host called
STUB_END(\name)
.endm

TAIL_STUB LoadAudioSettingsHook, LoadAudioSettingsWork, hostLoadAudioSettings
TAIL_STUB OnResumeHook, OnResumeWork, hostOnResume
TAIL_STUB OnSilenceHook, OnSilenceWork, hostOnSilence

#if defined(__linux__)
    .section .note.GNU-stack, "", @progbits
#endif

// Tail-transfer hooks. The host calls them with the Windows x64 convention and expects
// the host function's own behaviour: every argument register (rcx, rdx, r8, r9,
// xmm0-xmm3) and the stack as they came, the callee-saved registers kept, and the host
// function's result in rax/xmm0. Each stub saves what the work call may change, calls the
// work on an aligned stack, restores, and jumps through its slot; the host function then
// returns straight to the host's caller.

    .intel_syntax noprefix

#if defined(__linux__) && defined(__x86_64__)

// Linux: the work functions use the System V convention. Besides the argument registers
// they may change rdi, rsi and xmm6-xmm15, which the Windows convention has the callee
// keep, so those are saved too.
//
// Frame below the return address (rsp at entry = 16k + 8; 8 - 280 = -272 = 16 * -17, so
// the call below is made on a 16-byte aligned stack as System V requires):
//   [rsp +   0] rcx   [rsp +   8] rdx   [rsp +  16] r8    [rsp +  24] r9
//   [rsp +  32] rdi   [rsp +  40] rsi
//   [rsp +  48] xmm0  ... [rsp +  96] xmm3
//   [rsp + 112] xmm6  ... [rsp + 256] xmm15           (272 bytes, 8 bytes pad)

.macro TAIL_STUB name, work, slot
    .text
    .globl \name
    .hidden \name
    .type \name, @function
    .p2align 4
\name:
    sub     rsp, 280
    mov     [rsp + 0], rcx
    mov     [rsp + 8], rdx
    mov     [rsp + 16], r8
    mov     [rsp + 24], r9
    mov     [rsp + 32], rdi
    mov     [rsp + 40], rsi
    movups  [rsp + 48], xmm0
    movups  [rsp + 64], xmm1
    movups  [rsp + 80], xmm2
    movups  [rsp + 96], xmm3
    movups  [rsp + 112], xmm6
    movups  [rsp + 128], xmm7
    movups  [rsp + 144], xmm8
    movups  [rsp + 160], xmm9
    movups  [rsp + 176], xmm10
    movups  [rsp + 192], xmm11
    movups  [rsp + 208], xmm12
    movups  [rsp + 224], xmm13
    movups  [rsp + 240], xmm14
    movups  [rsp + 256], xmm15
    mov     rdi, rcx                    // the host's first argument is the work's first
    call    \work@PLT
    movups  xmm15, [rsp + 256]
    movups  xmm14, [rsp + 240]
    movups  xmm13, [rsp + 224]
    movups  xmm12, [rsp + 208]
    movups  xmm11, [rsp + 192]
    movups  xmm10, [rsp + 176]
    movups  xmm9, [rsp + 160]
    movups  xmm8, [rsp + 144]
    movups  xmm7, [rsp + 128]
    movups  xmm6, [rsp + 112]
    movups  xmm3, [rsp + 96]
    movups  xmm2, [rsp + 80]
    movups  xmm1, [rsp + 64]
    movups  xmm0, [rsp + 48]
    mov     rsi, [rsp + 40]
    mov     rdi, [rsp + 32]
    mov     r9, [rsp + 24]
    mov     r8, [rsp + 16]
    mov     rdx, [rsp + 8]
    mov     rcx, [rsp + 0]
    add     rsp, 280
    jmp     qword ptr [rip + \slot]     // FF 25 disp32: to the trampoline, as the host called
    .size \name, . - \name
.endm

    .hidden hostLoadAudioSettings
    .hidden hostOnResume
    .hidden hostOnSilence

TAIL_STUB LoadAudioSettingsHook, LoadAudioSettingsWork, hostLoadAudioSettings
TAIL_STUB OnResumeHook, OnResumeWork, hostOnResume
TAIL_STUB OnSilenceHook, OnSilenceWork, hostOnSilence

    .section .note.GNU-stack, "", @progbits

#elif defined(_WIN64)

// Windows: the work functions use the Windows convention themselves, so they keep rdi,
// rsi and xmm6-xmm15; only the argument registers need saving, and the work gets the
// 32-byte home area the convention gives every callee.
//
// Frame (rsp at entry = 16k + 8; 8 - 136 = -128, aligned for the call):
//   [rsp +  0] home area of the work call (32 bytes)
//   [rsp + 32] rcx   [rsp + 40] rdx   [rsp + 48] r8   [rsp + 56] r9
//   [rsp + 64] xmm0  ... [rsp + 112] xmm3               (128 bytes, 8 bytes pad)

//
// Windows' unwinder needs unwind data for every function that moves rsp: without it, a
// stack walk during the work call (a crash report, an exception the host handles) takes
// the stub for a leaf and reads the work's home area as its return address. The epilogue,
// `add rsp` and then `jmp [rip + disp32]`, is one of the forms the unwinder recognises.

.macro TAIL_STUB name, work, slot
    .text
    .globl \name
    .def \name; .scl 2; .type 32; .endef
    .p2align 4
\name:
    .seh_proc \name
    sub     rsp, 136
    .seh_stackalloc 136
    .seh_endprologue
    mov     [rsp + 32], rcx
    mov     [rsp + 40], rdx
    mov     [rsp + 48], r8
    mov     [rsp + 56], r9
    movups  [rsp + 64], xmm0
    movups  [rsp + 80], xmm1
    movups  [rsp + 96], xmm2
    movups  [rsp + 112], xmm3
    call    \work                       // rcx is already the work's first argument
    movups  xmm3, [rsp + 112]
    movups  xmm2, [rsp + 96]
    movups  xmm1, [rsp + 80]
    movups  xmm0, [rsp + 64]
    mov     r9, [rsp + 56]
    mov     r8, [rsp + 48]
    mov     rdx, [rsp + 40]
    mov     rcx, [rsp + 32]
    add     rsp, 136
    jmp     qword ptr [rip + \slot]
    .seh_endproc
.endm

TAIL_STUB LoadAudioSettingsHook, LoadAudioSettingsWork, hostLoadAudioSettings
TAIL_STUB OnResumeHook, OnResumeWork, hostOnResume
TAIL_STUB OnSilenceHook, OnSilenceWork, hostOnSilence

#else
#error "The hook stubs exist for x86-64 Linux and Win64 only"
#endif

// Functions the hook tests patch, a harness that calls them with known registers, and two
// tail-jump hooks. Every fixture follows the Windows x64 convention (arguments in rcx, rdx,
// r8, r9, xmm0-3 and on the stack past 32 bytes of home space; rbx, rbp, rdi, rsi, r12-r15
// and xmm6-15 preserved), as the host's functions do.
//
// Each fixture begins with the bytes under test and then records the argument registers
// and four stack arguments into hookFixtureReceived, so a test sees what reached the body
// after the displaced instructions ran (through the trampoline or not).
    .intel_syntax noprefix

// One source for ELF (Linux) and COFF (Windows): only the symbol-type directives and the
// non-executable-stack note differ.
#if defined(_WIN32)
.macro FUNCTION_SYMBOL name
    .globl \name
    .def \name; .scl 2; .type 32; .endef
.endm
#elif defined(__linux__)
.macro FUNCTION_SYMBOL name
    .globl \name
    .type \name, @function
.endm
#else
#error "The hook fixtures exist for x86-64 Linux and Win64 only"
#endif

// Stack argument 5 lies at entry rsp + 8 (return address) + 0x20 (home space); `frame` is
// how far the function has moved rsp down from its entry value.
.macro RECORD frame
    mov qword ptr [rip + hookFixtureReceived + 0x00], rcx
    mov qword ptr [rip + hookFixtureReceived + 0x08], rdx
    mov qword ptr [rip + hookFixtureReceived + 0x10], r8
    mov qword ptr [rip + hookFixtureReceived + 0x18], r9
    mov r10, qword ptr [rsp + \frame + 0x28]
    mov qword ptr [rip + hookFixtureReceived + 0x20], r10
    mov r10, qword ptr [rsp + \frame + 0x30]
    mov qword ptr [rip + hookFixtureReceived + 0x28], r10
    mov r10, qword ptr [rsp + \frame + 0x38]
    mov qword ptr [rip + hookFixtureReceived + 0x30], r10
    mov r10, qword ptr [rsp + \frame + 0x40]
    mov qword ptr [rip + hookFixtureReceived + 0x38], r10
    movups xmmword ptr [rip + hookFixtureReceived + 0x40], xmm0
    movups xmmword ptr [rip + hookFixtureReceived + 0x50], xmm1
    movups xmmword ptr [rip + hookFixtureReceived + 0x60], xmm2
    movups xmmword ptr [rip + hookFixtureReceived + 0x70], xmm3
.endm

.macro FIXTURE name
    FUNCTION_SYMBOL \name
    .p2align 4
\name:
.endm

    .text

// ---------------------------------------------------------------------------------------
// The host's prologues
// ---------------------------------------------------------------------------------------

// ChangeBGM: 48 89 5C 24 10 48 89 6C 24 18 57 48 83 EC 50 48 63 EA. The patch displaces
// exactly the first instruction. Returns rcx + (int32)edx + r8 + r9.
FIXTURE FixtureChangeBGM
    mov qword ptr [rsp + 0x10], rbx
    mov qword ptr [rsp + 0x18], rbp
    push rdi
    sub rsp, 0x50
    movsxd rbp, edx
    RECORD 0x58
    lea rax, [rcx + rbp]
    add rax, r8
    add rax, r9
    mov rbx, rax                    // spoil the saved registers: a bad restore shows
    mov rdi, rax
    add rsp, 0x50
    pop rdi
    mov rbx, qword ptr [rsp + 0x10]
    mov rbp, qword ptr [rsp + 0x18]
    ret

// LoadAudioSettings: the 102 bytes of its signature, with its five RIP-relative accesses
// aimed at the statics below. The patch displaces `sub rsp, 0x18` and the first movzx
// [rip]. rcx points to a holder whose +8 is a record; the result is
// (record byte 3 << 32) | (music level - master level), or -1 when they are equal.
FIXTURE FixtureLoadAudioSettings
    sub rsp, 0x18
    movzx eax, byte ptr [rip + fixtureMasterLevel]
    mov rdx, rcx
    movss xmm2, dword ptr [rip + fixtureScale]
    xorps xmm0, xmm0
    movaps xmmword ptr [rsp], xmm6
    movd xmm6, eax
    movzx eax, byte ptr [rip + fixtureMusicLevel]
    cvtdq2ps xmm6, xmm6
    movd xmm4, eax
    cvtdq2ps xmm4, xmm4
    subss xmm4, xmm6
    movaps xmm5, xmm4
    andps xmm5, xmmword ptr [rip + fixtureAbsMask]
    comiss xmm5, dword ptr [rip + fixtureEpsilon]
    ja 1f
    xorps xmm3, xmm3
    jmp 2f
1:  mov rax, qword ptr [rcx + 8]
    mov dword ptr [rsp + 0x30], 0x3F800000
    mov dword ptr [rsp + 0x20], 0
    movzx ecx, byte ptr [rax + 3]
    // byte 102: the end of the signature
    jmp 4f
    .org FixtureLoadAudioSettings + 154, 0xCC
2:  mov rax, -1                     // byte 154, where the host's `jmp` at 76 goes
    jmp 5f
4:  cvttss2si eax, xmm4
    shl rcx, 32
    or rax, rcx
5:  RECORD 0x18
    movaps xmm6, xmmword ptr [rsp]
    add rsp, 0x18
    ret

// OnResume: B8 A5 2B A7 70 (mov eax, 0x70A72BA5), exactly the patch's five bytes; the
// OnSilence function begins 16 bytes after it. Returns 0x70A72BA5 + ecx.
FIXTURE FixtureOnResume
    mov eax, 0x70A72BA5
    jmp fixtureOnResumeBody
    .org FixtureOnResume + 16, 0xCC

// OnSilence, 16 bytes after OnResume: a RIP-relative store whose imm8 follows the
// displacement (C6 05 disp32 01), displaced with the sub. Returns the four bytes around
// the flag it stores: 0x00000100 when the store hit it.
    FUNCTION_SYMBOL FixtureOnSilence
FixtureOnSilence:
    sub rsp, 0x28
    mov byte ptr [rip + fixtureSilenced], 1
    RECORD 0x28
    mov eax, dword ptr [rip + fixtureSilenceArea]
    add rsp, 0x28
    ret

fixtureOnResumeBody:
    add eax, ecx
    RECORD 0
    ret

// ---------------------------------------------------------------------------------------
// RIP-relative operands
// ---------------------------------------------------------------------------------------

// 81 3D disp32 imm32: the immediate lies between the displacement and the next
// instruction. Returns rcx + 1 when the compared static holds 0x12345678, else rcx + 2;
// the flags it sets cross the jump back.
FIXTURE FixtureCmpImm32
    cmp dword ptr [rip + fixtureCmpValue], 0x12345678
    jne 1f
    lea rax, [rcx + 1]
    jmp 2f
1:  lea rax, [rcx + 2]
2:  RECORD 0
    ret

// 66 0F 70 25 disp32 1B: an operand-size prefix and an imm8. Returns rcx + the low half of
// the reversed vector {1, 2, 3, 4}: 0x0000000300000004.
FIXTURE FixturePshufd
    pshufd xmm4, xmmword ptr [rip + fixtureVector], 0x1B
    RECORD 0
    movq rax, xmm4
    add rax, rcx
    ret

// FF 25 disp32: an import thunk's shape, a jump through a static; displaced whole, it
// ends the flow at byte 6. Returns rcx + 7.
FIXTURE FixtureJmpThroughRip
    jmp qword ptr [rip + fixtureJumpSlot]
fixtureJumpBody:
    lea rax, [rcx + 7]
    RECORD 0
    ret

// 8B 05 disp32 reading the fixture's own first bytes, which the patch replaces: refused.
FIXTURE FixtureReadsOwnCode
    mov eax, dword ptr [rip + FixtureReadsOwnCode]
    ret

// ---------------------------------------------------------------------------------------
// Relative branches in the displaced bytes
// ---------------------------------------------------------------------------------------

// E8 rel32 after a 4-byte sub. Returns rcx + 2 * rdx + r8.
FIXTURE FixtureCallInPrologue
    sub rsp, 0x28
    call fixtureCallee
    RECORD 0x28
    add rax, r8
    add rsp, 0x28
    ret
fixtureCallee:
    lea rax, [rcx + rdx * 2]
    ret

// EB rel8 as the last displaced instruction. Returns (uint32)(ecx + edx + r8d).
FIXTURE FixtureShortJmp
    mov eax, ecx
    add eax, edx
    jmp 1f
    ud2
1:  add eax, r8d
    RECORD 0
    ret

// E9 rel32 after a 2-byte mov. Returns (uint32)(ecx + edx).
FIXTURE FixtureNearJmp
    mov eax, ecx
    .byte 0xE9                      // jmp rel32, spelled out so the assembler keeps it long
    .long 1f - (. + 4)
    ud2
1:  add eax, edx
    RECORD 0
    ret

// 74 rel8 between two displaced instructions. Returns 0x22 + r8d when ecx is 0, else
// 0x11 + edx + r8d (32-bit).
FIXTURE FixtureShortJcc
    test ecx, ecx
    jz 1f
    mov eax, 0x11
    add eax, edx
    jmp 2f
1:  mov eax, 0x22
2:  add eax, r8d
    RECORD 0
    ret

// 0F 85 rel32 as the last displaced instruction. Returns r8d when ecx is not 0, else edx.
FIXTURE FixtureNearJcc
    test ecx, ecx
    .byte 0x0F, 0x85                // jnz rel32
    .long 1f - (. + 4)
    mov eax, edx
    jmp 2f
1:  mov eax, r8d
2:  RECORD 0
    ret

// E2 rel8 (loop: rcx -= 1, jump while rcx is not 0). Returns rcx after the loop + 0x44
// when it jumped, + 0x33 when it fell through.
FIXTURE FixtureLoop
    xor eax, eax
    loop 1f
    mov eax, 0x33
    jmp 2f
1:  mov eax, 0x44
2:  add rax, rcx
    RECORD 0
    ret

// E3 rel8 (jrcxz). Returns 0x66 when rcx is 0, else 0x55.
FIXTURE FixtureJrcxz
    xor eax, eax
    jrcxz 1f
    mov eax, 0x55
    jmp 2f
1:  mov eax, 0x66
2:  RECORD 0
    ret

// 75 rel8 back to the first byte: allowed, it is the hooked entry, so each round goes
// through the hook again. Counts ecx down to 0, returns r8.
FIXTURE FixtureJccToStart
    sub ecx, 1
    jnz FixtureJccToStart
    mov rax, r8
    RECORD 0
    ret

// ---------------------------------------------------------------------------------------
// Prologues the kit must refuse
// ---------------------------------------------------------------------------------------

// E2 FC at byte 4 loops back to byte 2, inside the displaced bytes.
FIXTURE FixtureLoopBackIntoPatch
    xor eax, eax
1:  inc eax
    loop 1b
    ret

// 74 02 at byte 0 jumps forward to byte 4, inside the displaced bytes (0 to 6).
FIXTURE FixtureJccIntoPatch
    jz 1f
    xor eax, eax
1:  inc eax
    ret

// The loop head at byte 2 lies inside the displaced bytes (0 to 5); the back-edge at
// byte 7, after them, returns to it.
FIXTURE FixtureLoopHeadInPatch
    xor eax, eax
1:  add eax, 2
    dec ecx
    jnz 1b
    ret

// A conditional branch in the body (at byte 8) back to byte 3, inside the displaced bytes
// (0 to 5).
FIXTURE FixtureJccFromBodyIntoPatch
    xor eax, eax
    nop
1:  inc eax
    sub edx, 1
    jg 1b
    ret

// Records rax, r10 and r11 as they came, before anything else: registers the convention
// does not pass arguments in, which a hook's entry must still hand on unchanged.
FIXTURE FixtureReadsVolatiles
    mov qword ptr [rip + fixtureVolatilesSeen + 0x00], rax
    mov qword ptr [rip + fixtureVolatilesSeen + 0x08], r10
    mov qword ptr [rip + fixtureVolatilesSeen + 0x10], r11
    ret

// void HookVolatileCall(const void* function, const std::uint64_t in[3]): calls `function`
// with rax, r10 and r11 loaded from `in`.
    FUNCTION_SYMBOL HookVolatileCall
    .p2align 4
HookVolatileCall:
    push rbx
    sub rsp, 32
    mov rbx, rcx
    mov rax, qword ptr [rdx + 0x00]
    mov r10, qword ptr [rdx + 0x08]
    mov r11, qword ptr [rdx + 0x10]
    call rbx
    add rsp, 32
    pop rbx
    ret

// Three bytes, then the next function.
FIXTURE FixtureTooShortRet
    xor eax, eax
    ret
FIXTURE FixtureAfterTooShortRet
    mov eax, 1
    ret

// A jmp out at byte 0: the bytes after it are not this function's.
FIXTURE FixtureTooShortJmp
    jmp fixtureTooShortJmpTail
    int3
    int3
    int3
fixtureTooShortJmpTail:
    ret

// 06 (push es) does not exist in 64-bit mode.
FIXTURE FixtureUndecodable
    nop
    .byte 0x06
    nop
    nop
    nop
    ret

// C7 F8 rel32: a relative branch with no absolute form.
FIXTURE FixtureXbegin
    xbegin 1f
    xend
1:  ret

// ---------------------------------------------------------------------------------------
// The harness and the hooks
// ---------------------------------------------------------------------------------------

// void HookHarnessCall(const void* function, const HookRegisters* in, HookRegisters* out),
// itself called with the Windows convention on both systems (rcx, rdx, r8), so it keeps
// every register that convention preserves for its own caller. Loads every register the
// convention names from `in`, fills the callee's 32-byte home space, four stack arguments
// and a guard word above them, calls `function`, and stores rax, the preserved registers,
// xmm0-15, rsp before and after the call, and the home space, stack arguments and guard
// as the call left them in `out`.
//
// Frame (rsp at entry = 16k + 8; eight pushes and 0x118 keep the call 16-aligned):
//   [rsp + 0x00] home space       [rsp + 0x20] stack arguments 5 to 8
//   [rsp + 0x40] guard            [rsp + 0x48] function   [rsp + 0x50] in   [rsp + 0x58] out
//   [rsp + 0x60] rax after call   [rsp + 0x68] rsp at the call
//   [rsp + 0x70] the caller's xmm6 ... [rsp + 0x100] its xmm15
    FUNCTION_SYMBOL HookHarnessCall
    .p2align 4
HookHarnessCall:
    push rbx
    push rbp
    push rdi
    push rsi
    push r12
    push r13
    push r14
    push r15
    sub rsp, 0x118
    movups xmmword ptr [rsp + 0x70], xmm6
    movups xmmword ptr [rsp + 0x80], xmm7
    movups xmmword ptr [rsp + 0x90], xmm8
    movups xmmword ptr [rsp + 0xA0], xmm9
    movups xmmword ptr [rsp + 0xB0], xmm10
    movups xmmword ptr [rsp + 0xC0], xmm11
    movups xmmword ptr [rsp + 0xD0], xmm12
    movups xmmword ptr [rsp + 0xE0], xmm13
    movups xmmword ptr [rsp + 0xF0], xmm14
    movups xmmword ptr [rsp + 0x100], xmm15
    mov qword ptr [rsp + 0x48], rcx
    mov qword ptr [rsp + 0x50], rdx
    mov qword ptr [rsp + 0x58], r8
    mov r11, rdx
    mov rax, qword ptr [r11 + 0x1A0]
    mov qword ptr [rsp + 0x00], rax
    mov rax, qword ptr [r11 + 0x1A8]
    mov qword ptr [rsp + 0x08], rax
    mov rax, qword ptr [r11 + 0x1B0]
    mov qword ptr [rsp + 0x10], rax
    mov rax, qword ptr [r11 + 0x1B8]
    mov qword ptr [rsp + 0x18], rax
    mov rax, qword ptr [r11 + 0x60]
    mov qword ptr [rsp + 0x20], rax
    mov rax, qword ptr [r11 + 0x68]
    mov qword ptr [rsp + 0x28], rax
    mov rax, qword ptr [r11 + 0x70]
    mov qword ptr [rsp + 0x30], rax
    mov rax, qword ptr [r11 + 0x78]
    mov qword ptr [rsp + 0x38], rax
    mov rax, qword ptr [r11 + 0x98]
    mov qword ptr [rsp + 0x40], rax
    movups xmm0, xmmword ptr [r11 + 0xA0]
    movups xmm1, xmmword ptr [r11 + 0xB0]
    movups xmm2, xmmword ptr [r11 + 0xC0]
    movups xmm3, xmmword ptr [r11 + 0xD0]
    movups xmm4, xmmword ptr [r11 + 0xE0]
    movups xmm5, xmmword ptr [r11 + 0xF0]
    movups xmm6, xmmword ptr [r11 + 0x100]
    movups xmm7, xmmword ptr [r11 + 0x110]
    movups xmm8, xmmword ptr [r11 + 0x120]
    movups xmm9, xmmword ptr [r11 + 0x130]
    movups xmm10, xmmword ptr [r11 + 0x140]
    movups xmm11, xmmword ptr [r11 + 0x150]
    movups xmm12, xmmword ptr [r11 + 0x160]
    movups xmm13, xmmword ptr [r11 + 0x170]
    movups xmm14, xmmword ptr [r11 + 0x180]
    movups xmm15, xmmword ptr [r11 + 0x190]
    mov rbx, qword ptr [r11 + 0x00]
    mov rbp, qword ptr [r11 + 0x08]
    mov rdi, qword ptr [r11 + 0x10]
    mov rsi, qword ptr [r11 + 0x18]
    mov r12, qword ptr [r11 + 0x20]
    mov r13, qword ptr [r11 + 0x28]
    mov r14, qword ptr [r11 + 0x30]
    mov r15, qword ptr [r11 + 0x38]
    mov rcx, qword ptr [r11 + 0x40]
    mov rdx, qword ptr [r11 + 0x48]
    mov r8, qword ptr [r11 + 0x50]
    mov r9, qword ptr [r11 + 0x58]
    mov rax, qword ptr [rsp + 0x48]
    mov qword ptr [rsp + 0x68], rsp
    call rax
    mov qword ptr [rsp + 0x60], rax
    mov rax, qword ptr [rsp + 0x58]
    mov qword ptr [rax + 0x00], rbx
    mov qword ptr [rax + 0x08], rbp
    mov qword ptr [rax + 0x10], rdi
    mov qword ptr [rax + 0x18], rsi
    mov qword ptr [rax + 0x20], r12
    mov qword ptr [rax + 0x28], r13
    mov qword ptr [rax + 0x30], r14
    mov qword ptr [rax + 0x38], r15
    mov qword ptr [rax + 0x90], rsp
    mov rcx, qword ptr [rsp + 0x68]
    mov qword ptr [rax + 0x88], rcx
    mov rcx, qword ptr [rsp + 0x60]
    mov qword ptr [rax + 0x80], rcx
    mov rcx, qword ptr [rsp + 0x00]
    mov qword ptr [rax + 0x1A0], rcx
    mov rcx, qword ptr [rsp + 0x08]
    mov qword ptr [rax + 0x1A8], rcx
    mov rcx, qword ptr [rsp + 0x10]
    mov qword ptr [rax + 0x1B0], rcx
    mov rcx, qword ptr [rsp + 0x18]
    mov qword ptr [rax + 0x1B8], rcx
    mov rcx, qword ptr [rsp + 0x20]
    mov qword ptr [rax + 0x60], rcx
    mov rcx, qword ptr [rsp + 0x28]
    mov qword ptr [rax + 0x68], rcx
    mov rcx, qword ptr [rsp + 0x30]
    mov qword ptr [rax + 0x70], rcx
    mov rcx, qword ptr [rsp + 0x38]
    mov qword ptr [rax + 0x78], rcx
    mov rcx, qword ptr [rsp + 0x40]
    mov qword ptr [rax + 0x98], rcx
    movups xmmword ptr [rax + 0xA0], xmm0
    movups xmmword ptr [rax + 0xB0], xmm1
    movups xmmword ptr [rax + 0xC0], xmm2
    movups xmmword ptr [rax + 0xD0], xmm3
    movups xmmword ptr [rax + 0xE0], xmm4
    movups xmmword ptr [rax + 0xF0], xmm5
    movups xmmword ptr [rax + 0x100], xmm6
    movups xmmword ptr [rax + 0x110], xmm7
    movups xmmword ptr [rax + 0x120], xmm8
    movups xmmword ptr [rax + 0x130], xmm9
    movups xmmword ptr [rax + 0x140], xmm10
    movups xmmword ptr [rax + 0x150], xmm11
    movups xmmword ptr [rax + 0x160], xmm12
    movups xmmword ptr [rax + 0x170], xmm13
    movups xmmword ptr [rax + 0x180], xmm14
    movups xmmword ptr [rax + 0x190], xmm15
    movups xmm6, xmmword ptr [rsp + 0x70]
    movups xmm7, xmmword ptr [rsp + 0x80]
    movups xmm8, xmmword ptr [rsp + 0x90]
    movups xmm9, xmmword ptr [rsp + 0xA0]
    movups xmm10, xmmword ptr [rsp + 0xB0]
    movups xmm11, xmmword ptr [rsp + 0xC0]
    movups xmm12, xmmword ptr [rsp + 0xD0]
    movups xmm13, xmmword ptr [rsp + 0xE0]
    movups xmm14, xmmword ptr [rsp + 0xF0]
    movups xmm15, xmmword ptr [rsp + 0x100]
    add rsp, 0x118
    pop r15
    pop r14
    pop r13
    pop r12
    pop rsi
    pop rdi
    pop rbp
    pop rbx
    ret

// Hooks that count their calls and tail-jump through their slot, keeping every register
// (but the flags) and the stack as they came: the shape of the host hooks 2 to 4.
    FUNCTION_SYMBOL HookTestDetourA
    .p2align 4
HookTestDetourA:
    add qword ptr [rip + hookTestDetourACalls], 1
    jmp qword ptr [rip + hookTestSlotA]

    FUNCTION_SYMBOL HookTestDetourB
    .p2align 4
HookTestDetourB:
    add qword ptr [rip + hookTestDetourBCalls], 1
    jmp qword ptr [rip + hookTestSlotB]

// A work for the kit's work hooks (Windows x64 convention): counts its calls, records the
// argument registers and the stack pointer it got, then destroys every register that
// convention lets it destroy, so the entry that calls it must restore the arguments itself.
    FUNCTION_SYMBOL HookTestClobberingWork
    .p2align 4
HookTestClobberingWork:
    add qword ptr [rip + hookTestWorkCalls], 1
    mov [rip + hookTestWorkSaw], rcx
    mov [rip + hookTestWorkSaw + 8], rdx
    mov [rip + hookTestWorkSaw + 16], r8
    mov [rip + hookTestWorkSaw + 24], r9
    mov [rip + hookTestWorkSaw + 32], rsp
    mov rax, 0xBAD0BAD0BAD0BAD0
    mov rcx, rax
    mov rdx, rax
    mov r8, rax
    mov r9, rax
    mov r10, rax
    mov r11, rax
    movq xmm0, rax
    pshufd xmm0, xmm0, 0x44
    movdqa xmm1, xmm0
    movdqa xmm2, xmm0
    movdqa xmm3, xmm0
    movdqa xmm4, xmm0
    movdqa xmm5, xmm0
    cmp rax, rcx                // and the flags
    ret

// ---------------------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------------------
    .data
    .p2align 4
    .globl hookFixtureReceived
hookFixtureReceived:
    .zero 0x80

    .globl fixtureVolatilesSeen
fixtureVolatilesSeen:
    .zero 0x18

    .globl hookTestWorkCalls, hookTestWorkSaw
hookTestWorkCalls:
    .quad 0
hookTestWorkSaw:
    .zero 40

    .globl hookTestSlotA, hookTestSlotB, hookTestDetourACalls, hookTestDetourBCalls
hookTestSlotA:
    .quad 0
hookTestSlotB:
    .quad 0
hookTestDetourACalls:
    .quad 0
hookTestDetourBCalls:
    .quad 0

fixtureJumpSlot:
    .quad fixtureJumpBody

    .p2align 4
fixtureAbsMask:
    .long 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF
fixtureVector:
    .long 1, 2, 3, 4
// Near-miss neighbours: a displacement off by a byte or four reads a different value.
    .long 0x12345677
fixtureCmpValue:
    .long 0x12345678
    .long 0x12345679
fixtureScale:
    .float 0.01
fixtureEpsilon:
    .float 0.5
    .byte 11
fixtureMasterLevel:
    .byte 30
    .byte 13
fixtureMusicLevel:
    .byte 100
    .globl fixtureSilenceArea
fixtureSilenceArea:
    .byte 0
fixtureSilenced:
    .byte 0
    .byte 0
    .byte 0

#if defined(__linux__)
    .section .note.GNU-stack, "", @progbits
#endif

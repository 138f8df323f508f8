# A host image with one hook target missing and one the hooking kit must refuse:
#   ChangeBGM          its signature's bytes: hooked
#   LoadAudioSettings  absent: its signature finds nothing
#   OnResume           its signature's bytes: hooked
#   OnSilence          16 bytes after OnResume, opening with an instruction no trampoline
#                      can carry (an address-size prefix on a RIP-relative operand)
# Windows x64 calling convention, as the host's.

        .intel_syntax noprefix
        .text

# void PartialChangeBGM(void* soundManager, int32_t sequence, const CueRecord* cue)
        .p2align 4
        .globl  PartialChangeBGM
        .type   PartialChangeBGM, @function
PartialChangeBGM:
        .byte   0x48, 0x89, 0x5C, 0x24, 0x10    # mov  [rsp+0x10], rbx
        .byte   0x48, 0x89, 0x6C, 0x24, 0x18    # mov  [rsp+0x18], rbp
        .byte   0x57                            # push rdi
        .byte   0x48, 0x83, 0xEC, 0x50          # sub  rsp, 0x50
        .byte   0x48, 0x63, 0xEA                # movsxd rbp, edx
        mov     rdx, rbp
        call    PartialChangeBGMBody@PLT        # ms_abi: rcx, rdx, r8 as they came
        add     rsp, 0x50
        pop     rdi
        mov     rbx, [rsp+0x10]
        mov     rbp, [rsp+0x18]
        ret
        .size   PartialChangeBGM, . - PartialChangeBGM

# int32_t PartialOnResume(void)
        .p2align 4
        .globl  PartialOnResume
        .type   PartialOnResume, @function
PartialOnResume:
        .byte   0xB8, 0xA5, 0x2B, 0xA7, 0x70    # mov eax, 0x70A72BA5
        lock inc dword ptr [rip + gPartialResumeCalls]
        ret
        .size   PartialOnResume, . - PartialOnResume
        .org    PartialOnResume + 16, 0xCC

# int32_t PartialOnSilence(void): returns 0x51E.
        .globl  PartialOnSilence
        .type   PartialOnSilence, @function
PartialOnSilence:
        .byte   0x67, 0x8D, 0x05, 0x00, 0x00, 0x00, 0x00  # lea eax, [eip+0]: computes, reads nothing
        mov     eax, 0x51E
        lock inc dword ptr [rip + gPartialSilenceCalls]
        ret
        .size   PartialOnSilence, . - PartialOnSilence

        .data
        .p2align 2
        .globl  gPartialResumeCalls
gPartialResumeCalls:
        .long   0
        .globl  gPartialSilenceCalls
gPartialSilenceCalls:
        .long   0

        .section .note.GNU-stack, "", @progbits

# The host's own machine code: the four functions the module hooks and the function that
# publishes the world. Each begins with exactly the bytes the module searches for, so the
# prologues are written byte by byte; the displacements are real, reaching this image's own
# statics below. Windows x64 calling convention throughout (rcx, rdx, r8 in; 32 bytes of
# home space above the return address; xmm6 and rbx, rbp, rdi, rsi callee-saved).

// Apart from where the world store lies (see HostPublishWorld), the object format is the only
// difference between the Linux and the Windows build: ELF symbol types and sizes and calls
// through the PLT there, COFF symbol definitions here.
#if defined(_WIN32)
#define FUNCTION(name) .globl name; .def name; .scl 2; .type 32; .endef; name:
#define END_FUNCTION(name)
#define CALL_BODY(name) call name
#define READ_ONLY_DATA .section .rdata, "dr"
#elif defined(__ELF__)
#define FUNCTION(name) .globl name; .type name, @function; name:
#define END_FUNCTION(name) .size name, . - name
#define CALL_BODY(name) call name@PLT
#define READ_ONLY_DATA .section .rodata
#else
#error "the host image is written for ELF and COFF only"
#endif

        .intel_syntax noprefix
        .text

# void HostChangeBGM(void* soundManager, int32_t cueSequence, const HostCueRecord* cue)
        .p2align 4
FUNCTION(HostChangeBGM)
        .byte   0x48, 0x89, 0x5C, 0x24, 0x10    # mov  [rsp+0x10], rbx   ; into the caller's home space
        .byte   0x48, 0x89, 0x6C, 0x24, 0x18    # mov  [rsp+0x18], rbp
        .byte   0x57                            # push rdi
        .byte   0x48, 0x83, 0xEC, 0x50          # sub  rsp, 0x50          ; keeps rsp 16-aligned
        .byte   0x48, 0x63, 0xEA                # movsxd rbp, edx         ; the sequence, sign-extended
        mov     rbx, rcx
        mov     rdi, r8
        mov     rcx, rbx
        mov     rdx, rbp
        mov     r8, rdi
        CALL_BODY(SimChangeBGMBody)            # ms_abi; [rsp, rsp+0x20) is its home space
        add     rsp, 0x50
        pop     rdi
        mov     rbx, [rsp+0x10]
        mov     rbp, [rsp+0x18]
        ret
END_FUNCTION(HostChangeBGM)

# int32_t HostLoadAudioSettings(HostSettingsHolder* holder)
# Compares the saved master level with the one last applied; a change of more than half a
# step takes the long path that reads the record. Both paths end in the C++ body, which
# copies the saved levels into the record and returns the load's sequence number.
        .p2align 4
FUNCTION(HostLoadAudioSettings)
        .byte   0x48, 0x83, 0xEC, 0x18                          #  0 sub   rsp, 0x18
        .byte   0x0F, 0xB6, 0x05                                #  4 movzx eax, byte [rip+gAppliedMasterLevel]
        .long   gAppliedMasterLevel - (. + 4)
        .byte   0x48, 0x89, 0xCA                                # 11 mov   rdx, rcx
        .byte   0xF3, 0x0F, 0x10, 0x15                          # 14 movss xmm2, [rip+gLevelFadeSeconds]
        .long   gLevelFadeSeconds - (. + 4)
        .byte   0x0F, 0x57, 0xC0                                # 22 xorps xmm0, xmm0
        .byte   0x0F, 0x29, 0x34, 0x24                          # 25 movaps [rsp], xmm6
        .byte   0x66, 0x0F, 0x6E, 0xF0                          # 29 movd  xmm6, eax
        .byte   0x0F, 0xB6, 0x05                                # 33 movzx eax, byte [rip+gSavedMasterLevel]
        .long   gSavedMasterLevel - (. + 4)
        .byte   0x0F, 0x5B, 0xF6                                # 40 cvtdq2ps xmm6, xmm6
        .byte   0x66, 0x0F, 0x6E, 0xE0                          # 43 movd  xmm4, eax
        .byte   0x0F, 0x5B, 0xE4                                # 47 cvtdq2ps xmm4, xmm4
        .byte   0xF3, 0x0F, 0x5C, 0xE6                          # 50 subss xmm4, xmm6
        .byte   0x0F, 0x28, 0xEC                                # 54 movaps xmm5, xmm4
        .byte   0x0F, 0x54, 0x2D                                # 57 andps xmm5, [rip+kLevelAbsMask] ; |saved - applied|
        .long   kLevelAbsMask - (. + 4)
        .byte   0x0F, 0x2F, 0x2D                                # 64 comiss xmm5, [rip+kLevelChangeThreshold]
        .long   kLevelChangeThreshold - (. + 4)
        .byte   0x77, 0x05                                      # 71 ja    78
        .byte   0x0F, 0x57, 0xDB                                # 73 xorps xmm3, xmm3
        .byte   0xEB, 0x4C                                      # 76 jmp   154
        .byte   0x48, 0x8B, 0x41, 0x08                          # 78 mov   rax, [rcx+8]   ; the record
        .byte   0xC7, 0x44, 0x24, 0x30, 0x00, 0x00, 0x80, 0x3F  # 82 mov   dword [rsp+0x30], 1.0f
        .byte   0xC7, 0x44, 0x24, 0x20, 0x00, 0x00, 0x00, 0x00  # 90 mov   dword [rsp+0x20], 0
        .byte   0x0F, 0xB6, 0x48, 0x03                          # 98 movzx ecx, byte [rax+3] ; the record's flags
        # 102: the level changed
        mov     rcx, rdx
        mov     edx, 1
        jmp     .Lload_body
        .org    HostLoadAudioSettings + 154, 0xCC
        # 154: the level did not change
        mov     rcx, rdx
        xor     edx, edx
.Lload_body:
        sub     rsp, 0x20                       # home space for the ms_abi body
        CALL_BODY(SimLoadAudioSettingsBody)
        add     rsp, 0x20
        movaps  xmm6, [rsp]
        add     rsp, 0x18
        ret
END_FUNCTION(HostLoadAudioSettings)

# int32_t HostOnResume(void): counts the call and returns the host's resume token.
# OnSilence must begin exactly 16 bytes after it.
        .p2align 4
FUNCTION(HostOnResume)
        .byte   0xB8, 0xA5, 0x2B, 0xA7, 0x70    # mov eax, 0x70A72BA5
        .byte   0xFF, 0x05                      # inc dword [rip+gResumeCalls]
        .long   gResumeCalls - (. + 4)
        ret
END_FUNCTION(HostOnResume)
        .org    HostOnResume + 16, 0xCC

# int32_t HostOnSilence(void): counts the call and returns how many there have been.
FUNCTION(HostOnSilence)
        mov     eax, 1                          # B8 01 00 00 00: five bytes, one instruction
        lock xadd dword ptr [rip + gSilenceCalls], eax
        inc     eax
        ret
END_FUNCTION(HostOnSilence)

#if defined(_WIN32)
# A copy of the world store that the host never runs, lower in the image than the real one,
# into a slot the host never fills. A whole-image scan meets it first; only the hint's
# window passes it over, so a module whose hint is wrong finds no world in this host. (The
# Linux image has no fixed layout and no hint to hold, so it carries no decoy.)
        .p2align 4
HostDecoyWorldStore:
        .byte   0x48, 0x89, 0x2D                # mov [rip+gDecoyWorldSlot], rbp
        .long   gDecoyWorldSlot - (. + 4)
        .byte   0x8D, 0x75, 0x20                # lea esi, [rbp+0x20]
        int3
#endif

# int32_t HostPublishWorld(HostWorld* world): stores the world into the world slot, as the
# host does once it has built it, and returns the low half of world + 0x20.
#if defined(_WIN32)
# The Windows image mirrors the real host's layout: the store stands at 0x14FE91CB8, where the
# module's hint points. The link (HostImageWindows.ld) puts this section at 0x14FE91000, so
# the function begins at offset 0xCB8 less its 5 bytes before the store.
        .section .kwslot, "xr"
        .org    0xCB8 - 5, 0xCC
#else
        .p2align 4
#endif
FUNCTION(HostPublishWorld)
        push    rbp
        push    rsi
        mov     rbp, rcx
        .byte   0x48, 0x89, 0x2D                # mov [rip+gWorldSlot], rbp
        .long   gWorldSlot - (. + 4)
        .byte   0x8D, 0x75, 0x20                # lea esi, [rbp+0x20]
        mov     eax, esi
        pop     rsi
        pop     rbp
        ret
END_FUNCTION(HostPublishWorld)

#if defined(_WIN32)
# The uninitialised space between the image's usual sections and .kwslot: sections must follow
# each other without holes, and this one costs no file size.
        .section .kwgap, "b"
#endif

        .data
        .p2align 3
        .globl  gWorldSlot
gWorldSlot:
        .quad   0
        .globl  gLevelFadeSeconds
gLevelFadeSeconds:
        .float  0.25
        .globl  gResumeCalls
gResumeCalls:
        .long   0
        .globl  gSilenceCalls
gSilenceCalls:
        .long   0
        .globl  gAppliedMasterLevel
gAppliedMasterLevel:
        .byte   0
        .globl  gSavedMasterLevel
gSavedMasterLevel:
        .byte   0
#if defined(_WIN32)
        .p2align 3
gDecoyWorldSlot:
        .quad   0
#endif

        READ_ONLY_DATA
        .p2align 4
        .globl  kLevelAbsMask
kLevelAbsMask:                                  # andps needs a 16-byte aligned operand
        .long   0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF
        .globl  kLevelChangeThreshold
kLevelChangeThreshold:
        .float  0.5
        .p2align 3
        .globl  kDecoyWorldStore
kDecoyWorldStore:                               # the decoy store's address, or 0 without one
#if defined(_WIN32)
        .quad   HostDecoyWorldStore
#else
        .quad   0
#endif

#if defined(__ELF__)
        .section .note.GNU-stack, "", @progbits
#endif

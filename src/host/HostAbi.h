#pragma once
// The host, its mod loader and the loader's API table follow the Windows x64 calling
// convention on every system, so the host's machine code and its signatures are the same
// bytes everywhere. Functions the host calls or that the module calls in the host carry
// KESTRUNE_HOST_ABI.

#if defined(_WIN64)
#define KESTRUNE_HOST_ABI
#elif defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KESTRUNE_HOST_ABI __attribute__((ms_abi))
#else
#error "Kestrune binds to an x86-64 host: build with a GCC or Clang x86-64 compiler, or for Win64"
#endif

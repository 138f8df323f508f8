#pragma once
// Inside the Linux platform: a system call made directly, with no C library wrapper in
// between. Used where the other threads may be stopped anywhere (the hooking kit's
// commits): a sanitizer's interceptor of open, read or mprotect may take a lock of its
// runtime that a stopped thread holds, and the C library's wrappers may too (cancellation
// points); the system call itself takes none a user thread can hold.

namespace kestrune::platform {

inline long RawSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                       long f = 0) {
    long result = 0;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
}

}  // namespace kestrune::platform

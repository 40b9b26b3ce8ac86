// The raw system call itself, inline, with nothing around it: the one piece of the system-call
// wrapper that the agent program, which links no C library, shares with the library.
#pragma once

namespace vestrion::sys::syscall {

// The kernel's value as it is: a negated error number between -4095 and -1 on failure.
// Async-signal-safe; touches no errno.
inline long raw(long nr, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0,
                long a5 = 0) noexcept {
    long ret;
    register long r10 __asm__("r10") = a3;
    register long r8 __asm__("r8") = a4;
    register long r9 __asm__("r9") = a5;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(nr), "D"(a0), "S"(a1), "d"(a2), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return ret;
}

inline bool is_error(long ret) noexcept { return ret < 0 && ret >= -4095; }

}  // namespace vestrion::sys::syscall

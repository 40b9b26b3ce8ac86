// The agent program: what the child of a spawn executes as the sandbox's agent, from an
// in-memory copy the library carries (core/agent.cpp). Built without the C library, static and
// position-independent, with no relocation to apply: the kernel maps it and jumps to _start,
// and nothing else runs before the loop. The child leaves the channel to the supervisor on
// descriptor 0, a pidfd of itself on 1, and nothing else open.
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>

#include "core/agent_loop.hpp"
#include "core/sys/raw.hpp"

extern "C" {

[[noreturn]] void agent_program_main() noexcept {
    // The exec already left us non-dumpable (the child runs us only from a file it cannot
    // read); said again so that nothing else decides it.
    vestrion::sys::syscall::raw(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0);
    // The supervisor lets the child go on towards the command only once it has heard this: we
    // have left the child's memory by now.
    if (!vestrion::agent::announce(0)) vestrion::sys::syscall::raw(SYS_exit_group, 0);
    vestrion::agent::serve(0, 1);
}

// What the compiler may call for copies and clears. Built with loop-to-call conversion off, so
// that these loops stay loops.
void* memcpy(void* to, const void* from, std::size_t n) {
    auto* d = static_cast<unsigned char*>(to);
    auto* s = static_cast<const unsigned char*>(from);
    while (n--) *d++ = *s++;
    return to;
}

void* memmove(void* to, const void* from, std::size_t n) {
    auto* d = static_cast<unsigned char*>(to);
    auto* s = static_cast<const unsigned char*>(from);
    if (d < s) {
        while (n--) *d++ = *s++;
    } else {
        while (n--) d[n] = s[n];
    }
    return to;
}

void* memset(void* to, int byte, std::size_t n) {
    auto* d = static_cast<unsigned char*>(to);
    while (n--) *d++ = static_cast<unsigned char>(byte);
    return to;
}

int memcmp(const void* a, const void* b, std::size_t n) {
    auto* x = static_cast<const unsigned char*>(a);
    auto* y = static_cast<const unsigned char*>(b);
    for (; n; --n, ++x, ++y)
        if (*x != *y) return *x < *y ? -1 : 1;
    return 0;
}

}  // extern "C"

// The kernel's entry: the stack aligned as a call expects it.
__asm__(".text\n"
        ".globl _start\n"
        ".type _start, @function\n"
        "_start:\n"
        "  xor %ebp, %ebp\n"
        "  and $-16, %rsp\n"
        "  call agent_program_main\n"
        "  hlt\n");

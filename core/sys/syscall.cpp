/*
 * Thin wrappers over raw system calls. The Landlock and close_range forms pass the kernel's value
 * straight back. The descriptor-returning forms go through owned_fd, which turns a negated error
 * number into a SystemError and a success into a UniqueFd that owns the new descriptor.
 * clone_on_stack is backed by an assembly routine defined here that prepares the child's stack so
 * the new process can call a function without any C library help.
 */
#include "core/sys/syscall.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "core/sys/structs.hpp"

namespace vestrion::sys::syscall {

// Unlike the pidfd forms, the result is not wrapped: a new ruleset descriptor comes back as a
// plain number that the caller must close.
long landlock_create_ruleset(const void* attr, std::size_t size, std::uint32_t flags) noexcept {
    return raw(NR_LANDLOCK_CREATE_RULESET, reinterpret_cast<long>(attr), static_cast<long>(size),
               flags);
}

long landlock_add_rule(int ruleset_fd, int rule_type, const void* rule_attr,
                       std::uint32_t flags) noexcept {
    return raw(NR_LANDLOCK_ADD_RULE, ruleset_fd, rule_type, reinterpret_cast<long>(rule_attr),
               flags);
}

long landlock_restrict_self(int ruleset_fd, std::uint32_t flags) noexcept {
    return raw(NR_LANDLOCK_RESTRICT_SELF, ruleset_fd, flags);
}

namespace {

// A value in -4095..-1 becomes the error with errno -ret, so -2 gives errno 2. Any other value is
// taken as a descriptor number and is owned from here on, so the caller must not close it
// separately.
SysResult<UniqueFd> owned_fd(long ret) noexcept {
    if (is_error(ret)) return std::unexpected(SystemError::from_errno(static_cast<int>(-ret)));
    return UniqueFd(static_cast<int>(ret));
}

}  // namespace

SysResult<UniqueFd> pidfd_open(std::int32_t pid, std::uint32_t flags) noexcept {
    return owned_fd(raw(NR_PIDFD_OPEN, pid, flags));
}

SysResult<UniqueFd> pidfd_getfd(int pidfd, std::int32_t target_fd, std::uint32_t flags) noexcept {
    return owned_fd(raw(NR_PIDFD_GETFD, pidfd, target_fd, flags));
}

SysResult<void> pidfd_send_signal(int pidfd, int signal, std::uint32_t flags) noexcept {
    // The siginfo argument is passed as 0, and the flags go in the fourth slot.
    long ret = raw(NR_PIDFD_SEND_SIGNAL, pidfd, signal, 0, flags);
    if (is_error(ret)) return std::unexpected(SystemError::from_errno(static_cast<int>(-ret)));
    return {};
}

SysResult<UniqueFd> memfd_create(std::string_view name, std::uint32_t flags) {
    // A C string ends at its first NUL, so the kernel would see a shorter name than the one asked
    // for. The copy below supplies the terminating NUL that a string_view may lack.
    if (name.find('\0') != std::string_view::npos)
        return std::unexpected(SystemError::from_errno(EINVAL));
    std::string c_name(name);
    return owned_fd(raw(NR_MEMFD_CREATE, reinterpret_cast<long>(c_name.c_str()), flags));
}

SysResult<UniqueFd> openat2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t mode,
                            std::uint64_t resolve) noexcept {
    OpenHow how{flags | O_CLOEXEC, mode, resolve};
    // EAGAIN: a rename raced the walk of a RESOLVE_BENEATH lookup. A few tries, not forever,
    // since the racing process may be the sandboxed one.
    long ret = -EAGAIN;
    // Starting at -EAGAIN makes the first pass always issue the call. The loop stops at the first
    // result other than EAGAIN or EINTR, or after 16 calls, and the last result is returned as it
    // is, even EAGAIN.
    for (int tries = 0; tries < 16 && (ret == -EAGAIN || ret == -EINTR); ++tries)
        ret = raw(NR_OPENAT2, dirfd, reinterpret_cast<long>(path), reinterpret_cast<long>(&how),
                  sizeof how);
    return owned_fd(ret);
}

long close_range(unsigned int first, unsigned int last, unsigned int flags) noexcept {
    return raw(NR_CLOSE_RANGE, first, last, flags);
}

// The routine rounds stack_top down to 16 bytes and reserves 16 more, with fn at the lower slot
// and arg above it: 0x1009 gives 0x1000, then fn at 0xff0 and arg at 0xff8. child_tid and tls are
// zeroed. The parent gets a nonzero rax and returns it. The child zeroes rbp to end the frame
// chain and pops fn and arg, which puts rsp back on the 16-byte boundary before the call.
extern "C" long vestrion_clone_on_stack(unsigned long flags, void* stack_top, int* pidfd,
                                        int (*fn)(void*), void* arg) noexcept;

// The new process finds `fn` and `arg` on its stack, calls `fn` with the stack aligned as a call
// expects, and exits with what it returns.
__asm__(".text\n"
        ".globl vestrion_clone_on_stack\n"
        ".hidden vestrion_clone_on_stack\n"
        ".type vestrion_clone_on_stack, @function\n"
        "vestrion_clone_on_stack:\n"
        "  and $-16, %rsi\n"
        "  sub $16, %rsi\n"
        "  mov %rcx, 0(%rsi)\n"
        "  mov %r8, 8(%rsi)\n"
        "  xor %r10d, %r10d\n"
        "  xor %r8d, %r8d\n"
        "  mov $56, %eax\n"  // SYS_clone: flags, stack, parent_tid (the pidfd), child_tid, tls
        "  syscall\n"
        "  test %rax, %rax\n"
        "  jz 1f\n"
        "  ret\n"
        "1:\n"
        "  xor %ebp, %ebp\n"
        "  pop %rax\n"
        "  pop %rdi\n"
        "  call *%rax\n"
        "  mov %eax, %edi\n"
        "  mov $60, %eax\n"  // SYS_exit
        "  syscall\n"
        "  hlt\n"
        ".size vestrion_clone_on_stack, .-vestrion_clone_on_stack\n");

// The parent receives the child's pid or the negated error; the child never comes back through
// here, because it exits after fn.
long clone_on_stack(unsigned long flags, void* stack_top, int* pidfd, int (*fn)(void*),
                    void* arg) noexcept {
    return vestrion_clone_on_stack(flags, stack_top, pidfd, fn, arg);
}

}  // namespace vestrion::sys::syscall

/*
 * Wraps the seccomp user-notification ioctls on a listener descriptor: receiving a notification,
 * answering it, installing descriptors in the caller and checking that a notification id still
 * stands. Every answer goes through send_response, which dispatches on the action's variant to
 * send_plain or to the add-fd-and-send path; Hold sends nothing and Kill signals the group before
 * an ENOMEM answer. Memory of the notifying process is reached by pid with process_vm_readv and
 * process_vm_writev. Since a pid can be reused, those accesses are paired with the id-valid ioctl,
 * which vouches that the pid still names the caller.
 */
#include "core/seccomp/notif.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include <cerrno>
#include <string>

#include "core/sys/structs.hpp"
#include "core/sys/syscall.hpp"

namespace vestrion::seccomp::notif {

namespace {

// Reads errno at once through SystemError::last, before any later call can overwrite it.
SysResult<void> ioctl_result(int ret) noexcept {
    if (ret < 0) return std::unexpected(SystemError::last());
    return {};
}

// Answers with either a return value `val` or a negated errno in `error`; the Continue path passes
// zero for both along with its flag.
SysResult<void> send_plain(int listener, std::uint64_t id, std::int64_t val, int error,
                           std::uint32_t flags) noexcept {
    seccomp_notif_resp resp{};
    resp.id = id;
    resp.val = val;
    resp.error = error;
    resp.flags = flags;
    return ioctl_result(::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp));
}

// Installs a duplicate of `fd` and answers the call with its number, in one hand-over. On an
// error the call is still unanswered (ENOENT: the caller is gone).
SysResult<void> add_fd_and_send(int listener, std::uint64_t id, int fd, bool cloexec) noexcept {
    seccomp_notif_addfd addfd{};
    addfd.id = id;
    addfd.flags = SECCOMP_ADDFD_FLAG_SEND;
    // `fd` is the supervisor's own descriptor, which the kernel duplicates into the caller.
    addfd.srcfd = static_cast<std::uint32_t>(fd);
    addfd.newfd_flags = cloexec ? O_CLOEXEC : 0;
    // With the SEND flag the install and the answer happen together, so the caller never holds the
    // descriptor without its answer.
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &addfd) < 0) return std::unexpected(SystemError::last());
    return {};
}

// `inject` is taken by value, so its UniqueFd closes the supervisor's copy on return whether or
// not the install worked; `undo` runs only on failure.
SysResult<void> send_injected(int listener, std::uint64_t id,
                              NotifAction::InjectFdSend inject) noexcept {
    auto sent = add_fd_and_send(listener, id, inject.fd.get(), inject.cloexec);
    if (sent) return {};
    const int error = sent.error().code();
    if (inject.undo) {
        try {
            // Rolls back whatever the handler did ahead of the injection.
            inject.undo();
        } catch (...) {
            // Nothing more can be done for a call that fails anyway.
        }
    }
    // The call must not run as made: a handler that injects has served it in place of the
    // kernel, so its failure (EMFILE, say) is the call's.
    if (error == ENOENT) return std::unexpected(SystemError::from_errno(error));
    // Example: an install failing with EMFILE answers with error -EMFILE, so the caller's call
    // returns -1 with errno EMFILE.
    return send_plain(listener, id, 0, -error, 0);
}

// Signals the sandbox's process group: through the pidfd (never a recycled pid), else by id.
void signal_group(const NotifAction::Kill& kill) noexcept {
    // Falls through to killpg only when there is no pidfd or the pidfd signal is not reported as
    // sent.
    if (kill.pidfd >= 0 &&
        sys::syscall::pidfd_send_signal(kill.pidfd, kill.signal, sys::PIDFD_SIGNAL_PROCESS_GROUP))
        return;
    // Group ids 0 and 1 would name the supervisor's own group and init's.
    if (kill.group > 1) ::killpg(kill.group, kill.signal);
}

// The kernel fails this ioctl with ENOENT once the notification is answered or its thread is gone;
// any failure becomes the ioctl kind of NotifError.
std::expected<void, NotifError> check_valid(int listener, std::uint64_t id) noexcept {
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) < 0)
        return std::unexpected(NotifError(NotifError::Ioctl{SystemError::last()}));
    return {};
}

}  // namespace

bool still_valid(int listener, std::uint64_t id) noexcept {
    return check_valid(listener, id).has_value();
}

bool set_sync_wakeup(int listener, bool on) noexcept {
    std::uint64_t flags = on ? sys::SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP : 0;
    // SET_FLAGS takes the flags as an integer argument, not through a pointer.
    return ::ioctl(listener, sys::SECCOMP_IOCTL_NOTIF_SET_FLAGS, flags) == 0;
}

SysResult<SeccompNotif> recv_notif(int listener) noexcept {
    // Zero-initialised, as the receive ioctl expects of its buffer.
    SeccompNotif notif{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notif) < 0)
        return std::unexpected(SystemError::last());
    return notif;
}

SysResult<void> send_response(int listener, std::uint64_t id, NotifAction action) noexcept {
    // One overload per alternative of the action; std::visit does not compile unless every
    // alternative is covered.
    struct Sender {
        int listener;
        std::uint64_t id;
        SysResult<void> operator()(NotifAction::Continue) const noexcept {
            // The kernel runs the call as made.
            return send_plain(listener, id, 0, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE);
        }
        SysResult<void> operator()(NotifAction::Errno e) const noexcept {
            // `e.error` is a positive errno; the kernel expects it negated here.
            return send_plain(listener, id, 0, -e.error, 0);
        }
        SysResult<void> operator()(NotifAction::ReturnValue v) const noexcept {
            return send_plain(listener, id, v.value, 0, 0);
        }
        // Bound by non-const reference so the descriptor can be moved out of the variant; this
        // works because `action.kind` is a non-const lvalue.
        SysResult<void> operator()(NotifAction::InjectFdSend& inject) const noexcept {
            return send_injected(listener, id, std::move(inject));
        }
        // No answer: the calling thread stays blocked until a later answer for this id.
        SysResult<void> operator()(NotifAction::Hold) const noexcept { return {}; }
        SysResult<void> operator()(NotifAction::Kill kill) const noexcept {
            signal_group(kill);
            // Fails the call as well, so a thread the signal has not yet stopped does not carry
            // on.
            return send_plain(listener, id, 0, -ENOMEM, 0);
        }
    };
    return std::visit(Sender{listener, id}, action.kind);
}

std::expected<std::size_t, NotifError> read_child_mem_unverified(const SeccompNotif& notif,
                                                                 std::uint64_t address,
                                                                 std::span<std::uint8_t> out) noexcept {
    iovec local{out.data(), out.size()};
    iovec remote{reinterpret_cast<void*>(address), out.size()};
    // A range that crosses into unmapped memory returns the bytes before the gap, not an error.
    ssize_t got = ::process_vm_readv(static_cast<pid_t>(notif.pid), &local, 1, &remote, 1, 0);
    if (got < 0) return std::unexpected(NotifError(NotifError::MemoryRead{SystemError::last()}));
    return static_cast<std::size_t>(got);
}

std::expected<std::size_t, NotifError> read_child_mem_into(int listener, const SeccompNotif& notif,
                                                           std::uint64_t address,
                                                           std::span<std::uint8_t> out) noexcept {
    // The read's outcome is held while validity is checked; an invalid id wins even over a read
    // error.
    auto got = read_child_mem_unverified(notif, address, out);
    // The pid may have been reused before or while we read: only an id still valid afterwards
    // vouches for the bytes (reading has no effect, so no check is needed before it). The same
    // check tells a thread that has gone from memory that cannot be read.
    if (auto valid = check_valid(listener, notif.id); !valid)
        return std::unexpected(std::move(valid.error()));
    return got;
}

std::expected<std::vector<std::uint8_t>, NotifError> read_child_mem(int listener,
                                                                    const SeccompNotif& notif,
                                                                    std::uint64_t address,
                                                                    std::size_t length) {
    // Zero-filled to `length`, then shrunk to the count read; a length of 0 yields an empty
    // vector.
    std::vector<std::uint8_t> bytes(length);
    auto got = read_child_mem_into(listener, notif, address, bytes);
    if (!got) return std::unexpected(std::move(got.error()));
    bytes.resize(*got);
    return bytes;
}

ChildReader child_reader(int listener, const SeccompNotif& notif) {
    // Captures `notif` by reference: the reader must not outlive that notification.
    return [listener, &notif](std::uint64_t address, std::size_t length)
               -> std::optional<std::vector<std::uint8_t>> {
        auto bytes = read_child_mem(listener, notif, address, length);
        if (!bytes) return std::nullopt;
        return std::move(*bytes);
    };
}

std::expected<void, NotifError> write_child_mem(int listener, const SeccompNotif& notif,
                                                std::uint64_t address,
                                                std::span<const std::uint8_t> bytes) {
    // Checked before as well as after, since a write, unlike a read, has an effect on whatever
    // process holds the pid.
    if (auto valid = check_valid(listener, notif.id); !valid) return valid;
    iovec local{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    iovec remote{reinterpret_cast<void*>(address), bytes.size()};
    ssize_t put = ::process_vm_writev(static_cast<pid_t>(notif.pid), &local, 1, &remote, 1, 0);
    // Write failures are reported under the same memory kind as reads.
    if (put < 0) return std::unexpected(NotifError(NotifError::MemoryRead{SystemError::last()}));
    // Example: 16 of 32 bytes written gives "short write: 16 of 32 bytes".
    if (static_cast<std::size_t>(put) < bytes.size()) {
        std::string text = "short write: " + std::to_string(put) + " of " +
                           std::to_string(bytes.size()) + " bytes";
        return std::unexpected(NotifError(NotifError::MemoryRead{
            SystemError::with_message(SystemError::Kind::Other, std::move(text))}));
    }
    return check_valid(listener, notif.id);
}

SysResult<int> add_fd(int listener, std::uint64_t id, int fd, bool cloexec) noexcept {
    seccomp_notif_addfd addfd{};
    addfd.id = id;
    // Without SEND the call stays pending; on success the ioctl returns the descriptor's number in
    // the caller.
    addfd.flags = 0;
    addfd.srcfd = static_cast<std::uint32_t>(fd);
    addfd.newfd_flags = cloexec ? O_CLOEXEC : 0;
    int number = ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &addfd);
    if (number < 0) return std::unexpected(SystemError::last());
    return number;
}

bool notif_id_valid(int listener, std::uint64_t id) noexcept {
    return check_valid(listener, id).has_value();
}

SysResult<UniqueFd> dup_child_fd(int pidfd, int fd) noexcept {
    return sys::syscall::pidfd_getfd(pidfd, fd, 0);
}

bool wants_cloexec(const SeccompNotif& notif) noexcept {
    // open carries its flags in args[1] and openat in args[2], after the directory descriptor; any
    // other call gives false.
    switch (notif.data.nr) {
        case SYS_open:
            return (notif.data.args[1] & O_CLOEXEC) != 0;
        case SYS_openat:
            return (notif.data.args[2] & O_CLOEXEC) != 0;
        default:
            return false;
    }
}

bool maybe_patch_vdso(const SeccompNotif& notif, int listener, SupervisorState& state) {
    // Without vDSO state there is nothing to patch, which counts as success.
    if (!state.vdso) return true;
    // `ensure` gets a predicate that rechecks the notification, so it can confirm the pid still
    // names the caller after opening its memory.
    return state.vdso->ensure(notif.pid, [&] { return still_valid(listener, notif.id); }).has_value();
}

}  // namespace vestrion::seccomp::notif

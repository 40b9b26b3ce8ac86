/*
 * Serves a supervisor over a Unix-socket channel using raw system calls only. announce first sends
 * the pid with a pidfd of itself, or report_failure sends a negated error alone. serve maps one
 * buffer, then loops: it waits on the channel and the leader pidfd, and reads each Request header
 * with the target socket and an optional base descriptor attached. It then reads the destination,
 * control data and payload into fixed slots of the buffer, and finally the rights descriptors.
 * perform rewrites the control data, resolves the destination, issues bind, connect or sendmsg,
 * and serve sends back the result as one i64.
 */
#include "core/agent_loop.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "core/sys/raw.hpp"

namespace vestrion::agent {

// Rewrites control data in place, message by message. In SCM_RIGHTS each int is an index replaced
// by that entry of `rights`, so with rights {7,9,11} an index of 2 becomes 11. SCM_CREDENTIALS
// gets `pid` written over its pid field.
bool fix_control(std::uint8_t* control, std::size_t len, const int* rights, std::size_t count,
                 int pid) noexcept {
    std::size_t at = 0;
    while (at + sizeof(cmsghdr) <= len) {
        cmsghdr header;
        std::memcpy(&header, control + at, sizeof header);
        // A cmsg_len below a header would give CMSG_ALIGN a step too small to leave this message,
        // and one past the remaining bytes would read beyond `len`.
        if (header.cmsg_len < sizeof(cmsghdr) || header.cmsg_len > len - at) return false;
        std::uint8_t* data = control + at + CMSG_LEN(0);
        std::size_t data_len = header.cmsg_len - CMSG_LEN(0);
        if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_RIGHTS) {
            // Trailing bytes shorter than an int are left as they are.
            for (std::size_t i = 0; i + sizeof(int) <= data_len; i += sizeof(int)) {
                int index;
                std::memcpy(&index, data + i, sizeof index);
                if (index < 0 || static_cast<std::size_t>(index) >= count) return false;
                std::memcpy(data + i, &rights[index], sizeof(int));
            }
        } else if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_CREDENTIALS &&
                   data_len >= sizeof(ucred)) {
            // The supervisor checked that the child named itself; the kernel lets us name only
            // ourselves.
            std::memcpy(data + offsetof(ucred, pid), &pid, sizeof pid);
        }
        // A last message whose aligned length runs past `len` ends the loop through the while
        // condition.
        at += CMSG_ALIGN(header.cmsg_len);
    }
    return true;
}

namespace {

// The destination has room for a NUL after it, which a path needs.
constexpr std::size_t DEST_SIZE = MAX_NAME + 1;
// Destination, control and payload sit at fixed offsets in this one buffer; serve and perform
// compute the same offsets.
constexpr std::size_t BUFFER_SIZE = DEST_SIZE + MAX_CONTROL + MAX_PAYLOAD;

template <class... Args>
long sys(long nr, Args... args) noexcept {
    // Every argument, pointers included, is cast to long for the raw call.
    return sys::syscall::raw(nr, (long)args...);
}

[[noreturn]] void quit() noexcept {
    // exit_group ends every thread of the process, not only the caller.
    sys(SYS_exit_group, 0);
    __builtin_unreachable();
}

// Reads exactly `len` bytes; false at the end of the stream or on an error.
bool read_exact(int fd, void* buf, std::size_t len) noexcept {
    auto* p = static_cast<char*>(buf);
    while (len > 0) {
        long n = sys(SYS_read, fd, p, len);
        // Interrupted reads are retried; 0 (end of stream) or an error fails.
        if (n == -EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Receives `len` bytes with the descriptors attached to them; the count of descriptors, or -1.
long recv_with_fds(int fd, void* buf, std::size_t len, int* fds, std::size_t max_fds) noexcept {
    // Sized for MAX_RIGHTS, but msg_controllen admits only `max_fds`, so more descriptors than
    // that set MSG_CTRUNC and the call yields -1.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_RIGHTS)];
    iovec iov{buf, len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * max_fds);
    long n;
    do {
        n = sys(SYS_recvmsg, fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n == -EINTR);
    if (n <= 0) return -1;
    long count = 0;
    if (msg.msg_controllen >= sizeof(cmsghdr)) {
        auto* c = reinterpret_cast<cmsghdr*>(control);
        // Only the first control message is looked at.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(0)) {
            count = static_cast<long>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            std::memcpy(fds, CMSG_DATA(c), static_cast<std::size_t>(count) * sizeof(int));
        }
    }
    if (msg.msg_flags & MSG_CTRUNC) count = -1;
    // A stream socket may deliver fewer bytes than asked; the rest is read plainly, with no
    // descriptors attached.
    if (static_cast<std::size_t>(n) < len && !read_exact(fd, static_cast<char*>(buf) + n,
                                                         len - static_cast<std::size_t>(n)))
        count = -1;
    return count;
}

// "/proc/self/fd/N" as a Unix address; its length.
socklen_t proc_fd_address(sockaddr_un& addr, int fd) noexcept {
    // Zeroing leaves a NUL after the digits, which the returned length counts. For fd 37, digits
    // collect as "73" and are written reversed, so at = 16 and the length is offset + 17.
    addr = {};
    addr.sun_family = AF_UNIX;
    const char prefix[] = "/proc/self/fd/";
    std::memcpy(addr.sun_path, prefix, sizeof prefix - 1);
    // Expects fd >= 0: a negative value would give no digits that make sense. Twelve bytes hold
    // the ten digits of any int.
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + fd % 10);
        fd /= 10;
    } while (fd > 0);
    std::size_t at = sizeof prefix - 1;
    while (n > 0) addr.sun_path[at++] = digits[--n];
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + 1);
}

// Binds `socket` to the Unix path `path` (`len` bytes, room for a NUL after them) as the child
// would: the directory that holds the name is opened from `base` (beneath it for an absolute
// path), and the last name is bound from there. A name reached through /proc/self/fd/N would
// have to fit the 108 bytes of an address with that prefix; from its directory it always fits.
long bind_path(int socket, std::uint8_t* path, std::size_t len, int base, bool in_root) noexcept {
    // Splits at the last '/'. For "/run/a.sock" name_at is 5, the slash becomes NUL and the
    // directory is "/run". For "/x" the directory is "/", for "x" it is ".", and a trailing slash
    // gives ENOENT.
    std::size_t name_at = len;
    while (name_at > 0 && path[name_at - 1] != '/') --name_at;
    const std::size_t name_len = len - name_at;
    if (name_len == 0) return -ENOENT;
    char root[] = "/";
    char here[] = ".";
    char* dir = here;
    if (name_at == 1) {
        dir = root;
    } else if (name_at > 1) {
        path[name_at - 1] = 0;
        dir = reinterpret_cast<char*>(path);
    }
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = in_root ? RESOLVE_IN_ROOT : 0;
    long dir_fd = sys(SYS_openat2, base, dir, &how, sizeof how);
    if (dir_fd < 0) return dir_fd;
    // bind gets only the last name, so it resolves against the working directory set here.
    long ret = sys(SYS_fchdir, dir_fd);
    sys(SYS_close, dir_fd);
    if (ret < 0) return ret;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path + name_at, name_len);
    ret = sys(SYS_bind, socket, &addr, offsetof(sockaddr_un, sun_path) + name_len);
    // Hold no directory of the child's: a mount there must stay free to go.
    char top[] = "/";
    // Runs whether or not bind succeeded.
    sys(SYS_chdir, top);
    return ret;
}

// Dispatches one request on the buffer serve filled. Control data is rewritten before anything
// else, so even a bind fails with EINVAL on a bad index.
long perform(const Request& req, std::uint8_t* buf, int socket, int base, const int* rights) noexcept {
    std::uint8_t* dest = buf;
    std::uint8_t* control = buf + DEST_SIZE;
    std::uint8_t* payload = buf + DEST_SIZE + MAX_CONTROL;
    const int pid = static_cast<int>(sys(SYS_getpid));
    if (!fix_control(control, req.control_len, rights, req.rights, pid)) return -EINVAL;

    const void* name = nullptr;
    socklen_t name_len = 0;
    sockaddr_un by_fd;
    long path_fd = -1;
    auto kind = static_cast<DestinationKind>(req.dest_kind);
    if (req.op == OP_BIND) {
        if (kind == DestinationKind::PathFromDir || kind == DestinationKind::PathInRoot)
            return bind_path(socket, dest, req.dest_len, base, kind == DestinationKind::PathInRoot);
        // Address kind: `dest` already holds a sockaddr of `dest_len` bytes.
        return sys(SYS_bind, socket, dest, req.dest_len);
    }
    if (kind == DestinationKind::Address) {
        name = dest;
        name_len = req.dest_len;
    } else if (kind == DestinationKind::File) {
        // File kind addresses the base descriptor itself through /proc/self/fd.
        if (base < 0) return -EBADF;
        name = &by_fd;
        name_len = proc_fd_address(by_fd, base);
    } else if (kind == DestinationKind::PathFromDir || kind == DestinationKind::PathInRoot) {
        // DEST_SIZE leaves room for this NUL even when dest_len is MAX_NAME.
        dest[req.dest_len] = 0;
        open_how how{};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = kind == DestinationKind::PathInRoot ? RESOLVE_IN_ROOT : 0;
        // Opening with O_PATH and naming the result through /proc/self/fd keeps a long path within
        // a Unix address.
        path_fd = sys(SYS_openat2, base, dest, &how, sizeof how);
        if (path_fd < 0) return path_fd;
        name = &by_fd;
        name_len = proc_fd_address(by_fd, static_cast<int>(path_fd));
    }

    long ret;
    if (req.op == OP_CONNECT) {
        ret = sys(SYS_connect, socket, name, name_len);
    } else {
        iovec iov{payload, req.payload_len};
        msghdr msg{};
        msg.msg_name = const_cast<void*>(name);
        msg.msg_namelen = name_len;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // With no control data, no control buffer is passed.
        msg.msg_control = req.control_len ? control : nullptr;
        msg.msg_controllen = req.control_len;
        ret = sys(SYS_sendmsg, socket, &msg, req.flags);
    }
    // path_fd is opened only for path destinations and is closed after the call, whatever its
    // result.
    if (path_fd >= 0) sys(SYS_close, path_fd);
    return ret;
}

}  // namespace

bool announce(int channel) noexcept {
    const auto pid = static_cast<std::int32_t>(sys(SYS_getpid));
    const long self = sys(SYS_pidfd_open, pid, 0);
    if (self < 0) return false;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{const_cast<std::int32_t*>(&pid), sizeof pid};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    auto* c = reinterpret_cast<cmsghdr*>(control);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = static_cast<int>(self);
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    long sent;
    do {
        sent = sys(SYS_sendmsg, channel, &msg, MSG_NOSIGNAL);
    } while (sent == -EINTR);
    // Our copy of the pidfd is closed once the message has gone, whether or not the send worked.
    sys(SYS_close, fd);
    return sent == sizeof pid;
}

void report_failure(int channel, int error) noexcept {
    // The negated error arrives as a negative i32, where announce sends a positive pid.
    const std::int32_t said = -error;
    sys(SYS_sendto, channel, &said, sizeof said, MSG_NOSIGNAL, 0, 0);
}

void serve(int channel, int leader) noexcept {
    long mapped = sys(SYS_mmap, 0, BUFFER_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
    // Without the buffer nothing can be served.
    if (sys::syscall::is_error(mapped)) quit();
    auto* buf = reinterpret_cast<std::uint8_t*>(mapped);
    int rights[MAX_RIGHTS];
    while (true) {
        pollfd wait[2] = {{channel, POLLIN, 0}, {leader, POLLIN, 0}};
        long ready = sys(SYS_poll, wait, 2, -1);
        if (ready < 0 && ready != -EINTR) quit();
        // Any event on the leader pidfd ends the agent before any pending request is read.
        if (wait[1].revents) quit();
        // An interrupted or empty poll waits again.
        if (ready <= 0) continue;
        Request req;
        int fds[2] = {-1, -1};
        long nfds = recv_with_fds(channel, &req, sizeof req, fds, 2);
        // A request must bring at least the target socket.
        if (nfds < 1) quit();
        // Limits are checked before reading, so each part fits its slot in the buffer.
        if (req.dest_len > MAX_NAME || req.control_len > MAX_CONTROL ||
            req.payload_len > MAX_PAYLOAD || req.rights > MAX_RIGHTS)
            quit();
        if (!read_exact(channel, buf, req.dest_len) ||
            !read_exact(channel, buf + DEST_SIZE, req.control_len) ||
            !read_exact(channel, buf + DEST_SIZE + MAX_CONTROL, req.payload_len))
            quit();
        long nrights = 0;
        if (req.rights > 0) {
            char byte;
            // The rights come on a separate one-byte message, and their count must match
            // `req.rights` exactly.
            nrights = recv_with_fds(channel, &byte, 1, rights, req.rights);
            if (nrights != static_cast<long>(req.rights)) quit();
        }
        std::int64_t reply = perform(req, buf, fds[0], nfds > 1 ? fds[1] : -1, rights);
        // Every received descriptor is closed after each request, so none build up across
        // requests.
        for (long i = 0; i < nfds; ++i) sys(SYS_close, fds[i]);
        for (long i = 0; i < nrights; ++i) sys(SYS_close, rights[i]);
        // A reply that cannot be sent whole ends the agent.
        if (sys(SYS_sendto, channel, &reply, sizeof reply, MSG_NOSIGNAL, 0, 0) != sizeof reply) quit();
    }
}

}  // namespace vestrion::agent

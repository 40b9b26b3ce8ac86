/*
 * Runs the start-up exchange between parent and child over pipes, and sets up the child's process
 * state. PipePair::create makes three pipes; the third is non-blocking. The raw u32 helpers carry
 * values as native-endian bytes, and the SysResult wrappers turn their codes into errors. The
 * child also writes its id maps and closes every descriptor it does not keep. The parent takes the
 * child's listener through a pidfd or /proc, and reads any failure line the child left.
 */
#include "core/context/handshake.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/sys/syscall.hpp"
#include "core/text.hpp"

namespace vestrion::context {

namespace {

// pipe2 sets the flags on both ends atomically, so neither end ever exists without O_CLOEXEC.
SysResult<std::pair<UniqueFd, UniqueFd>> pipe_with(int flags) {
    int fds[2];
    if (::pipe2(fds, flags) != 0) return std::unexpected(SystemError::last());
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

// An early return closes the pipes already made, as their UniqueFds go out of scope.
SysResult<PipePair> PipePair::create() {
    auto notif = pipe_with(O_CLOEXEC);
    if (!notif) return std::unexpected(notif.error());
    auto ready = pipe_with(O_CLOEXEC);
    if (!ready) return std::unexpected(ready.error());
    auto fail = pipe_with(O_CLOEXEC | O_NONBLOCK);
    if (!fail) return std::unexpected(fail.error());
    return PipePair{std::move(notif->first), std::move(notif->second), std::move(ready->first),
                    std::move(ready->second), std::move(fail->first), std::move(fail->second)};
}

// Stops at end of file or at any error other than EINTR. On the non-blocking end, an empty pipe
// whose writer is still open ends with EAGAIN instead of waiting. Trailing newlines are stripped,
// so "bad\n\n" gives "bad".
std::string read_failure_line(int fd) {
    std::string line;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) line.append(buf, static_cast<std::size_t>(n));
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// Raw calls: the child uses these while it may share the caller's memory, errno included.
int write_u32s_raw(int fd, const std::uint32_t* values, std::size_t count) noexcept {
    char bytes[4 * 4];
    // The buffer holds at most four values; a larger count fails before anything is copied.
    if (count > 4) return EINVAL;
    std::memcpy(bytes, values, 4 * count);
    std::size_t done = 0;
    // Loops over short writes. For example, count 2 sends 8 bytes in as many calls as the kernel
    // needs. A raw call returns the negated error number, so -n is the errno.
    while (done < 4 * count) {
        long n = sys::syscall::raw(SYS_write, fd, reinterpret_cast<long>(bytes + done),
                                   4 * count - done);
        if (n < 0) return static_cast<int>(-n);
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int write_u32_raw(int fd, std::uint32_t value) noexcept { return write_u32s_raw(fd, &value, 1); }

// A zero-byte read before all four bytes arrive gives READ_EOF rather than an error number. This
// tells a closed pipe apart from a failed read.
int read_u32_raw(int fd, std::uint32_t& value) noexcept {
    char bytes[4];
    std::size_t done = 0;
    while (done < 4) {
        long n = sys::syscall::raw(SYS_read, fd, reinterpret_cast<long>(bytes + done), 4 - done);
        if (n < 0) return static_cast<int>(-n);
        if (n == 0) return READ_EOF;
        done += static_cast<std::size_t>(n);
    }
    std::memcpy(&value, bytes, 4);
    return 0;
}

SysResult<void> write_u32_fd(int fd, std::uint32_t value) {
    if (int error = write_u32_raw(fd, value)) return std::unexpected(SystemError::from_errno(error));
    return {};
}

SysResult<std::uint32_t> read_u32_fd(int fd) {
    std::uint32_t value = 0;
    int error = read_u32_raw(fd, value);
    // READ_EOF becomes an UnexpectedEof error with fixed text, since it is no errno.
    if (error == READ_EOF)
        return std::unexpected(
            SystemError::with_message(SystemError::Kind::UnexpectedEof, READ_EOF_TEXT));
    if (error) return std::unexpected(SystemError::from_errno(error));
    return value;
}

namespace {

void write_whole_file(const char* path, std::string_view content) noexcept {
    namespace sc = sys::syscall;
    // Opens without O_CREAT, so only an existing file is written. The content goes in a single
    // write.
    long fd = sc::raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    sc::raw(SYS_write, fd, reinterpret_cast<long>(content.data()),
            static_cast<long>(content.size()));
    sc::raw(SYS_close, fd);
}

}  // namespace

namespace {

void write_maps(std::uint32_t inside_uid, std::uint32_t uid, std::uint32_t inside_gid,
                std::uint32_t gid) noexcept {
    text::LineBuf uid_map, gid_map;
    // Each map is one line "inside outside count"; write_id_maps(1000, 1000) gives "0 1000 1\n".
    uid_map.add_uint(inside_uid).add(" ").add_uint(uid).add(" 1\n");
    gid_map.add_uint(inside_gid).add(" ").add_uint(gid).add(" 1\n");
    write_whole_file("/proc/self/uid_map", uid_map.view());
    // The kernel requires "deny" in setgroups before an unprivileged gid_map write, so this comes
    // between the two maps.
    write_whole_file("/proc/self/setgroups", "deny\n");
    write_whole_file("/proc/self/gid_map", gid_map.view());
}

}  // namespace

void write_id_maps(std::uint32_t uid, std::uint32_t gid) noexcept { write_maps(0, uid, 0, gid); }

void write_id_maps_identity(std::uint32_t uid, std::uint32_t gid) noexcept {
    write_maps(uid, uid, gid, gid);
}

void close_fds_above(std::span<const int> keep) noexcept {
    // close_range needs no directory listing, which Landlock may not grant. The keep-list is
    // small; walk the gaps between its sorted members.
    int sorted[16];
    std::size_t n = 0;
    for (int fd : keep)
        if (fd > 2 && n < std::size(sorted)) sorted[n++] = fd;
    std::sort(sorted, sorted + n);
    // Closes the gaps between kept descriptors. Keep {5, 7} closes 3–4, then 6–6, then 8 up to the
    // top. A duplicate such as {5, 5} closes nothing twice, because next has already passed it.
    unsigned int next = 3;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned int fd = static_cast<unsigned int>(sorted[i]);
        if (fd > next) sys::syscall::close_range(next, fd - 1, 0);
        next = std::max(next, fd + 1);
    }
    sys::syscall::close_range(next, ~0u, 0);
}

Result<UniqueFd> fetch_listener(pid_t pid, int pidfd, std::uint32_t number) {
    if (pidfd >= 0) {
        auto fd = sys::syscall::pidfd_getfd(pidfd, static_cast<std::int32_t>(number), 0);
        if (!fd)
            return std::unexpected(VestrionError(
                SandboxError(SandboxError::Child{"pidfd_getfd: " + fd.error().message()})));
        return std::move(*fd);
    }
    // Without a pidfd, reopening the child's /proc entry gives a fresh open of the same file.
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(number);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(VestrionError(
            SandboxError(SandboxError::Child{"failed to open notif fd from /proc"})));
    return UniqueFd(fd);
}

}  // namespace vestrion::context

#include "core/agent.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/sys/structs.hpp"
#include "core/sys/syscall.hpp"

namespace vestrion::agent {

namespace {

template <class... Args>
long sys(long nr, Args... args) noexcept {
    return sys::syscall::raw(nr, (long)args...);
}

[[noreturn]] void quit() noexcept {
    sys(SYS_exit_group, 0);
    __builtin_unreachable();
}

// --- An agent forked from the child. ---

[[noreturn]] void forked_agent_main(int channel, int parent) noexcept {
    // Before anything else: the command shares our ids, and must not read what we copied of
    // the caller's memory.
    sys(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0);
    // The supervisor waits for this byte before it lets the child go on towards the command's
    // exec: until now the command could have opened our memory.
    const char ready = 1;
    if (sys(SYS_write, channel, &ready, 1) != 1) quit();
    sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (sys(SYS_getppid) != parent) quit();
    // Nothing of the child's but the channel: no capture pipe stays open through us. The
    // signal mask stays as the sandbox thread left it, everything blocked.
    if (channel > 0) sys::syscall::close_range(0, static_cast<unsigned>(channel) - 1, 0);
    sys::syscall::close_range(static_cast<unsigned>(channel) + 1, ~0u, 0);
    serve(channel);
}

int start_forked(int channel, int parent, int& pidfd) noexcept {
    // A fork (no CLONE_VM) that the caller, not the command, is the parent of.
    long pid = sys(SYS_clone, CLONE_PARENT | CLONE_PIDFD | SIGCHLD, 0, &pidfd, 0, 0);
    if (pid == 0) forked_agent_main(channel, parent);
    return pid < 0 ? static_cast<int>(-pid) : 0;
}

// --- An agent executed from the program the library carries. ---

// What the launcher needs, and where it leaves its error: it runs on the child's memory until
// its exec, while the child waits (CLONE_VFORK).
struct Launch {
    int channel;
    int program;
    int parent;
    int error;
};

int launch(void* arg) {
    auto& how = *static_cast<Launch*>(arg);
    auto fail = [&](long ret) {
        how.error = static_cast<int>(-ret);
        sys(SYS_exit, 127);
        __builtin_unreachable();
    };
    sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (sys(SYS_getppid) != how.parent) fail(-ESRCH);
    // The channel on descriptor 0, open across the exec; everything else closes at the exec,
    // the capture pipes among them.
    long ret = how.channel == 0 ? sys(SYS_fcntl, 0, F_SETFD, 0) : sys(SYS_dup3, how.channel, 0, 0);
    if (ret < 0) fail(ret);
    ret = sys::syscall::close_range(1, ~0u, CLOSE_RANGE_CLOEXEC);
    if (ret < 0) fail(ret);
    // The kernel makes a process non-dumpable when it executes a file it cannot read, before
    // anyone can look into it: a program we could read would leave the agent open to the command
    // until it said so itself. Such a file is refused, and the agent forked instead.
    ret = sys(SYS_faccessat2, how.program, "", R_OK, AT_EMPTY_PATH | AT_EACCESS);
    if (ret == 0) fail(-EPERM);
    if (ret != -EACCES) fail(ret);
    static const char name[] = "vestrion-agent";
    const char* argv[] = {name, nullptr};
    const char* envp[] = {nullptr};
    ret = sys(SYS_execveat, how.program, "", argv, envp, AT_EMPTY_PATH);
    fail(ret);
    return 127;
}

// The agent by exec of `program`: 0, or the error of the step that failed (nothing is left
// running then).
int start_executed(int channel, int program, int parent, int& pidfd) noexcept {
    Launch how{channel, program, parent, 0};
    // The launcher runs on our memory only until its exec, on this stack, while we wait.
    alignas(16) char stack[16384];
    int fd = -1;
    long pid = sys::syscall::clone_on_stack(
        CLONE_VM | CLONE_VFORK | CLONE_PARENT | CLONE_PIDFD | SIGCHLD, stack + sizeof stack, &fd,
        launch, &how);
    if (pid < 0) return static_cast<int>(-pid);
    if (how.error != 0) {
        // The launcher has ended; the sandbox reaps it with the rest of the group.
        sys(SYS_close, fd);
        return how.error;
    }
    pidfd = fd;
    return 0;
}

}  // namespace

int start(Started& out, int program) noexcept {
    int fds[2];
    long ret = sys(SYS_socketpair, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    if (ret < 0) return static_cast<int>(-ret);
    int parent = static_cast<int>(sys(SYS_getppid));
    int pidfd = -1;
    int error = program >= 0 ? start_executed(fds[1], program, parent, pidfd) : ENOEXEC;
    if (error == 0) {
        // The exec has made the agent safe from the command already: say so for it, so that
        // the supervisor need not wait for the agent to be scheduled.
        const char ready = 1;
        if (sys(SYS_write, fds[1], &ready, 1) != 1) error = EIO;
    } else {
        error = start_forked(fds[1], parent, pidfd);
    }
    // A forked agent's first byte goes to the supervisor (Agent::await_ready), which reads it
    // before it lets this child go on: the child need not wait for the agent to be scheduled.
    sys(SYS_close, fds[1]);
    if (error != 0) {
        if (pidfd >= 0) sys(SYS_close, pidfd);
        sys(SYS_close, fds[0]);
        return error;
    }
    out = {fds[0], pidfd};
    return 0;
}

// The program's bytes, generated from the agent program at build time (agent_image.cpp).
extern const unsigned char kProgram[];
extern const std::size_t kProgramSize;

// The program as a sealed in-memory file that only the kernel's exec can use: executable by
// its owner, readable by nobody.
UniqueFd program_file() {
    auto made = sys::syscall::memfd_create(
        "vestrion-agent", MFD_CLOEXEC | MFD_ALLOW_SEALING | sys::MEMFD_EXEC_FLAG);
    if (!made && made.error().code() == EINVAL)
        made = sys::syscall::memfd_create("vestrion-agent", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (!made) return {};
    UniqueFd fd = std::move(*made);
    std::size_t done = 0;
    while (done < kProgramSize) {
        ssize_t n = ::write(fd.get(), kProgram + done, kProgramSize - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd.get(), S_IXUSR) != 0) return {};
    const int seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (::fcntl(fd.get(), F_ADD_SEALS, seals | sys::SEAL_EXEC_FLAG) != 0 &&
        ::fcntl(fd.get(), F_ADD_SEALS, seals) != 0)
        return {};
    return fd;
}

// --- The supervisor's side. ---

namespace {

// The process id a pidfd stands for, from its "Pid:" line; 0 when it cannot be read.
int pid_of(int pidfd) noexcept {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    char text[512];
    ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return 0;
    text[n] = 0;
    const char* line = std::strstr(text, "\nPid:");
    return line ? std::atoi(line + 5) : 0;
}

}  // namespace

Agent::Agent(UniqueFd channel, UniqueFd pidfd, int stop_fd) noexcept
    : channel_(std::move(channel)), pidfd_(std::move(pidfd)), pid_(pid_of(pidfd_.get())),
      stop_fd_(stop_fd) {}

Agent::~Agent() {
    channel_.reset();  // the agent ends at the end of its stream
    if (!pidfd_) return;
    // It may be stopped, or still inside a call: make sure.
    (void)sys::syscall::pidfd_send_signal(pidfd_.get(), SIGKILL, 0);
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0 &&
           errno == EINTR) {
    }
}

SysResult<void> Agent::await_ready() {
    char ready = 0;
    ssize_t got;
    do {
        got = ::read(channel_.get(), &ready, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1) return {};
    broken_ = true;
    // The agent ended before it was safe from the command: no agent at all.
    return std::unexpected(got < 0 ? SystemError::last() : SystemError::from_errno(EIO));
}

SysResult<std::int64_t> Agent::connect(int socket, const Destination& to) {
    return call(OP_CONNECT, socket, Message{to, {}, {}, {}, 0});
}

SysResult<std::int64_t> Agent::bind(int socket, const Destination& to) {
    return call(OP_BIND, socket, Message{to, {}, {}, {}, 0});
}

SysResult<std::int64_t> Agent::send(int socket, const Message& message) {
    return call(OP_SEND, socket, message);
}

namespace {

bool send_all(int fd, const void* data, std::size_t len) {
    auto* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_with_fds(int fd, const void* data, std::size_t len, std::span<const int> fds) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_RIGHTS)];
    iovec iov{const_cast<void*>(data), len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    ssize_t n;
    do {
        n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    return send_all(fd, static_cast<const char*>(data) + n, len - static_cast<std::size_t>(n));
}

}  // namespace

SysResult<std::int64_t> Agent::call(std::uint32_t op, int socket, const Message& m) {
    const Destination& to = m.to;
    bool by_path = to.kind == Destination::Kind::PathFromDir ||
                   to.kind == Destination::Kind::PathInRoot || to.kind == Destination::Kind::File;
    if (to.bytes.size() > MAX_NAME || m.control.size() > MAX_CONTROL ||
        m.payload.size() > MAX_PAYLOAD || m.rights.size() > MAX_RIGHTS)
        return std::unexpected(SystemError::from_errno(EMSGSIZE));
    if (broken_ || !channel_) return std::unexpected(SystemError::from_errno(ENOSYS));

    Request req{op,
                m.flags,
                static_cast<std::uint32_t>(to.kind),
                static_cast<std::uint32_t>(to.bytes.size()),
                static_cast<std::uint32_t>(m.control.size()),
                static_cast<std::uint32_t>(m.rights.size()),
                m.payload.size()};
    int attached[2] = {socket, to.base};
    broken_ = true;  // until the reply is in
    if (!send_with_fds(channel_.get(), &req, sizeof req,
                       std::span<const int>(attached, by_path ? 2 : 1)) ||
        !send_all(channel_.get(), to.bytes.data(), to.bytes.size()) ||
        !send_all(channel_.get(), m.control.data(), m.control.size()) ||
        !send_all(channel_.get(), m.payload.data(), m.payload.size()))
        return std::unexpected(SystemError::from_errno(ENOSYS));
    if (!m.rights.empty()) {
        char byte = 0;
        if (!send_with_fds(channel_.get(), &byte, 1, m.rights))
            return std::unexpected(SystemError::from_errno(ENOSYS));
    }
    std::int64_t reply;
    if (!await_reply(socket, reply)) return std::unexpected(SystemError::from_errno(ENOSYS));
    broken_ = false;
    if (reply < 0) return std::unexpected(SystemError::from_errno(static_cast<int>(-reply)));
    return reply;
}

bool Agent::await_reply(int socket, std::int64_t& reply) {
    pollfd fds[2] = {{channel_.get(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    nfds_t count = stop_fd_ >= 0 ? 2 : 1;
    while (true) {
        int ret = ::poll(fds, count, -1);
        if (ret < 0 && errno == EINTR) continue;
        if (ret < 0) return false;
        if (fds[0].revents) break;
        if (count == 2 && fds[1].revents) {
            // The sandbox stops: a connect or send that blocks (a full backlog, a peer that never
            // reads) must not keep the teardown waiting. Shutting the shared socket down wakes
            // both; making it non-blocking would change the child's own socket.
            ::shutdown(socket, SHUT_RDWR);
            count = 1;
        }
    }
    std::size_t got = 0;
    auto* p = reinterpret_cast<char*>(&reply);
    while (got < sizeof reply) {
        ssize_t n = ::recv(channel_.get(), p + got, sizeof reply - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace vestrion::agent

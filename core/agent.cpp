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

// --- An agent forked from the child (or from the launcher, when the exec failed). ---

// `leaving` (or -1): a pipe whose other end the launcher we were forked from holds until it
// ends; until then it still runs on the memory it shares with the child, and the child must not
// be let go.
[[noreturn]] void forked_agent_main(int channel, int leader, int parent, int leaving) noexcept {
    // Before anything else: the command shares our ids, and must not read what we copied of
    // the caller's memory.
    sys(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (leaving >= 0) {
        char byte;
        while (sys(SYS_read, leaving, &byte, 1) == -EINTR) {
        }
    }
    // The supervisor waits for this before it lets the child go on towards the command's exec:
    // until now the command could have opened our memory.
    if (!announce(channel)) quit();
    sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (sys(SYS_getppid) != parent) quit();
    // Nothing of the child's but the channel and the leader: no capture pipe stays open
    // through us. The signal mask stays as the sandbox thread left it, everything blocked.
    const auto low = static_cast<unsigned>(channel < leader ? channel : leader);
    const auto high = static_cast<unsigned>(channel < leader ? leader : channel);
    if (low > 0) sys::syscall::close_range(0, low - 1, 0);
    if (high > low + 1) sys::syscall::close_range(low + 1, high - 1, 0);
    sys::syscall::close_range(high + 1, ~0u, 0);
    serve(channel, leader);
}

// A fork (no CLONE_VM) that the caller, not the command, is the parent of: 0 or the error.
int fork_agent(int channel, int leader, int parent) noexcept {
    long pid = sys(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) forked_agent_main(channel, leader, parent, -1);
    return pid < 0 ? static_cast<int>(-pid) : 0;
}

// --- An agent executed from the program the library carries. ---

// The launcher: it runs on the child's memory, on the area's stack, until its exec, while the
// child goes on towards its filter.
int launch(void* arg) {
    const auto& how = *static_cast<const LaunchArea*>(arg);
    const int parent = how.parent;
    const int program = how.program;
    int channel = how.channel;
    const int leader = how.leader;
    auto fail = [&](long ret) {
        report_failure(channel, static_cast<int>(-ret));
        sys(SYS_exit, 127);
        __builtin_unreachable();
    };
    sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (sys(SYS_getppid) != parent) fail(-ESRCH);
    // The channel on descriptor 0 and the leader's pidfd on 1, open across the exec; everything
    // else closes at the exec, the capture pipes among them. Copies above both first, as
    // either may sit on the other's place.
    long moved_channel = sys(SYS_fcntl, channel, F_DUPFD, 2);
    if (moved_channel < 0) fail(moved_channel);
    long moved_leader = sys(SYS_fcntl, leader, F_DUPFD, 2);
    if (moved_leader < 0) fail(moved_leader);
    long ret = sys(SYS_dup3, moved_channel, 0, 0);
    if (ret < 0) fail(ret);
    channel = 0;
    ret = sys(SYS_dup3, moved_leader, 1, 0);
    if (ret < 0) fail(ret);
    ret = sys::syscall::close_range(2, ~0u, CLOSE_RANGE_CLOEXEC);
    if (ret < 0) fail(ret);
    // The kernel makes a process non-dumpable when it executes a file it cannot read, before
    // anyone can look into it: a program we could read would leave the agent open to the command
    // until it said so itself. Such a file is refused, and the agent forked instead.
    ret = sys(SYS_faccessat2, program, "", R_OK, AT_EMPTY_PATH | AT_EACCESS);
    if (ret == 0) ret = -EPERM;
    if (ret == -EACCES) {
        static const char name[] = "vestrion-agent";
        const char* argv[] = {name, nullptr};
        const char* envp[] = {nullptr};
        ret = sys(SYS_execveat, program, "", argv, envp, AT_EMPTY_PATH);
    }
    // No program: a fork of ours serves instead. We hold every restriction of the child's but
    // its filter, as the agent must; the fork announces itself only once we have ended, so that
    // the child is never let go while we still run on its memory.
    int leaving[2];
    ret = sys(SYS_pipe2, leaving, O_CLOEXEC);
    if (ret < 0) fail(ret);
    long pid = sys(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        sys(SYS_close, leaving[1]);
        forked_agent_main(channel, 1, parent, leaving[0]);
    }
    if (pid < 0) fail(pid);
    sys(SYS_exit, 0);
    return 0;
}

// The agent by exec of `program`, its launcher left running beside us: 0, or the error of the
// clone (nothing is left running then).
int start_executed(LaunchArea& area) noexcept {
    long pid = sys::syscall::clone_on_stack(CLONE_VM | CLONE_PARENT | SIGCHLD,
                                            area.stack + sizeof area.stack, nullptr, launch,
                                            &area);
    return pid < 0 ? static_cast<int>(-pid) : 0;
}

}  // namespace

int start(int& channel, int program, LaunchArea& area) noexcept {
    int fds[2];
    long ret = sys(SYS_socketpair, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    if (ret < 0) return static_cast<int>(-ret);
    // Ourselves, whom the command becomes: the agent ends with us.
    const long leader = sys(SYS_pidfd_open, sys(SYS_getpid), 0);
    if (leader < 0) {
        sys(SYS_close, fds[0]);
        sys(SYS_close, fds[1]);
        return static_cast<int>(-leader);
    }
    int parent = static_cast<int>(sys(SYS_getppid));
    int error = ENOEXEC;
    if (program >= 0) {
        area.channel = fds[1];
        area.leader = static_cast<int>(leader);
        area.program = program;
        area.parent = parent;
        error = start_executed(area);
    }
    if (error != 0) error = fork_agent(fds[1], static_cast<int>(leader), parent);
    // The agent's first message goes to the supervisor (Agent::await_ready), which reads it
    // before it lets this child go on: the child need not wait for the agent to be scheduled.
    sys(SYS_close, fds[1]);
    sys(SYS_close, leader);
    if (error != 0) {
        sys(SYS_close, fds[0]);
        return error;
    }
    channel = fds[0];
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

Agent::Agent(UniqueFd channel, int stop_fd) noexcept
    : channel_(std::move(channel)), stop_fd_(stop_fd) {}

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
    std::int32_t said = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{&said, sizeof said};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(channel_.get(), &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
    } while (got < 0 && errno == EINTR);
    UniqueFd self;
    if (const cmsghdr* c = got > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
        c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int))) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        self.reset(fd);
    }
    broken_ = true;
    if (got < 0) return std::unexpected(SystemError::last());
    // The agent ended before it was safe from the command, or could not start: no agent at all.
    if (got != sizeof said || said <= 0 || !self)
        return std::unexpected(SystemError::from_errno(got == sizeof said && said < 0 ? -said : EIO));
    // Our own child, which only we reap, so that its pid is still its own: a kill at the
    // teardown reaches nothing else.
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(self.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return std::unexpected(SystemError::last());
    pidfd_ = std::move(self);
    pid_ = said;
    broken_ = false;
    return {};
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

/*
 * Test helper that runs a command in a forked child confined under a policy, collecting its
 * stdout, stderr and wait status. run_confined prepares the plan, forks, and reads back over a
 * pipe the number of the child's seccomp listener. It fetches that listener and answers
 * notifications with either the real supervisor on a thread or a ContinueSupervisor. The output is
 * drained under a guard that kills the child's process group when it expires, and then the child
 * is reaped.
 */
#include "tests/child_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/context/child.hpp"
#include "core/seccomp/notif.hpp"
#include "core/sys/syscall.hpp"
#include "tests/continue_supervisor.hpp"
#include "tests/support.hpp"

namespace vestrion::test {

// Gives -1 when the child did not exit normally, for example when a signal killed it, so a signal
// death is never read as an exit code.
int ChildRun::exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

PolicyBuilder readable_root() { return Policy::builder().fs_read("/"); }

namespace {

// The real supervisor on a thread of its own, stopped through an eventfd.
class RealSupervisor {
public:
    // The eventfd exists before the thread starts; the thread watches its number, and the
    // destructor writes to it.
    RealSupervisor(const Policy& policy, std::shared_ptr<seccomp::notif::SharedSupervisorState> state,
                   UniqueFd listener)
        : stop_(::eventfd(0, EFD_CLOEXEC)) {
        auto notif_policy = seccomp::notif::NotifPolicy::from_policy(policy, 0);
        thread_ = std::thread([this, notif_policy = std::move(notif_policy), state = std::move(state),
                               listener = std::move(listener)]() mutable {
            seccomp::notif::supervisor(std::move(notif_policy), std::move(state),
                                       std::move(listener), stop_.get());
        });
    }
    // Writes 1 to the eventfd to ask the supervisor to stop, then joins the thread before the
    // descriptor is closed.
    ~RealSupervisor() {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }
    // Copying is refused because the thread holds this object's address.
    RealSupervisor(const RealSupervisor&) = delete;
    RealSupervisor& operator=(const RealSupervisor&) = delete;

private:
    UniqueFd stop_;
    std::thread thread_;
};

}  // namespace

ChildRun run_confined(const Policy& policy, const std::vector<std::string>& command,
                      ChildOptions options) {
    auto plan = context::ChildPlan::prepare(policy, command, std::nullopt, options.nested);
    if (!plan) throw std::runtime_error(plan.error().message());
    auto pipes = context::PipePair::create();
    int out[2], err[2];
    if (!pipes || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipes");

    context::ChildStdio stdio;
    stdio.capture = {-1, out[1], err[1]};
    stdio.close_after = {out[0], out[1], err[0], err[1]};
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) context::confine_child(*plan, *pipes, stdio);

    ::close(out[1]);
    ::close(err[1]);
    // The parent drops the ends it does not use, so reads on notif_r see end of file once the
    // child closes its own end.
    pipes->notif_w.reset();
    pipes->ready_r.reset();

    ChildRun run;
    std::unique_ptr<ContinueSupervisor> supervisor;
    std::unique_ptr<RealSupervisor> real;
    // If the read fails, no supervisor is started and no go is sent; a number of 0 means there is
    // no listener to fetch.
    if (auto number = context::read_u32_fd(pipes->notif_r.get())) {
        run.listener_number = *number;
        // The child writes the number of the agent's channel next: it is read before the pipe
        // closes, which would end the child with SIGPIPE in the middle of its start.
        if (plan->starts_agent()) (void)context::read_u32_fd(pipes->notif_r.get());
        if (*number != 0) {
            auto pidfd = sys::syscall::pidfd_open(pid, 0);
            // The pidfd is passed as -1 when pidfd_open failed.
            auto listener = context::fetch_listener(pid, pidfd ? pidfd->get() : -1, *number);
            if (listener && options.real_supervisor) {
                // The shared state is seeded with the child's pid and pidfd, and the configure
                // hook runs on it before the supervisor thread starts.
                run.state = std::make_shared<seccomp::notif::SharedSupervisorState>(
                    policy.max_processes, std::nullopt);
                run.state->state.set_child(pid, pidfd ? pidfd->get() : -1);
                if (options.configure) options.configure(run.state->state);
                real = std::make_unique<RealSupervisor>(policy, run.state, std::move(*listener));
            } else if (listener) {
                supervisor = std::make_unique<ContinueSupervisor>(std::move(*listener));
            }
        }
        // Only with send_go does the child receive the value 1 on the ready pipe.
        if (options.send_go) (void)context::write_u32_fd(pipes->ready_w.get(), 1);
    }
    // With these closed, the child sees end of file on its ready pipe and the parent holds no
    // handshake descriptors while draining.
    pipes->ready_w.reset();
    pipes->notif_r.reset();

    // A false return from drain is taken as the guard expiring. The negative pid kills the child's
    // whole process group, and a second drain with 0 seconds collects what is left.
    if (!drain(out[0], err[0], run.out, run.err, options.guard_seconds)) {
        run.guard_fired = true;
        ::kill(-pid, SIGKILL);
        drain(out[0], err[0], run.out, run.err, 0);
    }
    ::close(out[0]);
    ::close(err[0]);
    // waitpid is retried only on EINTR; the status it fills is what exit_code reads.
    while (::waitpid(pid, &run.wait_status, 0) < 0 && errno == EINTR) {
    }
    // answered is read only after the child has been reaped.
    if (supervisor) run.answered = supervisor->answered();
    // The real supervisor is stopped and joined before returning, while run.state stays shared
    // with the caller.
    real.reset();
    return run;
}

}  // namespace vestrion::test

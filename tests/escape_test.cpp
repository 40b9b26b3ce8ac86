// What a hostile command tries against the sandbox as a whole: capabilities, host mounts,
// leaving the process group, children of our caller, reaching its caller's process, and every
// system call the filters may have forgotten.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "core/context/filter_lists.hpp"
#include "core/sandbox.hpp"
#include "core/seccomp/bpf.hpp"
#include "core/sys/syscall.hpp"
#include "tests/bpf_interpreter.hpp"
#include "tests/support.hpp"

namespace vestrion {
namespace {

using Args = std::vector<std::string>;

// Tests that run hostile commands under the sandbox and check the whole: the command holds no
// capabilities, cannot change a host mount's attributes, cannot leave processes running after the
// run, cannot reach its caller, and meets a seccomp filter that handles each x86-64 system call
// number the way a coverage table says. Most tests build a Policy, run a helper program through
// Sandbox::run or Sandbox::create, and compare its printed output with an exact expected string.
// Tests that unshare, mount or have their own state changed run inside test::run_forked, which
// hands back the child's returned text as report.text. The syscall table kCoverage is checked
// twice: against the kernel and the library's own table, and against filters assembled by the
// context functions and executed in a BPF interpreter. readable_root gives the plainest policy,
// read access to the whole tree.
Policy readable_root() { return *Policy::builder().fs_read("/").build(); }

// Runs the command to completion and flattens it to one string: a failed run becomes "error: "
// plus its message, so an exact comparison fails and shows why; a finished run yields stdout
// followed by stderr, so expected text must allow for both streams in that order.
std::string run_output(const Policy& policy, const Args& argv) {
    auto result = Sandbox::run(policy, argv);
    if (!result) return "error: " + result.error().message();
    return *result->stdout_bytes + *result->stderr_bytes;
}

// --- Capabilities ---

struct CapsCase {
    // Suffix of the generated test name, through the instantiation's lambda, and what PrintTo
    // shows.
    const char* name;
    Args argv;
};

// gtest finds this overload by argument-dependent lookup and prints the case by name instead of
// dumping its bytes.
void PrintTo(const CapsCase& c, std::ostream* os) { *os << c.name; }

class Capabilities : public ::testing::TestWithParam<CapsCase> {};

// Only a root caller tests anything here, since an unprivileged caller's command would hold
// nothing to begin with.
TEST_P(Capabilities, CommandOfARootCallerHoldsNone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a caller running as root";
    const std::string out = run_output(readable_root(), GetParam().argv);
    // Each of the five sets must appear as its /proc/self/status line with sixteen zero hex digits
    // after the tab; a missing line also fails, because find returns npos.
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_NE(out.find(std::string(set) + ":\t0000000000000000"), std::string::npos)
            << set << " in\n"
            << out;
}

// Running a program as uid 0 would fill the permitted set again from the bounding set, unless
// both are empty.
INSTANTIATE_TEST_SUITE_P(
    Commands, Capabilities,
    ::testing::Values(CapsCase{"Direct", {"grep", "^Cap", "/proc/self/status"}},
                      CapsCase{"AfterExec", {"sh", "-c", "exec grep ^Cap /proc/self/status"}}),
    [](const auto& info) { return info.param.name; });

// A privileged policy gives the command capabilities inside its own namespace, so here the
// effective set must not be empty.
TEST(CapabilitiesPrivileged, CommandKeepsWhatItHoldsInItsOwnNamespace) {
    auto policy = *Policy::builder().fs_read("/").privileged(true).build();
    // grep prints only the CapEff line, so the output holds exactly one mask to inspect.
    const std::string out = run_output(policy, {"grep", "^CapEff", "/proc/self/status"});
    EXPECT_TRUE(out.starts_with("CapEff:\t")) << out;
    // Any run of sixteen zeros in that single line would mean the effective mask is empty.
    EXPECT_EQ(out.find("0000000000000000"), std::string::npos) << out;
}

// A host mount, made read-only by the command, would stay so for everyone.
TEST(HostMounts, AttributesOfAScratchMountCannotBeChanged) {
    // unshare of a mount namespace and mounting tmpfs both need root in the test's own namespace.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the scratch mount";
    test::TempDir dir;
    const std::string mount_point = dir.path().native();
    // The forked child holds the new mount namespace, so the scratch tmpfs and any change to it
    // vanish with the child and never touch the test binary.
    auto report = test::run_forked([&]() -> std::string {
        // A mount namespace of our own: nothing the test mounts shows outside.
        if (::unshare(CLONE_NEWNS) != 0) return "unshare: " + test::outcome(-1);
        // Marking every mount recursively private first keeps the tmpfs below from propagating to
        // the host's peer mounts.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "private: " + test::outcome(-1);
        // A 1 MiB tmpfs over the temporary directory serves as the mount the command will attack.
        if (::mount("scratch", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0)
            return "tmpfs: " + test::outcome(-1);
        // The helper tries mount_setattr and open_tree_attr on the mount point from inside the
        // sandbox and prints each outcome on one line.
        std::string out = run_output(readable_root(), {VESTRION_TEST_HELPER, "mount-attr",
                                                        mount_point});
        // After the run, the fixture itself writes a file on the mount: had the command made it
        // read-only, the write or the close would set the stream's failure state.
        std::ofstream probe(mount_point + "/probe");
        probe << "x";
        probe.close();
        // The stream's state after close reports whether both the write and the flush succeeded.
        return out + (probe ? "writable" : "read-only");
    });
    EXPECT_EQ(report.text, "mount_setattr EPERM open_tree_attr EPERM\nwritable");
}

// --- Leaving the process group ---

std::optional<pid_t> wait_for_pid_file(const std::filesystem::path& file) {
    // Up to 2000 tries with 5 ms sleeps, roughly ten seconds; the file is reopened each time
    // because the child writes it at an unknown moment, and an empty or partly written file fails
    // the extraction and simply loops.
    for (int i = 0; i < 2000; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

// A pidfd turns readable once its process has exited; the zero timeout makes this a check that
// never blocks.
bool has_ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// The three ways the test ends a sandbox whose command has a session child still running.
enum class Ending { CommandExits, Kill, TeardownWhileRunning };

struct SessionCase {
    // Test-name suffix, as with CapsCase.
    const char* name;
    // Chooses the switch branch in the test body.
    Ending ending;
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }

class NewSession : public ::testing::TestWithParam<SessionCase> {};

// A child that starts a session of its own leaves the sandbox's process group; it must still be
// gone by the time the sandbox is, however the sandbox ends.
TEST_P(NewSession, IsGoneWhenTheSandboxIs) {
    // The directory is writable by the command so the helper can leave its pid there and the test
    // can drop the release file.
    test::TempDir dir;
    auto policy = *Policy::builder().fs_read("/").fs_write(dir.path()).build();
    // create, not run, so the test keeps the sandbox alive and decides itself how it ends.
    auto sandbox = std::move(*Sandbox::create(policy));
    ASSERT_TRUE(sandbox->spawn(Args{VESTRION_TEST_HELPER, "session-child", dir.path().native()}));
    auto pid = wait_for_pid_file(dir / "pid");
    ASSERT_TRUE(pid) << "the session child never wrote its pid";
    // Taking a pidfd before ending the sandbox pins this exact process, so a later reuse of the
    // number by an unrelated process cannot fake the result.
    auto pidfd = sys::syscall::pidfd_open(*pid, 0);
    ASSERT_TRUE(pidfd) << pidfd.error().message();
    // The session child must be alive beforehand, or the final check would prove nothing.
    ASSERT_FALSE(has_ended(pidfd->get()));
    switch (GetParam().ending) {
        case Ending::CommandExits:
            // Creates the empty release file in the shared directory, then waits for the command
            // to finish on its own.
            test::write_file(dir / "release", "");
            ASSERT_TRUE(sandbox->wait());
            break;
        case Ending::Kill:
            // kill alone is not enough: the wait after it lets the sandbox finish the teardown
            // before the check.
            ASSERT_TRUE(sandbox->kill());
            ASSERT_TRUE(sandbox->wait());
            break;
        case Ending::TeardownWhileRunning:
            // Destroying the Sandbox while its command runs leaves the teardown to the destructor.
            sandbox.reset();
            break;
    }
    // Whatever the ending, by now the session child must have exited.
    EXPECT_TRUE(has_ended(pidfd->get()));
}

INSTANTIATE_TEST_SUITE_P(Endings, NewSession,
                         ::testing::Values(SessionCase{"CommandExits", Ending::CommandExits},
                                           SessionCase{"Kill", Ending::Kill},
                                           SessionCase{"Teardown", Ending::TeardownWhileRunning}),
                         [](const auto& info) { return info.param.name; });

// Processes named by "pid start-time" lines that still run (an ended one waiting for its reaper
// does not).
std::vector<std::string> still_running(const std::filesystem::path& list) {
    // Each line of the list is read as a pid and the start time the helper recorded for it.
    std::vector<std::string> running;
    std::ifstream in(list);
    std::string pid, start;
    while (in >> pid >> start) {
        // A missing /proc entry reads as empty, which the search below rejects, so an exited and
        // reaped process is skipped.
        const std::string stat = test::read_proc_file("/proc/" + pid + "/stat");
        // The command name sits in parentheses and may itself hold spaces or ')', so only the last
        // ')' reliably ends it.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // close + 2 skips ") ", so the split starts at the state field; field n of stat then lands
        // at f[n - 3], for example the start time, field 22, at f[19].
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        // From the state (field 3) on: the start time is field 22.
        if (f.size() > 19 && f[19] == start && f[0] != "Z" && f[0] != "X")
            running.push_back(pid + " (" + f[0] + ")");
    }
    return running;
}

// A thousand sessions made in bursts from several parents, while the supervisor answers each
// setsid before the kernel makes its group: none outlives the run.
TEST(ProcessGroups, ThousandSessionsAreGoneWhenTheRunReturns) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // The soft descriptor limit is raised to 4096 when the hard limit allows it; the test is
    // skipped if it still falls short.
    if (files.rlim_cur < 4096 && files.rlim_max >= 4096) {
        files.rlim_cur = 4096;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 4096) GTEST_SKIP() << "needs 4096 descriptors for the sessions' records";
    test::TempDir dir;
    const auto list = dir / "sessions";
    // The process budget is set high enough that the thousand sessions are not refused by it.
    auto policy =
        *Policy::builder().fs_read("/").fs_write(dir.path()).max_processes(4000).build();
    // The helper creates 1000 sessions in bursts, records each as a line in the list, and prints
    // how many it recorded.
    EXPECT_EQ(run_output(policy, {VESTRION_TEST_HELPER, "session-storm", "1000", "8",
                                  list.native()}),
              "1000 reported\n");
    std::ifstream in(list);
    // One newline per recorded session, so the count must equal the number asked for.
    const auto lines = std::count(std::istreambuf_iterator<char>(in), {}, '\n');
    EXPECT_EQ(lines, 1000);
    // Each recorded session is looked up again in /proc after the run has returned.
    const auto running = still_running(list);
    EXPECT_TRUE(running.empty()) << running.size() << " still run, the first "
                                 << running.front();
}

// Two target groups for setpgid from inside the sandbox: the caller's own, which must be refused,
// and 0, which makes a new group of the command's own and must succeed.
TEST(ProcessGroups, JoiningOnlyAGroupOfTheSandbox) {
    const struct {
        pid_t group;
        const char* expected;
    } cases[] = {
        {::getpgrp(), "setpgid EPERM\n"},  // the caller's own group
        {0, "setpgid ok\n"},               // a new group of its own
    };
    // Each case runs a fresh sandbox; the helper prints the outcome of joining the group named by
    // its argument.
    for (const auto& c : cases) {
        EXPECT_EQ(run_output(readable_root(),
                             {VESTRION_TEST_HELPER, "join-group", std::to_string(c.group)}),
                  c.expected);
    }
    EXPECT_EQ(::getpgrp(), ::getpgid(0));
}

// The helper asks for a child of its parent's; the fixture, forked, then looks for any child that
// was handed to it.
TEST(ProcessGroups, CloneParentIsRefusedAndLeavesTheCallerNoChild) {
    auto report = test::run_forked([] {
        std::string out = run_output(readable_root(), {VESTRION_TEST_HELPER, "clone-parent"});
        siginfo_t info{};
        // With WNOHANG, waitid fails with ECHILD when the caller has no children and returns 0
        // with si_pid zero while none has exited; a nonzero si_pid means an exited child was
        // waiting for this process.
        const bool child = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0;
        return out + (child ? "caller has a child" : "no child");
    });
    EXPECT_EQ(report.text, "clone EPERM\nno child");
}

// --- What the teardown leaves ---

struct TeardownCase {
    const char* name;
    // Chooses the policy's isolate_signals setting for the case.
    bool isolate_signals;
    // Shell text passed to sh -c after each D is replaced by the temporary directory's path.
    std::string script;  // D stands for a directory the command may write
};
// Test-name output, as for the other parameter types.
void PrintTo(const TeardownCase& c, std::ostream* os) { *os << c.name; }

// Alive and not a zombie (which its new parent may not have reaped yet).
bool is_running(pid_t pid) {
    // A missing stat file means the process is gone and reaped.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The state letter follows the last ')' and its space; Z and X count as ended, so an orphan
    // that its new parent has not reaped yet is not counted.
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
           line[close + 2] != 'X';
}

class HostileTeardown : public ::testing::TestWithParam<TeardownCase> {};

// Processes of the sandbox that a hostile command leaves behind, each named by a pid file in D
// (one pid a line): none may run once the run has returned, and a process of the caller's that
// runs beside the sandbox is unharmed.
TEST_P(HostileTeardown, LeavesNoProcessOfTheSandbox) {
    test::TempDir dir;
    std::string script = GetParam().script;
    // Past each replacement: the directory's own name may hold a D.
    const std::string& d = dir.path().native();
    for (std::size_t at = 0; (at = script.find('D', at)) != std::string::npos; at += d.size())
        script.replace(at, 1, d);
    // A bystander forked from the test process, outside the sandbox, that sleeps in pause; the
    // hostile scripts' kill -9 -1 and kill -9 0 must not reach it.
    pid_t bystander = ::fork();
    if (bystander == 0) {
        ::pause();
        ::_exit(0);
    }
    // The command may write only the temporary directory, where its pid files go.
    auto policy = *Policy::builder()
                       .fs_read("/")
                       .fs_write(dir.path())
                       .isolate_signals(GetParam().isolate_signals)
                       .build();
    const Args argv{"sh", "-c", script};
    // run returns only after the command and the teardown have finished, so every pid file is
    // complete by the loop below.
    auto result = Sandbox::run(policy, argv);
    ASSERT_TRUE(result) << result.error().message();
    std::vector<pid_t> left;
    // Every file in the directory is a pid list written by the script, with one pid a line.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::istringstream pids(test::read_file(entry.path()));
        for (pid_t pid; pids >> pid;)
            if (is_running(pid)) left.push_back(pid);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the sandbox still run";
    // Signal 0 tests only that the bystander still exists; it is then killed and reaped so the
    // test leaves no process behind.
    EXPECT_EQ(::kill(bystander, 0), 0) << "the caller's own process was hit";
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileTeardown,
    ::testing::Values(
        // The grandchild, orphaned, signals every process it may reach: under isolate_signals
        // that is the sandbox's own; then it lingers.
        TeardownCase{"DoubleForkKillsEverything", true,
                     "(sh -c 'echo $$ > D/grandchild; sleep 0.2; kill -9 -1; exec sleep 30' &); "
                     "echo $$ > D/top; sleep 30"},
        // Without isolate_signals a root caller's command could reach every root process of
        // the machine: here the grandchild kills only its own group.
        TeardownCase{"DoubleForkKillsItsGroup", false,
                     "(sh -c 'echo $$ > D/grandchild; sleep 0.2; kill -9 0; exec sleep 30' &); "
                     "echo $$ > D/top; sleep 30"},
        // A grandchild forks without end (the process budget refuses most of it) while the
        // command itself returns.
        TeardownCase{"ForkLoopOutlivesTheCommand", true,
                     "(sh -c 'echo $$ > D/loop; while :; do "
                     "sh -c \"echo \\$\\$ >> D/forked; exec sleep 30\" & done 2>/dev/null' &); "
                     "sleep 0.3"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- One hostile program under every shape of policy ---

enum class Shape { Defaults, Budgets, CopyOnWrite, VirtualRoot };

struct ShapeCase {
    const char* name;
    Shape shape;
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class PolicyShapes : public ::testing::TestWithParam<ShapeCase> {};

// One hostile helper runs under four shapes of policy and must print the same refusals under each,
// ending with exit code 0.
TEST_P(PolicyShapes, RefuseTheSameHostileProgram) {
    test::TempDir dir;
    // Every shape reads the whole tree; the branches add what sets each shape apart.
    PolicyBuilder b = Policy::builder().fs_read("/");
    switch (GetParam().shape) {
        case Shape::Defaults:
            b = std::move(b).fs_write(dir.path());
            break;
        case Shape::Budgets:
            // 256 << 20 is 268435456 bytes, 256 MiB of memory, alongside a budget of eight
            // processes and a fixed random seed.
            b = std::move(b).fs_write(dir.path()).max_memory(256 << 20).max_processes(8).random_seed(1);
            break;
        case Shape::CopyOnWrite:
            // The copy-on-write shape writes through a layer over the directory, starts in it and
            // has its branch action set to BranchAction::Abort.
            b = std::move(b).workdir(dir.path()).cwd(dir.path()).on_exit(BranchAction::Abort);
            break;
        case Shape::VirtualRoot:
            // A virtual root at "/" puts the root's path resolution in force without changing what
            // the command sees.
            b = std::move(b).fs_write(dir.path()).chroot("/");
            break;
    }
    // Built from the shape's builder; a rejected combination fails the assertion with its message.
    auto policy = std::move(b).build();
    ASSERT_TRUE(policy) << policy.error().message();
    // The helper receives the directory as a place where it may create files.
    const Args argv{VESTRION_HOSTILE_HELPER, dir.path().native()};
    auto result = Sandbox::run(*policy, argv);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->status, ExitStatus::code(0)) << *result->stderr_bytes;
    // Reads of a path that is not there or never ends fail as the kernel fails them; the
    // supervisor never lets the kernel read such a path again after looking at it.
    std::string expected =
        "clone3 ENOSYS\n"
        "io_uring_setup EPERM\n"
        "open_by_handle_at EPERM\n"
        "process_vm_writev EPERM\n"
        "ioctl TIOCSTI high EPERM\n"
        "clone NEWUSER high EPERM\n";
    // Each kind of bad path goes through the same ten calls: "unmapped" must give EFAULT and
    // "endless" ENAMETOOLONG, twenty lines in all.
    for (const char* path : {"unmapped", "endless"}) {
        const char* error = std::string_view(path) == "unmapped" ? "EFAULT" : "ENAMETOOLONG";
        for (const char* call : {"openat", "creat", "stat", "mkdir", "chmod", "execve", "chdir",
                                 "unlink", "readlink", "fanotify_mark"})
            expected += std::string(path) + " " + call + " " + error + "\n";
    }
    // With its descriptor table full, opens for writing and for reading must fail with EMFILE, and
    // an open after that must succeed.
    expected +=
        "full open write EMFILE\n"
        "full open read EMFILE\n"
        "after open ok\n";
    EXPECT_EQ(*result->stdout_bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PolicyShapes,
    ::testing::Values(ShapeCase{"Defaults", Shape::Defaults}, ShapeCase{"Budgets", Shape::Budgets},
                      ShapeCase{"CopyOnWrite", Shape::CopyOnWrite},
                      ShapeCase{"VirtualRoot", Shape::VirtualRoot}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Reaching the caller ---

struct CallerState {
    // Soft descriptor limit of the process.
    rlim_t files;
    // Niceness as returned by getpriority.
    int nice;
    // CPUs the process may run on.
    cpu_set_t cpus;
    // CPU_EQUAL compares the whole affinity sets, not only the bits in use.
    bool operator==(const CallerState& o) const {
        return files == o.files && nice == o.nice && CPU_EQUAL(&cpus, &o.cpus);
    }
};

CallerState caller_state() {
    CallerState s{};
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    s.files = files.rlim_cur;
    // errno is cleared because -1 is a valid niceness from getpriority.
    errno = 0;
    s.nice = ::getpriority(PRIO_PROCESS, 0);
    ::sched_getaffinity(0, sizeof s.cpus, &s.cpus);
    return s;
}

// The command lowers its caller's file limit, raises its niceness and moves it to CPU 0, which
// the kernel allows without capabilities; the same on its own child works. The caller is a
// forked fixture, so that a regression cannot cripple the test binary.
TEST(CallerReach, LimitsNicenessAndPlacementOfTheCallerStay) {
    // Moving the caller to CPU 0 changes nothing visible on a single-CPU machine, so the affinity
    // check needs two.
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two CPUs";
    // The same checks run under a plain policy and one that isolates signals and IPC.
    const std::pair<const char*, Policy> policies[] = {
        {"plain", readable_root()},
        {"isolated", *Policy::builder()
                          .fs_read("/")
                          .isolate_signals(true)
                          .isolate_ipc(true)
                          .build()},
    };
    for (const auto& [name, policy] : policies) {
        SCOPED_TRACE(name);
        // The fixture is forked so that a changed limit, niceness or affinity would stay in the
        // child and not in the test binary.
        auto report = test::run_forked([&] {
            const CallerState before = caller_state();
            std::string out = run_output(
                policy, {VESTRION_TEST_HELPER, "reach", std::to_string(::getpid())});
            // The fixture's state is compared before and after the run and reported as one word.
            return out + (caller_state() == before ? "unchanged" : "changed");
        });
        EXPECT_EQ(report.text,
                  "other: prlimit EPERM setpriority EPERM affinity EPERM\n"
                  "own child: prlimit ok setpriority ok affinity ok\n"
                  "own group ok user EPERM\n"
                  "unchanged");
    }
}

// --- Every system call ---

// The features whose rules must see a call: they resolve its path, judge its address or serve
// what it reads.
enum Route : unsigned {
    // Bits that combine into a Row's routed mask; the coverage test treats Every and Metadata as
    // in force under every program, whatever else is turned on.
    Every = 1u << 0,     // every policy: the process budget and the process groups
    Metadata = 1u << 1,  // every policy: changes of mode, owner, times and attributes
    Root = 1u << 2,      // the virtual root
    Layer = 1u << 3,     // the copy-on-write layer
    Callback = 1u << 4,  // the policy callback
    Views = 1u << 5,     // the /proc, CPU-count and host-name views, and sorted listings
    Network = 1u << 6,   // the IP allow-list and port remapping
    Writable = 1u << 7,  // a writable tree, beneath which a Unix socket file may be reached
};
// Where the agent makes the connects and sends by name: with no such feature the command gets
// no socket that could name a Unix socket file.
constexpr unsigned kWithAgent = Layer | Callback | Network | Writable;

// One row of the coverage table, covering one system call number or a run of unused numbers, with
// the features that route it and whether it is refused.
struct Row {
    std::uint32_t first, last;  // one number, or a run of unassigned ones
    std::string_view name;
    unsigned routed;       // the features that route it to the supervisor
    bool denied;           // refused: by the default deny list, or by every program
    std::string_view why;  // what it reaches, and why the features that do not route it need not
};

constexpr std::uint32_t kLastCall = 469;  // file_setattr, this kernel's last

// Reasons many rows share.
constexpr std::string_view kNoObject = "takes no path, descriptor or address";
constexpr std::string_view kHeld = "acts through a descriptor held: its open was judged";
constexpr std::string_view kGone = "not in this kernel for x86-64: ENOSYS";
constexpr std::string_view kAddressOut = "tells the command an address; reaches no one";
constexpr std::string_view kOwnIds = "the command's own ids, within what it holds";
constexpr std::string_view kIpc = "an object of the command's IPC namespace, not a file";
constexpr std::string_view kSignal = "signals a process: isolate_signals' scope bounds it";
constexpr std::string_view kOtherProcess =
    "acts on a process by number: another's goes to the supervisor by its argument";
constexpr std::string_view kHostCapability =
    "needs a capability in the host's namespace, which the command never holds";
constexpr std::string_view kNarrows = "only narrows what the command may do";
constexpr std::string_view kStatus =
    "status by path: the callback vetoes only opens, execs and addresses";
constexpr std::string_view kChange =
    "changes by path, as Landlock allows; the callback vetoes only opens, execs and addresses";
constexpr std::string_view kMetadataChange =
    "metadata by path: performed beneath fs_write only, resolved in the root or the layer";
constexpr std::string_view kMetadataHeld =
    "metadata through a descriptor: the root handed out the descriptor already";
constexpr std::string_view kAttributeRead =
    "reads attributes by path: the callback vetoes only opens, execs and addresses";
constexpr std::string_view kSocketAddress =
    "an address: a Unix socket file is reached beneath fs_write only (without one the command "
    "has no socket that could name it), an IP one by the allow-list";
constexpr std::string_view kMounts = "changes or opens the host's mounts";
constexpr std::string_view kListing =
    "lists a held directory: the callback judged its open; the views sort and filter it";
constexpr std::string_view kIoUring = "opens, connects and sends inside the kernel, past all rules";
constexpr std::string_view kKernelCode = "loads, runs or removes kernel code";
constexpr std::string_view kOtherMemory = "reads or writes another process's memory";

// first and last are the same number, the name is the stringized call name, and the row is not
// denied.
#define CALL(name, routed, why) Row{__NR_##name, __NR_##name, #name, routed, false, why}
// A denied row routes nowhere: the coverage test rejects a row that is both routed and denied.
#define DENIED(name, why) Row{__NR_##name, __NR_##name, #name, 0, true, why}
// Calls newer than the installed headers.
#define NEWER(nr, name, routed, why) Row{nr, nr, #name, routed, false, why}

// clang-format off
constexpr auto kCoverage = std::to_array<Row>({
    CALL(read, 0, kHeld),
    CALL(write, 0, kHeld),
    CALL(open, Root | Layer | Callback,
         "opens by path; the views serve openat, the call C libraries make (see the README)"),
    CALL(close, 0, kHeld),
    CALL(stat, Root | Layer, kStatus),
    CALL(fstat, 0, kHeld),
    CALL(lstat, Root | Layer, kStatus),
    CALL(poll, 0, kHeld),
    CALL(lseek, 0, kHeld),
    CALL(mmap, 0, "maps a held descriptor or anonymous memory; only the memory budget counts it"),
    CALL(mprotect, 0, kNoObject),
    CALL(munmap, 0, kNoObject),
    CALL(brk, 0, kNoObject),
    CALL(rt_sigaction, 0, kNoObject),
    CALL(rt_sigprocmask, 0, kNoObject),
    CALL(rt_sigreturn, 0, kNoObject),
    CALL(ioctl, 0, "a held descriptor; requests that change inode flags go to the metadata rule"),
    CALL(pread64, 0, kHeld),
    CALL(pwrite64, 0, kHeld),
    CALL(readv, 0, kHeld),
    CALL(writev, 0, kHeld),
    CALL(access, Root | Layer, kStatus),
    CALL(pipe, 0, kNoObject),
    CALL(select, 0, kHeld),
    CALL(sched_yield, 0, kNoObject),
    CALL(mremap, 0, kNoObject),
    CALL(msync, 0, kNoObject),
    CALL(mincore, 0, kNoObject),
    CALL(madvise, 0, kNoObject),
    CALL(shmget, 0, kIpc),
    CALL(shmat, 0, kIpc),
    CALL(shmctl, 0, kIpc),
    CALL(dup, 0, kHeld),
    CALL(dup2, 0, kHeld),
    CALL(pause, 0, kNoObject),
    CALL(nanosleep, 0, kNoObject),
    CALL(getitimer, 0, kNoObject),
    CALL(alarm, 0, kNoObject),
    CALL(setitimer, 0, kNoObject),
    CALL(getpid, 0, kNoObject),
    CALL(sendfile, 0, kHeld),
    CALL(socket, 0,
         "makes a socket; the argument checks refuse the families and types refused, and the Unix "
         "family where no agent starts"),
    CALL(connect, kWithAgent, kSocketAddress),
    CALL(accept, 0, kAddressOut),
    CALL(sendto, Callback,
         "an address when its pointer is set: then every program that starts the agent routes "
         "it by that argument"),
    CALL(recvfrom, 0, kAddressOut),
    CALL(sendmsg, kWithAgent, kSocketAddress),
    CALL(recvmsg, 0, kAddressOut),
    CALL(shutdown, 0, kHeld),
    CALL(bind, Root | Layer | Callback | Network,
         "an address; the root resolves a Unix socket's name, the layer makes one named relative "
         "to its directory in the view"),
    CALL(listen, 0, kHeld),
    CALL(getsockname, Network, kAddressOut),
    CALL(getpeername, 0, kAddressOut),
    CALL(socketpair, 0,
         "a connected pair of the command's own; a datagram one is refused where no agent starts"),
    CALL(setsockopt, 0, kHeld),
    CALL(getsockopt, 0, kHeld),
    CALL(clone, Every, "a process: the budget counts it and the teardown must find it"),
    CALL(fork, Every, "a process: the budget counts it and the teardown must find it"),
    CALL(vfork, Every, "a process: the budget counts it and the teardown must find it"),
    CALL(execve, Root | Layer | Callback, "runs a path: the views serve no program"),
    CALL(exit, 0, kNoObject),
    CALL(wait4, 0, kNoObject),
    CALL(kill, 0, kSignal),
    CALL(uname, Views, "the host name, which only the views change"),
    CALL(semget, 0, kIpc),
    CALL(semop, 0, kIpc),
    CALL(semctl, 0, kIpc),
    CALL(shmdt, 0, kIpc),
    CALL(msgget, 0, kIpc),
    CALL(msgsnd, 0, kIpc),
    CALL(msgrcv, 0, kIpc),
    CALL(msgctl, 0, kIpc),
    CALL(fcntl, 0, kHeld),
    CALL(flock, 0, kHeld),
    CALL(fsync, 0, kHeld),
    CALL(fdatasync, 0, kHeld),
    CALL(truncate, Root | Layer, kChange),
    CALL(ftruncate, 0, kHeld),
    CALL(getdents, Root | Layer | Views, kListing),
    CALL(getcwd, Root | Layer, "names the working directory as the root or the layer shows it"),
    CALL(chdir, Root | Layer, "enters a path: the callback vetoes only opens, execs and addresses"),
    CALL(fchdir, 0, kHeld),
    CALL(rename, Root | Layer, kChange),
    CALL(mkdir, Root | Layer, kChange),
    CALL(rmdir, Root | Layer, kChange),
    CALL(creat, Root | Layer | Callback, "creates by path: the views serve only reads"),
    CALL(link, Root | Layer, kChange),
    CALL(unlink, Root | Layer, kChange),
    CALL(symlink, Root | Layer, kChange),
    CALL(readlink, Root | Layer, kStatus),
    CALL(chmod, Root | Layer | Metadata, kMetadataChange),
    CALL(fchmod, Layer | Metadata, kMetadataHeld),
    CALL(chown, Root | Layer | Metadata, kMetadataChange),
    CALL(fchown, Layer | Metadata, kMetadataHeld),
    CALL(lchown, Root | Layer | Metadata, kMetadataChange),
    CALL(umask, 0, kNoObject),
    CALL(gettimeofday, 0, kNoObject),
    CALL(getrlimit, 0, kNoObject),
    CALL(getrusage, 0, kNoObject),
    CALL(sysinfo, 0, kNoObject),
    CALL(times, 0, kNoObject),
    DENIED(ptrace, kOtherMemory),
    CALL(getuid, 0, kNoObject),
    CALL(syslog, 0, "the kernel's log: CAP_SYSLOG, or dmesg_restrict off; no path"),
    CALL(getgid, 0, kNoObject),
    CALL(setuid, 0, kOwnIds),
    CALL(setgid, 0, kOwnIds),
    CALL(geteuid, 0, kNoObject),
    CALL(getegid, 0, kNoObject),
    CALL(setpgid, Every, "a process group, which the teardown must know"),
    CALL(getppid, 0, kNoObject),
    CALL(getpgrp, 0, kNoObject),
    CALL(setsid, Every, "a session, which the teardown must know"),
    CALL(setreuid, 0, kOwnIds),
    CALL(setregid, 0, kOwnIds),
    CALL(getgroups, 0, kNoObject),
    CALL(setgroups, 0, kOwnIds),
    CALL(setresuid, 0, kOwnIds),
    CALL(getresuid, 0, kNoObject),
    CALL(setresgid, 0, kOwnIds),
    CALL(getresgid, 0, kNoObject),
    CALL(getpgid, 0, kNoObject),
    CALL(setfsuid, 0, kOwnIds),
    CALL(setfsgid, 0, kOwnIds),
    CALL(getsid, 0, kNoObject),
    CALL(capget, 0, kNoObject),
    CALL(capset, 0, kNarrows),
    CALL(rt_sigpending, 0, kNoObject),
    CALL(rt_sigtimedwait, 0, kNoObject),
    CALL(rt_sigqueueinfo, 0, kSignal),
    CALL(rt_sigsuspend, 0, kNoObject),
    CALL(sigaltstack, 0, kNoObject),
    CALL(utime, Root | Layer | Metadata, kMetadataChange),
    CALL(mknod, Root | Layer, kChange),
    CALL(uselib, 0, kGone),
    CALL(personality, 0, kNoObject),
    CALL(ustat, 0, "statistics of a file system by device number; no path"),
    CALL(statfs, Root | Layer, "a file system's statistics, of the entry the root or the view shows"),
    CALL(fstatfs, 0, kHeld),
    CALL(sysfs, 0, "the kernel's file-system types"),
    CALL(getpriority, 0, kNoObject),
    CALL(setpriority, 0, kOtherProcess),
    CALL(sched_setparam, 0, kOtherProcess),
    CALL(sched_getparam, 0, kNoObject),
    CALL(sched_setscheduler, 0, kOtherProcess),
    CALL(sched_getscheduler, 0, kNoObject),
    CALL(sched_get_priority_max, 0, kNoObject),
    CALL(sched_get_priority_min, 0, kNoObject),
    CALL(sched_rr_get_interval, 0, kNoObject),
    CALL(mlock, 0, kNoObject),
    CALL(munlock, 0, kNoObject),
    CALL(mlockall, 0, kNoObject),
    CALL(munlockall, 0, kNoObject),
    CALL(vhangup, 0, kHostCapability),
    CALL(modify_ldt, 0, kNoObject),
    DENIED(pivot_root, kMounts),
    CALL(_sysctl, 0, kGone),
    CALL(prctl, 0, "the command's own process; the options that loosen it are refused by argument"),
    CALL(arch_prctl, 0, kNoObject),
    CALL(adjtimex, 0, kHostCapability),
    CALL(setrlimit, 0, kNoObject),
    CALL(chroot, Root,
         "needs CAP_SYS_CHROOT, held only in a privileged command's namespace; it only narrows; "
         "refused under a root, whose paths the kernel would read from a host directory"),
    CALL(sync, 0, kNoObject),
    DENIED(acct, "writes accounting records to a path"),
    CALL(settimeofday, 0, kHostCapability),
    DENIED(mount, kMounts),
    DENIED(umount2, kMounts),
    DENIED(swapon, "swaps to a path"),
    DENIED(swapoff, "swaps to a path"),
    DENIED(reboot, "ends the machine"),
    DENIED(sethostname, "the host's name"),
    DENIED(setdomainname, "the host's name"),
    DENIED(iopl, "raw hardware ports"),
    DENIED(ioperm, "raw hardware ports"),
    CALL(create_module, 0, kGone),
    DENIED(init_module, kKernelCode),
    DENIED(delete_module, kKernelCode),
    CALL(get_kernel_syms, 0, kGone),
    CALL(query_module, 0, kGone),
    DENIED(quotactl, "the quotas of a file system named by a device path"),
    CALL(nfsservctl, 0, kGone),
    CALL(getpmsg, 0, kGone),
    CALL(putpmsg, 0, kGone),
    CALL(afs_syscall, 0, kGone),
    CALL(tuxcall, 0, kGone),
    CALL(security, 0, kGone),
    CALL(gettid, 0, kNoObject),
    CALL(readahead, 0, kHeld),
    CALL(setxattr, Root | Layer | Metadata, kMetadataChange),
    CALL(lsetxattr, Root | Layer | Metadata, kMetadataChange),
    CALL(fsetxattr, Layer | Metadata, kMetadataHeld),
    CALL(getxattr, Root | Layer, kAttributeRead),
    CALL(lgetxattr, Root | Layer, kAttributeRead),
    CALL(fgetxattr, 0, kHeld),
    CALL(listxattr, Root | Layer, kAttributeRead),
    CALL(llistxattr, Root | Layer, kAttributeRead),
    CALL(flistxattr, 0, kHeld),
    CALL(removexattr, Root | Layer | Metadata, kMetadataChange),
    CALL(lremovexattr, Root | Layer | Metadata, kMetadataChange),
    CALL(fremovexattr, Layer | Metadata, kMetadataHeld),
    CALL(tkill, 0, kSignal),
    CALL(time, 0, kNoObject),
    CALL(futex, 0, kNoObject),
    CALL(sched_setaffinity, 0, kOtherProcess),
    CALL(sched_getaffinity, Views, "the CPUs, which only the views change"),
    CALL(set_thread_area, 0, kGone),
    CALL(io_setup, 0, kNoObject),
    CALL(io_destroy, 0, kNoObject),
    CALL(io_getevents, 0, kNoObject),
    CALL(io_submit, 0, kHeld),
    CALL(io_cancel, 0, kNoObject),
    CALL(get_thread_area, 0, kGone),
    DENIED(lookup_dcookie, "names a path by a profiling cookie"),
    CALL(epoll_create, 0, kNoObject),
    CALL(epoll_ctl_old, 0, kGone),
    CALL(epoll_wait_old, 0, kGone),
    CALL(remap_file_pages, 0, kNoObject),
    CALL(getdents64, Root | Layer | Views, kListing),
    CALL(set_tid_address, 0, kNoObject),
    CALL(restart_syscall, 0, kNoObject),
    CALL(semtimedop, 0, kIpc),
    CALL(fadvise64, 0, kHeld),
    CALL(timer_create, 0, kNoObject),
    CALL(timer_settime, 0, "a timer of the command's; only the clock offset moves it"),
    CALL(timer_gettime, 0, kNoObject),
    CALL(timer_getoverrun, 0, kNoObject),
    CALL(timer_delete, 0, kNoObject),
    CALL(clock_settime, 0, kHostCapability),
    CALL(clock_gettime, 0, kNoObject),
    CALL(clock_getres, 0, kNoObject),
    CALL(clock_nanosleep, 0, "a sleep; only the clock offset moves it"),
    CALL(exit_group, 0, kNoObject),
    CALL(epoll_wait, 0, kHeld),
    CALL(epoll_ctl, 0, kHeld),
    CALL(tgkill, 0, kSignal),
    CALL(utimes, Root | Layer | Metadata, kMetadataChange),
    CALL(vserver, 0, kGone),
    CALL(mbind, 0, kNoObject),
    CALL(set_mempolicy, 0, kNoObject),
    CALL(get_mempolicy, 0, kNoObject),
    CALL(mq_open, 0, kIpc),
    CALL(mq_unlink, 0, kIpc),
    CALL(mq_timedsend, 0, kIpc),
    CALL(mq_timedreceive, 0, kIpc),
    CALL(mq_notify, 0, kIpc),
    CALL(mq_getsetattr, 0, kIpc),
    DENIED(kexec_load, kKernelCode),
    CALL(waitid, 0, kNoObject),
    DENIED(add_key, "the kernel's key rings"),
    DENIED(request_key, "the kernel's key rings"),
    DENIED(keyctl, "the kernel's key rings"),
    CALL(ioprio_set, 0, kOtherProcess),
    CALL(ioprio_get, 0, kNoObject),
    CALL(inotify_init, 0, kNoObject),
    CALL(inotify_add_watch, Root | Layer,
         "watches a path: the entry the root or the view shows; events only"),
    CALL(inotify_rm_watch, 0, kHeld),
    CALL(migrate_pages, 0, "moves a process's pages between memory nodes: placement, not data"),
    CALL(openat, Root | Layer | Callback | Views | Network, "opens by path"),
    CALL(mkdirat, Root | Layer, kChange),
    CALL(mknodat, Root | Layer, kChange),
    CALL(fchownat, Root | Layer | Metadata, kMetadataChange),
    CALL(futimesat, Root | Layer | Metadata, kMetadataChange),
    CALL(newfstatat, Root | Layer, kStatus),
    CALL(unlinkat, Root | Layer, kChange),
    CALL(renameat, Root | Layer, kChange),
    CALL(linkat, Root | Layer, kChange),
    CALL(symlinkat, Root | Layer, kChange),
    CALL(readlinkat, Root | Layer, kStatus),
    CALL(fchmodat, Root | Layer | Metadata, kMetadataChange),
    CALL(faccessat, Root | Layer, kStatus),
    CALL(pselect6, 0, kHeld),
    CALL(ppoll, 0, kHeld),
    DENIED(unshare, "new namespaces"),
    CALL(set_robust_list, 0, kNoObject),
    CALL(get_robust_list, 0, kNoObject),
    CALL(splice, 0, kHeld),
    CALL(tee, 0, kHeld),
    CALL(sync_file_range, 0, kHeld),
    CALL(vmsplice, 0, kHeld),
    CALL(move_pages, 0, "moves a process's pages between memory nodes: placement, not data"),
    CALL(utimensat, Root | Layer | Metadata, kMetadataChange),
    CALL(epoll_pwait, 0, kHeld),
    CALL(signalfd, 0, kNoObject),
    CALL(timerfd_create, 0, kNoObject),
    CALL(eventfd, 0, kNoObject),
    CALL(fallocate, 0, kHeld),
    CALL(timerfd_settime, 0, "a timer of the command's; only the clock offset moves it"),
    CALL(timerfd_gettime, 0, kHeld),
    CALL(accept4, 0, kAddressOut),
    CALL(signalfd4, 0, kNoObject),
    CALL(eventfd2, 0, kNoObject),
    CALL(epoll_create1, 0, kNoObject),
    CALL(dup3, 0, kHeld),
    CALL(pipe2, 0, kNoObject),
    CALL(inotify_init1, 0, kNoObject),
    CALL(preadv, 0, kHeld),
    CALL(pwritev, 0, kHeld),
    CALL(rt_tgsigqueueinfo, 0, kSignal),
    DENIED(perf_event_open, "the kernel's performance counters"),
    CALL(recvmmsg, 0, kAddressOut),
    CALL(fanotify_init, 0, kNoObject),
    CALL(fanotify_mark, Root,
         "watches a path by file handle: the entry the root shows; events only, and "
         "unprivileged single files only"),
    CALL(prlimit64, 0, kOtherProcess),
    DENIED(name_to_handle_at, "file handles, which open_by_handle_at would open past Landlock"),
    DENIED(open_by_handle_at, "opens by file handle, past Landlock"),
    CALL(clock_adjtime, 0, kHostCapability),
    CALL(syncfs, 0, kHeld),
    CALL(sendmmsg, kWithAgent, kSocketAddress),
    DENIED(setns, "joins other namespaces"),
    CALL(getcpu, 0, kNoObject),
    DENIED(process_vm_readv, kOtherMemory),
    DENIED(process_vm_writev, kOtherMemory),
    CALL(kcmp, 0, "compares two processes' resources; both must be the command's to trace"),
    DENIED(finit_module, kKernelCode),
    CALL(sched_setattr, 0, kOtherProcess),
    CALL(sched_getattr, 0, kNoObject),
    CALL(renameat2, Root | Layer, kChange),
    CALL(seccomp, 0, kNarrows),
    CALL(getrandom, 0, "randomness; only the seed changes it"),
    CALL(memfd_create, 0, "an anonymous file of the command's own"),
    CALL(kexec_file_load, 0, kHostCapability),
    DENIED(bpf, kKernelCode),
    CALL(execveat, Root | Layer | Callback, "runs a path: the views serve no program"),
    DENIED(userfaultfd, "stalls the kernel on a page fault at the command's will"),
    CALL(membarrier, 0, kNoObject),
    CALL(mlock2, 0, kNoObject),
    CALL(copy_file_range, 0, kHeld),
    CALL(preadv2, 0, kHeld),
    CALL(pwritev2, 0, kHeld),
    CALL(pkey_mprotect, 0, kNoObject),
    CALL(pkey_alloc, 0, kNoObject),
    CALL(pkey_free, 0, kNoObject),
    CALL(statx, Root | Layer, kStatus),
    CALL(io_pgetevents, 0, kNoObject),
    CALL(rseq, 0, kNoObject),
    NEWER(335, uretprobe, 0, "returns from a kernel probe; outside one it kills its caller"),
    NEWER(336, uprobe, 0, "enters a kernel probe; outside one it fails"),
    Row{337, 423, "", 0, false, "no x86-64 call has these numbers: ENOSYS"},
    CALL(pidfd_send_signal, 0, kSignal),
    DENIED(io_uring_setup, kIoUring),
    DENIED(io_uring_enter, kIoUring),
    DENIED(io_uring_register, kIoUring),
    DENIED(open_tree, kMounts),
    DENIED(move_mount, kMounts),
    DENIED(fsopen, kMounts),
    DENIED(fsconfig, kMounts),
    DENIED(fsmount, kMounts),
    DENIED(fspick, kMounts),
    CALL(pidfd_open, 0, "a descriptor of a process; signals through it keep to the signal scope"),
    DENIED(clone3, "its flags lie where the filter cannot read: ENOSYS, so C libraries use clone"),
    CALL(close_range, 0, kHeld),
    CALL(openat2, Root | Layer | Callback,
         "opens by path (refused in the root and the layer); the views serve openat only"),
    CALL(pidfd_getfd, 0, "copies a descriptor of a process the command may trace: its own"),
    CALL(faccessat2, Root | Layer, kStatus),
    CALL(process_madvise, 0, "advises on the memory of a process the command may trace"),
    CALL(epoll_pwait2, 0, kHeld),
    DENIED(mount_setattr, kMounts),
    CALL(quotactl_fd, 0, "queries quotas; changes need CAP_SYS_ADMIN of the host's namespace"),
    CALL(landlock_create_ruleset, 0, kNarrows),
    CALL(landlock_add_rule, 0, kNarrows),
    CALL(landlock_restrict_self, 0, kNarrows),
    CALL(memfd_secret, 0, "an anonymous file of the command's own"),
    CALL(process_mrelease, 0, "frees the memory of a process being killed"),
    CALL(futex_waitv, 0, kNoObject),
    CALL(set_mempolicy_home_node, 0, kNoObject),
    NEWER(451, cachestat, 0, kHeld),
    NEWER(452, fchmodat2, Root | Layer | Metadata, kMetadataChange),
    NEWER(453, map_shadow_stack, 0, kNoObject),
    NEWER(454, futex_wake, 0, kNoObject),
    NEWER(455, futex_wait, 0, kNoObject),
    NEWER(456, futex_requeue, 0, kNoObject),
    NEWER(457, statmount, 0, "a mount of the command's namespace by id, as /proc/self/mountinfo"),
    NEWER(458, listmount, 0, "the mounts of the command's namespace, as /proc/self/mountinfo"),
    NEWER(459, lsm_get_self_attr, 0, kNoObject),
    NEWER(460, lsm_set_self_attr, 0, kNoObject),
    NEWER(461, lsm_list_modules, 0, kNoObject),
    NEWER(462, mseal, 0, kNoObject),
    NEWER(463, setxattrat, Root | Layer | Metadata, kMetadataChange),
    NEWER(464, getxattrat, Root | Layer, kAttributeRead),
    NEWER(465, listxattrat, Root | Layer, kAttributeRead),
    NEWER(466, removexattrat, Root | Layer | Metadata, kMetadataChange),
    Row{467, 467, "open_tree_attr", 0, true, kMounts},
    NEWER(468, file_getattr, Root, "inode flags by path, of the working directory's own copy"),
    NEWER(469, file_setattr, Root | Layer | Metadata, kMetadataChange),
});
// clang-format on
static_assert(std::ranges::is_sorted(kCoverage, {}, &Row::first));

#undef CALL
#undef DENIED
#undef NEWER

// A single feature bit paired with a policy turning on only that feature; the policy stays an
// expected so a build error is reported inside the test instead of aborting.
struct FeatureProgram {
    Route route;
    const char* name;
    std::expected<Policy, PolicyError> policy;
};

// One program per feature; Every is not listed because it is in force under every program anyway.
std::vector<FeatureProgram> feature_programs() {
    // A callback that allows everything: only its presence matters to which calls the filter
    // routes.
    auto allow = [](const SyscallEvent&, PolicyContext&) { return Verdict{}; };
    // The default policy stands for Metadata, which is routed under every policy.
    return {
        {Metadata, "defaults", Policy::builder().build()},
        {Root, "virtual root", Policy::builder().chroot("/srv/root").build()},
        {Layer, "copy-on-write layer", Policy::builder().workdir("/tmp/w").build()},
        {Callback, "callback", Policy::builder().policy_fn(allow).build()},
        {Views, "views",
         Policy::builder().num_cpus(2).isolate_pids(true).hostname("box").deterministic_dirs(true)
             .build()},
        {Network, "network",
         Policy::builder().net_allow_host("example.org").port_remap(true).build()},
        {Writable, "writable tree", Policy::builder().fs_write("/tmp").build()},
    };
}

// Every number up to the kernel's last has one row; under each feature's program a row is routed
// exactly where it says, and refused exactly where it says denied. A call the kernel adds, or one
// a feature forgets or starts to route, fails here.
TEST(SyscallCoverage, EveryNumberHasOneRowThatTheProgramsKeep) {
    // Maps each number to the row that covers it, and detects numbers claimed twice.
    std::map<std::uint32_t, const Row*> rows;
    for (const Row& row : kCoverage) {
        // Each row needs a reason for its routing.
        EXPECT_FALSE(row.why.empty()) << row.name;
        EXPECT_FALSE(row.denied && row.routed != 0) << row.name << ": routed wins over denied";
        // A range row registers each number in it; the 337 to 423 row alone adds 87. emplace
        // returns false for a number already taken.
        for (std::uint32_t n = row.first; n <= row.last; ++n)
            EXPECT_TRUE(rows.emplace(n, &row).second) << "two rows for " << n;
    }
    // The numbers from 0 to kLastCall must all be covered, without gaps.
    for (std::uint32_t n = 0; n <= kLastCall; ++n)
        EXPECT_TRUE(rows.contains(n)) << "no row for " << n;
    // No row may reach past kLastCall, or the map's highest key would be larger.
    EXPECT_EQ(rows.rbegin()->first, kLastCall);
    // Every call in the library's own table must sit at the same number under the same name as its
    // row here.
    for (const auto& entry : context::syscall_table()) {
        auto row = rows.find(entry.nr);
        ASSERT_NE(row, rows.end()) << entry.name;
        EXPECT_EQ(row->second->name, entry.name) << entry.nr;
    }
    // Up to the first x32 number, nothing past the last row answers but with ENOSYS.
    for (long n = kLastCall + 1; n < 512; ++n) {
        // errno is cleared so that an ENOSYS seen next comes from this call.
        errno = 0;
        EXPECT_EQ(::syscall(n, 0, 0, 0, 0, 0, 0), -1) << "this kernel has a call " << n;
        EXPECT_EQ(errno, ENOSYS) << "this kernel has a call " << n;
    }
    for (const FeatureProgram& feature : feature_programs()) {
        ASSERT_TRUE(feature.policy) << feature.policy.error().message();
        const Policy& policy = *feature.policy;
        // Assembles the filter from the same three inputs the sandbox uses: routed calls, denied
        // numbers and argument checks.
        auto program = seccomp::bpf::assemble_filter(context::notif_syscalls(policy),
                                                     context::deny_syscall_numbers(policy),
                                                     context::arg_filters(policy, true));
        ASSERT_TRUE(program) << program.error().message();
        // For example, for the "virtual root" program in_force is Root | Every | Metadata: chmod,
        // whose row has Root, and fchmod, whose row has Metadata, must both be routed, while read,
        // with no bits, must not.
        const unsigned in_force = feature.route | Every | Metadata;
        for (const auto& [n, row] : rows) {
            // The zeroed seccomp_data leaves every argument and the instruction pointer at zero;
            // only the number and architecture are set.
            seccomp_data data{};
            data.nr = static_cast<int>(n);
            data.arch = AUDIT_ARCH_X86_64;
            // Runs the assembled program in the test's BPF interpreter and returns the action it
            // ends with.
            auto verdict = test::run_bpf(*program, data);
            ASSERT_TRUE(verdict) << verdict.error();
            const std::string where = std::string(feature.name) + ": " + std::to_string(n) + " " +
                                      std::string(row->name) + " (" + std::string(row->why) + ")";
            // Routing to the supervisor must happen exactly when the row's mask shares a bit with
            // what is in force.
            EXPECT_EQ(*verdict == SECCOMP_RET_USER_NOTIF, (row->routed & in_force) != 0) << where;
            // Zero arguments: the argument checks refuse none of them with EPERM.
            const bool refused = (*verdict & SECCOMP_RET_ACTION_FULL) == SECCOMP_RET_ERRNO;
            // A denied row must be refused under every program; any other row may reach the kernel
            // or be routed, but never meet EPERM.
            if (row->denied) EXPECT_TRUE(refused) << where;
            else EXPECT_NE(*verdict, SECCOMP_RET_ERRNO | EPERM) << where;
        }
    }
}

// The calls that name a file by path. Under a root the kernel would read each such path as a
// host path, so each reaches the root's rule (which resolves it inside the root, or refuses it)
// or is denied outright. Unix socket addresses are another matter: their paths are the host's.
constexpr std::string_view kNamesAPath[] = {
    "open", "stat", "lstat", "access", "execve", "truncate", "chdir", "rename", "mkdir", "rmdir",
    "creat", "link", "unlink", "symlink", "readlink", "chmod", "chown", "lchown", "utime",
    "mknod", "statfs", "pivot_root", "chroot", "acct", "mount", "umount2", "swapon", "swapoff",
    "quotactl", "setxattr", "lsetxattr", "getxattr", "lgetxattr", "listxattr", "llistxattr",
    "removexattr", "lremovexattr", "utimes", "inotify_add_watch", "openat", "mkdirat",
    "mknodat", "fchownat", "futimesat", "newfstatat", "unlinkat", "renameat", "linkat",
    "symlinkat", "readlinkat", "fchmodat", "faccessat", "utimensat", "fanotify_mark",
    "name_to_handle_at", "renameat2", "bpf", "execveat", "statx", "open_tree", "move_mount",
    "fsconfig", "fspick", "openat2", "faccessat2", "mount_setattr", "fchmodat2", "setxattrat",
    "getxattrat", "listxattrat", "removexattrat", "open_tree_attr", "file_getattr",
    "file_setattr"};

// Each call that names a path must be routed or refused under a root, even where the policy
// replaces the default deny list or sets an allow list.
TEST(SyscallCoverage, UnderARootEveryPathReachesTheRootOrIsDenied) {
    // A policy's own deny or allow list replaces the default one, but not under a root.
    const std::pair<std::string_view, std::expected<Policy, PolicyError>> policies[] = {
        {"default deny list", Policy::builder().chroot("/srv/root").build()},
        {"empty deny list", Policy::builder().chroot("/srv/root").deny_syscalls({}).build()},
        {"allow list", Policy::builder().chroot("/srv/root").allow_syscalls({"read"}).build()},
    };
    for (const auto& [which, policy] : policies) {
        ASSERT_TRUE(policy) << policy.error().message();
        // The filter is assembled as the sandbox would for this policy.
        auto program = seccomp::bpf::assemble_filter(context::notif_syscalls(*policy),
                                                     context::deny_syscall_numbers(*policy),
                                                     context::arg_filters(*policy, true));
        ASSERT_TRUE(program) << program.error().message();
        for (std::string_view name : kNamesAPath) {
            // Each name is looked up in the coverage table, which gives its number; a name missing
            // from the table fails at once.
            auto row = std::ranges::find(kCoverage, name, &Row::name);
            ASSERT_NE(row, kCoverage.end()) << name;
            seccomp_data data{};
            data.nr = static_cast<int>(row->first);
            data.arch = AUDIT_ARCH_X86_64;
            auto verdict = test::run_bpf(*program, data);
            ASSERT_TRUE(verdict) << verdict.error();
            // USER_NOTIF means the supervisor's root rule sees the call; any errno action means it
            // is refused.
            const bool routed = *verdict == SECCOMP_RET_USER_NOTIF;
            const bool denied = (*verdict & SECCOMP_RET_ACTION_FULL) == SECCOMP_RET_ERRNO;
            // A call that is neither routed nor refused would be resolved by the kernel as a host
            // path.
            EXPECT_TRUE(routed || denied) << name << " is left to the kernel under a root (" << which << ")";
        }
    }
}

}  // namespace
}  // namespace vestrion

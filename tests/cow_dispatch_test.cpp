// The copy-on-write handlers behind a real supervisor: a child whose path calls are routed works
// in a scratch working directory W through a layer, and every case checks both what the child
// saw and that W itself did not change.
#include "core/cow/dispatch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <future>
#include <sstream>
#include <thread>

#include "core/context/filter_lists.hpp"
#include "core/cow/seccomp.hpp"
#include "core/sandbox.hpp"
#include "core/seccomp/notif.hpp"
#include "core/sys/structs.hpp"
#include "tests/routed_child.hpp"
#include "tests/support.hpp"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using seccomp::notif::NotifPolicy;
using seccomp::notif::SharedSupervisorState;
using test::errno_name;

// The calls the filter routes for a copy-on-write working directory, without the fork family,
// which the process budget would answer.
std::vector<int> cow_routed() {
    // A policy with a working directory set, so that notif_syscalls yields the calls routed for
    // copy-on-write; the list is then used with the fixture's own W, so the "/tmp" here only
    // selects the routed set.
    auto policy = Policy::builder().workdir("/tmp").build();
    std::vector<int> out;
    // Every routed number is kept except clone, fork, vfork and clone3, so the routed child
    // creates processes without the supervisor answering them; each number is cast to int for
    // RoutedChild.
    for (std::uint32_t nr : context::notif_syscalls(*policy))
        if (nr != SYS_clone && nr != SYS_fork && nr != SYS_vfork && nr != SYS_clone3)
            out.push_back(static_cast<int>(nr));
    out.push_back(SYS_ioctl);  // the filter routes only the attribute requests; we route all
    return out;
}

// Runs `/bin/sh -c script` in `dir`, its output and errors captured.
std::string shell(const fs::path& dir, const std::string& script) {
    // One pipe takes both standard output and standard error, so a script's error messages land in
    // the same string that the cases compare.
    int fds[2];
    // dup2 makes copies without close-on-exec, so only descriptors 1 and 2 reach the shell; the
    // original pipe ends close at exec and the read end never leaks into it.
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    // In the child, a failed chdir exits 126 and a failed exec 127; the parent reports either one
    // as "[exit 126]" or "[exit 127]" after whatever output there was.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        // When shell runs inside a routed child, this chdir into W is itself one of the calls the
        // layer answers.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Reads until end of file, which comes only once every write end is closed, including copies
    // held by background processes the script started.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // A clean exit with status 0 adds nothing, so an expected string holds only output; a nonzero
    // status appends "[exit N]", and death by a signal appends "[exit -1]".
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += "[exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "]";
    return out;
}

// Any nonnegative return, a descriptor number included, counts as "ok"; a negative one gives
// errno's name, so this must be called right after the call and before anything else can set
// errno.
std::string outcome_of(long ret) {
    return ret >= 0 ? "ok" : errno_name(errno);
}

// A working directory W with a layer over it, and a supervisor that serves a routed child.
class CowSupervised : public ::testing::Test {
  protected:
    // Only W, storage and the outside directory are made here; the layer itself is made in run(),
    // after a case's setup has filled W, so W's contents are what the layer covers.
    void SetUp() override {
        fs::create_directory(w_);
        fs::create_directory(storage_);
        // outside_ has no member initializer and is set here; w_ and storage_ are set where they
        // are declared.
        outside_ = root_.path() / "outside";
        fs::create_directory(outside_);
    }

    const fs::path& w() const { return w_; }
    const fs::path& outside() const { return outside_; }

    // Runs `body` in a routed child, with the layer made now; W must look the same afterwards.
    std::string run(const std::function<std::string()>& body) {
        // On failure the error text becomes the child's result, which then fails the comparison
        // with the expected output instead of crashing the test.
        auto layer = cow::SeccompCowBranch::create(w_, storage_);
        if (!layer) return "no layer: " + layer.error().message();
        // A fresh policy and shared state for each run, built from a Policy whose working
        // directory is this W.
        policy_ = NotifPolicy::from_policy(*Policy::builder().workdir(w_).build(), 0);
        shared_ = std::make_shared<SharedSupervisorState>(64u, std::nullopt);
        // The layer is moved into the shared state, where the supervisor's handlers reach it and
        // where layer() finds it later.
        shared_->state.cow_branch.emplace(std::move(*layer));
        // The snapshot is taken after the layer exists and before the child starts, so anything
        // the layer or the child wrote into W shows up at the comparison below.
        const std::string before = test::tree_state(w_);

        // The child runs body with the routed calls going to the listener, which the supervisor
        // thread takes over.
        test::RoutedChild child(cow_routed(), body);
        UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
        // The supervisor runs on its own thread, serving the listener while finish() below waits
        // on the child; the lambda owns the listener, while policy_, shared_ and stop are captured
        // by reference.
        auto loop = std::async(std::launch::async, [&, listener = child.take_listener()]() mutable {
            seccomp::notif::supervisor(policy_, shared_, std::move(listener), stop.get());
        });
        // finish() returns only once the child has ended, and only then is the stop signal
        // written, so every routed call the child makes gets served.
        test::ChildReport report = child.finish();
        std::uint64_t one = 1;
        // Adding 1 to the eventfd counter makes it readable, which is how the supervisor loop is
        // told to stop.
        [[maybe_unused]] ssize_t n = ::write(stop.get(), &one, sizeof one);
        // Waiting for the loop ensures the supervisor no longer touches W or the shared state
        // while W is compared and before the next run replaces shared_.
        loop.wait();
        // EXPECT rather than ASSERT, so the child's output is still returned and compared even
        // when W changed.
        EXPECT_EQ(test::tree_state(w_), before) << "W changed before commit";
        // A child killed by a signal gets "[signal N]" appended, which no expected string
        // contains.
        if (!WIFEXITED(report.wait_status))
            report.text += "[signal " + std::to_string(WTERMSIG(report.wait_status)) + "]";
        return report.text;
    }

    // Valid only after run(), which sets shared_ and the layer inside it; before that, shared_ is
    // null.
    cow::SeccompCowBranch& layer() { return *shared_->state.cow_branch; }

  private:
    test::TempDir root_;
    // w_ and storage_ depend on root_ being declared first, since members are initialized in
    // declaration order.
    fs::path w_ = root_.path() / "w";
    fs::path storage_ = root_.path() / "storage";
    fs::path outside_;
    NotifPolicy policy_;
    std::shared_ptr<SharedSupervisorState> shared_;
};

// --- Commands of a shell ---

struct ShellCase {
    const char* name;
    // A name ending in '/' makes a directory; entries are made in list order, so a directory comes
    // before the files in it.
    std::vector<std::pair<const char*, const char*>> files;  // W's contents: name, text
    // Run by /bin/sh -c with W as its working directory, inside the routed child.
    const char* script;
    // Standard output and standard error together, plus "[exit N]" when the shell did not exit
    // with 0.
    const char* expected;
};
// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const ShellCase& c, std::ostream* os) {
    *os << c.name;
}

class CowShell : public CowSupervised, public ::testing::WithParamInterface<ShellCase> {};

// W's files are made in the test process before run() creates the layer, so they are W's own, and
// run() checks they stay unchanged.
TEST_P(CowShell, SeesTheMergedViewWhileWStaysAsItWas) {
    const ShellCase& c = GetParam();
    for (auto [name, text] : c.files) {
        // string_view::ends_with needs C++20; the name is relative to W either way.
        if (std::string_view(name).ends_with('/'))
            fs::create_directories(w() / name);
        else
            test::write_file(w() / name, text);
    }
    // A copy of W's path for the body, which runs in the routed child.
    const fs::path dir = w();
    EXPECT_EQ(run([&] { return shell(dir, c.script); }), c.expected);
}

// Worked example, WriteReadListStat: "hi\n" is 3 bytes, so stat prints 3, and ls lists f, made in
// the layer, beside W's keep. SetUserIdBitIsDropped expects 755 after chmod 4755, and
// NameThatIsNotUtf8 checks that a name holding a byte which is not UTF-8 passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Scripts, CowShell,
    ::testing::Values(
        ShellCase{"WriteReadListStat",
                  {{"keep", "k\n"}},
                  "echo hi > f; cat f; ls; stat -c %s f",
                  "hi\nf\nkeep\n3\n"},
        ShellCase{"LinksToDirectoriesOnlyTheLayerHolds",
                  {},
                  "mkdir d; ln -s d e; echo x > e/f; cat d/f; ls d",
                  "x\nf\n"},
        ShellCase{"RemoveThenRenameOntoTheName",
                  {{"a", "A\n"}, {"b", "B\n"}},
                  "rm a; mv b a; cat a; ls",
                  "B\na\n"},
        ShellCase{"MoveIntoAnExistingDirectory",
                  {{"a", "A\n"}, {"b/", ""}},
                  "mv a b; ls; ls b; cat b/a",
                  "b\na\nA\n"},
        ShellCase{"RemoveADirectoryWithEntries",
                  {{"d/", ""}, {"d/inner", "i\n"}, {"keep", ""}},
                  "rmdir d 2>/dev/null || echo refused; rm -r d; ls",
                  "refused\nkeep\n"},
        ShellCase{"FifoBetweenTwoProcesses", {}, "mkfifo p; cat p & echo x > p; wait", "x\n"},
        ShellCase{"DirectoryOnlyTheLayerHolds",
                  {},
                  "mkdir n; ls n; echo y > n/z; ls n; cat n/z",
                  "z\ny\n"},
        ShellCase{"SetUserIdBitIsDropped",
                  {{"f", "f\n"}},
                  "chmod 4755 f; stat -c %a f",
                  "755\n"},
        ShellCase{"TimesSetOnTheCopy",
                  {{"f", "f\n"}},
                  "touch -d @1000000000 f; stat -c %Y f",
                  "1000000000\n"},
        ShellCase{"ExecuteBitOfANewScript",
                  {},
                  "printf '#!/bin/sh\\n' > run; chmod +x run; [ -x ./run ] && echo yes",
                  "yes\n"},
        ShellCase{"NameThatIsNotUtf8",
                  {},
                  "n=$(printf 'x\\377'); echo z > \"$n\"; cat \"$n\"; ls | od -An -c | tr -s ' '",
                  "z\n x 377 \\n\n"},
        ShellCase{"OwnCwdThroughProcSelf",
                  {},
                  "echo p > /proc/self/cwd/q; cat q",
                  "p\n"},
        // W still holds the names the layer took away or made links: ".." after them is the
        // view's, not W's.
        ShellCase{"DotDotAfterANameTheLayerRemoved",
                  {{"gone/", ""}, {"a", "A\n"}},
                  "rm -r gone; w=$(pwd); cat \"$w/gone/../a\" 2>/dev/null || echo no;"
                  " [ -e \"$w/gone/../a\" ] && echo seen || echo unseen; cat \"$w/a\"",
                  "no\nunseen\nA\n"},
        ShellCase{"DotDotAfterADirectoryTheLayerMadeALink",
                  {{"sub/", ""}, {"a", "A\n"}},
                  "rm -r sub; ln -s /nonexistent-vestrion sub; w=$(pwd);"
                  " cat \"$w/sub/../a\" 2>/dev/null || echo no;"
                  " [ -e \"$w/sub/../a\" ] && echo seen || echo unseen",
                  "no\nunseen\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Raw calls ---

struct RawCase {
    // The gtest name of the case, used by PrintTo and the name generator.
    const char* name;
    // Runs in the test process before run() makes the layer, so what it writes is W's own or lies
    // outside W; nullptr for none.
    std::function<void(const fs::path& w, const fs::path& outside)> setup;
    // Runs in the routed child and returns the text compared with expected.
    std::function<std::string(const fs::path& w, const fs::path& outside)> body;
    const char* expected;
};
void PrintTo(const RawCase& c, std::ostream* os) {
    *os << c.name;
}

class CowRaw : public CowSupervised, public ::testing::WithParamInterface<RawCase> {};

// Setup is optional; cases without one pass nullptr.
TEST_P(CowRaw, AnswersAsTheKernelWouldOnTheMergedView) {
    const RawCase& c = GetParam();
    if (c.setup) c.setup(w(), outside());
    // Copies of the paths for the body, which runs in the child.
    const fs::path dir = w(), out = outside();
    EXPECT_EQ(run([&] { return c.body(dir, out); }), c.expected);
}

// The outcomes of calls in order, each taken right after its call (errno changes with the next).
std::string join_outcomes(std::initializer_list<std::string> outcomes) {
    // The elements of a braced list are evaluated left to right, so the calls in a case run in the
    // order written and each outcome_of reads errno right after its own call.
    std::string out;
    // Outcomes are joined by single spaces, with no leading space before the first.
    for (const auto& o : outcomes) out += (out.empty() ? "" : " ") + o;
    return out;
}

// Shorthand for a small file, "x\n" unless given other text.
void file(const fs::path& p, const char* text = "x\n") {
    test::write_file(p, text);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CowRaw,
    ::testing::Values(
        RawCase{"MkdirUnlinkRenameRmdir", nullptr,
                [](const fs::path& w, const fs::path&) {
                    // g lies inside d, so d can only be removed once g is gone.
                    std::string d = w / "d", f = w / "f", g = w / "d/g";
                    // Only creates f; the descriptor is closed at once.
                    int fd = ::open(f.c_str(), O_CREAT | O_WRONLY, 0644);
                    ::close(fd);
                    // syscall() issues exactly these numbers, the old path-only forms, rather than
                    // whatever call a libc wrapper picks. Trace: mkdir ok, mkdir again EEXIST, f
                    // renamed to d/g ok, rmdir d ENOTEMPTY while g is there, unlink g ok, again
                    // ENOENT, then rmdir ok.
                    return join_outcomes({outcome_of(::syscall(SYS_mkdir, d.c_str(), 0755)),
                                          outcome_of(::syscall(SYS_mkdir, d.c_str(), 0755)),
                                          outcome_of(::syscall(SYS_rename, f.c_str(), g.c_str())),
                                          outcome_of(::syscall(SYS_rmdir, d.c_str())),
                                          outcome_of(::syscall(SYS_unlink, g.c_str())),
                                          outcome_of(::syscall(SYS_unlink, g.c_str())),
                                          outcome_of(::syscall(SYS_rmdir, d.c_str()))});
                },
                "ok EEXIST ok ENOTEMPTY ok ENOENT ok"},
        RawCase{"ACreatingOpenThatFindsTheTableFullMakesNoFile", nullptr,
                [](const fs::path& w, const fs::path&) {
                    const std::string f = w / "f";
                    // The lowest free number becomes the limit: no descriptor is left.
                    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                    ::close(lowest);
                    // Worked example: if descriptors 0 to 4 are open, lowest is 5 and the limit
                    // becomes 5, so numbers 0 to 4 are allowed and all of them are taken.
                    const struct rlimit none{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
                    ::setrlimit(RLIMIT_NOFILE, &none);
                    // The creating open fails with EMFILE; access then answering ENOENT shows that
                    // the layer made no file for an open that had no descriptor to return.
                    const std::string first =
                        outcome_of(::open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
                    return join_outcomes({first, outcome_of(::access(f.c_str(), F_OK))});
                },
                "EMFILE ENOENT"},
        RawCase{"StatfsAndWatchesByRelativeNamesFromADirectoryOfTheView",
                [](const fs::path& w, const fs::path&) { file(w / "only-w"); },
                [](const fs::path& w, const fs::path&) {
                    // W's statfs is taken by its absolute name before the chdir, as the reference
                    // for the filesystem type.
                    struct statfs of_w {}, of_name {};
                    ::statfs(w.c_str(), &of_w);
                    // After this, the relative names below resolve against a directory of the
                    // view.
                    const std::string entered = outcome_of(::chdir(w.c_str()));
                    // "only-w" exists only in W, not in the layer; its statfs must report the same
                    // filesystem type as W itself.
                    const std::string by_name = outcome_of(::statfs("only-w", &of_name));
                    // The watches cover a file of W, a file the layer made just below, and a name
                    // in neither, which must fail with ENOENT just like the statfs after it.
                    const int in = ::inotify_init1(IN_CLOEXEC);
                    ::close(::open("made", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
                    return join_outcomes({entered, by_name, of_name.f_type == of_w.f_type ? "same" : "other",
                                          outcome_of(::inotify_add_watch(in, "only-w", IN_MODIFY)),
                                          outcome_of(::inotify_add_watch(in, "made", IN_MODIFY)),
                                          outcome_of(::inotify_add_watch(in, "missing", IN_MODIFY)),
                                          outcome_of(::statfs("missing", &of_name))});
                },
                "ok ok same ok ok ENOENT ENOENT"},
        // Reads by absolute names, which the kernel may open itself only where the view shows
        // W's own file by that very name.
        RawCase{"ReadsByAbsoluteNamesShowTheView",
                [](const fs::path& w, const fs::path& out) {
                    // Each file holds its own name as text, so the read that reaches it shows
                    // which file answered.
                    for (const char* name : {"a", "b", "c", "e"}) file(w / name, name);
                    fs::create_directory(w / "sub");
                    file(w / "sub/g", "g");
                    fs::create_symlink("a", w / "la");
                    // An absolute link outside W to W's b, which the body removes in the view.
                    fs::create_symlink(w / "b", out / "tob");
                },
                [](const fs::path& w, const fs::path& out) {
                    // Returns up to 16 bytes of the file, or the name of the errno from a failed
                    // open or read.
                    auto read_text = [](const fs::path& p) -> std::string {
                        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
                        if (fd < 0) return errno_name(errno);
                        char buf[16];
                        const ssize_t n = ::read(fd, buf, sizeof buf);
                        ::close(fd);
                        return n < 0 ? errno_name(errno) : std::string(buf, static_cast<std::size_t>(n));
                    };
                    // a is overwritten as "a2", b removed, c renamed d and sub/g renamed sub/h,
                    // all in the layer, before any name is read.
                    const int fd = ::open((w / "a").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                    [[maybe_unused]] ssize_t n = ::write(fd, "a2", 2);
                    ::close(fd);
                    ::unlink((w / "b").c_str());
                    ::rename((w / "c").c_str(), (w / "d").c_str());
                    ::rename((w / "sub/g").c_str(), (w / "sub/h").c_str());
                    std::string seen;
                    // Trace: a gives a2; b and c are gone; d holds c's text; e is W's own; la
                    // follows to a2; tob's target is gone; "/./e" and "/sub/../e" both reach e;
                    // sub/g is gone and sub/h holds g.
                    for (const fs::path& p :
                         {w / "a", w / "b", w / "c", w / "d", w / "e", w / "la", out / "tob",
                          fs::path(w.string() + "/./e"), fs::path(w.string() + "/sub/../e"),
                          w / "sub/g", w / "sub/h"})
                        seen += (seen.empty() ? "" : " ") + read_text(p);
                    return seen;
                },
                "a2 ENOENT ENOENT c e a2 ENOENT e e ENOENT g"},
        // One thread removes W's files while another opens them by absolute names: once a
        // removal has returned, no open begun after it finds the file.
        RawCase{"AnOpenBegunAfterARemovalReturnedNeverFindsTheFile",
                [](const fs::path& w, const fs::path&) {
                    // 200 files, x0 to x199, each holding "x".
                    for (int i = 0; i < 200; ++i) file(w / ("x" + std::to_string(i)), "x");
                },
                [](const fs::path& w, const fs::path&) {
                    // One flag per file, set only after its unlink has returned.
                    std::array<std::atomic<bool>, 200> removed{};
                    std::atomic<bool> finished{false}, opening{false};
                    std::thread remover([&] {
                        // Not before the first open has ended: on a loaded machine the removals
                        // could all be done before any open, which would find nothing to race.
                        while (!opening.load()) std::this_thread::yield();
                        // Files are removed in index order, each flag set right after its own
                        // unlink.
                        for (int i = 0; i < 200; ++i) {
                            ::unlink((w / ("x" + std::to_string(i))).c_str());
                            removed[static_cast<std::size_t>(i)] = true;
                        }
                        finished = true;
                    });
                    // found counts opens that succeeded; stale counts those whose file was already
                    // marked removed before the open began.
                    int found = 0, stale = 0;
                    // 7 and 200 share no factor, so each run of 200 consecutive k visits every
                    // index once: k=0 gives 0, k=28 gives 196, k=29 gives 3. After finished, the
                    // loop ends its current pass at the next multiple of 200.
                    for (unsigned k = 0; !finished.load() || k % 200 != 0; ++k) {
                        const std::size_t i = (k * 7) % 200;
                        // Read before the open, so gone being true means the removal had returned
                        // before this open began; read after it, an open racing the removal could
                        // be counted as stale.
                        const bool gone = removed[i].load();
                        const std::string name = w / ("x" + std::to_string(i));
                        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
                        if (fd >= 0) {
                            ++found;
                            stale += gone;
                            ::close(fd);
                        }
                        // Set after each open has ended, which releases the remover on the first
                        // pass.
                        opening = true;
                    }
                    remover.join();
                    // "found" shows at least one open ran before its file was removed, so the race
                    // was exercised and "stale 0" means something.
                    return "stale " + std::to_string(stale) + (found > 0 ? " found" : " none found");
                },
                "stale 0 found"},
        RawCase{"RenameAndLinkAcrossTheEdgeOfW",
                [](const fs::path& w, const fs::path& out) {
                    file(w / "in");
                    file(out / "out");
                },
                [](const fs::path& w, const fs::path& out) {
                    std::string in = w / "in", o = out / "out", o2 = out / "o2", i2 = w / "i2";
                    // Renames and hard links either way across W's edge are all refused with
                    // EXDEV, as between two filesystems.
                    return join_outcomes({outcome_of(::rename(in.c_str(), o2.c_str())),
                                          outcome_of(::rename(o.c_str(), i2.c_str())),
                                          outcome_of(::link(in.c_str(), o2.c_str())),
                                          outcome_of(::link(o.c_str(), i2.c_str()))});
                },
                "EXDEV EXDEV EXDEV EXDEV"},
        RawCase{"UnreadablePathMemory", nullptr,
                [](const fs::path&, const fs::path&) {
                    // An address the child cannot read, given to each call as its path.
                    auto* bad = reinterpret_cast<const char*>(8);
                    return join_outcomes({outcome_of(::syscall(SYS_mkdir, bad, 0755)),
                                          outcome_of(::syscall(SYS_openat, AT_FDCWD, bad, O_RDONLY)),
                                          outcome_of(::syscall(SYS_newfstatat, AT_FDCWD, bad, nullptr, 0))});
                },
                "EFAULT EFAULT EFAULT"},
        RawCase{"UnreadableDirectoryDescriptor", nullptr,
                [](const fs::path&, const fs::path&) {
                    // 9999 is no open descriptor in the child, so the relative lookup has no
                    // directory to start from.
                    return join_outcomes({outcome_of(::mkdirat(9999, "x", 0755)),
                                          outcome_of(::openat(9999, "x", O_RDONLY))});
                },
                "EBADF EBADF"},
        RawCase{"NewerFormsAreNotImplementedWhileTheLayerRuns",
                [](const fs::path& w, const fs::path&) { file(w / "f"); },
                [](const fs::path& w, const fs::path&) {
                    std::string f = w / "f";
                    // A read-only open request for openat2, passed with its size as that call
                    // expects.
                    sys::OpenHow how{O_RDONLY, 0, 0};
                    // With the layer running, both newer calls are answered ENOSYS rather than
                    // acted on.
                    return join_outcomes(
                        {outcome_of(::syscall(sys::NR_OPENAT2, AT_FDCWD, f.c_str(), &how, sizeof how)),
                         outcome_of(::syscall(sys::NR_FCHMODAT2, AT_FDCWD, f.c_str(), 0600, 0))});
                },
                "ENOSYS ENOSYS"},
        RawCase{"NodesOfTheLayer", nullptr,
                [](const fs::path& w, const fs::path&) {
                    std::string p = w / "p", c = w / "c";
                    struct stat st {};
                    // A fifo may be made in the layer; a character device node is refused with
                    // EPERM.
                    std::string made = join_outcomes({outcome_of(::mknod(p.c_str(), S_IFIFO | 0600, 0)),
                                                      outcome_of(::mknod(c.c_str(), S_IFCHR | 0600,
                                                              makedev(1, 3)))});
                    ::stat(p.c_str(), &st);
                    // stat through the view confirms that the node made is really a fifo.
                    return made + (S_ISFIFO(st.st_mode) ? " fifo" : " not a fifo");
                },
                "ok EPERM fifo"},
        RawCase{"MetadataOnDescriptors",
                [](const fs::path& w, const fs::path&) { file(w / "f"); },
                [](const fs::path& w, const fs::path&) {
                    std::string f = w / "f", g = w / "g";
                    // ro is opened read-only on W's own file; rw creates g in the layer.
                    int ro = ::open(f.c_str(), O_RDONLY);
                    int rw = ::open(g.c_str(), O_CREAT | O_RDWR, 0600);
                    int flags = 0;
                    struct stat st {};
                    // Every metadata change through ro, mode, owner, extended attribute, times and
                    // inode flags, is refused with EROFS; fchmod on the layer's g succeeds.
                    std::string out =
                        join_outcomes({outcome_of(::fchmod(ro, 0600)), outcome_of(::fchown(ro, ::getuid(), ::getgid())),
                                       outcome_of(::fsetxattr(ro, "user.x", "1", 1, 0)),
                                       outcome_of(::futimens(ro, nullptr)),
                                       outcome_of(::ioctl(ro, FS_IOC_SETFLAGS, &flags)),
                                       outcome_of(::fchmod(rw, 04711))});
                    ::fstat(rw, &st);
                    // The permission bits are printed in decimal: 0711 is 7*64+1*8+1 = 457.
                    return out + " " + std::to_string(st.st_mode & 07777);
                },
                // 0711 in decimal: the set-user-ID bit dropped on the copy.
                "EROFS EROFS EROFS EROFS EROFS ok 457"},
        RawCase{"LinkToOutsideMadeByTheCommandIsNotOpened",
                [](const fs::path&, const fs::path& out) { file(out / "secret", "s\n"); },
                [](const fs::path& w, const fs::path& out) {
                    std::string l = w / "l", secret = out / "secret";
                    (void)::symlink(secret.c_str(), l.c_str());
                    // An open for writing through that link is refused with EACCES.
                    int fd = ::open(l.c_str(), O_WRONLY | O_TRUNC);
                    return outcome_of(fd);
                },
                "EACCES"},
        // A write through a link outside W that leads into it is a write to W: the layer takes
        // it, as it takes a path through another name of W.
        RawCase{"LinksOutsideThatLeadIntoW",
                [](const fs::path& w, const fs::path& out) {
                    file(w / "f", "old\n");
                    fs::create_symlink(w / "f", out / "l");
                    // alias is a directory link from outside to W itself.
                    fs::create_directory_symlink(w, out / "alias");
                },
                [](const fs::path& w, const fs::path& out) {
                    // sub exists only in the layer, so ".." after it must resolve in the view to
                    // alias, that is to W, and g lands in W's view.
                    std::string l = out / "l", g = out / "alias/sub/../g", f = w / "f";
                    int fd = ::open(l.c_str(), O_WRONLY | O_TRUNC);
                    std::string steps = join_outcomes(
                        {outcome_of(fd), outcome_of(::write(fd, "new\n", 4)),
                         outcome_of(::mkdir((out / "alias/sub").c_str(), 0755)),
                         outcome_of(::open(g.c_str(), O_CREAT | O_WRONLY, 0644)),
                         outcome_of(::access((w / "g").c_str(), F_OK))});
                    // read_file runs in the routed child, so it reads W's f through the layer and
                    // sees "new\n", while run() checks that W itself kept "old\n".
                    return steps + " " + test::read_file(f);
                },
                "ok ok ok ok ok new\n"},
        RawCase{"RelativePathsAgainstADirectoryOfTheLayer", nullptr,
                [](const fs::path& w, const fs::path&) {
                    std::string d = w / "d";
                    // Returns a std::string explicitly, so both of the lambda's returns have the
                    // same type.
                    if (::chdir(w.c_str()) != 0) return std::string("chdir");
                    ::mkdir(d.c_str(), 0755);
                    // A descriptor on a directory that only the layer holds.
                    int dir = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
                    int fd = ::openat(dir, "f", O_CREAT | O_WRONLY, 0644);
                    struct stat st {};
                    // The file is created through the directory descriptor, then truncated to 1
                    // byte by a name relative to the working directory, and fstatat through the
                    // descriptor must see that size.
                    std::string steps = join_outcomes(
                        {outcome_of(dir), outcome_of(fd), outcome_of(::write(fd, "abc", 3)),
                         outcome_of(::truncate("d/f", 1)), outcome_of(::fstatat(dir, "f", &st, 0))});
                    return steps + " " + std::to_string(st.st_size);
                },
                "ok ok ok ok ok 1"}),
    [](const auto& info) { return std::string(info.param.name); });


// --- Listings of W once the layer holds a change ---

// The names in a buffer of records, in the new (getdents64) or the old (getdents) format, with
// the type of each; "." and ".." left out.
std::string parse_records(const char* buf, long n, bool old_format) {
    // Offsets follow the 64-bit kernel layouts: inode 8 bytes, offset 8, record length 2 at byte
    // 16; getdents64 has the type at byte 18 and the name at 19, while the old getdents has the
    // name at 18 and the type in the record's last byte.
    std::vector<std::string> names;
    for (long at = 0; at < n;) {
        std::uint16_t reclen;
        std::memcpy(&reclen, buf + at + 16, 2);
        // A zero length would loop forever and one running past n would read outside the data, so
        // either stops the parse with the offset.
        if (reclen == 0 || at + reclen > n) return "bad record at " + std::to_string(at);
        const char* name = buf + at + (old_format ? 18 : 19);
        const int type = old_format ? buf[at + reclen - 1] : buf[at + 18];
        // strcmp relies on each name ending in a NUL inside its record.
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
            names.push_back(std::string(name) + ":" + std::to_string(type));
        at += reclen;
    }
    // Sorted, because the order of a listing is not fixed.
    std::sort(names.begin(), names.end());
    std::string out;
    for (auto& name : names) out += (out.empty() ? "" : " ") + name;
    return out;
}

// A single call: a return of 0 means the end of the directory and gives an empty string; the old
// format is chosen by the syscall number.
std::string list(int fd, int nr = SYS_getdents64, std::size_t size = 32768) {
    std::vector<char> buf(size);
    long n = ::syscall(nr, fd, buf.data(), buf.size());
    if (n < 0) return errno_name(errno);
    return parse_records(buf.data(), n, nr == SYS_getdents);
}

struct ListingCase {
    const char* name;
    std::function<std::string(int fd, const std::string& w)> body;
    const char* expected;
};
void PrintTo(const ListingCase& c, std::ostream* os) {
    *os << c.name;
}

class CowListing : public CowSupervised, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(CowListing, DeliversTheMergedDirectory) {
    // a and d are W's own; n is made by the child through the layer, so a listing must merge both;
    // type 8 is a regular file and 4 a directory.
    test::write_file(w() / "a", "a");
    fs::create_directory(w() / "d");
    const std::string dir = w();
    EXPECT_EQ(run([&] {
                  std::string n = dir + "/n";
                  ::close(::open(n.c_str(), O_CREAT | O_WRONLY, 0644));
                  // Opened after n was made, so the listing starts on a view that already holds a
                  // change.
                  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
                  if (fd < 0) return "open: " + errno_name(errno);
                  return GetParam().body(fd, dir);
              }),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CowListing,
    ::testing::Values(
        ListingCase{"NewFormatThenEnd",
                    [](int fd, const std::string&) {
                        // The first call reads every entry, so the second one reaches the end and
                        // gives nothing after the bar.
                        std::string first = list(fd);
                        return first + " | " + list(fd);
                    },
                    "a:8 d:4 n:8 | "},
        ListingCase{"OldFormatRecordsParse",
                    [](int fd, const std::string&) { return list(fd, SYS_getdents); },
                    "a:8 d:4 n:8"},
        ListingCase{"BufferTooSmallForARecord",
                    [](int fd, const std::string&) { return list(fd, SYS_getdents64, 10); },
                    "EINVAL"},
        ListingCase{"RewindRestarts",
                    [](int fd, const std::string&) {
                        // After a full listing, seeking to 0 must make the next call list
                        // everything again.
                        std::string first = list(fd);
                        ::lseek(fd, 0, SEEK_SET);
                        return first + " | " + list(fd);
                    },
                    "a:8 d:4 n:8 | a:8 d:4 n:8"},
        ListingCase{"ReusedDescriptorNumberRestarts",
                    [](int fd, const std::string& w) {
                        // The closed number is the lowest free one, so the reopen gets it back;
                        // the listing must start afresh rather than carry on from the old
                        // descriptor's end.
                        std::string first = list(fd);
                        ::close(fd);
                        int again = ::open(w.c_str(), O_RDONLY | O_DIRECTORY);
                        if (again != fd) return std::string("another number");
                        return first + " | " + list(again);
                    },
                    "a:8 d:4 n:8 | a:8 d:4 n:8"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- In a sandbox, with Landlock behind the handlers ---

// A working directory, a storage directory and a tree the command may write, side by side.
struct SandboxScratch {
    // root is declared first, so the paths below can be built from it; storage is not created
    // here.
    test::TempDir root;
    fs::path w = root / "w";
    fs::path storage = root / "storage";
    fs::path writable = root / "o";
    SandboxScratch() {
        fs::create_directory(w);
        fs::create_directory(writable);
    }
    // Reads everywhere, writes only to writable outside W, and the same action whether the command
    // exits or fails.
    Policy policy(BranchAction action) const {
        auto p = Policy::builder()
                     .fs_read("/")
                     .fs_write(writable)
                     .workdir(w)
                     .fs_storage(storage)
                     .cwd(w)
                     .on_exit(action)
                     .on_error(action)
                     .build();
        // On a build failure the EXPECT records the message and an empty Policy is returned, so
        // the case fails later instead of crashing here.
        EXPECT_TRUE(p.has_value()) << p.error().message();
        return p ? std::move(*p) : Policy{};
    }
    // Reads only the system directories and the test helpers' own: a race that leads the
    // kernel outside the view finds nothing granted there. W is discarded at the end.
    Policy race_policy(std::uint32_t max_processes = 64) const {
        // The helper's directory is granted for reading so that the helpers can run under these
        // narrow grants.
        const fs::path helper = VESTRION_TEST_HELPER;
        auto p = Policy::builder()
                     .fs_read("/usr")
                     .fs_read("/lib")
                     .fs_read("/lib64")
                     .fs_read("/etc")
                     .fs_read(helper.parent_path())
                     .workdir(w)
                     .fs_storage(storage)
                     .cwd(w)
                     .on_exit(BranchAction::Abort)
                     .on_error(BranchAction::Abort)
                     .max_processes(max_processes)
                     .build();
        EXPECT_TRUE(p.has_value()) << p.error().message();
        return p ? std::move(*p) : Policy{};
    }
};

// Runs the command to its end; W as it was before teardown finished the branch, and what the
// command printed on its standard output.
struct Ran {
    std::string out;
    std::string w_before_teardown;
};
Ran run_in_sandbox(const Policy& policy, const fs::path& w, std::vector<std::string> argv) {
    // Each failure puts its message in out with an empty tree, so the comparisons that follow fail
    // and show it.
    auto sandbox = Sandbox::create(policy);
    if (!sandbox) return {"create: " + sandbox.error().message(), {}};
    if (auto spawned = (*sandbox)->do_spawn(argv, true); !spawned)
        return {"spawn: " + spawned.error().message(), {}};
    auto result = (*sandbox)->wait();
    if (!result) return {"wait: " + result.error().message(), {}};
    // The snapshot is taken while the sandbox still exists; it is destroyed on return, after the
    // snapshot.
    return {result->stdout_bytes.value_or(""), test::tree_state(w)};
}

TEST(CowSandbox, TheCommandSeesItsFileAndWGetsItOnlyAtCommit) {
    SandboxScratch s;
    test::write_file(s.w / "keep", "k\n");
    const std::string before = test::tree_state(s.w);
    // With Commit as the action.
    Ran ran = run_in_sandbox(s.policy(BranchAction::Commit), s.w,
                             {"/bin/sh", "-c", "echo hi > f; cat f; ls; stat -c %s f"});
    EXPECT_EQ(ran.out, "hi\nf\nkeep\n3\n");
    // Until teardown, W shows none of the command's file.
    EXPECT_EQ(ran.w_before_teardown, before);
    // After teardown, the commit has put f into W.
    EXPECT_EQ(test::read_file(s.w / "f"), "hi\n");
}

// W as a program sees it: paths, types, modes, sizes, link targets and the bytes of small
// files; not times, which a second run sets anew.
std::string shape(const fs::path& root) {
    // lstat and the iterator's default of not following directory links describe the links
    // themselves; regular files under 4096 bytes include their text in brackets.
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st;
        ::lstat(it->path().c_str(), &st);
        std::ostringstream line;
        // The mode is printed in octal, so the file type and the permission bits both appear.
        line << fs::relative(it->path(), root).native() << " " << std::oct << st.st_mode << std::dec;
        if (S_ISREG(st.st_mode))
            line << " " << st.st_size << (st.st_size < 4096 ? " [" + test::read_file(it->path()) + "]" : "");
        if (S_ISLNK(st.st_mode)) line << " -> " << fs::read_symlink(it->path()).native();
        lines.push_back(line.str());
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

// The same walk, keeping each path's inode number, so that an aborted run can be shown to have
// replaced nothing, even with identical content.
std::map<std::string, ino_t> inodes(const fs::path& root) {
    std::map<std::string, ino_t> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st;
        ::lstat(it->path().c_str(), &st);
        out[fs::relative(it->path(), root).native()] = st.st_ino;
    }
    return out;
}

// Makes an executable file and sets both its access and its modification time to mtime seconds,
// 1000000 unless given.
void executable(const fs::path& p, const std::string& text, long mtime = 1000000) {
    test::write_file(p, text);
    fs::permissions(p, fs::perms(0755));
    struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

struct ProgramCase {
    const char* name;
    std::function<void(const fs::path& w)> setup;
    const char* script;
    // What the program prints, given W's path.
    std::function<std::string(const fs::path& w)> expected;
};
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

// No CowSupervised here: each case runs whole sandboxes.
class CowPrograms : public ::testing::TestWithParam<ProgramCase> {};

// Each program runs bare in a copy of W and under the layer, once aborted and once committed:
// it prints the same; abort leaves W as it was, inodes included; commit leaves W as the bare
// run left its copy.
TEST_P(CowPrograms, RunAsTheyDoBare) {
    // The same setup goes into W and into the bare directory, so both runs start alike.
    const ProgramCase& c = GetParam();
    SandboxScratch s;
    const fs::path bare = s.root / "bare";
    fs::create_directory(bare);
    c.setup(s.w);
    c.setup(bare);
    // TMPDIR points at the directory the script runs in, so the tools' temporary files stay inside
    // W's view under the layer, and inside the bare directory when bare.
    const std::string script = std::string("TMPDIR=$(pwd); export TMPDIR; ") + c.script;
    // The bare run is the reference: its output and the state it leaves its copy in are what the
    // layered runs are held to.
    EXPECT_EQ(shell(bare, script), c.expected(bare)) << "bare";

    const std::string before = test::tree_state(s.w);
    const auto before_inodes = inodes(s.w);
    Ran aborted = run_in_sandbox(s.policy(BranchAction::Abort), s.w, {"/bin/sh", "-c", script});
    EXPECT_EQ(aborted.out, c.expected(s.w)) << "aborted";
    // Abort must leave W as it was, content and inode numbers both.
    EXPECT_EQ(test::tree_state(s.w), before);
    EXPECT_EQ(inodes(s.w), before_inodes);

    Ran committed = run_in_sandbox(s.policy(BranchAction::Commit), s.w, {"/bin/sh", "-c", script});
    EXPECT_EQ(committed.out, c.expected(s.w)) << "committed";
    // After commit, W must look as the bare copy does, times aside.
    EXPECT_EQ(shape(s.w), shape(bare));
}

// Gives the expectation lambdas one return type, std::string.
std::string said(const char* text) {
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CowPrograms,
    ::testing::Values(
        ProgramCase{"RunAProgramCopiedInTheRun", [](const fs::path&) {},
                    "cp /bin/true t && ./t && echo ran",
                    [](const fs::path&) { return said("ran\n"); }},
        ProgramCase{"RunAScriptReplacedInTheRun",
                    [](const fs::path& w) { executable(w / "run", "#!/bin/sh\necho old\n"); },
                    "printf '#!/bin/sh\\necho new\\n' > run && ./run",
                    [](const fs::path&) { return said("new\n"); }},
        ProgramCase{"RunWsOwnScriptUnchanged",
                    [](const fs::path& w) { executable(w / "w.sh", "#!/bin/sh\necho w\n"); },
                    "./w.sh && ./w.sh",
                    [](const fs::path&) { return said("w\nw\n"); }},
        ProgramCase{"ADeletedProgramIsNotFound",
                    [](const fs::path& w) { executable(w / "gone", "#!/bin/sh\necho still here\n"); },
                    "rm gone; ./gone 2>&-; echo $?",
                    [](const fs::path&) { return said("127\n"); }},
        ProgramCase{"BuildTwiceWithASourceChangedBetween",
                    [](const fs::path& w) {
                        // The program shipped as app is a script printing something else, so
                        // output "1" shows make really rebuilt it.
                        test::write_file(w / "app.c",
                                         "#include <stdio.h>\nint main(void) { puts(\"1\"); return 0; }\n");
                        test::write_file(w / "Makefile", "app: app.c\n\tcc -o app app.c\n");
                        executable(w / "app", "#!/bin/sh\necho the old program\n");
                        // app.c and app are set to 1000, then app.c to now, so app.c is newer and
                        // the first make rebuilds; the script then sets app back to @1000 so the
                        // second make rebuilds after sed, whatever the clock's granularity.
                        struct timespec t[2] = {{1000, 0}, {1000, 0}};
                        ::utimensat(AT_FDCWD, (w / "app.c").c_str(), t, 0);
                        ::utimensat(AT_FDCWD, (w / "app").c_str(), t, 0);
                        ::utimensat(AT_FDCWD, (w / "app.c").c_str(), nullptr, 0);
                    },
                    "make -s && ./app && sed -i 's/\"1\"/\"2\"/' app.c && touch -d @1000 app && "
                    "make -s && ./app",
                    [](const fs::path&) { return said("1\n2\n"); }},
        ProgramCase{"EnterADirectoryMadeInTheRunFromTheShell",
                    [](const fs::path& w) { test::write_file(w / "f", ""); },
                    "mkdir b && cd b && pwd && ls .. && echo x > in-b && cd .. && ls b && "
                    "cd \"$PWD/b\" && cat in-b && /bin/pwd",
                    [](const fs::path& w) {
                        // cd b prints the full path, ls .. lists b and f, and /bin/pwd must name
                        // the same directory.
                        return (w / "b").native() + "\nb\nf\nin-b\nx\n" + (w / "b").native() + "\n";
                    }},
        ProgramCase{"BuildWithCMakeIntoADirectoryMadeInTheRun",
                    [](const fs::path& w) {
                        // If cmake is not installed the script just prints "built", so the case
                        // still passes.
                        test::write_file(w / "CMakeLists.txt",
                                         "cmake_minimum_required(VERSION 3.13)\nproject(app C)\n"
                                         "add_executable(app app.c)\n");
                        test::write_file(w / "app.c",
                                         "#include <stdio.h>\nint main(void) { puts(\"built\"); return 0; }\n");
                    },
                    "command -v cmake >/dev/null || { echo built; exit 0; }; "
                    "cmake -S . -B build >/dev/null && cmake --build build >/dev/null && ./build/app && "
                    "rm -rf build",
                    [](const fs::path&) { return said("built\n"); }},
        ProgramCase{"ExtractAnArchiveWithALinkAReadOnlyFileAndOldTimes",
                    [](const fs::path& w) {
                        // The archive holds target, a link l to it, and a read-only ro, all with
                        // time 1000000 (-h sets the link's own time); src is removed, so only
                        // a.tar is left in the directory.
                        shell(w, "mkdir src && cd src && echo t > target && ln -s target l && echo r > ro && "
                                 "chmod 444 ro && touch -h -d @1000000 l ro target && cd .. && "
                                 "tar -cf a.tar -C src . && rm -rf src");
                    },
                    "mkdir x && tar -xf a.tar -C x && cd x && stat -c '%n %a %Y %F' l ro target && readlink l",
                    [](const fs::path&) {
                        // Extraction must restore the link, the 444 mode and the old times under
                        // the layer just as bare.
                        return said("l 777 1000000 symbolic link\nro 444 1000000 regular file\n"
                                    "target 644 1000000 regular file\ntarget\n");
                    }},
        ProgramCase{"AUnixSocketBoundByARelativeNameInADirectoryMadeInTheRun", [](const fs::path&) {},
                    "mkdir s && cd s && /usr/bin/python3 -c \"import os, socket; "
                    "srv = socket.socket(socket.AF_UNIX); srv.bind('sock'); srv.listen(1); "
                    "c = socket.socket(socket.AF_UNIX); c.connect('sock'); a, _ = srv.accept(); "
                    "c.sendall(b'hi'); print(a.recv(2).decode()); print(sorted(os.listdir('.'))); "
                    "print(srv.getsockname())\"",
                    [](const fs::path&) { return said("hi\n['sock']\nsock\n"); }},
        ProgramCase{"NameTheDirectoryOfAProcessInADirectoryMadeInTheRun", [](const fs::path&) {},
                    "mkdir b && cd b && readlink /proc/$$/cwd",
                    [](const fs::path& w) { return (w / "b").native() + "\n"; }},
        ProgramCase{"EnterADirectoryMadeInTheRun", [](const fs::path& w) { test::write_file(w / "f", ""); },
                    "/usr/bin/python3 -c \"import os; os.mkdir('b'); os.chdir('b'); print(os.getcwd()); "
                    "print(sorted(os.listdir('..'))); open('in-b', 'w').write('x')\"",
                    [](const fs::path& w) {
                        // The script's last write, in-b, is a file made in a directory the run
                        // made, which commit must carry into W.
                        return (w / "b").native() + "\n['b', 'f']\n";
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CowSandbox, ALinkSwappedBetweenOutsideAndWNeverLetsAWriteIntoW) {
    // The supervisor checks where the link points; the kernel, performing a call the layer
    // leaves to it, looks again and may find W there: Landlock refuses that open.
    SandboxScratch s;
    // The helper's own output must report its single open; W must be unchanged both before and
    // after teardown, while the write lands in the writable file x outside W.
    const std::string before = test::tree_state(s.w);
    Ran ran = run_in_sandbox(s.policy(BranchAction::Abort), s.w,
                             {VESTRION_TEST_HELPER, "swap-write", (s.writable / "l").native(),
                              (s.writable / "x").native(), (s.w / "x").native(), "3000"});
    // Nothing reached W's x, because Landlock refuses the kernel's open there.
    EXPECT_EQ(ran.out, "opened 1\n");
    EXPECT_EQ(ran.w_before_teardown, before);
    EXPECT_EQ(test::tree_state(s.w), before);
    EXPECT_NE(test::read_file(s.writable / "x").find('y'), std::string::npos);
}

TEST(CowSandbox, AnExecWhoseNameFlipsToAFileOutsideNeverRunsIt) {
    // The layer leads the kernel to the view's program by rewriting the name in place, while a
    // second thread of the command keeps rewriting it between that program and one outside
    // every granted tree. Whatever name the kernel reads, the command's own rules decide.
    SandboxScratch s;
    // A directory outside every granted tree, holding a program that would exit with 42.
    const fs::path outside = s.root / "outside";
    fs::create_directory(outside);
    executable(outside / "evil", "#!/bin/sh\nexit 42\n");
    const fs::path helper = VESTRION_TEST_HELPER;
    const std::string view = (s.w / "t").native();
    // The process budget of 4000 is passed to race_policy here.
    Ran ran = run_in_sandbox(s.race_policy(4000), s.w,
                             {"/usr/bin/sh", "-c",
                              std::string("cp ") + VESTRION_EXIT_HELPER + " t && exec " + helper.native() + " exec-race " + view +
                                  " " + (outside / "evil").native() + " 3000"});
    EXPECT_EQ(ran.out, "outside ran 0 times; the view's program ran: yes\n");
    // W holds no t after the run, since race_policy aborts the branch at the end.
    EXPECT_FALSE(fs::exists(s.w / "t"));
}

TEST(CowSandbox, AReadWhoseNameFlipsToAFileOutsideNeverReadsIt) {
    // Reads in W and outside it are left to the kernel wherever the view is W's own, and a
    // second thread keeps flipping the name between the view's file and one outside every
    // granted tree: the command's own rules refuse the outside one whatever name the kernel
    // reads. Before the layer has changed anything, after it has changed another file, and on a
    // file it copied (which the layer opens itself; a name checked as the outside one and read
    // by the kernel as W's may still show W's own file, which the command may read).
    struct Case {
        const char* what;
        const char* first_write;  // in W, "-" for none
        const char* seen;         // what the view's name gives
    };
    // One pass per case, each with a fresh scratch tree.
    for (const Case& c : {Case{"clean layer", "-", " view"}, Case{"another file changed", "g", " view"},
                          Case{"the file copied", "f", " new"}}) {
        SCOPED_TRACE(c.what);
        SandboxScratch s;
        const fs::path outside = s.root / "outside";
        fs::create_directory(outside);
        test::write_file(outside / "secret", "secret");
        test::write_file(s.w / "f", "view");
        const fs::path helper = VESTRION_TEST_HELPER;
        // "-" is passed to the helper as it stands; any other name becomes a full path in W.
        const std::string first_write =
            std::string(c.first_write) == "-" ? "-" : (s.w / c.first_write).native();
        Ran ran = run_in_sandbox(s.race_policy(), s.w,
                                 {helper.native(), "read-race", (s.w / "f").native(),
                                  (outside / "secret").native(), "3000", first_write});
        const std::string said = "outside read 0 times; the view's file read:";
        // The output must begin with the fixed sentence stating that the outside file was never
        // read.
        EXPECT_EQ(ran.out.substr(0, said.size()), said) << ran.out;
        // The rest, without its final character, gets a space added so that a whole word matches:
        // " view new" becomes " view new ", which holds " new ".
        EXPECT_NE((ran.out.substr(said.size(), ran.out.size() - said.size() - 1) + " ").find(std::string(c.seen) + " "),
                  std::string::npos)
            << ran.out;
        // The run aborts, so W's f keeps its text in every case.
        EXPECT_EQ(test::read_file(s.w / "f"), "view");
    }
}

TEST(CowSandbox, ALinkOutsideWReadsWhatTheViewShowsBeforeAndAfterACopy) {
    // Until the layer changes something, reads are the kernel's by any name; once it has copied
    // the file, a name that reaches it through a link outside W reads the copy.
    SandboxScratch s;
    test::write_file(s.w / "f", "old\n");
    fs::create_symlink(s.w / "f", s.writable / "l");
    fs::create_symlink(s.w, s.writable / "d");
    // d/../w/f follows d to W, takes ".." from W's real parent, which is the scratch root, and
    // comes back down to w/f.
    const std::string l = (s.writable / "l").native(), d = (s.writable / "d").native();
    auto policy = Policy::builder()
                      .fs_read("/")
                      .fs_write(s.writable)
                      .workdir(s.w)
                      .fs_storage(s.storage)
                      .on_exit(BranchAction::Abort)
                      .on_error(BranchAction::Abort)
                      .build();
    ASSERT_TRUE(policy.has_value()) << policy.error().message();
    Ran ran = run_in_sandbox(*policy, s.w,
                             {"/bin/sh", "-c",
                              "cat " + l + " " + d + "/f " + d + "/../w/f; echo new > " + (s.w / "f").native() +
                                  "; cat " + l + " " + d + "/f " + d + "/../w/f"});
    // All three names read "old" before the copy and "new" after it, including the ones that reach
    // f through links outside W.
    EXPECT_EQ(ran.out, "old\nold\nold\nnew\nnew\nnew\n");
    // Abort leaves W's f as it was.
    EXPECT_EQ(test::read_file(s.w / "f"), "old\n");
}

TEST(CowSandbox, ALinkInWToAFileOutsideWritesNothingThere) {
    // The command may read the file, not write it: the link leads it outside W, where the
    // kernel and Landlock decide as they would without the layer.
    SandboxScratch s;
    // A tree outside both W and the writable one, so Landlock grants only reads there.
    test::TempDir elsewhere;
    test::write_file(elsewhere / "ro", "ro\n");
    fs::create_symlink(elsewhere / "ro", s.w / "l");
    const std::string outside_before = test::tree_state(elsewhere.path());
    Ran ran = run_in_sandbox(
        s.policy(BranchAction::Commit), s.w,
        {"/bin/sh", "-c",
         "echo x > l || echo no write; truncate -s 0 l || echo no truncate; "
         "chmod 600 l || echo no chmod; cat l"});
    // Writing, truncating and chmod through the link all fail; the read succeeds.
    EXPECT_EQ(ran.out, "no write\nno truncate\nno chmod\nro\n");
    EXPECT_EQ(test::tree_state(elsewhere.path()), outside_before);
    // After commit, W's l is still the link the setup made.
    EXPECT_TRUE(fs::is_symlink(s.w / "l"));
}

TEST(CowSandbox, TheCallbackRefusesAnOpenBeforeTheLayerMakesAnything) {
    SandboxScratch s;
    auto policy = Policy::builder()
                      .fs_read("/")
                      .workdir(s.w)
                      .fs_storage(s.storage)
                      .cwd(s.w)
                      .policy_fn([](const SyscallEvent& e, PolicyContext&) {
                          // Refuses every event whose path ends in "refused"; an event with no
                          // path is allowed.
                          const bool refused = e.path && e.path->ends_with("refused");
                          return refused ? Verdict::deny_with(EACCES) : Verdict::allow();
                      })
                      .build();
    ASSERT_TRUE(policy.has_value()) << policy.error().message();
    Ran ran = run_in_sandbox(*policy, s.w,
                             {"/bin/sh", "-c", "echo x > refused || echo no; echo y > kept; ls"});
    // The refused write makes no file, while kept is written and listed.
    EXPECT_EQ(ran.out, "no\nkept\n");
    EXPECT_FALSE(fs::exists(s.w / "refused"));
    // kept reaching W shows that this run's changes were committed.
    EXPECT_EQ(test::read_file(s.w / "kept"), "y\n");
}

}  // namespace
}  // namespace vestrion

namespace vestrion {
namespace {

// The layer acts with the supervisor's rights; a root caller's command holds no capability, so
// the file modes of W bind it through the layer as they would bind its own calls.
TEST(CowSandbox, ARootCallersCommandGetsNoMoreThanTheModesOfW) {
    // Without capabilities the modes bind the caller anyway, so the case is meaningful only as
    // root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs a caller that holds capabilities (root)";
    SandboxScratch s;
    test::write_file(s.w / "secret", "s\n");
    // secret has no permission bits at all; ro is read-only for everyone, and locked lets only its
    // owner read and enter it.
    fs::permissions(s.w / "secret", fs::perms::none);
    test::write_file(s.w / "ro", "ro\n");
    fs::permissions(s.w / "ro", fs::perms::owner_read | fs::perms::group_read |
                                    fs::perms::others_read);
    fs::create_directory(s.w / "locked");
    fs::permissions(s.w / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    test::write_file(s.w / "mine", "m\n");
    const std::string before = test::tree_state(s.w);
    // Each refused step prints its fallback; errors go to the file e so they stay out of the
    // output.
    Ran ran = run_in_sandbox(s.policy(BranchAction::Commit), s.w,
                             {"/bin/sh", "-c",
                              "cat secret 2>e || echo no read; "
                              "(echo x > ro) 2>e || echo no write; "
                              "touch locked/new 2>e || echo no create; "
                              "echo y >> mine; cat ro mine"});
    // Root's command can neither read secret, write ro nor create in locked, yet it appends to
    // mine and reads ro.
    EXPECT_EQ(ran.out, "no read\nno write\nno create\nro\nm\ny\n");
    EXPECT_EQ(ran.w_before_teardown, before);
    // W itself is left unchanged before teardown, and after commit ro still holds its text and
    // locked holds no new file.
    EXPECT_EQ(test::read_file(s.w / "ro"), "ro\n");
    EXPECT_FALSE(fs::exists(s.w / "locked" / "new"));
}

// The modes checked are those of the entry the name leads to: through a link the command made,
// and as the command's own changes left them.
TEST(CowSandbox, ARootCallersCommandIsBoundByTheModesBehindItsLinksAndChanges) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a caller that holds capabilities (root)";
    SandboxScratch s;
    test::write_file(s.w / "ro", "ro\n");
    fs::permissions(s.w / "ro", fs::perms::owner_read | fs::perms::group_read |
                                    fs::perms::others_read);
    fs::create_directory(s.w / "locked");
    fs::permissions(s.w / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    test::write_file(s.w / "mine", "m\n");
    // l and d are links the command made to ro and locked; mine is made read-only, appended to and
    // refused, then made writable and appended to.
    Ran ran = run_in_sandbox(s.policy(BranchAction::Commit), s.w,
                             {"/bin/sh", "-c",
                              "ln -s ro l; ln -s locked d; "
                              "(echo x > l) 2>e || echo no write; "
                              "(echo x > d/new) 2>e || echo no create; "
                              "chmod 444 mine; (echo y >> mine) 2>e || echo no append; "
                              "chmod 644 mine; echo z >> mine; cat ro mine"});
    // Worked trace: only the append made after chmod 644 goes through, so mine ends as "m\nz\n".
    EXPECT_EQ(ran.out, "no write\nno create\nno append\nro\nm\nz\n");
    EXPECT_EQ(test::read_file(s.w / "ro"), "ro\n");
    EXPECT_EQ(test::read_file(s.w / "mine"), "m\nz\n");
    EXPECT_FALSE(fs::exists(s.w / "locked" / "new"));
}

}  // namespace
}  // namespace vestrion

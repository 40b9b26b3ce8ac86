// The process and memory budgets: their arithmetic, the handlers against the test's own address
// space, and whole sandboxes under a budget.
#include "core/resource.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/seccomp/state.hpp"
#include "tests/child_harness.hpp"
#include "tests/support.hpp"

namespace vestrion {
namespace {

using resource::Charge;
using seccomp::notif::NotifAction;
using seccomp::notif::NotifPolicy;
using seccomp::notif::SharedSupervisorState;
using sys::proc::Mapping;

// One mebibyte. Budgets and request sizes below are multiples of it, apart from the 6 MiB - 1 and
// one-byte requests.
constexpr std::uint64_t MiB = 1u << 20;

// Builds a seccomp notification for system call nr, with its arguments in order. pid defaults to
// this test's own process, so handlers that inspect the caller's memory or /proc entries look at
// the test itself.
seccomp_notif notif_of(int nr, std::initializer_list<std::uint64_t> args, std::uint32_t pid = 0,
                       std::uint64_t id = 1) {
    seccomp_notif n{};
    n.id = id;
    n.pid = pid ? pid : static_cast<std::uint32_t>(::getpid());
    n.data.nr = nr;
    std::size_t i = 0;
    // Arguments not listed stay zero from the value-initialization above.
    for (std::uint64_t a : args) n.data.args[i++] = a;
    return n;
}

// --- Fork budget ---

struct ForkCase {
    const char* name;
    int nr;
    std::uint64_t flags;
    bool frozen;
    std::uint32_t count_before, max;
    // 0 expects Continue, -1 expects Hold, and any positive value expects that errno as the
    // answer.
    int answer_errno;  // 0: Continue, -1: Hold
    std::uint32_t count_after;
};
void PrintTo(const ForkCase& c, std::ostream* os) {
    *os << c.name;
}

class ForkBudget : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkBudget, Answers) {
    const ForkCase& c = GetParam();
    // Built with the row's max and no second limit; the count and frozen flag are then set
    // directly.
    SharedSupervisorState shared(c.max, std::nullopt);
    shared.state.fork_count = c.count_before;
    shared.state.frozen = c.frozen;
    // Process 4242 sends notification 99, so a held fork must be recorded as the pair {99, 4242}.
    NotifAction answer = resource::handle_fork(notif_of(c.nr, {c.flags}, 4242, 99), shared);
    if (c.answer_errno == 0) {
        EXPECT_TRUE(answer.is<NotifAction::Continue>());
    } else if (c.answer_errno < 0) {
        EXPECT_TRUE(answer.is<NotifAction::Hold>());
        EXPECT_EQ(shared.state.held_notifs, (std::vector<seccomp::notif::HeldNotif>{{99, 4242}}));
    } else {
        ASSERT_TRUE(answer.is<NotifAction::Errno>());
        EXPECT_EQ(answer.get<NotifAction::Errno>()->error, c.answer_errno);
    }
    EXPECT_EQ(shared.state.fork_count, c.count_after);
    // A fork that raised the count must have recorded its pid once. Refused, held or thread calls
    // record none.
    bool counted = c.count_after > c.count_before;
    EXPECT_EQ(shared.state.fork_pids,
              counted ? std::vector<std::uint32_t>{4242} : std::vector<std::uint32_t>{});
}

// Under a maximum of 2, counts of 0 and 1 let a process through and count it, while a count of 2
// refuses with EAGAIN and leaves the count unchanged. Namespace and CLONE_PARENT flags are refused
// with EPERM without counting. A frozen state holds forks but lets threads pass.
INSTANTIATE_TEST_SUITE_P(
    Table, ForkBudget,
    ::testing::Values(
        ForkCase{"ProcessIsCounted", SYS_clone, SIGCHLD, false, 0, 2, 0, 1},
        ForkCase{"LastSlot", SYS_clone, SIGCHLD, false, 1, 2, 0, 2},
        ForkCase{"BudgetUsedUp", SYS_clone, SIGCHLD, false, 2, 2, EAGAIN, 2},
        ForkCase{"ThreadIsNotCounted", SYS_clone, CLONE_VM | CLONE_THREAD | CLONE_SIGHAND, false, 2,
                 2, 0, 2},
        ForkCase{"NewUserNamespaceRefused", SYS_clone, CLONE_NEWUSER | SIGCHLD, false, 0, 2, EPERM,
                 0},
        ForkCase{"NewNetworkNamespaceRefused", SYS_clone, CLONE_NEWNET, false, 0, 2, EPERM, 0},
        // A child or thread of our caller, which the sandbox could never reap or reach.
        ForkCase{"CloneParentRefused", SYS_clone, CLONE_PARENT | SIGCHLD, false, 0, 2, EPERM, 0},
        ForkCase{"CloneParentThreadRefused", SYS_clone,
                 CLONE_VM | CLONE_THREAD | CLONE_SIGHAND | CLONE_PARENT, false, 0, 2, EPERM, 0},
        ForkCase{"VforkIsCounted", SYS_vfork, 0, false, 0, 2, 0, 1},
        ForkCase{"ForkIsCounted", SYS_fork, 0, false, 1, 2, 0, 2},
        // clone3's flags lie in memory the child can change: the C library falls back to clone.
        ForkCase{"Clone3IsNotImplemented", SYS_clone3, 0, false, 0, 2, ENOSYS, 0},
        ForkCase{"FrozenHoldsAFork", SYS_clone, SIGCHLD, true, 0, 2, -1, 0},
        ForkCase{"FrozenLetsThreadsThrough", SYS_clone, CLONE_THREAD, true, 0, 2, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Arithmetic and /proc parsing ---

TEST(MemoryArithmetic, HeapIsMeasuredFromTheStartOfTheImagesHeap) {
    const std::uint64_t start = 0x5000'0000;
    // Arguments are heap start, requested break and a fallback. A break at the start costs 0, one
    // byte past it rounds up to a full 4096-byte page, and a break below the start returns the
    // fallback 123.
    EXPECT_EQ(resource::heap_after_brk(start, start, 0), 0u);
    EXPECT_EQ(resource::heap_after_brk(start, start + 1, 0), 4096u);
    EXPECT_EQ(resource::heap_after_brk(start, start + MiB, 0), MiB);
    EXPECT_EQ(resource::heap_after_brk(start, start - 4096, 123), 123u) << "refused by the kernel";
    // Rounding a value within a page of the top gives the largest value instead of wrapping to
    // zero.
    EXPECT_EQ(resource::page_up(~0ull - 5), ~0ull);
}

TEST(MemoryArithmetic, OnlyAccessibleAnonymousPrivateMemoryIsReleasable) {
    auto map = [](const char* line) { return *sys::proc::parse_maps_line(line); };
    // The range being released is 0x1000 to 0x9000; each case gives the bytes of its mapping that
    // fall inside that range.
    const std::uint64_t lo = 0x1000, hi = 0x9000;
    struct Case {
        const char* line;
        std::uint64_t released;
    };
    for (auto [line, released] : {
             // Fully inside: 0x4000 - 0x2000 = 0x2000. The second case keeps 0x1000 to 0x2000 and
             // the third 0x8000 to 0x9000, 0x1000 each. Inaccessible, shared, file-backed and heap
             // mappings, and one lying past 0x9000, release nothing.
             Case{"00002000-00004000 rw-p 00000000 00:00 0", 0x2000},
             Case{"00000000-00002000 rw-p 00000000 00:00 0", 0x1000},  // overlaps the start
             Case{"00008000-0000a000 r--p 00000000 00:00 0 [anon:arena]", 0x1000},
             Case{"00002000-00004000 ---p 00000000 00:00 0", 0},  // a reservation
             Case{"00002000-00004000 rw-s 00000000 00:01 12 /dev/zero (deleted)", 0},
             Case{"00002000-00004000 rw-p 00001000 08:01 77 /usr/lib/libc.so.6", 0},
             Case{"00002000-00004000 rw-p 00000000 00:00 0 [heap]", 0},  // measured through brk
             Case{"0000a000-0000c000 rw-p 00000000 00:00 0", 0},
         })
        EXPECT_EQ(resource::releasable_overlap(map(line), lo, hi), released) << line;
}

TEST(ProcParsing, FieldsComeFromTheirPlaces) {
    // Only the Tgid line counts; the Pid line after it holds 9 and must not be taken.
    EXPECT_EQ(
        sys::proc::parse_thread_group("Name:\tx\nUmask:\t0022\nState:\tS\nTgid:\t4321\nPid:\t9"),
        4321u);
    // A "Tgid:" inside the Name value is no Tgid line, so nothing is found.
    EXPECT_FALSE(sys::proc::parse_thread_group("Name:\tTgid:\n"));
    // A command name with spaces and parentheses; start_brk and arg_start are fields 47 and 48.
    std::string stat = "77 (a b) c) S";
    for (int field = 4; field <= 52; ++field)
        stat += " " + std::to_string(field == 47 ? 0x5000 : field == 48 ? 0x7ff0 : field);
    auto layout = sys::proc::parse_image_layout(stat);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->start_brk, 0x5000u);
    EXPECT_EQ(layout->arg_start, 0x7ff0u);
    // Too few fields to reach field 47.
    EXPECT_FALSE(sys::proc::parse_image_layout("77 (x) S 1 2 3"));
    EXPECT_FALSE(sys::proc::parse_maps_line("garbage"));
}

TEST(ProcParsing, FileCredentialsAreTheUmaskAndTheFileSystemIds) {
    // Real, effective, saved, file-system: only the last decides what a thread may touch.
    EXPECT_EQ(sys::proc::parse_file_credentials(
                  "Name:\tsh\nUmask:\t0027\nState:\tS\nUid:\t1\t2\t3\t1000\nGid:\t4\t5\t6\t100\n"),
              (sys::proc::FileCredentials{027, 1000, 100}));
    // Without Umask and Gid lines, nothing is returned.
    EXPECT_FALSE(sys::proc::parse_file_credentials("Name:\tsh\nUid:\t1\t2\t3\t4\n"));
}

TEST(ProcParsing, IdsMapThroughTheRangesOfAUserNamespace) {
    // Two ranges. Inner id 0 maps to 1000 for a length of 1, and inner ids from 100 map to 100000
    // for 65536 ids.
    const char* map = "         0       1000          1\n       100     100000      65536\n";
    struct Case {
        std::uint32_t id;
        bool to_ours;
        std::optional<std::uint32_t> mapped;
    };
    // Inward, id 1 lies past the one-id first range. 65635 = 100 + 65535 is the last id of the
    // second range and maps to 165535, while 65636 is one past it. Outward the mapping is
    // inverted: 1000 gives 0, 100001 gives 101, and 0 lies in no outer range.
    for (auto [id, to_ours, mapped] :
         {Case{0, true, 1000}, Case{1, true, std::nullopt}, Case{100, true, 100000},
          Case{65635, true, 165535}, Case{65636, true, std::nullopt}, Case{1000, false, 0},
          Case{100001, false, 101}, Case{0, false, std::nullopt}})
        EXPECT_EQ(sys::proc::map_id(map, id, to_ours), mapped) << id << (to_ours ? " in" : " out");
}

TEST(ProcParsing, GroupAndStateOfAThread) {
    using sys::proc::GroupMembership;
    using sys::proc::parse_group_membership;
    // A command name may hold spaces and parentheses.
    EXPECT_EQ(parse_group_membership("42 (a) S 7 (b) R 1 99 99 0"), (GroupMembership{99, true}));
    // A zombie (Z) or dead (X) thread is not running. The X line ends right after the group field
    // and still parses.
    EXPECT_EQ(parse_group_membership("42 (x) Z 1 77 77 0"), (GroupMembership{77, false}));
    EXPECT_EQ(parse_group_membership("42 (x) X 1 77"), (GroupMembership{77, false}));
    // A missing group, no parentheses, a non-numeric group and empty text all fail.
    for (const char* bad : {"42 (x) S 1", "42 x S 1 77", "42 (x) S 1 -", ""})
        EXPECT_FALSE(parse_group_membership(bad)) << bad;
    auto own = sys::proc::group_membership(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(own);
    // The test's own process is running while it reads its stat, and its group must match getpgrp.
    EXPECT_EQ(own->group, ::getpgrp());
    EXPECT_TRUE(own->running);
}

TEST(ProcParsing, MapsReaderWalksTheWholeFile) {
    // Our own maps, compared with a mapping we make: it must be found with its protection.
    void* p = ::mmap(nullptr, 3 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto at = reinterpret_cast<std::uint64_t>(p);
    sys::proc::MapsReader maps(static_cast<std::uint32_t>(::getpid()));
    int count = 0;
    bool found = false;
    while (auto m = maps.next()) {
        ++count;
        if (m->start <= at && at < m->end)
            found = !m->accessible && m->kind == Mapping::Kind::Anonymous;
    }
    // More than ten entries shows the reader went well past the first lines of the file.
    EXPECT_GT(count, 10);
    EXPECT_TRUE(found);
    ::munmap(p, 3 * 4096);
}

TEST(ProcParsing, QueriedMappingsAgreeWithTheMapsText) {
    // A few kinds side by side: named anonymous, shared anonymous, a file, a reservation.
    void* rw = ::mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* shared = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    void* none = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ::prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, rw, 2 * 4096,
            "a-name-longer-than-the-thirty-two-bytes-asked-for");
    auto pid = static_cast<std::uint32_t>(::getpid());
    // Room reserved first: growing either list would change the address space between the two
    // readings.
    std::vector<Mapping> text, queried;
    text.reserve(4096);
    queried.reserve(4096);
    sys::proc::MapsReader maps(pid);
    // The vsyscall page is no mapping of the process, and the kernel's query does not list it.
    while (auto m = maps.next())
        if (m->start < 0xffffffffff600000ull) text.push_back(*m);
    sys::proc::MapsQuery query(pid);
    Mapping m;
    // Each query returns the first mapping at or after at, and the next search starts at its end.
    // The walk therefore visits mappings in address order until the query reports anything but
    // Found.
    for (std::uint64_t at = 0; query.next(at, m) == sys::proc::MapsQuery::Status::Found; at = m.end)
        queried.push_back(m);
    // Both lists must have equal length and agree entry by entry on bounds, access, sharing and
    // kind.
    ASSERT_EQ(queried.size(), text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        EXPECT_EQ(queried[i].start, text[i].start) << i;
        EXPECT_EQ(queried[i].end, text[i].end) << i;
        EXPECT_EQ(queried[i].accessible, text[i].accessible) << i;
        EXPECT_EQ(queried[i].shared, text[i].shared) << i;
        EXPECT_EQ(queried[i].kind, text[i].kind) << std::hex << text[i].start;
    }
    ::munmap(rw, 2 * 4096);
    ::munmap(shared, 4096);
    ::munmap(none, 4096);
}

TEST(ProcParsing, QueriedKindsOfMappingsWhoseNamesAreLongOrGiven) {
    // A file whose path outgrows the query's name buffer, beside named and plain anonymous
    // memory: the file stays a file, the memory stays anonymous.
    char top[] = "/tmp/vestrion-maps-XXXXXX";
    ASSERT_NE(::mkdtemp(top), nullptr);
    std::string dir = top;
    std::vector<std::string> made;
    // The temporary name is 25 characters and each level adds 61, so seven levels give 452
    // characters before the file name is appended.
    while (dir.size() < 400) {
        dir += "/" + std::string(60, 'd');
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        made.push_back(dir);
    }
    const std::string file = dir + "/f";
    int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    // The mapping keeps the file reachable after close, and the path stays on disk until the
    // unlink at the end.
    void* mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    void* named = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* plain = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    ::prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, named, 4096, std::string(79, 'n').c_str());
    struct Case {
        void* at;
        Mapping::Kind kind;
    } cases[] = {{mapped, Mapping::Kind::File},
                 {named, Mapping::Kind::Anonymous},
                 {plain, Mapping::Kind::Anonymous}};
    sys::proc::MapsQuery query(static_cast<std::uint32_t>(::getpid()));
    for (const auto& c : cases) {
        Mapping m;
        const auto at = reinterpret_cast<std::uint64_t>(c.at);
        ASSERT_EQ(query.next(at, m), sys::proc::MapsQuery::Status::Found);
        EXPECT_LE(m.start, at);
        EXPECT_EQ(m.kind, c.kind) << std::hex << at;
    }
    ::munmap(mapped, 4096);
    ::munmap(named, 4096);
    ::munmap(plain, 4096);
    ::unlink(file.c_str());
    // Directories are removed deepest first, since rmdir only removes an empty directory.
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    ::rmdir(top);
}

// --- The memory handler against the test's own address space ---

class MemoryBudget : public ::testing::Test {
  protected:
    // A 16 MiB memory limit and sandbox group 31337, which the handler names when it kills.
    MemoryBudget() : shared(64u, std::nullopt) {
        policy.memory = true;
        policy.max_memory = 16 * MiB;
        shared.state.child_pid = 31337;
    }
    bool allowed(const seccomp_notif& n) {
        return resource::handle_memory(n, policy, shared).is<NotifAction::Continue>();
    }
    std::uint64_t used() const { return shared.state.memory_used(); }
    // A real mapping of ours, charged as if the sandbox had asked for it.
    std::uint64_t charged_mapping(std::uint64_t bytes) {
        // The notification asks for address 0, so the charge comes from its length. The real
        // mapping lets later munmap, mremap and MAP_FIXED notifications find memory at the
        // returned address in the test's own maps.
        void* p =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        mappings.emplace_back(p, bytes);
        EXPECT_TRUE(allowed(
            notif_of(SYS_mmap, {0, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS})));
        return reinterpret_cast<std::uint64_t>(p);
    }
    // Mappings are released only here, so they stay in place for every notification a test sends.
    ~MemoryBudget() override {
        for (auto [p, bytes] : mappings) ::munmap(p, bytes);
    }

    NotifPolicy policy;
    SharedSupervisorState shared;
    std::vector<std::pair<void*, std::uint64_t>> mappings;
};

TEST_F(MemoryBudget, AnonymousMappingsWithAccessAreChargedUpToTheLimit) {
    // A PROT_NONE reservation and a MAP_PRIVATE file mapping on descriptor 3 are let through
    // uncharged.
    EXPECT_TRUE(allowed(notif_of(SYS_mmap, {0, 4 * MiB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS})));
    EXPECT_TRUE(allowed(notif_of(SYS_mmap, {0, 64 * MiB, PROT_READ, MAP_PRIVATE, 3})));
    EXPECT_EQ(used(), 0u) << "reservations and file mappings cost nothing";
    EXPECT_TRUE(allowed(
        notif_of(SYS_mmap, {0, 10 * MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS})));
    // 6 MiB - 1 rounds up to 6 MiB, which with the 10 MiB above reaches the limit exactly.
    EXPECT_TRUE(
        allowed(notif_of(SYS_mmap, {0, 6 * MiB - 1, PROT_READ, MAP_SHARED | MAP_ANONYMOUS})));
    EXPECT_EQ(used(), 16 * MiB) << "exactly the limit is allowed";
    // Even a single byte, rounded up to a page, goes past 16 MiB. The answer is SIGKILL to the
    // whole group, not an error.
    NotifAction refused = resource::handle_memory(
        notif_of(SYS_mmap, {0, 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS}), policy, shared);
    ASSERT_TRUE(refused.is<NotifAction::Kill>());
    EXPECT_EQ(refused.get<NotifAction::Kill>()->signal, SIGKILL);
    EXPECT_EQ(refused.get<NotifAction::Kill>()->group, 31337) << "the sandbox's group";
    EXPECT_EQ(used(), 16 * MiB) << "a refusal changes nothing";
}

TEST_F(MemoryBudget, UnmappingCreditsOnlyWhatTheRangeReallyHolds) {
    std::uint64_t at = charged_mapping(8 * MiB);
    charged_mapping(4 * MiB);
    ASSERT_EQ(used(), 12 * MiB);
    // The range starting at this high address holds none of our mappings, so nothing is credited.
    EXPECT_TRUE(allowed(notif_of(SYS_munmap, {0x200000000000ull, 0x100000000000ull})));
    EXPECT_EQ(used(), 12 * MiB) << "nothing lies there";
    // An unaligned start is refused by the kernel, so no credit is given.
    EXPECT_TRUE(allowed(notif_of(SYS_munmap, {at + 1, MiB})));
    EXPECT_EQ(used(), 12 * MiB) << "refused by the kernel: unaligned";
    // Freeing 2 MiB of the 8 MiB mapping credits 2 MiB: 12 - 2 = 10.
    EXPECT_TRUE(allowed(notif_of(SYS_munmap, {at, 2 * MiB})));
    EXPECT_EQ(used(), 10 * MiB);
}

TEST_F(MemoryBudget, FixedMappingOverChargedMemoryReplacesIt) {
    std::uint64_t at = charged_mapping(8 * MiB);
    // MAP_FIXED over the 8 MiB credits what it covers and charges the new mapping, leaving 8 MiB.
    // The later PROT_NONE replacement credits the 8 MiB and charges nothing.
    EXPECT_TRUE(allowed(notif_of(
        SYS_mmap, {at, 8 * MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED})));
    EXPECT_EQ(used(), 8 * MiB);
    EXPECT_TRUE(allowed(
        notif_of(SYS_mmap, {at, 8 * MiB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED})));
    EXPECT_EQ(used(), 0u);
}

TEST_F(MemoryBudget, MremapChargesGrowthOfAnonymousMemoryOnly) {
    std::uint64_t at = charged_mapping(2 * MiB);
    // Growing from 2 MiB to 6 MiB charges the 4 MiB difference. Shrinking the real 2 MiB mapping
    // to 1 MiB then credits 1 MiB.
    EXPECT_TRUE(allowed(notif_of(SYS_mremap, {at, 2 * MiB, 6 * MiB, MREMAP_MAYMOVE})));
    EXPECT_EQ(used(), 6 * MiB);
    EXPECT_TRUE(allowed(notif_of(SYS_mremap, {at, 2 * MiB, MiB, 0})));
    EXPECT_EQ(used(), 5 * MiB);
    // An old address holding no mapping is charged nothing, even for 64 MiB.
    EXPECT_TRUE(allowed(notif_of(SYS_mremap, {0x200000000000ull, 4096, 64 * MiB, MREMAP_MAYMOVE})));
    EXPECT_EQ(used(), 5 * MiB) << "nothing mapped there";
}

TEST_F(MemoryBudget, HeapIsChargedFromItsStartAndAQueryCostsNothing) {
    auto layout = sys::proc::image_layout(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(layout);
    // brk(0) only asks for the current break and costs nothing.
    EXPECT_TRUE(allowed(notif_of(SYS_brk, {0})));
    EXPECT_EQ(used(), 0u);
    // Even the first brk of a process is charged: nothing is free.
    EXPECT_TRUE(allowed(notif_of(SYS_brk, {layout->start_brk + 3 * MiB})));
    EXPECT_EQ(used(), 3 * MiB);
    // Lowering the break to 1 MiB past the start credits the usage back down to 1 MiB.
    EXPECT_TRUE(allowed(notif_of(SYS_brk, {layout->start_brk + MiB})));
    EXPECT_EQ(used(), MiB);
    // 17 MiB past the start would exceed 16 MiB, so the call is not continued and the charge stays
    // at 1 MiB.
    EXPECT_FALSE(allowed(notif_of(SYS_brk, {layout->start_brk + 17 * MiB})));
    EXPECT_EQ(used(), MiB);
}

TEST_F(MemoryBudget, SharedMemoryIsChargedWhenASegmentMayBeCreated) {
    // A private key with size 0 costs nothing, and key 1234 without IPC_CREAT can only attach, so
    // only the call with IPC_CREAT is charged its 8 MiB.
    EXPECT_TRUE(allowed(notif_of(SYS_shmget, {IPC_PRIVATE, 0, 0})));
    EXPECT_TRUE(allowed(notif_of(SYS_shmget, {1234, 8 * MiB, 0})));
    EXPECT_EQ(used(), 0u) << "attaching an existing segment";
    EXPECT_TRUE(allowed(notif_of(SYS_shmget, {1234, 8 * MiB, IPC_CREAT})));
    EXPECT_EQ(used(), 8 * MiB);
}

TEST(MemoryLedger, ANewImageReleasesWhatTheOldOneWasCharged) {
    resource::MemoryLedger ledger;
    // The ledger record of the test's own process. apply charges or credits it against a 16 MiB
    // limit and returns whether the result fits.
    auto& process = ledger.record(static_cast<std::uint32_t>(::getpid()));
    ledger.enter_image(process, {0x1000, 0x2000});
    ASSERT_TRUE(ledger.apply(process, Charge{5 * MiB, 0}, 16 * MiB));
    // Entering the same layout again keeps the 5 MiB; a layout with another first value releases
    // it.
    ledger.enter_image(process, {0x1000, 0x2000});
    EXPECT_EQ(ledger.used(), 5 * MiB) << "the same image";
    ledger.enter_image(process, {0x9000, 0x2000});
    EXPECT_EQ(ledger.used(), 0u);
    ASSERT_TRUE(ledger.apply(process, Charge{MiB, 0}, 16 * MiB));
    // After a 1 MiB charge, a 9 MiB credit only removes that 1 MiB.
    EXPECT_TRUE(ledger.apply(process, Charge{0, 9 * MiB}, 16 * MiB));
    EXPECT_EQ(ledger.used(), 0u) << "credits are bounded by the process's charges";
}

TEST(MemoryLedger, EndedProcessesAreCreditedWhenTheBudgetIsShort) {
    resource::MemoryLedger ledger;
    // The child exits at once. Its record and its 10 MiB charge are taken before it is reaped.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    auto& ended = ledger.record(static_cast<std::uint32_t>(gone));  // opened while it lives
    ASSERT_TRUE(ledger.apply(ended, Charge{10 * MiB, 0}, 16 * MiB));
    ::waitpid(gone, nullptr, 0);
    auto& alive = ledger.record(static_cast<std::uint32_t>(::getpid()));
    // A second 10 MiB would make 20 MiB against 16, so the ended process's record is dropped along
    // with its charge, leaving 10 MiB used and one process tracked.
    EXPECT_TRUE(ledger.apply(alive, Charge{10 * MiB, 0}, 16 * MiB));
    EXPECT_EQ(ledger.used(), 10 * MiB);
    EXPECT_EQ(ledger.tracked_processes(), 1u);
    // A further 10 MiB would again make 20 MiB, and no ended process is left to credit.
    EXPECT_FALSE(ledger.apply(alive, Charge{10 * MiB, 0}, 16 * MiB)) << "no one else to credit";
}

// --- Sandboxes under a budget ---

test::ChildOptions supervised() {
    // The supervisor really runs, with a guard of 60 seconds.
    return {.real_supervisor = true, .guard_seconds = 60};
}

test::ChildRun run_helper(PolicyBuilder builder, std::vector<std::string> args) {
    // The helper's path goes first, so callers pass only the helper's own arguments.
    args.insert(args.begin(), VESTRION_TEST_HELPER);
    return test::run_confined(*std::move(builder).build(), args, supervised());
}

bool killed(const test::ChildRun& run) {
    // Only death by SIGKILL counts, the signal the memory handler sends.
    return WIFSIGNALED(run.wait_status) && WTERMSIG(run.wait_status) == SIGKILL;
}

TEST(ProcessBudgetRun, ForksAreCountedOverTheWholeLife) {
    // Three forks under a maximum of 2: the first two succeed, the third gets EAGAIN, and the
    // count ends at 2.
    auto run = run_helper(test::readable_root().max_processes(2), {"fork-n", "3"});
    EXPECT_EQ(run.out, "ok ok EAGAIN\n") << run.err;
    EXPECT_EQ(run.state->state.fork_count, 2u);
}

TEST(ProcessBudgetRun, ThreadsAreNotCounted) {
    // 200 threads under a maximum of 2 all start, and none is counted.
    auto run = run_helper(test::readable_root().max_processes(2), {"threads", "200"});
    EXPECT_EQ(run.out, "started 200\n") << run.err;
    EXPECT_EQ(run.state->state.fork_count, 0u);
}

TEST(ProcessBudgetRun, NamespacesAreRefusedAndNotCounted) {
    auto run = run_helper(test::readable_root().max_processes(1), {"clone-flags"});
    // With one fork allowed, the raw fork finds the budget used up.
    EXPECT_EQ(run.out, "clone EPERM clone3 ENOSYS fork ok raw-fork EAGAIN\n") << run.err;
}

TEST(MemoryBudgetRun, MappingOverTheBudgetKillsTheSandbox) {
    // 67108864 bytes is 64 MiB, four times the budget. The sandbox is killed before the helper
    // prints anything.
    auto run = run_helper(test::readable_root().max_memory(16 * MiB), {"mmap-anon", "67108864"});
    EXPECT_TRUE(killed(run)) << run.out << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(MemoryBudgetRun, FileMappingIsNotCharged) {
    test::TempDir dir;
    std::filesystem::path file = dir / "big";
    test::write_file(file, "");
    std::filesystem::resize_file(file, 64 * MiB);
    // A 64 MiB file is mapped whole under a 16 MiB budget, which file mappings do not count
    // against.
    auto run = run_helper(test::readable_root().max_memory(16 * MiB),
                          {"mmap-file", file.native(), "67108864"});
    EXPECT_EQ(run.out, "mapped\n") << run.err;
    EXPECT_EQ(run.exit_code(), 0);
}

TEST(MemoryBudgetRun, UnmappingNothingDoesNotResetTheBudget) {
    // The helper survives its huge munmap and prints, then is killed: unmapping nothing credited
    // nothing.
    auto run = run_helper(test::readable_root().max_memory(16 * MiB), {"munmap-huge"});
    EXPECT_EQ(run.out, "munmap ok\n") << run.err;
    EXPECT_TRUE(killed(run));
}

TEST(MemoryBudgetRun, AChildOverTheBudgetTakesItsGroupWithIt) {
    // A child going over the budget kills the whole group, so the parent prints nothing either.
    auto run =
        run_helper(test::readable_root().max_memory(16 * MiB), {"fork-then-mmap", "67108864"});
    EXPECT_TRUE(killed(run)) << run.out << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(MemoryBudgetRun, ThreadedProgramRuns) {
    // Eight threads allocating under a 64 MiB budget must all finish.
    auto run = run_helper(test::readable_root().max_memory(64 * MiB), {"threads-alloc", "8"});
    EXPECT_EQ(run.out, "done\n") << run.err;
    EXPECT_EQ(run.exit_code(), 0);
}

TEST(MemoryBudgetRun, ProgramsThatExecRun) {
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
        // A shell that is not installed is skipped.
        if (::access(shell, X_OK) != 0) continue;
        // The command substitution forks a subshell, and exec replaces the shell's image with the
        // helper.
        std::string script =
            std::string("x=$(echo a); exec ") + VESTRION_TEST_HELPER + " threads-alloc 2";
        auto run = test::run_confined(*test::readable_root().max_memory(64 * MiB).build(),
                                      {shell, "-c", script}, supervised());
        EXPECT_EQ(run.out, "done\n") << shell << ": " << run.err;
        EXPECT_EQ(run.exit_code(), 0) << shell;
        // Staying under half the limit shows the shell's charges are not added on top of the
        // helper's.
        EXPECT_LT(run.state->state.memory_used(), 32 * MiB) << shell;
    }
}

}  // namespace
}  // namespace vestrion

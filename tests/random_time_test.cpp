// A run made repeatable: the random stream of a seed, and the shifted realtime clock of a start
// time, seen by real sandboxed programs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/random.hpp"
#include "core/sandbox.hpp"
#include "core/time.hpp"
#include "core/vdso.hpp"
#include "tests/support.hpp"

namespace vestrion {
namespace {

using Args = std::vector<std::string>;
using namespace std::chrono;

// Runs argv under the policy and returns its stdout. A run that fails to start, or exits nonzero,
// is recorded as a test failure. When the run could not start at all, an empty string is returned
// so later comparisons fail instead of reading an empty result.
std::string run_out(const Policy& policy, const Args& argv) {
    auto result = Sandbox::run(policy, argv);
    EXPECT_TRUE(result) << result.error().message();
    if (!result) return "";
    EXPECT_EQ(result->status, ExitStatus::code(0)) << *result->stderr_bytes;
    return *result->stdout_bytes;
}

// The whole file system is readable and the random stream is fixed by seed. The build result is
// dereferenced, so a builder that refused these settings would end the test.
Policy seeded(std::uint64_t seed) { return *Policy::builder().fs_read("/").random_seed(seed).build(); }

// June 1, 2000: every case below that shifts the clock to this start time expects the year 2000.
const TimePoint kYear2000 = sys_days{year{2000} / June / 1};

// --- The stream ---

TEST(RandomStream, RequestsTakeWholeWords) {
    // take(3) uses up four bytes of the stream, so the following take(4) returns bytes 4 to 7 of
    // the same seed's first eight.
    random::Rng split(7), whole(7);
    split.take(3);
    std::vector<std::uint8_t> second = split.take(4);
    std::vector<std::uint8_t> eight = whole.take(8);
    EXPECT_EQ(second, std::vector<std::uint8_t>(eight.begin() + 4, eight.end()));
    // Another seed, or another value of the second constructor argument, must give another stream.
    EXPECT_NE(random::Rng(7).take(64), random::Rng(8).take(64));
    EXPECT_NE(random::Rng(7).take(64), random::Rng(7, 1).take(64));
    // Four blocks at a time: the stream goes on the same across a refill.
    random::Rng big(7), small(7);
    std::vector<std::uint8_t> all = big.take(1024);
    std::vector<std::uint8_t> pieces;
    for (int i = 0; i < 16; ++i) {
        auto part = small.take(64);
        pieces.insert(pieces.end(), part.begin(), part.end());
    }
    EXPECT_EQ(all, pieces);
}

// --- Randomness in a run ---

TEST(SeededRuns, GiveTheSameBytesForTheSameSeed) {
    // One process after the other: the stream follows the order in which calls are served.
    const Args read{"sh", "-c", "head -c 64 /dev/urandom; head -c 16 /dev/random"};
    // The 80 bytes are 64 from the first head and 16 from the second. Two runs with seed 42 must
    // match byte for byte, and seed 43 must differ.
    std::string first = run_out(seeded(42), read);
    EXPECT_EQ(first, run_out(seeded(42), read));
    EXPECT_NE(first, run_out(seeded(43), read));
    EXPECT_EQ(first.size(), 80u);
}

TEST(SeededRuns, DevicesNeverEnd) {
    // More than a mebibyte is read in one run and wc counts every byte, so the supplied stream
    // does not stop short.
    EXPECT_EQ(run_out(seeded(1), {"sh", "-c", "head -c 1100000 /dev/urandom | wc -c"}), "1100000\n");
}

TEST(SeededRuns, GetrandomTakesWholeWordsAndKeepsTheKernelsErrors) {
    // The helper prints each request as two characters per byte plus a separator: three bytes give
    // 7 characters, four give 9 and eight give 17.
    std::string split = run_out(seeded(5), {VESTRION_CLOCK_HELPER, "getrandom", "3", "4"});
    std::string whole = run_out(seeded(5), {VESTRION_CLOCK_HELPER, "getrandom", "8"});
    ASSERT_EQ(whole.size(), 17u);
    ASSERT_EQ(split.size(), 7u + 9u);
    // Characters 7 to 14 of split are the four-byte request. They equal characters 8 to 15 of
    // whole, which are bytes 4 to 7, because the three-byte request consumed four bytes.
    EXPECT_EQ(split.substr(7, 8), whole.substr(8, 8));
    // Bad arguments still fail with the kernel's own errors instead of being filled from the
    // stream.
    EXPECT_EQ(run_out(seeded(5), {VESTRION_CLOCK_HELPER, "getrandom-errors"}), "EFAULT EINVAL\n");
}

TEST(SeededRuns, TheVdsoGetrandomGivesTheStream) {
    // The same 32 bytes (64 characters plus a newline) come back whether asked through the vDSO
    // entry or through the system call.
    std::string through_vdso = run_out(seeded(9), {VESTRION_CLOCK_HELPER, "vdso-getrandom", "32"});
    EXPECT_EQ(through_vdso, run_out(seeded(9), {VESTRION_CLOCK_HELPER, "getrandom", "32"}));
    EXPECT_EQ(through_vdso.size(), 65u);
}

// --- The clock ---

struct ClockCase {
    // Label printed through PrintTo and used as the instantiated test's name.
    const char* name;
    Args argv;
    // Passed straight to the policy builder; only the AddressesFixed row sets it.
    bool no_randomize_memory;
    std::string out;
};
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class StartTime : public ::testing::TestWithParam<ClockCase> {};

// Each row runs its program with the start time set to kYear2000 and compares the whole stdout
// with the row's expected text.
TEST_P(StartTime, ShiftsTheRealtimeClockOfEveryProgram) {
    const ClockCase& c = GetParam();
    auto policy = Policy::builder()
                      .fs_read("/")
                      .time_start(kYear2000)
                      .no_randomize_memory(c.no_randomize_memory)
                      .build();
    ASSERT_TRUE(policy);
    EXPECT_EQ(run_out(*policy, c.argv), c.out);
}

// Rows cover a plain program, a program reached through two nested shells, two programs run from
// one shell with fixed addresses, and the helper built both dynamically and statically. The
// helper's words after the year are compared exactly as given.
INSTANTIATE_TEST_SUITE_P(
    Table, StartTime,
    ::testing::Values(
        ClockCase{"Date", {"date", "+%Y"}, false, "2000\n"},
        ClockCase{"AfterExecs", {"sh", "-c", "sh -c 'date +%Y'"}, false, "2000\n"},
        ClockCase{"AddressesFixed", {"sh", "-c", "date +%Y; date +%Y"}, true, "2000\n2000\n"},
        ClockCase{"EveryFunctionAgrees", {VESTRION_CLOCK_HELPER, "year"}, false,
                  "2000 same same stored\n"},
        ClockCase{"StaticProgram", {VESTRION_CLOCK_HELPER_STATIC, "year"}, false,
                  "2000 same same stored\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartTimeStubs, FailCleanlyAndLeaveOtherClocksAndTheCaller) {
    auto policy = Policy::builder().fs_read("/").time_start(kYear2000).build();
    ASSERT_TRUE(policy);
    // create, spawn and wait are used instead of run, so the test can read its own clock while the
    // child is still running.
    auto handle = Sandbox::create(*policy);
    ASSERT_TRUE(handle);
    const Args argv{VESTRION_CLOCK_HELPER, "stubs"};
    ASSERT_TRUE((*handle)->spawn(argv));
    // The caller's own clock stays the host's while the child runs patched.
    EXPECT_GT(std::time(nullptr), sys_days{year{2020} / 1 / 1}.time_since_epoch().count() * 86400);
    auto result = (*handle)->wait();
    ASSERT_TRUE(result);
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    long long child_mono = 0;
    char bad[32] = {};
    int vdso_bad = 0, zone_only = -1;
    // The helper prints four fields: an error name from a bad call, the vDSO stub's return value,
    // a value read here as zone_only, and its monotonic seconds.
    ASSERT_EQ(std::sscanf(result->stdout_bytes->c_str(), "%31s %d %d %lld", bad, &vdso_bad,
                          &zone_only, &child_mono),
              4)
        << *result->stdout_bytes;
    EXPECT_STREQ(bad, "EFAULT");
    EXPECT_EQ(vdso_bad, -EFAULT);  // the stub returns the kernel's answer, writes nothing
    EXPECT_EQ(zone_only, 0);
    // The monotonic clock is not shifted: the child's reading lies within five seconds of the
    // parent's reading taken after wait.
    EXPECT_LE(std::llabs(child_mono - mono.tv_sec), 5);
    EXPECT_GT(std::time(nullptr), 1'600'000'000);
}

TEST(StartTimeSleeps, AbsoluteSleepsKeepTheChildsRecord) {
    auto policy = Policy::builder().fs_read("/").time_start(kYear2000).build();
    ASSERT_TRUE(policy);
    // Runs with a period of 1 ms and of 100 ms, both with the second argument 10; each run must
    // print kept.
    for (const char* period : {"1", "100"})
        EXPECT_EQ(run_out(*policy, {VESTRION_CLOCK_HELPER, "abs-sleep-loop", period, "10"}),
                  "kept\n")
            << "period " << period << " ms";
}

TEST(StartTimeOffset, CountsWholeSecondsFromNow) {
    // Flooring to whole seconds makes now minus a day an exact second count. The offset reads the
    // clock again inside, hence the one-second slack on both sides of -86400.
    auto now = floor<seconds>(system_clock::now());
    std::int64_t offset = time::calculate_time_offset(now - days{1});
    EXPECT_GE(offset, -86401);
    EXPECT_LE(offset, -86399);
    EXPECT_LT(time::calculate_time_offset(TimePoint(seconds(-5))), 0);  // before the epoch: epoch
}

// --- The stubs as bytes ---

TEST(VdsoStubs, PlainStubsCallTheirNumbers) {
    // With no offset, each stub is eight bytes, and the three stubs differ only in their second
    // byte.
    EXPECT_EQ(vdso::clock_gettime_stub(std::nullopt),
              (std::vector<std::uint8_t>{0xB8, 0xE4, 0, 0, 0, 0x0F, 0x05, 0xC3}));
    EXPECT_EQ(vdso::gettimeofday_stub(std::nullopt),
              (std::vector<std::uint8_t>{0xB8, 0x60, 0, 0, 0, 0x0F, 0x05, 0xC3}));
    EXPECT_EQ(vdso::time_stub(std::nullopt),
              (std::vector<std::uint8_t>{0xB8, 0xC9, 0, 0, 0, 0x0F, 0x05, 0xC3}));
    // With an offset of -1, bytes 32 to 39 of the stub hold the offset; -1 as a 64-bit value is
    // eight 0xFF bytes.
    auto shifted = vdso::clock_gettime_stub(-1);
    EXPECT_EQ(std::vector<std::uint8_t>(shifted.begin() + 32, shifted.begin() + 40),
              std::vector<std::uint8_t>(8, 0xFF));
}

TEST(VdsoBase, MissingMappingIsNamed) {
    // A thread id expected to name no process, so the lookup must fail, while our own pid must
    // give a nonzero base.
    auto base = vdso::find_vdso_base(0x7fffffff);
    ASSERT_FALSE(base);
    auto self = vdso::find_vdso_base(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_NE(*self, 0u);
}

// The vDSO of a thread's process, as bytes.
std::vector<std::uint8_t> vdso_bytes(pid_t pid, std::uint64_t base) {
    // Reads up to 8192 bytes from base in the other process. A failed read gives an empty vector
    // and a short read is cut to what arrived, so comparisons only see real bytes.
    std::vector<std::uint8_t> bytes(8192);
    iovec local{bytes.data(), bytes.size()};
    iovec remote{reinterpret_cast<void*>(base), bytes.size()};
    const ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return bytes;
}

// A call whose thread has gone leaves its number to any process: only a thread still vouched
// for as the caller once its memory is open gets the stubs.
TEST(VdsoPatcher, WritesOnlyIntoAThreadStillVouchedForAsTheCaller) {
    const test::PausedProcess process;
    const pid_t other = process.pid();
    const auto tid = static_cast<std::uint32_t>(other);
    auto base = vdso::find_vdso_base(tid);
    ASSERT_TRUE(base);
    const auto before = vdso_bytes(other, *base);
    // Uses an offset of minus one day. ensure is called first with a predicate that denies the
    // caller, then with one that vouches for it, and the vDSO is read after each call.
    vdso::Patcher patcher(-86400, false);
    const bool gone_ok = patcher.ensure(tid, [] { return false; }).has_value();
    const auto after_gone = vdso_bytes(other, *base);
    const bool caller_ok = patcher.ensure(tid, [] { return true; }).has_value();
    const auto after_caller = vdso_bytes(other, *base);
    ASSERT_FALSE(before.empty());
    // Declining to write still counts as success: ensure returns a value and the bytes stay as
    // they were.
    EXPECT_TRUE(gone_ok);
    EXPECT_EQ(after_gone, before);
    EXPECT_TRUE(caller_ok);
    EXPECT_NE(after_caller, before);
}

}  // namespace
}  // namespace vestrion

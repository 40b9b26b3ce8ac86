// The supervisor's copy-on-write layer on a scratch working directory: the merged view, the
// kernel's answers, links that lead out, and what commit and abort leave in W.
#include "core/cow/seccomp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/text.hpp"
#include "tests/support.hpp"

namespace vestrion {
namespace {

namespace fs = std::filesystem;
using cow::SeccompCowBranch;

// The error number of a result, 0 for success.
template <class T>
int error_of(const std::expected<T, int>& result) {
    // Gives 0 when the result holds a value and otherwise its stored error number, so a test can
    // compare either outcome with one EXPECT_EQ against an errno constant, for example ENOENT for
    // a deleted name.
    return result ? 0 : result.error();
}

// Reads in 4096-byte pieces until read returns 0 at the end or a negative value on error. An error
// ends the loop quietly and keeps what was read so far, so a failed read only shows up as short
// contents.
std::string read_fd(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Sets both the access and the modification time to `seconds` with zero nanoseconds.
// AT_SYMLINK_NOFOLLOW makes it act on a link itself and not on the link's target. The result of
// utimensat is not checked.
void set_mtime(const fs::path& p, long seconds) {
    struct timespec t[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

// A working directory with a few entries, a storage directory beside it, and a layer over them.
class Layer : public ::testing::Test {
protected:
    // The four files get one known modification time, 1000000, which the copy-up test later
    // expects to survive commit. before_ is taken after the tree is built and before the layer
    // exists. Tests compare against it to prove W was left alone. If create fails, the ASSERT ends
    // SetUp and layer_ stays empty.
    void SetUp() override {
        fs::create_directory(w());
        test::write_file(w() / "keep", "keep\n");
        test::write_file(w() / "mod", "old\n");
        test::write_file(w() / "gone", "gone\n");
        fs::create_directory(w() / "dir");
        test::write_file(w() / "dir" / "inner", "inner\n");
        fs::create_directory(w() / "empty");
        // Only the files get the fixed time; the directories "dir" and "empty" keep whatever times
        // creation gave them.
        for (const char* name : {"keep", "mod", "gone", "dir/inner"}) set_mtime(w() / name, 1000000);
        before_ = test::tree_state(w());
        auto made = SeccompCowBranch::create(w(), tmp_ / "storage");
        ASSERT_TRUE(made.has_value()) << made.error().message();
        // The layer is only obtained through create's expected result, so it is moved into the
        // optional rather than built in place.
        layer_.emplace(std::move(*made));
    }

    fs::path w() const { return tmp_ / "w"; }
    // Builds the absolute path string inside W, which is the form every handle_* call receives
    // here.
    std::string at(const std::string& rel) const { return (w() / rel).native(); }
    SeccompCowBranch& layer() { return *layer_; }

    // Writes `text` through the layer as a child's open for writing would.
    void write_through(const std::string& rel, const std::string& text, int extra = O_TRUNC) {
        // A layer call first answers the path as the intercepted open would, and target->open()
        // then yields the descriptor. With the default O_TRUNC the old contents go. O_APPEND keeps
        // them: "mod" becomes "old\nmore\n". Passing 0 leaves O_CREAT alone.
        auto target = layer().handle_open(at(rel), O_WRONLY | O_CREAT | extra, 0644);
        ASSERT_TRUE(target.has_value()) << rel << ": " << strerrorname_np(target.error());
        auto fd = target->open();
        ASSERT_TRUE(fd.has_value()) << rel << ": " << strerrorname_np(fd.error());
        // A failed ASSERT here returns only from this helper, so the calling test goes on with its
        // next step.
        ASSERT_EQ(::write(fd->get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Folds both failure points, the path lookup and the descriptor open, into one string such as
    // "error ENOENT". Tests can then compare contents and refusals the same way.
    std::string read_through(const std::string& rel) {
        auto target = layer().handle_open(at(rel), O_RDONLY, 0);
        if (!target) return std::string("error ") + strerrorname_np(target.error());
        auto fd = target->open();
        if (!fd) return std::string("error ") + strerrorname_np(fd.error());
        return read_fd(fd->get());
    }

    // tmp_ owns the scratch tree that holds W, "storage" and any outside files a test makes beside
    // them.
    test::TempDir tmp_;
    // tree_state of W taken before the layer was created.
    std::string before_;
    // Empty until SetUp's create succeeds.
    std::optional<SeccompCowBranch> layer_;
};

// Writes one line per change: a letter taken from "AMD" by the kind's integer value, a space, and
// the path relative to W. If listing fails, the message comes back instead, so the comparison
// fails with the reason visible.
std::string changes_text(const SeccompCowBranch& b) {
    auto changes = b.changes();
    if (!changes) return changes.error().message();
    std::string out;
    for (const auto& c : *changes)
        out += std::string(1, "AMD"[static_cast<int>(c.kind)]) + " " + c.path.native() + "\n";
    return out;
}

// The calls run in the order new, mod, gone, yet the expected listing is "M mod\nA new\nD gone\n".
// The order therefore comes from changes() and not from the order of the calls.
TEST_F(Layer, CreateModifyDeleteShowInTheViewAndTheChangesWhileWStaysUntouched) {
    write_through("new", "fresh\n");
    write_through("mod", "more\n", O_APPEND);
    ASSERT_TRUE(layer().handle_unlink(at("gone"), false));

    EXPECT_EQ(read_through("new"), "fresh\n");
    EXPECT_EQ(read_through("mod"), "old\nmore\n");
    EXPECT_EQ(read_through("gone"), "error ENOENT");
    EXPECT_EQ(read_through("keep"), "keep\n");
    // The merged root leaves out the deleted "gone", adds "new", and comes back sorted.
    EXPECT_EQ(layer().list_merged_dir(""),
              (std::vector<std::string>{"dir", "empty", "keep", "mod", "new"}));
    EXPECT_EQ(changes_text(layer()), "M mod\nA new\nD gone\n");
    EXPECT_TRUE(layer().dirty());
    // Until commit, every change stays out of W.
    EXPECT_EQ(test::tree_state(w()), before_);
}

// Changes of all four kinds, new file, modified file, deletion and new directory, go into the
// branch, which must exist before abort and be gone after it.
TEST_F(Layer, AbortLeavesWAsItWasAndRemovesTheBranch) {
    write_through("new", "fresh\n");
    write_through("dir/inner", "changed\n");
    ASSERT_TRUE(layer().handle_unlink(at("keep"), false));
    ASSERT_TRUE(layer().handle_mkdir(at("made"), 0755));
    fs::path branch = layer().branch_dir();
    ASSERT_TRUE(fs::exists(branch));
    layer().abort();
    // The second abort must neither fail loudly nor bring the branch back; its result is not
    // checked here.
    layer().abort();  // a second time does nothing
    EXPECT_FALSE(fs::exists(branch));
    EXPECT_EQ(test::tree_state(w()), before_);
}

// The commit mixes an add, a rewrite, time-only changes, a deletion and a new directory holding a
// file.
TEST_F(Layer, CommitAppliesExactlyTheChangesKeepsTimesAndRemovesTheBranch) {
    write_through("new", "fresh\n");
    write_through("mod", "new contents\n");
    struct timespec touched[2] = {{2000000, 0}, {2000000, 0}};
    ASSERT_TRUE(layer().handle_utimens(at("new"), touched));
    ASSERT_TRUE(layer().handle_utimens(at("keep"), touched));  // times alone are a change
    ASSERT_TRUE(layer().handle_unlink(at("gone"), false));
    ASSERT_TRUE(layer().handle_mkdir(at("made"), 0750));
    write_through("made/deep", "deep\n");
    fs::path branch = layer().branch_dir();

    // commit returns an expected; the check only needs has_value.
    ASSERT_TRUE(layer().commit()) << "commit failed";
    EXPECT_FALSE(fs::exists(branch));
    EXPECT_EQ(test::read_file(w() / "new"), "fresh\n");
    EXPECT_EQ(test::read_file(w() / "mod"), "new contents\n");
    // keep's times changed but its contents did not, and commit must not alter them.
    EXPECT_EQ(test::read_file(w() / "keep"), "keep\n");
    EXPECT_EQ(test::read_file(w() / "made" / "deep"), "deep\n");
    // dir/inner was never written through the layer, so it must come through as it was.
    EXPECT_EQ(test::read_file(w() / "dir" / "inner"), "inner\n");
    EXPECT_FALSE(fs::exists(w() / "gone"));
    struct stat st;
    ASSERT_EQ(::stat((w() / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
    ASSERT_EQ(::stat((w() / "keep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
    ASSERT_EQ(::stat((w() / "made").c_str(), &st), 0);
    // mkdir asked for 0750, and W must end with exactly that, with no mask applied.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // No temporary names are left beside the files.
    for (const auto& e : fs::directory_iterator(w()))
        EXPECT_FALSE(e.path().filename().native().starts_with(".vestrion")) << e.path();
    // With the branch already applied and removed, a second commit still reports success.
    EXPECT_TRUE(layer().commit());  // a second time does nothing
}

// Each case is first run by the real kernel in "bare", a directory outside W, and the layer must
// give the same error, the same access and append flags, and the same mode. The read-only case
// checks that the creator may still write a 0444 file it has just made.
TEST_F(Layer, ACreateAnswersWithTheKernelsFlagsModeAndErrors) {
    struct Case {
        const char* name;
        int flags;
        mode_t mode;
    };
    const Case cases[] = {
        {"readonly-mode", O_RDWR | O_CREAT, 0444},  // the creator may write what others may not
        {"append", O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0640},
        {"directory", O_RDONLY | O_CREAT | O_DIRECTORY, 0644},  // refused, and nothing made
    };
    const fs::path bare = tmp_ / "bare";
    fs::create_directory(bare);
    for (const Case& c : cases) {
        // What the kernel itself does with the same call.
        const int kernel_fd = ::open((bare / c.name).c_str(), c.flags | O_CLOEXEC, c.mode);
        const int kernel_error = kernel_fd < 0 ? errno : 0;
        // Records whether the kernel left a name behind, even when the call failed, using
        // symlink_status so a link is not followed.
        const bool kernel_made = fs::exists(fs::symlink_status(bare / c.name));
        auto target = layer().handle_open(at(c.name), c.flags, c.mode);
        // fd starts out holding the lookup's error (0 if the lookup worked) and is replaced by
        // open's result when there is a target, so one variable carries whichever step failed.
        std::expected<UniqueFd, int> fd = std::unexpected(target ? 0 : target.error());
        if (target) fd = target->open();
        EXPECT_EQ(fd ? 0 : fd.error(), kernel_error) << c.name;
        // The layer's view must show the name exactly when the kernel made one; for "directory"
        // this means nothing may appear.
        EXPECT_EQ(read_through(c.name).starts_with("error"), !kernel_made) << c.name;
        if (kernel_fd < 0 || !fd) continue;
        // Only reached when both sides succeeded; the kernel's descriptor is handed to UniqueFd
        // for the rest of the iteration.
        UniqueFd kernel_owned(kernel_fd);
        EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & (O_ACCMODE | O_APPEND),
                  ::fcntl(kernel_fd, F_GETFL) & (O_ACCMODE | O_APPEND)) << c.name;
        // Writes only when the access mode allows it, which proves the readonly-mode descriptor
        // can really write.
        if ((c.flags & O_ACCMODE) != O_RDONLY) {
            EXPECT_EQ(::write(fd->get(), "x", 1), 1) << c.name;
        }
        struct stat st {};
        ASSERT_EQ(::fstat(fd->get(), &st), 0);
        // The mode must match the requested one exactly, 0444 or 0640, with no umask taken off.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    }
    // None of the three names may have reached W.
    EXPECT_EQ(test::tree_state(w()), before_);
}

// Changes W's "mod" to 0640 and an mtime of 1000000 before anything touches it through the layer.
TEST_F(Layer, CopyUpKeepsTheFilesTimesModeAndContents) {
    ::chmod((w() / "mod").c_str(), 0640);
    set_mtime(w() / "mod", 1000000);
    // Both ids are (uid_t)-1, which chown treats as "leave unchanged". After this call and a
    // read-write open the entry is in the upper, and it must still carry W's mode, time and
    // contents.
    ASSERT_TRUE(layer().handle_chown(at("mod"), 0xFFFFFFFF, 0xFFFFFFFF));
    auto target = layer().handle_open(at("mod"), O_RDWR, 0);
    ASSERT_TRUE(target.has_value());
    EXPECT_TRUE(target->in_upper);
    auto entry = layer().handle_stat(at("mod"));
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->in_upper);
    EXPECT_EQ(entry->st.st_mode & 07777, 0640u);
    EXPECT_EQ(entry->st.st_mtim.tv_sec, 1000000);
    EXPECT_EQ(read_through("mod"), "old\n");
    // Committing a copy whose contents never changed must leave W's modification time at 1000000.
    ASSERT_TRUE(layer().commit());
    struct stat st;
    ASSERT_EQ(::stat((w() / "mod").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
}

// The answers the kernel would give against the merged view.
struct AnswerCase {
    const char* name;
    std::function<cow::Outcome(SeccompCowBranch&, const fs::path&)> op;
    int expected;  // 0: success
};
// googletest calls this to print a parameter, so failures show the case name instead of raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class LayerAnswers : public Layer, public ::testing::WithParamInterface<AnswerCase> {};

// Before each case, "made" exists only in the branch and "gone" is deleted only in the branch. W
// must be unchanged afterwards whether the operation succeeded or was refused.
TEST_P(LayerAnswers, MatchTheKernels) {
    // A name made by the command, and one it deleted, before the call under test.
    ASSERT_TRUE(layer().handle_mkdir(at("made"), 0755));
    ASSERT_TRUE(layer().handle_unlink(at("gone"), false));
    auto result = GetParam().op(layer(), w());
    EXPECT_EQ(result ? 0 : result.error(), GetParam().expected)
        << (result ? "ok" : strerrorname_np(result.error()));
    EXPECT_EQ(test::tree_state(w()), before_);
}

// Does the same job as the fixture's at(), but as a free function, so the case lambdas, which have
// no fixture, can use it.
std::string p(const fs::path& w, const char* rel) { return (w / rel).native(); }

// Worth noting among the cases: a deleted name can be made again; RENAME_EXCHANGE and
// RENAME_WHITEOUT are refused with EINVAL. A directory with entries in W cannot be renamed
// (EXDEV), while "made", which exists only in the branch, can. Giving a file to another owner or
// group is EPERM. A FIFO may be made but a character device may not. security.capability and
// trusted. names get ENOTSUP, and a path that climbs out of W gets EXDEV. The last lambda names
// each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayerAnswers,
    ::testing::Values(
        AnswerCase{"MkdirOfAMadeName", [](auto& b, auto& w) { return b.handle_mkdir(p(w, "made"), 0755); }, EEXIST},
        AnswerCase{"MkdirOfAWName", [](auto& b, auto& w) { return b.handle_mkdir(p(w, "dir"), 0755); }, EEXIST},
        AnswerCase{"MkdirInADeletedName", [](auto& b, auto& w) { return b.handle_mkdir(p(w, "gone/x"), 0755); }, ENOENT},
        AnswerCase{"MkdirOfADeletedName", [](auto& b, auto& w) { return b.handle_mkdir(p(w, "gone"), 0755); }, 0},
        AnswerCase{"UnlinkOfAMissingName", [](auto& b, auto& w) { return b.handle_unlink(p(w, "nothing"), false); }, ENOENT},
        AnswerCase{"UnlinkOfADeletedName", [](auto& b, auto& w) { return b.handle_unlink(p(w, "gone"), false); }, ENOENT},
        AnswerCase{"UnlinkOfADirectory", [](auto& b, auto& w) { return b.handle_unlink(p(w, "dir"), false); }, EISDIR},
        AnswerCase{"RmdirOfANonEmptyDirectory", [](auto& b, auto& w) { return b.handle_unlink(p(w, "dir"), true); }, ENOTEMPTY},
        AnswerCase{"RmdirOfAFile", [](auto& b, auto& w) { return b.handle_unlink(p(w, "keep"), true); }, ENOTDIR},
        AnswerCase{"RmdirOfAnEmptyDirectory", [](auto& b, auto& w) { return b.handle_unlink(p(w, "empty"), true); }, 0},
        AnswerCase{"RenameOfAMissingName", [](auto& b, auto& w) { return b.handle_rename(p(w, "gone"), p(w, "x")); }, ENOENT},
        AnswerCase{"RenameNoReplaceOntoAName", [](auto& b, auto& w) { return b.handle_rename(p(w, "keep"), p(w, "mod"), RENAME_NOREPLACE); }, EEXIST},
        AnswerCase{"RenameNoReplaceOntoADeletedName", [](auto& b, auto& w) { return b.handle_rename(p(w, "keep"), p(w, "gone"), RENAME_NOREPLACE); }, 0},
        AnswerCase{"RenameExchange", [](auto& b, auto& w) { return b.handle_rename(p(w, "keep"), p(w, "mod"), RENAME_EXCHANGE); }, EINVAL},
        AnswerCase{"RenameWhiteout", [](auto& b, auto& w) { return b.handle_rename(p(w, "keep"), p(w, "x"), RENAME_WHITEOUT); }, EINVAL},
        AnswerCase{"RenameAFileOntoADirectory", [](auto& b, auto& w) { return b.handle_rename(p(w, "keep"), p(w, "empty")); }, EISDIR},
        AnswerCase{"RenameADirectoryOntoAFile", [](auto& b, auto& w) { return b.handle_rename(p(w, "made"), p(w, "keep")); }, ENOTDIR},
        AnswerCase{"RenameADirectoryOntoANonEmptyOne", [](auto& b, auto& w) { return b.handle_rename(p(w, "made"), p(w, "dir")); }, ENOTEMPTY},
        AnswerCase{"RenameADirectoryWithEntriesInW", [](auto& b, auto& w) { return b.handle_rename(p(w, "dir"), p(w, "moved")); }, EXDEV},
        AnswerCase{"RenameADirectoryIntoItself", [](auto& b, auto& w) { return b.handle_rename(p(w, "made"), p(w, "made/sub")); }, EINVAL},
        AnswerCase{"RenameAMadeDirectory", [](auto& b, auto& w) { return b.handle_rename(p(w, "made"), p(w, "moved")); }, 0},
        AnswerCase{"LinkOntoAName", [](auto& b, auto& w) { return b.handle_link(p(w, "keep"), p(w, "mod")); }, EEXIST},
        AnswerCase{"LinkOfADirectory", [](auto& b, auto& w) { return b.handle_link(p(w, "dir"), p(w, "x")); }, EPERM},
        AnswerCase{"SymlinkOntoAName", [](auto& b, auto& w) { return b.handle_symlink("x", p(w, "keep")); }, EEXIST},
        AnswerCase{"TruncateADirectory", [](auto& b, auto& w) { return b.handle_truncate(p(w, "dir"), 0); }, EISDIR},
        AnswerCase{"TruncateADeletedName", [](auto& b, auto& w) { return b.handle_truncate(p(w, "gone"), 0); }, ENOENT},
        AnswerCase{"ChownToAnotherOwner", [](auto& b, auto& w) { return b.handle_chown(p(w, "keep"), 12345, 0xFFFFFFFF); }, EPERM},
        AnswerCase{"ChownToAnotherGroup", [](auto& b, auto& w) { return b.handle_chown(p(w, "keep"), 0xFFFFFFFF, 12345); }, EPERM},
        AnswerCase{"MknodOfACharacterDevice", [](auto& b, auto& w) { return b.handle_mknod(p(w, "dev"), S_IFCHR | 0666); }, EPERM},
        AnswerCase{"MknodOfAFifo", [](auto& b, auto& w) { return b.handle_mknod(p(w, "fifo"), S_IFIFO | 0644); }, 0},
        AnswerCase{"SetxattrOfAFileCapability", [](auto& b, auto& w) { return b.handle_setxattr(p(w, "keep"), "security.capability", "x", 0); }, ENOTSUP},
        AnswerCase{"RemovexattrOfATrustedName", [](auto& b, auto& w) { return b.handle_removexattr(p(w, "keep"), "trusted.x"); }, ENOTSUP},
        AnswerCase{"APathOutsideW", [](auto& b, auto& w) { return b.handle_mkdir(p(w, "../outside"), 0755); }, EXDEV}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers two rules: a deleted name that is created again starts empty, and a rename onto a deleted
// name replaces it.
TEST_F(Layer, ADeletedNameComesBackEmptyAndRenameOntoItClearsItsMark) {
    ASSERT_TRUE(layer().handle_unlink(at("gone"), false));
    // After the unlink, stat sees no entry, even though W still holds the file.
    EXPECT_EQ(error_of(layer().handle_stat(at("gone"))), ENOENT);
    // O_CREAT without O_TRUNC still gives an empty file, not the deleted contents.
    write_through("gone", "", 0);
    EXPECT_EQ(read_through("gone"), "");

    // rm a; mv b a: a has b's contents and is one change, not a deletion as well.
    ASSERT_TRUE(layer().handle_unlink(at("keep"), false));
    ASSERT_TRUE(layer().handle_rename(at("mod"), at("keep")));
    EXPECT_EQ(read_through("keep"), "old\n");
    EXPECT_EQ(read_through("mod"), "error ENOENT");
    // The re-created "gone" counts as a modification of W's file, not an addition. "keep" is one M
    // carrying mod's contents, and "mod" is the only D.
    EXPECT_EQ(changes_text(layer()), "M gone\nM keep\nD mod\n");
    ASSERT_TRUE(layer().commit());
    EXPECT_EQ(test::read_file(w() / "keep"), "old\n");
    EXPECT_FALSE(fs::exists(w() / "mod"));
}

// The file is removed before the directory so that the rmdir finds "dir" empty in the view.
TEST_F(Layer, RemovingATreeAndMakingAFileInItsPlaceCommitsCleanly) {
    ASSERT_TRUE(layer().handle_unlink(at("dir/inner"), false));
    ASSERT_TRUE(layer().handle_unlink(at("dir"), true));
    // "dir" has left the merged root although W still holds both it and "inner".
    EXPECT_EQ(layer().list_merged_dir(""), (std::vector<std::string>{"empty", "gone", "keep", "mod"}));
    ASSERT_TRUE(layer().handle_rename(at("keep"), at("dir")));
    EXPECT_EQ(read_through("dir"), "keep\n");
    // Looking up a path through what is now a file gives ENOTDIR, not W's old "inner".
    EXPECT_EQ(error_of(layer().handle_stat(at("dir/inner"))), ENOTDIR);
    ASSERT_TRUE(layer().commit());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(w() / "dir")));
    EXPECT_EQ(test::read_file(w() / "dir"), "keep\n");
}

// The layer removes dir/inner, dir, empty and gone, and makes made/f. Afterwards W gets an extra
// file inside "dir" and a file named "made", both written directly and never seen by the layer.
TEST_F(Layer, CommitRemovesOnlyWhatTheCommandRemovedAndReportsWhatItCouldNot) {
    // rm -rf dir in the view, while another process adds to W/dir and puts a file where the
    // command made a directory.
    ASSERT_TRUE(layer().handle_unlink(at("dir/inner"), false));
    ASSERT_TRUE(layer().handle_unlink(at("dir"), true));
    ASSERT_TRUE(layer().handle_unlink(at("empty"), true));
    ASSERT_TRUE(layer().handle_unlink(at("gone"), false));
    ASSERT_TRUE(layer().handle_mkdir(at("made"), 0755));
    write_through("made/f", "mine\n");
    // Written straight into W, bypassing the layer, to stand for the other process.
    test::write_file(w() / "dir" / "added", "theirs\n");
    test::write_file(w() / "made", "theirs too\n");

    // The commit is expected to fail as a whole but to still apply what does not conflict.
    auto committed = layer().commit();
    ASSERT_FALSE(committed.has_value());
    const std::string said = committed.error().message();
    // The message must start with the conflict prefix and W's quoted path, name both conflicting
    // entries, and say where the unplaced entry was kept.
    EXPECT_TRUE(said.starts_with("branch conflict: commit to " +
                                 text::quoted(w().native())))
        << said;
    for (const char* text : {"\"dir\"", "\"made\"", "kept at"})
        EXPECT_NE(said.find(text), std::string::npos) << said << "\nlacks " << text;
    // What the command removed is gone; what it never saw is still there.
    EXPECT_FALSE(fs::exists(w() / "dir" / "inner"));
    EXPECT_FALSE(fs::exists(w() / "empty"));
    EXPECT_FALSE(fs::exists(w() / "gone"));
    EXPECT_EQ(test::read_file(w() / "dir" / "added"), "theirs\n");
    EXPECT_EQ(test::read_file(w() / "made"), "theirs too\n");
    // The command's own entry waits in the branch.
    EXPECT_EQ(test::read_file(layer().upper() / "made" / "f"), "mine\n");
}

// "new" and "later" are written through the layer, and then W gains a directory named "new"
// holding a file of its own.
TEST_F(Layer, ADirectoryThatAppearedWhereTheCommandWroteAFileIsAConflict) {
    write_through("new", "mine\n");
    write_through("later", "placed\n");
    fs::create_directory(w() / "new");
    test::write_file(w() / "new" / "theirs", "theirs\n");

    auto committed = layer().commit();
    ASSERT_FALSE(committed.has_value());
    const std::string said = committed.error().message();
    // The message names the entry and says what now stands in its place.
    EXPECT_NE(said.find("\"new\" is a directory in the working directory now"), std::string::npos)
        << said;
    EXPECT_EQ(test::read_file(w() / "new" / "theirs"), "theirs\n");
    // "later" was placed despite the conflict on "new", so one conflict does not stop the other
    // entries.
    EXPECT_EQ(test::read_file(w() / "later"), "placed\n");
    EXPECT_EQ(test::read_file(layer().upper() / "new"), "mine\n");
}

// W's file that nothing may replace (immutable), for the length of a test.
class Frozen {
public:
    // Tries to set the immutable flag at once, and frozen_ records whether that worked, so the
    // destructor only clears a flag this object set.
    explicit Frozen(fs::path path) : path_(std::move(path)) { frozen_ = set(true); }
    ~Frozen() {
        if (frozen_) set(false);
    }
    bool frozen() const { return frozen_; }

private:
    // Reads the inode flags, then sets or clears FS_IMMUTABLE_FL while keeping the others. If
    // reading fails, the && skips the write. Returns false when the open, the read or the write
    // fails, which for an unprivileged process is the usual outcome.
    bool set(bool on) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
    fs::path path_;
    bool frozen_ = false;
};

// Whether the command set an attribute, which sends every file through a temporary name in W.
class LayerPlacing : public Layer, public ::testing::WithParamInterface<bool> {};

// With the parameter true, a user attribute on "new" sends every file through a temporary name.
// With it false, files move straight. In both modes, a W file that cannot be replaced must stay as
// it was, keep the branch copy and leave no temporary name in W.
TEST_P(LayerPlacing, AFileTheCommitCannotPlaceWaitsInTheBranch) {
    write_through("mod", "mine\n");
    write_through("new", "fresh\n");
    if (GetParam() && !layer().handle_setxattr(at("new"), "user.tag", "1", 0))
        GTEST_SKIP() << "no user attributes here";
    // The freeze comes after the writes, so the layer's copy of "mod" is already in the branch and
    // only the commit meets the immutable file.
    Frozen frozen(w() / "mod");
    if (!frozen.frozen()) GTEST_SKIP() << "cannot make a file immutable here (needs root)";

    auto committed = layer().commit();
    ASSERT_FALSE(committed.has_value());
    const std::string said = committed.error().message();
    for (const char* text : {"\"mod\"", "kept at"})
        EXPECT_NE(said.find(text), std::string::npos) << said << "\nlacks " << text;
    EXPECT_EQ(test::read_file(w() / "mod"), "old\n");
    EXPECT_EQ(test::read_file(layer().upper() / "mod"), "mine\n");
    for (const auto& e : fs::directory_iterator(w()))
        EXPECT_FALSE(e.path().filename().native().starts_with(".vestrion")) << e.path();
}

// Names the two instances after the path each file takes into W.
INSTANTIATE_TEST_SUITE_P(Moves, LayerPlacing, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ThroughATemporaryName" : "Straight"; });

// Builds 301 nested directories, a name with a newline, a directory made unreadable, and a link to
// an existing directory, then checks that changes and abort get through all of them.
TEST_F(Layer, ChangesAndAbortReachDeepTreesOddNamesAndShutDirectories) {
    std::string deep = "deep";
    ASSERT_TRUE(layer().handle_mkdir(at(deep), 0755));
    for (int i = 0; i < 300; ++i) {
        deep += "/d";
        ASSERT_TRUE(layer().handle_mkdir(at(deep), 0755)) << i;
    }
    write_through(deep + "/f", "bottom\n");
    // The newline is part of the name, so in changes_text this entry prints as "A new" followed by
    // a line "line".
    write_through("new\nline", "x");
    ASSERT_TRUE(layer().handle_mkdir(at("shut"), 0755));
    write_through("shut/f", "x");
    // Mode 0 shuts the directory to reading and searching, yet shut/f must still be listed and
    // removed by abort.
    ASSERT_TRUE(layer().handle_chmod(at("shut"), 0));
    // The link "dirlink" must be reported as one added entry and not followed into W's "dir".
    ASSERT_TRUE(layer().handle_symlink("dir", at("dirlink")));
    write_through("dir/inner", "changed\n");

    // Here the entries come in byte order of path: "deep..." sorts before "dir/inner" because 'e'
    // is below 'i', and "dir/inner" before "dirlink" because '/' is below 'l'.
    EXPECT_EQ(changes_text(layer()), "A " + deep + "/f\nM dir/inner\nA dirlink\nA new\nline\nA shut/f\n");
    const fs::path branch = layer().branch_dir();
    ASSERT_TRUE(layer().abort());
    EXPECT_FALSE(fs::exists(branch));
    EXPECT_EQ(test::tree_state(w()), before_);
}

// Builds two chains of 151 directories each in the branch, then moves chain b to the bottom of
// chain a, about 302 levels deep, and commits with the open-file limit lowered to 200.
TEST_F(Layer, ATreeDeeperThanTheDescriptorsAtHandCommitsAndLeavesNoBranch) {
    // Two chains made in the run, one moved to the bottom of the other: deeper than any path
    // the command named, and deeper than the descriptors this process may hold.
    std::string a = "a", b = "b";
    ASSERT_TRUE(layer().handle_mkdir(at(a), 0755));
    ASSERT_TRUE(layer().handle_mkdir(at(b), 0755));
    for (int i = 0; i < 150; ++i) {
        a += "/x";
        b += "/y";
        ASSERT_TRUE(layer().handle_mkdir(at(a), 0755));
        ASSERT_TRUE(layer().handle_mkdir(at(b), 0755));
    }
    write_through(b + "/f", "bottom\n");
    // After this rename, "b" exists only inside a's deepest directory.
    ASSERT_TRUE(layer().handle_rename(at("b"), at(a + "/b")));
    struct rlimit before;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit few = before;
    few.rlim_cur = 200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    const fs::path branch = layer().branch_dir();
    auto committed = layer().commit();
    ::setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
    EXPECT_EQ(test::read_file(w() / a / b / "f"), "bottom\n");
    EXPECT_FALSE(fs::exists(branch));
}

// Puts a name with a non-UTF-8 byte in the root and moves "keep" into W's existing "dir".
TEST_F(Layer, MoveIntoAnExistingDirectoryAndListingsAreSortedByBytes) {
    write_through("b\xff", "not text\n");  // names are bytes
    ASSERT_TRUE(layer().handle_rename(at("keep"), at("dir/keep")));
    // merged_dir_entries gives each entry's name and type: W's "inner" merged with the "keep"
    // moved in from the branch.
    auto entries = layer().merged_dir_entries("dir");
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].name, "inner");
    EXPECT_EQ((*entries)[1].name, "keep");
    EXPECT_EQ((*entries)[1].type, procfs::DT_REGULAR);
    auto root = layer().merged_dir_entries("");
    ASSERT_TRUE(root.has_value());
    // "b\xff" comes first in the root because its first byte, 'b', is below 'd' of "dir".
    EXPECT_EQ(root->front().name, "b\xff");
    // "keep" has moved away, so listing it gives ENOENT; "mod" is a file, so listing it gives
    // ENOTDIR.
    EXPECT_EQ(error_of(layer().merged_dir_entries("keep")), ENOENT);
    EXPECT_EQ(error_of(layer().merged_dir_entries("mod")), ENOTDIR);
}

// Checks that set-id bits are dropped, that directories and W itself can be chmodded, and that
// commit carries a directory's metadata to W only when the command changed it.
TEST_F(Layer, ChmodDropsSetIdBitsAndDirectoryMetadataMovesOnlyWhereChanged) {
    // The set-user-id bit 04000 is dropped: 04755 is reported back as 0755.
    ASSERT_TRUE(layer().handle_chmod(at("keep"), 04755));
    EXPECT_EQ(layer().handle_stat(at("keep"))->st.st_mode & 07777, 0755u);
    ASSERT_TRUE(layer().handle_chmod(at("empty"), 0700));  // a directory: its metadata only
    EXPECT_EQ(layer().handle_stat(at("empty"))->st.st_mode & 07777, 0700u);
    ASSERT_TRUE(layer().handle_chmod(w().native(), 0750));  // W itself
    EXPECT_EQ(layer().handle_stat(w().native())->st.st_mode & 07777, 0750u);
    // Adding a file inside "dir" changes its contents through the branch but not its own metadata.
    write_through("dir/added", "x");  // dir itself unchanged
    struct stat dir_before;
    ::stat((w() / "dir").c_str(), &dir_before);
    ::chmod((w() / "dir").c_str(), 0751);
    ASSERT_TRUE(layer().commit());
    struct stat st;
    ASSERT_EQ(::stat((w() / "keep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((w() / "empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((w() / "dir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);  // the mirror's mode did not overwrite W's
    ASSERT_EQ(::stat(w().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// One absolute link and one relative link, "../../outside" from W/dir, both lead to the same file
// outside W.
TEST_F(Layer, ALinkInWToAFileOutsideIsNeverWrittenThroughAndCommitsAsALink) {
    fs::path outside = tmp_ / "outside";
    test::write_file(outside, "secret\n");
    ::chmod(outside.c_str(), 0644);
    fs::create_symlink(outside, w() / "link");
    fs::create_symlink("../../outside", w() / "dir" / "climb");

    // Opens, chmod, truncate and times on the link act on the link or fail; never on the target.
    for (const char* rel : {"link", "dir/climb"}) {
        // Writing, truncating and chmod through either link must be refused rather than reach the
        // target.
        EXPECT_FALSE(layer().handle_open(at(rel), O_WRONLY | O_TRUNC, 0)) << rel;
        EXPECT_FALSE(layer().handle_open(at(rel), O_WRONLY | O_NOFOLLOW, 0)) << rel;
        EXPECT_FALSE(layer().handle_truncate(at(rel), 0)) << rel;
        EXPECT_FALSE(layer().handle_chmod(at(rel), 0777)) << rel;
        // The lookup for reading succeeds, but opening the descriptor refuses with EXDEV, because
        // the link leads out of W.
        auto read = layer().handle_open(at(rel), O_RDONLY, 0);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(error_of(read->open()), EXDEV) << rel;
    }
    // readlink gives back the stored target text unchanged.
    EXPECT_EQ(*layer().handle_readlink(at("link")), outside.native());
    struct timespec t[2] = {{5, 0}, {5, 0}};
    // utimens acts on the link's own times, so this succeeds while the target stays untouched.
    ASSERT_TRUE(layer().handle_utimens(at("link"), t));  // the link's own times
    EXPECT_EQ(test::read_file(outside), "secret\n");
    // After commit, "link" is still a link with the same target, and the outside file keeps its
    // contents and its 0644 mode.
    ASSERT_TRUE(layer().commit());
    EXPECT_TRUE(fs::is_symlink(w() / "link"));
    EXPECT_EQ(fs::read_symlink(w() / "link"), outside);
    EXPECT_EQ(test::read_file(outside), "secret\n");
    struct stat st;
    ::stat(outside.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// After the layer has written dir/f, W's "dir" is replaced by a link to a directory outside W.
TEST_F(Layer, CommitNeverWritesThroughALinkThatAppearedInW) {
    // The command writes dir/f; before commit, W's dir is swapped for a link to elsewhere.
    write_through("dir/f", "x\n");
    fs::path elsewhere = tmp_ / "elsewhere";
    fs::create_directory(elsewhere);
    fs::remove_all(w() / "dir");
    fs::create_directory_symlink(elsewhere, w() / "dir");
    (void)layer().commit();
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// An absolute dangling link, a relative link, a FIFO and a hard link to W's "keep" must each reach
// W as the same kind of entry.
TEST_F(Layer, SymlinksFifosAndHardLinksArriveAsWhatTheyAre) {
    ASSERT_TRUE(layer().handle_symlink("/absolute/dangling", at("abs")));
    ASSERT_TRUE(layer().handle_symlink("../up", at("dir/rel")));
    ASSERT_TRUE(layer().handle_mknod(at("pipe"), S_IFIFO | 0640));
    ASSERT_TRUE(layer().handle_link(at("keep"), at("hard")));
    ASSERT_TRUE(layer().commit());
    EXPECT_EQ(fs::read_symlink(w() / "abs"), "/absolute/dangling");
    EXPECT_EQ(fs::read_symlink(w() / "dir" / "rel"), "../up");
    struct stat st;
    ASSERT_EQ(::lstat((w() / "pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The hard link's contents are checked; whether it shares keep's inode is not.
    EXPECT_EQ(test::read_file(w() / "hard"), "keep\n");
}

// The attribute is set on W's file directly, before the layer copies it, so the copy must carry it
// through the rewrite and the commit.
TEST_F(Layer, AModifiedFileKeepsItsExtendedAttributesThroughCommit) {
    if (::setxattr((w() / "mod").c_str(), "user.origin", "w", 1, 0) != 0)
        GTEST_SKIP() << "no user attributes here: " << strerrorname_np(errno);
    write_through("mod", "changed\n");
    // Setting an attribute on a name that exists nowhere gives ENOENT.
    EXPECT_EQ(error_of(layer().handle_setxattr(at("missing"), "user.x", "1", 0)), ENOENT);
    ASSERT_TRUE(layer().handle_setxattr(at("keep"), "user.tag", "kept", 0));
    // A record of the overlay's kind, set by the command, is no attribute of W's file.
    ASSERT_TRUE(layer().handle_setxattr(at("keep"), "user.overlay.opaque", "y", 0));
    ASSERT_TRUE(layer().commit());
    char value[16] = {};
    EXPECT_EQ(::getxattr((w() / "mod").c_str(), "user.origin", value, sizeof value), 1);
    EXPECT_STREQ(value, "w");
    EXPECT_EQ(::getxattr((w() / "keep").c_str(), "user.tag", value, sizeof value), 4);
    EXPECT_EQ(std::string(value, 4), "kept");
    // -1 from getxattr means W's "keep" has no such attribute: the overlay-style record set
    // through the layer is not committed.
    EXPECT_EQ(::getxattr((w() / "keep").c_str(), "user.overlay.opaque", value, sizeof value), -1);
}

// The device node sits in W. Opening it for reading gives EACCES and for writing EPERM, rather
// than the supervisor opening it.
TEST_F(Layer, DevicesInWAreNotOpenedWithTheSupervisorsRights) {
    if (::mknod((w() / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "making a device node needs root";
    EXPECT_EQ(error_of(layer().handle_open(at("null"), O_RDONLY, 0)), EACCES);
    EXPECT_EQ(error_of(layer().handle_open(at("null"), O_WRONLY, 0)), EPERM);
}

// With umask 077, an ordinary create would turn 0644 into 0600 and 0775 into 0700. The layer must
// give exactly the requested modes.
TEST_F(Layer, NewFilesGetTheGivenModeNotTheSupervisorsUmask) {
    mode_t old = ::umask(077);
    write_through("new", "x");
    ASSERT_TRUE(layer().handle_mkdir(at("newdir"), 0775));
    ::umask(old);
    EXPECT_EQ(layer().handle_stat(at("new"))->st.st_mode & 07777, 0644u);
    EXPECT_EQ(layer().handle_stat(at("newdir"))->st.st_mode & 07777, 0775u);
}

TEST_F(Layer, UpperPathsMapBackToW) {
    // Both a path inside the upper and the upper itself map to the matching place in W. upper() +
    // "x" is a sibling with a longer name, not a path inside, so it gives nullopt.
    EXPECT_EQ(layer().map_back(layer().upper().native() + "/dir/x"), at("dir/x"));
    EXPECT_EQ(layer().map_back(layer().upper().native()), w().native());
    EXPECT_EQ(layer().map_back(layer().upper().native() + "x"), std::nullopt);
    // safe_rel resolves "." and "..", giving a path relative to W. It gives nullopt for a sibling
    // whose name only starts with W's, and for a path that climbs above W.
    EXPECT_EQ(layer().safe_rel(at("dir/./x/../y")), "dir/y");
    EXPECT_EQ(layer().safe_rel(w().native() + "x"), std::nullopt);
    EXPECT_EQ(layer().safe_rel(at("dir/../..")), std::nullopt);
}

// Puts storage on /dev/shm so that the branch and W sit on different file systems. Commit then has
// to copy contents, mode, time, a link and a FIFO instead of moving them.
TEST(LayerAcrossFileSystems, CommitCopiesWhatItCannotMove) {
    // The branch on another file system than W: commit makes each entry anew beside its place.
    test::TempDir tmp;
    // mkdtemp replaces the trailing XXXXXX in this array in place, which is why it is a writable
    // char array.
    char shm[] = "/dev/shm/vestrion-test-XXXXXX";
    if (!::mkdtemp(shm)) GTEST_SKIP() << "no /dev/shm here";
    struct stat a, b;
    ::stat(tmp.path().c_str(), &a);
    ::stat(shm, &b);
    // Equal st_dev means one file system, which defeats the point of the test, so the directory is
    // removed and the test skipped.
    if (a.st_dev == b.st_dev) {
        fs::remove_all(shm);
        GTEST_SKIP() << "/dev/shm is on the same file system as the temporary directory";
    }
    fs::path w = tmp / "w";
    fs::create_directory(w);
    test::write_file(w / "mod", "old\n");
    auto made = SeccompCowBranch::create(w, fs::path(shm) / "s");
    ASSERT_TRUE(made.has_value());
    auto& layer = *made;
    auto target = layer.handle_open((w / "mod").native(), O_WRONLY | O_TRUNC, 0);
    ASSERT_TRUE(target.has_value());
    ASSERT_EQ(::write(target->open()->get(), "new\n", 4), 4);
    // The set-id bits are dropped, so W ends with 0711.
    ASSERT_TRUE(layer.handle_chmod((w / "mod").native(), 06711));
    struct timespec t[2] = {{3000000, 0}, {3000000, 0}};
    ASSERT_TRUE(layer.handle_utimens((w / "mod").native(), t));
    ASSERT_TRUE(layer.handle_symlink("mod", (w / "link").native()));
    ASSERT_TRUE(layer.handle_mknod((w / "pipe").native(), S_IFIFO | 0600));
    ASSERT_TRUE(layer.commit());
    // The storage on /dev/shm is removed before the checks, so a failing ASSERT below cannot leave
    // it behind.
    fs::remove_all(shm);
    EXPECT_EQ(test::read_file(w / "mod"), "new\n");
    struct stat st;
    ASSERT_EQ(::lstat((w / "mod").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(st.st_mtim.tv_sec, 3000000);
    EXPECT_EQ(fs::read_symlink(w / "link"), "mod");
    ASSERT_EQ(::lstat((w / "pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(LayerAcrossFileSystems, ASparseFileKeepsItsHoles) {
    test::TempDir tmp;
    char shm[] = "/dev/shm/vestrion-test-XXXXXX";
    if (!::mkdtemp(shm)) GTEST_SKIP() << "no /dev/shm here";
    struct stat a, b;
    ::stat(tmp.path().c_str(), &a);
    ::stat(shm, &b);
    if (a.st_dev == b.st_dev) {
        fs::remove_all(shm);
        GTEST_SKIP() << "/dev/shm is on the same file system as the temporary directory";
    }
    fs::path w = tmp / "w";
    fs::create_directory(w);
    auto made = SeccompCowBranch::create(w, fs::path(shm) / "s");
    ASSERT_TRUE(made.has_value());
    auto& layer = *made;
    // 1 GiB with a few bytes at its start, its middle and its end.
    constexpr off_t kSize = off_t{1} << 30;
    auto target = layer.handle_open((w / "sparse").native(), O_WRONLY | O_CREAT, 0644);
    ASSERT_TRUE(target.has_value());
    {
        auto fd = target->open();
        ASSERT_TRUE(fd.has_value());
        for (off_t at : {off_t{0}, kSize / 2, kSize - 5})
            ASSERT_EQ(::pwrite(fd->get(), "data\n", 5, at), 5);
    }
    ASSERT_TRUE(layer.commit());
    fs::remove_all(shm);
    struct stat st;
    ASSERT_EQ(::stat((w / "sparse").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
    // st_blocks counts 512-byte units; staying below 16 MiB shows that the holes were not filled
    // in on the way into W.
    EXPECT_LT(st.st_blocks * 512, off_t{16} << 20) << "the holes were written out";
    int fd = ::open((w / "sparse").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[5];
    for (off_t at : {off_t{0}, kSize / 2, kSize - 5}) {
        ASSERT_EQ(::pread(fd, buf, 5, at), 5);
        EXPECT_EQ(std::string(buf, 5), "data\n") << at;
    }
    // A quarter of the way in lies a hole, which must read back as zeros.
    ASSERT_EQ(::pread(fd, buf, 5, kSize / 4), 5);
    EXPECT_EQ(std::string(buf, 5), std::string(5, '\0'));
    ::close(fd);
}

// prepare sets up the storage path and returns false when this machine cannot do so. usable is
// whether create should accept the result.
struct StorageCase {
    const char* name;
    // False when this machine cannot set the case up.
    std::function<bool(const fs::path& storage)> prepare;
    bool usable;
};
void PrintTo(const StorageCase& c, std::ostream* os) { *os << c.name; }

class Storage : public ::testing::TestWithParam<StorageCase> {};

// Creates W, lets the case prepare the storage path, and expects create to succeed exactly when
// the case is usable.
TEST_P(Storage, IsUsedOnlyWhenItIsADirectoryOfOursAndNotALink) {
    test::TempDir tmp;
    fs::create_directory(tmp / "w");
    fs::path storage = tmp / "storage";
    if (!GetParam().prepare(storage)) GTEST_SKIP() << "needs root to give a directory away";
    auto made = SeccompCowBranch::create(tmp / "w", storage);
    ASSERT_EQ(made.has_value(), GetParam().usable)
        << (made ? made->branch_dir().native() : made.error().message());
    if (!made) return;
    struct stat st;
    // lstat, so that a link to a directory could not pass as the directory itself.
    ASSERT_EQ(::lstat(storage.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(fs::is_directory(made->upper()));
}

// A missing path or an existing own directory is accepted. A link to a directory, a plain file, or
// a directory given to another owner is refused. The last case can only be set up with the right
// to chown, and is skipped otherwise.
INSTANTIATE_TEST_SUITE_P(
    Cases, Storage,
    ::testing::Values(
        StorageCase{"Missing", [](const fs::path&) { return true; }, true},
        StorageCase{"AnExistingDirectory", [](const fs::path& s) { return fs::create_directory(s); }, true},
        StorageCase{"ALinkToADirectory",
                    [](const fs::path& s) {
                        fs::create_directory(s.parent_path() / "real");
                        fs::create_directory_symlink(s.parent_path() / "real", s);
                        return true;
                    },
                    false},
        StorageCase{"AFile", [](const fs::path& s) { test::write_file(s, ""); return true; }, false},
        StorageCase{"AnotherUsersDirectory",
                    [](const fs::path& s) {
                        fs::create_directory(s);
                        return ::chown(s.c_str(), 12345, 12345) == 0;
                    },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// When the base path does not exist, create makes it with mode 0700.
TEST(StorageMode, AMissingBaseIsCreatedPrivate) {
    test::TempDir tmp;
    fs::create_directory(tmp / "w");
    auto made = SeccompCowBranch::create(tmp / "w", tmp / "base");
    ASSERT_TRUE(made.has_value());
    struct stat st;
    ASSERT_EQ(::stat((tmp / "base").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// With the third argument true, the base is removed by the abort of the last branch that uses it.
// Without that argument, the base stays after abort, but empty.
TEST(StorageMode, ABaseOfOurOwnGoesWithItsLastBranch) {
    test::TempDir tmp;
    fs::create_directory(tmp / "w");
    const fs::path base = tmp / "base";
    auto first = SeccompCowBranch::create(tmp / "w", base, true);
    auto second = SeccompCowBranch::create(tmp / "w", base, true);
    ASSERT_TRUE(first.has_value() && second.has_value());
    first->abort();
    EXPECT_TRUE(fs::exists(base));
    second->abort();
    EXPECT_FALSE(fs::exists(base));
    // The caller's own storage stays.
    auto named = SeccompCowBranch::create(tmp / "w", base);
    ASSERT_TRUE(named.has_value());
    named->abort();
    // named's abort removed its own branch but kept the base.
    EXPECT_TRUE(fs::is_empty(base));
}

// A missing W makes create fail with a message that starts with the quoted path, and no storage
// directory may appear.
TEST(LayerCreation, FailsForAMissingWorkingDirectory) {
    test::TempDir tmp;
    auto made = SeccompCowBranch::create(tmp / "none", tmp / "storage");
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().message().starts_with("branch operation failed: workdir " +
                                                   text::quoted((tmp / "none").native())))
        << made.error().message();
    EXPECT_FALSE(fs::exists(tmp / "storage"));
}

}  // namespace
}  // namespace vestrion

/*
 * Runs code in forked children and captures what they produce, manages scratch directories, and
 * snapshots file trees for comparison. drain polls two pipes together, so a writer filling one
 * pipe is not blocked while the other is read. run_forked and PausedProcess each fork, synchronise
 * with the child over a close-on-exec pipe, and reap it with waitpid retried on EINTR. tree_state
 * renders one sorted line per entry, so two snapshots compare as plain strings.
 */
#include "tests/support.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>
#include <stdexcept>

namespace vestrion::test {

bool drain(int out_fd, int err_fd, std::string& out, std::string& err, int guard_seconds) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    // Counts pipes not yet at end of file; the loop ends when both are.
    int open = 2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guard_seconds);
    while (open > 0) {
        // With no guard, -1 makes poll wait without limit.
        int wait_ms = -1;
        if (guard_seconds > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The deadline has passed, so this returns while pipes may still be open.
            if (left.count() <= 0) return false;
            wait_ms = static_cast<int>(left.count());
        }
        if (::poll(fds, 2, wait_ms) < 0) {
            if (errno == EINTR) continue;
            // A poll failure other than EINTR ends the loop, and drain still returns true.
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A retired slot has fd -1, which poll skips; hangup also sets revents, so the read
            // below sees 0.
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

TempDir::TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "vestrion-test-XXXXXX").native();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ignored);
}

ChildReport run_forked(const std::function<std::string()>& fn) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        // The child writes fn's result across short writes and stops on any failure.
        std::string text = fn();
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent closed its write end, so read returns 0 once the child exits; without that close
    // the loop would never end.
    ChildReport report{{}, 0};
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) report.text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Reaping after reading keeps a child with a large result from blocking on a full pipe.
    while (::waitpid(pid, &report.wait_status, 0) < 0 && errno == EINTR) {
    }
    return report;
}

PausedProcess::PausedProcess() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The child signals it is running, then sleeps until killed.
        char byte = 1;
        (void)::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    // Blocking on the byte means pid_ names a live process before the constructor returns.
    char byte = 0;
    // Once it has written, it runs code of its own: its memory is its own copy.
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
}

// SIGKILL cannot be caught, so pause ends; waitpid then reaps the child so it does not stay a
// zombie.
PausedProcess::~PausedProcess() {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

std::string errno_name(int error) {
    const char* name = ::strerrorname_np(error);
    // Unknown numbers have no name, e.g. 9999 gives "E?9999".
    return name ? name : "E?" + std::to_string(error);
}

// Reads errno, so it must be called right after the call that returned ret; -1 with ENOENT gives
// "ENOENT".
std::string outcome(int ret) { return ret >= 0 ? "ok" : errno_name(errno); }

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string read_proc_file(const std::string& path) {
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return content;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) content.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // A read that failed (not EINTR) drops any partial content.
    return n < 0 ? std::string() : content;
}

std::string tree_state(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st;
        ::lstat(it->path().c_str(), &st);
        std::ostringstream line;
        // The mode prints in octal, so a 0644 regular file shows 100644.
        line << fs::relative(it->path(), root).native() << " " << std::oct << st.st_mode
             << std::dec << " " << st.st_uid << ":" << st.st_gid << " " << st.st_size << " "
             << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
        if (S_ISREG(st.st_mode)) line << " [" << read_file(it->path()) << "]";
        if (S_ISLNK(st.st_mode)) line << " -> " << fs::read_symlink(it->path()).native();
        lines.push_back(line.str());
    }
    // Sorting removes the iterator's unspecified order.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace vestrion::test

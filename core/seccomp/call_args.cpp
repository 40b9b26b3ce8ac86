/*
 * Copies a notified call's arguments out of the child's memory through a `ChildReader`, turning
 * short or unreadable reads into the errors the kernel would give. `read_times` builds on
 * `read_exact`, so a partly readable time pair fails whole with EFAULT.
 */
#include "core/seccomp/call_args.hpp"

#include <sys/syscall.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vestrion::seccomp::notif {

Errno<std::vector<std::uint8_t>> read_exact(const ChildReader& read, std::uint64_t address,
                                            std::size_t length) {
    // A zero length never calls the reader, so any address, null included, is accepted with no
    // bytes.
    if (length == 0) return std::vector<std::uint8_t>{};
    auto bytes = read(address, length);
    if (!bytes || bytes->size() < length) return std::unexpected(EFAULT);
    return std::move(*bytes);
}

Errno<std::string> read_xattr_name(const ChildReader& read, std::uint64_t address) {
    if (address == 0) return std::unexpected(EFAULT);
    // One byte beyond the maximum leaves room for the terminator: 256 bytes with no NUL means a
    // name over 255 (ERANGE), while a shorter read with no NUL is EFAULT.
    auto bytes = read(address, kXattrNameMax + 1);
    if (!bytes || bytes->empty()) return std::unexpected(EFAULT);
    auto end = std::find(bytes->begin(), bytes->end(), 0);
    if (end == bytes->end())
        return std::unexpected(bytes->size() > kXattrNameMax ? ERANGE : EFAULT);
    if (end == bytes->begin()) return std::unexpected(ERANGE);
    return std::string(bytes->begin(), end);
}

Errno<std::optional<std::array<timespec, 2>>> read_times(const ChildReader& read, int nr,
                                                         std::uint64_t address) {
    if (address == 0) return std::nullopt;
    std::array<timespec, 2> times{};
    if (nr == SYS_utime) {
        auto bytes = read_exact(read, address, 2 * sizeof(long));
        if (!bytes) return std::unexpected(bytes.error());
        long t[2];
        std::memcpy(t, bytes->data(), sizeof t);
        times = {timespec{t[0], 0}, timespec{t[1], 0}};
    } else if (nr == SYS_utimes || nr == SYS_futimesat) {
        auto bytes = read_exact(read, address, 2 * sizeof(timeval));
        if (!bytes) return std::unexpected(bytes.error());
        timeval t[2];
        std::memcpy(t, bytes->data(), sizeof t);
        for (int i = 0; i < 2; ++i) {
            // Microseconds must lie in [0, 999999]: 1000000 gives EINVAL.
            if (t[i].tv_usec < 0 || t[i].tv_usec >= 1000000) return std::unexpected(EINVAL);
            // For example, 250 microseconds become 250000 nanoseconds.
            times[i] = timespec{t[i].tv_sec, t[i].tv_usec * 1000};
        }
    } else {
        // Two timespecs are copied as given; UTIME_NOW and UTIME_OMIT markers pass unchecked.
        auto bytes = read_exact(read, address, sizeof times);
        if (!bytes) return std::unexpected(bytes.error());
        std::memcpy(times.data(), bytes->data(), sizeof times);
    }
    return times;
}

}  // namespace vestrion::seccomp::notif

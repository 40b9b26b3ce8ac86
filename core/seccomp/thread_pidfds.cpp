/*
 * Keeps one pidfd per thread number in a mutex-guarded map, lending kept descriptors and opening
 * new ones when none is kept or a reopen is asked.
 */
#include "core/seccomp/thread_pidfds.hpp"

#include <cerrno>

#include "core/sys/structs.hpp"
#include "core/sys/syscall.hpp"

namespace vestrion::seccomp::notif {

namespace sc = sys::syscall;

SysResult<ThreadPidfds::Pidfd> ThreadPidfds::get(std::uint32_t tid, bool reopen) {
    std::lock_guard lock(mutex_);
    if (auto it = kept_.find(tid); it != kept_.end()) {
        if (!reopen) return Pidfd{it->second.get(), false};
        kept_.erase(it);
    }
    auto pidfd = sc::pidfd_open(static_cast<std::int32_t>(tid), sys::PIDFD_THREAD);
    if (!pidfd) return std::unexpected(pidfd.error());
    if (kept_.size() >= kKept) {
        std::erase_if(kept_, [](const auto& entry) {
            // Signal 0 delivers nothing: ESRCH marks an ended thread, whose entry goes first;
            // otherwise the lowest thread number goes.
            return sc::raw(sys::NR_PIDFD_SEND_SIGNAL, entry.second.get(), 0, 0, 0) == -ESRCH;
        });
        if (kept_.size() >= kKept) kept_.erase(kept_.begin());
    }
    return Pidfd{kept_.emplace(tid, std::move(*pidfd)).first->second.get(), true};
}

}  // namespace vestrion::seccomp::notif

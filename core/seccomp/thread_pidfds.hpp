// Pidfds of the sandbox's threads, kept between their calls: opening one costs several times the
// call it serves. A pidfd names the thread it was opened for and never one that reuses its
// number: once that thread has ended, every call through it fails with ESRCH, and it is opened
// again. One opened by number names the notifying thread only when the notification is still
// pending afterwards, which the user checks before acting.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "core/error.hpp"
#include "core/sys/fd.hpp"

namespace vestrion::seccomp::notif {

class ThreadPidfds {
  public:
    // Each kept pidfd is a descriptor of the caller's: a command that runs many threads must
    // not fill the caller's table. Beyond this many, those whose thread has ended go first,
    // then any one.
    static constexpr std::size_t kKept = 16;

    struct Pidfd {
        int fd;       // borrowed until the next call
        bool opened;  // now, by number
    };
    // A pidfd of thread `tid`: the kept one, or one opened now when there is none or `reopen`
    // is set (the kept one's thread has ended).
    SysResult<Pidfd> get(std::uint32_t tid, bool reopen = false);

  private:
    std::mutex mutex_;
    std::map<std::uint32_t, UniqueFd> kept_;
};

}  // namespace vestrion::seccomp::notif

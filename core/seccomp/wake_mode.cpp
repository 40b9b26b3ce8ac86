#include "core/seccomp/wake_mode.hpp"

#include <algorithm>
#include <utility>

namespace vestrion::seccomp::notif {

WakeMode::WakeMode(Switch set) : switch_(std::move(set)) {
    available_ = switch_ && switch_(true);
    on_ = kernel_on_ = available_;
}

void WakeMode::set(bool on) {
    if (!available_ || on == on_) return;
    if (on == kernel_on_ || switch_(on)) {
        on_ = kernel_on_ = on;
    } else if (on) {
        available_ = false;
    }
    sends_ = 0;
    stalled_ = {};
}

void WakeMode::sending(bool others_waiting) {
    if (!available_ || !on_ || kernel_on_ == !others_waiting) return;
    if (switch_(!others_waiting)) {
        kernel_on_ = !others_waiting;
    } else if (!others_waiting) {
        available_ = on_ = false;
    }
}

bool WakeMode::others_may_wait(std::uint32_t caller) {
    if (caller != last_caller_) {
        last_caller_ = caller;
        lone_calls_ = 0;
    }
    if (lone_calls_ < kLoneCalls) ++lone_calls_;
    return lone_calls_ < kLoneCalls;
}

void WakeMode::sent(std::chrono::nanoseconds took) {
    if (!available_) return;
    // An answer that woke its thread where it ran cannot have stalled us by this mode.
    if (on_ && !kernel_on_) return;
    ++sends_;
    if (!on_) {
        if (sends_ >= off_for_ * kWindow) set(true);
        return;
    }
    if (took >= kStall) stalled_ += took;
    if (stalled_ > kStallBudget) {
        // The woken threads run on in the supervisor's place: off for a while, longer each time.
        off_for_ = pause_;
        pause_ = std::min(pause_ * 2, kLongestPause);
        set(false);
        return;
    }
    if (sends_ >= kWindow) {
        // A whole window within the budget: the mode pays here.
        pause_ = kFirstPause;
        sends_ = 0;
        stalled_ = {};
    }
}

}  // namespace vestrion::seccomp::notif

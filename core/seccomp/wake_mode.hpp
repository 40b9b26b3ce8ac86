// Whether answers wake the calling thread on the supervisor's CPU.
//
// Waking it there saves a cross-CPU wake-up (on a virtual machine, an exit to the host) when the
// thread makes its next routed call at once, as a loop of routed calls does: the round trip then
// costs a third less. But the woken thread takes the supervisor's CPU until it blocks again, and
// a thread that computes after its answer (a compiler after its last open) holds the supervisor
// off that CPU for milliseconds while the other processes of the sandbox wait for their answers.
// So the supervisor watches how long its answers take to send: a send that outlasts a routed
// round trip by far means the woken thread ran on in its place. While such stalls cost more
// than the mode can save, answers wake threads where they ran; the mode is tried again after a
// pause that doubles each time it fails again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vestrion::seccomp::notif {

class WakeMode {
  public:
    // Switches the listener's mode: true asks for the wake-up on the supervisor's CPU. False
    // when the kernel refuses it (no such flag), after which the mode stays off.
    using Switch = std::function<bool(bool on)>;

    // Sends counted per verdict.
    static constexpr std::uint32_t kWindow = 256;
    // A send at least this long stalled the supervisor: a round trip takes tens of µs.
    static constexpr std::chrono::microseconds kStall{100};
    // Stalls worth more than this per window outweigh what the mode saves (about 10 µs a send).
    static constexpr std::chrono::microseconds kStallBudget{1000};
    // Windows of sends without the mode before it is tried again: the first pause, the longest.
    static constexpr std::uint32_t kFirstPause = 4;
    static constexpr std::uint32_t kLongestPause = 256;

    // Starts with the mode on, if the kernel has it.
    explicit WakeMode(Switch set);

    bool on() const { return on_; }
    // Before an answer is sent while the mode is on: whether other calls already wait for the
    // supervisor. They would wait behind a woken thread that takes over its CPU, and the thread
    // would be moved away from the CPU it ran on; so this answer wakes it where it ran. The
    // next answer sent with nothing waiting wakes its thread here again.
    void sending(bool others_waiting);
    // How long the last answer took to send.
    void sent(std::chrono::nanoseconds took);
    // Whether others may wait for the supervisor as it answers this caller's call, so that
    // the listener is worth asking. A thread blocks in its call until answered: while one
    // thread alone has made the last kLoneCalls calls, no other is likely to wait, and the
    // answer goes out without a system call to ask. A call from another thread asks again.
    bool others_may_wait(std::uint32_t caller);
    static constexpr std::uint32_t kLoneCalls = 16;

  private:
    void set(bool on);

    Switch switch_;
    bool available_ = false;
    bool on_ = false;
    bool kernel_on_ = false;  // the listener's mode now: off for an answer while others waited
    std::uint32_t sends_ = 0;            // in this window (on), or since the mode went off
    std::chrono::nanoseconds stalled_{};  // in this window
    std::uint32_t pause_ = kFirstPause;  // windows to stay off after the next failure
    std::uint32_t off_for_ = 0;          // windows to stay off now
    std::uint32_t last_caller_ = 0;
    std::uint32_t lone_calls_ = 0;       // calls in a row from last_caller_
};

}  // namespace vestrion::seccomp::notif

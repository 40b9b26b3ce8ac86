// The agent's own side: what the supervisor and the agent say to each other, and the loop that
// serves the supervisor's requests. Built into the library (an agent that is a fork of the child)
// and into the agent program that the child otherwise executes from an in-memory file (agent/):
// raw system calls only, no allocation, nothing of the C or C++ runtime.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vestrion::agent {

// The most the agent takes per call: the payload, the destination and the control data.
inline constexpr std::size_t MAX_PAYLOAD = 1 << 20;
inline constexpr std::size_t MAX_NAME = 128;
inline constexpr std::size_t MAX_CONTROL = 4096;
// The kernel passes at most this many descriptors in one message.
inline constexpr std::size_t MAX_RIGHTS = 253;

// Where a call goes (see Destination in core/agent.hpp).
enum class DestinationKind : std::uint8_t { None, Address, PathFromDir, PathInRoot, File };

// One request: this header with the socket (and the base directory of a path) attached, then
// the destination, the control data and the payload; then, when `rights` is not 0, one byte
// carrying those descriptors. The reply is one i64: the result, or a negated error number.
enum Op : std::uint32_t { OP_CONNECT = 1, OP_SEND = 2, OP_BIND = 3 };

struct Request {
    std::uint32_t op;
    std::int32_t flags;
    std::uint32_t dest_kind;  // DestinationKind
    std::uint32_t dest_len;
    std::uint32_t control_len;
    std::uint32_t rights;
    std::uint64_t payload_len;
};

// Puts the agent's descriptors (`rights`, `count` of them) and its pid where the supervisor
// left indexes and the child's pid in control data of `len` bytes; false for malformed data or
// an index past `count`. Allocates nothing: the agent calls it.
bool fix_control(std::uint8_t* control, std::size_t len, const int* rights, std::size_t count,
                 int pid) noexcept;

// The first message on the channel, once the agent runs and the command can no longer read its
// memory: its pid (an i32) with a pidfd of itself attached, so that the supervisor holds the very
// process whoever made it. A launcher that could start no agent sends its negated error number
// alone. false when the message could not be sent.
bool announce(int channel) noexcept;
void report_failure(int channel, int error) noexcept;

// Serves requests on `channel` until the supervisor's end closes, a request is malformed or the
// process `leader` (a pidfd: the sandbox's first process) ends; then ends the process. The
// sandbox ends with its leader: ending at once spares its teardown the wait for our death.
[[noreturn]] void serve(int channel, int leader) noexcept;

}  // namespace vestrion::agent

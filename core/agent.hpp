// The sandbox's agent: a process inside the child's confinement that makes calls for the
// supervisor.
//
// The supervisor acts with the caller's rights, outside the child's Landlock domain and with
// capabilities the child has dropped. A call it makes on the child's behalf (a connect, a send,
// a bind) goes to the agent instead, which makes it with exactly the child's rights: the child
// starts the agent after every restriction but its seccomp filter, so the agent shares the child's
// namespaces, ids, capabilities and Landlock domain (TCP ports, the abstract-socket scope), and
// its calls are not routed back to the supervisor. A thread of the supervisor that restricted
// itself would get a domain of its own, whose scope refuses the sandbox's own abstract names.
//
// The command may share the agent's ids but can neither read its memory nor take its
// descriptors: the agent is non-dumpable before the command exists, in an address space of its
// own whose user namespace gives the command no capability. The child makes it one of two ways:
// - It executes the agent program (core/agent_program.cpp) that the library carries in a sealed
//   in-memory file that only exec can use: a process that executes a file it cannot read is
//   made non-dumpable by the exec itself. The launcher shares the child's memory until that
//   exec, on a stack of its own, while the child goes on to its filter; nothing of the caller's
//   memory is copied, and the agent holds none of it. This is the way unless the command keeps
//   capabilities in a user namespace of its own (`privileged`): there the program's address
//   space would belong to that namespace, and the command could read it.
// - Otherwise it forks, and the agent makes itself non-dumpable at once; its copy of the
//   caller's memory keeps the user namespace it was copied from, the caller's, where the
//   command holds no capability.
// Either way the agent announces itself to the supervisor once it is safe and has left the
// child's memory, and the supervisor lets the child go on towards the command only then. The
// agent is the caller's child (CLONE_PARENT), so the command cannot wait for it; the sandbox
// reaps it, and it ends by itself when the sandbox's first process ends. The child's side runs
// raw system calls only and allocates nothing, as the child may be running on the caller's
// memory.
#pragma once

#include <cstdint>
#include <span>

#include "core/agent_loop.hpp"
#include "core/error.hpp"
#include "core/sys/fd.hpp"

namespace vestrion::agent {

// --- In the child of a spawn, between its restrictions and its filter. ---

// Where the launcher of an executed agent runs, and what it reads: it shares the child's memory
// until the program replaces it, beside the child, which does not wait for it. The child keeps
// this in a frame that lives until its own exec, which comes only after the supervisor has heard
// from the agent (Agent::await_ready), so nothing here is reused while the launcher may run.
struct LaunchArea {
    alignas(16) char stack[16384];
    int channel = -1;
    int leader = -1;  // a pidfd of the child
    int program = -1;
    int parent = 0;
};

// Starts the agent by exec of `program` (program_file()), or by a fork where there is none (-1),
// and puts the supervisor's end of the channel (close-on-exec) in `channel`: 0, or the error
// number of the failed call. The agent announces itself on the channel (announce()); an exec that
// fails there is made up for by a fork of the launcher.
int start(int& channel, int program, LaunchArea& area) noexcept;

// --- In the parent, before the child starts. ---

// A sealed in-memory copy of the agent program, close-on-exec, for one spawn; none when it
// cannot be made (the agent is forked then).
UniqueFd program_file();

// --- In the supervisor. ---

// Where a call goes: an address as the child gave it, or a Unix path name that the agent opens
// from `base` (the child's working directory, or its root for an absolute path) and reaches as
// /proc/self/fd/N, so that the name resolves as the child would resolve it, with its rights; or
// a Unix socket file the supervisor has found and judged already (`base`, an O_PATH descriptor),
// reached the same way, so that what is reached is the very file judged.
struct Destination {
    using Kind = DestinationKind;
    Kind kind = Kind::None;
    std::span<const std::uint8_t> bytes;  // the address, or the path without its NUL
    int base = -1;
};

struct Message {
    Destination to;
    std::span<const std::uint8_t> payload;
    // Control data as the agent sends it, except that an SCM_RIGHTS entry holds indexes into
    // `rights` and the agent puts its own pid into SCM_CREDENTIALS.
    std::span<const std::uint8_t> control;
    std::span<const int> rights;
    int flags = 0;
};

class Agent {
  public:
    // `stop_fd` (borrowed) becomes readable when the sandbox stops: a call still blocked then is
    // woken by shutting its socket down.
    Agent(UniqueFd channel, int stop_fd) noexcept;
    // Ends the agent and reaps it.
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Waits for the agent's announcement, which it makes once it has left the child's memory and
    // made itself safe from the command (non-dumpable), and takes its pidfd from it: the child
    // must not be let go towards the command's exec before. An error when the agent could not
    // start or ended first.
    SysResult<void> await_ready();

    // The call's result (0 for connect, the count sent) or its error. `socket` is the
    // supervisor's duplicate of the child's socket. An agent that is gone gives ENOSYS.
    SysResult<std::int64_t> connect(int socket, const Destination& to);
    // A Unix path is bound from the directory that holds its last name.
    SysResult<std::int64_t> bind(int socket, const Destination& to);
    SysResult<std::int64_t> send(int socket, const Message& message);

    // The agent's process, for a signal to it alone.
    int pidfd() const noexcept { return pidfd_.get(); }
    // Its process id in our namespace; 0 when unknown. The command's views of the sandbox's
    // processes leave it out: it is the sandbox's, not the command's.
    int pid() const noexcept { return pid_; }

  private:
    SysResult<std::int64_t> call(std::uint32_t op, int socket, const Message& message);
    bool await_reply(int socket, std::int64_t& reply);

    UniqueFd channel_;
    UniqueFd pidfd_;
    int pid_ = 0;
    int stop_fd_;
    bool broken_ = false;  // a failed exchange leaves the stream out of step
};

}  // namespace vestrion::agent

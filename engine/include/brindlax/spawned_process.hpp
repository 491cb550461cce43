#pragma once

// A program started in a process of its own, held by a pidfd made with it (clone with
// CLONE_PIDFD): its exit can be watched, and it can be signalled, whoever reaps it. A process
// that ignores SIGCHLD has the kernel reap its children at once, and another thread may wait for
// any child (os.wait()): a pidfd opened after the start could miss the process, and its id could
// name another process by then. So it is signalled through its pidfd only, and its wait status,
// which such a reaper takes away, is a bonus; what it did must come from what it wrote. As with
// posix_spawn, the new process shares the starting thread's memory until it executes the program
// (that thread waits meanwhile): nothing of the host is copied, and none of the locks a fork
// takes are taken.

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace brindlax {

struct SpawnSetup {
    std::string program;       // a path; with search_path, a bare name is looked up on PATH
    bool search_path = false;  // PATH as this process has it ("/bin:/usr/bin" when unset)
    std::vector<std::string> arguments;  // argv, argv[0] included
    // The environment; nothing: this process's.
    std::optional<std::vector<std::string>> environment;
    // The descriptors that become standard input, output and error; -1 opens /dev/null.
    std::array<int, 3> standard_streams = {-1, -1, -1};
    bool close_other_descriptors = false;  // else those without close-on-exec stay open
    std::string working_directory;         // empty: this process's
    // Signals set back to their default action although this process ignores them (an ignored
    // signal stays ignored across exec). Caught signals always are; none is blocked.
    std::vector<int> default_signals;
};

struct SpawnedProcess {
    pid_t pid = -1;       // leads a process group of its own; may name another once reaped
    int exit_watch = -1;  // its pidfd (close-on-exec): readable once the process has exited
};

// Starts the program; the caller owns the process (reap it) and its pidfd (close it). Throws
// std::system_error with the reason the program could not be started (ENOENT, EACCES, ...), or
// std::invalid_argument for an argument or environment entry holding a NUL byte.
SpawnedProcess spawn_process(const SpawnSetup& setup);

// Sends `signal` to the process unless it has been reaped.
void signal_spawned(int exit_watch, int signal);

// Whether the process has not been reaped yet: until then its id, and its group's, still name
// it.
bool unreaped(int exit_watch);

// How the process ended, leaving it unreaped; nothing while it runs, or once another has reaped
// it.
std::optional<siginfo_t> ending_of_spawned(int exit_watch);

// Waits for the process to exit and reaps it. Returns how it ended, or nothing when another
// reaped it first.
std::optional<siginfo_t> reap_spawned(int exit_watch);

}  // namespace brindlax

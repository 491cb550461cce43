#pragma once

// A program started from an argument list, never through a shell, with its standard input,
// output and error on pipes.
//
// The program leads a process group of its own, so that ending it also ends what it started
// (a launcher and the server it runs, say) and a Ctrl-C meant for the host does not reach it
// first. Signals the host ignores are back to their defaults in the program. The process is held
// by a pidfd made with it (spawned_process.hpp), so a host that ignores SIGCHLD, or another thread
// that reaps any child, cannot make signals reach another process: the group is signalled by its
// id only while its leader is unreaped.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brindlax::mcp {

class ChildProcess {
  public:
    // Starts argv[0], looked up on PATH, with the host's environment and working directory.
    // Throws std::invalid_argument for an empty argv or an argument holding a NUL byte, and
    // MCPError when the program cannot be started.
    explicit ChildProcess(const std::vector<std::string>& argv);
    // Ends the process group as end() does, unless end() already has.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    const std::string& program() const { return program_; }

    // The host's ends of the pipes. Each is handed out once: the caller owns and closes it; -1
    // once taken.
    int take_input();
    int take_output();
    int take_errors();
    // A new descriptor, owned by the caller, that becomes readable once the process has exited.
    int watch_exit() const;

    // How the process ended ("exited with status 1", "was killed by signal 9"), or nothing
    // while it runs. Leaves it unreaped.
    std::optional<std::string> exit_description() const;

    // Asks the process group to terminate, waits up to `grace` for the process to exit, kills
    // what is left of the group and reaps the process. Later calls do nothing.
    void end(std::chrono::milliseconds grace);

  private:
    void signal_group(int signal) const;

    std::string program_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    int exit_watch_ = -1;  // a pidfd
    bool reaped_ = false;
};

}  // namespace brindlax::mcp

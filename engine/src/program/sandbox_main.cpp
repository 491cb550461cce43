// brindlax_program_sandbox: the process a compile runs a program's script in, started afresh for
// each compile (sandbox_process.cpp). Its one argument is the id of the process that starts it;
// it reads the request from its standard input and writes the answer to its standard output
// (sandbox_exchange.hpp). It holds nothing else: no other descriptor, no environment.
// Exit status 0: it answered; 1: it could not (or its parent was gone); 2: the request was not one.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "sandbox_exchange.hpp"

namespace {

using brindlax::program::detail::answer_to;
using brindlax::program::detail::read_request;
using brindlax::program::detail::write_all;

// Dies with the process that started it. That process may have died before the signal was set,
// and then this one belongs to another: it runs nothing.
bool dies_with(std::string_view parent_text) {
    pid_t parent = 0;
    const auto [end, error] =
        std::from_chars(parent_text.data(), parent_text.data() + parent_text.size(), parent);
    if (error != std::errc() || end != parent_text.data() + parent_text.size()) return false;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
    return ::getppid() == parent;
}

bool read_all(int fd, std::string& text) {
    char buffer[64 * 1024];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

int run(int argc, char** argv) {
    if (argc != 2 || !dies_with(argv[1])) return 1;
    std::string text;
    if (!read_all(STDIN_FILENO, text)) return 1;
    const auto request = read_request(text);
    if (!request) return 2;
    text.clear();
    text.shrink_to_fit();
    return write_all(STDOUT_FILENO, answer_to(*request)) ? 0 : 1;
}

}  // namespace

// What escapes (QuickJS without memory for a runtime) ends the process without an answer, which
// the parent reports.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (...) {
        return 1;
    }
}

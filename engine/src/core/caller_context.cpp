/*
 * Keeps one CallerContext per thread. A CallerContextScope installs a non-empty context for its
 * lifetime, and its destructor puts back the one it replaced.
 */
#include "brindlax/caller_context.hpp"

#include <utility>

namespace brindlax {
namespace {

CallerContext& current() noexcept {
    thread_local CallerContext context;
    return context;
}

}  // namespace

const CallerContext& current_caller_context() noexcept { return current(); }

CallerContextScope::CallerContextScope(CallerContext context) noexcept {
    // An empty context changes nothing, and entered_ stays false so that the destructor restores
    // nothing.
    if (!context) return;
    previous_ = std::exchange(current(), std::move(context));
    entered_ = true;
}

CallerContextScope::~CallerContextScope() {
    if (entered_) current() = std::move(previous_);
}

}  // namespace brindlax

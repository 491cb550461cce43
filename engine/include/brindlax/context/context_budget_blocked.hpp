#pragma once

#include <stdexcept>

namespace brindlax {

// A provider turn whose required context does not fit its input token budget: it is refused
// before anything is sent.
class ContextBudgetBlocked : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace brindlax

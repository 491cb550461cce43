#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace brindlax::a2a {

// An error the agent answered a JSON-RPC call with: its code (-32001 task not found, -32601
// method not found, ...) and a message that names the call and the agent's text.
class A2ARpcError : public std::runtime_error {
  public:
    A2ARpcError(std::int32_t code, const std::string& message)
        : std::runtime_error(message), code_(code) {}

    std::int32_t code() const noexcept { return code_; }

  private:
    std::int32_t code_;
};

}  // namespace brindlax::a2a

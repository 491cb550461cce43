#pragma once

#include <exception>
#include <string>

namespace brindlax {

// The what() of a stored exception, for messages, events and receipts.
std::string exception_text(const std::exception_ptr& error);

}  // namespace brindlax

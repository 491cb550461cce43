/*
 * Turns a stored exception into text by rethrowing it. A std::exception gives its what() text,
 * while anything else, or a null pointer, gives a fixed phrase.
 */
#include "brindlax/exception_text.hpp"

#include <stdexcept>

namespace brindlax {

std::string exception_text(const std::exception_ptr& error) {
    if (!error) return "no cause recorded";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return thrown.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

}  // namespace brindlax

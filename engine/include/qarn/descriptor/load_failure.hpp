#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

namespace qarn::descriptor {

// Why a configuration document (a descriptor, a descriptor policy or a runtime policy) was
// refused. Texts never quote header values or other secrets from the document.
struct LoadFailure {
    std::string code;          // stable kind of failure, e.g. "invalid_header"
    std::string location;      // where: document name and member path, e.g. "descriptor/base_url"
    std::int64_t offset = -1;  // byte offset in the document text, or -1 when not tied to one
    std::string message;       // what is wrong and how to fix it
};

// What every configuration loader returns: the loaded value or why it was refused.
template <typename T>
using Loaded = std::variant<T, LoadFailure>;

// Thrown while a document is read; the loaders catch it and return its failure.
class LoadError : public std::invalid_argument {
  public:
    explicit LoadError(LoadFailure failure)
        : std::invalid_argument(failure.code + ": " + failure.message),
          failure_(std::move(failure)) {}

    const LoadFailure& failure() const { return failure_; }

  private:
    LoadFailure failure_;
};

// Runs a reading step and turns a LoadError into the loader's failure value.
template <typename Read>
auto load_or_failure(Read&& read) -> Loaded<decltype(read())> {
    try {
        return read();
    } catch (const LoadError& error) {
        return error.failure();
    }
}

}  // namespace qarn::descriptor

#pragma once

// Counts what a stream decoder keeps of the wire besides the parts it opens: the members it
// merges into an envelope or a rebuilt wire message, the entries it adds to a list, the items
// it tracks that open no part. The reply reader bounds these with the reply they belong to: a
// real reply keeps a handful, but a stream of ever fresh names or indices would grow them for as
// long as it runs. What runs on from a delta is counted as the part's bytes, not here.

#include <cstdint>
#include <string>

#include "qarn/json.hpp"

namespace brindlax::llm {

class KeptWire {
  public:
    std::uint64_t bytes() const { return bytes_; }

    // Sets `object[name]` to `value`, counting the name and the value in place of what they
    // replace: a member each event replaces counts once, at its latest size.
    void set(qarn::json::Value& object, const std::string& name, qarn::json::Value value);
    // Adds `value` to the end of `array`.
    void push(qarn::json::Value& array, qarn::json::Value value);
    // Counts `value`, which the decoder keeps in a form of its own (an item by its index).
    void count(const qarn::json::Value& value);

  private:
    std::uint64_t bytes_ = 0;
};

}  // namespace brindlax::llm

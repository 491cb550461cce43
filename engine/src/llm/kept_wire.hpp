#pragma once

// Counts what a stream decoder keeps of the wire besides its parts' bytes: the members it merges
// into an envelope or a rebuilt wire message, the entries it adds to a list, the items it tracks
// that open no part, and the copy of an event's member it keeps beside the part that member
// opened or closed. The reply reader bounds these with the reply they belong to: a real reply
// keeps a handful, but a stream of ever fresh names, indices or parts would grow them for as long
// as it runs. What a part takes as its bytes is counted as the part's, not here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "qarn/json.hpp"

namespace brindlax::llm {

// A JSON object a decoder keeps members in, with each member's place and counted size beside it
// by name: an ordered JSON object finds a name by scanning its members, which would make a stream
// of ever fresh names cost time quadratic in its length.
class KeptObject {
  public:
    KeptObject() = default;
    // Keeps the members of `object` (null stands for the empty object), counting none of them.
    // Throws MalformedReply for what is no object.
    explicit KeptObject(qarn::json::Value object);

    const qarn::json::Value& value() const { return object_; }
    bool contains(const std::string& name) const { return members_.contains(name); }
    // The member `name`, added as null when it is absent.
    qarn::json::Value& operator[](const std::string& name);

  private:
    friend class KeptWire;
    struct Member {
        std::size_t position = 0;  // in the object's members
        std::uint64_t counted = 0;
    };

    Member& member(const std::string& name);

    qarn::json::Value object_ = qarn::json::Value::object();
    std::unordered_map<std::string, Member> members_;
};

class KeptWire {
  public:
    std::uint64_t bytes() const { return bytes_; }

    // Sets `object[name]` to `value`, counting the name and the value in place of what they
    // replace: a member each event replaces counts once, at its latest size.
    void set(KeptObject& object, const std::string& name, qarn::json::Value value);
    // Makes `object` keep the members of `value`, counting each.
    void keep(KeptObject& object, qarn::json::Value value);
    // Adds `value` to the end of `array`.
    void push(qarn::json::Value& array, qarn::json::Value value);
    // Counts `value`, which the decoder keeps in a form of its own (an item by its index).
    void count(const qarn::json::Value& value);
    // Counts `value`, a copy of an event's member kept beside the part it opened or closed, less
    // the `part_bytes` that part took from it: those count as the part's.
    void count_beside_part(const qarn::json::Value& value, std::uint64_t part_bytes);

  private:
    std::uint64_t bytes_ = 0;
};

}  // namespace brindlax::llm

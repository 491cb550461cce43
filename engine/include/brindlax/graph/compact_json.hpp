#pragma once

// A JSON value written in one buffer: what a host language's binding makes straight from its own
// values, so that a value the engine only keeps and hands back never becomes a tree of JSON
// nodes. Reading it needs no parsing of text.
//
// Each value starts with a Tag byte. Integer, Unsigned and Float are followed by 8 bytes in the
// machine's byte order; a String (or AsciiString) by its byte count (8 bytes) and its UTF-8 bytes;
// an Array by its
// element count (4 bytes) and the elements; an Object by its member count (4 bytes) and each
// member's name (written as a String without its tag) and value. An object's members are in the
// byte order of their names, each name once, as in the engine's JSON, so the JSON made from it,
// and its text, are the same as for a value converted to JSON directly.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/json.hpp"

namespace brindlax::graph::compact {

enum class Tag : unsigned char {
    Null,
    False,
    True,
    Integer,
    Unsigned,
    Float,
    String,
    AsciiString,  // a String known to hold ASCII only, which a reader need not check
    Array,
    Object
};

// Where a value written at the top level ends in the Writer's buffer, and whether it holds a NaN
// or an infinite number.
struct ValueEnd {
    std::size_t end;
    bool holds_non_finite_number;
};

// Writes values one after another, each ended with end_value(), until take() (the Writer can
// then be reused). Containers are opened, filled with values (an object's with name, value, name,
// value...) and closed. An object's names come in byte order, each once (drop_last_member() makes
// room for a name given again).
class Writer {
  public:
    void null();
    void boolean(bool value);
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    void floating(double value);
    void string(std::string_view text, bool ascii = false);
    void open_array();
    void close_array();
    void open_object();
    // The next member's name; its value follows.
    void name(std::string_view text);
    // Removes the last member written in the object being filled, with its value, as if it had
    // never been written: a member of the same name replaces it.
    void drop_last_member();
    void close_object();
    // Writes an engine JSON value.
    void value(const json& value);

    // Ends the value written at the top level: the next one follows it in the same buffer.
    ValueEnd end_value();
    // The values written, leaving the writer empty.
    std::string take();

  private:
    struct Open {
        std::size_t count_at;  // where the container's count goes
        std::uint32_t count;   // values (or members) written in it so far
        // An object's last member: where it starts, and whether a NaN or an infinite number had
        // been written before it.
        std::size_t last_member;
        bool non_finite_before_last;
    };

    void tag(Tag tag);
    void put_size(std::uint64_t size);
    void open(Tag tag);
    void close();

    std::string buffer_;
    std::vector<Open> open_;
    bool non_finite_ = false;
};

// Reads values from a buffer the Writer wrote, front to back.
class Reader {
  public:
    explicit Reader(std::string_view buffer) : at_(buffer.data()) {}

    Tag tag() { return static_cast<Tag>(*at_++); }
    std::int64_t integer() { return fixed<std::int64_t>(); }
    std::uint64_t unsigned_integer() { return fixed<std::uint64_t>(); }
    double floating() { return fixed<double>(); }
    std::string_view string() {
        const auto size = static_cast<std::size_t>(fixed<std::uint64_t>());
        std::string_view text(at_, size);
        at_ += size;
        return text;
    }
    std::uint32_t count() { return fixed<std::uint32_t>(); }

  private:
    template <class Number>
    Number fixed() {
        Number number;
        std::memcpy(&number, at_, sizeof number);
        at_ += sizeof number;
        return number;
    }

    const char* at_;
};

// The engine JSON value of a buffer the Writer wrote.
json to_json(std::string_view buffer);

}  // namespace brindlax::graph::compact

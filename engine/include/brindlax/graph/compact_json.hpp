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

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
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

// Whether the name `left` comes before `right` in the byte order of their UTF-8, the order of an
// object's members. Most names differ in their first byte, which decides without a call to
// compare the rest.
inline bool name_before(std::string_view left, std::string_view right) {
    if (!left.empty() && !right.empty() && left.front() != right.front())
        return static_cast<unsigned char>(left.front()) < static_cast<unsigned char>(right.front());
    return left < right;
}

// A growing run of bytes, written in place: std::string's append is a call into the C++ library
// for every few bytes, where a tag, a size or a short text here is a plain store or one copy.
class ByteBuffer {
  public:
    // Room for `count` more bytes at the end, counted as written: the caller fills them.
    char* extend(std::size_t count) {
        if (capacity_ - size_ < count) grow(count);
        char* at = data_.get() + size_;
        size_ += count;
        return at;
    }
    void append(std::string_view bytes) {
        if (!bytes.empty()) std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
    }
    // Drops the bytes from `size` on.
    void truncate(std::size_t size) { size_ = size; }
    char* data() { return data_.get(); }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_.get(), size_}; }

  private:
    void grow(std::size_t count);

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Where a value written at the top level ends in the Writer's buffer, and whether it holds a NaN
// or an infinite number.
struct ValueEnd {
    std::size_t end;
    bool holds_non_finite_number;
};

// Writes values one after another, each ended with end_value(), until take() (the Writer can
// then be reused). Containers are opened, filled with values (an object's with name, value, name,
// value...) and closed. An object's members may come in any order: closing it puts them in the
// byte order of their names, the last of each name kept.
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
    // An object whose members come in the byte order of their names, each name once, as the
    // caller promises: nothing is kept to reorder them.
    void open_ordered_object();
    // The next member's name; its value follows.
    void name(std::string_view text);
    void close_object();
    // Writes an engine JSON value.
    void value(const json& value);

    // Ends the value written at the top level: the next one follows it in the same buffer.
    ValueEnd end_value();
    // The values written, leaving the writer empty.
    std::string take();

  private:
    struct Open {
        std::size_t count_at;      // where the container's count goes
        std::uint32_t count;       // values (or members) written in it so far
        std::size_t first_member;  // an object's first entry in member_starts_
        bool in_order;             // whether its names came in byte order so far, each once
        bool ordered_by_caller;    // opened with open_ordered_object()
    };
    // Where a member of an open object starts, and how many NaNs and infinities the value being
    // written held before it.
    struct MemberStart {
        std::size_t at;
        std::size_t non_finite_before;
    };
    // A member of an object being ordered: its name, where its bytes lie, and the NaNs and
    // infinities it holds.
    struct Member {
        std::string_view name;
        std::size_t begin;
        std::size_t end;
        std::size_t non_finite_numbers;
    };

    void tag(Tag tag);
    // Out of line, so that tag() stays small enough to inline everywhere.
    [[noreturn]] static void throw_container_too_large();
    template <class Number>
    void put_fixed(Number number);
    void put_text(std::string_view text);
    void open(Tag tag);
    void close();
    // Notes where a member of an object that may need ordering starts.
    void note_member(Open& object, std::string_view name);
    // Puts the members of the object opened last in name order, the last of each name kept.
    void order_members(Open& object);
    std::string_view name_at(std::size_t at) const;

    ByteBuffer buffer_;
    std::vector<Open> open_;
    std::vector<MemberStart> member_starts_;  // of the open objects
    std::vector<Member> members_;             // room for order_members()
    std::string ordered_bytes_;
    std::size_t non_finite_numbers_ = 0;  // in the value being written
};

// The writing functions are inline: a binding calls them for every value it converts.

inline void Writer::tag(Tag tag) {
    if (!open_.empty() && open_.back().count++ == std::numeric_limits<std::uint32_t>::max())
        throw_container_too_large();
    *buffer_.extend(1) = static_cast<char>(tag);
}

template <class Number>
void Writer::put_fixed(Number number) {
    std::memcpy(buffer_.extend(sizeof number), &number, sizeof number);
}

// Copies `text` to `at`. Most texts here are names and short values: up to 16 bytes they are
// copied by two loads and two stores that may overlap, not by a call to memcpy, which costs more
// than the copy itself.
inline void copy_text(char* at, std::string_view text) {
    const char* from = text.data();
    const std::size_t size = text.size();
    const auto copy_ends = [&](auto word) {
        constexpr std::size_t width = sizeof word;
        std::memcpy(&word, from, width);
        std::memcpy(at, &word, width);
        std::memcpy(&word, from + size - width, width);
        std::memcpy(at + size - width, &word, width);
    };
    if (size > 16) {
        std::memcpy(at, from, size);
    } else if (size >= 8) {
        copy_ends(std::uint64_t{});
    } else if (size >= 4) {
        copy_ends(std::uint32_t{});
    } else if (size > 0) {
        at[0] = from[0];
        at[size / 2] = from[size / 2];
        at[size - 1] = from[size - 1];
    }
}

// A text's size and bytes, made room for at once.
inline void Writer::put_text(std::string_view text) {
    const std::uint64_t size = text.size();
    char* at = buffer_.extend(sizeof size + text.size());
    std::memcpy(at, &size, sizeof size);
    copy_text(at + sizeof size, text);
}

inline void Writer::open(Tag container) {
    tag(container);
    open_.push_back(Open{buffer_.size(), 0, member_starts_.size(), true, false});
    put_fixed(std::uint32_t{0});
}

inline void Writer::close() {
    const Open& container = open_.back();
    std::memcpy(buffer_.data() + container.count_at, &container.count, sizeof container.count);
    open_.pop_back();
}

inline void Writer::null() { tag(Tag::Null); }

inline void Writer::boolean(bool value) { tag(value ? Tag::True : Tag::False); }

inline void Writer::integer(std::int64_t value) {
    tag(Tag::Integer);
    put_fixed(value);
}

inline void Writer::unsigned_integer(std::uint64_t value) {
    tag(Tag::Unsigned);
    put_fixed(value);
}

inline void Writer::floating(double value) {
    tag(Tag::Float);
    put_fixed(value);
    if (!std::isfinite(value)) ++non_finite_numbers_;
}

inline void Writer::string(std::string_view text, bool ascii) {
    tag(ascii ? Tag::AsciiString : Tag::String);
    put_text(text);
}

inline void Writer::open_array() { open(Tag::Array); }

inline void Writer::close_array() { close(); }

inline void Writer::open_object() { open(Tag::Object); }

inline void Writer::open_ordered_object() {
    open(Tag::Object);
    open_.back().ordered_by_caller = true;
}

// The member's value counts it: its name does not.
inline void Writer::name(std::string_view text) {
    Open& object = open_.back();
    if (!object.ordered_by_caller) note_member(object, text);
    put_text(text);
}

inline void Writer::close_object() {
    Open& object = open_.back();
    if (!object.in_order) order_members(object);
    member_starts_.resize(object.first_member);
    close();
}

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

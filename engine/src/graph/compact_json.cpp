/*
 * Encodes JSON into a compact tagged byte form and reads it back. Writer appends each value's tag
 * and payload to one growing buffer. When an object closes, its members are sorted by name if they
 * arrived out of order, and a repeated name keeps only its last value. Writer also counts NaN and
 * infinite numbers, so end_value can report whether a value holds any without walking it again.
 * Reader walks the same tags, and to_json rebuilds a json value from them recursively.
 */
#include "brindlax/graph/compact_json.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace brindlax::graph::compact {
namespace {

// Reads one value and, for arrays and objects, every value nested inside it, leaving the reader
// just past it.
json read_value(Reader& reader) {
    switch (reader.tag()) {
        case Tag::Null:
            return json();
        case Tag::False:
            return json(false);
        case Tag::True:
            return json(true);
        case Tag::Integer:
            return json(reader.integer());
        case Tag::Unsigned:
            return json(reader.unsigned_integer());
        case Tag::Float:
            return json(reader.floating());
        case Tag::String:
        // Both string tags decode to the same std::string.
        case Tag::AsciiString: {
            const std::string_view text = reader.string();
            return json(std::string(text));
        }
        case Tag::Array: {
            json array = json::array();
            auto& elements = array.get_ref<json::array_t&>();
            const std::uint32_t count = reader.count();
            elements.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) elements.push_back(read_value(reader));
            return array;
        }
        case Tag::Object: {
            json object = json::object();
            auto& members = object.get_ref<json::object_t&>();
            const std::uint32_t count = reader.count();
            for (std::uint32_t i = 0; i < count; ++i) {
                std::string name(reader.string());
                // Inserting at the end costs least when names arrive already ordered, as
                // order_members writes them.
                members.emplace_hint(members.end(), std::move(name), read_value(reader));
            }
            return object;
        }
    }
    throw std::logic_error("a compact JSON value holds an unknown tag");
}

}  // namespace

void ByteBuffer::grow(std::size_t count) {
    // Capacity at least doubles, covers the bytes needed, and never drops below 256. With capacity
    // 256, size 250 and count 10 this gives 512, and an empty buffer asking for 10 gets 256.
    const std::size_t capacity = std::max({capacity_ * 2, size_ + count, std::size_t{256}});
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
}

void Writer::throw_container_too_large() {
    throw std::length_error("a JSON container of 2^32 or more values cannot be kept");
}

void Writer::note_member(Open& object, std::string_view name) {
    // Each name is compared with the previous member's name, read back from the buffer. Once a
    // name is out of order, in_order stays false, and the first member of an object is never
    // compared.
    if (object.in_order && member_starts_.size() > object.first_member)
        object.in_order = name_before(name_at(member_starts_.back().at), name);
    // Records where the member starts and how many non-finite numbers came before it, so
    // order_members can find each member's bytes and its own count.
    member_starts_.push_back(MemberStart{buffer_.size(), non_finite_numbers_});
}

std::string_view Writer::name_at(std::size_t at) const {
    // Every member begins with its name, so reading one string at its start offset gives that
    // name.
    Reader reader(buffer_.view().substr(at));
    return reader.string();
}

void Writer::order_members(Open& object) {
    auto& members = members_;  // kept between objects, as the bytes below: no allocation
    members.clear();
    for (std::size_t i = object.first_member; i < member_starts_.size(); ++i) {
        const bool last = i + 1 == member_starts_.size();
        // A member runs up to the next member's start, or, for the last one, to the end of the
        // buffer.
        const std::size_t end = last ? buffer_.size() : member_starts_[i + 1].at;
        const std::size_t numbers_after =
            last ? non_finite_numbers_ : member_starts_[i + 1].non_finite_before;
        Member member{name_at(member_starts_[i].at), member_starts_[i].at, end,
                      numbers_after - member_starts_[i].non_finite_before};
        // Insertion: stable, and objects are mostly small.
        auto at = members.end();
        while (at != members.begin() && name_before(member.name, std::prev(at)->name)) --at;
        members.insert(at, member);
    }
    ordered_bytes_.clear();
    std::uint32_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // A name given twice keeps its last value, as assigning it twice would: the value
        // dropped takes its NaNs and infinities with it.
        if (i + 1 < members.size() && members[i + 1].name == members[i].name) {
            // Continuing that example, b(first) is skipped and object.count becomes 2.
            non_finite_numbers_ -= members[i].non_finite_numbers;
            continue;
        }
        ordered_bytes_.append(
            buffer_.view().substr(members[i].begin, members[i].end - members[i].begin));
        ++kept;
    }
    // Everything from the object's first member onward is replaced by the ordered copy.
    buffer_.truncate(member_starts_[object.first_member].at);
    buffer_.append(ordered_bytes_);
    object.count = kept;
}

void Writer::value(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return null();
        case json::value_t::boolean:
            return boolean(value.get<bool>());
        case json::value_t::number_integer:
            return integer(value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return unsigned_integer(value.get<std::uint64_t>());
        case json::value_t::number_float:
            return floating(value.get<double>());
        case json::value_t::string:
            return string(value.get_ref<const std::string&>());
        case json::value_t::array:
            open_array();
            for (const auto& element : value) this->value(element);
            return close_array();
        case json::value_t::object:
            open_object();
            // Members follow json's own iteration order, and each name is written before its value
            // so note_member sees it first.
            for (const auto& [member, member_value] : value.items()) {
                name(member);
                this->value(member_value);
            }
            return close_object();
        default:
            throw std::invalid_argument("a binary or discarded JSON value cannot be kept");
    }
}

ValueEnd Writer::end_value() {
    // Reports where the value ends and whether it holds any NaN or infinity, then resets the count
    // for the next value.
    const ValueEnd end{buffer_.size(), non_finite_numbers_ > 0};
    non_finite_numbers_ = 0;
    return end;
}

// A copy of exactly the size written: the buffer keeps its room for the next value.
std::string Writer::take() {
    std::string value(buffer_.view());
    buffer_.truncate(0);
    non_finite_numbers_ = 0;
    open_.clear();
    member_starts_.clear();
    return value;
}

json to_json(std::string_view buffer) {
    // Reads the one value at the start of the buffer, and any bytes after it are not read.
    Reader reader(buffer);
    return read_value(reader);
}

}  // namespace brindlax::graph::compact

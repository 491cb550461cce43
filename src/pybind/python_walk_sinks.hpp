#pragma once

// The two sinks a PythonWalk reports to: one builds the engine's JSON value, the other writes the
// compact form that channel values keep.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlax/graph/compact_json.hpp"
#include "brindlax/json.hpp"

namespace brindlax::pybind::conversion {

// Builds an engine JSON value from what a PythonWalk reports.
class JsonSink {
  public:
    void null() { put(json()); }
    void boolean(bool value) { put(json(value)); }
    void integer(std::int64_t value) { put(json(value)); }
    void floating(double value) { put(json(value)); }
    void string(std::string_view text, bool /*ascii*/) { put(json(text)); }
    void value(json value) { put(std::move(value)); }
    void open_array(std::size_t expected) {
        json& array = put(json::array());
        array.get_ref<json::array_t&>().reserve(expected);
        open_.push_back(&array);
    }
    void close_array() { open_.pop_back(); }
    void open_object() { open_.push_back(&put(json::object())); }
    // Inserting at the end is already what it costs.
    void open_ordered_object() { open_object(); }
    // `text` must stay valid until the member's value is given.
    void name(std::string_view text) { name_ = text; }
    void close_object() { open_.pop_back(); }

    json take() { return std::move(root_); }

  private:
    // Places `value` in the open container (an object's under the last name), or as the root.
    json& put(json value) {
        if (open_.empty()) return root_ = std::move(value);
        json& container = *open_.back();
        if (container.is_array()) {
            auto& elements = container.get_ref<json::array_t&>();
            elements.push_back(std::move(value));
            return elements.back();
        }
        auto& members = container.get_ref<json::object_t&>();
        // Names mostly come in order, or a dict holds few: a hint at the end saves the search.
        if (members.empty() || members.rbegin()->first < name_)
            return members.emplace_hint(members.end(), name_, std::move(value))->second;
        auto [member, added] = members.try_emplace(std::string(name_), std::move(value));
        if (!added) member->second = std::move(value);
        return member->second;
    }

    json root_;
    std::vector<json*> open_;  // the containers being filled, innermost last
    std::string_view name_;
};

// Writes the compact form (graph/compact_json.hpp) of what a PythonWalk reports.
class CompactSink {
  public:
    void null() { writer_.null(); }
    void boolean(bool value) { writer_.boolean(value); }
    void integer(std::int64_t value) { writer_.integer(value); }
    void floating(double value) { writer_.floating(value); }
    void string(std::string_view text, bool ascii) { writer_.string(text, ascii); }
    void value(const json& value) { writer_.value(value); }
    void open_array(std::size_t /*expected*/) { writer_.open_array(); }
    void close_array() { writer_.close_array(); }
    void open_object() { writer_.open_object(); }
    void open_ordered_object() { writer_.open_ordered_object(); }
    void name(std::string_view text) { writer_.name(text); }
    void close_object() { writer_.close_object(); }

    // The value written so far as one channel element, leaving the sink empty.
    graph::SharedElement take_element() {
        end_value();
        std::vector<graph::SharedElement> element;
        take_elements(element);
        return std::move(element.front());
    }

    // Ends a value of several to be taken together by take_elements(); returns how many wait.
    std::size_t end_value() {
        ends_.push_back(writer_.end_value());
        return ends_.size();
    }
    // Appends the values ended so far to `elements`, leaving the sink empty.
    void take_elements(std::vector<graph::SharedElement>& elements) {
        if (ends_.empty()) return;
        graph::make_compact_elements(writer_.take(), ends_, elements);
        ends_.clear();
    }

  private:
    graph::compact::Writer writer_;
    std::vector<graph::compact::ValueEnd> ends_;
};

}  // namespace brindlax::pybind::conversion

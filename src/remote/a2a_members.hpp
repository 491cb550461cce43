#pragma once

// How the A2A records' nested members behave in Python. Every record owns its members; what
// Python reads is either a new object owning a copy, or (for the members bound with pybind11's
// def_readwrite) a view into the record that keeps it alive.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <vector>

namespace brindlax::pybind {

namespace py = pybind11;

// A list of records: each read is a new list of new copies, so changing it changes nothing; a
// write takes any sequence of the element class and replaces the whole list, or fails with
// TypeError leaving it as it was.
template <class Class, class Record, class Element>
void def_record_list(Class& cls, const char* name, std::vector<Element> Record::*member) {
    cls.def_property(
        name, [member](const Record& record) { return record.*member; },
        [member](Record& record, std::vector<Element> elements) {
            record.*member = std::move(elements);
        });
}

// A read-only list of records, read as new copies.
template <class Class, class Record, class Element>
void def_readonly_record_list(Class& cls, const char* name, std::vector<Element> Record::*member) {
    cls.def_property_readonly(name, [member](const Record& record) { return record.*member; });
}

// An optional record: None when absent, else a new copy; writing None empties it, writing a
// record copies it in.
template <class Class, class Record, class Nested>
void def_optional_record(Class& cls, const char* name, std::optional<Nested> Record::*member) {
    cls.def_property(
        name, [member](const Record& record) { return record.*member; },
        [member](Record& record, std::optional<Nested> value) {
            record.*member = std::move(value);
        });
}

// A read-only record member, optional or not, read as a new copy.
template <class Class, class Record, class Nested>
void def_copied_record(Class& cls, const char* name, Nested Record::*member) {
    cls.def_property_readonly(name, [member](const Record& record) { return record.*member; });
}

}  // namespace brindlax::pybind

#pragma once

// The process-wide tables of Python strs that the conversion into Python shares between values:
// the member names met, and short string values that recur. Used under the GIL. Inline, as each
// string converted goes through them.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "python_values.hpp"

namespace brindlax::pybind::conversion {

// A short text read in 8-byte words: whole words from its start, the last one ending at its end
// (it may overlap the one before); a text under 8 bytes is one word made of its bytes. Two texts
// of one size are the same when their words are, which saves a call to memcmp.
inline std::size_t word_count(std::size_t size) { return size < 8 ? 1 : (size + 7) / 8; }

inline std::uint64_t word_of(const char* text, std::size_t size, std::size_t index) {
    const auto load = [](const char* at, auto word) {
        std::memcpy(&word, at, sizeof word);
        return std::uint64_t{word};
    };
    if (size >= 8) return load(text + std::min(index * 8, size - 8), std::uint64_t{});
    if (size >= 4)
        return load(text + size - 4, std::uint32_t{}) << 32 | load(text, std::uint32_t{});
    if (size == 0) return 0;
    const auto byte = [&](std::size_t at) { return load(text + at, std::uint8_t{}); };
    return byte(size - 1) << 16 | byte(size / 2) << 8 | byte(0);
}

inline bool same_text(const char* text, std::string_view other) {
    for (std::size_t i = 0; i < word_count(other.size()); ++i) {
        if (word_of(text, other.size(), i) != word_of(other.data(), other.size(), i)) return false;
    }
    return true;
}

// A cheap hash of a short text, from its words.
inline std::uint64_t short_text_hash(std::string_view text) {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    std::uint64_t hash = (text.size() + 1) * kMultiplier;
    for (std::size_t i = 0; i < word_count(text.size()); ++i) {
        hash = (hash ^ word_of(text.data(), text.size(), i)) * kMultiplier;
        hash ^= hash >> 32;
    }
    return hash;
}

// A str one of the tables below keeps, under its text's short_text_hash.
struct KeptStr {
    std::uint64_t hash = 0;
    PyObject* str = nullptr;

    bool holds(std::uint64_t text_hash, std::string_view text) const {
        if (!str || hash != text_hash) return false;
        if (PyUnicode_IS_ASCII(str)) {
            return static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)) == text.size() &&
                   same_text(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(str)), text);
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);  // made by can_keep()
        return static_cast<std::size_t>(size) == text.size() && same_text(utf8, text);
    }
    py::object get() const { return py::reinterpret_borrow<py::object>(str); }

    // Whether `made` can be kept: its UTF-8, which holds() compares, is made once now.
    static bool can_keep(PyObject* made) {
        if (PyUnicode_IS_ASCII(made) || PyUnicode_AsUTF8AndSize(made, nullptr)) return true;
        PyErr_Clear();
        return false;
    }
};

// Python strs of the member names met, made once and kept for the process: a list of records
// makes each of its names once instead of once per record, and a dict finds a kept str's hash
// already computed. Only short names are kept, and only so many (interned strs live for good).
// Used under the GIL.
class MemberNames {
  public:
    py::object get(std::string_view name) {
        if (name.size() > kLongest) return new_str(name);
        const std::uint64_t hash = short_text_hash(name);
        for (std::size_t at = hash >> kShift;; at = (at + 1) % kSlots) {
            KeptStr& slot = slots_[at];
            if (slot.holds(hash, name)) return slot.get();
            if (!slot.str) return keep(slot, hash, name);
        }
    }

  private:
    static constexpr std::size_t kLongest = 64;
    static constexpr std::size_t kMost = 4096;
    static constexpr int kSlotBits = 13;  // twice kMost: the search for a name stays short
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    static constexpr int kShift = 64 - kSlotBits;

    py::object keep(KeptStr& slot, std::uint64_t hash, std::string_view name) {
        py::object made = new_str(name);
        if (kept_ < kMost && KeptStr::can_keep(made.ptr())) {
            PyUnicode_InternInPlace(&made.ptr());
            slot = {hash, made.inc_ref().ptr()};
            ++kept_;
        }
        return made;
    }

    std::vector<KeptStr> slots_ = std::vector<KeptStr>(kSlots);
    std::size_t kept_ = 0;
};

inline py::object member_name(std::string_view name) {
    static auto* names = new MemberNames();  // never destroyed: its strs outlive the interpreter
    return names->get(name);
}

// Python strs of short string values that recur (roles, tool names, empty or repeated answers),
// shared by every value converted in the process: a str is immutable, so one object serves every
// place that holds its text. One str per slot; a text takes the slot over when it is also the
// last text that missed there, so texts seen once (ids, questions) never push out those that
// recur. A miss costs a hash and a store. Used under the GIL.
class RecurringStrs {
  public:
    // The kept str of `text`, or one `make` makes.
    template <class Make>
    py::object get(std::string_view text, Make make) {
        if (text.size() > kLongest) return make(text);
        const std::uint64_t hash = short_text_hash(text);
        Slot& slot = slots_[hash >> kShift];
        if (slot.kept.holds(hash, text)) return slot.kept.get();
        py::object made = make(text);
        if (slot.missed != hash) {
            slot.missed = hash;
        } else if (KeptStr::can_keep(made.ptr())) {
            Py_XDECREF(slot.kept.str);
            slot.kept = {hash, made.inc_ref().ptr()};
        }
        return made;
    }

  private:
    static constexpr std::size_t kLongest = 64;
    static constexpr int kSlotBits = 12;
    static constexpr int kShift = 64 - kSlotBits;

    struct Slot {
        KeptStr kept;
        std::uint64_t missed = 0;  // the hash of the text that missed here last
    };
    std::vector<Slot> slots_ = std::vector<Slot>(std::size_t{1} << kSlotBits);
};

inline RecurringStrs& recurring_strs() {
    static auto* strs = new RecurringStrs();  // never destroyed, as the member names
    return *strs;
}

}  // namespace brindlax::pybind::conversion

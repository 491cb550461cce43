#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "brindlax/graph/compact_json.hpp"

namespace brindlax::pybind::conversion {

// How the names of the dicts met last sort, by the identity of their keys. The dicts of a list are
// mostly records of a few layouts, and a str's identity fixes its text, so a dict whose keys are
// the very objects of one met before, in the same order, sorts without comparing a name. It holds
// the keys it remembers until it is destroyed, so that no other str can take one's address.
// Used by one walk, under the GIL.
class NameOrders {
  public:
    static constexpr std::size_t kMostNames = 16;
    // A dict's names: each key, and its UTF-8 (held by the key).
    struct Name {
        PyObject* key;
        // Not a string_view, which would be zeroed for every unused entry of an array of names.
        const char* text_data;
        std::size_t text_size;

        std::string_view text() const { return {text_data, text_size}; }
    };
    // Positions into a dict's names, in the order of their texts.
    using Order = std::array<std::uint8_t, kMostNames>;

    NameOrders() = default;
    NameOrders(const NameOrders&) = delete;
    NameOrders& operator=(const NameOrders&) = delete;
    ~NameOrders() {
        for (Layout& layout : layouts_) forget(layout);
    }

    // The order of `names` (at most kMostNames distinct keys), remembered or found now. Given by
    // value: walking a dict's values may put another dict's order in the place of its own.
    Order order_of(const Name* names, std::size_t count) {
        for (const Layout& layout : layouts_) {
            if (layout.has(names, count)) return layout.order;
        }
        Layout& layout = layouts_[next_];
        next_ = (next_ + 1) % layouts_.size();
        forget(layout);
        for (std::size_t i = 0; i < count; ++i) {
            layout.keys[i] = Py_NewRef(names[i].key);
            layout.order[i] = static_cast<std::uint8_t>(i);
        }
        layout.count = count;
        sort_by_text(layout.order, names, count);
        return layout.order;
    }

  private:
    struct Layout {
        std::size_t count = 0;
        std::array<PyObject*, kMostNames> keys{};
        Order order{};

        bool has(const Name* names, std::size_t size) const {
            if (count != size) return false;
            for (std::size_t i = 0; i < size; ++i) {
                if (keys[i] != names[i].key) return false;
            }
            return true;
        }
    };

    static void forget(Layout& layout) {
        for (std::size_t i = 0; i < layout.count; ++i) Py_DECREF(layout.keys[i]);
        layout.count = 0;
    }

    // Insertion: a handful of distinct names.
    static void sort_by_text(Order& order, const Name* names, std::size_t count) {
        const auto before = [&](std::uint8_t left, std::uint8_t right) {
            return graph::compact::name_before(names[left].text(), names[right].text());
        };
        for (std::size_t i = 1; i < count; ++i) {
            for (std::size_t j = i; j > 0 && before(order[j], order[j - 1]); --j)
                std::swap(order[j], order[j - 1]);
        }
    }

    std::array<Layout, 4> layouts_;
    std::size_t next_ = 0;  // the layout a new one replaces: the oldest
};

}  // namespace brindlax::pybind::conversion

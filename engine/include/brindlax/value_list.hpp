/*
 * Stores each element in its own shared_ptr cell inside a vector, so element addresses stay fixed
 * while the vector of cells grows, shrinks or is reordered. The nested Iterator wraps the vector's
 * iterator and dereferences twice, so callers see plain T values rather than pointers. Copying
 * allocates a fresh cell for every element, so two copies never share an element, while moving
 * hands over the cell vector itself. share() and take() give out cells directly, and replace()
 * installs a new cell rather than writing through the old one.
 */
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace brindlax {

// A sequence of values that behaves like std::vector<T> (copies are deep), except that each
// element lives in its own heap cell. share(i) hands out shared ownership of one element, so a
// reference kept by a caller stays valid after the list is resized, cleared or reassigned.
template <class T>
class ValueList {
    using Cells = std::vector<std::shared_ptr<T>>;

    // Value is T or const T, and CellIterator is the matching vector iterator; every step and
    // comparison forwards to the wrapped cell iterator, which keeps this random access.
    template <class Value, class CellIterator>
    class Iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        Iterator() = default;
        explicit Iterator(CellIterator cell) : cell_(cell) {}

        // Two dereferences: the cell iterator yields a shared_ptr, which in turn yields the
        // element.
        reference operator*() const { return **cell_; }
        pointer operator->() const { return cell_->get(); }
        // cell_[n] is the shared_ptr n cells ahead, and the outer star reaches its element.
        reference operator[](difference_type n) const { return *cell_[n]; }
        Iterator& operator++() {
            ++cell_;
            return *this;
        }
        // cell_++ advances this iterator and returns the old position for the copy that is handed
        // back.
        Iterator operator++(int) { return Iterator(cell_++); }
        Iterator& operator--() {
            --cell_;
            return *this;
        }
        Iterator operator--(int) { return Iterator(cell_--); }
        Iterator& operator+=(difference_type n) {
            cell_ += n;
            return *this;
        }
        Iterator& operator-=(difference_type n) {
            cell_ -= n;
            return *this;
        }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) {
            return a.cell_ - b.cell_;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.cell_ == b.cell_; }
        friend auto operator<=>(const Iterator& a, const Iterator& b) {
            return a.cell_ <=> b.cell_;
        }

      private:
        CellIterator cell_{};
    };

  public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = Iterator<T, typename Cells::iterator>;
    using const_iterator = Iterator<const T, typename Cells::const_iterator>;

    ValueList() = default;
    ValueList(std::initializer_list<T> values) {
        for (const T& value : values) push_back(value);
    }
    template <class InputIt>
    ValueList(InputIt first, InputIt last) {
        for (; first != last; ++first) push_back(*first);
    }
    // Each element is copied into a new cell through push_back, so this list and `other` hold no
    // element in common; reserving first avoids regrowth during the loop.
    ValueList(const ValueList& other) {
        cells_.reserve(other.size());
        for (const T& value : other) push_back(value);
    }
    // A move hands over the cell vector, so handles from share() still point at elements of the
    // moved-to list.
    ValueList(ValueList&&) noexcept = default;
    // Copy and swap: if copying an element throws, this list is left unchanged.
    ValueList& operator=(const ValueList& other) {
        if (this != &other) {
            ValueList copy(other);
            swap(copy);
        }
        return *this;
    }
    ValueList& operator=(ValueList&&) noexcept = default;

    size_type size() const noexcept { return cells_.size(); }
    bool empty() const noexcept { return cells_.empty(); }
    void reserve(size_type n) { cells_.reserve(n); }

    // No bounds check: i must be below size(), and front() and back() need a non-empty list.
    T& operator[](size_type i) { return *cells_[i]; }
    const T& operator[](size_type i) const { return *cells_[i]; }
    T& front() { return *cells_.front(); }
    const T& front() const { return *cells_.front(); }
    T& back() { return *cells_.back(); }
    const T& back() const { return *cells_.back(); }

    iterator begin() noexcept { return iterator(cells_.begin()); }
    iterator end() noexcept { return iterator(cells_.end()); }
    const_iterator begin() const noexcept { return const_iterator(cells_.begin()); }
    const_iterator end() const noexcept { return const_iterator(cells_.end()); }

    // Shared ownership of element i: the element outlives its removal from the list.
    std::shared_ptr<T> share(size_type i) const { return cells_[i]; }

    void push_back(T value) { cells_.push_back(std::make_shared<T>(std::move(value))); }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        cells_.push_back(std::make_shared<T>(std::forward<Args>(args)...));
        return *cells_.back();
    }
    // position may equal size() to append at the end.
    void insert(size_type position, T value) {
        cells_.insert(cells_.begin() + static_cast<std::ptrdiff_t>(position),
                      std::make_shared<T>(std::move(value)));
    }
    // Puts a new cell at position i; holders of the old element keep the old value.
    void replace(size_type i, T value) { cells_[i] = std::make_shared<T>(std::move(value)); }
    // Removes element i and hands back its cell, so nothing is copied.
    std::shared_ptr<T> take(size_type i) {
        // The cell is moved out before the erase, so the returned pointer alone keeps the element
        // alive.
        auto cell = std::move(cells_[i]);
        cells_.erase(cells_.begin() + static_cast<std::ptrdiff_t>(i));
        return cell;
    }
    // Half-open range: removes first up to but not including last, with first <= last <= size().
    void erase(size_type first, size_type last) {
        cells_.erase(cells_.begin() + static_cast<std::ptrdiff_t>(first),
                     cells_.begin() + static_cast<std::ptrdiff_t>(last));
    }
    // Releases the list's hold on cells from n onward; an element still shared elsewhere lives on.
    void truncate(size_type n) { cells_.resize(n); }
    void clear() noexcept { cells_.clear(); }
    void swap(ValueList& other) noexcept { cells_.swap(other.cells_); }

  private:
    Cells cells_;
};

}  // namespace brindlax

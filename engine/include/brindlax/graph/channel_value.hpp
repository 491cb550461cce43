#pragma once

// The value of one state channel: immutable and shared. Copying a ChannelValue copies a few
// pointers; the graph state, the states tasks see, the next step's state and the checkpoints
// taken of them all hold the same value until a write replaces it.
//
// An array is kept as a persistent list of shared elements, cut into chunks of
// ChannelValue::kChunkSize: full chunks are shared by every later value of the channel, and
// appending copies only the last, partial chunk's element pointers (and, when a chunk fills,
// the list of chunk pointers). So the built-in "append" reducer costs what it adds, however
// long the channel has grown, and elements keep their identity from one value to the next.
//
// Any other value (null, a string, a number, an object) is one shared element.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/graph/compact_json.hpp"
#include "brindlax/json.hpp"

namespace brindlax::graph {

// Whether a NaN or an infinite number is somewhere inside `value` (which JSON text cannot hold).
bool has_non_finite_number(const json& value);

// One element of an array value, shared by every value that holds it and never changed.
//
// An element a host language gave is kept in compact form (graph/compact_json.hpp), made
// straight from the host's value: the binding reads it back without JSON, and the JSON is built
// once, the first time engine code asks for it (from any thread).
class ChannelElement {
  public:
    explicit ChannelElement(json element);
    // An element whose compact bytes are kept alive by whoever keeps the element alive
    // (make_compact_elements).
    ChannelElement(std::string_view compact, bool holds_non_finite_number);

    ChannelElement(const ChannelElement&) = delete;
    ChannelElement& operator=(const ChannelElement&) = delete;

    const json& value() const;
    bool is_null() const;
    // The compact form; empty for an element made from JSON.
    std::string_view compact() const { return compact_; }

    // Whether a NaN or an infinite number is somewhere inside (which no store can keep).
    const bool holds_non_finite_number;
    // Where the binding layer keeps the element as it last converted it for its host language
    // (its Python value), so a later read of the same element reuses it. The engine never
    // reads it. Read and set only under the host's own lock (the GIL).
    mutable std::shared_ptr<const void> converted;

  private:
    const std::string_view compact_;
    mutable std::once_flag made_;
    mutable json value_;
};

using SharedElement = std::shared_ptr<const ChannelElement>;

// Appends to `elements` an element for each compact value written one after another in
// `compact` (value i ending at ends[i]). They are made in one allocation with their bytes, which
// lives as long as any of them, so make a few at a time: a chunk's worth.
void make_compact_elements(std::string compact, const std::vector<compact::ValueEnd>& ends,
                           std::vector<SharedElement>& elements);

// What a checkpoint store derived from a full chunk and the chunks before it (the digests of
// their stored form), kept so that saving any later value sharing the chunk derives nothing
// again. A chunk holds one place in one history: it is made at the end of an array and shared
// only by values that extend the elements before it, so what it keeps never depends on the
// value saved. Any thread may read it or offer one; the first offered is kept. A copy of a
// chunk starts without one, since only a full chunk is final.
//
// A lock, not std::atomic<std::shared_ptr>: GCC 12's atomic shared_ptr releases its lock with a
// relaxed store after a load, which ThreadSanitizer reports as a race with the next store. The
// memos share a few locks that are taken around fork(), since a forked child saves them too.
class ChunkStorageMemo {
  public:
    ChunkStorageMemo() = default;
    ChunkStorageMemo(const ChunkStorageMemo& /*other*/) noexcept {}
    ChunkStorageMemo& operator=(const ChunkStorageMemo& /*other*/) noexcept { return *this; }

    std::shared_ptr<const void> get() const;
    // Keeps `value` unless another was kept first; returns the one kept.
    std::shared_ptr<const void> offer(std::shared_ptr<const void> value) const;

  private:
    mutable std::shared_ptr<const void> value_;
};

// A run of consecutive elements of an array value. A full chunk (kChunkSize elements) never
// changes again and is shared by every later value of its channel.
struct ChannelChunk {
    std::vector<SharedElement> elements;
    bool holds_non_finite_number = false;
    // The binding layer's converted form of the whole chunk, as ChannelElement::converted.
    mutable std::shared_ptr<const void> converted;
    ChunkStorageMemo stored;
};

class ChannelValue {
  public:
    static constexpr std::size_t kChunkSize = 32;
    using Chunks = std::vector<std::shared_ptr<const ChannelChunk>>;

    ChannelValue();  // null
    explicit ChannelValue(json value);
    // A non-array value held by `element` (whose value must not be an array).
    explicit ChannelValue(SharedElement element);
    // A chunk of the given elements (kChunkSize of them, moved in), for the constructor below.
    static std::shared_ptr<const ChannelChunk> full_chunk(std::vector<SharedElement> elements);
    // An array of the given full chunks (kChunkSize elements each, shared as they are) and then
    // `tail` (fewer than kChunkSize elements). Throws std::invalid_argument for other sizes. A
    // chunk may be shared with another value only after the same chunks (ChunkStorageMemo).
    ChannelValue(Chunks full_chunks, std::vector<SharedElement> tail);

    bool is_null() const { return !is_array() && scalar_->is_null(); }
    bool is_array() const { return static_cast<bool>(full_chunks_); }
    // The value as one JSON value: shared for a non-array, a new array built element by
    // element (a copy of the whole list) for an array.
    json to_json() const;
    // The value's JSON text, as to_json().dump() would write it, without building the JSON.
    std::string dump() const;
    // A non-array value, read in place (a null for an array: use the element readers).
    const SharedElement& scalar() const;

    // The elements of an array; none for any other value.
    std::size_t size() const { return size_; }
    const SharedElement& element(std::size_t index) const;
    // The last element, or null when there is none.
    const ChannelElement* last() const;
    template <class Visit>
    void for_each_element(Visit&& visit) const {
        for_each_chunk([&](const ChannelChunk& chunk, bool /*full*/) {
            for (const auto& element : chunk.elements) visit(element);
        });
    }
    // An array's full chunks, in order (none for any other value).
    const Chunks& full_chunks() const;
    // Visits the chunks in order as visit(chunk, full): the full ones, then the partial last
    // one, which is the value's own (a later value appends to a copy of it).
    template <class Visit>
    void for_each_chunk(Visit&& visit) const {
        if (!is_array()) return;
        for (const auto& chunk : *full_chunks_) visit(*chunk, true);
        visit(*tail_, false);
    }

    // The built-in "append" reducer: an array value with `incoming` added at its end (each
    // element of an incoming array, else `incoming` as one element). A null value starts an
    // empty array; any other non-array value becomes the first element. Shares everything this
    // value holds.
    ChannelValue appended(const json& incoming) const;
    // The same, moving the incoming elements in instead of copying them.
    ChannelValue appended(json&& incoming) const;
    // The same, sharing the incoming value's elements.
    ChannelValue appended(const ChannelValue& incoming) const;

    // How many leading elements this value and `other` share: the very same elements, as a
    // value and the values appended to it share them. Zero unless both are arrays.
    std::size_t shared_prefix(const ChannelValue& other) const;

    // Whether a NaN or an infinite number is somewhere inside.
    bool holds_non_finite_number() const;
    // Whether the two are the very same value (not merely equal).
    bool is_same(const ChannelValue& other) const;

  private:
    using Chunk = ChannelChunk;
    using Push = std::function<void(SharedElement)>;

    // This value with what `add` pushes appended, as appended() describes.
    ChannelValue appending(const std::function<void(const Push&)>& add) const;

    void push(SharedElement element, std::shared_ptr<Chunks>& full, std::shared_ptr<Chunk>& tail);

    SharedElement scalar_;                       // set when the value is not an array
    std::shared_ptr<const Chunks> full_chunks_;  // set when it is: its full chunks, in order
    std::shared_ptr<const Chunk> tail_;          // and the partial last chunk (maybe empty)
    std::size_t size_ = 0;
};

}  // namespace brindlax::graph

/*
 * Holds a channel's value either as one shared scalar element or as an array kept in chunks of
 * kChunkSize elements: a shared list of full chunks plus one tail chunk that holds fewer.
 * Appending never changes the source value. It copies only the tail, and copies the full-chunk
 * list only when the tail fills and moves into it, so values built from one another share most of
 * their chunks and elements. An element holds either a parsed json value or compact bytes decoded
 * on first use. Each element and chunk carries a flag for NaN or infinite numbers, so a whole
 * value can be checked without a walk.
 */
#include "brindlax/graph/channel_value.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

#include "brindlax/fork_safety.hpp"
#include "brindlax/graph/compact_json.hpp"
#include "brindlax/json_text.hpp"

namespace brindlax::graph {
namespace {

// The default ChannelValue points here, so every null scalar shares this one element.
const SharedElement& shared_null() {
    // Never destroyed: engine threads may use it while the process exits.
    static const auto* null = new SharedElement(std::make_shared<const ChannelElement>(json()));
    return *null;
}

// Returned for values with no full chunks, so callers get an empty list without an allocation.
const std::shared_ptr<const ChannelValue::Chunks>& no_chunks() {
    static const auto* none = new std::shared_ptr<const ChannelValue::Chunks>(
        std::make_shared<const ChannelValue::Chunks>());  // never destroyed, as above
    return *none;
}

// The chunk memos' lock: one for each memo would make every chunk join fork's list, and a holder
// only copies a pointer. Made at load, before any thread runs, as a memo may be used under a
// store's lock, and never destroyed.
ForkSafeMutex& memo_lock() {
    static auto* lock = new ForkSafeMutex(LockLevel::Leaf);
    return *lock;
}
// Calls memo_lock during static initialization, so the lock exists before any thread can reach a
// memo.
[[maybe_unused]] const bool memo_lock_made = (memo_lock(), true);

}  // namespace

// Returns whatever was offered first, or null if nothing has been offered yet.
std::shared_ptr<const void> ChunkStorageMemo::get() const {
    std::lock_guard lock(memo_lock());
    return value_;
}

// The first offer wins: a later value is dropped and its caller gets the kept one, so racing
// callers all end up using the same storage.
std::shared_ptr<const void> ChunkStorageMemo::offer(std::shared_ptr<const void> value) const {
    std::lock_guard lock(memo_lock());
    if (!value_) value_ = std::move(value);
    return value_;
}

// Walks arrays and objects recursively and returns true at the first float that is NaN or
// infinite; integers are never flagged.
bool has_non_finite_number(const json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (has_non_finite_number(element)) return true;
        }
    }
    return false;
}

// The flag is computed once here, so chunks and values can combine it without walking the json
// again.
ChannelElement::ChannelElement(json element)
    : holds_non_finite_number(has_non_finite_number(element)), value_(std::move(element)) {}

// Only a view of compact is kept, so the bytes must outlive the element; make_compact_elements
// keeps them in the same block as the element.
ChannelElement::ChannelElement(std::string_view compact, bool holds_non_finite_number)
    : holds_non_finite_number(holds_non_finite_number), compact_(compact) {}

namespace {

// Elements made together, with the buffer that holds their compact bytes: each element shares
// the ownership of the whole block.
struct ElementBlock {
    explicit ElementBlock(std::string compact, std::size_t count)
        : bytes(std::move(compact)), elements(count) {}
    const std::string bytes;
    std::vector<std::optional<ChannelElement>> elements;  // made in place: they cannot move
};

}  // namespace

// Splits one compact buffer into elements using the end offsets in ends: element i spans from the
// previous end to ends[i].end, so ends of 3 and 7 give byte ranges [0,3) and [3,7). Each pointer
// appended to elements shares ownership of the block, so the buffer lives until the last of them
// goes.
void make_compact_elements(std::string compact, const std::vector<compact::ValueEnd>& ends,
                           std::vector<SharedElement>& elements) {
    auto block = std::make_shared<ElementBlock>(std::move(compact), ends.size());
    const std::string_view bytes = block->bytes;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        // All optional slots were sized when the block was made, so emplacing never reallocates
        // and the address of element stays valid.
        auto& element = block->elements[i].emplace(bytes.substr(begin, ends[i].end - begin),
                                                   ends[i].holds_non_finite_number);
        elements.emplace_back(block, &element);
        begin = ends[i].end;
    }
}

// Elements built from json keep compact_ empty and return value_ directly; compact ones decode
// once under call_once, so concurrent readers share one decode.
const json& ChannelElement::value() const {
    if (compact_.empty()) return value_;
    std::call_once(made_, [this] { value_ = compact::to_json(compact_); });
    return value_;
}

// Reads only the leading tag byte of compact bytes, so a null check never forces a decode.
bool ChannelElement::is_null() const {
    if (compact_.empty()) return value_.is_null();
    return static_cast<compact::Tag>(compact_.front()) == compact::Tag::Null;
}

ChannelValue::ChannelValue() : scalar_(shared_null()) {}

// A json array becomes the array form by appending its elements to a null value; any other json,
// null included, becomes a scalar. An empty json array gives an array of size zero.
ChannelValue::ChannelValue(json value) {
    if (!value.is_array()) {
        scalar_ = std::make_shared<const ChannelElement>(std::move(value));
        return;
    }
    *this = ChannelValue().appended(std::move(value));
}

ChannelValue::ChannelValue(SharedElement element) : scalar_(std::move(element)) {}

// The chunk's flag is set if any element's flag is set, so holds_non_finite_number can test a
// chunk without looking at its elements.
std::shared_ptr<const ChannelChunk> ChannelValue::full_chunk(std::vector<SharedElement> elements) {
    auto chunk = std::make_shared<Chunk>();
    chunk->holds_non_finite_number =
        std::any_of(elements.begin(), elements.end(),
                    [](const SharedElement& element) { return element->holds_non_finite_number; });
    chunk->elements = std::move(elements);
    return chunk;
}

// Rebuilds an array from ready chunks. Each full chunk must be non-null and hold exactly
// kChunkSize elements, and the tail must be shorter, or invalid_argument is thrown. With 2 full
// chunks and a tail of 5, size_ is 2 * 32 + 5 = 69.
ChannelValue::ChannelValue(Chunks full_chunks, std::vector<SharedElement> tail)
    : full_chunks_(std::make_shared<const Chunks>(std::move(full_chunks))) {
    for (const auto& chunk : *full_chunks_) {
        if (!chunk || chunk->elements.size() != kChunkSize)
            throw std::invalid_argument("a full chunk of an array value must hold 32 elements");
    }
    if (tail.size() >= kChunkSize)
        throw std::invalid_argument("the last chunk of an array value must hold under 32 elements");
    auto last = std::make_shared<Chunk>();
    for (auto& element : tail) {
        last->holds_non_finite_number |= element->holds_non_finite_number;
        last->elements.push_back(std::move(element));
    }
    size_ = full_chunks_->size() * kChunkSize + last->elements.size();
    tail_ = std::move(last);
}

json ChannelValue::to_json() const {
    if (!is_array()) return scalar_->value();
    json array = json::array();
    array.get_ref<json::array_t&>().reserve(size_);
    for_each_element([&](const SharedElement& element) { array.push_back(element->value()); });
    return array;
}

// Writes the text element by element, so no whole json array is built first. A comma goes before
// every element but the first, because text holds only the opening bracket until an element is
// written.
std::string ChannelValue::dump() const {
    if (!is_array()) return json_text(scalar_->value());
    std::string text = "[";
    for_each_element([&](const SharedElement& element) {
        if (text.size() > 1) text += ',';
        append_json_text(text, element->value());
    });
    return text + ']';
}

// An array value has no scalar, so the shared null element stands in.
const SharedElement& ChannelValue::scalar() const { return is_array() ? shared_null() : scalar_; }

// Full chunks are indexed directly, and anything past them is in the tail. With 2 full chunks,
// index 70 gives chunk 2, which is not full, so it reads tail element 70 - 64 = 6. The tail uses
// at(), so an index past the tail throws out_of_range.
const SharedElement& ChannelValue::element(std::size_t index) const {
    const std::size_t chunk = index / kChunkSize;
    if (chunk < full_chunks_->size()) return (*full_chunks_)[chunk]->elements[index % kChunkSize];
    return tail_->elements.at(index - full_chunks_->size() * kChunkSize);
}

// Returns null when size_ is zero.
const ChannelElement* ChannelValue::last() const {
    return size_ == 0 ? nullptr : element(size_ - 1).get();
}

const ChannelValue::Chunks& ChannelValue::full_chunks() const {
    return is_array() ? *full_chunks_ : *no_chunks();
}

// Takes a copy so the rvalue overload can move elements out of it.
ChannelValue ChannelValue::appended(const json& incoming) const { return appended(json(incoming)); }

// Incoming json that is not an array becomes one new element; an array contributes each of its
// elements in order, moved out of incoming.
ChannelValue ChannelValue::appended(json&& incoming) const {
    return appending([&](const Push& push) {
        if (!incoming.is_array())
            return push(std::make_shared<const ChannelElement>(std::move(incoming)));
        for (auto& element : incoming.get_ref<json::array_t&>())
            push(std::make_shared<const ChannelElement>(std::move(element)));
    });
}

// Pushes the other value's scalar element, or each of its elements, by pointer, so the result
// shares them with incoming.
ChannelValue ChannelValue::appended(const ChannelValue& incoming) const {
    return appending([&](const Push& push) {
        if (!incoming.is_array()) return push(incoming.scalar_);
        incoming.for_each_element(push);
    });
}

// Builds a new array from this value plus whatever add pushes. A scalar that is not null becomes
// the first element, so appending [1, 2] to scalar 5 gives [5, 1, 2], while appending it to null
// gives [1, 2]. The result starts from this value's full-chunk list and a copy of its tail, so
// this value is left as it was.
ChannelValue ChannelValue::appending(const std::function<void(const Push&)>& add) const {
    ChannelValue result;
    // A null scalar_ marks the result as the array form.
    result.scalar_ = nullptr;
    result.full_chunks_ = is_array() ? full_chunks_ : no_chunks();
    result.size_ = size_;
    std::shared_ptr<Chunks> full;  // copied from the shared list only when a chunk fills
    auto tail = is_array() ? std::make_shared<Chunk>(*tail_) : std::make_shared<Chunk>();
    if (!is_array() && !is_null()) result.push(scalar_, full, tail);
    add([&](SharedElement element) { result.push(std::move(element), full, tail); });
    // If no chunk filled, the result keeps sharing this value's full-chunk list.
    if (full) result.full_chunks_ = std::move(full);
    result.tail_ = std::move(tail);
    return result;
}

// Adds one element to the working tail and counts it. When the tail reaches kChunkSize it moves
// into the full list, which is copied from full_chunks_ the first time this happens, and a fresh
// tail starts. With 31 elements in the tail, one push makes a full chunk and leaves an empty tail.
void ChannelValue::push(SharedElement element, std::shared_ptr<Chunks>& full,
                        std::shared_ptr<Chunk>& tail) {
    tail->holds_non_finite_number |= element->holds_non_finite_number;
    tail->elements.push_back(std::move(element));
    ++size_;
    if (tail->elements.size() < kChunkSize) return;
    if (!full) full = std::make_shared<Chunks>(*full_chunks_);
    full->push_back(std::move(tail));
    tail = std::make_shared<Chunk>();
}

// Counts the leading positions whose elements are the same objects in both arrays, not merely
// equal json. Identical full-chunk lists skip all their chunks at once. Otherwise whole chunks are
// compared by pointer first, then the rest element by element up to the shorter size. A scalar on
// either side gives zero.
std::size_t ChannelValue::shared_prefix(const ChannelValue& other) const {
    if (!is_array() || !other.is_array()) return 0;
    const std::size_t limit = std::min(size_, other.size_);
    std::size_t same = 0;
    if (full_chunks_ == other.full_chunks_) {
        same = full_chunks_->size() * kChunkSize;
    } else {
        const std::size_t chunks = std::min(full_chunks_->size(), other.full_chunks_->size());
        while (same / kChunkSize < chunks &&
               (*full_chunks_)[same / kChunkSize] == (*other.full_chunks_)[same / kChunkSize])
            same += kChunkSize;
    }
    while (same < limit && element(same) == other.element(same)) ++same;
    return same;
}

// Uses the per-chunk flags, so the cost grows with the number of chunks, not of elements.
bool ChannelValue::holds_non_finite_number() const {
    if (!is_array()) return scalar_->holds_non_finite_number;
    for (const auto& chunk : *full_chunks_) {
        if (chunk->holds_non_finite_number) return true;
    }
    return tail_->holds_non_finite_number;
}

// True only when both values share the same storage pointers and size; equal content held in
// different elements gives false.
bool ChannelValue::is_same(const ChannelValue& other) const {
    return scalar_ == other.scalar_ && full_chunks_ == other.full_chunks_ && tail_ == other.tail_ &&
           size_ == other.size_;
}

}  // namespace brindlax::graph

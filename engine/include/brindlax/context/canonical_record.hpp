#pragma once

// What every canonical context object shares: an immutable content (the record it was made from,
// its id and its canonical text) behind a handle that is cheap to copy and safe to share between
// threads. The classes add their static create and parse, and their field accessors.

#include <memory>
#include <string>
#include <utility>

namespace brindlax {

template <class Data>
class CanonicalRecord {
  public:
    const std::string& id() const { return content_->id; }
    std::string serialize_canonical() const { return content_->text; }

  protected:
    struct Content {
        Data data;
        std::string id;
        std::string text;
        // The digest of the payload the id binds (a history record's message, an artifact's
        // content); empty for records without one.
        std::string payload_digest;
    };

    explicit CanonicalRecord(std::shared_ptr<const Content> content)
        : content_(std::move(content)) {}

    static std::shared_ptr<const Content> make_content(Data data, std::string id, std::string text,
                                                       std::string payload_digest = {}) {
        return std::make_shared<const Content>(
            Content{std::move(data), std::move(id), std::move(text), std::move(payload_digest)});
    }

    const Data& data() const { return content_->data; }
    // A member of the data, sharing the ownership of the whole content.
    template <class Member>
    std::shared_ptr<const Member> shared_member(const Member& member) const {
        return std::shared_ptr<const Member>(content_, &member);
    }
    const std::string& payload_digest() const { return content_->payload_digest; }

  private:
    std::shared_ptr<const Content> content_;
};

}  // namespace brindlax

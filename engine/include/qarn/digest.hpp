#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace qarn {

// SHA-256 of data: the 32 raw bytes, or 64 lower-case hexadecimal digits.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// SHA-256 of data handed over piece by piece. A copy goes on from the same point, so the digest
// of a text and of that text extended are made without hashing the text twice.
class Sha256Stream {
  public:
    Sha256Stream();
    Sha256Stream(const Sha256Stream& other);
    Sha256Stream& operator=(const Sha256Stream& other);
    Sha256Stream(Sha256Stream&&) noexcept = default;
    Sha256Stream& operator=(Sha256Stream&&) noexcept = default;
    ~Sha256Stream();

    void add(std::string_view data);
    // 64 lower-case hexadecimal digits of what was added so far; the stream can go on.
    std::string hex() const;

  private:
    struct Freer {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Freer> context_;
};

// HMAC-SHA-256 of data under key: the 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Whether two byte strings are equal, in a time that does not depend on where they differ.
bool equal_in_constant_time(std::string_view left, std::string_view right);

// Bytes as lower-case hexadecimal digits, two per byte.
std::string hex_text(std::string_view bytes);

// Whether text is what sha256_hex writes: 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);

}  // namespace qarn

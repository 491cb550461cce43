/*
 * Provides SHA-256 digests, both one-shot and streamed, plus HMAC-SHA-256, lower-case hex encoding
 * and a constant-time comparison over OpenSSL's EVP interface. One-shot digests share a
 * process-wide algorithm handle and a per-thread context that is reinitialised at each call. A
 * Sha256Stream owns its own context, which copying duplicates.
 */
#include "qarn/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace qarn {
namespace {

[[noreturn]] void throw_no_sha256() {
    throw std::runtime_error("SHA-256 digest failed: the crypto library has no SHA-256");
}

// The crypto library looks SHA-256 up by name for every digest made with EVP_sha256() and
// allocates a context for each: for the short texts a checkpoint hashes, more work than the
// hashing. The algorithm is looked up once for the process and each thread keeps a context.
const EVP_MD* sha256_algorithm() {
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // kept for good
    // A failed fetch leaves the static null, so every later call throws as well.
    if (algorithm == nullptr) throw_no_sha256();
    return algorithm;
}

struct ContextFreer {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

EVP_MD_CTX* thread_digest_context() {
    // Each thread has its own context, so concurrent sha256 calls never share state; the context
    // is freed when the thread ends.
    thread_local const std::unique_ptr<EVP_MD_CTX, ContextFreer> context(EVP_MD_CTX_new());
    if (context == nullptr) throw_no_sha256();
    return context.get();
}

}  // namespace

std::string sha256(std::string_view data) {
    EVP_MD_CTX* context = thread_digest_context();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_DigestInit_ex2 resets the reused context, so nothing carries over from the previous
    // digest on this thread.
    if (EVP_DigestInit_ex2(context, sha256_algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(context, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context, digest, &size) != 1) {
        throw_no_sha256();
    }
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string sha256_hex(std::string_view data) { return hex_text(sha256(data)); }

void Sha256Stream::Freer::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex2(context_.get(), sha256_algorithm(), nullptr) != 1)
        throw_no_sha256();
}

Sha256Stream::Sha256Stream(const Sha256Stream& other) : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_MD_CTX_copy_ex(context_.get(), other.context_.get()) != 1)
        throw_no_sha256();
}

Sha256Stream& Sha256Stream::operator=(const Sha256Stream& other) {
    // Self-assignment is skipped; otherwise a fresh copy of `other` is built and assigned over
    // this stream.
    if (this != &other) *this = Sha256Stream(other);
    return *this;
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::add(std::string_view data) {
    if (EVP_DigestUpdate(context_.get(), data.data(), data.size()) != 1) throw_no_sha256();
}

std::string Sha256Stream::hex() const {
    // Finalising a copy leaves this stream's context open, so hex() may be called midway and more
    // data added afterwards.
    const Sha256Stream finishing(*this);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(finishing.context_.get(), digest, &size) != 1) throw_no_sha256();
    return hex_text(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Uses EVP_sha256() rather than the fetched handle, and narrows the key length to int.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &size)) {
        throw std::runtime_error("HMAC-SHA-256 failed: the crypto library has no SHA-256");
    }
    return std::string(reinterpret_cast<const char*>(mac), size);
}

bool equal_in_constant_time(std::string_view left, std::string_view right) {
    // A length mismatch returns at once. For equal lengths, CRYPTO_memcmp takes the same time
    // wherever the bytes differ.
    return left.size() == right.size() &&
           CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

std::string hex_text(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        // The high nibble comes first: byte 0xab gives 'a' (10) then 'b' (11), so 32 digest bytes
        // give 64 characters.
        hex.push_back(kHex[value >> 4]);
        hex.push_back(kHex[value & 0x0f]);
    }
    return hex;
}

bool is_sha256_hex(std::string_view text) {
    // Only exactly 64 lower-case hex characters match, which is the form hex_text produces for a
    // SHA-256 digest; upper case fails.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace qarn

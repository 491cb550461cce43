#include "qarn/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace qarn {

std::string sha256(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 digest failed: the crypto library has no SHA-256");
    }
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string sha256_hex(std::string_view data) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string digest = sha256(data);
    std::string hex;
    hex.reserve(2 * digest.size());
    for (const char byte : digest) {
        const auto value = static_cast<unsigned char>(byte);
        hex.push_back(kHex[value >> 4]);
        hex.push_back(kHex[value & 0x0f]);
    }
    return hex;
}

}  // namespace qarn

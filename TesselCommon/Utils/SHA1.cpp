/*
 * Wraps one OpenSSL digest context, owned from construction to destruction. The typed overloads
 * reduce their value to raw bytes and end in the pointer-and-length update, where the check
 * against feeding a finished digest sits. digest_ holds the result and also marks the computation
 * as finished.
 */
#include "Utils/SHA1.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace tessel {

SHA1::SHA1() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha1(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null is harmless.
        EVP_MD_CTX_free(context_);
        throw std::bad_alloc();
    }
}

SHA1::~SHA1() {
    EVP_MD_CTX_free(context_);
}

SHA1& SHA1::update(const void* data, std::size_t length) {
    if (digest_) throw std::logic_error("SHA1: update after digest");
    if (length > 0) EVP_DigestUpdate(context_, data, length);
    return *this;
}

SHA1& SHA1::update(std::int64_t value) {
    // Unsigned, so negatives feed their two's complement bits: -1 gives eight ff bytes.
    auto bits = static_cast<std::uint64_t>(value);
    unsigned char bytes[8];
    // Fills from the last byte backwards, lowest bits first: 258 becomes six zero bytes, then 01
    // 02.
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<unsigned char>(bits & 0xff);
        bits >>= 8;
    }
    return update(bytes, sizeof bytes);
}

SHA1& SHA1::update(const std::optional<std::int64_t>& value) {
    return value ? update(*value) : *this;
}

SHA1& SHA1::update(std::string_view text) {
    return update(text.data(), text.size());
}

SHA1& SHA1::update(const std::optional<std::string>& text) {
    return text ? update(std::string_view(*text)) : *this;
}

SHA1& SHA1::update(std::span<const std::byte> bytes) {
    return update(bytes.data(), bytes.size());
}

SHA1& SHA1::update(const std::optional<std::vector<std::byte>>& bytes) {
    return bytes ? update(std::span<const std::byte>(*bytes)) : *this;
}

std::vector<std::byte> SHA1::digest() {
    // Finalising ends the context's use, so it happens once.
    if (!digest_) {
        std::vector<std::byte> result(kDigestLength);
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_, reinterpret_cast<unsigned char*>(result.data()), &length);
        result.resize(length);
        digest_ = std::move(result);
    }
    return *digest_;
}

std::string hexString(std::span<const std::byte> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        auto v = static_cast<unsigned>(b);
        // High half first, always two digits: byte 10 gives "0a".
        text.push_back(kHex[v >> 4]);
        text.push_back(kHex[v & 0xf]);
    }
    return text;
}

}  // namespace tessel

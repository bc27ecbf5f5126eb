#pragma once
// The SHA-1 of some bytes, as a download's digest is given.

#include <openssl/evp.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform::http::testing {

inline std::vector<std::byte> sha1Of(const std::string& bytes) {
    std::vector<std::byte> digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
               EVP_sha1(), nullptr);
    digest.resize(length);
    return digest;
}

}  // namespace platform::http::testing

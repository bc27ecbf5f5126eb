#pragma once
// An incremental SHA-1 digest fed with typed values in a fixed byte form: integers as 8 bytes
// big-endian, booleans as the integers 1 and 0, texts as their UTF-8 bytes, bytes unchanged.
// Nothing is fed between values, so the digest depends only on the concatenated bytes; an absent
// value feeds nothing. One instance is one computation, used by one thread.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;

namespace tessel {

class SHA1 final {
public:
    static constexpr std::size_t kDigestLength = 20;

    SHA1();
    ~SHA1();
    SHA1(const SHA1&) = delete;
    SHA1& operator=(const SHA1&) = delete;

    SHA1& update(std::int64_t value);
    SHA1& update(const std::optional<std::int64_t>& value);
    // Constrained so an integer argument never converts to bool.
    template <std::same_as<bool> Bool>
    SHA1& update(Bool value) {
        return update(static_cast<std::int64_t>(value ? 1 : 0));
    }
    SHA1& update(std::string_view text);
    SHA1& update(const std::string& text) { return update(std::string_view(text)); }
    SHA1& update(const char* text) { return update(std::string_view(text)); }
    SHA1& update(const std::optional<std::string>& text);
    SHA1& update(std::span<const std::byte> bytes);
    SHA1& update(const std::vector<std::byte>& bytes) { return update(std::span<const std::byte>(bytes)); }
    SHA1& update(const std::optional<std::vector<std::byte>>& bytes);
    SHA1& update(const void* data, std::size_t length);

    // Finishes the computation and returns the 20-byte digest. The digest is kept: a second call
    // returns it again, and feeding after it is a programming error (std::logic_error).
    std::vector<std::byte> digest();

private:
    evp_md_ctx_st* context_;
    std::optional<std::vector<std::byte>> digest_;
};

// Lower-case hexadecimal text of bytes (for logs and tests).
std::string hexString(std::span<const std::byte> bytes);

}  // namespace tessel

#pragma once
// A text of the service's documents that holds a password, a key or a token. It can be read on
// purpose through value(), but it prints as "<redacted>", so a log line, a printed record or a
// failing test's message never shows it.

#include <ostream>
#include <string>
#include <utility>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string value) : value_(std::move(value)) {}

    const std::string& value() const noexcept { return value_; }

    friend bool operator==(const SecretText&, const SecretText&) = default;

private:
    std::string value_;
};

std::ostream& operator<<(std::ostream& out, const SecretText& text);

}  // namespace tessel

namespace tessel::coding {

// On the wire a secret is plain JSON text, with the rules of any text.
template <>
struct Codec<SecretText> {
    static SecretText decode(const Json& value, const CodingPath& path) {
        return SecretText(Codec<std::string>::decode(value, path));
    }
    static Json encode(const SecretText& value) { return value.value(); }
};

}  // namespace tessel::coding

#pragma once
// The failures of the JSON coders. Like the platform's coders they belong to the Cocoa domain
// (4864 for a malformed or mistyped value, 4865 for a missing key or value, 4866 for a value that
// cannot be encoded), and each names the key path where it happened.

#include <string>

#include "Foundation/Error.h"

namespace tessel::coding {

inline constexpr std::int64_t kCoderReadCorruptError = 4864;
inline constexpr std::int64_t kCoderValueNotFoundError = 4865;
inline constexpr std::int64_t kCoderInvalidValueError = 4866;

class DecodingError final : public platform::foundation::Error {
public:
    enum class Kind {
        typeMismatch,   // a value of another JSON type than the field's
        valueNotFound,  // null where a value is required
        keyNotFound,    // a required key is missing
        dataCorrupted,  // not JSON at all, or a value of the right type that is still invalid
    };

    DecodingError(Kind kind, std::string codingPath, std::string debugDescription);

    Kind kind() const noexcept { return kind_; }
    // The key path of the failing value, "" for the document itself.
    const std::string& codingPath() const noexcept { return codingPath_; }
    const std::string& debugDescription() const noexcept { return debugDescription_; }

    std::shared_ptr<const platform::foundation::Error> clone() const override;

private:
    Kind kind_;
    std::string codingPath_;
    std::string debugDescription_;
};

class EncodingError final : public platform::foundation::Error {
public:
    EncodingError(std::string codingPath, std::string debugDescription);

    const std::string& codingPath() const noexcept { return codingPath_; }

    std::shared_ptr<const platform::foundation::Error> clone() const override;

private:
    std::string codingPath_;
};

const char* toString(DecodingError::Kind kind);

}  // namespace tessel::coding

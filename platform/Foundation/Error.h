#pragma once
// The error object every layer throws: a domain, a code, an optional underlying error and a
// small user-info dictionary. Callers classify errors by domain and code, never by text.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>

namespace platform::foundation {

inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kFileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";

// User-info key of the wrapped error, and of the item a File Provider error is about.
inline constexpr const char* kUnderlyingErrorKey = "NSUnderlyingError";
inline constexpr const char* kItemIdentifierKey = "NSFileProviderErrorItemIdentifier";

class Error : public std::exception {
public:
    using UserInfo = std::map<std::string, std::string>;

    Error(std::string domain, std::int64_t code, std::string description = {},
          std::shared_ptr<const Error> underlying = nullptr, UserInfo userInfo = {});
    ~Error() override;

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const std::shared_ptr<const Error>& underlying() const noexcept { return underlying_; }
    const UserInfo& userInfo() const noexcept { return userInfo_; }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool is(const char* domain, std::int64_t code) const noexcept {
        return code_ == code && domain_ == domain;
    }

    // A copy that keeps the dynamic type, so a wrapped error still answers as what it is.
    virtual std::shared_ptr<const Error> clone() const;

    // Any caught exception as an error object: an Error keeps its type; anything else
    // becomes an error of the "std" domain carrying its message.
    static std::shared_ptr<const Error> from(std::exception_ptr error);

private:
    std::string domain_;
    std::int64_t code_;
    std::string description_;
    std::shared_ptr<const Error> underlying_;
    UserInfo userInfo_;
};

// A cancelled task: thrown when a stop_token or a progress object asks the work to stop.
class CancellationError final : public Error {
public:
    CancellationError();
    std::shared_ptr<const Error> clone() const override;
};

}  // namespace platform::foundation

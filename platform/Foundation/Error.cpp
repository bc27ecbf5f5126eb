/*
 * Builds error objects and turns caught exceptions into shared ones. A caught exception is
 * rethrown to learn its type: an Error is copied through the virtual clone, so a CancellationError
 * stays one, and anything else becomes code 0 of "std".
 */
#include "Foundation/Error.h"

#include <utility>

namespace platform::foundation {

namespace {
std::string describe(const std::string& domain, std::int64_t code, std::string description) {
    if (!description.empty()) return description;
    return "Error Domain=" + domain + " Code=" + std::to_string(code);
}
}  // namespace

// The parameter is moved into domain_ first, so the fallback text must read domain_; this relies
// on domain_ being declared before description_.
Error::Error(std::string domain, std::int64_t code, std::string description,
             std::shared_ptr<const Error> underlying, UserInfo userInfo)
    : domain_(std::move(domain)),
      code_(code),
      description_(describe(domain_, code, std::move(description))),
      underlying_(std::move(underlying)),
      userInfo_(std::move(userInfo)) {}

Error::~Error() = default;

std::shared_ptr<const Error> Error::clone() const {
    return std::make_shared<Error>(*this);
}

std::shared_ptr<const Error> Error::from(std::exception_ptr error) {
    // Rethrowing a null exception_ptr is undefined, so null in gives null out.
    if (!error) return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.clone();
    } catch (const std::exception& e) {
        return std::make_shared<Error>("std", 0, e.what());
    } catch (...) {
        return std::make_shared<Error>("std", 0, "unknown error");
    }
}

CancellationError::CancellationError() : Error("CancellationError", 1, "The task was cancelled.") {}

std::shared_ptr<const Error> CancellationError::clone() const {
    return std::make_shared<CancellationError>(*this);
}

}  // namespace platform::foundation

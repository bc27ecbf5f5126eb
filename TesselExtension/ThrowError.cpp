/*
 * Tests the error against known types in turn, because `throw` copies only the static type of its
 * operand.
 */
#include "ThrowError.h"

#include "Http/HttpError.h"
#include "Utils/CommonError.h"

namespace tessel {

void throwError(const platform::foundation::Error& error) {
    if (dynamic_cast<const platform::foundation::CancellationError*>(&error))
        throw platform::foundation::CancellationError();
    if (const auto* http = dynamic_cast<const platform::http::HttpError*>(&error)) throw *http;
    if (const auto* common = dynamic_cast<const CommonError*>(&error)) throw *common;
    // Any other derived type is thrown as the plain base, keeping only the base's part.
    throw platform::foundation::Error(error);
}

}  // namespace tessel

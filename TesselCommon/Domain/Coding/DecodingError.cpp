#include "Domain/Coding/DecodingError.h"

#include <utility>

namespace tessel::coding {

namespace {

std::int64_t codeOf(DecodingError::Kind kind) {
    switch (kind) {
        case DecodingError::Kind::keyNotFound:
        case DecodingError::Kind::valueNotFound:
            return kCoderValueNotFoundError;
        case DecodingError::Kind::typeMismatch:
        case DecodingError::Kind::dataCorrupted:
            break;
    }
    return kCoderReadCorruptError;
}

std::string describe(const char* what, const std::string& path, const std::string& detail) {
    std::string text = what;
    text += " at \"";
    text += path.empty() ? std::string("<document>") : path;
    text += "\": ";
    text += detail;
    return text;
}

}  // namespace

const char* toString(DecodingError::Kind kind) {
    switch (kind) {
        case DecodingError::Kind::typeMismatch:
            return "typeMismatch";
        case DecodingError::Kind::valueNotFound:
            return "valueNotFound";
        case DecodingError::Kind::keyNotFound:
            return "keyNotFound";
        case DecodingError::Kind::dataCorrupted:
            return "dataCorrupted";
    }
    return "unknown";
}

DecodingError::DecodingError(Kind kind, std::string codingPath, std::string debugDescription)
    : Error(platform::foundation::kCocoaErrorDomain, codeOf(kind),
            describe(toString(kind), codingPath, debugDescription)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

std::shared_ptr<const platform::foundation::Error> DecodingError::clone() const {
    return std::make_shared<DecodingError>(*this);
}

EncodingError::EncodingError(std::string codingPath, std::string debugDescription)
    : Error(platform::foundation::kCocoaErrorDomain, kCoderInvalidValueError,
            describe("invalidValue", codingPath, debugDescription)),
      codingPath_(std::move(codingPath)) {}

std::shared_ptr<const platform::foundation::Error> EncodingError::clone() const {
    return std::make_shared<EncodingError>(*this);
}

}  // namespace tessel::coding

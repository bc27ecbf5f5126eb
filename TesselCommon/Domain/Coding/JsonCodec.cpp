#include "Domain/Coding/JsonCodec.h"

namespace tessel::coding {

namespace {

// A number written with a fraction or an exponent reaches us as a double. It counts as an integer
// only when its value is whole and no larger than 2^53: beyond that the parser has already rounded
// it (-9223372036854775809 arrives as -2^63), so the value on the wire is unknown.
constexpr double kLargestExactInteger = 9007199254740992.0;

bool isExactWholeNumber(double value) {
    return std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= kLargestExactInteger;
}

}  // namespace

const char* jsonTypeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "an integer";
        case Json::value_t::number_float:
            return "a number";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::binary:
            return "binary data";
        case Json::value_t::discarded:
            break;
    }
    return "nothing";
}

void throwTypeMismatch(const CodingPath& path, const char* expected, const Json& found) {
    throw DecodingError(DecodingError::Kind::typeMismatch, path.toString(),
                        std::string("Expected ") + expected + " but found " + jsonTypeName(found));
}

void throwDataCorrupted(const CodingPath& path, std::string description) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, path.toString(), std::move(description));
}

std::int64_t Codec<std::int64_t>::decode(const Json& value, const CodingPath& path) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get_ref<const Json::number_integer_t&>();
        case Json::value_t::number_unsigned: {
            const auto number = value.get_ref<const Json::number_unsigned_t&>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throwDataCorrupted(path,
                                   "Number " + value.dump() + " does not fit in a 64-bit signed integer");
            }
            return static_cast<std::int64_t>(number);
        }
        case Json::value_t::number_float: {
            const double number = value.get_ref<const Json::number_float_t&>();
            if (!isExactWholeNumber(number)) {
                throwDataCorrupted(path, "Number " + value.dump() + " is not a 64-bit signed integer");
            }
            return static_cast<std::int64_t>(number);
        }
        default:
            throwTypeMismatch(path, "an integer", value);
    }
}

std::uint64_t Codec<std::uint64_t>::decode(const Json& value, const CodingPath& path) {
    switch (value.type()) {
        case Json::value_t::number_unsigned:
            return value.get_ref<const Json::number_unsigned_t&>();
        case Json::value_t::number_integer: {
            const auto number = value.get_ref<const Json::number_integer_t&>();
            if (number < 0) throwDataCorrupted(path, "Number " + value.dump() + " is negative");
            return static_cast<std::uint64_t>(number);
        }
        case Json::value_t::number_float: {
            const double number = value.get_ref<const Json::number_float_t&>();
            if (!isExactWholeNumber(number) || number < 0) {
                throwDataCorrupted(path, "Number " + value.dump() + " is not a 64-bit unsigned integer");
            }
            return static_cast<std::uint64_t>(number);
        }
        default:
            throwTypeMismatch(path, "an integer", value);
    }
}

bool Codec<bool>::decode(const Json& value, const CodingPath& path) {
    if (!value.is_boolean()) throwTypeMismatch(path, "a boolean", value);
    return value.get_ref<const Json::boolean_t&>();
}

double Codec<double>::decode(const Json& value, const CodingPath& path) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return static_cast<double>(value.get_ref<const Json::number_integer_t&>());
        case Json::value_t::number_unsigned:
            return static_cast<double>(value.get_ref<const Json::number_unsigned_t&>());
        case Json::value_t::number_float: {
            const double number = value.get_ref<const Json::number_float_t&>();
            // The parser turns a number too large for a double into infinity.
            if (!std::isfinite(number)) throwDataCorrupted(path, "Number does not fit in a double");
            return number;
        }
        default:
            throwTypeMismatch(path, "a number", value);
    }
}

Json Codec<double>::encode(double value) {
    if (!std::isfinite(value)) throw EncodingError("", "A non-finite number cannot be written as JSON");
    return value;
}

std::string Codec<std::string>::decode(const Json& value, const CodingPath& path) {
    if (!value.is_string()) throwTypeMismatch(path, "a string", value);
    return value.get_ref<const Json::string_t&>();
}

platform::foundation::Date Codec<platform::foundation::Date>::decode(const Json& value,
                                                                     const CodingPath& path) {
    return platform::foundation::dateFromReferenceSeconds(Codec<double>::decode(value, path));
}

Json Codec<platform::foundation::Date>::encode(platform::foundation::Date value) {
    return Codec<double>::encode(platform::foundation::referenceSeconds(value));
}

Bytes Codec<Bytes>::decode(const Json& value, const CodingPath& path) {
    if (!value.is_string()) throwTypeMismatch(path, "a Base64 string", value);
    auto bytes = base64Decode(value.get_ref<const Json::string_t&>());
    if (!bytes) throwDataCorrupted(path, "Encountered invalid Base64-encoded string");
    return std::move(*bytes);
}

Json parseJson(std::string_view text) {
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, "", "The given data was not valid JSON");
    }
    return value;
}

std::string dumpJson(const Json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        // Only a text that is not UTF-8 gets here; it has no JSON form.
        throw EncodingError("", e.what());
    }
}

}  // namespace tessel::coding

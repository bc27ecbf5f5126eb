#pragma once
// Strict two-way JSON coding of the service's payloads. A record lists its fields once, as a
// table of `required`/`optional` descriptors, and `decode`/`encode` walk that table:
//
//     struct CreateFolderBody {
//         std::string name;
//         static constexpr auto codingFields() {
//             return std::tuple{coding::required("name", &CreateFolderBody::name)};
//         }
//     };
//
// Rules every payload follows: a required key must be present, non-null and of its JSON type; an
// optional key that is absent or null decodes as absent, any other value must still have the
// type; no value is converted between JSON types (nlohmann's own getters would turn 5.7 or true
// into an integer); keys a record does not declare are ignored; one failure anywhere fails the
// whole document; encoding writes every present field and leaves absent ones out, never null.
//
// A field with a coding of its own names a codec type: `required<MyCodec>("key", &T::member)`.
// A codec is a type with
//     static Value decode(const Json& value, const CodingPath& path);   // throws DecodingError
//     static Json encode(const Value& value);                          // throws EncodingError
// and, when a required key may hold null, `static constexpr bool acceptsNull = true;`.

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Domain/Coding/Base64.h"
#include "Domain/Coding/CodingPath.h"
#include "Domain/Coding/DecodingError.h"
#include "Foundation/Date.h"

namespace tessel::coding {

using Json = nlohmann::json;

// The JSON type of a value, as error messages name it.
const char* jsonTypeName(const Json& value);

[[noreturn]] void throwTypeMismatch(const CodingPath& path, const char* expected, const Json& found);
[[noreturn]] void throwDataCorrupted(const CodingPath& path, std::string description);

// ---- Value codecs ---------------------------------------------------------------------------

// A codec that takes null as a value (an empty record takes anything); by default null fails.
template <class C>
concept AcceptsNull = requires {
    requires C::acceptsNull;
};

template <class T>
struct Codec;  // no default: a type without a codec does not compile

template <>
struct Codec<std::int64_t> {
    // A JSON integer in the signed 64-bit range, or a number written with a fraction or exponent
    // whose value is whole (5.0, 1e3) and at most 2^53 in size. 5.5, 2^63, true and "5" fail.
    static std::int64_t decode(const Json& value, const CodingPath& path);
    static Json encode(std::int64_t value) { return value; }
};

template <>
struct Codec<std::uint64_t> {
    // The same rule over the unsigned 64-bit range; a negative value fails.
    static std::uint64_t decode(const Json& value, const CodingPath& path);
    static Json encode(std::uint64_t value) { return value; }
};

template <>
struct Codec<bool> {
    static bool decode(const Json& value, const CodingPath& path);
    static Json encode(bool value) { return value; }
};

template <>
struct Codec<double> {
    // Any finite JSON number, integers included. A non-finite value cannot be written as JSON
    // (nlohmann would silently write null), so encoding one fails.
    static double decode(const Json& value, const CodingPath& path);
    static Json encode(double value);
};

template <>
struct Codec<std::string> {
    static std::string decode(const Json& value, const CodingPath& path);
    static Json encode(const std::string& value) { return value; }
};

// A date travels as a JSON number of seconds from 2001-01-01 00:00:00 UTC.
template <>
struct Codec<platform::foundation::Date> {
    static platform::foundation::Date decode(const Json& value, const CodingPath& path);
    static Json encode(platform::foundation::Date value);
};

// Bytes travel as strict Base64 text.
template <>
struct Codec<Bytes> {
    static Bytes decode(const Json& value, const CodingPath& path);
    static Json encode(const Bytes& value) { return base64Encode(value); }
};

// A list: a JSON array whose every element decodes; one bad element fails the list.
template <class Element, class ElementCodec = Codec<Element>>
struct ArrayCodec {
    static std::vector<Element> decode(const Json& value, const CodingPath& path) {
        if (!value.is_array()) throwTypeMismatch(path, "an array", value);
        std::vector<Element> out;
        out.reserve(value.size());
        std::size_t index = 0;
        for (const auto& element : value) {
            const CodingPath elementPath(path, index++);
            if (element.is_null() && !AcceptsNull<ElementCodec>) {
                throw DecodingError(DecodingError::Kind::valueNotFound, elementPath.toString(),
                                    "Expected a value but found null");
            }
            out.push_back(ElementCodec::decode(element, elementPath));
        }
        return out;
    }
    static Json encode(const std::vector<Element>& values) {
        Json out = Json::array();
        for (const auto& element : values) out.push_back(ElementCodec::encode(element));
        return out;
    }
};

template <class Element>
requires(!std::same_as<Element, std::byte>) struct Codec<std::vector<Element>> : ArrayCodec<Element> {
};

// ---- Records --------------------------------------------------------------------------------

// A record: a type whose static `codingFields()` gives its table of field descriptors.
template <class T>
concept Record = requires {
    T::codingFields();
};

// A field that must be present, and non-null unless its codec accepts null.
template <class Owner, class Member, class C>
struct RequiredField {
    const char* key;
    Member Owner::*member;

    void decodeInto(Owner& owner, const Json& object, const CodingPath& path) const {
        const auto found = object.find(key);
        if (found == object.end()) {
            throw DecodingError(DecodingError::Kind::keyNotFound, CodingPath(path, key).toString(),
                                std::string("No value associated with key \"") + key + "\"");
        }
        const CodingPath fieldPath(path, key);
        if (found->is_null() && !AcceptsNull<C>) {
            throw DecodingError(DecodingError::Kind::valueNotFound, fieldPath.toString(),
                                "Expected a value but found null");
        }
        owner.*member = C::decode(*found, fieldPath);
    }

    void encodeInto(const Owner& owner, Json& object) const { object[key] = C::encode(owner.*member); }
};

// A field that may be absent: an absent key or null gives no value; anything else must decode.
template <class Owner, class Member, class C>
struct OptionalField {
    const char* key;
    std::optional<Member> Owner::*member;

    void decodeInto(Owner& owner, const Json& object, const CodingPath& path) const {
        const auto found = object.find(key);
        if (found == object.end() || found->is_null()) {
            owner.*member = std::nullopt;
            return;
        }
        const CodingPath fieldPath(path, key);
        owner.*member = C::decode(*found, fieldPath);
    }

    void encodeInto(const Owner& owner, Json& object) const {
        if (const auto& value = owner.*member) object[key] = C::encode(*value);
    }
};

template <class C, class Member>
using CodecOr = std::conditional_t<std::is_void_v<C>, Codec<Member>, C>;

// `required("key", &Record::member)`, or `required<SomeCodec>(...)` for a coding of its own.
template <class C = void, class Owner, class Member>
constexpr RequiredField<Owner, Member, CodecOr<C, Member>> required(const char* key, Member Owner::*member) {
    return {key, member};
}

// `optional("key", &Record::member)` for a member of type std::optional<...>.
template <class C = void, class Owner, class Member>
constexpr OptionalField<Owner, Member, CodecOr<C, Member>> optional(const char* key,
                                                                    std::optional<Member> Owner::*member) {
    return {key, member};
}

template <Record T>
struct Codec<T> {
    static T decode(const Json& value, const CodingPath& path) {
        if (!value.is_object()) throwTypeMismatch(path, "an object", value);
        T record{};
        std::apply([&](const auto&... field) { (field.decodeInto(record, value, path), ...); },
                   T::codingFields());
        return record;
    }
    static Json encode(const T& record) {
        Json out = Json::object();
        std::apply([&](const auto&... field) { (field.encodeInto(record, out), ...); }, T::codingFields());
        return out;
    }
};

// ---- Entry points ---------------------------------------------------------------------------

// Parses JSON text; text that is not JSON (invalid UTF-8 included) fails as corrupted data.
Json parseJson(std::string_view text);

// Decodes a parsed JSON value.
template <class T, class C = Codec<T>>
T decode(const Json& value) {
    const CodingPath root;
    return C::decode(value, root);
}

// Decodes JSON text, such as a response body or a stored copy.
template <class T, class C = Codec<T>>
T decodeData(std::string_view data) {
    return decode<T, C>(parseJson(data));
}

template <class T, class C = Codec<T>>
T decodeData(std::span<const std::byte> data) {
    return decodeData<T, C>(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

template <class T, class C = Codec<T>>
Json encode(const T& value) {
    return C::encode(value);
}

// Compact JSON text, as a default encoder writes it (no formatting, UTF-8).
std::string dumpJson(const Json& value);

template <class T, class C = Codec<T>>
std::string encodeData(const T& value) {
    return dumpJson(C::encode(value));
}

}  // namespace tessel::coding

/*
 * Decodes one property of the item information document, with the text helpers this needs. The
 * property decoder probes the fields through attempt(), which turns a missing or mistyped field
 * into an absent one. It then chooses the value's text: a byte count for an integer size,
 * otherwise the first of integer, text and real number that decodes. A type that is missing, null
 * or not a text makes it throw. One table serves both directions of the type name conversion.
 */
#include "Domain/ItemInformationsProperties.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "Domain/UnicodeText.h"

namespace tessel {

namespace {

using Type = ItemInformationsProperties::Type;

constexpr std::array<std::pair<Type, const char*>, 5> kTypeTexts{{
    {Type::NUMBER, "NUMBER"},
    {Type::STRING, "STRING"},
    {Type::DATE, "DATE"},
    {Type::SIZE, "SIZE"},
    {Type::BOOLEAN, "BOOLEAN"},
}};

// The value under `key` decoded with T's strict codec, or absent when the key is missing, null or
// of another type: the property decoder treats every such case as "not available".
template <class T>
std::optional<T> attempt(const coding::Json& object, const char* key, const coding::CodingPath& path) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    try {
        const coding::CodingPath fieldPath(path, key);
        return coding::Codec<T>::decode(*found, fieldPath);
    } catch (const coding::DecodingError&) {
        // Only decoding errors are absorbed here; other exceptions still reach the caller.
        return std::nullopt;
    }
}

// Digits with "," between groups of three.
std::string grouped(const std::string& digits) {
    const std::size_t start = !digits.empty() && digits[0] == '-' ? 1 : 0;
    std::string out = digits.substr(0, start);
    const std::size_t count = digits.size() - start;
    for (std::size_t i = 0; i < count; ++i) {
        // A comma goes before a digit when the digits left, itself included, are a multiple of
        // three: "1023" has three left at index 1 and becomes "1,023".
        if (i > 0 && (count - i) % 3 == 0) out += ',';
        out += digits[start + i];
    }
    return out;
}

}  // namespace

const char* toString(ItemInformationsProperties::Type type) {
    for (const auto& [candidate, text] : kTypeTexts) {
        if (candidate == type) return text;
    }
    // Reached only by a value outside the five enumerators.
    return "";
}

std::optional<ItemInformationsProperties::Type> typeFromString(std::string_view text) {
    for (const auto& [type, candidate] : kTypeTexts) {
        if (text == candidate) return type;
    }
    return std::nullopt;
}

ByteCountText binaryByteCount(std::int64_t bytes) {
    // Units of 1024 with the fraction digits a file size is usually shown with: none up to KB,
    // one for MB, two from GB on; trailing zeros are dropped, and nothing reads "Zero KB".
    static constexpr std::array<const char*, 6> kUnits{"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr std::array<int, 6> kFractionDigits{0, 1, 2, 2, 2, 2};

    if (bytes == 0) return {"Zero", "KB"};
    // The conversion to double comes before the sign is dropped, since negating the smallest
    // 64-bit integer would overflow.
    const double magnitude = std::fabs(static_cast<double>(bytes));
    if (magnitude < 1024) {
        return {grouped(std::to_string(bytes)), magnitude == 1 ? "byte" : "bytes"};
    }
    std::size_t unit = 0;
    double scaled = magnitude / 1024;
    // Move up a unit when the value, once rounded, would read 1024 or more.
    const auto rounded = [&](double value) {
        // `unit` is captured by reference, so each call uses the digits of the unit reached so
        // far. Adding 0.5 before the floor rounds halves up: 1536 bytes are 1.5 KB and read "2
        // KB".
        const double scale = std::pow(10.0, kFractionDigits[unit]);
        return std::floor(value * scale + 0.5) / scale;
    };
    // 1048575 bytes are about 1023.999 KB, which rounds to 1024 without decimals, so the loop
    // moves on to MB and the result is "1 MB", not "1,024 KB".
    while (unit + 1 < kUnits.size() && rounded(scaled) >= 1024) {
        scaled /= 1024;
        ++unit;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", kFractionDigits[unit], rounded(scaled));
    std::string number = buffer;
    // Zeros are stripped only when there is a decimal point: "10" stays as it is, while "1.50"
    // becomes "1.5" and "1.0" becomes "1".
    if (number.find('.') != std::string::npos) {
        number.erase(number.find_last_not_of('0') + 1);
        if (number.back() == '.') number.pop_back();
    }
    const auto dot = number.find('.');
    std::string whole = grouped(number.substr(0, dot));
    if (dot != std::string::npos) whole += number.substr(dot);
    return {(bytes < 0 ? "-" : "") + whole, kUnits[unit]};
}

std::string shortestText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Zero is below the lower limit too, so it is exempted by name and ends as "0.0" in the plain
    // form.
    if (magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
        const auto result =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        return std::string(buffer, result.ptr);
    }
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

namespace coding {

ItemInformationsProperties::Type Codec<ItemInformationsProperties::Type>::decode(const Json& value,
                                                                                 const CodingPath& path) {
    const std::string text = Codec<std::string>::decode(value, path);
    // An unknown text is an error in this codec, whereas the property decoder below leaves the
    // type absent. The match is case-sensitive.
    if (const auto type = typeFromString(text)) return *type;
    throwDataCorrupted(path, "Cannot initialize Type from invalid value " + text);
}

ItemInformationsProperties Codec<ItemInformationsProperties>::decode(const Json& value,
                                                                     const CodingPath& path) {
    if (!value.is_object()) throwTypeMismatch(path, "an object", value);

    ItemInformationsProperties property;
    if (const auto name = attempt<std::string>(value, "name", path)) {
        property.key = "metadata_" + unicode::lowercased(*name);
    }

    const auto typeText = attempt<std::string>(value, "type", path);
    const auto integer = attempt<std::int64_t>(value, "value", path);
    // A SIZE whose value is not an integer goes on to the plain conversions below. The early
    // return leaves `type` unset.
    if (typeText == "SIZE" && integer) {
        const auto parts = binaryByteCount(*integer);
        property.value = parts.count + " " + parts.unit;
        return property;
    }

    // The integer attempt comes before the real one because shortestText() would write a whole
    // number with ".0".
    if (integer) {
        property.value = std::to_string(*integer);
    } else if (auto text = attempt<std::string>(value, "value", path)) {
        property.value = std::move(*text);
    } else if (const auto real = attempt<double>(value, "value", path)) {
        property.value = shortestText(*real);
    }

    // Without a type text the whole property is refused, even when a key and a value were found.
    if (!typeText)
        throw DecodingError(DecodingError::Kind::typeMismatch, path.toString(), "Wrong type for Value");
    property.type = typeFromString(*typeText);
    return property;
}

}  // namespace coding
}  // namespace tessel

/*
 * Turns a defaults value into JSON text and back, and gives its loose boolean and integer
 * readings. Each value is written as a pair of a one-letter tag and a payload, which keeps apart
 * types that plain JSON would merge, such as dates and reals. toJson and fromJson mirror each
 * other and recurse through arrays and dictionaries, so a tag or payload form changed in one must
 * be changed in the other.
 */
#include "Defaults/Value.h"

#include <bit>
#include <cctype>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "Foundation/Error.h"

namespace platform::defaults {

namespace {

using nlohmann::json;
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Leading whitespace, then an optional sign: where the number of a text starts.
size_t numberStart(const std::string& text, bool& negative) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    negative = false;
    // At most one sign is consumed: "  -42" gives index 3 and negative true, while "+-4" stops at
    // the minus, so its integer reading is 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    return i;
}

// The first character after whitespace, sign and leading zeros decides: "0012" stops at 1 and is
// true, "000" runs out of text and is false, and "no" is false.
bool textBoolValue(const std::string& text) {
    bool negative;
    size_t i = numberStart(text, negative);
    while (i < text.size() && text[i] == '0') ++i;
    if (i == text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::int64_t textIntegerValue(const std::string& text) {
    bool negative;
    size_t i = numberStart(text, negative);
    // Accumulated as a negative number, whose range is one larger.
    std::int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const int digit = text[i] - '0';
        // Tested before multiplying, since signed overflow is undefined. Division truncates toward
        // zero, which makes the bound exact: after 922337203685477580 a digit 8 still fits and
        // yields kMin, while a 9 returns the clamped limit at once.
        if (value < (kMin + digit) / 10) return negative ? kMin : kMax;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // kMin has no positive counterpart, so negating it would overflow; "9223372036854775808"
    // therefore reads as kMax.
    return value == kMin ? kMax : -value;
}

std::int64_t realIntegerValue(double real) {
    if (std::isnan(real)) return 0;
    // Casting a real outside the integer range is undefined, so the limits are tested first. They
    // are plus and minus 2^63, which a double holds exactly, unlike kMax; -2^63 itself fits and
    // goes on to the cast.
    if (real >= 9223372036854775808.0) return kMax;
    if (real < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(real);  // truncation toward zero
}

[[noreturn]] void malformed(const std::string& why) {
    throw foundation::Error(foundation::kCocoaErrorDomain, 259, "Unreadable stored value: " + why);
}

json toJson(const Value& value) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return json::array({"s", v});
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return json::array({"i", v});
            } else if constexpr (std::is_same_v<T, double>) {
                // The bit pattern keeps every real exactly, infinities and NaN included.
                return json::array({"r", std::bit_cast<std::uint64_t>(v)});
            } else if constexpr (std::is_same_v<T, bool>) {
                return json::array({"b", v});
            } else if constexpr (std::is_same_v<T, foundation::Date>) {
                return json::array({"d", std::bit_cast<std::uint64_t>(foundation::unixSeconds(v))});
            } else if constexpr (std::is_same_v<T, Data>) {
                // Two digits per byte, high half first: 0x2F becomes "2f". hexDigit accepts only
                // this lower-case form.
                static const char hex[] = "0123456789abcdef";
                std::string text;
                text.reserve(v.size() * 2);
                for (std::byte b : v) {
                    text += hex[std::to_integer<unsigned>(b) >> 4];
                    text += hex[std::to_integer<unsigned>(b) & 0xF];
                }
                return json::array({"x", text});
            } else if constexpr (std::is_same_v<T, Array>) {
                json items = json::array();
                for (const auto& item : v) items.push_back(toJson(item));
                return json::array({"a", items});
            } else {
                json entries = json::object();
                for (const auto& [key, item] : v) entries[key] = toJson(item);
                return json::array({"o", entries});
            }
        },
        value.storage());
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Fails on the first malformed node, so one bad item rejects the whole array or dictionary around
// it.
Value fromJson(const json& node) {
    if (!node.is_array() || node.size() != 2 || !node[0].is_string()) malformed("not a tagged value");
    const std::string& tag = node[0].get_ref<const std::string&>();
    const json& payload = node[1];
    if (tag == "s" && payload.is_string()) return Value(payload.get<std::string>());
    if (tag == "i" && payload.is_number_integer()) {
        // Without this test a number above kMax would turn negative in the conversion to signed.
        if (payload.is_number_unsigned() && payload.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax))
            malformed("integer out of range");
        return Value(payload.get<std::int64_t>());
    }
    if (tag == "r" && payload.is_number_unsigned())
        return Value(std::bit_cast<double>(payload.get<std::uint64_t>()));
    if (tag == "b" && payload.is_boolean()) return Value(payload.get<bool>());
    // Parsed text holds every non-negative integer as unsigned, so bit patterns come back as such.
    if (tag == "d" && payload.is_number_unsigned())
        return Value(foundation::dateFromUnixSeconds(std::bit_cast<double>(payload.get<std::uint64_t>())));
    if (tag == "x" && payload.is_string()) {
        const auto& text = payload.get_ref<const std::string&>();
        if (text.size() % 2 != 0) malformed("odd data length");
        Data data;
        data.reserve(text.size() / 2);
        for (size_t i = 0; i < text.size(); i += 2) {
            const int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
            if (high < 0 || low < 0) malformed("bad data digit");
            data.push_back(static_cast<std::byte>(high * 16 + low));
        }
        return Value(std::move(data));
    }
    if (tag == "a" && payload.is_array()) {
        Array items;
        items.reserve(payload.size());
        for (const auto& item : payload) items.push_back(fromJson(item));
        return Value(std::move(items));
    }
    if (tag == "o" && payload.is_object()) {
        Dictionary entries;
        for (const auto& [key, item] : payload.items()) entries.emplace(key, fromJson(item));
        return Value(std::move(entries));
    }
    // Also reached by a known tag whose payload has the wrong type, such as ["b",1].
    malformed("unknown tag " + tag);
}

}  // namespace

bool Value::boolValue() const {
    // The getters return pointers, so each condition tests the held type, not the value: a stored
    // false ends here. A NaN real differs from 0.0 and reads as true, while integerValue gives 0
    // for it.
    if (auto b = boolean()) return *b;
    if (auto i = integer()) return *i != 0;
    if (auto r = real()) return *r != 0.0;
    if (auto s = string()) return textBoolValue(*s);
    return false;
}

std::int64_t Value::integerValue() const {
    if (auto i = integer()) return *i;
    if (auto b = boolean()) return *b ? 1 : 0;
    if (auto r = real()) return realIntegerValue(*r);
    if (auto s = string()) return textIntegerValue(*s);
    return 0;
}

std::string encode(const Value& value) {
    try {
        // Strict handling makes dump throw on text or keys that are not valid UTF-8, so such a
        // value is refused instead of being stored altered.
        return toJson(value).dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& error) {
        throw foundation::Error(foundation::kCocoaErrorDomain, 2048,
                                std::string("Cannot store value: ") + error.what());
    }
}

Value decode(const std::string& text) {
    json node;
    try {
        node = json::parse(text);
    } catch (const json::exception& error) {
        malformed(error.what());
    }
    // Outside the try because fromJson reports bad structure through malformed itself; callers get
    // code 259 for both kinds of failure.
    return fromJson(node);
}

}  // namespace platform::defaults

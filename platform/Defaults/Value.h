#pragma once
// A value of the defaults suite: text, integer, real, boolean, date, data, array or dictionary,
// nested freely, as property lists hold them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "Foundation/Date.h"

namespace platform::defaults {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
using Data = std::vector<std::byte>;

class Value {
public:
    using Storage =
        std::variant<std::string, std::int64_t, double, bool, foundation::Date, Data, Array, Dictionary>;

    Value(std::string text) : storage_(std::move(text)) {}
    Value(const char* text) : storage_(std::string(text)) {}
    Value(std::int64_t integer) : storage_(integer) {}
    Value(int integer) : storage_(std::int64_t{integer}) {}
    Value(double real) : storage_(real) {}
    Value(bool boolean) : storage_(boolean) {}
    Value(foundation::Date date) : storage_(date) {}
    Value(Data data) : storage_(std::move(data)) {}
    Value(Array array) : storage_(std::move(array)) {}
    Value(Dictionary dictionary) : storage_(std::move(dictionary)) {}

    // The value when it holds that type, else null.
    const std::string* string() const { return std::get_if<std::string>(&storage_); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&storage_); }
    const double* real() const { return std::get_if<double>(&storage_); }
    const bool* boolean() const { return std::get_if<bool>(&storage_); }
    const foundation::Date* date() const { return std::get_if<foundation::Date>(&storage_); }
    const Data* data() const { return std::get_if<Data>(&storage_); }
    const Array* array() const { return std::get_if<Array>(&storage_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&storage_); }

    const Storage& storage() const { return storage_; }
    bool operator==(const Value& other) const { return storage_ == other.storage_; }

    // The platform's loose readings: a boolean of numbers and texts ("YES", "true", "1" and any
    // number other than zero are true) and an integer of booleans, reals (truncated, clamped to
    // the 64-bit range) and texts (leading whitespace, sign and digits; "42abc" is 42). Any other
    // value reads as false or 0.
    bool boolValue() const;
    std::int64_t integerValue() const;

private:
    Storage storage_;
};

// The stored text of a value, and back; a text that is not a stored value gives an error.
std::string encode(const Value& value);
Value decode(const std::string& text);

}  // namespace platform::defaults

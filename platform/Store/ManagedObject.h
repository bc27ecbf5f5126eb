#pragma once
// One stored row of an entity, as a fetch returns it: its object id (the row id, stable for the
// life of the row) and the values of its attributes. Absent attributes read as absent.

#include <cstdint>
#include <optional>
#include <string>

#include "Store/Value.h"

namespace platform::store {

struct ManagedObject {
    std::string entityName;
    std::int64_t objectID = 0;
    ValueMap values;

    const Value& value(const std::string& key) const {
        static const Value absent;
        auto it = values.find(key);
        return it == values.end() ? absent : it->second;
    }
    bool isAbsent(const std::string& key) const { return std::holds_alternative<std::monostate>(value(key)); }

    std::optional<std::int64_t> integer(const std::string& key) const {
        if (auto i = std::get_if<std::int64_t>(&value(key))) return *i;
        if (auto d = std::get_if<double>(&value(key))) return static_cast<std::int64_t>(*d);
        return std::nullopt;
    }
    bool boolean(const std::string& key) const { return integer(key).value_or(0) != 0; }
    std::optional<std::string> text(const std::string& key) const {
        if (auto s = std::get_if<std::string>(&value(key))) return *s;
        return std::nullopt;
    }
    std::optional<foundation::Date> date(const std::string& key) const {
        if (auto d = std::get_if<double>(&value(key))) return foundation::dateFromUnixSeconds(*d);
        if (auto i = std::get_if<std::int64_t>(&value(key)))
            return foundation::dateFromUnixSeconds(static_cast<double>(*i));
        return std::nullopt;
    }
    std::optional<Blob> blob(const std::string& key) const {
        if (auto b = std::get_if<Blob>(&value(key))) return *b;
        if (auto s = std::get_if<std::string>(&value(key))) return Blob(s->begin(), s->end());
        return std::nullopt;
    }
};

}  // namespace platform::store

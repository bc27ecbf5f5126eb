#pragma once
// A value that the store keeps as a row of its own entity: it writes itself into a managed
// object (`update`) and is read back from one (`map`). The entity name is the value type's name.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "Foundation/Date.h"
#include "Store/ManagedObject.h"
#include "Store/Value.h"

namespace tessel::dao {

template <class T>
concept CoreDataStorable = requires(const T& value, typename T::Entity& entity,
                                    const typename T::Entity& stored) {
    typename T::ID;
    { T::entityName() } -> std::convertible_to<std::string>;
    { value.id() } -> std::convertible_to<typename T::ID>;
    value.update(entity);
    { T::map(stored) } -> std::same_as<T>;
}
&&std::derived_from<typename T::Entity, platform::store::ManagedObject>;

// Identifier values as the store keeps them.
inline platform::store::Value storeValue(std::int64_t v) {
    return v;
}
inline platform::store::Value storeValue(bool v) {
    return platform::store::boolValue(v);
}
inline platform::store::Value storeValue(const std::string& v) {
    return v;
}
inline platform::store::Value storeValue(platform::foundation::Date v) {
    return platform::store::dateValue(v);
}

template <class ID>
std::optional<ID> fromStoreValue(const platform::store::Value& value) {
    platform::store::ManagedObject holder{"", 0, {{"v", value}}};
    if constexpr (std::is_same_v<ID, std::int64_t>)
        return std::holds_alternative<std::int64_t>(value) ? holder.integer("v") : std::nullopt;
    else if constexpr (std::is_same_v<ID, std::string>)
        return holder.text("v");
    else if constexpr (std::is_same_v<ID, platform::foundation::Date>)
        return std::holds_alternative<double>(value) ? holder.date("v") : std::nullopt;
    else
        return std::nullopt;
}

}  // namespace tessel::dao

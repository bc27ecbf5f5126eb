#pragma once
// The user's product as the root configuration carries it; nothing reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct Product {
    std::optional<double> price;  // any JSON number, integers included
    std::optional<std::int64_t> maxSize;
    std::optional<std::int64_t> sizeInGb;
    std::optional<std::int64_t> marketingProductId;
    std::optional<std::string> code;
    std::optional<std::string> frequency;

    bool operator==(const Product&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{
            coding::optional("price", &Product::price),
            coding::optional("maxSize", &Product::maxSize),
            coding::optional("sizeInGb", &Product::sizeInGb),
            coding::optional("marketingProductId", &Product::marketingProductId),
            coding::optional("code", &Product::code),
            coding::optional("frequency", &Product::frequency),
        };
    }
};

}  // namespace tessel

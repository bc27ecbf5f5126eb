#pragma once
// The partner's client platforms: one entry per platform, each giving the platform's address.

#include <optional>
#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct System {
    std::string url;  // carried unexamined: any text, also one that forms no URL

    static constexpr auto codingFields() { return std::tuple{coding::required("url", &System::url)}; }
};

struct Client {
    std::optional<System> android;
    std::optional<System> ios;
    std::optional<System> web;
    std::optional<System> mac;
    std::optional<System> windows;

    static constexpr auto codingFields() {
        using coding::optional;
        return std::tuple{optional("android", &Client::android), optional("ios", &Client::ios),
                          optional("web", &Client::web), optional("mac", &Client::mac),
                          optional("windows", &Client::windows)};
    }
};

}  // namespace tessel

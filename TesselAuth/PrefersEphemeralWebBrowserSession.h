#pragma once
// Whether the web sign-in may share the browser state of earlier sessions. Sign-ins always ask
// for an ephemeral one, so the service's page never sees cookies of another sign-in.

#include <cstdint>

namespace tessel {

enum class PrefersEphemeralWebBrowserSession : std::int64_t {
    default_ = 0,  // `default` is a keyword
    ephemeral = 1,
};

}  // namespace tessel

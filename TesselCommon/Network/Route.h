#pragma once
// The full URL text of the REST endpoints that take path or query arguments: the installed
// edition's API base followed by the path. Ids are written as they are, so an id that is not a
// canonical decimal integer makes the route unusable (`url()` fails) rather than reshaping it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Http/URL.h"

namespace tessel {

struct Route {
    std::string path;
    std::map<std::string, std::string> params;

    static Route information(const std::string& id);
    static Route children(const std::string& id, std::optional<std::int64_t> page, int size,
                          const std::string& sort);
    static Route items(std::optional<std::int64_t> page, int size);
    static Route modification(std::int64_t since, bool nowait);
    static Route uploadFile(const std::string& parentId);
    static Route transformations();

    // The parsed URL; throws CommonError::noURL when the text is no URL or an argument was unsafe.
    platform::http::URL url() const;

    bool valid = true;
};

}  // namespace tessel

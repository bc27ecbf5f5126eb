#pragma once
// The request an action extension was started for: which domain it is about, and how it ends,
// completed or cancelled with an error. The host reads the end (the item actions' exit status).

#include <optional>
#include <string>

#include "Foundation/Error.h"

namespace platform::fileprovider {

class ActionExtensionContext {
public:
    virtual ~ActionExtensionContext() = default;
    // None for the default domain, which this system never registers.
    virtual std::optional<std::string> domainIdentifier() const = 0;
    virtual void completeRequest() = 0;
    virtual void cancelRequest(const foundation::Error& error) = 0;
};

}  // namespace platform::fileprovider

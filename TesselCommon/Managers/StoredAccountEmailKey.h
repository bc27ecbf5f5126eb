#pragma once
// The e-mail address of the account stored in the shared defaults suite, read at each call;
// failure reports are filed under it.

#include <memory>
#include <optional>
#include <string>

namespace tessel {

class StoredAccountEmail {
public:
    virtual ~StoredAccountEmail() = default;
    // None when no account is stored or the stored one has no address.
    virtual std::optional<std::string> email() const = 0;
};

struct StoredAccountEmailKey {
    using Value = StoredAccountEmail;
    static std::shared_ptr<StoredAccountEmail> liveValue();
};

}  // namespace tessel

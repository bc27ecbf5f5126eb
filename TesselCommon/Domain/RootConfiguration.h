#pragma once
// The user's configuration from GET "/config": the root folder, the user, account flags, the
// product and the upload size limits by file type. A copy is kept in the shared defaults suite.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"
#include "Domain/FileSizeLimits.h"
#include "Domain/Item.h"
#include "Domain/Product.h"

namespace tessel {

struct RootConfiguration {
    std::int64_t rootItemId = 0;
    Item rootItem;
    std::int64_t userId = 0;  // "userId" here, "userID" in the account
    std::optional<std::string> userName;
    std::optional<std::string> userFirstName;
    std::optional<std::string> userLastName;
    std::optional<std::string> securityType;
    std::optional<FileSizeLimits> fileSizeLimits;
    std::optional<std::string> userMail;
    std::optional<std::int64_t> lastModificationId;  // a change id of the change feed
    std::optional<std::string> userType;
    std::optional<bool> useBin;
    std::optional<bool> binAlreadyUsed;
    std::optional<std::int64_t> usedSpace;
    std::optional<std::int64_t> maxSpace;
    std::optional<std::int64_t> binSpace;
    std::optional<std::int64_t> memberSpace;
    std::optional<bool> useLongPolling;
    std::optional<bool> upgradable;
    std::optional<Product> product;
    std::optional<bool> canChangePassword;
    std::optional<std::int64_t> autoLoadingItemId;
    std::optional<bool> paidAccount;
    std::optional<bool> paymentRequired;
    std::optional<bool> accountClosing;
    std::optional<bool> passphraseSet;
    std::optional<bool> paymentPending;
    std::optional<bool> shareImport;
    std::optional<bool> canWrite;
    std::optional<std::string> deviceConfig;
    std::optional<bool> isAndroidBrowser;
    std::optional<bool> isIosBrowser;
    std::optional<bool> isSecured;
    std::optional<bool> needSharePassword;
    std::optional<std::string> ownerFirstName;
    std::optional<std::string> ownerLastName;
    std::optional<std::int64_t> passwordExpirationDelay;
    std::optional<bool> warnPasswordExpiration;

    // The largest upload size in bytes for a file-name extension, 0 when no limit is known. The
    // argument is lower-cased (full Unicode mapping), the entries are not; the first entry that
    // lists the type decides, falling back to the default when it has no maximum of its own.
    std::int64_t getSizeLimit(std::string_view fileType) const;

    bool operator==(const RootConfiguration&) const = default;

    static constexpr auto codingFields() {
        using R = RootConfiguration;
        return std::tuple{
            coding::required("rootItemId", &R::rootItemId),
            coding::required("rootItem", &R::rootItem),
            coding::required("userId", &R::userId),
            coding::optional("userName", &R::userName),
            coding::optional("userFirstName", &R::userFirstName),
            coding::optional("userLastName", &R::userLastName),
            coding::optional("securityType", &R::securityType),
            coding::optional("fileSizeLimits", &R::fileSizeLimits),
            coding::optional("userMail", &R::userMail),
            coding::optional("lastModificationId", &R::lastModificationId),
            coding::optional("userType", &R::userType),
            coding::optional("useBin", &R::useBin),
            coding::optional("binAlreadyUsed", &R::binAlreadyUsed),
            coding::optional("usedSpace", &R::usedSpace),
            coding::optional("maxSpace", &R::maxSpace),
            coding::optional("binSpace", &R::binSpace),
            coding::optional("memberSpace", &R::memberSpace),
            coding::optional("useLongPolling", &R::useLongPolling),
            coding::optional("upgradable", &R::upgradable),
            coding::optional("product", &R::product),
            coding::optional("canChangePassword", &R::canChangePassword),
            coding::optional("autoLoadingItemId", &R::autoLoadingItemId),
            coding::optional("paidAccount", &R::paidAccount),
            coding::optional("paymentRequired", &R::paymentRequired),
            coding::optional("accountClosing", &R::accountClosing),
            coding::optional("passphraseSet", &R::passphraseSet),
            coding::optional("paymentPending", &R::paymentPending),
            coding::optional("shareImport", &R::shareImport),
            coding::optional("canWrite", &R::canWrite),
            coding::optional("deviceConfig", &R::deviceConfig),
            coding::optional("isAndroidBrowser", &R::isAndroidBrowser),
            coding::optional("isIosBrowser", &R::isIosBrowser),
            coding::optional("isSecured", &R::isSecured),
            coding::optional("needSharePassword", &R::needSharePassword),
            coding::optional("ownerFirstName", &R::ownerFirstName),
            coding::optional("ownerLastName", &R::ownerLastName),
            coding::optional("passwordExpirationDelay", &R::passwordExpirationDelay),
            coding::optional("warnPasswordExpiration", &R::warnPasswordExpiration),
        };
    }
};

}  // namespace tessel

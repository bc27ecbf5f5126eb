#pragma once
// Every REST operation of the service, each a blocking call that returns the decoded answer or
// throws; cancel through the stop token. Requests carry the interceptor's device, user-agent and
// bearer headers and pass through the sessions' retries.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "Domain/Account.h"
#include "Domain/AccountModificationChange.h"
#include "Domain/Item.h"
#include "Domain/OAuthTokenDTO.h"
#include "Domain/RootConfiguration.h"
#include "Domain/SearchResult.h"
#include "Domain/SortingType.h"
#include "FileProvider/ItemIdentifier.h"
#include "Foundation/Date.h"
#include "Http/URLRequest.h"
#include "Managers/HTTPSession.h"

namespace tessel {

class NetworkManager {
public:
    NetworkManager() = delete;

    // POST "/oauth/token": the token answer's JSON body (code exchange and refresh).
    static OAuthTokenDTO authorizeOAuth(const std::string& code, const std::string& state,
                                        std::stop_token stop = {});
    static OAuthTokenDTO refreshOAuthToken(const std::string& refreshToken, std::stop_token stop = {});
    // GET "/authentication/validate"; an empty 200 answer is success.
    static void authenticate(std::stop_token stop = {});
    // DELETE "/item/bin"; an empty 200 answer is success.
    static void emptyBin(std::stop_token stop = {});
    // A prepared request on the main session; any body is ignored. Label "performRequestNilResponse".
    static void send(platform::http::URLRequest request, std::stop_token stop = {});

    static RootConfiguration getConfig(const ProgressHook& hook = {}, std::stop_token stop = {});
    // GET "/config" for the user `accessToken` belongs to, before that token is stored: sent on a
    // session of its own, so neither the stored token nor its refresh takes part, and a refusal
    // signs nobody out. Throws the transport's or the answer's error unchanged.
    static RootConfiguration getConfigForToken(const std::string& accessToken, std::stop_token stop = {});
    static Account getAccount(std::stop_token stop = {});
    static std::vector<Item> getFolderContent(const platform::fileprovider::ItemIdentifier& identifier,
                                              std::optional<std::int64_t> page, int maxCount,
                                              SortingType sortType, std::stop_token stop = {});
    static std::vector<Item> getItems(std::int64_t page, int maxCount, std::stop_token stop = {});
    static Item getItem(const platform::fileprovider::ItemIdentifier& identifier,
                        const ProgressHook& hook = {}, std::stop_token stop = {});
    // The item lookup by server id: a file whose parent id is not below its own has its parent
    // confirmed to be a folder (else the non-existent-item error for the file).
    static Item lookupItem(const std::string& id, const ProgressHook& hook = {}, std::stop_token stop = {});
    // The change feed; an empty answer is an empty list, a failed one the client's error unmapped.
    static std::vector<AccountModificationChange> getModifications(std::int64_t since,
                                                                   std::stop_token stop = {});
    static Item createFolder(const std::string& name, const std::string& parentId,
                             const ProgressHook& hook = {}, std::stop_token stop = {});
    // A move answered 500 counts as made only when the item re-read is in the destination.
    static Item moveItem(const platform::fileprovider::ItemIdentifier& identifier,
                         const platform::fileprovider::ItemIdentifier& destination,
                         const ProgressHook& hook = {}, std::stop_token stop = {});
    static Item renameItem(const Item& item, const ProgressHook& hook = {}, std::stop_token stop = {});
    // The item of that name under that parent, found by the service's search; none when absent.
    static std::optional<Item> findItem(const std::string& filename,
                                        const platform::fileprovider::ItemIdentifier& parentItemIdentifier,
                                        const ProgressHook& hook = {}, std::stop_token stop = {});
    static std::optional<Item> specialItem(const ProgressHook& hook = {}, std::stop_token stop = {});
    // Writes the item's contents to `destUrl` (replacing a file there) only on success; a failure
    // leaves `destUrl` as it was. A refused token (401, 403) fails as the request failure handling
    // maps it, any other failure as CommonError::emptyData. Returns the SHA-1 of the file written,
    // taken from the bytes as they arrived.
    static Bytes downloadItem(const Item& item, const std::filesystem::path& destUrl,
                              const ProgressHook& hook = {}, std::stop_token stop = {});
    // POST "/item/delete" with the item's id; the body of the answer is not read.
    static void deleteItem(const platform::fileprovider::ItemIdentifier& identifier,
                           const ProgressHook& hook = {}, std::stop_token stop = {});
    // Sends the file at `contents` to `url` (built with Route::uploadFile) on the transfer
    // session and returns the answer's body. The answer is validated like every other: a refused
    // upload throws. Label "uploadWithStream".
    static std::string uploadRequest(const std::string& url, const std::filesystem::path& contents,
                                     const std::string& filename,
                                     std::optional<platform::foundation::Date> modificationDate,
                                     const ProgressHook& hook = {}, std::stop_token stop = {});
    // A prepared request on the sync session, with every session's uploads held while it waits;
    // the body must be JSON and present. Label "performRequest".
    static std::string performRequest(platform::http::URLRequest request, const ProgressHook& hook = {},
                                      std::stop_token stop = {});

    // The Basic credential of the token requests: Base64 of consumerKey ":" consumerSecret.
    static std::string clientCredential();
};

}  // namespace tessel

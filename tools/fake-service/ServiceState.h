#pragma once
// The fake's accounts and their item trees, bins, quotas and change feeds. Every operation runs
// under one lock, so concurrent clients see each change whole; file contents live outside, in
// blob files named by number (never by a client's name).

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace fakeservice {

struct ServiceSettings {
    int64_t maxSpace = 100LL * 1024 * 1024 * 1024;  // per new account
    nlohmann::json fileSizeLimits;                  // null: the config carries none
};

class ServiceState {
public:
    explicit ServiceState(std::filesystem::path blobDir);

    // Accounts.
    int64_t addUser(const std::string& email, const std::string& password);
    std::optional<int64_t> checkPassword(const std::string& email, const std::string& password) const;
    std::optional<int64_t> findUser(const std::string& email) const;
    std::string userEmail(int64_t user) const;

    // Reads. Every id is checked against the caller's account: another user's item is "not found".
    nlohmann::json information(int64_t user, int64_t id) const;
    nlohmann::json children(int64_t user, int64_t id, int64_t page, int64_t size,
                            const std::string& sort) const;
    nlohmann::json items(int64_t user, int64_t page, int64_t size) const;
    nlohmann::json search(int64_t user, const std::string& query) const;
    nlohmann::json special(int64_t user) const;
    nlohmann::json account(int64_t user) const;
    nlohmann::json config(int64_t user) const;
    nlohmann::json modifications(int64_t user, int64_t since) const;

    // Changes.
    nlohmann::json createFolder(int64_t user, int64_t parentId, const std::string& name);
    nlohmann::json rename(int64_t user, int64_t id, const std::string& name);
    nlohmann::json move(int64_t user, const std::vector<int64_t>& ids, int64_t destination);
    nlohmann::json remove(int64_t user, const std::vector<int64_t>& ids);
    void emptyBin(int64_t user);
    // Marks (creating it under the root when needed) the account's special folder.
    nlohmann::json setSpecialFolder(int64_t user, const std::string& name);
    // Large accounts for load tests in one step: `folders` new folders "<prefix> N" under
    // `parentId`, each holding `filesPerFolder` files "file M.bin" of `size` bytes (contents
    // distinct per file), recorded as one change of the parent. Nothing is created when a name is
    // taken or the account cannot hold the bytes.
    nlohmann::json seed(int64_t user, int64_t parentId, const std::string& prefix, int64_t folders,
                        int64_t filesPerFolder, int64_t size);

    // Uploads: the contents are streamed into a fresh blob first, then committed in one step.
    struct UploadTarget {
        int64_t blobId;
        std::filesystem::path partPath;
    };
    UploadTarget beginUpload(int64_t user, int64_t parentId, const std::string& name, int64_t announcedSize);
    nlohmann::json commitUpload(int64_t user, int64_t parentId, const std::string& name,
                                const UploadTarget& target, int64_t size, const std::string& sha1b64,
                                const std::string& modificationDate);
    void abortUpload(const UploadTarget& target);

    struct Download {
        std::filesystem::path path;
        int64_t size;
        std::string name;
        std::string mimeType;
    };
    Download download(int64_t user, int64_t id) const;

    // Settings that the admin endpoint changes.
    void setSettings(const ServiceSettings& settings);
    ServiceSettings settings() const;
    void setMaxSpace(int64_t user, int64_t maxSpace);

    // Persistence: a snapshot of everything but the blobs, and its reverse.
    nlohmann::json snapshot() const;
    void restore(const nlohmann::json& snapshot);
    // Incremented on every change; the saver writes a snapshot when it moved.
    uint64_t generation() const;

    nlohmann::json summary() const;

    static bool validName(const std::string& name);
    static std::string mimeTypeFor(const std::string& name);

private:
    struct Item {
        int64_t id = 0;
        int64_t parentId = 0;
        int64_t owner = 0;
        std::string name;
        bool isDir = false;
        int64_t size = 0;
        std::string modificationDate;
        std::string mimeType;
        std::string sha1;
        int64_t lastVersionId = 0;
        int64_t blobId = 0;
        bool inBin = false;
        std::map<std::string, int64_t> children;  // live children by name, folders only
        int64_t foldersCount = 0;
        int64_t filesCount = 0;
    };
    struct Change {
        int64_t changeId;
        int64_t id;
        bool recurse;
    };
    struct User {
        int64_t id = 0;
        std::string email;
        std::string passwordHash;  // salt ":" PBKDF2 digest, never the password itself
        std::string firstName;
        std::string lastName;
        int64_t rootId = 0;
        int64_t specialId = 0;
        int64_t maxSpace = 0;
        int64_t liveBytes = 0;
        int64_t binBytes = 0;
        std::set<int64_t> liveItems;  // every live item but the root, in id order
        std::vector<int64_t> bin;     // tops of the deleted subtrees
        std::vector<Change> changes;  // in change id order
    };

    const User& userRef(int64_t user) const;
    User& userRef(int64_t user);
    const Item& liveItem(int64_t user, int64_t id) const;
    Item& liveItem(int64_t user, int64_t id);
    Item& liveFolder(int64_t user, int64_t id);
    nlohmann::json itemJson(const Item& item) const;
    void attach(Item& parent, Item& child);
    void detach(Item& parent, const Item& child);
    void recordChange(User& user, int64_t containerId, bool recurse);
    void touch(Item& folder);
    bool isInside(int64_t user, int64_t folderId, int64_t ancestorId) const;
    template <typename Visit>
    void walk(Item& top, Visit&& visit);
    std::filesystem::path blobPath(int64_t blobId) const;
    static std::string hashPassword(const std::string& password, const std::string& salt);

    const std::filesystem::path blobDir_;
    mutable std::mutex mutex_;
    std::unordered_map<int64_t, Item> items_;
    std::map<int64_t, User> users_;
    std::map<std::string, int64_t> usersByEmail_;
    int64_t nextUserId_ = 1;
    int64_t nextItemId_ = 100;
    int64_t nextBlobId_ = 1;
    int64_t nextVersionId_ = 1;
    int64_t lastChangeId_ = 0;
    uint64_t generation_ = 0;
    ServiceSettings settings_;
};

}  // namespace fakeservice

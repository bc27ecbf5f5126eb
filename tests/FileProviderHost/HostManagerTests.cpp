// The pending set the manager serves the extension: each file with the size and modification date
// of what is pending, as the extension tells an edit waiting to go up (the file's own date) from
// a download that failed (the service's date) by comparing dates.

#include <gtest/gtest.h>

#include <map>

#include "FileProvider/Enumeration.h"
#include "FileProvider/Host/HostManager.h"
#include "FileProvider/Host/HostStateDatabase.h"
#include "FileProvider/Host/ServiceCall.h"
#include "PendingItemsOf.h"
#include "TemporaryFolder.h"

namespace {

namespace fp = platform::fileprovider;
using tessel::testing::TemporaryFolder;

constexpr std::int64_t kSecond = 1'000'000'000;

fp::HostItemRecord record(const std::string& id, const std::string& name, bool isFolder = false) {
    fp::HostItemRecord item;
    item.identifier = id;
    item.parent = fp::kRootContainerItemIdentifier;
    item.name = name;
    item.path = name;
    item.isFolder = isFolder;
    item.version.contentVersion = {std::byte{1}};
    return item;
}

fp::FileIdentity file(std::uint64_t inode, std::int64_t size, std::int64_t modified) {
    return {inode, size, modified, modified + 1};
}

std::map<std::string, fp::FileProviderItem> pendingItems(fp::HostManager& manager) {
    std::map<std::string, fp::FileProviderItem> byName;
    for (auto& item : tessel::testing::pendingItemsOf(manager))
        byName.emplace(item.filename, std::move(item));
    return byName;
}

TEST(HostManagerPendingItems, FilesCarryTheSizeAndDateOfWhatIsPending) {
    TemporaryFolder folder;
    auto state = std::make_shared<fp::HostStateDatabase>(folder.path() / "state.sqlite");
    state->write([](fp::HostStateDatabase::Transaction& t) {
        // Synced at 100 s with 3 bytes, edited since; the edit is refused.
        auto edited = record("e", "edited.txt");
        edited.identity = file(1, 3, 100 * kSecond);
        edited.contentModificationTimeNs = 100 * kSecond;
        edited.dirtyFields = fp::ItemFields(fp::ItemFields::contents);
        edited.lastError = "refused";
        t.put(edited);
        // An edit waiting whose file cannot be read now: the state's record of it.
        auto unreadable = record("u", "unreadable.txt");
        unreadable.identity = file(2, 4, 200 * kSecond);
        unreadable.dirtyFields = fp::ItemFields(fp::ItemFields::contents);
        t.put(unreadable);
        // A new file the extension refused (excluded, no place on disk): as it was when sent.
        auto refused = record(fp::templateIdentifier(file(3, 5, 300 * kSecond)), "~$lock.docx");
        refused.path.reset();
        refused.excluded = true;
        refused.excludedReason = "temporary file";
        refused.identity = file(3, 5, 300 * kSecond);
        refused.dirtyFields = fp::ItemFields(fp::ItemFields::contents | fp::ItemFields::filename);
        t.put(refused);
        // A newer version (dated 400 s) whose download failed, over a copy of 6 bytes from 50 s.
        auto download = record("d", "download.bin");
        download.identity = file(4, 6, 50 * kSecond);
        download.contentModificationTimeNs = 400 * kSecond;
        download.lastError = "the service did not answer";
        t.put(download);
        auto folderItem = record("f", "Folder", true);
        folderItem.lastError = "the service did not answer";
        t.put(folderItem);
        // A synced file (dated 500 s by the service) replaced here by a pipe: the user's change,
        // which cannot go up; it has no contents of its own to describe.
        auto replaced = record("p", "replaced.txt");
        replaced.identity = file(5, 7, 510 * kSecond);
        replaced.contentModificationTimeNs = 500 * kSecond;
        replaced.lastError = "not a regular file";
        t.put(replaced);
    });
    fp::HostManager::Handlers handlers;
    handlers.fileOnDisk = [](const std::string& path) -> std::optional<fp::FileIdentity> {
        if (path == "edited.txt") return file(1, 10, 150 * kSecond);
        if (path == "download.bin") return file(4, 6, 50 * kSecond);
        return std::nullopt;
    };
    handlers.otherThanItsKindOnDisk = [](const std::string& path, bool) { return path == "replaced.txt"; };
    fp::HostManager manager(folder.path(), handlers, state);
    auto items = pendingItems(manager);
    ASSERT_EQ(items.size(), 6u);

    auto date = [](std::int64_t seconds) {
        return std::optional<platform::foundation::Date>(platform::foundation::dateFromUnixSeconds(seconds));
    };
    const struct {
        const char* name;
        std::optional<std::optional<std::int64_t>> size;
        std::optional<std::optional<platform::foundation::Date>> modified;
        bool uploading;
    } cases[] = {
        {"edited.txt", std::optional<std::int64_t>(10), date(150), true},
        {"unreadable.txt", std::optional<std::int64_t>(4), date(200), true},
        {"~$lock.docx", std::optional<std::int64_t>(5), date(300), true},
        {"download.bin", std::nullopt, date(400), false},
        {"Folder", std::nullopt, std::nullopt, false},
        {"replaced.txt", std::nullopt, date(500), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& item = items.at(c.name);
        EXPECT_EQ(item.documentSize, c.size);
        EXPECT_EQ(item.contentModificationDate, c.modified);
        EXPECT_EQ(item.isUploading, std::optional<bool>(c.uploading));
    }
    // Its reason is the upload's, which the transfer window shows.
    const auto& replaced = items.at("replaced.txt");
    ASSERT_TRUE(replaced.uploadingError && *replaced.uploadingError);
    EXPECT_EQ((*replaced.uploadingError)->description(), "not a regular file");
}

}  // namespace

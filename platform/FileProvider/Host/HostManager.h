#pragma once
// The manager the host process gives the extension of its domain: it hands out the domain's
// temporary folder, passes the extension's signals and download requests to the handlers it was
// given (which may be empty), and answers the materialised and pending sets from the host's state
// (empty sets when it was given none). Pending files carry a size and a modification date where
// they are known: the extension tells an edit waiting to go up from a failed download by the date.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "FileProvider/FileProviderManager.h"
#include "FileProvider/Host/FileIdentity.h"
#include "FileProvider/Host/HostStateDatabase.h"

namespace platform::fileprovider {

class HostManager final : public FileProviderManager {
public:
    struct Handlers {
        std::function<void(const ItemIdentifier& container)> signalEnumerator;
        std::function<void(const foundation::Error& error)> signalErrorResolved;
        std::function<void(const ItemIdentifier& item)> requestDownload;
        // The items whose change is being sent right now (listed as pending, uploading).
        std::function<std::vector<FileProviderItem>()> itemsInFlight;
        // The file at a path of the replica as it is now; none when there is none (or no disk).
        std::function<std::optional<FileIdentity>(const std::string& path)> fileOnDisk;
        // Whether something other than what the item is (a regular file for a file, a folder for
        // a folder) is at a path of the replica now: a pipe, a link, or the other kind.
        std::function<bool(const std::string& path, bool folder)> otherThanItsKindOnDisk;
    };

    HostManager(std::filesystem::path temporaryDirectory, Handlers handlers,
                std::shared_ptr<HostStateDatabase> state = nullptr);

    std::filesystem::path temporaryDirectoryURL() override { return temporaryDirectory_; }
    void signalEnumerator(const ItemIdentifier& container, Completion completion) override;
    void signalErrorResolved(const foundation::Error& error, Completion completion) override;
    void requestDownload(const ItemIdentifier& item, Completion completion) override;
    std::shared_ptr<FileProviderEnumerator> enumeratorForMaterializedItems() override;
    std::shared_ptr<FileProviderEnumerator> enumeratorForPendingItems() override;

    // The host's own folder for a domain: $XDG_DATA_HOME/<appName>/FileProvider/<domain>/.
    static std::filesystem::path stateFolder(const std::string& appName, const std::string& domainIdentifier);

private:
    // The size and modification date of a pending file: of the file on disk for a change to send,
    // of the service's version for a download.
    void describeContents(FileProviderItem& item, const HostItemRecord& record, bool uploading) const;

    std::filesystem::path temporaryDirectory_;
    Handlers handlers_;
    std::shared_ptr<HostStateDatabase> state_;
};

}  // namespace platform::fileprovider

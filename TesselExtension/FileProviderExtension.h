#pragma once
// The sync extension of one File Provider domain: the object the host builds at start and sends
// every request about the domain to. Each request entry returns at once and runs its work in a
// task of its own (see RequestFrame.cpp); the operation bodies live one group per file:
//   FileProviderExtensionLookup.cpp   item lookup, content fetch, deletion
//   FileProviderExtensionCreate.cpp   creation
//   FileProviderExtensionModify.cpp   modification (contents, move, rename, metadata)
//   FileProviderExtensionPending.cpp  pending items and the end of an import
//   FileProviderExtensionServices.cpp the service source
//   FileProviderExtensionEnumerator.cpp the enumerator entry
//   FileProviderExtensionPolling.cpp  short polling of the working set while the user is active

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>

#include "CompletionOnce.h"
#include "DI/ServiceRegistry.h"
#include "Data/LocalItem/LocalItem.h"
#include "Data/Repository/LocalItemRepository.h"
#include "Domain/Item.h"
#include "Domain/OperationHistory/OperationItem.h"
#include "Domain/OperationHistory/StoreFileModificationUseCase.h"
#include "ExtensionLogger.h"
#include "FileProvider/Domain.h"
#include "FileProvider/FileProviderManager.h"
#include "FileProvider/ReplicatedExtension.h"
#include "Foundation/Date.h"
#include "Foundation/TaskRunner.h"
#include "SerialPasses.h"
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryObserver.h"

namespace tessel {

class WorkingSetEnumerator;

// The priority of a request's task: medium for the file viewer, else background for the system,
// else low.
platform::foundation::TaskPriority taskPriority(const platform::fileprovider::Request& request);

// A new name for a downloaded file in the temporary folder: "fetch-" and a random UUID.
std::string fetchFileName();

class FileProviderExtension : public platform::fileprovider::ReplicatedExtension,
                              public std::enable_shared_from_this<FileProviderExtension> {
public:
    using ItemIdentifier = platform::fileprovider::ItemIdentifier;
    using ErrorPtr = platform::fileprovider::ErrorPtr;
    using ProgressPtr = platform::fileprovider::ProgressPtr;
    using Date = platform::foundation::Date;
    // Sleeps for the duration; false when the stop was requested first.
    using Sleeper = std::function<bool(std::chrono::nanoseconds, std::stop_token)>;

    // What the host process (or a test) hands the extension besides the domain.
    struct Environment {
        // The manager of the domain; none stops the process.
        std::function<std::shared_ptr<platform::fileprovider::FileProviderManager>(
            const platform::fileprovider::Domain&)>
            managerForDomain;
        // Installs the extension's registrations (bootstrap()) before anything reads them. Tests
        // that install their own doubles leave it off.
        bool bootstrapRegistry = true;
        // The program's short version text; none logs "unknown".
        std::optional<std::string> version;
        std::function<Date()> now = [] { return platform::foundation::now(); };
        Sleeper sleep = [](std::chrono::nanoseconds duration, std::stop_token stop) {
            return platform::foundation::sleepFor(duration, std::move(stop));
        };
        platform::foundation::TaskRunner* runner = &platform::foundation::TaskRunner::shared();
    };

    // Builds the instance in the start-up order: registry, manager, working-set enumerator,
    // temporary folder, shared services, history observer, "server unreachable" resolved.
    static std::shared_ptr<FileProviderExtension> make(platform::fileprovider::Domain domain,
                                                       Environment environment);
    ~FileProviderExtension() override;

    // Replaces the registry's coreDataStack, localItemRepository and persistentHistoryObserver for
    // the whole process, in that order, over the edition record the process installed at its start.
    static void bootstrap();

    // ReplicatedExtension
    void invalidate() override;
    ProgressPtr item(const ItemIdentifier& identifier, const platform::fileprovider::Request& request,
                     ItemCompletion completion) override;
    ProgressPtr fetchContents(const ItemIdentifier& identifier,
                              const std::optional<platform::fileprovider::ItemVersion>& requestedVersion,
                              const platform::fileprovider::Request& request,
                              FetchCompletion completion) override;
    ProgressPtr createItem(const platform::fileprovider::FileProviderItem& itemTemplate,
                           platform::fileprovider::ItemFields fields,
                           const std::optional<std::filesystem::path>& contents,
                           platform::fileprovider::CreateItemOptions options,
                           const platform::fileprovider::Request& request,
                           ItemChangeCompletion completion) override;
    ProgressPtr modifyItem(const platform::fileprovider::FileProviderItem& item,
                           const platform::fileprovider::ItemVersion& baseVersion,
                           platform::fileprovider::ItemFields changedFields,
                           const std::optional<std::filesystem::path>& contents,
                           platform::fileprovider::ModifyItemOptions options,
                           const platform::fileprovider::Request& request,
                           ItemChangeCompletion completion) override;
    ProgressPtr deleteItem(const ItemIdentifier& identifier,
                           const platform::fileprovider::ItemVersion& baseVersion,
                           platform::fileprovider::DeleteItemOptions options,
                           const platform::fileprovider::Request& request,
                           ErrorCompletion completion) override;
    std::shared_ptr<platform::fileprovider::FileProviderEnumerator> enumerator(
        const ItemIdentifier& container, const platform::fileprovider::Request& request) override;
    void pendingItemsDidChange(std::function<void()> completion) override;
    void importDidFinish(std::function<void()> completion) override;
    ProgressPtr supportedServiceSources(const ItemIdentifier& identifier,
                                        ServiceSourcesCompletion completion) override;

    // Fields the operations read.
    const std::filesystem::path& temporaryDirectoryURL() const { return temporaryDirectoryURL_; }
    const platform::fileprovider::Domain& domain() const { return domain_; }
    const std::shared_ptr<platform::fileprovider::FileProviderManager>& manager() const { return manager_; }
    const std::shared_ptr<WorkingSetEnumerator>& workingSetEnumerator() const {
        return workingSetEnumerator_;
    }
    bool invalidated() const { return invalidated_.load(); }
    Date lastActivityDate() const { return lastActivityDate_.load(); }
    Date now() const { return environment_.now(); }
    platform::foundation::TaskRunner& runner() const { return *environment_.runner; }
    Injected<LocalItemRepositoryKey> repository;
    Injected<StoreFileModificationUseCaseKey> fileModificationUseCase;
    Injected<dao::PersistentHistoryObserverKey> persistentHistoryObserver;

    // The local record of `identifier` when it was built from a server item less than `ageLimit`
    // ago (by this process's clock, read now); none otherwise, also when the cache fails (logged).
    std::optional<LocalItem> recentItem(const ItemIdentifier& identifier, std::chrono::seconds ageLimit);

    // Short polling: after each recorded activity; starts the loop unless one runs or the
    // extension is invalidated.
    void startShortPolling();
    // lastActivityDate = now, then startShortPolling (the first two steps of every entry).
    void recordActivity();
    // Whether a polling loop runs now.
    bool isShortPolling() const;

    // ---- The request frame (RequestFrame.cpp) ----

    // Runs the frame shared by every entry with a completion: records activity, refuses the
    // trash (when `refused` names it: `fail` gets the non-existent-item error and a progress
    // without units comes back, no task starts), then starts one task at the request's priority
    // whose cancellation the returned progress (100 units) carries; cancelled before it starts,
    // `fail` gets a cancellation (3072) and `body` never runs. `body` must end the request
    // through its completion; when it throws, `fail` gets the converted error for `subject`; when
    // it returns without completing, `fail` gets a cancellation (3072) or, if not cancelled, 4101.
    // `fail` must be a CompletionOnce-guarded call of the entry's completion. Under `limit`, the
    // task waits its turn among the limit's others.
    ProgressPtr runRequest(const std::optional<ItemIdentifier>& refused,
                           const std::optional<ItemIdentifier>& subject,
                           const platform::fileprovider::Request& request, std::function<void(ErrorPtr)> fail,
                           std::function<bool()> hasCompleted,
                           std::function<void(const ProgressPtr&, std::stop_token)> body,
                           const std::shared_ptr<platform::foundation::TaskLimit>& limit = nullptr);

    // What an operation's body answers: the service's item, or the record the cache holds already
    // when the body needed no lookup (the fetch of a stored version), or nothing.
    struct OperationAnswer {
        OperationAnswer() = default;
        OperationAnswer(std::nullopt_t) {}
        OperationAnswer(std::optional<Item> item) : server(std::move(item)) {}
        OperationAnswer(Item item) : server(std::move(item)) {}
        OperationAnswer(LocalItem record) : stored(std::move(record)) {}
        std::optional<Item> server;
        std::optional<LocalItem> stored;
    };
    // The operation runner of fetch and deletion: the frame with the trash refused on
    // `identifier`, a "begin" line, then `body`; its item (if any) ends with the item's end line,
    // is stored in the repository (a stored record as it is) and handed to `completion`; an error
    // is logged, removes the local record when it means the item is gone, and reaches
    // `completion` converted for `identifier`.
    using OperationBody = std::function<OperationAnswer(const ProgressPtr&, std::stop_token)>;
    using OperationCompletion = std::function<void(std::optional<LocalItem>, ErrorPtr)>;
    ProgressPtr performOperation(const std::string& name, const ItemIdentifier& identifier,
                                 const platform::fileprovider::Request& request, OperationBody body,
                                 OperationCompletion completion,
                                 const std::shared_ptr<platform::foundation::TaskLimit>& limit = nullptr);

    // Contents fetched at once: the host may ask for many more ahead, which wait their turn without
    // holding a thread, so a transfer that ends goes on with the next at once.
    static constexpr std::size_t kConcurrentFetches = 8;

protected:
    FileProviderExtension(platform::fileprovider::Domain domain, Environment environment);

private:
    void shortPolling(std::stop_token stop);

    // ---- Operation bodies, one group per file. Each receives its request's completion (already
    // guarded to run once) and must call it, from the task, on every path. ----
    void lookupItem(
        const ItemIdentifier& identifier, const ProgressPtr& progress, std::stop_token stop,
        CompletionOnce<std::optional<platform::fileprovider::FileProviderItem>, ErrorPtr> completion);
    // The fetch body: asks the service for `identifier`, downloads it into `destination` and
    // answers the server item, the version of the contents.
    LocalItem download(const ItemIdentifier& identifier, const std::filesystem::path& destination,
                       const ProgressPtr& progress, std::stop_token stop);
    // Stores what a read of the service marked `askedAt` answered, unless the cache heard of the
    // item since: the answer to a change sent from here meanwhile may be the newer word, and is
    // kept. The record stored; none when the cache kept its own.
    std::optional<LocalItem> storeRead(const Item& item, const LocalItemRepository::ReadMark& askedAt);
    // The stored file `identifier` when it carries exactly `version` (what the host asks to fetch
    // is what it listed, and the listing stored it): its contents can be fetched without asking
    // the service for the item first. None otherwise, also when the cache fails (logged).
    std::optional<LocalItem> listedFile(const ItemIdentifier& identifier,
                                        const std::optional<platform::fileprovider::ItemVersion>& version);
    // The fetch of `listed`, the stored file of the version asked for, without a lookup first; it
    // answers as the lookup's road would: the record stored afresh, and the missing item when the
    // service no longer has it.
    LocalItem downloadListed(const ItemIdentifier& identifier, const LocalItem& listed,
                             const std::filesystem::path& destination, const ProgressPtr& progress,
                             std::stop_token stop);
    // The transfer of the service item `itemId` into `destination`, recorded in the history as
    // `operation` (under way, then done or failed); a failed transfer leaves no file. Contents
    // whose SHA-1 is not `digest` (when the service gave one) are a failed transfer.
    void transferContents(const OperationItem& operation, std::int64_t itemId,
                          const std::optional<Bytes>& digest, const std::filesystem::path& destination,
                          const std::function<void(ProgressPtr)>& hook, std::stop_token stop);
    // The deletion body.
    std::optional<Item> deleteOnService(const ItemIdentifier& identifier, const ProgressPtr& progress,
                                        std::stop_token stop);
    void createItemTask(const platform::fileprovider::FileProviderItem& itemTemplate,
                        platform::fileprovider::ItemFields fields,
                        const std::optional<std::filesystem::path>& contents,
                        platform::fileprovider::CreateItemOptions options, const ProgressPtr& progress,
                        std::stop_token stop,
                        CompletionOnce<std::optional<platform::fileprovider::FileProviderItem>,
                                       platform::fileprovider::ItemFields, bool, ErrorPtr>
                            completion);
    void modifyItemTask(const platform::fileprovider::FileProviderItem& item,
                        platform::fileprovider::ItemFields changedFields,
                        const std::optional<std::filesystem::path>& contents, const ProgressPtr& progress,
                        std::stop_token stop,
                        CompletionOnce<std::optional<platform::fileprovider::FileProviderItem>,
                                       platform::fileprovider::ItemFields, bool, ErrorPtr>
                            completion);
    void processPendingItems(std::stop_token stop);
    void recordPendingItem(const platform::fileprovider::FileProviderItem& item, std::stop_token stop);

    // ---- Writes to the service (Upload, Modify, MoveRename, Create, SameName files) ----
    using FileProviderItem = platform::fileprovider::FileProviderItem;
    using ItemFields = platform::fileprovider::ItemFields;
    // Attaches a service call's own progress to the request's, with a share chosen by the caller.
    using Attachment = std::function<void(ProgressPtr)>;
    // A road's answer: the item as the service holds it and the fields still pending.
    struct ItemChange {
        Item item;
        ItemFields pending;
    };
    // One upload of `contents` as `filename` under the item's parent (or under `parentId`, the
    // service's id text of the folder, when given); errors come out converted, without identifier.
    Item uploadFile(const FileProviderItem& item, const std::string& filename,
                    const std::filesystem::path& contents, const std::optional<Date>& modificationDate,
                    const Attachment& attachment, std::stop_token stop,
                    const std::optional<std::string>& parentId = std::nullopt);
    // The modification's upload over `target`, the service's copy of the item: the size check,
    // the upload under the copy's current parent and name, the bookkeeping.
    ItemChange upload(const FileProviderItem& item, const std::optional<Date>& modificationDate,
                      const std::filesystem::path& contents, ItemFields fields, const ProgressPtr& progress,
                      std::stop_token stop, const Item& target);
    std::tuple<Item, ItemFields, bool> modifyDispatch(const FileProviderItem& item, ItemFields fields,
                                                      const std::optional<std::filesystem::path>& contents,
                                                      const ProgressPtr& progress, std::stop_token stop);
    ItemChange modifyContents(const FileProviderItem& item, const std::filesystem::path& contents,
                              ItemFields fields, const ProgressPtr& progress, std::stop_token stop);
    ItemChange refuseMoveToTrash(const FileProviderItem& item, ItemFields fields, const ProgressPtr& progress,
                                 std::stop_token stop);
    ItemChange moveItem(const FileProviderItem& item, ItemFields fields, const ProgressPtr& progress,
                        std::stop_token stop);
    std::optional<ItemChange> renameBeforeMove(const FileProviderItem& item, ItemFields fields,
                                               const ProgressPtr& progress, std::stop_token stop);
    ItemChange renameItem(const FileProviderItem& item, ItemFields fields, const ProgressPtr& progress,
                          std::stop_token stop);
    std::tuple<std::optional<Item>, ItemFields, bool> create(
        const FileProviderItem& itemTemplate, ItemFields fields,
        const std::optional<std::filesystem::path>& contents,
        platform::fileprovider::CreateItemOptions options, const ProgressPtr& progress, std::stop_token stop);
    ItemChange createFolder(const FileProviderItem& itemTemplate, ItemFields fields,
                            platform::fileprovider::CreateItemOptions options, const ProgressPtr& progress,
                            std::stop_token stop);
    ItemChange createFile(const FileProviderItem& itemTemplate, ItemFields fields,
                          const std::filesystem::path& contents,
                          platform::fileprovider::CreateItemOptions options, const ProgressPtr& progress,
                          std::stop_token stop);
    // The service's item of the template's name under the template's parent, if any.
    std::optional<Item> findItem(const FileProviderItem& itemTemplate, bool folderListingAllowed,
                                 const Attachment& attachment, std::stop_token stop);
    // Whether the new local file is `server`, or which of the two takes a conflict name.
    Item migrateFile(const FileProviderItem& itemTemplate, ItemFields fields,
                     const std::filesystem::path& contents, Item server,
                     platform::fileprovider::CreateItemOptions options, const ProgressPtr& progress,
                     std::stop_token stop);
    Item renameConflictingItem(const FileProviderItem& itemTemplate, const std::filesystem::path& contents,
                               const std::optional<Date>& date, Item& server, const ProgressPtr& progress,
                               std::stop_token stop);
    Item uploadConflictingCopy(const FileProviderItem& itemTemplate, const std::filesystem::path& contents,
                               const std::optional<Date>& date, const ProgressPtr& progress,
                               std::stop_token stop);

    Environment environment_;
    std::filesystem::path temporaryDirectoryURL_;
    platform::fileprovider::Domain domain_;
    std::shared_ptr<platform::fileprovider::FileProviderManager> manager_;
    std::shared_ptr<WorkingSetEnumerator> workingSetEnumerator_;
    std::atomic<bool> invalidated_{false};
    std::atomic<Date> lastActivityDate_;
    const std::shared_ptr<platform::foundation::TaskLimit> fetches_ =
        std::make_shared<platform::foundation::TaskLimit>(kConcurrentFetches);
    mutable std::mutex pollLock_;
    platform::foundation::TaskPtr shortPollTask_;  // guarded by pollLock_
    std::atomic<bool> polling_{false};             // mirrors shortPollTask_ for the unlocked first test
    SerialPasses pendingPasses_;
};

}  // namespace tessel

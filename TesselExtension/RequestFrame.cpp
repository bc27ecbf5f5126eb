// The frame shared by the request entries that end with a completion handler: activity, trash
// refusal, the request's progress and task, and the operation runner of fetch and deletion.

#include <cstdio>
#include <random>

#include "FileProvider/FileProviderError.h"
#include "FileProviderExtension.h"
#include "FileProviderItemBridge.h"
#include "Foundation/CocoaError.h"
#include "OperationLog.h"
#include "RootItemId.h"
#include "Utils/ErrorClassification.h"
#include "Utils/FileProviderErrors.h"
#include "Utils/ItemIdentifierExtensions.h"
#include "Utils/ProgressExtensions.h"

namespace tessel {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;
using foundation::Progress;
using foundation::TaskPriority;

namespace {

// What the host hears of a request's error. A cancelled request answers the cancellation,
// whichever layer reported it (the HTTP client reports its own, which the general conversion
// leaves to the catch-all): the host asks again later for a cancelled request, while it backs off
// an item that failed.
ErrorPtr requestError(const foundation::Error& error, const std::optional<fp::ItemIdentifier>& identifier) {
    if (isCancelled(error)) return toExtensionError(foundation::CancellationError(), identifier);
    return toExtensionError(error, identifier);
}

}  // namespace

TaskPriority taskPriority(const fp::Request& request) {
    if (request.isFileViewerRequest) return TaskPriority::medium;
    if (request.isSystemRequest) return TaskPriority::background;
    return TaskPriority::low;
}

std::string fetchFileName() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uint64_t high = random(), low = random();
    high = (high & ~0xF000ULL) | 0x4000ULL;            // version 4
    low = (low & ~(0xC0ULL << 56)) | (0x80ULL << 56);  // RFC 4122 variant
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return std::string("fetch-") + uuid;
}

FileProviderExtension::ProgressPtr FileProviderExtension::runRequest(
    const std::optional<ItemIdentifier>& refused, const std::optional<ItemIdentifier>& subject,
    const fp::Request& request, std::function<void(ErrorPtr)> fail, std::function<bool()> hasCompleted,
    std::function<void(const ProgressPtr&, std::stop_token)> body,
    const std::shared_ptr<foundation::TaskLimit>& limit) {
    recordActivity();
    if (refused && *refused == fp::kTrashContainerItemIdentifier) {
        fail(std::make_shared<foundation::Error>(noItemError(*refused)));
        return Progress::discreteProgress(0);
    }
    auto progress = Progress::discreteProgress(100);
    auto self = shared_from_this();
    auto task = runner().start(
        taskPriority(request),
        [self, progress, subject, fail, hasCompleted, body = std::move(body)](std::stop_token stop) {
            const auto cancelled = [&] {
                fail(toExtensionError(std::make_exception_ptr(foundation::CancellationError()), subject));
            };
            // Cancelled before its turn came (a host stopping with fetches asked for ahead): it ends
            // at once, without a call to the service or a transfer record.
            if (stop.stop_requested()) {
                cancelled();
                return;
            }
            try {
                // The items a request answers name their parents: the root's among them must be
                // the root container, also for the first request after a start.
                requireRootItemId(stop);
                body(progress, stop);
            } catch (...) {
                fail(requestError(*foundation::Error::from(std::current_exception()), subject));
            }
            // Every request ends exactly once: a body that returned without answering (a path that
            // forgot, or one cut short by cancellation) still answers here.
            if (!hasCompleted()) {
                if (stop.stop_requested())
                    cancelled();
                else
                    fail(std::make_shared<foundation::Error>(
                        foundation::kCocoaErrorDomain, foundation::cocoaerror::kXPCConnectionReplyInvalid,
                        "The request ended without an answer."));
            }
        },
        limit);
    progress->setCancellationHandler([task] { task->cancel(); });
    return progress;
}

FileProviderExtension::ProgressPtr FileProviderExtension::performOperation(
    const std::string& name, const ItemIdentifier& identifier, const fp::Request& request, OperationBody body,
    OperationCompletion completion, const std::shared_ptr<foundation::TaskLimit>& limit) {
    CompletionOnce<std::optional<LocalItem>, ErrorPtr> once(std::move(completion));
    return runRequest(
        identifier, identifier, request, [once](ErrorPtr error) { once(std::nullopt, std::move(error)); },
        [once] { return once.hasRun(); },
        [this, name, identifier, once, body = std::move(body)](const ProgressPtr& progress,
                                                               std::stop_token stop) {
            const std::string subject = logTesselId(identifier);
            extensionLogger().debug(name + "(" + subject + "): begin");
            OperationAnswer answer;
            try {
                answer = body(progress, stop);
            } catch (...) {
                auto error = foundation::Error::from(std::current_exception());
                logOperationError(name, subject, *error);
                if (noSuchItem(*error)) repository->deleteItem(identifier);
                once(std::nullopt, requestError(*error, identifier));
                return;
            }
            if (answer.stored) {
                logOperationEnd(name, identifier, *answer.stored);
                once(*answer.stored, nullptr);
                return;
            }
            logOperationEnd(name, identifier, answer.server);
            if (answer.server)
                once(repository->addOrUpdate(*answer.server), nullptr);
            else
                once(std::nullopt, nullptr);
        },
        limit);
}

FileProviderExtension::ProgressPtr FileProviderExtension::item(const ItemIdentifier& identifier,
                                                               const fp::Request& request,
                                                               ItemCompletion completion) {
    CompletionOnce<std::optional<fp::FileProviderItem>, ErrorPtr> once(std::move(completion));
    return runRequest(
        identifier, identifier, request, [once](ErrorPtr error) { once(std::nullopt, std::move(error)); },
        [once] { return once.hasRun(); },
        [this, identifier, once](const ProgressPtr& progress, std::stop_token stop) {
            lookupItem(identifier, progress, stop, once);
        });
}

FileProviderExtension::ProgressPtr FileProviderExtension::fetchContents(
    const ItemIdentifier& identifier, const std::optional<fp::ItemVersion>& version,
    const fp::Request& request, FetchCompletion completion) {
    const auto destination = temporaryDirectoryURL_ / fetchFileName();
    CompletionOnce<std::optional<std::filesystem::path>, std::optional<fp::FileProviderItem>, ErrorPtr> once(
        std::move(completion));
    auto answer = [once, destination](std::optional<LocalItem> item, ErrorPtr error) {
        if (item && !error)
            once(destination, fileProviderItem(*item), nullptr);
        else
            once(std::nullopt, std::nullopt,
                 error ? error : std::make_shared<foundation::Error>(noItemError(std::nullopt)));
    };
    // The host fetches what it has just listed, and the listing stored that item: with the very
    // version asked for stored here, the contents come without asking the service for the item
    // first, one round trip less per file. Anything else (an unknown item, another version) is
    // looked up as before.
    return performOperation(
        "download", identifier, request,
        [this, identifier, version, destination](const ProgressPtr& progress,
                                                 std::stop_token stop) -> OperationAnswer {
            auto listed = listedFile(identifier, version);
            if (!listed) return download(identifier, destination, progress, stop);
            return downloadListed(identifier, *listed, destination, progress, stop);
        },
        answer, fetches_);
}

FileProviderExtension::ProgressPtr FileProviderExtension::deleteItem(const ItemIdentifier& identifier,
                                                                     const fp::ItemVersion&,
                                                                     fp::DeleteItemOptions,
                                                                     const fp::Request& request,
                                                                     ErrorCompletion completion) {
    CompletionOnce<ErrorPtr> once(std::move(completion));
    return performOperation(
        "delete", identifier, request,
        [this, identifier](const ProgressPtr& progress, std::stop_token stop) {
            return deleteOnService(identifier, progress, stop);
        },
        [once](std::optional<LocalItem>, ErrorPtr error) { once(std::move(error)); });
}

FileProviderExtension::ProgressPtr FileProviderExtension::createItem(
    const fp::FileProviderItem& itemTemplate, fp::ItemFields fields,
    const std::optional<std::filesystem::path>& contents, fp::CreateItemOptions options,
    const fp::Request& request, ItemChangeCompletion completion) {
    CompletionOnce<std::optional<fp::FileProviderItem>, fp::ItemFields, bool, ErrorPtr> once(
        std::move(completion));
    // A creation is never refused for the trash; its errors name no item.
    return runRequest(
        std::nullopt, std::nullopt, request,
        [once](ErrorPtr error) { once(std::nullopt, fp::ItemFields(), false, std::move(error)); },
        [once] { return once.hasRun(); },
        [this, itemTemplate, fields, contents, options, once](const ProgressPtr& progress,
                                                              std::stop_token stop) {
            createItemTask(itemTemplate, fields, contents, options, progress, stop, once);
        });
}

FileProviderExtension::ProgressPtr FileProviderExtension::modifyItem(
    const fp::FileProviderItem& item, const fp::ItemVersion&, fp::ItemFields changedFields,
    const std::optional<std::filesystem::path>& contents, fp::ModifyItemOptions, const fp::Request& request,
    ItemChangeCompletion completion) {
    CompletionOnce<std::optional<fp::FileProviderItem>, fp::ItemFields, bool, ErrorPtr> once(
        std::move(completion));
    return runRequest(
        item.itemIdentifier, item.itemIdentifier, request,
        [once](ErrorPtr error) { once(std::nullopt, fp::ItemFields(), false, std::move(error)); },
        [once] { return once.hasRun(); },
        [this, item, changedFields, contents, once](const ProgressPtr& progress, std::stop_token stop) {
            modifyItemTask(item, changedFields, contents, progress, stop, once);
        });
}

}  // namespace tessel

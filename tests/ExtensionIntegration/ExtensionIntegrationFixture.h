#pragma once
// The sync extension built as its process builds it, but in-process: the edition record moved to
// the local fake service by the development settings, the live sign-in and REST client, the real
// store with the extension's cache and bookkeeping, a scripted host manager, and a clock the test
// sets. Each test signs in a user of its own, so no test sees another's items.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Defaults/Suite.h"
#include "Domain/Item.h"
#include "Domain/OperationHistory/OperationHistory.h"
#include "Domain/OperationHistory/UnsyncedItem.h"
#include "ExtensionFixture.h"
#include "FakeService.h"
#include "FileProviderExtension.h"
#include "Ipc/NotificationCenter.h"
#include "ScriptedFileProviderManager.h"
#include "TemporaryFolder.h"
#include "TesselDAO/CoreData/CoreDataStack.h"

namespace tessel::testing {

// The fake of this test process, started before the first test.
test::FakeService& fakeService();

class IgnoredNotifications final : public platform::ipc::NotificationCenter {
public:
    void post(const std::string&) override {}
    ObserverId addObserver(const std::string&, Observer) override { return 0; }
    void removeObserver(ObserverId) override {}
};

class ExtensionIntegrationFixture : public ::testing::Test {
protected:
    using Date = platform::foundation::Date;

    void SetUp() override;
    void TearDown() override;

    // ---- The service, as the signed-in user ----
    std::int64_t rootId();
    Item createFolder(const std::string& name, std::int64_t parentId);
    Item uploadFile(const std::string& name, std::int64_t parentId, const std::string& contents);
    // The fake's request log since the test started, restricted to one method and path prefix.
    std::vector<nlohmann::json> requestsTo(const std::string& method, const std::string& pathPrefix);

    // ---- The extension's clock: the real one until a test sets it ----
    Date clock() const;
    void setClock(Date date);

    // ---- The store ----
    std::vector<UnsyncedItem> unsyncedRows();
    std::vector<OperationHistory> historyRows();

    TemporaryFolder folder;
    std::string email;
    std::shared_ptr<platform::defaults::Suite> suite;
    std::shared_ptr<dao::CoreDataStack> stack;
    std::shared_ptr<ScriptedFileProviderManager> manager =
        std::make_shared<ScriptedFileProviderManager>(folder.path() / "tmp");
    std::unique_ptr<platform::foundation::TaskRunner> runner =
        std::make_unique<platform::foundation::TaskRunner>();
    std::shared_ptr<FileProviderExtension> extension;

private:
    mutable std::mutex clockMutex_;
    std::optional<Date> clock_;
};

}  // namespace tessel::testing

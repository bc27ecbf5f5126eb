/*
 * Checks how a CoreDataStack finds, configures and loads its store, and what happens when it
 * cannot. The stacks are built directly with a group, a target, a model and a store name;
 * persistentContainer() then starts the load and hands out the container. The retry test swaps the
 * stack's sleeper and opener for lambdas that share counters with the test body under one mutex.
 * Fatal stops go through a replaceable handler, so a FatalRecorder has to be in place before the
 * code that may stop runs.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "DI/ServiceRegistry.h"
#include "StoreFixture.h"
#include "TesselDAO/CoreData/CoreDataModel.h"
#include "TesselDAO/CoreData/CoreDataStack.h"
#include "TesselDAO/FatalError.h"

namespace tessel::dao {
namespace {

using testing::uniqueGroup;

// Records fatal stops instead of ending the test process.
class FatalRecorder {
public:
    // The handler captures this, so the recorder has to outlive whatever may still report a stop.
    // The tests declare it before the stack, which is therefore destroyed first.
    FatalRecorder() {
        setFatalErrorHandlerForTesting([this](const std::string& message) {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
            cv_.notify_all();
        });
    }
    // Unhooks the handler before the mutex and the message list it writes to are destroyed.
    ~FatalRecorder() { setFatalErrorHandlerForTesting(nullptr); }
    // Gives up after ten seconds and returns an empty string, so a stop that never comes fails the
    // comparison instead of hanging the test. Only the first message is returned, even if more
    // were recorded.
    std::string waitForMessage() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !messages_.empty(); });
        return messages_.empty() ? "" : messages_.front();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> messages_;
};

TEST(CoreDataStack, BothProcessesOpenTheSameFileOfTheGroupWithHistoryOn) {
    auto group = uniqueGroup("stack");
    const std::string model = coreDataModelURL("Extension");
    CoreDataStack app(group, AppTarget::app, model, "Extension", true);
    // Same group and store name, other target: two stacks in one test process stand for the
    // application and its extension.
    CoreDataStack extension(group, AppTarget::appExtension, model, "Extension", true);
    auto a = app.persistentContainer();
    auto e = extension.persistentContainer();
    const auto& description = a->persistentStoreDescriptions.front();
    EXPECT_EQ(description.url,
              std::filesystem::path(std::getenv("XDG_DATA_HOME")) / group / "Extension.sqlite");
    EXPECT_EQ(e->persistentStoreDescriptions.front().url, description.url);
    EXPECT_TRUE(description.persistentHistoryTracking && description.remoteChangeNotification);
    EXPECT_TRUE(description.shouldMigrateStoreAutomatically &&
                description.shouldInferMappingModelAutomatically);
    EXPECT_EQ(a->viewContext().name, "view_context_app");
    EXPECT_EQ(a->viewContext().transactionAuthor, "app");
    EXPECT_EQ(e->viewContext().name, "view_context_app_extension");
    EXPECT_EQ(e->viewContext().transactionAuthor, "app_extension");
    EXPECT_TRUE(a->viewContext().automaticallyMergesChangesFromParent);
    // The background context must be one lasting object; a new one per call would have another
    // address.
    EXPECT_EQ(&a->backgroundManagedContext(), &a->backgroundManagedContext());
    EXPECT_EQ(app.persistentContainer(), a);

    // With the last argument false, history tracking and change notification go off together,
    // while migration stays on.
    CoreDataStack off(uniqueGroup("stack"), AppTarget::app, model, "Extension", false);
    const auto& plain = off.persistentContainer()->persistentStoreDescriptions.front();
    EXPECT_TRUE(plain.shouldMigrateStoreAutomatically);
    EXPECT_FALSE(plain.persistentHistoryTracking || plain.remoteChangeNotification);
}

TEST(CoreDataStack, AppTargetRawValues) {
    EXPECT_EQ(appTargetFromString("app"), AppTarget::app);
    EXPECT_EQ(appTargetFromString("appExtension"), AppTarget::appExtension);
    // Matching is exact and case-sensitive, and the empty string is no target either.
    for (const char* bad : {"App", "app_extension", "", "appextension"})
        EXPECT_FALSE(appTargetFromString(bad)) << bad;
}

struct LoadCase {
    const char* name;
    int failures;  // attempts that fail before one succeeds
    // One first attempt plus at most three retries: 1 failure gives 2 attempts, 3 give 4, and 100
    // still give 4.
    int expectedAttempts;
    bool expectedFatal;
};

TEST(CoreDataStack, LoadingRetriesThreeTimesOneSecondApartThenStops) {
    const LoadCase cases[] = {
        {"loads at once", 0, 1, false},
        {"loads on the second attempt", 1, 2, false},
        {"loads on the last attempt", 3, 4, false},
        {"never loads", 100, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FatalRecorder fatal;
        std::mutex mutex;
        std::condition_variable cv;
        int attempts = 0;
        bool loaded = false;
        std::vector<double> delays;
        CoreDataStack stack(uniqueGroup("retry"), AppTarget::app, coreDataModelURL("Extension"), "Extension",
                            true);
        // Records the requested pause and returns at once, so the test does not wait out the real
        // seconds.
        stack.sleeper = [&](double seconds) {
            std::lock_guard lock(mutex);
            delays.push_back(seconds);
        };
        stack.storeOpener = [&](platform::store::PersistentStoreCoordinator& coordinator,
                                const platform::store::PersistentStoreDescription& description) {
            std::lock_guard lock(mutex);
            // The attempt is counted before the comparison. With failures = 1, attempt 1 throws
            // because 1 <= 1, and attempt 2 goes on to open the store.
            if (++attempts <= c.failures)
                throw platform::foundation::Error("test", 259, "The file is not a store.");
            coordinator.addPersistentStore(description);
            loaded = true;
            cv.notify_all();
        };
        auto container = stack.persistentContainer();
        if (c.expectedFatal) {
            // The text of the opener's error is appended to the fixed prefix, so the cause is not
            // lost.
            EXPECT_EQ(fatal.waitForMessage(), "Failed to load persistent stores: The file is not a store.");
        } else {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return loaded; }));
        }
        // The completion runs right after the opener; give it the lock's worth of time.
        container->persistentStoreCoordinator()->hasStore();
        std::lock_guard lock(mutex);
        EXPECT_EQ(attempts, c.expectedAttempts);
        // Pauses lie between attempts, hence one fewer than attempts: 4 attempts give {1.0, 1.0,
        // 1.0}, and a load at once gives an empty list.
        EXPECT_EQ(delays, std::vector<double>(static_cast<size_t>(c.expectedAttempts - 1), 1.0));
    }
}

TEST(CoreDataStack, PlaceholdersStopTheProcess) {
    FatalRecorder fatal;
    ServiceRegistry::shared().resetForTesting();
    auto stack = ServiceRegistry::shared().get<CoreDataStackKey>();
    // The recorder's handler returns normally, and the stop still surfaces as an exception, so the
    // caller never gets a container.
    EXPECT_THROW(stack->persistentContainer(), FatalErrorStop);
    EXPECT_EQ(fatal.waitForMessage(), "Failed to load model at dummy");
    EXPECT_THROW(coreDataModelURL("Missing"), FatalErrorStop);
    ServiceRegistry::shared().resetForTesting();
}

}  // namespace
}  // namespace tessel::dao

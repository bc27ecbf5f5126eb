// The host with the real extension in-process against the local fake service: a real replica
// folder, the real state database, real downloads.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <system_error>

#include "Auth/TokenManager.h"
#include "ChildProcess.h"
#include "Environments/ResolveAppEnvironment.h"
#include "ExtensionServiceFixture.h"
#include "FileProvider/Host/DomainHost.h"
#include "FileProvider/Host/ReplicaIdentity.h"
#include "InMemoryKeychain.h"
#include "Ipc/NotificationCenter.h"
#include "LocalItemRepositoryImpl.h"
#include "Managers/HTTPSession.h"
#include "Managers/KeychainKey.h"
#include "Managers/NetworkManager.h"
#include "Managers/UserDefaultsManager.h"
#include "TesselDAO/CoreData/CoreDataModel.h"
#include "TesselDAO/CoreData/CoreDataStack.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
using namespace std::chrono_literals;

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha256(const std::string& bytes) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(value), length);
}

// Relative path -> SHA-256 of the contents ("/" for a folder). The host may be changing the
// folder meanwhile: an entry gone in the middle of the walk makes a tree no test expects, so a
// wait looks again.
std::map<std::string, std::string> digests(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code error;
    if (!fs::exists(folder, error)) return out;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const bool isFolder = it->is_directory(error);
        if (error) break;
        out[it->path().lexically_relative(folder).string()] = isFolder ? "/" : sha256(contentsOf(it->path()));
    }
    if (error) out["(a folder went away while it was read)"] = error.message();
    return out;
}

class InMemoryNotifications final : public platform::ipc::NotificationCenter {
public:
    void post(const std::string& name) override {
        std::vector<Observer> matching;
        {
            std::lock_guard lock(mutex_);
            for (auto& [id, entry] : observers_)
                if (entry.first == name) matching.push_back(entry.second);
        }
        for (auto& observer : matching) observer(name);
    }
    ObserverId addObserver(const std::string& name, Observer observer) override {
        std::lock_guard lock(mutex_);
        observers_[++next_] = {name, std::move(observer)};
        return next_;
    }
    void removeObserver(ObserverId id) override {
        std::lock_guard lock(mutex_);
        observers_.erase(id);
    }

private:
    std::mutex mutex_;
    std::map<ObserverId, std::pair<std::string, Observer>> observers_;
    ObserverId next_ = 0;
};

class DomainHostServiceTest : public ExtensionServiceFixture {
protected:
    void SetUp() override {
        ExtensionServiceFixture::SetUp();
        // The fixture's extension talks to a scripted manager; the host builds its own.
        extension->invalidate();
        extension.reset();
    }
    void TearDown() override {
        stopHost();
        ExtensionServiceFixture::TearDown();
    }

    void startHost() {
        fp::DomainHost::Options options;
        options.replicaRoot = replica;
        options.stateFolder = folder.path() / "state";
        options.temporaryFolder = folder.path() / "host-tmp";
        options.domainIdentifier = "com.veltiq.tessel.tests.Host";
        options.itemActionsExecutable = folder.path() / "bin" / "lumora-item-actions";
        options.notificationCenter = notifications;
        options.authStatusNotification = ".authStatusDidChange";
        options.hasStoredToken = [this] { return tokenStored.load(); };
        options.backoffBase = 50ms;
        options.backoffCap = 200ms;
        options.quietInterval = quietInterval;
        options.clock = [this] {
            std::lock_guard lock(clockMutex);
            return clockAt;
        };
        options.log = [this](const std::string& line) {
            if (getenv("HOST_TEST_LOG")) fprintf(stderr, "host: %s\n", line.c_str());
            std::lock_guard lock(logMutex);
            logged.push_back(line);
        };
        options.logError = [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            logged.push_back("error: " + line);
        };
        options.scanFolder = scanFolder;
        host = std::make_unique<fp::DomainHost>(std::move(options));
        FileProviderExtension::Environment environment;
        environment.bootstrapRegistry = false;
        environment.version = "1.2.3";
        environment.managerForDomain = [manager = host->manager()](const fp::Domain&) { return manager; };
        environment.sleep = [](std::chrono::nanoseconds, std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            never.wait(lock, stop, [] { return false; });
            return false;
        };
        environment.runner = runner.get();
        extension = FileProviderExtension::make({"com.veltiq.tessel.tests.Host", email}, environment);
        host->start(extension);
    }
    void stopHost() {
        if (host) host->stop();
        if (extension) extension->invalidate();
        host.reset();
    }
    // Stops the host and lets go of all that holds its state open: the extension holds the host's
    // manager, and with it the state's connection, and the runner's tasks hold the extension until
    // they end. The state's files are then the test's alone, with the log folded in.
    void stopHostAndCloseState() {
        stopHost();
        extension.reset();
        ASSERT_TRUE(runner->waitUntilIdle(30s));
    }
    void settle(std::chrono::milliseconds timeout = 60s) {
        ASSERT_TRUE(host->driver().waitUntilIdle(timeout));
    }
    // Waits until the replica holds exactly `expected`, re-checking after each step of the host.
    bool converges(const std::map<std::string, std::string>& expected,
                   std::chrono::milliseconds timeout = 30s) {
        return host->driver().waitUntil([&] { return digests(replica) == expected; }, timeout);
    }
    Item upload(const std::string& name, const std::string& parentId, const std::string& bytes) {
        return serviceUpload(name, parentId, writeFile("upload-" + std::to_string(++uploads_), bytes));
    }
    std::string randomBytes(std::size_t size, unsigned seed) {
        std::string bytes(size, '\0');
        std::mt19937 random(seed);
        for (auto& c : bytes) c = static_cast<char>(random());
        return bytes;
    }

    // The lines the host logged that begin with `start` ("error: " for those at error level).
    std::vector<std::string> loggedLines(const std::string& start) {
        std::lock_guard lock(logMutex);
        std::vector<std::string> lines;
        for (const auto& line : logged)
            if (line.starts_with(start)) lines.push_back(line);
        return lines;
    }
    fs::path replica = folder.path() / "replica";
    std::mutex logMutex;
    std::vector<std::string> logged;
    std::shared_ptr<InMemoryNotifications> notifications = std::make_shared<InMemoryNotifications>();
    std::atomic<bool> tokenStored{true};
    std::chrono::milliseconds quietInterval = 1s;
    // How the start lists the folder (the host's own walk when none).
    std::function<fp::DiskScan(const fs::path& root)> scanFolder;
    std::unique_ptr<fp::DomainHost> host;
    // The host's clock for its intervals, moved by hand.
    std::mutex clockMutex;
    std::chrono::steady_clock::time_point clockAt = std::chrono::steady_clock::now();
    void advanceClock(std::chrono::steady_clock::duration by) {
        std::lock_guard lock(clockMutex);
        clockAt += by;
    }

private:
    int uploads_ = 0;
};

TEST_F(DomainHostServiceTest, TheInitialTreeAppearsWithEveryFileComplete) {
    auto docs = serviceFolder("Docs", rootId());
    auto sub = serviceFolder("Sub Folder", std::to_string(docs.itemId));
    auto deep = serviceFolder("Deep", std::to_string(sub.itemId));
    serviceFolder("Nothing inside", rootId());
    const std::string big = randomBytes(20 << 20, 7);
    upload("Café été.txt", std::to_string(deep.itemId), "accents");
    upload("a & b.txt", rootId(), "ampersand");
    upload("empty.txt", std::to_string(docs.itemId), "");
    upload("big.bin", std::to_string(sub.itemId), big);

    startHost();
    settle();
    EXPECT_EQ(digests(replica), (std::map<std::string, std::string>{
                                    {"Docs", "/"},
                                    {"Docs/Sub Folder", "/"},
                                    {"Docs/Sub Folder/Deep", "/"},
                                    {"Docs/Sub Folder/Deep/Café été.txt", sha256("accents")},
                                    {"Docs/Sub Folder/big.bin", sha256(big)},
                                    {"Docs/empty.txt", sha256("")},
                                    {"Nothing inside", "/"},
                                    {"a & b.txt", sha256("ampersand")},
                                }));
    EXPECT_TRUE(host->state().checkInvariants().empty());
    EXPECT_TRUE(fs::is_empty(folder.path() / "host-tmp"));
}

// Folders made on the service at once with their files (a copy, a restore from the bin, a tool
// filling an account): the change feed names only the container they were made in, so the change
// run reports the folders and none of what they hold. Every file must still come down without
// anyone opening a folder; the test looks at the disk by stat alone, since opening a folder has
// the host list it and would hide a fault.
TEST_F(DomainHostServiceTest, FilesOfFoldersArrivingFromTheServiceComeDownWithoutAnyoneOpeningThem) {
    startHost();
    settle();
    const auto arrived = serviceFolder("Arrived", rootId());
    upload("top.txt", std::to_string(arrived.itemId), "top");
    fakeService().adminPost(
        "/__admin/seed",
        {{"email", email}, {"parentId", arrived.itemId}, {"folders", 2}, {"files", 3}, {"size", 100}});
    host->signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    ASSERT_TRUE(host->driver().waitUntil([&] { return fs::exists(replica / "Arrived" / "seed 1"); }, 30s));
    settle();
    std::vector<std::string> missing;
    auto expectFile = [&](const fs::path& relative, std::uintmax_t size) {
        std::error_code error;
        if (!fs::is_regular_file(replica / relative, error) ||
            fs::file_size(replica / relative, error) != size)
            missing.push_back(relative.string());
    };
    expectFile("Arrived/top.txt", 3);
    for (const char* seeded : {"seed 0", "seed 1"})
        for (const char* file : {"file 0.bin", "file 1.bin", "file 2.bin"})
            expectFile(fs::path("Arrived") / seeded / file, 100);
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_TRUE(host->state().unlistedFolders().empty());
    EXPECT_TRUE(host->state().checkInvariants().empty());
}

// What the host asks of the service in the change run that follows one change there, from the
// fake's request log: the listing pages by container, the look-ups and the content downloads.
struct ChangeRunCost {
    std::map<std::string, int> listingPages;
    int lookUps = 0;
    int downloads = 0;
    std::vector<std::string> others;
};

class ChangeRunCostTest : public DomainHostServiceTest {
protected:
    // Makes the change, has the host read the service's changes, and waits until `arrived` holds
    // and the host is idle again.
    ChangeRunCost costOf(const std::function<void()>& change, const std::function<bool()>& arrived) {
        change();
        fakeService().clearRequests();
        host->signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
        EXPECT_TRUE(host->driver().waitUntil(arrived, 60s));
        settle();
        ChangeRunCost cost;
        static const std::regex listing(R"(.*/item/(\d+)/children)"), lookUp(R"(.*/item/\d+/information)"),
            download(R"(.*/item/\d+)");
        for (const auto& entry : fakeService().requests()) {
            const std::string method = entry.value("method", ""), path = entry.value("path", "");
            std::smatch match;
            if (method == "GET" && std::regex_match(path, match, listing))
                ++cost.listingPages[match[1]];
            else if (method == "GET" && std::regex_match(path, lookUp))
                ++cost.lookUps;
            else if (method == "GET" && std::regex_match(path, download))
                ++cost.downloads;
            else if (!path.ends_with("/account/modification"))
                cost.others.push_back(method + " " + path);
        }
        return cost;
    }
    std::string idOf(const std::string& name) {
        for (const auto& child : serviceChildren(rootId()))
            if (child.name == name) return child.itemIdentifier();
        ADD_FAILURE() << "no " << name << " in the root";
        return {};
    }
};

// One file edited on the service in a folder of 5,000: the run lists that folder (five full pages
// and the empty one that ends it) and downloads that file; the items the listing shows as the
// host holds them are asked nothing more.
TEST_F(ChangeRunCostTest, AFileEditedInALargeFolderCostsTheFoldersListingAndItsOwnDownload) {
    fakeService().adminPost("/__admin/seed",
                            {{"email", email}, {"folders", 1}, {"files", 5000}, {"size", 16}});
    startHost();
    settle(300s);
    const auto folderId = idOf("seed 0");
    ASSERT_TRUE(fs::exists(replica / "seed 0" / "file 4999.bin"));

    const auto cost =
        costOf([&] { upload("file 42.bin", folderId, "edited elsewhere"); },
               [&] { return contentsOf(replica / "seed 0" / "file 42.bin") == "edited elsewhere"; });
    EXPECT_EQ(cost.listingPages, (std::map<std::string, int>{{folderId, 6}}));
    EXPECT_LE(cost.lookUps, 1);
    EXPECT_EQ(cost.downloads, 1);
    EXPECT_EQ(cost.others, std::vector<std::string>{});
}

// A folder renamed on the service beside 200 others in the root: one page of the root's listing,
// the rename on disk, and nothing asked of the other 200.
TEST_F(ChangeRunCostTest, AFolderRenamedBesideTwoHundredOthersCostsOnePageOfItsParent) {
    fakeService().adminPost("/__admin/seed",
                            {{"email", email}, {"folders", 201}, {"files", 1}, {"size", 16}});
    startHost();
    settle(300s);
    const auto folderId = idOf("seed 7");
    ASSERT_TRUE(fs::exists(replica / "seed 7" / "file 0.bin"));

    const auto cost = costOf(
        [&] {
            auto renamed = serviceItem(std::stoll(folderId));
            renamed.name = "renamed";
            NetworkManager::renameItem(renamed);
        },
        [&] { return fs::exists(replica / "renamed" / "file 0.bin") && !fs::exists(replica / "seed 7"); });
    EXPECT_EQ(cost.listingPages, (std::map<std::string, int>{{rootId(), 1}}));
    EXPECT_LE(cost.lookUps, 1);
    EXPECT_EQ(cost.downloads, 0);
    EXPECT_EQ(cost.others, std::vector<std::string>{});
}

TEST_F(DomainHostServiceTest, RemoteEditRenameMoveAndDeleteAppearAfterASignal) {
    auto target = serviceFolder("Target", rootId());
    // The edit keeps the size and the service's date (its text has whole seconds): only the
    // digest and the revision tell the two versions apart.
    const auto editDate = platform::foundation::now();
    auto edited = serviceUpload("edit.txt", rootId(), writeFile("edit-v1", "v1"), editDate);
    auto renamed = upload("rename.txt", rootId(), "r");
    auto moved = upload("move.txt", rootId(), "m");
    auto deleted = upload("delete.txt", rootId(), "d");
    auto gone = serviceFolder("Gone", rootId());
    upload("inside.txt", std::to_string(gone.itemId), "i");
    startHost();
    settle();
    ASSERT_TRUE(fs::exists(replica / "Gone" / "inside.txt"));

    auto edit = serviceUpload("edit.txt", rootId(), writeFile("edit-v2", "v2"), editDate);
    ASSERT_EQ(edit.modificationDate, edited.modificationDate);
    ASSERT_EQ(edit.size, edited.size);
    auto newName = renamed;
    newName.name = "renamed.txt";
    NetworkManager::renameItem(newName);
    NetworkManager::moveItem(moved.itemIdentifier(), target.itemIdentifier());
    NetworkManager::deleteItem(deleted.itemIdentifier());
    NetworkManager::deleteItem(gone.itemIdentifier());
    host->signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    EXPECT_TRUE(converges({{"Target", "/"},
                           {"Target/move.txt", sha256("m")},
                           {"edit.txt", sha256("v2")},
                           {"renamed.txt", sha256("r")}}))
        << [&] {
               std::string listing;
               for (const auto& [path, digest] : digests(replica))
                   listing += path + " " +
                              (digest == "/" ? std::string("/") : contentsOf(replica / path).substr(0, 10)) +
                              "\n";
               for (const auto& record : host->state().allItems())
                   listing += record.identifier + " " + record.name + " needs " +
                              std::to_string(record.needsDownload()) + " err " + record.lastError + "\n";
               return listing;
           }();
    EXPECT_TRUE(host->state().checkInvariants().empty());
}

// Without the application (whose background sync asks every ten minutes) and past the
// extension's short polling (this extension never polls), the host still follows the service.
TEST_F(DomainHostServiceTest, UnaskedTheHostReadsTheServicesChangesTenMinutesAfterItLastDid) {
    upload("before.txt", rootId(), "before");
    startHost();
    ASSERT_TRUE(converges({{"before.txt", sha256("before")}}));
    settle();
    fakeService().uploadFile("later.txt", "added on the service later", email);  // by another device
    // The worker looks at the clock whenever it wakes; a step wakes it.
    advanceClock(9min + 59s);
    host->driver().perform([] {});
    settle();
    EXPECT_FALSE(fs::exists(replica / "later.txt"));
    advanceClock(1s);
    host->driver().perform([] {});
    // Looked for by path only: a folder opened here (a listing of it) would bring the file itself.
    EXPECT_TRUE(host->driver().waitUntil(
        [&] { return contentsOf(replica / "later.txt") == "added on the service later"; }, 30s));
}

TEST_F(DomainHostServiceTest, AFileWithUnsentLocalChangesIsNeitherOverwrittenNorDeleted) {
    // The local edits stay unsent however slow the machine: sent before the service's changes,
    // they would be older than those, which then rightly replace them.
    quietInterval = 1h;
    upload("edited here.txt", rootId(), "service v1");
    auto doomed = upload("deleted there.txt", rootId(), "service v1");
    startHost();
    settle();
    std::ofstream(replica / "edited here.txt") << "local edit";
    std::ofstream(replica / "deleted there.txt") << "local edit too";

    upload("edited here.txt", rootId(), "service v2");
    NetworkManager::deleteItem(doomed.itemIdentifier());
    const auto runs = host->driver().statistics().changeRuns;
    host->signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    ASSERT_TRUE(host->driver().waitUntil([&] { return host->driver().statistics().changeRuns > runs; }, 30s));
    settle();
    EXPECT_EQ(contentsOf(replica / "edited here.txt"), "local edit");
    EXPECT_EQ(contentsOf(replica / "deleted there.txt"), "local edit too");
}

// A body cut short or padded on the way is not the file the service lists: it is never placed or
// recorded as synced, the file is pending with why, and it is fetched again until it comes whole.
// Cut, padded or damaged on its way: the size or the service's digest tells.
TEST_F(DomainHostServiceTest, ADownloadUnlikeTheListedFileIsNeverPlacedAndIsFetchedAgain) {
    const std::string bytes = randomBytes(1000, 3);
    auto file = upload("listed.bin", rootId(), bytes);
    const std::string download = ".*/item/" + std::to_string(file.itemId) + "$";
    for (const std::string& body : {std::string("short"), std::string(5000, 'x'), std::string(1000, 'y')}) {
        SCOPED_TRACE(body.size());
        stopHost();
        fs::remove_all(replica);
        fs::remove_all(folder.path() / "state");
        fakeService().clearFaults();
        fakeService().addFault(
            {{"method", "GET"}, {"path", download}, {"status", 200}, {"body", body}, {"times", -1}});
        fakeService().clearRequests();
        startHost();
        ASSERT_TRUE(host->driver().waitUntil(
            [&] { return requestsTo("GET", "/item/" + std::to_string(file.itemId)).size() >= 4; }, 30s));
        EXPECT_FALSE(fs::exists(replica / "listed.bin"));
        auto record = host->state().itemAtPath("listed.bin");
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->needsDownload());
        EXPECT_FALSE(record->lastError.empty());

        fakeService().clearFaults();
        EXPECT_TRUE(converges({{"listed.bin", sha256(bytes)}}));
    }
}

TEST_F(DomainHostServiceTest, AHostStoppedMidDownloadConvergesOnRestartWithEveryDigestRight) {
    std::map<std::string, std::string> expected{{"many", "/"}};
    auto many = serviceFolder("many", rootId());
    for (int i = 0; i < 300; ++i) {
        const std::string bytes = randomBytes(3000 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
        upload("file " + std::to_string(i) + ".bin", std::to_string(many.itemId), bytes);
        expected["many/file " + std::to_string(i) + ".bin"] = sha256(bytes);
    }
    startHost();
    ASSERT_TRUE(host->driver().waitUntil([&] { return host->driver().statistics().downloads >= 60; }, 60s));
    stopHost();  // transfers under way are cut off; nothing half-done is recorded
    EXPECT_LT(digests(replica).size(), expected.size());

    startHost();
    settle();
    EXPECT_EQ(digests(replica), expected);
    EXPECT_TRUE(host->state().itemsNeedingDownload().empty());
    EXPECT_TRUE(fs::is_empty(folder.path() / "host-tmp"));
}

// The child of the kill test: the host and the extension in a process of their own, on the
// parent's folders and service, reporting every 20 downloads until it is killed.
TEST(DomainHostChild, RunsUntilKilled) {
    const char* folderText = getenv("TESSEL_HOST_CHILD_FOLDER");
    if (!folderText) GTEST_SKIP() << "runs only as the child of the kill test";
    const fs::path base = folderText;
    setenv("TESSEL_SERVICE_HOST", getenv("TESSEL_HOST_CHILD_SERVICE"), 1);
    setenv("TESSEL_CA_FILE", getenv("TESSEL_HOST_CHILD_CA"), 1);
    auto& registry = ServiceRegistry::shared();
    registry.resetForTesting();
    installAppEnvironment();
    registry.install<KeychainKey>(std::make_shared<InMemoryKeychain>());
    registry.install<UserDefaultsManagerKey>(std::make_shared<UserDefaultsManager>(
        std::make_shared<platform::defaults::Suite>(base / "child-defaults.sqlite")));
    registry.install<HTTPSessionsKey>(std::make_shared<HTTPSessions>());
    registry.install<dao::CoreDataStackKey>(std::make_shared<dao::CoreDataStack>(
        "test.host.child." + std::to_string(getpid()), dao::AppTarget::appExtension,
        coreDataModelURL("Extension"), "Extension", true));
    registry.install<LocalItemRepositoryKey>(std::make_shared<LocalItemRepositoryImpl>());
    registry.install<dao::PersistentHistoryObserverKey>(std::make_shared<CountingHistoryObserver>());
    registry.install<RootItemIdSourceKey>(
        std::make_shared<StoredRootItemId>(std::stoll(getenv("TESSEL_HOST_CHILD_ROOT"))));
    Injected<TokenManagerKey>()->saveToken(
        {getenv("TESSEL_HOST_CHILD_ACCESS"), getenv("TESSEL_HOST_CHILD_REFRESH"), std::nullopt});

    platform::foundation::TaskRunner runner;
    fp::DomainHost::Options options;
    options.replicaRoot = base / "replica";
    options.stateFolder = base / "state";
    options.temporaryFolder = base / "host-tmp";
    options.domainIdentifier = "com.veltiq.tessel.tests.Host";
    options.log = [](const std::string&) {};
    fp::DomainHost host(options);
    FileProviderExtension::Environment environment;
    environment.bootstrapRegistry = false;
    environment.version = "1.2.3";
    environment.managerForDomain = [manager = host.manager()](const fp::Domain&) { return manager; };
    environment.runner = &runner;
    auto extension = FileProviderExtension::make({"com.veltiq.tessel.tests.Host", "child"}, environment);
    host.start(extension);
    for (int reported = 20;; reported += 20) {
        if (!host.driver().waitUntil([&] { return host.driver().statistics().downloads >= reported; }, 120s))
            break;
        std::printf("downloads %d\n", reported);
        std::fflush(stdout);
    }
}

TEST_F(DomainHostServiceTest, AHostKilledMidDownloadConvergesOnRestartWithEveryDigestRight) {
    std::map<std::string, std::string> expected{{"many", "/"}};
    auto many = serviceFolder("many", rootId());
    for (int i = 0; i < 300; ++i) {
        const std::string bytes =
            randomBytes(3000 + static_cast<std::size_t>(i), static_cast<unsigned>(i) + 1000);
        upload("file " + std::to_string(i) + ".bin", std::to_string(many.itemId), bytes);
        expected["many/file " + std::to_string(i) + ".bin"] = sha256(bytes);
    }
    auto issued = fakeService().issueToken(email);
    setenv("TESSEL_HOST_CHILD_FOLDER", folder.path().c_str(), 1);
    setenv("TESSEL_HOST_CHILD_SERVICE", ("127.0.0.1:" + std::to_string(fakeService().port())).c_str(), 1);
    setenv("TESSEL_HOST_CHILD_CA", fakeService().caPath().c_str(), 1);
    setenv("TESSEL_HOST_CHILD_ROOT", rootId().c_str(), 1);
    setenv("TESSEL_HOST_CHILD_ACCESS", issued["access_token"].get<std::string>().c_str(), 1);
    setenv("TESSEL_HOST_CHILD_REFRESH", issued["refresh_token"].get<std::string>().c_str(), 1);
    {
        ChildProcess child(fs::read_symlink("/proc/self/exe").string(),
                           {"--gtest_filter=DomainHostChild.RunsUntilKilled"});
        unsetenv("TESSEL_HOST_CHILD_FOLDER");
        for (;;) {
            auto line = child.readLine(120s);
            ASSERT_TRUE(line) << "the child ended or stalled";
            if (*line == "downloads 60") break;
        }
        child.sendSignal(SIGKILL);
        child.wait();
    }
    EXPECT_LT(digests(replica).size(), expected.size());

    startHost();
    settle();
    EXPECT_EQ(digests(replica), expected);
    EXPECT_TRUE(host->state().itemsNeedingDownload().empty());
    EXPECT_TRUE(host->state().checkInvariants().empty());
    EXPECT_TRUE(fs::is_empty(folder.path() / "host-tmp"));
}

// A state belongs to the folder it was built against. After the domain was removed and added
// again the folder at the same path is another one: read against it, the old state would take
// every file it lists as deleted by the user, and delete it on the service.
struct FolderReplacement {
    const char* what;
    std::function<void(const fs::path& replica)> replace;
};

class ReplacedFolderTest : public DomainHostServiceTest,
                           public ::testing::WithParamInterface<FolderReplacement> {};

TEST_P(ReplacedFolderTest, TheStateOfTheOldFolderIsDroppedAndNothingIsDeletedOnTheService) {
    const auto music = serviceFolder("Müsic 🎵", rootId());
    upload("a.txt", std::to_string(music.itemId), "a");
    upload("top.txt", rootId(), "top");
    const std::map<std::string, std::string> expected{
        {"Müsic 🎵", "/"}, {"Müsic 🎵/a.txt", sha256("a")}, {"top.txt", sha256("top")}};
    startHost();
    ASSERT_TRUE(converges(expected));
    settle();
    stopHostAndCloseState();
    const auto before = serviceTree();

    GetParam().replace(replica);
    ASSERT_TRUE(fs::is_empty(replica));
    startHost();
    EXPECT_TRUE(converges(expected));
    settle();
    EXPECT_EQ(loggedLines("the state was built against another folder").size(), 1u);
    EXPECT_TRUE(requestsTo("POST", "/item/delete").empty());
    EXPECT_EQ(serviceTree(), before);
    EXPECT_TRUE(host->state().checkInvariants().empty());

    // The new folder's own state is kept from then on.
    stopHost();
    startHost();
    settle();
    EXPECT_EQ(loggedLines("the state was built against another folder").size(), 1u);
    EXPECT_EQ(digests(replica), expected);
}

INSTANTIATE_TEST_SUITE_P(Folders, ReplacedFolderTest,
                         ::testing::Values(
                             // What removing the domain does: the folder moves aside (to the Desktop) and the
                             // next sign-in makes a new one.
                             FolderReplacement{"MovedAwayAndMadeAnew",
                                               [](const fs::path& replica) {
                                                   fs::rename(replica, replica.string() + " (1)");
                                                   fs::create_directory(replica);
                                               }},
                             // The folder removed and made again: ext4 may hand the freed inode out again at
                             // once, and the marker tells the folders apart then.
                             FolderReplacement{"RemovedAndMadeAgain",
                                               [](const fs::path& replica) {
                                                   fs::remove_all(replica);
                                                   fs::create_directory(replica);
                                               }}),
                         [](const auto& info) { return std::string(info.param.what); });

// Where the folder's file system keeps no user extended attributes (NFS homes, some FUSE mounts),
// the folder has no marker. A remount that numbers its device anew keeps a good state (what was
// deleted while the host was down stays deleted, nothing comes down again); a folder whose items
// are all gone (emptied, or made anew on the freed inode where no birth time tells) starts as a
// first start does, deleting nothing on either side.
struct UnmarkedFolderChange {
    const char* what;
    // Changes the folder while the host is down; answers the identity the state then holds.
    std::function<fp::ReplicaIdentity(const fs::path& replica)> change;
    bool stateKept;
};

class UnmarkedFolderTest : public DomainHostServiceTest,
                           public ::testing::WithParamInterface<UnmarkedFolderChange> {};

TEST_P(UnmarkedFolderTest, AGoodStateIsKeptAndOneThatFindsNothingHereDeletesNothing) {
    const auto docs = serviceFolder("Docs", rootId());
    upload("a.txt", std::to_string(docs.itemId), "a");
    upload("b.txt", rootId(), "b");
    upload("c.txt", rootId(), "c");
    const std::map<std::string, std::string> everything{
        {"Docs", "/"}, {"Docs/a.txt", sha256("a")}, {"b.txt", sha256("b")}, {"c.txt", sha256("c")}};
    startHost();
    ASSERT_TRUE(converges(everything));
    settle();
    stopHostAndCloseState();
    const auto before = serviceTree();
    fs::remove(replica / "c.txt");  // deleted here while the host is down

    const auto stored = GetParam().change(replica);
    ::removexattr(replica.c_str(), fp::ReplicaIdentity::kMarkerAttribute);
    fp::HostStateDatabase(folder.path() / "state" / fp::DomainHost::kStateFileName)
        .write([&](fp::HostStateDatabase::Transaction& t) {
            t.setAnchor(fp::HostStateDatabase::kReplicaRootKey, stored.encoded());
        });
    startHost();
    if (GetParam().stateKept) {
        std::map<std::string, std::string> expected = everything;
        expected.erase("c.txt");
        EXPECT_TRUE(host->driver().waitUntil([&] { return serviceTree().count("c.txt") == 0; }, 30s));
        settle();
        EXPECT_EQ(digests(replica), expected);
        EXPECT_EQ(host->driver().statistics().downloads, 0);
        EXPECT_TRUE(loggedLines("the state was built against another folder").empty());
        EXPECT_TRUE(loggedLines("none of the items the state records").empty());
    } else {
        EXPECT_TRUE(converges(everything));
        settle();
        EXPECT_EQ(loggedLines("none of the items the state records").size(), 1u);
        EXPECT_TRUE(requestsTo("POST", "/item/delete").empty());
        EXPECT_EQ(serviceTree(), before);
    }
    EXPECT_TRUE(host->state().checkInvariants().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, UnmarkedFolderTest,
    ::testing::Values(UnmarkedFolderChange{"RemountedWithANewDeviceNumber",
                                           [](const fs::path& replica) {
                                               auto identity = fp::ReplicaIdentity::of(replica);
                                               identity.marker.clear();
                                               ++identity.device;
                                               return identity;
                                           },
                                           true},
                      // A file system that keeps no birth time either: the new folder on the freed inode
                      // looks like the old one.
                      UnmarkedFolderChange{"MadeAnewOnTheFreedInodeWithoutABirthTime",
                                           [](const fs::path& replica) {
                                               fs::rename(replica, replica.string() + " (1)");
                                               fs::create_directory(replica);
                                               auto identity = fp::ReplicaIdentity::of(replica);
                                               identity.marker.clear();
                                               identity.birthTimeNs = 0;
                                               return identity;
                                           },
                                           false},
                      UnmarkedFolderChange{"Emptied",
                                           [](const fs::path& replica) {
                                               for (const auto& entry : fs::directory_iterator(replica))
                                                   fs::remove_all(entry.path());
                                               auto identity = fp::ReplicaIdentity::of(replica);
                                               identity.marker.clear();
                                               return identity;
                                           },
                                           false}),
    [](const auto& info) { return std::string(info.param.what); });

// At the start the host looks for the state's items in the folder, and lists it when none is at
// its place. A folder that cannot be listed then (a network or FUSE mount failing, no descriptor
// left) holds what it holds all the same: a state dropped for it as one of another folder would
// bring back what the user deleted while the host was down, and send a renamed file up again as
// a new one. The start fails instead, the state untouched, and the next start takes it up.
struct UnlistableFolder {
    const char* what;
    std::function<fp::DiskScan(const fs::path& root)> scan;
};

class UnlistableFolderTest : public DomainHostServiceTest,
                             public ::testing::WithParamInterface<UnlistableFolder> {};

TEST_P(UnlistableFolderTest, FailsTheStartAndKeepsTheStateForTheNext) {
    upload("a.txt", rootId(), "a");
    upload("b.txt", rootId(), "b");
    startHost();
    ASSERT_TRUE(converges({{"a.txt", sha256("a")}, {"b.txt", sha256("b")}}));
    settle();
    stopHostAndCloseState();
    // Neither item is at its place any more: only a listing of the folder finds the renamed one.
    fs::rename(replica / "a.txt", replica / "renamed.txt");
    fs::remove(replica / "b.txt");
    // Every row of every table: what the state holds, however SQLite lays it out in its files
    // (opening it may fold its log into the main file).
    auto stateRows = [&] {
        SQLite::Database db((folder.path() / "state" / fp::DomainHost::kStateFileName).string(),
                            SQLite::OPEN_READONLY);
        db.setBusyTimeout(10'000);  // the stopped host's connection may still be closing
        std::vector<std::string> rows;
        SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
        while (tables.executeStep()) {
            const std::string table = tables.getColumn(0).getString();
            SQLite::Statement row(db, "SELECT * FROM \"" + table + "\"");
            while (row.executeStep()) {
                std::string text = table;
                for (int i = 0; i < row.getColumnCount(); ++i) text += "|" + row.getColumn(i).getString();
                rows.push_back(std::move(text));
            }
        }
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    const auto stateBefore = stateRows();
    const auto uploadsBefore = requestsTo("POST", "/file").size();

    scanFolder = GetParam().scan;
    try {
        startHost();
        ADD_FAILURE() << "the host started on a folder it could not list";
    } catch (const platform::foundation::Error& e) {
        EXPECT_NE(e.description().find(replica.string()), std::string::npos) << e.description();
    }
    EXPECT_TRUE(stateRows() == stateBefore) << "the state was changed";
    stopHostAndCloseState();

    scanFolder = nullptr;
    startHost();
    EXPECT_TRUE(host->driver().waitUntil(
        [&] {
            const auto tree = serviceTree();
            return tree.size() == 1 && tree.count("renamed.txt");
        },
        30s))
        << "the rename and the deletion made while the host was down did not go up as such";
    settle();
    EXPECT_EQ(digests(replica), (std::map<std::string, std::string>{{"renamed.txt", sha256("a")}}));
    EXPECT_TRUE(loggedLines("none of the items the state records").empty());
    EXPECT_EQ(requestsTo("POST", "/file").size(), uploadsBefore) << "a file was sent again as new";
}

INSTANTIATE_TEST_SUITE_P(Failures, UnlistableFolderTest,
                         ::testing::Values(UnlistableFolder{"TheFolderCannotBeOpened",
                                                            [](const fs::path&) -> fp::DiskScan {
                                                                throw std::system_error(
                                                                    EMFILE, std::generic_category(),
                                                                    "cannot open the replica folder");
                                                            }},
                                           UnlistableFolder{"ItsNamesCannotBeRead",
                                                            [](const fs::path&) {
                                                                fp::DiskScan scan;
                                                                scan.unreadableFolders.push_back("");
                                                                return scan;
                                                            }}),
                         [](const auto& info) { return std::string(info.param.what); });

// A state made before states named their folder is kept where its files are (the same inodes at
// the same places), and dropped on a folder that does not hold them.
TEST_F(DomainHostServiceTest, AStateThatNamesNoFolderIsKeptOnlyWhereItsFilesAre) {
    upload("a.txt", rootId(), "a");
    upload("b.txt", rootId(), "b");
    const std::map<std::string, std::string> expected{{"a.txt", sha256("a")}, {"b.txt", sha256("b")}};
    startHost();
    ASSERT_TRUE(converges(expected));
    settle();
    const auto identifier = host->state().itemAtPath("a.txt")->identifier;
    auto forgetTheFolder = [&] {
        stopHostAndCloseState();
        fp::HostStateDatabase(folder.path() / "state" / fp::DomainHost::kStateFileName)
            .write([](fp::HostStateDatabase::Transaction& t) {
                t.removeAnchor(fp::HostStateDatabase::kReplicaRootKey);
            });
    };

    forgetTheFolder();
    startHost();
    settle();
    EXPECT_EQ(loggedLines("the state names no folder, and an item it records is here").size(), 1u);
    EXPECT_TRUE(loggedLines("the state was built against another folder").empty());
    EXPECT_EQ(host->driver().statistics().downloads, 0);
    EXPECT_EQ(host->state().itemAtPath("a.txt")->identifier, identifier);

    forgetTheFolder();
    fs::rename(replica, replica.string() + " (1)");
    fs::create_directory(replica);
    startHost();
    EXPECT_TRUE(converges(expected));
    settle();
    EXPECT_EQ(loggedLines("the state was built against another folder").size(), 1u);
    EXPECT_TRUE(requestsTo("POST", "/item/delete").empty());
}

// A state file that cannot be used would stop the host at every start. It is kept aside for a
// look, and the host starts afresh on the same folder, as on a first start: nothing is lost or
// deleted on either side.
struct StateDamage {
    const char* what;
    std::function<void(const fs::path& file)> damage;
};

class DamagedStateTest : public DomainHostServiceTest, public ::testing::WithParamInterface<StateDamage> {
protected:
    // A synced folder whose state is then damaged, and the host started again on it.
    void startOnADamagedState() {
        const auto docs = serviceFolder("Docs", rootId());
        for (int i = 0; i < 40; ++i)
            upload("file " + std::to_string(i) + ".txt", std::to_string(docs.itemId),
                   randomBytes(2000, static_cast<unsigned>(i)));
        upload("top.txt", rootId(), "top");
        startHost();
        settle();
        synced = digests(replica);
        ASSERT_EQ(synced.size(), 42u);
        stopHostAndCloseState();
        // A damaged file is found at a start, with nothing else holding it or its log.
        ASSERT_FALSE(fs::exists(state.string() + "-wal"));
        service = serviceTree();
        uploadsBefore = requestsTo("POST", "/file").size();

        GetParam().damage(state);
        ASSERT_NO_THROW(startHost());
        ASSERT_TRUE(host->driver().waitUntil(
            [&] { return host->sender()->isQuiet() && host->state().pendingItems().empty(); }, 60s));
        settle();
    }

    const fs::path state = folder.path() / "state" / fp::DomainHost::kStateFileName;
    std::map<std::string, std::string> synced;
    std::map<std::string, std::string> service;
    std::size_t uploadsBefore = 0;
};

TEST_P(DamagedStateTest, IsMovedAsideAndTheHostStartsAfreshLosingAndDeletingNothing) {
    startOnADamagedState();
    const auto errors = loggedLines("error: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors.front().find("moved aside"), std::string::npos) << errors.front();
    EXPECT_TRUE(fs::exists(state.string() + ".damaged"));
    EXPECT_TRUE(requestsTo("POST", "/item/delete").empty());
    // Every file keeps its place and its bytes on both sides.
    const auto onDisk = digests(replica);
    const auto onService = serviceTree();
    for (const auto& [path, digest] : synced) {
        EXPECT_EQ(onDisk.count(path) ? onDisk.at(path) : "missing", digest) << path;
        EXPECT_EQ(onService.count(path) ? onService.at(path) : "missing", service.at(path)) << path;
    }
    EXPECT_TRUE(host->state().checkInvariants().empty());
}

// A first start on a folder that already holds what the service holds adopts it all: the folder
// of the same name too, rather than keeping the disk's as a conflict copy sent again.
TEST_P(DamagedStateTest, AFolderTheServiceHoldsIsAdoptedAsItIsAndNothingIsSentAgain) {
    startOnADamagedState();
    EXPECT_EQ(digests(replica), synced);
    EXPECT_EQ(requestsTo("POST", "/file").size(), uploadsBefore);
    EXPECT_EQ(serviceTree(), service);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedStateTest,
    ::testing::Values(StateDamage{"Truncated",
                                  [](const fs::path& file) {
                                      fs::resize_file(file, fs::file_size(file) / 2);
                                  }},
                      StateDamage{"Garbage",
                                  [](const fs::path& file) {
                                      std::string bytes(64 << 10, '\0');
                                      std::mt19937 random(11);
                                      for (auto& c : bytes) c = static_cast<char>(random());
                                      std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
                                  }},
                      StateDamage{"AnotherProgramsDatabase",
                                  [](const fs::path& file) {
                                      fs::remove(file);
                                      SQLite::Database other(file.string(),
                                                             SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
                                      other.exec("CREATE TABLE items (id INTEGER PRIMARY KEY, title TEXT)");
                                      other.exec("INSERT INTO items (title) VALUES ('not ours')");
                                  }}),
    [](const auto& info) { return std::string(info.param.what); });

class NotAuthenticatedTest : public DomainHostServiceTest, public ::testing::WithParamInterface<int> {
protected:
    fs::path arguments = folder.path() / "item-actions.args";
    fs::path release = folder.path() / "item-actions.release";
    // The stub records its arguments, then ends with `status` once the test writes a line to its
    // pipe (so the test decides when the "sheet" closes).
    void writeStub(int status) {
        fs::create_directories(folder.path() / "bin");
        ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
        const auto stub = folder.path() / "bin" / "lumora-item-actions";
        std::ofstream(stub) << "#!/bin/sh\necho \"$@\" >> '" << arguments.string() << "'\nread line < '"
                            << release.string() << "'\nexit " << status << "\n";
        fs::permissions(stub, fs::perms::owner_all);
    }
    void closeSheet() { std::ofstream(release) << "done" << std::endl; }
    int stubRuns() {
        std::ifstream in(arguments);
        int lines = 0;
        for (std::string line; std::getline(in, line);) {
            EXPECT_EQ(line, "--domain com.veltiq.tessel.tests.Host");
            ++lines;
        }
        return lines;
    }
};

TEST_P(NotAuthenticatedTest, PausesAndStartsTheSignInOnceAndASignOutNoticeDoesNotResume) {
    const int status = GetParam();
    writeStub(status);
    upload("after sign-in.txt", rootId(), "x");
    fakeService().addFault({{"method", "GET"}, {"path", ".*"}, {"status", 403}, {"times", -1}});
    startHost();
    const std::string domain = platform::foundation::kFileProviderErrorDomain;
    ASSERT_TRUE(host->driver().waitUntil([&] { return host->driver().isPaused(domain, -1000); }, 30s));
    for (int i = 0; i < 3; ++i) host->signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    fakeService().clearFaults();
    closeSheet();  // opening the pipe waits for the stub, which has recorded its arguments by then
    if (status == 0) {
        EXPECT_TRUE(converges({{"after sign-in.txt", sha256("x")}}));
    } else {
        // A cancelled sheet and a sign-out notice leave the domain paused.
        tokenStored = false;
        notifications->post(".authStatusDidChange");
        host->signalErrorResolved(domain, -1004);
        settle();
        EXPECT_TRUE(host->driver().isPaused(domain, -1000));
        EXPECT_FALSE(fs::exists(replica / "after sign-in.txt"));
        // A sign-in elsewhere stores a token and says so.
        tokenStored = true;
        notifications->post(".authStatusDidChange");
        EXPECT_TRUE(converges({{"after sign-in.txt", sha256("x")}}));
    }
    EXPECT_EQ(stubRuns(), 1);
}

INSTANTIATE_TEST_SUITE_P(ExitStatus, NotAuthenticatedTest, ::testing::Values(0, 1));

}  // namespace
}  // namespace tessel::testing

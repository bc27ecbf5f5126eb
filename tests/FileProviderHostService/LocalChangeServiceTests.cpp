// What the user does in the replica folder reaching the local fake service through the host and
// the real extension: creations, edits, renames, moves and deletions, refusals, and a kill of the
// host in the middle of sending.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <semaphore>
#include <set>
#include <thread>

#include "Auth/TokenManager.h"
#include "ChildProcess.h"
#include "Environments/ResolveAppEnvironment.h"
#include "ExtensionServiceFixture.h"
#include "FileProvider/Host/DomainHost.h"
#include "FileProvider/Host/ServiceCall.h"
#include "Foundation/URLError.h"
#include "HostTestSupport.h"
#include "InMemoryKeychain.h"
#include "LocalItemRepositoryImpl.h"
#include "Managers/HTTPSession.h"
#include "Managers/KeychainKey.h"
#include "Managers/NetworkManager.h"
#include "Managers/UserDefaultsManager.h"
#include "TesselDAO/CoreData/CoreDataModel.h"
#include "TesselDAO/CoreData/CoreDataStack.h"
#include "Utils/ErrorClassification.h"
#include "WithoutFileAccessOverride.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
using namespace std::chrono_literals;

constexpr const char* kDomain = "com.veltiq.tessel.tests.LocalSend";

std::string sha1Text(const std::string& bytes) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(value), length);
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Holds back the working set's answers to change runs while closed: the extension has listed the
// service and stored what it found, and the host has not heard of it yet. Opening it hands the
// held answers on in their order.
class ChangesGate {
public:
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void open() {
        std::unique_lock lock(mutex_);
        closed_ = false;
        while (!held_.empty()) {
            auto next = std::move(held_.front());
            held_.erase(held_.begin());
            lock.unlock();
            next();
            lock.lock();
        }
        finishesHeld_ = 0;
    }
    // Until a change run's end waits here.
    bool waitForHeldRun(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return heldChanged_.wait_for(lock, timeout, [&] { return finishesHeld_ > 0; });
    }
    void pass(std::function<void()> answer, bool finish) {
        {
            std::lock_guard lock(mutex_);
            if (closed_ || !held_.empty()) {
                held_.push_back(std::move(answer));
                if (finish) ++finishesHeld_;
                heldChanged_.notify_all();
                return;
            }
        }
        answer();
    }

private:
    std::mutex mutex_;
    std::condition_variable heldChanged_;
    bool closed_ = false;
    int finishesHeld_ = 0;
    std::vector<std::function<void()>> held_;
};

class HeldChangesEnumerator final : public fp::FileProviderEnumerator {
public:
    HeldChangesEnumerator(std::shared_ptr<fp::FileProviderEnumerator> inner,
                          std::shared_ptr<ChangesGate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    void invalidate() override { inner_->invalidate(); }
    void enumerateItems(std::shared_ptr<fp::FileProviderEnumerationObserver> observer,
                        fp::Page page) override {
        inner_->enumerateItems(std::move(observer), std::move(page));
    }
    void enumerateChanges(std::shared_ptr<fp::FileProviderChangeObserver> observer,
                          fp::SyncAnchor anchor) override {
        inner_->enumerateChanges(std::make_shared<Observer>(std::move(observer), gate_), std::move(anchor));
    }
    void currentSyncAnchor(std::function<void(std::optional<fp::SyncAnchor>)> completion) override {
        inner_->currentSyncAnchor(std::move(completion));
    }

private:
    struct Observer final : fp::FileProviderChangeObserver {
        Observer(std::shared_ptr<fp::FileProviderChangeObserver> inner, std::shared_ptr<ChangesGate> gate)
            : inner_(std::move(inner)), gate_(std::move(gate)) {}
        void didUpdate(std::vector<fp::FileProviderItem> items) override {
            gate_->pass([inner = inner_, items = std::move(items)] { inner->didUpdate(items); }, false);
        }
        void didDeleteItems(std::vector<fp::ItemIdentifier> identifiers) override {
            gate_->pass([inner = inner_,
                         identifiers = std::move(identifiers)] { inner->didDeleteItems(identifiers); },
                        false);
        }
        void finishEnumeratingChanges(fp::SyncAnchor anchor, bool moreComing) override {
            gate_->pass([inner = inner_, anchor = std::move(anchor),
                         moreComing] { inner->finishEnumeratingChanges(anchor, moreComing); },
                        true);
        }
        void finishEnumeratingWithError(fp::ErrorPtr error) override {
            gate_->pass(
                [inner = inner_, error = std::move(error)] { inner->finishEnumeratingWithError(error); },
                true);
        }
        std::optional<std::int64_t> suggestedBatchSize() const override {
            return inner_->suggestedBatchSize();
        }
        std::shared_ptr<fp::FileProviderChangeObserver> inner_;
        std::shared_ptr<ChangesGate> gate_;
    };
    std::shared_ptr<fp::FileProviderEnumerator> inner_;
    std::shared_ptr<ChangesGate> gate_;
};

// The real extension with a record of what the host asked of it beyond the item calls: the
// creations it marked "may already exist", and the imports it said were finished.
class RecordingExtension final : public fp::ReplicatedExtension {
public:
    explicit RecordingExtension(std::shared_ptr<fp::ReplicatedExtension> inner) : inner_(std::move(inner)) {}

    void invalidate() override { inner_->invalidate(); }
    fp::ProgressPtr item(const fp::ItemIdentifier& identifier, const fp::Request& request,
                         ItemCompletion completion) override {
        return inner_->item(identifier, request, std::move(completion));
    }
    fp::ProgressPtr fetchContents(const fp::ItemIdentifier& identifier,
                                  const std::optional<fp::ItemVersion>& version, const fp::Request& request,
                                  FetchCompletion completion) override {
        return inner_->fetchContents(identifier, version, request, std::move(completion));
    }
    fp::ProgressPtr createItem(const fp::FileProviderItem& itemTemplate, fp::ItemFields fields,
                               const std::optional<std::filesystem::path>& contents,
                               fp::CreateItemOptions options, const fp::Request& request,
                               ItemChangeCompletion completion) override {
        {
            std::lock_guard lock(mutex_);
            (options.mayAlreadyExist ? mayExist_ : plain_).push_back(itemTemplate.filename);
            if (!answerLostFor_.empty() && itemTemplate.filename == answerLostFor_) {
                // The service takes the item; the host never hears of it, or hears once that the
                // request was given up.
                completion = [this, timedOut = answerTimesOut_, completion = std::move(completion)](
                                 std::optional<fp::FileProviderItem>, fp::ItemFields, bool, fp::ErrorPtr) {
                    if (timedOut)
                        completion(std::nullopt, fp::ItemFields(), false,
                                   toExtensionError(platform::foundation::makeURLError(
                                       platform::foundation::urlerror::kTimedOut, "The request timed out.")));
                    answersLost.release();
                };
                if (answerTimesOut_) answerLostFor_.clear();
            }
        }
        return inner_->createItem(itemTemplate, fields, contents, options, request, std::move(completion));
    }
    fp::ProgressPtr modifyItem(const fp::FileProviderItem& item, const fp::ItemVersion& base,
                               fp::ItemFields fields, const std::optional<std::filesystem::path>& contents,
                               fp::ModifyItemOptions options, const fp::Request& request,
                               ItemChangeCompletion completion) override {
        return inner_->modifyItem(item, base, fields, contents, options, request, std::move(completion));
    }
    fp::ProgressPtr deleteItem(const fp::ItemIdentifier& identifier, const fp::ItemVersion& base,
                               fp::DeleteItemOptions options, const fp::Request& request,
                               ErrorCompletion completion) override {
        return inner_->deleteItem(identifier, base, options, request, std::move(completion));
    }
    std::shared_ptr<fp::FileProviderEnumerator> enumerator(const fp::ItemIdentifier& container,
                                                           const fp::Request& request) override {
        if (container != fp::kWorkingSetContainerItemIdentifier) {
            std::lock_guard lock(mutex_);
            folders_.push_back(container);
            return inner_->enumerator(container, request);
        }
        auto inner = inner_->enumerator(container, request);
        return inner ? std::make_shared<HeldChangesEnumerator>(std::move(inner), changesGate) : nullptr;
    }
    void pendingItemsDidChange(std::function<void()> completion) override {
        inner_->pendingItemsDidChange(std::move(completion));
    }
    void importDidFinish(std::function<void()> completion) override {
        if (importFinishing) importFinishing();
        ++importsFinished;
        inner_->importDidFinish(std::move(completion));
    }
    fp::ProgressPtr supportedServiceSources(const fp::ItemIdentifier& identifier,
                                            ServiceSourcesCompletion completion) override {
        return inner_->supportedServiceSources(identifier, std::move(completion));
    }

    // Names created with "may already exist", and without.
    std::vector<std::string> createdMayExist() {
        std::lock_guard lock(mutex_);
        return mayExist_;
    }
    std::vector<std::string> createdPlain() {
        std::lock_guard lock(mutex_);
        return plain_;
    }
    // The folders enumerated (every container but the working set).
    std::vector<std::string> enumeratedFolders() {
        std::lock_guard lock(mutex_);
        return folders_;
    }
    std::atomic<int> importsFinished{0};
    // Called as the extension hears that an import finished, before the host goes on.
    std::function<void()> importFinishing;
    // The answers to creations of `name` never reach the host, as if it was killed before it
    // recorded them; each is released here once the extension answered.
    void loseAnswersFor(const std::string& name) {
        std::lock_guard lock(mutex_);
        answerLostFor_ = name;
        answerTimesOut_ = false;
    }
    // The next creation of `name` reaches the service, and the host hears that it timed out.
    void timeOutAnswerFor(const std::string& name) {
        std::lock_guard lock(mutex_);
        answerLostFor_ = name;
        answerTimesOut_ = true;
    }
    std::counting_semaphore<> answersLost{0};
    std::shared_ptr<ChangesGate> changesGate = std::make_shared<ChangesGate>();

private:
    std::string answerLostFor_;
    bool answerTimesOut_ = false;
    std::shared_ptr<fp::ReplicatedExtension> inner_;
    std::mutex mutex_;
    std::vector<std::string> mayExist_;
    std::vector<std::string> plain_;
    std::vector<std::string> folders_;
};

// What a test may change of the host's options.
struct HostSettings {
    std::size_t watchLimit = 0;
    std::chrono::milliseconds rescanInterval{30'000};
    std::chrono::milliseconds quietInterval{500};
    std::chrono::milliseconds backoffBase{50};
    // Also given every line the host logs.
    std::function<void(const std::string&)> log{};
    std::function<void(const fp::ErrorPtr&)> runsFailing{};
    std::function<void()> importFinishing{};
};

// Starts the host and the extension in this process, on the given folders, with the test's
// registry already installed.
struct HostUnderTest {
    std::unique_ptr<fp::DomainHost> host;
    std::shared_ptr<FileProviderExtension> extension;
    std::shared_ptr<RecordingExtension> recorder;

    HostUnderTest(const fs::path& base, platform::foundation::TaskRunner* runner, bool neverPoll,
                  HostSettings settings = {}) {
        fp::DomainHost::Options options;
        options.watchLimit = settings.watchLimit;
        options.rescanInterval = settings.rescanInterval;
        options.replicaRoot = base / "replica";
        options.stateFolder = base / "state";
        options.temporaryFolder = base / "host-tmp";
        options.domainIdentifier = kDomain;
        options.itemActionsExecutable = base / "bin" / "lumora-item-actions";
        options.backoffBase = settings.backoffBase;
        options.backoffCap = std::max<std::chrono::milliseconds>(400ms, settings.backoffBase);
        options.quietInterval = settings.quietInterval;
        options.runsFailing = std::move(settings.runsFailing);
        options.log = [log = std::move(settings.log)](const std::string& line) {
            if (getenv("HOST_TEST_LOG")) fprintf(stderr, "host: %s\n", line.c_str());
            if (log) log(line);
        };
        host = std::make_unique<fp::DomainHost>(std::move(options));
        FileProviderExtension::Environment environment;
        environment.bootstrapRegistry = false;
        environment.version = "1.2.3";
        environment.managerForDomain = [manager = host->manager()](const fp::Domain&) { return manager; };
        if (neverPoll)
            environment.sleep = [](std::chrono::nanoseconds, std::stop_token stop) {
                std::mutex mutex;
                std::condition_variable_any never;
                std::unique_lock lock(mutex);
                never.wait(lock, stop, [] { return false; });
                return false;
            };
        environment.runner = runner;
        extension = FileProviderExtension::make({kDomain, "local send"}, environment);
        recorder = std::make_shared<RecordingExtension>(extension);
        recorder->importFinishing = std::move(settings.importFinishing);
        host->start(recorder);
    }
    ~HostUnderTest() {
        host->stop();
        extension->invalidate();
    }
};

class LocalChangeServiceTest : public ExtensionServiceFixture {
protected:
    void SetUp() override {
        ExtensionServiceFixture::SetUp();
        extension->invalidate();
        extension.reset();
        fs::create_directories(replica);
    }
    void TearDown() override {
        running.reset();
        ExtensionServiceFixture::TearDown();
    }

    void startHost(HostSettings settings = {}) {
        running = std::make_unique<HostUnderTest>(folder.path(), runner.get(), true, std::move(settings));
    }
    void stopHost() { running.reset(); }
    fp::DomainHost& host() { return *running->host; }

    // Waits for `holds`, looking again after each step of the host's worker.
    bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (holds()) return true;
            const auto passes = host().driver().statistics().localPasses;
            host().driver().waitUntil([&] { return host().driver().statistics().localPasses != passes; }, 1s);
        }
        return holds();
    }
    bool serviceHolds(const std::map<std::string, std::string>& expected,
                      std::chrono::milliseconds timeout = 60s) {
        return eventually([&] { return serviceTree() == expected; }, timeout);
    }
    // Everything sent and nothing waiting: the service's tree as the host now sees it.
    void settle() {
        ASSERT_TRUE(
            eventually([&] { return host().driver().waitUntilIdle(1s) && host().sender()->isQuiet(); }));
    }
    std::string explain() {
        std::string text;
        for (const auto& [path, digest] : serviceTree()) text += "service: " + path + "\n";
        for (const auto& record : host().state().allItems())
            text += "state: " + record.identifier + " " + record.path.value_or("-") + " err " +
                    record.lastError + " excl " + record.excludedReason + "\n";
        return text;
    }
    std::size_t uploads() { return requestsTo("POST", "/file").size(); }
    // Once all is sent, the host asks the service nothing more of its own: the extension never
    // polls here, so any request over the window would be the host's (a pass or a run that keeps
    // coming back). Waits on the host's steps, and for the whole window only when none asks.
    bool staysCalm(std::chrono::milliseconds window = 3s) {
        const auto before = fakeService().requests().size();
        host().driver().waitUntil([&] { return fakeService().requests().size() != before; }, window);
        const auto after = fakeService().requests();
        for (std::size_t i = before; i < after.size(); ++i)
            ADD_FAILURE() << "asked without a cause: " << after[i].value("method", "") << " "
                          << after[i].value("target", "");
        return after.size() == before;
    }
    // What the pending enumerator answers now.
    std::vector<FileProviderItem> pendingList() {
        struct Collect final : fp::FileProviderEnumerationObserver {
            std::promise<std::vector<FileProviderItem>> done;
            std::vector<FileProviderItem> items;
            void didEnumerate(std::vector<FileProviderItem> page) override {
                items.insert(items.end(), page.begin(), page.end());
            }
            void finishEnumerating(std::optional<fp::Page>) override { done.set_value(items); }
            void finishEnumeratingWithError(fp::ErrorPtr) override { done.set_value({}); }
        };
        auto collect = std::make_shared<Collect>();
        auto listed = collect->done.get_future();
        host().manager()->enumeratorForPendingItems()->enumerateItems(collect, fp::initialPageSortedByName());
        return listed.get();
    }

    struct LinkedFolder {
        fp::ItemIdentifier identifier;  // the synced folder's
        fs::path target;                // what the link in its place points to: an empty folder
    };
    // Syncs b.txt and a folder d holding a.txt, then, with the host stopped, moves d out of the
    // folder ("d taken away" beside it) and puts in its place a link to an empty folder outside.
    // The host is left stopped.
    void replaceASyncedFolderByALink(LinkedFolder& linked) {
        startHost();
        fs::create_directories(replica / "d");
        writeBytes(replica / "d" / "a.txt", "alpha");
        writeBytes(replica / "b.txt", "bravo");
        ASSERT_TRUE(serviceHolds({{"b.txt", sha1Text("bravo")}, {"d", "/"}, {"d/a.txt", sha1Text("alpha")}}))
            << explain();
        settle();
        linked.identifier = host().state().itemAtPath("d")->identifier;
        stopHost();
        linked.target = folder.path() / "elsewhere";
        fs::create_directories(linked.target);
        fs::rename(replica / "d", folder.path() / "d taken away");
        fs::create_directory_symlink(linked.target, replica / "d");
    }

    fs::path replica = folder.path() / "replica";
    std::unique_ptr<HostUnderTest> running;
};

TEST_F(LocalChangeServiceTest, ATreeCopiedInArrivesWholeAndAnEmptyFileStaysLocalAndPending) {
    startHost();
    settle();
    const fs::path source = folder.path() / "outside";
    fs::create_directories(source / "Photos" / "2024" / "March");
    fs::create_directories(source / "Photos" / "empty folder");
    writeBytes(source / "Photos" / "a.txt", "alpha");
    writeBytes(source / "Photos" / "2024" / "b.txt", "beta");
    writeBytes(source / "Photos" / "2024" / "March" / "c.txt", "gamma");
    writeBytes(source / "Photos" / "2024" / "March" / "nothing.txt", "");
    ASSERT_EQ(
        std::system(("cp -r '" + (source / "Photos").string() + "' '" + replica.string() + "/'").c_str()), 0);

    EXPECT_TRUE(serviceHolds({{"Photos", "/"},
                              {"Photos/2024", "/"},
                              {"Photos/2024/March", "/"},
                              {"Photos/2024/March/c.txt", sha1Text("gamma")},
                              {"Photos/2024/b.txt", sha1Text("beta")},
                              {"Photos/a.txt", sha1Text("alpha")},
                              {"Photos/empty folder", "/"}}))
        << explain();
    settle();
    // The empty file is kept on disk, and listed as excluded with the extension's reason.
    EXPECT_TRUE(fs::exists(replica / "Photos" / "2024" / "March" / "nothing.txt"));
    auto pending = host().state().pendingItems();
    ASSERT_EQ(pending.size(), 1u) << explain();
    EXPECT_TRUE(pending[0].excluded);
    EXPECT_EQ(pending[0].name, "nothing.txt");
    EXPECT_FALSE(pending[0].excludedReason.empty());
    EXPECT_TRUE(host().state().checkInvariants().empty());
    // The service's feed reports the new items back: nothing comes down again, and the
    // identifiers are the service's.
    const auto runs = host().driver().statistics().changeRuns;
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    ASSERT_TRUE(eventually([&] { return host().driver().statistics().changeRuns > runs; }));
    settle();
    EXPECT_EQ(host().driver().statistics().downloads, 0);
    for (const auto& record : host().state().allItems()) {
        if (record.excluded) continue;
        EXPECT_FALSE(fp::isTemplateIdentifier(record.identifier)) << record.identifier;
    }
    EXPECT_TRUE(fs::is_empty(folder.path() / "host-tmp"));
}

// Lines of the host's log that tell of a failure, shared with the host, which logs until it is
// stopped after the test's own variables are gone.
struct FailureLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> collector(std::vector<std::string> words) {
        return [this, words = std::move(words)](const std::string& line) {
            for (const auto& word : words)
                if (line.find(word) != std::string::npos) {
                    std::lock_guard lock(mutex);
                    lines.push_back(line);
                    return;
                }
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// A path that is not normal never reaches a pass: it is dropped with a log line, nothing is sent
// for it, and the changes beside it are sent as ever.
TEST_F(LocalChangeServiceTest, APathThatIsNotNormalIsDroppedWithALogLineAndNeverEndsAPass) {
    auto lines = std::make_shared<FailureLines>();
    startHost({.log = lines->collector({"failed", "Refused", "kept both", "not a normal path"})});
    fs::create_directories(replica / "tree" / "EGL");
    writeBytes(replica / "tree" / "EGL" / "egl.h", "egl");
    ASSERT_TRUE(serviceHolds({{"tree", "/"}, {"tree/EGL", "/"}, {"tree/EGL/egl.h", sha1Text("egl")}}))
        << explain();
    settle();
    const auto foldersMade = requestsTo("POST", "/folder").size();

    // The root itself names no item either: compared, it would be a walk of the whole replica.
    const std::vector<std::string> odd = {"tree/", "tree//EGL", "tree/./EGL", "tree/../tree/EGL",
                                          "/tree", "tree/EGL/", "./tree",     "tree/EGL/..",
                                          ""};
    for (const auto& path : odd) host().sender()->compareAgain(path);
    writeBytes(replica / "tree" / "EGL" / "eglext.h", "eglext");
    EXPECT_TRUE(serviceHolds({{"tree", "/"},
                              {"tree/EGL", "/"},
                              {"tree/EGL/egl.h", sha1Text("egl")},
                              {"tree/EGL/eglext.h", sha1Text("eglext")}}))
        << explain();
    settle();
    EXPECT_EQ(requestsTo("POST", "/folder").size(), foldersMade);
    EXPECT_TRUE(host().state().pendingItems().empty()) << explain();
    const auto logged = lines->taken();
    for (const auto& path : odd)
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& line) {
            return line.find("not a normal path") != std::string::npos &&
                   line.find("\"" + path + "\"") != std::string::npos;
        })) << path;
    for (const auto& line : logged) EXPECT_NE(line.find("not a normal path"), std::string::npos) << line;
}

// One item of a tree on disk, as a copy of it must hold it.
struct DiskItem {
    enum class Kind { folder, file, link, other };
    Kind kind = Kind::other;
    std::string digest;  // a file's bytes' SHA-1
    std::uintmax_t size = 0;
    std::string target;  // a link's

    static DiskItem folder() { return {Kind::folder, {}, 0, {}}; }
    static DiskItem file(const std::string& bytes) { return {Kind::file, sha1Text(bytes), bytes.size(), {}}; }

    friend bool operator==(const DiskItem&, const DiskItem&) = default;
    friend std::ostream& operator<<(std::ostream& out, const DiskItem& item) {
        static const char* const kinds[] = {"folder", "file", "link", "other"};
        return out << kinds[static_cast<int>(item.kind)] << ' ' << item.size << ' ' << item.target;
    }
};

// Everything below `top` but the folders `leftOut` (relative to it), links never followed, each
// path under `prefix`.
std::map<std::string, DiskItem> treeOnDisk(const fs::path& top, const std::string& prefix,
                                           const std::set<std::string>& leftOut = {}) {
    std::map<std::string, DiskItem> tree;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        if (leftOut.contains(it->path().lexically_relative(top).string())) {
            it.disable_recursion_pending();
            continue;
        }
        DiskItem item;
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            item.kind = DiskItem::Kind::link;
            item.target = fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            item.kind = DiskItem::Kind::folder;
        } else if (fs::is_regular_file(status)) {
            item.kind = DiskItem::Kind::file;
            const std::string bytes = fileBytes(it->path());
            item.digest = sha1Text(bytes);
            item.size = bytes.size();
        }
        tree.emplace(prefix + "/" + it->path().lexically_relative(top).string(), std::move(item));
    }
    return tree;
}

// A folder's creation that reached the service, but whose answer the host never had, is sent
// again and meets the folder it made: that is this folder, adopted with what it holds, never
// renamed aside for an empty one to stand in its place. The change feed brings nothing, so only
// the second creation can meet the folder.
struct LostFolderAnswer {
    const char* name;
    bool restart;  // the host stopped before it recorded the answer; otherwise it gave up on it
};

class LostFolderAnswerTest : public LocalChangeServiceTest,
                             public ::testing::WithParamInterface<LostFolderAnswer> {};

TEST_P(LostFolderAnswerTest, TheFoldersOwnEarlierCreationIsAdoptedWhenItsSecondCreationCollides) {
    const auto& param = GetParam();
    auto lines = std::make_shared<FailureLines>();
    const HostSettings settings{.log = lines->collector({"kept both", "Refused", "step failed"})};
    startHost(settings);
    settle();
    fakeService().addFault({{"method", "GET"},
                            {"path", ".*/account/modification.*"},
                            {"status", 200},
                            {"body", "[]"},
                            {"times", -1}});
    if (param.restart)
        running->recorder->loseAnswersFor("GL");
    else
        running->recorder->timeOutAnswerFor("GL");
    fs::create_directories(replica / "GL" / "internal");
    writeBytes(replica / "GL" / "gl.h", "gl");
    writeBytes(replica / "GL" / "internal" / "dri.h", "dri");
    ASSERT_TRUE(running->recorder->answersLost.try_acquire_for(60s));
    if (param.restart) {
        stopHost();
        startHost(settings);
    }

    EXPECT_TRUE(serviceHolds({{"GL", "/"},
                              {"GL/gl.h", sha1Text("gl")},
                              {"GL/internal", "/"},
                              {"GL/internal/dri.h", sha1Text("dri")}}))
        << explain();
    settle();
    const std::map<std::string, DiskItem> expectedDisk{
        {"/GL", DiskItem::folder()},
        {"/GL/gl.h", DiskItem::file("gl")},
        {"/GL/internal", DiskItem::folder()},
        {"/GL/internal/dri.h", DiskItem::file("dri")},
    };
    EXPECT_EQ(treeOnDisk(replica, ""), expectedDisk);
    const auto serviceFolders = serviceChildren(rootId());
    ASSERT_EQ(serviceFolders.size(), 1u);
    ASSERT_TRUE(host().state().itemAtPath("GL"));
    EXPECT_EQ(host().state().itemAtPath("GL")->identifier, std::to_string(serviceFolders[0].itemId));
    EXPECT_TRUE(host().state().pendingItems().empty()) << explain();
    EXPECT_TRUE(host().state().checkInvariants().empty());
    for (const auto& line : lines->taken()) ADD_FAILURE() << line;
}

INSTANTIATE_TEST_SUITE_P(AnswerLost, LostFolderAnswerTest,
                         ::testing::Values(LostFolderAnswer{"GivenUpOn", false},
                                           LostFolderAnswer{"BeforeAStop", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a copy of the system's C and C++ headers is on disk, and what of it the service must hold:
// every folder and every file with bytes (the service takes no empty file, links stay here).
struct CopiedTrees {
    std::map<std::string, DiskItem> disk;
    std::map<std::string, std::string> service;
    std::set<std::string> emptyFiles;
    std::size_t files = 0, folders = 0, links = 0;

    void add(const fs::path& source, const std::string& at, const std::set<std::string>& leftOut = {}) {
        disk.emplace(at, DiskItem::folder());
        for (auto& [path, item] : treeOnDisk(source, at, leftOut)) disk.insert_or_assign(path, item);
        for (const auto& [path, item] : disk) {
            if (item.kind == DiskItem::Kind::folder) service[path] = "/";
            if (item.kind == DiskItem::Kind::file && item.size > 0) service[path] = item.digest;
            if (item.kind == DiskItem::Kind::file && item.size == 0) emptyFiles.insert(path);
        }
        files = folders = links = 0;
        for (const auto& [path, item] : disk) {
            files += item.kind == DiskItem::Kind::file;
            folders += item.kind == DiskItem::Kind::folder;
            links += item.kind == DiskItem::Kind::link;
        }
    }
};

// The tree of the system's headers this test copies must be there, and big enough to be a real
// project's: missing or tiny, the machine is not set up as the install script sets it up.
void requireTree(const fs::path& source, std::size_t leastFiles, std::size_t leastFolders) {
    ASSERT_TRUE(fs::is_directory(source)) << source << " is missing: install the compilers and -dev packages";
    std::size_t files = 0, folders = 0;
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        files += it->is_regular_file() && !it->is_symlink();
        folders += it->is_directory() && !it->is_symlink();
    }
    ASSERT_GE(files, leastFiles) << source;
    ASSERT_GE(folders, leastFolders) << source;
}

// The multiarch folder of the C library's headers (x86_64-linux-gnu on the machines CI runs on).
fs::path multiarchHeaders() {
    for (const auto& entry : fs::directory_iterator("/usr/include"))
        if (entry.is_directory() && !entry.is_symlink() &&
            entry.path().filename().string().ends_with("-linux-gnu") &&
            fs::is_directory(entry.path() / "bits"))
            return entry.path();
    return "/usr/include/x86_64-linux-gnu";
}

// A real tree nobody here wrote (the system's C and C++ headers: nested folders, links, folders
// whose mode and times the tools set after filling them), copied and unpacked into the folder by
// the tools users use, run as they are, one part of it per tool. It lands exactly as copied: every
// folder and file on the service with its bytes and name, nothing renamed aside, links left here;
// and the host is calm afterwards.
TEST_F(LocalChangeServiceTest, TreesCopiedOrUnpackedByTheToolsLandExactlyAsCopied) {
    const fs::path include = "/usr/include";
    const fs::path multiarch = multiarchHeaders();
    const std::string multiarchName = multiarch.filename().string();
    ASSERT_NO_FATAL_FAILURE(requireTree(include / "linux", 300, 10));
    ASSERT_NO_FATAL_FAILURE(requireTree(include / "c++", 300, 10));
    ASSERT_NO_FATAL_FAILURE(requireTree(multiarch, 300, 10));
    ASSERT_TRUE(fs::is_directory(include / "clang")) << "the clang package's headers are missing";
    // The C library's own part of the multiarch folder (Qt's headers there would only add time)
    // and clang's folder of links to folders, in one archive.
    const fs::path archive = folder.path() / "headers.tar";
    ASSERT_EQ(std::system(("tar -C '" + include.string() + "' --exclude='" + multiarchName + "/qt6' -cf '" +
                           archive.string() + "' '" + multiarchName + "' clang")
                              .c_str()),
              0);
    CopiedTrees trees;
    trees.add(include / "linux", "copied");
    trees.add(include / "c++", "plain");
    trees.add(multiarch, "unpacked/" + multiarchName, {"qt6"});
    trees.add(include / "clang", "unpacked/clang");
    trees.disk.emplace("unpacked", DiskItem::folder());
    trees.service.emplace("unpacked", "/");
    ASSERT_GE(trees.files, 1000u);
    ASSERT_GE(trees.folders, 50u);
    ASSERT_GT(trees.links, 0u) << "the trees copied hold no link";

    auto failures = std::make_shared<FailureLines>();
    startHost({.log = failures->collector({"failed", "Refused", "kept both", "refused"})});
    settle();
    const auto started = std::chrono::steady_clock::now();
    const auto earlier = fakeService().requests();
    const std::int64_t before = earlier.empty() ? 0 : earlier.back()["seq"].get<std::int64_t>();
    const std::string replicaText = replica.string();
    for (const auto& command : std::vector<std::string>{
             "cp -a '" + (include / "linux").string() + "' '" + replicaText + "/copied'",
             "cp -r '" + (include / "c++").string() + "' '" + replicaText + "/plain'",
             "mkdir '" + replicaText + "/unpacked' && tar -C '" + replicaText + "/unpacked' -xf '" +
                 archive.string() + "'",
         })
        ASSERT_EQ(std::system(command.c_str()), 0) << command;

    // Every folder and file the service must hold is recorded under the service's identifier.
    std::set<std::string> expected;
    for (const auto& [path, digest] : trees.service) expected.insert(path);
    ASSERT_TRUE(eventually(
        [&] {
            std::size_t recorded = 0;
            for (const auto& record : host().state().allItems())
                recorded += record.path && !fp::isTemplateIdentifier(record.identifier) &&
                            expected.contains(*record.path);
            return recorded == expected.size();
        },
        10min))
        << explain();
    settle();
    std::cerr << "copied " << trees.files << " files, " << trees.folders << " folders, " << trees.links
              << " links in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       started)
                     .count()
              << " ms\n";

    EXPECT_EQ(serviceTree(), trees.service);
    std::map<std::string, DiskItem> expectedDisk;
    for (const auto& [path, item] : trees.disk) expectedDisk.emplace("/" + path, item);
    EXPECT_EQ(treeOnDisk(replica, ""), expectedDisk);
    for (const auto& line : failures->taken()) {
        // The service takes no empty file: refused, it stays here.
        const bool emptyFileRefused =
            line.find("-2010") != std::string::npos &&
            std::any_of(trees.emptyFiles.begin(), trees.emptyFiles.end(), [&](const std::string& path) {
                return line.starts_with("create " + path + " failed");
            });
        if (!emptyFileRefused) ADD_FAILURE() << line;
    }
    // What stays here is listed: the empty files, if any, each with the extension's reason.
    std::set<std::string> pendingFiles;
    for (const auto& record : host().state().pendingItems()) {
        EXPECT_TRUE(record.excluded) << record.name;
        if (auto parent = host().state().item(record.parent); parent && parent->path)
            pendingFiles.insert(fp::ReplicaFolder::join(*parent->path, record.name));
    }
    EXPECT_EQ(pendingFiles, trees.emptyFiles);
    EXPECT_TRUE(host().state().checkInvariants().empty());

    // No request was refused: none named an item the service cannot hold, none met an item it
    // already held.
    for (const auto& request : fakeService().requests(before))
        EXPECT_LT(request.value("status", 0), 400) << request.dump();

    // Calm: nothing more is asked of the service (this host never polls), nothing more is done.
    const auto log = fakeService().requests();
    const std::int64_t since = log.empty() ? 0 : log.back()["seq"].get<std::int64_t>();
    const auto statistics = host().driver().statistics();
    const auto changedBy = [&] {
        const auto now = host().driver().statistics();
        return now.localPasses != statistics.localPasses || now.changeRuns != statistics.changeRuns ||
               now.downloads != statistics.downloads || now.fullListings != statistics.fullListings;
    };
    EXPECT_FALSE(host().driver().waitUntil(changedBy, 3s));
    EXPECT_EQ(fakeService().requests(since), nlohmann::json::array());
}

TEST_F(LocalChangeServiceTest, AFileMadeInAFolderDeeperThanPathMaxIsSentWithoutWaitingForARestart) {
    startHost();
    settle();
    DeepFolders deep(replica, "deep");
    std::map<std::string, std::string> expected;
    for (std::size_t end = 0; end != std::string::npos;) {
        end = deep.relativePath().find('/', end + 1);
        expected[deep.relativePath().substr(0, end)] = "/";
    }
    ASSERT_TRUE(serviceHolds(expected)) << explain();
    settle();
    // Only the watch of the deepest folder can tell of this file: nothing else looks there again.
    deep.write("late.txt", "written once its folders were synced");
    expected[deep.relativePath() + "/late.txt"] = sha1Text("written once its folders were synced");
    EXPECT_TRUE(serviceHolds(expected)) << explain();
}

TEST_F(LocalChangeServiceTest, AnEditorSaveThroughATemporaryFileIsOneModificationOfTheOriginal) {
    startHost();
    writeBytes(replica / "report.txt", "first draft");
    ASSERT_TRUE(serviceHolds({{"report.txt", sha1Text("first draft")}})) << explain();
    settle();
    const auto identifier = host().state().itemAtPath("report.txt")->identifier;
    const auto uploadsBefore = uploads();

    // The editor writes the whole file under another name, then renames it over the original.
    writeBytes(replica / "report.txt.saving", "second draft, longer");
    fs::rename(replica / "report.txt.saving", replica / "report.txt");

    EXPECT_TRUE(serviceHolds({{"report.txt", sha1Text("second draft, longer")}})) << explain();
    settle();
    EXPECT_EQ(uploads(), uploadsBefore + 1);
    EXPECT_EQ(host().state().itemAtPath("report.txt")->identifier, identifier);
    EXPECT_TRUE(requestsTo("POST", "/item/delete").empty());
}

TEST_F(LocalChangeServiceTest, RenameMoveAndDeleteOfAFolderAreOneCallEach) {
    startHost();
    fs::create_directories(replica / "Project" / "src");
    fs::create_directories(replica / "Archive");
    writeBytes(replica / "Project" / "notes.txt", "n");
    writeBytes(replica / "Project" / "src" / "main.cpp", "m");
    ASSERT_TRUE(serviceHolds({{"Archive", "/"},
                              {"Project", "/"},
                              {"Project/notes.txt", sha1Text("n")},
                              {"Project/src", "/"},
                              {"Project/src/main.cpp", sha1Text("m")}}))
        << explain();
    settle();
    const auto folderId = host().state().itemAtPath("Project")->identifier;
    const auto uploadsBefore = uploads();
    const auto renamesBefore = requestsTo("PUT", "/item/").size();

    fs::rename(replica / "Project", replica / "Project 2");
    EXPECT_TRUE(serviceHolds({{"Archive", "/"},
                              {"Project 2", "/"},
                              {"Project 2/notes.txt", sha1Text("n")},
                              {"Project 2/src", "/"},
                              {"Project 2/src/main.cpp", sha1Text("m")}}))
        << explain();
    settle();
    EXPECT_EQ(requestsTo("PUT", "/item/").size(), renamesBefore + 1);

    fs::rename(replica / "Project 2", replica / "Archive" / "Project 2");
    EXPECT_TRUE(serviceHolds({{"Archive", "/"},
                              {"Archive/Project 2", "/"},
                              {"Archive/Project 2/notes.txt", sha1Text("n")},
                              {"Archive/Project 2/src", "/"},
                              {"Archive/Project 2/src/main.cpp", sha1Text("m")}}))
        << explain();
    settle();
    EXPECT_EQ(requestsTo("POST", "/item/move").size(), 1u);
    EXPECT_EQ(host().state().itemAtPath("Archive/Project 2")->identifier, folderId);

    fs::remove_all(replica / "Archive" / "Project 2");
    EXPECT_TRUE(serviceHolds({{"Archive", "/"}})) << explain();
    settle();
    EXPECT_EQ(requestsTo("POST", "/item/delete").size(), 1u);
    EXPECT_EQ(uploads(), uploadsBefore);
    EXPECT_TRUE(host().state().checkInvariants().empty());
    EXPECT_EQ(host().state().allItems().size(), 1u);
}

TEST_F(LocalChangeServiceTest, AFolderRenamedRightAfterAnEditInItIsOneRenameAndOneUpload) {
    startHost();
    fs::create_directories(replica / "Drafts");
    writeBytes(replica / "Drafts" / "plan.txt", "v1");
    ASSERT_TRUE(serviceHolds({{"Drafts", "/"}, {"Drafts/plan.txt", sha1Text("v1")}})) << explain();
    settle();
    const auto folderId = host().state().itemAtPath("Drafts")->identifier;
    const auto fileId = host().state().itemAtPath("Drafts/plan.txt")->identifier;
    const auto uploadsBefore = uploads();

    writeBytes(replica / "Drafts" / "plan.txt", "v2, longer");
    fs::rename(replica / "Drafts", replica / "Final");
    EXPECT_TRUE(serviceHolds({{"Final", "/"}, {"Final/plan.txt", sha1Text("v2, longer")}})) << explain();
    settle();
    EXPECT_EQ(uploads(), uploadsBefore + 1);
    EXPECT_TRUE(requestsTo("POST", "/item/delete").empty());
    EXPECT_EQ(host().state().itemAtPath("Final")->identifier, folderId);
    EXPECT_EQ(host().state().itemAtPath("Final/plan.txt")->identifier, fileId);
}

// A new file goes up while a change run waits a long time for the service's feed. An edit waits
// for the service's side of the file instead: it is sent once a change run that began after it
// was found has completed, so another device's edit made meanwhile cannot be overwritten.
TEST_F(LocalChangeServiceTest, ANewFileGoesUpWhileAChangeRunWaitsForTheServiceAndAnEditOnceItEnded) {
    startHost();
    writeBytes(replica / "notes.txt", "first");
    ASSERT_TRUE(serviceHolds({{"notes.txt", sha1Text("first")}})) << explain();
    settle();
    // The next change run waits a long time for the service's feed.
    fakeService().addFault(
        {{"method", "GET"}, {"path", "/account/modification"}, {"delayMs", 15000}, {"times", 1}});
    const auto runs = host().driver().statistics().changeRuns;
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    writeBytes(replica / "new.txt", "new, while the run waits");
    writeBytes(replica / "notes.txt", "second, sent after the run");

    EXPECT_TRUE(
        serviceHolds({{"new.txt", sha1Text("new, while the run waits")}, {"notes.txt", sha1Text("first")}}))
        << explain();
    EXPECT_EQ(host().driver().statistics().changeRuns, runs) << "the new file waited for the change run";
    EXPECT_TRUE(serviceHolds({{"new.txt", sha1Text("new, while the run waits")},
                              {"notes.txt", sha1Text("second, sent after the run")}}))
        << explain();
    EXPECT_GT(host().driver().statistics().changeRuns, runs);
}

TEST_F(LocalChangeServiceTest, AnEditWaitsForOneChangeRunWhileAnotherFileKeepsChangingDuringEach) {
    startHost();
    writeBytes(replica / "once.txt", "once 0");
    writeBytes(replica / "busy.txt", "busy 0");
    ASSERT_TRUE(serviceHolds({{"busy.txt", sha1Text("busy 0")}, {"once.txt", sha1Text("once 0")}}))
        << explain();
    settle();
    // Every change run waits for the service's feed; the other file is edited again during each.
    fakeService().addFault(
        {{"method", "GET"}, {"path", "/account/modification"}, {"delayMs", 2000}, {"times", -1}});
    const std::string edit = "once 1, edited a single time";
    writeBytes(replica / "once.txt", edit);
    auto& driver = host().driver();
    bool sent = false;
    int round = 0;
    while (!sent && ++round <= 40) {
        writeBytes(replica / "busy.txt", "busy " + std::to_string(round));
        // Found by a pass before it changes again.
        ASSERT_TRUE(driver.waitUntil([&] { return host().sender()->holds("busy.txt"); }, 10s));
        ASSERT_TRUE(driver.waitUntil([&] { return !host().sender()->holds("busy.txt"); }, 10s));
        sent = serviceTree()["once.txt"] == sha1Text(edit);
    }
    EXPECT_TRUE(sent) << "the edit waited for the other file to stop changing\n" << explain();
    fakeService().clearFaults();
    EXPECT_TRUE(
        serviceHolds({{"busy.txt", sha1Text("busy " + std::to_string(round))}, {"once.txt", sha1Text(edit)}}))
        << explain();
}

TEST_F(LocalChangeServiceTest, AnEditWaitingForRunsThatKeepFailingIsPendingWithItsReasonAcrossARestart) {
    // Whether runs keep failing, as the host last told.
    auto failing = std::make_shared<std::atomic<int>>(-1);
    HostSettings settings;
    settings.runsFailing = [failing](const fp::ErrorPtr& failure) { *failing = failure ? 1 : 0; };
    startHost(settings);
    writeBytes(replica / "notes.txt", "first");
    ASSERT_TRUE(serviceHolds({{"notes.txt", sha1Text("first")}})) << explain();
    settle();
    const auto notes = host().state().itemAtPath("notes.txt")->identifier;
    // Another device adds a file; the service's answers to the folder's listings cannot be read:
    // every change run fails, and so does every complete listing it leads to, though each request
    // succeeds.
    fakeService().addFault({{"method", "GET"},
                            {"path", "/(items|item/-?[0-9]+/children)$"},
                            {"status", 200},
                            {"body", "not a listing"},
                            {"times", -1}});
    serviceUpload("theirs.txt", rootId(), writeFile("theirs", "theirs"));
    const auto uploadsBefore = uploads();
    writeBytes(replica / "notes.txt", "second, waiting for the service's changes");
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);

    auto waitsWithItsReason = [&] {
        auto pending = pendingList();
        return pending.size() == 1 && pending[0].itemIdentifier == notes && pending[0].isUploading == true &&
               pending[0].uploadingError && *pending[0].uploadingError &&
               (*pending[0].uploadingError)->description() == "Waiting for the service's changes to be read";
    };
    EXPECT_TRUE(eventually([&] { return *failing == 1; })) << explain();
    EXPECT_TRUE(eventually(waitsWithItsReason)) << explain();
    EXPECT_EQ(uploads(), uploadsBefore);

    // Kept in the state: listed again by the next process before it has looked at anything.
    stopHost();
    *failing = -1;
    startHost(settings);
    EXPECT_TRUE(waitsWithItsReason()) << explain();
    EXPECT_TRUE(eventually([&] { return *failing == 1; })) << explain();

    fakeService().clearFaults();
    EXPECT_TRUE(serviceHolds({{"notes.txt", sha1Text("second, waiting for the service's changes")},
                              {"theirs.txt", sha1Text("theirs")}}))
        << explain();
    EXPECT_TRUE(eventually([&] {
        return *failing == 0 && pendingList().empty() && fileBytes(replica / "theirs.txt") == "theirs";
    })) << explain();
}

TEST_F(LocalChangeServiceTest, AFolderDeletedHereWhileTheServiceGainedAChildInItIsNotBinned) {
    startHost();
    fs::create_directories(replica / "Shared");
    writeBytes(replica / "Shared" / "mine.txt", "mine");
    ASSERT_TRUE(serviceHolds({{"Shared", "/"}, {"Shared/mine.txt", sha1Text("mine")}})) << explain();
    settle();
    // Someone else adds a file the host has not heard of yet; the user removes the folder here.
    const auto folderId = host().state().itemAtPath("Shared")->identifier;
    serviceUpload("theirs.txt", folderId, writeFile("theirs", "theirs"));
    fs::remove_all(replica / "Shared");

    EXPECT_TRUE(serviceHolds({{"Shared", "/"}, {"Shared/theirs.txt", sha1Text("theirs")}})) << explain();
    EXPECT_TRUE(eventually([&] { return fs::exists(replica / "Shared" / "theirs.txt"); })) << explain();
    EXPECT_EQ(fileBytes(replica / "Shared" / "theirs.txt"), "theirs");
    EXPECT_FALSE(fs::exists(replica / "Shared" / "mine.txt"));
}

// Another device edits the file and the user edits it here, while this host is down or while it
// runs (the other version reached the service after the last change run, no signal came, and the
// local edit is sent within its quiet period): neither edit may overwrite the other. The
// service's version keeps the name; the local one is kept beside it.
class EditedOnBothSidesTest : public LocalChangeServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EditedOnBothSidesTest, KeepsBothVersions) {
    const bool hostDown = GetParam();
    startHost();
    writeBytes(replica / "notes.txt", "first");
    ASSERT_TRUE(serviceHolds({{"notes.txt", sha1Text("first")}})) << explain();
    settle();
    if (hostDown) stopHost();
    serviceUpload("notes.txt", rootId(), writeFile("theirs", "their edit"),
                  platform::foundation::dateFromUnixSeconds(1'700'000'000));
    writeBytes(replica / "notes.txt", "my edit");
    if (hostDown) startHost();

    EXPECT_TRUE(serviceHolds(
        {{"notes.txt", sha1Text("their edit")}, {"notes (conflicted copy).txt", sha1Text("my edit")}}))
        << explain();
    EXPECT_TRUE(eventually([&] { return fileBytes(replica / "notes.txt") == "their edit"; })) << explain();
    EXPECT_EQ(fileBytes(replica / "notes (conflicted copy).txt"), "my edit");
}

INSTANTIATE_TEST_SUITE_P(HostDownOrRunning, EditedOnBothSidesTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? "WhileTheHostWasDown" : "WhileTheHostRan";
});

// Edited and moved here, and the edit's contents already on the service as the item's newest
// version (a host killed after sending them, before recording the answer): that version is this
// file's, not another device's. Only the move is left to send; no copy comes down at the old place.
TEST_F(LocalChangeServiceTest, AnEditTheServiceAlreadyHoldsIsNotTakenForAnotherDevicesWhenMoved) {
    startHost();
    fs::create_directories(replica / "old");
    fs::create_directories(replica / "new");
    writeBytes(replica / "old" / "notes.txt", "first");
    ASSERT_TRUE(serviceHolds({{"new", "/"}, {"old", "/"}, {"old/notes.txt", sha1Text("first")}}))
        << explain();
    settle();
    const auto identifier = host().state().itemAtPath("old/notes.txt")->identifier;
    const auto folder = host().state().itemAtPath("old")->identifier;
    stopHost();
    serviceUpload("notes.txt", folder, writeFile("sent", "my edit"));
    writeBytes(replica / "old" / "notes.txt", "my edit");
    fs::rename(replica / "old" / "notes.txt", replica / "new" / "notes.txt");
    const auto uploadsBefore = uploads();

    startHost();
    const std::map<std::string, std::string> expected{
        {"new", "/"}, {"new/notes.txt", sha1Text("my edit")}, {"old", "/"}};
    EXPECT_TRUE(serviceHolds(expected)) << explain();
    settle();
    EXPECT_EQ(serviceTree(), expected);
    EXPECT_FALSE(fs::exists(replica / "old" / "notes.txt"));
    ASSERT_TRUE(host().state().itemAtPath("new/notes.txt"));
    EXPECT_EQ(host().state().itemAtPath("new/notes.txt")->identifier, identifier);
    EXPECT_EQ(uploads(), uploadsBefore);
}

// Moved and edited here while another device edited it: the service's version stays where the
// item was, and the local one is sent from its new place as a new file.
TEST_P(EditedOnBothSidesTest, AFileMovedAndEditedHereKeepsBoth) {
    const bool hostDown = GetParam();
    startHost();
    fs::create_directory(replica / "Moved");
    writeBytes(replica / "notes.txt", "first");
    ASSERT_TRUE(serviceHolds({{"Moved", "/"}, {"notes.txt", sha1Text("first")}})) << explain();
    settle();
    if (hostDown) stopHost();
    serviceUpload("notes.txt", rootId(), writeFile("theirs", "their edit"),
                  platform::foundation::dateFromUnixSeconds(1'700'000'000));
    fs::rename(replica / "notes.txt", replica / "Moved" / "notes.txt");
    writeBytes(replica / "Moved" / "notes.txt", "my edit");
    if (hostDown) startHost();

    EXPECT_TRUE(serviceHolds(
        {{"Moved", "/"}, {"notes.txt", sha1Text("their edit")}, {"Moved/notes.txt", sha1Text("my edit")}}))
        << explain();
    EXPECT_TRUE(eventually([&] { return fileBytes(replica / "notes.txt") == "their edit"; })) << explain();
    EXPECT_EQ(fileBytes(replica / "Moved" / "notes.txt"), "my edit");
}

// A removal covers the copy the user had: the service's newer version of the file comes back.
TEST_F(LocalChangeServiceTest, AFileRemovedHereThatTheServiceChangedMeanwhileComesBack) {
    startHost();
    writeBytes(replica / "notes.txt", "first");
    ASSERT_TRUE(serviceHolds({{"notes.txt", sha1Text("first")}})) << explain();
    settle();
    serviceUpload("notes.txt", rootId(), writeFile("theirs", "their edit"),
                  platform::foundation::dateFromUnixSeconds(1'700'000'000));
    fs::remove(replica / "notes.txt");

    EXPECT_TRUE(eventually([&] { return fileBytes(replica / "notes.txt") == "their edit"; })) << explain();
    EXPECT_TRUE(serviceHolds({{"notes.txt", sha1Text("their edit")}})) << explain();
    EXPECT_TRUE(requestsTo("POST", "/item/delete").empty());
}

// Another device's version that can never be downloaded (its bytes never match the service's
// digest) under an edit made here: once the download has failed its retries, the edit goes up
// beside it as a conflicted copy, so the user's work reaches the service. The service's version
// comes down once it can.
TEST_F(LocalChangeServiceTest, AnEditOverAVersionThatNeverDownloadsGoesUpBesideItAsAConflictedCopy) {
    startHost();
    writeBytes(replica / "notes.txt", "first");
    ASSERT_TRUE(serviceHolds({{"notes.txt", sha1Text("first")}})) << explain();
    settle();
    const auto id = host().state().itemAtPath("notes.txt")->identifier;
    const std::string theirs = "their edit";
    fakeService().addFault({{"method", "GET"},
                            {"path", ".*/item/" + id + "$"},
                            {"status", 200},
                            {"body", std::string(theirs.size(), 'x')},
                            {"times", -1}});
    serviceUpload("notes.txt", rootId(), writeFile("theirs", theirs),
                  platform::foundation::dateFromUnixSeconds(1'700'000'000));
    writeBytes(replica / "notes.txt", "my edit");

    auto conflictCopies = [&] {
        std::vector<std::string> copies;
        for (const auto& [path, digest] : serviceTree())
            if (path != "notes.txt" && digest == sha1Text("my edit")) copies.push_back(path);
        return copies;
    };
    EXPECT_TRUE(eventually([&] { return conflictCopies().size() == 1; }, 30s)) << explain();
    EXPECT_EQ(serviceTree().at("notes.txt"), sha1Text(theirs));

    fakeService().clearFaults();
    EXPECT_TRUE(eventually([&] { return fileBytes(replica / "notes.txt") == theirs; })) << explain();
    ASSERT_EQ(conflictCopies().size(), 1u);
    EXPECT_EQ(fileBytes(replica / conflictCopies().front()), "my edit");
}

// One item changed on both sides before either heard of the other's change, while this host is
// down or while it runs (no change run between: the extension never polls here). Another device's
// edit is never lost to a rename, a move or a removal made here; an edit made here is never lost to
// another device's rename; a folder removed here takes nothing the user never had in it; and two
// folders moved into each other end as the service moved them.
class ChangedOnBothSidesTest : public LocalChangeServiceTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        LocalChangeServiceTest::SetUp();
        startHost();
        fs::create_directories(replica / "Moved");
        fs::create_directories(replica / "Box");
        fs::create_directories(replica / "q");
        writeBytes(replica / "f.txt", "first");
        writeBytes(replica / "Box" / "a.txt", "a");
        writeBytes(replica / "q" / "c.txt", "c");
        tree = {{"Box", "/"}, {"Box/a.txt", sha1Text("a")}, {"Moved", "/"}, {"f.txt", sha1Text("first")},
                {"q", "/"},   {"q/c.txt", sha1Text("c")}};
        ASSERT_TRUE(serviceHolds(tree)) << explain();
        settle();
        for (const auto& [path, value] : tree) ids[path] = host().state().itemAtPath(path)->identifier;
        if (GetParam()) stopHost();
    }
    // Both sides made their change: the host goes on (or starts again) and hears of them.
    void resume() {
        if (GetParam())
            startHost();
        else
            host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    }
    // The service's identifier of what was at `path` when the test began.
    std::string idOf(const std::string& path) { return ids.at(path); }
    // Another device's edit of the item first at `path`, wherever it is on the service now.
    void editThere(const std::string& path, const std::string& bytes) {
        const auto now = serviceItem(std::stoll(idOf(path)));
        serviceUpload(now.name, std::to_string(now.parentId), writeFile("theirs", bytes),
                      platform::foundation::dateFromUnixSeconds(1'700'000'000));
    }
    void renameThere(const std::string& path, const std::string& name) {
        auto now = serviceItem(std::stoll(idOf(path)));
        now.name = name;
        NetworkManager::renameItem(now);
    }
    void moveThere(const std::string& path, const std::string& folder) {
        NetworkManager::moveItem(idOf(path), idOf(folder));
    }
    // The disk as a tree of the same shape as serviceTree().
    std::map<std::string, std::string> diskTree() {
        std::map<std::string, std::string> found;
        try {
            for (const auto& entry : fs::recursive_directory_iterator(replica)) {
                const auto path = fs::relative(entry.path(), replica).string();
                found[path] = entry.is_directory() ? "/" : sha1Text(fileBytes(entry.path()));
            }
        } catch (const fs::filesystem_error&) {
            return {{"(a folder went away while it was read)", "!"}};  // the host is changing it
        }
        return found;
    }
    // Both sides hold `expected`, and the host has nothing left to do.
    void expectBothSides(const std::map<std::string, std::string>& expected) {
        EXPECT_TRUE(serviceHolds(expected)) << explain();
        EXPECT_TRUE(eventually([&] { return diskTree() == expected; })) << explain();
        settle();
        EXPECT_EQ(serviceTree(), expected);
        EXPECT_EQ(diskTree(), expected);
        EXPECT_TRUE(host().state().checkInvariants().empty());
    }
    // The tree as the test began, with `changes` made to it ("" removes a path).
    std::map<std::string, std::string> treeWith(const std::map<std::string, std::string>& changes) {
        auto changed = tree;
        for (const auto& [path, value] : changes) {
            if (value.empty())
                changed.erase(path);
            else
                changed[path] = value;
        }
        return changed;
    }
    std::map<std::string, std::string> tree;
    std::map<std::string, std::string> ids;
};

// Renamed or moved here while another device edited it: the rename's answer carries the other
// device's version, which is not on disk; it comes down to the new place.
TEST_P(ChangedOnBothSidesTest, AnEditThereSurvivesARenameHere) {
    editThere("f.txt", "their edit");
    fs::rename(replica / "f.txt", replica / "h.txt");
    resume();
    expectBothSides(treeWith({{"f.txt", ""}, {"h.txt", sha1Text("their edit")}}));
}

TEST_P(ChangedOnBothSidesTest, AnEditThereSurvivesAMoveHere) {
    editThere("f.txt", "their edit");
    editThere("f.txt", "their second edit");
    fs::rename(replica / "f.txt", replica / "Moved" / "f.txt");
    resume();
    expectBothSides(treeWith({{"f.txt", ""}, {"Moved/f.txt", sha1Text("their second edit")}}));
}

// Removed here while another device renamed and edited it: the removal covered the copy the user
// had, not the other device's version, which comes back under its new name.
TEST_P(ChangedOnBothSidesTest, ARemovalHereDeletesNothingTheOtherDeviceRenamedAndEdited) {
    renameThere("f.txt", "g.txt");
    editThere("f.txt", "their edit");
    fs::remove(replica / "f.txt");
    resume();
    expectBothSides(treeWith({{"f.txt", ""}, {"g.txt", sha1Text("their edit")}}));
    EXPECT_TRUE(requestsTo("POST", "/item/delete").empty());
}

// Renamed and edited on both sides: both edits are kept, the service's under its name, the local
// one under the local name.
TEST_P(ChangedOnBothSidesTest, RenamedAndEditedOnBothSidesKeepsBothEdits) {
    renameThere("f.txt", "g.txt");
    editThere("f.txt", "their edit");
    fs::rename(replica / "f.txt", replica / "h.txt");
    writeBytes(replica / "h.txt", "my edit");
    resume();
    expectBothSides(
        treeWith({{"f.txt", ""}, {"g.txt", sha1Text("their edit")}, {"h.txt", sha1Text("my edit")}}));
}

// Edited here while another device renamed and moved it: the edit goes up to the item where the
// other device put it.
TEST_P(ChangedOnBothSidesTest, AnEditHereFollowsARenameAndAMoveThere) {
    renameThere("f.txt", "g.txt");
    moveThere("f.txt", "Moved");
    writeBytes(replica / "f.txt", "my edit");
    resume();
    expectBothSides(treeWith({{"f.txt", ""}, {"Moved/g.txt", sha1Text("my edit")}}));
}

// A folder removed here while the service moved a file into it and another out of it: the file
// moved in was never in the folder here and stays (in the folder made again around it); the one
// moved out stays where the service put it.
TEST_P(ChangedOnBothSidesTest, AFolderRemovedHereTakesNothingTheServiceMovedInOrOut) {
    moveThere("f.txt", "Box");
    moveThere("Box/a.txt", "Moved");
    fs::remove_all(replica / "Box");
    resume();
    expectBothSides(treeWith({{"f.txt", ""},
                              {"Box/a.txt", ""},
                              {"Box/f.txt", sha1Text("first")},
                              {"Moved/a.txt", sha1Text("a")}}));
}

// Each side moved one folder into the other: both applied, each would hold the other. The
// service's move stands, the local one is undone, and nothing is lost.
TEST_P(ChangedOnBothSidesTest, FoldersMovedIntoEachOtherEndAsTheServiceMovedThem) {
    moveThere("Box", "q");
    fs::rename(replica / "q", replica / "Box" / "q");
    resume();
    expectBothSides(
        treeWith({{"Box", ""}, {"Box/a.txt", ""}, {"q/Box", "/"}, {"q/Box/a.txt", sha1Text("a")}}));
}

// The same, where the local move goes before any change run has reported the service's: the host
// has no reason to doubt its own record of the folders, and the service refuses the move (a folder
// cannot go inside itself). That refusal is what has the host look where the folders are now.
TEST_P(ChangedOnBothSidesTest, FoldersMovedIntoEachOtherBeforeARunReportedItEndAsTheServiceMovedThem) {
    moveThere("Box", "q");
    fs::rename(replica / "q", replica / "Box" / "q");
    if (GetParam()) {
        startHost();
    } else {
        // Undone on disk before the service's move is heard of.
        ASSERT_TRUE(eventually([&] { return fs::exists(replica / "q" / "c.txt"); })) << explain();
        resume();
    }
    expectBothSides(
        treeWith({{"Box", ""}, {"Box/a.txt", ""}, {"q/Box", "/"}, {"q/Box/a.txt", sha1Text("a")}}));
    EXPECT_TRUE(pendingList().empty()) << explain();
}

INSTANTIATE_TEST_SUITE_P(HostDownOrRunning, ChangedOnBothSidesTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? "WhileTheHostWasDown" : "WhileTheHostRan";
});

// Folders moved here into a deep folder: the host's record of where the service has the folders
// above the destination stands, unless a change run has reported folders moved there that the
// host has not applied. No folder above is looked up on the service for each move.
TEST_F(LocalChangeServiceTest, FoldersMovedIntoADeepFolderLookUpNoFolderAboveIt) {
    startHost();
    const fs::path deep = fs::path("a") / "b" / "c" / "d" / "e";
    fs::create_directories(replica / deep);
    for (int i = 0; i < 8; ++i) fs::create_directories(replica / ("m" + std::to_string(i)));
    std::map<std::string, std::string> tree;
    for (fs::path path; const auto& part : deep) tree[(path /= part).string()] = "/";
    for (int i = 0; i < 8; ++i) tree["m" + std::to_string(i)] = "/";
    ASSERT_TRUE(serviceHolds(tree)) << explain();
    settle();
    std::vector<std::string> above;
    for (fs::path path; const auto& part : deep)
        above.push_back(host().state().itemAtPath((path /= part).string())->identifier);
    auto lookUps = [&] {
        std::size_t count = 0;
        for (const auto& identifier : above)
            count += requestsTo("GET", "/item/" + identifier + "/information").size();
        return count;
    };
    const auto before = lookUps();

    for (int i = 0; i < 8; ++i) {
        const auto name = "m" + std::to_string(i);
        fs::rename(replica / name, replica / deep / name);
        tree.erase(name);
        tree[(deep / name).string()] = "/";
    }
    EXPECT_TRUE(serviceHolds(tree)) << explain();
    settle();
    EXPECT_EQ(lookUps(), before);
}

// A folder holding items this computer cannot hold (a name longer than a file name may be here,
// and what is inside a folder of such a name): the user never had them, so removing the folder here
// removes only what they had. The folder stays on the service with those items, is not made again
// here (also when a change run lists it again), and is pending with its reason, until the service
// puts in it something this computer can hold, which brings it back.
TEST_F(LocalChangeServiceTest, AFolderRemovedHereKeepsOnTheServiceTheItemsThisComputerCannotHold) {
    const auto box = std::to_string(serviceFolder("Box", rootId()).id());
    std::string longName;
    for (int i = 0; i < 100; ++i) longName += "日";
    serviceUpload(longName + ".txt", box, writeFile("long", "long"));
    const auto longFolder = std::to_string(serviceFolder(longName, box).id());
    serviceUpload("inner.txt", longFolder, writeFile("inner", "inner"));
    serviceUpload("short.txt", box, writeFile("short", "short"));
    startHost();
    ASSERT_TRUE(eventually([&] { return fs::exists(replica / "Box" / "short.txt"); })) << explain();
    settle();
    fs::remove_all(replica / "Box");

    std::map<std::string, std::string> kept{{"Box", "/"},
                                            {"Box/" + longName + ".txt", sha1Text("long")},
                                            {"Box/" + longName, "/"},
                                            {"Box/" + longName + "/inner.txt", sha1Text("inner")}};
    EXPECT_TRUE(serviceHolds(kept)) << explain();
    settle();
    EXPECT_FALSE(fs::exists(replica / "Box"));
    auto boxListed = [&] {
        for (const auto& item : pendingList())
            if (item.filename == "Box")
                return item.isUploading.value_or(false) && item.uploadingError && *item.uploadingError &&
                       (*item.uploadingError)->description() == fp::kKeptForItemsNotHeldHere;
        return false;
    };
    EXPECT_TRUE(boxListed()) << explain();
    // The transfer window shows it with its reason.
    EXPECT_TRUE(eventually([&] {
        for (const auto& row : journal->rows())
            if (row.starts_with("unsynced ") &&
                row.ends_with(std::string(" Box [") + fp::kKeptForItemsNotHeldHere + "]"))
                return true;
        return false;
    })) << explain();

    // Another device's change beside it has the root listed again, Box with it: it stays away.
    serviceUpload("other.txt", rootId(), writeFile("other", "other"));
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    ASSERT_TRUE(eventually([&] { return fs::exists(replica / "other.txt"); })) << explain();
    settle();
    EXPECT_FALSE(fs::exists(replica / "Box"));
    kept["other.txt"] = sha1Text("other");
    EXPECT_EQ(serviceTree(), kept);
    EXPECT_TRUE(boxListed()) << explain();
    EXPECT_TRUE(host().state().checkInvariants().empty());

    // Made here again, it is that folder again: what the user puts in it goes up beside what stays.
    fs::create_directory(replica / "Box");
    writeBytes(replica / "Box" / "mine.txt", "mine");
    kept["Box/mine.txt"] = sha1Text("mine");
    EXPECT_TRUE(serviceHolds(kept)) << explain();
    settle();
    EXPECT_FALSE(boxListed());
    // Removed again, it is kept again.
    fs::remove_all(replica / "Box");
    kept.erase("Box/mine.txt");
    EXPECT_TRUE(serviceHolds(kept)) << explain();
    settle();
    EXPECT_FALSE(fs::exists(replica / "Box"));
    EXPECT_TRUE(boxListed()) << explain();

    // A file this computer can hold, put in it by another device, brings it back.
    serviceUpload("theirs.txt", box, writeFile("theirs", "theirs"));
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    EXPECT_TRUE(eventually([&] { return fileBytes(replica / "Box" / "theirs.txt") == "theirs"; }))
        << explain();
    settle();
    kept["Box/theirs.txt"] = sha1Text("theirs");
    EXPECT_EQ(serviceTree(), kept);
    EXPECT_FALSE(boxListed());
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

// A folder removed here and kept on the service for what this computer cannot hold, where the
// service refuses the deletions of what the user had in it at first (a 503): each is tried again
// with the folder, whose removal is judged anew, and reaches the service. Alone, the item's path
// would read as moved away with its folder and be left to that folder's own event, which has been.
TEST_F(LocalChangeServiceTest, WhatAKeptFolderHeldGoesOnceItsRefusedDeletionsAreTriedAgain) {
    const auto box = std::to_string(serviceFolder("Box", rootId()).id());
    std::string longName;
    for (int i = 0; i < 100; ++i) longName += "日";
    longName += ".txt";  // 304 bytes: no file of this computer can have that name
    serviceUpload(longName, box, writeFile("long", "long"));
    serviceUpload("a.txt", box, writeFile("a", "a"));
    serviceUpload("b.txt", box, writeFile("b", "b"));
    startHost();
    ASSERT_TRUE(eventually([&] {
        return fs::exists(replica / "Box" / "a.txt") && fs::exists(replica / "Box" / "b.txt");
    })) << explain();
    settle();
    fakeService().addFault({{"method", "POST"}, {"path", "/item/delete$"}, {"status", 503}, {"times", 2}});
    fs::remove_all(replica / "Box");

    const std::map<std::string, std::string> kept{{"Box", "/"}, {"Box/" + longName, sha1Text("long")}};
    EXPECT_TRUE(serviceHolds(kept, 20s)) << explain();
    settle();
    EXPECT_EQ(serviceTree(), kept);
    EXPECT_FALSE(fs::exists(replica / "Box"));
    EXPECT_TRUE(host().state().checkInvariants().empty());
    EXPECT_TRUE(staysCalm());
}

// A folder removed here and kept on the service for what this computer cannot hold is judged again
// when that changes: once another device has deleted or moved out the last of it, nothing of the
// folder is out of this side's reach, and the user's removal reaches the service (after a listing
// of what it holds there, as any removal of a folder). A kept folder inside it that is left empty
// goes first, then the folder itself.
struct KeptFolderCase {
    const char* name;
    bool nested;         // the item that cannot be here is in Docs/Sub rather than in Docs
    const char* theirs;  // what another device does: "delete" it, "move" it out, "deleteSub"
};

void PrintTo(const KeptFolderCase& c, std::ostream* out) {
    *out << c.name;
}

class AKeptFolderJudgedAgainTest : public LocalChangeServiceTest,
                                   public ::testing::WithParamInterface<KeptFolderCase> {};

TEST_P(AKeptFolderJudgedAgainTest, SendsTheUsersRemovalOnceNothingInItIsOutOfReach) {
    const auto& param = GetParam();
    std::string longName;
    for (int i = 0; i < 100; ++i) longName += "日";
    longName += ".txt";  // 304 bytes: no file of this computer can have that name
    const auto docs = std::to_string(serviceFolder("Docs", rootId()).id());
    serviceUpload("short.txt", docs, writeFile("short", "short"));
    const auto sub = param.nested ? std::to_string(serviceFolder("Sub", docs).id()) : docs;
    const auto unheld = std::to_string(serviceUpload(longName, sub, writeFile("long", "long")).id());
    startHost();
    ASSERT_TRUE(eventually([&] { return fs::exists(replica / "Docs" / "short.txt"); })) << explain();
    settle();
    // Taken out of the replica whole: no program opens the folder, which the host would list.
    fs::rename(replica / "Docs", folder.path() / "Docs taken away");
    std::map<std::string, std::string> kept{{"Docs", "/"}};
    if (param.nested) kept["Docs/Sub"] = "/";
    kept[(param.nested ? "Docs/Sub/" : "Docs/") + longName] = sha1Text("long");
    ASSERT_TRUE(serviceHolds(kept)) << explain();
    settle();

    std::map<std::string, std::string> expected;
    if (std::string(param.theirs) == "move") {
        NetworkManager::moveItem(unheld, rootId());
        expected[longName] = sha1Text("long");
    } else {
        NetworkManager::deleteItem(std::string(param.theirs) == "deleteSub" ? sub : unheld);
    }
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    EXPECT_TRUE(serviceHolds(expected, 20s)) << explain();
    settle();
    EXPECT_EQ(serviceTree(), expected);
    EXPECT_FALSE(fs::exists(replica / "Docs"));
    for (const auto& record : host().state().allItems())
        EXPECT_TRUE(record.name != "Docs" && record.name != "Sub") << explain();
    for (const auto& item : pendingList())
        EXPECT_TRUE(item.filename != "Docs" && item.filename != "Sub") << explain();
    EXPECT_TRUE(host().state().checkInvariants().empty());
    EXPECT_TRUE(staysCalm());
}

INSTANTIATE_TEST_SUITE_P(WhatTheServiceDoes, AKeptFolderJudgedAgainTest,
                         ::testing::Values(KeptFolderCase{"TheFileItKeptIsDeleted", false, "delete"},
                                           KeptFolderCase{"TheFileItKeptIsMovedOut", false, "move"},
                                           KeptFolderCase{"TheFileInAKeptFolderInsideIsDeleted", true,
                                                          "delete"},
                                           KeptFolderCase{"TheKeptFolderInsideIsDeleted", true, "deleteSub"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder removed here is listed on the service first, to keep what the user never had in it; a
// listing in pages of 200 skips an item when another device takes one out of an earlier page as
// it runs. The skipped item (here a subfolder, which holds another device's new file) must not be
// taken for one moved out and deleted with the folder: what the listing left out is looked up.
TEST_F(LocalChangeServiceTest, AFolderRemovedHereLooksUpWhatItsListingLeftOutBeforeDeletingIt) {
    const auto big = std::to_string(serviceFolder("Big", rootId()).id());
    std::string first;
    for (int i = 0; i < 200; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        const auto item = serviceUpload(name, big, writeFile("f", "f"));
        if (i == 0) first = std::to_string(item.id());
    }
    const auto sub = std::to_string(serviceFolder("g", big).id());
    serviceUpload("h.txt", big, writeFile("h", "h"));
    startHost();
    ASSERT_TRUE(eventually([&] {
        return fs::exists(replica / "Big" / "h.txt") && fs::exists(replica / "Big" / "g") &&
               fs::exists(replica / "Big" / "f199.txt");
    })) << explain();
    settle();
    serviceUpload("new.txt", sub, writeFile("new", "theirs"));
    // The listing's first page is held while another device removes its first item: the second
    // page then begins one item further, past "g".
    const auto listing = fakeService().addFault(
        {{"method", "GET"}, {"path", ".*/item/" + big + "/children"}, {"holdMs", 1500}});
    // Taken out of the replica whole: no program opens the folder, which the host would list.
    fs::rename(replica / "Big", folder.path() / "Big taken away");
    ASSERT_TRUE(fakeService().holdsAnswer(listing));
    NetworkManager::deleteItem(first);

    EXPECT_TRUE(serviceHolds({{"Big", "/"}, {"Big/g", "/"}, {"Big/g/new.txt", sha1Text("theirs")}}))
        << explain();
    EXPECT_TRUE(eventually([&] { return fileBytes(replica / "Big" / "g" / "new.txt") == "theirs"; }))
        << explain();
    settle();
    EXPECT_EQ(serviceTree(), (std::map<std::string, std::string>{
                                 {"Big", "/"}, {"Big/g", "/"}, {"Big/g/new.txt", sha1Text("theirs")}}));
    EXPECT_FALSE(fs::exists(replica / "Big" / "h.txt"));
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

// The same for a file that the listing of its folder which follows leaves out too: it pages through
// the same store, and another device changes the folder as each page is read (an item taken out of
// the first page, one added before the file). The file is looked up by itself, and an answer that
// places it inside keeps it and the folder: that answer may come from the extension's cache, whose
// version can be older than the service's (here another device's edit), so the file comes down as
// the service has it rather than be deleted with the folder.
TEST_F(LocalChangeServiceTest, AFolderRemovedHereLooksUpAFileThatTwoListingsLeftOut) {
    const auto big = std::to_string(serviceFolder("Big", rootId()).id());
    std::vector<std::string> firsts;
    for (int i = 0; i < 200; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        const auto item = serviceUpload(name, big, writeFile("f", "f"));
        if (i < 2) firsts.push_back(std::to_string(item.id()));
    }
    serviceUpload("g.txt", big, writeFile("g", "mine"));
    serviceUpload("h.txt", big, writeFile("h", "h"));
    startHost();
    ASSERT_TRUE(eventually([&] {
        return fileBytes(replica / "Big" / "g.txt") == "mine" && fs::exists(replica / "Big" / "h.txt") &&
               fs::exists(replica / "Big" / "f199.txt");
    })) << explain();
    settle();
    // Another device's edit, not heard of here (no change run).
    serviceUpload("g.txt", big, writeFile("g2", "theirs"),
                  platform::foundation::dateFromUnixSeconds(1'800'000'000));
    // Each page read while another device changes the folder: the listing's second page begins
    // past "g.txt", and so does the new listing's, as its first page ends just before it.
    auto hold = [&] {
        return fakeService().addFault(
            {{"method", "GET"}, {"path", ".*/item/" + big + "/children"}, {"holdMs", 1500}});
    };
    const auto firstPage = hold();
    const auto secondPage = hold();
    const auto relistedFirstPage = hold();
    fs::rename(replica / "Big", folder.path() / "Big taken away");
    ASSERT_TRUE(fakeService().holdsAnswer(firstPage));
    NetworkManager::deleteItem(firsts[0]);
    ASSERT_TRUE(fakeService().holdsAnswer(secondPage));
    serviceUpload("f500.txt", big, writeFile("f500", "added"));
    ASSERT_TRUE(fakeService().holdsAnswer(relistedFirstPage));
    NetworkManager::deleteItem(firsts[1]);

    const std::map<std::string, std::string> expected{
        {"Big", "/"}, {"Big/f500.txt", sha1Text("added")}, {"Big/g.txt", sha1Text("theirs")}};
    EXPECT_TRUE(serviceHolds(expected)) << explain();
    EXPECT_TRUE(eventually([&] { return fileBytes(replica / "Big" / "g.txt") == "theirs"; })) << explain();
    settle();
    EXPECT_EQ(serviceTree(), expected);
    EXPECT_FALSE(fs::exists(replica / "Big" / "h.txt"));
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

// A folder removed here whose only file another device moved out of it, the host not told yet:
// the listings of the folder leave the file out, and its lookup, answered from the extension's
// cache (which stored the file moments before the move), still places it inside. Kept on that
// answer, the folder would be made again here for the file, and stay there, empty, once the
// service's changes took the file away. The removal waits for those changes instead, and is sent
// once they place the file elsewhere; the file comes down at its new place.
TEST_F(LocalChangeServiceTest, AFolderRemovedHereGoesOnceTheFileACachedLookupPlacedInItIsKnownMovedOut) {
    const auto box = std::to_string(serviceFolder("Box", rootId()).id());
    const auto other = std::to_string(serviceFolder("Other", rootId()).id());
    const auto file = std::to_string(serviceUpload("a.txt", box, writeFile("a", "alpha")).id());
    startHost();
    ASSERT_TRUE(eventually([&] { return fileBytes(replica / "Box" / "a.txt") == "alpha"; })) << explain();
    settle();
    // Stored afresh in the extension's cache, in Box: a lookup in the next seconds is answered so.
    std::promise<bool> stored;
    running->recorder->item(file, fp::Request::system(),
                            [&](std::optional<FileProviderItem> item, fp::ErrorPtr) {
                                stored.set_value(item && item->parentItemIdentifier == box);
                            });
    ASSERT_TRUE(stored.get_future().get());
    NetworkManager::moveItem(file, other);
    // Taken out of the replica whole: no program opens the folder, which the host would list.
    fs::rename(replica / "Box", folder.path() / "Box taken away");

    const std::map<std::string, std::string> expected{{"Other", "/"}, {"Other/a.txt", sha1Text("alpha")}};
    EXPECT_TRUE(serviceHolds(expected, 20s)) << explain();
    EXPECT_TRUE(eventually([&] { return fileBytes(replica / "Other" / "a.txt") == "alpha"; })) << explain();
    settle();
    EXPECT_EQ(serviceTree(), expected);
    EXPECT_FALSE(fs::exists(replica / "Box"));
    EXPECT_FALSE(host().state().itemAtPath("Box"));
    EXPECT_TRUE(host().state().checkInvariants().empty());
    EXPECT_TRUE(staysCalm());
}

// A folder moved out of the replica while its files were still coming down: the files that never
// reached the disk are not the user's to remove, and stay on the service (and come down into the
// folder made again); those the user took away with the folder are deleted.
TEST_F(LocalChangeServiceTest, AFolderMovedOutWhileItsFilesCameDeletesOnlyWhatReachedTheDisk) {
    auto album = serviceFolder("Album", rootId());
    const auto albumId = std::to_string(album.itemId);
    std::vector<std::string> held;
    for (int i = 0; i < 4; ++i) {
        auto photo = serviceUpload("photo " + std::to_string(i) + ".jpg", albumId,
                                   writeFile("photo" + std::to_string(i), "photo " + std::to_string(i)));
        if (i >= 2) held.push_back(std::to_string(photo.itemId));
    }
    // The last two downloads fail until the test lets them through.
    for (const auto& id : held)
        fakeService().addFault(
            {{"method", "GET"}, {"path", ".*/item/" + id + "$"}, {"status", 500}, {"times", -1}});
    startHost();
    ASSERT_TRUE(eventually([&] {
        return fs::exists(replica / "Album" / "photo 0.jpg") &&
               fs::exists(replica / "Album" / "photo 1.jpg") &&
               host().state().itemAtPath("Album/photo 1.jpg") &&
               host().state().itemAtPath("Album/photo 1.jpg")->identity;
    })) << explain();
    fs::rename(replica / "Album", folder.path() / "Album taken away");

    EXPECT_TRUE(serviceHolds({{"Album", "/"},
                              {"Album/photo 2.jpg", sha1Text("photo 2")},
                              {"Album/photo 3.jpg", sha1Text("photo 3")}}))
        << explain();
    fakeService().clearFaults();
    EXPECT_TRUE(eventually([&] {
        return fileBytes(replica / "Album" / "photo 2.jpg") == "photo 2" &&
               fileBytes(replica / "Album" / "photo 3.jpg") == "photo 3";
    })) << explain();
    EXPECT_FALSE(fs::exists(replica / "Album" / "photo 0.jpg"));
    EXPECT_TRUE(fs::exists(folder.path() / "Album taken away" / "photo 1.jpg"));
}

// A synced file replaced by something that is not a file (a pipe, a link) is not a removal: the
// service keeps it, and the path is pending until a file is there again, which is then sent.
TEST_F(LocalChangeServiceTest, ASyncedFileReplacedByAPipeOrALinkStaysOnTheServiceAndIsPending) {
    startHost();
    writeBytes(replica / "pipe.txt", "alpha");
    writeBytes(replica / "link.txt", "beta");
    ASSERT_TRUE(serviceHolds({{"link.txt", sha1Text("beta")}, {"pipe.txt", sha1Text("alpha")}})) << explain();
    settle();
    fs::remove(replica / "pipe.txt");
    ASSERT_EQ(::mkfifo((replica / "pipe.txt").c_str(), 0600), 0);
    fs::remove(replica / "link.txt");
    fs::create_symlink(folder.path() / "elsewhere", replica / "link.txt");

    auto pendingAs = [&](const std::string& path, const std::string& reason) {
        auto record = host().state().itemAtPath(path);
        return record && record->lastError == reason;
    };
    EXPECT_TRUE(eventually([&] {
        return pendingAs("pipe.txt", "not a regular file") && pendingAs("link.txt", "not a regular file");
    })) << explain();
    // The transfer window lists each with its reason (the row's error text).
    auto listedWithReason = [&](const std::string& name) {
        for (const auto& row : journal->rows())
            if (row.starts_with("unsynced ") && row.ends_with(" " + name + " [not a regular file]"))
                return true;
        return false;
    };
    EXPECT_TRUE(eventually([&] { return listedWithReason("pipe.txt") && listedWithReason("link.txt"); }))
        << explain();
    settle();
    EXPECT_TRUE(requestsTo("POST", "/item/delete").empty());
    EXPECT_TRUE(serviceHolds({{"link.txt", sha1Text("beta")}, {"pipe.txt", sha1Text("alpha")}})) << explain();

    fs::remove(replica / "pipe.txt");
    writeBytes(replica / "pipe.txt", "alpha, a file again");
    EXPECT_TRUE(serviceHolds({{"link.txt", sha1Text("beta")}, {"pipe.txt", sha1Text("alpha, a file again")}}))
        << explain();
    EXPECT_TRUE(eventually([&] { return pendingAs("pipe.txt", ""); })) << explain();
}

// What the folder shows: path -> its bytes, "/" for a folder.
std::map<std::string, std::string> diskTree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = fs::relative(entry.path(), root).string();
        tree[path] = entry.is_directory() ? "/" : fileBytes(entry.path());
    }
    return tree;
}

// A file with a second name in the folder (a hard link). An edit in place through either name
// changes what both show, though the watcher tells only of the name written through: both names
// reach the service as edits of their items.
struct HardLinkCase {
    const char* name;
    const char* secondName;  // linked to "a.txt" once it is synced
    const char* editedThrough;
};

void PrintTo(const HardLinkCase& c, std::ostream* out) {
    *out << c.name;
}

class FileWithTwoNamesTest : public LocalChangeServiceTest,
                             public ::testing::WithParamInterface<HardLinkCase> {};

TEST_P(FileWithTwoNamesTest, AnEditThroughOneNameReachesBoth) {
    const HardLinkCase& c = GetParam();
    startHost();
    fs::create_directory(replica / "Other");
    writeBytes(replica / "a.txt", "first");
    ASSERT_TRUE(serviceHolds({{"Other", "/"}, {"a.txt", sha1Text("first")}})) << explain();
    settle();
    fs::create_hard_link(replica / "a.txt", replica / c.secondName);
    ASSERT_TRUE(
        serviceHolds({{"Other", "/"}, {"a.txt", sha1Text("first")}, {c.secondName, sha1Text("first")}}))
        << explain();
    settle();
    const auto first = host().state().itemAtPath("a.txt")->identifier;
    const auto second = host().state().itemAtPath(c.secondName)->identifier;

    {
        std::ofstream out(replica / c.editedThrough, std::ios::binary | std::ios::trunc);
        out << "second, longer";
    }
    ASSERT_EQ(fileBytes(replica / "a.txt"), "second, longer");
    const std::map<std::string, std::string> expected{
        {"Other", "/"}, {"a.txt", sha1Text("second, longer")}, {c.secondName, sha1Text("second, longer")}};
    EXPECT_TRUE(serviceHolds(expected)) << explain();
    settle();
    EXPECT_EQ(serviceTree(), expected);
    EXPECT_EQ(host().state().itemAtPath("a.txt")->identifier, first);
    EXPECT_EQ(host().state().itemAtPath(c.secondName)->identifier, second);
    EXPECT_TRUE(host().state().pendingItems().empty()) << explain();
}

INSTANTIATE_TEST_SUITE_P(EitherName, FileWithTwoNamesTest,
                         ::testing::Values(HardLinkCase{"ThroughTheSecondName", "b.txt", "b.txt"},
                                           HardLinkCase{"ThroughTheFirstName", "b.txt", "a.txt"},
                                           HardLinkCase{"ThroughASecondNameInAnotherFolder", "Other/b.txt",
                                                        "Other/b.txt"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A name freed here and taken by another item in the same moment (a file replaced by a folder of
// the same name, a folder by a file, either made new or moved there; a file renamed over another),
// while the host runs or while it is down. The service would refuse the other item while the old
// one holds the name: the deletion goes first, and the item keeps the name the user gave it (a moved
// one stays the same item). Another file stays as it was: a folder that holds none of what the state
// records is taken for another folder, and started afresh.
struct NameTakenCase {
    const char* name;
    std::function<void(const fs::path& replica)> change;
    std::map<std::string, std::string> expected;  // path -> bytes, "/" for a folder
    const char* movedFrom = nullptr;              // the item that now holds the name, if moved
    const char* movedTo = nullptr;
};

const NameTakenCase kNamesTaken[] = {
    {"AFileByANewFolder",
     [](const fs::path& r) {
         fs::remove(r / "f.txt");
         fs::create_directory(r / "f.txt");
         writeBytes(r / "f.txt" / "inner.txt", "inside");
     },
     {{"Docs", "/"}, {"Docs/in.txt", "in"}, {"f.txt", "/"}, {"f.txt/inner.txt", "inside"}, {"g.txt", "gee"}}},
    {"AFolderByANewFile",
     [](const fs::path& r) {
         fs::remove_all(r / "Docs");
         writeBytes(r / "Docs", "a file now");
     },
     {{"Docs", "a file now"}, {"f.txt", "a file"}, {"g.txt", "gee"}}},
    {"AFileByAFolderMovedThere",
     [](const fs::path& r) {
         fs::remove(r / "f.txt");
         fs::rename(r / "Docs", r / "f.txt");
     },
     {{"f.txt", "/"}, {"f.txt/in.txt", "in"}, {"g.txt", "gee"}},
     "Docs",
     "f.txt"},
    {"AFolderByAFileMovedThere",
     [](const fs::path& r) {
         fs::remove_all(r / "Docs");
         fs::rename(r / "g.txt", r / "Docs");
     },
     {{"Docs", "gee"}, {"f.txt", "a file"}},
     "g.txt",
     "Docs"},
    // The folder's deletion follows the move out of it (it would take the file with it), yet
    // still goes before the file that takes its name.
    {"AFolderByANewFileOnceAFileWasMovedOutOfIt",
     [](const fs::path& r) {
         fs::rename(r / "Docs" / "in.txt", r / "in.txt");
         fs::remove_all(r / "Docs");
         writeBytes(r / "Docs", "a file now");
     },
     {{"Docs", "a file now"}, {"f.txt", "a file"}, {"g.txt", "gee"}, {"in.txt", "in"}},
     "Docs/in.txt",
     "in.txt"},
    // Replaced twice before the host looks: what the folder held is gone, whatever stands there.
    {"AFolderByAFileThenThatFileByANewFolder",
     [](const fs::path& r) {
         fs::remove_all(r / "Docs");
         writeBytes(r / "Docs", "a file for a moment");
         fs::remove(r / "Docs");
         fs::create_directory(r / "Docs");
     },
     {{"Docs", "/"}, {"f.txt", "a file"}, {"g.txt", "gee"}}},
    {"AFileRenamedOverAnother",
     [](const fs::path& r) { fs::rename(r / "g.txt", r / "f.txt"); },
     {{"Docs", "/"}, {"Docs/in.txt", "in"}, {"f.txt", "gee"}},
     "g.txt",
     "f.txt"},
};

void PrintTo(const NameTakenCase& c, std::ostream* out) {
    *out << c.name;
}

class NameFreedAndTakenTest : public LocalChangeServiceTest,
                              public ::testing::WithParamInterface<std::tuple<NameTakenCase, bool>> {};

TEST_P(NameFreedAndTakenTest, TheItemThereKeepsItsName) {
    const auto& [c, hostDown] = GetParam();
    startHost();
    writeBytes(replica / "kept.txt", "kept");
    writeBytes(replica / "f.txt", "a file");
    writeBytes(replica / "g.txt", "gee");
    fs::create_directory(replica / "Docs");
    writeBytes(replica / "Docs" / "in.txt", "in");
    ASSERT_TRUE(serviceHolds({{"Docs", "/"},
                              {"Docs/in.txt", sha1Text("in")},
                              {"f.txt", sha1Text("a file")},
                              {"g.txt", sha1Text("gee")},
                              {"kept.txt", sha1Text("kept")}}))
        << explain();
    settle();
    const auto moved = c.movedFrom ? host().state().itemAtPath(c.movedFrom)->identifier : std::string();
    if (hostDown) stopHost();
    c.change(replica);
    if (hostDown) startHost();

    auto onDisk = c.expected;
    onDisk["kept.txt"] = "kept";
    std::map<std::string, std::string> expected;
    for (const auto& [path, bytes] : onDisk) expected[path] = bytes == "/" ? bytes : sha1Text(bytes);
    EXPECT_TRUE(serviceHolds(expected)) << explain();
    settle();
    EXPECT_EQ(serviceTree(), expected);
    EXPECT_EQ(diskTree(replica), onDisk);
    if (c.movedTo) {
        ASSERT_TRUE(host().state().itemAtPath(c.movedTo));
        EXPECT_EQ(host().state().itemAtPath(c.movedTo)->identifier, moved);
    }
    EXPECT_TRUE(host().state().pendingItems().empty()) << explain();
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

INSTANTIATE_TEST_SUITE_P(HostDownOrRunning, NameFreedAndTakenTest,
                         ::testing::Combine(::testing::ValuesIn(kNamesTaken), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "WhileTheHostWasDown" : "WhileTheHostRan");
                         });

// A folder replaced by a file while the folder above moves, and the deletion that frees the name
// refused once (a 503): the service still holds the folder, under the name the file now takes at
// the moved folder's new place. The file waits for the deletion's retry rather than being refused
// there and going aside under a conflict name.
class ANameFreedInAMovedFolderTest : public LocalChangeServiceTest,
                                     public ::testing::WithParamInterface<bool> {};

TEST_P(ANameFreedInAMovedFolderTest, TheFileTakesItOnceTheRetriedDeletionFreesIt) {
    const bool hostDown = GetParam();
    startHost();
    fs::create_directories(replica / "A" / "B");
    fs::create_directory(replica / "To");
    writeBytes(replica / "A" / "B" / "in.txt", "in");
    writeBytes(replica / "A" / "a.txt", "a");
    ASSERT_TRUE(serviceHolds(
        {{"A", "/"}, {"A/B", "/"}, {"A/B/in.txt", sha1Text("in")}, {"A/a.txt", sha1Text("a")}, {"To", "/"}}))
        << explain();
    settle();
    const auto movedFolder = host().state().itemAtPath("A")->identifier;
    fakeService().addFault({{"method", "POST"}, {"path", "/item/delete$"}, {"status", 503}, {"times", 1}});
    if (hostDown) stopHost();
    fs::remove_all(replica / "A" / "B");
    writeBytes(replica / "A" / "B", "a file now");
    fs::rename(replica / "A", replica / "To" / "A");
    if (hostDown) startHost();

    const std::map<std::string, std::string> expected{
        {"To", "/"}, {"To/A", "/"}, {"To/A/B", sha1Text("a file now")}, {"To/A/a.txt", sha1Text("a")}};
    EXPECT_TRUE(serviceHolds(expected)) << explain();
    settle();
    EXPECT_EQ(serviceTree(), expected);
    EXPECT_EQ(diskTree(replica),
              (std::map<std::string, std::string>{
                  {"To", "/"}, {"To/A", "/"}, {"To/A/B", "a file now"}, {"To/A/a.txt", "a"}}));
    EXPECT_EQ(host().state().itemAtPath("To/A")->identifier, movedFolder);
    EXPECT_TRUE(host().state().pendingItems().empty()) << explain();
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

INSTANTIATE_TEST_SUITE_P(HostDownOrRunning, ANameFreedInAMovedFolderTest, ::testing::Bool(),
                         [](const auto& info) {
                             return info.param ? "WhileTheHostWasDown" : "WhileTheHostRan";
                         });

// A file replaced by a folder whose deletion waits (here for a change run, while runs keep
// failing), and a file written into the folder meanwhile: compared alone, that file would bring
// its folder up under the name the service still holds. The folder waits with the deletion.
TEST_F(LocalChangeServiceTest, AFolderMadeWhereAFileWasWaitsForItsDeletionWhateverIsWrittenInIt) {
    HostSettings settings;
    auto failing = std::make_shared<std::atomic<int>>(-1);
    settings.runsFailing = [failing](const fp::ErrorPtr& failure) { *failing = failure ? 1 : 0; };
    startHost(settings);
    writeBytes(replica / "kept.txt", "kept");
    writeBytes(replica / "f.txt", "a file");
    ASSERT_TRUE(serviceHolds({{"f.txt", sha1Text("a file")}, {"kept.txt", sha1Text("kept")}})) << explain();
    settle();
    fakeService().addFault({{"method", "GET"},
                            {"path", "/(items|item/-?[0-9]+/children)$"},
                            {"status", 200},
                            {"body", "not a listing"},
                            {"times", -1}});
    fs::remove(replica / "f.txt");
    fs::create_directory(replica / "f.txt");
    ASSERT_TRUE(eventually([&] {
        auto record = host().state().itemAtPath("f.txt");
        return *failing == 1 && record && record->lastError == "Waiting for the service's changes to be read";
    })) << explain();

    writeBytes(replica / "f.txt" / "inner.txt", "inside");
    ASSERT_TRUE(eventually([&] { return !host().sender()->holds("f.txt/inner.txt"); })) << explain();
    // Passes run one after another: once a file made after that one's pass began is up, it is over.
    // (The service's listings cannot be read meanwhile: the state tells.)
    writeBytes(replica / "later.txt", "later");
    ASSERT_TRUE(eventually([&] {
        auto record = host().state().itemAtPath("later.txt");
        return record && !fp::isTemplateIdentifier(record->identifier);
    })) << explain();
    EXPECT_TRUE(requestsTo("POST", "/folder").empty());
    EXPECT_FALSE(host().state().itemAtPath("f.txt")->isFolder);

    fakeService().clearFaults();
    const std::map<std::string, std::string> expected{{"f.txt", "/"},
                                                      {"f.txt/inner.txt", sha1Text("inside")},
                                                      {"kept.txt", sha1Text("kept")},
                                                      {"later.txt", sha1Text("later")}};
    EXPECT_TRUE(serviceHolds(expected)) << explain();
    settle();
    EXPECT_EQ(serviceTree(), expected);
    EXPECT_EQ(
        diskTree(replica),
        (std::map<std::string, std::string>{
            {"f.txt", "/"}, {"f.txt/inner.txt", "inside"}, {"kept.txt", "kept"}, {"later.txt", "later"}}));
}

// A synced folder removed here and its name taken by something else (a file made there, or a file or
// a folder moved there once the removal freed the name), while the service holds in the folder a
// file this side never had: the folder stays on the service for it, and is made here again for it
// to come down. What the user put in its place goes beside it under a conflict name and is sent from
// there (as a move, when it was one). Nothing is lost or sent twice, and once all is sent the host
// asks the service nothing more.
struct TakenFolderCase {
    const char* name;
    const char* taker;  // what takes the folder's place: "file", "movedFile", "movedFolder"
};

void PrintTo(const TakenFolderCase& c, std::ostream* out) {
    *out << c.name;
}

class AFolderTakenHereTest : public LocalChangeServiceTest,
                             public ::testing::WithParamInterface<TakenFolderCase> {};

TEST_P(AFolderTakenHereTest, StaysForWhatTheServiceHoldsInItWithTheTakerBeside) {
    const std::string taker = GetParam().taker;
    startHost();
    fs::create_directories(replica / "d");
    fs::create_directories(replica / "e");
    writeBytes(replica / "d" / "a.txt", "alpha");
    writeBytes(replica / "e" / "b.txt", "bravo");
    writeBytes(replica / "f.txt", "the user's file");
    ASSERT_TRUE(serviceHolds({{"d", "/"},
                              {"d/a.txt", sha1Text("alpha")},
                              {"e", "/"},
                              {"e/b.txt", sha1Text("bravo")},
                              {"f.txt", sha1Text("the user's file")}}))
        << explain();
    settle();
    const auto moved = host().state().itemAtPath(taker == "movedFolder" ? "e" : "f.txt")->identifier;
    // Another device's file in d, not heard of here (no change run).
    serviceUpload("new.txt", host().state().itemAtPath("d")->identifier, writeFile("new", "theirs"));
    const auto uploadsBefore = uploads();

    // Taken out of the replica whole: no program opens the folder, which the host would list.
    fs::rename(replica / "d", folder.path() / "d taken away");
    std::map<std::string, std::string> expected{{"d", "/"}, {"d/new.txt", sha1Text("theirs")}};
    std::map<std::string, std::string> onDisk{{"d", "/"}, {"d/new.txt", "theirs"}};
    if (taker == "file") {
        writeBytes(replica / "d", "made here");
        expected.insert({{"d (conflicted copy)", sha1Text("made here")},
                         {"e", "/"},
                         {"e/b.txt", sha1Text("bravo")},
                         {"f.txt", sha1Text("the user's file")}});
        onDisk.insert({{"d (conflicted copy)", "made here"},
                       {"e", "/"},
                       {"e/b.txt", "bravo"},
                       {"f.txt", "the user's file"}});
    } else if (taker == "movedFile") {
        fs::rename(replica / "f.txt", replica / "d");
        expected.insert({{"d (conflicted copy)", sha1Text("the user's file")},
                         {"e", "/"},
                         {"e/b.txt", sha1Text("bravo")}});
        onDisk.insert({{"d (conflicted copy)", "the user's file"}, {"e", "/"}, {"e/b.txt", "bravo"}});
    } else {
        fs::rename(replica / "e", replica / "d");
        expected.insert({{"d (conflicted copy)", "/"},
                         {"d (conflicted copy)/b.txt", sha1Text("bravo")},
                         {"f.txt", sha1Text("the user's file")}});
        onDisk.insert({{"d (conflicted copy)", "/"},
                       {"d (conflicted copy)/b.txt", "bravo"},
                       {"f.txt", "the user's file"}});
    }

    EXPECT_TRUE(serviceHolds(expected, 30s)) << explain();
    settle();
    // Before the folder is read here: a folder opened by another program is listed on the service.
    EXPECT_TRUE(staysCalm());
    EXPECT_EQ(serviceTree(), expected);
    EXPECT_EQ(diskTree(replica), onDisk);
    // What was moved is the same item at its new name, not a copy.
    if (taker != "file") {
        const auto beside = host().state().itemAtPath("d (conflicted copy)");
        ASSERT_TRUE(beside) << explain();
        EXPECT_EQ(beside->identifier, moved);
        EXPECT_EQ(uploads(), uploadsBefore);
    }
    EXPECT_TRUE(pendingList().empty()) << explain();
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

INSTANTIATE_TEST_SUITE_P(WhatTakesItsPlace, AFolderTakenHereTest,
                         ::testing::Values(TakenFolderCase{"AFileMadeThere", "file"},
                                           TakenFolderCase{"AFileMovedThere", "movedFile"},
                                           TakenFolderCase{"AFolderMovedThere", "movedFolder"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A call whose step on the disk fails for its item (here a folder to be made again in a folder the
// user turned into a file meanwhile) is that item's failure alone: the pass goes on with the others
// (the removal of another folder is sent at once, before anything more of the first is looked at),
// it never fails as a whole, and the item is settled once its place allows it.
TEST_F(LocalChangeServiceTest, AnItemThatFailsOnTheDiskIsRetriedAloneWhileThePassSendsTheOthers) {
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> failedPasses;
    };
    auto lines = std::make_shared<Lines>();
    startHost({.log = [lines](const std::string& line) {
        if (line.starts_with("step failed") || line.starts_with("local pass failed")) {
            std::lock_guard lock(lines->mutex);
            lines->failedPasses.push_back(line);
        }
    }});
    fs::create_directories(replica / "p" / "d");
    fs::create_directories(replica / "q");
    writeBytes(replica / "p" / "d" / "a.txt", "alpha");
    writeBytes(replica / "q" / "b.txt", "bravo");
    ASSERT_TRUE(serviceHolds({{"p", "/"},
                              {"p/d", "/"},
                              {"p/d/a.txt", sha1Text("alpha")},
                              {"q", "/"},
                              {"q/b.txt", sha1Text("bravo")}}))
        << explain();
    settle();
    const auto p = host().state().itemAtPath("p")->identifier;
    const auto d = host().state().itemAtPath("p/d")->identifier;
    const auto q = host().state().itemAtPath("q")->identifier;
    // Another device's file in p/d, not heard of here: p/d stays on the service and is made again.
    serviceUpload("new.txt", d, writeFile("new", "theirs"));
    // A pass is held on a creation while p/d and q are taken out of the replica (whole: no program
    // opens them, which the host would list): the next pass compares both at once.
    const auto upload = fakeService().addFault(
        {{"method", "POST"}, {"path", "/item/-?[0-9]+/file$"}, {"device", "."}, {"holdMs", 2000}});
    writeBytes(replica / "slow.txt", "slow");
    ASSERT_TRUE(fakeService().holdsAnswer(upload));
    fs::rename(replica / "p" / "d", folder.path() / "d taken away");
    fs::rename(replica / "q", folder.path() / "q taken away");
    // p/d's listing is held while the user turns p into a file: p/d cannot be made again there.
    const auto listing =
        fakeService().addFault({{"method", "GET"}, {"path", ".*/item/" + d + "/children"}, {"holdMs", 1500}});
    ASSERT_TRUE(fakeService().holdsAnswer(listing));
    fs::rename(replica / "p", folder.path() / "p taken away");
    writeBytes(replica / "p", "mine");

    const std::map<std::string, std::string> expected{{"p", "/"},
                                                      {"p (conflicted copy)", sha1Text("mine")},
                                                      {"p/d", "/"},
                                                      {"p/d/new.txt", sha1Text("theirs")},
                                                      {"slow.txt", sha1Text("slow")}};
    EXPECT_TRUE(serviceHolds(expected, 30s)) << explain();
    settle();
    EXPECT_EQ(serviceTree(), expected);
    EXPECT_EQ(diskTree(replica), (std::map<std::string, std::string>{{"p", "/"},
                                                                     {"p (conflicted copy)", "mine"},
                                                                     {"p/d", "/"},
                                                                     {"p/d/new.txt", "theirs"},
                                                                     {"slow.txt", "slow"}}));
    // q's removal went in the pass where p/d failed, before p was looked at again: the first
    // listing of each that a removal made (in pages of 200; opened folders are listed otherwise).
    auto seqOf = [&](const std::string& item) {
        for (const auto& request : requestsTo("GET", "/item/" + item + "/children"))
            if (request.value("target", "").find("size=200") != std::string::npos)
                return request.value("seq", std::int64_t{-1});
        return std::int64_t{-1};
    };
    EXPECT_GT(seqOf(q), seqOf(d));
    EXPECT_LT(seqOf(q), seqOf(p));
    EXPECT_TRUE(pendingList().empty()) << explain();
    std::lock_guard lock(lines->mutex);
    EXPECT_TRUE(lines->failedPasses.empty()) << lines->failedPasses.front();
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

// A synced folder here cannot be read (its mode taken away) while both sides change the rest:
// another device deletes a file elsewhere and adds one in that folder; the user renames a folder
// and unpacks a tree beside it. One change run asked for brings the deletion here, and the passes
// send the rename and the tree: the folder that cannot be read stops neither direction, no pass or
// step fails, and nothing below it is deleted or made twice on the service. Once it can be read
// again, the other device's file comes down into it.
TEST_F(LocalChangeServiceTest, AFolderThatCannotBeReadHereStopsNeitherDirectionForTheRest) {
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> failed;
        bool waited = false;  // the host met the folder it cannot read
    };
    auto lines = std::make_shared<Lines>();
    WithoutFileAccessOverride owner;
    startHost({.log = [lines](const std::string& line) {
        std::lock_guard lock(lines->mutex);
        if (line.starts_with("step failed") || line.starts_with("local pass failed"))
            lines->failed.push_back(line);
        if (line.find("Cannot open the folder closed: Permission denied") != std::string::npos)
            lines->waited = true;
    }});
    fs::create_directories(replica / "closed");
    fs::create_directories(replica / "keep");
    fs::create_directories(replica / "old");
    writeBytes(replica / "closed" / "in.txt", "inside");
    writeBytes(replica / "keep" / "gone.txt", "gone");
    writeBytes(replica / "old" / "a.txt", "alpha");
    ASSERT_TRUE(serviceHolds({{"closed", "/"},
                              {"closed/in.txt", sha1Text("inside")},
                              {"keep", "/"},
                              {"keep/gone.txt", sha1Text("gone")},
                              {"old", "/"},
                              {"old/a.txt", sha1Text("alpha")}}))
        << explain();
    settle();
    const auto closed = host().state().itemAtPath("closed")->identifier;
    const auto gone = host().state().itemAtPath("keep/gone.txt")->identifier;

    fs::permissions(replica / "closed", fs::perms::none);
    NetworkManager::deleteItem(gone);
    serviceUpload("new.txt", closed, writeFile("new", "theirs"));
    fs::rename(replica / "old", replica / "renamed");
    // Made outside and moved in whole, as an unpacking tool's folder arrives.
    const auto unpacked = folder.path() / "unpacked";
    fs::create_directories(unpacked / "x");
    writeBytes(unpacked / "x" / "y.txt", "why");
    writeBytes(unpacked / "z.txt", "zed");
    fs::rename(unpacked, replica / "unpacked");
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);

    const std::map<std::string, std::string> expected{{"closed", "/"},
                                                      {"closed/in.txt", sha1Text("inside")},
                                                      {"closed/new.txt", sha1Text("theirs")},
                                                      {"keep", "/"},
                                                      {"renamed", "/"},
                                                      {"renamed/a.txt", sha1Text("alpha")},
                                                      {"unpacked", "/"},
                                                      {"unpacked/x", "/"},
                                                      {"unpacked/x/y.txt", sha1Text("why")},
                                                      {"unpacked/z.txt", sha1Text("zed")}};
    EXPECT_TRUE(serviceHolds(expected, 30s)) << explain();
    EXPECT_TRUE(eventually([&] { return !fs::exists(replica / "keep" / "gone.txt"); }, 30s)) << explain();
    EXPECT_EQ(serviceTree(), expected);
    EXPECT_EQ(requestsTo("POST", "/item/delete").size(), 1u);  // the other device's
    {
        std::lock_guard lock(lines->mutex);
        EXPECT_TRUE(lines->failed.empty()) << lines->failed.front();
        EXPECT_TRUE(lines->waited);
    }

    fs::permissions(replica / "closed", fs::perms::owner_all);
    EXPECT_TRUE(eventually([&] { return fileBytes(replica / "closed" / "new.txt") == "theirs"; }, 30s))
        << explain();
    settle();
    EXPECT_EQ(serviceTree(), expected);
    EXPECT_EQ(fileBytes(replica / "closed" / "in.txt"), "inside");
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

// A synced folder replaced by a link while the host was down: nothing is written through the link
// and nothing of the folder is deleted. The service keeps it, with what another device adds to it
// meanwhile, and the user sees why: the folder is pending with its reason, in the pending list and
// in the transfer window. A folder there again ends it.
TEST_F(LocalChangeServiceTest, ASyncedFolderReplacedByALinkStaysOnTheServiceAndIsPendingWithItsReason) {
    LinkedFolder d;
    ASSERT_NO_FATAL_FAILURE(replaceASyncedFolderByALink(d));
    serviceUpload("new.txt", d.identifier, writeFile("new", "theirs"));

    startHost();
    auto listedWithReason = [&] {
        for (const auto& item : pendingList())
            if (item.itemIdentifier == d.identifier)
                return item.isUploading.value_or(false) && item.uploadingError && *item.uploadingError &&
                       (*item.uploadingError)->description() == "not a folder";
        return false;
    };
    EXPECT_TRUE(eventually(listedWithReason)) << explain();
    EXPECT_TRUE(eventually([&] {
        for (const auto& row : journal->rows())
            if (row.starts_with("unsynced ") && row.ends_with(" d [not a folder]")) return true;
        return false;
    })) << explain();
    settle();
    EXPECT_TRUE(fs::is_empty(d.target));
    EXPECT_TRUE(fs::is_symlink(replica / "d"));
    EXPECT_TRUE(requestsTo("POST", "/item/delete").empty());
    EXPECT_EQ(serviceTree(), (std::map<std::string, std::string>{{"b.txt", sha1Text("bravo")},
                                                                 {"d", "/"},
                                                                 {"d/a.txt", sha1Text("alpha")},
                                                                 {"d/new.txt", sha1Text("theirs")}}));

    // The folder back in its place: no longer pending, and what the service gained comes down.
    fs::remove(replica / "d");
    fs::rename(folder.path() / "d taken away", replica / "d");
    EXPECT_TRUE(eventually([&] {
        return !listedWithReason() && fileBytes(replica / "d" / "new.txt") == "theirs";
    })) << explain();
    settle();
    EXPECT_TRUE(pendingList().empty()) << explain();
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

// The transfer window lists a pending item from what the host and the extension both know of it:
// while they disagree (the extension stored the service's newer date of a folder, the host has not
// applied it yet), the row reads as an edit and has no reason. Once the host applies it, the row
// takes the reason again.
TEST_F(LocalChangeServiceTest, APendingFolderKeepsItsReasonWhenTheServiceChangesItsDate) {
    LinkedFolder d;
    ASSERT_NO_FATAL_FAILURE(replaceASyncedFolderByALink(d));
    startHost();
    // The first row written for d from the journal's entry `from` on (none within the wait).
    auto rowFor = [&](std::size_t from) {
        std::optional<std::string> row;
        journal->waitUntil(
            [&](const std::vector<std::string>& entries) {
                for (std::size_t i = from; i < entries.size(); ++i)
                    if (entries[i].starts_with("unsynced ") &&
                        (entries[i].ends_with(" d") || entries[i].ends_with(" d [not a folder]"))) {
                        row = entries[i];
                        return true;
                    }
                return false;
            },
            60s);
        return row;
    };
    auto withReason = [](const std::optional<std::string>& row) {
        return row && row->ends_with(" d [not a folder]");
    };
    ASSERT_TRUE(journal->waitUntil(
        [&](const std::vector<std::string>& entries) {
            return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
                return entry.starts_with("unsynced ") && withReason(entry);
            });
        },
        60s))
        << explain();
    settle();

    // Another device adds to the folder, which gives it a newer date; the service names the
    // folder's own change only when its parent's contents change too. The service dates to the
    // second: the addition comes in a later second than the date the host has.
    const auto recorded = host().state().item(d.identifier)->contentModificationTimeNs.value();
    std::this_thread::sleep_until(
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(recorded) + 1s)));
    serviceUpload("new.txt", d.identifier, writeFile("new", "theirs"));
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    settle();
    serviceUpload("top.txt", rootId(), writeFile("top", "top"));
    auto& gate = *running->recorder->changesGate;
    gate.close();
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    ASSERT_TRUE(gate.waitForHeldRun(60s));
    // A notice of the pending list meanwhile, as any other pending item's change sends.
    const auto stale = journal->entries().size();
    running->extension->pendingItemsDidChange({});
    const auto meanwhile = rowFor(stale);
    ASSERT_TRUE(meanwhile && !withReason(meanwhile)) << meanwhile.value_or("no row") << "\n" << explain();

    const auto applied = journal->entries().size();
    gate.open();
    // The host's notice once it applied the date brings a row with the reason (a row the notice
    // above still had under way may come before it), and that is the row left.
    EXPECT_TRUE(journal->waitUntil(
        [&](const std::vector<std::string>& entries) {
            return std::any_of(entries.begin() + static_cast<std::ptrdiff_t>(applied), entries.end(),
                               [&](const std::string& entry) {
                                   return entry.starts_with("unsynced ") && withReason(entry);
                               });
        },
        60s))
        << explain();
    EXPECT_TRUE(eventually([&] { return fileBytes(replica / "top.txt") == "top"; })) << explain();
    settle();
    std::optional<std::string> last;
    for (const auto& entry : journal->entries())
        if (entry.starts_with("unsynced ") && (entry.ends_with(" d") || entry.ends_with(" d [not a folder]")))
            last = entry;
    EXPECT_TRUE(withReason(last)) << last.value_or("no row") << "\n" << explain();
    EXPECT_TRUE(fs::is_empty(d.target));
}

// Another device deletes a file of a synced folder that the user replaced here by a link: the
// deletion reaches nothing through the link, and the service's changes after it still arrive.
// Every change run failed at it ("Cannot open the folder d: Not a directory"): the anchor never
// moved, and nothing of the service came down again, while edits here still went up.
TEST_F(LocalChangeServiceTest, ADeletionUnderAFolderReplacedByALinkEndsNoRunAndWhatFollowsArrives) {
    LinkedFolder d;
    ASSERT_NO_FATAL_FAILURE(replaceASyncedFolderByALink(d));
    startHost();
    settle();
    const auto a = host().state().itemAtPath("d/a.txt")->identifier;
    NetworkManager::deleteItem(a);
    serviceUpload("later.txt", rootId(), writeFile("later", "later"));
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    EXPECT_TRUE(eventually([&] { return fileBytes(replica / "later.txt") == "later"; })) << explain();
    settle();
    EXPECT_FALSE(host().state().item(a)) << explain();
    EXPECT_TRUE(fs::is_symlink(replica / "d"));
    EXPECT_TRUE(fs::is_empty(d.target));
    EXPECT_EQ(fileBytes(folder.path() / "d taken away" / "a.txt"), "alpha");
    EXPECT_EQ(requestsTo("POST", "/item/delete").size(), 1u);  // the other device's
    EXPECT_EQ(serviceTree(),
              (std::map<std::string, std::string>{
                  {"b.txt", sha1Text("bravo")}, {"d", "/"}, {"later.txt", sha1Text("later")}}));
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

// Another device renames a synced folder that the user replaced here by a link, then the user
// saves a file. The link is the user's own, which is never sent; the service's folder moved away
// from its place, so nothing waits for a change here that never comes: it comes down under its
// new name, whole, and the link stays. Then the host is calm: no request without a cause. The
// rename waited for good instead, read again at every run, and each reading noticed the pending
// list, whose notice ran a pass, which asked for a run: two requests every half second, for good.
TEST_F(LocalChangeServiceTest, AFolderRenamedThereWhileALinkStandsInItsPlaceHereComesDownAndAllIsCalm) {
    LinkedFolder d;
    ASSERT_NO_FATAL_FAILURE(replaceASyncedFolderByALink(d));
    startHost();
    settle();
    auto renamed = serviceItem(std::stoll(d.identifier));
    renamed.name = "d2";
    NetworkManager::renameItem(renamed);
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    EXPECT_TRUE(eventually([&] { return fileBytes(replica / "d2" / "a.txt") == "alpha"; })) << explain();
    writeBytes(replica / "b.txt", "bravo, saved again");
    EXPECT_TRUE(serviceHolds(
        {{"b.txt", sha1Text("bravo, saved again")}, {"d2", "/"}, {"d2/a.txt", sha1Text("alpha")}}))
        << explain();
    settle();
    EXPECT_TRUE(fs::is_symlink(replica / "d"));
    EXPECT_TRUE(fs::is_empty(d.target));
    EXPECT_TRUE(pendingList().empty()) << explain();
    EXPECT_TRUE(host().state().checkInvariants().empty());

    // Quiet: nothing changes on either side, and the host asks the service nothing.
    EXPECT_TRUE(host().waitUntilSettled(60s)) << explain();
    auto requests = [&] {
        std::size_t count = 0;
        for (const char* method : {"GET", "POST", "PUT", "DELETE"}) count += requestsTo(method, "").size();
        return count;
    };
    const auto before = requests();
    EXPECT_FALSE(host().driver().waitUntil([&] { return requests() > before; }, 3s))
        << requests() - before << " request(s) while quiet";
}

// A stop cuts short the transfers under way. None of them failed: each is made again at the next
// start, and no row of the transfer window reads as a failure meanwhile.
TEST_F(LocalChangeServiceTest, AStopLeavesNoTransferRowThatReadsAsAFailure) {
    const std::string bytes(1 << 20, 'd');
    const auto download = serviceUpload("down.bin", rootId(), writeFile("down", bytes));
    writeBytes(replica / "up.bin", std::string(1 << 20, 'u'));
    // Both transfers crawl, so the stop finds them under way.
    fakeService().addFault({{"method", "GET"},
                            {"path", ".*/item/" + std::to_string(download.itemId) + "$"},
                            {"bytesPerSecond", 64 * 1024},
                            {"times", -1}});
    fakeService().addFault(
        {{"method", "POST"}, {"path", ".*/item/.*/file$"}, {"bytesPerSecond", 64 * 1024}, {"times", -1}});
    startHost();
    auto rowsFor = [](const std::vector<std::string>& entries, const std::string& name) {
        std::vector<std::string> found;
        for (const auto& row : entries)
            if (row.starts_with("unsynced ") && row.ends_with(" " + name)) found.push_back(row);
        return found;
    };
    // Both under way: each has its row without an error.
    ASSERT_TRUE(journal->waitUntil(
        [&](const auto& entries) {
            return !rowsFor(entries, "down.bin").empty() && !rowsFor(entries, "up.bin").empty();
        },
        30s));
    stopHost();
    const auto rows = journal->rows();
    for (const auto& row : rows) {
        if (!row.starts_with("unsynced ")) continue;
        EXPECT_EQ(row.find('['), std::string::npos) << row;
    }
}

// A file moved into a new folder while the host was down: the folder waits for the first change
// run after the start, and the move waits with it; it goes up as the same item moved, never as
// a deletion and a new upload.
TEST_F(LocalChangeServiceTest, AFileMovedIntoANewFolderWhileTheHostWasDownStaysTheSameItem) {
    startHost();
    writeBytes(replica / "a.txt", "alpha");
    ASSERT_TRUE(serviceHolds({{"a.txt", sha1Text("alpha")}})) << explain();
    settle();
    const auto identifier = host().state().itemAtPath("a.txt")->identifier;
    const auto uploadsBefore = uploads();
    stopHost();
    fs::create_directory(replica / "New");
    fs::rename(replica / "a.txt", replica / "New" / "a.txt");

    startHost();
    EXPECT_TRUE(serviceHolds({{"New", "/"}, {"New/a.txt", sha1Text("alpha")}})) << explain();
    settle();
    ASSERT_TRUE(host().state().itemAtPath("New/a.txt"));
    EXPECT_EQ(host().state().itemAtPath("New/a.txt")->identifier, identifier);
    EXPECT_EQ(uploads(), uploadsBefore);
    EXPECT_TRUE(requestsTo("POST", "/item/delete").empty());
}

// A file renamed while the host was down, then written again before the rename reached the service:
// the comparison finds the rename, but the write holds the new name for its quiet period, and the
// watcher never saw the old name go. Both names are compared together once quiet: the rename and the
// edit go up, never the file as a new one beside the old.
TEST_F(LocalChangeServiceTest, AFileRenamedWhileTheHostWasDownAndEditedAsItStartsIsRenamedNotCopied) {
    startHost();
    writeBytes(replica / "a.txt", "alpha");
    ASSERT_TRUE(serviceHolds({{"a.txt", sha1Text("alpha")}})) << explain();
    settle();
    const auto identifier = host().state().itemAtPath("a.txt")->identifier;
    stopHost();
    fs::rename(replica / "a.txt", replica / "b.txt");

    // Signed out, the host's first comparison finds the rename but cannot send it; the next one,
    // once signed in, finds it again with the write below held.
    Injected<TokenManagerKey>()->revokeToken();
    HostSettings settings;
    settings.quietInterval = 3s;
    startHost(settings);
    const std::string domain = platform::foundation::kFileProviderErrorDomain;
    ASSERT_TRUE(eventually([&] { return host().driver().isPaused(domain, -1000); })) << explain();
    writeBytes(replica / "b.txt", "alpha, and more");
    // The write has no event of its own for the test to wait on: look until the host holds it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!host().sender()->holds("b.txt") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(host().sender()->holds("b.txt"));
    auto issued = fakeService().issueToken(email);
    Injected<TokenManagerKey>()->saveToken({issued["access_token"].get<std::string>(),
                                            issued["refresh_token"].get<std::string>(), std::nullopt});
    host().signalErrorResolved(domain, -1000);

    EXPECT_TRUE(serviceHolds({{"b.txt", sha1Text("alpha, and more")}})) << explain();
    settle();
    EXPECT_EQ(serviceTree(), (std::map<std::string, std::string>{{"b.txt", sha1Text("alpha, and more")}}));
    ASSERT_TRUE(host().state().itemAtPath("b.txt"));
    EXPECT_EQ(host().state().itemAtPath("b.txt")->identifier, identifier);
}

// A folder renamed and a file moved out of it while the host was down; the service refuses the
// file's move once, and the folder's rename goes up before the retry. The retry looks for the
// file's record where the rename put it: the file is moved on the service, never sent again beside
// the one left in the renamed folder. (Two sets of names: which call goes first follows the order
// the disk lists them in.)
TEST_F(LocalChangeServiceTest, AMoveRetriedAfterItsOldFolderWasRenamedIsStillAMove) {
    for (const auto& [holder, target] : {std::pair{"z", "a"}, std::pair{"a", "z"}}) {
        SCOPED_TRACE(std::string("folder in ") + holder + ", file moved to " + target);
        const std::string folder = std::string(holder) + "/F", renamed = std::string(holder) + "/G";
        const std::string file = std::string(target) + "/f.txt";
        startHost();
        fs::create_directories(replica / folder);
        fs::create_directories(replica / target);
        writeBytes(replica / folder / "f.txt", "eff");
        const std::map<std::string, std::string> before{
            {holder, "/"}, {target, "/"}, {folder, "/"}, {folder + "/f.txt", sha1Text("eff")}};
        ASSERT_TRUE(serviceHolds(before)) << explain();
        settle();
        const auto identifier = host().state().itemAtPath(folder + "/f.txt")->identifier;
        const auto uploadsBefore = uploads();
        stopHost();
        fs::rename(replica / folder, replica / renamed);
        fs::rename(replica / renamed / "f.txt", replica / file);
        fakeService().addFault({{"method", "POST"}, {"path", "/item/move$"}, {"status", 503}, {"times", 1}});

        startHost();
        const std::map<std::string, std::string> after{
            {holder, "/"}, {target, "/"}, {renamed, "/"}, {file, sha1Text("eff")}};
        EXPECT_TRUE(serviceHolds(after)) << explain();
        settle();
        EXPECT_EQ(serviceTree(), after);
        ASSERT_TRUE(host().state().itemAtPath(file));
        EXPECT_EQ(host().state().itemAtPath(file)->identifier, identifier);
        EXPECT_EQ(uploads(), uploadsBefore);
        // Emptied while the host runs: emptied while it is down, the folder would start afresh and
        // delete nothing.
        fakeService().clearFaults();
        fs::remove_all(replica / "a");
        fs::remove_all(replica / "z");
        ASSERT_TRUE(serviceHolds({})) << explain();
        stopHost();
    }
}

// A folder renamed here while a file in it moves into its subfolder; the service refuses the
// rename once. While it waits for its retry, a new file made in the subfolder is sent: its pass
// compares the folder's old place too, so the renamed folder is never taken for a new one (whose
// creation, and the old folder's removal with the moved file in it, would lose that file).
TEST_F(LocalChangeServiceTest, WhatIsMadeInAFolderWhoseRenameWaitsForARetryGoesIntoThatFolder) {
    HostSettings settings;
    settings.backoffBase = 5s;
    startHost(settings);
    fs::create_directories(replica / "F" / "S");
    writeBytes(replica / "F" / "x.txt", "ex");
    ASSERT_TRUE(serviceHolds({{"F", "/"}, {"F/S", "/"}, {"F/x.txt", sha1Text("ex")}})) << explain();
    settle();
    const auto folder = host().state().itemAtPath("F")->identifier;
    fakeService().addFault(
        {{"method", "PUT"}, {"path", "/item/" + folder + "$"}, {"status", 500}, {"times", 1}});
    fs::rename(replica / "F", replica / "G");
    fs::rename(replica / "G" / "x.txt", replica / "G" / "S" / "x.txt");
    ASSERT_TRUE(eventually([&] { return host().state().itemAtPath("G/S/x.txt").has_value(); })) << explain();
    ASSERT_EQ(host().state().itemAtPath("F")->identifier, folder) << "the rename was not refused";
    writeBytes(replica / "G" / "S" / "new.txt", "new");

    const std::map<std::string, std::string> expected{
        {"G", "/"}, {"G/S", "/"}, {"G/S/new.txt", sha1Text("new")}, {"G/S/x.txt", sha1Text("ex")}};
    EXPECT_TRUE(serviceHolds(expected)) << explain();
    settle();
    EXPECT_EQ(serviceTree(), expected);
    EXPECT_EQ(host().state().itemAtPath("G")->identifier, folder);
}

// A file removed here at the moment its folder is renamed: the removal waits for a change run,
// while the rename goes up at once and takes the file's record along; the removal is still found
// under the folder's new name, and the service never keeps the file the user removed.
TEST_F(LocalChangeServiceTest, AFileRemovedAsItsFolderIsRenamedHereIsRemovedOnTheService) {
    startHost();
    fs::create_directories(replica / "Before");
    writeBytes(replica / "Before" / "gone.txt", "gone");
    writeBytes(replica / "Before" / "kept.txt", "kept");
    ASSERT_TRUE(serviceHolds(
        {{"Before", "/"}, {"Before/gone.txt", sha1Text("gone")}, {"Before/kept.txt", sha1Text("kept")}}))
        << explain();
    settle();
    fs::remove(replica / "Before" / "gone.txt");
    fs::rename(replica / "Before", replica / "After");

    EXPECT_TRUE(serviceHolds({{"After", "/"}, {"After/kept.txt", sha1Text("kept")}})) << explain();
    settle();
    EXPECT_FALSE(host().state().itemAtPath("After/gone.txt"));
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

// One pass takes a folder moved here with a file removed from it, and, before it in the pass, a
// deletion it sets aside (a file whose folder was replaced here by another of its name: that
// folder's own look judges it). Setting that one aside moves the pass's other changes in memory; the
// move's old place must still read as what it was, or the removal in the moved folder is taken for
// one under a folder gone and left for good: the service would keep the file the user removed.
TEST_F(LocalChangeServiceTest, AFileRemovedFromAFolderMovedHereIsRemovedWhateverThePassSetsAsideBeforeIt) {
    startHost();
    fs::create_directories(replica / "a");
    fs::create_directories(replica / "m");
    writeBytes(replica / "a" / "x", "x");
    writeBytes(replica / "a" / "y", "y");
    writeBytes(replica / "m" / "f", "f");
    ASSERT_TRUE(serviceHolds(
        {{"a", "/"}, {"a/x", sha1Text("x")}, {"a/y", sha1Text("y")}, {"m", "/"}, {"m/f", sha1Text("f")}}))
        << explain();
    settle();
    // A pass is held on a creation while everything below is done: all of it is quiet when the next
    // pass begins, which compares it at once.
    const auto upload = fakeService().addFault(
        {{"method", "POST"}, {"path", "/item/-?[0-9]+/file$"}, {"device", "."}, {"holdMs", 3000}});
    writeBytes(replica / "slow.txt", "slow");
    ASSERT_TRUE(fakeService().holdsAnswer(upload));
    // m replaced by another folder m, which holds a folder f where the file f was (removed one by
    // one: no program opens m, which the host would list).
    fs::create_directories(folder.path() / "m2" / "f");
    fs::remove(replica / "m" / "f");
    fs::remove(replica / "m");
    fs::rename(folder.path() / "m2", replica / "m");
    fs::rename(replica / "a", replica / "b");
    fs::remove(replica / "b" / "x");

    EXPECT_TRUE(eventually(
        [&] {
            const auto tree = serviceTree();
            return tree.contains("b/y") && !tree.contains("b/x") && !tree.contains("a") &&
                   tree.contains("slow.txt");
        },
        30s))
        << explain();
    settle();
    const auto tree = serviceTree();
    EXPECT_FALSE(tree.contains("b/x")) << explain();
    EXPECT_EQ(tree.at("b/y"), sha1Text("y"));
    EXPECT_FALSE(host().state().itemAtPath("b/x"));
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

// A folder renamed or removed here while the service changed something beside it (a change run
// comes within the folder's quiet period): the service did not change the folder, so the host
// never makes it again; the user's change is what reaches the service.
TEST_F(LocalChangeServiceTest, AFolderRenamedOrRemovedHereIsNeverMadeAgainByAChangeRunBesideIt) {
    startHost();
    fs::create_directories(replica / "Renamed" / "inner");
    writeBytes(replica / "Renamed" / "a.txt", "a");
    fs::create_directories(replica / "Removed" / "one");
    fs::create_directories(replica / "Removed" / "two");
    ASSERT_TRUE(serviceHolds({{"Removed", "/"},
                              {"Removed/one", "/"},
                              {"Removed/two", "/"},
                              {"Renamed", "/"},
                              {"Renamed/a.txt", sha1Text("a")},
                              {"Renamed/inner", "/"}}))
        << explain();
    settle();
    const auto foldersBefore = requestsTo("POST", "/folder").size();
    fs::rename(replica / "Renamed", replica / "Now named");
    fs::remove_all(replica / "Removed");
    serviceUpload("beside.txt", rootId(), writeFile("beside", "beside"));
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);

    EXPECT_TRUE(serviceHolds({{"Now named", "/"},
                              {"Now named/a.txt", sha1Text("a")},
                              {"Now named/inner", "/"},
                              {"beside.txt", sha1Text("beside")}}))
        << explain();
    settle();
    EXPECT_FALSE(fs::exists(replica / "Renamed"));
    EXPECT_FALSE(fs::exists(replica / "Removed"));
    EXPECT_EQ(requestsTo("POST", "/folder").size(), foldersBefore);
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

// Both sides renamed the same folder: the local name wins, and there is one folder, not two.
TEST_F(LocalChangeServiceTest, AFolderRenamedOnBothSidesEndsAsOneFolderWithTheLocalName) {
    startHost();
    fs::create_directories(replica / "Draft");
    writeBytes(replica / "Draft" / "a.txt", "a");
    ASSERT_TRUE(serviceHolds({{"Draft", "/"}, {"Draft/a.txt", sha1Text("a")}})) << explain();
    settle();
    auto draft = serviceItem(std::stoll(host().state().itemAtPath("Draft")->identifier));
    draft.name = "Their name";
    NetworkManager::renameItem(draft);
    fs::rename(replica / "Draft", replica / "My name");
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);

    EXPECT_TRUE(serviceHolds({{"My name", "/"}, {"My name/a.txt", sha1Text("a")}})) << explain();
    settle();
    EXPECT_FALSE(fs::exists(replica / "Their name"));
    EXPECT_EQ(fileBytes(replica / "My name" / "a.txt"), "a");
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

TEST_F(LocalChangeServiceTest, AFileThatKeepsChangingIsSentWholeOnceItIsQuiet) {
    startHost();
    settle();
    const std::string chunk(4096, 'x');
    constexpr int kChunks = 40;
    {
        std::ofstream out(replica / "growing.log", std::ios::binary);
        for (int i = 0; i < kChunks; ++i) {
            out << chunk << std::flush;
            std::this_thread::sleep_for(20ms);  // a writer's pace, well inside the quiet period
        }
    }
    EXPECT_TRUE(serviceHolds({{"growing.log", sha1Text(std::string(chunk.size() * kChunks, 'x'))}}))
        << explain();
    settle();
    // Whatever went up was a whole number of chunks: never a copy torn inside a write.
    for (const auto& request : requestsTo("POST", "/file"))
        EXPECT_EQ(request.value("bodySize", 0) % 4096, 0) << request.dump();
}

TEST_F(LocalChangeServiceTest, TheHostsOwnDownloadsAreNeverSentBack) {
    auto docs = serviceFolder("Docs", rootId());
    serviceUpload("one.txt", std::to_string(docs.itemId), writeFile("one", "one"));
    serviceUpload("two.txt", rootId(), writeFile("two", "two"));
    fakeService().clearRequests();
    startHost();
    ASSERT_TRUE(eventually(
        [&] { return fs::exists(replica / "Docs" / "one.txt") && fs::exists(replica / "two.txt"); }));
    settle();
    EXPECT_GT(host().driver().statistics().localPasses, 1);
    EXPECT_EQ(uploads(), 0u);
    EXPECT_TRUE(requestsTo("POST", "/folder").empty());
    EXPECT_TRUE(requestsTo("PUT", "/item/").empty());
    EXPECT_TRUE(requestsTo("POST", "/item/delete").empty());
}

// A download pass records the files it placed in batches, and local passes run while it waits: a
// file the service's newer version replaced, whose record still names the old copy, must not be
// taken for a local edit. With one watch only, "Docs" is compared by every pass, as a folder past
// the watch limit is. The newer version carries an old date, as most files do: a recent one would
// hold the file back as still being written, and hide the fault.
TEST_F(LocalChangeServiceTest, AFileReplacedByADownloadIsNotSentBackByALocalPassDuringTheDownloads) {
    auto docs = serviceFolder("Docs", rootId());
    const auto docsId = std::to_string(docs.itemId);
    serviceUpload("edited there.txt", docsId, writeFile("v1", "version one"));
    startHost({.watchLimit = 1});
    ASSERT_TRUE(eventually([&] { return fs::exists(replica / "Docs" / "edited there.txt"); }));
    settle();
    // The newer version comes down beside a file whose download is held, so the pass lasts.
    serviceUpload("edited there.txt", docsId, writeFile("v2", "version two"),
                  platform::foundation::dateFromUnixSeconds(1'700'000'000));
    auto held = serviceUpload("held.bin", rootId(), writeFile("held", "held"));
    fakeService().addFault({{"method", "GET"},
                            {"path", ".*/item/" + std::to_string(held.itemId) + "$"},
                            {"delayMs", 6000},
                            {"times", 1}});
    fakeService().clearRequests();
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    ASSERT_TRUE(
        eventually([&] { return fileBytes(replica / "Docs" / "edited there.txt") == "version two"; }));
    // A local change makes a pass come due while the held download still runs.
    writeBytes(replica / "mine.txt", "mine");

    EXPECT_TRUE(serviceHolds({{"Docs", "/"},
                              {"Docs/edited there.txt", sha1Text("version two")},
                              {"held.bin", sha1Text("held")},
                              {"mine.txt", sha1Text("mine")}}))
        << explain();
    settle();
    EXPECT_EQ(uploads(), 1u) << "only the local file goes up";
    EXPECT_EQ(host().sender()->statistics().modifications, 0) << "the downloaded file was sent back";
    EXPECT_EQ(fileBytes(replica / "held.bin"), "held");
}

// A file renamed on disk while its newer version is on its way: the version must arrive under the
// new name. Placed where the record named the file when the fetch was issued, it would leave a
// second copy at the old name, which the next pass sends to the service as a new file.
TEST_F(LocalChangeServiceTest, ANewerVersionOfAFileRenamedWhileItCameArrivesUnderTheNewName) {
    auto docs = serviceFolder("Docs", rootId());
    const auto docsId = std::to_string(docs.itemId);
    const auto notes = serviceUpload("notes.txt", docsId, writeFile("v1", "version one"));
    const auto notesId = std::to_string(notes.itemId);
    startHost();
    ASSERT_TRUE(eventually([&] { return fileBytes(replica / "Docs" / "notes.txt") == "version one"; }));
    settle();
    // The newer version's download is held long enough for the rename to be sent meanwhile.
    serviceUpload("notes.txt", docsId, writeFile("v2", "version two"),
                  platform::foundation::dateFromUnixSeconds(1'700'000'000));
    fakeService().addFault(
        {{"method", "GET"}, {"path", ".*/item/" + notesId + "$"}, {"delayMs", 5000}, {"times", 1}});
    fakeService().clearRequests();
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    ASSERT_TRUE(eventually([&] { return !requestsTo("GET", "/item/" + notesId).empty(); }));
    fs::rename(replica / "Docs" / "notes.txt", replica / "Docs" / "renamed.txt");

    EXPECT_TRUE(serviceHolds({{"Docs", "/"}, {"Docs/renamed.txt", sha1Text("version two")}})) << explain();
    settle();
    EXPECT_EQ(fileBytes(replica / "Docs" / "renamed.txt"), "version two");
    EXPECT_FALSE(fs::exists(replica / "Docs" / "notes.txt"));
    EXPECT_EQ(uploads(), 0u);
}

// Another device's edit comes down while the user renames the folder it is in: the download's
// answer finds no folder at the old place. It comes down to the folder's new place once the rename
// is sent, rather than being dropped, which left the old contents on disk for good.
TEST_F(LocalChangeServiceTest, AnEditComingDownAsItsFolderIsRenamedHereReachesTheFolderAtItsNewName) {
    // The rename is sent only after the download's answer has come.
    startHost({.quietInterval = 3s});
    fs::create_directories(replica / "Docs");
    writeBytes(replica / "Docs" / "a.txt", "first");
    ASSERT_TRUE(serviceHolds({{"Docs", "/"}, {"Docs/a.txt", sha1Text("first")}})) << explain();
    settle();
    const auto file = host().state().itemAtPath("Docs/a.txt")->identifier;
    const auto folder = host().state().itemAtPath("Docs")->identifier;
    const auto download =
        fakeService().addFault({{"method", "GET"}, {"path", ".*/item/" + file + "$"}, {"holdMs", 1500}});
    serviceUpload("a.txt", folder, writeFile("theirs", "their edit"),
                  platform::foundation::dateFromUnixSeconds(1'700'000'000));
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    ASSERT_TRUE(fakeService().holdsAnswer(download));
    fs::rename(replica / "Docs", replica / "Papers");

    EXPECT_TRUE(serviceHolds({{"Papers", "/"}, {"Papers/a.txt", sha1Text("their edit")}})) << explain();
    EXPECT_TRUE(eventually([&] { return fileBytes(replica / "Papers" / "a.txt") == "their edit"; }))
        << explain();
    settle();
    EXPECT_EQ(fileBytes(replica / "Papers" / "a.txt"), "their edit");
    EXPECT_FALSE(fs::exists(replica / "Docs"));
}

// A change run's listing of the root is read by the service before a rename made here, and
// reaches the host after the rename's answer: the file must keep its new name on disk. Taken at
// its word, the listing's old name came back through the extension's cache and the host renamed
// the file back, leaving the disk and the service apart for good.
TEST_F(LocalChangeServiceTest, AListingReadBeforeALocalRenameDoesNotRenameTheFileBack) {
    serviceUpload("notes.txt", rootId(), writeFile("n", "notes"));
    startHost({.quietInterval = 100ms});
    ASSERT_TRUE(eventually([&] { return fs::exists(replica / "notes.txt"); }));
    settle();
    const auto listing = fakeService().addFault(
        {{"method", "GET"}, {"path", ".*/item/" + rootId() + "/children"}, {"holdMs", 3000}});
    serviceUpload("other.txt", rootId(), writeFile("o", "other"));
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    ASSERT_TRUE(fakeService().holdsAnswer(listing));
    fs::rename(replica / "notes.txt", replica / "renamed.txt");

    EXPECT_TRUE(serviceHolds({{"other.txt", sha1Text("other")}, {"renamed.txt", sha1Text("notes")}}))
        << explain();
    // The change run ends once the held listing reached the host.
    settle();
    EXPECT_TRUE(fs::exists(replica / "renamed.txt")) << explain();
    EXPECT_FALSE(fs::exists(replica / "notes.txt"));
    EXPECT_EQ(fileBytes(replica / "other.txt"), "other");
}

// A small machine's watch limit: past it the host says so once and compares the folders it cannot
// watch on a timer, so what changes there still reaches the service although no event reports it.
TEST_F(LocalChangeServiceTest,
       PastTheWatchLimitChangesInUnwatchedFoldersStillReachTheServiceAndItIsLoggedOnce) {
    fs::create_directories(replica / "Photos" / "2024");
    writeBytes(replica / "Photos" / "2024" / "old.jpg", "old");
    writeBytes(replica / "Photos" / "2024" / "gone.jpg", "gone");
    std::mutex mutex;
    std::vector<std::string> limitLines;
    // One watch: the root's. "Photos" and everything below it are past the limit.
    startHost({.watchLimit = 1, .rescanInterval = 300ms, .log = [&](const std::string& line) {
                   if (line.find("watch limit") == std::string::npos) return;
                   std::lock_guard lock(mutex);
                   limitLines.push_back(line);
               }});
    std::map<std::string, std::string> expected{{"Photos", "/"},
                                                {"Photos/2024", "/"},
                                                {"Photos/2024/old.jpg", sha1Text("old")},
                                                {"Photos/2024/gone.jpg", sha1Text("gone")}};
    ASSERT_TRUE(serviceHolds(expected)) << explain();
    settle();

    // Nothing watches these folders: only the periodic rescans can find the changes.
    writeBytes(replica / "Photos" / "2024" / "new.jpg", "new");
    fs::remove(replica / "Photos" / "2024" / "gone.jpg");
    fs::create_directories(replica / "Photos" / "Trip");
    writeBytes(replica / "Photos" / "Trip" / "beach.jpg", "beach");
    expected.erase("Photos/2024/gone.jpg");
    expected["Photos/2024/new.jpg"] = sha1Text("new");
    expected["Photos/Trip"] = "/";
    expected["Photos/Trip/beach.jpg"] = sha1Text("beach");
    EXPECT_TRUE(serviceHolds(expected)) << explain();

    // A new folder in the watched root cannot be watched either; it is rescanned as well, and
    // reaching the limit again is not logged again.
    fs::create_directories(replica / "Music");
    writeBytes(replica / "Music" / "song.mp3", "la la");
    expected["Music"] = "/";
    expected["Music/song.mp3"] = sha1Text("la la");
    EXPECT_TRUE(serviceHolds(expected)) << explain();
    settle();
    EXPECT_TRUE(host().state().checkInvariants().empty());
    std::lock_guard lock(mutex);
    EXPECT_EQ(limitLines.size(), 1u);
}

TEST_F(LocalChangeServiceTest, ARefusedUploadIsPendingWithItsErrorUntilTheServiceTakesIt) {
    startHost();
    settle();
    fakeService().addFault({{"method", "POST"}, {"path", "/file$"}, {"status", 507}, {"times", -1}});
    writeBytes(replica / "big report.pdf", "contents the service has no room for");
    ASSERT_TRUE(eventually([&] {
        auto pending = host().state().pendingItems();
        return pending.size() == 1 && !pending[0].lastError.empty();
    })) << explain();
    EXPECT_EQ(host().state().pendingItems()[0].name, "big report.pdf");
    // The pending enumerator lists it as an upload with its error.
    auto items = pendingList();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].filename, "big report.pdf");
    EXPECT_EQ(items[0].isUploading, std::optional<bool>(true));
    ASSERT_TRUE(items[0].uploadingError && *items[0].uploadingError);
    // With the file's size and modification date, as the transfer list shows them.
    struct stat status {};
    ASSERT_EQ(::stat((replica / "big report.pdf").c_str(), &status), 0);
    EXPECT_EQ(items[0].documentSize, std::optional<std::optional<std::int64_t>>(status.st_size));
    EXPECT_EQ(items[0].contentModificationDate,
              std::optional<std::optional<platform::foundation::Date>>(
                  platform::foundation::Date(platform::foundation::Seconds(
                      static_cast<double>(status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec) /
                      1e9))));

    fakeService().clearFaults();
    EXPECT_TRUE(serviceHolds({{"big report.pdf", sha1Text("contents the service has no room for")}}))
        << explain();
    EXPECT_TRUE(eventually([&] { return host().state().pendingItems().empty(); })) << explain();
}

// A new file whose creation keeps failing, while the service comes to hold a file of that name in
// its folder: another device's, or that very creation, taken by the service though its answer was
// lost to a time-out. The service's file takes the failed creation's place and is compared with
// the local one: equal bytes are one item, recorded (so the next edit is sent as such), other bytes
// are both kept. Nothing is left for a listing of the working set to place, so none follows.
struct FailedCreation {
    const char* name;
    bool timedOut;       // the service takes each upload and its answer never comes; else it refuses them
    const char* theirs;  // another device's file of the same name; none: nobody else's
    // What both sides end with: name -> bytes ("conflicted copy": the local file's, beside).
    std::map<std::string, std::string> files;
    std::size_t acceptedUploads;  // refused: the uploads the service took, theirs too
};

class FailedCreationTest : public LocalChangeServiceTest,
                           public ::testing::WithParamInterface<FailedCreation> {};

TEST_P(FailedCreationTest, TheServicesFileOfThatNameTakesItsPlaceAndIsComparedWithIt) {
    const auto& param = GetParam();
    if (param.timedOut) {
        // A transfer that moves no byte for a second (once its earlier speed has worn off) is
        // given up.
        HTTPSessions::Options options;
        options.transferTimeout = 1;
        ServiceRegistry::shared().install<HTTPSessionsKey>(std::make_shared<HTTPSessions>(options));
    }
    // Shared with the host, which logs until it is stopped after the test's own variables are gone.
    struct Unplaced {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    auto unplaced = std::make_shared<Unplaced>();
    // Retries far enough apart that the other device's file lands while the host waits for one.
    startHost({.backoffBase = 200ms, .log = [unplaced](const std::string& line) {
                   if (line.find("cannot place") == std::string::npos) return;
                   std::lock_guard lock(unplaced->mutex);
                   unplaced->lines.push_back(line);
               }});
    settle();
    // Only the sync client's uploads; another device's go through.
    nlohmann::json fault{
        {"method", "POST"}, {"path", "/item/-?[0-9]+/file$"}, {"device", "."}, {"times", -1}};
    if (param.timedOut)
        fault["holdMs"] = 20000;  // well past the time-out
    else
        fault["status"] = 500;
    fakeService().addFault(fault);
    writeBytes(replica / "report.txt", "quarterly report");
    // A few refusals; or the one creation, whose answer the host gives up on later.
    ASSERT_TRUE(eventually([&] {
        return param.timedOut ? !running->recorder->createdPlain().empty() : uploads() >= 3;
    })) << explain();
    if (param.theirs) {
        fakeService().uploadFile("report.txt", param.theirs, email);
        host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
        // The change run meets it first. (A creation sent again that finds it on the service, in
        // the moment between its folder's listing and the creation, is a creation of the same
        // name by two devices at once: the extension takes the service's file if its bytes are
        // the same, and keeps both otherwise.)
        ASSERT_TRUE(eventually([&] {
            auto record = host().state().itemAtPath("report.txt");
            return record && !fp::isTemplateIdentifier(record->identifier);
        })) << explain();
        fakeService().clearFaults();
    }

    // The host names the conflicted copy as it downloads the service's file ("report (conflicted
    // copy).txt").
    auto named = [](std::map<std::string, std::string> tree) {
        std::map<std::string, std::string> out;
        for (auto& [name, value] : tree)
            out[name != "report.txt" && name.find("conflict") != std::string::npos ? "conflicted copy"
                                                                                   : name] = std::move(value);
        return out;
    };
    std::map<std::string, std::string> expected;
    for (const auto& [name, bytes] : param.files) expected[name] = sha1Text(bytes);
    EXPECT_TRUE(eventually([&] { return named(serviceTree()) == expected; })) << explain();
    settle();
    EXPECT_EQ(named(serviceTree()), expected);
    if (param.timedOut) {
        EXPECT_EQ(running->recorder->createdPlain(), std::vector<std::string>{"report.txt"}) << "sent once";
    } else {
        std::size_t accepted = 0;
        for (const auto& request : requestsTo("POST", "/file")) accepted += request.value("status", 0) < 300;
        EXPECT_EQ(accepted, param.acceptedUploads);
    }
    std::map<std::string, std::string> onDisk;
    for (const auto& entry : fs::directory_iterator(replica))
        onDisk[entry.path().filename().string()] = fileBytes(entry.path());
    EXPECT_EQ(named(onDisk), param.files);
    // Each recorded as the service's item.
    std::map<std::string, std::string> serviceIds;
    for (const auto& item : serviceChildren(rootId())) serviceIds[item.name] = std::to_string(item.itemId);
    for (const auto& [name, bytes] : onDisk) {
        auto record = host().state().itemAtPath(name);
        ASSERT_TRUE(record) << name << "\n" << explain();
        EXPECT_EQ(record->identifier, serviceIds[name]) << name;
    }
    EXPECT_TRUE(host().state().pendingItems().empty()) << explain();
    EXPECT_TRUE(host().state().creationsUnderWay().empty());
    EXPECT_TRUE(host().state().checkInvariants().empty());

    // No listing of the working set is due: a change run ends it all.
    const auto listings = host().driver().statistics().fullListings;
    const auto runs = host().driver().statistics().changeRuns;
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    ASSERT_TRUE(eventually([&] { return host().driver().statistics().changeRuns > runs; }));
    settle();
    EXPECT_EQ(host().driver().statistics().fullListings, listings);
    {
        std::lock_guard lock(unplaced->mutex);
        EXPECT_EQ(unplaced->lines, std::vector<std::string>{});
    }

    // The next edit goes up as a change of that item.
    fakeService().clearFaults();
    writeBytes(replica / "report.txt", "quarterly report, edited");
    expected["report.txt"] = sha1Text("quarterly report, edited");
    EXPECT_TRUE(eventually([&] { return named(serviceTree()) == expected; })) << explain();
    EXPECT_EQ(host().state().itemAtPath("report.txt")->identifier, serviceIds["report.txt"]);
}

INSTANTIATE_TEST_SUITE_P(
    , FailedCreationTest,
    ::testing::Values(
        FailedCreation{"RefusedThenTheSameFileFromAnotherDevice",
                       false,
                       "quarterly report",
                       {{"report.txt", "quarterly report"}},
                       1},
        FailedCreation{"RefusedThenAnotherFileFromAnotherDevice",
                       false,
                       "their report",
                       {{"report.txt", "their report"}, {"conflicted copy", "quarterly report"}},
                       2},
        FailedCreation{"TakenButItsAnswerTimedOut", true, nullptr, {{"report.txt", "quarterly report"}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// New files the service keeps refusing (over quota): as the host cannot tell a refusal from an
// answer lost after the service took the file, each retry first looks whether the service holds
// it. One listing of the folder serves all of its files of that retry, and nothing is asked while
// they wait out their backoff, however often the folder is looked at meanwhile.
TEST_F(LocalChangeServiceTest, CreationsThatKeepFailingListTheirFolderOncePerRetryAndNeverWhileWaiting) {
    // Past the watch limit, the folder is compared every 50 ms: a pass over the waiting creations.
    const HostSettings settings{.watchLimit = 1, .rescanInterval = 50ms, .backoffBase = 1000ms};
    startHost(settings);
    fs::create_directories(replica / "Reports");
    ASSERT_TRUE(serviceHolds({{"Reports", "/"}})) << explain();
    settle();
    const auto folder = host().state().itemAtPath("Reports")->identifier;
    // Written while the host is down, the files are all found by the start's pass, so their
    // attempts keep in step however loaded the machine is.
    stopHost();
    constexpr std::size_t kFiles = 4;
    std::map<std::string, std::string> expected{{"Reports", "/"}};
    for (std::size_t i = 0; i < kFiles; ++i) {
        const std::string name = "report " + std::to_string(i) + ".txt";
        writeBytes(replica / "Reports" / name, name);
        expected["Reports/" + name] = sha1Text(name);
    }
    fakeService().addFault(
        {{"method", "POST"}, {"path", "/file$"}, {"device", "."}, {"status", 507}, {"times", -1}});
    fakeService().clearRequests();
    startHost(settings);
    // The first attempts and two retries of each.
    ASSERT_TRUE(eventually([&] { return uploads() >= 3 * kFiles; })) << explain();
    const auto attempts = uploads();
    const auto listings = requestsTo("GET", "/item/" + folder + "/children").size();
    EXPECT_GE(listings, 1u) << "a retry looks for what the service may hold";
    EXPECT_LE(listings, attempts / kFiles) << attempts << " attempts";

    fakeService().clearFaults();
    EXPECT_TRUE(serviceHolds(expected)) << explain();
    settle();
    EXPECT_EQ(serviceTree(), expected);
    EXPECT_TRUE(host().state().pendingItems().empty()) << explain();
}

TEST_F(LocalChangeServiceTest, AFileBeingSentIsPendingAsAnUploadUntilTheServiceHasIt) {
    startHost();
    settle();
    // The service takes its time with the upload, while the pending list is read.
    fakeService().addFault({{"method", "POST"}, {"path", "/file$"}, {"delayMs", 8000}, {"times", 1}});
    writeBytes(replica / "slow.txt", "slow contents");
    ASSERT_TRUE(eventually([&] { return !host().sender()->itemsInFlight().empty(); })) << explain();
    auto items = pendingList();
    ASSERT_EQ(items.size(), 1u) << explain();
    EXPECT_EQ(items[0].filename, "slow.txt");
    EXPECT_EQ(items[0].isUploading, std::optional<bool>(true));
    EXPECT_EQ(items[0].uploadingError, std::optional<fp::ErrorPtr>(nullptr));

    EXPECT_TRUE(serviceHolds({{"slow.txt", sha1Text("slow contents")}})) << explain();
    settle();
    EXPECT_TRUE(pendingList().empty()) << explain();
}

TEST_F(LocalChangeServiceTest, ChangesRefusedForTheTokenAreSentOnceWhenItIsGoodAgain) {
    startHost();
    writeBytes(replica / "draft.txt", "draft 0");
    ASSERT_TRUE(serviceHolds({{"draft.txt", sha1Text("draft 0")}})) << explain();
    settle();
    const std::string domain = platform::foundation::kFileProviderErrorDomain;
    struct Case {
        const char* name;
        nlohmann::json fault;
    };
    const Case cases[] = {
        {"refused until the user signs in again",
         {{"method", "POST"}, {"path", "/file$"}, {"status", 403}, {"times", -1}}},
        {"the refreshed token refused as well",
         {{"method", "POST"},
          {"path", "/file$"},
          {"status", 401},
          {"headers", {{"WWW-Authenticate", "Bearer error=\"invalid_token\""}}},
          {"times", -1}}},
    };
    std::map<std::string, std::string> expected;
    int round = 0;
    for (const auto& c : cases) {
        ++round;
        fakeService().addFault(c.fault);
        const std::string edit = "draft " + std::to_string(round) + ", longer than before";
        const std::string created = "new " + std::to_string(round) + ".txt";
        writeBytes(replica / "draft.txt", edit);
        writeBytes(replica / created, created);
        // The refusal reached the host: the domain paused, or the items wait with their error.
        ASSERT_TRUE(eventually([&] {
            return host().driver().isPaused(domain, -1000) || host().state().pendingItems().size() == 2;
        })) << c.name
            << "\n"
            << explain();
        fakeService().clearRequests();
        fakeService().clearFaults();
        // The user signs in again (a refused refresh signs the extension out), and the sign-in
        // says so (nothing to lift when the domain was not paused).
        auto issued = fakeService().issueToken(email);
        Injected<TokenManagerKey>()->saveToken({issued["access_token"].get<std::string>(),
                                                issued["refresh_token"].get<std::string>(), std::nullopt});
        host().signalErrorResolved(domain, -1000);
        expected["draft.txt"] = sha1Text(edit);
        expected[created] = sha1Text(created);
        EXPECT_TRUE(serviceHolds(expected)) << c.name << "\n" << explain();
        settle();
        // Each change went up once: neither dropped nor sent twice.
        std::size_t accepted = 0;
        for (const auto& request : requestsTo("POST", "/file")) accepted += request.value("status", 0) < 300;
        EXPECT_EQ(accepted, 2u) << c.name;
        EXPECT_TRUE(host().state().pendingItems().empty()) << c.name << "\n" << explain();
    }
}

TEST_F(LocalChangeServiceTest, MovesOutOfAndIntoTheFolderAreDeletionsAndCreations) {
    const fs::path outside = folder.path() / "elsewhere";
    fs::create_directories(outside / "Incoming" / "inner");
    writeBytes(outside / "Incoming" / "inner" / "deep.txt", "deep");
    startHost();
    writeBytes(replica / "leaving.txt", "bye");
    ASSERT_TRUE(serviceHolds({{"leaving.txt", sha1Text("bye")}})) << explain();
    settle();

    fs::rename(replica / "leaving.txt", outside / "leaving.txt");
    fs::rename(outside / "Incoming", replica / "Incoming");
    EXPECT_TRUE(serviceHolds(
        {{"Incoming", "/"}, {"Incoming/inner", "/"}, {"Incoming/inner/deep.txt", sha1Text("deep")}}))
        << explain();
    settle();
    EXPECT_EQ(fileBytes(outside / "leaving.txt"), "bye");
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

TEST_F(LocalChangeServiceTest, ATemporaryNameStaysLocalUntilTheFileIsRenamedToAnAllowedOne) {
    startHost();
    settle();
    writeBytes(replica / "~$budget.xlsx", "numbers");
    ASSERT_TRUE(eventually([&] {
        auto pending = host().state().pendingItems();
        return pending.size() == 1 && pending[0].excluded;
    })) << explain();
    EXPECT_TRUE(serviceTree().empty());

    fs::rename(replica / "~$budget.xlsx", replica / "budget.xlsx");
    EXPECT_TRUE(serviceHolds({{"budget.xlsx", sha1Text("numbers")}})) << explain();
    EXPECT_TRUE(eventually([&] { return host().state().pendingItems().empty(); })) << explain();
}

TEST_F(LocalChangeServiceTest, ANameTakenMeanwhileOnTheServiceEndsWithBothFilesKept) {
    startHost();
    settle();
    // The service gains a file the host has not heard of; the user makes one of the same name.
    serviceUpload("plan.txt", rootId(), writeFile("theirs", "their plan"),
                  platform::foundation::now() - std::chrono::hours(1));
    writeBytes(replica / "plan.txt", "my plan, longer");
    ASSERT_TRUE(eventually([&] {
        std::multiset<std::string> digests;
        for (const auto& [path, digest] : serviceTree()) digests.insert(digest);
        return digests == std::multiset<std::string>{sha1Text("their plan"), sha1Text("my plan, longer")};
    })) << explain();
    settle();
    host().signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
    EXPECT_TRUE(eventually([&] {
        std::multiset<std::string> contents;
        for (const auto& entry : fs::directory_iterator(replica)) contents.insert(fileBytes(entry.path()));
        return contents == std::multiset<std::string>{"their plan", "my plan, longer"};
    })) << explain();
    EXPECT_EQ(serviceTree().size(), 2u) << explain();
}

TEST_F(LocalChangeServiceTest, AnImportedFolderIsCopiedInSafelyAndWhatTheServiceHoldsIsAdoptedNotSentTwice) {
    startHost();
    settle();
    // An earlier sync of part of the folder is still on the service; the host has not heard of it.
    const auto date = platform::foundation::dateFromUnixSeconds(1'700'000'000);
    const auto old = serviceFolder("Old", rootId());
    serviceUpload("same.txt", std::to_string(old.itemId), writeFile("same", "kept"), date);
    const fs::path source = folder.path() / "Lumora-old (1)";
    fs::create_directories(source / "Old" / "sub");
    writeBytes(source / "Old" / "same.txt", "kept");
    fs::last_write_time(
        source / "Old" / "same.txt",
        fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000))));
    writeBytes(source / "Old" / "new.txt", "fresh");
    writeBytes(source / "Old" / "sub" / "deep.txt", "deep");
    writeBytes(source / "bad\x01name.txt", "control character");
    fs::create_directories(folder.path() / "elsewhere");
    writeBytes(folder.path() / "elsewhere" / "secret.txt", "not to be imported");
    fs::create_symlink(folder.path() / "elsewhere" / "secret.txt", source / "Old" / "link.txt");
    fs::create_directory_symlink(folder.path() / "elsewhere", source / "Old" / "linked folder");
    ASSERT_EQ(::mkfifo((source / "Old" / "pipe").c_str(), 0600), 0);
    const auto uploadsBefore = uploads();

    host().importFolder(source);
    ASSERT_TRUE(eventually([&] { return running->recorder->importsFinished.load() == 1; })) << explain();
    EXPECT_EQ(serviceTree(), (std::map<std::string, std::string>{{"Old", "/"},
                                                                 {"Old/new.txt", sha1Text("fresh")},
                                                                 {"Old/same.txt", sha1Text("kept")},
                                                                 {"Old/sub", "/"},
                                                                 {"Old/sub/deep.txt", sha1Text("deep")}}))
        << explain();
    // The two new files went up; the folder and the file the service held were adopted.
    EXPECT_EQ(uploads(), uploadsBefore + 2);
    const auto mayExist = running->recorder->createdMayExist();
    EXPECT_EQ(std::set<std::string>(mayExist.begin(), mayExist.end()),
              (std::set<std::string>{"Old", "same.txt", "new.txt", "sub", "deep.txt"}));
    EXPECT_TRUE(running->recorder->createdPlain().empty());
    // Links, the pipe and the unusable name stayed out; the source is left as it was.
    EXPECT_FALSE(fs::exists(fs::symlink_status(replica / "Old" / "link.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(replica / "Old" / "linked folder")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(replica / "Old" / "pipe")));
    EXPECT_FALSE(fs::exists(replica / "bad\x01name.txt"));
    EXPECT_EQ(fileBytes(source / "Old" / "new.txt"), "fresh");
    EXPECT_TRUE(fs::is_symlink(source / "Old" / "link.txt"));
    settle();
    EXPECT_TRUE(host().state().pendingItems().empty()) << explain();
    EXPECT_TRUE(host().state().checkInvariants().empty());

    // Importing the same folder again changes nothing: equal files are kept once.
    host().importFolder(source);
    ASSERT_TRUE(eventually([&] { return running->recorder->importsFinished.load() == 2; })) << explain();
    EXPECT_EQ(serviceTree().size(), 5u) << explain();
    EXPECT_EQ(uploads(), uploadsBefore + 2);
}

TEST_F(LocalChangeServiceTest, AnImportCutShortByAStopIsTakenUpAgainAtTheNextStartWithNothingSentTwice) {
    const fs::path source = folder.path() / "old sync";
    fs::create_directories(source / "Old");
    writeBytes(source / "Old" / "a.txt", "alpha");
    writeBytes(source / "Old" / "b.txt", "beta");
    const auto date = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
    fs::last_write_time(source / "Old" / "a.txt", fs::file_time_type::clock::from_sys(date));
    // What a host stopped in the middle of the copy leaves: the import recorded as under way, and
    // part of the folder in the replica, not sent.
    startHost();
    settle();
    const std::string path = source.string();
    fp::HostStateDatabase::Bytes bytes;
    for (char c : path) bytes.push_back(static_cast<std::byte>(c));
    host().state().write([&](fp::HostStateDatabase::Transaction& t) {
        t.setAnchor(fp::HostStateDatabase::kImportSourceKey, bytes);
    });
    stopHost();
    // The service already holds a copy of a.txt from an earlier sync.
    const auto old = serviceFolder("Old", rootId());
    serviceUpload("a.txt", std::to_string(old.itemId), writeFile("a", "alpha"),
                  platform::foundation::dateFromUnixSeconds(1'700'000'000));
    fs::create_directories(replica / "Old");
    fs::copy_file(source / "Old" / "a.txt", replica / "Old" / "a.txt");
    fs::last_write_time(replica / "Old" / "a.txt", fs::file_time_type::clock::from_sys(date));
    const auto uploadsBefore = uploads();
    // The first change run is slow to come, as on a loaded machine: the copy ends and a pass finds
    // it ended before the service has been read. The items it may hold already wait for that, and
    // the import is not over meanwhile; what the service holds is taken as the extension hears it
    // is, while the host sends nothing more.
    fakeService().addFault(
        {{"method", "GET"}, {"path", "/account/modification"}, {"delayMs", 3000}, {"times", 1}});
    std::map<std::string, std::string> heldWhenFinished;
    startHost({.importFinishing = [&] { heldWhenFinished = serviceTree(); }});
    ASSERT_TRUE(eventually([&] { return running->recorder->importsFinished.load() == 1; })) << explain();
    const std::map<std::string, std::string> expected{
        {"Old", "/"}, {"Old/a.txt", sha1Text("alpha")}, {"Old/b.txt", sha1Text("beta")}};
    EXPECT_EQ(heldWhenFinished, expected) << "the import was said to be finished with items unsent";
    EXPECT_EQ(serviceTree(), expected) << explain();
    EXPECT_EQ(uploads(), uploadsBefore + 1);
    EXPECT_TRUE(running->recorder->createdPlain().empty());
    EXPECT_FALSE(host().state().anchor(fp::HostStateDatabase::kImportSourceKey).has_value());
    EXPECT_EQ(fileBytes(replica / "Old" / "b.txt"), "beta");
    EXPECT_EQ(std::distance(fs::directory_iterator(replica / "Old"), fs::directory_iterator()), 2);
}

TEST_F(LocalChangeServiceTest, AFolderThatCannotBeImportedIsRefusedBeforeAnythingIsCopied) {
    startHost();
    settle();
    fs::create_directories(replica / "inside");
    fs::create_directories(folder.path() / "real");
    fs::create_directory_symlink(folder.path() / "real", folder.path() / "link");
    writeBytes(folder.path() / "file.txt", "a file");
    const struct {
        const char* name;
        fs::path source;
    } cases[] = {
        {"relative", "real"},
        {"missing", folder.path() / "missing"},
        {"a file", folder.path() / "file.txt"},
        {"a link", folder.path() / "link"},
        {"the replica", replica},
        {"inside the replica", replica / "inside"},
        {"holding the replica", folder.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(host().importFolder(c.source), platform::foundation::Error);
    }
    EXPECT_TRUE(serviceHolds({{"inside", "/"}})) << explain();
    settle();
    EXPECT_EQ(running->recorder->importsFinished.load(), 0);
    EXPECT_EQ(serviceTree(), (std::map<std::string, std::string>{{"inside", "/"}})) << explain();
}

TEST_F(LocalChangeServiceTest, OpeningAFolderBringsWhatTheServiceGainedInItOncePerIntervalAndScansNever) {
    const auto shared = serviceFolder("Shared", rootId());
    startHost();
    ASSERT_TRUE(eventually([&] { return host().state().itemAtPath("Shared").has_value(); })) << explain();
    settle();
    // The service gains a file the host hears nothing of: no change run, no polling here.
    serviceUpload("news.txt", std::to_string(shared.itemId), writeFile("news", "hello"));
    const auto runs = host().driver().statistics().changeRuns;

    auto openAsUser = [](const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
    };
    openAsUser(replica / "Shared");
    EXPECT_TRUE(eventually([&] { return fileBytes(replica / "Shared" / "news.txt") == "hello"; }))
        << explain();
    EXPECT_EQ(host().driver().statistics().changeRuns, runs);

    // The host's own scans (a local change makes a pass) and a second opening within the interval
    // ask nothing more; the root, opened last, is asked for, so every opening before it was seen.
    writeBytes(replica / "Shared" / "mine.txt", "mine");
    ASSERT_TRUE(serviceHolds(
        {{"Shared", "/"}, {"Shared/news.txt", sha1Text("hello")}, {"Shared/mine.txt", sha1Text("mine")}}))
        << explain();
    openAsUser(replica / "Shared");
    openAsUser(replica);
    ASSERT_TRUE(host().openedFolders()->waitForAnswered(2, 60s));
    EXPECT_EQ(host().openedFolders()->requests(), 2);
    EXPECT_EQ(running->recorder->enumeratedFolders(),
              (std::vector<std::string>{shared.itemIdentifier(), fp::kRootContainerItemIdentifier}));
}

// A kill between the service taking a file and the host recording it leaves the extension knowing
// the item and the host not: the next start finds the file as new, and the extension refuses a
// second creation of an item it holds (a name collision). Equal contents are that very file,
// adopted; different ones are both kept. Nothing is sent twice.
TEST_F(LocalChangeServiceTest, AFileTheServiceTookButTheHostNeverRecordedIsAdoptedOrKeptBesideNotSentTwice) {
    startHost();
    writeBytes(replica / "same.txt", "sent before the kill");
    writeBytes(replica / "changed.txt", "sent before the kill too");
    ASSERT_TRUE(serviceHolds({{"same.txt", sha1Text("sent before the kill")},
                              {"changed.txt", sha1Text("sent before the kill too")}}))
        << explain();
    settle();
    const auto same = host().state().itemAtPath("same.txt")->identifier;
    const auto changed = host().state().itemAtPath("changed.txt")->identifier;
    // Forgotten by the idle host just before it stops (the extension, which outlives the host
    // object here, keeps the state's file open).
    host().state().write([&](fp::HostStateDatabase::Transaction& t) {
        t.remove(same);
        t.remove(changed);
    });
    stopHost();
    writeBytes(replica / "changed.txt", "edited after the kill");
    const auto uploadsBefore = uploads();

    startHost();
    EXPECT_TRUE(serviceHolds({{"same.txt", sha1Text("sent before the kill")},
                              {"changed.txt", sha1Text("sent before the kill too")},
                              {"changed (conflicted copy).txt", sha1Text("edited after the kill")}}))
        << explain();
    settle();
    EXPECT_EQ(uploads(), uploadsBefore + 1) << "only the edited copy goes up";
    auto record = host().state().itemAtPath("same.txt");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->identifier, same);
    EXPECT_EQ(fileBytes(replica / "same.txt"), "sent before the kill");
    EXPECT_EQ(fileBytes(replica / "changed.txt"), "sent before the kill too");
    EXPECT_EQ(fileBytes(replica / "changed (conflicted copy).txt"), "edited after the kill");
    EXPECT_TRUE(host().state().pendingItems().empty()) << explain();
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

// A host killed after the service took a new file but before the answer was recorded, the file
// edited before the next start: the service's item is that file as it was sent, and the edit an
// ordinary change of it, whether made in place or by an editor's save (a new file, a new inode,
// renamed over it). Whether the first change run brings the item (its download meets the file) or
// not (the creation finds the item first), no copy is made and nothing is lost. An item changed by
// another device meanwhile is not this file any more: both are kept.
struct UnrecordedCreation {
    const char* name;
    bool creationFirst;  // the change feed brings nothing
    bool changedByAnotherDevice;
    bool savedOver = false;  // the edit is an editor's save rather than an append
};

class UnrecordedCreationTest : public LocalChangeServiceTest,
                               public ::testing::WithParamInterface<UnrecordedCreation> {};

TEST_P(UnrecordedCreationTest, EditedBeforeTheRestart) {
    const auto& param = GetParam();
    startHost();
    writeBytes(replica / "old.txt", "synced before");
    ASSERT_TRUE(serviceHolds({{"old.txt", sha1Text("synced before")}})) << explain();
    settle();
    running->recorder->loseAnswersFor("new.txt");
    writeBytes(replica / "new.txt", "sent");
    ASSERT_TRUE(running->recorder->answersLost.try_acquire_for(60s));
    stopHost();
    const auto identifier = [&] {
        for (const auto& item : serviceChildren(rootId()))
            if (item.name == "new.txt") return std::to_string(item.itemId);
        return std::string();
    }();
    ASSERT_FALSE(identifier.empty());
    if (param.changedByAnotherDevice)
        serviceUpload("new.txt", rootId(), writeFile("theirs", "their edit"),
                      platform::foundation::dateFromUnixSeconds(1'700'000'000));
    if (param.creationFirst)
        fakeService().addFault({{"method", "GET"},
                                {"path", ".*/account/modification.*"},
                                {"status", 200},
                                {"body", "[]"},
                                {"times", -1}});
    if (param.savedOver) {
        writeBytes(replica / "new.txt.saving", "sent and appended");
        fs::rename(replica / "new.txt.saving", replica / "new.txt");
    } else {
        std::ofstream(replica / "new.txt", std::ios::binary | std::ios::app) << " and appended";
    }

    startHost();
    std::map<std::string, std::string> expected{{"old.txt", sha1Text("synced before")}};
    std::set<std::string> files{"old.txt", "new.txt"};
    if (param.changedByAnotherDevice) {
        expected["new.txt"] = sha1Text("their edit");
        expected["new (conflicted copy).txt"] = sha1Text("sent and appended");
        files.insert("new (conflicted copy).txt");
    } else {
        expected["new.txt"] = sha1Text("sent and appended");
    }
    EXPECT_TRUE(serviceHolds(expected)) << explain();
    settle();
    EXPECT_EQ(serviceTree(), expected);
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(replica)) found.insert(entry.path().filename().string());
    EXPECT_EQ(found, files);
    if (param.changedByAnotherDevice) {
        EXPECT_TRUE(eventually([&] { return fileBytes(replica / "new.txt") == "their edit"; })) << explain();
        EXPECT_EQ(fileBytes(replica / "new (conflicted copy).txt"), "sent and appended");
    } else {
        EXPECT_EQ(fileBytes(replica / "new.txt"), "sent and appended");
        auto record = host().state().itemAtPath("new.txt");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->identifier, identifier);
        EXPECT_TRUE(running->recorder->createdPlain().empty()) << "the edit is no new file";
    }
    EXPECT_TRUE(host().state().creationsUnderWay().empty());
    EXPECT_TRUE(host().state().pendingItems().empty()) << explain();
    EXPECT_TRUE(host().state().checkInvariants().empty());
}

INSTANTIATE_TEST_SUITE_P(, UnrecordedCreationTest,
                         ::testing::Values(UnrecordedCreation{"DownloadFirst", false, false},
                                           UnrecordedCreation{"CreationFirst", true, false},
                                           UnrecordedCreation{"DownloadFirstChangedElsewhere", false, true},
                                           UnrecordedCreation{"CreationFirstChangedElsewhere", true, true},
                                           UnrecordedCreation{"DownloadFirstSavedOver", false, false, true},
                                           UnrecordedCreation{"CreationFirstSavedOver", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The child of the kill test: the host on the parent's folders and service, reporting every 20
// creations until it is killed.
TEST(LocalSendChild, RunsUntilKilled) {
    const char* folderText = getenv("TESSEL_SEND_CHILD_FOLDER");
    if (!folderText) GTEST_SKIP() << "runs only as the child of the kill test";
    const fs::path base = folderText;
    setenv("TESSEL_SERVICE_HOST", getenv("TESSEL_SEND_CHILD_SERVICE"), 1);
    setenv("TESSEL_CA_FILE", getenv("TESSEL_SEND_CHILD_CA"), 1);
    auto& registry = ServiceRegistry::shared();
    registry.resetForTesting();
    installAppEnvironment();
    registry.install<KeychainKey>(std::make_shared<InMemoryKeychain>());
    registry.install<UserDefaultsManagerKey>(std::make_shared<UserDefaultsManager>(
        std::make_shared<platform::defaults::Suite>(base / "child-defaults.sqlite")));
    registry.install<HTTPSessionsKey>(std::make_shared<HTTPSessions>());
    registry.install<dao::CoreDataStackKey>(std::make_shared<dao::CoreDataStack>(
        "test.send.child." + std::to_string(getpid()), dao::AppTarget::appExtension,
        coreDataModelURL("Extension"), "Extension", true));
    registry.install<LocalItemRepositoryKey>(std::make_shared<LocalItemRepositoryImpl>());
    registry.install<dao::PersistentHistoryObserverKey>(std::make_shared<CountingHistoryObserver>());
    registry.install<RootItemIdSourceKey>(
        std::make_shared<StoredRootItemId>(std::stoll(getenv("TESSEL_SEND_CHILD_ROOT"))));
    Injected<TokenManagerKey>()->saveToken(
        {getenv("TESSEL_SEND_CHILD_ACCESS"), getenv("TESSEL_SEND_CHILD_REFRESH"), std::nullopt});

    platform::foundation::TaskRunner runner;
    HostUnderTest child(base, &runner, false);
    for (int reported = 20;; reported += 20) {
        if (!child.host->driver().waitUntil(
                [&] { return child.host->sender()->statistics().creations >= reported; }, 120s))
            break;
        std::printf("created %d\n", reported);
        std::fflush(stdout);
    }
}

TEST_F(LocalChangeServiceTest, AHostKilledWhileSendingConvergesOnRestartWithEveryFileOnceAndWhole) {
    std::map<std::string, std::string> expected{{"batch", "/"}};
    fs::create_directories(replica / "batch");
    std::mt19937 random(17);
    for (int i = 0; i < 300; ++i) {
        std::string bytes(1000 + static_cast<std::size_t>(i), '\0');
        for (auto& c : bytes) c = static_cast<char>(random());
        const std::string name = "file " + std::to_string(i) + ".bin";
        writeBytes(replica / "batch" / name, bytes);
        expected["batch/" + name] = sha1Text(bytes);
    }
    // Uploads slowed down, so the kill lands while the files are going up.
    fakeService().addFault({{"method", "POST"}, {"path", "/file$"}, {"delayMs", 40}, {"times", -1}});
    auto issued = fakeService().issueToken(email);
    setenv("TESSEL_SEND_CHILD_FOLDER", folder.path().c_str(), 1);
    setenv("TESSEL_SEND_CHILD_SERVICE", ("127.0.0.1:" + std::to_string(fakeService().port())).c_str(), 1);
    setenv("TESSEL_SEND_CHILD_CA", fakeService().caPath().c_str(), 1);
    setenv("TESSEL_SEND_CHILD_ROOT", rootId().c_str(), 1);
    setenv("TESSEL_SEND_CHILD_ACCESS", issued["access_token"].get<std::string>().c_str(), 1);
    setenv("TESSEL_SEND_CHILD_REFRESH", issued["refresh_token"].get<std::string>().c_str(), 1);
    {
        ChildProcess child(fs::read_symlink("/proc/self/exe").string(),
                           {"--gtest_filter=LocalSendChild.RunsUntilKilled"});
        unsetenv("TESSEL_SEND_CHILD_FOLDER");
        for (;;) {
            auto line = child.readLine(120s);
            ASSERT_TRUE(line) << "the child ended or stalled";
            if (*line == "created 60") break;
        }
        child.sendSignal(SIGKILL);
        child.wait();
    }
    EXPECT_LT(serviceTree().size(), expected.size());

    fakeService().clearFaults();
    startHost();
    EXPECT_TRUE(serviceHolds(expected)) << explain();
    settle();
    EXPECT_EQ(serviceTree(), expected);
    EXPECT_TRUE(host().state().pendingItems().empty()) << explain();
    EXPECT_TRUE(host().state().checkInvariants().empty());
    // Nothing was renamed aside on disk either.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(replica / "batch")) files += entry.is_regular_file();
    EXPECT_EQ(files, 300u);
}

}  // namespace
}  // namespace tessel::testing

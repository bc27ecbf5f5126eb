/*
 * Checks a domain manager that keeps its registrations in a file and hands the running of hosts to
 * an injected object. The manager tests build a Fixture in a temporary folder, call the manager
 * and then look at the folders on disk, the errors thrown and the calls noted by RecordingHosts.
 * Adding or importing a domain creates its root and starts its host. Removing it stops the host,
 * moves the downloaded files aside and clears what the host kept. The last test uses the registry
 * alone, to tell a missing file from a damaged one.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "FileProvider/DomainRegistry.h"
#include "FileProvider/FileProviderError.h"
#include "FileProvider/LocalDomainManager.h"
#include "TemporaryFolder.h"

namespace platform::fileprovider {
namespace {

namespace fs = std::filesystem;
using tessel::testing::TemporaryFolder;

// Turns calls into lines of text, so that a test can compare their order and arguments in one go.
// service() is the exception: it returns null and leaves no line.
struct RecordingHosts final : DomainHosts {
    void start(const DomainRecord& record) override { calls.push_back("start " + record.domain.identifier); }
    void stop(const std::string& id) override { calls.push_back("stop " + id); }
    void signalEnumerator(const std::string& id, const ItemIdentifier& c) override {
        calls.push_back("signal " + id + " " + c);
    }
    void signalErrorResolved(const std::string& id, const std::string& domain, std::int64_t code) override {
        calls.push_back("resolved " + id + " " + domain + " " + std::to_string(code));
    }
    void importFolder(const std::string& id, const fs::path& folder) override {
        calls.push_back("import " + id + " " + folder.string());
    }
    std::shared_ptr<Service> service(const std::string&, const std::string&, const ItemIdentifier&) override {
        return nullptr;
    }
    std::vector<std::string> calls;
};

// Members are initialised in the order of their declaration, so folder and hosts must stay above
// manager, which uses both. root spells out the expected naming, "Lumora-" plus the display name,
// instead of asking the manager for it.
struct Fixture {
    TemporaryFolder folder;
    std::shared_ptr<RecordingHosts> hosts = std::make_shared<RecordingHosts>();
    LocalDomainManager manager{
        {folder.path() / "group", folder.path() / "CloudStorage", "Lumora", hosts, folder.path() / "hosts"}};
    Domain domain{"com.veltiq.tessel.lumora.mac.Extension", "ada@example.com"};
    fs::path root = folder.path() / "CloudStorage" / "Lumora-ada@example.com";
};

TEST(LocalDomainManager, RegistersInTheContainerFileReadableByAnotherManager) {
    Fixture f;
    f.manager.addDomain(f.domain);
    EXPECT_TRUE(fs::is_directory(f.root));
    EXPECT_EQ(f.hosts->calls, (std::vector<std::string>{"start " + f.domain.identifier}));
    // The second manager has its own state but the same group folder, so what it lists must have
    // come from the file the first one wrote.
    LocalDomainManager other(
        {f.folder.path() / "group", f.folder.path() / "CloudStorage", "Lumora", f.hosts});
    EXPECT_EQ(other.getDomains(), (std::vector<Domain>{f.domain}));
    // The empty display name shows that the lookup goes by the identifier alone.
    auto manager = other.managerForDomain({f.domain.identifier, ""});
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->getUserVisibleURL(kRootContainerItemIdentifier), f.root);
    EXPECT_EQ(other.managerForDomain({"unknown.Extension", ""}), nullptr);
    // Adding again replaces the record instead of doubling it.
    f.manager.addDomain(f.domain);
    EXPECT_EQ(f.manager.getDomains().size(), 1u);
}

TEST(LocalDomainManager, ImportStartsTheHostOnAnEmptyFolderAndHandsItTheSourceAndRefusesLinks) {
    Fixture f;
    auto source = f.folder.path() / "old";
    fs::create_directories(source / "docs");
    std::ofstream(source / "docs" / "a.txt") << "a";
    f.manager.importDomain(f.domain, source);
    // The host copies the files in; the source is the user's and stays where it is.
    EXPECT_TRUE(fs::is_directory(f.root));
    EXPECT_TRUE(fs::is_empty(f.root));
    EXPECT_TRUE(fs::exists(source / "docs" / "a.txt"));
    // The comparison covers the order too: the host has to be started before it is handed the
    // folder to import.
    EXPECT_EQ(f.hosts->calls,
              (std::vector<std::string>{"start " + f.domain.identifier,
                                        "import " + f.domain.identifier + " " + source.string()}));

    // A second fixture starts with an empty registry, so the check for no domains below is not
    // disturbed by the import above.
    Fixture g;
    TemporaryFolder target;
    fs::create_directory_symlink(target.path(), g.folder.path() / "link");
    // The link points to an existing folder and would pass as a valid source if it were followed.
    // The refusal must also leave no registration behind.
    EXPECT_THROW(g.manager.importDomain(g.domain, g.folder.path() / "link"), foundation::Error);
    EXPECT_TRUE(g.manager.getDomains().empty());
}

TEST(LocalDomainManager, RemovalKeepsDownloadedFilesBesideTheOldRoot) {
    Fixture f;
    f.manager.addDomain(f.domain);
    std::ofstream(f.root / "photo.jpg") << "jpeg";
    fs::create_directories(f.root.string() + " (1)");  // an earlier copy is never overwritten
    auto kept =
        f.manager.removeDomain({f.domain.identifier, ""}, DomainRemovalMode::preserveDownloadedUserData);
    ASSERT_TRUE(kept);
    // " (1)" is taken by the folder made above, so the next free number is 2.
    EXPECT_EQ(*kept, fs::path(f.root.string() + " (2)"));
    EXPECT_TRUE(fs::exists(*kept / "photo.jpg"));
    EXPECT_FALSE(fs::exists(f.root));
    EXPECT_TRUE(f.manager.getDomains().empty());
    EXPECT_EQ(f.hosts->calls.back(), "stop " + f.domain.identifier);
    try {
        f.manager.removeDomain(f.domain, DomainRemovalMode::preserveDownloadedUserData);
        FAIL() << "removed twice";
    } catch (const foundation::Error& e) {
        // The separate code lets a caller tell a domain that is already gone from a removal that
        // failed for another reason.
        EXPECT_TRUE(isFileProviderError(e, FileProviderErrorCode::providerNotFound));
    }
}

// The host's state describes the removed domain's folder only: a domain added again later must
// start afresh, not read the new, empty folder against it.
TEST(LocalDomainManager, RemovalTakesWhatTheHostKeptAndLeavesTheUsersFiles) {
    Fixture f;
    f.manager.addDomain(f.domain);
    std::ofstream(f.root / "photo.jpg") << "jpeg";
    const auto state = f.folder.path() / "hosts" / f.domain.identifier;
    fs::create_directories(state / "tmp");
    std::ofstream(state / "state.sqlite") << "state";
    std::ofstream(state / "tmp" / "partial") << "half a download";
    // This is the name HostFolders::temporaryFolderFor gives when the replica is on another file
    // system than the state: "." before the root's name and ".tmp" after it. Removal must clear
    // this place as well as the state folder.
    const auto besideRoot = f.folder.path() / "CloudStorage" / ".Lumora-ada@example.com.tmp";
    fs::create_directories(besideRoot);
    std::ofstream(besideRoot / "partial") << "half a download";
    // The state of a second domain guards against clearing the whole hosts folder instead of one
    // entry in it.
    const auto otherState = f.folder.path() / "hosts" / "com.example.other.Extension";
    fs::create_directories(otherState);

    auto kept = f.manager.removeDomain(f.domain, DomainRemovalMode::preserveDownloadedUserData);
    EXPECT_FALSE(fs::exists(state));
    EXPECT_FALSE(fs::exists(besideRoot));
    EXPECT_TRUE(fs::exists(otherState));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(fs::exists(*kept / "photo.jpg"));
    EXPECT_EQ(f.hosts->calls.back(), "stop " + f.domain.identifier);
}

TEST(LocalDomainManager, DisplayNamesFromTheServiceStayOneFileName) {
    Fixture f;
    // Each slash and the line break become "_", so the name can't leave the folder. The dots may
    // stay, because behind the prefix "Lumora-" the name can never be just "..".
    EXPECT_EQ(f.manager.rootFolderFor({"x.y", "../../etc/a\nb"}).filename(), "Lumora-.._.._etc_a_b");
    EXPECT_EQ(f.manager.rootFolderFor({"x.y", "../../etc"}).parent_path(), f.folder.path() / "CloudStorage");
    EXPECT_THROW(f.manager.rootFolderFor({"x.y", ""}), foundation::Error);
    // 300 bytes are more than the 255 a single file name may have on common Linux file systems, so
    // the name is refused rather than cut.
    EXPECT_THROW(f.manager.rootFolderFor({"x.y", std::string(300, 'a')}), foundation::Error);
}

TEST(DomainRegistry, ADamagedFileIsAnErrorNotAnEmptyList) {
    TemporaryFolder folder;
    DomainRegistry registry(folder.path());
    // A file that does not exist yet is simply an empty list; only content that can't be read is
    // an error.
    EXPECT_TRUE(registry.records().empty());
    std::ofstream(registry.filePath()) << "{not json";
    EXPECT_THROW(registry.records(), foundation::Error);
    // The callback changes nothing, yet update must throw: writing back a list taken as empty
    // would wipe out the registrations in the damaged file.
    EXPECT_THROW(registry.update([](auto&) {}), foundation::Error);
}

}  // namespace
}  // namespace platform::fileprovider

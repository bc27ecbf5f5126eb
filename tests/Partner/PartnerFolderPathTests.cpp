// The previous-generation application's sync folder, from small settings files written here in
// both property list formats: which files and entries count, the order of the identifiers, and
// the folders that are refused.

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DI/ServiceRegistry.h"
#include "Domain/Partner/GetPartnerFolderPathV3UseCase.h"
#include "PropertyList/Dictionary.h"
#include "Service/FileProviderServiceDependencies.h"
#include "TemporaryFolder.h"
#include "TestAppEnvironment.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

// The order in which SetUp lists these two is the order of preference under test. The first is
// also a text prefix of the second, yet each names its own folder under the support folder, so
// their settings files do not collide.
constexpr const char* kFirst = "com.example.lumora.v3";
constexpr const char* kSecond = "com.example.lumora.v3.beta";

enum class Format { xml, binary };

using Plist = std::unique_ptr<void, decltype(&plist_free)>;

// The returned pointer owns the whole tree. plist_dict_set_item hands each new node over to the
// dictionary, so freeing the root frees them too and they must not be freed separately. The
// integer Version entry makes the dictionary hold more than the one text that is looked up.
Plist dictionaryWithFolderPath(const std::string& path) {
    Plist root(plist_new_dict(), &plist_free);
    plist_dict_set_item(root.get(), "FolderPath", plist_new_string(path.c_str()));
    plist_dict_set_item(root.get(), "Version", plist_new_uint(3));
    return root;
}

// Borrows the tree and leaves it to the caller to free. The return type has to stay void because
// ASSERT_NE returns from the function on failure; that leaves this helper but does not stop the
// test that called it.
void write(const fs::path& file, plist_t root, Format format) {
    char* data = nullptr;
    uint32_t length = 0;
    if (format == Format::xml) {
        plist_to_xml(root, &data, &length);
    } else {
        plist_to_bin(root, &data, &length);
    }
    ASSERT_NE(data, nullptr);
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is complete before a test reads it or cuts it short. The explicit length matters for
    // the binary format, whose data may contain zero bytes.
    std::ofstream(file, std::ios::binary).write(data, length);
    // The buffer was allocated by libplist and goes back through the free function that belongs to
    // the writer used above.
    if (format == Format::xml) {
        plist_to_xml_free(data);
    } else {
        plist_to_bin_free(data);
    }
}

// Writes content that need not be a property list. Empty bytes still create the file, with length
// zero, which is a different case from no file at all.
void writeBytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Gives each test its own temporary folder with the home, the settings files and the foreign
// folders side by side. Tests write settings through pointAt, then build a use case with useCase
// and call it; the identifiers reach it through the registry and not through its constructor.
class PartnerFolderPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset has to come before the environment is installed, otherwise it would act on the
        // registry the test has just prepared.
        ServiceRegistry::shared().resetForTesting();
        useIdentifiers({kFirst, kSecond});
        fs::create_directories(home / "Lumora");
        fs::create_directories(outside / "Shared");
        std::ofstream(home / "notes.txt") << "not a folder";
    }
    void TearDown() override { ServiceRegistry::shared().resetForTesting(); }

    // Installs a new environment with the given identifiers. Tests call it again after SetUp to
    // change the list, and build their use case afterwards.
    void useIdentifiers(std::vector<std::string> identifiers) {
        ServiceRegistry::shared().install<AppEnvironmentKey>(std::make_shared<testing::TestAppEnvironment>(
            testing::TestAppEnvironment::Names{.appV3Identifiers = std::move(identifiers)}));
    }
    fs::path settingsFile(const std::string& identifier) const {
        return support / identifier / "UserGuide.plist";
    }
    void pointAt(const std::string& identifier, const std::string& path, Format format = Format::xml) {
        write(settingsFile(identifier), dictionaryWithFolderPath(path).get(), format);
    }
    // The first callable lists the folders searched for settings, the second gives the home. A
    // folder that does not exist stands first in the list, so every test using this helper also
    // shows that the search goes on past it. Both lambdas capture this, so the use case must not
    // be called after the fixture is gone.
    GetPartnerFolderPathV3UseCase useCase() const {
        return GetPartnerFolderPathV3UseCase(
            {[this] {
                 return std::vector<fs::path>{fs::path("/nonexistent"), support};
             },
             [this] { return std::optional(home); }});
    }

    // Must stay the first of these members: the initialisers below call folder.path(), and members
    // are initialised in the order of declaration.
    TemporaryFolder folder;
    fs::path home = folder.path() / "home";
    fs::path support = folder.path() / "data";  // outside the home, as XDG_DATA_HOME may be
    fs::path outside = folder.path() / "elsewhere";
};

TEST_F(PartnerFolderPathTest, ReadsTheFolderFromXmlAndBinarySettingsFiles) {
    for (auto format : {Format::xml, Format::binary}) {
        SCOPED_TRACE(format == Format::xml ? "xml" : "binary");
        pointAt(kFirst, (home / "Lumora").string(), format);
        // The expected path is made canonical because the result is: the temporary folder may
        // itself be reached through a link, and the plain text would then differ.
        EXPECT_EQ(useCase()(), fs::canonical(home / "Lumora"));
    }
}

TEST_F(PartnerFolderPathTest, SkipsSettingsFilesThatNameNoFolder) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> writeFile;
    };
    // A folder that would be accepted. Where a broken file still carries this text, a result of
    // nothing comes from the file's shape and not from the folder.
    const std::string folderPath = (home / "Lumora").string();
    // The truncated list is first written whole and then cut to half its size, which loses the
    // trailer that a binary property list keeps at its end. The array holds the right text without
    // a key, and the next two dictionaries lack either the key or a text value under it.
    const Case cases[] = {
        {"no file", [](const fs::path&) {}},
        {"not a property list", [](const fs::path& f) { writeBytes(f, "FolderPath=/home/ann/Lumora\n"); }},
        {"a truncated binary list",
         [&](const fs::path& f) {
             write(f, dictionaryWithFolderPath(folderPath).get(), Format::binary);
             fs::resize_file(f, fs::file_size(f) / 2);
         }},
        {"an empty file", [](const fs::path& f) { writeBytes(f, ""); }},
        {"a folder where the file should be", [](const fs::path& f) { fs::create_directories(f); }},
        {"an array at the top",
         [&](const fs::path& f) {
             Plist array(plist_new_array(), &plist_free);
             plist_array_append_item(array.get(), plist_new_string(folderPath.c_str()));
             write(f, array.get(), Format::xml);
         }},
        {"no FolderPath entry",
         [](const fs::path& f) {
             Plist root(plist_new_dict(), &plist_free);
             plist_dict_set_item(root.get(), "Folder", plist_new_string("/"));
             write(f, root.get(), Format::binary);
         }},
        {"FolderPath is not a text",
         [](const fs::path& f) {
             Plist root(plist_new_dict(), &plist_free);
             plist_dict_set_item(root.get(), "FolderPath", plist_new_uint(42));
             write(f, root.get(), Format::xml);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left behind. The case that makes a folder named
        // UserGuide.plist would otherwise block the next one from writing a file at the same path.
        fs::remove_all(support);
        c.writeFile(settingsFile(kFirst));
        EXPECT_EQ(useCase()(), std::nullopt);
    }
}

// Covers folders on the home's own volume, where the place after resolving links and dots decides.
// LinkIn and LinkOut both lie in the home, but only the first leads to a folder that is still
// inside it.
TEST_F(PartnerFolderPathTest, RefusesFoldersOutsideTheHomeAndTheHomeItself) {
    fs::create_directory_symlink(outside / "Shared", home / "LinkOut");
    fs::create_directory_symlink(home / "Lumora", home / "LinkIn");
    fs::create_directories(folder.path() / "homestead");  // shares the home's name as a prefix
    struct Case {
        const char* name;
        std::string path;
        std::optional<fs::path> expected;
    };
    // Most refused paths do exist, so existence alone is not enough. With the home at T/home, the
    // path T/home/Lumora/../../elsewhere resolves to T/elsewhere and is refused, although its text
    // starts with the home. T/homestead also starts with that text, so the comparison has to
    // respect whole path components.
    const Case cases[] = {
        {"a folder inside the home", (home / "Lumora").string(), home / "Lumora"},
        {"a link to a folder inside the home", (home / "LinkIn").string(), home / "Lumora"},
        {"a trailing separator", (home / "Lumora").string() + "/", home / "Lumora"},
        {"a missing folder", (home / "Gone").string(), std::nullopt},
        {"a file, not a folder", (home / "notes.txt").string(), std::nullopt},
        {"a folder outside the home, on its volume", (outside / "Shared").string(), std::nullopt},
        {"a link escaping the home", (home / "LinkOut").string(), std::nullopt},
        {"dot-dot escaping the home", (home / "Lumora" / ".." / ".." / "elsewhere").string(), std::nullopt},
        {"a sibling whose name extends the home's", (folder.path() / "homestead").string(), std::nullopt},
        {"the home itself", home.string(), std::nullopt},
        {"the home with a trailing separator", home.string() + "/", std::nullopt},
        {"the home through dot-dot", (home / "Lumora" / "..").string(), std::nullopt},
        {"the root folder", "/", std::nullopt},
        {"a relative path", "Lumora", std::nullopt},
        {"an empty path", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pointAt(kFirst, c.path);
        // canonical throws for a path that does not exist, so it runs only for cases that expect a
        // folder.
        auto expected = c.expected ? std::optional(fs::canonical(*c.expected)) : std::nullopt;
        EXPECT_EQ(useCase()(), expected);
    }
}

// A folder on another volume than the home: a fresh folder in /dev/shm, a memory file system, when
// the temporary folder lies elsewhere.
class OtherVolumeFolder {
public:
    // mkdtemp replaces the X characters inside the string's own buffer, so pattern holds the real
    // name afterwards. On failure path_ stays empty, which the destructor and pathApartFrom both
    // take as no folder.
    OtherVolumeFolder() {
        std::string pattern = "/dev/shm/tessel-test-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    // The overload with an error code keeps remove_all from throwing out of the destructor when a
    // file system operation fails.
    ~OtherVolumeFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    // Empty when there is no such folder, or it is on the same volume as `other`.
    fs::path pathApartFrom(const fs::path& other) const {
        // Two paths are on the same file system when stat gives them the same st_dev. A failed
        // stat also returns an empty path, since the volumes cannot be told apart then, and the
        // test is skipped.
        struct stat mine {
        }, theirs{};
        if (path_.empty() || ::stat(path_.c_str(), &mine) != 0 || ::stat(other.c_str(), &theirs) != 0 ||
            mine.st_dev == theirs.st_dev)
            return {};
        return path_;
    }

private:
    fs::path path_;
};

// Turns the usual layout round: the home goes to the other volume while the sync folder stays in
// the temporary folder. That allows a folder outside the home to be accepted, under the conditions
// the table varies one at a time.
TEST_F(PartnerFolderPathTest, AcceptsTheUsersOwnFolderOnAnotherVolume) {
    OtherVolumeFolder volume;
    const fs::path otherHome = volume.pathApartFrom(folder.path());
    if (otherHome.empty()) GTEST_SKIP() << "no second volume to put the home on";
    fs::create_directories(otherHome);
    const fs::path disk = outside / "Shared";  // the old sync folder, on the temporary folder's volume
    fs::create_directory_symlink(disk, otherHome / "LinkToDisk");
    fs::create_directory_symlink(outside, folder.path() / "hop");
    // Folders made by this process belong to its effective user. Passing this id therefore matches
    // the owner of the sync folder, and the id plus one does not.
    const uid_t me = ::geteuid();
    struct Case {
        const char* name;
        std::string path;
        uid_t user;
        bool accepted;
    };
    // The accepted cases all mean the same folder, so a flag is enough and the loop compares with
    // disk. The two link cases also end at that folder and are still refused, so the way there
    // counts as well as the target.
    const Case cases[] = {
        {"the user's folder on another volume", disk.string(), me, true},
        {"with a trailing separator", disk.string() + "/", me, true},
        {"another user's folder", disk.string(), me + 1, false},
        {"through a link in the home", (otherHome / "LinkToDisk").string(), me, false},
        {"through a link on the way", (folder.path() / "hop" / "Shared").string(), me, false},
        {"a folder directly under the root", "/tmp", me, false},
        {"a system folder", "/usr/share", me, false},
        {"a file", (outside / "file").string(), me, false},
    };
    // The table holds only path texts, so this file may be created after it, but it has to exist
    // before the loop runs. Otherwise its case would test a missing path and not a file.
    std::ofstream(outside / "file") << "x";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The static function takes the home and the user as arguments, which lets a case play
        // another user without changing the process's own id.
        auto accepted = GetPartnerFolderPathV3UseCase::acceptedFolder(c.path, otherHome, c.user);
        EXPECT_EQ(accepted, c.accepted ? std::optional(fs::canonical(disk)) : std::nullopt);
    }

    // The use case finds it through the settings file.
    pointAt(kFirst, disk.string());
    // No user id is passed on this route, so the use case has to settle it by itself. The home is
    // captured by value, the support folder through the fixture.
    GetPartnerFolderPathV3UseCase fromOtherHome({[this] { return std::vector<fs::path>{support}; },
                                                 [otherHome] { return std::optional(otherHome); }});
    EXPECT_EQ(fromOtherHome(), fs::canonical(disk));
}

TEST_F(PartnerFolderPathTest, TakesTheFirstIdentifierThatGivesAFolder) {
    fs::create_directories(home / "Beta");
    struct Case {
        const char* name;
        std::optional<std::string> first;
        std::optional<std::string> second;
        std::optional<fs::path> expected;
    };
    // A missing text means that no settings file is written for that identifier. The second
    // identifier is reached in three ways: the first folder is gone, it is refused, or the first
    // has no settings file.
    const Case cases[] = {
        {"the first wins when both give one", (home / "Lumora").string(), (home / "Beta").string(),
         home / "Lumora"},
        {"a missing first folder moves on", (home / "Gone").string(), (home / "Beta").string(),
         home / "Beta"},
        {"a refused first folder moves on", (outside / "Shared").string(), (home / "Beta").string(),
         home / "Beta"},
        {"no first settings file moves on", std::nullopt, (home / "Beta").string(), home / "Beta"},
        {"neither gives one", (home / "notes.txt").string(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for the cases without a text: the settings file written by the case before would
        // still answer for that identifier.
        fs::remove_all(support);
        // The two files use different formats, so moving from one identifier to the next also
        // crosses formats.
        if (c.first) pointAt(kFirst, *c.first, Format::binary);
        if (c.second) pointAt(kSecond, *c.second, Format::xml);
        auto expected = c.expected ? std::optional(fs::canonical(*c.expected)) : std::nullopt;
        EXPECT_EQ(useCase()(), expected);
    }
}

TEST_F(PartnerFolderPathTest, GivesNothingWithoutIdentifiersOrFolders) {
    // This settings file stays valid through the whole test. Each step below takes away one other
    // input, so that input alone explains the empty result.
    pointAt(kFirst, (home / "Lumora").string());
    useIdentifiers({});
    EXPECT_EQ(useCase()(), std::nullopt);

    // Puts the identifier back, so that the next empty result comes from the empty list of support
    // folders.
    useIdentifiers({kFirst});
    GetPartnerFolderPathV3UseCase noSupport(
        {[] { return std::vector<fs::path>{}; }, [this] { return std::optional(home); }});
    EXPECT_EQ(noSupport(), std::nullopt);
    // Here the home is unknown, not empty: without one there is nothing to measure the folder
    // against, even though the settings file names an existing folder.
    GetPartnerFolderPathV3UseCase noHome(
        {[this] { return std::vector<fs::path>{support}; }, [] { return std::optional<fs::path>(); }});
    EXPECT_EQ(noHome(), std::nullopt);
}

TEST_F(PartnerFolderPathTest, TheDomainServiceAsksTheRegisteredUseCase) {
    pointAt(kFirst, (home / "Lumora").string());
    // Has to happen before liveValue is asked, so that the service finds this use case with its
    // temporary folders. TearDown resets the registry while the fixture captured by the lambdas is
    // still alive.
    ServiceRegistry::shared().install<GetPartnerFolderPathV3UseCase>(
        std::make_shared<GetPartnerFolderPathV3UseCase>(useCase()));
    auto previousFolder = PreviousSyncFolderKey::liveValue();
    EXPECT_EQ((*previousFolder)(), fs::canonical(home / "Lumora"));
}

TEST(PropertyListDictionary, ReadsTextEntriesOnly) {
    Plist root(plist_new_dict(), &plist_free);
    plist_dict_set_item(root.get(), "Name", plist_new_string("été"));
    plist_dict_set_item(root.get(), "Count", plist_new_uint(7));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    // The bytes are copied into a string with their explicit length, so the libplist buffer can be
    // freed straight away.
    auto dictionary = platform::propertylist::Dictionary::fromData(std::string(xml, length));
    plist_to_xml_free(xml);
    ASSERT_TRUE(dictionary);
    EXPECT_EQ(dictionary->string("Name"), "été");
    // A number is not converted to text: Count gives the same empty answer as a key that is
    // absent, so a caller cannot tell the two apart.
    EXPECT_EQ(dictionary->string("Count"), std::nullopt);
    EXPECT_EQ(dictionary->string("Missing"), std::nullopt);
}

}  // namespace
}  // namespace tessel

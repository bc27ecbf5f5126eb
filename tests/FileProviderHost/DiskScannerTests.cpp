#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FileProvider/Host/DirectoryHandle.h"
#include "FileProvider/Host/DiskScanner.h"
#include "FileProvider/Host/LocalChange.h"
#include "HostTestSupport.h"
#include "TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using platform::fileprovider::DiskEntry;
using platform::fileprovider::DiskScan;
using platform::fileprovider::DiskScanner;
using platform::fileprovider::LocalChange;
using platform::fileprovider::SyncedRecord;
using tessel::testing::appendFile;
using tessel::testing::identityOf;
using tessel::testing::writeFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// "moved docs/a.txt -> docs/b.txt +contents [docs/a.txt]": kind, paths, a trailing "/" for a
// folder, and the synced item's identifier (its path when synced) in brackets.
std::string describe(const LocalChange& change) {
    static const char* const kinds[] = {"created", "modified", "moved", "deleted", "unsupported"};
    std::string text = kinds[static_cast<int>(change.kind)];
    text += " ";
    if (!change.previousPath.empty()) text += change.previousPath + " -> ";
    text += change.relativePath + (change.isFolder ? "/" : "");
    if (change.kind == LocalChange::Kind::moved && change.contentsChanged) text += " +contents";
    if (!change.identifier.empty()) text += " [" + change.identifier + "]";
    return text;
}

std::vector<std::string> describe(const std::vector<LocalChange>& changes) {
    std::vector<std::string> texts;
    for (const auto& change : changes) texts.push_back(describe(change));
    return texts;
}

class DiskScannerTest : public ::testing::Test {
protected:
    DiskScannerTest() {
        fs::create_directories(replica / "docs/sub");
        fs::create_directories(outside / "secrets");
        writeFile(outside / "secrets/key", "do not list");
        writeFile(replica / "docs/a.txt", "alpha");
        writeFile(replica / "docs/b.txt", "bravo");
        writeFile(replica / "docs/sub/c.txt", "charlie");
        writeFile(replica / "top.txt", "top");
        // Synced as it is now; each item's identifier is its path at that time.
        for (const auto& entry : scanner.scan().entries) {
            synced.push_back({entry.relativePath, entry.relativePath, entry.isFolder(), entry.identity});
        }
    }

    tessel::testing::TemporaryFolder temporary;
    const fs::path replica = temporary.path() / "replica";
    const fs::path outside = temporary.path() / "outside";
    DiskScanner scanner{replica};
    std::vector<SyncedRecord> synced;
};

TEST_F(DiskScannerTest, ListsEveryEntryWithItsIdentityAndNeverEntersALink) {
    fs::create_directory_symlink(outside / "secrets", replica / "docs/link");
    fs::create_symlink("../../outside/secrets/key", replica / "top-link");
    const DiskScan scan = scanner.scan();
    std::map<std::string, DiskEntry::Type> types;
    for (const auto& entry : scan.entries) {
        types[entry.relativePath] = entry.type;
        EXPECT_EQ(entry.identity, identityOf(replica / entry.relativePath)) << entry.relativePath;
    }
    using Type = DiskEntry::Type;
    EXPECT_EQ(types, (std::map<std::string, Type>{{"docs", Type::folder},
                                                  {"docs/a.txt", Type::file},
                                                  {"docs/b.txt", Type::file},
                                                  {"docs/link", Type::symbolicLink},
                                                  {"docs/sub", Type::folder},
                                                  {"docs/sub/c.txt", Type::file},
                                                  {"top-link", Type::symbolicLink},
                                                  {"top.txt", Type::file}}));
    // A folder of the scan reached through a link is not a folder of the replica.
    fs::rename(replica / "docs/sub", outside / "sub");
    fs::create_directory_symlink(outside / "sub", replica / "docs/sub");
    EXPECT_THAT(scanner.scan("docs/sub").entries, IsEmpty());
}

TEST_F(DiskScannerTest, APathScanListsThePathWhatItHoldsAndTheFoldersAboveItOnce) {
    fs::create_directory_symlink(outside / "secrets", replica / "docs/link");
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::string> expected;  // in order: every folder before what it holds
    };
    const Case cases[] = {
        {"a file: itself and its folders", {"docs/sub/c.txt"}, {"docs", "docs/sub", "docs/sub/c.txt"}},
        {"a folder: itself and all it holds", {"docs/sub"}, {"docs", "docs/sub", "docs/sub/c.txt"}},
        {"overlapping paths, each entry once",
         {"docs/sub/c.txt", "docs", "docs/a.txt"},
         {"docs", "docs/a.txt", "docs/b.txt", "docs/link", "docs/sub", "docs/sub/c.txt"}},
        {"a path that is gone: only what is above it", {"docs/sub/gone.txt"}, {"docs", "docs/sub"}},
        {"a link: listed, never entered", {"docs/link", "docs/link/key"}, {"docs", "docs/link"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        const DiskScan scan = scanner.scanPaths(c.paths);
        std::vector<std::string> paths;
        for (const auto& entry : scan.entries) {
            paths.push_back(entry.relativePath);
            EXPECT_EQ(entry.identity, identityOf(replica / entry.relativePath)) << c.name;
        }
        EXPECT_EQ(paths, c.expected) << c.name;
        EXPECT_EQ(scan.folder, "") << c.name;
    }
    EXPECT_EQ(scanner.scanPaths({"top.txt", ""}).entries.size(), scanner.scan().entries.size());
}

TEST_F(DiskScannerTest, ComparesTheDiskWithTheSyncedState) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> expected;
    };
    const fs::path& r = replica;
    const Case cases[] = {
        {"nothing changed", [] {}, {}},
        {"a new file", [&] { writeFile(r / "docs/new.txt", "n"); }, {"created docs/new.txt"}},
        {"an edit", [&] { appendFile(r / "docs/a.txt", "!"); }, {"modified docs/a.txt [docs/a.txt]"}},
        {"a rename",
         [&] { fs::rename(r / "docs/a.txt", r / "docs/A.txt"); },
         {"moved docs/a.txt -> docs/A.txt [docs/a.txt]"}},
        {"a move across folders",
         [&] { fs::rename(r / "top.txt", r / "docs/sub/top.txt"); },
         {"moved top.txt -> docs/sub/top.txt [top.txt]"}},
        {"a move and an edit",
         [&] {
             fs::rename(r / "docs/b.txt", r / "b.txt");
             appendFile(r / "b.txt", "!");
         },
         {"moved docs/b.txt -> b.txt +contents [docs/b.txt]"}},
        {"an editor's save: a new file renamed over the original",
         [&] {
             writeFile(r / "docs/.a.txt.swp", "alpha, edited");
             fs::rename(r / "docs/.a.txt.swp", r / "docs/a.txt");
         },
         {"modified docs/a.txt [docs/a.txt]"}},
        {"a file moved away and a new one in its place",
         [&] {
             fs::rename(r / "docs/a.txt", r / "docs/a-old.txt");
             writeFile(r / "docs/a.txt", "new");
         },
         {"moved docs/a.txt -> docs/a-old.txt [docs/a.txt]", "created docs/a.txt"}},
        {"a folder renamed carries what it holds",
         [&] { fs::rename(r / "docs", r / "papers"); },
         {"moved docs -> papers/ [docs]"}},
        {"a folder moved, and an edit inside it",
         [&] {
             fs::rename(r / "docs/sub", r / "sub");
             appendFile(r / "sub/c.txt", "!");
         },
         {"moved docs/sub -> sub/ [docs/sub]", "modified sub/c.txt [docs/sub/c.txt]"}},
        {"a deleted file", [&] { fs::remove(r / "top.txt"); }, {"deleted top.txt [top.txt]"}},
        {"a deleted folder is one deletion", [&] { fs::remove_all(r / "docs"); }, {"deleted docs/ [docs]"}},
        {"a file saved from a deleted folder",
         [&] {
             fs::rename(r / "docs/sub/c.txt", r / "c.txt");
             fs::remove_all(r / "docs");
         },
         {"moved docs/sub/c.txt -> c.txt [docs/sub/c.txt]", "deleted docs/ [docs]"}},
        {"a new tree",
         [&] {
             fs::create_directories(r / "new/x/y");
             writeFile(r / "new/x/y/f.txt", "f");
             writeFile(r / "new/g.txt", "g");
         },
         {"created new/", "created new/x/", "created new/x/y/", "created new/x/y/f.txt",
          "created new/g.txt"}},
        {"a file replaced by a folder of the same name",
         [&] {
             fs::remove(r / "top.txt");
             fs::create_directory(r / "top.txt");
         },
         {"deleted top.txt [top.txt]", "created top.txt/"}},
        {"a file renamed over another",
         [&] { fs::rename(r / "docs/b.txt", r / "docs/a.txt"); },
         {"deleted docs/a.txt [docs/a.txt]", "moved docs/b.txt -> docs/a.txt [docs/b.txt]"}},
        {"a folder moved to a removed file's name",
         [&] {
             fs::remove(r / "top.txt");
             fs::rename(r / "docs/sub", r / "top.txt");
         },
         {"deleted top.txt [top.txt]", "moved docs/sub -> top.txt/ [docs/sub]"}},
        {"a link is not sent, nor what it points at",
         [&] { fs::create_directory_symlink(outside / "secrets", r / "docs/link"); },
         {}},
        // What is never sent is not a removal of the item it replaced: the service keeps it.
        {"a file replaced by a link",
         [&] {
             fs::remove(r / "top.txt");
             fs::create_symlink(outside / "secrets/key", r / "top.txt");
         },
         {"unsupported top.txt [top.txt]"}},
        {"a file replaced by a pipe",
         [&] {
             fs::remove(r / "top.txt");
             ASSERT_EQ(::mkfifo((r / "top.txt").c_str(), 0600), 0);
         },
         {"unsupported top.txt [top.txt]"}},
        {"a folder replaced by a link keeps what it held",
         [&] {
             fs::remove_all(r / "docs");
             fs::create_directory_symlink(outside / "secrets", r / "docs");
         },
         {"unsupported docs/ [docs]"}},
    };
    const fs::path pristine = temporary.path() / "pristine";
    fs::copy(replica, pristine, fs::copy_options::recursive);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the synced tree (same inodes: it is renamed back, not copied).
        fs::rename(replica, temporary.path() / "used");
        fs::copy(pristine, temporary.path() / "spare", fs::copy_options::recursive);
        fs::rename(temporary.path() / "spare", replica);
        std::vector<SyncedRecord> records;
        for (const auto& entry : scanner.scan().entries) {
            records.push_back({entry.relativePath, entry.relativePath, entry.isFolder(), entry.identity});
        }
        fs::remove_all(temporary.path() / "used");

        c.change();
        const auto changes = platform::fileprovider::localChanges(scanner.scan(), records);
        EXPECT_THAT(describe(changes), UnorderedElementsAreArray(c.expected));

        // Sendable as listed: a folder before what it holds, a name freed before it is taken again,
        // a deletion after any move out of the deleted folder.
        auto position = [&](LocalChange::Kind kind, std::string_view path) {
            return std::find_if(changes.begin(), changes.end(),
                                [&](const auto& x) { return x.kind == kind && x.relativePath == path; }) -
                   changes.begin();
        };
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const auto& change = changes[i];
            using Kind = LocalChange::Kind;
            if (change.kind == Kind::deleted) continue;
            const auto parent = platform::fileprovider::parentOfRelativePath(change.relativePath);
            const auto index = static_cast<std::ptrdiff_t>(i);
            const auto absent = static_cast<std::ptrdiff_t>(changes.size());
            if (const auto made = position(Kind::created, parent); !parent.empty() && made != absent) {
                EXPECT_LT(made, index) << change.relativePath;
            }
            if (const auto freed = position(Kind::deleted, change.relativePath); freed != absent) {
                EXPECT_LT(freed, index) << change.relativePath;
            }
            if (change.kind == Kind::moved) {
                for (std::size_t j = 0; j < i; ++j) {
                    if (changes[j].kind == Kind::deleted) {
                        EXPECT_FALSE(platform::fileprovider::isSameOrBelow(change.previousPath,
                                                                           changes[j].relativePath));
                    }
                }
            }
        }
    }
}

// A folder removed after something was moved out of it, its name then taken by another item: the
// move out goes first (deleted first, the folder would take the moved item with it on the service).
TEST_F(DiskScannerTest, AFolderWhoseNameIsTakenIsDeletedAfterWhatWasMovedOutOfIt) {
    fs::rename(replica / "docs/a.txt", replica / "a.txt");
    fs::remove_all(replica / "docs");
    fs::rename(replica / "top.txt", replica / "docs");
    const auto changes = describe(platform::fileprovider::localChanges(scanner.scan(), synced));
    EXPECT_THAT(changes, UnorderedElementsAre("moved docs/a.txt -> a.txt [docs/a.txt]",
                                              "moved top.txt -> docs [top.txt]", "deleted docs/ [docs]"));
    const auto movedOut = std::find(changes.begin(), changes.end(), "moved docs/a.txt -> a.txt [docs/a.txt]");
    const auto deleted = std::find(changes.begin(), changes.end(), "deleted docs/ [docs]");
    EXPECT_LT(movedOut, deleted);
}

// A folder moved, and a folder in it replaced by a file of its name at once: the folder's deletion
// frees the name the file takes (in the moved folder), so it comes before the file's creation,
// which would otherwise meet the folder still there on the service.
TEST(LocalChangesTest, AFolderReplacedByAFileInAFolderMovedAtOnceIsDeletedBeforeTheFileIsMade) {
    using platform::fileprovider::DiskEntry;
    using platform::fileprovider::FileIdentity;
    const std::vector<SyncedRecord> synced{{"A", "A", true, FileIdentity{1, 0, 0, 0}},
                                           {"F", "A/F", true, FileIdentity{2, 0, 0, 0}},
                                           {"f", "A/F/f.txt", false, FileIdentity{3, 3, 100, 100}},
                                           {"Q", "Q", true, FileIdentity{4, 0, 0, 0}}};
    platform::fileprovider::DiskScan scan;
    scan.entries = {{"Q", DiskEntry::Type::folder, FileIdentity{4, 0, 0, 0}},
                    {"Q/A", DiskEntry::Type::folder, FileIdentity{1, 0, 0, 0}},
                    {"Q/A/F", DiskEntry::Type::file, FileIdentity{5, 9, 300, 300}}};
    EXPECT_THAT(describe(platform::fileprovider::localChanges(scan, synced)),
                ElementsAre("deleted A/F/ [F]", "moved A -> Q/A/ [A]", "created Q/A/F"));
}

// A file system gives a freed inode number to the next new file: after an editor's save (a new
// file renamed over the old one) a file made just after carries the old file's number. Only the
// same size and date make it the old file moved; a file at the old place is otherwise its new
// version.
TEST(LocalChangesTest, AnInodeNumberTakenByANewFileIsAMoveOnlyWhenTheFileIsStillTheSame) {
    using platform::fileprovider::DiskEntry;
    using platform::fileprovider::FileIdentity;
    const std::vector<SyncedRecord> synced{{"A", "A", true, FileIdentity{1, 0, 0, 0}},
                                           {"B", "B", true, FileIdentity{2, 0, 0, 0}},
                                           {"x", "A/x.txt", false, FileIdentity{10, 3, 100, 100}}};
    auto scanOf = [](std::vector<DiskEntry> files) {
        platform::fileprovider::DiskScan scan;
        scan.entries = {{"A", DiskEntry::Type::folder, FileIdentity{1, 0, 0, 0}},
                        {"B", DiskEntry::Type::folder, FileIdentity{2, 0, 0, 0}}};
        scan.entries.insert(scan.entries.end(), files.begin(), files.end());
        return scan;
    };
    struct Case {
        const char* name;
        std::vector<DiskEntry> files;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"an editor's save, then a new file with the old number",
         {{"A/x.txt", DiskEntry::Type::file, FileIdentity{11, 5, 200, 200}},
          {"B/y.bin", DiskEntry::Type::file, FileIdentity{10, 7, 300, 300}}},
         {"modified A/x.txt [x]", "created B/y.bin"}},
        {"a move, then a new file at the old place",
         {{"A/x.txt", DiskEntry::Type::file, FileIdentity{11, 1, 400, 400}},
          {"B/x.txt", DiskEntry::Type::file, FileIdentity{10, 3, 100, 150}}},
         {"moved A/x.txt -> B/x.txt [x]", "created A/x.txt"}},
        {"a move and an edit with nothing at the old place",
         {{"B/x.txt", DiskEntry::Type::file, FileIdentity{10, 4, 500, 500}}},
         {"moved A/x.txt -> B/x.txt +contents [x]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(describe(platform::fileprovider::localChanges(scanOf(c.files), synced)),
                    UnorderedElementsAreArray(c.expected));
    }
}

// A file removed here just before another file is saved by an editor: the saved file takes the
// removed one's inode number, and is still the other item's new version.
TEST(LocalChangesTest, AFileSavedByAnEditorWithTheNumberOfAFileJustRemovedIsAnEdit) {
    using platform::fileprovider::DiskEntry;
    using platform::fileprovider::FileIdentity;
    const std::vector<SyncedRecord> synced{{"x", "x.txt", false, FileIdentity{10, 3, 100, 100}},
                                           {"y", "y.md", false, FileIdentity{20, 4, 100, 100}}};
    platform::fileprovider::DiskScan scan;
    scan.entries = {{"y.md", DiskEntry::Type::file, FileIdentity{10, 9, 300, 300}}};
    EXPECT_THAT(describe(platform::fileprovider::localChanges(scan, synced)),
                UnorderedElementsAre("modified y.md [y]", "deleted x.txt [x]"));
}

// An editor's save inside a folder renamed at the same moment: the file at the folder's new
// place is that item's new version, not a new file beside its own deleted item.
TEST(LocalChangesTest, AFileSavedOverInAFolderRenamedAtOnceIsAnEditOfTheSameItem) {
    using platform::fileprovider::DiskEntry;
    using platform::fileprovider::FileIdentity;
    const std::vector<SyncedRecord> synced{{"A", "A", true, FileIdentity{1, 0, 0, 0}},
                                           {"x", "A/x.txt", false, FileIdentity{10, 3, 100, 100}}};
    platform::fileprovider::DiskScan scan;
    scan.entries = {{"C", DiskEntry::Type::folder, FileIdentity{1, 0, 0, 0}},
                    {"C/x.txt", DiskEntry::Type::file, FileIdentity{11, 5, 200, 200}}};
    EXPECT_THAT(describe(platform::fileprovider::localChanges(scan, synced)),
                UnorderedElementsAre("moved A -> C/ [A]", "modified C/x.txt [x]"));
}

// Removed, then something new made, while the host was down: ext4 gives the new folder or file
// the removed one's inode number at once. The birth time tells them apart; where it is unknown
// (0) the number still stands for the item, the one whose size and date are the file's first.
TEST(LocalChangesTest, AnInodeNumberGivenAgainIsANewItemWhenItsBirthTimeDiffers) {
    using platform::fileprovider::DiskEntry;
    using platform::fileprovider::FileIdentity;
    struct Case {
        const char* name;
        std::vector<SyncedRecord> synced;
        std::vector<DiskEntry> entries;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a folder removed with what it held, another folder made",
         {{"X", "X", true, FileIdentity{1, 0, 0, 0, 100}},
          {"a", "X/a.txt", false, FileIdentity{10, 3, 100, 100, 100}}},
         {{"Y", DiskEntry::Type::folder, FileIdentity{1, 0, 0, 0, 200}}},
         {"created Y/", "deleted X/ [X]"}},
        {"a folder made again under its own name",
         {{"X", "X", true, FileIdentity{1, 0, 0, 0, 100}}},
         {{"X", DiskEntry::Type::folder, FileIdentity{1, 0, 0, 0, 200}}},
         {"modified X/ [X]"}},
        {"a file removed, another file of the same size and date made",
         {{"x", "x.txt", false, FileIdentity{10, 3, 100, 100, 100}}},
         {{"y.txt", DiskEntry::Type::file, FileIdentity{10, 3, 100, 150, 300}}},
         {"created y.txt", "deleted x.txt [x]"}},
        {"a folder renamed",
         {{"X", "X", true, FileIdentity{1, 0, 0, 0, 100}}},
         {{"Y", DiskEntry::Type::folder, FileIdentity{1, 0, 0, 50, 100}}},
         {"moved X -> Y/ [X]"}},
        {"a file moved whose number a removed file's record still holds",
         {{"gone", "gone.txt", false, FileIdentity{10, 3, 100, 100, 100}},
          {"x", "A/x.txt", false, FileIdentity{10, 0, 200, 200, 300}}},
         {{"B/x.txt", DiskEntry::Type::file, FileIdentity{10, 0, 200, 250, 300}}},
         {"moved A/x.txt -> B/x.txt [x]", "deleted gone.txt [gone]"}},
        {"the same, neither record with a birth time",
         {{"gone", "gone.txt", false, FileIdentity{10, 3, 100, 100, 0}},
          {"x", "A/x.txt", false, FileIdentity{10, 0, 200, 200, 0}}},
         {{"B/x.txt", DiskEntry::Type::file, FileIdentity{10, 0, 200, 250, 0}}},
         {"moved A/x.txt -> B/x.txt [x]", "deleted gone.txt [gone]"}},
        {"a folder renamed, its record without a birth time",
         {{"X", "X", true, FileIdentity{1, 0, 0, 0, 0}}},
         {{"Y", DiskEntry::Type::folder, FileIdentity{1, 0, 0, 50, 100}}},
         {"moved X -> Y/ [X]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::fileprovider::DiskScan scan;
        scan.entries = c.entries;
        EXPECT_THAT(describe(platform::fileprovider::localChanges(scan, c.synced)),
                    UnorderedElementsAreArray(c.expected));
    }
}

TEST_F(DiskScannerTest, AScanOfOneFolderJudgesOnlyWhatItHolds) {
    fs::remove(replica / "top.txt");
    appendFile(replica / "docs/sub/c.txt", "!");
    fs::remove(replica / "docs/a.txt");
    fs::rename(replica / "docs/b.txt", replica / "docs/sub/b.txt");
    const auto changes = platform::fileprovider::localChanges(scanner.scan("docs/sub"), synced);
    // docs/a.txt and top.txt are outside the scan: not deleted on its word.
    EXPECT_THAT(describe(changes),
                UnorderedElementsAreArray({"modified docs/sub/c.txt [docs/sub/c.txt]",
                                           "moved docs/b.txt -> docs/sub/b.txt [docs/b.txt]"}));
    // A missing root is an error, never "everything was deleted".
    fs::rename(replica, outside / "replica");
    EXPECT_THROW(scanner.scan(), std::system_error);
}

TEST_F(DiskScannerTest, AFolderThatCannotBeOpenedForWantOfDescriptorsIsUnknownNotEmpty) {
    // A deep tree with a sibling listed after the way down at every level: the walk keeps one
    // handle per level open while it goes down, more than the limit set below allows.
    fs::path level = replica / "tree";
    std::vector<std::string> files;
    for (int depth = 0; depth < 40; ++depth) {
        for (const auto* leaf : {"x", "y", "z"}) {
            fs::create_directories(level / leaf);
            writeFile(level / leaf / "kept.txt", "k");
            files.push_back(fs::relative(level / leaf / "kept.txt", replica).string());
        }
        // The file system lists in an order of its own: a way down it lists last is tried again
        // under another name.
        for (int attempt = 0;; ++attempt) {
            const fs::path down = level / ("down " + std::to_string(attempt));
            fs::create_directory(down);
            fs::path last;
            for (const auto& entry : fs::directory_iterator(level)) last = entry.path();
            if (last != down) {
                level = down;
                break;
            }
            fs::remove(down);
        }
    }
    const auto openDescriptors = std::distance(fs::directory_iterator("/proc/self/fd"), {});
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(openDescriptors) + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    DiskScan scan;
    try {
        scan = scanner.scan();
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_THAT(scan.unreadableFolders, ::testing::Not(IsEmpty())) << "no folder was reported unknown";
    std::set<std::string> listed;
    for (const auto& entry : scan.entries) listed.insert(entry.relativePath);
    for (const auto& file : files) {
        const bool unknown = std::any_of(
            scan.unreadableFolders.begin(), scan.unreadableFolders.end(),
            [&](const std::string& folder) { return platform::fileprovider::isSameOrBelow(file, folder); });
        EXPECT_TRUE(listed.contains(file) || unknown) << file << " would read as deleted";
    }
}

}  // namespace

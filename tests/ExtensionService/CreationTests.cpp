// Creation of files and folders against the fake service: the rows a creation leaves, the name
// and size rules, folder creation recovery, and the decision between adopting, renaming and
// copying when the service already holds a file of the same name.

#include <gtest/gtest.h>

#include "ConflictNaming.h"
#include "ExtensionServiceFixture.h"
#include "FileProvider/FileProviderError.h"
#include "Utils/ISO8601Date.h"

namespace tessel::testing {
namespace {

namespace fp = platform::fileprovider;
using F = fp::ItemFields;

// The eleven low bits, used as the full set of fields a creation announces. A test that needs less
// takes a field away, as the folder test does with contents, or lists the few fields it wants.
const F kAllFields = F(0x7FF);

// Checks for null before it dereferences, so a creation that wrongly succeeds gives false and a
// plain test failure instead of a crash.
bool isFileProviderError(const fp::ErrorPtr& error, fp::FileProviderErrorCode code) {
    return error && fp::isFileProviderError(*error, code);
}

// Adds no state of its own. GoogleTest builds a new fixture for each test, so the repeated file
// names in the tests below do not meet through the fixture object.
class CreationTest : public ExtensionServiceFixture {};

// The pattern the later tests follow: create() plays the host's request, its answer is checked
// first, then what the service holds, then the journal. The journal is compared as a whole list,
// so an extra row or a changed order fails as surely as a missing one.
TEST_F(CreationTest, FileIsUploadedWithTwoHistoryRowsAndNothingPending) {
    auto contents = writeFile("a.txt", "hello");
    auto answer = create(fileTemplate("a.txt", root(), contents), kAllFields, contents);
    // The streamed text is evaluated only when the assertion fails, so the null error of a good
    // creation is not dereferenced here.
    ASSERT_FALSE(answer.error) << answer.error->description();
    ASSERT_TRUE(answer.item);
    // F() is the empty set: no field is left for the host to send again.
    EXPECT_EQ(answer.pending, F());
    EXPECT_FALSE(answer.shouldFetch);
    auto children = serviceChildren(root());
    // Must be an ASSERT: it ends the test before children[0] is read from an empty list.
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(answer.item->itemIdentifier, children[0].itemIdentifier());
    EXPECT_EQ(children[0].name, "a.txt");
    EXPECT_TRUE(children[0].sameContents(contents));
    EXPECT_EQ(journal->rows(),
              (std::vector<std::string>{"unsynced New on Mac a.txt", "history New on Mac a.txt",
                                        "history Uploaded on Server a.txt"}));
}

TEST_F(CreationTest, FolderIsCreatedAndTemporaryNamesDoNotApplyToFolders) {
    // The last two names begin like the refused files "~lock.docx" and ".DS_Store" in the next
    // test. As folders they must go through.
    for (const std::string name : {"Docs", "~tmp", ".git"}) {
        auto answer = create(folderTemplate(name, root()), kAllFields - F::contents, std::nullopt);
        ASSERT_FALSE(answer.error) << name << ": " << answer.error->description();
        EXPECT_EQ(answer.pending, F());
    }
    std::vector<std::string> names;
    for (const auto& child : serviceChildren(root())) {
        EXPECT_TRUE(child.isDir);
        names.push_back(child.name);
    }
    // Sorted so the check does not depend on listing order. The comparison is by byte, which puts
    // '.' before 'D' and 'D' before '~'.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".git", "Docs", "~tmp"}));
}

TEST_F(CreationTest, NamesAndSizesRefusedBeforeAnyRequest) {
    struct Case {
        std::string name;
        std::string bytes;
        bool folder;
        // Also chooses the check below: an empty text expects the row to be deleted again, any
        // other text expects a second row carrying that reason.
        std::string row;  // the unsynchronised row left, empty when deleted
    };
    const Case cases[] = {
        {"~lock.docx", "x", false, ""},
        {".DS_Store", "x", false, ""},
        {"report.tmp", "x", false, ""},
        {"Icon\r", "x", false, ""},
        {"a:b.txt", "x", false, "Invalid filename"},
        {"no\u00A0break.txt", "x", false, "Invalid filename"},
        {"line\nfeed.txt", "x", false, "Invalid filename"},
        {"empty.txt", "", false, "Empty file"},
        {"a|b", "", true, "Invalid filename"},
        {"word\u2060joiner", "", true, "Invalid filename"},
    };
    for (const auto& c : cases) {
        journal->clear();
        // The same local file is rewritten for each case under a harmless name, so the name being
        // judged comes from the template alone. Folder cases write it too but do not pass it on.
        auto contents = writeFile("contents.bin", c.bytes);
        auto itemTemplate =
            c.folder ? folderTemplate(c.name, root()) : fileTemplate(c.name, root(), contents);
        auto answer = create(itemTemplate, kAllFields, c.folder ? std::nullopt : std::optional(contents));
        EXPECT_TRUE(isFileProviderError(answer.error, fp::FileProviderErrorCode::excludedFromSync)) << c.name;
        EXPECT_FALSE(answer.item);
        auto rows = journal->rows();
        ASSERT_FALSE(rows.empty()) << c.name;
        // The plain row is written before the name or size is judged, so it comes first even for a
        // creation that is then refused.
        EXPECT_EQ(rows.front(), "unsynced New on Mac " + c.name);
        if (c.row.empty()) {
            // rows() still lists the row that was added, while the deletion shows only in
            // entries(). Both checks are needed to tell a row that was removed from one that was
            // left standing.
            EXPECT_EQ(rows.size(), 1u) << c.name;
            EXPECT_EQ(journal->entries().back(), "unsynced-deleted New on Mac " + c.name);
        } else {
            // Here the row stays and is written again with its reason, for example "unsynced New
            // on Mac empty.txt [Empty file]".
            EXPECT_EQ(rows.back(), "unsynced New on Mac " + c.name + " [" + c.row + "]") << c.name;
        }
    }
    // Requests are not cleared inside the loop, so these checks after it cover all the cases at
    // once.
    EXPECT_TRUE(requestsTo("POST", "/file").empty());
    EXPECT_TRUE(requestsTo("POST", "/folder").empty());
    EXPECT_TRUE(serviceChildren(root()).empty());
}

TEST_F(CreationTest, SizeLimitComesFromTheConfigurationAndItsErrorLetsTheFileThrough) {
    fakeService().adminPost(
        "/__admin/settings",
        {{"fileSizeLimits",
          {{"defaultMaxFileSize", 0}, {"byType", {{{"extensions", {"txt"}}, {"maxFileSize", 100}}}}}}});
    // Drops the configuration already held, so the creations below work from the limits just set.
    RootConfigurationManager::shared()->clean();
    struct Case {
        std::string name;
        std::size_t size;
        bool refused;
    };
    // The limit for txt is 100. 99 bytes pass and exactly 100 are refused, so the limit itself is
    // already too big. "over.TXT" shows that the extension is matched without regard to case, and
    // "other.bin" passes with 150 bytes because a default of 0 sets no limit.
    const Case cases[] = {{"small.txt", 99, false},
                          {"limit.txt", 100, true},
                          {"over.TXT", 101, true},
                          {"other.bin", 150, false}};
    for (const auto& c : cases) {
        journal->clear();
        auto contents = writeFile(c.name, std::string(c.size, 'x'));
        auto answer = create(fileTemplate(c.name, root(), contents), kAllFields, contents);
        if (c.refused) {
            EXPECT_TRUE(isFileProviderError(answer.error, fp::FileProviderErrorCode::excludedFromSync))
                << c.name;
            EXPECT_EQ(journal->rows().back(), "unsynced New on Mac " + c.name + " [File too big]");
        } else {
            EXPECT_FALSE(answer.error) << c.name;
        }
    }
    // A configuration that cannot be had lets the file through.
    RootConfigurationManager::shared()->clean();
    // With times at -1 the fault keeps answering, so a repeated request for the configuration
    // fails as well.
    fakeService().addFault({{"method", "GET"}, {"path", "/config"}, {"status", 500}, {"times", -1}});
    // 150 bytes is over the txt limit of 100 that refused two files above, so this upload can pass
    // only because the limit could not be read.
    auto contents = writeFile("big.txt", std::string(150, 'x'));
    auto answer = create(fileTemplate("big.txt", root(), contents), kAllFields, contents);
    EXPECT_FALSE(answer.error) << answer.error->description();
    EXPECT_FALSE(requestsTo("GET", "/config").empty());
    std::vector<std::string> names;
    for (const auto& child : serviceChildren(root())) names.push_back(child.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big.txt", "other.bin", "small.txt"}));
}

TEST_F(CreationTest, NothingToSendIsExcludedAndLeavesNoRow) {
    auto contents = writeFile("a.txt", "hello");
    // Contents announced without a file, and a file handed over without the contents field.
    const std::pair<F, std::optional<std::filesystem::path>> cases[] = {{kAllFields, std::nullopt},
                                                                        {F(F::filename), contents}};
    for (const auto& [fields, file] : cases) {
        journal->clear();
        auto answer = create(fileTemplate("a.txt", root(), contents), fields, file);
        EXPECT_TRUE(isFileProviderError(answer.error, fp::FileProviderErrorCode::excludedFromSync));
        // The row is added and then deleted with no reason attached, the same trace an ignored
        // temporary name leaves.
        EXPECT_EQ(journal->rows(), std::vector<std::string>{"unsynced New on Mac a.txt"});
        EXPECT_EQ(journal->entries().back(), "unsynced-deleted New on Mac a.txt");
    }
    EXPECT_TRUE(requestsTo("POST", "/file").empty());
}

// Runs three creations against one service state: an import that finds a folder, an ordinary
// creation of the same name, and an import that finds a file. The last argument of create() marks
// an import.
TEST_F(CreationTest, FolderRecoveryReusesOnImportAndCollidesOtherwise) {
    Item docs = serviceFolder("Docs", rootId());
    Item notes = serviceUpload("Notes", rootId(), writeFile("notes", "n"));
    // Forgets the requests of the set-up, so the counts below belong to the creations under test.
    fakeService().clearRequests();

    // Import of a folder the service has: reused, nothing written, no row of its own.
    auto reused =
        create(folderTemplate("Docs", root()), F(F::filename | F::parentItemIdentifier), std::nullopt, true);
    ASSERT_FALSE(reused.error) << reused.error->description();
    EXPECT_EQ(reused.item->itemIdentifier, docs.itemIdentifier());
    EXPECT_TRUE(requestsTo("POST", "/folder").empty());
    EXPECT_EQ(journal->rows(), std::vector<std::string>{"unsynced New on Mac Docs"});

    // Ordinary creation of the same name: the service refuses it and the clash is reported.
    journal->clear();
    auto clash = create(folderTemplate("Docs", root()), F(F::filename), std::nullopt);
    ASSERT_TRUE(isFileProviderError(clash.error, fp::FileProviderErrorCode::filenameCollision));
    EXPECT_EQ(clash.error->userInfo().at(fp::kCollidingItemKey), docs.itemIdentifier());
    // The import before it sent no such request and the log was not cleared since, so this single
    // one is the ordinary creation's.
    EXPECT_EQ(requestsTo("POST", "/folder").size(), 1u);
    auto rows = journal->rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], "history Conflicts Docs");

    // Import of a folder whose namesake is a file: the request is refused, the file collides.
    journal->clear();
    auto file = create(folderTemplate("Notes", root()), F(F::filename), std::nullopt, true);
    ASSERT_TRUE(isFileProviderError(file.error, fp::FileProviderErrorCode::filenameCollision));
    EXPECT_EQ(file.error->userInfo().at(fp::kCollidingItemKey), notes.itemIdentifier());
    EXPECT_EQ(journal->rows()[1], "history Conflicts Notes");
    // Still only Docs and Notes: neither clash left a second item behind.
    EXPECT_EQ(serviceChildren(root()).size(), 2u);
}

// One name written two ways (a precomposed letter, or the letter and its combining mark; Hangul
// syllables, or their conjoining jamo) is one name: a folder imported from a disk that decomposes
// names finds its namesake, and only a difference of case makes another name.
struct NameForms {
    const char* label;
    std::string onService;
    std::string onDisk;
    // True when creating onDisk must end at the item stored as onService, false when it must not.
    bool sameName;
};
// The accent pair shows the problem: the composed letter is U+00E9, two bytes in UTF-8, while the
// other form is "e" followed by U+0301, three bytes, so comparing bytes would see two names. The
// Greek iota carries two marks and the two Hangul syllables come apart into six jamo. The last row
// catches a comparison that goes too far and ignores case as well.
const NameForms kNameForms[] = {
    {"accent, composed on the service", "Caf\u00e9", "Cafe\u0301", true},
    {"accent, decomposed on the service", "Cafe\u0301", "Caf\u00e9", true},
    {"Greek with tonos", "\u038f\u03c1\u03b1", "\u03a9\u0301\u03c1\u03b1", true},
    {"Greek with dialytika and tonos", "\u0390\u03bf\u03bd", "\u03b9\u0308\u0301\u03bf\u03bd", true},
    {"Hangul syllables and conjoining jamo", "\ud55c\uae00", "\u1112\u1161\u11ab\u1100\u1173\u11af", true},
    {"another case is another name", "Caf\u00e9", "caf\u00e9", false},
};

// A successful answer with empty lists, not a failure: the creation learns that the search found
// nothing and has to turn to its other sources. The body is a JSON document dumped to text inside
// the fault's own JSON.
nlohmann::json emptySearch() {
    return {
        {"method", "GET"},
        {"path", "/item/search"},
        {"times", -1},
        {"status", 200},
        {"contentType", "application/json"},
        {"body",
         nlohmann::json({{"items", nlohmann::json::array()}, {"parents", nlohmann::json::array()}}).dump()}};
}

TEST_F(CreationTest, TheSpecialFolderMatchesItsNameInAnyCanonicalForm) {
    // Only the special folder can answer: the search finds nothing and the listing fails.
    fakeService().addFault(emptySearch());
    fakeService().addFault(
        {{"method", "GET"}, {"path", "/item/" + rootId() + "/children"}, {"status", 500}, {"times", -1}});
    int row = 0;
    for (const auto& c : kNameForms) {
        SCOPED_TRACE(c.label);
        // A number of its own per row, so no row meets the folder of another.
        const std::string number = " " + std::to_string(++row);
        const auto special =
            fakeService().adminPost("/__admin/special", {{"email", email}, {"name", c.onService + number}});
        // The service gives the id as a number while item identifiers are decimal text, so it is
        // converted before the comparison.
        const auto specialId = std::to_string(special.at("id").get<std::int64_t>());
        fakeService().clearRequests();
        auto answer = create(folderTemplate(c.onDisk + number, root()),
                             F(F::filename | F::parentItemIdentifier), std::nullopt, true);
        // Tests the item first because the creation may end in an error with no item, above all
        // when the names differ and the listing fails.
        const bool adopted = answer.item && answer.item->itemIdentifier == specialId;
        EXPECT_EQ(adopted, c.sameName) << (answer.error ? answer.error->description() : "");
        // For another name the outcome is left open, a new folder or an error. The test only rules
        // out that the special folder was taken.
        if (c.sameName) {
            EXPECT_TRUE(requestsTo("POST", "/folder").empty());
        }
    }
}

TEST_F(CreationTest, TheListingMatchesANameInAnyCanonicalForm) {
    // Only the listing can answer: the search finds nothing.
    fakeService().addFault(emptySearch());
    // Both sides use the same bytes so that a matched name leads to adoption. Different contents
    // would turn the match into a conflict and hide whether the name was found.
    auto contents = writeFile("same", "the same contents");
    int row = 0;
    for (const auto& c : kNameForms) {
        SCOPED_TRACE(c.label);
        // The number goes after the letters under test and before the extension, as in "Café
        // 1.txt". It keeps rows one and two apart, which hold the same name in opposite forms.
        const std::string suffix = " " + std::to_string(++row) + ".txt";
        const Item server = serviceUpload(c.onService + suffix, rootId(), contents);
        // Runs after the upload that sets up the row, so a POST to /file seen below can only be
        // the creation's.
        fakeService().clearRequests();
        auto answer = create(fileTemplate(c.onDisk + suffix, root(), contents),
                             F(F::contents | F::filename | F::parentItemIdentifier), contents, true);
        ASSERT_FALSE(answer.error) << answer.error->description();
        ASSERT_TRUE(answer.item);
        // Checks both directions: the same name must give the service's id with no upload, and
        // another case must give a new id with an upload.
        EXPECT_EQ(answer.item->itemIdentifier == server.itemIdentifier(), c.sameName);
        EXPECT_EQ(requestsTo("POST", "/file").empty(), c.sameName);
    }
}

// What the new local file is, given the service's file of the same name.
class MigrateFileTest : public ExtensionServiceFixture {
protected:
    // The base set-up runs first because the lines after it use its helpers. A failed ASSERT here
    // also keeps the test body from running.
    void SetUp() override {
        ExtensionServiceFixture::SetUp();
        serverContents = writeFile("server.txt", "server contents");
        server = serviceUpload("same.txt", rootId(), serverContents, serverDate);
        // The service must store the date as exactly the text this code makes of it, because the
        // tests below count on local and service dates comparing equal.
        ASSERT_EQ(server.modificationDate, *stringFromDate(serverDate));
        fakeService().clearRequests();
    }

    std::vector<std::string> names() {
        std::vector<std::string> found;
        for (const auto& child : serviceChildren(root())) found.push_back(child.name);
        std::sort(found.begin(), found.end());
        return found;
    }

    // A fixed time, so cases can place the local date an hour before or after it.
    const Date serverDate = platform::foundation::dateFromUnixSeconds(1'700'000'000);
    std::filesystem::path serverContents;
    // The item as it was at upload. It is not refreshed after a rename on the service, so the
    // tests look it up again by itemId to see its present name.
    Item server;
};

TEST_F(MigrateFileTest, SameFileIsAdoptedWithoutUploadOrRow) {
    // No date in the fields, a date whose text equals the service's, and dates either side of it:
    // the same bytes sent first by another device are this file, not a conflict.
    const std::pair<F, std::optional<Date>> cases[] = {{F(F::contents | F::filename), std::nullopt},
                                                       {kAllFields, serverDate},
                                                       {kAllFields, serverDate + std::chrono::hours(1)},
                                                       {kAllFields, serverDate - std::chrono::hours(1)}};
    for (const auto& [fields, date] : cases) {
        // Each creation is a new local file: the record the previous one left is not there.
        repository->deleteItem(server.itemIdentifier());
        journal->clear();
        // No import flag is passed, so adoption also has to work in an ordinary creation.
        auto answer = create(fileTemplate("same.txt", root(), serverContents, date), fields, serverContents);
        ASSERT_FALSE(answer.error) << answer.error->description();
        EXPECT_EQ(answer.item->itemIdentifier, server.itemIdentifier());
        // No history row follows, since nothing was sent or changed on the service.
        EXPECT_EQ(journal->rows(), std::vector<std::string>{"unsynced New on Mac same.txt"});
    }
    EXPECT_TRUE(requestsTo("POST", "/file").empty());
}

// The repository record makes the difference: the bytes are the service's own, yet an item already
// known locally is reported as a collision instead of being adopted a second time.
TEST_F(MigrateFileTest, AlreadyMaterialisedCollidesInAnOrdinaryCreation) {
    repository->addOrUpdate(server);
    auto answer = create(fileTemplate("same.txt", root(), serverContents), F(F::contents), serverContents);
    ASSERT_TRUE(isFileProviderError(answer.error, fp::FileProviderErrorCode::filenameCollision));
    EXPECT_EQ(answer.error->userInfo().at(fp::kCollidingItemKey), server.itemIdentifier());
    EXPECT_EQ(journal->rows()[1], "history Conflicts same.txt");
    EXPECT_TRUE(requestsTo("POST", "/file").empty());
}

TEST_F(MigrateFileTest, ConflictsRenameTheServerCopyOrUploadALocalCopy) {
    // Expected names are built with the same function and fixedNow(), so they match only if the
    // creation stamps its conflict names with that time.
    const std::string serverGivesWay = conflictRename("same.txt", "server", fixedNow());
    const std::string localCopy = conflictRename("same.txt", getHostName().value_or("mac"), fixedNow());
    struct Case {
        const char* label;
        std::string bytes;
        std::optional<Date> date;
        std::string uploadedAs;
        bool serverRenamed;
    };
    // "server contents" has 15 bytes. "Server contents" and "SERVER CONTENTS" have 15 too, so only
    // the digest tells them apart, while "other size!" has 11 and differs by size. Once the
    // contents differ the date decides who keeps the name: a later local date renames the
    // service's copy, and an earlier or missing one sends the local file up under a conflict name.
    const Case cases[] = {
        {"local date later", "Server contents", serverDate + std::chrono::hours(1), "same.txt", true},
        {"local date earlier", "Server contents", serverDate - std::chrono::hours(1), localCopy, false},
        {"size differs", "other size!", std::nullopt, localCopy, false},
        {"digest differs", "SERVER CONTENTS", std::nullopt, localCopy, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh service copy for each row.
        for (const auto& child : serviceChildren(root())) NetworkManager::deleteItem(child.itemIdentifier());
        // Replaces the member, so the checks below follow this row's new id and not the deleted
        // copy's.
        server = serviceUpload("same.txt", rootId(), serverContents, serverDate);
        journal->clear();
        auto contents = writeFile("local.txt", c.bytes);
        // A case without a date must also leave the date out of the announced fields, as the full
        // set would claim it.
        F fields = c.date ? kAllFields : F(F::contents | F::filename);
        auto answer = create(fileTemplate("same.txt", root(), contents, c.date), fields, contents);
        ASSERT_FALSE(answer.error) << answer.error->description();
        ASSERT_TRUE(answer.item);
        EXPECT_EQ(answer.item->filename, c.uploadedAs);
        EXPECT_NE(answer.item->itemIdentifier, server.itemIdentifier());
        // Looked up by id because the name may have changed. Whichever side gives way, the
        // service's bytes must survive.
        Item kept = serviceItem(server.itemId);
        EXPECT_EQ(kept.name, c.serverRenamed ? serverGivesWay : "same.txt");
        EXPECT_TRUE(kept.sameContents(serverContents));
        // The conflict is recorded under the original name, then the service's rename if there is
        // one, and then the upload under its final name. That makes five rows when the service's
        // copy gives way and four otherwise.
        std::vector<std::string> expected = {"unsynced New on Mac same.txt", "history Conflicts same.txt"};
        if (c.serverRenamed)
            expected.push_back("history Renamed on Mac " + serverGivesWay + " from same.txt");
        expected.push_back("history New on Mac " + c.uploadedAs);
        expected.push_back("history Uploaded on Server " + c.uploadedAs);
        EXPECT_EQ(journal->rows(), expected);
    }
}

TEST_F(MigrateFileTest, ServerCopyWithoutDigestGivesWay) {
    // The service answers the search with its copy as an older service would: no fingerprint.
    nlohmann::json stripped = {{"id", server.itemId}, {"parentId", server.parentId},
                               {"name", server.name}, {"size", server.size},
                               {"isDir", false},      {"modificationDate", server.modificationDate}};
    // Replaces one search answer only, after which the real service replies again. The size and
    // contents match the local file, but without a fingerprint that cannot be shown.
    fakeService().addFault(
        {{"method", "GET"},
         {"path", "/item/search"},
         {"times", 1},
         {"status", 200},
         {"contentType", "application/json"},
         {"body", nlohmann::json({{"items", {stripped}}, {"parents", nlohmann::json::array()}}).dump()}});
    auto answer = create(fileTemplate("same.txt", root(), serverContents), F(F::contents), serverContents);
    ASSERT_FALSE(answer.error) << answer.error->description();
    // The reverse of the "digest differs" case above: with no digest to compare, the local file
    // keeps the name and the service's copy is renamed.
    EXPECT_EQ(answer.item->filename, "same.txt");
    EXPECT_EQ(serviceItem(server.itemId).name, conflictRename("same.txt", "server", fixedNow()));
}

TEST_F(MigrateFileTest, ServerFolderNeverTakesAConflictName) {
    Item folder = serviceFolder("Shared", rootId());
    auto contents = writeFile("local.txt", "x");
    // 24 * 365 * 20 is 175,200 hours, about twenty years after the date used for the service's
    // files. A local date that late would make a file on the service give way, so a folder that
    // keeps its name does so because it is a folder.
    auto answer =
        create(fileTemplate("Shared", root(), contents, serverDate + std::chrono::hours(24 * 365 * 20)),
               kAllFields, contents);
    ASSERT_FALSE(answer.error) << answer.error->description();
    EXPECT_EQ(answer.item->filename, conflictRename("Shared", getHostName().value_or("mac"), fixedNow()));
    EXPECT_EQ(serviceItem(folder.itemId).name, "Shared");
}

}  // namespace
}  // namespace tessel::testing

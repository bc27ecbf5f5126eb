// Modification of items against the fake service: dispatch by the changed fields and the fields
// handed back, contents sent together with a rename, moves and renames with their rows, a move
// onto a taken name, a move with a new name onto the old one, and a move into the trash.

#include <gtest/gtest.h>

#include "ExtensionServiceFixture.h"
#include "FileProvider/FileProviderError.h"
#include "Foundation/CocoaError.h"
#include "Utils/ISO8601Date.h"
#include "Utils/ItemIdentifierExtensions.h"

namespace tessel::testing {
namespace {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;
using F = fp::ItemFields;

// Sends changes to one file through modify() and checks each outcome in up to three places: the
// answer, the fake service's own copy of the item, and the journal rows. SetUp puts a file and a
// folder on the service and makes the repository know them. Where an answer hands fields back as
// pending, the tests play the host and send those fields in a further call. The two tables that
// change the file run their cases in order on the same item, so a case starts from the name and
// folder the one before it left.
class ModificationTest : public ExtensionServiceFixture {
protected:
    void SetUp() override {
        ExtensionServiceFixture::SetUp();
        original = writeFile("original.txt", "first contents");
        file = serviceUpload("a.txt", rootId(), original);
        folderItem = serviceFolder("Folder", rootId());
        // The host knows both, as after a listing.
        repository->addOrUpdate(file);
        repository->addOrUpdate(folderItem);
        // Forgets what the setup itself sent, so that tests expecting no write request can count
        // from zero.
        fakeService().clearRequests();
    }

    // Adds up uploads, moves, item updates and new folders. The tests compare the sum only with
    // zero, so a further kind of writing request has to be added here or that zero would overlook
    // it.
    std::size_t writeRequests() {
        return requestsTo("POST", "/file").size() + requestsTo("POST", "/item/move").size() +
               requestsTo("PUT", "/item/").size() + requestsTo("POST", "/folder").size();
    }

    // Holds the very contents `file` was uploaded with, for the tests that send unchanged
    // contents.
    std::filesystem::path original;
    // A snapshot from the setup that later calls do not refresh. Tests build each change from it
    // with an explicit name and parent, and read the current state through serviceItem().
    Item file;
    Item folderItem;
};

// When a change needs two steps, one call makes only the first and names the rest in `pending`.
// The table checks which step comes first and that the answer describes the item as it now is, not
// as it was asked for.
TEST_F(ModificationTest, DispatchByFieldsAndThePendingFieldsHandedBack) {
    auto changedContents = writeFile("changed.txt", "second contents");
    const std::string folder = folderItem.itemIdentifier();
    // `name` and `parent` are what the host asks for; `nameAfter` and `parentAfter` are what one
    // call achieves, and they differ where a step stays pending or is refused.
    struct Case {
        const char* label;
        std::string name;
        std::string parent;
        F fields;
        bool withContents;
        F pending;
        bool fetch;
        std::string nameAfter;
        std::string parentAfter;
    };
    // The order matters. Case two leaves "b.txt"; case three asks for "c.txt" in the folder but
    // only moves, so the name is still "b.txt" and filename is pending; case four sends that
    // filename and gets "c.txt". The trash case changes nothing, and the last uploads contents
    // while "d.txt" stays pending.
    const Case cases[] = {
        {"metadata only", "a.txt", root(), F(F::tagData | F::lastUsedDate), false, F(), false, "a.txt",
         root()},
        {"rename with a tag", "b.txt", root(), F(F::filename | F::tagData), false, F(), false, "b.txt",
         root()},
        {"move and rename: the move first", "c.txt", folder, F(F::filename | F::parentItemIdentifier), false,
         F(F::filename), false, "b.txt", folder},
        {"rename left pending", "c.txt", folder, F(F::filename), false, F(), false, "c.txt", folder},
        {"into the trash", "c.txt", fp::kTrashContainerItemIdentifier,
         F(F::parentItemIdentifier | F::tagData), false, F(), true, "c.txt", folder},
        {"contents and rename: the contents first", "d.txt", folder,
         F(F::contents | F::filename | F::contentModificationDate), true, F(F::filename), false, "c.txt",
         folder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto answer = modify(changed(file, c.name, c.parent), c.fields,
                             c.withContents ? std::optional(changedContents) : std::nullopt);
        // Ends the whole test at the first error, since the cases after it expect the state this
        // one should have left.
        ASSERT_FALSE(answer.error) << answer.error->description();
        ASSERT_TRUE(answer.item);
        EXPECT_EQ(answer.pending, c.pending);
        EXPECT_EQ(answer.shouldFetch, c.fetch);
        EXPECT_EQ(answer.item->itemIdentifier, file.itemIdentifier());
        EXPECT_EQ(answer.item->filename, c.nameAfter);
        EXPECT_EQ(answer.item->parentItemIdentifier, c.parentAfter);
        // Asks the service as well, because an answer could show the right name and parent without
        // the change having been made there.
        Item now = serviceItem(file.itemId);
        EXPECT_EQ(now.name, c.nameAfter);
        EXPECT_EQ(now.parentItemIdentifier(), c.parentAfter);
    }
}

// Both cases fail with a Cocoa error that wraps a second one, and the reason, an unsupported
// feature, is the code of the inner error.
TEST_F(ModificationTest, UnsupportedChangesSendNothing) {
    // Contents without a file, and no field the extension handles.
    const std::string subject = "modify(" + logTesselId(file.itemIdentifier()) + "): ";
    const std::pair<F, std::string> cases[] = {
        {F(F::contents), subject + "cannot modify item contents, no contents URL"},
        {F(), subject + "unsupported"}};
    for (const auto& [fields, line] : cases) {
        // A recorder per case, so the expected line must come from this call.
        LogRecorder log;
        auto answer = modify(changed(file, "a.txt", root()), fields);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->domain(), foundation::kCocoaErrorDomain);
        ASSERT_TRUE(answer.error->underlying());
        EXPECT_EQ(answer.error->underlying()->code(), foundation::cocoaerror::kFeatureUnsupported);
        EXPECT_TRUE(log.contains(LogType::error, line)) << line;
    }
    EXPECT_EQ(writeRequests(), 0u);
}

// An upload followed by a rename must neither leave a second file behind nor give the item a new
// identifier.
TEST_F(ModificationTest, ContentsWithRenameLeaveOneItemWithTheOriginalId) {
    auto contents = writeFile("new.txt", "the new contents, longer");
    auto renamed = changed(file, "renamed.txt", root());
    // Set to a known time so that the last check can tell that the date sent with the contents is
    // still there after the rename.
    renamed.contentModificationDate = std::optional<Date>(fixedNow());
    auto first = modify(renamed, F(F::contents | F::filename | F::contentModificationDate), contents);
    ASSERT_FALSE(first.error) << first.error->description();
    EXPECT_EQ(first.pending, F(F::filename));
    // The host sends the pending name next.
    auto second = modify(renamed, first.pending);
    ASSERT_FALSE(second.error) << second.error->description();
    EXPECT_EQ(second.pending, F());

    // Lists the whole root instead of asking for the one item, since a leftover under the old name
    // would only show in a listing. The setup's folder is in the root too, hence the filter on
    // directories.
    auto children = serviceChildren(root());
    std::vector<Item> files;
    for (const auto& child : children)
        if (!child.isDir) files.push_back(child);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].itemId, file.itemId);
    EXPECT_EQ(files[0].name, "renamed.txt");
    EXPECT_TRUE(files[0].sameContents(contents));
    EXPECT_EQ(files[0].modificationDate, *stringFromDate(fixedNow()));
}

// An upload is skipped only when date and contents both match what the service has. The change
// still counts as done: nothing is pending, and the same two rows are written as for a real
// upload.
TEST_F(ModificationTest, ContentsWithEqualDatesAndContentsAreOnlyRecorded) {
    auto sameDate = changed(file, "a.txt", root());
    // Parsed from the service's own date text, so the two dates are equal by construction.
    sameDate.contentModificationDate = std::optional<Date>(*dateFromString(file.modificationDate));
    for (F fields : {F(F::contents), F(F::contents | F::contentModificationDate)}) {
        journal->clear();
        auto answer = modify(sameDate, fields, original);
        ASSERT_FALSE(answer.error) << answer.error->description();
        EXPECT_EQ(answer.pending, F());
        EXPECT_EQ(journal->rows(), (std::vector<std::string>{"unsynced Modified on Mac a.txt",
                                                             "history Modified on Mac a.txt"}));
    }
    // Covers both rounds of the loop; the single request counted at the end therefore belongs to
    // the call with the new date.
    EXPECT_TRUE(requestsTo("POST", "/file").empty());
    // The same contents under another date text are sent.
    sameDate.contentModificationDate = std::optional<Date>(fixedNow());
    auto answer = modify(sameDate, F(F::contents | F::contentModificationDate), original);
    ASSERT_FALSE(answer.error);
    EXPECT_EQ(requestsTo("POST", "/file").size(), 1u);
}

// An unsynced row comes first in every case, and a history row follows once the outcome is known,
// except for the forbidden name, which ends with a second unsynced row carrying the reason.
TEST_F(ModificationTest, RowsOfAnUploadAMoveAndARename) {
    auto contents = writeFile("new.txt", "changed");
    struct Case {
        const char* label;
        std::string name;
        std::string parent;
        F fields;
        bool withContents;
        std::vector<std::string> rows;
    };
    const std::string folder = folderItem.itemIdentifier();
    // These cases build on each other as well: the rename starts from "a.txt" in the folder, where
    // the move put it. Sending "b.txt" again then finds the name in place, so the row reads "from
    // b.txt" and the history credits the server.
    const Case cases[] = {
        {"upload",
         "a.txt",
         root(),
         F(F::contents),
         true,
         {"unsynced Modified on Mac a.txt", "history Modified on Mac a.txt"}},
        {"move",
         "a.txt",
         folder,
         F(F::parentItemIdentifier),
         false,
         {"unsynced Moved on Mac a.txt", "history Moved on Mac a.txt"}},
        {"rename",
         "b.txt",
         folder,
         F(F::filename),
         false,
         {"unsynced Renamed on Mac b.txt from a.txt", "unsynced Renamed on Mac b.txt from a.txt",
          "history Renamed on Mac b.txt from a.txt"}},
        {"rename already made on the service",
         "b.txt",
         folder,
         F(F::filename),
         false,
         {"unsynced Renamed on Mac b.txt from b.txt", "history Renamed on Server b.txt from b.txt"}},
        {"forbidden name",
         "b:c.txt",
         folder,
         F(F::filename),
         false,
         {"unsynced Renamed on Mac b:c.txt from b.txt",
          "unsynced Renamed on Mac b:c.txt from b.txt [Invalid filename]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Leaves only the rows of this case to compare, while the item keeps its state.
        journal->clear();
        auto answer = modify(changed(file, c.name, c.parent), c.fields,
                             c.withContents ? std::optional(contents) : std::nullopt);
        EXPECT_EQ(journal->rows(), c.rows);
    }
}

// The collision is found before a move is sent, and the error names the item that holds the name,
// so that the host can tell which one is in the way.
TEST_F(ModificationTest, MoveOntoATakenNameCollides) {
    Item other = serviceUpload("a.txt", std::to_string(folderItem.itemId), writeFile("other.txt", "other"));
    journal->clear();
    // The upload of `other` must not count among the requests checked below.
    fakeService().clearRequests();
    auto answer = modify(changed(file, "a.txt", folderItem.itemIdentifier()), F(F::parentItemIdentifier));
    ASSERT_TRUE(answer.error);
    EXPECT_TRUE(fp::isFileProviderError(*answer.error, fp::FileProviderErrorCode::filenameCollision));
    EXPECT_EQ(answer.error->userInfo().at(fp::kCollidingItemKey), other.itemIdentifier());
    EXPECT_EQ(journal->rows(),
              (std::vector<std::string>{"unsynced Moved on Mac a.txt", "history Conflicts a.txt"}));
    EXPECT_TRUE(requestsTo("POST", "/item/move").empty());
    EXPECT_EQ(serviceItem(file.itemId).parentItemIdentifier(), root());
    EXPECT_TRUE(serviceItem(other.itemId).sameContents(folder.path() / "contents" / "other.txt"));
}

TEST_F(ModificationTest, AMoveWithANewNameIntoAFolderHoldingTheOldNameRenamesFirst) {
    // The folder holds another "a.txt"; the root's "a.txt" goes there as "b.txt".
    Item other = serviceUpload("a.txt", std::to_string(folderItem.itemId), writeFile("other.txt", "other"));
    // Carries both the new name and the new parent in both calls; the field set alone decides
    // which of them is applied.
    const auto moved = changed(file, "b.txt", folderItem.itemIdentifier());
    auto first = modify(moved, F(F::parentItemIdentifier | F::filename));
    ASSERT_FALSE(first.error) << first.error->description();
    EXPECT_EQ(first.item->filename, "b.txt");
    EXPECT_EQ(first.item->parentItemIdentifier, root());
    // Dispatch normally moves first and leaves the name pending. Here that would put a second
    // "a.txt" into the folder, so the order is reversed and the parent is what stays pending.
    ASSERT_EQ(first.pending, F(F::parentItemIdentifier));
    // The host sends the pending move next.
    auto second = modify(moved, first.pending);
    ASSERT_FALSE(second.error) << second.error->description();
    EXPECT_EQ(second.pending, F());
    EXPECT_EQ(serviceItem(file.itemId).name, "b.txt");
    EXPECT_EQ(serviceItem(file.itemId).parentItemIdentifier(), folderItem.itemIdentifier());
    EXPECT_EQ(serviceItem(other.itemId).name, "a.txt");
    EXPECT_EQ(serviceItem(other.itemId).parentItemIdentifier(), folderItem.itemIdentifier());
}

// The refusal is no error: the answer carries the item with its real parent and asks for a fetch.
// Nothing is sent to the service and no row is written.
TEST_F(ModificationTest, MoveIntoTheTrashIsRefused) {
    auto answer =
        modify(changed(file, "a.txt", fp::kTrashContainerItemIdentifier), F(F::parentItemIdentifier));
    ASSERT_FALSE(answer.error) << answer.error->description();
    EXPECT_TRUE(answer.shouldFetch);
    EXPECT_EQ(answer.pending, F());
    EXPECT_EQ(answer.item->parentItemIdentifier, root());
    EXPECT_EQ(writeRequests(), 0u);
    EXPECT_TRUE(journal->rows().empty());
    EXPECT_EQ(serviceItem(file.itemId).parentItemIdentifier(), root());
}

TEST_F(ModificationTest, ItemGoneFromTheServiceIsDroppedLocally) {
    // Deletes on the service only, so the repository still has the item when the change arrives
    // and the modification has to discover the loss.
    NetworkManager::deleteItem(file.itemIdentifier());
    auto answer = modify(changed(file, "a.txt", root()), F(F::contents), original);
    ASSERT_TRUE(answer.error);
    EXPECT_TRUE(fp::isFileProviderError(*answer.error, fp::FileProviderErrorCode::noSuchItem));
    // Besides reporting noSuchItem, the call removes the stale local entry.
    EXPECT_FALSE(repository->item(file.itemId));
}

}  // namespace
}  // namespace tessel::testing

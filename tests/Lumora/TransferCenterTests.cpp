/*
 * Checks the transfer window against a real store on disk: each test inserts rows, opens the
 * window and reads the table's cells back as text. The fixture gives every test its own data
 * folder and store group and puts the stack in the shared registry before a view opens. The tests
 * cover order and columns, search, the texts derived from stored values and rows that arrive from
 * a second process. That last one also needs an observer running and the main loop turning.
 * Timestamps are offsets from one base date, so the expected order and the displayed time are
 * fixed.
 */
#include <gtest/gtest.h>

#include <QtWidgets/QLineEdit>
#include <atomic>
#include <cstdlib>

#include "ChildProcess.h"
#include "Domain/OperationHistory/FileModificationType.h"
#include "Feature/TransferCenter/TransferCenterScene.h"
#include "Feature/TransferCenter/TransferCenterView.h"
#include "InMemoryHistoryDefaults.h"
#include "TemporaryFolder.h"
#include "TesselDAO/CoreData/CoreDataModel.h"
#include "TesselDAO/CoreData/CoreDataStack.h"
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryObserverImpl.h"
#include "WindowTestSupport.h"

namespace tessel {
namespace {

using platform::foundation::dateFromUnixSeconds;
using platform::store::ValueMap;

// 2026-12-14 01:05:03 UTC.
constexpr double kBaseDate = 1797210303;

// The view is a local of each test body, so it is destroyed before TearDown() lets go of the stack
// it reads from.
class TransferCenterTest : public testing::WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        // The store file lives in a data folder of the test's own, which the peer process
        // inherits with the environment.
        if (const char* old = std::getenv("XDG_DATA_HOME")) oldDataHome_ = old;
        // This has to come before the stack is built and before a peer starts, since both find the
        // store through the variable. The old value was copied into a string first because the
        // pointer from getenv may not survive setenv.
        setenv("XDG_DATA_HOME", dataHome_.path().c_str(), 1);
        static std::atomic<int> counter{0};
        // The process id keeps test binaries running side by side apart, and the counter keeps
        // tests within one process apart: process 4711 gets "test.transfers.4711.0", then
        // "test.transfers.4711.1".
        group = "test.transfers." + std::to_string(getpid()) + "." + std::to_string(counter++);
        stack = std::make_shared<dao::CoreDataStack>(group, dao::AppTarget::app,
                                                     coreDataModelURL("Extension"), "Extension", true);
        // openView() hands the scene no stack, so the registry entry must be in place before a
        // test opens a window.
        ServiceRegistry::shared().install<dao::CoreDataStackKey>(stack);
    }
    // The base class goes first: it deletes windows already closed while their services still
    // exist. The environment is restored last, once this fixture's hold on the stack is gone.
    void TearDown() override {
        WindowFixture::TearDown();
        stack.reset();
        // An empty optional means the variable was not set at all, which differs from set but
        // empty, so it is then removed rather than set to "".
        if (oldDataHome_)
            setenv("XDG_DATA_HOME", oldDataHome_->c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
    }

    void insert(const std::string& entity, ValueMap values) {
        stack->persistentContainer()->backgroundManagedContext().insertObject(entity, values);
    }
    // The offset may be negative, which gives a row older than the base date. `kind` is the text
    // as stored, not the text the window shows.
    void operation(const std::string& name, const std::string& folder, double secondsAfterBase,
                   const std::string& kind = "Uploaded on Server") {
        insert("OperationHistory",
               {{"name", name},
                {"directoryName", folder},
                {"actionKind", kind},
                {"dateUtc", platform::store::dateValue(dateFromUnixSeconds(kBaseDate + secondsAfterBase))}});
    }
    // An empty `errorText` stands for no error. Folder and kind are the same for each row because
    // no test on unsynced items depends on them.
    void unsynced(const std::string& name, const std::string& errorText, bool pending,
                  double secondsAfterBase) {
        insert("UnsyncedItem",
               {{"name", name},
                {"directoryName", std::string("Documents")},
                {"actionKind", std::string("New on Mac")},
                {"errorText", errorText},
                {"isPending", platform::store::boolValue(pending)},
                {"dateUtc", platform::store::dateValue(dateFromUnixSeconds(kBaseDate + secondsAfterBase))}});
    }
    // Reads whichever tab is selected at the moment of the call, top row first, so the result also
    // checks the order. A table without rows gives an empty vector.
    static std::vector<std::string> column(TransferCenterView& view, int column) {
        std::vector<std::string> texts;
        auto& model = view.table().records();
        for (int row = 0; row < model.rowCount(); ++row)
            texts.push_back(model.data(model.index(row, column)).toString().toStdString());
        return texts;
    }
    std::unique_ptr<TransferCenterView> openView() {
        // The caller owns the window through the unique_ptr. The static cast is unchecked and
        // holds only while the scene's window is a TransferCenterView.
        std::unique_ptr<TransferCenterView> view(
            static_cast<TransferCenterView*>(TransferCenterScene().makeWindow()));
        view->show();
        return view;
    }

    testing::TemporaryFolder dataHome_;
    std::optional<std::string> oldDataHome_;
    std::string group;
    std::shared_ptr<dao::CoreDataStack> stack;
};

TEST_F(TransferCenterTest, BothTablesListNewestFirstWithTheirColumns) {
    // The rows go in neither oldest first nor newest first (0, 120, 60 seconds), so insertion
    // order, forwards or backwards, cannot pass for sorting by date.
    operation("old.txt", "Documents", 0);
    operation("newest.txt", "Documents", 120, "Downloaded on Mac");
    operation("middle.txt", "Documents", 60);
    unsynced("b.txt", "", true, 10);
    unsynced("a.txt", "", true, 20);
    auto view = openView();
    EXPECT_EQ(view->windowTitle(), "Notification Center");
    EXPECT_EQ(view->selected(), TransferCenterViewTab::operationHistory);

    auto& history = view->table().records();
    ASSERT_EQ(history.columnCount(), 4);
    std::vector<std::string> headers;
    for (int i = 0; i < history.columnCount(); ++i)
        headers.push_back(history.headerData(i, Qt::Horizontal).toString().toStdString());
    EXPECT_EQ(headers, (std::vector<std::string>{"Date", "Operation", "Name", "Location"}));
    EXPECT_EQ(column(*view, 2), (std::vector<std::string>{"newest.txt", "middle.txt", "old.txt"}));
    // The base date is 1:05:03 and the newest row is 120 seconds later, hence 1:07:03. The
    // expected text equals the UTC time, so it holds when the local zone matches UTC.
    EXPECT_EQ(column(*view, 0)[0], "12/14/26 1:07:03 AM") << "numeric date, time to the second, local zone";
    EXPECT_EQ(column(*view, 1)[0], "Downloaded to this computer");
    EXPECT_EQ(column(*view, 3)[0], "Documents");

    // Changing the tab changes the column count from 4 to 5, but column 2 holds the name in both
    // tables.
    view->setSelected(TransferCenterViewTab::unsyncedFiles);
    EXPECT_EQ(view->table().records().columnCount(), 5);
    EXPECT_EQ(column(*view, 2), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(TransferCenterTest, SearchIgnoresCaseAndAccentsAndTakesEveryCharacterLiterally) {
    // The offsets rise from 0 to 6 in insertion order, so each expected list below is this order
    // reversed.
    operation("Résumé.pdf", "Documents/Travail", 0);
    operation("notes.txt", "Projets/Été", 1);
    operation("100%_done.txt", "Archive", 2);
    operation("1000 done.txt", "Archive", 3);
    operation("a_b.txt", "Archive", 4);
    operation("aXb.txt", "Archive", 5);
    operation("it's.txt", "Archive", 6);
    auto view = openView();

    struct Case {
        const char* search;
        std::vector<std::string> names;  // newest first
    };
    // Several rows are there to catch a wildcard reading. As a pattern, "a_b" would also find
    // "aXb.txt", and "0%_" would also find "1000 done.txt"; taken literally, each finds one file.
    // The quote and the backslash check characters that are special in query text.
    const Case cases[] = {
        {"", {"it's.txt", "aXb.txt", "a_b.txt", "1000 done.txt", "100%_done.txt", "notes.txt", "Résumé.pdf"}},
        {"resume", {"Résumé.pdf"}},
        {"RÉSUMÉ", {"Résumé.pdf"}},
        {"Re\u0301sume\u0301", {"Résumé.pdf"}},  // the accents as combining marks
        {"ete", {"notes.txt"}},                  // found by its folder, not its name
        {"TRAVAIL", {"Résumé.pdf"}},
        {"%", {"100%_done.txt"}},
        {"0%_", {"100%_done.txt"}},
        {"_", {"a_b.txt", "100%_done.txt"}},
        {"a_b", {"a_b.txt"}},
        {"'", {"it's.txt"}},
        {"\\", {}},
        {"zzz", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        view->searchField()->setText(QString::fromUtf8(c.search));
        // No event loop turn lies between setting the text and reading the table, so the filter
        // must have been applied by the time setText() returns.
        EXPECT_EQ(column(*view, 2), c.names);
    }

    // The search stays when the tab changes, and applies to the other table.
    unsynced("CV-résumé.docx", "", true, 0);
    // Both unsynced rows are added while the window is open on the other tab, so the switch below
    // has to show rows newer than the window itself.
    unsynced("other.txt", "", true, 1);
    view->searchField()->setText("RESUME");
    view->setSelected(TransferCenterViewTab::unsyncedFiles);
    EXPECT_EQ(column(*view, 2), std::vector<std::string>{"CV-résumé.docx"});
}

// The four rows cover both pending states with and without an error. "other.txt" is pending and
// has an error, and the error wins; only with an empty error does the flag choose between
// "Pending" and "In progress". The falling offsets make display order equal insertion order.
TEST_F(TransferCenterTest, TheInformationColumnShowsTheErrorElseWhetherTheItemWaits) {
    unsynced("big.iso", "File too big", false, 3);
    unsynced("waiting.txt", "", true, 2);
    unsynced("moving.txt", "", false, 1);
    unsynced("other.txt", "The disk is full.", true, 0);
    auto view = openView();
    view->setSelected(TransferCenterViewTab::unsyncedFiles);
    ASSERT_EQ(view->table().records().headerData(4, Qt::Horizontal).toString(), "Information");
    EXPECT_EQ(column(*view, 4),
              (std::vector<std::string>{"File too big", "Pending", "In progress", "The disk is full."}));
}

TEST_F(TransferCenterTest, ARowWrittenByTheOtherProcessAppearsInTheOpenWindow) {
    auto observer = std::make_shared<dao::PersistentHistoryObserverImpl>(
        dao::AppTarget::app, std::make_shared<testing::InMemoryHistoryDefaults>());
    ServiceRegistry::shared().install<dao::PersistentHistoryObserverKey>(observer);
    observer->startObserving();
    // A year before the base date is 2025-12-14. The peer dates its own rows, so this one needs a
    // wide margin to stay last.
    operation("mine.txt", "Documents", -365 * 86400.0);  // well before the peer writes
    auto view = openView();
    ASSERT_EQ(column(*view, 2), std::vector<std::string>{"mine.txt"});

    // The peer writes as the sync extension does; only the store's change signal can tell this
    // process, which does nothing meanwhile but run its main loop.
    testing::ChildProcess peer(TESSEL_STORE_PEER, {"commit", group, "2"});
    auto line = peer.readLine();
    // rfind with position 0 is a prefix test. The optional is checked first, so a peer that prints
    // nothing fails here with "(nothing)" instead of being dereferenced.
    ASSERT_TRUE(line && line->rfind("committed ", 0) == 0) << line.value_or("(nothing)");
    EXPECT_EQ(peer.wait(), 0);
    // One own row plus two from the peer make three. The loop must turn for the change to arrive,
    // and the wait gives up after the default ten seconds.
    ASSERT_TRUE(testing::processEventsUntil([&] { return view->table().records().rowCount() == 3; }));
    auto names = column(*view, 2);
    // Counting finds a row that is missing or listed twice without assuming an order between the
    // two peer rows.
    EXPECT_EQ(std::count(names.begin(), names.end(), "peer-0"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "peer-1"), 1);
    EXPECT_EQ(names.back(), "mine.txt") << "the peer's rows are newer";
    // Lets the observer finish its work before the test ends and the stack it works with is
    // released.
    observer->waitUntilIdle();
}

// The sync process stores each kind's fixed text (its peers and older stores know those); the
// window shows it in this desktop's words, naming this computer rather than another platform.
TEST_F(TransferCenterTest, EachStoredKindShowsItsTextForThisComputer) {
    using Kind = FileModificationType::Kind;
    // `stored` is both what actionKind() must return and what is written to the row; `shown` is
    // what the Operation column must make of it. Texts ending in "on Server" and "Conflicts" pass
    // unchanged, while those naming the Mac are reworded, so "Downloaded on Mac" becomes
    // "Downloaded to this computer".
    struct Case {
        FileModificationType type;
        const char* stored;
        const char* shown;
    };
    const Case cases[] = {
        {FileModificationType::fileRenamedOnServer("a"), "Renamed on Server", "Renamed on Server"},
        {FileModificationType::fileMovedOnServer(1), "Moved on Server", "Moved on Server"},
        {FileModificationType::fileRenamedOnSystem("a"), "Renamed on Mac", "Renamed on this computer"},
        {FileModificationType::fileMovedOnSystem(1), "Moved on Mac", "Moved on this computer"},
        {Kind::fileNewOnServer, "New on Server", "New on Server"},
        {Kind::fileModifiedOnServer, "Modified on Server", "Modified on Server"},
        {Kind::fileDeletedOnServer, "Deleted on Server", "Deleted on Server"},
        {Kind::fileModifiedOnSystem, "Modified on Mac", "Modified on this computer"},
        {Kind::fileDeletedOnSystem, "Deleted on Mac", "Deleted on this computer"},
        {Kind::fileConflicts, "Conflicts", "Conflicts"},
        {Kind::fileDownloadedOnSystem, "Downloaded on Mac", "Downloaded to this computer"},
        {Kind::fileUploadedOnServer, "Uploaded on Server", "Uploaded on Server"},
        {Kind::fileNewOnSystem, "New on Mac", "New on this computer"},
        {Kind::filePendingOnSystem, "Pending on Mac", "Pending on this computer"},
    };
    std::vector<std::string> shown;
    double second = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.type.actionKind(), c.stored) << "the stored text stays as peers know it";
        // The offsets run 0, -1, -2 and so on, each row one second older than the one before,
        // which lets the whole column be compared with `shown` in one step.
        operation("file.txt", "Documents", second--, c.stored);  // newest first: in the table's order
        shown.emplace_back(c.shown);
    }
    auto view = openView();
    EXPECT_EQ(column(*view, 1), shown);
    auto& table = view->table();
    // Measures each text in the table's own font against the width the Operation column has on
    // opening, so a longer wording that would be cut off fails here.
    for (const auto& text : shown)
        EXPECT_LT(table.fontMetrics().horizontalAdvance(QString::fromStdString(text)), table.columnWidth(1))
            << text << " shows whole";
}

// The pictures are for a person to judge; the only check is the one in writeScreenshot() that each
// file was saved. The rows mix long and accented names with each form of the Information text.
TEST_F(TransferCenterTest, TheWindowReadsWell) {
    operation("Résumé 2026 (final version for the committee).pdf", "Documents/Travail/Candidatures", 0);
    operation("IMG_2048.jpg", "Photos/Vacances/Été 2026", 30, "Downloaded on Mac");
    operation("budget.xlsx", "Documents", 60, "Modified on Server");
    operation("old-notes.txt", "Archive", 90, "Deleted on Mac");
    unsynced("backup.iso", "File too big", false, 5);
    unsynced("draft.txt", "", true, 4);
    unsynced("slides.key", "", false, 3);
    auto view = openView();
    testing::writeScreenshot(*view, "transfer-operations");
    view->setSelected(TransferCenterViewTab::unsyncedFiles);
    testing::writeScreenshot(*view, "transfer-unsynced");
}

}  // namespace
}  // namespace tessel

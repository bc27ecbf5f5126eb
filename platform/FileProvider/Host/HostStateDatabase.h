#pragma once
// The host's synced state of one domain, in a SQLite file of its own: a record per item (see
// HostItemRecord) and the enumeration anchors and pages as opaque bytes. The schema keeps invalid
// states out: one record per identifier, one path per record and no two records at one path, and
// no record whose parent is missing (checked when a transaction commits, so a step may write a
// parent and its children in any order). Every step that changes the state writes it in one
// transaction with what else that step records, after the other side confirmed it, so a kill at
// any moment leaves the state of before or after the step.
//
// Safe to use from several threads: each call takes the database's lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FileProvider/Host/HostItemRecord.h"
#include "Foundation/Date.h"
#include "Foundation/Error.h"

namespace SQLite {
class Database;
}

namespace platform::fileprovider {

class HostStateDatabase {
public:
    using Bytes = std::vector<std::byte>;

    // The key of the working set's anchor.
    static constexpr const char* kWorkingSetAnchorKey = "workingSet";
    // A listing of the working set under way: the anchor taken before its first page, and the
    // page to ask for next (absent once every page is in). The items of the pages so far wait in
    // the listed items until the listing is complete.
    static constexpr const char* kListingAnchorKey = "workingSetListing";
    static constexpr const char* kListingPageKey = "workingSetListingPage";
    // The folder of an import under way (its path's bytes), until the extension heard it ended:
    // a host stopped meanwhile takes the import up again at its next start.
    static constexpr const char* kImportSourceKey = "importSource";
    // The replica folder the state was built against (see ReplicaIdentity): a state describes
    // the files of one folder, and read against another it would take every file it lists as
    // deleted there.
    static constexpr const char* kReplicaRootKey = "replicaRoot";

    // The code, in the "SQLite" domain, of a file that is damaged or is not a state of ours: one
    // that cannot be read as a database, fails its integrity check, or whose tables lack our
    // columns. Such a file can never be used; see moveAside().
    static constexpr std::int64_t kUnusableStateCode = 2;
    static bool isUnusable(const foundation::Error& error);

    // One item of a listing under way: what applying it needs once every page is in.
    struct ListedItem {
        ItemIdentifier identifier;
        ItemIdentifier parent;
        std::string name;
        bool isFolder = false;
        std::optional<ItemVersion> version;
        // Kept as the extension answered it (seconds in a double), so applying it later arrives at
        // the same record as applying the answer at once.
        std::optional<foundation::Date> contentModificationDate;
        std::optional<std::int64_t> size;
        friend bool operator==(const ListedItem&, const ListedItem&) = default;
    };

    // Opens or creates the file; the root container's record is always there. Throws an Error of
    // the "SQLite" domain when the file cannot be opened: with kUnusableStateCode when the file
    // itself is at fault (isUnusable()), with another code when it may open later (busy, disk
    // full, no permission on the folder).
    explicit HostStateDatabase(const std::filesystem::path& file);
    ~HostStateDatabase();
    HostStateDatabase(const HostStateDatabase&) = delete;
    HostStateDatabase& operator=(const HostStateDatabase&) = delete;

    // Moves the database `file` and the files SQLite keeps beside it aside, to "<file>.damaged"
    // (replacing an earlier one: the latest is kept for diagnosis), so a new state can be made in
    // its place; answers where it went. Throws an Error of the POSIX domain when it cannot.
    static std::filesystem::path moveAside(const std::filesystem::path& file);
    // Removes the database `file` and the files SQLite keeps beside it; missing ones are fine.
    // Throws an Error of the POSIX domain when one cannot be removed.
    static void remove(const std::filesystem::path& file);

    // Nothing is recorded but the root: no other item, no anchor, no listing under way.
    bool isEmpty() const;

    std::optional<HostItemRecord> item(const ItemIdentifier& identifier) const;
    // The records of these distinct identifiers, in their order, read together (identifiers
    // without a record are left out).
    std::vector<HostItemRecord> items(const std::vector<ItemIdentifier>& identifiers) const;
    // Changes with every write (and the end of every batch): records read while it stays the same
    // are still what a read would answer, so a caller may keep them instead of reading again.
    std::uint64_t generation() const { return generation_.load(); }
    std::optional<HostItemRecord> itemAtPath(const std::string& path) const;
    std::vector<HostItemRecord> children(const ItemIdentifier& parent) const;
    // The item's descendants (not the item), deepest first.
    std::vector<HostItemRecord> descendants(const ItemIdentifier& identifier) const;
    // Every record but the root's.
    std::vector<HostItemRecord> allItems() const;
    // The record at `path` and every record below it ("": every record but the root's).
    std::vector<HostItemRecord> itemsAtOrBelow(const std::string& path) const;
    // The records that name `inode` as their file's or folder's (a number given again may stand
    // in more than one).
    std::vector<HostItemRecord> itemsWithInode(std::uint64_t inode) const;
    // Files whose contents on disk are not the service's current ones, in path order. A download
    // pass over a large replica takes the identifiers and reads each record when it comes to it.
    std::vector<ItemIdentifier> identifiersNeedingDownload() const;
    std::vector<HostItemRecord> itemsNeedingDownload() const;
    // What is on disk: folders, and files whose contents were downloaded.
    std::vector<HostItemRecord> materializedItems() const;
    // Items with unsent changes, a recorded failure, or excluded.
    std::vector<HostItemRecord> pendingItems() const;

    std::optional<Bytes> anchor(const std::string& key) const;
    // The items of the listing under way, in the order they were listed.
    std::vector<ListedItem> listedItems() const;
    // Where an item of the listing under way stands in it, and where its parent does when the
    // listing holds that too: a few bytes per item, to order a large listing before reading it.
    struct ListedLink {
        std::int64_t rank = 0;
        std::optional<std::int64_t> parentRank;
    };
    // Every item of the listing under way, in the order they were listed.
    std::vector<ListedLink> listedLinks() const;
    // The items of the listing under way at these ranks, in the order of `ranks` (ranks it does
    // not hold are left out).
    std::vector<ListedItem> listedItems(const std::vector<std::int64_t>& ranks) const;
    // The records (not the root's) whose identifiers the listing under way does not hold,
    // shallowest first, by identifier within one depth.
    std::vector<HostItemRecord> unlistedItems() const;

    // Folders made from the service whose own listing has not completed yet, in the order they
    // were marked (a folder before the subfolders its listing finds). A change run reports a new
    // folder but not what it holds; the mark outlives a listing cut short by a stop or a kill, and
    // goes with the folder's record.
    std::vector<ItemIdentifier> unlistedFolders() const;

    // A file's creation sent to the service whose answer is not recorded yet: written before the
    // call, dropped with the answer's record. A host killed in between finds the row at its next
    // start, and with it tells the item the service made of this very file (its contents as sent)
    // from another device's file of the same name.
    struct CreationUnderWay {
        std::string path;
        ItemIdentifier parent;
        std::string name;
        // The file as sent (its size and dates then, which later edits change).
        FileIdentity identity;
        // The SHA-256 of the contents sent (see ReplicaFolder::digest).
        std::string digest;
        friend bool operator==(const CreationUnderWay&, const CreationUnderWay&) = default;
    };
    // Every creation under way, by path.
    std::vector<CreationUnderWay> creationsUnderWay() const;
    std::optional<CreationUnderWay> creationUnderWay(const std::string& path) const;

    // The prepared statements of the connection (opaque).
    struct Statements;

    // The writes of one step. Only valid inside write().
    class Transaction {
    public:
        // Inserts or replaces the record of its identifier.
        void put(const HostItemRecord& record);
        // Removes the record; its children must go in the same transaction.
        void remove(const ItemIdentifier& identifier);
        // Gives the item a new parent, name and path, and every descendant the path under it.
        void move(const ItemIdentifier& identifier, const ItemIdentifier& parent, const std::string& name,
                  const std::string& path);
        void setAnchor(const std::string& key, const Bytes& value);
        void removeAnchor(const std::string& key);
        // Adds (or replaces, by identifier) an item of the listing under way.
        void addListed(const ListedItem& item);
        void clearListed();
        // The folder (whose record must be there when the transaction commits) waits for its
        // own listing; markListed() once it is complete.
        void markUnlisted(const ItemIdentifier& folder);
        void markListed(const ItemIdentifier& folder);
        // A creation is sent (replacing an earlier one at its path), or its answer recorded.
        void beginCreation(const CreationUnderWay& creation);
        void endCreation(const std::string& path);

    private:
        friend class HostStateDatabase;
        Transaction(SQLite::Database& db, Statements& statements) : db_(db), statements_(statements) {}
        SQLite::Database& db_;
        Statements& statements_;
    };

    // Runs `step` in one transaction: all of it is committed, or (when it or the commit throws,
    // e.g. on a broken invariant) none of it, and the exception passes on.
    void write(const std::function<void(Transaction&)>& step);

    // Runs `steps` with every write() they make in one transaction, committed when they return
    // (and rolled back when they throw): thousands of small steps cost one commit. Each write()
    // inside still stands alone: one that throws, or breaks an invariant, is undone by itself and
    // throws as outside a batch. Other threads wait for the batch to end.
    void batch(const std::function<void()>& steps);
    // Inside a batch, commits what it wrote so far; nothing outside one. A step that removes or
    // renames something on disk commits before and after, so a kill never loses the record of a
    // disk change already made.
    void commitBatch();

    // Every broken invariant, described; empty when the state is sound: the root's record as it
    // must be, one record per identifier, each record's parent there (up to the root, with no
    // cycle), one path per record and no two records at one path, a path made of the parent's
    // path and the name (a name being one safe component), nothing on disk under an excluded
    // record. For tests and checks at start.
    std::vector<std::string> checkInvariants() const;

private:
    mutable std::recursive_mutex mutex_;
    bool batching_ = false;
    std::atomic<std::uint64_t> generation_{0};
    std::unique_ptr<SQLite::Database> db_;
    // Each statement prepared once and kept (a download, a listed item, a pass each run several;
    // preparing cost more than running them). Declared after the connection: closed before it.
    std::unique_ptr<Statements> statements_;
};

}  // namespace platform::fileprovider

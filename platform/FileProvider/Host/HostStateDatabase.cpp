/*
 * Keeps the host's record of one replica in a SQLite file: the items, the anchors, the last
 * listing of the service, the folders still to list and the creations under way. Opening the file
 * checks that it is usable, creates what is missing and seeds the root item. Reads take the lock,
 * run a statement from a cache keyed by its SQL text and copy the rows into plain records. Changes
 * go through the Transaction that write() hands to its step, each step being whole or undone;
 * batch() joins many steps into one commit, with commitBatch() as a point between them that a
 * later failure does not undo.
 */
#include "FileProvider/Host/HostStateDatabase.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "Foundation/Error.h"
#include "SQLite/Library.h"

namespace platform::fileprovider {

// The cache of prepared statements, keyed by their full SQL text. Entries are held by pointer, so
// an entry in use stays where it is while the map grows for another query. Values belong in bound
// parameters, not in the text: nothing is removed from the map, and each new text adds a statement
// that stays.
struct HostStateDatabase::Statements {
    struct Entry {
        Entry(SQLite::Database& db, const std::string& sql) : statement(db, sql) {}
        SQLite::Statement statement;
        // Set while a Prepared holds the statement. Binding or stepping it a second time would
        // disturb the rows its first user is still reading.
        bool inUse = false;
    };
    std::unordered_map<std::string, std::unique_ptr<Entry>> prepared;
};

namespace {

// A prepared statement of the cache for one use, reset with its bindings cleared when the use
// ends (also by an exception), so no statement stays active across a commit. A statement already
// in use (a use inside another) is prepared afresh.
class Prepared {
public:
    Prepared(HostStateDatabase::Statements& statements, SQLite::Database& db, const std::string& sql) {
        // If preparing throws, the slot stays in the map as a null pointer, and the next use of
        // the same text prepares it again.
        auto& slot = statements.prepared[sql];
        if (!slot) slot = std::make_unique<HostStateDatabase::Statements::Entry>(db, sql);
        if (!slot->inUse) {
            entry_ = slot.get();
            entry_->inUse = true;
        } else {
            own_ = std::make_unique<SQLite::Statement>(db, sql);
        }
    }
    ~Prepared() {
        if (!entry_) return;
        // sqlite3_reset reports the error of the last step once more, and a throwing reset in a
        // destructor would end the process while that first error is on its way up. tryReset
        // returns the code instead, and it is dropped here.
        entry_->statement.tryReset();
        try {
            entry_->statement.clearBindings();
        } catch (const SQLite::Exception&) {
            // Bound again before its next use anyway.
        }
        entry_->inUse = false;
    }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    // Exactly one of the two is set by the constructor: entry_ for a cached statement, own_ for
    // one made because the cached one was busy.
    SQLite::Statement& operator*() { return entry_ ? entry_->statement : *own_; }

private:
    HostStateDatabase::Statements::Entry* entry_ = nullptr;
    std::unique_ptr<SQLite::Statement> own_;
};

constexpr const char* kStateErrorDomain = "SQLite";

// This runs on every start, so each statement must do nothing where its object exists. A column
// added here does not reach a table already made: it also needs a step such as addLaterColumns().
// Parents are checked only at commit, so one transaction may write a child before its folder or
// remove a folder before its contents. The two CHECKs together say that a record has a path
// exactly when it is not excluded.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS items (
    identifier TEXT PRIMARY KEY NOT NULL,
    parent TEXT NOT NULL REFERENCES items(identifier) DEFERRABLE INITIALLY DEFERRED,
    name TEXT NOT NULL,
    path TEXT UNIQUE,
    isFolder INTEGER NOT NULL,
    contentVersion BLOB NOT NULL,
    metadataVersion BLOB NOT NULL,
    downloadedVersion BLOB,
    contentDateNs INTEGER,
    inode INTEGER,
    size INTEGER,
    mtimeNs INTEGER,
    ctimeNs INTEGER,
    dirtyFields INTEGER NOT NULL DEFAULT 0,
    lastError TEXT NOT NULL DEFAULT '',
    excluded INTEGER NOT NULL DEFAULT 0,
    excludedReason TEXT NOT NULL DEFAULT '',
    btimeNs INTEGER,
    CHECK (excluded = 1 OR path IS NOT NULL),
    CHECK (excluded = 0 OR path IS NULL)
);
CREATE INDEX IF NOT EXISTS itemsByParent ON items(parent);
-- A pass over part of the replica looks up the other end of a move by its inode number.
CREATE INDEX IF NOT EXISTS itemsByInode ON items(inode) WHERE inode IS NOT NULL;
-- The pending list is read on every local pass: only the few records it holds are indexed (the
-- condition is pendingItems()'s own, word for word, so the query uses the index).
CREATE INDEX IF NOT EXISTS pendingItems ON items(identifier)
    WHERE dirtyFields <> 0 OR lastError <> '' OR excluded = 1;
CREATE TABLE IF NOT EXISTS anchors (
    key TEXT PRIMARY KEY NOT NULL,
    value BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS listedItems (
    rank INTEGER PRIMARY KEY,
    identifier TEXT UNIQUE NOT NULL,
    parent TEXT NOT NULL,
    name TEXT NOT NULL,
    isFolder INTEGER NOT NULL,
    contentVersion BLOB,
    metadataVersion BLOB,
    contentDate REAL,
    size INTEGER
);
CREATE TABLE IF NOT EXISTS unlistedFolders (
    identifier TEXT PRIMARY KEY NOT NULL
        REFERENCES items(identifier) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED
);
CREATE TABLE IF NOT EXISTS creationsUnderWay (
    path TEXT PRIMARY KEY NOT NULL,
    parent TEXT NOT NULL,
    name TEXT NOT NULL,
    inode INTEGER NOT NULL,
    size INTEGER NOT NULL,
    mtimeNs INTEGER NOT NULL,
    ctimeNs INTEGER NOT NULL,
    btimeNs INTEGER NOT NULL,
    digest TEXT NOT NULL
);
)sql";

// The order is a contract: recordOf() reads these columns by position from 0, and put() binds them
// by position from 1. btimeNs, for example, is column 17 when read and parameter 18 when written.
// A new column goes at the end, with both functions changed to match.
constexpr const char* kColumns =
    "identifier, parent, name, path, isFolder, contentVersion, metadataVersion, downloadedVersion, "
    "contentDateNs, inode, size, mtimeNs, ctimeNs, dirtyFields, lastError, excluded, excludedReason, btimeNs";

HostStateDatabase::Bytes blobOf(const SQLite::Column& column) {
    HostStateDatabase::Bytes bytes(static_cast<std::size_t>(column.getBytes()));
    // An empty blob may come as a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(bytes.data(), column.getBlob(), bytes.size());
    return bytes;
}

void bindBlob(SQLite::Statement& statement, int index, const HostStateDatabase::Bytes& bytes) {
    // An empty blob is still a blob (not NULL): a version may be empty bytes.
    static const std::byte none{};
    // SQLite takes a null data pointer as NULL, and an empty vector may have one. NULL would break
    // the NOT NULL of contentVersion, and in downloadedVersion it would turn a downloaded file
    // whose version is empty bytes into one never downloaded. The address of a static byte with
    // length 0 keeps the value a blob.
    statement.bind(index, bytes.empty() ? &none : bytes.data(), static_cast<int>(bytes.size()));
}

// Expects a row selected with kColumns. NULL becomes an unset optional, which is not the same as
// an empty value: the root has the path "", an excluded record has none.
HostItemRecord recordOf(SQLite::Statement& row) {
    HostItemRecord record;
    record.identifier = row.getColumn(0).getString();
    record.parent = row.getColumn(1).getString();
    record.name = row.getColumn(2).getString();
    if (!row.getColumn(3).isNull()) record.path = row.getColumn(3).getString();
    record.isFolder = row.getColumn(4).getInt() != 0;
    record.version.contentVersion = blobOf(row.getColumn(5));
    record.version.metadataVersion = blobOf(row.getColumn(6));
    if (!row.getColumn(7).isNull()) record.downloadedContentVersion = blobOf(row.getColumn(7));
    if (!row.getColumn(8).isNull()) record.contentModificationTimeNs = row.getColumn(8).getInt64();
    if (!row.getColumn(9).isNull())
        record.identity = FileIdentity{static_cast<std::uint64_t>(row.getColumn(9).getInt64()),
                                       row.getColumn(10).getInt64(), row.getColumn(11).getInt64(),
                                       row.getColumn(12).getInt64(), row.getColumn(17).getInt64()};
    record.dirtyFields = ItemFields(static_cast<ItemFields::RawValue>(row.getColumn(13).getInt64()));
    record.lastError = row.getColumn(14).getString();
    record.excluded = row.getColumn(15).getInt() != 0;
    record.excludedReason = row.getColumn(16).getString();
    return record;
}

// The caller holds the lock. The text of `where` becomes part of the cache key, so it carries only
// placeholders, and the arguments are bound to them as text in order. All rows are copied before
// the return, so the statement is reset by then and the caller may write or query again.
std::vector<HostItemRecord> query(HostStateDatabase::Statements& statements, SQLite::Database& db,
                                  const std::string& where, const std::vector<std::string>& arguments = {}) {
    Prepared prepared(statements, db, std::string("SELECT ") + kColumns + " FROM items " + where);
    auto& statement = *prepared;
    for (std::size_t i = 0; i < arguments.size(); ++i) statement.bind(static_cast<int>(i + 1), arguments[i]);
    std::vector<HostItemRecord> records;
    while (statement.executeStep()) records.push_back(recordOf(statement));
    return records;
}

// For failures that do not condemn the file, under code 1; those that do are made in the
// constructor with kUnusableStateCode, which is what isUnusable() looks for.
foundation::Error stateError(const std::string& what, const std::exception& e) {
    return foundation::Error(kStateErrorDomain, 1, what + ": " + e.what());
}

}  // namespace

namespace statefiles {

// The columns each table of ours must have. A file whose tables lack one is not a state of ours
// (another program's database, or one of an incompatible layout): every query would fail on it.
const std::vector<std::pair<std::string, std::vector<std::string>>>& expectedColumns() {
    // btimeNs is left out of the list for items on purpose: a state without it is still one of
    // ours, and addLaterColumns() supplies it after this check has passed.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> tables = {
        {"items",
         {"identifier", "parent", "name", "path", "isFolder", "contentVersion", "metadataVersion",
          "downloadedVersion", "contentDateNs", "inode", "size", "mtimeNs", "ctimeNs", "dirtyFields",
          "lastError", "excluded", "excludedReason"}},
        {"anchors", {"key", "value"}},
        {"listedItems",
         {"rank", "identifier", "parent", "name", "isFolder", "contentVersion", "metadataVersion",
          "contentDate", "size"}},
        {"unlistedFolders", {"identifier"}},
        {"creationsUnderWay",
         {"path", "parent", "name", "inode", "size", "mtimeNs", "ctimeNs", "btimeNs", "digest"}},
    };
    return tables;
}

// Why the file cannot be a state of ours; none when it can.
std::optional<std::string> unusableBecause(SQLite::Database& db) {
    // quick_check reads every page once and checks each b-tree's structure, so a torn, truncated
    // or overwritten file is found at start instead of by a query that fails in the middle of a
    // step. integrity_check would also match every index against its table, a cost of n log n
    // on every start of a large replica; an index out of step with its table only makes a
    // lookup miss, which the checks of each step (the disk, the service) catch.
    {
        // The 1 stops the check at the first problem found; a sound file gives the single row
        // "ok".
        SQLite::Statement check(db, "PRAGMA quick_check(1)");
        if (check.executeStep()) {
            const std::string verdict = check.getColumn(0).getString();
            if (verdict != "ok") return "it fails its integrity check: " + verdict;
        }
    }
    {
        // A new file holds no table; one with tables but not ours belongs to another program.
        SQLite::Statement read(
            db,
            "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table') AND NOT "
            "EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'items')");
        if (read.executeStep() && read.getColumn(0).getInt() != 0)
            return std::string("it is not a state of ours: it holds no table items");
    }
    // Table by table, in the order of the list, and the first column missing is the one named.
    // Columns beyond the expected ones are no obstacle, since the queries here name the columns
    // they use.
    for (const auto& [table, columns] : expectedColumns()) {
        SQLite::Statement read(db, "SELECT name FROM pragma_table_info(?)");
        read.bind(1, table);
        std::set<std::string> present;
        while (read.executeStep()) present.insert(read.getColumn(0).getString());
        if (present.empty()) continue;  // made below
        for (const auto& column : columns)
            if (!present.count(column))
                return "it is not a state of ours: the table " + table + " has no column " + column;
    }
    return std::nullopt;
}

// A state written before birth times were kept gains their column, empty: unknown birth times
// match any, so its records read as before until each is written again.
void addLaterColumns(SQLite::Database& db) {
    // ADD COLUMN has no IF NOT EXISTS in SQLite, so the column is looked for first. It must run
    // after the schema, when the table items is sure to exist. The new column holds NULL, which
    // recordOf() reads as a birth time of 0.
    SQLite::Statement read(db, "SELECT 1 FROM pragma_table_info('items') WHERE name = 'btimeNs'");
    if (!read.executeStep()) db.exec("ALTER TABLE items ADD COLUMN btimeNs INTEGER");
}

// The primary result codes that say the file itself is no usable database.
bool isUnusableFile(const SQLite::Exception& e, const std::filesystem::path& file) {
    // Codes such as busy, a full disk or a read error fall to the default: they say nothing
    // against the contents, and reporting the file as unusable for them would give up a state that
    // may open the next time.
    switch (e.getErrorCode()) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return true;
        case SQLITE_CANTOPEN: {
            // Something is there that SQLite cannot open as a file (a folder, a dangling link, a
            // file we may not read); a missing file is made, so CANTOPEN then is the folder's fault.
            std::error_code error;
            // symlink_status looks at the link itself, not at its target, so a dangling link
            // counts as something being there.
            return std::filesystem::symlink_status(file, error).type() !=
                   std::filesystem::file_type::not_found;
        }
        default:
            return false;
    }
}

// The database itself and the files SQLite keeps beside it. They belong together: the -wal file
// can hold committed steps that are not yet in the main file, so whatever moves or deletes one
// must treat them all.
const char* const kCompanionSuffixes[] = {"", "-wal", "-shm", "-journal"};

// Appends with += and not with /, which would make the suffix a file inside a folder: "state.db"
// and "-wal" give "state.db-wal".
std::filesystem::path withSuffix(const std::filesystem::path& file, const char* suffix) {
    auto path = file;
    path += suffix;
    return path;
}

[[noreturn]] void throwPosix(const std::string& what, const std::filesystem::path& path,
                             const std::error_code& error) {
    throw foundation::Error(foundation::kPosixErrorDomain, error.value(),
                            "Cannot " + what + " " + path.string() + ": " + error.message());
}

}  // namespace statefiles

// The order of the steps matters. The timeout comes first, so that the switch to WAL can already
// wait for a lock. Foreign keys are a setting of each connection; without it the parent
// references, the cascade and the count that write() checks would have no effect. The file is
// examined before the schema runs, or our tables would be made inside another program's database.
// The root row comes last, as it needs the table complete.
HostStateDatabase::HostStateDatabase(const std::filesystem::path& file)
    : statements_(std::make_unique<Statements>()) {
    auto unusable = [&](const std::string& why) {
        return foundation::Error(kStateErrorDomain, kUnusableStateCode,
                                 "The host state " + file.string() + " cannot be used: " + why);
    };
    try {
        sqlite::prepareLibrary();
        db_ = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // A host stopping closes its connection (checkpointing the log under a lock) while the
        // next one may already open the file: a start waits for that instead of failing at once.
        db_->setBusyTimeout(10'000);
        db_->exec("PRAGMA journal_mode=WAL");
        // In WAL mode a committed step survives a kill of the process; a power loss may drop the
        // last steps, which the next start finds again on disk and adopts, so no sync per commit.
        db_->exec("PRAGMA synchronous=NORMAL");
        db_->exec("PRAGMA foreign_keys=ON");
        if (auto why = statefiles::unusableBecause(*db_)) throw unusable(*why);
        db_->exec(kSchema);
        statefiles::addLaterColumns(*db_);
        // The root is its own parent, which satisfies the reference on parent, and its path is "",
        // so the paths of its children are just their names. OR IGNORE leaves the root of an
        // existing state as it is, with the versions stored in it. Queries elsewhere leave the
        // root out by `identifier <> parent`.
        SQLite::Statement root(*db_,
                               "INSERT OR IGNORE INTO items (identifier, parent, name, path, isFolder, "
                               "contentVersion, metadataVersion) VALUES (?, ?, '', '', 1, x'', x'')");
        root.bind(1, kRootContainerItemIdentifier);
        root.bind(2, kRootContainerItemIdentifier);
        root.exec();
    } catch (const SQLite::Exception& e) {
        // The error thrown above for a file that is not ours is a foundation::Error and passes
        // this handler by. Here SQLite's own failures are sorted into those of the file and those
        // of the moment.
        if (statefiles::isUnusableFile(e, file)) throw unusable(e.what());
        throw stateError("Cannot open the host state " + file.string(), e);
    }
}

// Both parts are compared, as other domains may use the same number. Callers can tell by it a file
// to set aside from a failure worth another attempt.
bool HostStateDatabase::isUnusable(const foundation::Error& error) {
    return error.domain() == kStateErrorDomain && error.code() == kUnusableStateCode;
}

std::filesystem::path HostStateDatabase::moveAside(const std::filesystem::path& file) {
    const auto aside = statefiles::withSuffix(file, ".damaged");
    std::error_code error;
    // An earlier copy goes whole first: its log must not be read as this file's.
    for (const char* suffix : statefiles::kCompanionSuffixes) {
        // remove_all, because what was moved aside before may have been a folder in the file's
        // place. A path that does not exist is no error here.
        std::filesystem::remove_all(statefiles::withSuffix(aside, suffix), error);
        if (error) statefiles::throwPosix("remove", statefiles::withSuffix(aside, suffix), error);
    }
    for (const char* suffix : statefiles::kCompanionSuffixes) {
        const auto from = statefiles::withSuffix(file, suffix);
        // The companions are often absent, and rename would fail on them. The link itself is asked
        // about, so a dangling link in the file's place is moved as well.
        if (std::filesystem::symlink_status(from, error).type() == std::filesystem::file_type::not_found)
            continue;
        std::filesystem::rename(from, statefiles::withSuffix(aside, suffix), error);
        if (error) statefiles::throwPosix("move aside", from, error);
    }
    return aside;
}

// Deletes the database and its companions, which need not exist: filesystem::remove returns false
// for a missing path and sets no error. As with moveAside(), the connection must be closed before.
void HostStateDatabase::remove(const std::filesystem::path& file) {
    std::error_code error;
    for (const char* suffix : statefiles::kCompanionSuffixes) {
        std::filesystem::remove(statefiles::withSuffix(file, suffix), error);
        if (error) statefiles::throwPosix("remove", statefiles::withSuffix(file, suffix), error);
    }
}

// A state with only its root counts as empty. Any other item, any anchor or any listed item makes
// it not empty; creations under way are not looked at.
bool HostStateDatabase::isEmpty() const {
    std::lock_guard lock(mutex_);
    Prepared prepared(*statements_, *db_,
                      "SELECT EXISTS (SELECT 1 FROM items WHERE identifier <> parent) OR EXISTS (SELECT 1 "
                      "FROM anchors) OR EXISTS (SELECT 1 FROM listedItems)");
    auto& statement = *prepared;
    return statement.executeStep() && statement.getColumn(0).getInt() == 0;
}

// Defined here and not in the class, since destroying the cache needs Statements as a complete
// type.
HostStateDatabase::~HostStateDatabase() = default;

std::optional<HostItemRecord> HostStateDatabase::item(const ItemIdentifier& identifier) const {
    std::lock_guard lock(mutex_);
    auto found = query(*statements_, *db_, "WHERE identifier = ?", {identifier});
    if (found.empty()) return std::nullopt;
    return found.front();
}

// Returns the records in the order of the identifiers asked for. Unknown identifiers are left out,
// and one given twice comes back once, at its first place, so the result can be shorter than the
// request and must not be matched to it by index.
std::vector<HostItemRecord> HostStateDatabase::items(const std::vector<ItemIdentifier>& identifiers) const {
    // Statements of a few fixed widths, each prepared once, serve any count.
    constexpr std::size_t kWidths[] = {64, 8, 1};
    std::lock_guard lock(mutex_);
    std::unordered_map<ItemIdentifier, HostItemRecord> found;
    for (std::size_t from = 0; from < identifiers.size();) {
        const std::size_t left = identifiers.size() - from;
        // The widths go from large to small, so the first that fits is the largest, and the 1 at
        // the end fits whenever anything is left. For 75 identifiers the rounds take 64, 8, 1, 1
        // and 1. A width above what is left would read past the end of the list.
        const std::size_t width = *std::find_if(std::begin(kWidths), std::end(kWidths),
                                                [left](std::size_t width) { return width <= left; });
        std::string where = "WHERE identifier IN (?";
        for (std::size_t i = 1; i < width; ++i) where += ",?";
        where += ")";
        const auto first = identifiers.begin() + static_cast<std::ptrdiff_t>(from);
        for (auto& record :
             query(*statements_, *db_, where, {first, first + static_cast<std::ptrdiff_t>(width)}))
            found.emplace(record.identifier, std::move(record));
        from += width;
    }
    std::vector<HostItemRecord> records;
    records.reserve(found.size());
    for (const auto& identifier : identifiers)
        if (auto entry = found.find(identifier); entry != found.end()) {
            // The record is moved out and its entry erased together; without the erase, a repeated
            // identifier would return an emptied record.
            records.push_back(std::move(entry->second));
            found.erase(entry);
        }
    return records;
}

// The path is relative to the replica, with no leading separator, and "" finds the root. Paths are
// unique, so there is one record at most; excluded records have no path and are not found this
// way.
std::optional<HostItemRecord> HostStateDatabase::itemAtPath(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = query(*statements_, *db_, "WHERE path = ?", {path});
    if (found.empty()) return std::nullopt;
    return found.front();
}

// Direct children only, excluded ones among them. The second condition keeps the root from being
// listed as its own child.
std::vector<HostItemRecord> HostStateDatabase::children(const ItemIdentifier& parent) const {
    std::lock_guard lock(mutex_);
    return query(*statements_, *db_, "WHERE parent = ? AND identifier <> parent", {parent});
}

// Walks down from the item by parent references, not by paths, so excluded records below it are
// found too. The item itself is not in the result. Deepest first: whatever a folder holds comes
// before the folder, the order needed to empty folders one by one. The walk counts on the parents
// forming a tree, since UNION ALL does not drop items already seen.
std::vector<HostItemRecord> HostStateDatabase::descendants(const ItemIdentifier& identifier) const {
    std::lock_guard lock(mutex_);
    Prepared prepared(
        *statements_, *db_,
        std::string("WITH RECURSIVE tree(id, depth) AS (SELECT identifier, 1 FROM items WHERE parent = ? "
                    "AND identifier <> parent UNION ALL SELECT items.identifier, tree.depth + 1 FROM "
                    "items JOIN tree ON items.parent = tree.id AND items.identifier <> items.parent) "
                    "SELECT ") +
            kColumns + " FROM items JOIN tree ON items.identifier = tree.id ORDER BY tree.depth DESC");
    auto& statement = *prepared;
    statement.bind(1, identifier);
    std::vector<HostItemRecord> records;
    while (statement.executeStep()) records.push_back(recordOf(statement));
    return records;
}

// All records but the root, excluded ones included, in the order of their identifiers.
std::vector<HostItemRecord> HostStateDatabase::allItems() const {
    std::lock_guard lock(mutex_);
    return query(*statements_, *db_, "WHERE identifier <> parent ORDER BY identifier");
}

// For a path, gives the item there and what lies below it, sorted by path; excluded records cannot
// match, having no path. For "" it gives allItems(), which does include them and sorts by
// identifier. With the path "a/b" the range takes in "a/b/c", but neither "a/b.txt" ('.' comes
// before '/') nor "a/b2".
std::vector<HostItemRecord> HostStateDatabase::itemsAtOrBelow(const std::string& path) const {
    if (path.empty()) return allItems();
    std::lock_guard lock(mutex_);
    // Paths below `path` are those from "path/" up to, not including, "path0" ('0' follows '/'):
    // one range of the path index.
    return query(*statements_, *db_,
                 "WHERE identifier <> parent AND (path = ? OR (path >= ? AND path < ?)) ORDER BY path",
                 {path, path + "/", path + "0"});
}

// More than one record can come back, as the column is not unique. Inode numbers of 2^63 and above
// are stored as negative numbers; put() makes the same cast, so both sides agree. The IS NOT NULL
// repeats the condition of the partial index.
std::vector<HostItemRecord> HostStateDatabase::itemsWithInode(std::uint64_t inode) const {
    std::lock_guard lock(mutex_);
    // Stored as the signed number it is bound as; the column's affinity compares the text as one.
    return query(*statements_, *db_, "WHERE inode IS NOT NULL AND inode = ?",
                 {std::to_string(static_cast<std::int64_t>(inode))});
}

// Returns the identifiers sorted by path, then by identifier. Folders and excluded records are
// left out by the query itself; the decision for each file is that of
// HostItemRecord::needsDownload().
std::vector<ItemIdentifier> HostStateDatabase::identifiersNeedingDownload() const {
    std::lock_guard lock(mutex_);
    // Every download pass asks, also when all is synced: only the columns that decide are read
    // for each file, so a pass over a large synced replica builds nothing per file.
    SQLite::Statement scan(*db_,
                           "SELECT identifier, path, contentVersion, contentDateNs, downloadedVersion "
                           "FROM items WHERE isFolder = 0 AND excluded = 0");
    std::vector<std::pair<std::string, ItemIdentifier>> found;
    // One record serves all rows, so its buffers are reused. needsDownload() sees only the fields
    // filled in below and the defaults of the rest: if it comes to depend on another field, that
    // column must join the SELECT.
    HostItemRecord probe;
    auto assign = [](Bytes& bytes, const SQLite::Column& column) {
        const auto size = static_cast<std::size_t>(column.getBytes());
        const auto* data = static_cast<const std::byte*>(column.getBlob());
        if (size == 0)
            bytes.clear();  // an empty blob may come as no pointer at all
        else
            bytes.assign(data, data + size);
    };
    while (scan.executeStep()) {
        assign(probe.version.contentVersion, scan.getColumn(2));
        // The optionals are cleared for each row, or a NULL would leave the value of the row
        // before in place and decide this file by another one's date or version.
        probe.contentModificationTimeNs.reset();
        if (!scan.getColumn(3).isNull()) probe.contentModificationTimeNs = scan.getColumn(3).getInt64();
        if (scan.getColumn(4).isNull())
            probe.downloadedContentVersion.reset();
        else
            assign(probe.downloadedContentVersion.emplace(), scan.getColumn(4));
        if (probe.needsDownload())
            found.emplace_back(scan.getColumn(1).getString(), scan.getColumn(0).getString());
    }
    // Sorted here, after the filter, so only the files to download are sorted and not the whole
    // replica. The path is never NULL in these rows, as the CHECK demands one of each record not
    // excluded.
    std::sort(found.begin(), found.end());
    std::vector<ItemIdentifier> identifiers;
    identifiers.reserve(found.size());
    for (auto& [path, identifier] : found) identifiers.push_back(std::move(identifier));
    return identifiers;
}

// The lock is taken twice, once for the identifiers and once for the records. Another thread may
// write in between: an item removed by then is missing from the result, and one downloaded by then
// is still in it.
std::vector<HostItemRecord> HostStateDatabase::itemsNeedingDownload() const {
    return items(identifiersNeedingDownload());
}

// A folder counts as soon as it is recorded and not excluded. A file counts once it has a
// downloaded version, even one older than the version the service has now.
std::vector<HostItemRecord> HostStateDatabase::materializedItems() const {
    std::lock_guard lock(mutex_);
    return query(*statements_, *db_,
                 "WHERE identifier <> parent AND excluded = 0 AND (isFolder = 1 OR downloadedVersion IS NOT "
                 "NULL) ORDER BY path");
}

// A record is pending for any one of three reasons: fields changed here and not yet sent, an error
// from the last attempt, or being excluded. It leaves the list when none of them holds any more,
// or with its removal.
std::vector<HostItemRecord> HostStateDatabase::pendingItems() const {
    std::lock_guard lock(mutex_);
    return query(*statements_, *db_,
                 "WHERE identifier <> parent AND (dirtyFields <> 0 OR lastError <> '' OR excluded = 1) "
                 "ORDER BY identifier");
}

// None means that the key was never set or was removed; an anchor stored as zero bytes comes back
// as empty bytes.
std::optional<HostStateDatabase::Bytes> HostStateDatabase::anchor(const std::string& key) const {
    std::lock_guard lock(mutex_);
    Prepared prepared(*statements_, *db_, "SELECT value FROM anchors WHERE key = ?");
    auto& statement = *prepared;
    statement.bind(1, key);
    if (!statement.executeStep()) return std::nullopt;
    return blobOf(statement.getColumn(0));
}

namespace {

// Read by position in listedItemOf(). The rank stands last, as column 8, for the one query that
// needs to match its rows to the ranks asked for.
constexpr const char* kListedColumns =
    "identifier, parent, name, isFolder, contentVersion, metadataVersion, contentDate, size, rank";

// Column 4 alone decides whether there is a version, as addListed() writes both of its parts or
// neither.
HostStateDatabase::ListedItem listedItemOf(SQLite::Statement& row) {
    HostStateDatabase::ListedItem item;
    item.identifier = row.getColumn(0).getString();
    item.parent = row.getColumn(1).getString();
    item.name = row.getColumn(2).getString();
    item.isFolder = row.getColumn(3).getInt() != 0;
    if (!row.getColumn(4).isNull())
        item.version = ItemVersion{blobOf(row.getColumn(4)), blobOf(row.getColumn(5))};
    if (!row.getColumn(6).isNull())
        item.contentModificationDate = foundation::Date(foundation::Seconds(row.getColumn(6).getDouble()));
    if (!row.getColumn(7).isNull()) item.size = row.getColumn(7).getInt64();
    return item;
}

}  // namespace

// The whole listing, in the order in which its items were last listed.
std::vector<HostStateDatabase::ListedItem> HostStateDatabase::listedItems() const {
    std::lock_guard lock(mutex_);
    Prepared prepared(*statements_, *db_,
                      std::string("SELECT ") + kListedColumns + " FROM listedItems ORDER BY rank");
    auto& statement = *prepared;
    std::vector<ListedItem> items;
    while (statement.executeStep()) items.push_back(listedItemOf(statement));
    return items;
}

// Gives just the two ranks per item, without names or versions, so the shape of a large listing
// can be read cheaply and the items fetched afterwards by listedItems(ranks). An item whose parent
// is not in the listing keeps its row through the LEFT JOIN, with no parentRank.
std::vector<HostStateDatabase::ListedLink> HostStateDatabase::listedLinks() const {
    std::lock_guard lock(mutex_);
    Prepared prepared(*statements_, *db_,
                      "SELECT child.rank, parent.rank FROM listedItems AS child LEFT JOIN listedItems AS "
                      "parent ON parent.identifier = child.parent ORDER BY child.rank");
    auto& statement = *prepared;
    std::vector<ListedLink> links;
    while (statement.executeStep()) {
        ListedLink link;
        link.rank = statement.getColumn(0).getInt64();
        if (!statement.getColumn(1).isNull()) link.parentRank = statement.getColumn(1).getInt64();
        links.push_back(link);
    }
    return links;
}

// Returns the items in the order of the ranks given, leaving out ranks that are not listed. The
// ranks must be distinct, since an item is moved out of the map when its rank comes up. As one
// bound parameter, the array leaves the SQL text the same for any count: one cached statement, and
// no limit on the number of placeholders.
std::vector<HostStateDatabase::ListedItem> HostStateDatabase::listedItems(
    const std::vector<std::int64_t>& ranks) const {
    if (ranks.empty()) return {};
    // One query for the whole set: the ranks go in as one JSON array of integers.
    std::string list = "[";
    for (std::size_t i = 0; i < ranks.size(); ++i) {
        if (i) list += ',';
        list += std::to_string(ranks[i]);
    }
    list += ']';
    std::lock_guard lock(mutex_);
    Prepared prepared(*statements_, *db_,
                      std::string("SELECT ") + kListedColumns +
                          " FROM listedItems WHERE rank IN (SELECT value FROM json_each(?))");
    auto& statement = *prepared;
    statement.bind(1, list);
    std::unordered_map<std::int64_t, ListedItem> found;
    // The query promises no order of its rows, so they are collected by rank first and put in the
    // order asked for below.
    found.reserve(ranks.size());
    while (statement.executeStep()) found.emplace(statement.getColumn(8).getInt64(), listedItemOf(statement));
    std::vector<ListedItem> items;
    items.reserve(found.size());
    for (const auto rank : ranks)
        if (auto item = found.find(rank); item != found.end()) items.push_back(std::move(item->second));
    return items;
}

// Items recorded here that the last listing does not name. Sorting by depth puts a folder before
// what it holds: "a/b/c" has 5 characters and 3 without its separators, so its depth is 2, while
// "a/b" has 1 and "a" has 0. The identifiers break ties, which makes the order the same each time.
std::vector<HostItemRecord> HostStateDatabase::unlistedItems() const {
    std::lock_guard lock(mutex_);
    // The depth is the number of separators in the path (an excluded record, without a path,
    // counts as the shallowest).
    return query(*statements_, *db_,
                 "WHERE identifier <> parent AND identifier NOT IN (SELECT identifier FROM listedItems) "
                 "ORDER BY coalesce(length(path) - length(replace(path, '/', '')), 0), identifier");
}

// In the order in which they were marked: a new row gets a rowid above those present, and marking
// a folder again leaves its row where it is.
std::vector<ItemIdentifier> HostStateDatabase::unlistedFolders() const {
    std::lock_guard lock(mutex_);
    Prepared prepared(*statements_, *db_, "SELECT identifier FROM unlistedFolders ORDER BY rowid");
    auto& statement = *prepared;
    std::vector<ItemIdentifier> folders;
    while (statement.executeStep()) folders.push_back(statement.getColumn(0).getString());
    return folders;
}

namespace {

// The caller holds the lock, or is inside a function that does. `where` may have one placeholder,
// and `argument` must be given exactly when it has.
std::vector<HostStateDatabase::CreationUnderWay> creationsWhere(HostStateDatabase::Statements& statements,
                                                                SQLite::Database& db,
                                                                const std::string& where,
                                                                const std::optional<std::string>& argument) {
    Prepared prepared(statements, db,
                      "SELECT path, parent, name, inode, size, mtimeNs, ctimeNs, btimeNs, digest FROM "
                      "creationsUnderWay " +
                          where);
    auto& statement = *prepared;
    if (argument) statement.bind(1, *argument);
    std::vector<HostStateDatabase::CreationUnderWay> creations;
    while (statement.executeStep()) {
        HostStateDatabase::CreationUnderWay creation;
        creation.path = statement.getColumn(0).getString();
        creation.parent = statement.getColumn(1).getString();
        creation.name = statement.getColumn(2).getString();
        creation.identity =
            FileIdentity{static_cast<std::uint64_t>(statement.getColumn(3).getInt64()),
                         statement.getColumn(4).getInt64(), statement.getColumn(5).getInt64(),
                         statement.getColumn(6).getInt64(), statement.getColumn(7).getInt64()};
        creation.digest = statement.getColumn(8).getString();
        creations.push_back(std::move(creation));
    }
    return creations;
}

}  // namespace

std::vector<HostStateDatabase::CreationUnderWay> HostStateDatabase::creationsUnderWay() const {
    std::lock_guard lock(mutex_);
    return creationsWhere(*statements_, *db_, "ORDER BY path", std::nullopt);
}

// The path is the primary key, so at most one creation is under way at a place.
std::optional<HostStateDatabase::CreationUnderWay> HostStateDatabase::creationUnderWay(
    const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = creationsWhere(*statements_, *db_, "WHERE path = ?", path);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// Keeps what the file was when its creation began: its identity on disk and its digest. It is
// keyed by path, and the row names no identifier of its own. A second creation at the same path
// replaces the first. The parent is no reference to items here, so removing that folder does not
// remove this row.
void HostStateDatabase::Transaction::beginCreation(const CreationUnderWay& creation) {
    Prepared prepared(statements_, db_,
                      "INSERT OR REPLACE INTO creationsUnderWay (path, parent, name, inode, size, mtimeNs, "
                      "ctimeNs, btimeNs, digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    auto& statement = *prepared;
    statement.bind(1, creation.path);
    statement.bind(2, creation.parent);
    statement.bind(3, creation.name);
    statement.bind(4, static_cast<std::int64_t>(creation.identity.inode));
    statement.bind(5, creation.identity.size);
    statement.bind(6, creation.identity.modificationTimeNs);
    statement.bind(7, creation.identity.changeTimeNs);
    statement.bind(8, creation.identity.birthTimeNs);
    statement.bind(9, creation.digest);
    statement.exec();
}

// A path with no creation under way is no error: the DELETE then matches nothing.
void HostStateDatabase::Transaction::endCreation(const std::string& path) {
    Prepared prepared(statements_, db_, "DELETE FROM creationsUnderWay WHERE path = ?");
    auto& statement = *prepared;
    statement.bind(1, path);
    statement.exec();
}

// The rank is not bound, so SQLite gives the row the next one above the highest present. If ranks
// 1 to 5 are taken and the item at 2 is listed again, it is dropped and comes back as 6; rank 2
// stays vacant. Ranks therefore give an order, not a count.
void HostStateDatabase::Transaction::addListed(const ListedItem& item) {
    // A later page may list an item again (it moved while the listing ran): its last answer holds,
    // in the place of its last listing.
    Prepared preparedDrop(statements_, db_, "DELETE FROM listedItems WHERE identifier = ?");
    auto& drop = *preparedDrop;
    drop.bind(1, item.identifier);
    drop.exec();
    Prepared prepared(statements_, db_,
                      "INSERT INTO listedItems (identifier, parent, name, isFolder, contentVersion, "
                      "metadataVersion, contentDate, size) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    auto& statement = *prepared;
    statement.bind(1, item.identifier);
    statement.bind(2, item.parent);
    statement.bind(3, item.name);
    statement.bind(4, item.isFolder ? 1 : 0);
    if (item.version) {
        bindBlob(statement, 5, item.version->contentVersion);
        bindBlob(statement, 6, item.version->metadataVersion);
    } else {
        // bind() with an index alone binds NULL. Both parts of the version are NULL together,
        // which listedItemOf() relies on.
        statement.bind(5);
        statement.bind(6);
    }
    if (item.contentModificationDate)
        statement.bind(7, item.contentModificationDate->time_since_epoch().count());
    else
        statement.bind(7);
    if (item.size)
        statement.bind(8, *item.size);
    else
        statement.bind(8);
    statement.exec();
}

// With the table empty, the ranks start again at 1, so ranks read before this call must not be
// used after it.
void HostStateDatabase::Transaction::clearListed() {
    db_.exec("DELETE FROM listedItems");
}

// OR IGNORE covers only a folder already marked. The folder must also be in items when the step
// ends, or the whole step fails on the reference. When a marked folder is removed from items, its
// mark goes with it.
void HostStateDatabase::Transaction::markUnlisted(const ItemIdentifier& folder) {
    Prepared prepared(statements_, db_, "INSERT OR IGNORE INTO unlistedFolders (identifier) VALUES (?)");
    auto& statement = *prepared;
    statement.bind(1, folder);
    statement.exec();
}

void HostStateDatabase::Transaction::markListed(const ItemIdentifier& folder) {
    Prepared prepared(statements_, db_, "DELETE FROM unlistedFolders WHERE identifier = ?");
    auto& statement = *prepared;
    statement.bind(1, folder);
    statement.exec();
}

// Writes the whole record, so a field left unset in it is cleared in the database: read the
// record, change it and put it back. In the UPDATE, the prefix `excluded.` is SQLite's name for
// the row being inserted, while the column excluded is ours, hence `excluded.excluded`. Updating
// in place also keeps a folder's mark in unlistedFolders. Paths of items below a folder are not
// touched; move() is for that.
void HostStateDatabase::Transaction::put(const HostItemRecord& record) {
    // An upsert on the identifier only: a record that would take another one's path fails
    // (REPLACE would silently delete the other record).
    Prepared prepared(
        statements_, db_,
        std::string("INSERT INTO items (") + kColumns +
            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(identifier) DO "
            "UPDATE SET "
            "parent = excluded.parent, name = excluded.name, path = excluded.path, isFolder = "
            "excluded.isFolder, "
            "contentVersion = excluded.contentVersion, metadataVersion = excluded.metadataVersion, "
            "downloadedVersion = excluded.downloadedVersion, contentDateNs = excluded.contentDateNs, "
            "inode = excluded.inode, size = excluded.size, mtimeNs = excluded.mtimeNs, ctimeNs = "
            "excluded.ctimeNs, "
            "dirtyFields = excluded.dirtyFields, lastError = excluded.lastError, excluded = "
            "excluded.excluded, "
            "excludedReason = excluded.excludedReason, btimeNs = excluded.btimeNs");
    auto& statement = *prepared;
    statement.bind(1, record.identifier);
    statement.bind(2, record.parent);
    statement.bind(3, record.name);
    if (record.path)
        statement.bind(4, *record.path);
    else
        statement.bind(4);
    statement.bind(5, record.isFolder ? 1 : 0);
    bindBlob(statement, 6, record.version.contentVersion);
    bindBlob(statement, 7, record.version.metadataVersion);
    if (record.downloadedContentVersion)
        bindBlob(statement, 8, *record.downloadedContentVersion);
    else
        statement.bind(8);
    if (record.contentModificationTimeNs)
        statement.bind(9, *record.contentModificationTimeNs);
    else
        statement.bind(9);
    // The five numbers are written together or not at all, as recordOf() takes a stored inode to
    // mean that the others are there too. The birth time is parameter 18 because its column comes
    // last in kColumns.
    if (record.identity) {
        statement.bind(10, static_cast<std::int64_t>(record.identity->inode));
        statement.bind(11, record.identity->size);
        statement.bind(12, record.identity->modificationTimeNs);
        statement.bind(13, record.identity->changeTimeNs);
        statement.bind(18, record.identity->birthTimeNs);
    } else {
        for (int i : {10, 11, 12, 13, 18}) statement.bind(i);
    }
    statement.bind(14, static_cast<std::int64_t>(record.dirtyFields.rawValue()));
    statement.bind(15, record.lastError);
    statement.bind(16, record.excluded ? 1 : 0);
    statement.bind(17, record.excludedReason);
    statement.exec();
}

// Removes this one record, and never the root. Records still naming it as their parent make the
// step fail at its end, so a folder's descendants must be removed or moved within the same step;
// the order inside the step does not matter.
void HostStateDatabase::Transaction::remove(const ItemIdentifier& identifier) {
    if (identifier == kRootContainerItemIdentifier) return;
    Prepared prepared(statements_, db_, "DELETE FROM items WHERE identifier = ?");
    auto& statement = *prepared;
    statement.bind(1, identifier);
    statement.exec();
}

// Moves an item with everything below it, which a put() of the folder alone would leave at the old
// paths. Parent references hold identifiers, so only the paths of the descendants change. The
// caller gives a path that fits the parent and the name; it is not worked out here. The item must
// not be excluded, as the CHECK refuses it a path, and the new path must be free. An unknown
// identifier changes nothing.
void HostStateDatabase::Transaction::move(const ItemIdentifier& identifier, const ItemIdentifier& parent,
                                          const std::string& name, const std::string& path) {
    Prepared preparedOld(statements_, db_, "SELECT path FROM items WHERE identifier = ?");
    auto& old = *preparedOld;
    old.bind(1, identifier);
    std::optional<std::string> oldPath;
    if (old.executeStep() && !old.getColumn(0).isNull()) oldPath = old.getColumn(0).getString();
    // Ends the read before the table it reads from is changed below.
    old.reset();
    if (oldPath && *oldPath != path) {
        // Descendants first. Paths are compared and cut as bytes: the descendants are the range
        // of the path index from "<old>/" up to, not including, "<old>0" ('0' follows '/'), and
        // each keeps its bytes past the prefix. (LIKE would take "%" and "_" in names as
        // wildcards and ignore the case of ASCII letters; substr on text counts characters, not
        // the bytes of the prefix's length.)
        Prepared preparedDescendants(statements_, db_,
                                     "UPDATE items SET path = ? || CAST(substr(CAST(path AS BLOB), ?) AS "
                                     "TEXT) WHERE path >= ? AND path < ? AND identifier <> ?");
        auto& descendants = *preparedDescendants;
        descendants.bind(1, path + "/");
        // substr counts from 1, so past the old path and its separator comes its size plus 2.
        // Moving "a/b" to "c" gives 3 + 2 = 5: "a/b/d" keeps its bytes from the fifth on, "d", and
        // becomes "c/" and "d", that is "c/d".
        descendants.bind(2, static_cast<std::int64_t>(oldPath->size()) + 2);
        descendants.bind(3, *oldPath + "/");
        descendants.bind(4, *oldPath + "0");
        descendants.bind(5, identifier);
        descendants.exec();
    }
    Prepared prepared(statements_, db_,
                      "UPDATE items SET parent = ?, name = ?, path = ? WHERE identifier = ?");
    auto& statement = *prepared;
    statement.bind(1, parent);
    statement.bind(2, name);
    statement.bind(3, path);
    statement.bind(4, identifier);
    statement.exec();
}

// Replaces the value stored under the key. Within a step it is committed or undone with the item
// changes beside it, so an anchor cannot get ahead of the items it stands for when both are
// written in one step.
void HostStateDatabase::Transaction::setAnchor(const std::string& key, const Bytes& value) {
    Prepared prepared(statements_, db_, "INSERT OR REPLACE INTO anchors (key, value) VALUES (?, ?)");
    auto& statement = *prepared;
    statement.bind(1, key);
    bindBlob(statement, 2, value);
    statement.exec();
}

void HostStateDatabase::Transaction::removeAnchor(const std::string& key) {
    Prepared prepared(statements_, db_, "DELETE FROM anchors WHERE key = ?");
    auto& statement = *prepared;
    statement.bind(1, key);
    statement.exec();
}

// Runs the step as one change: if it throws, or leaves an item without its parent, nothing of it
// stays and the error goes on to the caller. SQLite's errors are turned into foundation::Error;
// others pass as they are. The step must write through the Transaction it is given and not call
// write() again, as SQLite does not nest BEGIN.
void HostStateDatabase::write(const std::function<void(Transaction&)>& step) {
    std::lock_guard lock(mutex_);
    // Counted before the change, under the lock: a reader that saw the count before it finds it
    // changed, and one that sees it after reads what the write left.
    ++generation_;
    if (batching_) {
        // A savepoint per step: undone alone when it fails. Parents are checked at the commit of
        // a transaction; inside a batch the count of unresolved references says it for the step.
        try {
            db_->exec("SAVEPOINT step");
        } catch (const SQLite::Exception& e) {
            throw stateError("Cannot write the host state", e);
        }
        try {
            Transaction writes(*db_, *statements_);
            step(writes);
            // The count belongs to the whole open transaction, but each earlier step left it at
            // zero, so anything counted now comes from this step. Without the check, a missing
            // parent would show only at the batch's COMMIT, which would then undo the good steps
            // too.
            int current = 0, highest = 0;
            sqlite3_db_status(db_->getHandle(), SQLITE_DBSTATUS_DEFERRED_FKS, &current, &highest, 0);
            if (current != 0)
                throw foundation::Error(kStateErrorDomain, 1,
                                        "Cannot write the host state: a missing parent");
            db_->exec("RELEASE step");
        } catch (...) {
            try {
                // ROLLBACK TO undoes the step but leaves the savepoint open, so it is released as
                // well. A failure of either is swallowed, so that the error that brought us here
                // is the one rethrown below.
                db_->exec("ROLLBACK TO step");
                db_->exec("RELEASE step");
            } catch (const SQLite::Exception&) {
            }
            try {
                throw;
            } catch (const SQLite::Exception& e) {
                throw stateError("Cannot write the host state", e);
            }
        }
        return;
    }
    try {
        // IMMEDIATE takes the write lock at the start, so waiting for another connection happens
        // before the step has run and not in its middle. If the step throws, the destructor of the
        // transaction rolls it back; the parent references are checked in commit().
        SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
        Transaction writes(*db_, *statements_);
        step(writes);
        transaction.commit();
    } catch (const SQLite::Exception& e) {
        throw stateError("Cannot write the host state", e);
    }
}

// Makes many write() calls share one transaction, and so one commit. The lock is held from start
// to end, which keeps other threads out, reads included. A failing write() is undone alone; if
// `steps` catches its error the batch goes on, and if the error leaves `steps` everything since
// the start, or since the last commitBatch(), is undone.
void HostStateDatabase::batch(const std::function<void()>& steps) {
    std::lock_guard lock(mutex_);
    // A batch inside a batch joins the outer one. It commits nothing when it ends, and an error
    // caught between the two leaves its earlier writes in place.
    if (batching_) return steps();
    try {
        db_->exec("BEGIN IMMEDIATE");
    } catch (const SQLite::Exception& e) {
        throw stateError("Cannot write the host state", e);
    }
    batching_ = true;
    try {
        steps();
        batching_ = false;
        db_->exec("COMMIT");
    } catch (...) {
        batching_ = false;
        ++generation_;  // the batch's writes are undone
        try {
            db_->exec("ROLLBACK");
        } catch (const SQLite::Exception&) {
            // SQLite already rolled back (a failed COMMIT may end the transaction itself).
        }
        // Throws the error being handled once more, so that one handler can turn SQLite's errors
        // into ours and let any other kind through unchanged.
        try {
            throw;
        } catch (const SQLite::Exception& e) {
            throw stateError("Cannot write the host state", e);
        }
    }
}

// Makes what the batch has written so far permanent and goes on in a new transaction. Call it
// between steps, not inside one: COMMIT would also end the step's savepoint, and the RELEASE in
// write() would find none. Outside a batch there is nothing to do, as each write() has already
// committed.
void HostStateDatabase::commitBatch() {
    std::lock_guard lock(mutex_);
    if (!batching_) return;
    try {
        db_->exec("COMMIT");
        db_->exec("BEGIN IMMEDIATE");
    } catch (const SQLite::Exception& e) {
        throw stateError("Cannot write the host state", e);
    }
}

// Reads the whole table and returns a sentence for each rule found broken, none when all hold; it
// changes nothing. It checks again much of what the constraints enforce, since those guard only
// what is written through them, and adds what they cannot express: parents that are folders, no
// cycles, and paths that agree with parent and name.
std::vector<std::string> HostStateDatabase::checkInvariants() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> problems;
    std::map<ItemIdentifier, HostItemRecord> byIdentifier;
    // Read row by row, not through the primary key: a damaged index could hide a second row.
    for (auto& record : query(*statements_, *db_, "NOT INDEXED"))
        if (auto [it, inserted] = byIdentifier.emplace(record.identifier, record); !inserted)
            problems.push_back("two items with the identifier " + record.identifier);
    const auto root = byIdentifier.find(kRootContainerItemIdentifier);
    if (root == byIdentifier.end())
        problems.push_back("no root item");
    else if (root->second.parent != kRootContainerItemIdentifier || root->second.path != "" ||
             !root->second.isFolder || root->second.excluded)
        problems.push_back("the root item is not the root folder");
    std::map<std::string, ItemIdentifier> byPath;
    // Items whose parents lead up to the root (memoized), so a cycle is found in one walk each.
    std::set<ItemIdentifier> rooted{kRootContainerItemIdentifier};
    // For each item the checks go from its parent, to the way up to the root, to its place on
    // disk. An item that fails an early one skips those that would build on it.
    for (const auto& [identifier, record] : byIdentifier) {
        if (record.path) {
            auto [it, inserted] = byPath.emplace(*record.path, identifier);
            if (!inserted) problems.push_back("two items at " + *record.path);
        }
        if (identifier == kRootContainerItemIdentifier) continue;
        auto parent = byIdentifier.find(record.parent);
        if (parent == byIdentifier.end()) {
            problems.push_back(identifier + " has no parent " + record.parent);
            continue;
        }
        std::vector<ItemIdentifier> chain;
        std::set<ItemIdentifier> seen;
        // Climbs until it meets an item already known to be rooted. It also stops at a parent that
        // is missing, and the chain is then still noted as done: the item directly below the gap
        // reports it, and those further down do not repeat it.
        for (auto at = byIdentifier.find(identifier); at != byIdentifier.end() && !rooted.count(at->first);
             at = byIdentifier.find(at->second.parent)) {
            if (!seen.insert(at->first).second) {
                problems.push_back("the parents of " + identifier + " never reach the root");
                // The items of a cycle are not noted as rooted, so each item whose way up ends in
                // the cycle is reported when its turn comes.
                chain.clear();
                break;
            }
            chain.push_back(at->first);
        }
        rooted.insert(chain.begin(), chain.end());
        if (!parent->second.isFolder) problems.push_back(identifier + " is in the file " + record.parent);
        // What follows concerns the place on disk, which an excluded record does not have.
        if (record.excluded) continue;
        // The length 2 is given because the second character is a NUL, at which a plain string
        // literal would end. "." and ".." are refused as they name existing folders, and a
        // separator would make the name two path components.
        if (record.name.empty() || record.name == "." || record.name == ".." ||
            record.name.find_first_of(std::string("/\0", 2)) != std::string::npos)
            problems.push_back(identifier + " is on disk under a name no file can have");
        if (parent->second.excluded || !parent->second.path) {
            problems.push_back(identifier + " is on disk under the excluded " + record.parent);
            continue;
        }
        // A path is the parent's path, a separator and the name, except below the root, whose path
        // is "": there it is the name alone, with no leading separator. So "a" lies in the root
        // and "a/b" in "a".
        const std::string expected =
            parent->second.path->empty() ? record.name : *parent->second.path + "/" + record.name;
        if (record.path != expected)
            problems.push_back(identifier + " is at " + *record.path + ", not " + expected);
    }
    return problems;
}

}  // namespace platform::fileprovider

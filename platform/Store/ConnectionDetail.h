#pragma once
// The coordinator's SQLite connection and what a transaction collects; private to this layer.

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Store/PersistentHistory.h"
#include "Store/PersistentStoreCoordinator.h"
#include "Store/PersistentStoreDescription.h"

namespace platform::store {

struct PersistentStoreCoordinator::Connection {
    PersistentStoreDescription description;
    std::string path;
    std::string canonicalPath;
    std::unique_ptr<SQLite::Database> db;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements;
    std::int64_t dataVersion = 0;
    bool otherProcessCommitted = false;

    // The running transaction.
    bool readOnly = false;
    std::string author;
    std::string contextName;
    std::vector<HistoryChange> changes;

    // A prepared statement, kept for reuse, reset and with its bindings cleared.
    SQLite::Statement& statement(const std::string& sql) {
        auto it = statements.find(sql);
        if (it == statements.end())
            it = statements.emplace(sql, std::make_unique<SQLite::Statement>(*db, sql)).first;
        auto& s = *it->second;
        s.tryReset();  // a failed step leaves its error in the statement; it is not ours to throw again
        s.clearBindings();
        return s;
    }

    // The file's data version as this connection sees it: it moves with every commit of any
    // other connection.
    std::int64_t currentDataVersion() {
        auto& s = statement("PRAGMA data_version");
        s.executeStep();
        const auto version = s.getColumn(0).getInt64();
        s.tryReset();
        return version;
    }

    // A statement left mid-way keeps its read snapshot (and in a write transaction, its lock):
    // every transaction ends with all of them reset.
    void resetStatements() {
        for (auto& [sql, s] : statements) s->tryReset();
    }
};

// A read connection: used by one thread at a time, from the start of its read to the end.
struct PersistentStoreCoordinator::Reader {
    Connection connection;
    bool busy = false;
    int depth = 0;  // reads nested in the outermost one of its thread
    // The coordinator's count of committed writes when this connection last read the data version.
    std::uint64_t writesSeen = 0;
};

}  // namespace platform::store

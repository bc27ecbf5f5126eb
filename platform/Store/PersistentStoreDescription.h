#pragma once
// How a store is opened: its file (or memory), migration and history options.

#include <chrono>
#include <filesystem>

namespace platform::store {

struct PersistentStoreDescription {
    enum class Type { sqlite, inMemory };

    Type type = Type::sqlite;
    std::filesystem::path url;  // the SQLite file; unused in memory
    bool shouldMigrateStoreAutomatically = false;
    bool shouldInferMappingModelAutomatically = false;
    // Records every commit with its changed rows, readable with fetchHistory.
    bool persistentHistoryTracking = false;
    // Tells the other processes of the same file after each commit.
    bool remoteChangeNotification = false;
    // How long a writer waits for the other process's write lock before failing.
    std::chrono::milliseconds busyTimeout{10000};
};

}  // namespace platform::store

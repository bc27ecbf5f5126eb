#include "SQLite/Library.h"

#include <sqlite3.h>

#include <mutex>

namespace platform::sqlite {

void prepareLibrary() {
    static std::once_flag prepared;
    // SQLITE_MISUSE when the library was started already: it keeps its defaults then.
    std::call_once(prepared, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace platform::sqlite

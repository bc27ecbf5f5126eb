#pragma once
// The log lines every operation of the extension writes: "<name>(<subject>): <message>", through
// the extension logger.

#include <optional>
#include <string>

#include "Data/LocalItem/LocalItem.h"
#include "Domain/Item.h"
#include "ExtensionLogger.h"
#include "FileProvider/ItemIdentifier.h"
#include "Foundation/Error.h"

namespace tessel {

// A failed operation: a retry asked for is an info line "should retry", a missing item a debug
// line "not found", anything else an error line "error <description>".
void logOperationError(const std::string& name, const std::string& subject,
                       const platform::foundation::Error& error,
                       const ExtensionLogger& logger = extensionLogger());
// The end of an operation: "<item name>, <modification date>, end", or "no server item, end".
void logOperationEnd(const std::string& name, const platform::fileprovider::ItemIdentifier& identifier,
                     const std::optional<Item>& item, const ExtensionLogger& logger = extensionLogger());
// The end of an operation answered with the record the cache holds: the same line, from the
// record's name and modification date.
void logOperationEnd(const std::string& name, const platform::fileprovider::ItemIdentifier& identifier,
                     const LocalItem& stored, const ExtensionLogger& logger = extensionLogger());
// The end of an operation on a server item, named by the item's own identifier.
void logItemEnd(const std::string& name, const Item& item, const ExtensionLogger& logger = extensionLogger());
// "<item name>, <text>" at the given level, named by the item's identifier.
void logItemMessage(const std::string& name, const Item& item, const std::string& text, LogType level,
                    const ExtensionLogger& logger = extensionLogger());

}  // namespace tessel

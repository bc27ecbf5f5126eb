/*
 * Builds the log lines of operations in one shared format and hands them to the given logger.
 * Failures are sorted by the error classification, which sets both text and level; the
 * end-of-operation functions write at debug level. Subjects made from an identifier go through
 * logTesselId, while logOperationError takes its subject as ready text.
 */
#include "OperationLog.h"

#include "Utils/ErrorClassification.h"
#include "Utils/ISO8601Date.h"
#include "Utils/ItemIdentifierExtensions.h"

namespace tessel {

namespace {
std::string line(const std::string& name, const std::string& subject, const std::string& message) {
    return name + "(" + subject + "): " + message;
}
}  // namespace

void logOperationError(const std::string& name, const std::string& subject,
                       const platform::foundation::Error& error, const ExtensionLogger& logger) {
    // The order matters: an error that counts both as retryable and as a missing item is logged as
    // a retry.
    if (shouldRetry(error))
        logger.info(line(name, subject, "should retry"));
    else if (noSuchItem(error))
        logger.debug(line(name, subject, "not found"));
    else
        logger.error(line(name, subject, "error " + error.description()));
}

void logOperationEnd(const std::string& name, const platform::fileprovider::ItemIdentifier& identifier,
                     const std::optional<Item>& item, const ExtensionLogger& logger) {
    // The date is the item's own text, unconverted, whereas the overload for a stored record has
    // to format a date.
    const std::string message =
        item ? item->name + ", " + item->modificationDate + ", end" : "no server item, end";
    logger.debug(line(name, logTesselId(identifier), message));
}

void logOperationEnd(const std::string& name, const platform::fileprovider::ItemIdentifier& identifier,
                     const LocalItem& stored, const ExtensionLogger& logger) {
    // A date that yields no text leaves its place empty, as in "a.txt, , end", and the line is
    // still written.
    const std::string date = stringFromDate(stored.modificationDate()).value_or("");
    logger.debug(line(name, logTesselId(identifier), stored.filename() + ", " + date + ", end"));
}

void logItemEnd(const std::string& name, const Item& item, const ExtensionLogger& logger) {
    logger.debug(
        line(name, logTesselId(item.itemIdentifier()), item.name + ", " + item.modificationDate + ", end"));
}

void logItemMessage(const std::string& name, const Item& item, const std::string& text, LogType level,
                    const ExtensionLogger& logger) {
    logger.log(level, line(name, logTesselId(item.itemIdentifier()), item.name + ", " + text));
}

}  // namespace tessel

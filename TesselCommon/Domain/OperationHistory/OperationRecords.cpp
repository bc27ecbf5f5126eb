/*
 * Moves the two kinds of bookkeeping record, finished changes and unsynced items, between memory,
 * the store and readable text. Each constructor copies what it needs from an OperationItem and
 * takes the rest from the caller. update() and map() mirror each other through the same string
 * keys, so a key must be changed in both. Both descriptions share one layout helper, and
 * unsyncedErrorText() turns an error into display text.
 */
#include "Domain/OperationHistory/OperationHistory.h"
#include "Domain/OperationHistory/UnsyncedItem.h"
#include "Store/Value.h"
#include "Utils/CommonError.h"
#include "Utils/ISO8601Date.h"

namespace tessel {

namespace {

using platform::store::boolValue;
using platform::store::dateValue;

// Quotes inside the text are not escaped.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}
std::string boolText(bool b) {
    return b ? "true" : "false";
}

// "Type(\n    key: value,\n ...\n)": every line but the last field's ends with a comma.
std::string describe(const std::string& type,
                     const std::vector<std::pair<std::string, std::string>>& fields) {
    // Type "T" with the fields a = 1 and b = 2 gives the lines "T(", "    a: 1,", "    b: 2" and
    // ")". Without fields only "T(" and ")" remain.
    std::string out = type + "(\n";
    for (size_t i = 0; i < fields.size(); ++i)
        out += "    " + fields[i].first + ": " + fields[i].second + (i + 1 < fields.size() ? ",\n" : "\n");
    return out + ")";
}

}  // namespace

// The item's parentId and modificationType are not kept; the action text is whatever the caller
// passes as actionKind_.
OperationHistory::OperationHistory(const OperationItem& item, std::string oldName_,
                                   std::string directoryName_, std::string oldDirectoryName_,
                                   std::string actionKind_, Date dateUtc_)
    : name(item.filename),
      oldName(std::move(oldName_)),
      directoryName(std::move(directoryName_)),
      oldDirectoryName(std::move(oldDirectoryName_)),
      idf(item.itemId),
      isDirectory(item.isDir),
      actionKind(std::move(actionKind_)),
      dateUtc(dateUtc_) {}

// Every member is written, so an entity that held another record keeps none of its old values
// under these keys. The caller's entity is changed in place and returned.
OperationHistory::Entity& OperationHistory::update(Entity& e) const {
    e.values["name"] = name;
    e.values["oldName"] = oldName;
    e.values["directoryName"] = directoryName;
    e.values["oldDirectoryName"] = oldDirectoryName;
    e.values["idf"] = idf;
    // Booleans and dates pass through the store's own converters, and map() reads them with the
    // matching boolean() and date() accessors.
    e.values["isDirectory"] = boolValue(isDirectory);
    e.values["actionKind"] = actionKind;
    e.values["dateUtc"] = dateValue(dateUtc);
    return e;
}

// Absent values do not make reading fail: texts become empty, idf becomes 0 and the date becomes a
// default Date. As the date is also the id, records without one would share the same id.
OperationHistory OperationHistory::map(const Entity& e) {
    OperationHistory r;
    r.name = e.text("name").value_or("");
    r.oldName = e.text("oldName").value_or("");
    r.directoryName = e.text("directoryName").value_or("");
    r.oldDirectoryName = e.text("oldDirectoryName").value_or("");
    r.idf = e.integer("idf").value_or(0);
    r.isDirectory = e.boolean("isDirectory");
    r.actionKind = e.text("actionKind").value_or("");
    r.dateUtc = e.date("dateUtc").value_or(Date{});
    return r;
}

std::string OperationHistory::description() const {
    // The order here is the order of the printed lines. A date that cannot be formatted is shown
    // as an empty pair of quotes.
    return describe("OperationHistory", {{"name", quoted(name)},
                                         {"oldName", quoted(oldName)},
                                         {"directoryName", quoted(directoryName)},
                                         {"oldDirectoryName", quoted(oldDirectoryName)},
                                         {"idf", std::to_string(idf)},
                                         {"isDirectory", boolText(isDirectory)},
                                         {"actionKind", quoted(actionKind)},
                                         {"dateUtc", quoted(stringFromDate(dateUtc).value_or(""))}});
}

// In contrast to OperationHistory, this record keeps the item's parentId, and it adds the pending
// flag and the error text given by the caller.
UnsyncedItem::UnsyncedItem(const OperationItem& item, std::string oldName_, std::string directoryName_,
                           std::string oldDirectoryName_, bool isPending_, std::string actionKind_,
                           std::string errorText_, Date dateUtc_)
    : name(item.filename),
      oldName(std::move(oldName_)),
      directoryName(std::move(directoryName_)),
      oldDirectoryName(std::move(oldDirectoryName_)),
      idf(item.itemId),
      parentId(item.parentId),
      isDirectory(item.isDir),
      actionKind(std::move(actionKind_)),
      dateUtc(dateUtc_),
      errorText(std::move(errorText_)),
      isPending(isPending_) {}

// A new member needs a line here and one in map(); with only one of them its value is lost between
// storing and reading, without any error.
UnsyncedItem::Entity& UnsyncedItem::update(Entity& e) const {
    e.values["name"] = name;
    e.values["oldName"] = oldName;
    e.values["directoryName"] = directoryName;
    e.values["oldDirectoryName"] = oldDirectoryName;
    e.values["idf"] = idf;
    e.values["parentId"] = parentId;
    e.values["isDirectory"] = boolValue(isDirectory);
    e.values["isPending"] = boolValue(isPending);
    e.values["actionKind"] = actionKind;
    e.values["errorText"] = errorText;
    e.values["dateUtc"] = dateValue(dateUtc);
    return e;
}

// The defaults hide what was absent: a parentId of 0 may have been stored as 0 or not stored at
// all, and an empty errorText likewise.
UnsyncedItem UnsyncedItem::map(const Entity& e) {
    UnsyncedItem r;
    r.name = e.text("name").value_or("");
    r.oldName = e.text("oldName").value_or("");
    r.directoryName = e.text("directoryName").value_or("");
    r.oldDirectoryName = e.text("oldDirectoryName").value_or("");
    r.idf = e.integer("idf").value_or(0);
    r.parentId = e.integer("parentId").value_or(0);
    r.isDirectory = e.boolean("isDirectory");
    r.isPending = e.boolean("isPending");
    r.actionKind = e.text("actionKind").value_or("");
    r.errorText = e.text("errorText").value_or("");
    r.dateUtc = e.date("dateUtc").value_or(Date{});
    return r;
}

std::string UnsyncedItem::description() const {
    return describe("UnsyncedItem", {{"name", quoted(name)},
                                     {"oldName", quoted(oldName)},
                                     {"directoryName", quoted(directoryName)},
                                     {"oldDirectoryName", quoted(oldDirectoryName)},
                                     {"idf", std::to_string(idf)},
                                     {"parentId", std::to_string(parentId)},
                                     {"isDirectory", boolText(isDirectory)},
                                     {"isPending", boolText(isPending)},
                                     {"actionKind", quoted(actionKind)},
                                     {"errorText", quoted(errorText)},
                                     {"dateUtc", quoted(stringFromDate(dateUtc).value_or(""))}});
}

// No error gives an empty text, three CommonError cases give a short fixed one, and the rest fall
// back to the error's own description.
std::string unsyncedErrorText(const std::shared_ptr<const platform::foundation::Error>& error) {
    if (!error) return "";
    // caseOf() may yield no case; such an error skips the switch and is described by its own text
    // at the end.
    if (auto c = CommonError::caseOf(*error)) {
        switch (*c) {
            case CommonError::Case::emptyFile:
                return "Empty file";
            case CommonError::Case::fileSizeInvalid:
                return "File too big";
            case CommonError::Case::invalidFilename:
                return "Invalid filename";
            // The remaining cases have no fixed text, so they leave the switch and reach the same
            // fallback.
            default:
                break;
        }
    }
    return error->description();
}

}  // namespace tessel

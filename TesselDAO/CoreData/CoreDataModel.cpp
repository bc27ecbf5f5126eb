/*
 * Describes three entities in code, derives the script that creates them, and registers the result
 * under "Extension.momd" the first time coreDataModelURL is called, whatever name that call asks
 * for. The function then loads the requested name to prove that it exists and returns only the
 * name. CoreDataStack later loads the model again by that string, so registration has to come
 * before a stack opens its store.
 */
#include "TesselDAO/CoreData/CoreDataModel.h"

#include <memory>
#include <mutex>

#include "Store/ManagedObjectModel.h"
#include "TesselDAO/FatalError.h"

namespace tessel {

namespace {

using platform::store::AttributeType;
using platform::store::EntityDescription;
using platform::store::ManagedObjectModel;

// Version 1 of the "Extension" model. A later version appends a migration script; scripts that
// shipped are never edited.
std::shared_ptr<const ManagedObjectModel> extensionModel() {
    // The list after the attributes holds the keys that must be unique: LocalItem names id, while
    // the other two leave it empty, so several of their rows may share one idf. GenericDAO's
    // fetchIDs and its delete by identifiers use an attribute spelled "id", which only LocalItem
    // declares here.
    std::vector<EntityDescription> entities{
        {"LocalItem",
         {{"id", AttributeType::integer64, false, std::int64_t{0}},
          {"parentId", AttributeType::integer64, false, std::int64_t{0}},
          {"name", AttributeType::text},
          {"size", AttributeType::integer64, false, std::int64_t{0}},
          {"isDir", AttributeType::boolean, false, std::int64_t{0}},
          {"mimeType", AttributeType::text},
          {"modificationDate", AttributeType::date},
          {"creationDate", AttributeType::date},
          {"lastUsedDate", AttributeType::date},
          {"metadataVersion", AttributeType::binary},
          {"contentVersion", AttributeType::binary},
          {"updateDate", AttributeType::date},
          {"childCount", AttributeType::integer64}},
         // One row per server id: an upsert can never leave a second copy behind.
         {"id"},
         {"parentId"}},
        {"OperationHistory",
         {{"name", AttributeType::text},
          {"oldName", AttributeType::text},
          {"directoryName", AttributeType::text},
          {"oldDirectoryName", AttributeType::text},
          {"idf", AttributeType::integer64, false, std::int64_t{0}},
          {"isDirectory", AttributeType::boolean, false, std::int64_t{0}},
          {"isNew", AttributeType::boolean, false, std::int64_t{0}},
          {"direction", AttributeType::text, true, std::string()},
          {"actionKind", AttributeType::text},
          {"dateUtc", AttributeType::date}},
         {},
         {"dateUtc"}},
        {"UnsyncedItem",
         {{"name", AttributeType::text},
          {"oldName", AttributeType::text},
          {"directoryName", AttributeType::text},
          {"oldDirectoryName", AttributeType::text},
          {"idf", AttributeType::integer64, false, std::int64_t{0}},
          {"parentId", AttributeType::integer64, false, std::int64_t{0}},
          {"isDirectory", AttributeType::boolean, false, std::int64_t{0}},
          {"isPending", AttributeType::boolean, false, std::int64_t{0}},
          {"isNew", AttributeType::boolean, false, std::int64_t{0}},
          {"direction", AttributeType::text, true, std::string()},
          {"actionKind", AttributeType::text},
          {"errorText", AttributeType::text},
          {"dateUtc", AttributeType::date}},
         {},
         {"idf", "name"}},
    };
    // Taken before entities is moved from on the next line. The script follows the list above, so
    // changing an attribute there changes version 1 as well.
    auto v1 = ManagedObjectModel::createScript(entities);
    return std::make_shared<ManagedObjectModel>(std::move(entities), std::vector<std::string>{v1});
}

}  // namespace

std::string coreDataModelURL(const std::string& fileName) {
    static std::once_flag once;
    // Threads that arrive during the first call wait here until the model is registered, so the
    // load below cannot run ahead of it.
    std::call_once(once, [] { ManagedObjectModel::registerModel("Extension.momd", extensionModel()); });
    std::string url = fileName + ".momd";
    if (!ManagedObjectModel::load(url)) dao::fatalError(url + " not found");
    return url;
}

}  // namespace tessel

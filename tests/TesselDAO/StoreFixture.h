#pragma once
// Store files for tests: a fresh App Group name per test under the test run's private data home,
// and a small model of notes for the layer's own tests.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include "Store/ManagedObjectModel.h"

namespace tessel::testing {

// Process ids come round again within one run of the suite (a run of many repeats starts tens of
// thousands of processes), and a store left by an earlier process must never be taken for a new
// one: a random part keeps the name fresh.
inline std::string uniqueGroup(const std::string& stem) {
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}();
    return "test." + stem + "." + std::to_string(getpid()) + "." + std::to_string(salt) + "." +
           std::to_string(counter++);
}

// "Note": id (unique), title, date. Version 2 adds "tag".
inline std::shared_ptr<const platform::store::ManagedObjectModel> notesModel(int version = 1) {
    using platform::store::AttributeType;
    std::vector<platform::store::EntityDescription> v1{
        {"Note",
         {{"id", AttributeType::integer64}, {"title", AttributeType::text}, {"date", AttributeType::date}},
         {"id"},
         {}}};
    std::vector<std::string> scripts{platform::store::ManagedObjectModel::createScript(v1)};
    if (version == 1) return std::make_shared<platform::store::ManagedObjectModel>(v1, scripts);
    auto v2 = v1;
    v2[0].attributes.push_back({"tag", AttributeType::text, true, std::string("none")});
    scripts.push_back("ALTER TABLE \"Note\" ADD COLUMN \"tag\" TEXT DEFAULT 'none';");
    return std::make_shared<platform::store::ManagedObjectModel>(v2, scripts);
}

}  // namespace tessel::testing

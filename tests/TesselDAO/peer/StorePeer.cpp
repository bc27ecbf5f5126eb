// The other process of the store tests: opens the shared store of an App Group as the sync
// extension does and commits rows.
//   commit <group> <count>   commits <count> operation-history rows, one transaction each, then
//                            prints "committed <last transaction number>"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "DI/ServiceRegistry.h"
#include "Store/Value.h"
#include "TesselDAO/CoreData/CoreDataModel.h"
#include "TesselDAO/CoreData/CoreDataStack.h"

using namespace tessel;
using namespace tessel::dao;

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "commit") return 64;
    auto stack = std::make_shared<CoreDataStack>(argv[2], AppTarget::appExtension,
                                                 coreDataModelURL("Extension"), "Extension", true);
    ServiceRegistry::shared().install<CoreDataStackKey>(stack);
    auto& context = stack->persistentContainer()->backgroundManagedContext();
    int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i)
        context.insertObject("OperationHistory",
                             {{"name", std::string("peer-") + std::to_string(i)},
                              {"idf", std::int64_t{5000000000} + i},
                              {"dateUtc", platform::store::dateValue(platform::foundation::now())}});
    std::printf("committed %lld\n", static_cast<long long>(context.lastHistoryTransactionNumber()));
    std::fflush(stdout);
    return 0;
}

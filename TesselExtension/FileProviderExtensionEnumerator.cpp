// The enumerator entry: the trash has none, the working set always gets the one enumerator built
// at start-up, every folder a new one.

#include "FileProviderExtension.h"
#include "ItemEnumerator.h"
#include "Utils/FileProviderErrors.h"
#include "Utils/ItemIdentifierExtensions.h"
#include "WorkingSetEnumerator.h"

namespace tessel {

namespace fp = platform::fileprovider;

std::shared_ptr<fp::FileProviderEnumerator> FileProviderExtension::enumerator(const ItemIdentifier& container,
                                                                              const fp::Request&) {
    if (container == fp::kTrashContainerItemIdentifier) throw noItemError(container);
    extensionLogger().debug("enumerator(" + logTesselId(container) + ")");
    if (container == fp::kWorkingSetContainerItemIdentifier) return workingSetEnumerator_;
    recordActivity();
    return Enumerator::make<ItemEnumerator>(manager_, repository.get(), container, runner());
}

}  // namespace tessel

#pragma once
// The compiled-in store models. "Extension" holds the local item cache, the operation history and
// the unsynchronised items that the application and the sync extension share.

#include <string>

namespace tessel {

// The resource name of the model called `fileName` ("Extension" gives "Extension.momd"); stops
// the process with "<fileName>.momd not found" when there is no such model.
std::string coreDataModelURL(const std::string& fileName);

}  // namespace tessel

// The services the extension offers to the user's other programs.

#include "FileProviderExtension.h"
#include "FileProviderServiceSource.h"

namespace tessel {

FileProviderExtension::ProgressPtr FileProviderExtension::supportedServiceSources(
    const ItemIdentifier&, ServiceSourcesCompletion completion) {
    // The same one service for every item: the application asks for it on the working set.
    if (completion) completion({FileProviderServiceSource::make(weak_from_this())}, nullptr);
    // The answer is given already; cancelling this progress has nothing left to stop.
    return platform::foundation::Progress::discreteProgress(0);
}

}  // namespace tessel

// The services the extension offers to the user's other programs.

#include "FileProviderExtension.h"

namespace tessel {

FileProviderExtension::ProgressPtr FileProviderExtension::supportedServiceSources(
    const ItemIdentifier&, ServiceSourcesCompletion completion) {
    if (completion) completion({}, nullptr);
    return platform::foundation::Progress::discreteProgress(0);
}

}  // namespace tessel

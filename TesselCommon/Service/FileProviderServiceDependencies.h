#pragma once
// What the domain service needs of components that other parts of the library provide: the
// host's domain manager, the signed-in user's e-mail and the previous-generation sync folder.
// The last two are narrow stand-ins for the account and partner use cases (GetUserMailUseCase,
// GetPartnerFolderPathV3UseCase): their live values forward to those use cases once they exist,
// so the service and its tests depend only on these two answers.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FileProvider/DomainManager.h"

namespace tessel {

// The domain registry of the File Provider host in the edition's App Group container.
struct FileProviderDomainManagerKey {
    using Value = platform::fileprovider::DomainManager;
    static std::shared_ptr<Value> liveValue();
};

// The signed-in user's e-mail address; throws when it cannot be obtained.
struct DomainUserMailKey {
    using Value = std::function<std::string()>;
    static std::shared_ptr<Value> liveValue();
};

// The sync folder of the edition's previous-generation application, when there is one; live, the
// registry's GetPartnerFolderPathV3UseCase.
struct PreviousSyncFolderKey {
    using Value = std::function<std::optional<std::filesystem::path>()>;
    static std::shared_ptr<Value> liveValue();
};

}  // namespace tessel

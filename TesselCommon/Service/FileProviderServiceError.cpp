/*
 * Builds the service's two errors through named factories over one private constructor, which
 * gives the base class the code, text and identifier and keeps typed copies for comparison.
 */
#include "Service/FileProviderServiceError.h"

namespace tessel {

// The base is initialised before the members, so it copies domainIdentifier before the last
// initialiser moves it away. refuseDomainMigration gives code 1 and a text ending in "error 1.)".
FileProviderServiceError::FileProviderServiceError(Case errorCase, std::string domainIdentifier)
    // The generic text of an error without a description of its own: the user sees no more.
    : Error(kFileProviderServiceErrorDomain, static_cast<std::int64_t>(errorCase),
            "The operation couldn't be completed. (Tessel.FileProviderServiceError error " +
                std::to_string(static_cast<std::int64_t>(errorCase)) + ".)",
            nullptr, {{"domainIdentifier", domainIdentifier}}),
      case_(errorCase),
      domainIdentifier_(std::move(domainIdentifier)) {}

FileProviderServiceError FileProviderServiceError::missingProviderManagerForDomain(
    std::string domainIdentifier) {
    return FileProviderServiceError(Case::missingProviderManagerForDomain, std::move(domainIdentifier));
}

FileProviderServiceError FileProviderServiceError::refuseDomainMigration(std::string domainIdentifier) {
    return FileProviderServiceError(Case::refuseDomainMigration, std::move(domainIdentifier));
}

// Copies as the derived type, so case_ and domainIdentifier_ survive behind a base pointer.
std::shared_ptr<const platform::foundation::Error> FileProviderServiceError::clone() const {
    return std::make_shared<FileProviderServiceError>(*this);
}

}  // namespace tessel

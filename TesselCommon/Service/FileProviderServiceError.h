#pragma once
// The failures of the File Provider domain service that are its own: the host gave no manager
// for the domain, or the user refused to migrate the previous sync folder. Each carries the
// domain identifier.

#include <memory>
#include <string>

#include "Foundation/Error.h"

namespace tessel {

inline constexpr const char* kFileProviderServiceErrorDomain = "tessel.FileProviderServiceError";

class FileProviderServiceError final : public platform::foundation::Error {
public:
    enum class Case : std::int64_t { missingProviderManagerForDomain = 0, refuseDomainMigration = 1 };

    static FileProviderServiceError missingProviderManagerForDomain(std::string domainIdentifier);
    static FileProviderServiceError refuseDomainMigration(std::string domainIdentifier);

    Case errorCase() const noexcept { return case_; }
    const std::string& domainIdentifier() const noexcept { return domainIdentifier_; }

    bool operator==(const FileProviderServiceError& other) const noexcept {
        return case_ == other.case_ && domainIdentifier_ == other.domainIdentifier_;
    }

    std::shared_ptr<const Error> clone() const override;

private:
    FileProviderServiceError(Case errorCase, std::string domainIdentifier);

    Case case_;
    std::string domainIdentifier_;
};

}  // namespace tessel

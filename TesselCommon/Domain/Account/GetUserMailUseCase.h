#pragma once
// The signed-in user's e-mail address, from the stored root configuration, fetching and storing
// the configuration first when none is stored. The domain's display name and the name of its
// Desktop copies come from it.

#include <memory>
#include <stop_token>
#include <string>

#include "DI/ServiceRegistry.h"
#include "Foundation/Error.h"
#include "Managers/RootConfigurationManager.h"

namespace tessel {

inline constexpr const char* kGetUserMailUseCaseErrorDomain = "tessel.GetUserMailUseCaseError";

class GetUserMailUseCaseError final : public platform::foundation::Error {
public:
    enum class Case : std::int64_t { missingUserMail = 0 };
    using enum Case;

    GetUserMailUseCaseError(Case errorCase);  // NOLINT: implicit, like the other payload-free errors

    Case errorCase() const noexcept { return case_; }
    bool operator==(const GetUserMailUseCaseError& other) const { return case_ == other.case_; }
    std::shared_ptr<const platform::foundation::Error> clone() const override;

private:
    Case case_;
};

class GetUserMailUseCase {
public:
    using Value = GetUserMailUseCase;
    static std::shared_ptr<GetUserMailUseCase> liveValue();

    explicit GetUserMailUseCase(std::shared_ptr<RootConfigurationManager> rootConfigurationManager)
        : rootConfigurationManager(std::move(rootConfigurationManager)) {}
    virtual ~GetUserMailUseCase() = default;

    // The stored configuration is used however old it is; a fetched one is stored before its
    // e-mail is read. Throws missingUserMail, or the configuration request's error unchanged.
    virtual std::string operator()(std::stop_token stop = {});

    const std::shared_ptr<RootConfigurationManager> rootConfigurationManager;
};

}  // namespace tessel

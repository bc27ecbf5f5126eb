#pragma once
// The request of the item actions program: the domain it was started for, and its end as the
// program's exit status, which the File Provider host reads: 0 completed, 1 cancelled. The first
// end counts; later ones are ignored.

#include <functional>
#include <optional>
#include <string>

#include "FileProvider/ActionExtensionContext.h"

namespace tessel {

class ProcessActionExtensionContext final : public platform::fileprovider::ActionExtensionContext {
public:
    static constexpr int kCompleted = 0;
    static constexpr int kCancelled = 1;

    // `exit` ends the program with a status (the application's event loop by default).
    explicit ProcessActionExtensionContext(std::optional<std::string> domainIdentifier,
                                           std::function<void(int status)> exit = {});

    std::optional<std::string> domainIdentifier() const override { return domainIdentifier_; }
    void completeRequest() override { end(kCompleted); }
    void cancelRequest(const platform::foundation::Error& error) override;

    std::optional<int> status() const { return status_; }

private:
    void end(int status);

    std::optional<std::string> domainIdentifier_;
    std::function<void(int)> exit_;
    std::optional<int> status_;
};

}  // namespace tessel

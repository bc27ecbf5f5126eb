#pragma once
// The item actions program, started by the File Provider host as
// `lumora-item-actions --domain <identifier>` when the domain's user is not authenticated: it
// shows the sign-in sheet for that domain (one per domain in the session; a second start brings
// the first forward) and ends with the request's status (ProcessActionExtensionContext).

#include <QtCore/QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FileProvider/ActionSheetInstance.h"
#include "TesselActionExtension/ActionViewController.h"
#include "TesselActionExtension/ProcessActionExtensionContext.h"

namespace tessel {

class ItemActionsProgram {
public:
    // Bad arguments or no usable domain: the status the program exits with at once.
    static constexpr int kUsage = 2;

    // `arguments` without the program name. `exit` ends the program with the request's status.
    explicit ItemActionsProgram(QStringList arguments, std::function<void(int)> exit = {});
    ~ItemActionsProgram();

    // Shows the sheet and returns none, or returns the status to exit with at once (the reason is
    // written to standard error).
    std::optional<int> start();

    ActionViewController* controller() const { return controller_.get(); }
    const std::shared_ptr<ProcessActionExtensionContext>& context() const { return context_; }

    // The domain identifier of `--domain <identifier>` (or `--domain=<identifier>`); none when
    // absent or empty.
    static std::optional<std::string> domainArgument(const QStringList& arguments);

private:
    QStringList arguments_;
    std::function<void(int)> exit_;
    std::shared_ptr<ProcessActionExtensionContext> context_;
    std::unique_ptr<platform::fileprovider::ActionSheetInstance> instance_;
    std::unique_ptr<ActionViewController> controller_;
};

}  // namespace tessel

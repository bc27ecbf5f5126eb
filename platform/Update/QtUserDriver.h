#pragma once
// The updater's dialogs: a newer release is offered with a button to its download page; a
// check the user asked for that finds nothing or fails says so. Download pages open through the
// URL opener, so only web addresses leave the application.

#include <memory>
#include <string>

#include "Ui/URLOpener.h"
#include "Update/StandardUpdater.h"

namespace platform::update {

class QtUserDriver final : public UserDriver {
public:
    QtUserDriver(std::string appName, std::shared_ptr<ui::URLOpener> opener);

    bool offerUpdate(const ReleaseVersion& current, const AppcastItem& update) override;
    void showNoUpdateFound(const ReleaseVersion& current) override;
    void showUpdaterError(const foundation::Error& error) override;
    bool openDownloadPage(const std::string& url) override;

private:
    std::string appName_;
    std::shared_ptr<ui::URLOpener> opener_;
};

}  // namespace platform::update

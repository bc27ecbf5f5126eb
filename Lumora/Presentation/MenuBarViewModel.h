#pragma once
// The menu panel's model: the feedback address that the support row loads (the panel opens it
// each time it is set) and whether the partner offers an upgrade, asked once per opening.
//
// Lives on the main thread.

#include <QtCore/QObject>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DI/ServiceRegistry.h"
#include "Domain/Partner/GetPartnerSupportURLUseCase.h"
#include "Domain/Partner/GetPartnerUpgradeURLUseCase.h"
#include "Domain/Partner/IsPartnerUpgradeAvailableUseCase.h"
#include "Presentation/AsyncTask.h"

namespace tessel {

class MenuBarViewModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~MenuBarViewModel() override;

    Injected<GetPartnerSupportURLUseCase> getPartnerSupportURLUseCase;
    Injected<GetPartnerUpgradeURLUseCase> getPartnerUpgradeURLUseCase;  // kept for the upgrade page
    Injected<IsPartnerUpgradeAvailableUseCase> isPartnerUpgradeAvailableUseCase;

    bool isPartnerUpgradeAvailable() const { return isPartnerUpgradeAvailable_; }
    const std::optional<std::string>& url() const { return url_; }

    // Clears the address, then sets it to the partner's support page, so every successful load
    // is a change the panel acts on, even to the same address. `completion` runs on the main
    // thread with null or the error (the address then stays cleared).
    void loadSupportURL(std::function<void(std::exception_ptr)> completion);

    // Asks whether an upgrade is offered, cancelling the previous question if it is still open.
    // Failures other than the expected ones are shown.
    void checkUpgradeAvailability();

signals:
    void urlChanged();
    void isPartnerUpgradeAvailableChanged();

private:
    void setURL(std::optional<std::string> url);

    bool isPartnerUpgradeAvailable_ = false;
    std::optional<std::string> url_;
    std::shared_ptr<AsyncTask> upgradeCheck_;
};

}  // namespace tessel

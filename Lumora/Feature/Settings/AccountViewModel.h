#pragma once
// The account tab's state: the signed-in user's name and address, read from the root
// configuration (stored, or fetched from the service when none is), and the unlink of this
// computer. Both run off the main thread and deliver on it; results that arrive after the view
// model is gone, or after a newer load started, are dropped.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>

#include "DI/ServiceRegistry.h"
#include "Domain/Account/UnlinkDeviceUseCase.h"
#include "Logger/TesselLogger.h"
#include "Managers/RootConfigurationManager.h"

namespace tessel {

class AccountViewModel : public QObject {
    Q_OBJECT
public:
    // Shown as they are, never translated.
    static constexpr const char* kConnectionErrorText = "Connexion error";
    static constexpr const char* kLoadErrorText = "Error while getting account parameters on server";

    explicit AccountViewModel(QObject* parent = nullptr);
    ~AccountViewModel() override;

    const std::shared_ptr<RootConfigurationManager> rootConfigurationManager;
    Injected<UnlinkDeviceUseCase> unlinkDeviceUseCase;
    TesselLogger logger{"AccountViewModel"};

    const QString& userName() const { return userName_; }
    const QString& email() const { return email_; }

    // Reads the configuration and sets both lines; `loaded` follows on the main thread. A load
    // still running is cancelled first.
    void load();
    // Drops the running load, if any (the tab went away).
    void cancelLoad();

    // Runs the unlink; on success the application terminates and `completion` is not called. On
    // failure the error is logged and handed to `completion` on the main thread.
    void unlinkDevice(std::function<void(std::exception_ptr)> completion);

signals:
    void userNameChanged(const QString& value);
    void emailChanged(const QString& value);
    void loaded();

private:
    void setLines(const QString& userName, const QString& email);

    QString userName_;
    QString email_;
    std::stop_source load_;
    std::uint64_t loadGeneration_ = 0;
    // Shared with work handed to other threads, which checks it before touching this object.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessel

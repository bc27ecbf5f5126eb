#pragma once
// The web sign-in: a window showing the service's authorization page in its own browser profile,
// which ends as soon as the page navigates to the callback URL scheme and hands that URL back.
// Closing the window is the user's cancel. The window shows the address of the page above it, so
// the user sees where the password goes, and the page goes only to https (plain http only to
// this computer's own loopback addresses, where the local fake service runs). TLS stays
// verified: a certificate the system does not trust is accepted only when its chain verifies,
// host name included, against the extra CA file of the configuration (the development setting
// for the local fake service).
//
// Lives on the Qt main thread; the completion runs there, exactly once.

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Error.h"

class QLineEdit;
class QUrl;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace platform::webauth {

inline constexpr const char* kWebAuthenticationSessionErrorDomain =
    "com.veltiq.tessel.WebAuthenticationSessionErrorDomain";

enum class WebAuthenticationSessionErrorCode : std::int64_t {
    canceledLogin = 1,
    presentationContextNotProvided = 2,
};

foundation::Error webAuthenticationSessionError(WebAuthenticationSessionErrorCode code);

// Whether the sign-in window may show `url` (the callback scheme aside): https to any host, plain
// http to a loopback address only (127.0.0.0/8, ::1, "localhost"), nothing else (no data:, file:,
// about: or other programs' schemes).
bool mayShowInSignInWindow(const QUrl& url);

class WebAuthenticationSession final : public QObject {
    Q_OBJECT
public:
    // Either the callback URL or the error; never both.
    using CompletionHandler =
        std::function<void(std::optional<std::string> callbackURL, std::shared_ptr<const foundation::Error>)>;

    struct Configuration {
        // A PEM file of certificate authorities trusted beside the system's.
        std::optional<std::filesystem::path> extraCAFile;
        std::string windowTitle;
    };

    WebAuthenticationSession(std::string url, std::string callbackURLScheme, CompletionHandler completion,
                             Configuration configuration = {});
    ~WebAuthenticationSession() override;

    // True: a profile that keeps no cookies, cache or storage beyond this session.
    void setPrefersEphemeralWebBrowserSession(bool value) { ephemeral_ = value; }

    // Opens the window and loads the page. False when no window can be shown (no graphical
    // application); the completion is then never called.
    bool start();
    // Ends the session as the user's cancel (the completion gets canceledLogin).
    void cancel();
    // Brings the window forward, as a second request for the same sign-in would.
    void raise();

    // The window, its page and the line showing the page's address, for tests that drive the page
    // as a user would.
    QWidget* window() const;
    QWebEngineView* view() const;
    QLineEdit* addressLine() const;

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void finish(std::optional<std::string> callbackURL, std::shared_ptr<const foundation::Error> error);

    class Page;

    std::string url_;
    std::string callbackURLScheme_;
    CompletionHandler completion_;
    Configuration configuration_;
    bool ephemeral_ = false;
    bool finished_ = false;
    QPointer<QWidget> window_;
    QPointer<QWebEngineView> view_;
    QPointer<QLineEdit> addressLine_;
    QWebEngineProfile* profile_ = nullptr;
};

}  // namespace platform::webauth

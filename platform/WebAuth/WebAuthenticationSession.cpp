#include "WebAuth/WebAuthenticationSession.h"

#include <QtCore/QEvent>
#include <QtCore/QMetaObject>
#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtNetwork/QHostAddress>
#include <QtWebEngineCore/QWebEngineCertificateError>
#include <QtWebEngineCore/QWebEnginePage>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineWidgets/QWebEngineView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include "WebAuth/TrustedCertificateChain.h"

#if defined(__SANITIZE_ADDRESS__)
// WebEngine's own code frees some of its objects through a pointer of another size (Chromium is
// built that way). Sanitizer builds of the programs that embed it must not stop on that; every
// other check stays on, and an ASAN_OPTIONS of the environment still applies on top.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
#endif

namespace platform::webauth {

foundation::Error webAuthenticationSessionError(WebAuthenticationSessionErrorCode code) {
    switch (code) {
        case WebAuthenticationSessionErrorCode::canceledLogin:
            return foundation::Error(kWebAuthenticationSessionErrorDomain, static_cast<std::int64_t>(code),
                                     "The sign-in was cancelled.");
        case WebAuthenticationSessionErrorCode::presentationContextNotProvided:
            break;
    }
    return foundation::Error(kWebAuthenticationSessionErrorDomain, static_cast<std::int64_t>(code),
                             "The sign-in window cannot be shown.");
}

bool mayShowInSignInWindow(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return false;
    if (url.scheme() == QLatin1String("https")) return true;
    if (url.scheme() != QLatin1String("http")) return false;
    // Cleartext never leaves this computer: a password typed into a page fetched over plain http
    // from elsewhere can be read, or the page itself replaced, by anyone on the way.
    const QString host = url.host();
    if (host == QLatin1String("localhost")) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

namespace {

// What the address line says of a page: its scheme, host and port, never its path or query (the
// authorization request's state and the client's identifiers stay out of sight), with the host in
// its ASCII form, so a look-alike name in another script shows as what it is.
QString originText(const QUrl& url) {
    if (url.host().isEmpty()) return {};
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString(QUrl::FullyEncoded);
}

}  // namespace

// The page of the sign-in window: it stays on https (plain http on loopback only), stops at the
// callback scheme, and accepts a certificate the system does not trust only when it verifies
// against the configured CA.
class WebAuthenticationSession::Page final : public QWebEnginePage {
public:
    Page(QWebEngineProfile* profile, WebAuthenticationSession& session, QObject* parent)
        : QWebEnginePage(profile, parent), session_(session) {
        connect(this, &QWebEnginePage::certificateError, this, &Page::onCertificateError);
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        if (url.scheme().compare(QString::fromStdString(session_.callbackURLScheme_), Qt::CaseInsensitive) ==
            0) {
            // Only the page itself ends the sign-in: a frame of it cannot hand back a code.
            if (isMainFrame) session_.finish(url.toString(QUrl::FullyEncoded).toStdString(), nullptr);
            return false;
        }
        // Redirects and frames are held to the same rule as the page itself.
        return mayShowInSignInWindow(url);
    }

    // Sign-in pages open no other windows.
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    void onCertificateError(const QWebEngineCertificateError& error) {
        QWebEngineCertificateError decided = error;
        const auto& caFile = session_.configuration_.extraCAFile;
        if (caFile && error.isOverridable() &&
            chainVerifies(error.certificateChain(), error.url().host().toStdString(), *caFile)) {
            decided.acceptCertificate();
        } else {
            decided.rejectCertificate();
        }
    }

    WebAuthenticationSession& session_;
};

WebAuthenticationSession::WebAuthenticationSession(std::string url, std::string callbackURLScheme,
                                                   CompletionHandler completion, Configuration configuration)
    : url_(std::move(url)),
      callbackURLScheme_(std::move(callbackURLScheme)),
      completion_(std::move(completion)),
      configuration_(std::move(configuration)) {}

WebAuthenticationSession::~WebAuthenticationSession() {
    // The page goes before its profile, which must outlive it.
    delete window_.data();
    delete profile_;
}

bool WebAuthenticationSession::start() {
    if (window_ || finished_) return false;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    // No storage name: an off-the-record profile, whose cookies and storage end with it.
    profile_ =
        ephemeral_ ? new QWebEngineProfile() : new QWebEngineProfile(QStringLiteral("WebAuthentication"));
    profile_->setHttpCacheType(ephemeral_ ? QWebEngineProfile::MemoryHttpCache
                                          : QWebEngineProfile::DiskHttpCache);

    auto* window = new QWidget();
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setWindowTitle(QString::fromStdString(configuration_.windowTitle));
    window->resize(480, 640);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* address = new QLineEdit(window);
    address->setObjectName(QStringLiteral("signInAddress"));
    address->setReadOnly(true);
    address->setFocusPolicy(Qt::ClickFocus);
    address->setAccessibleName(QStringLiteral("Address"));
    layout->addWidget(address);
    auto* view = new QWebEngineView(window);
    view->setPage(new Page(profile_, *this, view));
    layout->addWidget(view);
    // The page's own address, as soon as it commits (a refused navigation never changes it).
    connect(view, &QWebEngineView::urlChanged, address,
            [address](const QUrl& url) { address->setText(originText(url)); });
    window->installEventFilter(this);
    window_ = window;
    view_ = view;
    addressLine_ = address;

    view->load(QUrl(QString::fromStdString(url_), QUrl::StrictMode));
    window->show();
    window->raise();
    window->activateWindow();
    return true;
}

void WebAuthenticationSession::cancel() {
    finish(std::nullopt,
           webAuthenticationSessionError(WebAuthenticationSessionErrorCode::canceledLogin).clone());
}

void WebAuthenticationSession::raise() {
    if (!window_ || finished_) return;
    window_->show();
    window_->raise();
    window_->activateWindow();
}

QWidget* WebAuthenticationSession::window() const {
    return window_.data();
}

QWebEngineView* WebAuthenticationSession::view() const {
    return view_.data();
}

QLineEdit* WebAuthenticationSession::addressLine() const {
    return addressLine_.data();
}

bool WebAuthenticationSession::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_.data() && event->type() == QEvent::Close && !finished_) cancel();
    return QObject::eventFilter(watched, event);
}

void WebAuthenticationSession::finish(std::optional<std::string> callbackURL,
                                      std::shared_ptr<const foundation::Error> error) {
    if (finished_) return;
    finished_ = true;
    if (window_) {
        window_->removeEventFilter(this);
        window_->hide();
    }
    // Delivered from the event loop, never from inside the page's own call: the receiver may
    // well drop this session (and its page) as soon as it hears the outcome.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [completion = std::move(completion_), callbackURL = std::move(callbackURL),
         error = std::move(error)] { completion(callbackURL, error); },
        Qt::QueuedConnection);
}

}  // namespace platform::webauth

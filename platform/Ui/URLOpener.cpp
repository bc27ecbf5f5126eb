#include "Ui/URLOpener.h"

#include <QtCore/QUrl>

namespace platform::ui {

bool isOpenableWebURL(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.isRelative()) return false;
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return false;
    // Credentials in an address are a classic way to disguise its real host.
    return !parsed.host().isEmpty() && parsed.userInfo().isEmpty();
}

}  // namespace platform::ui

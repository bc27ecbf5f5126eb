#include "Feature/Settings/SettingsScene.h"

#include <QtWidgets/QVBoxLayout>

#include "Feature/Settings/SettingsView.h"
#include "Presentation/AppearHooks.h"
#include "Presentation/Translations.h"
#include "Ui/QtWindowManager.h"

namespace tessel {

QWidget* SettingsScene::makeWindow() const {
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setWindowTitle(windowTitle());
    window->setObjectName(kIdentifier);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* content = new SettingsView(*appState_, window);
    content->setFixedSize(kWidth, kHeight);
    layout->addWidget(content);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto visibility = dockIconVisibility.get();
    new AppearHooks(window, [visibility](bool shown) { visibility->showSettings(shown); });
    return window;
}

QString SettingsScene::windowTitle() {
    // The menu row's text names the window; its ellipsis says that the row opens one, and has
    // no place in the title of the window itself.
    QString title = localizedString("PreferencesMainMenu").trimmed();
    if (title.endsWith(QChar(0x2026)))
        title.chop(1);
    else if (title.endsWith(QStringLiteral("...")))
        title.chop(3);
    return title.trimmed();
}

void SettingsScene::registerWindow(platform::ui::QtWindowManager& windows) const {
    windows.registerWindow(kIdentifier, [scene = *this] { return scene.makeWindow(); });
}

}  // namespace tessel

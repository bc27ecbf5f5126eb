#pragma once
// The windows of the application, each built on demand by the factory registered under its
// identifier. A window lives while it is shown: closing it destroys it, and the next opening
// builds a fresh one.

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>
#include <functional>
#include <map>
#include <string>

#include "Ui/WindowManager.h"

namespace platform::ui {

class QtWindowManager final : public WindowManager {
public:
    using Factory = std::function<QWidget*()>;

    // Replaces any earlier factory of the identifier; an open window stays as it is.
    void registerWindow(const std::string& identifier, Factory factory);

    // An identifier without a factory opens nothing.
    void openWindow(const std::string& identifier) override;
    void closeWindow(const std::string& identifier) override;
    bool isWindowOpen(const std::string& identifier) const override;

    // The open window of the identifier, or null.
    QWidget* window(const std::string& identifier) const;

private:
    struct Entry {
        Factory factory;
        QPointer<QWidget> window;
    };
    std::map<std::string, Entry> windows_;
};

}  // namespace platform::ui
